#include "core/ResourceTable.h"

#include <algorithm>

#include "core/Convert.h"

namespace torvalen::core {

void ResourceTable::ResourcesClear() {
    ++generation_;
    entries_.clear();
    entries_.append(ResourceEntry{});
}

void ResourceTable::ResourceAdd(const QString& unc, const QString& description, qint32 alertLevel,
                                const QString& spare1, const QString& spare2) {
    ++generation_;
    if (unc.trimmed().isEmpty()) return;
    entries_.append(ResourceEntry{unc, description, alertLevel, -1, spare1, spare2});
}

void ResourceTable::ResourceUpdate(int index, std::optional<double> currentMB, const QString& unc,
                                   const QString& description, std::optional<double> alertLevel) {
    ++generation_;
    if (index < 1 || index > count()) return;
    ResourceEntry& e = entries_[index];
    if (alertLevel) {
        if (const auto v = toInt32(*alertLevel)) e.AlertLevel = *v;
    }
    if (currentMB) {
        if (const auto v = toInt32(*currentMB)) e.CurrentMB = *v;
    }
    if (!unc.isEmpty()) e.UNC = unc;
    e.Description = description;
}

void ResourceTable::ResourceDelete(int index) {
    ++generation_;
    if (index < 1 || index > count()) return;
    entries_.removeAt(index);
}

void ResourceTable::ResourcesSort() {
    // A stable sort gives the same order as the classic bubble sort with far fewer steps. The
    // table is usually in order already (the list file is saved that way).
    const auto less = [](const ResourceEntry& a, const ResourceEntry& b) {
        return QString::compare(a.UNC, b.UNC, Qt::CaseSensitive) < 0;
    };
    if (std::is_sorted(entries_.cbegin() + 1, entries_.cend(), less)) return;
    ++generation_;
    std::stable_sort(entries_.begin() + 1, entries_.end(), less);
}

namespace listfile {

namespace {
const QLatin1String kSep("{CR}");
}

bool makeStorable(QString* text) {
    const QString before = *text;
    text->replace(QLatin1Char('"'), QLatin1Char('\''));
    text->replace(kSep, QLatin1String("(CR)"));
    text->replace(QLatin1String("\r\n"), QLatin1String(" "));
    text->replace(QLatin1Char('\r'), QLatin1Char(' '));
    text->replace(QLatin1Char('\n'), QLatin1Char(' '));
    return *text != before;
}

QByteArray format(const ResourceTable& table) {
    QString out;
    for (int i = 1; i <= table.count(); ++i) {
        const ResourceEntry& e = table.at(i);
        if (e.UNC.isEmpty()) continue;
        out += QLatin1Char('"') + e.UNC + kSep + e.Description + kSep +
               QString::number(e.AlertLevel) + QLatin1String("\"\r\n");
    }
    return out.toUtf8();
}

void parse(const QByteArray& data, ResourceTable* table) {
    const QString s = QString::fromUtf8(data);
    const qsizetype n = s.size();
    qsizetype i = 0;
    auto atLineEnd = [&](qsizetype p) {
        return s[p] == QLatin1Char('\r') || s[p] == QLatin1Char('\n');
    };
    auto skipLineEnd = [&]() {
        if (i < n && s[i] == QLatin1Char('\r')) ++i;
        if (i < n && s[i] == QLatin1Char('\n')) ++i;
    };
    while (i < n) {
        while (i < n && (s[i] == QLatin1Char(' ') || s[i] == QLatin1Char('\t')))
            ++i;
        QString field;
        if (i < n && s[i] == QLatin1Char('"')) {
            const qsizetype close = s.indexOf(QLatin1Char('"'), i + 1);
            const qsizetype end = close < 0 ? n : close;
            field = s.mid(i + 1, end - i - 1);
            i = close < 0 ? n : close + 1;
            // Whatever follows on the line up to a comma or the line end is skipped.
            while (i < n && s[i] != QLatin1Char(',') && !atLineEnd(i))
                ++i;
        } else {
            const qsizetype start = i;
            while (i < n && s[i] != QLatin1Char(',') && !atLineEnd(i))
                ++i;
            field = s.mid(start, i - start);
            while (field.endsWith(QLatin1Char(' ')))
                field.chop(1);
        }
        if (i < n && s[i] == QLatin1Char(',')) {
            ++i;
        } else {
            skipLineEnd();
        }
        const QStringList parts = field.split(kSep);
        if (parts.size() != 3) continue;
        const qint32 level = toInt32(numericValue(parts[2])).value_or(0);
        table->ResourceAdd(parts[0], parts[1], level);
    }
}

}  // namespace listfile

}  // namespace torvalen::core

/*
 * Keeps the resource table as two parallel lists, entries_ and ids_, whose slot 0 is a
 * placeholder, so indices run from 1 to count() and 0 means "none". Every insert, delete and sort
 * moves both lists together, so each entry keeps its identifier. Structural changes call
 * changed(), while the measurement setters only increment generation_. The listfile functions
 * write and read the list file: one quoted line per kept entry, holding path, description and
 * level joined by "{CR}"; parse turns such lines back into ResourceAdd calls and gives one warning
 * per faulty line.
 */
#include "core/ResourceTable.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/Convert.h"
#include "platform/RawText.h"

namespace torvalen::core {

// The placeholder with identifier 0 is put back at once, so slot 0 exists after a clear as well;
// lastId_ is not reset here.
void ResourceTable::ResourcesClear() {
    changed();
    entries_.clear();
    entries_.append(ResourceEntry{});
    ids_.clear();
    ids_.append(0);
}

// Identifier 0 and an unknown identifier both give the placeholder slot 0.
int ResourceTable::indexOfId(quint64 id) const {
    if (id == 0) return 0;
    const qsizetype at = ids_.indexOf(id);
    return at < 0 ? 0 : static_cast<int>(at);
}

namespace {

// True when the text is empty or holds only spaces (a tab or a line break is content).
bool blankOfSpaces(const QString& text) {
    for (const QChar c : text) {
        if (c != QLatin1Char(' ')) return false;
    }
    return true;
}

}  // namespace

void ResourceTable::ResourceAdd(const QString& unc, const QString& description, qint32 alertLevel,
                                const QString& spare1, const QString& spare2) {
    changed();
    // A path of spaces only, or a table already at kMaxResources, adds nothing; each added entry
    // gets the identifier after lastId_.
    if (blankOfSpaces(unc) || count() >= kMaxResources) return;
    entries_.append(ResourceEntry{unc, description, alertLevel, -1, spare1, spare2});
    ids_.append(++lastId_);
}

void ResourceTable::DiscoveredAdd(const QString& unc, const QString& description,
                                  qint32 alertLevel) {
    changed();
    if (blankOfSpaces(unc) || count() >= kMaxResources) return;
    ResourceEntry e{unc, description, alertLevel, -1, QString(), QString()};
    e.Discovered = true;
    entries_.append(std::move(e));
    ids_.append(++lastId_);
}

void ResourceTable::setDiscoveredAlertLevel(int index, qint32 alertLevel) {
    // Only discovered entries are changed, and an unchanged level returns before generation_ is
    // incremented.
    if (index < 1 || index > count() || !entries_.at(index).Discovered) return;
    if (entries_.at(index).AlertLevel == alertLevel) return;
    ++generation_;
    entries_[index].AlertLevel = alertLevel;
}

// Once Discovered is cleared, format writes the entry to the list file.
void ResourceTable::keepDiscovered(int index, const QString& description) {
    if (index < 1 || index > count() || !entries_.at(index).Discovered) return;
    changed();
    entries_[index].Discovered = false;
    entries_[index].Description = description;
}

// A value toInt32 cannot convert leaves its field as it was, and an empty path keeps the old one;
// the description is replaced every time, even by an empty text.
void ResourceTable::ResourceUpdate(int index, std::optional<double> currentMB, const QString& unc,
                                   const QString& description, std::optional<double> alertLevel) {
    changed();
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

void ResourceTable::setCurrentMB(int index, qint32 currentMB) {
    if (index < 1 || index > count()) return;
    ++generation_;
    entries_[index].CurrentMB = currentMB;
}

void ResourceTable::resetMeasurements() {
    ++generation_;
    // Starts at 1 so the placeholder is never written; only entries not already at -1 are set.
    for (qsizetype i = 1; i < entries_.size(); ++i) {
        if (entries_.at(i).CurrentMB != -1) entries_[i].CurrentMB = -1;
    }
}

void ResourceTable::ResourceDelete(int index) {
    changed();
    if (index < 1 || index > count()) return;
    entries_.removeAt(index);
    ids_.removeAt(index);
}

// The given index is tried first; otherwise the first entry with that path wins, so after a delete
// moves an entry from 5 to 4 the scan still finds it at 4. Returns 0 when no entry matches.
int ResourceTable::indexOfMeasured(int index, const QString& unc) const {
    if (index >= 1 && index <= count() && entries_[index].UNC == unc) return index;
    for (int i = 1; i <= count(); ++i) {
        if (entries_[i].UNC == unc) return i;
    }
    return 0;
}

void ResourceTable::ResourcesSort() {
    // A stable sort gives the same order as the classic bubble sort with far fewer steps. The
    // table is usually in order already (the list file is saved that way).
    const auto less = [](const ResourceEntry& a, const ResourceEntry& b) {
        // Compares UTF-16 code units, so "B" sorts before "a".
        return QString::compare(a.UNC, b.UNC, Qt::CaseSensitive) < 0;
    };
    // An already ordered table returns before changed(), so sorting it marks nothing.
    if (std::is_sorted(entries_.cbegin() + 1, entries_.cend(), less)) return;
    changed();
    // Sorted as pairs, so that each identifier moves with its entry.
    QList<std::pair<ResourceEntry, quint64>> pairs;
    pairs.reserve(entries_.size() - 1);
    // Entries are moved into the pairs and back, and equal paths keep their relative order because
    // the sort is stable.
    for (qsizetype i = 1; i < entries_.size(); ++i)
        pairs.append({std::move(entries_[i]), ids_[i]});
    std::stable_sort(pairs.begin(), pairs.end(),
                     [&less](const auto& a, const auto& b) { return less(a.first, b.first); });
    for (qsizetype i = 1; i < entries_.size(); ++i) {
        entries_[i] = std::move(pairs[i - 1].first);
        ids_[i] = pairs[i - 1].second;
    }
}

namespace listfile {

namespace {
const QLatin1String kSep("{CR}");
}

// Replaces what would break a list line: a double quote becomes a single quote, "{CR}" becomes
// "(CR)", and line breaks become spaces. CR LF is replaced before lone CR and LF so that it gives
// one space, not two. Returns true when anything was changed.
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
        // Entries with an empty path and discovered entries are not written. Path P, description D
        // and level 500 give the line "P{CR}D{CR}500", quotes included, then CR LF.
        if (e.UNC.isEmpty() || e.Discovered) continue;
        out += QLatin1Char('"') + e.UNC + kSep + e.Description + kSep +
               QString::number(e.AlertLevel) + QLatin1String("\"\r\n");
    }
    return platform::bytesFromText(out);
}

namespace {

// The alert level of a line: a whole number as the writer puts it is taken as is; anything
// else is read as the number it begins with (0 when none), and a number beyond 32 bits is held
// at the nearest limit. `note` says what was changed.
qint32 readLevel(const QString& text, QString* note) {
    // Plain means digits with at most one leading minus: " 500 " is plain, while "+5" and a lone
    // "-" are not and get a note.
    const QString t = text.trimmed();
    bool plain = !t.isEmpty();
    for (qsizetype i = 0; i < t.size() && plain; ++i) {
        plain = (t[i] >= QLatin1Char('0') && t[i] <= QLatin1Char('9')) ||
                (i == 0 && t[i] == QLatin1Char('-') && t.size() > 1);
    }
    const double v = numericValue(text);
    qint32 level;
    if (const auto n = toInt32(v)) {
        level = *n;
    } else {
        // The out-of-range case returns with its own note, so the "not a whole number" note never
        // replaces it.
        level = v < 0 ? std::numeric_limits<qint32>::min() : std::numeric_limits<qint32>::max();
        *note = QStringLiteral("alert level \"%1\" is out of range; %2 is used")
                    .arg(text, QString::number(level));
        return level;
    }
    if (!plain) {
        *note = QStringLiteral("alert level \"%1\" is not a whole number; %2 is used")
                    .arg(text, QString::number(level));
    }
    return level;
}

}  // namespace

void parse(const QByteArray& data, ResourceTable* table, QStringList* warnings) {
    auto warn = [&](qsizetype lineNo, const QStringList& reasons) {
        if (!warnings || reasons.isEmpty()) return;
        QStringList unique = reasons;  // a line of many bad fields is one warning
        unique.removeDuplicates();
        warnings->append(
            QStringLiteral("line %1: %2").arg(lineNo).arg(unique.join(QLatin1String("; "))));
    };
    const qsizetype size = data.size();
    // A byte order mark that an editor put at the start of the file is not part of a path.
    qsizetype at = data.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    qsizetype lineNo = 0;
    while (at < size) {
        // One line: it ends at CR LF, LF or CR.
        qsizetype end = at;
        // The line's bytes run up to the first CR or LF; the two checks below take CR LF as one
        // break. LF then CR is two breaks, and the empty line between them is counted but adds
        // nothing.
        while (end < size && data[end] != '\r' && data[end] != '\n')
            ++end;
        bool invalid = false;
        // A line that is not valid UTF-8 is still read; it only gets a warning.
        const QString s = platform::textFromBytes(data.mid(at, end - at), &invalid);
        ++lineNo;
        at = end;
        if (at < size && data[at] == '\r') ++at;
        if (at < size && data[at] == '\n' && (at == end || data[at - 1] == '\r')) ++at;

        QStringList reasons;
        if (invalid) reasons << QStringLiteral("not valid UTF-8 (the bytes are kept as they are)");
        // A line may hold several fields separated by commas; a quoted field keeps its commas.
        const qsizetype n = s.size();
        qsizetype i = 0;
        while (i < n) {
            // Blanks before a field are skipped; a tab among them is an editor's indent.
            bool tab = false;
            while (i < n && (s[i] == QLatin1Char(' ') || s[i] == QLatin1Char('\t'))) {
                tab = tab || s[i] == QLatin1Char('\t');
                ++i;
            }
            if (i >= n) break;
            if (tab) reasons << QStringLiteral("a tab before the field is ignored");
            QString field;
            bool quoted = false;
            if (s[i] == QLatin1Char('"')) {
                quoted = true;
                // The field ends at the next double quote, with no escape, which is why
                // makeStorable turns double quotes into single ones.
                const qsizetype close = s.indexOf(QLatin1Char('"'), i + 1);
                if (close < 0) {
                    reasons << QStringLiteral("no closing double quote; read to the line end");
                    field = s.mid(i + 1);
                    i = n;
                } else {
                    field = s.mid(i + 1, close - i - 1);
                    i = close + 1;
                }
                // Anything between the closing quote and the next comma is dropped; only text that
                // is not blank gets a warning.
                const qsizetype comma = s.indexOf(QLatin1Char(','), i);
                const qsizetype stop = comma < 0 ? n : comma;
                if (!s.mid(i, stop - i).trimmed().isEmpty())
                    reasons << QStringLiteral("text after the closing quote is ignored");
                i = stop;
            } else {
                const qsizetype comma = s.indexOf(QLatin1Char(','), i);
                const qsizetype stop = comma < 0 ? n : comma;
                field = s.mid(i, stop - i);
                // An unquoted field loses its trailing spaces; a quoted field keeps them.
                while (field.endsWith(QLatin1Char(' ')))
                    field.chop(1);
                i = stop;
            }
            if (i < n) ++i;  // the comma
            // An empty unquoted field, such as the one between ",,", is skipped without a warning.
            if (field.isEmpty()) {
                if (quoted) reasons << QStringLiteral("an empty field \"\"; skipped");
                continue;
            }
            // A description that holds "{CR}" gives four parts and is skipped, which makeStorable
            // prevents on writing.
            const QStringList parts = field.split(kSep);
            if (parts.size() != 3) {
                reasons << (parts.size() == 1
                                ? QStringLiteral("no \"{CR}\" separator; skipped")
                                : QStringLiteral("%1 fields where 3 are expected; skipped")
                                      .arg(parts.size()));
                continue;
            }
            if (blankOfSpaces(parts[0])) {
                reasons << QStringLiteral("the path is empty; skipped");
                continue;
            }
            // The warning carries this line's reasons so far, then parsing stops, so later lines
            // give no warnings and are not added.
            if (table->count() >= ResourceTable::kMaxResources) {
                reasons << QStringLiteral(
                               "the list holds at most %1 resources; this line and every "
                               "resource after it are left out")
                               .arg(ResourceTable::kMaxResources);
                warn(lineNo, reasons);
                return;
            }
            // A path with NUL is still added; it only gets a warning.
            if (parts[0].contains(QChar(0)))
                reasons << QStringLiteral("the path holds a NUL character and is never measured");
            QString levelNote;
            const qint32 level = readLevel(parts[2], &levelNote);
            if (!levelNote.isEmpty()) reasons << levelNote;
            table->ResourceAdd(parts[0], parts[1], level);
        }
        // All the reasons of a line become one warning numbered by lineNo, and a line without
        // reasons gives none.
        warn(lineNo, reasons);
    }
}

}  // namespace listfile

}  // namespace torvalen::core

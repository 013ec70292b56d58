#include "cli/TextTable.h"

namespace torvalen::cli {

TextTable::TextTable(QStringList headings, QList<bool> alignRight)
    : rows_{std::move(headings)}, right_(std::move(alignRight)) {}

void TextTable::addRow(const QStringList& cells) {
    rows_.append(cells);
}

QString TextTable::text() const {
    const qsizetype columns = rows_.first().size();
    QList<qsizetype> widths(columns, 0);
    for (const QStringList& row : rows_) {
        for (qsizetype c = 0; c < columns; ++c)
            widths[c] = qMax(widths[c], row.value(c).size());
    }
    QString out;
    for (const QStringList& row : rows_) {
        QString line;
        for (qsizetype c = 0; c < columns; ++c) {
            const QString cell = row.value(c);
            if (c > 0) line += QStringLiteral("  ");
            const bool last = c == columns - 1;
            if (right_.value(c))
                line += cell.rightJustified(widths[c]);
            else
                line += last ? cell : cell.leftJustified(widths[c]);
        }
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        out += line + QLatin1Char('\n');
    }
    return out;
}

}  // namespace torvalen::cli

/*
 * Builds a plain-text table for the terminal. The constructor stores the headings as the first
 * row. addRow passes each cell through terminalText before storing it. text measures every column
 * across all rows before it pads the cells and joins them into lines.
 */
#include "cli/TextTable.h"

namespace torvalen::cli {

TextTable::TextTable(QStringList headings, QList<bool> alignRight)
    : rows_{std::move(headings)}, right_(std::move(alignRight)) {}

// Works on the by-value copy, replacing each UTF-16 unit in place, so the length never changes: a
// tab (0x09) becomes U+2409 and ESC (0x1B) becomes U+241B.
QString terminalText(QString text) {
    for (QChar& c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20)
            c = QChar(char16_t(0x2400 + u));
        else if (u == 0x7F)
            c = QChar(char16_t(0x2421));
        else if ((u >= 0x80 && u <= 0x9F) || u == 0x2028 || u == 0x2029)
            c = QChar(QChar::ReplacementCharacter);
    }
    return text;
}

void TextTable::addRow(const QStringList& cells) {
    QStringList shown;
    shown.reserve(cells.size());
    for (const QString& cell : cells)
        shown << terminalText(cell);
    rows_.append(shown);
}

QString TextTable::text() const {
    // The heading row fixes the column count. row.value(c) gives an empty cell for a short row,
    // and cells past the headings' count are dropped.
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
        // An empty last cell still leaves the two-space separator, and padding of earlier columns
        // may remain; both are stripped here.
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        out += line + QLatin1Char('\n');
    }
    return out;
}

}  // namespace torvalen::cli

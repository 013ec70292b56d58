#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace torvalen::cli {

// Text as a terminal may show it: a control character (C0, DEL, C1) becomes a visible sign (its
// control picture for C0 and DEL, U+FFFD for the others), and so do the Unicode line and
// paragraph separators, so that no name can move the cursor, recolour the terminal or start a
// line of its own.
QString terminalText(QString text);

// A table of text for a terminal: a heading row, then the rows, each column as wide as its
// widest cell and two spaces apart; numbers are aligned to the right. The last column is not
// padded, so no line ends in blanks. Cells are shown as terminalText.
class TextTable {
public:
    TextTable(QStringList headings, QList<bool> alignRight);
    void addRow(const QStringList& cells);
    // Every line ends in a line break.
    QString text() const;

private:
    QList<QStringList> rows_;
    QList<bool> right_;
};

}  // namespace torvalen::cli

#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace torvalen::cli {

// A table of text for a terminal: a heading row, then the rows, each column as wide as its
// widest cell and two spaces apart; numbers are aligned to the right. The last column is not
// padded, so no line ends in blanks.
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

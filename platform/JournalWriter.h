#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace torvalen::platform {

// Sends entries to the systemd journal over its native datagram socket. An entry is a list of
// fields (upper-case names of letters, digits and underscores); values may hold any bytes,
// line breaks included. An entry too large for one datagram goes as a sealed memory file.
class JournalWriter {
public:
    using Fields = QList<QPair<QByteArray, QByteArray>>;

    static constexpr const char* kDefaultSocket = "/run/systemd/journal/socket";

    explicit JournalWriter(QString socketPath = QString::fromLatin1(kDefaultSocket));
    ~JournalWriter();
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    // True when the journal's socket exists: the machine runs the journal.
    bool available() const;
    // Sends one entry; false when the journal did not take it.
    bool send(const Fields& fields);

    // The native protocol's form of an entry: "NAME=value\n", or for a value holding a line
    // break "NAME\n", its length as 64-bit little-endian, the value and "\n".
    static QByteArray encode(const Fields& fields);

private:
    bool sendDatagram(const QByteArray& data, int passFd, int* err);

    QByteArray path_;
    int fd_ = -1;
};

}  // namespace torvalen::platform

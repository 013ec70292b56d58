#pragma once

#include <QObject>
#include <QString>

namespace torvalen::mail {

// The byte stream an SMTP session runs over, in the manner of the socket control: a state code
// (0 closed, 7 connected, anything else not connected), an asynchronous connect, text sent and
// received as UTF-8, and the three events the session reacts to. Events are delivered on the
// event loop, also while the session waits with processEvents. SocketChannel is the real one;
// tests may drive the session over a buffer instead.
class SmtpChannel : public QObject {
    Q_OBJECT
public:
    enum : qint16 { kClosed = 0, kConnected = 7 };

    using QObject::QObject;
    ~SmtpChannel() override = default;

    virtual qint16 State() const = 0;
    // Starts connecting; completion shows as State() kConnected, failure as the Error event.
    virtual void Connect(const QString& host, quint16 port) = 0;
    // Closes at once (State() becomes kClosed); harmless when closed.
    virtual void Close() = 0;
    virtual void SendData(const QString& text) = 0;
    // Everything received and not yet read; the buffer is emptied.
    virtual QString GetData() = 0;

signals:
    void DataArrival();
    void Error(int number, const QString& description);
    // The peer closed the connection.
    void CloseEvent();
};

}  // namespace torvalen::mail

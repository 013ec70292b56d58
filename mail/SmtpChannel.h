#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include "platform/TcpSocket.h"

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
    // Connects with TLS from the first byte (implicit TLS): State() kConnected once TCP is up,
    // data once the handshake has ended with Encrypted; or TlsFailed. A channel that cannot
    // carry TLS reports TlsFailed.
    virtual void ConnectEncrypted(const QString& host, quint16 port,
                                  const platform::TcpSocket::TlsPolicy& policy) {
        Q_UNUSED(host);
        Q_UNUSED(port);
        Q_UNUSED(policy);
        failTls();
    }
    // Turns the connected channel to TLS (after the server's 220 to STARTTLS), discarding
    // whatever was received and not read; ends with Encrypted or TlsFailed.
    virtual void StartEncryption(const platform::TcpSocket::TlsPolicy& policy) {
        Q_UNUSED(policy);
        failTls();
    }
    // The protocol of the encrypted channel ("TLSv1.3"); empty while it is not encrypted.
    virtual QString TlsProtocol() const { return QString(); }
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
    // The channel is encrypted; `unverified` is empty when the server's certificate passed the
    // check, otherwise why it did not.
    void Encrypted(const QString& unverified);
    // The TLS handshake failed; the channel is closed.
    void TlsFailed(const QString& description);

private:
    void failTls() {
        QTimer::singleShot(
            0, this, [this] { emit TlsFailed(QStringLiteral("The connection cannot carry TLS")); });
    }
};

}  // namespace torvalen::mail

#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringDecoder>
#include <QStringList>
#include <memory>

class QTcpServer;
class QTcpSocket;
class QSslSocket;

namespace torvalen::platform {

// A TCP socket in the manner of the classic socket control: one object is either a listener,
// an accepted connection or a client connection. Every event is delivered on the thread that
// owns the object (the event loop), also while a handler waits with processEvents.
// Text travels as UTF-8.
class TcpSocket : public QObject {
    Q_OBJECT
public:
    // Values of State().
    enum : qint16 {
        sckClosed = 0,
        sckOpen = 1,
        sckListening = 2,
        sckConnectionPending = 3,
        sckResolvingHost = 4,
        sckHostResolved = 5,
        sckConnecting = 6,
        sckConnected = 7,
        sckClosing = 8,
        sckError = 9,
    };

    // Socket error numbers as the program reports them.
    enum : int {
        kErrPermissionDenied = 10013,
        kErrAddressInUse = 10048,
        kErrAddressNotAvailable = 10049,
        kErrNetworkDown = 10050,
        kErrConnectionReset = 10054,
        kErrTimedOut = 10060,
        kErrConnectionRefused = 10061,
        kErrHostUnreachable = 10065,
        kErrInvalidArgument = 10022,
        kErrHostNotFound = 11001,
    };

    // Connections a listener takes from the system ahead of announcing them.
    static constexpr int kMaxPendingConnections = 1024;
    // A listener whose accept failed tries again after this many milliseconds.
    static constexpr int kAcceptRetryMs = 200;

    // How a client connection checks the server's certificate when it turns to TLS.
    struct TlsPolicy {
        // True: a certificate that fails the check ends the handshake (TlsFailed). False: the
        // connection is encrypted anyway and Encrypted says why the certificate was not trusted.
        bool requireVerified = true;
        // PEM file of the certificates to trust in place of the system's trust store; empty:
        // the system's trust store.
        QString caFile;
    };

    struct Failure {
        int number = 0;  // 0: no failure
        QString description;
        bool ok() const { return number == 0; }
    };

    explicit TcpSocket(QObject* parent = nullptr);
    ~TcpSocket() override;

    qint16 State() const;
    quint16 LocalPort() const { return localPort_; }
    void setLocalPort(quint16 port) { localPort_ = port; }
    QString RemoteHost() const { return remoteHost_; }
    void setRemoteHost(const QString& host) { remoteHost_ = host; }
    quint16 RemotePort() const { return remotePort_; }
    void setRemotePort(quint16 port) { remotePort_ = port; }
    // Local address in dotted-decimal form: the connection's own address when connected,
    // otherwise the machine's first non-loopback IPv4 address (127.0.0.1 when it has none).
    QString LocalIP() const;
    QString LocalHostName() const;

    // Listens on every local address, IPv6 and IPv4, on LocalPort().
    Failure Listen();
    // Takes over the connection announced by ConnectionRequest on `listener`.
    Failure Accept(TcpSocket& listener, qintptr requestId);
    // Starts connecting to RemoteHost():RemotePort(); completion shows as State() 7,
    // failure as the Error event.
    void Connect();
    // Like Connect(), with TLS from the first byte (implicit TLS). The connection reports
    // State() 7 once TCP is up; data flows once the handshake has ended with Encrypted.
    void ConnectEncrypted(const TlsPolicy& policy);
    // Turns a connected client connection to TLS. Whatever was received and not yet read is
    // discarded first, so that nothing sent in clear can pass for protected data. Ends with
    // Encrypted or TlsFailed.
    void StartEncryption(const TlsPolicy& policy);
    bool IsEncrypted() const;
    // The protocol of an encrypted connection ("TLSv1.3"), empty otherwise.
    QString TlsProtocol() const;
    void SendData(const QString& text);
    void SendBytes(const QByteArray& bytes);
    // All data received so far, as text; the buffer is emptied. The decoding runs on across
    // reads of one connection: a character whose bytes arrive in two reads comes out whole with
    // the second.
    QString GetData();
    QByteArray GetBytes();
    // Bytes queued but not yet handed to the system.
    qint64 bytesToWrite() const;
    // Closes the socket (harmless when closed). Pending requests of a listener are refused.
    void Close();
    // Drops a connection at once, discarding whatever is still queued (the peer sees a reset);
    // on a listener the same as Close().
    void Abort();
    // Ends the sending direction of a connection once everything queued has been handed to the
    // system: the peer reads the data and then the end of the stream, while this side can still
    // receive until the peer closes. False when output is still queued or not connected.
    bool ShutdownSend();
    // A paused listener announces no further connection requests; clients that connect
    // meanwhile wait in the system's queue and are announced once accepting resumes. Stays in
    // effect across Listen().
    void setAcceptPaused(bool paused);
    bool acceptPaused() const { return acceptPaused_; }

    // Converts a Qt socket error into the program's error number and text.
    static Failure failureFor(int qtSocketError, const QString& qtText);

signals:
    // A listener got a connection; accept it with Accept() before returning to the event loop,
    // otherwise it is closed.
    void ConnectionRequest(qintptr requestId);
    void DataArrival(qint64 bytesTotal);
    void SendComplete();
    // On a connection made with Connect(), a reset by the peer (while idle, reading or sending)
    // is the error kErrConnectionReset, reported at once and never followed by CloseEvent.
    void Error(int number, const QString& description);
    // The peer closed the connection (on an accepted connection, also by a reset).
    void CloseEvent();
    void Connected();
    // The TLS handshake ended and the connection is encrypted. `unverified` is empty when the
    // certificate passed the check, otherwise why it did not (only under a policy that does not
    // require the check).
    void Encrypted(const QString& unverified);
    // The TLS handshake failed (a certificate that failed a required check, a protocol
    // failure); the connection is closed and no Error or CloseEvent follows.
    void TlsFailed(const QString& description);

private:
    void adopt(QTcpSocket* socket);
    // A new client connection, ready for TLS when asked.
    QSslSocket* newClientSocket();
    // Applies `policy` to the client connection before its handshake; false when it cannot be
    // applied (a required check with a CA file that holds no certificate).
    bool applyPolicy(const TlsPolicy& policy);
    // Drops the connection and reports the policy's failure as TlsFailed.
    void failTls();
    void onNewConnection();
    // A second descriptor of a client connection, kept so that the way the peer ended the
    // connection can still be read once the socket has let go of its own.
    void watchPeer();
    void stopWatching();
    bool peerReset() const;

    quint16 localPort_ = 0;
    QString remoteHost_;
    quint16 remotePort_ = 0;
    QTcpServer* server_ = nullptr;
    QTcpSocket* socket_ = nullptr;
    bool error_ = false;
    bool acceptPaused_ = false;
    QHash<qintptr, QPointer<QTcpSocket>> pending_;
    qintptr nextRequestId_ = 1;
    int watch_ = -1;
    bool tlsStarted_ = false;      // a handshake began on this connection
    bool requireVerified_ = true;  // the policy of that handshake
    QString caProblem_;            // why the policy's CA file gave no certificate
    QStringList certificateErrors_;
    QStringDecoder decoder_{QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom};
};

}  // namespace torvalen::platform

/*
 * Wraps Qt's server and SSL client sockets in one object that acts as a listener, an accepted
 * connection or a client connection, turning Qt states and errors into the program's numbers and
 * signals. Listen() makes a QTcpServer whose new connections are parked in pending_ under fresh
 * ids and announced by ConnectionRequest. Another object's Accept() then takes one over through
 * adopt(), which ties the socket's events to this object's signals. Every client connection is a
 * QSslSocket from newClientSocket(), so TLS can be applied before connecting or later. A
 * duplicated descriptor taken when a client connects lets the error handler tell an orderly close
 * from a reset.
 */
#include "platform/TcpSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <QHostInfo>
#include <QNetworkInterface>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace torvalen::platform {

TcpSocket::TcpSocket(QObject* parent) : QObject(parent) {}

TcpSocket::~TcpSocket() {
    Close();
}

// The error flag wins over everything, then a listening server, then the connection's own Qt
// state; sckConnectionPending and sckHostResolved are never returned here.
qint16 TcpSocket::State() const {
    if (error_) return sckError;
    if (server_ && server_->isListening()) return sckListening;
    if (!socket_) return sckClosed;
    switch (socket_->state()) {
        case QAbstractSocket::HostLookupState:
            return sckResolvingHost;
        case QAbstractSocket::ConnectingState:
            return sckConnecting;
        case QAbstractSocket::ConnectedState:
            return sckConnected;
        case QAbstractSocket::ClosingState:
            return sckClosing;
        case QAbstractSocket::BoundState:
            return sckOpen;
        case QAbstractSocket::ListeningState:
            return sckListening;
        case QAbstractSocket::UnconnectedState:
            break;
    }
    return sckClosed;
}

QString TcpSocket::LocalIP() const {
    // A connected dual-stack socket may report an IPv4-mapped IPv6 address; toIPv4Address turns it
    // into dotted form, and a true IPv6 address (ok stays false) is returned unchanged.
    if (socket_ && socket_->state() == QAbstractSocket::ConnectedState) {
        QHostAddress a = socket_->localAddress();
        bool ok = false;
        const QHostAddress v4(a.toIPv4Address(&ok));
        if (ok) return v4.toString();
        return a.toString();
    }
    // Not connected: the first non-loopback IPv4 address in the order QNetworkInterface lists
    // them.
    for (const QHostAddress& a : QNetworkInterface::allAddresses()) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback()) return a.toString();
    }
    return QStringLiteral("127.0.0.1");
}

QString TcpSocket::LocalHostName() const {
    return QHostInfo::localHostName();
}

// Only the listed Qt errors get their own numbers; NetworkError and every other code keep Qt's
// text after a fixed prefix, the others reported as kErrInvalidArgument.
TcpSocket::Failure TcpSocket::failureFor(int qtSocketError, const QString& qtText) {
    switch (static_cast<QAbstractSocket::SocketError>(qtSocketError)) {
        case QAbstractSocket::AddressInUseError:
            return {kErrAddressInUse, QStringLiteral("Address is already in use")};
        case QAbstractSocket::SocketAccessError:
            return {kErrPermissionDenied, QStringLiteral("Permission denied")};
        case QAbstractSocket::SocketAddressNotAvailableError:
            return {kErrAddressNotAvailable, QStringLiteral("Address is not available")};
        case QAbstractSocket::ConnectionRefusedError:
            return {kErrConnectionRefused, QStringLiteral("Connection refused")};
        case QAbstractSocket::RemoteHostClosedError:
            return {kErrConnectionReset, QStringLiteral("Connection closed by the peer")};
        case QAbstractSocket::HostNotFoundError:
            return {kErrHostNotFound, QStringLiteral("Host not found")};
        case QAbstractSocket::SocketTimeoutError:
            return {kErrTimedOut, QStringLiteral("Connection timed out")};
        case QAbstractSocket::NetworkError:
            return {kErrHostUnreachable, QStringLiteral("Network unreachable: ") + qtText};
        default:
            return {kErrInvalidArgument, QStringLiteral("Socket failure: ") + qtText};
    }
}

TcpSocket::Failure TcpSocket::Listen() {
    // Listening replaces whatever the object was: a previous server, its pending requests or a
    // connection are closed first.
    Close();
    server_ = new QTcpServer(this);
    server_->setMaxPendingConnections(acceptPaused_ ? 1 : kMaxPendingConnections);
    connect(server_, &QTcpServer::newConnection, this, &TcpSocket::onNewConnection);
    // A failed accept (out of descriptors or memory) stops the server from accepting; it tries
    // again shortly instead of staying deaf for good.
    QTcpServer* server = server_;
    // The retry captures this server, so it does nothing once the server was replaced or closed;
    // the timer is bound to the server and never fires after its deletion.
    connect(server_, &QTcpServer::acceptError, this, [this, server] {
        QTimer::singleShot(kAcceptRetryMs, server, [this, server] {
            if (server_ == server && !acceptPaused_) server->resumeAccepting();
        });
    });
    // With localPort_ 0 the system picks a port, and the port actually bound is read back below,
    // so LocalPort() then shows it.
    if (!server_->listen(QHostAddress::Any, localPort_)) {
        const Failure f = failureFor(server_->serverError(), server_->errorString());
        delete server_;
        server_ = nullptr;
        return f;
    }
    localPort_ = server_->serverPort();
    // The pause stays in effect across Listen(): the new server is paused as soon as it listens.
    if (acceptPaused_) {
        server_->setMaxPendingConnections(1);
        server_->pauseAccepting();
    }
    return {};
}

void TcpSocket::setAcceptPaused(bool paused) {
    // Repeating the current value does nothing; without a server only the flag is kept for the
    // next Listen().
    if (paused == acceptPaused_) return;
    acceptPaused_ = paused;
    if (!server_) return;
    if (paused) {
        // At most one more connection is taken from the system before accepting stops.
        server_->setMaxPendingConnections(1);
        server_->pauseAccepting();
        return;
    }
    server_->setMaxPendingConnections(kMaxPendingConnections);
    server_->resumeAccepting();
    // Connections taken while pausing are announced from the event loop.
    QTimer::singleShot(0, this, [this] { onNewConnection(); });
}

void TcpSocket::onNewConnection() {
    // The condition is checked again each round because the ConnectionRequest handler may pause
    // accepting or close the listener. Ids start at 1 and only grow, so an old id given to
    // Accept() finds nothing.
    while (!acceptPaused_ && server_ && server_->hasPendingConnections()) {
        QTcpSocket* s = server_->nextPendingConnection();
        const qintptr id = nextRequestId_++;
        pending_.insert(id, s);
        emit ConnectionRequest(id);
        // Not accepted by the handler: refuse it.
        if (QPointer<QTcpSocket> left = pending_.take(id)) {
            left->abort();
            left->deleteLater();
        }
    }
}

TcpSocket::Failure TcpSocket::Accept(TcpSocket& listener, qintptr requestId) {
    // Taking the socket before Close() matters when the listener is this same object, since
    // Close() aborts every pending request.
    QPointer<QTcpSocket> s = listener.pending_.take(requestId);
    if (!s) return {kErrInvalidArgument, QStringLiteral("No such connection request")};
    Close();
    // Sockets handed out by a QTcpServer are its children; reparenting lets this connection
    // outlive the listener's server.
    s->setParent(this);
    adopt(s);
    return {};
}

// The decoder is reset so that bytes of a character left from the previous connection cannot join
// this one's text.
void TcpSocket::adopt(QTcpSocket* socket) {
    socket_ = socket;
    error_ = false;
    decoder_.resetState();
    connect(socket_, &QTcpSocket::readyRead, this,
            [this] { emit DataArrival(socket_ ? socket_->bytesAvailable() : 0); });
    connect(socket_, &QTcpSocket::bytesWritten, this, [this] {
        // SendComplete comes once the write queue is empty, not for each chunk written.
        if (socket_ && socket_->bytesToWrite() == 0) emit SendComplete();
    });
    connect(socket_, &QTcpSocket::connected, this, [this] { emit Connected(); });
    connect(socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        if (!socket_) return;
        // The socket reports an orderly close and a reset alike; the watch tells them apart.
        if (e == QAbstractSocket::RemoteHostClosedError) {
            // The watch must be read before stopWatching() closes it. Only client connections have
            // one, so on an accepted connection a reset is taken as an orderly close.
            const bool reset = peerReset();
            stopWatching();
            if (!reset) return;  // reported as CloseEvent
            // Setting error_ keeps the disconnected handler from also emitting CloseEvent.
            error_ = true;
            emit Error(kErrConnectionReset, QStringLiteral("Connection reset by peer"));
            return;
        }
        error_ = true;
        stopWatching();
        if (tlsStarted_ && (e == QAbstractSocket::SslHandshakeFailedError ||
                            e == QAbstractSocket::SslInternalError ||
                            e == QAbstractSocket::SslInvalidUserDataError)) {
            // With a CA file problem "X" and one certificate error "Y", the text reads "X; The
            // server certificate failed the check: Y".
            QString why = certificateErrors_.isEmpty()
                              ? socket_->errorString()
                              : QStringLiteral("The server certificate failed the check: ") +
                                    certificateErrors_.join(QStringLiteral("; "));
            if (!caProblem_.isEmpty()) why = caProblem_ + QStringLiteral("; ") + why;
            emit TlsFailed(why);
            return;
        }
        const Failure f = failureFor(e, socket_->errorString());
        emit Error(f.number, f.description);
    });
    connect(socket_, &QTcpSocket::disconnected, this, [this] {
        stopWatching();
        // error_ is cleared again by adopt(), Close() and Abort(), so one error suppresses only
        // this connection's CloseEvent.
        if (!error_) emit CloseEvent();
    });
}

QSslSocket* TcpSocket::newClientSocket() {
    // Even a plain Connect() gets a QSslSocket, so StartEncryption() can later turn it to TLS; the
    // TLS bookkeeping goes back to its defaults for each connection.
    Close();
    tlsStarted_ = false;
    requireVerified_ = true;
    caProblem_.clear();
    certificateErrors_.clear();
    auto* s = new QSslSocket(this);
    adopt(s);
    // The reset watch is taken when TCP comes up, and only for client connections.
    connect(s, &QTcpSocket::connected, this, &TcpSocket::watchPeer);
    // Errors of one handshake accumulate without repeats. requireVerified_ starts true, so they
    // are ignored only under a policy that does not require the check, letting Encrypted report
    // them.
    connect(s, &QSslSocket::sslErrors, this, [this, s](const QList<QSslError>& errors) {
        for (const QSslError& e : errors)
            certificateErrors_ << e.errorString();
        certificateErrors_.removeDuplicates();
        if (!requireVerified_) s->ignoreSslErrors();
    });
    connect(s, &QSslSocket::encrypted, this, [this] {
        // An empty text (no certificate error, no CA file problem) is how a verified connection
        // shows.
        QString why = certificateErrors_.join(QStringLiteral("; "));
        if (!caProblem_.isEmpty())
            why = why.isEmpty() ? caProblem_ : caProblem_ + QStringLiteral("; ") + why;
        emit Encrypted(why);
    });
    return s;
}

void TcpSocket::Connect() {
    newClientSocket()->connectToHost(remoteHost_, remotePort_);
}

bool TcpSocket::applyPolicy(const TlsPolicy& policy) {
    // Only a QSslSocket takes a policy; a connection accepted from a listener gives false.
    auto* s = qobject_cast<QSslSocket*>(socket_);
    if (!s) return false;
    tlsStarted_ = true;
    requireVerified_ = policy.requireVerified;
    certificateErrors_.clear();
    caProblem_.clear();
    QSslConfiguration config = s->sslConfiguration();
    // Peer verification is always on; whether a failed check ends the handshake is decided in the
    // sslErrors handler by requireVerified_.
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!policy.caFile.isEmpty()) {
        QList<QSslCertificate> trusted = QSslCertificate::fromPath(policy.caFile, QSsl::Pem);
        if (trusted.isEmpty()) trusted = QSslCertificate::fromPath(policy.caFile, QSsl::Der);
        if (trusted.isEmpty()) {
            caProblem_ = QStringLiteral("The CA file \"") + policy.caFile +
                         QStringLiteral("\" holds no certificate that can be read");
            // Without a required check the connection proceeds and caProblem_ appears in the text
            // of Encrypted or TlsFailed.
            if (requireVerified_) return false;
        }
        // Only what the file holds is trusted, even when that is nothing.
        config.setCaCertificates(trusted);
    }
    s->setSslConfiguration(config);
    return true;
}

void TcpSocket::failTls() {
    // caProblem_ is read before Abort() and error_ set after it, because Abort() clears the flag;
    // State() then shows sckError. Queuing the signal lets the caller return before TlsFailed
    // arrives.
    const QString why = caProblem_;
    Abort();
    error_ = true;
    QTimer::singleShot(0, this, [this, why] { emit TlsFailed(why); });
}

void TcpSocket::ConnectEncrypted(const TlsPolicy& policy) {
    QSslSocket* s = newClientSocket();
    if (!applyPolicy(policy)) return failTls();
    s->connectToHostEncrypted(remoteHost_, remotePort_);
}

void TcpSocket::StartEncryption(const TlsPolicy& policy) {
    auto* s = qobject_cast<QSslSocket*>(socket_);
    // A refusal is reported from the event loop like any other outcome; tlsStarted_ blocks a
    // second upgrade of one connection.
    if (!s || s->state() != QAbstractSocket::ConnectedState || s->isEncrypted() || tlsStarted_) {
        QTimer::singleShot(0, this, [this] {
            emit TlsFailed(QStringLiteral("The connection cannot be turned to TLS"));
        });
        return;
    }
    // Nothing received in clear may be taken as part of the protected session.
    s->readAll();
    // Clearing the decoder keeps a partial character received in clear from joining the decrypted
    // text.
    decoder_.resetState();
    if (!applyPolicy(policy)) return failTls();
    s->startClientEncryption();
}

bool TcpSocket::IsEncrypted() const {
    const auto* s = qobject_cast<const QSslSocket*>(socket_);
    return s && s->isEncrypted();
}

QString TcpSocket::TlsProtocol() const {
    const auto* s = qobject_cast<const QSslSocket*>(socket_);
    if (!s || !s->isEncrypted()) return QString();
    // Any other negotiated version is reported only as "TLS".
    switch (s->sessionProtocol()) {
        case QSsl::TlsV1_2:
            return QStringLiteral("TLSv1.2");
        case QSsl::TlsV1_3:
            return QStringLiteral("TLSv1.3");
        default:
            return QStringLiteral("TLS");
    }
}

void TcpSocket::watchPeer() {
    // An older watch is closed first so descriptors do not pile up. On a failed duplication watch_
    // is -1, and peerReset() then answers false.
    stopWatching();
    if (socket_ && socket_->socketDescriptor() >= 0)
        watch_ = ::fcntl(static_cast<int>(socket_->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
}

void TcpSocket::stopWatching() {
    if (watch_ < 0) return;
    ::close(watch_);
    watch_ = -1;
}

bool TcpSocket::peerReset() const {
    // Without a watch every close counts as orderly.
    if (watch_ < 0) return false;
    int pending = 0;
    socklen_t size = sizeof pending;
    if (::getsockopt(watch_, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending == ECONNRESET)
        return true;
    // After an orderly close by the peer the connection waits for ours (CLOSE_WAIT, or
    // TIME_WAIT when we had finished sending); a reset leaves it closed outright.
    tcp_info info{};
    size = sizeof info;
    return ::getsockopt(watch_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
           info.tcpi_state == TCP_CLOSE;
}

void TcpSocket::SendData(const QString& text) {
    // QString::toUtf8 writes no byte-order mark.
    SendBytes(text.toUtf8());
}

void TcpSocket::SendBytes(const QByteArray& bytes) {
    // Without a connection the bytes are dropped; otherwise Qt queues them and sends from the
    // event loop.
    if (socket_) socket_->write(bytes);
}

QString TcpSocket::GetData() {
    // ConvertInitialBom keeps a byte-order mark at the start of a connection's data as a character
    // instead of dropping it.
    return decoder_.decode(GetBytes());
}

QByteArray TcpSocket::GetBytes() {
    return socket_ ? socket_->readAll() : QByteArray();
}

qint64 TcpSocket::bytesToWrite() const {
    return socket_ ? socket_->bytesToWrite() : 0;
}

void TcpSocket::Abort() {
    // Without a connection Abort() acts like Close(), also on a listener. Detaching this object's
    // handlers before abort() keeps the drop from being reported as Error or CloseEvent.
    if (!socket_) return Close();
    stopWatching();
    QTcpSocket* s = socket_;
    socket_ = nullptr;
    error_ = false;
    s->disconnect(this);
    s->abort();
    s->deleteLater();
}

bool TcpSocket::ShutdownSend() {
    // Bytes still queued in Qt would otherwise reach the system after the sending side was shut,
    // which it no longer accepts.
    if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState ||
        socket_->bytesToWrite() > 0)
        return false;
    return ::shutdown(static_cast<int>(socket_->socketDescriptor()), SHUT_WR) == 0;
}

void TcpSocket::Close() {
    // Every part is torn down in turn, so calling this on a closed object changes nothing.
    error_ = false;
    stopWatching();
    decoder_.resetState();
    if (server_) {
        server_->close();
        server_->deleteLater();
        server_ = nullptr;
    }
    for (const QPointer<QTcpSocket>& p : std::as_const(pending_)) {
        if (p) {
            p->abort();
            p->deleteLater();
        }
    }
    pending_.clear();
    if (socket_) {
        QTcpSocket* s = socket_;
        socket_ = nullptr;
        s->disconnect(this);
        // A socket that is connecting or already closing is dropped outright.
        if (s->state() != QAbstractSocket::ConnectedState) {
            s->abort();
            s->deleteLater();
            return;
        }
        // A graceful close: unread input is discarded first, queued output is still sent, and
        // a peer that never takes it is cut off after ten seconds.
        s->readAll();
        // This object's handlers were detached above, so the end of the close reports nothing; the
        // socket deletes itself when the peer completes the close or when the timer, bound to the
        // socket, fires.
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        QTimer::singleShot(10000, s, [s] {
            s->abort();
            s->deleteLater();
        });
        s->disconnectFromHost();
    }
}

}  // namespace torvalen::platform

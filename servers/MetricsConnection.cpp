/*
 * Serves one metrics client over keep-alive HTTP/1.1. start() wires the socket, and serve() parses
 * and answers requests while nothing is left to send. sent() resumes serving, or half-closes once
 * output drains. idleCheck() ends stalled connections, and end() tears down exactly once.
 */
#include "servers/MetricsConnection.h"

namespace torvalen::servers {

using platform::TcpSocket;

MetricsConnection::MetricsConnection(Responder respond, int idleTimeoutMs, QObject* parent)
    : QObject(parent), respond_(std::move(respond)) {
    idle_.setSingleShot(true);
    idle_.setInterval(idleTimeoutMs);
    connect(&idle_, &QTimer::timeout, this, &MetricsConnection::idleCheck);
}

QByteArray MetricsConnection::plainResponse(const char* status, const QByteArray& body,
                                            bool keepAlive, const QByteArray& extraHeaders) {
    QByteArray r = QByteArray("HTTP/1.1 ") + status +
                   "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                   QByteArray::number(body.size()) + "\r\n" + extraHeaders;
    // Each header in extraHeaders has to end in CRLF, because the blank line that ends the head is
    // appended directly after them.
    if (!keepAlive) r += "Connection: close\r\n";
    return r + "\r\n" + body;
}

void MetricsConnection::start() {
    connect(&socket_, &TcpSocket::DataArrival, this, [this] {
        if (ended_) return;
        const QByteArray got = socket_.GetBytes();
        idle_.start();
        // Input that arrives after a closing response still restarts the idle timer but is
        // discarded.
        if (closing_) return;  // nothing more is answered on this connection
        input_ += got;
        if (input_.size() > kMaxBufferedBytes) return end(true);
        serve();
    });
    connect(&socket_, &TcpSocket::SendComplete, this, &MetricsConnection::sent);
    connect(&socket_, &TcpSocket::CloseEvent, this, [this] { end(false); });
    connect(&socket_, &TcpSocket::Error, this, [this] { end(true); });
    idle_.start();
    // Data may have arrived before the signals were connected.
    input_ += socket_.GetBytes();
    serve();
}

void MetricsConnection::serve() {
    while (!ended_ && !closing_ && socket_.bytesToWrite() == 0) {
        HttpRequest request;
        const HttpRequest::Parse p = HttpRequest::parse(input_, &request);
        if (p == HttpRequest::Parse::Incomplete) return;
        // Invalid and oversized heads get their status and close the connection. A parsed request
        // is cut from input_ by its consumed length, and its keep-alive decides closing_.
        if (p == HttpRequest::Parse::Invalid) {
            closing_ = true;
            socket_.SendBytes(plainResponse("400 Bad Request", "Bad request\n", false));
        } else if (p == HttpRequest::Parse::TooLarge) {
            closing_ = true;
            socket_.SendBytes(
                plainResponse("431 Request Header Fields Too Large", "Request too large\n", false));
        } else {
            input_.remove(0, request.consumed);
            closing_ = !request.keepAlive;
            socket_.SendBytes(respond_(request, request.keepAlive));
        }
        // This is the baseline idleCheck() compares with to tell whether the client is still
        // taking output.
        lastQueued_ = socket_.bytesToWrite();
    }
}

void MetricsConnection::sent() {
    if (ended_ || socket_.bytesToWrite() > 0) return;
    idle_.start();
    if (!closing_) return serve();
    if (shut_) return;
    input_.clear();
    shut_ = socket_.ShutdownSend();
    // If the half-close fails, the connection is dropped at once.
    if (!shut_) end(true);
}

void MetricsConnection::idleCheck() {
    if (ended_) return;
    // Output the client keeps taking, however slowly, is not idleness.
    const qint64 queued = socket_.bytesToWrite();
    if (queued > 0 && queued != lastQueued_) {
        lastQueued_ = queued;
        idle_.start();
        return;
    }
    // An idle keep-alive connection is closed in an orderly way; the client sees the end of
    // the stream between requests.
    end(queued > 0 || shut_);
}

void MetricsConnection::end(bool drop) {
    if (ended_) return;
    ended_ = true;
    idle_.stop();
    if (drop)
        socket_.Abort();
    else
        socket_.Close();
    emit finished(this);
}

}  // namespace torvalen::servers

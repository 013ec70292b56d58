/*
 * Runs one connection: start wires the socket events, queues the response and arms the idle timer;
 * sent ends the sending direction once the send buffer is empty; the client's close or a socket
 * error ends it; end runs once and emits finished. Incoming data and draining output restart the
 * idle timer.
 */
#include "servers/ResponseConnection.h"

namespace torvalen::servers {

using platform::TcpSocket;

ResponseConnection::ResponseConnection(int idleTimeoutMs, QObject* parent) : QObject(parent) {
    idle_.setSingleShot(true);
    idle_.setInterval(idleTimeoutMs);
    connect(&idle_, &QTimer::timeout, this, &ResponseConnection::idleCheck);
}

void ResponseConnection::start(const QByteArray& response) {
    connect(&socket_, &TcpSocket::DataArrival, this, [this] {
        socket_.GetBytes();
        progress();
    });
    connect(&socket_, &TcpSocket::SendComplete, this, &ResponseConnection::sent);
    connect(&socket_, &TcpSocket::CloseEvent, this, [this] { end(false); });
    connect(&socket_, &TcpSocket::Error, this, [this] { end(true); });
    idle_.start();
    // An empty response goes straight to shutting down the sending side.
    if (response.isEmpty()) {
        sent();
        return;
    }
    socket_.SendBytes(response);
    lastQueued_ = socket_.bytesToWrite();
}

void ResponseConnection::progress() {
    if (!ended_) idle_.start();
}

void ResponseConnection::sent() {
    if (ended_ || shut_ || socket_.bytesToWrite() > 0) return;
    progress();
    shut_ = socket_.ShutdownSend();
    if (!shut_) end(true);
}

void ResponseConnection::idleCheck() {
    if (ended_) return;
    // Output the client keeps taking, however slowly, is not idleness.
    const qint64 queued = socket_.bytesToWrite();
    // After the shutdown only the client's close counts, so a timeout then always drops.
    if (!shut_ && queued != lastQueued_) {
        lastQueued_ = queued;
        idle_.start();
        return;
    }
    end(true);
}

void ResponseConnection::end(bool drop) {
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

/*
 * Wires an SmtpChannel onto a platform TcpSocket it owns. The constructor relays the socket's five
 * events as the channel's own signals, and both connect methods set the endpoint on the socket
 * just before starting it.
 */
#include "mail/SocketChannel.h"

namespace torvalen::mail {

SocketChannel::SocketChannel(QObject* parent) : SmtpChannel(parent) {
    // Only this event goes through a lambda; the other four are forwarded signal to signal.
    connect(&socket_, &platform::TcpSocket::DataArrival, this, [this] { emit DataArrival(); });
    connect(&socket_, &platform::TcpSocket::Error, this, &SmtpChannel::Error);
    connect(&socket_, &platform::TcpSocket::CloseEvent, this, &SmtpChannel::CloseEvent);
    connect(&socket_, &platform::TcpSocket::Encrypted, this, &SmtpChannel::Encrypted);
    connect(&socket_, &platform::TcpSocket::TlsFailed, this, &SmtpChannel::TlsFailed);
}

void SocketChannel::Connect(const QString& host, quint16 port) {
    // Set on every connect, so each connection gets a port picked by the system rather than one
    // left over from an earlier setting.
    socket_.setLocalPort(0);
    socket_.setRemoteHost(host);
    socket_.setRemotePort(port);
    socket_.Connect();
}

void SocketChannel::ConnectEncrypted(const QString& host, quint16 port,
                                     const platform::TcpSocket::TlsPolicy& policy) {
    socket_.setLocalPort(0);
    socket_.setRemoteHost(host);
    socket_.setRemotePort(port);
    // TLS begins at the first byte; completion and failure come back through the Encrypted and
    // TlsFailed relays wired in the constructor.
    socket_.ConnectEncrypted(policy);
}

}  // namespace torvalen::mail

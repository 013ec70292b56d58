/*
 * Declares SocketChannel, whose every override but the two connect methods passes straight through
 * to the socket it holds, so its states and events are those of the socket.
 */
#pragma once

#include "mail/SmtpChannel.h"
#include "platform/TcpSocket.h"

namespace torvalen::mail {

// An SMTP channel over a TCP connection of the socket layer (any local port).
class SocketChannel : public SmtpChannel {
    Q_OBJECT
public:
    explicit SocketChannel(QObject* parent = nullptr);

    // The socket's own state code, read against SmtpChannel's kClosed (0) and kConnected (7).
    qint16 State() const override { return socket_.State(); }
    void Connect(const QString& host, quint16 port) override;
    void ConnectEncrypted(const QString& host, quint16 port,
                          const platform::TcpSocket::TlsPolicy& policy) override;
    // Replaces the base version, which can only report TlsFailed.
    void StartEncryption(const platform::TcpSocket::TlsPolicy& policy) override {
        socket_.StartEncryption(policy);
    }
    QString TlsProtocol() const override { return socket_.TlsProtocol(); }
    void Close() override { socket_.Close(); }
    void SendData(const QString& text) override { socket_.SendData(text); }
    QString GetData() override { return socket_.GetData(); }

private:
    // Owned by value and lives as long as the channel; its signals are connected once, in the
    // constructor.
    platform::TcpSocket socket_;
};

}  // namespace torvalen::mail

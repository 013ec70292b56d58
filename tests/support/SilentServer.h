#pragma once

#include <QString>
#include <atomic>
#include <thread>
#include <vector>

namespace torvalen::test {

// A TCP listener on `address`:`port` that accepts every connection and never sends a byte nor
// closes one until it is destroyed: a server that hangs after the handshake. It belongs to the
// network namespace of the thread that makes it. Its accepting thread ends with the object.
class SilentServer {
public:
    SilentServer(const QString& ipv4, quint16 port);
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    bool ok() const { return listener_ >= 0; }
    QString why() const { return why_; }
    // Connections accepted so far.
    int accepted() const { return accepted_.load(); }

private:
    void run();

    int listener_ = -1;
    int wake_ = -1;
    QString why_;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

}  // namespace torvalen::test

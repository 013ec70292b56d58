#pragma once

#include <QString>

namespace torvalen::test {

// Moves the calling thread into a network namespace of its own (needs root) for as long as this
// object lives: it has only its loopback interface, up, with 127.0.0.1 and whatever addAddress
// adds. Sockets the thread opens meanwhile, and processes it starts, belong to that namespace;
// nothing reaches the machine's own networks. The destructor returns the thread to the
// namespace it came from.
class NetworkNamespace {
public:
    NetworkNamespace();
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    bool ok() const { return ok_; }
    QString why() const { return why_; }

    // Adds an IPv4 address (dotted decimal) to the loopback interface; false on failure.
    bool addAddress(const QString& ipv4);

private:
    int previous_ = -1;
    int aliases_ = 0;
    bool ok_ = false;
    QString why_;
};

}  // namespace torvalen::test

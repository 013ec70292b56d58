#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <memory>

namespace torvalen::platform {

// Bytes that never change, held in a sealed anonymous memory file (memfd) instead of the heap.
// A socket is sent them with sendfile, from the file's own pages: a large piece of a response
// that many clients are sent is copied neither per client nor into each connection's buffer.
// The seals make the file read-only for everyone, so what a connection is sending cannot change
// under it.
class SealedFile {
public:
    // A sealed file holding `bytes`; null when the system cannot make one (no memory files, out
    // of descriptors or memory): the caller then keeps sending the bytes themselves.
    static std::shared_ptr<const SealedFile> create(const QByteArray& bytes);
    ~SealedFile();
    SealedFile(const SealedFile&) = delete;
    SealedFile& operator=(const SealedFile&) = delete;

    int fd() const { return fd_; }
    qint64 size() const { return size_; }
    // Sends up to `length` bytes from `offset` to the socket `fd` with sendfile, without waiting
    // when `fd` is non-blocking. Returns the bytes sent, or -1 with errno set (EPIPE when the
    // peer is gone: unlike sendfile itself, never by raising SIGPIPE).
    qint64 sendTo(int fd, qint64 offset, qint64 length) const;
    // The bytes again, for a reader that needs them in memory (a TLS session, a test); a null
    // array when they cannot be read.
    QByteArray readAll() const;

private:
    SealedFile(int fd, qint64 size) : fd_(fd), size_(size) {}
    int fd_;
    qint64 size_;
};

}  // namespace torvalen::platform

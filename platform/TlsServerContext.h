#pragma once

#include <QString>
#include <memory>

namespace torvalen::platform {

// A TLS session of one connection (its state lives in the TLS module).
struct TlsSession;

// The server side of TLS for a listener: a certificate chain and its private key, TLS 1.2 and
// later, no renegotiation.
//
// OpenSSL is not linked into the programs: it lives in the module torvalen-tls.so of the
// installation (beside the agent), which the first load() maps, so a process that serves no
// TLS carries none of its libraries. Once loaded the module stays for the process's life.
class TlsServerContext {
public:
    // What a session call did when it moved no bytes.
    enum Status : int {
        WantRead = -1,   // it waits for input
        WantWrite = -2,  // it waits for room to send
        Closed = -3,     // the peer sent its close notification
        Failed = -4,     // a failed handshake or a broken session
    };

    // Loads the PEM files; null, with `error` saying why, when they cannot be used (missing,
    // unreadable, not PEM, or a key that does not belong to the certificate), or when the TLS
    // module cannot be loaded.
    static std::shared_ptr<TlsServerContext> load(const QString& certificateFile,
                                                  const QString& keyFile, QString* error);
    ~TlsServerContext();
    TlsServerContext(const TlsServerContext&) = delete;
    TlsServerContext& operator=(const TlsServerContext&) = delete;

    // A server session on the connected non-blocking socket `fd`, in the accepting state; null
    // when none can be made. The session keeps what it needs of this context: it may outlive
    // it.
    TlsSession* newSession(int fd) const;

    // The operations on a session (from newSession): bytes moved (> 0) or a Status. The
    // handshake runs within the first reads and writes.
    static int read(TlsSession* session, char* buffer, int size);
    static int write(TlsSession* session, const char* data, int size);
    // Sends the close notification: 0 when it is out or cannot be sent (the connection may
    // close now), WantWrite when it waits for room.
    static int shutdown(TlsSession* session);
    static void free(TlsSession* session);

    // The module's file for this installation: beside the running program (the programs folder
    // of its layout), or where the build put it for the build tree's other programs.
    static QString modulePath();

private:
    explicit TlsServerContext(void* ctx) : ctx_(ctx) {}
    void* ctx_;
};

}  // namespace torvalen::platform

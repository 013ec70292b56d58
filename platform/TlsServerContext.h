#pragma once

#include <QString>
#include <memory>

struct ssl_st;
struct ssl_ctx_st;

namespace torvalen::platform {

// The server side of TLS for a listener (OpenSSL): a certificate chain and its private key,
// TLS 1.2 and later, no renegotiation.
class TlsServerContext {
public:
    // Loads the PEM files; null, with `error` saying why, when they cannot be used (missing,
    // unreadable, not PEM, or a key that does not belong to the certificate).
    static std::shared_ptr<TlsServerContext> load(const QString& certificateFile,
                                                  const QString& keyFile, QString* error);
    ~TlsServerContext();
    TlsServerContext(const TlsServerContext&) = delete;
    TlsServerContext& operator=(const TlsServerContext&) = delete;

    // A server session on the connected socket `fd`; null when none can be made.
    ::ssl_st* newSession(int fd) const;

private:
    explicit TlsServerContext(::ssl_ctx_st* ctx) : ctx_(ctx) {}
    ::ssl_ctx_st* ctx_;
};

}  // namespace torvalen::platform

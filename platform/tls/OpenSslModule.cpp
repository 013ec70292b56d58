// The OpenSSL side of the metrics endpoint's TLS, built as the module torvalen-tls.so: the only
// code that links libssl and libcrypto. TlsServerContext loads it when TLS is configured.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

#include "platform/tls/TlsModule.h"

namespace {

// The reason of OpenSSL's last failure into `text`, and its queue emptied.
void lastError(char* text, size_t size) {
    // With a zero size nothing is written, not even a terminator. ERR_peek_last_error takes the
    // newest entry, and clearing the whole queue afterwards means the next call starts from an
    // empty queue.
    if (size == 0) return;
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e == 0) {
        std::strncpy(text, "unknown failure", size - 1);
        text[size - 1] = '\0';
        return;
    }
    // ERR_error_string_n writes at most `size` bytes and always terminates them, so a short buffer
    // gets a cut-off reason rather than an overrun.
    ERR_error_string_n(e, text, size);
}

void* contextNew(const char* certificateFile, const char* keyFile, int* step, char* error,
                 size_t errorSize) {
    // An empty error text is left on success, so the caller sees a terminated string either way.
    if (errorSize > 0) error[0] = '\0';
    // Emptying the queue first makes lastError report this call's failure and not an older one
    // left by another caller.
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        *step = kTorvalenTlsNoContext;
        lastError(error, errorSize);
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A client that goes without a close notification has still received all it asked for.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_IGNORE_UNEXPECTED_EOF);
    // With partial writes, sessionWrite may return fewer bytes than asked for. A moving buffer
    // lets the caller retry a pending write from another address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    // The checks run in order and the first failure wins. For example, a readable chain with a
    // readable key of another certificate ends as kTorvalenTlsKeyMismatch.
    int failed = kTorvalenTlsContextMade;
    if (SSL_CTX_use_certificate_chain_file(ctx, certificateFile) != 1)
        failed = kTorvalenTlsBadCertificate;
    else if (SSL_CTX_use_PrivateKey_file(ctx, keyFile, SSL_FILETYPE_PEM) != 1)
        failed = kTorvalenTlsBadKey;
    else if (SSL_CTX_check_private_key(ctx) != 1)
        failed = kTorvalenTlsKeyMismatch;
    if (failed != kTorvalenTlsContextMade) {
        *step = failed;
        lastError(error, errorSize);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    *step = kTorvalenTlsContextMade;
    return ctx;
}

void contextFree(void* context) {
    SSL_CTX_free(static_cast<SSL_CTX*>(context));
}

// No reason is passed back on failure, so the queue is emptied here and the next call starts
// clean.
void* sessionNew(void* context, int fd) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context));
    if (!ssl) {
        ERR_clear_error();
        return nullptr;
    }
    if (SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    // In the accepting state, the handshake runs inside the first sessionRead or sessionWrite.
    SSL_set_accept_state(ssl);
    return ssl;
}

void sessionFree(void* session) {
    SSL_free(static_cast<SSL*>(session));
}

// The status of a call that returned `r` <= 0; the error queue is left empty.
int statusOf(SSL* ssl, int r) {
    // SSL_get_error consults the error queue, so the queue is cleared only after it.
    // SSL_ERROR_SYSCALL, SSL_ERROR_SSL and any other value fall to kTorvalenTlsFailed.
    const int e = SSL_get_error(ssl, r);
    ERR_clear_error();
    switch (e) {
        case SSL_ERROR_WANT_READ:
            return kTorvalenTlsWantRead;
        case SSL_ERROR_WANT_WRITE:
            return kTorvalenTlsWantWrite;
        case SSL_ERROR_ZERO_RETURN:
            return kTorvalenTlsClosed;
        default:
            return kTorvalenTlsFailed;
    }
}

int sessionRead(void* session, void* buffer, int size) {
    SSL* ssl = static_cast<SSL*>(session);
    // SSL_get_error needs a queue holding only this call's errors.
    ERR_clear_error();
    const int r = SSL_read(ssl, buffer, size);
    return r > 0 ? r : statusOf(ssl, r);
}

int sessionWrite(void* session, const void* data, int size) {
    SSL* ssl = static_cast<SSL*>(session);
    ERR_clear_error();
    const int r = SSL_write(ssl, data, size);
    return r > 0 ? r : statusOf(ssl, r);
}

int sessionShutdown(void* session) {
    SSL* ssl = static_cast<SSL*>(session);
    ERR_clear_error();
    const int r = SSL_shutdown(ssl);
    // Only a close notification still waiting for room is worth a retry. A sent notification,
    // including r == 0 while the peer's has not arrived, and any other failure all return 0.
    if (r < 0 && statusOf(ssl, r) == kTorvalenTlsWantWrite) return kTorvalenTlsWantWrite;
    ERR_clear_error();
    return 0;
}

// The initialisers follow the order of TorvalenTlsModule's fields, which the loader relies on
// through the ABI number.
constexpr TorvalenTlsModule kModule = {
    TORVALEN_TLS_MODULE_ABI,
    contextNew,
    contextFree,
    sessionNew,
    sessionFree,
    sessionRead,
    sessionWrite,
    sessionShutdown,
};

}  // namespace

// Default visibility keeps the entry point findable by name after the library is loaded. It
// returns a pointer to a static table that stays valid while the module is mapped.
extern "C" __attribute__((visibility("default"))) const TorvalenTlsModule* torvalen_tls_module() {
    return &kModule;
}

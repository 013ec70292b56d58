#include "platform/TlsServerContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <QFile>

namespace torvalen::platform {

namespace {

// The reason of OpenSSL's last failure, and its queue emptied.
QString lastError() {
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e == 0) return QStringLiteral("unknown failure");
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return QString::fromLatin1(text);
}

}  // namespace

std::shared_ptr<TlsServerContext> TlsServerContext::load(const QString& certificateFile,
                                                         const QString& keyFile, QString* error) {
    ERR_clear_error();
    for (const QString& f : {certificateFile, keyFile}) {
        QFile file(f);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read \"%1\": %2").arg(f, file.errorString());
            return nullptr;
        }
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        *error = lastError();
        return nullptr;
    }
    std::shared_ptr<TlsServerContext> result(new TlsServerContext(ctx));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A client that goes without a close notification has still received all it asked for.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    const QByteArray cert = QFile::encodeName(certificateFile);
    const QByteArray key = QFile::encodeName(keyFile);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.constData()) != 1) {
        *error = QStringLiteral("the certificate \"%1\" cannot be used: %2")
                     .arg(certificateFile, lastError());
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key.constData(), SSL_FILETYPE_PEM) != 1) {
        *error = QStringLiteral("the key \"%1\" cannot be used: %2").arg(keyFile, lastError());
        return nullptr;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        *error = QStringLiteral("the key \"%1\" does not belong to the certificate \"%2\"")
                     .arg(keyFile, certificateFile);
        ERR_clear_error();
        return nullptr;
    }
    return result;
}

TlsServerContext::~TlsServerContext() {
    SSL_CTX_free(ctx_);
}

::ssl_st* TlsServerContext::newSession(int fd) const {
    SSL* ssl = SSL_new(ctx_);
    if (!ssl) return nullptr;
    if (SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    SSL_set_accept_state(ssl);
    return ssl;
}

}  // namespace torvalen::platform

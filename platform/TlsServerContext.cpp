/*
 * Loads a separate TLS module with dlopen on first use and forwards every context and session
 * operation through the function table it exports. load() first checks that both files open for
 * reading, then loads the module under a mutex and asks it to build a context, turning the step
 * that failed and its reason into a message. The table pointer is published atomically only once,
 * so the session calls read it without the lock; they rely on a context existing, which only
 * happens after a successful load.
 */
#include "platform/TlsServerContext.h"

#include <dlfcn.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/CurrentUser.h"
#include "platform/Layout.h"
#include "platform/tls/TlsModule.h"

namespace torvalen::platform {

namespace {

// The session calls' results pass through unchanged.
static_assert(int(TlsServerContext::WantRead) == int(kTorvalenTlsWantRead) &&
              int(TlsServerContext::WantWrite) == int(kTorvalenTlsWantWrite) &&
              int(TlsServerContext::Closed) == int(kTorvalenTlsClosed) &&
              int(TlsServerContext::Failed) == int(kTorvalenTlsFailed));

// The loaded module's table; null until a load succeeded. It is never unloaded.
std::atomic<const TorvalenTlsModule*> g_module{nullptr};
// Serializes loading so the module is opened by one thread at a time; loaded() reads the pointer
// without taking it.
std::mutex g_loading;

// The table, for a context or session (which exist only once the module is loaded).
const TorvalenTlsModule& loaded() {
    return *g_module.load(std::memory_order_acquire);
}

// The module's table, loaded on first use; null with `error` saying why when it cannot be.
const TorvalenTlsModule* module(QString* error) {
    const std::lock_guard<std::mutex> lock(g_loading);
    // After one successful load later callers get the stored table without touching the library
    // again.
    if (const TorvalenTlsModule* m = g_module.load()) return m;
    const QString path = TlsServerContext::modulePath();
    void* handle = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror's text when it has one, otherwise the module's path.
        const char* why = ::dlerror();
        *error = QStringLiteral("the TLS module cannot be loaded: %1")
                     .arg(why ? QString::fromLocal8Bit(why) : path);
        return nullptr;
    }
    const auto entry =
        reinterpret_cast<TorvalenTlsModuleEntry>(::dlsym(handle, TORVALEN_TLS_MODULE_ENTRY));
    const TorvalenTlsModule* table = entry ? entry() : nullptr;
    // The ABI number rejects a module with a different table; only then is the handle closed,
    // while a good module stays mapped.
    if (!table || table->abi != TORVALEN_TLS_MODULE_ABI) {
        *error = QStringLiteral("the TLS module \"%1\" does not belong to this program").arg(path);
        ::dlclose(handle);
        return nullptr;
    }
    // The release store pairs with the acquire load in loaded(), so a thread that sees the pointer
    // also sees the table's contents.
    g_module.store(table, std::memory_order_release);
    return table;
}

}  // namespace

QString TlsServerContext::modulePath() {
    return helperFile(Layout::current(), QStringLiteral(TORVALEN_TLS_MODULE_NAME));
}

std::shared_ptr<TlsServerContext> TlsServerContext::load(const QString& certificateFile,
                                                         const QString& keyFile, QString* error) {
    for (const QString& f : {certificateFile, keyFile}) {
        QFile file(f);
        if (!file.open(QIODevice::ReadOnly)) {
            // Read with the process's own rights: the agent holds no capability for files.
            const bool denied = file.error() == QFileDevice::OpenError &&
                                ::access(QFile::encodeName(f).constData(), R_OK) != 0 &&
                                errno == EACCES;
            *error = QStringLiteral("cannot read \"%1\": %2").arg(f, file.errorString());
            if (denied) {
                *error += QStringLiteral(
                              " (it is read with the rights of the user %1; give that user or "
                              "its group read access)")
                              .arg(currentUserName());
            }
            return nullptr;
        }
    }
    const TorvalenTlsModule* m = module(error);
    if (!m) return nullptr;
    const QByteArray cert = QFile::encodeName(certificateFile);
    const QByteArray key = QFile::encodeName(keyFile);
    // The module overwrites step with the step that failed and writes its reason into the 256-byte
    // buffer, read here as Latin-1.
    int step = kTorvalenTlsContextMade;
    char reason[256];
    void* ctx = m->contextNew(cert.constData(), key.constData(), &step, reason, sizeof reason);
    if (ctx) return std::shared_ptr<TlsServerContext>(new TlsServerContext(ctx));
    const QString why = QString::fromLatin1(reason);
    // The three known steps name the file at fault; any other step passes the module's reason on
    // unchanged.
    switch (step) {
        case kTorvalenTlsBadCertificate:
            *error = QStringLiteral("the certificate \"%1\" cannot be used: %2")
                         .arg(certificateFile, why);
            break;
        case kTorvalenTlsBadKey:
            *error = QStringLiteral("the key \"%1\" cannot be used: %2").arg(keyFile, why);
            break;
        case kTorvalenTlsKeyMismatch:
            *error = QStringLiteral("the key \"%1\" does not belong to the certificate \"%2\"")
                         .arg(keyFile, certificateFile);
            break;
        default:
            *error = why;
            break;
    }
    return nullptr;
}

TlsServerContext::~TlsServerContext() {
    loaded().contextFree(ctx_);
}

// Like the static calls below, this goes through loaded(), which is valid because a context exists
// only after the module was loaded.
TlsSession* TlsServerContext::newSession(int fd) const {
    return static_cast<TlsSession*>(loaded().sessionNew(ctx_, fd));
}

int TlsServerContext::read(TlsSession* session, char* buffer, int size) {
    return loaded().sessionRead(session, buffer, size);
}

int TlsServerContext::write(TlsSession* session, const char* data, int size) {
    return loaded().sessionWrite(session, data, size);
}

int TlsServerContext::shutdown(TlsSession* session) {
    return loaded().sessionShutdown(session);
}

void TlsServerContext::free(TlsSession* session) {
    loaded().sessionFree(session);
}

}  // namespace torvalen::platform

// torvalen-smb: the SMB helper process of the volumes layer and of network browsing.
//
// libsmbclient keeps process-wide state (its talloc stack frame among others) that is not safe to
// use from several threads at once, even with one context per thread, and some of its calls
// (name lookups) ignore its own time-out. The agent therefore never loads it: each helper
// process serves one request at a time over the socket on its standard input, and the agent
// kills a helper that does not answer in time. Standard output and error are not used (the
// library may print there).
//
// Measurements keep their sessions: one client context per server and account, which keeps a
// connection for each share it has measured, so that a measurement over a kept connection costs
// the round trips of the measurement only. (libsmbclient's option to move one connection from
// share to share is no use: it connects the share the connection was made for again.)
// Listings and folder tests get a fresh context each.

#include <arpa/inet.h>
#include <libsmbclient.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include "platform/SmbProtocol.h"

namespace smb = torvalen::platform::smb;

namespace {

constexpr int kChannel = 0;
// A helper that is not asked anything for this long ends by itself (the agent retires idle
// helpers much sooner; this only bounds a helper whose agent hangs).
constexpr int kIdleExitMs = 30 * 60 * 1000;
constexpr int kMaxReads = 1000000;
// Kept sessions per helper; the least recently used one is closed to make room.
constexpr std::size_t kMaxSessions = 64;

struct Logon {
    const smb::Request* request;
};

void forget(std::string& secret) {
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

void copyField(char* dst, int size, const std::string& value) {
    if (size <= 0) return;
    std::snprintf(dst, static_cast<size_t>(size), "%s", value.c_str());
}

// The NetBIOS name of this machine: its host name up to the first dot, upper case, at most
// 15 characters (the first label of a fully qualified name is what a lookup would give).
const std::string& netbiosName() {
    static const std::string name = [] {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0) return std::string();
        std::string n(host);
        n = n.substr(0, n.find('.'));
        if (n.size() > 15) n.resize(15);
        for (char& c : n)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return n;
    }();
    return name;
}

void authenticate(SMBCCTX* ctx, const char* /*server*/, const char* /*share*/, char* workgroup,
                  int workgroupSize, char* user, int userSize, char* password, int passwordSize) {
    const auto* logon = static_cast<const Logon*>(smbc_getOptionUserData(ctx));
    const smb::Request& r = *logon->request;
    if (!r.workgroup.empty()) copyField(workgroup, workgroupSize, r.workgroup);
    copyField(user, userSize, r.user.empty() ? std::string("guest") : r.user);
    copyField(password, passwordSize, r.password);
}

int lastError(int fallback) {
    return errno ? errno : fallback;
}

// A fresh client context for one request; null with `*error` set when none can be made.
SMBCCTX* openContext(const smb::Request& request, Logon* logon, int* error) {
    SMBCCTX* ctx = smbc_new_context();
    if (!ctx) {
        *error = lastError(ENOMEM);
        return nullptr;
    }
    smbc_setDebug(ctx, 0);
    // Our own name, set here so that the client never looks it up: a resolver that is slow or
    // unreachable must not cost every measurement its time-out.
    if (!netbiosName().empty()) smbc_setNetbiosName(ctx, netbiosName().c_str());
    smbc_setOptionDebugToStderr(ctx, 1);
    smbc_setTimeout(ctx, request.timeoutMs);
    smbc_setPort(ctx, static_cast<uint16_t>(request.port));
    smbc_setOptionUseKerberos(ctx, 0);
    smbc_setOptionFallbackAfterKerberos(ctx, 0);
    smbc_setOptionUseCCache(ctx, 0);
    // With credentials a failed logon must fail, not quietly become an anonymous session.
    smbc_setOptionNoAutoAnonymousLogin(ctx, request.user.empty() ? 0 : 1);
    // The browse lists (workgroups, a workgroup's servers) are served only over SMB1.
    if (request.op == smb::Op::Browse) smbc_setOptionProtocols(ctx, "NT1", "NT1");
    smbc_setOptionUserData(ctx, logon);
    smbc_setFunctionAuthDataWithContext(ctx, authenticate);
    if (!smbc_init_context(ctx)) {
        *error = lastError(EINVAL);
        smbc_free_context(ctx, 0);
        return nullptr;
    }
    return ctx;
}

// The server part of an smb:// URL ("smb://HOST/share..." gives "HOST").
std::string serverOf(const std::string& url) {
    const std::string scheme = "smb://";
    if (url.compare(0, scheme.size(), scheme) != 0) return std::string();
    const std::size_t end = url.find('/', scheme.size());
    return url.substr(scheme.size(),
                      end == std::string::npos ? std::string::npos : end - scheme.size());
}

// A kept client context for one server, account and time-out. It owns a copy of the request
// it was made for, whose account answers libsmbclient's logons (it logs on again for each new
// share and when it reconnects).
struct Session {
    std::string key;
    smb::Request request;
    Logon logon{nullptr};
    SMBCCTX* ctx = nullptr;
};

class Sessions {
public:
    // The session for `request`, made when there is none; `*fresh` says whether it was made
    // now. Null with `*error` set when no context can be made.
    Session* get(const smb::Request& request, bool* fresh, int* error) {
        const std::string key = keyOf(request);
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->key != key) continue;
            kept_.splice(kept_.begin(), kept_, it);  // most recently used first
            *fresh = false;
            return &kept_.front();
        }
        *fresh = true;
        while (kept_.size() >= kMaxSessions)
            close(std::prev(kept_.end()));
        kept_.emplace_front();
        Session& s = kept_.front();
        s.key = key;
        s.request = request;
        s.logon.request = &s.request;
        s.ctx = openContext(s.request, &s.logon, error);
        if (!s.ctx) {
            close(kept_.begin());
            return nullptr;
        }
        return &s;
    }

    // Closes the session (its connection is broken or suspect).
    void drop(Session* session) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (&*it == session) {
                close(it);
                return;
            }
        }
    }

private:
    static std::string keyOf(const smb::Request& r) {
        std::string key = serverOf(r.url);
        for (const std::string* part : {&r.workgroup, &r.user, &r.password}) {
            key += '\0';
            key += *part;
        }
        key += '\0' + std::to_string(r.port) + '\0' + std::to_string(r.timeoutMs);
        return key;
    }

    void close(std::list<Session>::iterator it) {
        if (it->ctx) smbc_free_context(it->ctx, 1);
        forget(it->key);
        forget(it->request.password);
        kept_.erase(it);
    }

    std::list<Session> kept_;
};

// Errors that are answers of a live server about the share or the account: a kept session
// that gets one is sound. Any other error over a kept session may come from its connection
// (the server restarted, the connection was cut), so the measurement is made again on a new
// one.
bool serverAnswered(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case EACCES:
        case EPERM:
            return true;
        default:
            return false;
    }
}

// The volume behind `url`. A folder is opened and asked directly, which spares the look at what
// the path is that smbc_statvfs makes first; anything else (a file) goes through smbc_statvfs.
smb::StatvfsReply statvfsOn(SMBCCTX* ctx, const std::string& url) {
    smb::StatvfsReply reply;
    struct statvfs st;
    memset(&st, 0, sizeof st);
    errno = 0;
    int rc = -1;
    if (SMBCFILE* dir = smbc_getFunctionOpendir(ctx)(ctx, url.c_str())) {
        rc = smbc_getFunctionFstatVFS(ctx)(ctx, dir, &st);
        const int error = errno;
        smbc_getFunctionClosedir(ctx)(ctx, dir);
        errno = error;
    } else if (errno == ENOTDIR) {
        errno = 0;
        rc = smbc_getFunctionStatVFS(ctx)(ctx, const_cast<char*>(url.c_str()), &st);
    }
    if (rc != 0) {
        reply.error = lastError(EIO);
    } else {
        reply.st.bsize = st.f_bsize;
        reply.st.frsize = st.f_frsize;
        reply.st.blocks = st.f_blocks;
        reply.st.bfree = st.f_bfree;
        reply.st.bavail = st.f_bavail;
        reply.st.flags = st.f_flag;
    }
    return reply;
}

smb::StatvfsReply measure(Sessions& sessions, const smb::Request& request) {
    smb::StatvfsReply reply;
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool fresh = false;
        Session* session = sessions.get(request, &fresh, &reply.error);
        if (!session) return reply;
        reply = statvfsOn(session->ctx, request.url);
        if (reply.error == 0 || serverAnswered(reply.error)) return reply;
        sessions.drop(session);
        if (fresh) return reply;
    }
    return reply;
}

// Whether the server of a server's listing `url` ("smb://HOST/") is a name that does not
// resolve. A listing that failed for such a name failed for the name, not for the server.
bool nameUnknown(const std::string& url) {
    const std::string encoded = serverOf(url);
    std::string host;
    const auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size() && hex(encoded[i + 1]) >= 0 &&
            hex(encoded[i + 2]) >= 0) {
            host += static_cast<char>(hex(encoded[i + 1]) * 16 + hex(encoded[i + 2]));
            i += 2;
        } else {
            host += encoded[i];
        }
    }
    if (host.empty() || host.front() == '[') return false;
    unsigned char address[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, host.c_str(), address) == 1 ||
        ::inet_pton(AF_INET6, host.c_str(), address) == 1)
        return false;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int e = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (found) ::freeaddrinfo(found);
    return e == EAI_NONAME || e == EAI_FAIL
#ifdef EAI_NODATA
           || e == EAI_NODATA
#endif
        ;
}

// Opens `url` as a folder; for List and Browse also reads its entries, as many as fit into one
// reply.
smb::ListReply list(const smb::Request& request) {
    smb::ListReply reply;
    Logon logon{&request};
    SMBCCTX* ctx = openContext(request, &logon, &reply.error);
    if (!ctx) return reply;
    errno = 0;
    SMBCFILE* dir = smbc_getFunctionOpendir(ctx)(ctx, request.url.c_str());
    if (!dir) {
        reply.error = lastError(EIO);
        // A misspelt server name is told from a server that does not answer.
        if (request.op == smb::Op::List && reply.error != EACCES && reply.error != EPERM &&
            reply.error != ETIMEDOUT && nameUnknown(request.url))
            reply.error = smb::kNameUnknown;
    } else if (request.op != smb::Op::Folder) {
        const smbc_readdir_fn readdir = smbc_getFunctionReaddir(ctx);
        std::size_t bytes = 0;
        for (std::size_t i = 0; i <= smb::ListReply::kMaxEntries; ++i) {
            const smbc_dirent* e = readdir(ctx, dir);
            if (!e) break;
            smb::ListReply::Entry entry;
            entry.type = e->smbc_type;
            entry.name = e->name;
            if (e->comment) entry.comment = e->comment;
            bytes += entry.name.size() + entry.comment.size() + 32;
            if (i == smb::ListReply::kMaxEntries || bytes > smb::kMaxPayload / 2) {
                reply.truncated = true;
                break;
            }
            reply.entries.push_back(std::move(entry));
        }
        smbc_getFunctionClosedir(ctx)(ctx, dir);
    } else {
        smbc_getFunctionClosedir(ctx)(ctx, dir);
    }
    smbc_free_context(ctx, 1);
    return reply;
}

bool sendAll(const std::string& data) {
    std::size_t sent = 0;
    for (int tries = 0; sent < data.size() && tries < 10000; ++tries) {
        const ssize_t n = ::send(kChannel, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return sent == data.size();
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    // Never freed: the connections end with the process, without a word to their servers
    // (one of them may not answer).
    static Sessions* const kept = new Sessions;
    Sessions& sessions = *kept;
    std::string buffer;
    std::vector<std::string> fields;
    for (int reads = 0; reads < kMaxReads; ++reads) {
        pollfd p{kChannel, POLLIN, 0};
        const int ready = ::poll(&p, 1, kIdleExitMs);
        if (ready == 0) return 0;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        char chunk[4096];
        const ssize_t n = ::recv(kChannel, chunk, sizeof chunk, 0);
        if (n == 0) return 0;  // the agent closed the channel
        if (n < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (;;) {
            const smb::Take took = smb::takeMessage(buffer, &fields);
            if (took == smb::Take::Incomplete) break;
            if (took == smb::Take::Malformed) return 2;
            smb::Request request;
            std::vector<std::string> reply;
            if (!smb::Request::fromFields(fields, &request))
                reply = smb::ListReply{EINVAL, false, {}}.toFields();
            else if (request.op == smb::Op::Statvfs)
                reply = measure(sessions, request).toFields();
            else
                reply = list(request).toFields();
            forget(request.password);
            for (std::string& f : fields)
                forget(f);
            if (!sendAll(smb::encodeMessage(reply))) return 1;
        }
    }
    return 0;
}

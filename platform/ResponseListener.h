#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

#include "platform/NetworkAddresses.h"
#include "platform/SealedFile.h"
#include "platform/TcpSocket.h"

class QSocketNotifier;

namespace torvalen::platform {

class TlsServerContext;
struct TlsSession;

// One response: up to four blocks sent one after the other. Each block is shared with everyone
// else holding it (a page served to many clients is never copied per client), so a response can
// put a block that changes often in front of large ones that do not. A block is either bytes,
// or a sealed file (then its bytes stay empty), which a plain connection sends with sendfile;
// consecutive blocks of bytes go out with one call.
struct Response {
    static constexpr int kParts = 4;
    QByteArray parts[kParts];
    std::shared_ptr<const SealedFile> files[kParts];
    bool close = false;  // the connection ends once this response is out

    qint64 partSize(int i) const { return files[i] ? files[i]->size() : parts[i].size(); }
    qint64 size() const {
        qint64 n = 0;
        for (int i = 0; i < kParts; ++i)
            n += partSize(i);
        return n;
    }
    // Every block in one, the files read back.
    QByteArray joined() const;
    // Turns the file blocks into bytes (a TLS session sends bytes).
    void inlineFiles();
};

// The protocol of a listener that reads requests (see ResponseListener::setRequestHandler).
class RequestHandler {
public:
    enum class Step {
        NeedMore,  // no complete request at the front of the input yet
        Respond,   // `out` holds the response; `consumed` bytes of the input were the request
        Wait,      // the request is complete but its answer is not ready: the handler calls
                   // ResponseListener::resume(id) when it is
    };
    virtual ~RequestHandler() = default;
    // Looks at the input of connection `id` from `peer`. `peerClosed`: the client has ended its
    // sending direction, so no more input will come.
    virtual Step handle(quint64 id, const IpAddress& peer, const QByteArray& input, bool peerClosed,
                        Response* out, qsizetype* consumed) = 0;
    // Connection `id` has ended; whatever the handler keeps for it can go.
    virtual void ended(quint64 /*id*/) {}
};

// The connection layer of the agent's listeners (the status page, the XML status port and the
// metrics endpoint): non-blocking sockets in one epoll set, watched from the event loop, a
// small record per connection and no objects of its own.
//
// Listening: on every local address (IPv6 and IPv4), or on the addresses given. Accepting: a
// client outside the allowed networks, or from an address that already holds
// maxPerAddress connections, is reset at once, before anything is read or sent, and counted.
// At most maxConnections are open; further clients wait in the system's queue and are served
// as places become free.
//
// Serving, in one of two ways:
//  - one response per connection (the default): each client gets the response the responder
//    gave when it connected. A response that fits the socket's buffer goes out with one send
//    from the accept handler. Whatever the client sends is read and thrown away.
//    With closeAfterRequest (an HTTP server), a client whose whole request head (ending with a
//    blank line, and nothing after it) has arrived before its response, and whose response is
//    at most kEarlyCloseMaxBytes, is closed as soon as the response is handed over, as web
//    servers do, instead of waiting for its close.
//  - requests (a RequestHandler is set): the input is handed to the handler, its responses go
//    out in order, one at a time, and the connection stays open for the next request until a
//    response ends it. The next request is looked at once the previous response is out, so a
//    client that sends faster than it reads piles up nothing here.
// Once the last response is handed to the system the sending direction is shut, and the
// connection is closed when the client closes its side, so a close never resets a connection
// before the client has everything.
//
// Limits, whatever the client does: a connection is dropped (reset) when it has been open for
// the lifetime; when no data has moved for the idle time-out (input after the last response
// does not count, and with requests, input does not count at all: a request must be complete
// within the idle time-out of the moment the connection was ready for it); and when it sends
// more than kMaxInputBytes that are not a request. All work happens on the thread that owns
// the object.
class ResponseListener : public QObject {
    Q_OBJECT
public:
    using Responder = std::function<Response()>;

    // More input than any request needs: a client sending more is dropped.
    static constexpr qint64 kMaxInputBytes = 65536 + 16384;
    // The largest response that closeAfterRequest closes on at once.
    static constexpr qint64 kEarlyCloseMaxBytes = 65536;
    // A listener whose accept failed (out of descriptors) tries again after this long.
    static constexpr int kAcceptRetryMs = 200;

    enum class Refusal { NotAllowed, AddressLimit };

    // An address that could not be listened on.
    struct Skipped {
        QString address;
        TcpSocket::Failure failure;
    };

    explicit ResponseListener(Responder respond, QObject* parent = nullptr);
    // Closes the listener and drops every open connection.
    ~ResponseListener() override;

    // Closes the listener if it is open, then listens on `port` (0: any free port) on every
    // local address when `addresses` is empty, else on each of them. An address that cannot be
    // listened on for another reason than a taken port is skipped and listed in `skipped`; the
    // result is the failure of a taken port, or the failure of the last address when none
    // could be listened on.
    TcpSocket::Failure listen(quint16 port, const QList<IpAddress>& addresses = {},
                              QList<Skipped>* skipped = nullptr);
    // Closes the listener; connections already open finish normally.
    void closeListener();
    bool isListening() const { return !listenFds_.isEmpty(); }
    int listeningSockets() const { return int(listenFds_.size()); }
    quint16 port() const { return port_; }

    // Routes, for a listener of one response per connection: a connection whose first request
    // line begins with one of `prefixes` ("GET /api/") gets `route(line)` instead of the
    // responder's response; every other connection gets the responder's as before. The choice
    // is made as soon as the input allows it: at once for input that cannot begin with a
    // prefix, at the end of the line for input that does, and after kRouteWaitMs for a client
    // that has sent nothing, or kRouteLineWaitMs for one whose line has not ended (both get the
    // responder's response).
    using Route = std::function<Response(const QByteArray& line)>;
    void setRoutes(QList<QByteArray> prefixes, Route route);
    static constexpr int kRouteWaitMs = 100;
    static constexpr int kRouteLineWaitMs = 2000;
    // The longest request line looked at; a longer one gets the responder's response.
    static constexpr qsizetype kMaxRouteLine = 8192;

    // Serves requests through `handler` (kept by the caller) instead of one response per
    // connection.
    void setRequestHandler(RequestHandler* handler) { handler_ = handler; }
    // Serves connection `id` again after the handler answered Wait.
    void resume(quint64 id);
    // Serves TLS on every connection accepted from now on; null: plain TCP.
    void setTls(std::shared_ptr<TlsServerContext> tls) { tls_ = std::move(tls); }

    int openConnections() const { return static_cast<int>(connections_.size()); }
    void setMaxConnections(int n);
    void setMaxPerAddress(int n) { maxPerAddress_ = n < 1 ? 1 : n; }
    int maxPerAddress() const { return maxPerAddress_; }
    void setAllowedClients(const ClientNetworks& networks) { allowed_ = networks; }
    void setIdleTimeoutMs(int ms);
    void setLifetimeMs(int ms);
    int lifetimeMs() const { return lifetimeMs_; }
    void setCloseAfterRequest(bool on) { closeAfterRequest_ = on; }
    // How old the connection `id` is, in ms; -1 when it has ended.
    qint64 ageMs(quint64 id) const;

    // Clients reset at accept, for each reason, since the listener was made.
    quint64 refused(Refusal why) const {
        return why == Refusal::NotAllowed ? refusedNotAllowed_ : refusedAddressLimit_;
    }

signals:
    // A client was reset at accept.
    void clientRefused(platform::ResponseListener::Refusal why, const QString& address);

private:
    struct Connection {
        int fd = -1;
        quint32 tag = 0;  // tells a connection from a later one on the same descriptor
        Response response;
        int part = 0;          // the block being sent
        qint64 offset = 0;     // within it
        bool sending = false;  // a response is on its way
        QByteArray input;      // requests not yet answered (with a request handler)
        qint64 inputTotal = 0;
        qint64 acceptedMs = 0;
        qint64 activeMs = 0;   // last time data moved, or the connection got ready for a request
        int unsent = -1;       // bytes the system still held at the last sweep
        bool shut = false;     // the last response is handed over, sending direction shut
        bool closing = false;  // the response being sent is the last
        bool waiting = false;  // the handler answers later
        bool peerClosed = false;
        bool deciding = false;      // the response waits for the request line (routes)
        bool requestEnded = false;  // a blank line has arrived (closeAfterRequest)
        bool closeEarly = false;    // ... before the response started
        quint32 tail = 0;           // the last four bytes received, to find the blank line
        unsigned watched = 0;       // the epoll events asked for
        QByteArray client;          // the key of the client's address
        IpAddress peer;
        TlsSession* tls = nullptr;
        bool tlsWantsWrite = false;  // the TLS layer waits for room to send
    };

    quint64 keyOf(const Connection& c) const;
    void onEvents();
    void acceptSome(int listenFd);
    // Serves at once the pending input of the connections from `client` (the key of its
    // address): those whose clients have closed meanwhile end, and no longer count against
    // maxPerAddress.
    void catchUpWith(const QByteArray& client);
    void serve(int fd, const IpAddress& peer, const QByteArray& client);
    // Moves data in both directions; false when the connection has ended (and is removed).
    bool pump(Connection& c, bool readable);
    // Reads what the client sent; false when the connection has ended.
    bool drain(Connection& c);
    // Hands the input to the request handler while no response is on its way; false when the
    // connection has ended.
    bool takeRequests(Connection& c);
    // Sends what the system takes of the response; false when the connection has ended.
    bool send(Connection& c, bool* blocked);
    // Ends the sending direction (with TLS, after its close notification); false when the
    // connection has ended.
    bool shut(Connection& c);
    // Brings the epoll events asked for in line with the state; false when that failed and
    // the connection was dropped.
    bool watch(Connection& c, bool add);
    void finish(int fd, bool drop);
    // Chooses the response of a connection that is deciding, when its input allows it (or
    // `force`); false while it cannot tell yet.
    bool decide(Connection& c, bool force);
    void decideWaiting();
    void updateAccepting();
    void sweep();
    void updateSweep();

    Responder respond_;
    RequestHandler* handler_ = nullptr;
    std::shared_ptr<TlsServerContext> tls_;
    int epollFd_ = -1;
    QList<int> listenFds_;
    quint16 port_ = 0;
    bool accepting_ = false;
    bool acceptBackoff_ = false;
    QSocketNotifier* notifier_ = nullptr;
    QHash<int, Connection> connections_;
    QHash<QByteArray, int> perClient_;
    quint32 nextTag_ = 0;
    int maxConnections_ = 256;
    int maxPerAddress_ = 16;
    ClientNetworks allowed_;
    quint64 refusedNotAllowed_ = 0, refusedAddressLimit_ = 0;
    int idleTimeoutMs_ = 10000;
    int lifetimeMs_ = 30000;
    bool closeAfterRequest_ = false;
    QTimer sweep_;
    QList<QByteArray> routePrefixes_;
    Route route_;
    QTimer routeWait_;
};

}  // namespace torvalen::platform

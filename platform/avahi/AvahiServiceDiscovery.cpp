/*
 * Browses one DNS-SD service type through the Avahi daemon on a private simple poll loop that runs
 * on the calling thread. browse creates the poll, a client and a service browser, all pointing at
 * one Browse record on its stack. The three callbacks only write into that record: onBrowsed
 * starts one resolver per distinct instance and counts it in `resolving`, and onResolved appends
 * the result and counts it down. The loop iterates until the browser reports all-for-now with no
 * resolver pending, or until the deadline. withLocalNetwork puts a DnsSdNetwork built on this
 * discovery behind the SMB provider.
 */
#include "platform/avahi/AvahiServiceDiscovery.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <tuple>

#include "platform/DnsSdNetwork.h"

namespace torvalen::platform {

namespace {

using Clock = std::chrono::steady_clock;

// One browse: the client, its browser and the resolvers of the instances it found.
struct Browse {
    // AVAHI_PROTO_INET makes the resolvers return IPv4 addresses only; AVAHI_PROTO_UNSPEC lets
    // Avahi pick the family.
    AvahiProtocol addressFamily = AVAHI_PROTO_UNSPEC;
    bool failed = false;
    int error = 0;
    // The browse is complete only when allForNow is set and `resolving` is back to zero; the loop
    // in browse waits for both.
    bool allForNow = false;
    int resolving = 0;
    std::set<std::tuple<std::string, std::string, std::string>> seen;  // name, type, domain
    QList<DiscoveredService> found;
};

// Records only a failure; browse checks `failed` right after creating the client and again on
// every loop round.
void onClient(AvahiClient* client, AvahiClientState state, void* data) {
    auto* b = static_cast<Browse*>(data);
    if (state == AVAHI_CLIENT_FAILURE) {
        b->failed = true;
        b->error = avahi_client_errno(client);
    }
}

// Frees its resolver on every event and counts it down, so a resolver that fails still lets the
// wait end. Its entry is added only when the name, host and address are all present.
void onResolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                AvahiResolverEvent event, const char* name, const char*, const char*,
                const char* hostName, const AvahiAddress* address, uint16_t port, AvahiStringList*,
                AvahiLookupResultFlags, void* data) {
    auto* b = static_cast<Browse*>(data);
    if (event == AVAHI_RESOLVER_FOUND && name && hostName && address) {
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, address);
        b->found.append({QString::fromUtf8(name), QString::fromUtf8(hostName),
                         QString::fromLatin1(text), port});
    }
    // A service that could not be resolved is left out.
    avahi_service_resolver_free(resolver);
    --b->resolving;
}

// Browser events arrive on the poll loop. Only NEW, ALL_FOR_NOW and FAILURE change the record;
// other events such as REMOVE are ignored.
void onBrowsed(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
               AvahiLookupResultFlags, void* data) {
    auto* b = static_cast<Browse*>(data);
    switch (event) {
        case AVAHI_BROWSER_NEW: {
            if (!name || !type || !domain) return;
            // The same instance is reported once per interface and protocol: resolved once.
            if (!b->seen.emplace(name, type, domain).second) return;
            AvahiClient* client = avahi_service_browser_get_client(browser);
            // When the resolver cannot be created, the instance stays in `seen` and is neither
            // resolved nor retried in this browse.
            if (avahi_service_resolver_new(client, interface, protocol, name, type, domain,
                                           b->addressFamily, AvahiLookupFlags(0), onResolved, b))
                ++b->resolving;
            return;
        }
        case AVAHI_BROWSER_ALL_FOR_NOW:
            b->allForNow = true;
            return;
        case AVAHI_BROWSER_FAILURE:
            b->failed = true;
            b->error = avahi_client_errno(avahi_service_browser_get_client(browser));
            return;
        default:
            return;
    }
}

// Maps the Avahi error codes onto the program's NetError; any code not listed becomes Other.
NetError errorFrom(int avahiError) {
    switch (avahiError) {
        case AVAHI_ERR_NO_DAEMON:
        case AVAHI_ERR_DISCONNECTED:
        case AVAHI_ERR_DBUS_ERROR:  // no system bus to reach the daemon on
            return NetError::NoService;
        case AVAHI_ERR_TIMEOUT:
            return NetError::TimedOut;
        case AVAHI_ERR_ACCESS_DENIED:
        case AVAHI_ERR_NOT_PERMITTED:
            return NetError::AccessDenied;
        default:
            return NetError::Other;
    }
}

}  // namespace

NetError AvahiServiceDiscovery::browse(const QString& type, bool ipv4, int timeoutMs,
                                       QList<DiscoveredService>* out) {
    out->clear();
    // A negative time-out is clamped to 0. The first round then finds no time left and breaks, and
    // browse returns TimedOut unless all-for-now was already reported.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    // Declared before `b` and `client`, so it is destroyed after them: the client is freed while
    // its poll still exists, and `b` outlives every callback that points at it.
    std::unique_ptr<AvahiSimplePoll, void (*)(AvahiSimplePoll*)> poll(avahi_simple_poll_new(),
                                                                      avahi_simple_poll_free);
    if (!poll) return NetError::Other;
    Browse b;
    b.addressFamily = ipv4 ? AVAHI_PROTO_INET : AVAHI_PROTO_UNSPEC;
    int error = 0;
    // Fails at once when the daemon is not running (no AVAHI_CLIENT_NO_FAIL).
    std::unique_ptr<AvahiClient, void (*)(AvahiClient*)> client(
        avahi_client_new(avahi_simple_poll_get(poll.get()), AvahiClientFlags(0), onClient, &b,
                         &error),
        avahi_client_free);
    if (!client) return errorFrom(error);
    // Catches a failure state that onClient reported while the client was being created.
    if (b.failed) return errorFrom(b.error);
    // Freed with the client, as are the resolvers still running.
    const QByteArray typeText = type.toUtf8();
    // Browses every interface and protocol in the default domain (a null domain).
    if (!avahi_service_browser_new(client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                   typeText.constData(), nullptr, AvahiLookupFlags(0), onBrowsed,
                                   &b))
        return errorFrom(avahi_client_errno(client.get()));
    // Runs until the list is complete and every instance resolved, or the time is over. Each
    // round waits at most 100 ms; the rounds are bounded as well.
    for (int round = 0; round < 100000; ++round) {
        if (b.failed) return errorFrom(b.error);
        if (b.allForNow && b.resolving == 0) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        // Each iteration waits for at most the smaller of 100 ms and the time left; with 250 ms
        // left, the waits are 100, 100 and 50 ms, unless events end them sooner.
        if (avahi_simple_poll_iterate(poll.get(), static_cast<int>(std::min<qint64>(left, 100))) !=
            0)
            return NetError::Other;
    }
    // Without all-for-now, nothing found is returned. If the deadline passes while resolvers are
    // still pending, the instances resolved so far are returned as success.
    if (!b.allForNow) return NetError::TimedOut;
    // Callbacks arrive in any order, so the list is sorted by name, host and address to give the
    // same input the same output.
    std::sort(b.found.begin(), b.found.end(),
              [](const DiscoveredService& x, const DiscoveredService& y) {
                  return std::tie(x.name, x.hostName, x.address) <
                         std::tie(y.name, y.hostName, y.address);
              });
    *out = b.found;
    return NetError::None;
}

std::unique_ptr<NetworkProvider> withLocalNetwork(NetworkProvider& smb) {
    DnsSdNetwork::Options options;
    // The SMB provider's time-out is used only when it is positive; otherwise the DnsSdNetwork
    // default stays.
    options.timeoutMs = smb.timeoutMs() > 0 ? smb.timeoutMs() : options.timeoutMs;
    options.hostNames = DnsSdNetwork::systemResolvesMdns();
    std::vector<CombinedNetwork::Member> others;
    others.push_back(
        {DnsSdNetwork::kProviderName,
         std::make_unique<DnsSdNetwork>(std::make_unique<AvahiServiceDiscovery>(), smb, options)});
    return std::make_unique<CombinedNetwork>(smb, std::move(others));
}

}  // namespace torvalen::platform

// A load client for one-response servers on loopback: keeps C connections open at once to
// 127.0.0.1:PORT for S seconds, sends REQUEST (may be empty) on each, reads until the server
// closes, and counts the responses that end with the bytes of TAIL_FILE and are at least that
// long. Prints requests per second, complete and incomplete responses and failed connections;
// with ROUND_SECONDS also a line for every round of that length, so that a change over time
// shows; with MIN_BYTES a response must be at least that long instead (for a page whose
// numbers may change while it runs). A browser opening a page works the same way: it
// connects, sends one request and reads until the server closes. The connections come from
// eight loopback addresses (127.0.0.1 to 127.0.0.8), as clients of a server come from many:
// the agent takes at most 16 connections from one address.
//   tcp_load PORT SECONDS CONNECTIONS TAIL_FILE [REQUEST] [ROUND_SECONDS] [MIN_BYTES]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Conn {
    int fd = -1;
    uint32_t generation = 0;
    bool connected = false;
    std::string got;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: tcp_load PORT SECONDS CONNECTIONS TAIL_FILE [REQUEST] "
                     "[ROUND_SECONDS]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int seconds = std::atoi(argv[2]);
    const int width = std::atoi(argv[3]);
    std::ifstream in(argv[4], std::ios::binary);
    const std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string request = argc > 5 ? argv[5] : "";
    const int roundSeconds = argc > 6 ? std::atoi(argv[6]) : 0;
    const size_t minBytes = argc > 7 ? std::strtoul(argv[7], nullptr, 10) : tail.size();
    if (port <= 0 || port > 65535 || seconds < 1 || seconds > 600 || width < 1 || width > 1000 ||
        tail.empty() || roundSeconds < 0 || roundSeconds > seconds)
        return 2;

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int ep = epoll_create1(0);
    std::vector<Conn> conns(static_cast<size_t>(width));
    long complete = 0, incomplete = 0, failed = 0;
    auto open = [&](size_t i) {
        Conn& c = conns[i];
        const uint32_t generation = c.generation + 1;
        c = Conn{};
        c.generation = generation;
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (c.fd < 0) return;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + uint32_t(i % 8));
        bind(c.fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.u64 = (uint64_t(c.generation) << 32) | i;
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    };
    auto end = [&](size_t i, bool ok) {
        Conn& c = conns[i];
        if (ok && c.got.size() >= std::max(minBytes, tail.size()) &&
            c.got.compare(c.got.size() - tail.size(), tail.size(), tail) == 0)
            ++complete;
        else if (ok)
            ++incomplete;
        else
            ++failed;
        close(c.fd);
    };
    const auto start = std::chrono::steady_clock::now();
    const auto stop = start + std::chrono::seconds(seconds);
    int round = 0;
    auto roundStart = start;
    long roundBase[3] = {0, 0, 0};
    // Prints the round that ended now.
    auto endRound = [&](std::chrono::steady_clock::time_point now) {
        const double secs = std::chrono::duration<double>(now - roundStart).count();
        const long c = complete - roundBase[0], i = incomplete - roundBase[1],
                   f = failed - roundBase[2];
        std::printf("  round %d: %.0f responses/s: %ld complete, %ld incomplete, %ld failed\n",
                    ++round, double(c + i) / secs, c, i, f);
        std::fflush(stdout);
        roundStart += std::chrono::seconds(roundSeconds);
        roundBase[0] = complete;
        roundBase[1] = incomplete;
        roundBase[2] = failed;
    };
    for (size_t i = 0; i < conns.size(); ++i)
        open(i);
    std::vector<epoll_event> events(256);
    static char buf[1 << 16];
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (roundSeconds > 0 && (now - roundStart >= std::chrono::seconds(roundSeconds) ||
                                 (now >= stop && roundStart < stop)))
            endRound(now);
        if (now >= stop) break;
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int k = 0; k < n; ++k) {
            const size_t i = events[k].data.u64 & 0xffffffffu;
            Conn& c = conns[i];
            if ((events[k].data.u64 >> 32) != c.generation) continue;  // an earlier connection
            if (!c.connected && (events[k].events & EPOLLOUT)) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) {
                    end(i, false);
                    open(i);
                    continue;
                }
                c.connected = true;
                if (!request.empty()) send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u64 = (uint64_t(c.generation) << 32) | i;
                epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
            }
            if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                bool closed = false, error = false;
                for (int round = 0; round < 64; ++round) {
                    const ssize_t r = recv(c.fd, buf, sizeof buf, 0);
                    if (r > 0) {
                        c.got.append(buf, static_cast<size_t>(r));
                        continue;
                    }
                    if (r == 0) closed = true;
                    if (r < 0 && errno != EAGAIN) error = true;
                    break;
                }
                if (closed || error) {
                    end(i, closed);
                    open(i);
                }
            }
        }
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "  %.0f responses/s over %d s, %d at once: %ld complete, %ld incomplete, %ld failed\n",
        double(complete + incomplete) / secs, seconds, width, complete, incomplete, failed);
    for (Conn& c : conns)
        if (c.fd >= 0) close(c.fd);
    close(ep);
    return 0;
}

#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <deque>
#include <vector>

namespace torvalen::core {

// Orders the measurements of share paths within one poll cycle, server by server.
//
// Servers may be looked at first, all at once (serversChecked): one that does not answer then
// costs the cycle that one look, however many such servers there are, and none of its paths
// takes a helper. The servers not looked at (given by name) are scheduled as follows.
//
// A server's first path is measured alone; once it has answered (whatever the answer), the
// server's other paths follow, at most `capacity` shares running at once, in table order as far
// as the servers allow. Once a measurement on a server times out, the server's paths that have
// not started are not measured at all: they are skipped and read as timed out at once. So a
// server that accepts connections and never answers costs the cycle one time-out and one
// helper, while the other servers are measured meanwhile; the next cycle (a new schedule) tries
// it again with one path. Every step is constant time per path.
class ShareSchedule {
public:
    explicit ShareSchedule(int capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

    // Adds the share path of table entry `entry` on `server` (as shareServer names it). Entries
    // are added in table order, each once, before the first startable().
    void add(int entry, const QString& server);
    // What a look at the servers found (Volumes::checkServers): a server that answers has its
    // paths measured without a first one alone, one that does not has none measured (they are
    // skipped). Servers not named stay as they are. Call before the first startable().
    void serversChecked(const QHash<QString, bool>& answers);
    // Entries to start now; each counts as running until finished() is called for it.
    std::vector<int> startable();
    // The outcome of a running entry is known: the server answered, or it timed out.
    void finished(int entry, bool timedOut);
    // True once `entry` will not be measured because its server timed out first.
    bool skipped(int entry) const { return skipped_.contains(entry); }
    int running() const { return running_; }

private:
    enum class State { Fresh, Probing, Open, Hung };
    struct Server {
        State state = State::Fresh;
        std::vector<int> held;  // waiting for the first path's answer
    };
    struct Share {
        int entry;
        int server;
    };

    int capacity_;
    int running_ = 0;
    std::vector<Server> servers_;
    QHash<QString, int> serverIndex_;
    std::vector<Share> shares_;  // in table order
    QHash<int, int> serverOf_;   // entry -> index into servers_
    size_t cursor_ = 0;          // the first share not yet looked at
    std::deque<int> ready_;      // held entries of servers that have answered
    QSet<int> skipped_;
};

}  // namespace torvalen::core

/*
 * Schedules share measurements per server: add records each share and its server, serversChecked
 * may settle servers as Open or Hung up front, startable hands out work, and finished settles a
 * probing server. A Fresh server gets one probe and its later shares wait in held; an answer moves
 * them to ready, a time-out skips them.
 */
#include "core/ShareSchedule.h"

namespace torvalen::core {

// The first share of a new server gives it the next index and a Fresh slot; servers "a", "b", "a"
// get 0, 1, 0.
void ShareSchedule::add(int entry, const QString& server) {
    auto it = serverIndex_.constFind(server);
    if (it == serverIndex_.cend()) {
        it = serverIndex_.insert(server, static_cast<int>(servers_.size()));
        servers_.emplace_back();
    }
    shares_.push_back({entry, *it});
    serverOf_.insert(entry, *it);
}

void ShareSchedule::serversChecked(const QHash<QString, bool>& answers) {
    if (answers.isEmpty()) return;
    for (auto it = serverIndex_.cbegin(); it != serverIndex_.cend(); ++it) {
        const auto found = answers.constFind(it.key());
        Server& server = servers_[static_cast<size_t>(it.value())];
        // Only Fresh servers change, so an answer cannot undo a state already reached.
        if (found == answers.cend() || server.state != State::Fresh) continue;
        server.state = found.value() ? State::Open : State::Hung;
    }
    for (const Share& share : shares_) {
        if (servers_[static_cast<size_t>(share.server)].state == State::Hung)
            skipped_.insert(share.entry);
    }
}

std::vector<int> ShareSchedule::startable() {
    std::vector<int> out;
    // Held entries come before the cursor in table order: they go first.
    while (running_ < capacity_ && !ready_.empty()) {
        const int entry = ready_.front();
        ready_.pop_front();
        // A released entry whose server has since timed out is skipped rather than started.
        if (servers_[static_cast<size_t>(serverOf_.value(entry))].state == State::Hung) {
            skipped_.insert(entry);
            continue;
        }
        out.push_back(entry);
        ++running_;
    }
    for (; cursor_ < shares_.size(); ++cursor_) {
        const Share& share = shares_[cursor_];
        Server& server = servers_[static_cast<size_t>(share.server)];
        switch (server.state) {
            case State::Hung:
                skipped_.insert(share.entry);
                continue;
            case State::Probing:
                server.held.push_back(share.entry);
                continue;
            case State::Fresh:
                // The cursor stays on this share when capacity is full, so a later call starts it.
                if (running_ >= capacity_) return out;
                server.state = State::Probing;
                break;
            case State::Open:
                // Waiting ready entries keep priority over further shares of open servers.
                if (running_ >= capacity_ || !ready_.empty()) return out;
                break;
        }
        out.push_back(share.entry);
        ++running_;
    }
    return out;
}

void ShareSchedule::finished(int entry, bool timedOut) {
    if (running_ > 0) --running_;
    Server& server = servers_[static_cast<size_t>(serverOf_.value(entry))];
    if (timedOut) {
        // A repeated time-out on a hung server changes nothing.
        if (server.state == State::Hung) return;
        server.state = State::Hung;
        for (int held : server.held)
            skipped_.insert(held);
        server.held.clear();
        return;
    }
    // Only the probe's answer opens the server and releases its held entries.
    if (server.state != State::Probing) return;
    server.state = State::Open;
    for (int held : server.held)
        ready_.push_back(held);
    server.held.clear();
}

}  // namespace torvalen::core

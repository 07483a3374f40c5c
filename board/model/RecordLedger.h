// Which drawables each client holds a record of, oldest first, so that a
// client over its share of records loses its oldest ones that do not
// paint.  The ledger keeps only identifiers: whether a record still lists
// a client is the board's to say (`holds`), and entries it no longer does
// are skipped and, from time to time, swept out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>
#include <unordered_set>

namespace zelboard {

class RecordLedger {
public:
    // Records one client may hold; documented in zelboard-board(5).
    static constexpr size_t kMostPerClient = 4096;

    using Holds = std::function<bool(uint32_t client, uint32_t id)>;
    explicit RecordLedger(Holds holds) : holds_(std::move(holds)) {}

    // The client now holds the record of `id`.
    void took(uint32_t client, uint32_t id) {
        Held &h = clients_[client];
        ++h.count;
        h.order.push_back(id);
        if (h.order.size() > 2 * h.count + 64) sweep(client, h);
    }
    // The client no longer holds one record.
    void gave(uint32_t client) {
        auto it = clients_.find(client);
        if (it != clients_.end() && it->second.count) --it->second.count;
    }
    size_t count(uint32_t client) const {
        auto it = clients_.find(client);
        return it == clients_.end() ? 0 : it->second.count;
    }
    // While the client holds more than its share, offers its records
    // oldest first to `drop`, which gives it up (calling gave()) and says
    // true, or keeps it (one that paints) and says false; each record is
    // offered once.
    void trim(uint32_t client, const std::function<bool(uint32_t id)> &drop) {
        auto it = clients_.find(client);
        if (it == clients_.end()) return;
        Held &h = it->second;
        std::deque<uint32_t> kept;
        while (h.count > kMostPerClient && !h.order.empty()) {
            uint32_t id = h.order.front();
            h.order.pop_front();
            if (!holds_(client, id)) continue;
            if (!drop(id)) kept.push_back(id);
        }
        h.order.insert(h.order.begin(), kept.begin(), kept.end());
    }
    void forget(uint32_t client) { clients_.erase(client); }

private:
    struct Held {
        std::deque<uint32_t> order;  // oldest first; may name records given up
        size_t count = 0;
    };
    // Keeps one entry per record the client still holds.
    void sweep(uint32_t client, Held &h) {
        std::unordered_set<uint32_t> seen;
        std::deque<uint32_t> order;
        for (uint32_t id : h.order)
            if (seen.insert(id).second && holds_(client, id)) order.push_back(id);
        h.order.swap(order);
    }

    Holds holds_;
    std::unordered_map<uint32_t, Held> clients_;
};

}  // namespace zelboard

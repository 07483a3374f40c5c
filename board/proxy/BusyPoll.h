// When the reactor spins on its descriptors instead of sleeping.
//
// Right after traffic the answer to what was just forwarded is often
// microseconds away; polling for it saves the sleep and the wake-up that
// would otherwise add to every round trip.  That pays only while events
// actually arrive back to back: each idle gap is measured (from the end
// of one round of handlers to the next events, whether the loop polled or
// slept) and the loop polls next time only if the last gap was shorter
// than the window.  A client that talks now and then costs no spinning;
// one that runs round trips back to back keeps it.  Nor does it poll
// while some output waits for its peer to drain it: the peer needs the
// processor for that, not the board.
#pragma once

#include <chrono>

namespace zelboard {

class BusyPoll {
public:
    using Clock = std::chrono::steady_clock;

    explicit BusyPoll(std::chrono::nanoseconds window) : window_(window) {}

    // The loop has run its handlers and is about to wait.
    void idle(Clock::time_point now) { idleSince_ = now; }
    // Events arrived (after polling or sleeping).
    void woke(Clock::time_point now) { backToBack_ = now - idleSince_ < window_; }
    // Whether to poll until `deadline()` before sleeping.
    bool shouldPoll(bool outputBlocked) const { return backToBack_ && !outputBlocked; }
    Clock::time_point deadline() const { return idleSince_ + window_; }

private:
    std::chrono::nanoseconds window_;
    Clock::time_point idleSince_{};
    bool backToBack_ = false;
};

}  // namespace zelboard

// When the reactor spins on a descriptor instead of sleeping.
//
// Right after the board has written to a peer, the peer's answer is often
// microseconds away; polling for it saves the sleep and the wake-up that
// would otherwise add to every round trip.  That pays only while answers
// actually come back quickly, so the policy is kept per descriptor: the
// time from the first write that awaits an answer to the input that
// answers it is measured (whether the loop polled or slept), and the loop
// polls for the next answer only if the last one came within the window,
// and only until the window has passed since that first write.  A poll
// that runs out marks the descriptor slow until an answer comes quickly
// again.
//
// A client that talks now and then, or streams requests that the server
// does not answer, costs no spinning: input from a side that was not
// written to answers nothing.  One that runs round trips back to back
// keeps it.  Nor does the loop poll while some output waits for its peer
// to drain it: the peer needs the processor for that, not the board.
#pragma once

#include <chrono>

namespace zelboard {

class BusyPoll {
public:
    using Clock = std::chrono::steady_clock;

    // What is known of one descriptor's answers.
    class Peer {
    public:
        // Bytes went out: their answer is awaited from now on (from the
        // first such write, when several go out before it).
        void wrote(Clock::time_point now) {
            if (!awaiting_) {
                awaiting_ = true;
                since_ = now;
            }
        }
        // Input came in (after polling or sleeping).
        void input(Clock::time_point now, const BusyPoll &policy) {
            if (awaiting_)
                quick_ = now - since_ < policy.window_;
            awaiting_ = false;
        }
        // Polled until the deadline and nothing came.
        void missed() { quick_ = false; }

        bool awaiting() const { return awaiting_; }
        bool quick() const { return quick_; }
        Clock::time_point since() const { return since_; }

    private:
        bool awaiting_ = false;
        bool quick_ = false;
        Clock::time_point since_{};
    };

    explicit BusyPoll(std::chrono::nanoseconds window) : window_(window) {}

    // Whether to poll for the answer of `peer` (until `deadline(peer)`)
    // before sleeping.
    bool shouldPoll(const Peer &peer, bool outputBlocked) const {
        return peer.awaiting() && peer.quick() && !outputBlocked;
    }
    Clock::time_point deadline(const Peer &peer) const { return peer.since() + window_; }

private:
    std::chrono::nanoseconds window_;
};

}  // namespace zelboard

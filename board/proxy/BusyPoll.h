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
// A stream works the same way: a descriptor whose input came within the
// window of its previous input is polled for more until the window has
// passed since the last.  A peer that streams bytes then never has to
// wake the board (a wake-up costs the writer more than the write), and
// the board takes what gathered while it yielded in one read.  One that
// talks now and then costs no spinning.  Nor does the loop poll while
// some output waits for its peer to drain it: the peer needs the
// processor for that, not the board.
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
            streaming_ = inputSeen_ && now - lastInput_ < policy.window_;
            inputSeen_ = true;
            lastInput_ = now;
        }
        // Polled until the deadline and nothing came.
        void missed() { quick_ = false; }

        // Polled for more of a stream until the deadline and nothing came.
        void streamPaused() { streaming_ = false; }

        bool awaiting() const { return awaiting_; }
        bool quick() const { return quick_; }
        bool streaming() const { return streaming_; }
        Clock::time_point since() const { return since_; }
        Clock::time_point lastInput() const { return lastInput_; }

    private:
        bool awaiting_ = false;
        bool quick_ = false;
        bool streaming_ = false;   // the last two inputs came within the window
        bool inputSeen_ = false;
        Clock::time_point since_{};
        Clock::time_point lastInput_{};
    };

    explicit BusyPoll(std::chrono::nanoseconds window) : window_(window) {}

    // Whether to poll for the answer of `peer` (until `deadline(peer)`)
    // before sleeping.
    bool shouldPoll(const Peer &peer, bool outputBlocked) const {
        return peer.awaiting() && peer.quick() && !outputBlocked;
    }
    Clock::time_point deadline(const Peer &peer) const { return peer.since() + window_; }
    // Whether to poll for more of the stream `peer` is sending (until
    // `streamDeadline(peer)`).
    bool shouldPollStream(const Peer &peer, bool outputBlocked) const {
        return peer.streaming() && !outputBlocked;
    }
    Clock::time_point streamDeadline(const Peer &peer) const {
        return peer.lastInput() + window_;
    }

private:
    std::chrono::nanoseconds window_;
};

}  // namespace zelboard

// When the reactor spins instead of sleeping: only while events come back
// to back, and never while output waits for a peer to drain it.
#include <gtest/gtest.h>

#include <vector>

#include "proxy/BusyPoll.h"

using namespace zelboard;
using namespace std::chrono_literals;

namespace {

struct Gap {
    std::chrono::microseconds idle;  // from going idle to the next events
    bool polls;                      // whether the loop polls before the wait after
};

}  // namespace

TEST(BusyPoll, PollsOnlyAfterAGapShorterThanTheWindow) {
    const std::vector<Gap> gaps = {
        {5ms, false},   // a client that talks now and then
        {20us, true},   // an answer right after the request
        {49us, true},
        {50us, false},  // as long as the window: the poll would have missed it
        {10us, true},   // back to back again (found after a sleep)
        {200us, false},
    };
    BusyPoll poll(50us);
    EXPECT_FALSE(poll.shouldPoll(false)) << "before any traffic";
    BusyPoll::Clock::time_point now{};
    for (const Gap &g : gaps) {
        SCOPED_TRACE(g.idle.count());
        now += 3us;  // the handlers ran
        poll.idle(now);
        EXPECT_EQ(poll.deadline(), now + 50us);
        now += g.idle;
        poll.woke(now);
        EXPECT_EQ(poll.shouldPoll(false), g.polls);
    }
}

TEST(BusyPoll, NeverPollsWhileOutputIsBlocked) {
    BusyPoll poll(50us);
    BusyPoll::Clock::time_point now{};
    poll.idle(now);
    poll.woke(now + 5us);
    EXPECT_TRUE(poll.shouldPoll(false));
    EXPECT_FALSE(poll.shouldPoll(true));
}

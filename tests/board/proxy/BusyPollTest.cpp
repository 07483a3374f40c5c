// When the reactor spins instead of sleeping: only for the answer to what
// it wrote, only while answers come back within the window, and never
// while output waits for a peer to drain it; and what it serves meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "proxy/BusyPoll.h"
#include "proxy/Reactor.h"

using namespace zelboard;
using namespace std::chrono_literals;

namespace {

enum class Kind { Write, Input, Miss };

struct Step {
    Kind kind;
    std::chrono::microseconds at;  // since the start
    bool polls;                    // whether the loop polls for an answer after it
    std::chrono::microseconds deadline;  // until when, when it polls
};

void run(const std::vector<Step> &steps) {
    const BusyPoll policy(100us);
    BusyPoll::Peer peer;
    const BusyPoll::Clock::time_point start{};
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << "step at " << s.at.count() << " us");
        if (s.kind == Kind::Write)
            peer.wrote(start + s.at);
        else if (s.kind == Kind::Input)
            peer.input(start + s.at, policy);
        else
            peer.missed();
        EXPECT_EQ(policy.shouldPoll(peer, false), s.polls);
        if (s.polls) {
            EXPECT_EQ(policy.deadline(peer), start + s.deadline);
        }
        EXPECT_FALSE(policy.shouldPoll(peer, true)) << "output is blocked";
    }
}

}  // namespace

TEST(BusyPoll, PollsOnlyWhileAnswersComeWithinTheWindow) {
    run({
        {Kind::Write, 0us, false, {}},     // no answer seen yet
        {Kind::Input, 30us, false, {}},    // answered: nothing is awaited now
        {Kind::Write, 40us, true, 140us},  // the last answer took 30 us
        {Kind::Input, 139us, false, {}},   // 99 us: inside the window
        {Kind::Write, 150us, true, 250us},
        {Kind::Write, 160us, true, 250us},  // more output: timed from the first
        {Kind::Input, 250us, false, {}},    // 100 us: the whole window, too slow
        {Kind::Write, 260us, false, {}},
        {Kind::Input, 270us, false, {}},    // quick again, found after a sleep
        {Kind::Write, 280us, true, 380us},
        {Kind::Miss, 380us, false, {}},     // polled to the deadline for nothing
        {Kind::Input, 900us, false, {}},    // the late answer does not count as quick
        {Kind::Write, 910us, false, {}},
    });
}

TEST(BusyPoll, InputThatAnswersNothingLeavesThePolicyAlone) {
    // A client that streams requests the server does not answer: the
    // server's side awaits an answer from the first write on, and the poll
    // for it runs out once; the client's stream itself answers nothing.
    run({
        {Kind::Write, 0us, false, {}},
        {Kind::Input, 10us, false, {}},  // one quick round trip
        {Kind::Input, 20us, false, {}},  // unasked input: still nothing awaited
        {Kind::Write, 30us, true, 130us},
        {Kind::Write, 60us, true, 130us},
        {Kind::Write, 90us, true, 130us},
        {Kind::Miss, 130us, false, {}},
        {Kind::Write, 160us, false, {}},  // the stream goes on without polling
    });
}

// A peer that answers at once keeps the reactor polling for its answers,
// round after round; the other descriptors must still get their events.
TEST(BusyPoll, OtherDescriptorsAreServedWhileAnswersArePolledFor) {
    int ping[2], other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ping), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, other), 0);

    Reactor reactor;
    constexpr int kRoundsFirst = 2000;  // before the other descriptor is written
    int answers = 0;
    // The request goes out and its answer is there at once: the peer's
    // end is written here too.
    auto ask = [&] {
        reactor.awaitAnswer(ping[0]);
        EXPECT_EQ(write(ping[1], "a", 1), 1);
    };
    auto takeAnswer = [&] {
        char c;
        if (read(ping[0], &c, 1) != 1)
            return false;
        if (++answers == kRoundsFirst) {
            EXPECT_EQ(write(other[1], "x", 1), 1);
        }
        ask();
        return true;
    };
    reactor.add(ping[0], EPOLLIN, [&](uint32_t) { takeAnswer(); }, takeAnswer);
    std::atomic<bool> otherServed{false};
    int answersBeforeOther = 0;
    reactor.add(other[0], EPOLLIN, [&](uint32_t) {
        answersBeforeOther = answers;
        otherServed = true;
        reactor.quit();
    });
    ask();
    std::thread loop([&] { reactor.run(); });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!otherServed && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    reactor.quit();
    loop.join();
    ASSERT_TRUE(otherServed) << "after " << answers << " answers";
    // Served on the next round, not when the polling happens to stop.
    EXPECT_LE(answersBeforeOther, kRoundsFirst + 2);

    reactor.remove(ping[0]);
    reactor.remove(other[0]);
    for (int fd : {ping[0], ping[1], other[0], other[1]})
        close(fd);
}

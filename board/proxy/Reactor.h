// The proxy's event loop: one thread, epoll for descriptors, one timerfd
// for all timers, an eventfd to stop it from elsewhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "BusyPoll.h"

namespace zelboard {

class Reactor {
public:
    using Clock = std::chrono::steady_clock;
    using TimerId = uint64_t;
    // Called with the epoll event mask.
    using Handler = std::function<void(uint32_t events)>;
    // Takes whatever input the descriptor has, without waiting, and says
    // whether there was any (end of stream and errors count as input).
    using Probe = std::function<bool()>;

    Reactor();
    ~Reactor();
    Reactor(const Reactor &) = delete;
    Reactor &operator=(const Reactor &) = delete;

    // Registers fd with the given interest (EPOLLIN, EPOLLOUT); the handler
    // (and the probe) must stay valid until remove().  The reactor never
    // closes fd.  With a probe, the busy poll reads fd itself while an
    // answer is awaited on it (see awaitAnswer) instead of asking epoll.
    void add(int fd, uint32_t interest, Handler handler, Probe probe = {});
    void modify(int fd, uint32_t interest);
    void remove(int fd);

    // Bytes were just written to fd: whatever answers them will come back
    // on it.  The busy poll runs only while such answers come back quickly
    // (see BusyPoll.h).
    void awaitAnswer(int fd);

    TimerId addTimer(std::chrono::nanoseconds first, std::chrono::nanoseconds period,
                     std::function<void()> callback);
    void cancelTimer(TimerId id);

    // Runs until quit() (from any thread).
    void run();
    void quit();
    bool quitting() const { return quit_; }

    // Runs `task` on the loop's thread after the current event.
    void defer(std::function<void()> task);

private:
    struct Watch {
        uint64_t key;  // generation << 32 | fd: stale events of a reused fd are dropped
        uint32_t interest;
        Handler handler;
        Probe probe;
        BusyPoll::Peer answers;  // how quickly what is written to fd is answered
        bool removed = false;    // a handler removed it while it was polled
    };
    struct Timer {
        Clock::time_point due;
        std::chrono::nanoseconds period;
        std::function<void()> callback;
    };
    void armTimerFd();
    void runTimers();
    void countWriter(uint32_t interest, bool added);
    // Probes the watched descriptor for input; true when it took some.
    bool probe(Watch &watch, Clock::time_point now);
    void runDeferred();

    int epoll_ = -1;
    int timerFd_ = -1;
    Clock::time_point armed_ = Clock::time_point::max();  // what timerFd_ is set to
    int wakeFd_ = -1;
    std::atomic<bool> quit_{false};  // set by quit() from any thread
    BusyPoll busyPoll_;
    int writers_ = 0;  // descriptors waiting to be writable: output is blocked
    int awaited_ = -1;  // the descriptor last written to: its answer is awaited
    std::unordered_map<int, std::shared_ptr<Watch>> watches_;
    std::map<TimerId, Timer> timers_;
    std::multimap<Clock::time_point, TimerId> schedule_;
    TimerId nextTimer_ = 1;
    uint64_t nextGeneration_ = 1;
    std::vector<std::function<void()>> deferred_;
};

}  // namespace zelboard

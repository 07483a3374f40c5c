#include "Reactor.h"

#include "BusyPoll.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sched.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace zelboard {

namespace {

// How soon an answer must come for the loop to poll for the next one.
// A round trip's answer takes a wake-up of the peer and its work: some
// 20-70 us on a virtual machine, where a wake-up alone costs 15-20 us.
constexpr std::chrono::microseconds kBusyPoll{100};
// While polling, the awaited descriptor is read on every look and epoll
// asked on the first and every kEpollEvery-th: the other descriptors and
// the timers wait a few microseconds at most.
constexpr unsigned kEpollEvery = 4;

[[noreturn]] void fail(const char *what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Runs one callback of the loop.  What it throws (memory running out, say)
// is told and dropped: it costs that event's work, never the loop.
template <typename F>
bool contained(const char *what, F &&callback) {
    try {
        return callback();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zelboard: %s: %s\n", what, e.what());
    } catch (...) {
        std::fprintf(stderr, "zelboard: %s: unknown exception\n", what);
    }
    return false;
}

}  // namespace

Reactor::Reactor() : busyPoll_(kBusyPoll) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ < 0 || timerFd_ < 0 || wakeFd_ < 0)
        fail("reactor");
    add(timerFd_, EPOLLIN, [this](uint32_t) {
        uint64_t expirations;
        while (read(timerFd_, &expirations, sizeof expirations) > 0) {
        }
        runTimers();
    });
    add(wakeFd_, EPOLLIN, [this](uint32_t) {
        uint64_t count;
        while (read(wakeFd_, &count, sizeof count) > 0) {
        }
    });
}

Reactor::~Reactor() {
    close(wakeFd_);
    close(timerFd_);
    close(epoll_);
}

void Reactor::add(int fd, uint32_t interest, Handler handler, Probe probe) {
    uint64_t key = nextGeneration_++ << 32 | static_cast<uint32_t>(fd);
    auto watch =
        std::make_shared<Watch>(Watch{key, interest, std::move(handler), std::move(probe), {}, false});
    epoll_event ev{};
    ev.events = interest;
    ev.data.u64 = key;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0)
        fail("epoll_ctl add");
    if (auto old = watches_.find(fd); old != watches_.end())
        countWriter(old->second->interest, false);
    countWriter(interest, true);
    watches_[fd] = std::move(watch);
}

void Reactor::modify(int fd, uint32_t interest) {
    auto it = watches_.find(fd);
    if (it == watches_.end() || it->second->interest == interest)
        return;
    epoll_event ev{};
    ev.events = interest;
    ev.data.u64 = it->second->key;
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) == 0) {
        countWriter(it->second->interest, false);
        countWriter(interest, true);
        it->second->interest = interest;
    }
}

void Reactor::remove(int fd) {
    auto it = watches_.find(fd);
    if (it == watches_.end())
        return;
    countWriter(it->second->interest, false);
    it->second->removed = true;
    watches_.erase(it);
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    if (awaited_ == fd)
        awaited_ = -1;
}

void Reactor::countWriter(uint32_t interest, bool added) {
    if (interest & EPOLLOUT)
        writers_ += added ? 1 : -1;
}

Reactor::TimerId Reactor::addTimer(std::chrono::nanoseconds first,
                                   std::chrono::nanoseconds period,
                                   std::function<void()> callback) {
    TimerId id = nextTimer_++;
    auto due = Clock::now() + first;
    timers_[id] = Timer{due, period, std::move(callback)};
    schedule_.emplace(due, id);
    armTimerFd();
    return id;
}

void Reactor::cancelTimer(TimerId id) {
    auto it = timers_.find(id);
    if (it == timers_.end())
        return;
    auto range = schedule_.equal_range(it->second.due);
    for (auto s = range.first; s != range.second; ++s) {
        if (s->second == id) {
            schedule_.erase(s);
            break;
        }
    }
    timers_.erase(it);
    armTimerFd();
}

void Reactor::armTimerFd() {
    itimerspec timer{};
    // A timer already due is run by the loop itself, without the
    // descriptor; nor is the descriptor set again to what it holds.
    auto due = schedule_.empty() ? Clock::time_point::max() : schedule_.begin()->first;
    if (due <= Clock::now())
        due = Clock::time_point::max();
    if (due == armed_)
        return;
    armed_ = due;
    if (due != Clock::time_point::max()) {
        auto left = schedule_.begin()->first - Clock::now();
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        if (ns < 1000)
            ns = 1000;  // zero would disarm the timer
        timer.it_value.tv_sec = ns / 1000000000;
        timer.it_value.tv_nsec = ns % 1000000000;
    }
    timerfd_settime(timerFd_, 0, &timer, nullptr);
}

void Reactor::runTimers() {
    auto now = Clock::now();
    while (!schedule_.empty() && schedule_.begin()->first <= now) {
        TimerId id = schedule_.begin()->second;
        schedule_.erase(schedule_.begin());
        auto it = timers_.find(id);
        if (it == timers_.end())
            continue;
        auto callback = it->second.callback;  // the callback may cancel its timer
        if (it->second.period.count() > 0) {
            // Keep the phase; skip periods that were missed entirely.
            auto due = it->second.due + it->second.period;
            if (due <= now)
                due = now + it->second.period;
            it->second.due = due;
            schedule_.emplace(due, id);
        } else {
            timers_.erase(it);
        }
        contained("timer", [&] {
            callback();
            return true;
        });
    }
    armTimerFd();
}

void Reactor::defer(std::function<void()> task) { deferred_.push_back(std::move(task)); }

void Reactor::quit() {
    quit_ = true;
    uint64_t one = 1;
    ssize_t r = write(wakeFd_, &one, sizeof one);
    (void)r;
}

void Reactor::awaitAnswer(int fd) {
    auto it = watches_.find(fd);
    if (it == watches_.end())
        return;
    it->second->answers.wrote(Clock::now());
    awaited_ = fd;
}

bool Reactor::probe(Watch &watch, Clock::time_point now) {
    if (watch.removed || !watch.probe || !(watch.interest & EPOLLIN))
        return false;
    // The input is counted before the probe handles it: what the handling
    // writes back to the same descriptor awaits a new answer.
    BusyPoll::Peer before = watch.answers;
    watch.answers.input(now, busyPoll_);
    if (contained("input", [&] { return watch.probe(); }))
        return true;
    watch.answers = before;
    return false;
}

void Reactor::runDeferred() {
    while (!deferred_.empty()) {
        auto tasks = std::move(deferred_);
        deferred_.clear();
        for (auto &t : tasks)
            contained("deferred work", [&] {
                t();
                return true;
            });
    }
}

void Reactor::run() {
    std::vector<epoll_event> events(256);
    const int capacity = static_cast<int>(events.size());
    while (!quit_) {
        int n = 0;
        bool probed = false;  // the probe took input (and handled it)
        auto awaited = watches_.find(awaited_);
        if (awaited != watches_.end() &&
            busyPoll_.shouldPoll(awaited->second->answers, writers_ > 0)) {
            auto watch = awaited->second;  // kept alive while it is polled
            const auto deadline = busyPoll_.deadline(watch->answers);
            // epoll first: the other descriptors and the timers get their
            // turn on every round of the loop, however fast the awaited
            // one answers.  Between looks the processor goes to whatever
            // else is runnable on it: on a shared core the peer whose
            // answer is awaited may be the one waiting for it.
            for (unsigned look = 0;; ++look) {
                if (look % kEpollEvery == 0) {
                    n = epoll_wait(epoll_, events.data(), capacity, 0);
                    if (n != 0)
                        break;
                }
                auto now = Clock::now();
                if (probe(*watch, now)) {
                    probed = true;
                    break;
                }
                if (quit_)
                    break;
                if (now >= deadline) {
                    watch->answers.missed();
                    break;
                }
                if (!schedule_.empty() && schedule_.begin()->first <= now)
                    break;  // a timer is due

                sched_yield();
            }
        }
        // A timer already due (one set to run at once) is run without
        // waiting for the timer descriptor: the loop only looks at what
        // else is ready.
        const bool timerDue = !schedule_.empty() && schedule_.begin()->first <= Clock::now();
        if (!probed && n == 0)
            n = epoll_wait(epoll_, events.data(), capacity, timerDue ? 0 : -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("epoll_wait");
        }
        const auto now = Clock::now();
        for (int i = 0; i < n && !quit_; ++i) {
            uint64_t key = events[i].data.u64;
            auto it = watches_.find(static_cast<int>(key & 0xffffffffu));
            if (it == watches_.end() || it->second->key != key)
                continue;  // removed by an earlier handler of this round
            auto watch = it->second;  // keeps the handler alive while it runs
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                watch->answers.input(now, busyPoll_);
            contained("event", [&] {
                watch->handler(events[i].events);
                return true;
            });
        }
        runDeferred();
        if (timerDue && !quit_)
            runTimers();
    }
}

}  // namespace zelboard

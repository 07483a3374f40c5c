#include "Reactor.h"

#include "BusyPoll.h"

#include <cerrno>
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

constexpr std::chrono::microseconds kBusyPoll{50};

[[noreturn]] void fail(const char *what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

Reactor::Reactor() {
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

void Reactor::add(int fd, uint32_t interest, Handler handler) {
    uint64_t key = nextGeneration_++ << 32 | static_cast<uint32_t>(fd);
    auto watch = std::make_shared<Watch>(Watch{key, interest, std::move(handler)});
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
    watches_.erase(it);
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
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
    if (!schedule_.empty()) {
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
        callback();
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

void Reactor::run() {
    std::vector<epoll_event> events(256);
    const int capacity = static_cast<int>(events.size());
    BusyPoll busyPoll(kBusyPoll);
    while (!quit_) {
        int n = 0;
        if (busyPoll.shouldPoll(writers_ > 0)) {
            // Between looks the processor goes to whatever else is runnable
            // on it: on a shared core the peer whose answer is awaited may
            // be the one waiting for it.
            for (;;) {
                n = epoll_wait(epoll_, events.data(), capacity, 0);
                if (n != 0 || quit_ || Clock::now() >= busyPoll.deadline())
                    break;
                sched_yield();
            }
        }
        if (n == 0)
            n = epoll_wait(epoll_, events.data(), capacity, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("epoll_wait");
        }
        busyPoll.woke(Clock::now());
        for (int i = 0; i < n && !quit_; ++i) {
            uint64_t key = events[i].data.u64;
            auto it = watches_.find(static_cast<int>(key & 0xffffffffu));
            if (it == watches_.end() || it->second->key != key)
                continue;  // removed by an earlier handler of this round
            auto watch = it->second;  // keeps the handler alive while it runs
            watch->handler(events[i].events);
        }
        while (!deferred_.empty()) {
            auto tasks = std::move(deferred_);
            deferred_.clear();
            for (auto &t : tasks)
                t();
        }
        busyPoll.idle(Clock::now());
    }
}

}  // namespace zelboard

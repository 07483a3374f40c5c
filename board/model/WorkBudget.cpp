/*
 * Keeps the byte count in a core shared by the budget and its grants, so a grant can still give
 * back after the budget is gone. A request is charged at once or queued; a grant that ends
 * subtracts its bytes and, if the head of the queue now fits, arms a zero-delay timer that charges
 * and resumes waiters in order. Stopping clears the services pointer, after which requests get
 * empty grants.
 */
#include "model/WorkBudget.h"

#include <chrono>

namespace zelboard {

struct WorkBudget::Core : std::enable_shared_from_this<Core> {
    struct Waiter {
        uint64_t bytes;
        std::function<void(Grant)> resume;
    };
    Services *services = nullptr;  // null once stopped
    uint64_t size = 0, used = 0;
    std::deque<Waiter> waiters;
    bool wakeDue = false;

    // Subtracting avoids the overflow that `used + bytes` could have; it needs used <= size, which
    // holds because bytes are charged only after this test.
    bool fits(uint64_t bytes) const { return bytes <= size - used; }

    // Waiters are resumed from a timer of their own, never from inside
    // the request that gave bytes back.
    void scheduleWake() {
        if (!services || wakeDue || waiters.empty() || !fits(waiters.front().bytes)) return;
        wakeDue = true;
        std::weak_ptr<Core> weak = weak_from_this();
        services->addTimer(std::chrono::nanoseconds(0), std::chrono::nanoseconds(0), [weak] {
            if (auto core = weak.lock()) core->wake();
        });
    }

    void wake() {
        wakeDue = false;
        while (services && !waiters.empty() && fits(waiters.front().bytes)) {
            // Unqueued and charged before resuming, since the resumed code may itself call
            // acquire() or stop().
            Waiter next = std::move(waiters.front());
            waiters.pop_front();
            used += next.bytes;
            next.resume(Grant(shared_from_this(), next.bytes));
        }
    }
};

WorkBudget::Grant::Grant(Grant &&other) noexcept
    : core_(std::move(other.core_)), bytes_(std::exchange(other.bytes_, 0)) {}

WorkBudget::Grant &WorkBudget::Grant::operator=(Grant &&other) noexcept {
    if (this != &other) {
        giveBack();
        core_ = std::move(other.core_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

WorkBudget::Grant::~Grant() { giveBack(); }

void WorkBudget::Grant::giveBack() {
    if (!core_) return;
    core_->used -= bytes_;
    bytes_ = 0;
    std::shared_ptr<Core> core = std::move(core_);
    core->scheduleWake();
}

WorkBudget::WorkBudget(Services &services, uint64_t bytes) : core_(std::make_shared<Core>()) {
    core_->services = &services;
    core_->size = bytes;
}

WorkBudget::~WorkBudget() { stop(); }

void WorkBudget::stop() {
    // Cleared before the waiters are refused, so one that asks again from its resume is refused
    // too instead of queued.
    core_->services = nullptr;
    std::deque<Core::Waiter> refused = std::move(core_->waiters);
    core_->waiters.clear();
    for (auto &waiter : refused) waiter.resume(Grant());
}

Task<WorkBudget::Grant> WorkBudget::acquire(uint64_t bytes) {
    std::shared_ptr<Core> core = core_;
    // A named awaiter: g++ 12 destroys a temporary one in a co_await twice.
    Awaited<Grant> granted([core, bytes](std::function<void(Grant)> resume) {
        if (!core->services || bytes > core->size) return resume(Grant());
        // A newcomer waits behind the queue even when it would fit: with size 100, used 80 and 30
        // waiting, a request for 10 queues, so small requests cannot starve a large one.
        if (core->waiters.empty() && core->fits(bytes)) {
            core->used += bytes;
            return resume(Grant(core, bytes));
        }
        core->waiters.push_back({bytes, std::move(resume)});
    });
    Grant grant = co_await granted;
    co_return grant;
}

uint64_t WorkBudget::size() const { return core_->size; }
uint64_t WorkBudget::inUse() const { return core_->used; }
size_t WorkBudget::waiting() const { return core_->waiters.size(); }

}  // namespace zelboard

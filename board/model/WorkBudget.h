// The bytes that heavy requests (scaled copies, compressed gets and puts)
// may hold at once, over all clients.
//
// A request asks for what its buffers will take before it allocates them.
// While the bytes are in use by others it waits its turn, first come first
// served, holding only its own client; it goes on, on the reactor thread,
// once enough has been given back.  A request larger than the whole budget
// can never run and is refused at once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "core/Extension.h"
#include "core/Task.h"

namespace zelboard {

class WorkBudget {
    struct Core;

public:
    // Bytes held by one request; given back when the grant goes.
    class Grant {
    public:
        Grant() = default;
        Grant(Grant &&other) noexcept;
        Grant &operator=(Grant &&other) noexcept;
        ~Grant();
        explicit operator bool() const { return core_ != nullptr; }
        uint64_t bytes() const { return bytes_; }

    private:
        friend class WorkBudget;
        Grant(std::shared_ptr<Core> core, uint64_t bytes) : core_(std::move(core)), bytes_(bytes) {}
        void giveBack();
        std::shared_ptr<Core> core_;
        uint64_t bytes_ = 0;
    };

    WorkBudget(Services &services, uint64_t bytes);
    ~WorkBudget();
    WorkBudget(const WorkBudget &) = delete;
    WorkBudget &operator=(const WorkBudget &) = delete;

    // A grant of `bytes` once they are free; an empty one when they exceed
    // the whole budget or the budget stopped first.
    Task<Grant> acquire(uint64_t bytes);
    // Refuses every waiting request and any later one.
    void stop();

    uint64_t size() const;
    uint64_t inUse() const;
    size_t waiting() const;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace zelboard

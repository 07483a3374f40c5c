// Image buffers kept for reuse, by size and depth.  Making a buffer on the
// server's host means a new shared-memory segment: created, mapped and
// cleared page by page, attached by the server and detached again, which
// costs more than the picture it carries.  A buffer taken from the pool
// is the caller's until it gives it back, which it does only once the
// server has read it; buffers idle for a while are freed, and the pool
// keeps no more than a few pictures' worth.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "core/Extension.h"
#include "xconn/Upstream.h"

namespace zelboard {

class BufferPool {
public:
    static constexpr std::chrono::seconds kIdleTime{2};
    static constexpr size_t kMaxIdleBytes = size_t(32) << 20;

    BufferPool(Upstream &upstream, Services &services);
    ~BufferPool();
    BufferPool(const BufferPool &) = delete;
    BufferPool &operator=(const BufferPool &) = delete;

    // An idle buffer of that size and depth, else a new one; null when
    // the upstream cannot make one.
    std::unique_ptr<ImageBuffer> take(int width, int height, int depth);
    // Back to the pool: only once the server is done with its pixels.
    // A buffer the server refused, or of a connection that ended, goes.
    void give(std::unique_ptr<ImageBuffer> buffer);

    size_t idleCount() const { return idle_.size(); }
    size_t idleBytes() const;

private:
    struct Idle {
        std::unique_ptr<ImageBuffer> buffer;
        Services::Clock::time_point since;
    };
    void sweep();
    void armTimer();

    Upstream &upstream_;
    Services &services_;
    std::vector<Idle> idle_;  // the longest idle first
    Services::TimerId timer_ = 0;
};

}  // namespace zelboard

#include "xconn/BufferPool.h"

#include <algorithm>

namespace zelboard {

namespace {

size_t bytesOf(const ImageBuffer &b) { return size_t(b.width()) * size_t(b.height()) * 4; }

}  // namespace

BufferPool::BufferPool(Upstream &upstream, Services &services)
    : upstream_(upstream), services_(services) {}

BufferPool::~BufferPool() {
    if (timer_) services_.cancelTimer(timer_);
}

std::unique_ptr<ImageBuffer> BufferPool::take(int width, int height, int depth) {
    // The most recently given back first: its pages are the likeliest in
    // the cache.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        ImageBuffer &b = *it->buffer;
        if (b.width() == width && b.height() == height && b.depth() == depth) {
            std::unique_ptr<ImageBuffer> found = std::move(it->buffer);
            idle_.erase(std::next(it).base());
            if (found->usable() && upstream_.alive()) return found;
            break;
        }
    }
    return upstream_.createBuffer(width, height, depth);
}

void BufferPool::give(std::unique_ptr<ImageBuffer> buffer) {
    // A shared buffer the server no longer takes (it refused a segment) or
    // a connection that ended: a new buffer is made the next time.
    if (!buffer || !buffer->usable() || !upstream_.alive() ||
        buffer->shared() != upstream_.usesShm())
        return;
    idle_.push_back({std::move(buffer), services_.now()});
    size_t total = idleBytes();
    while (total > kMaxIdleBytes && !idle_.empty()) {
        total -= bytesOf(*idle_.front().buffer);
        idle_.erase(idle_.begin());
    }
    armTimer();
}

size_t BufferPool::idleBytes() const {
    size_t total = 0;
    for (const Idle &i : idle_) total += bytesOf(*i.buffer);
    return total;
}

void BufferPool::armTimer() {
    if (timer_ || idle_.empty()) return;
    auto due = idle_.front().since + kIdleTime - services_.now();
    timer_ = services_.addTimer(std::max(due, Services::Clock::duration::zero()),
                                std::chrono::nanoseconds::zero(), [this] {
                                    timer_ = 0;
                                    sweep();
                                });
}

void BufferPool::sweep() {
    auto now = services_.now();
    std::erase_if(idle_, [now](const Idle &i) { return now - i.since >= kIdleTime; });
    armTimer();
}

}  // namespace zelboard

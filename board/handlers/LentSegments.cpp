/*
 * Lends shared-memory buffers in power-of-two size classes, drawn from the buffer pool. lend()
 * hands out a buffer the server has attached; one not yet attached goes to warm(), which pools it
 * after a fence so that a later lend() can have it. The callbacks hold the state and the pool
 * weakly, so they may run after this object has gone.
 */
#include "handlers/LentSegments.h"

#include <bit>
#include <utility>

namespace zelboard {

namespace {

// Pool buffers of raw bytes: one row of size / 4 pixels, kept apart from
// the pictures of every real depth.
constexpr int kRawDepth = 0;

}  // namespace

LentSegments::LentSegments(Upstream &upstream, std::shared_ptr<BufferPool> pool)
    : upstream_(upstream), pool_(std::move(pool)) {}

std::optional<LentSegment> LentSegments::lend(size_t bytes) {
    if (!lends() || !pool_ || bytes == 0)
        return std::nullopt;
    // 100,000 bytes become 131,072, and anything up to 65,536 takes the smallest class, so a
    // returned buffer fits later puts of its class.
    const size_t size = std::bit_ceil(std::max(bytes, kSmallest));
    State &state = *state_;
    // Refusing a class that is still warming keeps a burst of puts from starting a fence for each
    // one.
    if (size > kMaxLentBytes || state.lent + size > kMaxLentBytes || state.warming.count(size))
        return std::nullopt;
    std::unique_ptr<ImageBuffer> buffer = pool_->take(static_cast<int>(size / 4), 1, kRawDepth);
    if (!buffer || !buffer->shared())
        return std::nullopt;
    if (!buffer->attached()) {
        warm(size, std::move(buffer));
        return std::nullopt;
    }
    state.lent += size;
    ++state.count;
    // The shared holder makes the closure copyable, which a captured unique_ptr would not allow.
    auto held = std::make_shared<std::unique_ptr<ImageBuffer>>(std::move(buffer));
    LentSegment segment{(*held)->shmseg(), reinterpret_cast<uint8_t *>((*held)->pixels()), size,
                        {}};
    std::weak_ptr<State> weakState = state_;
    std::weak_ptr<BufferPool> weakPool = pool_;
    // To be called once for each segment, since every call takes its size off the bytes out.
    segment.giveBack = [weakState, weakPool, held, size](bool read) {
        if (auto s = weakState.lock())
            s->lent -= size;
        auto pool = weakPool.lock();
        // A segment the server may still read for a stream that ended is
        // detached, never lent again.
        if (read && pool && *held)
            pool->give(std::move(*held));
        held->reset();
    };
    return segment;
}

void LentSegments::warm(size_t size, std::unique_ptr<ImageBuffer> buffer) {
    state_->warming.insert(size);
    auto held = std::make_shared<std::unique_ptr<ImageBuffer>>(std::move(buffer));
    std::weak_ptr<State> weakState = state_;
    std::weak_ptr<BufferPool> weakPool = pool_;
    upstream_.fence([weakState, weakPool, held, size](bool reached) {
        if (auto s = weakState.lock())
            s->warming.erase(size);
        auto pool = weakPool.lock();
        if (reached && pool && (*held)->attached())
            pool->give(std::move(*held));
        // Drops the buffer if the pool did not take it.
        held->reset();
    });
}

}  // namespace zelboard

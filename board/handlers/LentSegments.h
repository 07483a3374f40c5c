// The segments the board lends for clients' large core puts: the proxy
// copies such a put's pixels into one and sends a put from it in the
// request's place.  They live in the board's buffer pool between puts,
// by size class; a fresh one is lent only once the server has attached
// it, and no more than a bound of bytes is out at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>

#include "core/Extension.h"
#include "xconn/BufferPool.h"
#include "xconn/Upstream.h"

namespace zelboard {

class LentSegments {
public:
    static constexpr size_t kSmallest = size_t(64) << 10;
    static constexpr size_t kMaxLentBytes = size_t(64) << 20;

    LentSegments(Upstream &upstream, std::shared_ptr<BufferPool> pool);

    bool lends() const { return upstream_.alive() && upstream_.usesShm(); }
    std::optional<LentSegment> lend(size_t bytes);
    // Segments lent so far.
    uint64_t lentCount() const { return state_->count; }

private:
    struct State {
        size_t lent = 0;             // bytes out now
        uint64_t count = 0;          // segments ever lent
        std::set<size_t> warming;    // classes whose new segment the server is attaching
    };
    // Keeps a new segment until the server has attached it, then pools it.
    void warm(size_t size, std::unique_ptr<ImageBuffer> buffer);

    Upstream &upstream_;
    std::shared_ptr<BufferPool> pool_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zelboard

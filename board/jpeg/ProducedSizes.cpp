#include "ProducedSizes.h"

namespace zelboard::jpeg {

uint64_t ProducedSizes::keyOf(std::span<const uint8_t> scan)
{
    // FNV-1a over the bytes, the length mixed in.
    uint64_t h = 14695981039346656037ull ^ scan.size();
    for (uint8_t b : scan) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

void ProducedSizes::remember(std::span<const uint8_t> scan, int width, int height)
{
    uint64_t key = keyOf(scan);
    if (auto it = index_.find(key); it != index_.end()) {
        recent_.erase(it->second);
        index_.erase(it);
    }
    recent_.push_front({key, scan.size(), width, height});
    index_[key] = recent_.begin();
    if (recent_.size() > capacity_) {
        index_.erase(recent_.back().key);
        recent_.pop_back();
    }
}

std::optional<std::pair<int, int>> ProducedSizes::find(std::span<const uint8_t> scan)
{
    auto it = index_.find(keyOf(scan));
    if (it == index_.end() || it->second->length != scan.size())
        return std::nullopt;
    recent_.splice(recent_.begin(), recent_, it->second);
    return std::make_pair(it->second->width, it->second->height);
}

}  // namespace zelboard::jpeg

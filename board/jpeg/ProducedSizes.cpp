#include "ProducedSizes.h"

#include <cstring>

namespace zelboard::jpeg {

uint64_t ProducedSizes::keyOf(std::span<const uint8_t> scan)
{
    // Eight bytes at a time in four independent lanes, so that the
    // multiplications overlap: a byte-serial hash of a 64 KB scan costs a
    // tenth of a millisecond on every put.  The length is mixed in, and the
    // lanes are folded with a final avalanche.
    constexpr uint64_t kPrime = 0x9E3779B97F4A7C15ull;
    uint64_t lane[4] = {0x243F6A8885A308D3ull ^ scan.size(), 0x13198A2E03707344ull,
                        0xA4093822299F31D0ull, 0x082EFA98EC4E6C89ull};
    const uint8_t *p = scan.data();
    size_t n = scan.size();
    auto word = [](const uint8_t *at) {
        uint64_t w;
        std::memcpy(&w, at, sizeof w);
        return w;
    };
    auto mix = [](uint64_t h, uint64_t w) {
        h ^= w;
        h *= kPrime;
        return h ^ (h >> 29);
    };
    for (; n >= 32; p += 32, n -= 32)
        for (int i = 0; i < 4; i++)
            lane[i] = mix(lane[i], word(p + 8 * i));
    for (int i = 0; n >= 8; p += 8, n -= 8, i++)
        lane[i] = mix(lane[i], word(p));
    uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    uint64_t h = mix(lane[0], tail + n);
    for (int i = 1; i < 4; i++)
        h = mix(h, lane[i]);
    h ^= h >> 32;
    h *= kPrime;
    return h ^ (h >> 29);
}

void ProducedSizes::remember(uint64_t key, size_t length, int width, int height)
{
    if (auto it = index_.find(key); it != index_.end()) {
        recent_.erase(it->second);
        index_.erase(it);
    }
    recent_.push_front({key, length, width, height});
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

// Sizes of the pictures the board compressed itself.
//
// The put requests do not carry the picture's size.  When the data is one
// the board produced (sent back as it came, or saved to a file and loaded
// again), the board knows the size it coded; for other data the caller
// falls back to the source rectangle's far corner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

namespace zelboard::jpeg {

class ProducedSizes {
public:
    explicit ProducedSizes(size_t capacity = 64) : capacity_(capacity) {}

    void remember(std::span<const uint8_t> scan, int width, int height)
    {
        remember(keyOf(scan), scan.size(), width, height);
    }
    // The same with the scan's key worked out already (off the caller's
    // thread, say).
    void remember(uint64_t key, size_t length, int width, int height);
    // The size the scan was coded at, when the board produced it.
    std::optional<std::pair<int, int>> find(std::span<const uint8_t> scan);
    // What remember() and find() know a scan by.
    static uint64_t keyOf(std::span<const uint8_t> scan);

private:
    struct Entry {
        uint64_t key;
        size_t length;
        int width, height;
    };
    size_t capacity_;
    std::list<Entry> recent_;  // most recent first
    std::unordered_map<uint64_t, std::list<Entry>::iterator> index_;
};

}  // namespace zelboard::jpeg

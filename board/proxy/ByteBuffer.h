// A growable byte queue: data is appended at the back and consumed from
// the front, with room kept free at the back for the next read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zelboard {

class ByteBuffer {
public:
    const uint8_t *data() const { return storage_.data() + head_; }
    uint8_t *data() { return storage_.data() + head_; }
    size_t size() const { return tail_ - head_; }
    bool empty() const { return head_ == tail_; }

    // At least `n` writable bytes at writePtr().
    void reserveFree(size_t n) {
        if (storage_.size() - tail_ >= n)
            return;
        if (head_ > 0) {  // move the live bytes to the front first
            std::memmove(storage_.data(), data(), size());
            tail_ -= head_;
            head_ = 0;
        }
        if (storage_.size() - tail_ < n)
            storage_.resize(tail_ + n);
    }
    uint8_t *writePtr() { return storage_.data() + tail_; }
    size_t freeSpace() const { return storage_.size() - tail_; }
    void commit(size_t n) { tail_ += n; }

    void append(const void *p, size_t n) {
        reserveFree(n);
        std::memcpy(writePtr(), p, n);
        commit(n);
    }
    void consume(size_t n) {
        head_ += n;
        if (head_ == tail_)
            head_ = tail_ = 0;
    }
    // Gives back memory after a burst of bulk data.
    void shrinkIfIdle(size_t keep) {
        if (empty() && storage_.size() > keep) {
            storage_.resize(keep);
            storage_.shrink_to_fit();
        }
    }

private:
    std::vector<uint8_t> storage_;
    size_t head_ = 0, tail_ = 0;
};

}  // namespace zelboard

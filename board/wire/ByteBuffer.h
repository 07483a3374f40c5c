// A growable byte queue: data is appended at the back and consumed from
// the front, with room kept free at the back for the next read.  Storage
// is never zero-filled: every byte is written before it is read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace zelboard {

class ByteBuffer {
public:
    const uint8_t *data() const { return storage_.get() + head_; }
    uint8_t *data() { return storage_.get() + head_; }
    size_t size() const { return tail_ - head_; }
    bool empty() const { return head_ == tail_; }

    // At least `n` writable bytes at writePtr().
    void reserveFree(size_t n) {
        if (capacity_ - tail_ >= n)
            return;
        if (head_ > 0) {  // move the live bytes to the front first
            std::memmove(storage_.get(), data(), size());
            tail_ -= head_;
            head_ = 0;
        }
        if (capacity_ - tail_ >= n)
            return;
        size_t capacity = std::max(tail_ + n, 2 * capacity_);
        std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
        if (tail_)
            std::memcpy(grown.get(), storage_.get(), tail_);
        storage_ = std::move(grown);
        capacity_ = capacity;
    }
    uint8_t *writePtr() { return storage_.get() + tail_; }
    size_t freeSpace() const { return capacity_ - tail_; }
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
        if (empty() && capacity_ > keep) {
            storage_.reset();
            capacity_ = 0;
        }
    }

private:
    std::unique_ptr<uint8_t[]> storage_;
    size_t capacity_ = 0;
    size_t head_ = 0, tail_ = 0;
};

}  // namespace zelboard

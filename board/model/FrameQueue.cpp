/*
 * Passes frames from a filling thread to a showing one: buffer() gives an empty frame, push()
 * queues it in ready_, takeDue() hands it out, and recycle() returns it to free_ for the next
 * buffer(). One mutex guards all of this state. waitForRoom() sleeps on room_ until takeDue() or
 * advance() moves the clock or takes a frame, or stop() ends the wait. push() does not check
 * capacity itself, so the bound holds only if waitForRoom() is called first.
 */
#include "model/FrameQueue.h"

namespace zelboard {

std::unique_ptr<TimedFrame> FrameQueue::buffer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!free_.empty()) {
            std::unique_ptr<TimedFrame> frame = std::move(free_.back());
            free_.pop_back();
            return frame;
        }
    }
    return std::make_unique<TimedFrame>();
}

bool FrameQueue::waitForRoom() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs with the lock held, so it may drop frames itself. With capacity 3, ends
    // at 10, 20 and 30 and the clock at 20, two frames go and one stays, which leaves room.
    room_.wait(lock, [this] {
        while (!ready_.empty() && ready_.front()->until <= clock_) {
            dropLocked(ready_.front());
            ready_.pop_front();
        }
        return stopping_ || ready_.size() < capacity_;
    });
    return !stopping_;
}

void FrameQueue::dropLocked(std::unique_ptr<TimedFrame> &frame) {
    // Late when an instant asked for lay within it; otherwise none fell
    // in it (a clip faster than the signal, or nobody watching).
    if (askedWithinLocked(frame->from, frame->until)) ++lateDrops_;
    freeLocked(std::move(frame));
}

void FrameQueue::freeLocked(std::unique_ptr<TimedFrame> frame) {
    // The decoder's buffer goes back to it now rather than when the
    // frame is next filled.
    frame->decoded.reset();
    // Only the flags are cleared; from, until and position keep their old values, so whoever
    // refills the frame must set them.
    frame->hasPlanes = frame->hasPixels = false;
    free_.push_back(std::move(frame));
}

void FrameQueue::advance(ClipTime now) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (clock_ != kAlways && now <= clock_) return;
        clock_ = now;
    }
    room_.notify_one();
}

uint64_t FrameQueue::lateDrops() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lateDrops_;
}

void FrameQueue::push(std::unique_ptr<TimedFrame> frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.push_back(std::move(frame));
}

ClipTime FrameQueue::demand() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::max(asked_.empty() ? kAlways : asked_.back(), clock_);
}

bool FrameQueue::askedWithin(ClipTime from, ClipTime until) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return askedWithinLocked(from, until);
}

bool FrameQueue::askedWithinLocked(ClipTime from, ClipTime until) const {
    // Relies on asked_ being in ascending order. With 10 and 20 asked, [11, 20) finds 20 and gives
    // false, while [20, 30) gives true.
    auto first = std::lower_bound(asked_.begin(), asked_.end(), from);
    return first != asked_.end() && *first < until;
}

std::unique_ptr<TimedFrame> FrameQueue::takeDue(ClipTime now) {
    std::unique_ptr<TimedFrame> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ClipTime before = asked_.empty() ? kAlways : asked_.back();
        // For spans [0, 10), [10, 20), [20, 30) and now = 25, two frames are dropped and the third
        // returned. A front frame that begins later stays queued and the result is null.
        while (!ready_.empty() && ready_.front()->from <= now) {
            std::unique_ptr<TimedFrame> &front = ready_.front();
            if (front->until > now) {
                due = std::move(front);
                ready_.pop_front();
                break;
            }
            // Its span is over: dropped unshown.
            dropLocked(front);
            ready_.pop_front();
        }
        // Instants only move on; the same one asked again is kept once.
        clock_ = std::max(clock_, now);
        if (before == kAlways || now > before) {
            asked_.push_back(now);
            if (asked_.size() > kRemembered) asked_.pop_front();
        } else if (now < before) {
            asked_.assign(1, now);  // a clock that went back: start afresh
        }
    }
    room_.notify_one();
    return due;
}

void FrameQueue::recycle(std::unique_ptr<TimedFrame> frame) {
    if (!frame) return;
    std::lock_guard<std::mutex> lock(mutex_);
    freeLocked(std::move(frame));
}

bool FrameQueue::decided(ClipTime now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return true;
    // Looking at the last frame alone is enough as long as frames are pushed in time order.
    return !ready_.empty() && ready_.back()->until > now;
}

void FrameQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so that a waiter cannot miss it between testing the predicate and
        // falling asleep.
        stopping_ = true;
    }
    room_.notify_all();
}

void FrameQueue::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
}

bool FrameQueue::finished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
}

size_t FrameQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ready_.size();
}

}  // namespace zelboard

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
    room_.wait(lock, [this] { return stopping_ || ready_.size() < capacity_; });
    return !stopping_;
}

void FrameQueue::push(std::unique_ptr<TimedFrame> frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.push_back(std::move(frame));
}

void FrameQueue::demand(ClipTime *previous, ClipTime *latest) const {
    std::lock_guard<std::mutex> lock(mutex_);
    *previous = askedBefore_;
    *latest = asked_;
}

std::unique_ptr<TimedFrame> FrameQueue::takeDue(ClipTime now, uint64_t *passedOver) {
    std::unique_ptr<TimedFrame> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ClipTime before = asked_;
        if (now != asked_) {
            askedBefore_ = asked_;
            asked_ = now;
        }
        while (!ready_.empty() && ready_.front()->from <= now) {
            std::unique_ptr<TimedFrame> &front = ready_.front();
            if (front->until > now) {
                due = std::move(front);
                ready_.pop_front();
                break;
            }
            // Its span is over.  Dropped unshown: late, when the instant
            // asked for before lay within it; otherwise no instant fell
            // in it (a clip faster than the signal).
            if (passedOver && before != kAlways && front->from <= before && before < front->until)
                ++*passedOver;
            free_.push_back(std::move(front));
            ready_.pop_front();
        }
    }
    room_.notify_one();
    return due;
}

void FrameQueue::recycle(std::unique_ptr<TimedFrame> frame) {
    if (!frame) return;
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(frame));
}

bool FrameQueue::decided(ClipTime now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return true;
    return !ready_.empty() && ready_.back()->until > now;
}

void FrameQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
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

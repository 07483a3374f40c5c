// The hand-over of decoded pictures from a decoding thread to the reactor:
// a small bounded queue of frames, each with the span of clip time in
// which it is the one to show, and a pool of frame buffers that go round
// between the two threads so that no picture is allocated per frame.
//
// The decoding thread waits for room; the reactor never waits: it takes
// what is due and leaves the rest.  The lock is held only to move
// pointers.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "model/Frame.h"
#include "model/PictureConverter.h"

namespace zelboard {

// Clip time in nanoseconds, counted from the signal's frame 0.
using ClipTime = int64_t;
constexpr ClipTime kNever = std::numeric_limits<ClipTime>::max();
constexpr ClipTime kAlways = std::numeric_limits<ClipTime>::min();

// A decoded picture, with what has been made of it so far: the planes of
// the board's frame, or the screen pixels of the neutral colour settings
// (each of the whole frame, the visible lines filled), or both.
struct TimedFrame {
    DecodedPicture decoded;
    VideoFrame picture;
    std::vector<uint32_t> pixels;
    bool hasPlanes = false, hasPixels = false;
    // The frame is the one nearest in time to every instant in
    // [from, until).
    ClipTime from = kAlways, until = kNever;
    ClipTime position = 0;  // its time within the file
};

class FrameQueue {
public:
    explicit FrameQueue(size_t capacity) : capacity_(capacity) {}

    // Decoding side.  A buffer to fill (recycled when one is free, holding
    // nothing yet).
    std::unique_ptr<TimedFrame> buffer();
    // Waits until the queue has room or stop() was called; false after
    // stop().  Frames whose span the clock has passed make room.
    bool waitForRoom();
    void push(std::unique_ptr<TimedFrame> frame);
    // The latest instant the reactor asked for or the clock reached
    // (kAlways before either).
    ClipTime demand() const;
    // The reactor asked for an instant in [from, until) (of its last
    // kRemembered): a frame of that span that was not there then was late.
    bool askedWithin(ClipTime from, ClipTime until) const;

    // Reactor side.  Records `now` as asked for, drops the frames whose
    // span has ended by then and hands over the newest one whose span
    // has begun, if any.
    std::unique_ptr<TimedFrame> takeDue(ClipTime now);
    // The clip's time has reached `now` while nobody asked for a frame
    // (nobody watches the input): the decoder keeps up with it.
    void advance(ClipTime now);
    // Frames dropped unshown although asked for (late); the others fell
    // between two instants asked for, or nobody watched.
    uint64_t lateDrops() const;
    // A frame that is no longer shown goes back to the free buffers; its
    // decoded picture is let go.
    void recycle(std::unique_ptr<TimedFrame> frame);
    // The queue holds a frame whose span ends after `now`, so the frame
    // for `now` is there to take (or nothing more will come: finish()).
    bool decided(ClipTime now) const;

    // Ends waiting for good.
    void stop();
    // Nothing more will be pushed.
    void finish();
    bool finished() const;
    size_t size() const;

private:
    const size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::deque<std::unique_ptr<TimedFrame>> ready_;
    std::vector<std::unique_ptr<TimedFrame>> free_;
    bool askedWithinLocked(ClipTime from, ClipTime until) const;
    void dropLocked(std::unique_ptr<TimedFrame> &frame);
    void freeLocked(std::unique_ptr<TimedFrame> frame);
    static constexpr size_t kRemembered = 64;
    std::deque<ClipTime> asked_;  // oldest first
    ClipTime clock_ = kAlways;
    uint64_t lateDrops_ = 0;
    bool stopping_ = false, finished_ = false;
};

}  // namespace zelboard

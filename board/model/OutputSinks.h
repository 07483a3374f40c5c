// Where the board's video output goes: a YUV4MPEG2 file or stream
// (--output FILE.y4m) and a monitor window on the upstream display
// (--output-window).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "model/BoardDescription.h"
#include "model/Frame.h"
#include "xconn/Upstream.h"

namespace zelboard {

class Services;

class OutputSink {
public:
    virtual ~OutputSink() = default;
    virtual std::string describe() const = 0;
    // One output frame of the signal's full size, blanking included.
    // `repeat`: the same picture as the frame before, which a sink may
    // send again as it sent it then.
    virtual void frame(const RgbImage &picture, const SignalDescription &signal, bool repeat) = 0;
    // Frames the sink let go because its destination did not take them.
    virtual uint64_t framesDropped() const { return 0; }
};

// 4:2:0 YUV4MPEG2, BT.601 studio range (XCOLORRANGE=LIMITED), chroma
// sited between the pixels (C420jpeg), square pixels, progressive (both
// fields of a frame are read from the screen at one moment).  The stream's size and rate are those of
// the first frame, a size rounded up to even with black lines or columns
// below or to the right; later frames of another size are scaled to the
// first one's.
//
// The sink never waits for its reader.  The descriptor is non-blocking (a
// pipe is enlarged to the largest size the system allows); the sink writes
// what the descriptor takes and keeps the rest in a queue of at most
// kY4mQueuedFrames whole frames, which it goes on writing whenever the
// descriptor can take more (watched for that on `services`; without them,
// only at the next frame).  A frame that finds the queue full is dropped
// (and counted): the reader is that far behind.  The stream header is
// never dropped, and a frame once started is finished before any other
// byte, so the stream stays parseable.  After a write error other than
// "would block" (the reader is gone) nothing more is written.
constexpr size_t kY4mQueuedFrames = 3;
std::unique_ptr<OutputSink> makeY4mSink(const std::string &path, std::string *error,
                                        Services *services = nullptr);

// A top-level window of the output frame's size on the upstream display.
std::unique_ptr<OutputSink> makeWindowSink(Upstream &upstream);

}  // namespace zelboard

// The board's video output: a screen region of the upstream root window,
// read at the output signal's frame rate, scaled into the output frame
// (whose y counts the blanking lines) and handed to the sinks.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Extension.h"
#include "core/Task.h"
#include "model/DrawableState.h"
#include "model/OutputSinks.h"
#include "model/Scaler.h"

namespace zelboard {

class VideoOutput {
public:
    VideoOutput(Services &services, Upstream *upstream);
    ~VideoOutput();

    void addSink(std::unique_ptr<OutputSink> sink) { sinks_.push_back(std::move(sink)); }

    // The signal the output carries; null switches the output off.
    void select(const ChannelSelection &selection, const SignalDescription *signal);
    // Starts (or moves) the scaled output; `drawable` is the request's.
    void start(uint32_t drawable, uint32_t client, Rect screen, Rect frame);
    void stop();
    // The timer calls it at the frame rate.  Each frame period that has
    // begun since the start gets exactly one frame, so that the stream
    // keeps the signal's rate: a period normally reads the screen region
    // and sends it once it has come; a period that finds a read still on
    // its way (or that the board missed, busy elsewhere) repeats the last
    // frame sent.
    void sendFrame();

    bool running() const { return timer_ != 0; }
    uint32_t drawable() const { return drawable_; }
    uint32_t client() const { return client_; }
    const ChannelSelection &selection() const { return selection_; }
    const Rect &screen() const { return screen_; }
    const Rect &frame() const { return frame_; }
    uint64_t framesSent() const { return framesSent_; }
    uint64_t framesDropped() const { return framesDropped_; }
    uint64_t framesRepeated() const { return framesRepeated_; }
    const SignalDescription *signal() const { return signal_ ? &*signal_ : nullptr; }
    std::vector<std::string> sinkNames() const;
    std::vector<uint64_t> sinkFramesDropped() const;

private:
    Services &services_;
    Upstream *upstream_;
    std::vector<std::unique_ptr<OutputSink>> sinks_;
    ChannelSelection selection_;
    std::optional<SignalDescription> signal_;
    Rect screen_, frame_;
    uint32_t drawable_ = 0, client_ = 0;
    Services::TimerId timer_ = 0;
    uint64_t framesSent_ = 0, framesDropped_ = 0, framesRepeated_ = 0;
    bool capturing_ = false;
    // Frame periods since start() that have had (or are having) their
    // frame, counted from startedAt_.
    Services::Clock::time_point startedAt_;
    uint64_t periodsServed_ = 0;
    uint64_t periodsBegun(Services::Clock::time_point now) const;
    void repeatLastFrame();
    // Cleared when the output goes, so that a read still on its way finds
    // nobody to hand its frame to.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Task<void> capture(std::shared_ptr<bool> alive);
    RgbImage picture_;
    // The screen region is read into this between frames (through shared
    // memory when the server offers it); a read holds it while it runs.
    std::unique_ptr<ImageBuffer> regionBuffer_;
    // What the last picture was made of: the region's pixels and where
    // they went.
    std::vector<uint32_t> lastRegion_;
    std::array<int, 8> lastLayout_{};
    // On the reactor thread alone: a frame period is long beside the
    // scale, and waking the row-band helpers for it costs more than it
    // does.
    Scaler scaler_{false};
};

}  // namespace zelboard

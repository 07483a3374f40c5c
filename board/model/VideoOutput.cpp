#include "model/VideoOutput.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

namespace zelboard {

VideoOutput::VideoOutput(Services &services, Upstream *upstream)
    : services_(services), upstream_(upstream) {}

VideoOutput::~VideoOutput() {
    *alive_ = false;
    stop();
}

void VideoOutput::select(const ChannelSelection &selection, const SignalDescription *signal) {
    selection_ = selection;
    if (signal)
        signal_ = *signal;
    else
        signal_.reset();
    if (!signal_) stop();
    if (running()) {
        // The frame rate may have changed.
        Rect screen = screen_, frame = frame_;
        uint32_t drawable = drawable_, client = client_;
        stop();
        start(drawable, client, screen, frame);
    }
}

void VideoOutput::start(uint32_t drawable, uint32_t client, Rect screen, Rect frame) {
    stop();
    drawable_ = drawable;
    client_ = client;
    screen_ = screen;
    frame_ = frame;
    if (!signal_ || !upstream_) return;
    startedAt_ = services_.now();
    periodsServed_ = 0;
    auto period = std::chrono::nanoseconds(1000000000ull * signal_->rateDenominator /
                                           signal_->rateNumerator);
    timer_ = services_.addTimer(std::chrono::nanoseconds(0), period, [this] { sendFrame(); });
}

void VideoOutput::stop() {
    if (timer_) services_.cancelTimer(timer_);
    timer_ = 0;
}

// Periods counted exactly from the rate (the timer's period is rounded to
// nanoseconds); a tick that comes a little early still opens its period.
uint64_t VideoOutput::periodsBegun(Services::Clock::time_point now) const {
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - startedAt_).count();
    if (elapsed < 0) elapsed = 0;
    uint64_t num = signal_->rateNumerator, den = signal_->rateDenominator;
    uint64_t halfPeriod = 500000000ull * den / num;
    return (static_cast<uint64_t>(elapsed) + halfPeriod) * num / (1000000000ull * den) + 1;
}

void VideoOutput::sendFrame() {
    if (!signal_ || !upstream_ || !upstream_->alive()) return;
    uint64_t begun = periodsBegun(services_.now());
    if (begun <= periodsServed_) return;
    // A stall of the whole board is made up for by at most one second of
    // repeated frames.
    uint64_t owed = std::min<uint64_t>(begun - periodsServed_,
                                       signal_->rateNumerator / signal_->rateDenominator + 1);
    periodsServed_ = begun;
    if (!capturing_) --owed;  // the last period owed reads the screen
    for (uint64_t i = 0; i < owed; ++i) repeatLastFrame();
    if (capturing_) return;
    capturing_ = true;
    launch(capture(alive_));
}

void VideoOutput::repeatLastFrame() {
    if (picture_.width != static_cast<int>(signal_->width) ||
        picture_.height != static_cast<int>(signal_->height)) {
        ++framesDropped_;  // nothing of this signal sent yet
        return;
    }
    for (auto &sink : sinks_) sink->frame(picture_, *signal_, true);
    ++framesSent_;
    ++framesRepeated_;
}

Task<void> VideoOutput::capture(std::shared_ptr<bool> alive) {
    int fw = static_cast<int>(signal_->width), fh = static_cast<int>(signal_->height);
    // The screen region, cut to the screen; the frame region, cut to the
    // frame.
    Rect s = screen_;
    int sx0 = std::max(0, s.x), sy0 = std::max(0, s.y);
    int sx1 = std::min(upstream_->screenWidth(), s.x + s.w);
    int sy1 = std::min(upstream_->screenHeight(), s.y + s.h);
    Rect d = frame_;
    int dx0 = std::max(0, d.x), dy0 = std::max(0, d.y);
    int dx1 = std::min(fw, d.x + d.w), dy1 = std::min(fh, d.y + d.h);
    bool visible = sx1 > sx0 && sy1 > sy0 && dx1 > dx0 && dy1 > dy0;
    const int sw = sx1 - sx0, sh = sy1 - sy0;
    // The buffer belongs to this read until it is done, even if the output
    // goes meanwhile: the server may be writing into it.
    std::unique_ptr<ImageBuffer> region = std::move(regionBuffer_);
    DrawableInfo root;
    root.isWindow = true;
    root.depth = upstream_->rootDepth();
    upstream_->layoutOfDepth(root.depth, &root);
    if (visible && (!region || !region->usable() || region->width() != sw ||
                    region->height() != sh))
        region = upstream_->createBuffer(sw, sh, root.depth);
    std::vector<uint32_t> captured;
    const uint32_t *pixels = nullptr;
    bool got = false;
    if (visible && region) {
        got = co_await upstream_->readImage(*upstream_, upstream_->rootWindow(), root, sx0, sy0,
                                            sw, sh, *region);
        pixels = region->pixels();
    } else if (visible) {
        got = co_await upstream_->getImage(*upstream_, upstream_->rootWindow(), sx0, sy0, sw,
                                           sh, captured);
        pixels = captured.data();
    }
    if (!*alive) co_return;
    regionBuffer_ = std::move(region);
    capturing_ = false;
    if (!signal_ || !running()) co_return;  // switched off meanwhile
    fw = static_cast<int>(signal_->width);
    fh = static_cast<int>(signal_->height);
    dx1 = std::min(fw, dx1);
    dy1 = std::min(fh, dy1);
    // A region that has not changed since the last frame, put the same way,
    // gives the same picture: it is neither scaled nor converted again.
    const size_t regionPixels = got ? static_cast<size_t>(sw) * sh : 0;
    const std::array<int, 8> layout = {sw, sh, dx0, dy0, dx1, dy1, fw, fh};
    const bool same = got && layout == lastLayout_ && picture_.width == fw &&
                      picture_.height == fh && lastRegion_.size() == regionPixels &&
                      std::memcmp(lastRegion_.data(), pixels, regionPixels * 4) == 0;
    if (!same) {
        // Around the scaled region the frame is black: it still is from the
        // last frame when the region went to the same place in a frame of
        // the same size.
        const bool blackAround = layout == lastLayout_ && picture_.width == fw &&
                                 picture_.height == fh;
        lastLayout_ = layout;
        if (got) lastRegion_.assign(pixels, pixels + regionPixels);
        else lastRegion_.clear();
        picture_.width = fw;
        picture_.height = fh;
        if (!got || !blackAround) picture_.pixels.assign(static_cast<size_t>(fw) * fh, 0);
        if (got && dx1 > dx0 && dy1 > dy0)
            scaler_.scale(pixels, sw, sh, sw,
                          picture_.pixels.data() + static_cast<size_t>(dy0) * fw + dx0,
                          dx1 - dx0, dy1 - dy0, fw);
    }
    for (auto &sink : sinks_) sink->frame(picture_, *signal_, same);
    ++framesSent_;
}

std::vector<uint64_t> VideoOutput::sinkFramesDropped() const {
    std::vector<uint64_t> dropped;
    for (auto &sink : sinks_) dropped.push_back(sink->framesDropped());
    return dropped;
}

std::vector<std::string> VideoOutput::sinkNames() const {
    std::vector<std::string> names;
    for (auto &sink : sinks_) names.push_back(sink->describe());
    return names;
}

}  // namespace zelboard

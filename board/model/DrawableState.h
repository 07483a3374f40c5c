// What the board keeps per drawable: the video it shows there, and what
// clients recorded about it (tags, commands, parameter strings, and the
// settings of the requests the board only records).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Extension.h"
#include "model/Frame.h"
#include "model/Upstream.h"

namespace zelboard {

struct ChannelSelection {
    int channel = 0, standard = 0, format = 0, type = 0;
    bool made = false;  // false until a client selects
};

enum class VideoMode { Off, Live, Still, SqueezeLive, SqueezeStill, FlipLive, ScaleLive };

const char *videoModeName(VideoMode mode);
inline bool isLive(VideoMode m) {
    return m == VideoMode::Live || m == VideoMode::SqueezeLive || m == VideoMode::FlipLive ||
           m == VideoMode::ScaleLive;
}
// Squeezed modes scale the source rectangle into the destination; the
// others copy 1:1 a source of the destination's size.
inline bool isScaled(VideoMode m) {
    return m == VideoMode::SqueezeLive || m == VideoMode::SqueezeStill || m == VideoMode::ScaleLive;
}

struct DrawableState {
    uint32_t id = 0;
    // The client whose state this is: the one that started its video, or
    // the first to name the drawable.  It goes when that client goes.
    uint32_t client = 0;
    bool described = false;
    DrawableInfo info;

    // Video.
    VideoMode mode = VideoMode::Off;
    ChannelSelection input;
    Rect source, destination;
    uint64_t framesPainted = 0;
    uint64_t lastFrameNumber = 0;
    uint64_t framesDropped = 0;  // due while the one before was still in flight
    bool live = false;           // painted at every tick of its signal's clock
    bool inFlight = false;       // puts sent, the server not yet past them
    bool paintWhenLanded = false;  // a frame fell due while one was in flight
    std::unique_ptr<ImageBuffer> buffer;
    // What the buffer holds: the frame and the layout it was painted with,
    // so that the next frame only repaints the lines that changed.
    uint64_t paintedFrameId = 0;
    std::vector<int> paintedLayout;
    bool paintable = true;  // false for layouts the painter does not handle
    int xdir = 1, ydir = 1;  // mirroring: a negative direction mirrors that axis
    bool zoomed = false;
    Rect zoom;                // magnified part of the destination
    int panX = 0, panY = 0;   // where the magnified part starts

    // Recorded.
    std::vector<int32_t> tags;
    std::vector<std::vector<int16_t>> commands;
    std::string parameterString;  // last string, without its NUL
    bool hasParameterString = false;
    int priority = 0, frameMode = 0, frameStart = 0, ditherLuma = 0, ditherChroma = 0;
    int debug = 0, videoSets = 0;
    std::vector<Rect> imageLoads;
    uint32_t lastImageAddress = 0;
};

}  // namespace zelboard

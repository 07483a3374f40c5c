// What the board keeps per drawable: the video it shows there, and what
// clients recorded about it (tags, commands, parameter strings, and the
// settings of the requests the board only records).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/Extension.h"
#include "model/Frame.h"
#include "xconn/Upstream.h"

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

// What clients sent about a drawable, newest last: only the last few are
// kept (for the status), each with the client that sent it, so that a
// client's records go with it, whichever window they are about.
template <typename T>
class History {
public:
    static constexpr size_t kKept = 16;
    struct Entry {
        uint32_t client;
        T value;
    };
    void add(uint32_t client, T value) {
        if (entries_.size() == kKept) entries_.pop_front();
        entries_.push_back({client, std::move(value)});
    }
    void forget(uint32_t client) {
        std::erase_if(entries_, [client](const Entry &e) { return e.client == client; });
    }
    std::vector<T> values() const {
        std::vector<T> out;
        for (const Entry &e : entries_) out.push_back(e.value);
        return out;
    }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    std::deque<Entry> entries_;
};

struct DrawableState {
    uint32_t id = 0;
    // The client whose video the drawable shows: the last to start one,
    // or the first to name the drawable.  Its video stops when it goes.
    uint32_t client = 0;
    // Every client that named the drawable and is still there: the state
    // goes when the last of them goes.
    std::vector<uint32_t> users;
    bool described = false;
    DrawableInfo info;

    // Video.
    VideoMode mode = VideoMode::Off;
    ChannelSelection input;
    Rect source, destination;
    uint64_t framesPainted = 0;
    uint64_t framesSent = 0;  // live frames whose new pixels went to the server
    uint64_t lastFrameNumber = 0;
    uint64_t framesDropped = 0;  // due while the most were still in flight
    bool live = false;           // painted at every tick of its signal's clock
    int framesInFlight = 0;      // frames sent, the server not yet past them
    bool paintWhenLanded = false;  // a frame fell due while the most were in flight
    // What the puts come from, and a second buffer that changes places
    // with it when the server still reads it.  Each put is of pixels just
    // composed, so what else a buffer holds does not matter.
    std::unique_ptr<ImageBuffer> buffer, spare;
    // What the window shows: the frame and the layout it was painted
    // with, so that the next frame only repaints the lines that changed.
    uint64_t paintedFrameId = 0;
    std::vector<int> paintedLayout;
    bool paintable = true;  // false for layouts the painter does not handle
    // Where the puts go when not into `id` itself (a layer of a composed
    // window paints its window), and the GC they go through (0: the
    // board's plain one; a composed window's clips them to a mask).
    uint32_t putDrawable = 0;
    uint32_t putGc = 0;
    int xdir = 1, ydir = 1;  // mirroring: a negative direction mirrors that axis
    bool zoomed = false;
    Rect zoom;                // magnified part of the destination
    int panX = 0, panY = 0;   // where the magnified part starts

    // Recorded.
    History<int32_t> tags;
    History<std::vector<int16_t>> commands;
    std::string parameterString;  // last string, without its NUL
    bool hasParameterString = false;
    uint32_t parameterStringClient = 0;  // who sent it
    int priority = 0, frameMode = 0, frameStart = 0, ditherLuma = 0, ditherChroma = 0;
    int debug = 0, videoSets = 0;
    History<Rect> imageLoads;
    uint32_t lastImageAddress = 0;

    // Forgets what `client` sent about the drawable.
    void forgetRecords(uint32_t client) {
        tags.forget(client);
        commands.forget(client);
        imageLoads.forget(client);
        if (hasParameterString && parameterStringClient == client) {
            hasParameterString = false;
            parameterString.clear();
        }
    }
};

}  // namespace zelboard

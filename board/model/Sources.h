// What a source connected to an input shows: synthetic generators that
// move, or a still picture.  A source renders the whole frame of the
// signal it is asked for, vertical blanking lines included; the visible
// picture starts at line `blank`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "model/BoardDescription.h"
#include "model/ColourProcessing.h"
#include "model/Frame.h"

namespace zelboard {

class Source {
public:
    virtual ~Source() = default;
    virtual const char *kind() const = 0;
    // Renders frame `number` for `signal` into `frame` (resized as needed).
    virtual void render(uint64_t number, const SignalDescription &signal, VideoFrame &frame) = 0;
    // What the source knows of the lines of its last frame that may
    // differ from its frame before (same signal): Unknown, Everywhere (all
    // of them change, comparing is wasted) or Lines, the line ranges
    // [first, end) put in *lines, the other lines being the same.
    enum class Motion { Unknown, Everywhere, Lines };
    virtual Motion motion(std::vector<std::pair<int, int>> *lines) const {
        (void)lines;
        return Motion::Unknown;
    }
    // A source whose whole picture changes every frame may write the
    // screen pixels of frame `number` itself, `colour` applied, into `rgb`
    // (width x height pixels, the same as converting the planes render()
    // makes): making the planes and converting them is then one pass
    // instead of two.  `frame` is the source's to use.  False when it does
    // not do this; render() is used.
    virtual bool renderPixels(uint64_t number, const SignalDescription &signal, VideoFrame &frame,
                              const ColourProcessor &colour, uint32_t *rgb) {
        (void)number, (void)signal, (void)frame, (void)colour, (void)rgb;
        return false;
    }
    // False once the source has nothing more to deliver (a clip played
    // to its end): the input has lost sync.
    virtual bool signalPresent() const { return true; }
    // The source goes on an input while the board runs, at frame `number`
    // of the input's signal: a clip shows its first picture from there.
    virtual void startAt(uint64_t number) { (void)number; }
    // What the status shows of the source besides its kind.
    virtual void describe(nlohmann::json &out) const { (void)out; }
};

// What a source that plays a file needs to know of the input it is on.
struct SourceContext {
    SignalDescription signal;   // the signal it delivers (the input's wiring)
    bool loop = true;    // a clip starts again at its end
    // The number of the signal's frame that is due now; empty: the frame
    // last rendered stands for now.
    std::function<uint64_t()> frameNow;
};

// "bars", "zoneplate", "gradient", "none", the path of a PPM or JPEG file
// (a still picture), of a video file, or of an image sequence
// ("frames/%04d.png"), a capture device ("v4l2:/dev/video0",
// "lavfi:GRAPH") or a network stream ("udp://127.0.0.1:5000").  Null and *error for an unknown pattern or a file
// that cannot be read.
std::unique_ptr<Source> makeSource(const std::string &pattern, const SourceContext &context,
                                   std::string *error);
// The same on a 640 x 525 NTSC signal, looping.
std::unique_ptr<Source> makeSource(const std::string &pattern, std::string *error);

// Fills the vertical blanking lines of a frame: black, with one data line
// carrying a clock run-in and the frame number in binary.
void renderBlanking(uint64_t number, const SignalDescription &signal, VideoFrame &frame);

// Draws `value` in decimal, `digits` wide, with its top-left corner at
// (x, y) of the frame: white 5x7 glyphs scaled by `scale` on black.
void burnCounter(VideoFrame &frame, int x, int y, int scale, uint64_t value, int digits);

}  // namespace zelboard

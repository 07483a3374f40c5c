// What a source connected to an input shows: synthetic generators that
// move, or a still picture.  A source renders the whole frame of the
// signal it is asked for, vertical blanking lines included; the visible
// picture starts at line `blank`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/BoardDescription.h"
#include "model/Frame.h"

namespace zelboard {

class Source {
public:
    virtual ~Source() = default;
    virtual const char *kind() const = 0;
    // Renders frame `number` for `signal` into `frame` (resized as needed).
    virtual void render(uint64_t number, const SignalSpec &signal, VideoFrame &frame) = 0;
    // What the source knows of the lines of its last frame that may
    // differ from its frame before (same signal): Unknown, Everywhere (all
    // of them change, comparing is wasted) or Lines, the line ranges
    // [first, end) put in *lines, the other lines being the same.
    enum class Motion { Unknown, Everywhere, Lines };
    virtual Motion motion(std::vector<std::pair<int, int>> *lines) const {
        (void)lines;
        return Motion::Unknown;
    }
};

// "bars", "zoneplate", "gradient", or the path of a PPM or JPEG file.
// Null and *error for an unknown pattern or an unreadable file.
std::unique_ptr<Source> makeSource(const std::string &pattern, std::string *error);

// Draws `value` in decimal, `digits` wide, with its top-left corner at
// (x, y) of the frame: white 5x7 glyphs scaled by `scale` on black.
void burnCounter(VideoFrame &frame, int x, int y, int scale, uint64_t value, int digits);

}  // namespace zelboard

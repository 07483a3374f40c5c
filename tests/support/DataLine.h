// The frame number the board burns into the vertical blanking interval of
// every frame: on line blank/2, a clock run-in over the first quarter of
// the line (4 white, 4 black pixels), then 32 bits, most significant
// first, each (width * 3/4) / 32 pixels wide, white for 1.  A live window
// that shows its frame from the top-left corner shows this line.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace zeltest {

// The number in one line of pixels (0xRRGGBB) across the frame's width;
// nothing when the line is not a data line.
inline std::optional<uint32_t> decodeFrameNumber(const std::vector<uint32_t> &row, int width) {
    auto white = [&](int x) { return ((row[size_t(x)] >> 8) & 255) > 128; };
    if (width < 16 || int(row.size()) < width || !white(1) || white(5) || !white(9) || white(13))
        return std::nullopt;
    int bitWidth = std::max(1, (width * 3 / 4) / 32);
    uint32_t number = 0;
    for (int bit = 0; bit < 32; ++bit)
        number = number << 1 | (white(width / 4 + bit * bitWidth + bitWidth / 2) ? 1u : 0u);
    return number;
}

// Reads the data line of window w, which shows a frame of the given width
// and blanking from its top-left corner; nothing when it shows none.
inline std::optional<uint32_t> readFrameNumber(Display *dpy, Window w, int width, int blank) {
    XImage *image = XGetImage(dpy, w, 0, blank / 2, unsigned(width), 1, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    std::vector<uint32_t> row(static_cast<size_t>(width));
    for (int x = 0; x < width; ++x) row[size_t(x)] = uint32_t(XGetPixel(image, x, 0)) & 0xffffff;
    XDestroyImage(image);
    return decodeFrameNumber(row, width);
}

}  // namespace zeltest

// What the JPEG engine needs of the upstream server: reading a drawable's
// pixels and painting into it.  The board implements it over its upstream
// connection; tests over pictures in memory.
#pragma once

#include <cstdint>
#include <vector>

#include "model/Frame.h"
#include "model/Upstream.h"

namespace zelboard::jpeg {

class PixelAccess {
public:
    virtual ~PixelAccess() = default;
    // Depth, size and pixel layout; false when the drawable is gone.
    virtual bool describe(uint32_t drawable, DrawableInfo *info) = 0;
    // (x, y, w, h), inside the drawable, as 0x00RRGGBB; false on error.
    virtual bool read(uint32_t drawable, int x, int y, int w, int h,
                      std::vector<uint32_t> &rgb) = 0;
    // Paints the picture with its top-left corner at (x, y) and waits
    // until the server has done it; false on error.
    virtual bool paint(uint32_t drawable, int x, int y, const RgbImage &picture) = 0;
};

}  // namespace zelboard::jpeg

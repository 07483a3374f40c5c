// What the JPEG engine needs of the upstream server: reading a drawable's
// pixels and painting into it.  The board implements it over its upstream
// connection; tests over pictures in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/Task.h"
#include "model/Frame.h"
#include "model/Upstream.h"

namespace zelboard::jpeg {

// Each operation may wait for the server: it is a coroutine, resumed when
// the answer has come.  `client` is the client whose request it serves.
class PixelAccess {
public:
    virtual ~PixelAccess() = default;
    // Depth, size and pixel layout; nothing when the drawable is gone.
    virtual Task<std::optional<DrawableInfo>> describe(uint32_t client, uint32_t drawable) = 0;
    // (x, y, w, h), inside the drawable, as 0x00RRGGBB; false on error.
    virtual Task<bool> read(uint32_t client, uint32_t drawable, int x, int y, int w, int h,
                            std::vector<uint32_t> &rgb) = 0;
    // Paints the picture with its top-left corner at (x, y); true once
    // the server has done it, false on error.
    virtual Task<bool> paint(uint32_t client, uint32_t drawable, int x, int y,
                             const RgbImage &picture) = 0;
};

}  // namespace zelboard::jpeg

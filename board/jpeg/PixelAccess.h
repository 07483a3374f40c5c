// What the JPEG engine needs of the upstream server: reading a drawable's
// pixels and painting into it.  The board implements it over its upstream
// connection; tests over pictures in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/Task.h"
#include "model/Frame.h"
#include "xconn/Upstream.h"

namespace zelboard::jpeg {

// Pixels the engine reads or fills: rows of `stride` 32-bit pixels,
// 0x00RRGGBB (the top byte is not looked at).  Where they live is the
// implementation's: the board's are the buffers it hands to the server,
// so that a decoded picture is put, and a read one coded, where it lies.
class Canvas {
public:
    virtual ~Canvas() = default;
    uint32_t *pixels = nullptr;
    int width = 0, height = 0, stride = 0;
    uint32_t *row(int y) { return pixels + size_t(y) * size_t(stride); }
};

// A canvas in memory of its own.
class MemoryCanvas : public Canvas {
public:
    MemoryCanvas(int w, int h) : memory_(size_t(w) * size_t(h))
    {
        pixels = memory_.data();
        width = stride = w;
        height = h;
    }

private:
    std::vector<uint32_t> memory_;
};

// Each operation that may wait for the server is a coroutine, resumed when
// the answer has come.  `client` is the client whose request it serves.
class PixelAccess {
public:
    virtual ~PixelAccess() = default;
    // Depth, size and pixel layout; nothing when the drawable is gone.
    virtual Task<std::optional<DrawableInfo>> describe(uint32_t client, uint32_t drawable) = 0;
    // The layout when it is known without asking the server; nothing
    // otherwise.  A hint only: describe() still decides.
    virtual std::optional<DrawableInfo> known(uint32_t /*drawable*/) { return std::nullopt; }
    // A w x h canvas to fill and paint into a drawable of that layout;
    // null when none can be had.
    virtual std::unique_ptr<Canvas> canvas(const DrawableInfo &info, int w, int h) = 0;
    // (x, y, w, h), inside the drawable, as a w x h canvas; null on error.
    virtual Task<std::unique_ptr<Canvas>> read(uint32_t client, uint32_t drawable,
                                               const DrawableInfo &info, int x, int y, int w,
                                               int h) = 0;
    // Paints the part `from` of the canvas with its top-left corner at
    // (x, y); true once the server has done it, false on error.
    virtual Task<bool> paint(uint32_t client, uint32_t drawable, const DrawableInfo &info,
                             std::unique_ptr<Canvas> canvas, Rect from, int x, int y) = 0;
    // The same, but true as soon as the put is in order with the client's
    // later requests, which need not wait for the server then; should the
    // server refuse it after that, `onRefused` is called, at the put's
    // place in the client's stream.  Unless an implementation can do
    // better, it is paint().
    virtual Task<bool> paintInOrder(uint32_t client, uint32_t drawable, const DrawableInfo &info,
                                    std::unique_ptr<Canvas> canvas, Rect from, int x, int y,
                                    std::function<void()> onRefused)
    {
        (void)onRefused;
        co_return co_await paint(client, drawable, info, std::move(canvas), from, x, y);
    }
};

}  // namespace zelboard::jpeg

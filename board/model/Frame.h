// Pictures as the board handles them: video frames in YCbCr 4:4:4 (one
// byte per sample, planes one after the other) and pixels ready for the
// screen as 0x00RRGGBB words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelboard {

struct VideoFrame {
    int width = 0;
    int height = 0;  // all lines, vertical blanking included
    std::vector<uint8_t> y, cb, cr;

    // A frame of a new size starts black; one of the same size keeps its
    // pixels (sources draw over them).
    void resize(int w, int h) {
        if (w == width && h == height && y.size() == static_cast<size_t>(w) * h) return;
        width = w;
        height = h;
        size_t n = static_cast<size_t>(w) * h;
        y.assign(n, 16);
        cb.assign(n, 128);
        cr.assign(n, 128);
    }
};

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;  // 0x00RRGGBB, rows of `width`
};

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
};

}  // namespace zelboard

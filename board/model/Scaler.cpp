#include "model/Scaler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "model/RowBands.h"
#include "model/WidestVectors.h"

namespace zelboard {
namespace {
constexpr int kOne = 256;  // the sum of each pixel's weights
// The least output pixels of a band of the horizontal pass: at some 0.2 ns
// a pixel, a band of fewer costs a helper more to take up (waking, its
// caches) than it saves.
constexpr int kColumnBandPixels = 1 << 19;
}  // namespace

void Scaler::Axis::prepare(int source, int destination) {
    if (from == source && to == destination) return;
    from = source;
    to = destination;
    first.assign(destination, 0);
    count.assign(destination, 0);
    offset.assign(destination, 0);
    weights.clear();
    const double ratio = static_cast<double>(source) / destination;
    std::vector<double> w;
    for (int i = 0; i < destination; ++i) {
        w.clear();
        int start;
        if (destination <= source) {
            double lo = i * ratio, hi = (i + 1) * ratio;
            start = static_cast<int>(std::floor(lo));
            for (int s = start; s < hi && s < source; ++s)
                w.push_back(std::min<double>(s + 1, hi) - std::max<double>(s, lo));
        } else {
            double centre = (i + 0.5) * ratio - 0.5;
            start = static_cast<int>(std::floor(centre));
            double frac = centre - start;
            if (start < 0) {
                start = 0;
                frac = 0;
            }
            if (start >= source - 1) {
                start = source - 1;
                frac = 0;
            }
            w.push_back(1 - frac);
            if (frac > 0) w.push_back(frac);
        }
        double sum = 0;
        for (double v : w) sum += v;
        first[i] = start;
        count[i] = static_cast<int>(w.size());
        offset[i] = static_cast<int>(weights.size());
        int given = 0;
        for (size_t k = 0; k < w.size(); ++k) {
            int q = k + 1 == w.size() ? kOne - given
                                      : static_cast<int>(std::lround(w[k] / sum * kOne));
            given += q;
            weights.push_back(static_cast<uint16_t>(q));
        }
    }
    taps = *std::max_element(count.begin(), count.end());
    tapWeights.assign(static_cast<size_t>(taps) * destination, 0);
    for (int i = 0; i < destination; ++i)
        for (int k = 0; k < count[i]; ++k)
            tapWeights[static_cast<size_t>(k) * destination + i] = weights[offset[i] + k] * 0x10001u;
}

namespace {

// One output pixel: the weighted sum of `count` pixels `step` apart.
// Red and blue are summed together in one word (weights sum to 256, so
// neither lane can carry into the other).
inline uint32_t blend(const uint16_t *weights, int count, int step, const uint32_t *base) {
    // Each lane starts at half of 256, so that the shift rounds to nearest: 10 and 11 at weights
    // of 128 sum to 2688, and with 128 added give 11 instead of 10.
    uint32_t rb = 0x800080, g = 0x8000;
    for (int k = 0; k < count; ++k) {
        uint32_t p = base[static_cast<size_t>(k) * step];
        uint32_t w = weights[k];
        rb += (p & 0xff00ff) * w;
        g += (p & 0xff00) * w;
    }
    return ((rb >> 8) & 0xff00ff) | ((g >> 8) & 0xff00);
}

// Output pixels mixed from `n` source lines with weights summing to 256,
// the same as blend() of them: each channel is summed in a sixteen-bit
// lane (255 * 256 + 128 fits), red and blue in one pair of lanes of a
// pixel, green (and the top byte, left 0) in the other.  Eight pixels at
// a time in generic vectors, in the machine's widest form (AVX2 where
// there is one, SSE2 otherwise).  Two lines, the usual case of a
// squeeze, have their own loop.
ZEL_WIDEST_VECTORS void mixRows(const uint32_t *const *rows, const uint16_t *weights, int n,
                                uint32_t *out, int width) {
    typedef uint16_t Lanes __attribute__((vector_size(32)));
    const Lanes low = Lanes{} + static_cast<uint16_t>(0xff);
    const Lanes round = Lanes{} + static_cast<uint16_t>(0x80);
    const Lanes greenOnly = {0xff, 0, 0xff, 0, 0xff, 0, 0xff, 0,
                             0xff, 0, 0xff, 0, 0xff, 0, 0xff, 0};
    int x = 0;
    if (n == 2) {
        const uint16_t w0 = weights[0], w1 = weights[1];
        const uint32_t *a = rows[0], *b = rows[1];
        for (; x + 8 <= width; x += 8) {
            Lanes p, q;
            std::memcpy(&p, a + x, 32);
            std::memcpy(&q, b + x, 32);
            Lanes rb = round + (p & low) * w0 + (q & low) * w1;
            Lanes ga = round + (p >> 8) * w0 + (q >> 8) * w1;
            Lanes pixels = ((rb >> 8) & low) | (((ga >> 8) & greenOnly) << 8);
            std::memcpy(out + x, &pixels, 32);
        }
    }
    for (; x + 8 <= width; x += 8) {
        Lanes rb = round, ga = round;
        for (int k = 0; k < n; ++k) {
            Lanes p;
            std::memcpy(&p, rows[k] + x, 32);
            const uint16_t w = weights[k];
            rb += (p & low) * w;
            ga += (p >> 8) * w;
        }
        Lanes pixels = ((rb >> 8) & low) | (((ga >> 8) & greenOnly) << 8);
        std::memcpy(out + x, &pixels, 32);
    }
    for (; x < width; ++x) {
        uint32_t rb = 0x800080, g = 0x8000;
        for (int k = 0; k < n; ++k) {
            uint32_t p = rows[k][x];
            rb += (p & 0xff00ff) * weights[k];
            g += (p & 0xff00) * weights[k];
        }
        out[x] = ((rb >> 8) & 0xff00ff) | ((g >> 8) & 0xff00);
    }
}

// One output line of `width` pixels mixed from the `n` source lines
// `stride` apart from `in`, with weights `w`.
void mixLine(const uint32_t *in, int stride, const uint16_t *w, int n, uint32_t *out, int width) {
    constexpr int kMostRows = 16;
    if (n == 1) {
        std::memcpy(out, in, width * sizeof(uint32_t));
    } else if (n <= kMostRows) {
        const uint32_t *lines[kMostRows];
        for (int k = 0; k < n; ++k) lines[k] = in + static_cast<size_t>(k) * stride;
        mixRows(lines, w, n, out, width);
    } else {
        for (int x = 0; x < width; ++x) out[x] = blend(w, n, stride, in + x);
    }
}

// The horizontal weights of a prepared axis, as the column mixer reads them.
struct ColumnTaps {
    const int *first, *count, *offset;
    const uint16_t *weights;
    const uint32_t *tapWeights;  // see Axis::tapWeights
    int stride, taps;
};

// Output columns [x0, x1) of one line, each the same as blend() of its
// source pixels, eight at a time in the sixteen-bit lanes of mixRows().
// The eight pixels' taps usually lie within sixteen source pixels (any
// enlargement, a shrink to half or more): those are loaded once and each
// tap's pixels picked out of them with a shuffle (one vpermd per half
// with AVX2).  Wider footprints fetch each tap's pixels one by one; the
// last few columns of a line go through blend().  `line` holds source
// columns [base, base + width); nothing outside them is read.  kTaps is
// the number of taps when it is known when compiling (two, every
// enlargement), 0 otherwise; the body is inlined into each instruction
// set's form of mixColumnsOf.
template <int kTaps>
__attribute__((always_inline)) inline void mixBlocks(const ColumnTaps &c, const uint32_t *line,
                                                     int base, int width, int x0, int x1,
                                                     uint32_t *out) {
    typedef uint16_t Lanes __attribute__((vector_size(32)));
    typedef uint32_t Pixels __attribute__((vector_size(32)));
    typedef int32_t Picks __attribute__((vector_size(32)));
    const Lanes low = Lanes{} + static_cast<uint16_t>(0xff);
    const Lanes round = Lanes{} + static_cast<uint16_t>(0x80);
    const Lanes greenOnly = {0xff, 0, 0xff, 0, 0xff, 0, 0xff, 0,
                             0xff, 0, 0xff, 0, 0xff, 0, 0xff, 0};
    const int taps = kTaps ? kTaps : c.taps;
    int x = x0;
    for (; x + 8 <= x1; x += 8) {
        const int at = c.first[x] - base;
        const bool near = c.first[x + 7] - c.first[x] + taps <= 16 && at + 16 <= width;
        Pixels left{}, right{};
        Picks pick{};
        if (near) {
            std::memcpy(&left, line + at, 32);
            std::memcpy(&right, line + at + 8, 32);
            std::memcpy(&pick, c.first + x, 32);
            pick -= c.first[x];
        }
        Lanes rb = round, ga = round;
        for (int k = 0; k < taps; ++k) {
            Pixels p;
            if (near) {
                p = ZEL_SHUFFLE_LANES(left, right, pick + k);
            } else {
                for (int l = 0; l < 8; ++l)
                    p[l] = line[c.first[x + l] + std::min(k, c.count[x + l] - 1) - base];
            }
            Lanes w;
            std::memcpy(&w, c.tapWeights + static_cast<size_t>(k) * c.stride + x, 32);
            Lanes q = reinterpret_cast<Lanes>(p);
            rb += (q & low) * w;
            ga += (q >> 8) * w;
        }
        Lanes pixels = ((rb >> 8) & low) | (((ga >> 8) & greenOnly) << 8);
        std::memcpy(out + (x - x0), &pixels, 32);
    }
    for (; x < x1; ++x)
        out[x - x0] = blend(c.weights + c.offset[x], c.count[x], 1, line + (c.first[x] - base));
}

ZEL_WIDEST_VECTORS void mixColumnsOf(const ColumnTaps &c, const uint32_t *line, int base,
                                     int width, int x0, int x1, uint32_t *out) {
    if (c.taps == 2)
        mixBlocks<2>(c, line, base, width, x0, x1, out);
    else
        mixBlocks<0>(c, line, base, width, x0, x1, out);
}

}  // namespace

void Scaler::mixColumns(const uint32_t *line, int base, int width, int x0, int x1,
                        uint32_t *out) const {
    const Axis &a = horizontal_;
    // A footprint of many pixels (a shrink to under a sixteenth) is mixed
    // one output pixel at a time.
    if (a.taps > 16) {
        for (int x = x0; x < x1; ++x)
            out[x - x0] = blend(&a.weights[a.offset[x]], a.count[x], 1, line + (a.first[x] - base));
        return;
    }
    const ColumnTaps taps{a.first.data(), a.count.data(),      a.offset.data(), a.weights.data(),
                          a.tapWeights.data(), a.to, a.taps};
    mixColumnsOf(taps, line, base, width, x0, x1, out);
}

// Strides are in pixels. Empty sizes leave dst untouched, and an axis whose size does not change
// gets no pass of its own; with both unchanged, vertical() copies the lines.
void Scaler::scale(const uint32_t *src, int sw, int sh, int srcStride, uint32_t *dst, int dw,
                   int dh, int dstStride) {
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
    if (sw == dw) return vertical(src, sw, sh, srcStride, dst, dh, dstStride);
    if (sh == dh) return horizontal(src, sw, sh, srcStride, dst, dw, dstStride);
    // Two passes through an intermediate picture; the direction that
    // leaves the smaller intermediate goes first.
    bool horizontalFirst = static_cast<long>(dw) * sh <= static_cast<long>(sw) * dh;
    // For 1000x800 to 500x200, columns first would need 500x800 pixels in between and lines first
    // only 1000x200, so the lines go first.
    if (horizontalFirst) {
        temp_.resize(static_cast<size_t>(dw) * sh);
        horizontal(src, sw, sh, srcStride, temp_.data(), dw, dw);
        vertical(temp_.data(), dw, sh, dw, dst, dh, dstStride);
    } else {
        temp_.resize(static_cast<size_t>(sw) * dh);
        vertical(src, sw, sh, srcStride, temp_.data(), dh, sw);
        horizontal(temp_.data(), sw, dh, sw, dst, dw, dstStride);
    }
}

void Scaler::scaleWindow(const uint32_t *src, int sw, int sh, int srcStride, int dw, int dh,
                         int x0, int y0, int x1, int y1, uint32_t *dst, int dstStride) {
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
    x0 = std::clamp(x0, 0, dw), x1 = std::clamp(x1, x0, dw);
    y0 = std::clamp(y0, 0, dh), y1 = std::clamp(y1, y0, dh);
    if (x0 == x1 || y0 == y1) return;
    // The usual case, a picture wholly inside its window: the whole-picture
    // passes are the fast ones.
    if (x0 == 0 && y0 == 0 && x1 == dw && y1 == dh)
        return scale(src, sw, sh, srcStride, dst, dw, dh, dstStride);
    if (sw != dw) horizontal_.prepare(sw, dw);
    if (sh != dh) vertical_.prepare(sh, dh);
    // Output columns [x0, x1) of `rows` lines of `inWidth` source columns,
    // whose source column `columnBase` is at `in`.
    auto across = [&](const uint32_t *in, int inStride, int columnBase, int inWidth, int rows,
                      uint32_t *out, int outStride) {
        for (int row = 0; row < rows; ++row) {
            const uint32_t *line = in + static_cast<size_t>(row) * inStride;
            uint32_t *to = out + static_cast<size_t>(row) * outStride;
            if (sw == dw) {
                std::memcpy(to, line + (x0 - columnBase), (x1 - x0) * sizeof(uint32_t));
                continue;
            }
            mixColumns(line, columnBase, inWidth, x0, x1, to);
        }
    };
    // Output lines [y0, y1) of `width` columns whose source line
    // `rowBase` is at `in`.
    auto down = [&](const uint32_t *in, int inStride, int rowBase, int width, uint32_t *out,
                    int outStride) {
        for (int row = y0; row < y1; ++row) {
            uint32_t *to = out + static_cast<size_t>(row - y0) * outStride;
            if (sh == dh) {
                std::memcpy(to, in + static_cast<size_t>(row - rowBase) * inStride,
                            width * sizeof(uint32_t));
                continue;
            }
            mixLine(in + static_cast<size_t>(vertical_.first[row] - rowBase) * inStride, inStride,
                    &vertical_.weights[vertical_.offset[row]], vertical_.count[row], to, width);
        }
    };
    // Keeping the width, only lines are mixed: the row-wise pass does it.
    if (sw == dw) return vertical(src + x0, x1 - x0, sh, srcStride, dst, dh, dstStride, y0, y1, y0);
    if (sh == dh)
        return across(src + static_cast<size_t>(y0) * srcStride, srcStride, 0, sw, y1 - y0, dst,
                      dstStride);
    // The same order of the passes as scale(), so that the rounding is too.
    bool horizontalFirst = static_cast<long>(dw) * sh <= static_cast<long>(sw) * dh;
    if (horizontalFirst) {
        int r0 = vertical_.first[y0], r1 = r0;
        for (int row = y0; row < y1; ++row)
            r1 = std::max(r1, vertical_.first[row] + vertical_.count[row]);
        int width = x1 - x0;
        temp_.resize(static_cast<size_t>(width) * (r1 - r0));
        across(src + static_cast<size_t>(r0) * srcStride, srcStride, 0, sw, r1 - r0, temp_.data(),
               width);
        down(temp_.data(), width, r0, width, dst, dstStride);
    } else {
        int c0 = horizontal_.first[x0], c1 = c0;
        for (int x = x0; x < x1; ++x)
            c1 = std::max(c1, horizontal_.first[x] + horizontal_.count[x]);
        int width = c1 - c0;
        temp_.resize(static_cast<size_t>(width) * (y1 - y0));
        down(src + c0, srcStride, 0, width, temp_.data(), width);
        across(temp_.data(), width, c0, width, y1 - y0, dst, dstStride);
    }
}

void Scaler::horizontal(const uint32_t *src, int sw, int rows, int srcStride, uint32_t *dst,
                        int dw, int dstStride) {
    if (sw == dw) {
        for (int row = 0; row < rows; ++row)
            std::memcpy(dst + static_cast<size_t>(row) * dstStride,
                        src + static_cast<size_t>(row) * srcStride, dw * sizeof(uint32_t));
        return;
    }
    horizontal_.prepare(sw, dw);
    inBands(rows, std::max(bandRows(dw), kColumnBandPixels / dw), [&](int first, int end) {
        for (int row = first; row < end; ++row) {
            const uint32_t *in = src + static_cast<size_t>(row) * srcStride;
            uint32_t *out = dst + static_cast<size_t>(row) * dstStride;
            mixColumns(in, 0, sw, 0, dw, out);
        }
    });
}

// Remakes only lines [firstRow, endRow) at an unchanged width. The range must lie within the dh
// lines, except that a negative endRow means up to the last one.
void Scaler::scaleRows(const uint32_t *src, int width, int sh, int srcStride, uint32_t *dst,
                       int dh, int dstStride, int firstRow, int endRow) {
    if (width > 0 && sh > 0 && dh > 0) vertical(src, width, sh, srcStride, dst, dh, dstStride, firstRow, endRow);
}

// Tells which source lines output line `row` mixes, from the table vertical() uses, so a caller
// can find the output lines that a changed source line affects. `row` must be in [0, dh).
void Scaler::sourceRows(int sh, int dh, int row, int *first, int *count) {
    if (sh == dh) {
        *first = row;
        *count = 1;
        return;
    }
    vertical_.prepare(sh, dh);
    *first = vertical_.first[row];
    *count = vertical_.count[row];
}

void Scaler::vertical(const uint32_t *src, int width, int sh, int srcStride, uint32_t *dst,
                      int dh, int dstStride, int firstRow, int endRow, int dstFirstRow) {
    if (endRow < 0) endRow = dh;
    if (sh == dh) {
        for (int row = firstRow; row < endRow; ++row)
            std::memcpy(dst + static_cast<size_t>(row - dstFirstRow) * dstStride,
                        src + static_cast<size_t>(row) * srcStride, width * sizeof(uint32_t));
        return;
    }
    vertical_.prepare(sh, dh);
    inBands(endRow - firstRow, bandRows(width), [&](int first, int end) {
        mixLines(src, width, srcStride, dst, dstStride, firstRow + first, firstRow + end,
                 dstFirstRow);
    });
}

void Scaler::mixLines(const uint32_t *src, int width, int srcStride, uint32_t *dst, int dstStride,
                      int firstRow, int endRow, int dstFirstRow) const {
    for (int row = firstRow; row < endRow; ++row)
        mixLine(src + static_cast<size_t>(vertical_.first[row]) * srcStride, srcStride,
                &vertical_.weights[vertical_.offset[row]], vertical_.count[row],
                dst + static_cast<size_t>(row - dstFirstRow) * dstStride, width);
}

}  // namespace zelboard

#include "model/Scaler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zelboard {
namespace {
constexpr int kOne = 256;  // the sum of each pixel's weights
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
}

namespace {

// One output pixel: the weighted sum of `count` pixels `step` apart.
// Red and blue are summed together in one word (weights sum to 256, so
// neither lane can carry into the other).
inline uint32_t blend(const uint16_t *weights, int count, int step, const uint32_t *base) {
    uint32_t rb = 0x800080, g = 0x8000;
    for (int k = 0; k < count; ++k) {
        uint32_t p = base[static_cast<size_t>(k) * step];
        uint32_t w = weights[k];
        rb += (p & 0xff00ff) * w;
        g += (p & 0xff00) * w;
    }
    return ((rb >> 8) & 0xff00ff) | ((g >> 8) & 0xff00);
}

}  // namespace

void Scaler::scale(const uint32_t *src, int sw, int sh, int srcStride, uint32_t *dst, int dw,
                   int dh, int dstStride) {
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
    if (sw == dw) return vertical(src, sw, sh, srcStride, dst, dh, dstStride);
    if (sh == dh) return horizontal(src, sw, sh, srcStride, dst, dw, dstStride);
    // Two passes through an intermediate picture; the direction that
    // leaves the smaller intermediate goes first.
    bool horizontalFirst = static_cast<long>(dw) * sh <= static_cast<long>(sw) * dh;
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

void Scaler::horizontal(const uint32_t *src, int sw, int rows, int srcStride, uint32_t *dst,
                        int dw, int dstStride) {
    if (sw == dw) {
        for (int row = 0; row < rows; ++row)
            std::memcpy(dst + static_cast<size_t>(row) * dstStride,
                        src + static_cast<size_t>(row) * srcStride, dw * sizeof(uint32_t));
        return;
    }
    horizontal_.prepare(sw, dw);
    for (int row = 0; row < rows; ++row) {
        const uint32_t *in = src + static_cast<size_t>(row) * srcStride;
        uint32_t *out = dst + static_cast<size_t>(row) * dstStride;
        for (int x = 0; x < dw; ++x)
            out[x] = blend(&horizontal_.weights[horizontal_.offset[x]], horizontal_.count[x], 1,
                           in + horizontal_.first[x]);
    }
}

void Scaler::scaleRows(const uint32_t *src, int width, int sh, int srcStride, uint32_t *dst,
                       int dh, int dstStride, int firstRow, int endRow) {
    if (width > 0 && sh > 0 && dh > 0) vertical(src, width, sh, srcStride, dst, dh, dstStride, firstRow, endRow);
}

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
                      int dh, int dstStride, int firstRow, int endRow) {
    if (endRow < 0) endRow = dh;
    if (sh == dh) {
        for (int row = firstRow; row < endRow; ++row)
            std::memcpy(dst + static_cast<size_t>(row) * dstStride,
                        src + static_cast<size_t>(row) * srcStride, width * sizeof(uint32_t));
        return;
    }
    vertical_.prepare(sh, dh);
    for (int row = firstRow; row < endRow; ++row) {
        const uint32_t *in = src + static_cast<size_t>(vertical_.first[row]) * srcStride;
        uint32_t *out = dst + static_cast<size_t>(row) * dstStride;
        const uint16_t *w = &vertical_.weights[vertical_.offset[row]];
        int n = vertical_.count[row];
        if (n == 1) {
            std::memcpy(out, in, width * sizeof(uint32_t));
        } else if (n == 2) {
            // The common case of enlarging and of mild shrinking: two rows
            // mixed, in a loop the compiler can vectorise.
            const uint32_t *next = in + srcStride;
            uint32_t wa = w[0], wb = w[1];
            for (int x = 0; x < width; ++x) {
                uint32_t a = in[x], b = next[x];
                uint32_t rb = (a & 0xff00ff) * wa + (b & 0xff00ff) * wb + 0x800080;
                uint32_t g = (a & 0xff00) * wa + (b & 0xff00) * wb + 0x8000;
                out[x] = ((rb >> 8) & 0xff00ff) | ((g >> 8) & 0xff00);
            }
        } else {
            for (int x = 0; x < width; ++x) out[x] = blend(w, n, srcStride, in + x);
        }
    }
}

}  // namespace zelboard

// Resampling of 0x00RRGGBB pictures with a real filter: each output pixel
// averages the source pixels its footprint covers (weighted by coverage)
// when shrinking, and interpolates linearly between its two neighbours
// when enlarging.  The two directions are done one after the other.
#pragma once

#include <cstdint>
#include <vector>

#include "model/RowBands.h"

namespace zelboard {

class Scaler {
public:
    // `banded`: whole-picture passes of frames that follow each other
    // closely are shared out over the row-band helpers (see RowBands.h);
    // otherwise everything runs on the calling thread, which costs less CPU
    // where taking longer is no loss.
    explicit Scaler(bool banded = true) : banded_(banded) {}

    // Strides are in pixels.  Sizes must be positive.
    void scale(const uint32_t *src, int sw, int sh, int srcStride, uint32_t *dst, int dw, int dh,
               int dstStride);

    // Only the part [x0, x1) x [y0, y1) of the dw x dh output of scale(),
    // pixel for pixel the same, written with its top left corner at dst:
    // the work and the memory are those of the part.
    void scaleWindow(const uint32_t *src, int sw, int sh, int srcStride, int dw, int dh, int x0,
                     int y0, int x1, int y1, uint32_t *dst, int dstStride);

    // Only the output lines [firstRow, endRow) of a scale that keeps the
    // width; the others are left as they are.
    void scaleRows(const uint32_t *src, int width, int sh, int srcStride, uint32_t *dst, int dh,
                   int dstStride, int firstRow, int endRow);
    // The source lines output line `row` of a sh -> dh scale reads.
    void sourceRows(int sh, int dh, int row, int *first, int *count);

private:
    struct Axis {
        int from = 0, to = 0;
        std::vector<int> first, count;  // per output pixel
        std::vector<uint16_t> weights;  // concatenated, each set sums to 256
        std::vector<int> offset;
        // The same weights laid out for eight pixels at a time: `taps`
        // (the most of any pixel) rows of `to`, tap k of pixel x at
        // k * to + x, zero beyond the pixel's count; each weight twice, in
        // both halves of a word.
        int taps = 0;
        std::vector<uint32_t> tapWeights;
        void prepare(int source, int destination);
    };
    void horizontal(const uint32_t *src, int sw, int rows, int srcStride, uint32_t *dst, int dw,
                    int dstStride);
    // Output columns [x0, x1) of one line of a prepared horizontal pass
    // from `line`, which holds source columns [base, base + width).
    void mixColumns(const uint32_t *line, int base, int width, int x0, int x1,
                    uint32_t *out) const;
    // Output lines [firstRow, endRow); dst holds output line dstFirstRow.
    void vertical(const uint32_t *src, int width, int sh, int srcStride, uint32_t *dst, int dh,
                  int dstStride, int firstRow = 0, int endRow = -1, int dstFirstRow = 0);
    // Output lines [firstRow, endRow) of a prepared vertical pass.
    void mixLines(const uint32_t *src, int width, int srcStride, uint32_t *dst, int dstStride,
                  int firstRow, int endRow, int dstFirstRow) const;
    template <typename Work>
    void inBands(int rows, int minRows, Work &&work) {
        if (banded_)
            RowBands::shared().run(rows, minRows, work);
        else
            work(0, rows);
    }
    bool banded_;
    Axis horizontal_, vertical_;
    std::vector<uint32_t> temp_;
};

}  // namespace zelboard

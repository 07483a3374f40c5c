// The board's scan coded on several cores: the picture cut into bands of
// whole MCU rows, each band coded on its own by libjpeg-turbo side by side
// with the others, and the bands' scans stitched into the one scan that
// coding the whole picture at once gives, byte for byte.
//
// A band coded on its own differs from its part of the whole scan only in
// its DC predictors, which start at 0, and in where its bits lie: the
// stitch codes the first DC difference of each component again against
// the last DC of the band before, and shifts the rest of the band's bits
// to where the band before ended.  4:2:2 is downsampled across only, so a
// band's blocks are those of the whole picture.
#pragma once

#include <cstdint>
#include <vector>

#include "QuantTables.h"

namespace zelboard {
class RowBands;
}

namespace zelboard::jpeg {

// The scan encodeScan gives, from `bands` bands (fewer when the picture
// has fewer MCU rows) coded on the threads of `pool`, or by the caller
// alone when the pool's helpers serve another call.  Empty when the
// picture is one encodeScan refuses, or a band's scan does not read back
// as it should (it never should).  Throws std::bad_alloc, as encodeScan
// may, when a band's memory cannot be had.
std::vector<uint8_t> encodeScanInBands(const uint32_t *pixels, int width, int height, int stride,
                                       const Quantisers &q, int bands, RowBands &pool);

// The board's encode: in bands over the shared row-band helpers, one a
// helper and one for the caller, when there are helpers, they are free,
// and the picture gives each band enough work; else encodeScan on the
// caller (coding bands alone would cost it more than the whole at once).
std::vector<uint8_t> encodeScanParallel(const uint32_t *pixels, int width, int height,
                                        int stride, const Quantisers &q);

}  // namespace zelboard::jpeg

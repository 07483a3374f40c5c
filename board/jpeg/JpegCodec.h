// The board's JPEG codec: baseline, 8-bit, YCbCr 4:2:2 (Y sampled 2 by 1),
// the standard's Huffman tables, no restart interval.
//
// The board's compressed data is what follows the SOS segment of such a
// file: the entropy-coded scan and the EOI marker.  A picture coded with
// the same quantisers decodes from that data alone, and a client may also
// send the "rebuilt" form: DQT, DRI and DHT segments, then the scan.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "QuantTables.h"
#include "model/Frame.h"

namespace zelboard::jpeg {

// Pixels as 0x00RRGGBB, row by row, width pixels per row.
using Picture = RgbImage;

// Largest picture side the codec accepts (the SOF fields are 16 bits).
inline constexpr int kMaxSide = 65535;
// Largest number of pixels it works on, to bound its memory (256 MiB).
inline constexpr size_t kMaxPixels = size_t(1) << 26;

// Codes the picture and returns the bytes after the SOS segment through
// the EOI marker.  Empty when libjpeg refuses (it never should).
std::vector<uint8_t> encodeScan(const Picture &picture, const Quantisers &q);
// The same from width x height pixels in rows of `stride`.
std::vector<uint8_t> encodeScan(const uint32_t *pixels, int width, int height, int stride,
                                const Quantisers &q);

// The header of a stream for width x height: SOI, DQT, DRI (when the
// interval is not 0), SOF0, DHT (the standard's tables when dht is empty,
// else dht as the DHT segment's body), SOS.  Scan data follows it.
std::vector<uint8_t> streamHeader(int width, int height, const Quantisers &q,
                                  uint16_t restartInterval,
                                  std::span<const uint8_t> dht = {});

// Compressed data split into its parts.  For plain scan data only `scan`
// is set; a rebuilt buffer also brings its tables.
struct CompressedParts {
    bool rebuilt = false;
    Quantisers quantisers;  // the given tables, over those passed in
    uint16_t restartInterval = 0;
    std::span<const uint8_t> dht;
    std::span<const uint8_t> scan;
};

// Splits data; `gcTables` fills what a rebuilt buffer does not define.
// False with *error set when a rebuilt buffer's segments are malformed.
bool splitCompressed(std::span<const uint8_t> data, const Quantisers &gcTables,
                     CompressedParts &parts, std::string *error);

// Decodes data as a width x height picture.  Any libjpeg error or warning
// (corrupt or truncated data) fails with *error set and `out` untouched.
bool decodeCompressed(std::span<const uint8_t> data, int width, int height,
                      const Quantisers &gcTables, Picture &out,
                      std::string *error);
// The same into width x height pixels in rows of `stride`, which hold
// whatever the decoder reached when it fails.
bool decodeCompressedInto(std::span<const uint8_t> data, int width, int height,
                          const Quantisers &gcTables, uint32_t *pixels, int stride,
                          std::string *error);

}  // namespace zelboard::jpeg

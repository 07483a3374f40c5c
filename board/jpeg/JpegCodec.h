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

// The body of a DHT segment with the standard's tables, those encodeScan
// codes with.
std::span<const uint8_t> standardHuffmanTables();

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
// False with *error set when a rebuilt buffer's segments are malformed, or
// when a marker other than EOI stands where the scan should begin (scan
// data never begins with one: a whole JPEG file, for one, is neither form).
bool splitCompressed(std::span<const uint8_t> data, const Quantisers &gcTables,
                     CompressedParts &parts, std::string *error);

// What libjpeg said of data that decoded: nothing when it was sound.
// Corrupt or truncated scan data decodes as far as it goes, as libjpeg
// decodes it: once it lacks data or meets a marker, the rest is grey.
struct Damage {
    bool any = false;        // libjpeg warned, or failed after the last row
    bool truncated = false;  // among its warnings: the data ended early
    bool restGrey = false;   // it stopped reading the scan before the end
    int from = 0;            // first row of the MCU row where it found the
                             // damage; the height when every row came first
    std::string message;     // libjpeg's first word on it
};

// Decodes data as a width x height picture.  Fails, with *error set and
// `out` untouched, on data that does not decode at all: a bad size,
// malformed tables, data that is neither of the two forms (a marker where
// the scan should begin), or a libjpeg error before the last row.
bool decodeCompressed(std::span<const uint8_t> data, int width, int height,
                      const Quantisers &gcTables, Picture &out,
                      std::string *error, Damage *damage = nullptr);
// The same into width x height pixels in rows of `stride`, which hold
// whatever the decoder reached when it fails.
bool decodeCompressedInto(std::span<const uint8_t> data, int width, int height,
                          const Quantisers &gcTables, uint32_t *pixels, int stride,
                          std::string *error, Damage *damage = nullptr);

}  // namespace zelboard::jpeg

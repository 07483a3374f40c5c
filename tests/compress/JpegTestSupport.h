// Pictures, PSNR and JFIF files for the compressed-image tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <turbojpeg.h>

#include "MakeQ.h"

namespace zeltest {

// A w x h picture with gradients and edges, 0x00RRGGBB.
inline std::vector<uint32_t> testPattern(int w, int h, int seed = 0)
{
    std::vector<uint32_t> px(size_t(w) * size_t(h));
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint32_t r = uint32_t((x * 255) / (w > 1 ? w - 1 : 1));
            uint32_t g = uint32_t((y * 255) / (h > 1 ? h - 1 : 1));
            uint32_t b = ((x / 16 + y / 16 + seed) % 2) ? 200 : 40;
            px[size_t(y) * size_t(w) + size_t(x)] = r << 16 | g << 8 | b;
        }
    return px;
}

// PSNR over the three channels of two pictures of the same size.
inline double psnr(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b)
{
    if (a.size() != b.size() || a.empty())
        return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); i++)
        for (int shift = 0; shift <= 16; shift += 8) {
            double d = double(a[i] >> shift & 0xff) - double(b[i] >> shift & 0xff);
            sum += d * d;
        }
    double mse = sum / (3.0 * double(a.size()));
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The table block of MakeQTables at a factor.
inline std::vector<uint8_t> tableBlock(unsigned factor)
{
    unsigned char *block = nullptr;
    int n = MakeQTables(factor, &block);
    std::vector<uint8_t> out(block, block + n);
    free(block);
    return out;
}

// A baseline JFIF header for YCbCr 4:2:2 with the standard's Huffman
// tables and the block's tables (halved, zig-zag): the fixed header a
// client writes in front of the board's scan data.
std::vector<uint8_t> jfifHeader(int width, int height, const std::vector<uint8_t> &block);

// The rebuilt form of a JFIF file: DQT (block scale, row-major), DRI, DHT,
// then what follows the SOS segment.
std::vector<uint8_t> rebuiltBuffer(const std::vector<uint8_t> &block,
                                   const std::vector<uint8_t> &scan,
                                   uint16_t restartInterval = 0);

// Decodes a JPEG file with the system's libjpeg-turbo into 0x00RRGGBB.
// With `warned`, a decode that libjpeg-turbo only warned about (corrupt or
// truncated data) succeeds too, and *warned says whether it did.
inline bool decodeFile(const std::vector<uint8_t> &file, int *w, int *h,
                       std::vector<uint32_t> &px, bool *warned = nullptr)
{
    tjhandle tj = tjInitDecompress();
    int subsamp = 0, space = 0;
    bool ok = tjDecompressHeader3(tj, file.data(), file.size(), w, h, &subsamp, &space) == 0;
    if (ok) {
        std::vector<uint8_t> rgb(size_t(*w) * size_t(*h) * 3);
        ok = tjDecompress2(tj, file.data(), file.size(), rgb.data(), *w, 0, *h, TJPF_RGB,
                           TJFLAG_ACCURATEDCT) == 0;
        if (warned) {
            *warned = !ok && tjGetErrorCode(tj) == TJERR_WARNING;
            ok = ok || *warned;
        }
        px.resize(size_t(*w) * size_t(*h));
        for (size_t i = 0; ok && i < px.size(); i++)
            px[i] = uint32_t(rgb[3 * i]) << 16 | uint32_t(rgb[3 * i + 1]) << 8 | rgb[3 * i + 2];
    }
    tjDestroy(tj);
    return ok;
}

}  // namespace zeltest

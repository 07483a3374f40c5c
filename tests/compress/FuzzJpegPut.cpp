// libFuzzer over the board's put path: a put request whose data is scan
// data or a rebuilt buffer, decoded and painted into a drawable in memory.
//
// Input: a mode byte, four geometry bytes, then the data.  Mode bits:
//   0  client byte order big-endian     1  scale into the destination
//   2  data behind a rebuilt DQT + DRI  3  data patches a valid scan:
//                                          (position, value) byte pairs
#include <cstdint>
#include <cstring>
#include <vector>

#include "XZelproto.h"
#include "jpeg/JpegCodec.h"
#include "jpeg/JpegEngine.h"
#include "DecodedWork.h"
#include "MakeQ.h"

namespace {

using namespace zelboard;
using namespace zelboard::jpeg;

class MemoryDrawable : public PixelAccess {
public:
    Picture picture{64, 64, std::vector<uint32_t>(64 * 64)};
    Task<std::optional<DrawableInfo>> describe(uint32_t, uint32_t) override
    {
        co_return DrawableInfo{true, 24, picture.width, picture.height, 0xff0000, 0xff00, 0xff};
    }
    std::unique_ptr<Canvas> canvas(const DrawableInfo &, int w, int h) override
    {
        return std::make_unique<MemoryCanvas>(w, h);
    }
    // Fills the canvas with plain grey at the size asked for, ignoring the position and whatever
    // picture holds.
    Task<std::unique_ptr<Canvas>> read(uint32_t, uint32_t, const DrawableInfo &, int, int, int w,
                                       int h) override
    {
        auto out = std::make_unique<MemoryCanvas>(w, h);
        std::fill_n(out->pixels, size_t(w) * size_t(h), 0x808080u);
        co_return out;
    }
    // Clips each pixel to the 64x64 picture, since a destination side can reach 79. Only the
    // destination is clipped: from indexes the canvas directly, so it must lie inside it.
    Task<bool> paint(uint32_t, uint32_t, const DrawableInfo &, std::unique_ptr<Canvas> c,
                     Rect from, int x, int y) override
    {
        for (int row = 0; row < from.h; row++)
            for (int col = 0; col < from.w; col++)
                if (x + col >= 0 && x + col < 64 && y + row >= 0 && y + row < 64)
                    picture.pixels[size_t(y + row) * 64 + size_t(x + col)] =
                        c->row(from.y + row)[from.x + col];
        co_return true;
    }
};

// Noise of 24x16 encoded once and shared by all inputs, so a caller must copy it before patching.
const std::vector<uint8_t> &validScan()
{
    static const std::vector<uint8_t> scan = [] {
        Picture p{24, 16, std::vector<uint32_t>(24 * 16)};
        for (size_t i = 0; i < p.pixels.size(); i++)
            p.pixels[i] = uint32_t(i * 2654435761u) & 0xffffff;
        return encodeScan(p, defaultQuantisers());
    }();
    return scan;
}

// The block comes back through a pointer and is released with free() once its 134 bytes are
// copied. The DRI appended after it has a restart interval of 0, which in JPEG means no restarts.
std::vector<uint8_t> rebuiltPrefix()
{
    unsigned char *block = nullptr;
    MakeQTables(50, &block);
    std::vector<uint8_t> out(block, block + 134);
    free(block);
    out.insert(out.end(), {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x00});
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    // One mode byte and four geometry bytes are the least accepted; exactly five leave the data
    // empty.
    if (size < 5)
        return 0;
    uint8_t mode = input[0];
    // Source sides run from 1 to 96, so never zero, while dstW runs from 0 to 79 and does try
    // zero.
    int srcW = input[1] % 96 + 1, srcH = input[2] % 96 + 1;
    int srcX = input[3] % 8, dstW = input[4] % 80;
    std::vector<uint8_t> data;
    if (mode & 4)
        data = rebuiltPrefix();
    if (mode & 8) {
        std::vector<uint8_t> scan = validScan();
        // The position byte is scaled over the scan: 128 in a 1000-byte scan patches byte 500. A
        // byte is at most 255, so the index stays below the size. An odd last byte is ignored.
        for (size_t i = 5; i + 1 < size; i += 2)
            scan[input[i] * scan.size() / 256] = input[i + 1];
        data.insert(data.end(), scan.begin(), scan.end());
        // Replaces the sides read from the input so that the crop ends at the scan's own width:
        // srcX 7 leaves 17 of its 24 columns.
        srcW = 24 - srcX;
        srcH = 16;
    } else {
        data.insert(data.end(), input + 5, input + size);
    }

    ClientInfo client;
    client.id = 1;
    client.bigEndian = mode & 1;
    // X requests are counted in 4-byte units, so 13 data bytes take 16. The data size written
    // further down stays the unpadded 13.
    size_t padded = (data.size() + 3) & ~size_t(3);
    // The writer must use the client's byte order, or the engine would read the fields swapped.
    zelboard::wire::Writer w(sz_xZelImageReq + padded, client.bigEndian);
    w.u8(0, 140);
    w.u8(1, X_ZelPutCImage);
    w.u16(2, uint16_t((sz_xZelImageReq + padded) / 4));
    w.u32(4, 0x200001);
    w.u32(8, 0x200002);
    w.u16(12, uint16_t(srcX));
    w.u16(16, uint16_t(srcW));
    w.u16(18, uint16_t(srcH));
    w.u16(24, uint16_t(dstW));
    w.u16(26, uint16_t(dstW));
    w.u32(28, uint32_t(data.size()));
    w.u8(32, (mode & 2) ? 1 : 0);
    if (!data.empty())
        w.bytes(sz_xZelImageReq, data.data(), data.size());
    Packet bytes = w.take();

    MemoryDrawable drawable;
    JpegEngine engine(drawable, [] { return uint8_t(77); });
    Request request{client, 1, 140, X_ZelPutCImage, bytes};
    Decoded decoded = engine.put(request);
    if (decoded.work || decoded.asyncWork) {
        auto finished = zeltest::runDecoded(decoded);
        if (!finished)
            __builtin_trap();  // memory drawables answer at once
        const std::vector<Packet> &out = *finished;
        // Nothing but an error may come back from a put.
        if (!out.empty() && (out.size() != 1 || out[0].size() != 32 || out[0][0] != 0))
            __builtin_trap();
    }
    return 0;
}

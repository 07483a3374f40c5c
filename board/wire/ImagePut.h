// Image puts on the wire: the fields of a core PutImage, the MIT-SHM
// ShmPutImage that puts the same pixels from a shared segment, and the
// pixmap formats of a server's setup that give an image's row length.
//
// Include after <gtest/gtest.h> in tests (the X headers' macros).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "wire/Layout.h"

namespace zelboard::wire {

// The fields of a core PutImage; its data follows the fixed part.
struct CorePut {
    uint8_t format = 0;
    uint32_t drawable = 0, gc = 0;
    uint16_t width = 0, height = 0;
    int16_t dstX = 0, dstY = 0;
    uint8_t leftPad = 0, depth = 0;
    static constexpr size_t kFixed = sizeof(xPutImageReq);
};

// A PutImage in the short form (at least its fixed part).
inline std::optional<CorePut> readCorePut(std::span<const uint8_t> request, bool big) {
    if (request.size() < CorePut::kFixed)
        return std::nullopt;
    const uint8_t *p = request.data();
    CorePut put;
    put.format = get(p, WIRE_FIELD(xPutImageReq, format), big);
    put.drawable = get(p, WIRE_FIELD(xPutImageReq, drawable), big);
    put.gc = get(p, WIRE_FIELD(xPutImageReq, gc), big);
    put.width = get(p, WIRE_FIELD(xPutImageReq, width), big);
    put.height = get(p, WIRE_FIELD(xPutImageReq, height), big);
    put.dstX = get(p, WIRE_FIELD(xPutImageReq, dstX), big);
    put.dstY = get(p, WIRE_FIELD(xPutImageReq, dstY), big);
    put.leftPad = get(p, WIRE_FIELD(xPutImageReq, leftPad), big);
    put.depth = get(p, WIRE_FIELD(xPutImageReq, depth), big);
    return put;
}

// A ShmPutImage of (srcX, srcY, w, h) of an image of totalW x totalH at
// `offset` in segment `shmseg`; no completion event is asked for.
struct ShmPut {
    uint32_t drawable = 0, gc = 0;
    int totalW = 0, totalH = 0, srcX = 0, srcY = 0, w = 0, h = 0, dstX = 0, dstY = 0;
    uint8_t depth = 0, format = ZPixmap;
    uint32_t shmseg = 0, offset = 0;
};

inline std::vector<uint8_t> shmPutImageRequest(bool big, uint8_t major, const ShmPut &put) {
    Writer p = requestWriter(big, major, X_ShmPutImage, sizeof(xShmPutImageReq));
    p.set(WIRE_FIELD(xShmPutImageReq, drawable), put.drawable)
        .set(WIRE_FIELD(xShmPutImageReq, gc), put.gc)
        .set(WIRE_FIELD(xShmPutImageReq, totalWidth), static_cast<uint16_t>(put.totalW))
        .set(WIRE_FIELD(xShmPutImageReq, totalHeight), static_cast<uint16_t>(put.totalH))
        .set(WIRE_FIELD(xShmPutImageReq, srcX), static_cast<uint16_t>(put.srcX))
        .set(WIRE_FIELD(xShmPutImageReq, srcY), static_cast<uint16_t>(put.srcY))
        .set(WIRE_FIELD(xShmPutImageReq, srcWidth), static_cast<uint16_t>(put.w))
        .set(WIRE_FIELD(xShmPutImageReq, srcHeight), static_cast<uint16_t>(put.h))
        .set(WIRE_FIELD(xShmPutImageReq, dstX), static_cast<int16_t>(put.dstX))
        .set(WIRE_FIELD(xShmPutImageReq, dstY), static_cast<int16_t>(put.dstY))
        .set(WIRE_FIELD(xShmPutImageReq, depth), put.depth)
        .set(WIRE_FIELD(xShmPutImageReq, format), put.format)
        .set(WIRE_FIELD(xShmPutImageReq, sendEvent), uint8_t(0))
        .set(WIRE_FIELD(xShmPutImageReq, shmseg), put.shmseg)
        .set(WIRE_FIELD(xShmPutImageReq, offset), put.offset);
    return p.take();
}

// The server's image formats, from its setup reply: per depth the bits
// per pixel and scanline pad of a ZPixmap (0 for a depth it lacks), and
// the scanline pad of bitmaps and XY planes.
struct PixmapFormats {
    std::array<uint8_t, 33> bitsPerPixel{};
    std::array<uint8_t, 33> scanlinePad{};
    uint8_t bitmapPad = 0;

    // Bytes of one row (one plane's row for XYPixmap) of a w-pixel image,
    // as the server counts them for a core PutImage without left pad and
    // for a ShmPutImage alike; 0 when the two could count differently or
    // the depth is unknown.
    size_t rowBytes(uint8_t format, uint8_t depth, size_t w) const {
        if (depth == 0 || depth > 32 || bitsPerPixel[depth] == 0)
            return 0;
        auto padded = [](size_t bits, size_t pad) { return (bits + pad - 1) / pad * pad / 8; };
        if (format == ZPixmap)
            return padded(w * bitsPerPixel[depth], scanlinePad[depth]);
        // XYPixmap: the core put pads planes as bitmaps, the shared put as
        // pixmaps of depth 1.
        if (format == XYPixmap && bitmapPad != 0 && scanlinePad[1] == bitmapPad)
            return padded(w, bitmapPad) * depth;
        return 0;
    }
};

namespace setup {
constexpr auto vendorLength = WIRE_FIELD(xConnSetup, nbytesVendor).at(kServerPrefix);
constexpr auto formatCount = WIRE_FIELD(xConnSetup, numFormats).at(kServerPrefix);
constexpr auto bitmapScanlinePad = WIRE_FIELD(xConnSetup, bitmapScanlinePad).at(kServerPrefix);
constexpr size_t kFixed = kServerPrefix + sizeof(xConnSetup);
}  // namespace setup

// The formats of a whole successful setup reply; empty when it is short.
inline PixmapFormats readPixmapFormats(std::span<const uint8_t> reply, bool big) {
    PixmapFormats formats;
    if (reply.size() < setup::kFixed)
        return formats;
    const uint8_t *p = reply.data();
    size_t at = setup::kFixed + pad4(get(p, setup::vendorLength, big));
    const size_t count = get(p, setup::formatCount, big);
    if (at + count * sizeof(xPixmapFormat) > reply.size())
        return formats;
    formats.bitmapPad = get(p, setup::bitmapScanlinePad, big);
    for (size_t i = 0; i < count; ++i, at += sizeof(xPixmapFormat)) {
        const uint8_t depth = get(p, WIRE_FIELD(xPixmapFormat, depth).at(at), big);
        const uint8_t pad = get(p, WIRE_FIELD(xPixmapFormat, scanLinePad).at(at), big);
        if (depth == 0 || depth > 32 || pad == 0 || pad % 8 != 0)
            continue;
        formats.bitsPerPixel[depth] = get(p, WIRE_FIELD(xPixmapFormat, bitsPerPixel).at(at), big);
        formats.scanlinePad[depth] = pad;
    }
    return formats;
}

}  // namespace zelboard::wire

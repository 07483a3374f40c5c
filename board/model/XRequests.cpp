/*
 * Encodes X11 core and MIT-SHM requests as byte strings and picks fields out of the server's
 * replies and errors. The builders keep no state: each lays its fields at the protocol's fixed
 * offsets, in the byte order chosen by `big`, and returns the bytes for the caller to send. They
 * share one helper that writes the four-byte header. The readers go the other way and give an
 * empty result when a reply is too short or is not a reply.
 */
#include "model/XRequests.h"

#include <bit>
#include <cstring>
#include <iterator>

#include "wire/Bytes.h"

namespace zelboard::xreq {
namespace {

// A request of `bytes` bytes (a multiple of 4) with its header written.
wire::Writer request(bool big, uint8_t opcode, uint8_t data, size_t bytes) {
    // Builders skip padding and fields meant to be zero, so they count on the writer starting out
    // zeroed.
    wire::Writer w(bytes, big);
    w.u8(0, opcode);
    w.u8(1, data);
    // The length is in four-byte units, header included: 24 bytes give 6. Sixteen bits hold at
    // most 65535 units, so a request must stay within 262140 bytes.
    w.u16(2, static_cast<uint16_t>(bytes / 4));
    return w;
}

Bytes withResource(bool big, uint8_t opcode, uint32_t id) {
    wire::Writer w = request(big, opcode, 0, 8);
    w.u32(4, id);
    return w.take();
}

// Extension requests: the major opcode first, the minor in the data byte.
wire::Writer extensionRequest(bool big, uint8_t major, uint8_t minor, size_t bytes) {
    return request(big, major, minor, bytes);
}

}  // namespace

// Takes no arguments yet has a reply, and the server handles a client's requests in order, so that
// reply also shows that the earlier ones were processed.
Bytes getInputFocus(bool big) { return request(big, kGetInputFocus, 0, 4).take(); }
Bytes getGeometry(bool big, uint32_t drawable) { return withResource(big, kGetGeometry, drawable); }
Bytes getWindowAttributes(bool big, uint32_t window) {
    return withResource(big, kGetWindowAttributes, window);
}
Bytes freeGC(bool big, uint32_t gc) { return withResource(big, kFreeGC, gc); }
Bytes freePixmap(bool big, uint32_t pixmap) { return withResource(big, kFreePixmap, pixmap); }
Bytes mapWindow(bool big, uint32_t window) { return withResource(big, kMapWindow, window); }
Bytes destroyWindow(bool big, uint32_t window) { return withResource(big, kDestroyWindow, window); }

// Replaces this client's whole event mask on the window, so events selected earlier must be
// included again.
Bytes selectEvents(bool big, uint32_t window, uint32_t eventMask) {
    constexpr uint32_t kCWEventMask = 1u << 11;
    wire::Writer w = request(big, kChangeWindowAttributes, 0, 16);
    w.u32(4, window);
    w.u32(8, kCWEventMask);
    w.u32(12, eventMask);
    return w.take();
}

// The request ends where its point list would begin, so nothing is drawn, but the server still
// checks both ids and reports a bad one as an error.
Bytes polyPointNone(bool big, uint32_t drawable, uint32_t gc) {
    wire::Writer w = request(big, kPolyPoint, 0, 12);
    w.u32(4, drawable);
    w.u32(8, gc);
    return w.take();
}

// Graphics exposures are turned off, so that copies made with this GC bring no GraphicsExpose or
// NoExpose events.
Bytes createGC(bool big, uint32_t gc, uint32_t drawable) {
    constexpr uint32_t kGCGraphicsExposures = 1u << 16;
    wire::Writer w = request(big, kCreateGC, 0, 20);
    w.u32(4, gc);
    w.u32(8, drawable);
    w.u32(12, kGCGraphicsExposures);
    w.u32(16, 0);
    return w.take();
}

// The depth travels in the header's data byte; the drawable only tells the server which screen is
// meant.
Bytes createPixmap(bool big, uint8_t depth, uint32_t pixmap, uint32_t drawable, int w, int h) {
    wire::Writer p = request(big, kCreatePixmap, depth, 16);
    p.u32(4, pixmap);
    p.u32(8, drawable);
    p.u16(12, static_cast<uint16_t>(w));
    p.u16(14, static_cast<uint16_t>(h));
    return p.take();
}

Bytes createWindow(bool big, uint32_t window, uint32_t parent, int x, int y, int w, int h) {
    constexpr uint32_t kCWBackPixel = 1u << 1;
    wire::Writer p = request(big, kCreateWindow, 0, 36);
    p.u32(4, window);
    p.u32(8, parent);
    // Positions are signed on the wire; the cast keeps the low sixteen bits, so -1 goes out as
    // 0xffff.
    p.u16(12, static_cast<uint16_t>(x));
    p.u16(14, static_cast<uint16_t>(y));
    p.u16(16, static_cast<uint16_t>(w));
    p.u16(18, static_cast<uint16_t>(h));
    p.u16(22, 1);  // InputOutput; depth and visual from the parent
    p.u32(28, kCWBackPixel);
    p.u32(32, 0);
    return p.take();
}

Bytes setName(bool big, uint32_t window, const std::string &name) {
    constexpr uint32_t kWmName = 39, kString = 31;
    // The request is padded to a multiple of 4 while the property's length stays exact: a 5-byte
    // name takes 8 bytes, making the request 32.
    size_t padded = (name.size() + 3) & ~size_t(3);
    wire::Writer p = request(big, kChangeProperty, 0, 24 + padded);
    p.u32(4, window);
    p.u32(8, kWmName);
    p.u32(12, kString);
    p.u8(16, 8);
    p.u32(20, static_cast<uint32_t>(name.size()));
    p.bytes(24, name.data(), name.size());
    return p.take();
}

Bytes setPlacement(bool big, uint32_t window, int x, int y, int w, int h) {
    constexpr uint32_t kWmNormalHints = 40, kWmSizeHints = 41;
    constexpr uint32_t kUSPosition = 1, kUSSize = 2;
    constexpr int kFields = 18;  // the ICCCM's WM_SIZE_HINTS
    wire::Writer p = request(big, kChangeProperty, 0, 24 + 4 * kFields);
    p.u32(4, window);
    p.u32(8, kWmNormalHints);
    p.u32(12, kWmSizeHints);
    p.u8(16, 32);
    // In format 32 the length counts 32-bit items, not bytes. Only the first five are filled in
    // below; the flags, 1 | 2 = 3, say that position and size were chosen by the user.
    p.u32(20, kFields);
    const uint32_t hints[] = {kUSPosition | kUSSize, static_cast<uint32_t>(x),
                              static_cast<uint32_t>(y), static_cast<uint32_t>(w),
                              static_cast<uint32_t>(h)};
    for (size_t i = 0; i < std::size(hints); ++i) p.u32(24 + 4 * i, hints[i]);
    return p.take();
}

Bytes getImage(bool big, uint32_t drawable, int x, int y, int w, int h) {
    wire::Writer p = request(big, kGetImage, kZPixmap, 20);
    p.u32(4, drawable);
    p.u16(8, static_cast<uint16_t>(x));
    p.u16(10, static_cast<uint16_t>(y));
    p.u16(12, static_cast<uint16_t>(w));
    p.u16(14, static_cast<uint16_t>(h));
    p.u32(16, 0xffffffffu);
    return p.take();
}

// `big` orders the header and `imageBigEndian` the pixels; the two are independent. Pixels take
// four bytes each whatever the depth. The length field limits one call to 6 + w * rows <= 65535:
// at width 1000, 65 rows fit and 66 do not, so a taller picture has to go in strips.
Bytes putImage(bool big, uint32_t drawable, uint32_t gc, uint8_t depth, int x, int y, int w,
               int rows, const uint32_t *pixels, int stride, bool imageBigEndian) {
    size_t line = static_cast<size_t>(w) * 4;
    Bytes out(24 + line * static_cast<size_t>(rows));
    // Built as a 24-byte request, so its length field says 6 until it is overwritten below.
    wire::Writer head = request(big, kPutImage, kZPixmap, 24);
    head.u32(4, drawable);
    head.u32(8, gc);
    head.u16(12, static_cast<uint16_t>(w));
    head.u16(14, static_cast<uint16_t>(rows));
    head.u16(16, static_cast<uint16_t>(x));
    head.u16(18, static_cast<uint16_t>(y));
    head.u8(21, depth);
    Bytes header = head.take();
    std::memcpy(out.data(), header.data(), header.size());
    // The length field counts the whole request.
    uint16_t words = static_cast<uint16_t>(out.size() / 4);
    // For 100 x 10 pixels the request has 4024 bytes, or 1006 words (0x03ee): 03 ee when
    // big-endian, ee 03 otherwise.
    out[2] = big ? uint8_t(words >> 8) : uint8_t(words);
    out[3] = big ? uint8_t(words) : uint8_t(words >> 8);
    bool swap = imageBigEndian != (std::endian::native == std::endian::big);
    for (int row = 0; row < rows; ++row) {
        // The stride counts pixels, not bytes, and may exceed w to send part of a wider picture.
        const uint32_t *from = pixels + static_cast<size_t>(row) * stride;
        uint8_t *to = out.data() + 24 + line * static_cast<size_t>(row);
        if (!swap) {
            std::memcpy(to, from, line);
        } else {
            for (int col = 0; col < w; ++col) {
                uint32_t v = __builtin_bswap32(from[col]);
                std::memcpy(to + 4 * col, &v, 4);
            }
        }
    }
    return out;
}

// The major opcode is a parameter because the server assigns it at run time. `shmid` is the System
// V segment; `shmseg` is the id by which later requests name it. A segment attached read-only
// cannot receive shmGetImage.
Bytes shmAttach(bool big, uint8_t major, uint32_t shmseg, uint32_t shmid, bool readOnly) {
    wire::Writer p = extensionRequest(big, major, kShmAttach, 16);
    p.u32(4, shmseg);
    p.u32(8, shmid);
    p.u8(12, readOnly ? 1 : 0);
    return p.take();
}

Bytes shmDetach(bool big, uint8_t major, uint32_t shmseg) {
    wire::Writer p = extensionRequest(big, major, kShmDetach, 8);
    p.u32(4, shmseg);
    return p.take();
}

// Only the segment's id and an offset are sent, so the request stays 40 bytes for any picture
// size. The total size describes the image in the segment, and the source rectangle selects a part
// of it. The server reads the pixels when it handles the request, so they must stay unchanged
// until then. No completion event is asked for.
Bytes shmPutImage(bool big, uint8_t major, uint32_t drawable, uint32_t gc, int totalW, int totalH,
                  int srcX, int srcY, int w, int h, int dstX, int dstY, uint8_t depth,
                  uint32_t shmseg, uint32_t offset) {
    wire::Writer p = extensionRequest(big, major, kShmPutImage, 40);
    p.u32(4, drawable);
    p.u32(8, gc);
    p.u16(12, static_cast<uint16_t>(totalW));
    p.u16(14, static_cast<uint16_t>(totalH));
    p.u16(16, static_cast<uint16_t>(srcX));
    p.u16(18, static_cast<uint16_t>(srcY));
    p.u16(20, static_cast<uint16_t>(w));
    p.u16(22, static_cast<uint16_t>(h));
    p.u16(24, static_cast<uint16_t>(dstX));
    p.u16(26, static_cast<uint16_t>(dstY));
    p.u8(28, depth);
    p.u8(29, kZPixmap);
    p.u32(32, shmseg);
    p.u32(36, offset);
    return p.take();
}

// The pixels land in the segment at `offset`; the reply carries none, but its arrival tells that
// they are there.
Bytes shmGetImage(bool big, uint8_t major, uint32_t drawable, int x, int y, int w, int h,
                  uint32_t shmseg, uint32_t offset) {
    wire::Writer p = extensionRequest(big, major, kShmGetImage, 32);
    p.u32(4, drawable);
    p.u16(8, static_cast<uint16_t>(x));
    p.u16(10, static_cast<uint16_t>(y));
    p.u16(12, static_cast<uint16_t>(w));
    p.u16(14, static_cast<uint16_t>(h));
    p.u32(16, 0xffffffffu);  // all planes
    p.u8(20, kZPixmap);
    p.u32(24, shmseg);
    p.u32(28, offset);
    return p.take();
}

std::optional<Geometry> readGeometry(std::span<const uint8_t> reply, bool big) {
    wire::Reader r(reply, big);
    // An error is also 32 bytes long, but starts with 0 where a reply has 1, so length alone would
    // not tell them apart.
    if (!r.has(0, 32) || r.u8(0) != 1) return std::nullopt;
    return Geometry{r.u8(1), r.u32(8), r.u16(16), r.u16(18)};
}

std::optional<WindowAttributes> readWindowAttributes(std::span<const uint8_t> reply, bool big) {
    wire::Reader r(reply, big);
    if (!r.has(0, 32) || r.u8(0) != 1) return std::nullopt;
    // Class 2 is InputOnly, a window that cannot be drawn to or read as an image.
    return WindowAttributes{r.u32(8), r.u16(12) == 2};
}

// The result is a view into `reply`, valid only as long as those bytes are. It is also empty when
// a valid reply has no data.
std::span<const uint8_t> imageData(std::span<const uint8_t> reply, bool big) {
    wire::Reader r(reply, big);
    if (!r.has(0, 32) || r.u8(0) != 1) return {};
    return reply.subspan(32);
}

// Neither type nor length is checked here: the caller must already know that it holds an error.
ErrorInfo readError(std::span<const uint8_t> error, bool big) {
    wire::Reader r(error, big);
    return ErrorInfo{r.u8(1), r.u32(4)};
}

}  // namespace zelboard::xreq

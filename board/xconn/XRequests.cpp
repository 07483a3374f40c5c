/*
 * Builds X11 core and MIT-SHM requests as byte vectors and picks the few needed fields out of
 * replies and errors; nothing here sends, waits or keeps state. A builder asks for a writer of the
 * request's size, fills fields at the offsets of the protocol headers, and hands the bytes to the
 * caller. `big` is the byte order of the connection the bytes travel on, so a request built for
 * one channel does not suit another of the opposite order. The reply readers first test for a
 * whole reply and return an empty result otherwise.
 */
#include "xconn/XRequests.h"

#include <X11/Xatom.h>

#include <bit>
#include <cstring>
#include <iterator>

#include "wire/ImagePut.h"
#include "wire/Layout.h"

namespace zelboard::xreq {
namespace {

using wire::Writer;

// Serves the requests whose only argument is one resource identifier: they share the layout of
// xResourceReq, so only the opcode differs.
Bytes withResource(bool big, uint8_t opcode, uint32_t id) {
    Writer w = wire::requestWriter(big, opcode, 0, sizeof(xResourceReq));
    w.set(WIRE_FIELD(xResourceReq, id), id);
    return w.take();
}

}  // namespace

// Takes no arguments and changes nothing in the server, yet has a reply, which makes it fit for a
// plain round trip.
Bytes getInputFocus(bool big) { return wire::requestWriter(big, X_GetInputFocus, 0, sizeof(xReq)).take(); }
Bytes getGeometry(bool big, uint32_t drawable) { return withResource(big, X_GetGeometry, drawable); }
Bytes getWindowAttributes(bool big, uint32_t window) {
    return withResource(big, X_GetWindowAttributes, window);
}
Bytes freeGC(bool big, uint32_t gc) { return withResource(big, X_FreeGC, gc); }
Bytes freePixmap(bool big, uint32_t pixmap) { return withResource(big, X_FreePixmap, pixmap); }
Bytes mapWindow(bool big, uint32_t window) { return withResource(big, X_MapWindow, window); }
Bytes destroyWindow(bool big, uint32_t window) { return withResource(big, X_DestroyWindow, window); }

// Replaces this client's whole event mask on the window rather than adding to it, so pass each
// event still wanted; 0 ends the selection. Other clients' masks are untouched.
Bytes selectEvents(bool big, uint32_t window, uint32_t eventMask) {
    constexpr size_t head = sizeof(xChangeWindowAttributesReq);
    Writer w = wire::requestWriter(big, X_ChangeWindowAttributes, 0, head + sizeof(CARD32));
    w.set(WIRE_FIELD(xChangeWindowAttributesReq, window), window)
        .set(WIRE_FIELD(xChangeWindowAttributesReq, valueMask), CWEventMask)
        .u32(head, eventMask);
    return w.take();
}

// The request ends right after the GC, so its point list is empty: nothing is drawn, but the
// server still looks up both identifiers and reports an error for a bad one.
Bytes polyPointNone(bool big, uint32_t drawable, uint32_t gc) {
    Writer w = wire::requestWriter(big, X_PolyPoint, 0, sizeof(xPolyPointReq));
    w.set(WIRE_FIELD(xPolyPointReq, drawable), drawable).set(WIRE_FIELD(xPolyPointReq, gc), gc);
    return w.take();
}

// `drawable` only fixes the screen and depth the GC can be used with. With exposures left on, the
// server default, copies through this GC would bring back GraphicsExpose or NoExpose events.
Bytes createGC(bool big, uint32_t gc, uint32_t drawable) {
    std::array<uint32_t, 23> values{};  // graphics exposures off
    return gcValues(big, X_CreateGC, gc, drawable, GCGraphicsExposures, values);
}

// `mask` may use only the low 23 bits: the size counts every set bit, while the loop writes only
// those that have an entry in `values`. `drawable` is ignored for a ChangeGC, which has no such
// field. Example: createGC passes GCGraphicsExposures, bit 16, so one value is counted and
// values[16], a 0, lands right after the fixed part, 16 + 4 = 20 bytes in all.
Bytes gcValues(bool big, uint8_t opcode, uint32_t gc, uint32_t drawable, uint32_t mask,
               const std::array<uint32_t, 23> &values) {
    const bool create = opcode == X_CreateGC;
    const size_t head = create ? sizeof(xCreateGCReq) : sizeof(xChangeGCReq);
    const size_t count = static_cast<size_t>(std::popcount(mask));
    Writer w = wire::requestWriter(big, opcode, 0, head + sizeof(CARD32) * count);
    if (create) {
        w.set(WIRE_FIELD(xCreateGCReq, gc), gc)
            .set(WIRE_FIELD(xCreateGCReq, drawable), drawable)
            .set(WIRE_FIELD(xCreateGCReq, mask), mask);
    } else {
        w.set(WIRE_FIELD(xChangeGCReq, gc), gc).set(WIRE_FIELD(xChangeGCReq, mask), mask);
    }
    size_t at = head;
    // The protocol wants the values packed in ascending bit order with no gaps, so `at` moves on
    // only for a bit that is set.
    for (size_t bit = 0; bit < values.size(); ++bit)
        if (mask & (1u << bit)) {
            w.u32(at, values[bit]);
            at += sizeof(CARD32);
        }
    return w.take();
}

// `afterGc` is copied unchanged, so its 16-bit fields must already be in the order `big` says. It
// begins at byte 8, just past the GC, and so holds the clip origin or the dash offset and count
// before the list itself. Three dashes make 4 + 3 = 7 bytes, padded to 8, for a request of 16.
Bytes gcWithList(bool big, uint8_t opcode, uint8_t data, uint32_t gc,
                 const std::vector<uint8_t> &afterGc) {
    constexpr auto gcField = WIRE_FIELD(xSetClipRectanglesReq, gc);
    // One field description serves both requests; this stops the build should their GC offsets
    // differ.
    static_assert(gcField.offset == offsetof(xSetDashesReq, gc));
    Writer w = wire::requestWriter(big, opcode, data, gcField.end() + wire::pad4(afterGc.size()));
    w.set(gcField, gc).bytes(gcField.end(), afterGc.data(), afterGc.size());
    return w.take();
}

// Sends a single rectangle, placed right after the fixed part; the server derives the count from
// the request length. Coordinates are cut to signed and sizes to unsigned 16 bits, so callers must
// stay in range: a width of 65536 would go out as 0.
Bytes fillRectangle(bool big, uint32_t drawable, uint32_t gc, int x, int y, int w, int h) {
    constexpr size_t head = sizeof(xPolyFillRectangleReq);
    Writer p = wire::requestWriter(big, X_PolyFillRectangle, 0, head + sizeof(xRectangle));
    p.set(WIRE_FIELD(xPolyFillRectangleReq, drawable), drawable)
        .set(WIRE_FIELD(xPolyFillRectangleReq, gc), gc)
        .set(WIRE_FIELD(xRectangle, x).at(head), static_cast<int16_t>(x))
        .set(WIRE_FIELD(xRectangle, y).at(head), static_cast<int16_t>(y))
        .set(WIRE_FIELD(xRectangle, width).at(head), static_cast<uint16_t>(w))
        .set(WIRE_FIELD(xRectangle, height).at(head), static_cast<uint16_t>(h));
    return p.take();
}

// No corner is set, so the copy from origin to origin rests on unset fields being zero.
Bytes copyArea(bool big, uint32_t from, uint32_t to, uint32_t gc, int w, int h) {
    Writer p = wire::requestWriter(big, X_CopyArea, 0, sizeof(xCopyAreaReq));
    p.set(WIRE_FIELD(xCopyAreaReq, srcDrawable), from)
        .set(WIRE_FIELD(xCopyAreaReq, dstDrawable), to)
        .set(WIRE_FIELD(xCopyAreaReq, gc), gc)
        .set(WIRE_FIELD(xCopyAreaReq, width), static_cast<uint16_t>(w))
        .set(WIRE_FIELD(xCopyAreaReq, height), static_cast<uint16_t>(h));
    return p.take();
}

// The depth travels in the header's data byte. `drawable` only tells the server which screen the
// pixmap belongs to, and a zero width or height is answered with BadValue.
Bytes createPixmap(bool big, uint8_t depth, uint32_t pixmap, uint32_t drawable, int w, int h) {
    Writer p = wire::requestWriter(big, X_CreatePixmap, depth, sizeof(xCreatePixmapReq));
    p.set(WIRE_FIELD(xCreatePixmapReq, pid), pixmap)
        .set(WIRE_FIELD(xCreatePixmapReq, drawable), drawable)
        .set(WIRE_FIELD(xCreatePixmapReq, width), static_cast<uint16_t>(w))
        .set(WIRE_FIELD(xCreatePixmapReq, height), static_cast<uint16_t>(h));
    return p.take();
}

// The depth byte 0 and the unset visual both mean CopyFromParent. The mask names the background
// pixel alone, so exactly one value follows the fixed part; another attribute would need its mask
// bit, more room and its place in bit order.
Bytes createWindow(bool big, uint32_t window, uint32_t parent, int x, int y, int w, int h) {
    constexpr size_t head = sizeof(xCreateWindowReq);
    Writer p = wire::requestWriter(big, X_CreateWindow, 0, head + sizeof(CARD32));
    p.set(WIRE_FIELD(xCreateWindowReq, wid), window)
        .set(WIRE_FIELD(xCreateWindowReq, parent), parent)
        .set(WIRE_FIELD(xCreateWindowReq, x), static_cast<int16_t>(x))
        .set(WIRE_FIELD(xCreateWindowReq, y), static_cast<int16_t>(y))
        .set(WIRE_FIELD(xCreateWindowReq, width), static_cast<uint16_t>(w))
        .set(WIRE_FIELD(xCreateWindowReq, height), static_cast<uint16_t>(h))
        .set(WIRE_FIELD(xCreateWindowReq, c_class), InputOutput)  // depth and visual: the parent's
        .set(WIRE_FIELD(xCreateWindowReq, mask), CWBackPixel)
        .u32(head, 0);  // black
    return p.take();
}

namespace {

// A ChangeProperty (Replace) of `units` items of `format` bits.
Writer changeProperty(bool big, uint32_t window, uint32_t property, uint32_t type,
                      uint8_t format, uint32_t units, size_t dataBytes) {
    Writer p = wire::requestWriter(big, X_ChangeProperty, PropModeReplace,
                                   sizeof(xChangePropertyReq) + wire::pad4(dataBytes));
    p.set(WIRE_FIELD(xChangePropertyReq, window), window)
        .set(WIRE_FIELD(xChangePropertyReq, property), property)
        .set(WIRE_FIELD(xChangePropertyReq, type), type)
        .set(WIRE_FIELD(xChangePropertyReq, format), format)
        .set(WIRE_FIELD(xChangePropertyReq, nUnits), units);
    return p;
}

}  // namespace

// The unit count is the unpadded length, so the padding does not become part of the name: 5
// characters reserve 8 bytes but announce 5.
Bytes setName(bool big, uint32_t window, const std::string &name) {
    Writer p = changeProperty(big, window, XA_WM_NAME, XA_STRING, 8,
                              static_cast<uint32_t>(name.size()), name.size());
    p.bytes(sizeof(xChangePropertyReq), name.data(), name.size());
    return p.take();
}

// Only the first five of the 18 fields are written: the flags (1 | 2 = 3), then position and size.
// The flags tell the window manager that the other fields carry nothing. A negative position
// survives the cast: -5 goes out as 0xfffffffb, which reads back as -5 in a signed 32-bit field.
Bytes setPlacement(bool big, uint32_t window, int x, int y, int w, int h) {
    constexpr uint32_t kUSPosition = 1, kUSSize = 2;
    constexpr uint32_t kFields = 18;  // the ICCCM's WM_SIZE_HINTS
    Writer p = changeProperty(big, window, XA_WM_NORMAL_HINTS, XA_WM_SIZE_HINTS, 32, kFields,
                              sizeof(CARD32) * kFields);
    const uint32_t hints[] = {kUSPosition | kUSSize, static_cast<uint32_t>(x),
                              static_cast<uint32_t>(y), static_cast<uint32_t>(w),
                              static_cast<uint32_t>(h)};
    for (size_t i = 0; i < std::size(hints); ++i)
        p.u32(sizeof(xChangePropertyReq) + sizeof(CARD32) * i, hints[i]);
    return p.take();
}

// The server does not clip the rectangle: one that reaches outside a pixmap is answered with
// BadMatch instead of an image.
Bytes getImage(bool big, uint32_t drawable, int x, int y, int w, int h) {
    Writer p = wire::requestWriter(big, X_GetImage, ZPixmap, sizeof(xGetImageReq));
    p.set(WIRE_FIELD(xGetImageReq, drawable), drawable)
        .set(WIRE_FIELD(xGetImageReq, x), static_cast<int16_t>(x))
        .set(WIRE_FIELD(xGetImageReq, y), static_cast<int16_t>(y))
        .set(WIRE_FIELD(xGetImageReq, width), static_cast<uint16_t>(w))
        .set(WIRE_FIELD(xGetImageReq, height), static_cast<uint16_t>(h))
        .set(WIRE_FIELD(xGetImageReq, planeMask), 0xffffffffu);
    return p.take();
}

// The whole request must fit the 16-bit length field, 65535 units of 4 bytes, so callers split
// tall images. At w = 640 a line is 2560 bytes, and (262140 - 24) / 2560 allows 102 rows. Lines of
// 32-bit pixels need no padding.
Bytes putImage(bool big, uint32_t drawable, uint32_t gc, uint8_t depth, int x, int y, int w,
               int rows, const uint32_t *pixels, int stride, bool imageBigEndian) {
    constexpr size_t head = sizeof(xPutImageReq);
    size_t line = static_cast<size_t>(w) * 4;
    Bytes out(head + line * static_cast<size_t>(rows));
    // This writer covers the header alone, so the length it knows is the header's; it is corrected
    // once the header has been copied in front of the pixels.
    Writer p = wire::requestWriter(big, X_PutImage, ZPixmap, head);
    p.set(WIRE_FIELD(xPutImageReq, drawable), drawable)
        .set(WIRE_FIELD(xPutImageReq, gc), gc)
        .set(WIRE_FIELD(xPutImageReq, width), static_cast<uint16_t>(w))
        .set(WIRE_FIELD(xPutImageReq, height), static_cast<uint16_t>(rows))
        .set(WIRE_FIELD(xPutImageReq, dstX), static_cast<int16_t>(x))
        .set(WIRE_FIELD(xPutImageReq, dstY), static_cast<int16_t>(y))
        .set(WIRE_FIELD(xPutImageReq, depth), depth);
    std::memcpy(out.data(), p.data(), head);
    // The length field counts the whole request.
    wire::set(out.data(), wire::request::length, static_cast<uint16_t>(out.size() / 4), big);
    // Pixels follow the server's image byte order, which is separate from `big`, the order of the
    // request's own fields.
    bool swap = imageBigEndian != (std::endian::native == std::endian::big);
    for (int row = 0; row < rows; ++row) {
        // The source advances by `stride` and the target by `w`, which drops what lies beside the
        // rectangle. With w = 2 and stride 8, row 1 is read from pixel 8 and written at byte 24 +
        // 8 = 32.
        const uint32_t *from = pixels + static_cast<size_t>(row) * stride;
        uint8_t *to = out.data() + head + line * static_cast<size_t>(row);
        if (!swap) {
            std::memcpy(to, from, line);
        } else {
            for (int col = 0; col < w; ++col) {
                // On a little-endian host 0x00112233 becomes 0x33221100, stored as the bytes 00 11
                // 22 33, as a big-endian server expects.
                uint32_t v = __builtin_bswap32(from[col]);
                std::memcpy(to + 4 * col, &v, 4);
            }
        }
    }
    return out;
}

// `major` is the opcode the server assigned to the extension, and the minor opcode takes the
// header's data byte. A segment that shmGetImage is to fill must be attached with `readOnly`
// false, because the server writes into it.
Bytes shmAttach(bool big, uint8_t major, uint32_t shmseg, uint32_t shmid, bool readOnly) {
    Writer p = wire::requestWriter(big, major, X_ShmAttach, sizeof(xShmAttachReq));
    p.set(WIRE_FIELD(xShmAttachReq, shmseg), shmseg)
        .set(WIRE_FIELD(xShmAttachReq, shmid), shmid)
        .set(WIRE_FIELD(xShmAttachReq, readOnly), readOnly ? 1 : 0);
    return p.take();
}

// Requests of one connection are carried out in order, so puts sent there before this one still
// find the segment.
Bytes shmDetach(bool big, uint8_t major, uint32_t shmseg) {
    Writer p = wire::requestWriter(big, major, X_ShmDetach, sizeof(xShmDetachReq));
    p.set(WIRE_FIELD(xShmDetachReq, shmseg), shmseg);
    return p.take();
}

// `totalW` and `totalH` describe the whole image in the segment, from which the server works out
// the row length; the source rectangle picks a part of it. The arguments fill the aggregate by
// position, and swapped neighbours of the same type would still compile.
Bytes shmPutImage(bool big, uint8_t major, uint32_t drawable, uint32_t gc, int totalW, int totalH,
                  int srcX, int srcY, int w, int h, int dstX, int dstY, uint8_t depth,
                  uint32_t shmseg, uint32_t offset) {
    return wire::shmPutImageRequest(
        big, major, {drawable, gc, totalW, totalH, srcX, srcY, w, h, dstX, dstY, depth, ZPixmap,
                     shmseg, offset});
}

// The pixels land in the segment at `offset`, not in the reply, so they may be read only once the
// reply has come.
Bytes shmGetImage(bool big, uint8_t major, uint32_t drawable, int x, int y, int w, int h,
                  uint32_t shmseg, uint32_t offset) {
    Writer p = wire::requestWriter(big, major, X_ShmGetImage, sizeof(xShmGetImageReq));
    p.set(WIRE_FIELD(xShmGetImageReq, drawable), drawable)
        .set(WIRE_FIELD(xShmGetImageReq, x), static_cast<int16_t>(x))
        .set(WIRE_FIELD(xShmGetImageReq, y), static_cast<int16_t>(y))
        .set(WIRE_FIELD(xShmGetImageReq, width), static_cast<uint16_t>(w))
        .set(WIRE_FIELD(xShmGetImageReq, height), static_cast<uint16_t>(h))
        .set(WIRE_FIELD(xShmGetImageReq, planeMask), 0xffffffffu)  // all planes
        .set(WIRE_FIELD(xShmGetImageReq, format), ZPixmap)
        .set(WIRE_FIELD(xShmGetImageReq, shmseg), shmseg)
        .set(WIRE_FIELD(xShmGetImageReq, offset), offset);
    return p.take();
}

namespace {

// The length is tested first, so the type byte is read only from a whole packet. Errors and events
// fail the type test.
bool isReply(const wire::Reader &r) {
    return r.has(0, wire::kPacketSize) && r[wire::reply::type] == X_Reply;
}

}  // namespace

std::optional<Geometry> readGeometry(std::span<const uint8_t> reply, bool big) {
    wire::Reader r(reply, big);
    if (!isReply(r)) return std::nullopt;
    return Geometry{r[WIRE_FIELD(xGetGeometryReply, depth)], r[WIRE_FIELD(xGetGeometryReply, root)],
                    r[WIRE_FIELD(xGetGeometryReply, width)], r[WIRE_FIELD(xGetGeometryReply, height)]};
}

// Both fields lie within the first 32 bytes, though this reply is longer, so the test in isReply
// covers them.
std::optional<WindowAttributes> readWindowAttributes(std::span<const uint8_t> reply, bool big) {
    wire::Reader r(reply, big);
    if (!isReply(r)) return std::nullopt;
    return WindowAttributes{r[WIRE_FIELD(xGetWindowAttributesReply, visualID)],
                            r[WIRE_FIELD(xGetWindowAttributesReply, c_class)] == InputOnly};
}

// Returns a view into `reply`, valid only as long as those bytes are, including the padding at the
// end. The pixels are still in the server's image byte order. The isReply test also keeps the
// subspan start within the packet; a failed test gives an empty span.
std::span<const uint8_t> imageData(std::span<const uint8_t> reply, bool big) {
    wire::Reader r(reply, big);
    if (!isReply(r)) return {};
    return reply.subspan(sizeof(xGetImageReply));
}

// Does not test the packet type, so the caller must already know that this is an error. The
// resource is meaningful for errors such as BadDrawable or BadGC; for BadValue the same field
// holds the offending value.
ErrorInfo readError(std::span<const uint8_t> error, bool big) {
    wire::Reader r(error, big);
    return ErrorInfo{r[wire::error::code], r[wire::error::badValue]};
}

}  // namespace zelboard::xreq

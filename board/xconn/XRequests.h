// The core X requests (and the MIT-SHM ones) that the board sends itself,
// written in a given byte order, and the replies it reads back; the
// layouts are board/wire's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zelboard::xreq {

using Bytes = std::vector<uint8_t>;

// Opcodes, event codes and masks are those of <X11/X.h> and
// <X11/Xproto.h>; MIT-SHM's minor opcodes those of its header.

Bytes getInputFocus(bool big);
Bytes getGeometry(bool big, uint32_t drawable);
Bytes getWindowAttributes(bool big, uint32_t window);
Bytes selectEvents(bool big, uint32_t window, uint32_t eventMask);
Bytes polyPointNone(bool big, uint32_t drawable, uint32_t gc);
Bytes createGC(bool big, uint32_t gc, uint32_t drawable);  // graphics exposures off
Bytes freeGC(bool big, uint32_t gc);
// A CreateGC (opcode X_CreateGC, with `drawable`) or a ChangeGC of the
// values in `mask`, one per GC value bit.
Bytes gcValues(bool big, uint8_t opcode, uint32_t gc, uint32_t drawable, uint32_t mask,
               const std::array<uint32_t, 23> &values);
// A SetClipRectangles or SetDashes (`data`: its data byte) for `gc`, with
// the fields after the GC as a client sent them.
Bytes gcWithList(bool big, uint8_t opcode, uint8_t data, uint32_t gc,
                 const std::vector<uint8_t> &afterGc);
Bytes fillRectangle(bool big, uint32_t drawable, uint32_t gc, int x, int y, int w, int h);
Bytes copyArea(bool big, uint32_t from, uint32_t to, uint32_t gc, int w, int h);
Bytes createPixmap(bool big, uint8_t depth, uint32_t pixmap, uint32_t drawable, int w, int h);
Bytes freePixmap(bool big, uint32_t pixmap);
Bytes createWindow(bool big, uint32_t window, uint32_t parent, int x, int y, int w,
                   int h);  // black background
// WM_NORMAL_HINTS asking the window manager for that position and size.
Bytes setPlacement(bool big, uint32_t window, int x, int y, int w, int h);
Bytes mapWindow(bool big, uint32_t window);
Bytes destroyWindow(bool big, uint32_t window);
Bytes setName(bool big, uint32_t window, const std::string &name);  // WM_NAME, STRING
Bytes getImage(bool big, uint32_t drawable, int x, int y, int w, int h);  // ZPixmap, all planes
// A ZPixmap PutImage of `rows` lines of w pixels, 32 bits each, from
// `pixels` (stride in pixels, host order), written in the server's image
// byte order.
Bytes putImage(bool big, uint32_t drawable, uint32_t gc, uint8_t depth, int x, int y, int w,
               int rows, const uint32_t *pixels, int stride, bool imageBigEndian);
Bytes shmAttach(bool big, uint8_t major, uint32_t shmseg, uint32_t shmid, bool readOnly);
Bytes shmDetach(bool big, uint8_t major, uint32_t shmseg);
Bytes shmPutImage(bool big, uint8_t major, uint32_t drawable, uint32_t gc, int totalW, int totalH,
                  int srcX, int srcY, int w, int h, int dstX, int dstY, uint8_t depth,
                  uint32_t shmseg, uint32_t offset);
// A ZPixmap ShmGetImage of all planes into the segment at the offset.
Bytes shmGetImage(bool big, uint8_t major, uint32_t drawable, int x, int y, int w, int h,
                  uint32_t shmseg, uint32_t offset);

// Replies.
struct Geometry {
    uint8_t depth = 0;
    uint32_t root = 0;
    int width = 0, height = 0;
};
std::optional<Geometry> readGeometry(std::span<const uint8_t> reply, bool big);
struct WindowAttributes {
    uint32_t visual = 0;
    bool inputOnly = false;
};
std::optional<WindowAttributes> readWindowAttributes(std::span<const uint8_t> reply, bool big);
// The data of a GetImage reply (depth at byte 1, data after 32 bytes).
std::span<const uint8_t> imageData(std::span<const uint8_t> reply, bool big);

// Errors: code, the resource or value named, and the sequence number.
struct ErrorInfo {
    uint8_t code = 0;
    uint32_t resource = 0;
};
ErrorInfo readError(std::span<const uint8_t> error, bool big);

}  // namespace zelboard::xreq

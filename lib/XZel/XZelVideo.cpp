// The simple requests of "ZelmoraVideo": a header, perhaps one fixed block,
// and no reply.  Every function is the same three steps of XZelFraming.h;
// only the minor opcode and the block differ.
#include "XZelVideo.h"

#include <cstdlib>

#include "XZelVideoUnit.h"

// Shared by the requests below. While VideoReqCode is 0, sendBlockRequest skips its in-place path
// and goes through beginRequest, which looks the extension up; once the code is known, later
// requests can be built directly in the buffer.
xzel::Binding zelVideoBinding = {0, 0, 0};

extern "C" {
// A variable rather than a function, so it can be pointed at another allocator; it starts as
// malloc.
void *(*_XZelMalloc)(size_t) = malloc;
}

namespace {

using xzel::sendBlockRequest;
using xzel::sendHeaderRequest;

// Keeps the low 16 bits and reads them as signed: 320 stays 320, 40000 becomes -25536 (the same
// bits on the wire) and 70000 becomes 4464.
INT16 low16(int v) { return static_cast<INT16>(v); }

// Source and destination rectangles of the input requests; vw and vh are
// left zero where the request has no source size.
xVideoArgs rectangles(int vx, int vy, int vw, int vh, int x, int y, int w,
                      int h)
{
    // Zeroing first means that a member not assigned below would reach the server as 0 and not as
    // stack contents.
    xVideoArgs args = {};
    args.vx = low16(vx);
    args.vy = low16(vy);
    args.vw = low16(vw);
    args.vh = low16(vh);
    args.x = low16(x);
    args.y = low16(y);
    args.w = low16(w);
    args.h = low16(h);
    return args;
}

// The single-value requests: up to four values from vx on, the rest zero.
xVideoArgs values(int v0, int v1 = 0, int v2 = 0, int v3 = 0)
{
    // The values land in vx, vy, vw and vh in that order, so values(3, 5) sends vx 3, vy 5 and
    // zeros elsewhere.
    return rectangles(v0, v1, v2, v3, 0, 0, 0, 0);
}

// Forced inline like sendBlockRequest, so that the block can still be built in place; an ordinary
// call here would bring back the cost that one avoids.
__attribute__((always_inline)) inline void send(Display *dpy, Drawable d, GC gc,
                                                int minor, const xVideoArgs &args)
{
    sendBlockRequest(dpy, zelVideoBinding, d, gc, minor, args);
}

// Shared by the input and output selections. All four parameters are plain ints, so the compiler
// will not notice if a caller swaps two of them.
xVideoSelectArgs selection(int channel, int standard, int format, int type)
{
    xVideoSelectArgs args = {};
    args.channel = low16(channel);
    args.standard = low16(standard);
    args.format = low16(format);
    args.type = low16(type);
    return args;
}

}  // namespace

extern "C" {

int XZelVideoSet(Display *dpy, Drawable d, GC gc)
{
    // The 0 returned is constant and says nothing about success: the request is merely buffered,
    // and a server error arrives later through Xlib's error handler.
    sendHeaderRequest(dpy, zelVideoBinding, d, gc, X_ZelVideoSet);
    return 0;
}

void XZelVideoLive(Display *dpy, Drawable d, GC gc, int vx, int vy, int x,
                   int y, int w, int h)
{
    // Width and height are given for the destination only: vx 10, vy 20, w 320, h 240 go out with
    // vw and vh 0.
    send(dpy, d, gc, X_ZelVideoLive, rectangles(vx, vy, 0, 0, x, y, w, h));
}

void XZelVideoStill(Display *dpy, Drawable d, GC gc, int vx, int vy, int x,
                    int y, int w, int h)
{
    send(dpy, d, gc, X_ZelVideoStill, rectangles(vx, vy, 0, 0, x, y, w, h));
}

void XZelVideoScale(Display *dpy, Drawable d, GC gc, int vx, int vy, int vw,
                    int vh, int x, int y, int w, int h)
{
    send(dpy, d, gc, X_ZelVideoScale, rectangles(vx, vy, vw, vh, x, y, w, h));
}

void XZelVideoStop(Display *dpy, Drawable d, GC gc)
{
    // There is no block, so the drawable and GC in the header are all that tells the server what
    // to stop.
    sendHeaderRequest(dpy, zelVideoBinding, d, gc, X_ZelVideoStop);
}

void XZelVideoPriority(Display *dpy, Drawable d, GC gc, int pri)
{
    // pri travels in vx. The rest of the block still goes out, as zeros, because the request has a
    // fixed size.
    send(dpy, d, gc, X_ZelVideoPriority, values(pri));
}

int XZelVideoFrameMode(Display *dpy, Drawable d, GC gc, int onoff)
{
    send(dpy, d, gc, X_ZelVideoFrameMode, values(onoff));
    return 0;
}

int XZelVideoFrameStart(Display *dpy, Drawable d, GC gc, int type)
{
    send(dpy, d, gc, X_ZelVideoFrameStart, values(type));
    return 0;
}

int XZelVideoDitherControl(Display *dpy, Drawable d, GC gc, int luma,
                           int chroma)
{
    send(dpy, d, gc, X_ZelVideoDitherControl, values(luma, chroma));
    return 0;
}

void XZelVideoInput(Display *dpy, Drawable d, GC gc, int channel)
{
    // Sends the channel alone, in the general block; XZelVideoInputSelect uses a different block
    // that adds standard, format and type.
    send(dpy, d, gc, X_ZelVideoInput, values(channel));
}

int XZelZoomOn(Display *dpy, Drawable d, GC gc, int x, int y, int w, int h)
{
    // This rectangle goes through values, so x, y, w and h arrive in vx, vy, vw and vh, and the
    // block's own x, y, w and h stay 0, unlike in the video requests above.
    send(dpy, d, gc, X_ZelZoomOn, values(x, y, w, h));
    return 0;
}

int XZelZoomOff(Display *dpy, Drawable d, GC gc, int x, int y)
{
    send(dpy, d, gc, X_ZelZoomOff, values(x, y));
    return 0;
}

int XZelDebug(Display *dpy, Drawable d, GC gc, unsigned short val)
{
    // val widens to int and is cut back to the same 16 bits, so 0xFFFF is stored as -1 but leaves
    // with its bits unchanged.
    send(dpy, d, gc, X_ZelDebug, values(val));
    return 0;
}

void XZelVideoSqueezeLive(Display *dpy, Drawable d, GC gc, int vx, int vy,
                          int vw, int vh, int x, int y, int w, int h)
{
    // The block is filled exactly as for XZelVideoScale; only the minor opcode tells the two
    // requests apart.
    send(dpy, d, gc, X_ZelVideoSqueezeLive,
         rectangles(vx, vy, vw, vh, x, y, w, h));
}

void XZelVideoSqueezeStill(Display *dpy, Drawable d, GC gc, int vx, int vy,
                           int vw, int vh, int x, int y, int w, int h)
{
    send(dpy, d, gc, X_ZelVideoSqueezeStill,
         rectangles(vx, vy, vw, vh, x, y, w, h));
}

int XZelVideoFlipLive(Display *dpy, Drawable d, GC gc, int vx, int vy, int x,
                      int y, int w, int h)
{
    // No field of the block asks for the flip; the minor opcode alone distinguishes this from
    // XZelVideoLive.
    send(dpy, d, gc, X_ZelVideoFlipLive, rectangles(vx, vy, 0, 0, x, y, w, h));
    return 0;
}

void XZelVideoOutput(Display *dpy, Drawable d, GC gc, int vx, int vy, int x,
                     int y, int w, int h)
{
    send(dpy, d, gc, X_ZelVideoOutput, rectangles(vx, vy, 0, 0, x, y, w, h));
}

void XZelVideoScaleOutput(Display *dpy, Drawable d, GC gc, int vx, int vy,
                          int vw, int vh, int x, int y, int w, int h)
{
    send(dpy, d, gc, X_ZelVideoScaleOutput,
         rectangles(vx, vy, vw, vh, x, y, w, h));
}

void XZelVideoTag(Display *dpy, Drawable d, GC gc, int type)
{
    // The tag keeps all 32 bits instead of passing through low16. As a 4-byte block behind the
    // 12-byte header it makes a 16-byte request, length 4.
    INT32 tag = type;
    sendBlockRequest(dpy, zelVideoBinding, d, gc, X_ZelVideoTag, tag);
}

// The input is always selected with hardware type 4, whatever the caller
// passes; the output selection sends the caller's type.  The earlier
// release of the library (XZEL_EARLIER_RELEASE) sends the caller's type in
// the input selection too.
void XZelVideoInputSelect(Display *dpy, Drawable d, GC gc, int channel,
                          int standard, int format, int type)
{
#ifndef XZEL_EARLIER_RELEASE
    type = 4;
#endif
    sendBlockRequest(dpy, zelVideoBinding, d, gc, X_ZelVideoInputSelect,
                     selection(channel, standard, format, type));
}

void XZelVideoOutputSelect(Display *dpy, Drawable d, GC gc, int channel,
                           int standard, int format, int type)
{
    sendBlockRequest(dpy, zelVideoBinding, d, gc, X_ZelVideoOutputSelect,
                     selection(channel, standard, format, type));
}

void XZelVideoDirection(Display *dpy, Drawable d, GC gc, int xdir, int ydir)
{
    // Filled by position, so the order here must follow the member order of xVideoDirectionArgs.
    xVideoDirectionArgs args = {low16(xdir), low16(ydir)};
    sendBlockRequest(dpy, zelVideoBinding, d, gc, X_ZelVideoDirection, args);
}

int XZelPan(Display *dpy, Drawable d, GC gc, int x, int y)
{
    send(dpy, d, gc, X_ZelPan, values(x, y));
    return 0;
}

// The header names the destination, the block the source.
void XZelScaleCopyArea(Display *dpy, Drawable sd, Drawable dd, GC gc, int sx,
                       int sy, int sw, int sh, int dx, int dy, int dw, int dh)
{
    xCVideoArgs args = {};
    args.sx = low16(sx);
    args.sy = low16(sy);
    args.sw = low16(sw);
    args.sh = low16(sh);
    args.dx = low16(dx);
    args.dy = low16(dy);
    args.dw = low16(dw);
    args.dh = low16(dh);
    // Drawable is an unsigned long in Xlib, but X resource IDs fit in 32 bits, so the cast loses
    // nothing. No scale factor is sent: the server has just the two sizes, such as sw 100 and dw
    // 200.
    args.drawable = static_cast<CARD32>(sd);
    sendBlockRequest(dpy, zelVideoBinding, dd, gc, X_ZelScaleCopyArea, args);
}

// The 32-bit address travels in two 16-bit halves: low in vw, high in vh.
int XZelImageLoad(Display *dpy, Drawable d, GC gc, int address, int x, int y,
                  int w, int h)
{
    // Unsigned, so that the right shift below brings in zeros even when address is negative.
    auto bits = static_cast<unsigned int>(address);
    // Address 0x12348765 sends 0x8765 in vw and 0x1234 in vh. low16 makes the first half negative
    // as an INT16, so the receiver has to take both halves as unsigned before joining them.
    send(dpy, d, gc, X_ZelImageLoad,
         rectangles(0, 0, static_cast<int>(bits & 0xFFFF),
                    static_cast<int>(bits >> 16), x, y, w, h));
    return 0;
}

}  // extern "C"

// Private to the compressed-image units: binding to "ZelmoraVideo" and the
// common frame of the 44-byte compressed-image request.
#pragma once

#include "XZelFraming.h"

namespace xzelcomp {

// One unit's cache of the extension's codes, looked up on first use and
// kept for the life of the process.
using Binding = xzel::Binding;

// Looks the extension up when the opcode is still unknown (the shared
// binding step).
using xzel::bind;

// Reserves a zeroed request in the output buffer with length 11 and the
// given minor opcode; the caller holds the display lock.
xZelImageReq *imageRequest(Display *dpy, const Binding &binding, int minor,
                           Drawable d, GC gc);

// Fills the source and destination rectangles, each value cut to its
// 16-bit field.
void setRectangles(xZelImageReq *req, int src_x, int src_y, unsigned src_w,
                   unsigned src_h, int dst_x, int dst_y, unsigned dst_w,
                   unsigned dst_h);

// Appends the data behind the request, padded to 4, and adds its words to
// the request's length.  The request begins like every request of the
// extension, which is what the shared framing works on.
inline void appendData(Display *dpy, xZelImageReq *req, const void *data, size_t n)
{
    xzel::appendData(dpy, reinterpret_cast<xVideoReq *>(req), data, n);
}

// Unlocks the display and runs its synchronisation handler, if any.
inline void endRequest(Display *dpy) { xzel::endRequest(dpy); }

// Runs the synchronisation handler once the display is unlocked.
inline void sync(Display *dpy) { SyncHandle(); }

}  // namespace xzelcomp

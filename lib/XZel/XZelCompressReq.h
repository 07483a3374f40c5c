// Private to the compressed-image units: binding to "ZelmoraVideo" and the
// common frame of the 44-byte compressed-image request.
#pragma once

#include <X11/Xlibint.h>

#include "XZelproto.h"

namespace xzelcomp {

// One unit's cache of the extension's codes, looked up on first use and
// kept for the life of the process.
struct Binding {
    int VideoReqCode = 0;
    int first_event = 0;
    int first_error = 0;
};

// Looks the extension up when the opcode is still unknown.  An absent
// extension leaves 0, and the request then goes out with major opcode 0
// for the server to refuse.
void bind(Display *dpy, Binding &binding);

// Reserves a zeroed request in the output buffer with length 11 and the
// given minor opcode; the caller holds the display lock.
xZelImageReq *imageRequest(Display *dpy, const Binding &binding, int minor,
                           Drawable d, GC gc);

// Fills the source and destination rectangles, each value cut to its
// 16-bit field.
void setRectangles(xZelImageReq *req, int src_x, int src_y, unsigned src_w,
                   unsigned src_h, int dst_x, int dst_y, unsigned dst_w,
                   unsigned dst_h);

// Appends len bytes, padded to 4: copied into the output buffer when they
// fit, otherwise written out directly behind the buffered requests.
void appendData(Display *dpy, const void *data, long len);

// Runs the display's synchronisation handler, if any.
inline void sync(Display *dpy)
{
    if (dpy->synchandler)
        (*dpy->synchandler)(dpy);
}

}  // namespace xzelcomp

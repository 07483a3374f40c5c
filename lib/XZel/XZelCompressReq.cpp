/*
 * Builds the fixed part of a compressed-image request in the display's output buffer: one function
 * reserves and identifies it, the other fills in the geometry, and the caller sets what remains
 * before unlocking the display.
 */
#include "XZelCompressReq.h"

#include <cstring>

namespace xzelcomp {

xZelImageReq *imageRequest(Display *dpy, const Binding &binding, int minor,
                           Drawable d, GC gc)
{
    auto *req = static_cast<xZelImageReq *>(
        _XGetRequest(dpy, CARD8(binding.VideoReqCode), sz_xZelImageReq));
    // The buffer is reused, so old bytes must be cleared; the first 4 hold the opcode and length
    // _XGetRequest has just written.
    memset(reinterpret_cast<char *>(req) + 4, 0, sz_xZelImageReq - 4);
    req->videoReqType = CARD8(minor);
    req->drawable = CARD32(d);
    req->gc = CARD32(gc->gid);
    return req;
}

void setRectangles(xZelImageReq *req, int src_x, int src_y, unsigned src_w,
                   unsigned src_h, int dst_x, int dst_y, unsigned dst_w,
                   unsigned dst_h)
{
    req->src_x = INT16(src_x);
    req->src_y = INT16(src_y);
    req->src_w = CARD16(src_w);
    req->src_h = CARD16(src_h);
    req->dst_x = INT16(dst_x);
    req->dst_y = INT16(dst_y);
    req->dst_w = CARD16(dst_w);
    req->dst_h = CARD16(dst_h);
}

}  // namespace xzelcomp

// Compressed images in client memory and the three compressed-image
// requests that carry their data through the X connection.
#include "XZelCompress.h"

#include <cstdio>
#include <cstdlib>

#include "XZelCompressReq.h"

namespace {

// Shared by the three request functions, each of which passes it to bind before locking the
// display and building its request.
xzelcomp::Binding binding;

void SendImage(Display *dpy, xZelImageReq *req, const XZelCImage *image)
{
    req->leftPad = 0;
    xzelcomp::appendData(dpy, req, image->data, size_t(image->size));
}

void PutImageRequest(Display *dpy, Drawable d, GC gc, XZelCImage *image,
                     int src_x, int src_y, unsigned int src_w,
                     unsigned int src_h, int dst_x, int dst_y,
                     unsigned int dst_w, unsigned int dst_h, int flag)
{
    xZelImageReq *req = xzelcomp::imageRequest(dpy, binding, X_ZelPutCImage, d, gc);
    xzelcomp::setRectangles(req, src_x, src_y, src_w, src_h, dst_x, dst_y,
                            dst_w, dst_h);
    // Request lengths count four-byte units, so the exact number of bytes travels in planeMask.
    req->planeMask = CARD32(image->size);
    req->format = CARD8(flag);
    SendImage(dpy, req, image);
}

// The image always travels in one request: one that would not fit the
// server's maximum request length is refused here.
void PutSubImage(Display *dpy, Drawable d, GC gc, XZelCImage *image,
                 int src_x, int src_y, unsigned int src_w, unsigned int src_h,
                 int dst_x, int dst_y, unsigned int dst_w, unsigned int dst_h,
                 int flag)
{
    // max_request_size is in four-byte units: 65535 allows 262140 bytes, less the request header.
    long available = 4L * long(dpy->max_request_size) - sz_xZelImageReq;
    if (image->size > available) {
        // Nothing has been queued at this point, and XZelPutCImage still ends the request and so
        // releases the display.
        printf("XZelPutCImage: too much data to transfer. avail = %d, size = %d\n",
               int(available), image->size);
        return;
    }
    PutImageRequest(dpy, d, gc, image, src_x, src_y, src_w, src_h, dst_x,
                    dst_y, dst_w, dst_h, flag);
}

}  // namespace

extern "C" {

// On success the image owns data, which must come from malloc because XZelDestroyCImage frees it.
// On failure a buffer passed in still belongs to the caller. Without data, a zeroed buffer of size
// bytes is made.
XZelCImage *XZelCreateCImage(Display *, char *data, int size,
                             unsigned int width, unsigned int height)
{
    if (size < 0)
        return nullptr;
    auto *image = static_cast<XZelCImage *>(calloc(1, sizeof(XZelCImage)));
    if (!image)
        return nullptr;
    image->width = int(width);
    image->height = int(height);
    if (data) {
        image->data = data;
    } else {
        // Asks for at least one byte, so that a null result can only mean failure, even for size
        // 0.
        image->data = static_cast<char *>(calloc(size ? size : 1, 1));
        if (!image->data) {
            free(image);
            return nullptr;
        }
    }
    image->size = size;
    return image;
}

// A record over a shared-memory segment (info set) does not own data,
// which points into the segment: only the record is freed, as XDestroyImage
// does for a shared-memory XImage.
int XZelDestroyCImage(XZelCImage *ximage)
{
    if (ximage) {
        if (!ximage->info)
            free(ximage->data);
        free(ximage);
    }
    return 1;
}

// Has the server compress the source rectangle and returns the result as a new image, to be
// released with XZelDestroyCImage. Null means the reply failed or memory ran out.
XZelCImage *XZelGetCImage(Display *dpy, Drawable d, GC gc, int src_x,
                          int src_y, unsigned int src_w, unsigned int src_h,
                          unsigned int dst_w, unsigned int dst_h)
{
    xzelcomp::bind(dpy, binding);
    LockDisplay(dpy);
    xZelImageReq *req = xzelcomp::imageRequest(dpy, binding, X_ZelGetCImage, d, gc);
    xzelcomp::setRectangles(req, src_x, src_y, src_w, src_h, 0, 0, dst_w, dst_h);

    xZelGetImageReply rep;
    if (!_XReply(dpy, reinterpret_cast<xReply *>(&rep), 0, xFalse)) {
        xzelcomp::endRequest(dpy);
        return nullptr;
    }
    // The reply length is in four-byte units: 25 means 100 bytes on the connection, of which
    // rep.size may mark only 98 as image data.
    unsigned long nbytes = static_cast<unsigned long>(rep.length) << 2;
    char *data = static_cast<char *>(malloc(nbytes ? nbytes : 1));
    if (!data) {
        // The data is already on its way and has to be consumed, or the next reply would be read
        // from the middle of it.
        _XEatData(dpy, nbytes);
        xzelcomp::endRequest(dpy);
        return nullptr;
    }
    _XReadPad(dpy, data, long(nbytes));
    UnlockDisplay(dpy);

    // The record takes over the whole padded buffer; size says how much of
    // it is meaningful, and never more than the buffer holds.
    unsigned long size = rep.size < nbytes ? rep.size : nbytes;
    // The size of the picture is the requested destination size, not a value from the reply.
    XZelCImage *image = XZelCreateCImage(dpy, data, int(size), dst_w, dst_h);
    if (!image)
        free(data);
    xzelcomp::sync(dpy);
    return image;
}

void XZelPutCImage(Display *dpy, Drawable d, GC gc, XZelCImage *image,
                   int src_x, int src_y, unsigned int src_w,
                   unsigned int src_h, int dst_x, int dst_y,
                   unsigned int dst_w, unsigned int dst_h, int flag)
{
    // A negative size is as empty as 0: nothing is sent.
    if (image->size <= 0)
        return;
    xzelcomp::bind(dpy, binding);
    LockDisplay(dpy);
    PutSubImage(dpy, d, gc, image, src_x, src_y, src_w, src_h, dst_x, dst_y,
                dst_w, dst_h, flag);
    // Runs also when PutSubImage refused the image, since the display is locked either way.
    xzelcomp::endRequest(dpy);
}

// Sends size bytes from data as they stand. With a size of 0 or less the request goes out without
// data.
void XZelPutTable(Display *dpy, Drawable d, GC gc, unsigned char *data,
                  int size, int dir)
{
    xzelcomp::bind(dpy, binding);
    LockDisplay(dpy);
    xZelImageReq *req = xzelcomp::imageRequest(dpy, binding, X_ZelPutTable, d, gc);
    // The sense is inverted on the wire: dir 0 is sent as 1, any other value as 0.
    req->format = dir == 0 ? 1 : 0;
    if (size > 0)
        xzelcomp::appendData(dpy, req, data, size_t(size));
    xzelcomp::endRequest(dpy);
}

}  // extern "C"

// Compressed transfer through a System V shared-memory segment.
#include "XZelShmComp.h"

#include <cstdio>
#include <cstdlib>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "XZelCompressReq.h"
#include "XZelShmExt.h"

namespace {

// Shared by both transfers; each passes it to bind() before building its request.
xzelcomp::Binding binding;

// Created on first use; null when the utility library could not create it,
// and then the extension counts as missing.  Unguarded, as Xlib's own
// extension records are: Xlib calls on one display are not made from two
// threads at once without XInitThreads and the display lock.
XExtensionInfo *shmCompInfoList;
// Record takes this function as its template argument, so the lookup and the close-display hook
// work on the same list. After a failed creation the next call tries again.
XExtensionInfo *shmCompInfo()
{
    if (!shmCompInfoList)
        shmCompInfoList = XextCreateExtension();
    return shmCompInfoList;
}
using ShmCompRecord = xzelshm::Record<shmCompInfo>;

bool shmPresent(Display *dpy)
{
    return xzelshm::present(dpy, ShmCompRecord::find(dpy));
}

// Requires a non-null info, which both callers check first, and data inside the segment. The
// offset counts bytes from the segment's start: shmaddr 0x10000 with data 0x10400 gives 1024.
void setSegment(xZelImageReq *req, const XZelCImage *image)
{
    auto *shminfo = static_cast<const XShmSegmentInfo *>(image->info);
    req->shmseg = CARD32(shminfo->shmseg);
    req->offset = CARD32(image->data - shminfo->shmaddr);
}

}  // namespace

extern "C" {

XShmSegmentInfo *XZelGetShmInfo(void)
{
    // Zeroed, so shmseg stays 0 until XShmAttach assigns an id.
    auto *shminfo = static_cast<XShmSegmentInfo *>(calloc(1, sizeof(XShmSegmentInfo)));
    if (!shminfo)
        return nullptr;
    shminfo->shmid = shmget(IPC_PRIVATE, XZEL_SHM_SEGMENT_SIZE, IPC_CREAT | 0600);
    if (shminfo->shmid < 0) {
        perror("shmget");
        free(shminfo);
        return nullptr;
    }
    void *addr = shmat(shminfo->shmid, nullptr, 0);
    // shmat reports failure as -1 rather than null, so a null test would miss it.
    if (addr == reinterpret_cast<void *>(-1)) {
        perror("shmat");
        // Nobody can attach it any more: remove it rather than leave it.
        shmctl(shminfo->shmid, IPC_RMID, nullptr);
        free(shminfo);
        return nullptr;
    }
    shminfo->shmaddr = static_cast<char *>(addr);
    // The server needs write access because XZelShmGetCImage has the picture stored in the
    // segment.
    shminfo->readOnly = False;
    return shminfo;
}

void XZelFreeShmInfo(XShmSegmentInfo *shminfo)
{
    if (!shminfo)
        return;
    shmdt(shminfo->shmaddr);
    // The system destroys the segment only when its last attachment ends. The record is freed last
    // because both calls read it.
    shmctl(shminfo->shmid, IPC_RMID, nullptr);
    free(shminfo);
}

XZelCImage *XZelShmCreateCImage(Display *, char *data, XShmSegmentInfo *shminfo,
                                int size, unsigned int width,
                                unsigned int height)
{
    auto *image = static_cast<XZelCImage *>(calloc(1, sizeof(XZelCImage)));
    if (!image)
        return nullptr;
    image->width = int(width);
    image->height = int(height);
    image->data = data;
    // Only the pointer is kept, so shminfo must outlive the image: setSegment() reads it at every
    // transfer.
    image->info = shminfo;
    image->size = size;
    return image;
}

int XZelShmGetCImage(Display *dpy, Drawable d, GC gc, XZelCImage *image,
                     int src_x, int src_y, unsigned int src_w,
                     unsigned int src_h)
{
    if (!shmPresent(dpy) || !image->info)
        return 0;
    xzelcomp::bind(dpy, binding);
    LockDisplay(dpy);
    xZelImageReq *req = xzelcomp::imageRequest(dpy, binding, X_ZelShmGetCImage, d, gc);
    // The destination is the whole image: a 640x480 source with a 320x240 image asks for half
    // size.
    xzelcomp::setRectangles(req, src_x, src_y, src_w, src_h, 0, 0,
                            unsigned(image->width), unsigned(image->height));
    setSegment(req, image);
    xZelGetImageReply rep;
    // Sends the request and waits; the reply carries the size, not the picture.
    Status ok = _XReply(dpy, reinterpret_cast<xReply *>(&rep), 0, xTrue);
    UnlockDisplay(dpy);
    // After an error rep holds no answer, so the old size stays.
    if (ok)
        image->size = int(rep.size);
    xzelcomp::sync(dpy);
    return ok ? 1 : 0;
}

int XZelShmPutCImage(Display *dpy, Drawable d, GC gc, XZelCImage *image,
                     int src_x, int src_y, unsigned int src_w,
                     unsigned int src_h, int dst_x, int dst_y,
                     unsigned int dst_w, unsigned int dst_h, int flag,
                     int send_event)
{
    if (!shmPresent(dpy))
        return 0;
    // Also stops a negative size, which the cast below would turn into a huge count (-1 into
    // 4294967295).
    if (!image->info || image->size <= 0)
        return 0;
    xzelcomp::bind(dpy, binding);
    LockDisplay(dpy);
    xZelImageReq *req = xzelcomp::imageRequest(dpy, binding, X_ZelShmPutCImage, d, gc);
    xzelcomp::setRectangles(req, src_x, src_y, src_w, src_h, dst_x, dst_y,
                            dst_w, dst_h);
    // The byte count travels in the planeMask field.
    req->planeMask = CARD32(image->size);
    req->format = CARD8(flag);
    req->sendEvent = CARD8(send_event);
    setSegment(req, image);
    // No reply is awaited, so 1 does not mean that the segment has been read; send_event asks for
    // that notice.
    xzelcomp::endRequest(dpy);
    return 1;
}

}  // extern "C"

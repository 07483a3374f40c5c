// The ten MIT-SHM client operations, bound to "ZEL-SHM".
#include "XZelShm.h"

#include "XZelShmExt.h"  // Xlibint.h before the protocol headers
#include "XZelproto.h"

extern "C" {
#include <X11/ImUtil.h>
}
#include <X11/extensions/shmproto.h>
#include <cstdio>
#include <cstdlib>

namespace xzelshm {

// Indexed by error code minus the extension's first error, so the order must follow the protocol's
// error numbers.
const char *const kErrorList[] = {"BadShmSeg"};

// Looks up the display's entry and adds one on first use. An entry is kept even when the server
// lacks the extension, with codes left null, so callers must test codes as well as the pointer.
// Null means there is no list or no entry could be made.
XExtDisplayInfo *findDisplay(XExtensionInfo *list, Display *dpy,
                             XExtensionHooks *hooks)
{
    if (!list)
        return nullptr;
    XExtDisplayInfo *info = XextFindDisplay(list, dpy);
    if (!info)
        info = XextAddDisplay(list, dpy, ZELSHM_NAME, hooks,
                              ShmNumberEvents, nullptr);
    return info;
}

bool present(Display *dpy, XExtDisplayInfo *info)
{
    if (info && info->codes)
        return true;
    // The installed extension error handler may return, so the caller still needs the false
    // result.
    XMissingExtension(dpy, ZELSHM_NAME);
    return false;
}

// Converts a completion event from wire form to the client's structure. False tells Xlib that no
// event was produced.
Bool wireToEvent(XExtDisplayInfo *info, Display *dpy, XEvent *re, xEvent *event)
{
    if (!present(dpy, info))
        return False;
    // The top bit marks an event sent by another client and is masked off before comparing. With a
    // first event of 65, wire type 193 becomes 65 and matches, as ShmCompletion is 0.
    if ((event->u.u.type & 0x7f) - info->codes->first_event != ShmCompletion)
        return False;
    auto *se = reinterpret_cast<XShmCompletionEvent *>(re);
    auto *sevent = reinterpret_cast<xShmCompletionEvent *>(event);
    se->type = sevent->type & 0x7f;
    // The wire holds only 16 bits of the sequence number; this call widens it to a full serial.
    se->serial = _XSetLastRequestRead(dpy, reinterpret_cast<xGenericReply *>(event));
    se->send_event = (sevent->type & 0x80) != 0;
    se->display = dpy;
    se->drawable = sevent->drawable;
    se->major_code = sevent->majorEvent;
    se->minor_code = sevent->minorEvent;
    se->shmseg = sevent->shmseg;
    se->offset = sevent->offset;
    return True;
}

// The reverse of wireToEvent, used when a client sends such an event. A result of 0 means it was
// not converted.
Status eventToWire(XExtDisplayInfo *info, Display *dpy, XEvent *re, xEvent *event)
{
    if (!present(dpy, info))
        return 0;
    if ((re->type & 0x7f) - info->codes->first_event != ShmCompletion)
        return 0;
    auto *se = reinterpret_cast<XShmCompletionEvent *>(re);
    auto *sevent = reinterpret_cast<xShmCompletionEvent *>(event);
    sevent->type = CARD8(se->type | (se->send_event ? 0x80 : 0));
    sevent->bpad0 = 0;
    // Only the low 16 bits fit: serial 70000 is sent as 4464.
    sevent->sequenceNumber = CARD16(se->serial & 0xffff);
    sevent->drawable = CARD32(se->drawable);
    sevent->majorEvent = CARD8(se->major_code);
    sevent->minorEvent = CARD16(se->minor_code);
    sevent->shmseg = CARD32(se->shmseg);
    sevent->offset = CARD32(se->offset);
    return 1;
}

// Turns an absolute error code into text. A code outside kErrorList returns null and leaves buf
// untouched.
char *errorString(Display *dpy, int code, XExtCodes *codes, char *buf, int n)
{
    code -= codes->first_error;
    if (code < 0 || code >= int(sizeof kErrorList / sizeof kErrorList[0]))
        return nullptr;
    char key[256];
    snprintf(key, sizeof key, "%s.%d", ZELSHM_NAME, code);
    // The error database may hold a text under the key, the extension name followed by ".0" for
    // the first error; otherwise the name in kErrorList is used.
    XGetErrorDatabaseText(dpy, "XProtoError", key, kErrorList[code], buf, n);
    return buf;
}

}  // namespace xzelshm

namespace {

// Exists from program start; entries are added per display on first use.
XExtensionInfo shmInfoData;
// Record takes the list as a template argument in the form of this function.
XExtensionInfo *shmInfo() { return &shmInfoData; }
using ShmRecord = xzelshm::Record<shmInfo>;

// The checked entry of dpy, or null after reporting the extension missing.
XExtDisplayInfo *checked(Display *dpy)
{
    XExtDisplayInfo *info = ShmRecord::find(dpy);
    return xzelshm::present(dpy, info) ? info : nullptr;
}

// The handler is set in synchronous mode, where it waits for the server after each request. It
// takes the display lock itself, so call this after UnlockDisplay.
void sync(Display *dpy)
{
    if (dpy->synchandler)
        (*dpy->synchandler)(dpy);
}

// The server maps the segment at an address of its own, so pixels are named by their distance from
// the segment start: data at 0x1400 in a segment at 0x1000 gives 1024.
CARD32 offsetInSegment(const XImage *image, const XShmSegmentInfo *shminfo)
{
    return CARD32(image->data - shminfo->shmaddr);
}

// Reserves a request in Xlib's output buffer. The caller must hold the display lock and fill in
// the remaining fields before starting another request, since the pointer refers to that buffer.
template <typename Req>
Req *shmRequest(Display *dpy, XExtDisplayInfo *info, CARD8 minor)
{
    auto *req = static_cast<Req *>(_XGetRequest(dpy, minor, sizeof(Req)));
    // _XGetRequest has put the minor code in this field, so it is replaced by the extension's
    // major opcode.
    req->reqType = CARD8(info->codes->major_opcode);
    req->shmReqType = minor;
    return req;
}

// Sends the version query; false when the reply fails.
bool queryVersion(Display *dpy, XExtDisplayInfo *info, xShmQueryVersionReply *rep)
{
    LockDisplay(dpy);
    shmRequest<xShmQueryVersionReq>(dpy, info, X_ShmQueryVersion);
    // Flushes the output and waits. The reply is a fixed 32 bytes, so no extra data is asked for.
    Status ok = _XReply(dpy, reinterpret_cast<xReply *>(rep), 0, xFalse);
    UnlockDisplay(dpy);
    sync(dpy);
    return ok != 0;
}

// Frees the record only. Xlib's default would also free data and obdata, but here these are the
// shared segment and the caller's XShmSegmentInfo.
int destroyImageRecord(XImage *image)
{
    free(image);
    return 1;
}

// Bits per pixel and scanline pad of depth in the display's formats.
void pixmapFormat(Display *dpy, unsigned int depth, int *bpp, int *pad)
{
    // A depth the server does not list falls through to a guess rounded up to a usual size: 15
    // gives 16 bits per pixel, 24 gives 32.
    for (int i = 0; i < dpy->nformats; i++) {
        const ScreenFormat &f = dpy->pixmap_format[i];
        if (f.depth == int(depth)) {
            *bpp = f.bits_per_pixel;
            *pad = f.scanline_pad;
            return;
        }
    }
    *bpp = depth <= 1 ? 1 : depth <= 4 ? 4 : depth <= 8 ? 8 : depth <= 16 ? 16 : 32;
    *pad = dpy->bitmap_pad;
}

}  // namespace

extern "C" {

// Uses find rather than checked, so a program can probe for the extension without triggering the
// missing-extension report.
Bool ZelShmQueryExtension(Display *dpy)
{
    XExtDisplayInfo *info = ShmRecord::find(dpy);
    return info && info->codes ? True : False;
}

// A completion event has this base plus ShmCompletion as its type; -1 means the extension is
// absent.
int ZelShmGetEventBase(Display *dpy)
{
    XExtDisplayInfo *info = ShmRecord::find(dpy);
    return info && info->codes ? info->codes->first_event : -1;
}

// The three results are written only on success.
Bool ZelShmQueryVersion(Display *dpy, int *majorVersion, int *minorVersion,
                        Bool *sharedPixmaps)
{
    XExtDisplayInfo *info = checked(dpy);
    if (!info)
        return False;
    xShmQueryVersionReply rep;
    if (!queryVersion(dpy, info, &rep))
        return False;
    *majorVersion = rep.majorVersion;
    *minorVersion = rep.minorVersion;
    *sharedPixmaps = rep.sharedPixmaps ? True : False;
    return True;
}

int ZelShmPixmapFormat(Display *dpy)
{
    XExtDisplayInfo *info = checked(dpy);
    if (!info)
        return 0;
    xShmQueryVersionReply rep;
    if (!queryVersion(dpy, info, &rep))
        return 0;
    // Version 1.0 yields 0 even with shared pixmaps; from 1.1 on the format in the reply is
    // returned.
    if (rep.sharedPixmaps && (rep.majorVersion > 1 || rep.minorVersion > 0))
        return rep.pixmapFormat;
    return 0;
}

// The caller has set shmid and readOnly; shmseg is filled in here. A result of 1 means the request
// was queued, not that the server could attach: a refusal arrives later as an X error.
Bool ZelShmAttach(Display *dpy, XShmSegmentInfo *shminfo)
{
    XExtDisplayInfo *info = checked(dpy);
    if (!info)
        return 0;
    LockDisplay(dpy);
    auto *req = shmRequest<xShmAttachReq>(dpy, info, X_ShmAttach);
    // The client picks the segment's id and keeps it in shminfo, where the put, get, pixmap and
    // detach requests read it.
    req->shmseg = CARD32(shminfo->shmseg = XAllocID(dpy));
    req->shmid = CARD32(shminfo->shmid);
    req->readOnly = shminfo->readOnly ? xTrue : xFalse;
    req->pad0 = 0;
    req->pad1 = 0;
    UnlockDisplay(dpy);
    sync(dpy);
    return 1;
}

// Ends the server's use of the segment only. The client's own mapping and the segment itself
// remain the caller's to release.
Bool ZelShmDetach(Display *dpy, XShmSegmentInfo *shminfo)
{
    XExtDisplayInfo *info = checked(dpy);
    if (!info)
        return 0;
    LockDisplay(dpy);
    auto *req = shmRequest<xShmDetachReq>(dpy, info, X_ShmDetach);
    req->shmseg = CARD32(shminfo->shmseg);
    UnlockDisplay(dpy);
    sync(dpy);
    return 1;
}

// Builds the record locally, without a request. data may be filled in later, but must point into
// the segment before a put or get, which derive the offset from it.
XImage *ZelShmCreateImage(Display *dpy, Visual *visual, unsigned int depth,
                          int format, char *data, XShmSegmentInfo *shminfo,
                          unsigned int width, unsigned int height)
{
    if (!checked(dpy))
        return nullptr;
    auto *image = static_cast<XImage *>(calloc(1, sizeof(XImage)));
    if (!image)
        return nullptr;
    int bpp = 1, pad = dpy->bitmap_pad;
    pixmapFormat(dpy, depth, &bpp, &pad);
    image->data = data;
    // Put and get find the segment through obdata, so shminfo must outlive the image.
    image->obdata = reinterpret_cast<char *>(shminfo);
    image->width = int(width);
    image->height = int(height);
    image->depth = int(depth);
    image->format = format;
    image->byte_order = dpy->byte_order;
    image->bitmap_unit = dpy->bitmap_unit;
    image->bitmap_bit_order = dpy->bitmap_bit_order;
    image->bitmap_pad = pad;
    image->xoffset = 0;
    if (visual) {
        image->red_mask = visual->red_mask;
        image->green_mask = visual->green_mask;
        image->blue_mask = visual->blue_mask;
    }
    image->bits_per_pixel = format == ZPixmap ? bpp : 1;
    // Rounds a row up to the scanline pad, then converts bits to bytes: 10 pixels of 24 bits with
    // a pad of 32 are 240 bits, rounded to 256, or 32 bytes.
    image->bytes_per_line =
        int(((unsigned long)(image->bits_per_pixel) * width + pad - 1) / pad * pad / 8);
    // Chooses the pixel functions from the fields above, so those come first. It also installs the
    // default destroy function, which is why ours is set afterwards.
    _XInitImageFuncPtrs(image);
    image->f.destroy_image = destroyImageRecord;
    return image;
}

Bool ZelShmPutImage(Display *dpy, Drawable d, GC gc, XImage *image,
                    int src_x, int src_y, int dst_x, int dst_y,
                    unsigned int src_width, unsigned int src_height,
                    Bool send_event)
{
    XExtDisplayInfo *info = checked(dpy);
    if (!info)
        return 0;
    auto *shminfo = reinterpret_cast<XShmSegmentInfo *>(image->obdata);
    // An image not tied to a segment cannot be sent this way.
    if (!shminfo)
        return 0;
    LockDisplay(dpy);
    // Sends cached GC changes so the server draws with current values. This may emit a request of
    // its own, so it has to precede shmRequest.
    FlushGC(dpy, gc);
    auto *req = shmRequest<xShmPutImageReq>(dpy, info, X_ShmPutImage);
    req->drawable = CARD32(d);
    req->gc = CARD32(gc->gid);
    req->srcX = INT16(src_x);
    req->srcY = INT16(src_y);
    req->srcWidth = CARD16(src_width);
    req->srcHeight = CARD16(src_height);
    req->dstX = INT16(dst_x);
    req->dstY = INT16(dst_y);
    // The whole image's size lets the server locate rows; the source rectangle selects the part to
    // draw.
    req->totalWidth = CARD16(image->width);
    req->totalHeight = CARD16(image->height);
    req->depth = CARD8(image->depth);
    req->format = CARD8(image->format);
    // Asks for the completion event that wireToEvent decodes. Until it arrives the server may
    // still be reading the segment.
    req->sendEvent = send_event ? xTrue : xFalse;
    req->bpad = 0;
    req->shmseg = CARD32(shminfo->shmseg);
    req->offset = offsetInSegment(image, shminfo);
    UnlockDisplay(dpy);
    sync(dpy);
    return 1;
}

// Reads an area the size of the image. The server writes the pixels straight into the segment, so
// the reply carries only details such as the visual.
Bool ZelShmGetImage(Display *dpy, Drawable d, XImage *image, int x, int y,
                    unsigned long plane_mask)
{
    XExtDisplayInfo *info = checked(dpy);
    if (!info)
        return 0;
    auto *shminfo = reinterpret_cast<XShmSegmentInfo *>(image->obdata);
    if (!shminfo)
        return 0;
    LockDisplay(dpy);
    auto *req = shmRequest<xShmGetImageReq>(dpy, info, X_ShmGetImage);
    req->drawable = CARD32(d);
    req->x = INT16(x);
    req->y = INT16(y);
    req->width = CARD16(image->width);
    req->height = CARD16(image->height);
    req->planeMask = CARD32(plane_mask);
    req->format = CARD8(image->format);
    req->pad0 = req->pad1 = req->pad2 = 0;
    req->shmseg = CARD32(shminfo->shmseg);
    req->offset = offsetInSegment(image, shminfo);
    xShmGetImageReply rep;
    if (!_XReply(dpy, reinterpret_cast<xReply *>(&rep), 0, xFalse)) {
        UnlockDisplay(dpy);
        sync(dpy);
        return 0;
    }
    // A pixmap has no visual, in which case the masks become 0.
    Visual *visual = _XVIDtoVisual(dpy, rep.visual);
    image->red_mask = visual ? visual->red_mask : 0;
    image->green_mask = visual ? visual->green_mask : 0;
    image->blue_mask = visual ? visual->blue_mask : 0;
    UnlockDisplay(dpy);
    sync(dpy);
    return 1;
}

Pixmap ZelShmCreatePixmap(Display *dpy, Drawable d, char *data,
                          XShmSegmentInfo *shminfo, unsigned int width,
                          unsigned int height, unsigned int depth)
{
    XExtDisplayInfo *info = checked(dpy);
    if (!info)
        return 0;
    LockDisplay(dpy);
    auto *req = shmRequest<xShmCreatePixmapReq>(dpy, info, X_ShmCreatePixmap);
    // The id is chosen here and returned at once, so a non-zero result does not prove that the
    // server created the pixmap.
    Pixmap pid = XAllocID(dpy);
    req->pid = CARD32(pid);
    req->drawable = CARD32(d);
    req->width = CARD16(width);
    req->height = CARD16(height);
    req->depth = CARD8(depth);
    req->pad0 = req->pad1 = req->pad2 = 0;
    req->shmseg = CARD32(shminfo->shmseg);
    // Follows the same rule as offsetInSegment, with the caller's pointer in place of an image's.
    req->offset = CARD32(data - shminfo->shmaddr);
    UnlockDisplay(dpy);
    sync(dpy);
    return pid;
}

}  // extern "C"

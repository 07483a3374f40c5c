/*
 * Paints into and reads from drawables of an X server over a private Xlib connection, and turns X
 * errors into data instead of letting them end the process. The process-wide handlers find the
 * owning instance by its display and append to its error queue. Calls that expect a failure note
 * the next request's serial, make a round trip and take their own errors back out of that queue.
 * What remains waits for processEvents(), which runs the callbacks. Once the connection breaks,
 * alive_ turns false and the calls that would talk to the server do nothing.
 */
#include "model/Upstream.h"

#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#undef min
#undef max
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>

namespace zelboard {
namespace {

// Xlib's handlers are process-wide; they route errors to the Upstream
// that owns the display and hand every other display to the handler that
// was installed before.
std::vector<Upstream *> &instances() {
    // Built on first use; whether it is empty also decides when the Xlib handlers are installed
    // and put back.
    static std::vector<Upstream *> list;
    return list;
}
// Saved when the first Upstream is made and restored when the last one goes.
XErrorHandler previousErrorHandler = nullptr;
XIOErrorHandler previousIOErrorHandler = nullptr;

Upstream *ownerOf(Display *display) {
    for (Upstream *u : instances())
        if (u->display() == display) return u;
    return nullptr;
}

// Runs inside Xlib, so it only stores the error. Xlib ignores the value returned.
int onXError(Display *display, XErrorEvent *event) {
    if (Upstream *u = ownerOf(display)) {
        u->recordError(event->serial, event->error_code, static_cast<uint32_t>(event->resourceid));
        return 0;
    }
    return previousErrorHandler ? previousErrorHandler(display, event) : 0;
}

// Returning is enough for an owned display: Xlib then calls the exit handler set in the
// constructor, which replaces the default of ending the process.
int onXIOError(Display *display) {
    if (ownerOf(display)) return 0;
    return previousIOErrorHandler ? previousIOErrorHandler(display) : 0;
}

// ":0", "unix:0" and a socket path count as local, "host:0" does not. An empty name, for which
// Xlib consults DISPLAY, is treated as not local.
bool isLocalDisplay(const std::string &name) {
    return !name.empty() && (name[0] == ':' || name.rfind("unix:", 0) == 0 || name[0] == '/');
}

}  // namespace

std::unique_ptr<Upstream> Upstream::open(const std::string &displayName, bool allowShm,
                                         std::string *error) {
    Display *display = XOpenDisplay(displayName.c_str());
    if (!display) {
        if (error) *error = "cannot open upstream display " + displayName;
        return nullptr;
    }
    std::unique_ptr<Upstream> u(new Upstream(display));
    // Only a first guess: createBuffer() clears shm_ again when the server cannot attach a
    // segment.
    if (allowShm && isLocalDisplay(displayName) && XShmQueryExtension(display)) u->shm_ = true;
    return u;
}

Upstream::Upstream(Display *display) : display_(display) {
    // Only the first instance installs the handlers. A second installation would save our own
    // handler as the previous one, and an error on a foreign display would then recurse without
    // end.
    if (instances().empty()) {
        previousErrorHandler = XSetErrorHandler(onXError);
        previousIOErrorHandler = XSetIOErrorHandler(onXIOError);
    }
    instances().push_back(this);
    // The connection going away ends painting, not the process: the proxy
    // notices the upstream's end itself and shuts down in order.
    XSetIOErrorExitHandler(
        display, [](Display *, void *self) { static_cast<Upstream *>(self)->alive_ = false; },
        this);
}

Upstream::~Upstream() {
    // On a broken connection nothing more may be sent, so the GCs and the display are closed only
    // while it is alive.
    if (alive_) {
        for (auto &[depth, gc] : gcs_) XFreeGC(display_, static_cast<GC>(gc));
        XCloseDisplay(display_);
    }
        auto &list = instances();
    // Leaves the list after XCloseDisplay, which still syncs: an error arriving then must find its
    // owner.
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    if (list.empty()) {
        XSetErrorHandler(previousErrorHandler);
        XSetIOErrorHandler(previousIOErrorHandler);
    }
}

int Upstream::fd() const { return ConnectionNumber(display_); }

void Upstream::recordError(unsigned long serial, uint8_t code, uint32_t resource) {
    errors_.push_back({serial, code, resource});
}

// Tells its own errors from older ones by the serial of the one request it sends. A dead
// connection returns 0 as well, the same as a pair that passed.
uint8_t Upstream::checkDrawableAndGC(uint32_t drawable, uint32_t gc, bool checkGC) {
    if (!alive_) return 0;
    unsigned long serial = NextRequest(display_);
    if (checkGC) {
        // A PolyPoint without points looks up the drawable and then the GC
        // and draws nothing; a depth mismatch (BadMatch) still proves both.
        Display *dpy = display_;
        // The request is built by hand because `gc` is a bare id, while Xlib's drawing calls want
        // a GC structure. GetReq and SyncHandle expand to code that uses a variable named dpy.
        // GetReq also sets the length for a request with zero points and advances the serial to
        // the one noted above.
        LockDisplay(dpy);
        xPolyPointReq *req;
        GetReq(PolyPoint, req);
        req->coordMode = CoordModeOrigin;
        req->drawable = drawable;
        req->gc = gc;
        UnlockDisplay(dpy);
        SyncHandle();
    } else {
        Window root;
        int x, y;
        unsigned w, h, b, d;
        XGetGeometry(display_, drawable, &root, &x, &y, &w, &h, &b, &d);
    }
    // PolyPoint has no reply, so only a sync guarantees that its error has reached the queue.
    XSync(display_, False);
    uint8_t result = 0;
    auto &queue = errors_;
    for (auto it = queue.begin(); it != queue.end();) {
        if (it->serial == serial) {
            // A missing drawable outranks a missing GC, and its three possible codes are reported
            // as one.
            if (it->code == BadDrawable || it->code == BadWindow || it->code == BadPixmap)
                result = BadDrawable;
            else if (it->code == BadGC && result == 0)
                result = BadGC;
            // Taken out whatever its code, so that processEvents() does not report this probe as a
            // painting error.
            it = queue.erase(it);
        } else {
            ++it;
        }
    }
    return result;
}

bool Upstream::describe(uint32_t drawable, DrawableInfo *info) {
    if (!alive_) return false;
    unsigned long first = NextRequest(display_);
    Window root;
    int x, y;
    unsigned w = 0, h = 0, border, depth = 0;
    Status geometry = XGetGeometry(display_, drawable, &root, &x, &y, &w, &h, &border, &depth);
    XWindowAttributes attrs{};
    Status isWindow = geometry ? XGetWindowAttributes(display_, drawable, &attrs) : 0;
    // The failed lookup of a pixmap as a window is expected; drop it.
    auto &queue = errors_;
    // Errors from before `first` stay queued, since they belong to earlier painting and
    // processEvents() must still see them.
    std::erase_if(queue, [first](const PendingError &e) { return e.serial >= first; });
    if (!geometry) return false;
    info->isWindow = isWindow != 0;
    info->depth = static_cast<int>(depth);
    info->width = static_cast<int>(w);
    info->height = static_cast<int>(h);
    // A pixmap has no visual, so the first TrueColor visual of its depth supplies the masks. If
    // there is none, or a window's visual is of another class, the masks in *info are left as the
    // caller had them.
    Visual *visual = isWindow ? attrs.visual : nullptr;
    if (!visual) {
        XVisualInfo want{};
        want.depth = static_cast<int>(depth);
        want.c_class = TrueColor;
        int n = 0;
        XVisualInfo *found = XGetVisualInfo(display_, VisualDepthMask | VisualClassMask, &want, &n);
        if (found && n > 0) {
            info->redMask = static_cast<uint32_t>(found[0].red_mask);
            info->greenMask = static_cast<uint32_t>(found[0].green_mask);
            info->blueMask = static_cast<uint32_t>(found[0].blue_mask);
        }
        if (found) XFree(found);
    } else if (visual->c_class == TrueColor || visual->c_class == DirectColor) {
        info->redMask = static_cast<uint32_t>(visual->red_mask);
        info->greenMask = static_cast<uint32_t>(visual->green_mask);
        info->blueMask = static_cast<uint32_t>(visual->blue_mask);
    }
    return true;
}

// The mask set here is this connection's own; what other clients selected on the window is
// unaffected. If the window is already gone, the resulting BadWindow comes out through
// processEvents().
void Upstream::watchDestroy(uint32_t window) {
    if (alive_) XSelectInput(display_, window, StructureNotifyMask);
}

void Upstream::unwatchDestroy(uint32_t window) {
    if (alive_) XSelectInput(display_, window, NoEventMask);
}

void Upstream::processEvents() {
    if (!alive_) return;
    // Reads what has arrived without blocking, and XNextEvent is called only with an event queued.
    // alive_ is tested each time because reading may discover that the connection broke.
    while (alive_ && XEventsQueued(display_, QueuedAfterReading) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        // The two windows are equal when the event was selected on the destroyed window itself;
        // they differ when a parent reports a child.
        if (event.type == DestroyNotify && event.xdestroywindow.window == event.xdestroywindow.event &&
            onDestroyed)
            onDestroyed(static_cast<uint32_t>(event.xdestroywindow.window));
    }
    auto &queue = errors_;
    while (!queue.empty()) {
        // Copied and removed before the callback runs, because the callback may make X calls that
        // append further errors.
        PendingError e = queue.front();
        queue.pop_front();
        bool aboutDrawable = e.code == BadDrawable || e.code == BadWindow ||
                             e.code == BadPixmap || e.code == BadMatch;
        if (aboutDrawable && onDrawableError) onDrawableError(e.resource);
    }
}

// Errors that arrive during the wait are only queued; the callbacks still run from
// processEvents().
void Upstream::sync() {
    if (alive_) XSync(display_, False);
}

void Upstream::flush() {
    if (alive_) XFlush(display_);
}

// A GC works only with drawables of the depth it was created for, hence one per depth, kept until
// the Upstream goes.
void *Upstream::gcForDepth(int depth) {
    for (auto &[d, gc] : gcs_)
        if (d == depth) return gc;
    Window root = DefaultRootWindow(display_);
    GC gc;
    if (depth == DefaultDepth(display_, DefaultScreen(display_))) {
        gc = XCreateGC(display_, root, 0, nullptr);
    } else {
        // The 1x1 pixmap only lends its depth; the GC stays valid after it is freed.
        Pixmap p = XCreatePixmap(display_, root, 1, 1, static_cast<unsigned>(depth));
        gc = XCreateGC(display_, p, 0, nullptr);
        XFreePixmap(display_, p);
    }
    // Keeps copies with this GC from producing exposure events, which processEvents() would merely
    // discard.
    XSetGraphicsExposures(display_, gc, False);
    gcs_.emplace_back(depth, gc);
    return gc;
}

// Tries a shared segment first and falls through to client memory when any step of that fails.
// Null comes back for a dead connection, an empty size or an image that Xlib cannot create.
std::unique_ptr<ImageBuffer> Upstream::createBuffer(int width, int height, int depth) {
    if (!alive_ || width <= 0 || height <= 0) return nullptr;
    std::unique_ptr<ImageBuffer> buffer(new ImageBuffer);
    buffer->display_ = display_;
    buffer->width_ = width;
    buffer->height_ = height;
    buffer->depth_ = depth;
    Visual *visual = DefaultVisual(display_, DefaultScreen(display_));
    if (shm_) {
        auto *info = new XShmSegmentInfo{};
        XImage *image = XShmCreateImage(display_, visual, static_cast<unsigned>(depth), ZPixmap,
                                        nullptr, info, static_cast<unsigned>(width),
                                        static_cast<unsigned>(height));
        // pixels() hands out 32-bit words, so a shared layout of another pixel size is not used.
        if (image && image->bits_per_pixel == 32) {
            info->shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * height,
                                 IPC_CREAT | 0600);
            if (info->shmid >= 0) {
                info->shmaddr = image->data = static_cast<char *>(shmat(info->shmid, nullptr, 0));
                info->readOnly = False;
                unsigned long serial = NextRequest(display_);
                bool attached = info->shmaddr != reinterpret_cast<char *>(-1) &&
                                XShmAttach(display_, info);
                // The server must have attached before the segment is marked for removal below.
                // Once marked, it disappears with the last detach, even if this process dies.
                XSync(display_, False);
                shmctl(info->shmid, IPC_RMID, nullptr);
                auto &queue = errors_;
                bool failed = std::any_of(queue.begin(), queue.end(),
                                          [serial](const PendingError &e) { return e.serial >= serial; });
                // A refused attach is handled here and must not reach processEvents().
                std::erase_if(queue, [serial](const PendingError &e) { return e.serial >= serial; });
                if (attached && !failed) {
                    buffer->image_ = image;
                    buffer->shmInfo_ = info;
                    buffer->pixels_ = reinterpret_cast<uint32_t *>(image->data);
                    buffer->stride_ = image->bytes_per_line / 4;
                    return buffer;
                }
                if (info->shmaddr != reinterpret_cast<char *>(-1)) shmdt(info->shmaddr);
                // Attaching fails when the server is not on this host after
                // all: paint through the connection from now on.
                shm_ = false;
            }
            // XDestroyImage frees the image's data with the heap's free, which must not happen to
            // a segment address.
            image->data = nullptr;
        }
        if (image) XDestroyImage(image);
        delete info;
    }
    // Comes from the C heap because XDestroyImage frees it later. The rows have no padding: 640 x
    // 480 takes 1,228,800 bytes with a stride of 640 pixels.
    auto *data = static_cast<char *>(calloc(static_cast<size_t>(width) * height, 4));
    XImage *image = XCreateImage(display_, visual, static_cast<unsigned>(depth), ZPixmap, 0, data,
                                 static_cast<unsigned>(width), static_cast<unsigned>(height), 32,
                                 width * 4);
    if (!image) {
        free(data);
        return nullptr;
    }
    // Pixels are written as host-order 32-bit words; Xlib swaps on the way
    // out when the server's image byte order differs.
    image->byte_order = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
    buffer->image_ = image;
    buffer->pixels_ = reinterpret_cast<uint32_t *>(data);
    buffer->stride_ = width;
    return buffer;
}

ImageBuffer::~ImageBuffer() {
    auto *image = static_cast<XImage *>(image_);
    auto *info = static_cast<XShmSegmentInfo *>(shmInfo_);
    // Looked up by display rather than through a kept pointer, so a buffer may outlive its
    // Upstream; no detach is sent then.
    Upstream *owner = ownerOf(display_);
    bool alive = owner && owner->alive();
    if (info) {
        if (alive) XShmDetach(display_, info);
        shmdt(info->shmaddr);
        // The segment is already unmapped, so XDestroyImage must find no data to free.
        image->data = nullptr;
        delete info;
    }
    if (image) XDestroyImage(image);
}

void Upstream::putImage(uint32_t drawable, const DrawableInfo &info, ImageBuffer &buffer, int x,
                        int y, int w, int h, int srcY, int srcX) {
    if (!alive_ || w <= 0 || h <= 0 || srcY < 0 || srcY >= buffer.height() || srcX < 0 ||
        srcX >= buffer.width())
        return;
    // Cuts the rectangle to the buffer: with a width of 640, srcX 600 and w 100, 40 columns are
    // put.
    w = std::min(w, buffer.width() - srcX);
    h = std::min(h, buffer.height() - srcY);
    GC gc = static_cast<GC>(gcForDepth(info.depth));
    auto *image = static_cast<XImage *>(buffer.image_);
    // The server reads a shared segment when it gets to the request, and no completion event is
    // asked for, so the pixels must stay unchanged until a sync(). XPutImage sends a copy of them
    // instead.
    if (buffer.shared())
        XShmPutImage(display_, drawable, gc, image, srcX, srcY, x, y, static_cast<unsigned>(w),
                     static_cast<unsigned>(h), False);
    else
        XPutImage(display_, drawable, gc, image, srcX, srcY, x, y, static_cast<unsigned>(w),
                  static_cast<unsigned>(h));
}

// Asks describe() for the channel masks first, then fetches the rectangle in the server's layout
// and converts it row by row.
bool Upstream::getImage(uint32_t drawable, int x, int y, int w, int h,
                        std::vector<uint32_t> &rgb) {
    if (!alive_ || w <= 0 || h <= 0) return false;
    DrawableInfo info;
    if (!describe(drawable, &info) || !info.trueColor()) return false;
    unsigned long serial = NextRequest(display_);
    XImage *image = XGetImage(display_, drawable, x, y, static_cast<unsigned>(w),
                              static_cast<unsigned>(h), AllPlanes, ZPixmap);
    auto &queue = errors_;
    // A drawable that vanished or a rectangle out of range shows as a null image, so its error is
    // dropped rather than reported as a painting error.
    std::erase_if(queue, [serial](const PendingError &e) { return e.serial >= serial; });
    if (!image) return false;
    rgb.resize(static_cast<size_t>(w) * h);
    // Scales a channel of any width to 0..255. With mask 0xf800 the shift is 11 and max is 31, so
    // a field of 31 gives 255 and one of 16 gives 131.
    auto channel = [](unsigned long pixel, uint32_t mask) -> uint32_t {
        if (!mask) return 0;
        int shift = __builtin_ctz(mask);
        uint32_t max = mask >> shift;
        return static_cast<uint32_t>(((pixel & mask) >> shift) * 255 / max);
    };
    // In this layout a pixel already is 0x00RRGGBB apart from its top byte, so masking replaces
    // the slower XGetPixel, which copes with other pixel sizes and byte orders.
    bool direct = image->bits_per_pixel == 32 && info.redMask == 0xff0000 &&
                  info.greenMask == 0xff00 && info.blueMask == 0xff &&
                  image->byte_order == LSBFirst;
    for (int row = 0; row < h; ++row) {
        uint32_t *out = rgb.data() + static_cast<size_t>(row) * w;
        if (direct) {
            const auto *in = reinterpret_cast<const uint32_t *>(image->data + row * image->bytes_per_line);
            for (int col = 0; col < w; ++col) out[col] = in[col] & 0xffffff;
        } else {
            for (int col = 0; col < w; ++col) {
                unsigned long p = XGetPixel(image, col, row);
                out[col] = channel(p, info.redMask) << 16 | channel(p, info.greenMask) << 8 |
                           channel(p, info.blueMask);
            }
        }
    }
    XDestroyImage(image);
    return true;
}

// These three answer from what Xlib stored when it connected, without a round trip.
uint32_t Upstream::rootWindow() const { return static_cast<uint32_t>(DefaultRootWindow(display_)); }
int Upstream::screenWidth() const { return DisplayWidth(display_, DefaultScreen(display_)); }
int Upstream::screenHeight() const { return DisplayHeight(display_, DefaultScreen(display_)); }

}  // namespace zelboard

/*
 * Paints one shared-memory picture into several windows at a fixed rate from a thread of its own,
 * and measures the share of time that takes. start() opens the connection and launches the thread;
 * stop() raises a flag, joins and hands back the result. The result counts as ok only once the
 * paint loop has ended, so a set-up that fails part-way leaves it false.
 */
#include "PlainPuts.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cmath>

PlainPuts::PlainPuts(std::string display, std::vector<Place> places, int width, int height,
                     double rate)
    : display_(std::move(display)), places_(std::move(places)), width_(width), height_(height),
      rate_(rate) {}

PlainPuts::~PlainPuts() {
    // The thread uses dpy_ until it ends, so the join must come before the close.
    stop();
    if (dpy_) XCloseDisplay(dpy_);
}

bool PlainPuts::start() {
    dpy_ = XOpenDisplay(display_.c_str());
    if (!dpy_ || !XShmQueryExtension(dpy_)) return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

PlainPutsResult PlainPuts::stop() {
    // run() writes result_ without a lock, so it is read only after the join.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    return result_;
}

void PlainPuts::run() {
    using Clock = std::chrono::steady_clock;
    const int screen = DefaultScreen(dpy_);
    XShmSegmentInfo segment{};
    XImage *image = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen), DefaultDepth(dpy_, screen),
                                    ZPixmap, nullptr, &segment, width_, height_);
    if (!image) return;
    segment.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * height_, IPC_CREAT | 0600);
    if (segment.shmid < 0) return;
    segment.shmaddr = image->data = static_cast<char *>(shmat(segment.shmid, nullptr, 0));
    // Linux still lets the server attach a segment marked for removal while this attachment holds
    // it; the last detach then frees it.
    shmctl(segment.shmid, IPC_RMID, nullptr);
    if (segment.shmaddr == reinterpret_cast<char *>(-1)) return;
    segment.readOnly = False;
    // A picture whose every pixel differs from its neighbours'; what the
    // server does with it does not depend on the values.
    auto *pixels = reinterpret_cast<uint32_t *>(image->data);
    for (size_t i = 0; i < size_t(width_) * height_; ++i)
        pixels[i] = static_cast<uint32_t>(i * 2654435761u) & 0xffffff;
    XShmAttach(dpy_, &segment);
    std::vector<Window> windows;
    for (Place p : places_) {
        Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), p.x, p.y, width_, height_,
                                       0, 0, 0);
        XMapWindow(dpy_, w);
        windows.push_back(w);
    }
    GC gc = DefaultGC(dpy_, screen);
    XSync(dpy_, False);
    // Rows per put: width 640 gives 819, so 480 rows go at once; width 1920 gives 273, so 1080
    // rows take four puts.
    const int band = std::max(1, (1 << 19) / width_);
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / rate_));
    const auto start = Clock::now();
    Clock::duration busy{};
    uint64_t ticks = 0;
    while (!stopping_) {
        const auto due = start + period * static_cast<int64_t>(ticks);
        if (Clock::now() < due) {
            // Short sleeps let a stop be noticed within about 5 ms, even at a low rate.
            std::this_thread::sleep_until(std::min(due, Clock::now() + std::chrono::milliseconds(5)));
            continue;
        }
        // A tick whose successor is already due is missed.
        const auto t = Clock::now();
        // Counted before the test, so a missed tick is not retried: at 50 a second, tick 5 (due at
        // 100 ms) reached at 125 ms is skipped and tick 6 (120 ms) is painted.
        ++ticks;
        if (t >= due + period) continue;
        for (Window w : windows) {
            for (int y = 0; y < height_; y += band) {
                XShmPutImage(dpy_, w, gc, image, 0, y, 0, y, width_, std::min(band, height_ - y),
                             False);
                XSync(dpy_, False);
            }
            ++result_.framesPut;
        }
        busy += Clock::now() - t;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Taken from elapsed time, so missed ticks count as due.
    result_.framesDue = static_cast<uint64_t>(std::llround(elapsed * rate_)) * windows.size();
    result_.busy = elapsed > 0 ? std::chrono::duration<double>(busy).count() / elapsed : 0;
    result_.ok = true;
    for (Window w : windows) XDestroyWindow(dpy_, w);
    XShmDetach(dpy_, &segment);
    XSync(dpy_, False);
    XDestroyImage(image);  // the XImage alone: the segment is the caller's
    shmdt(segment.shmaddr);
}

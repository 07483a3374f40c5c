// Painting benchmark of the board, in one run against one Xvfb:
//  1. the board's own paint path driven as fast as it goes: a new frame
//     of the pattern, colour settings applied, squeezed 640x525 -> 640x480,
//     put with MIT-SHM into a 640x480 window, waited for;
//  2. a plain program's XShmPutImage of a ready 640x480 frame into a
//     window of the same Xvfb, waited for the same way;
//  3. the CPU the real zelboard uses for four live 640x480 windows at
//     their signal rate;
//  4. zelboard's resident size over create/destroy cycles of live windows.
// Usage: bench_painting [seconds per rate, default 3] [cycles, default 10000]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "TestServers.h"
#include "XZelVideo.h"
#include "model/Inputs.h"
#include "model/Painter.h"
#include "model/Sources.h"
#include "model/Upstream.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace zelboard;

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

Window mappedWindow(Display *dpy, int w, int h) {
    Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, w, h, 0, 0, 0);
    XMapWindow(dpy, win);
    XSync(dpy, False);
    return win;
}

// The board's services reduced to what its upstream connection uses: one
// descriptor, driven by poll until an answer has come.
class PollServices : public Services {
public:
    PollServices(std::string display, uint8_t shmMajor)
        : display_(std::move(display)), shmMajor_(shmMajor) {}
    TimerId addTimer(std::chrono::nanoseconds, std::chrono::nanoseconds,
                     std::function<void()>) override { return 0; }
    void cancelTimer(TimerId) override {}
    void watchFd(int fd, std::function<void()> onReadable) override {
        fd_ = fd;
        onReadable_ = std::move(onReadable);
    }
    void unwatchFd(int) override { onReadable_ = {}; }
    void watchWritable(int, std::function<void()> onWritable) override {
        onWritable_ = std::move(onWritable);
    }
    const std::string &upstreamDisplay() const override { return display_; }
    uint8_t upstreamMajor(const std::string &name) const override {
        return name == "MIT-SHM" ? shmMajor_ : 0;
    }
    uint8_t upstreamFirstEvent(const std::string &) const override { return 0; }
    void runUntil(const bool &done) {
        while (!done && onReadable_) {
            pollfd p{fd_, short(POLLIN | (onWritable_ ? POLLOUT : 0)), 0};
            poll(&p, 1, 1000);
            if ((p.revents & POLLOUT) && onWritable_) onWritable_();
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && onReadable_) onReadable_();
        }
    }

private:
    std::string display_;
    uint8_t shmMajor_;
    int fd_ = -1;
    std::function<void()> onReadable_, onWritable_;
};

// Runs a task of the upstream connection to its end.
template <typename T>
T finish(PollServices &services, Task<T> task) {
    std::optional<T> result;
    bool done = false;
    launch<T>(std::move(task), [&](T v) { result = std::move(v); done = true; });
    services.runUntil(done);
    return *result;
}

double boardPaintRate(const std::string &display, const char *pattern, double duration) {
    Display *dpy = XOpenDisplay(display.c_str());
    if (!dpy) return 0;
    int shmMajor = 0, event = 0, errorBase = 0;
    XQueryExtension(dpy, "MIT-SHM", &shmMajor, &event, &errorBase);
    PollServices services(display, static_cast<uint8_t>(shmMajor));
    std::string error;
    auto upstream = Upstream::open(services, display, true, static_cast<uint8_t>(shmMajor), &error);
    if (!upstream) {
        std::fprintf(stderr, "%s\n", error.c_str());
        XCloseDisplay(dpy);
        return 0;
    }
    Window win = mappedWindow(dpy, 640, 480);
    DrawableState state;
    state.id = static_cast<uint32_t>(win);
    state.info = finish(services, upstream->describe(*upstream, state.id)).value_or(DrawableInfo{});
    state.described = true;
    state.mode = VideoMode::SqueezeLive;
    state.source = {0, 0, 640, 525};
    state.destination = {0, 0, 640, 480};
    SignalSpec ntsc{2, 640, 525, 45, 0, 0, 30000, 1001};
    Input input(1, {1, 2, 2, pattern}, makeSource(pattern, nullptr));
    const ColourValues colour{150, 140, 120, 135};
    Painter painter(*upstream);
    uint64_t frames = 0;
    auto start = Clock::now();
    while (seconds(start) < duration) {
        const uint32_t *rgb = input.pictureAt(frames, ntsc, true, colour);
        FrameChanges changes{input.previousGeneration(), input.changedRows()};
        painter.paint(state, rgb, 640, 525, input.generation(), &changes);
        // As the board does: the next frame once the server has this one.
        finish(services, upstream->fence(*upstream));
        ++frames;
    }
    double rate = frames / seconds(start);
    upstream.reset();
    XCloseDisplay(dpy);
    return rate;
}

double plainShmPutRate(const std::string &display, double duration) {
    Display *dpy = XOpenDisplay(display.c_str());
    if (!dpy || !XShmQueryExtension(dpy)) return 0;
    Window win = mappedWindow(dpy, 640, 480);
    XShmSegmentInfo info{};
    XImage *image = XShmCreateImage(dpy, DefaultVisual(dpy, 0), DefaultDepth(dpy, 0), ZPixmap,
                                    nullptr, &info, 640, 480);
    info.shmid = shmget(IPC_PRIVATE, image->bytes_per_line * image->height, IPC_CREAT | 0600);
    info.shmaddr = image->data = static_cast<char *>(shmat(info.shmid, nullptr, 0));
    XShmAttach(dpy, &info);
    XSync(dpy, False);
    shmctl(info.shmid, IPC_RMID, nullptr);
    for (int i = 0; i < 640 * 480; ++i) reinterpret_cast<uint32_t *>(image->data)[i] = i * 2654435761u;
    GC gc = DefaultGC(dpy, 0);
    uint64_t frames = 0;
    auto start = Clock::now();
    while (seconds(start) < duration) {
        XShmPutImage(dpy, win, gc, image, 0, 0, 0, 0, 640, 480, False);
        XSync(dpy, False);
        ++frames;
    }
    double rate = frames / seconds(start);
    XShmDetach(dpy, &info);
    shmdt(info.shmaddr);
    image->data = nullptr;
    XDestroyImage(image);
    XCloseDisplay(dpy);
    return rate;
}

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoul(f);
        if (i == 15) stime = std::stoul(f);
    }
    return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
}

long residentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    double duration = argc > 1 ? std::atof(argv[1]) : 3;
    long cycles = argc > 2 ? std::atol(argv[2]) : 10000;
    zeltest::Xvfb xvfb("1920x1080x24");
    if (!xvfb.ok()) {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    std::printf("painting 640x480 frames into Xvfb %s, %.0f s each\n", xvfb.display().c_str(), duration);
    double board = boardPaintRate(xvfb.display(), "bars", duration);
    // The zone plate changes every pixel of every frame: nothing can be
    // left standing, the worst case of the paint path.
    double everyPixel = boardPaintRate(xvfb.display(), "zoneplate", duration);
    double plain = plainShmPutRate(xvfb.display(), duration);
    std::printf("  board, colour bars (new frame, colour, squeeze, shm put): %8.1f frames/s\n", board);
    std::printf("  board, zone plate (every pixel changes):                  %8.1f frames/s\n", everyPixel);
    std::printf("  plain XShmPutImage of a ready frame:                       %8.1f frames/s\n", plain);
    std::printf("  ratio board/plain: bars %.3f (target at least 0.25), zone plate %.3f\n",
                plain > 0 ? board / plain : 0, plain > 0 ? everyPixel / plain : 0);

    zeltest::Board zelboard(xvfb.display(), {"--nvram", "/tmp/bench-painting-nvram.json"});
    if (!zelboard.ok()) {
        std::fprintf(stderr, "zelboard did not start\n");
        return 1;
    }
    Display *dpy = XOpenDisplay(zelboard.display().c_str());
    GC gc = DefaultGC(dpy, 0);
    for (int i = 0; i < 4; ++i) {
        Window w = mappedWindow(dpy, 640, 480);
        XZelVideoInputSelect(dpy, w, gc, i % 2 ? 2 : 1, i % 2 ? 4 : 2, i % 2 ? 3 : 2, 4);
        XZelVideoLive(dpy, w, gc, 0, i % 2 ? 49 : 45, 0, 0, 640, 480);
    }
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double before = cpuSeconds(zelboard.pid());
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(2.0, duration)));
    double share = (cpuSeconds(zelboard.pid()) - before) / seconds(start);
    std::printf("four live 640x480 windows (2 NTSC, 2 PAL): zelboard uses %.1f%% of one core "
                "(target under 30%%)\n", share * 100);
    XCloseDisplay(dpy);

    dpy = XOpenDisplay(zelboard.display().c_str());
    gc = DefaultGC(dpy, 0);
    long warm = 0, first = 0;
    auto cycleStart = Clock::now();
    for (long i = 1; i <= cycles; ++i) {
        Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 64, 48, 0, 0, 0);
        XMapWindow(dpy, w);
        XZelVideoLive(dpy, w, gc, 0, 45, 0, 0, 64, 48);
        XDestroyWindow(dpy, w);
        if (i % 100 == 0) XSync(dpy, False);
        if (i == cycles / 10) {
            XSync(dpy, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            first = residentKb(zelboard.pid());
            warm = i;
        }
    }
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long last = residentKb(zelboard.pid());
    std::printf("%ld live-window create/destroy cycles in %.1f s: resident %ld kB after %ld, "
                "%ld kB at the end (%+.1f%%, target within 10%%)\n",
                cycles, seconds(cycleStart), first, warm, last,
                first ? 100.0 * (last - first) / first : 0.0);
    XCloseDisplay(dpy);
    return 0;
}

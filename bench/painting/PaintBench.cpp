// Painting benchmark of the board, in one run against one Xvfb:
//  1. the cost per pixel of each stage of the paint path, in process:
//     making a frame of the pattern, colour processing, the squeeze;
//  2. the board's own paint path driven as fast as it goes: a new frame
//     of the pattern, colour settings applied, squeezed 640x525 -> 640x480,
//     put with MIT-SHM into a 640x480 window, with at most two frames on
//     their way to the server, as the board paints;
//  3. a plain program's XShmPutImage of a ready 640x480 frame into a
//     window of the same Xvfb, waited for the same way;
//  4. the real zelboard with 1, 16 and 64 live 640x480 windows of each
//     pattern: frames painted against the frames due, and its CPU;
//  5. zelboard's resident size over create/destroy cycles of live windows.
// Each figure is printed against its target with "met" or "missed"; a
// progress line per step goes to stderr.
// Usage: bench_painting [seconds per rate, default 3] [cycles, default 10000]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestServers.h"
#include "XZelVideo.h"
#include "model/Inputs.h"
#include "model/Painter.h"
#include "model/RowBands.h"
#include "model/Scaler.h"
#include "model/Sources.h"
#include "xconn/Upstream.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace zelboard;

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

void progress(const char *step) { std::fprintf(stderr, "bench_painting: %s\n", step); }

const char *verdict(bool met) { return met ? "met" : "missed"; }

// CPU seconds of this process, every thread of it.
double ownCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Frames a second, per machine (wall clock) and per core (the CPU that
// this process and the server spent on them).
struct Rate {
    double wall = 0, perCore = 0;
};

// Measures `run` (which returns the frames it made) as a Rate.
Rate measured(pid_t server, const std::function<uint64_t()> &run) {
    const double cpu0 = ownCpuSeconds(), server0 = zeltest::cpuSeconds(server);
    auto start = Clock::now();
    const double frames = static_cast<double>(run());
    const double wall = seconds(start);
    const double cpu = ownCpuSeconds() - cpu0 + zeltest::cpuSeconds(server) - server0;
    return {frames / wall, cpu > 0 ? frames / cpu : 0};
}

Rate average(Rate a, Rate b) { return {(a.wall + b.wall) / 2, (a.perCore + b.perCore) / 2}; }

// Nanoseconds per pixel of `work` over `pixels` pixels, repeated for
// about `duration` seconds.
double nsPerPixel(double duration, size_t pixels, const std::function<void(uint64_t)> &work) {
    uint64_t n = 0;
    auto start = Clock::now();
    while (seconds(start) < duration) work(n++);
    return seconds(start) * 1e9 / (static_cast<double>(n) * pixels);
}

// The stages of the paint path one by one, for an NTSC frame of a pattern
// squeezed into 640x480.
void stageCosts(const char *pattern, double duration) {
    const SignalDescription ntsc{2, 640, 525, 45, 0, 0, 30000, 1001};
    const size_t framePixels = 640 * 525;
    auto source = makeSource(pattern, nullptr);
    VideoFrame frame;
    double render = nsPerPixel(duration, framePixels,
                               [&](uint64_t n) { source->render(n, ntsc, frame); });
    Input input(1, {1, 2, 2, pattern}, makeSource(pattern, nullptr));
    const ColourValues colour{150, 140, 120, 135};
    const uint32_t *rgb = nullptr;
    double picture = nsPerPixel(duration, framePixels,
                                [&](uint64_t n) { rgb = input.pictureAt(n, ntsc, true, colour); });
    std::vector<uint32_t> out(640 * 480);
    Scaler scaler;  // what the painter squeezes with
    double squeeze = nsPerPixel(duration, 640 * 480, [&](uint64_t) {
        scaler.scale(rgb, 640, 525, 640, out.data(), 640, 480, 640);
    });
    // A source that writes its pixels itself makes its frame inside the
    // input's picture: the two stages are then one, and only the whole
    // says what they cost.
    std::printf("  %-9s per pixel: new frame as planes %.2f ns, input's picture (frame made, "
                "compared, colour processed) %.2f ns, squeeze 640x525 -> 640x480 %.2f ns\n",
                pattern, render, picture, squeeze);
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
    void runUntil(const bool &done) { runUntil([&] { return done; }); }
    void runUntil(const std::function<bool()> &done) {
        while (!done() && onReadable_) {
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

uint64_t boardPaintFrames(const std::string &display, const char *pattern, double duration) {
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
    SignalDescription ntsc{2, 640, 525, 45, 0, 0, 30000, 1001};
    Input input(1, {1, 2, 2, pattern}, makeSource(pattern, nullptr));
    const ColourValues colour{150, 140, 120, 135};
    Painter painter(*upstream);
    uint64_t frames = 0, landed = 0;
    auto start = Clock::now();
    while (seconds(start) < duration) {
        const uint32_t *rgb = input.pictureAt(frames, ntsc, true, colour);
        FrameChanges changes{input.previousGeneration(), input.changedRows()};
        painter.paint(state, rgb, 640, 525, input.generation(), &changes);
        upstream->fence([&](bool) { ++landed; });
        ++frames;
        // As the board does: the next frame while the server reads this
        // one, no more than two on their way.
        services.runUntil([&] { return frames - landed < 2; });
    }
    services.runUntil([&] { return landed == frames; });
    upstream.reset();
    XCloseDisplay(dpy);
    return frames;
}

// A plain program's rate of XShmPutImage of a 640x480 frame into a window;
// with `copyEachFrame` it first copies a new frame into the segment, the
// least that any painter of new pixels does for each frame.
uint64_t plainShmPutFrames(const std::string &display, double duration, bool copyEachFrame) {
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
    std::vector<uint32_t> next(640 * 480);
    for (size_t i = 0; i < next.size(); ++i) next[i] = static_cast<uint32_t>(i * 40503u);
    uint64_t frames = 0;
    auto start = Clock::now();
    while (seconds(start) < duration) {
        if (copyEachFrame) std::memcpy(image->data, next.data(), next.size() * sizeof(uint32_t));
        XShmPutImage(dpy, win, gc, image, 0, 0, 0, 0, 640, 480, False);
        XSync(dpy, False);
        ++frames;
    }
    XShmDetach(dpy, &info);
    shmdt(info.shmaddr);
    image->data = nullptr;
    XDestroyImage(image);
    XCloseDisplay(dpy);
    return frames;
}

long residentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Frames whose pixels went to the server, and frames dropped, summed over
// the given windows, from the board's status.
struct LiveCount {
    uint64_t painted = 0, dropped = 0;
};
LiveCount liveCount(const std::string &display, const std::vector<Window> &windows) {
    std::string out;
    LiveCount count;
    if (zeltest::runCommand({zeltest::zelboardPath(), "status", display}, display, &out, 10000) != 0)
        return count;
    auto status = nlohmann::json::parse(out, nullptr, false);
    if (status.is_discarded() || !status.contains("windows")) return count;
    for (const auto &w : status["windows"]) {
        uint64_t id = w.value("drawable", uint64_t{0});
        if (std::find(windows.begin(), windows.end(), static_cast<Window>(id)) == windows.end()) continue;
        count.painted += w.value("framesSent", uint64_t{0});
        count.dropped += w.value("framesDropped", uint64_t{0});
    }
    return count;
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
    std::printf("painting 640x480 frames into Xvfb %s, %.0f s each; whole frames in bands on %d "
                "threads (%d processors usable by this process)\n",
                xvfb.display().c_str(), duration, RowBands::shared().helpers() + 1, usableCores());
    progress("stage costs");
    stageCosts("bars", std::min(duration, 1.0));
    stageCosts("zoneplate", std::min(duration, 1.0));
    // Side by side, alternately, so that both see the same machine.
    const std::string &display = xvfb.display();
    const pid_t server = xvfb.pid();
    auto board = [&](const char *pattern) {
        return measured(server, [&] { return boardPaintFrames(display, pattern, duration / 2); });
    };
    auto plainPut = [&](bool copy) {
        return measured(server, [&] { return plainShmPutFrames(display, duration, copy); });
    };
    progress("board paint path, colour bars");
    Rate bars = board("bars");
    progress("board paint path, zone plate");
    // The zone plate changes every pixel of every frame: nothing can be
    // left standing, the worst case of the paint path.
    Rate everyPixel = board("zoneplate");
    progress("plain XShmPutImage");
    Rate plain = plainPut(false);
    progress("plain XShmPutImage of a frame copied in first");
    Rate copied = plainPut(true);
    progress("board paint path again");
    bars = average(bars, board("bars"));
    everyPixel = average(everyPixel, board("zoneplate"));
    // Per machine: frames a second.  Per core: frames per second of CPU,
    // this process's (the board's row-band threads included) and the
    // server's together, what the same work costs on one processor.
    std::printf("  frames/s per machine, and per core (frames per CPU second of painter and "
                "server):\n");
    auto row = [](const char *what, Rate r) {
        std::printf("  %-58s %8.1f %8.1f\n", what, r.wall, r.perCore);
    };
    row("board, colour bars (new frame, colour, squeeze, shm put):", bars);
    row("board, zone plate (every pixel changes):", everyPixel);
    row("plain XShmPutImage of a ready frame:", plain);
    row("plain XShmPutImage of a frame copied into the segment:", copied);
    auto ratios = [&](const char *what, double board, double plainRate, double target) {
        double ratio = plainRate > 0 ? board / plainRate : 0;
        std::printf("  ratio board/plain, %-28s %.3f (target at least %.1f): %s\n", what, ratio,
                    target, verdict(ratio >= target));
    };
    ratios("colour bars, per machine:", bars.wall, plain.wall, 0.7);
    ratios("zone plate, per machine:", everyPixel.wall, plain.wall, 0.5);
    ratios("colour bars, per core:", bars.perCore, plain.perCore, 0.7);
    ratios("zone plate, per core:", everyPixel.perCore, plain.perCore, 0.5);
    // What writing new pixels costs on this machine, beside the server's
    // reading them: the zone plate against a put of a frame just copied in.
    std::printf("  for comparison, zone plate against the put of a copied-in frame: %.3f per "
                "machine, %.3f per core\n", copied.wall > 0 ? everyPixel.wall / copied.wall : 0,
                copied.perCore > 0 ? everyPixel.perCore / copied.perCore : 0);

    // The live windows side by side on a screen that shows all 64 of
    // them whole: the server puts every pixel of every frame.
    zeltest::Xvfb wall("5120x3840x24");
    if (!wall.ok()) {
        std::fprintf(stderr, "no Xvfb for the live windows\n");
        return 1;
    }
    zeltest::Board zelboard(wall.display(), {"--nvram", "/tmp/bench-painting-nvram.json"});
    if (!zelboard.ok()) {
        std::fprintf(stderr, "zelboard did not start\n");
        return 1;
    }
    Display *dpy = XOpenDisplay(zelboard.display().c_str());
    GC gc = DefaultGC(dpy, 0);
    // Live windows of one input: frames painted against the frames due
    // (every window every frame), frames the board dropped, and its CPU.
    struct Pattern {
        const char *name;
        int channel, standard, format, blank;
        double rate;
    };
    const Pattern patterns[] = {{"colour bars, NTSC", 1, 2, 2, 45, 30000.0 / 1001},
                                {"zone plate, PAL", 2, 4, 3, 49, 25.0}};
    const double span = std::max(2.0, duration);
    for (const Pattern &pattern : patterns)
        for (int count : {1, 16, 64}) {
            std::string step = std::string("live windows: ") + std::to_string(count) + " of " + pattern.name;
            progress(step.c_str());
            std::vector<Window> windows;
            for (int i = 0; i < count; ++i) {
                Window w = mappedWindow(dpy, 640, 480);
                XMoveWindow(dpy, w, i % 8 * 640, i / 8 * 480);
                XZelVideoInputSelect(dpy, w, gc, pattern.channel, pattern.standard, pattern.format, 4);
                XZelVideoLive(dpy, w, gc, 0, pattern.blank, 0, 0, 640, 480);
                windows.push_back(w);
            }
            XSync(dpy, False);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            LiveCount before = liveCount(zelboard.display(), windows);
            double cpuBefore = zeltest::cpuSeconds(zelboard.pid());
            auto start = Clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(span));
            double cpu = zeltest::cpuSeconds(zelboard.pid()) - cpuBefore;
            double elapsed = seconds(start);
            LiveCount after = liveCount(zelboard.display(), windows);
            double due = count * pattern.rate * elapsed;
            double painted = static_cast<double>(after.painted - before.painted);
            uint64_t dropped = after.dropped - before.dropped;
            // A window may be a frame short at either end of the interval.
            bool met = dropped == 0 && painted >= due - 2 * count;
            std::printf("  %2d live 640x480 windows of %s: %.0f of %.0f frames due, %llu dropped, "
                        "zelboard %.2f%% of a core per window (target every frame): %s\n",
                        count, pattern.name, painted, due, static_cast<unsigned long long>(dropped),
                        100 * cpu / elapsed / count, verdict(met));
            for (Window w : windows) XDestroyWindow(dpy, w);
            XSync(dpy, False);
        }
    progress("four live windows, two of each pattern");
    std::vector<Window> four;
    for (int i = 0; i < 4; ++i) {
        Window w = mappedWindow(dpy, 640, 480);
        XMoveWindow(dpy, w, i * 640, 0);
        XZelVideoInputSelect(dpy, w, gc, i % 2 ? 2 : 1, i % 2 ? 4 : 2, i % 2 ? 3 : 2, 4);
        XZelVideoLive(dpy, w, gc, 0, i % 2 ? 49 : 45, 0, 0, 640, 480);
        four.push_back(w);
    }
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double before = zeltest::cpuSeconds(zelboard.pid());
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(span));
    double share = (zeltest::cpuSeconds(zelboard.pid()) - before) / seconds(start);
    std::printf("four live 640x480 windows (2 NTSC, 2 PAL): zelboard uses %.1f%% of one core "
                "(target under 30%%): %s\n", share * 100, verdict(share < 0.3));
    for (Window w : four) XDestroyWindow(dpy, w);
    XCloseDisplay(dpy);

    progress("live-window create/destroy cycles");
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
    double growth = first ? 100.0 * (last - first) / first : 0.0;
    std::printf("%ld live-window create/destroy cycles in %.1f s: resident %ld kB after %ld, "
                "%ld kB at the end (%+.1f%%, target within 10%%): %s\n",
                cycles, seconds(cycleStart), first, warm, last, growth,
                verdict(growth <= 10 && growth >= -10));
    XCloseDisplay(dpy);
    return 0;
}

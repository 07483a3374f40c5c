// Scaling benchmark of the board, in one run:
//  1. the board's Scaler against libswscale's fast bilinear and bilinear
//     filters on the same pictures (640x480 -> 1920x1080, the live window
//     of the board's figures, and 320x240 -> 640x480, the video output's),
//     in interleaved rounds, on one thread: CPU nanoseconds per output
//     pixel, medians of the rounds.  Also the Scaler's wall time per pixel
//     as the board runs it, banded over its helper threads;
//  2. the real zelboard with one live 640x480 input shown scaled in a
//     1920x1080 window, beside the same input in a 640x480 window: its CPU
//     share of one core and the frames painted against the frames due.
// Each figure is printed against its target with "met" or "missed".
// Usage: bench_scaling [seconds per window figure, default 5]
#include <X11/Xlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "TestServers.h"
#include "XZelVideo.h"
#include "model/RowBands.h"
#include "model/Scaler.h"

namespace {

using Clock = std::chrono::steady_clock;

const char *verdict(bool met) { return met ? "met" : "missed"; }

double threadSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double processSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A picture that is not flat anywhere, so that no filter can skip work.
std::vector<uint32_t> testPicture(int w, int h) {
    std::vector<uint32_t> p(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p[static_cast<size_t>(y) * w + x] =
                ((x * 7 + y) & 255) << 16 | ((x ^ y) & 255) << 8 | ((x * y) & 255);
    return p;
}

// One scaler under test: scales the source into the destination once.
struct Contender {
    const char *name;
    std::function<void()> run;
};

// Thread CPU nanoseconds per output pixel of each contender, medians of
// `rounds` interleaved rounds of `frames` calls each.  Calls are spaced a
// little over a millisecond apart, so that the board's Scaler runs on the
// calling thread alone (see RowBands), as libswscale does.
std::vector<double> perPixel(std::vector<Contender> &contenders, size_t pixels, int rounds,
                             int frames) {
    std::vector<std::vector<double>> samples(contenders.size());
    for (int round = 0; round < rounds; ++round)
        for (size_t i = 0; i < contenders.size(); ++i) {
            double cpu = 0;
            for (int f = 0; f < frames; ++f) {
                std::this_thread::sleep_for(std::chrono::microseconds(1200));
                double t0 = threadSeconds();
                contenders[i].run();
                cpu += threadSeconds() - t0;
            }
            samples[i].push_back(cpu * 1e9 / (static_cast<double>(frames) * pixels));
        }
    std::vector<double> result;
    for (auto &s : samples) result.push_back(median(s));
    return result;
}

struct Sws {
    SwsContext *context = nullptr;
    Sws(int sw, int sh, int dw, int dh, int flags) {
        context = sws_getContext(sw, sh, AV_PIX_FMT_BGR0, dw, dh, AV_PIX_FMT_BGR0, flags,
                                 nullptr, nullptr, nullptr);
    }
    ~Sws() { sws_freeContext(context); }
    void scale(const uint32_t *src, int sw, int sh, uint32_t *dst, int dw) {
        const uint8_t *in[4] = {reinterpret_cast<const uint8_t *>(src)};
        const int inStride[4] = {sw * 4};
        uint8_t *out[4] = {reinterpret_cast<uint8_t *>(dst)};
        const int outStride[4] = {dw * 4};
        sws_scale(context, in, inStride, 0, sh, out, outStride);
    }
};

// Returns the Scaler's CPU nanoseconds per output pixel.
double scalingCase(int sw, int sh, int dw, int dh, int rounds, int frames) {
    std::vector<uint32_t> src = testPicture(sw, sh), dst(static_cast<size_t>(dw) * dh);
    zelboard::Scaler scaler;
    Sws fast(sw, sh, dw, dh, SWS_FAST_BILINEAR), bilinear(sw, sh, dw, dh, SWS_BILINEAR);
    if (!fast.context || !bilinear.context) {
        std::fprintf(stderr, "no swscale context\n");
        std::exit(1);
    }
    std::vector<Contender> contenders = {
        {"board Scaler", [&] { scaler.scale(src.data(), sw, sh, sw, dst.data(), dw, dh, dw); }},
        {"swscale SWS_FAST_BILINEAR", [&] { fast.scale(src.data(), sw, sh, dst.data(), dw); }},
        {"swscale SWS_BILINEAR", [&] { bilinear.scale(src.data(), sw, sh, dst.data(), dw); }}};
    const size_t pixels = static_cast<size_t>(dw) * dh;
    std::vector<double> ns = perPixel(contenders, pixels, rounds, frames);
    std::printf("%dx%d -> %dx%d, one thread, CPU per output pixel (median of %d rounds of %d):\n",
                sw, sh, dw, dh, rounds, frames);
    for (size_t i = 0; i < contenders.size(); ++i)
        std::printf("  %-26s %6.3f ns  (%.2f ms a frame), board/this %.2f\n", contenders[i].name,
                    ns[i], ns[i] * pixels * 1e-6, ns[i] > 0 ? ns[0] / ns[i] : 0);
    // As the board runs it: back to back, banded over the helpers.
    const int n = 100;
    auto t0 = Clock::now();
    double c0 = processSeconds();
    for (int f = 0; f < n; ++f) scaler.scale(src.data(), sw, sh, sw, dst.data(), dw, dh, dw);
    double cpu = processSeconds() - c0;
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("  board Scaler back to back on %d threads: wall %.3f ns, CPU %.3f ns per output "
                "pixel\n",
                zelboard::RowBands::shared().helpers() + 1, wall * 1e9 / (double(n) * pixels),
                cpu * 1e9 / (double(n) * pixels));
    return ns[0];
}

// The board's CPU share of one core and the frames painted against the
// frames due, for one live window of `w` x `h` showing a 640x480 input.
struct WindowFigure {
    double cpu = 0, painted = 0, due = 0;
};

uint64_t framesSent(const std::string &display, Window window) {
    std::string out;
    if (zeltest::runCommand({zeltest::zelboardPath(), "status", display}, display, &out, 10000) != 0)
        return 0;
    auto status = nlohmann::json::parse(out, nullptr, false);
    if (status.is_discarded() || !status.contains("windows")) return 0;
    for (const auto &w : status["windows"])
        if (w.value("drawable", uint64_t{0}) == window) return w.value("framesSent", uint64_t{0});
    return 0;
}

struct Pattern {
    const char *name;
    int channel, standard, format, blank;
    double rate;
};

WindowFigure liveWindow(Display *dpy, const zeltest::Board &board, const Pattern &p, int w,
                        int h, double span) {
    Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, w, h, 0, 0, 0);
    XMapWindow(dpy, win);
    GC gc = DefaultGC(dpy, 0);
    XZelVideoInputSelect(dpy, win, gc, p.channel, p.standard, p.format, 4);
    if (w == 640 && h == 480)
        XZelVideoLive(dpy, win, gc, 0, p.blank, 0, 0, 640, 480);
    else
        XZelVideoScale(dpy, win, gc, 0, p.blank, 640, 480, 0, 0, w, h);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    WindowFigure f;
    uint64_t before = framesSent(board.display(), win);
    double c0 = zeltest::cpuSeconds(board.pid());
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(span));
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    f.cpu = (zeltest::cpuSeconds(board.pid()) - c0) / elapsed;
    f.painted = static_cast<double>(framesSent(board.display(), win) - before);
    f.due = p.rate * elapsed;
    XDestroyWindow(dpy, win);
    XSync(dpy, False);
    return f;
}

}  // namespace

int main(int argc, char **argv) {
    const double span = argc > 1 ? std::atof(argv[1]) : 5;
    std::fprintf(stderr, "bench_scaling: the Scaler against swscale\n");
    const double live = scalingCase(640, 480, 1920, 1080, 7, 20);
    std::printf("  target board Scaler 640x480 -> 1920x1080 at most 1.5 ns per output pixel: %.3f %s\n",
                live, verdict(live <= 1.5));
    scalingCase(320, 240, 640, 480, 7, 40);

    std::fprintf(stderr, "bench_scaling: zelboard with one live window\n");
    zeltest::Xvfb xvfb("1920x1080x24");
    if (!xvfb.ok()) {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    zeltest::Board board(xvfb.display(), {"--nvram", "/tmp/bench-scaling-nvram.json"});
    if (!board.ok()) {
        std::fprintf(stderr, "zelboard did not start\n");
        return 1;
    }
    Display *dpy = XOpenDisplay(board.display().c_str());
    if (!dpy) return 1;
    const Pattern patterns[] = {{"colour bars, NTSC", 1, 2, 2, 45, 30000.0 / 1001},
                                {"zone plate, PAL", 2, 4, 3, 49, 25.0}};
    bool allMet = true;
    for (const Pattern &p : patterns) {
        // Interleaved: the small window, the large one, the small one again.
        WindowFigure small = liveWindow(dpy, board, p, 640, 480, span / 2);
        WindowFigure large = liveWindow(dpy, board, p, 1920, 1080, span);
        WindowFigure again = liveWindow(dpy, board, p, 640, 480, span / 2);
        const double smallCpu = (small.cpu + again.cpu) / 2;
        const bool met = large.cpu <= 0.10 && large.painted >= large.due - 2;
        allMet = allMet && met;
        std::printf("%s: one 640x480 live window %.1f%% of a core; one 1920x1080 scaled window "
                    "%.1f%% of a core, %.0f of %.0f frames due\n",
                    p.name, 100 * smallCpu, 100 * large.cpu, large.painted, large.due);
        std::printf("  target 1920x1080 window at most 10%% of a core, every frame: %s\n",
                    verdict(met));
    }
    XCloseDisplay(dpy);
    return allMet && live <= 1.5 ? 0 : 1;
}

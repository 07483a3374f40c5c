// What a server grab costs the live video: with one live NTSC window on
// the board, a client of the board grabs the server, holds the grab,
// ungrabs, and the time from its UngrabServer to the next newly painted
// frame in the window is measured, by the frame number the board burns
// into the window's data line, read from the Xvfb directly.  Beside it,
// the same wait started at an arbitrary moment without a grab (on average
// half a frame period), and the time from the UngrabServer until the
// window shows the frame that was due at the ungrab (or a later one).
// Usage: bench_grab [repetitions, default 20] [grab ms, default 200]
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Timing.h"
#include "DataLine.h"
#include "TestServers.h"
#include "XZelVideo.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchtiming::msSince;

// The NTSC input of the built-in board.
constexpr int kWidth = 640, kBlank = 45;
constexpr double kPeriodMs = 1000.0 * 1001.0 / 30000.0;
constexpr int kNoFrameMs = 5000;  // a wait this long counts as no frame

// Polls the window every half millisecond until it shows a frame number
// that the condition accepts; the milliseconds since `since`, or -1 after
// kNoFrameMs.  *seen gets the number.
template <typename Accept>
double untilFrame(Display *up, Window w, Accept accept, Clock::time_point since,
                  uint32_t *seen = nullptr) {
    while (msSince(since) < kNoFrameMs) {
        auto number = zeltest::readFrameNumber(up, w, kWidth, kBlank);
        if (number && accept(*number)) {
            if (seen) *seen = *number;
            return msSince(since);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return -1;
}

double untilFrameOtherThan(Display *up, Window w, std::optional<uint32_t> than,
                           Clock::time_point since, uint32_t *seen = nullptr) {
    return untilFrame(up, w, [&](uint32_t n) { return n != than; }, since, seen);
}

void report(const char *what, std::vector<double> ms) {
    size_t lost = static_cast<size_t>(std::count(ms.begin(), ms.end(), -1.0));
    std::erase(ms, -1.0);
    if (ms.empty()) {
        std::printf("%-34s no new frame within %d ms in any of %zu runs\n", what, kNoFrameMs, lost);
        return;
    }
    std::sort(ms.begin(), ms.end());
    double median = ms[ms.size() / 2], worst = ms.back();
    std::printf("%-34s median %7.1f ms  max %7.1f ms  (%.2f and %.2f frame periods)", what, median,
                worst, median / kPeriodMs, worst / kPeriodMs);
    if (lost) std::printf("  %zu runs without a new frame", lost);
    std::printf("\n");
}

// What giveUp ends: a board stuck on the server may not end on SIGTERM.
pid_t boardPid = -1, xvfbPid = -1;

void giveUp(int) {
    const char text[] = "bench_grab: the board stopped answering; no figures\n";
    if (write(STDERR_FILENO, text, sizeof text - 1) < 0) {
    }
    if (boardPid > 0) kill(boardPid, SIGKILL);
    if (xvfbPid > 0) kill(xvfbPid, SIGKILL);
    _exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    int grabMs = argc > 2 ? std::atoi(argv[2]) : 200;
    if (runs < 1 || grabMs < 0) {
        std::fprintf(stderr, "usage: bench_grab [repetitions] [grab ms]\n");
        return 2;
    }
    zeltest::Xvfb xvfb("1280x1024x24");
    if (!xvfb.ok()) {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    char dir[] = "/tmp/bench-grab-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    zeltest::Board board(xvfb.display(), {"--nvram", std::string(dir) + "/nvram.json"});
    if (!board.ok()) {
        std::fprintf(stderr, "no board\n");
        return 1;
    }
    Display *video = XOpenDisplay(board.display().c_str());
    Display *grabber = XOpenDisplay(board.display().c_str());
    Display *up = XOpenDisplay(xvfb.display().c_str());
    if (!video || !grabber || !up) {
        std::fprintf(stderr, "cannot connect\n");
        return 1;
    }
    // A board that deadlocks under a grab ends the run instead of hanging
    // it: every repetition re-arms the alarm.
    boardPid = board.pid();
    xvfbPid = xvfb.pid();
    std::signal(SIGALRM, giveUp);

    Window w = XCreateSimpleWindow(video, DefaultRootWindow(video), 0, 0, kWidth, 120, 0, 0, 0);
    XMapWindow(video, w);
    XZelVideoLive(video, w, DefaultGC(video, 0), 0, 0, 0, 0, kWidth, 120);
    XSync(video, False);
    alarm(10);
    if (untilFrameOtherThan(up, w, std::nullopt, Clock::now()) < 0) {
        std::fprintf(stderr, "the live window shows no frames\n");
        return 1;
    }

    std::vector<double> plain, afterGrab, current;
    for (int i = 0; i < runs; ++i) {
        alarm(10);
        // Without a grab: from now to the next new frame.  That frame
        // came up on the input's clock: it tells which frame is due when.
        auto shown = zeltest::readFrameNumber(up, w, kWidth, kBlank);
        std::this_thread::sleep_for(std::chrono::milliseconds(7 * i % 31));
        auto start = Clock::now();
        uint32_t fresh = 0;
        plain.push_back(untilFrameOtherThan(up, w, shown, start, &fresh));
        auto freshAt = Clock::now();

        // With a grab: what the window shows while it holds, as the
        // grabbing client reads it, then the wait after the ungrab.
        XGrabServer(grabber);
        XSync(grabber, False);
        auto held = zeltest::readFrameNumber(grabber, w, kWidth, kBlank);
        std::this_thread::sleep_for(std::chrono::milliseconds(grabMs));
        start = Clock::now();
        XUngrabServer(grabber);
        XFlush(grabber);
        afterGrab.push_back(untilFrameOtherThan(up, w, held, start));
        // The frame due at the ungrab, or a later one: the picture has
        // caught up with the input.
        auto due = fresh + uint32_t(std::chrono::duration<double, std::milli>(start - freshAt).count() /
                                    kPeriodMs);
        current.push_back(untilFrame(up, w, [&](uint32_t n) { return n >= due; }, start));
        XSync(grabber, False);
    }
    alarm(0);

    std::printf("%d repetitions, grab held %d ms, NTSC frame period %.2f ms\n", runs, grabMs,
                kPeriodMs);
    report("next frame, no grab", plain);
    report("next frame after UngrabServer", afterGrab);
    report("current frame after UngrabServer", current);
    XCloseDisplay(up);
    XCloseDisplay(grabber);
    XCloseDisplay(video);
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    return 0;
}

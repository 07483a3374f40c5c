// A live stream on input 0, measured side by side in one run: one sender
// (ffmpeg, fed numbered 640x480 pictures at 30 per second, H.264 in
// MPEG-TS) sends the same stream to two UDP ports; the board shows one in
// a live window, `ffmpeg -i udp://… -f null -` decodes the other.
//
// 1. CPU over the same seconds: the board (all its threads) against that
//    ffmpeg (target: at most 1.5 times).
// 2. Latency: the window's pixels read from the Xvfb again and again, the
//    picture number shown against the newest the sender had handed to its
//    encoder then; median and 95th percentile in frame periods.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "LiveSender.h"
#include "TestClips.h"
#include "TestServers.h"
#include "XZelVideo.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

nlohmann::json inputStatus(const std::string &zelboard, const std::string &display) {
    std::string out;
    zeltest::runCommand({zelboard, "status", display}, display, &out, 20000);
    nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
    return doc.is_object() ? doc["inputs"][0] : nlohmann::json{};
}

pid_t spawn(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_livestream ZELBOARD [seconds]\n");
        return 2;
    }
    const std::string zelboard = argv[1];
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    if (seconds <= 0) return 2;
    setenv("ZELBOARD", zelboard.c_str(), 1);  // what zeltest::Board starts
    const int boardPort = zeltest::freePort(true), ffmpegPort = zeltest::freePort(true);
    const std::string to = "udp://127.0.0.1:";
    // PES packets of stated length: a receiver need not wait for the
    // next one to know a picture is whole.
    const std::string ts = "[f=mpegts:omit_video_pes_length=0]";
    zeltest::LiveSender sender("-map 0:v -f tee '" + ts + to + std::to_string(boardPort) +
                                   "?pkt_size=1316|" + ts + to + std::to_string(ffmpegPort) +
                                   "?pkt_size=1316'",
                               640, 480, 30);
    if (!sender.ok()) return 1;
    zeltest::Xvfb xvfb("1280x1024x24");
    if (!xvfb.ok()) return 1;
    zeltest::Board board(xvfb.display(), {"--input0", to + std::to_string(boardPort)});
    if (!board.ok()) return 1;
    pid_t ffmpeg = spawn({"ffmpeg", "-nostdin", "-v", "error", "-i", to + std::to_string(ffmpegPort),
                          "-f", "null", "-"});
    if (ffmpeg <= 0) return 1;
    if (!zeltest::waitFor([&] { return inputStatus(zelboard, board.display()).value("state", "") == "live"; },
                          15000)) {
        std::fprintf(stderr, "the stream did not come up\n");
        return 1;
    }
    Display *dpy = XOpenDisplay(board.display().c_str());
    Display *xvfbDpy = XOpenDisplay(xvfb.display().c_str());
    if (!dpy || !xvfbDpy) return 1;
    GC gc = DefaultGC(dpy, DefaultScreen(dpy));
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 640, 480, 0, 0, 0);
    XMapWindow(dpy, w);
    XZelVideoInputSelect(dpy, w, gc, 1, 2, 2, 0);
    XZelVideoSqueezeLive(dpy, w, gc, 0, 45, 640, 480, 0, 0, 640, 480);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // settle

    const double boardBefore = zeltest::cpuSeconds(board.pid());
    const double ffmpegBefore = zeltest::cpuSeconds(ffmpeg);
    const Clock::time_point started = Clock::now(), until = started + std::chrono::seconds(seconds);
    std::vector<int64_t> lags;
    int unreadable = 0;
    while (Clock::now() < until) {
        const Clock::time_point at = Clock::now();
        XImage *image = XGetImage(xvfbDpy, w, 0, 0, 640, 480, AllPlanes, ZPixmap);
        const int64_t sent = sender.sentBy(at);
        if (!image) continue;
        int raw = zeltest::clipFrameNumber(
            [&](int x, int y) { return int((XGetPixel(image, x, y) >> 16) & 255); }, 640, 480);
        XDestroyImage(image);
        if (raw < 0 || sent < 0) {
            ++unreadable;
        } else {
            lags.push_back((sent - raw) % 1024);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const double boardCpu = zeltest::cpuSeconds(board.pid()) - boardBefore;
    const double ffmpegCpu = zeltest::cpuSeconds(ffmpeg) - ffmpegBefore;
    const nlohmann::json input = inputStatus(zelboard, board.display());
    kill(ffmpeg, SIGINT);
    waitpid(ffmpeg, nullptr, 0);
    XCloseDisplay(dpy);
    XCloseDisplay(xvfbDpy);

    int verdicts = 0;
    std::printf("one 640x480 H.264 UDP stream at 30 per second, one live window, %.1f s\n", elapsed);
    std::printf("  %-46s %8.3f s  %5.1f %%\n", "board CPU (receive, decode, convert, paint)",
                boardCpu, 100 * boardCpu / elapsed);
    std::printf("  %-46s %8.3f s  %5.1f %%\n", "ffmpeg -i udp://... -f null - (same seconds)",
                ffmpegCpu, 100 * ffmpegCpu / elapsed);
    const double ratio = ffmpegCpu > 0 ? boardCpu / ffmpegCpu : 0;
    std::printf("  %-46s %8.2f   (target at most 1.5)\n", "board / ffmpeg", ratio);
    verdicts += ratio > 0 && ratio <= 1.5 ? 0 : 1;
    if (lags.empty()) {
        std::printf("  no picture of the stream could be read in the window\n");
        return 1;
    }
    std::sort(lags.begin(), lags.end());
    std::printf("  latency, sender's picture to window (%zu reads, %d unreadable):\n", lags.size(),
                unreadable);
    std::printf("  %-46s %8lld frame periods\n", "median",
                static_cast<long long>(lags[lags.size() / 2]));
    std::printf("  %-46s %8lld frame periods\n", "95th percentile",
                static_cast<long long>(lags[lags.size() * 95 / 100]));
    std::printf("  %-46s %8.1f ms (the board's own: arrival to frame)\n", "board latency",
                1000 * input.value("latency", 0.0));
    std::printf("  %-46s %8llu received, %llu dropped, %llu repeated\n", "pictures",
                static_cast<unsigned long long>(input.value("picturesReceived", uint64_t(0))),
                static_cast<unsigned long long>(input.value("picturesDropped", uint64_t(0))),
                static_cast<unsigned long long>(input.value("picturesRepeated", uint64_t(0))));
    std::printf("verdict: %s\n", verdicts == 0 ? "target met" : "target missed");
    return 0;
}

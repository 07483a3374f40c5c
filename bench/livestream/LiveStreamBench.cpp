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
//
// Further boards given after the seconds (another build, to compare) each
// take a copy of the stream of their own and are measured beside the
// first over the same seconds, against the same ffmpeg.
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
#include <memory>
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

// One board under test: its stream's port, the window it shows it in,
// and what it did over the measured seconds.
struct Subject {
    std::string zelboard;
    int port = 0;
    std::unique_ptr<zeltest::Board> board;
    Display *dpy = nullptr;
    Window window = 0;
    double cpuBefore = 0, cpu = 0;
    std::vector<int64_t> lags;
    int unreadable = 0;
};

// Prints what one board did; true when it met the target.
bool report(const Subject &s, double ffmpegCpu, double elapsed) {
    std::printf("%s\n", s.zelboard.c_str());
    std::printf("  %-46s %8.3f s  %5.1f %%\n", "board CPU (receive, decode, convert, paint)", s.cpu,
                100 * s.cpu / elapsed);
    const double ratio = ffmpegCpu > 0 ? s.cpu / ffmpegCpu : 0;
    std::printf("  %-46s %8.2f   (target at most 1.5)\n", "board / ffmpeg", ratio);
    const bool met = ratio > 0 && ratio <= 1.5;
    if (s.lags.empty()) {
        std::printf("  no picture of the stream could be read in the window\n");
        return false;
    }
    std::vector<int64_t> lags = s.lags;
    std::sort(lags.begin(), lags.end());
    std::printf("  latency, sender's picture to window (%zu reads, %d unreadable):\n", lags.size(),
                s.unreadable);
    std::printf("  %-46s %8lld frame periods\n", "median",
                static_cast<long long>(lags[lags.size() / 2]));
    std::printf("  %-46s %8lld frame periods\n", "95th percentile",
                static_cast<long long>(lags[lags.size() * 95 / 100]));
    const nlohmann::json input = inputStatus(s.zelboard, s.board->display());
    std::printf("  %-46s %8.1f ms (the board's own: arrival to frame)\n", "board latency",
                1000 * input.value("latency", 0.0));
    std::printf("  %-46s %8llu received, %llu dropped, %llu repeated\n", "pictures",
                static_cast<unsigned long long>(input.value("picturesReceived", uint64_t(0))),
                static_cast<unsigned long long>(input.value("picturesDropped", uint64_t(0))),
                static_cast<unsigned long long>(input.value("picturesRepeated", uint64_t(0))));
    return met;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_livestream ZELBOARD [seconds [ZELBOARD...]]\n");
        return 2;
    }
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    if (seconds <= 0) return 2;
    std::vector<Subject> subjects(1);
    subjects[0].zelboard = argv[1];
    for (int i = 3; i < argc; ++i) {
        subjects.emplace_back();
        subjects.back().zelboard = argv[i];
    }
    const std::string to = "udp://127.0.0.1:";
    // PES packets of stated length: a receiver need not wait for the
    // next one to know a picture is whole.
    const std::string ts = "[f=mpegts:omit_video_pes_length=0]";
    std::string outputs;
    auto addOutput = [&](int port) {
        outputs += (outputs.empty() ? "" : "|") + ts + to + std::to_string(port) + "?pkt_size=1316";
    };
    for (Subject &s : subjects) addOutput(s.port = zeltest::freePort(true));
    const int ffmpegPort = zeltest::freePort(true);
    addOutput(ffmpegPort);
    zeltest::LiveSender sender("-map 0:v -f tee '" + outputs + "'", 640, 480, 30);
    if (!sender.ok()) return 1;
    zeltest::Xvfb xvfb("1280x1024x24");
    if (!xvfb.ok()) return 1;
    for (Subject &s : subjects) {
        setenv("ZELBOARD", s.zelboard.c_str(), 1);  // what zeltest::Board starts
        s.board = std::make_unique<zeltest::Board>(
            xvfb.display(), std::vector<std::string>{"--input0", to + std::to_string(s.port)});
        if (!s.board->ok()) return 1;
    }
    pid_t ffmpeg = spawn({"ffmpeg", "-nostdin", "-v", "error", "-i", to + std::to_string(ffmpegPort),
                          "-f", "null", "-"});
    if (ffmpeg <= 0) return 1;
    for (Subject &s : subjects) {
        if (!zeltest::waitFor(
                [&] { return inputStatus(s.zelboard, s.board->display()).value("state", "") == "live"; },
                15000)) {
            std::fprintf(stderr, "the stream did not come up on %s\n", s.zelboard.c_str());
            return 1;
        }
    }
    Display *xvfbDpy = XOpenDisplay(xvfb.display().c_str());
    if (!xvfbDpy) return 1;
    for (size_t i = 0; i < subjects.size(); ++i) {
        Subject &s = subjects[i];
        s.dpy = XOpenDisplay(s.board->display().c_str());
        if (!s.dpy) return 1;
        GC gc = DefaultGC(s.dpy, DefaultScreen(s.dpy));
        // Side by side on the screen, none covering another.
        const int x = static_cast<int>(i % 2) * 640, y = static_cast<int>(i / 2) * 500;
        s.window = XCreateSimpleWindow(s.dpy, DefaultRootWindow(s.dpy), x, y, 640, 480, 0, 0, 0);
        XMapWindow(s.dpy, s.window);
        XZelVideoInputSelect(s.dpy, s.window, gc, 1, 2, 2, 0);
        XZelVideoSqueezeLive(s.dpy, s.window, gc, 0, 45, 640, 480, 0, 0, 640, 480);
        XSync(s.dpy, False);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // settle

    for (Subject &s : subjects) s.cpuBefore = zeltest::cpuSeconds(s.board->pid());
    const double ffmpegBefore = zeltest::cpuSeconds(ffmpeg);
    const Clock::time_point started = Clock::now(), until = started + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
        for (Subject &s : subjects) {
            const Clock::time_point at = Clock::now();
            XImage *image = XGetImage(xvfbDpy, s.window, 0, 0, 640, 480, AllPlanes, ZPixmap);
            const int64_t sent = sender.sentBy(at);
            if (!image) continue;
            int raw = zeltest::clipFrameNumber(
                [&](int x, int y) { return int((XGetPixel(image, x, y) >> 16) & 255); }, 640, 480);
            XDestroyImage(image);
            if (raw < 0 || sent < 0) {
                ++s.unreadable;
            } else {
                s.lags.push_back((sent - raw) % 1024);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    for (Subject &s : subjects) s.cpu = zeltest::cpuSeconds(s.board->pid()) - s.cpuBefore;
    const double ffmpegCpu = zeltest::cpuSeconds(ffmpeg) - ffmpegBefore;

    std::printf("one 640x480 H.264 UDP stream at 30 per second, one live window, %.1f s\n", elapsed);
    std::printf("  %-46s %8.3f s  %5.1f %%\n", "ffmpeg -i udp://... -f null - (same seconds)",
                ffmpegCpu, 100 * ffmpegCpu / elapsed);
    int missed = 0;
    bool seen = true;
    for (const Subject &s : subjects) {
        missed += report(s, ffmpegCpu, elapsed) ? 0 : 1;
        seen = seen && !s.lags.empty();
    }
    kill(ffmpeg, SIGINT);
    waitpid(ffmpeg, nullptr, 0);
    for (Subject &s : subjects) XCloseDisplay(s.dpy);
    XCloseDisplay(xvfbDpy);
    std::printf("verdict: %s\n", missed == 0 ? "target met" : "target missed");
    return seen ? 0 : 1;
}

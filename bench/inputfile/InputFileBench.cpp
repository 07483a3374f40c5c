// Video files on the board's inputs, measured side by side in one run:
//
// 1. One 640x480 H.264 clip at 29.97 Hz on input 0, shown live in one
//    window: the board's CPU (decoding, conversion, painting, all its
//    threads) against `ffmpeg -re -i clip -f null -` decoding the same
//    clip at its rate over the same seconds, at the same time.
// 2. Two file inputs and four live windows (two on each) over a longer
//    run: pictures dropped by the inputs (not decoded in time) and frames
//    dropped by the painting, against the frames that fell due.
#include <X11/Xlib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestServers.h"
#include "XZelVideo.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

bool run(const std::string &command) { return std::system(command.c_str()) == 0; }

nlohmann::json status(const std::string &zelboard, const std::string &display) {
    std::string out;
    zeltest::runCommand({zelboard, "status", display}, display, &out, 20000);
    return nlohmann::json::parse(out, nullptr, false);
}

// A live window showing an input's visible picture, as liveshow does.
Window liveWindow(Display *dpy, int x, int y, int channel, int standard, int format, int width,
                  int height, int blank) {
    GC gc = DefaultGC(dpy, DefaultScreen(dpy));
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, y, width, height, 0, 0, 0);
    XMapWindow(dpy, w);
    XZelVideoInputSelect(dpy, w, gc, channel, standard, format, 0);
    XZelVideoSqueezeLive(dpy, w, gc, 0, blank, width, height, 0, 0, width, height);
    return w;
}

uint64_t sum(const nlohmann::json &doc, const char *list, const char *field) {
    uint64_t total = 0;
    if (doc.is_object() && doc.contains(list))
        for (auto &entry : doc[list]) total += entry.value(field, uint64_t(0));
    return total;
}

// `ffmpeg -re -i clip -f null -`, its CPU (all threads) read at its end.
struct Decoder {
    pid_t pid = -1;
    bool start(const std::string &clip) {
        std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-re",
                                         "-i", clip, "-f", "null", "-"};
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) == 0;
    }
    double finish() {
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) != pid) return 0;
        return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
               usage.ru_stime.tv_usec / 1e6;
    }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_inputfile ZELBOARD [cpu seconds] [drop seconds]\n");
        return 2;
    }
    const std::string zelboard = argv[1];
    const int cpuSecondsRun = argc > 2 ? std::atoi(argv[2]) : 20;
    const int dropSeconds = argc > 3 ? std::atoi(argv[3]) : 60;
    if (cpuSecondsRun <= 0 || dropSeconds <= 0) {
        std::fprintf(stderr, "usage: bench_inputfile ZELBOARD [cpu seconds] [drop seconds]\n");
        return 2;
    }
    setenv("ZELBOARD", zelboard.c_str(), 1);  // what zeltest::Board starts
    char dir[] = "/tmp/bench-inputfile-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string clip = std::string(dir) + "/clip.mp4";
    const std::string clip2 = std::string(dir) + "/clip2.mp4";
    // Clips as long as the longer phase, so that ffmpeg -re runs as long
    // as the board is measured.
    int clipSeconds = std::max(cpuSecondsRun, dropSeconds) + 5;
    std::printf("making two %d s 640x480 H.264 clips at 29.97 Hz (testsrc2, mandelbrot)...\n",
                clipSeconds);
    std::fflush(stdout);
    std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i ";
    std::string codec = " -c:v libx264 -preset medium -pix_fmt yuv420p -g 60 ";
    if (!run(make + "testsrc2=s=640x480:r=30000/1001:d=" + std::to_string(clipSeconds) + codec +
             clip) ||
        !run(make + "mandelbrot=s=640x480:r=30000/1001,trim=duration=" +
             std::to_string(clipSeconds) + codec + clip2)) {
        std::fprintf(stderr, "ffmpeg could not make the clips\n");
        return 1;
    }

    zeltest::Xvfb xvfb("1920x1080x24");
    if (!xvfb.ok()) {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    int verdicts = 0;

    {
        // Phase 1: one input, one window, against ffmpeg decoding alone.
        zeltest::Board board(xvfb.display(), {"--nvram", std::string(dir) + "/nvram.json",
                                              "--input0", clip});
        if (!board.ok()) {
            std::fprintf(stderr, "no board\n");
            return 1;
        }
        Display *dpy = XOpenDisplay(board.display().c_str());
        if (!dpy) return 1;
        liveWindow(dpy, 0, 0, 1, 2, 2, 640, 480, 45);
        XSync(dpy, False);
        std::this_thread::sleep_for(std::chrono::seconds(2));  // settle
        Decoder ffmpeg;
        double before = zeltest::cpuSeconds(board.pid());
        auto started = Clock::now();
        nlohmann::json first = status(zelboard, board.display());
        if (!ffmpeg.start(clip)) {
            std::fprintf(stderr, "cannot run ffmpeg\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::seconds(cpuSecondsRun));
        double boardCpu = zeltest::cpuSeconds(board.pid()) - before;
        double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        nlohmann::json last = status(zelboard, board.display());
        kill(ffmpeg.pid, SIGINT);  // it would go on to the end of the clip
        double ffmpegCpu = ffmpeg.finish();
        // ffmpeg stopped a little after the board was read: its CPU per
        // second of the same interval.
        double painted = double(sum(last, "windows", "framesPainted") -
                                sum(first, "windows", "framesPainted"));
        std::printf("\none 640x480 H.264 input at 29.97 Hz, one live window, %.1f s\n", elapsed);
        std::printf("  %-44s %8.3f s  %5.1f %%\n", "board CPU (decode, convert, paint)", boardCpu,
                    100 * boardCpu / elapsed);
        std::printf("  %-44s %8.3f s  %5.1f %%\n", "ffmpeg -re -i clip -f null - (same seconds)",
                    ffmpegCpu, 100 * ffmpegCpu / elapsed);
        double ratio = ffmpegCpu > 0 ? boardCpu / ffmpegCpu : 0;
        std::printf("  %-44s %8.2f   (target at most 1.5)\n", "board / ffmpeg", ratio);
        std::printf("  %-44s %8.1f /s\n", "frames painted", painted / elapsed);
        verdicts += ratio > 0 && ratio <= 1.5 ? 0 : 1;
        XCloseDisplay(dpy);
    }

    {
        // Phase 2: two file inputs, four live windows.
        zeltest::Board board(xvfb.display(), {"--nvram", std::string(dir) + "/nvram.json",
                                              "--input0", clip, "--input1", clip2});
        if (!board.ok()) {
            std::fprintf(stderr, "no board\n");
            return 1;
        }
        Display *dpy = XOpenDisplay(board.display().c_str());
        if (!dpy) return 1;
        for (int i = 0; i < 2; ++i) liveWindow(dpy, 640 * i, 0, 1, 2, 2, 640, 480, 45);
        for (int i = 0; i < 2; ++i) liveWindow(dpy, 768 * i, 480, 2, 4, 3, 768, 576, 49);
        XSync(dpy, False);
        std::this_thread::sleep_for(std::chrono::seconds(2));  // settle
        nlohmann::json first = status(zelboard, board.display());
        double before = zeltest::cpuSeconds(board.pid());
        auto started = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(dropSeconds));
        nlohmann::json last = status(zelboard, board.display());
        double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        double cpu = zeltest::cpuSeconds(board.pid()) - before;
        uint64_t inputDrops = sum(last, "inputs", "framesDropped") - sum(first, "inputs", "framesDropped");
        uint64_t decoded = sum(last, "inputs", "framesDecoded") - sum(first, "inputs", "framesDecoded");
        uint64_t paintDrops = sum(last, "windows", "framesDropped") - sum(first, "windows", "framesDropped");
        uint64_t painted = sum(last, "windows", "framesPainted") - sum(first, "windows", "framesPainted");
        // Due: two windows at 29.97 and two at 25 frames per second.
        double due = elapsed * (2 * 30000.0 / 1001 + 2 * 25);
        std::printf("\ntwo file inputs (NTSC 640x480, PAL 768x576 scaled up), four live windows, "
                    "%.1f s\n", elapsed);
        std::printf("  %-44s %8llu\n", "pictures decoded", (unsigned long long)decoded);
        std::printf("  %-44s %8llu   (target 0)\n", "pictures dropped by the inputs",
                    (unsigned long long)inputDrops);
        std::printf("  %-44s %8llu   (of %.0f due; %.3f of them)\n", "frames painted",
                    (unsigned long long)painted, due, painted / due);
        std::printf("  %-44s %8llu\n", "frames dropped by the painting",
                    (unsigned long long)paintDrops);
        std::printf("  %-44s %8.1f %%\n", "board CPU", 100 * cpu / elapsed);
        verdicts += inputDrops == 0 ? 0 : 1;
        XCloseDisplay(dpy);
    }
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    std::printf("\n%s\n", verdicts == 0 ? "within the targets" : "OUTSIDE the targets");
    return 0;
}

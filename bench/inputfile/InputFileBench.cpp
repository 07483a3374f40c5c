// Video files on the board's inputs, measured side by side in one run:
//
// 1. Over several clips (H.264 of two kinds of content, BT.709 at the
//    input's size and in high definition, a sequence of JPEG pictures),
//    each on input 0 of a board of its own and shown live in one window:
//    the board's CPU (decoding, conversion, painting, all its threads)
//    against `ffmpeg -re -stream_loop -1 -i clip -f null -` decoding the
//    same clip at its rate over the same seconds, at the same time; and,
//    for reference, against ffmpeg also doing the board's work on the
//    decoded pictures (scaled to the size shown, into 32-bit pixels).
//    The rounds go through the clips in turn, and through the boards
//    given (the first one judged, the others compared with it); the
//    median ratio of each clip.
// 2. Two file inputs and four live windows (two on each) over a longer
//    run: pictures dropped by the inputs (not decoded in time) and frames
//    dropped by the painting, against the frames that fell due.
#include <X11/Xlib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// `ffmpeg -re -stream_loop -1 -i clip [filters] -f null -` (looping as
// the board does), its CPU (all threads) read at its end.
struct Decoder {
    pid_t pid = -1;
    bool start(const std::string &clip, const std::vector<std::string> &filters = {}) {
        std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop",
                                         "-1", "-i", clip};
        args.insert(args.end(), filters.begin(), filters.end());
        for (const char *a : {"-f", "null", "-"}) args.push_back(a);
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

// A clip of phase 1: how it is made from one of ffmpeg's lavfi sources.
struct Clip {
    const char *name;
    std::string file;    // in the run's directory
    std::string source;  // the lavfi graph
    std::string output;  // ffmpeg's output options
    const char *shown;   // the size it is shown at in the window, as scale takes it
};

const char *const kH264 = " -c:v libx264 -preset medium -pix_fmt yuv420p -g 60 ";
const char *const kBt709 =
    " -vf scale=out_color_matrix=bt709:out_range=tv,format=yuv420p -colorspace bt709"
    " -color_primaries bt709 -color_trc bt709 -color_range tv -c:v libx264 -preset medium -g 60 ";

std::vector<Clip> clips(int seconds) {
    const std::string d = ":d=" + std::to_string(seconds), rate = ":r=30000/1001";
    return {
        {"testsrc2 640x480 H.264", "testsrc2.mp4", "testsrc2=s=640x480" + rate + d, kH264,
         "640:480"},
        {"mandelbrot 640x480 H.264", "mandelbrot.mp4",
         "mandelbrot=s=640x480" + rate + ",trim=duration=" + std::to_string(seconds), kH264,
         "640:480"},
        {"BT.709 640x480 H.264", "bt709sd.mp4", "testsrc2=s=640x480" + rate + d, kBt709,
         "640:480"},
        {"BT.709 1280x720 H.264 (to 640x360)", "bt709hd.mp4", "testsrc2=s=1280x720" + rate + d,
         kBt709, "640:360"},
        {"JPEG sequence 640x480, 25/s", "frames/%04d.jpg", "testsrc2=s=640x480:r=25" + d,
         " -f image2 -q:v 3 ", "640:480"},
    };
}

// The board's and ffmpeg's CPU over `seconds` with `clip` on input 0 and
// one live window (ffmpeg's decoding alone, and with the board's scaling
// and conversion); the frames painted per second and the pictures the
// input dropped (decoded too late to be shown).
struct Measured {
    double board = 0, ffmpeg = 0, ffmpegSame = 0, elapsed = 0, painted = 0, dropped = 0;
};

bool measure(const std::string &zelboard, const zeltest::Xvfb &xvfb, const std::string &dir,
             const std::string &clip, const char *shown, int seconds, Measured *out) {
    setenv("ZELBOARD", zelboard.c_str(), 1);  // what zeltest::Board starts
    zeltest::Board board(xvfb.display(), {"--nvram", dir + "/nvram.json", "--input0", clip});
    if (!board.ok()) return false;
    Display *dpy = XOpenDisplay(board.display().c_str());
    if (!dpy) return false;
    liveWindow(dpy, 0, 0, 1, 2, 2, 640, 480, 45);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // settle
    Decoder ffmpeg, same;
    double before = zeltest::cpuSeconds(board.pid());
    auto started = Clock::now();
    nlohmann::json first = status(zelboard, board.display());
    // The board's pixels are 32-bit 0x00RRGGBB words: bgra in memory.
    if (!ffmpeg.start(clip) ||
        !same.start(clip, {"-vf", std::string("scale=") + shown, "-pix_fmt", "bgra"})) {
        XCloseDisplay(dpy);
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    out->board = zeltest::cpuSeconds(board.pid()) - before;
    out->elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    nlohmann::json last = status(zelboard, board.display());
    kill(ffmpeg.pid, SIGINT);  // it would loop for ever
    kill(same.pid, SIGINT);
    // ffmpeg stopped a little after the board was read.
    out->ffmpeg = ffmpeg.finish();
    out->ffmpegSame = same.finish();
    out->painted = double(sum(last, "windows", "framesPainted") -
                          sum(first, "windows", "framesPainted")) / out->elapsed;
    out->dropped = double(sum(last, "inputs", "framesDropped") - sum(first, "inputs", "framesDropped"));
    XCloseDisplay(dpy);
    return true;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
    const char *usage =
        "usage: bench_inputfile ZELBOARD [cpu seconds] [drop seconds] [rounds] [OTHER_ZELBOARD...]\n"
        "  (drop seconds 0: no drop measurement; other boards: measured in the same rounds\n"
        "  and compared with the first)\n";
    if (argc < 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    const std::string zelboard = argv[1];
    const int cpuSecondsRun = argc > 2 ? std::atoi(argv[2]) : 20;
    const int dropSeconds = argc > 3 ? std::atoi(argv[3]) : 60;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
    if (cpuSecondsRun <= 0 || dropSeconds < 0 || rounds <= 0) {
        std::fputs(usage, stderr);
        return 2;
    }
    std::vector<std::string> boards = {zelboard};
    for (int i = 5; i < argc; ++i) boards.push_back(argv[i]);
    constexpr double kTarget = 1.2;
    setenv("ZELBOARD", zelboard.c_str(), 1);  // what zeltest::Board starts
    char dirName[] = "/tmp/bench-inputfile-XXXXXX";
    if (!mkdtemp(dirName)) return 1;
    const std::string dir = dirName;
    const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i ";
    // Ten seconds of each, looped by the board and by ffmpeg alike; the
    // clips of phase 2 last as long as it does.
    const int clipSeconds = 10;
    std::vector<Clip> list = clips(clipSeconds);
    std::printf("making %zu clips of %d s (ffmpeg lavfi: testsrc2, mandelbrot; libx264)...\n",
                list.size(), clipSeconds);
    std::fflush(stdout);
    std::filesystem::create_directory(dir + "/frames");
    for (const Clip &c : list)
        if (!run(make + c.source + c.output + "'" + dir + "/" + c.file + "'")) {
            std::fprintf(stderr, "ffmpeg could not make %s\n", c.name);
            return 1;
        }
    const std::string clip = dir + "/long.mp4", clip2 = dir + "/long2.mp4";
    const std::string longer = std::to_string(dropSeconds + 5);
    if (!run(make + "testsrc2=s=640x480:r=30000/1001:d=" + longer + kH264 + clip) ||
        !run(make + "mandelbrot=s=640x480:r=30000/1001,trim=duration=" + longer + kH264 + clip2)) {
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
        // Phase 1: each clip on one input in one window, against ffmpeg;
        // each board in turn within a round.
        std::vector<std::vector<std::vector<Measured>>> runs(
            boards.size(), std::vector<std::vector<Measured>>(list.size()));
        for (int round = 0; round < rounds; ++round)
            for (size_t i = 0; i < list.size(); ++i)
                for (size_t b = 0; b < boards.size(); ++b) {
                    std::fprintf(stderr, "round %d/%d: %s, board %zu\n", round + 1, rounds,
                                 list[i].name, b + 1);
                    Measured m;
                    if (!measure(boards[b], xvfb, dir, dir + "/" + list[i].file, list[i].shown,
                                 cpuSecondsRun, &m)) {
                        std::fprintf(stderr, "no board or no ffmpeg for %s\n", list[i].name);
                        return 1;
                    }
                    runs[b][i].push_back(m);
                }
        std::printf("\none input at 29.97 Hz in one live 640x480 window: board CPU against ffmpeg "
                    "-re -stream_loop -1 -i clip -f null - (the target), and for reference against "
                    "ffmpeg doing the board's work too (-vf scale=SHOWN -pix_fmt bgra, still -f "
                    "null), all three over the same %d s, side by side (medians of %d rounds)\n",
                    cpuSecondsRun, rounds);
        for (size_t b = 0; b < boards.size(); ++b) {
            std::printf("board %zu: %s%s\n", b + 1, boards[b].c_str(),
                        b == 0 ? " (judged)" : " (compared only)");
            std::printf("  %-36s %8s %9s %7s  %-28s | %10s %10s | %9s %8s\n", "clip", "board %",
                        "ffmpeg %", "ratio", "verdict", "same-work %", "ratio same", "painted/s",
                        "dropped");
            for (size_t i = 0; i < list.size(); ++i) {
                std::vector<double> boardShare, ffmpegShare, sameShare, ratios, sameRatios,
                    painted;
                double dropped = 0;
                for (const Measured &m : runs[b][i]) {
                    boardShare.push_back(100 * m.board / m.elapsed);
                    ffmpegShare.push_back(100 * m.ffmpeg / m.elapsed);
                    sameShare.push_back(100 * m.ffmpegSame / m.elapsed);
                    ratios.push_back(m.ffmpeg > 0 ? m.board / m.ffmpeg : 0);
                    sameRatios.push_back(m.ffmpegSame > 0 ? m.board / m.ffmpegSame : 0);
                    painted.push_back(m.painted);
                    dropped += m.dropped;
                }
                double ratio = median(ratios);
                bool met = ratio > 0 && ratio <= kTarget;
                if (b == 0) verdicts += met ? 0 : 1;
                char verdict[64];
                std::snprintf(verdict, sizeof verdict, "%s (target at most %.1f)",
                              met ? "met" : "MISSED", kTarget);
                std::printf("  %-36s %8.1f %9.1f %7.2f  %-28s | %10.1f %10.2f | %9.1f %8.0f\n",
                            list[i].name, median(boardShare), median(ffmpegShare), ratio,
                            verdict, median(sameShare), median(sameRatios), median(painted),
                            dropped);
            }
        }
        if (boards.size() > 1) {
            // Each round's boards measured one after the other: the ratio
            // of their CPU per round.
            std::printf("board CPU of each other board / board 1 (median of the rounds' ratios; the range)\n");
            for (size_t i = 0; i < list.size(); ++i) {
                std::printf("  %-36s", list[i].name);
                for (size_t b = 1; b < boards.size(); ++b) {
                    std::vector<double> r;
                    for (int k = 0; k < rounds; ++k)
                        if (runs[0][i][k].board > 0)
                            r.push_back(runs[b][i][k].board / runs[0][i][k].board);
                    std::sort(r.begin(), r.end());
                    std::printf("  board %zu: %.2f (%.2f-%.2f)", b + 1, median(r),
                                r.empty() ? 0 : r.front(), r.empty() ? 0 : r.back());
                }
                std::printf("\n");
            }
        }
    }

    if (dropSeconds == 0) {
        std::printf("\n(drop seconds 0: two inputs, four windows not measured)\n");
    } else {
        // Phase 2: two file inputs, four live windows.
        setenv("ZELBOARD", zelboard.c_str(), 1);  // the judged board
        zeltest::Board board(xvfb.display(), {"--nvram", dir + "/nvram.json", "--input0", clip,
                                              "--input1", clip2});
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
    std::filesystem::remove_all(dir);
    std::printf("\n%s\n", verdicts == 0 ? "within the targets" : "OUTSIDE the targets");
    return 0;
}

// The board's video output as feedshow drives it: the board's CPU per
// second of output (a 320 x 240 region scaled into the 640 x 480 visible
// frame of NTSC, at 30000/1001), the latency from a change of the region
// to the first output frame that shows it, in frame periods, and the
// board's CPU against that of ffmpeg doing the same work at the same time
// on the same Xvfb (x11grab of the region, scaled to 640 x 480, padded to
// 640 x 526, 4:2:0, a YUV4MPEG2 stream into a FIFO).
//
// usage: bench_output FEEDSHOW [SECONDS] [CHANGES]
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <X11/Xlib.h>

#include "TestServers.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kPeriod = 1001.0 / 30000.0;

void sleepFor(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// An override-redirect window over the top-left 320 x 240, on top.
Window coverRegion(Display *dpy) {
    XSetWindowAttributes a;
    a.override_redirect = True;
    a.background_pixel = 0x404040;
    Window w = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 320, 240, 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(dpy, w);
    XSync(dpy, False);
    return w;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FEEDSHOW [SECONDS] [CHANGES]\n", argv[0]);
        return 2;
    }
    std::string feedshow = argv[1];
    double seconds = argc > 2 ? std::atof(argv[2]) : 5;
    int changes = argc > 3 ? std::atoi(argv[3]) : 30;

    zeltest::Xvfb xvfb("1280x1024x24");
    if (!xvfb.ok())
        return 1;
    Display *dpy = XOpenDisplay(xvfb.display().c_str());
    if (!dpy)
        return 1;

    // The board's output goes into a FIFO that this program reads, so that
    // each frame's arrival can be timed.
    char dir[] = "/tmp/bench-output-XXXXXX";
    std::string fifo = std::string(mkdtemp(dir)) + "/out.y4m";
    mkfifo(fifo.c_str(), 0600);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    fcntl(reader, F_SETPIPE_SZ, 1 << 20);
    zeltest::Board board(xvfb.display(), {"--output", fifo});
    if (!board.ok())
        return 1;
    zeltest::ChildProcess client;
    client.start({feedshow}, {"DISPLAY=" + board.display()});
    Window cover = 0;
    std::vector<char> buf(1 << 20);
    const size_t header = 62, frame = 6 + 640 * 526 * 3 / 2;
    std::string stream;
    size_t framesRead = 0;
    // Reads what the FIFO holds; returns the luma at the middle of the
    // picture of each whole frame that completed.
    auto pump = [&](std::vector<int> *lumas) {
        ssize_t n;
        while ((n = read(reader, buf.data(), buf.size())) > 0)
            stream.append(buf.data(), size_t(n));
        while (stream.size() >= header + frame * (framesRead + 1)) {
            size_t at = header + frame * framesRead + 6;
            if (lumas)
                lumas->push_back(uint8_t(stream[at + size_t(45 + 120) * 640 + 320]));
            ++framesRead;
        }
        if (stream.size() > header + frame * 64) {  // keep memory bounded
            size_t drop = frame * (framesRead - 1);
            stream.erase(header, drop);
            framesRead = 1;
        }
    };
    auto t0 = Clock::now();
    while (framesRead < 10 && Clock::now() - t0 < std::chrono::seconds(20)) {
        pump(nullptr);
        sleepFor(0.005);
    }
    if (framesRead < 10) {
        std::fprintf(stderr, "no output from the board\n");
        return 1;
    }
    cover = coverRegion(dpy);

    // Board CPU while the output runs, the FIFO read meanwhile: with the
    // region still, and with a new picture in it at every frame period
    // (the board reuses the last frame's work only while nothing changed).
    // Reads the output for `seconds`, the region changing at every frame
    // period when `moving`, `alongside` called at each look; the frames
    // read and the seconds that took.
    auto run = [&](bool moving, const std::function<void()> &alongside) {
        auto start = Clock::now(), nextChange = start;
        size_t total = 0;
        int step = 0;
        while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
            if (moving && Clock::now() >= nextChange) {
                XSetForeground(dpy, DefaultGC(dpy, 0), 0x010101u * uint32_t(step++ % 200 + 30));
                XFillRectangle(dpy, cover, DefaultGC(dpy, 0), (step * 7) % 280, 0, 40, 240);
                XFlush(dpy);
                nextChange += std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(kPeriod));
            }
            size_t was = framesRead;
            pump(nullptr);
            total += framesRead >= was ? framesRead - was : 0;
            if (alongside) alongside();
            sleepFor(0.002);
        }
        return std::pair{total, std::chrono::duration<double>(Clock::now() - start).count()};
    };
    auto measure = [&](bool moving) {
        double c0 = zeltest::cpuSeconds(board.pid());
        auto [total, wall] = run(moving, {});
        double cpu = (zeltest::cpuSeconds(board.pid()) - c0) / wall;
        std::printf("board output, region %s: %.1f frames/s (signal %.3f), CPU %.1f%% of a core\n",
                    moving ? "changing every frame" : "still", double(total) / wall,
                    1 / kPeriod, 100 * cpu);
        return cpu;
    };
    std::fprintf(stderr, "measuring the board's output, region still\n");
    const double boardCpu = measure(false);
    std::fprintf(stderr, "measuring the board's output, region changing\n");
    measure(true);

    // Latency: the region changes colour; the first frame showing it.
    std::vector<double> latencies;
    for (int i = 0; i < changes; ++i) {
        uint32_t colour = (i % 2) ? 0xffffff : 0x000000;
        int want = (i % 2) ? 235 : 16;
        pump(nullptr);
        sleepFor(kPeriod * (0.3 + 0.7 * (i % 7) / 7.0));  // changes at varied phases
        XSetForeground(dpy, DefaultGC(dpy, 0), colour);
        XFillRectangle(dpy, cover, DefaultGC(dpy, 0), 0, 0, 320, 240);
        XSync(dpy, False);
        auto changed = Clock::now();
        bool seen = false;
        while (!seen && Clock::now() - changed < std::chrono::seconds(2)) {
            std::vector<int> lumas;
            pump(&lumas);
            for (int y : lumas)
                seen |= std::abs(y - want) <= 2;
            if (!seen)
                sleepFor(0.0005);
        }
        if (seen)
            latencies.push_back(std::chrono::duration<double>(Clock::now() - changed).count());
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty())
        std::printf("latency change -> first frame showing it: median %.2f, max %.2f frame "
                    "periods (%zu of %d changes seen)\n",
                    latencies[latencies.size() / 2] / kPeriod, latencies.back() / kPeriod,
                    latencies.size(), changes);
    // Side by side with ffmpeg doing the same work on the same region at
    // the same time: grabbing it, scaling it to 640 x 480, padding it to
    // the 640 x 526 of the board's frame, converting it to 4:2:0 and
    // writing a YUV4MPEG2 stream into a FIFO that this program reads, as
    // it reads the board's.  Both CPUs over the same intervals, the region
    // changing at every frame period.
    std::string ffmpegFifo = std::string(dir) + "/ffmpeg.y4m";
    mkfifo(ffmpegFifo.c_str(), 0600);
    int ffmpegReader = open(ffmpegFifo.c_str(), O_RDONLY | O_NONBLOCK);
    fcntl(ffmpegReader, F_SETPIPE_SZ, 1 << 20);
    zeltest::ChildProcess ffmpeg;
    ffmpeg.start({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-video_size",
                  "320x240", "-framerate", "30000/1001", "-i", xvfb.display() + "+0,0", "-vf",
                  "scale=640:480,pad=640:526", "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", "-y",
                  ffmpegFifo});
    size_t ffmpegBytes = 0;
    auto drainFfmpeg = [&] {
        ssize_t n;
        while ((n = read(ffmpegReader, buf.data(), buf.size())) > 0) ffmpegBytes += size_t(n);
    };
    t0 = Clock::now();
    while (ffmpegBytes < 10 * frame && Clock::now() - t0 < std::chrono::seconds(20)) {
        pump(nullptr);
        drainFfmpeg();
        sleepFor(0.005);
    }
    if (ffmpegBytes < 10 * frame) {
        std::fprintf(stderr, "no output from ffmpeg\n");
        return 1;
    }
    const int rounds = 3;
    std::vector<double> boardShares, ffmpegShares, ratios;
    for (int round = 0; round < rounds; ++round) {
        std::fprintf(stderr, "measuring the board and ffmpeg side by side, round %d of %d\n",
                     round + 1, rounds);
        double b0 = zeltest::cpuSeconds(board.pid()), f0 = zeltest::cpuSeconds(ffmpeg.pid());
        size_t ffmpegAt = ffmpegBytes;
        auto [boardFrames, wall] = run(true, drainFfmpeg);
        double boardShare = (zeltest::cpuSeconds(board.pid()) - b0) / wall;
        double ffmpegShare = (zeltest::cpuSeconds(ffmpeg.pid()) - f0) / wall;
        std::printf("round %d, region changing every frame: board %.1f frames/s, CPU %.1f%% of a "
                    "core; ffmpeg %.1f frames/s, CPU %.1f%% of a core\n",
                    round + 1, double(boardFrames) / wall, 100 * boardShare,
                    double(ffmpegBytes - ffmpegAt) / frame / wall, 100 * ffmpegShare);
        boardShares.push_back(boardShare);
        ffmpegShares.push_back(ffmpegShare);
        if (ffmpegShare > 0) ratios.push_back(boardShare / ffmpegShare);
    }
    ffmpeg.stop();
    close(ffmpegReader);
    unlink(ffmpegFifo.c_str());
    client.stop();
    board.stop();
    close(reader);
    unlink(fifo.c_str());
    rmdir(dir);
    std::sort(ratios.begin(), ratios.end());
    if (!ratios.empty()) {
        const double ratio = ratios[ratios.size() / 2];
        std::printf("ffmpeg x11grab 320x240, scale=640:480,pad=640:526 -> yuv4mpegpipe beside the "
                    "board (median of %d rounds)\n",
                    rounds);
        std::printf("target board / ffmpeg CPU, region changing, <= 1: %.2f %s\n", ratio,
                    ratio <= 1 ? "met" : "MISSED");
        std::printf("  (board with the region still: %.1f%% of a core)\n", 100 * boardCpu);
    }
    XCloseDisplay(dpy);
    return 0;
}

// The board's video output as feedshow drives it: the board's CPU per
// second of output (a 320 x 240 region scaled into the 640 x 480 visible
// frame of NTSC, at 30000/1001) against ffmpeg's x11grab of the same
// region at the same rate into the same stream format, measured side by
// side on one Xvfb; and the latency from a change of the region to the
// first output frame that shows it, in frame periods.
//
// usage: bench_output FEEDSHOW [SECONDS] [CHANGES]
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

// CPU seconds of `pid` per wall second over `seconds`.
double cpuShare(pid_t pid, double seconds) {
    double c0 = zeltest::cpuSeconds(pid);
    auto t0 = Clock::now();
    sleepFor(seconds);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return (zeltest::cpuSeconds(pid) - c0) / wall;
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
    auto measure = [&](bool moving) {
        double c0 = zeltest::cpuSeconds(board.pid());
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
            sleepFor(0.002);
        }
        double wall = std::chrono::duration<double>(Clock::now() - start).count();
        double cpu = (zeltest::cpuSeconds(board.pid()) - c0) / wall;
        std::printf("board output, region %s: %.1f frames/s (signal %.3f), CPU %.1f%% of a core\n",
                    moving ? "changing every frame" : "still", double(total) / wall,
                    1 / kPeriod, 100 * cpu);
        return cpu;
    };
    std::fprintf(stderr, "measuring the board's output, region still\n");
    const double boardCpu = measure(false);
    std::fprintf(stderr, "measuring the board's output, region changing\n");
    const double boardMovingCpu = measure(true);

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
    client.stop();
    board.stop();
    close(reader);
    unlink(fifo.c_str());
    rmdir(dir);

    // ffmpeg's grab of the same region, at the same rate, into the same
    // stream format, on the same Xvfb.
    zeltest::ChildProcess ffmpeg;
    ffmpeg.start({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-video_size",
                  "320x240", "-framerate", "30000/1001", "-i", xvfb.display() + "+0,0", "-pix_fmt", "yuv420p", "-f",
                  "yuv4mpegpipe", "-y", "/dev/null"});
    sleepFor(1.0);  // start-up is not what is compared
    double ffmpegCpu = cpuShare(ffmpeg.pid(), seconds);
    ffmpeg.stop();
    std::printf("ffmpeg x11grab 320x240 -> yuv4mpegpipe: CPU %.1f%% of a core\n",
                100 * ffmpegCpu);
    if (ffmpegCpu > 0) {
        for (auto [what, cpu] : {std::pair{"still", boardCpu}, {"changing", boardMovingCpu}}) {
            double ratio = cpu / ffmpegCpu;
            std::printf("target board / ffmpeg CPU, region %s, <= 1: %.2f %s\n", what, ratio,
                        ratio <= 1 ? "met" : "MISSED");
        }
    }
    XCloseDisplay(dpy);
    return 0;
}

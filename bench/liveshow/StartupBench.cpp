// Start-up and idle cost of liveshow on the board, measured in one run
// beside a plain Xt program that opens a window of the same size.
//
// Start-up: from the start of the process to the first frame the board
// has painted into liveshow's window (from the board's status), and for
// the plain program to its window being viewable (polled on the upstream
// server directly, so the poll costs the board nothing).  Idle CPU: the
// processor time liveshow uses while the board keeps its picture moving.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include "BoardSession.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A window that goes between the query of the tree and the look at its
// attributes (the last round's client ending) is simply not viewable.
int ignoreBadWindow(Display *, XErrorEvent *e) {
    if (e->error_code != BadWindow) {
        std::fprintf(stderr, "X error %d on request %d\n", e->error_code, e->request_code);
        std::exit(1);
    }
    return 0;
}

int viewableWindows(Display *dpy, int width, int height) {
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    int count = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n))
        return 0;
    for (unsigned i = 0; i < n; i++) {
        XWindowAttributes a;
        if (XGetWindowAttributes(dpy, children[i], &a) &&
            a.map_state == IsViewable && a.width == width && a.height == height)
            count++;
    }
    if (children)
        XFree(children);
    return count;
}

// Nanoseconds the process has spent on a CPU (the scheduler's account,
// finer than the clock ticks of /proc/PID/stat).
long long cpuNanoseconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = -1;
    f >> ns;
    return ns;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s LIVESHOW PLAINWINDOW [ROUNDS]\n", argv[0]);
        return 2;
    }
    const std::string liveshow = argv[1], plain = argv[2];
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const double timeout = 20;

    zeltest::BoardSession board;
    if (!board.ok()) {
        std::fprintf(stderr, "cannot start Xvfb and the board\n");
        return 1;
    }
    Display *upstream = board.upstream();
    XSetErrorHandler(ignoreBadWindow);
    const std::string env = "DISPLAY=" + board.display();
    auto boardFrames = [&board] { return zeltest::framesPainted(board.status()); };

    std::vector<double> plainTimes, liveTimes, idleCpu;
    for (int r = 0; r < rounds; r++) {
        {
            // The server unmaps the last round's window once it has seen
            // that client go.
            auto settle = Clock::now();
            while (viewableWindows(upstream, 640, 480) != 0 && secondsSince(settle) < timeout)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            zeltest::ChildProcess p;
            auto start = Clock::now();
            p.start({plain}, {env});
            while (viewableWindows(upstream, 640, 480) == 0 && secondsSince(start) < timeout)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            plainTimes.push_back(secondsSince(start));
            p.stop();
        }
        {
            // The board forgets the windows of the last round's client
            // once it has seen its connection close.
            auto settle = Clock::now();
            while (boardFrames() != 0 && secondsSince(settle) < timeout)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            zeltest::ChildProcess p;
            auto start = Clock::now();
            p.start({liveshow}, {env});
            while (boardFrames() == 0 && secondsSince(start) < timeout)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            liveTimes.push_back(secondsSince(start));
            std::printf("round %d: plain %.3f s, liveshow %.3f s\n", r + 1,
                        plainTimes.back(), liveTimes.back());

            // The picture keeps moving; the client should not take part.
            long long before = cpuNanoseconds(p.pid());
            std::this_thread::sleep_for(std::chrono::seconds(2));
            long framesBefore = boardFrames();
            long long after = cpuNanoseconds(p.pid());
            std::this_thread::sleep_for(std::chrono::seconds(1));
            long framesAfter = boardFrames();
            idleCpu.push_back(double(after - before) / 1e9 / 2.0);
            if (r == 0)
                std::printf("board frames painted in 1 s while idle: %ld\n",
                            framesAfter - framesBefore);
            p.stop();
        }
    }

    double plainMed = median(plainTimes), liveMed = median(liveTimes);
    double extra = liveMed - plainMed - 0.5;
    std::printf("rounds: %d\n", rounds);
    std::printf("plain Xt window viewable:        median %.3f s\n", plainMed);
    std::printf("liveshow first painted frame:    median %.3f s\n", liveMed);
    std::printf("difference:                      %.3f s (settling wait 0.500 s + %.3f s)\n",
                liveMed - plainMed, extra);
    std::printf("liveshow idle CPU while painted: median %.4f %% of one core\n",
                100 * median(idleCpu));
    bool ok = extra <= 0.100 && median(idleCpu) < 0.01;
    std::printf("target (difference <= 0.5 s + 0.1 s, idle CPU ~0): %s\n", ok ? "met" : "NOT met");
    return ok ? 0 : 1;
}

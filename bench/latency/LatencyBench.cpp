// The board in front of an X server 20 ms away: one Xvfb, the delay relay
// in front of it (10 ms each way), and the zelboard given on the command
// line with the relay as its upstream.  In one run:
//  - a client's round trip (XSync on a fresh connection) straight to the
//    relay: the floor;
//  - the same through the board with 0, 1 and 4 live 640x480 windows;
//  - the frames the board paints per second into each live window, from
//    its status, against the signal's rate.
// Usage: bench_latency ZELBOARD [seconds per figure, default 5]
#include <X11/Xlib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Timing.h"
#include "TestServers.h"
#include "XZelVideo.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchtiming::msSince;
using benchtiming::percentile;

constexpr int kDelayMs = 10;           // each way
constexpr double kSignalRate = 30000.0 / 1001.0;  // NTSC
constexpr int kMinSamples = 20;

struct RoundTrips {
    std::vector<double> sync, open;  // ms
    double median() const { return percentile(sync, 0.5); }
};

// For `seconds` (and at least kMinSamples times): open a connection, time
// its first XSync, close it.  The opening is timed apart.
RoundTrips measureRoundTrips(const std::string &display, double seconds) {
    RoundTrips r;
    auto start = Clock::now();
    while ((msSince(start) < seconds * 1000 || r.sync.size() < kMinSamples) &&
           msSince(start) < seconds * 6000) {
        auto t = Clock::now();
        Display *dpy = XOpenDisplay(display.c_str());
        if (!dpy) break;
        r.open.push_back(msSince(t));
        t = Clock::now();
        XSync(dpy, False);
        r.sync.push_back(msSince(t));
        XCloseDisplay(dpy);
    }
    return r;
}

struct BoardReport {
    nlohmann::json doc;
    Clock::time_point at;  // the middle of the query
};

BoardReport boardStatus(const std::string &zelboard, const std::string &display) {
    std::string out;
    auto before = Clock::now();
    zeltest::runCommand({zelboard, "status", display}, display, &out, 20000);
    auto after = Clock::now();
    BoardReport s{nlohmann::json::parse(out, nullptr, false), before + (after - before) / 2};
    return s;
}

// framesPainted of each drawable in a status document.
std::map<uint64_t, uint64_t> paintedCounts(const nlohmann::json &doc) {
    std::map<uint64_t, uint64_t> counts;
    if (doc.is_object() && doc.contains("windows"))
        for (auto &w : doc["windows"])
            counts[w.value("drawable", uint64_t(0))] = w.value("framesPainted", uint64_t(0));
    return counts;
}

void printRow(const char *what, const RoundTrips &r, double floor) {
    std::printf("  %-34s %7.1f %7.1f %6zu   %7.1f %7.1f", what, percentile(r.sync, 0.5),
                percentile(r.sync, 0.9), r.sync.size(), percentile(r.open, 0.5),
                percentile(r.open, 0.9));
    if (floor > 0) std::printf("   %6.2f", r.median() / floor);
    std::printf("\n");
    std::fflush(stdout);
}

pid_t boardPid = -1, relayPid = -1, xvfbPid = -1;

// A board that stops answering ends the run instead of hanging it.
void giveUp(int) {
    const char text[] = "bench_latency: the board stopped answering; no further figures\n";
    if (write(STDERR_FILENO, text, sizeof text - 1) < 0) {
    }
    for (pid_t pid : {boardPid, relayPid, xvfbPid})
        if (pid > 0) kill(pid, SIGKILL);
    _exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_latency ZELBOARD [seconds per figure]\n");
        return 2;
    }
    const std::string zelboard = argv[1];
    const double seconds = argc > 2 ? std::atof(argv[2]) : 5;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: bench_latency ZELBOARD [seconds per figure]\n");
        return 2;
    }
    setenv("ZELBOARD", zelboard.c_str(), 1);  // what zeltest::Board starts

    zeltest::Xvfb xvfb("1920x1080x24");
    if (!xvfb.ok()) {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    zeltest::ChildProcess relay;
    int relayOut = -1;
    std::string relayDisplay;
    if (!relay.start({DELAY_RELAY_PATH, xvfb.display(), std::to_string(kDelayMs)}, {}, &relayOut) ||
        !zeltest::readLine(relayOut, relayDisplay, 10000) || relayDisplay.empty()) {
        std::fprintf(stderr, "the delay relay did not start\n");
        return 1;
    }
    close(relayOut);
    char dir[] = "/tmp/bench-latency-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    zeltest::Board board(relayDisplay, {"--nvram", std::string(dir) + "/nvram.json"});
    if (!board.ok()) {
        std::fprintf(stderr, "no board in front of the relay\n");
        return 1;
    }
    boardPid = board.pid();
    relayPid = relay.pid();
    xvfbPid = xvfb.pid();
    std::signal(SIGALRM, giveUp);
    const unsigned phaseAlarm = static_cast<unsigned>(seconds * 8) + 60;

    std::printf("board %s\n", zelboard.c_str());
    std::printf("Xvfb %s, delay relay %s in front of it (%d ms each way), board %s; %.0f s per "
                "figure\n", xvfb.display().c_str(), relayDisplay.c_str(), kDelayMs,
                board.display().c_str(), seconds);
    std::printf("round trip of a client: XSync on a fresh connection, in ms\n");
    std::printf("  %-34s %7s %7s %6s   %7s %7s   %6s\n", "", "median", "p90", "runs", "open",
                "open90", "/floor");
    alarm(phaseAlarm);
    RoundTrips floor = measureRoundTrips(relayDisplay, seconds);
    printRow("straight to the relay (floor)", floor, 0);

    struct Rates {
        int windows;
        std::vector<double> perWindow;
    };
    std::vector<Rates> rates;
    for (int live : {0, 1, 4}) {
        alarm(phaseAlarm);
        Display *video = XOpenDisplay(board.display().c_str());
        if (!video) {
            std::fprintf(stderr, "cannot connect to the board\n");
            return 1;
        }
        GC gc = DefaultGC(video, DefaultScreen(video));
        std::vector<uint64_t> ids;
        for (int i = 0; i < live; ++i) {
            Window w = XCreateSimpleWindow(video, DefaultRootWindow(video), 640 * (i % 3),
                                           480 * (i / 3), 640, 480, 0, 0, 0);
            XMapWindow(video, w);
            XZelVideoInputSelect(video, w, gc, 1, 2, 2, 4);  // NTSC colour bars
            XZelVideoSqueezeLive(video, w, gc, 0, 0, 640, 525, 0, 0, 640, 480);
            ids.push_back(w);
        }
        XSync(video, False);
        // Every window painted at least once, then a second to settle.
        bool painting = zeltest::waitFor([&] {
            auto counts = paintedCounts(boardStatus(zelboard, board.display()).doc);
            return std::all_of(ids.begin(), ids.end(), [&](uint64_t id) { return counts[id] > 0; });
        }, 20000, 100);
        if (!painting) std::fprintf(stderr, "not every live window was painted within 20 s\n");
        if (live) std::this_thread::sleep_for(std::chrono::seconds(1));

        BoardReport first = boardStatus(zelboard, board.display());
        RoundTrips r = measureRoundTrips(board.display(), seconds);
        BoardReport last = boardStatus(zelboard, board.display());
        std::string what = "through the board, " + std::to_string(live) + " live window" +
                           (live == 1 ? "" : "s");
        printRow(what.c_str(), r, floor.median());

        double elapsed = std::chrono::duration<double>(last.at - first.at).count();
        auto before = paintedCounts(first.doc), after = paintedCounts(last.doc);
        Rates rate{live, {}};
        for (uint64_t id : ids) rate.perWindow.push_back((after[id] - before[id]) / elapsed);
        if (live) rates.push_back(rate);
        XCloseDisplay(video);  // the windows go with it
        zeltest::waitFor([&] {
            return paintedCounts(boardStatus(zelboard, board.display()).doc).empty();
        }, 5000, 50);
    }
    alarm(0);

    std::printf("frames painted per second per live window, against the signal's %.2f\n",
                kSignalRate);
    for (const Rates &r : rates) {
        double sum = 0;
        for (double v : r.perWindow) sum += v;
        double mean = sum / static_cast<double>(r.perWindow.size());
        auto [low, high] = std::minmax_element(r.perWindow.begin(), r.perWindow.end());
        std::printf("  %d live window%s: mean %6.2f (min %6.2f, max %6.2f) frames/s, %.2f of the "
                    "signal's rate\n", r.windows, r.windows == 1 ? " " : "s", mean, *low, *high,
                    mean / kSignalRate);
    }
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    return 0;
}

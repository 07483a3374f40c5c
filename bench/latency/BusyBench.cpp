// Another client's round trip while the board paints many live windows.
// One Xvfb big enough to show them, the zelboard given on the command line
// in front of it, and for each load in turn:
//  - the live windows of the zone plate (every pixel of every frame
//    changes): 1 and 128 windows of 640x480, 16 windows of 1920x1080
//    scaled from the PAL picture;
//  - a client of its own connection doing XSync (one round trip) again
//    and again, a little apart, so that its requests fall anywhere in the
//    frame period: median, 99th percentile and the longest;
//  - the frames the board sent to the server in that time (the status's
//    framesSent) against the frames due, and those it dropped;
//  - then, the board's windows gone, a plain client straight to the
//    server putting the same number of pictures of the same size at the
//    same rate, one band at a time (PlainPuts.h), with the client of its
//    own connection timing XSync straight to the server meanwhile: the
//    least that the server's own copying of those pixels costs a client.
// Each figure is printed against its target with "met" or "missed".
// Usage: bench_busy ZELBOARD [seconds per load, default 5]
#include <X11/Xlib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Timing.h"
#include "PlainPuts.h"
#include "TestServers.h"
#include "XZelVideo.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchtiming::msSince;
using benchtiming::percentile;

constexpr double kPalRate = 25.0;
constexpr double kTargetP99Ms = 2.0;

const char *verdict(bool met) { return met ? "met" : "missed"; }

struct Frames {
    uint64_t sent = 0, dropped = 0;
    size_t painting = 0;  // windows painted at least once
};

Frames frames(const std::string &zelboard, const std::string &display,
              const std::vector<Window> &windows) {
    std::string out;
    Frames f;
    if (zeltest::runCommand({zelboard, "status", display}, display, &out, 20000) != 0) return f;
    auto doc = nlohmann::json::parse(out, nullptr, false);
    if (!doc.is_object() || !doc.contains("windows")) return f;
    for (const auto &w : doc["windows"]) {
        Window id = static_cast<Window>(w.value("drawable", uint64_t{0}));
        if (std::find(windows.begin(), windows.end(), id) == windows.end()) continue;
        f.sent += w.value("framesSent", uint64_t{0});
        f.dropped += w.value("framesDropped", uint64_t{0});
        f.painting += w.value("framesPainted", uint64_t{0}) > 0;
    }
    return f;
}

// XSync on each display in turn, 0.7 ms apart, for `seconds`: the round
// trips of each in `into`.
double probe(const std::vector<std::pair<Display *, std::vector<double> *>> &displays,
             double seconds) {
    auto start = Clock::now();
    while (msSince(start) < seconds * 1000) {
        for (auto [dpy, into] : displays) {
            auto t = Clock::now();
            XSync(dpy, False);
            into->push_back(msSince(t));
            // Apart by a prime number of hundreds of microseconds: the
            // requests fall at every phase of the 40 ms frame period.
            std::this_thread::sleep_for(std::chrono::microseconds(700));
        }
    }
    return msSince(start) / 1000;
}

struct Load {
    const char *name;
    int count, width, height;
    bool scaled;  // the 768x576 PAL picture scaled to the window
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_busy ZELBOARD [seconds per load]\n");
        return 2;
    }
    const std::string zelboard = argv[1];
    const double seconds = argc > 2 ? std::atof(argv[2]) : 5;
    XInitThreads();  // the plain client's puts run on a thread of their own
    setenv("ZELBOARD", zelboard.c_str(), 1);  // what zeltest::Board starts
    zeltest::Xvfb xvfb("5120x3840x24");
    if (!xvfb.ok()) {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    zeltest::Board board(xvfb.display(), {"--nvram", "/tmp/bench-busy-nvram.json"});
    if (!board.ok()) {
        std::fprintf(stderr, "zelboard did not start\n");
        return 1;
    }
    std::printf("board %s on Xvfb %s (5120x3840); %.0f s per load; the zone plate on PAL, %.0f "
                "frames/s\n", zelboard.c_str(), xvfb.display().c_str(), seconds, kPalRate);
    std::printf("another client's round trip (XSync) in ms while the board paints, and the "
                "frames it sent against those due\n");
    std::printf("  %-34s %7s %7s %7s %6s   %9s %9s %7s\n", "", "median", "p99", "max", "runs",
                "sent", "due", "dropped");
    const Load loads[] = {{"1 window 640x480", 1, 640, 480, false},
                          {"128 windows 640x480", 128, 640, 480, false},
                          {"16 windows 1920x1080, scaled", 16, 1920, 1080, true}};
    bool allMet = true;
    for (const Load &load : loads) {
        Display *video = XOpenDisplay(board.display().c_str());
        Display *prober = XOpenDisplay(board.display().c_str());
        Display *server = XOpenDisplay(xvfb.display().c_str());
        if (!video || !prober || !server) {
            std::fprintf(stderr, "cannot connect to the board\n");
            return 1;
        }
        GC gc = DefaultGC(video, DefaultScreen(video));
        std::vector<Window> windows;
        std::vector<PlainPuts::Place> places;
        const int across = 5120 / load.width, down = 3840 / load.height;
        for (int i = 0; i < load.count; ++i) {
            // Beyond a screenful the windows overlap, half a window apart.
            const int layer = i / (across * down), at = i % (across * down);
            places.push_back({at % across * load.width + layer * load.width / 2,
                              at / across * load.height + layer * load.height / 2});
            Window w = XCreateSimpleWindow(video, DefaultRootWindow(video), places.back().x,
                                           places.back().y, load.width, load.height, 0, 0, 0);
            XMapWindow(video, w);
            XZelVideoInputSelect(video, w, gc, 2, 4, 3, 4);  // the zone plate on PAL
            if (load.scaled)
                XZelVideoSqueezeLive(video, w, gc, 0, 49, 768, 576, 0, 0, load.width, load.height);
            else
                XZelVideoLive(video, w, gc, 0, 49, 0, 0, load.width, load.height);
            windows.push_back(w);
        }
        XSync(video, False);
        bool painting = zeltest::waitFor([&] {
            return frames(zelboard, board.display(), windows).painting == windows.size();
        }, 20000, 100);
        if (!painting) std::fprintf(stderr, "not every live window was painted within 20 s\n");
        std::this_thread::sleep_for(std::chrono::seconds(1));

        // Through the board, and straight to the server for comparison:
        // what the server's own work on the frames costs a client.
        Frames before = frames(zelboard, board.display(), windows);
        std::vector<double> trips, direct;
        const double elapsed = probe({{prober, &trips}, {server, &direct}}, seconds);
        Frames after = frames(zelboard, board.display(), windows);
        std::printf("  %-34s %7.3f %7.3f %7.3f %6zu\n", "  (straight to the server)",
                    percentile(direct, 0.5), percentile(direct, 0.99), percentile(direct, 1.0),
                    direct.size());
        const double due = load.count * kPalRate * elapsed;
        const double sent = static_cast<double>(after.sent - before.sent);
        const uint64_t dropped = after.dropped - before.dropped;
        const double p99 = percentile(trips, 0.99);
        std::printf("  %-34s %7.3f %7.3f %7.3f %6zu   %9.0f %9.0f %7llu\n", load.name,
                    percentile(trips, 0.5), p99, percentile(trips, 1.0), trips.size(), sent, due,
                    static_cast<unsigned long long>(dropped));
        // A window may be a frame short at either end of the interval.
        const bool everyFrame = dropped == 0 && sent >= due - 2 * load.count;
        const bool quick = p99 <= kTargetP99Ms;
        std::printf("    round trip p99 %.3f ms (target at most %.1f ms): %s; every frame painted "
                    "(%.4f of those due): %s\n", p99, kTargetP99Ms, verdict(quick),
                    due > 0 ? sent / due : 0, verdict(everyFrame));
        allMet = allMet && quick && everyFrame;
        std::fflush(stdout);
        XCloseDisplay(prober);
        XCloseDisplay(video);  // the windows go with it
        zeltest::waitFor([&] {
            return frames(zelboard, board.display(), windows).painting == 0;
        }, 5000, 50);

        // The floor: the same pictures put by a plain client.
        PlainPuts plain(xvfb.display(), places, load.width, load.height, kPalRate);
        if (plain.start()) {
            std::vector<double> floor;
            probe({{server, &floor}}, seconds);
            PlainPutsResult r = plain.stop();
            std::printf("  %-34s %7.3f %7.3f %7.3f %6zu   %9llu %9llu   (%.0f %% of the time in "
                        "puts and their XSync)\n",
                        "  (a plain client's puts instead)", percentile(floor, 0.5),
                        percentile(floor, 0.99), percentile(floor, 1.0), floor.size(),
                        static_cast<unsigned long long>(r.framesPut),
                        static_cast<unsigned long long>(r.framesDue), 100 * r.busy);
        } else {
            std::printf("  (no plain client's puts: no shared memory on the server)\n");
        }
        std::fflush(stdout);
        XCloseDisplay(server);
    }
    std::printf("all targets: %s\n", verdict(allMet));
    return 0;
}

// Round trips timed one by one: the same Xlib calls as x11perf's -prop and
// -getimage100 against several displays (directly and through relays), in
// many short rounds that turn the order of the displays from round to
// round, so that all of them see the same moments of a noisy machine.
// Prints per display the mean, median and 90th percentile of one round
// trip and the ratio of the first display's mean to its own (the rate
// relative to direct), and, when a floor is named, each relay's share of
// the floor's rate.
//
// usage: roundtrips ROUNDS OPS NAME=DISPLAY... [--floor NAME]
// The first NAME=DISPLAY is the reference (the server itself).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Path {
    std::string name;
    Display *display = nullptr;
    Window window = 0;
    std::vector<double> micros[2];  // per test: every round trip's time
};

// x11perf's -prop: a property of four 32-bit items on a window of its own.
void getProperty(Path &p) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char *data = nullptr;
    XGetWindowProperty(p.display, p.window, XA_RESOLUTION, 0, 4, False, AnyPropertyType, &type,
                       &format, &items, &after, &data);
    XFree(data);
}

// x11perf's -getimage100: 100x100 pixels of the window as a ZPixmap.
void getImage(Path &p) {
    XImage *image = XGetImage(p.display, p.window, 0, 0, 100, 100, AllPlanes, ZPixmap);
    if (image)
        XDestroyImage(image);
}

struct Summary {
    double mean, p50, p90;
};

Summary summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v)
        sum += x;
    auto at = [&](double q) { return v[static_cast<size_t>(q * (v.size() - 1))]; };
    return {sum / v.size(), at(0.5), at(0.9)};
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s ROUNDS OPS NAME=DISPLAY... [--floor NAME]\n", argv[0]);
        return 2;
    }
    const int rounds = std::atoi(argv[1]), ops = std::atoi(argv[2]);
    std::vector<Path> paths;
    std::string floorName;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--floor") == 0 && i + 1 < argc) {
            floorName = argv[++i];
            continue;
        }
        const char *eq = std::strchr(argv[i], '=');
        if (!eq) {
            std::fprintf(stderr, "roundtrips: %s is not NAME=DISPLAY\n", argv[i]);
            return 2;
        }
        Path p;
        p.name.assign(argv[i], static_cast<size_t>(eq - argv[i]));
        p.display = XOpenDisplay(eq + 1);
        if (!p.display) {
            std::fprintf(stderr, "roundtrips: cannot open %s\n", eq + 1);
            return 2;
        }
        p.window = XCreateSimpleWindow(p.display, DefaultRootWindow(p.display), 0, 0, 100, 100,
                                       0, 0, 0);
        long items[4] = {1, 2, 3, 4};
        XChangeProperty(p.display, p.window, XA_RESOLUTION, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(items), 4);
        XMapWindow(p.display, p.window);
        XSync(p.display, False);
        paths.push_back(std::move(p));
    }

    const char *tests[2] = {"prop", "getimage100"};
    void (*calls[2])(Path &) = {getProperty, getImage};
    std::printf("round trips timed one by one: %d rounds of %d per display, the displays "
                "in turn\n", rounds, ops);
    std::printf("%-12s %-10s %8s %8s %8s %7s\n", "test", "path", "mean us", "p50 us", "p90 us",
                "ratio");
    for (int t = 0; t < 2; ++t) {
        std::fprintf(stderr, "roundtrips: %s\n", tests[t]);
        for (Path &p : paths)  // warm up every path
            for (int o = 0; o < ops; ++o)
                calls[t](p);
        for (int r = 0; r < rounds; ++r) {
            for (size_t k = 0; k < paths.size(); ++k) {
                Path &p = paths[(k + r) % paths.size()];
                for (int o = 0; o < ops; ++o) {
                    auto start = Clock::now();
                    calls[t](p);
                    p.micros[t].push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                }
            }
        }
        std::vector<Summary> summaries;
        double floorMean = 0;
        for (Path &p : paths) {
            summaries.push_back(summarise(p.micros[t]));
            if (p.name == floorName)
                floorMean = summaries.back().mean;
        }
        for (size_t i = 0; i < paths.size(); ++i) {
            const Summary &s = summaries[i];
            std::printf("%-12s %-10s %8.2f %8.2f %8.2f %7.2f\n", tests[t], paths[i].name.c_str(),
                        s.mean, s.p50, s.p90, summaries[0].mean / s.mean);
        }
        if (floorMean > 0)
            for (size_t i = 1; i < paths.size(); ++i)
                if (paths[i].name != floorName)
                    std::printf("%-12s %s at %.2f of %s's rate\n", tests[t],
                                paths[i].name.c_str(), floorMean / summaries[i].mean,
                                floorName.c_str());
    }
    for (Path &p : paths)
        XCloseDisplay(p.display);
    return 0;
}

// A transition of overlaydemo through the board against the same drawing
// sent straight to the Xvfb behind it, in one run; and the board's
// painting rate of the composed window (both inputs) while transitions
// run, against the signal's rate.  See README.md.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/IntrinsicP.h>
#include <X11/Shell.h>
#include <X11/StringDefs.h>

#include "BoardSession.h"
#include "XVideo.h"
#include "overlay.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Taken by value, so sorting leaves the caller's rounds in the order they ran. An even count gives
// the upper of the two middle values: of 4 sorted values it returns index 2. The vector must not
// be empty, which holds because main runs at least one round.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Both inputs NTSC composite with moving patterns, as the widget selects them.
std::string writeBoard(const std::string &dir) {
    std::string path = dir + "/board.json";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on disk before its path is handed to the board.
    std::ofstream(path) << R"({ "hardware": 9, "channels": [
  { "channel": 1, "formats": [2], "types": [9],
    "signals": [ { "standard": 2, "width": 640, "height": 525, "blank": 45 } ] },
  { "channel": 2, "formats": [2], "types": [9],
    "signals": [ { "standard": 2, "width": 640, "height": 525, "blank": 45 } ] } ],
  "sources": [ { "channel": 1, "standard": 2, "format": 2, "pattern": "bars" },
               { "channel": 2, "standard": 2, "format": 2, "pattern": "zoneplate" } ] })";
    return path;
}

// Runs the Xt event loop for a limited time, as XtAppMainLoop would not hand control back for the
// measurements. The clock is read only between batches of events, so it can overrun a little.
void pump(XtAppContext app, double forSeconds) {
    auto end = Clock::now() + std::chrono::duration<double>(forSeconds);
    while (Clock::now() < end) {
        while (XtAppPending(app)) {
            XEvent ev;
            XtAppNextEvent(app, &ev);
            XtDispatchEvent(&ev);
        }
        // Without this pause the loop would spin and take processor time from the programs being
        // measured.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// One Wipe Down, until the server has handled all of it.
double wipe() {
    auto start = Clock::now();
    Wipe_Down(nullptr, nullptr, nullptr);
    // Waits for a reply from the server; without it the time would cover little more than handing
    // the requests to Xlib.
    XSync(disp, False);
    return seconds(Clock::now() - start);
}

// The result points into `status`, so the caller must keep that object alive while using it. Null
// means that no entry has this drawable.
const nlohmann::json *windowEntry(const nlohmann::json &status, Window w) {
    if (!status.contains("windows"))
        return nullptr;
    for (const auto &e : status["windows"])
        if (e.value("drawable", 0ul) == w)
            return &e;
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    // atoi gives 0 for text that is no number, and max raises that to one round.
    int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/zel-bench-overlay-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    std::string dir = tmpl;
    zeltest::BoardSession board({"--board", writeBoard(dir)});
    if (!board.ok()) {
        fprintf(stderr, "bench_overlay: the board did not start\n");
        return 1;
    }

    // overlaydemo's video widget and drawing state, on the board.
    XtToolkitInitialize();
    XtAppContext app = XtCreateApplicationContext();
    int xargc = 0;
    Display *boardDpy = XtOpenDisplay(app, board.display().c_str(), "xvideo", "XVideo",
                                      nullptr, 0, &xargc, nullptr);
    Widget top = XtVaAppCreateShell("xvideo", "XVideo", applicationShellWidgetClass,
                                    boardDpy, NULL);
    Widget video = XtVaCreateManagedWidget("video", videoWidgetClass, top,
                                           XtNborderWidth, 0, NULL);
    XtRealizeWidget(top);
    if (OverlayStart(video) != 0) {
        fprintf(stderr, "bench_overlay: no font 12x24\n");
        return 1;
    }
    pump(app, 1.0);  // mapped and exposed: the video runs
    Set_Color(nullptr, (XtPointer) 5, nullptr);  // draw input 2
    pump(app, 0.5);

    // The same drawing straight to the Xvfb, on a plain window.
    Display *direct = XOpenDisplay(DisplayString(board.upstream()));
    Window plain = XCreateSimpleWindow(direct, DefaultRootWindow(direct), 700, 0, 640, 480,
                                       0, 0, 0);
    XMapWindow(direct, plain);
    GC plainGC = XCreateGC(direct, plain, 0, nullptr);
    XSetForeground(direct, plainGC, 0xff0000);
    // Gets the window's creation and mapping out of the way, so that the first timed wipe does not
    // pay for them.
    XSync(direct, False);

    // The globals are saved because the two lambdas below overwrite them. A window and a GC are
    // valid only on their own server connection, so all three are switched together.
    Display *boardDisp = disp;
    Window boardWin = win;
    GC boardGC = gc;
    auto onBoard = [&] { disp = boardDisp, win = boardWin, gc = boardGC; };
    auto straight = [&] { disp = direct, win = plain, gc = plainGC; };

    printf("Wipe Down (481 steps, each a line and a flush), median of %d rounds\n", rounds);
    printf("%-10s %12s %12s %8s\n", "delay(us)", "board(ms)", "direct(ms)", "ratio");
    bool met = true;
    for (int delay : {50, 0}) {
        delay_value = delay;
        std::vector<double> viaBoard, viaXvfb;
        for (int r = 0; r < rounds; r++) {  // interleaved, so that load hits both
            onBoard();
            viaBoard.push_back(wipe());
            straight();
            viaXvfb.push_back(wipe());
        }
        double b = median(viaBoard), d = median(viaXvfb);
        printf("%-10d %12.2f %12.2f %8.2f\n", delay, b * 1e3, d * 1e3, b / d);
        // Only the 50 us row counts towards the verdict. With 30 ms direct, 45 ms through the
        // board is exactly 1.5 and still passes.
        if (delay == 50 && b / d > 1.5)
            met = false;
    }

    // Painting while transitions run back to back for about 3 seconds.
    onBoard();
    // The loop above ends with a delay of 0, so it is set again here.
    delay_value = 50;
    nlohmann::json s0 = board.status();
    const nlohmann::json *e0 = windowEntry(s0, boardWin);
    uint64_t f0 = e0 ? e0->value("framesPainted", 0ull) : 0;
    auto start = Clock::now();
    int wipes = 0;
    while (seconds(Clock::now() - start) < 3.0) {
        wipe();
        wipes++;
    }
    // The last wipe runs past the 3 seconds, so the rate is divided by the time really taken.
    double elapsed = seconds(Clock::now() - start);
    nlohmann::json s1 = board.status();
    const nlohmann::json *e1 = windowEntry(s1, boardWin);
    uint64_t f1 = e1 ? e1->value("framesPainted", 0ull) : 0;
    // The count's growth over the run gives the rate: 84 frames in 3.01 s are 27.9 frames/s, 0.93
    // of the signal's 29.97, above the limit of 0.9.
    double rate = double(f1 - f0) / elapsed, signal = 30000.0 / 1001.0;
    std::string layers = e1 && e1->contains("layers") ? (*e1)["layers"].dump() : "none";
    printf("painting during %d transitions in %.2f s: %.2f frames/s of the window "
           "(signal %.2f, ratio %.2f), inputs composed: %s\n",
           wipes, elapsed, rate, signal, rate / signal, layers.c_str());
    if (rate < 0.9 * signal)
        met = false;
    printf("targets (board <= 1.5 x direct at 50 us; painting >= 90%% of the signal "
           "rate): %s\n", met ? "met" : "NOT met");

    XCloseDisplay(direct);
    XtDestroyWidget(top);
    std::system(("rm -rf '" + dir + "'").c_str());
    // Failures during setup also return 1; the printed targets line tells a missed target from
    // those.
    return met ? 0 : 1;
}

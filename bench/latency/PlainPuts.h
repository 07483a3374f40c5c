// A plain client straight to the X server that puts the pictures of a
// load's live windows at the signal's rate: each frame of each window with
// XShmPutImage in bands of at most 2^19 pixels (as the board puts a large
// picture), each band waited for with XSync before the next goes, so that
// the server never holds more than one band of it.  What the server's own
// copying of those pixels costs its other clients is then the least any
// painter of the same frames can cost them.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct PlainPutsResult {
    uint64_t framesPut = 0, framesDue = 0;
    double busy = 0;  // the fraction of the time spent in puts and their XSync
    bool ok = false;
};

class PlainPuts {
public:
    struct Place {
        int x, y;
    };
    // Windows of width x height at `places` on `display`, painted `rate`
    // times a second from when start() is called.
    PlainPuts(std::string display, std::vector<Place> places, int width, int height, double rate);
    ~PlainPuts();
    // False when the display or its shared memory cannot be used.
    bool start();
    PlainPutsResult stop();

private:
    void run();

    std::string display_;
    std::vector<Place> places_;
    int width_, height_;
    double rate_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    PlainPutsResult result_;
    Display *dpy_ = nullptr;
};

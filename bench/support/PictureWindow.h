// What the JPEG benchmarks share: a 640 x 480 window with a picture of a
// video frame's detail, and timing in milliseconds.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace zelbench {

constexpr int kW = 640, kH = 480;

using Clock = std::chrono::steady_clock;

template <typename F>
double timeMs(F &&once)
{
    auto t0 = Clock::now();
    once();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline double median(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// A picture with the detail of a video frame: gradients, edges, texture.
inline void fillWindow(Display *dpy, Window win, GC gc)
{
    XImage *img = XCreateImage(dpy, DefaultVisual(dpy, 0), 24, ZPixmap, 0, nullptr, kW, kH, 32, 0);
    img->data = static_cast<char *>(malloc(size_t(img->bytes_per_line) * kH));
    unsigned seed = 1;
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) {
            seed = seed * 1103515245u + 12345u;
            unsigned noise = (seed >> 16) & 15;
            unsigned r = (x * 255 / kW + noise) & 0xff, g = (y * 255 / kH + noise) & 0xff;
            unsigned b = ((x / 40 + y / 30) % 2 ? 190 : 50) + noise;
            XPutPixel(img, x, y, r << 16 | g << 8 | b);
        }
    XPutImage(dpy, win, gc, img, 0, 0, 0, 0, kW, kH);
    XDestroyImage(img);
    XSync(dpy, False);
}

// A mapped kW x kH window at (x, y), once its first exposure has come.
inline Window mappedWindow(Display *dpy, int x = 0, int y = 0)
{
    XSetWindowAttributes attrs;
    attrs.override_redirect = True;
    Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, kW, kH, 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
    XSelectInput(dpy, win, ExposureMask);
    XMapWindow(dpy, win);
    XEvent ev;
    XWindowEvent(dpy, win, ExposureMask, &ev);
    return win;
}

}  // namespace zelbench

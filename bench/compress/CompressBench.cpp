// Times the compressed-image get of a 640x480 window on zelboard, through
// the X connection and through shared memory, beside a plain program's
// XGetImage plus a libjpeg-turbo encode of the same region and
// ImageMagick's `import -window ID out.jpg`, all in one run on one Xvfb.
//
// Usage: bench_compress [iterations] [import runs]
// Exit status 0 when the three targets hold, 1 when one does not, 2 when
// the servers cannot be started.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

#include "MakeQ.h"
#include "TestServers.h"
#include "XZelCompress.h"
#include "XZelShmComp.h"

namespace {

constexpr int kW = 640, kH = 480;

using Clock = std::chrono::steady_clock;

template <typename F>
double timeMs(F &&once)
{
    auto t0 = Clock::now();
    once();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// A picture with the detail of a video frame: gradients, edges, texture.
void fillWindow(Display *dpy, Window win, GC gc)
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

Window mappedWindow(Display *dpy)
{
    XSetWindowAttributes attrs;
    attrs.override_redirect = True;
    Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, kW, kH, 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
    XSelectInput(dpy, win, ExposureMask);
    XMapWindow(dpy, win);
    XEvent ev;
    XWindowEvent(dpy, win, ExposureMask, &ev);
    return win;
}

}  // namespace

int main(int argc, char **argv)
{
    int iterations = argc > 1 ? atoi(argv[1]) : 200;
    int importRuns = argc > 2 ? atoi(argv[2]) : 5;

    zeltest::Xvfb xvfb("1280x1024x24");
    zeltest::Board board(xvfb.display());
    Display *dpy = board.ok() ? XOpenDisplay(board.display().c_str()) : nullptr;
    Display *plain = xvfb.ok() ? XOpenDisplay(xvfb.display().c_str()) : nullptr;
    if (!dpy || !plain) {
        fprintf(stderr, "bench_compress: cannot start Xvfb and zelboard\n");
        return 2;
    }
    Window win = mappedWindow(dpy);
    GC gc = XCreateGC(dpy, win, 0, nullptr);
    fillWindow(dpy, win, gc);
    unsigned char *table = nullptr;
    MakeQTables(50, &table);
    XZelPutTable(dpy, win, gc, table, XZEL_QTABLE_SIZE, 0);

    XShmSegmentInfo *shminfo = XZelGetShmInfo();
    if (!shminfo || !XShmAttach(dpy, shminfo)) {
        fprintf(stderr, "bench_compress: no shared-memory segment\n");
        return 2;
    }
    XSync(dpy, False);
    XZelCImage *shmImage = XZelShmCreateCImage(dpy, shminfo->shmaddr, shminfo, 0, kW, kH);

    int connSize = 0;
    auto connectionGet = [&] {
        XZelCImage *image = XZelGetCImage(dpy, win, gc, 0, 0, kW, kH, kW, kH);
        connSize = image ? image->size : -1;
        XZelDestroyCImage(image);
    };
    auto sharedGet = [&] { XZelShmGetCImage(dpy, win, gc, shmImage, 0, 0, kW, kH); };

    // The plain program: XGetImage from the server itself, then a
    // libjpeg-turbo encode, 4:2:2, at the quality whose tables equal the
    // board's default ones (the standard's tables halved).
    tjhandle tj = tjInitCompress();
    unsigned char *jpeg = nullptr;
    unsigned long jpegSize = 0;
    auto plainGetAndEncode = [&] {
        XImage *img = XGetImage(plain, win, 0, 0, kW, kH, AllPlanes, ZPixmap);
        tjCompress2(tj, reinterpret_cast<unsigned char *>(img->data), kW, img->bytes_per_line,
                    kH, TJPF_BGRX, &jpeg, &jpegSize, TJSAMP_422, 75, 0);
        XDestroyImage(img);
    };

    char windowId[32];
    snprintf(windowId, sizeof windowId, "0x%lx", win);
    char outPath[] = "/tmp/bench-compress-XXXXXX";
    if (!mkdtemp(outPath))
        return 2;
    std::string out = std::string(outPath) + "/out.jpg";
    int importStatus = 0;
    auto importWindow = [&] {
        importStatus |= zeltest::runCommand({"import", "-window", windowId, out}, xvfb.display());
    };

    for (int i = 0; i < 5; i++) {  // warm up every path
        connectionGet();
        sharedGet();
        plainGetAndEncode();
    }
    // Interleaved, so that whatever else the machine does weighs on the
    // three paths alike.
    std::vector<double> connMs, shmMs, baseMs, importMs;
    for (int i = 0; i < iterations; i++) {
        connMs.push_back(timeMs(connectionGet));
        shmMs.push_back(timeMs(sharedGet));
        baseMs.push_back(timeMs(plainGetAndEncode));
    }
    for (int i = 0; i < importRuns; i++)
        importMs.push_back(timeMs(importWindow));
    double conn = median(connMs), shm = median(shmMs), base = median(baseMs);
    double imp = median(importMs);

    printf("640x480 get, median of %d (import: %d runs)\n", iterations, importRuns);
    printf("  board get, connection     %8.2f ms  (%d bytes)\n", conn, connSize);
    printf("  board get, shared memory  %8.2f ms  (%d bytes)\n", shm, shmImage->size);
    printf("  XGetImage + libjpeg-turbo %8.2f ms  (%lu bytes)\n", base, jpegSize);
    printf("  import -window ID out.jpg %8.2f ms%s\n", imp, importStatus ? "  (failed)" : "");
    bool ok1 = conn <= 1.5 * base, ok2 = shm < conn, ok3 = imp >= 5 * conn;
    printf("connection get / plain       %5.2f  (target <= 1.5)  %s\n", conn / base,
           ok1 ? "ok" : "MISSED");
    printf("shared-memory / connection   %5.2f  (target < 1)     %s\n", shm / conn,
           ok2 ? "ok" : "MISSED");
    printf("import / connection get      %5.1f  (target >= 5)    %s\n", imp / conn,
           ok3 ? "ok" : "MISSED");

    unlink(out.c_str());
    rmdir(outPath);
    tjFree(jpeg);
    tjDestroy(tj);
    free(shmImage);
    XShmDetach(dpy, shminfo);
    XSync(dpy, False);
    XZelFreeShmInfo(shminfo);
    free(table);
    XCloseDisplay(plain);
    XCloseDisplay(dpy);
    return ok1 && ok2 && ok3 && !importStatus ? 0 : 1;
}

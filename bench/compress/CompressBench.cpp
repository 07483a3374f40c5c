// Times the compressed-image get of a 640x480 window on zelboard, through
// the X connection and through shared memory, beside a plain program's
// XGetImage plus a libjpeg-turbo encode of the same region and
// ImageMagick's `import -window ID out.jpg`; and the put of the picture so
// coded, through the connection and through shared memory, beside a plain
// program's libjpeg-turbo decode plus XShmPutImage of the same picture; all
// in one run on one Xvfb.
//
// Usage: bench_compress [iterations] [import runs]
// Exit status 0 when every target holds, 1 when one does not, 2 when the
// servers cannot be started.  Progress goes to standard error.
// The plain program's XShm... calls are libXext's MIT-SHM ones; the
// board's segment is attached with the ZelShm... names.
#define XZELSHM_KEEP_MIT_NAMES
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "MakeQ.h"
#include "PictureWindow.h"
#include "TestServers.h"
#include "XZelCompress.h"
#include "XZelShmComp.h"

namespace {

using namespace zelbench;

// Prints a figure against its target and says whether it is met.
bool verdict(const char *what, double value, bool met, const char *target)
{
    printf("%-40s %6.2f  (target %s)  %s\n", what, value, target, met ? "met" : "missed");
    return met;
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
    if (!shminfo || !ZelShmAttach(dpy, shminfo)) {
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
    tjhandle tj = tjInitCompress(), tj2 = tjInitDecompress();
    unsigned char *jpeg = nullptr;
    unsigned long jpegSize = 0;
    auto plainGetAndEncode = [&] {
        XImage *img = XGetImage(plain, win, 0, 0, kW, kH, AllPlanes, ZPixmap);
        tjCompress2(tj, reinterpret_cast<unsigned char *>(img->data), kW, img->bytes_per_line,
                    kH, TJPF_BGRX, &jpeg, &jpegSize, TJSAMP_422, 75, 0);
        XDestroyImage(img);
    };

    // The puts: the board's own scan of the window, through the connection
    // and from the segment, into a second window; the plain program
    // decodes the same picture coded by libjpeg-turbo into a shared image
    // and puts it with XShmPutImage.
    Window putWin = mappedWindow(dpy, kW, 0);
    XZelCImage *scan = XZelGetCImage(dpy, win, gc, 0, 0, kW, kH, kW, kH);
    XShmSegmentInfo plainShm{};
    XImage *plainImage = XShmCreateImage(plain, DefaultVisual(plain, 0), 24, ZPixmap, nullptr,
                                         &plainShm, kW, kH);
    if (!scan || !plainImage) {
        fprintf(stderr, "bench_compress: no picture to put\n");
        return 2;
    }
    plainShm.shmid = shmget(IPC_PRIVATE, size_t(plainImage->bytes_per_line) * kH, IPC_CREAT | 0600);
    plainShm.shmaddr = plainImage->data = static_cast<char *>(shmat(plainShm.shmid, nullptr, 0));
    plainShm.readOnly = False;
    XShmAttach(plain, &plainShm);
    XSync(plain, False);
    shmctl(plainShm.shmid, IPC_RMID, nullptr);
    // The stronger floor: the same encode from MIT-SHM's get into the
    // plain program's shared image (which the plain put below refills).
    auto plainShmGetAndEncode = [&] {
        XShmGetImage(plain, win, plainImage, 0, 0, AllPlanes);
        tjCompress2(tj, reinterpret_cast<unsigned char *>(plainImage->data), kW,
                    plainImage->bytes_per_line, kH, TJPF_BGRX, &jpeg, &jpegSize, TJSAMP_422, 75,
                    0);
    };
    Window plainWin = mappedWindow(plain, 0, kH + 20);
    GC plainGc = XCreateGC(plain, plainWin, 0, nullptr);
    plainGetAndEncode();  // `jpeg` holds the window's picture
    std::vector<unsigned char> jpegFile(jpeg, jpeg + jpegSize);
    int decodeStatus = 0;
    auto plainDecodeAndPut = [&] {
        decodeStatus |= tjDecompress2(tj2, jpegFile.data(), jpegFile.size(),
                                      reinterpret_cast<unsigned char *>(plainImage->data), kW,
                                      plainImage->bytes_per_line, kH, TJPF_BGRX, 0);
        XShmPutImage(plain, plainWin, plainGc, plainImage, 0, 0, 0, 0, kW, kH, False);
        XSync(plain, False);
    };
    auto connectionPut = [&] {
        XZelPutCImage(dpy, putWin, gc, scan, 0, 0, kW, kH, 0, 0, kW, kH, 0);
        XSync(dpy, False);
    };
    // The segment holds the scan the shared-memory get left there.
    auto sharedPut = [&] {
        XZelShmPutCImage(dpy, putWin, gc, shmImage, 0, 0, kW, kH, 0, 0, kW, kH, 0, False);
        XSync(dpy, False);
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

    fprintf(stderr, "bench_compress: warming up\n");
    for (int i = 0; i < 5; i++) {  // warm up every path
        connectionGet();
        sharedGet();
        plainGetAndEncode();
        plainShmGetAndEncode();
        connectionPut();
        sharedPut();
        plainDecodeAndPut();
    }
    // Interleaved, so that whatever else the machine does weighs on the
    // paths alike, and in an order that turns from one iteration to the
    // next: what runs just before a path (the board busy, or idle while
    // the plain program works) weighs on each path alike too.
    std::vector<double> connMs, shmMs, baseMs, shmBaseMs, connPutMs, shmPutMs, basePutMs, importMs;
    // The board's CPU seconds over each path's runs, summed run by run
    // (for the plain paths it should stay near nothing).
    struct Timed {
        std::function<void()> run;
        std::vector<double> *ms;
        double *boardCpu;
    };
    double connCpu = 0, shmCpu = 0, baseCpu = 0, shmBaseCpu = 0, connPutCpu = 0, shmPutCpu = 0, basePutCpu = 0;
    const Timed gets[] = {{connectionGet, &connMs, &connCpu},
                          {sharedGet, &shmMs, &shmCpu},
                          {plainGetAndEncode, &baseMs, &baseCpu},
                          {plainShmGetAndEncode, &shmBaseMs, &shmBaseCpu}};
    const Timed puts[] = {{connectionPut, &connPutMs, &connPutCpu},
                          {sharedPut, &shmPutMs, &shmPutCpu},
                          {plainDecodeAndPut, &basePutMs, &basePutCpu}};
    for (int i = 0; i < iterations; i++) {
        if (i % std::max(1, iterations / 4) == 0)
            fprintf(stderr, "bench_compress: gets and puts, %d of %d\n", i, iterations);
        for (auto [group, n] : {std::pair{gets, 4}, std::pair{puts, 3}})
            for (int k = 0; k < n; k++) {
                const Timed &path = group[(i + k) % n];
                const double cpuBefore = zeltest::liveThreadsCpuSeconds(board.pid());
                path.ms->push_back(timeMs(path.run));
                *path.boardCpu += zeltest::liveThreadsCpuSeconds(board.pid()) - cpuBefore;
            }
    }
    fprintf(stderr, "bench_compress: import, %d runs\n", importRuns);
    for (int i = 0; i < importRuns; i++)
        importMs.push_back(timeMs(importWindow));
    double conn = median(connMs), shm = median(shmMs), base = median(baseMs);
    double shmBase = median(shmBaseMs);
    double connPut = median(connPutMs), shmPut = median(shmPutMs), basePut = median(basePutMs);
    double imp = median(importMs);

    printf("640x480, median of %d (import: %d runs)\n", iterations, importRuns);
    printf("get\n");
    printf("  board get, connection         %8.2f ms  (%d bytes)\n", conn, connSize);
    printf("  board get, shared memory      %8.2f ms  (%d bytes)\n", shm, shmImage->size);
    printf("  XGetImage + libjpeg-turbo     %8.2f ms  (%lu bytes)\n", base, jpegSize);
    printf("  XShmGetImage + libjpeg-turbo  %8.2f ms\n", shmBase);
    printf("  import -window ID out.jpg     %8.2f ms%s\n", imp, importStatus ? "  (failed)" : "");
    printf("put\n");
    printf("  board put, connection         %8.2f ms\n", connPut);
    printf("  board put, shared memory      %8.2f ms\n", shmPut);
    printf("  libjpeg-turbo + XShmPutImage  %8.2f ms%s\n", basePut,
           decodeStatus ? "  (failed)" : "");
    auto perRun = [&](double seconds) { return seconds * 1e3 / iterations; };
    printf("the board's CPU per run, ms (its decode or encode runs on its worker, a large\n"
           "encode shared out over its row-band helpers):\n");
    printf("  get: connection %.2f, shared memory %.2f, plain %.2f, plain MIT-SHM %.2f\n",
           perRun(connCpu), perRun(shmCpu), perRun(baseCpu), perRun(shmBaseCpu));
    printf("  put: connection %.2f, shared memory %.2f, plain %.2f\n", perRun(connPutCpu),
           perRun(shmPutCpu), perRun(basePutCpu));
    bool ok = true;
    ok &= verdict("get, connection / plain", conn / base, conn <= 1.5 * base, "<= 1.5");
    ok &= verdict("get, shared memory / plain", shm / base, shm <= 0.7 * base, "<= 0.7");
    ok &= verdict("get, shared memory / plain MIT-SHM", shm / shmBase, shm <= shmBase, "<= 1.0");
    ok &= verdict("get, shared memory / connection", shm / conn, shm < conn, "< 1");
    ok &= verdict("import / get, connection", imp / conn, imp >= 5 * conn, ">= 5");
    ok &= verdict("put, connection / plain", connPut / basePut, connPut <= 1.2 * basePut,
                  "<= 1.2");
    ok &= verdict("put, shared memory / plain", shmPut / basePut, shmPut <= 1.2 * basePut,
                  "<= 1.2");

    unlink(out.c_str());
    rmdir(outPath);
    XShmDetach(plain, &plainShm);
    XSync(plain, False);
    shmdt(plainShm.shmaddr);
    plainImage->data = nullptr;
    XDestroyImage(plainImage);
    XZelDestroyCImage(scan);
    tjFree(jpeg);
    tjDestroy(tj);
    tjDestroy(tj2);
    free(shmImage);
    ZelShmDetach(dpy, shminfo);
    XSync(dpy, False);
    XZelFreeShmInfo(shminfo);
    free(table);
    XCloseDisplay(plain);
    XCloseDisplay(dpy);
    return ok && !importStatus && !decodeStatus ? 0 : 1;
}

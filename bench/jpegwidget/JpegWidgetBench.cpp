// Times the JPEG widget on zelboard, with shared memory and (a second
// board with --no-shm) through the connection, all in one run on one Xvfb:
//
//  - capture: a 640x480 window compressed into a JFIF file through the
//    widget (set getNewImage: compress, save, show), against ImageMagick's
//    `import -window ID out.jpg` of the same window;
//  - load and show: the saved 640x480 file loaded and shown through the
//    widget (set jfifInputFile), against a plain program on the Xvfb that
//    decodes the same file with libjpeg-turbo and puts it with XPutImage;
//  - wincapture end to end: the program started on the shared-memory
//    board until its file is in place, against capture_floor, a program
//    that does only the work on the Xvfb (MIT-SHM get, libjpeg-turbo
//    encode, the file written, flushed and renamed), started the same way.
//
// Usage: bench_jpegwidget [iterations] [import runs] [program runs] [wincapture]
// The last, another build of wincapture, is timed in the same turns and
// compared with this build's.
// Exit status 0 when every target holds, 1 when one does not, 2 when the
// servers cannot be started.
#include <X11/Intrinsic.h>
#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <turbojpeg.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "JFIF.h"
#include "JPEGP.h"
#include "PictureWindow.h"
#include "TestServers.h"

namespace {

using namespace zelbench;

// One Xt program on one board with one JPEG widget capturing `source`.
struct WidgetClient {
    XtAppContext app = nullptr;
    Display *dpy = nullptr;
    Widget shell = nullptr, jpeg = nullptr;
    std::string output;
    // Two copies of the input name: the widget sees a change only when
    // the pointer changes.
    std::string input[2];
    int turn = 0;

    bool open(const std::string &display, Window source, const std::string &out, int x)
    {
        output = out;
        app = XtCreateApplicationContext();
        int argc = 0;
        dpy = XtOpenDisplay(app, display.c_str(), "bench", "Bench", nullptr, 0, &argc, nullptr);
        if (!dpy)
            return false;
        char geometry[32];
        snprintf(geometry, sizeof geometry, "+%d+0", x);
        shell = XtVaAppCreateShell("bench", "Bench", applicationShellWidgetClass, dpy,
                                   XtNgeometry, geometry, XtNoverrideRedirect, True, NULL);
        jpeg = XtVaCreateManagedWidget("jpeg", jpegWidgetClass, shell, XtNsourceWin, source,
                                       XtNjfifOutputFile, output.c_str(), NULL);
        XtRealizeWidget(shell);
        // The first exposure compresses once.
        auto end = Clock::now() + std::chrono::seconds(5);
        while (access(output.c_str(), F_OK) != 0 && Clock::now() < end) {
            XSync(dpy, False);
            while (XtAppPending(app)) {
                XEvent ev;
                XtAppNextEvent(app, &ev);
                XtDispatchEvent(&ev);
            }
        }
        return access(output.c_str(), F_OK) == 0;
    }
    bool sharedMemory() const { return reinterpret_cast<JPEGWidget>(jpeg)->jpeg.useSharedMemory; }

    void capture()
    {
        XtVaSetValues(jpeg, XtNgetNewImage, True, NULL);
        XSync(dpy, False);
    }
    void loadAndShow(const std::string &file)
    {
        std::string &name = input[turn ^= 1];
        name = file;
        XtVaSetValues(jpeg, XtNjfifInputFile, name.c_str(), NULL);
        XSync(dpy, False);
    }
    ~WidgetClient()
    {
        if (shell)
            XtDestroyWidget(shell);
        if (dpy)
            XtCloseDisplay(dpy);
        if (app)
            XtDestroyApplicationContext(app);
    }
};

// Times a program from its start until `name` is renamed into place in
// directory `dir` (both the widget and the floor program save that way),
// or -1 when it does not appear within five seconds.  A program still
// running then (wincapture runs until its connection closes) is ended.
class StartToFile {
public:
    explicit StartToFile(const std::string &dir) : dir_(dir)
    {
        fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ >= 0)
            inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
    }
    ~StartToFile()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    double run(std::vector<std::string> argv, const std::string &display, const std::string &name)
    {
        unlink((dir_ + "/" + name).c_str());
        drain(nullptr);
        std::vector<char *> args;
        for (std::string &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<std::string> envText;
        for (char **e = environ; *e; e++)
            if (strncmp(*e, "DISPLAY=", 8) != 0)
                envText.emplace_back(*e);
        envText.push_back("DISPLAY=" + display);
        std::vector<char *> env;
        for (std::string &e : envText)
            env.push_back(e.data());
        env.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        auto t0 = Clock::now();
        int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed)
            return -1;
        double ms = -1;
        auto end = t0 + std::chrono::seconds(5);
        while (ms < 0 && Clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0 && drain(&name))
                ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        }
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        return ms;
    }

private:
    // Reads the pending events; true when one of them is `name` arriving.
    bool drain(const std::string *name)
    {
        alignas(inotify_event) char buf[4096];
        bool seen = false;
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0)
            for (char *p = buf; p < buf + n;) {
                auto *ev = reinterpret_cast<inotify_event *>(p);
                if (name && ev->len && *name == ev->name)
                    seen = true;
                p += sizeof(inotify_event) + ev->len;
            }
        return seen;
    }
    std::string dir_;
    int fd_ = -1;
};

std::vector<unsigned char> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char **argv)
{
    int iterations = argc > 1 ? atoi(argv[1]) : 100;
    int importRuns = argc > 2 ? atoi(argv[2]) : 5;
    int programRuns = argc > 3 ? atoi(argv[3]) : 30;
    std::string otherWincapture = argc > 4 ? argv[4] : "";

    zeltest::Xvfb xvfb("1920x1080x24");
    zeltest::Board shmBoard(xvfb.display());
    zeltest::Board connBoard(xvfb.display(), {"--no-shm"});
    Display *plain = xvfb.ok() ? XOpenDisplay(xvfb.display().c_str()) : nullptr;
    if (!shmBoard.ok() || !connBoard.ok() || !plain) {
        fprintf(stderr, "bench_jpegwidget: cannot start Xvfb and zelboard\n");
        return 2;
    }
    Window source = mappedWindow(plain, 0, 0);
    fillWindow(plain, source, DefaultGC(plain, 0));
    Window plainWindow = mappedWindow(plain, 0, 540);

    char dir[] = "/tmp/bench-jpegwidget-XXXXXX";
    if (!mkdtemp(dir))
        return 2;
    std::string base = dir;

    XtToolkitInitialize();
    WidgetClient shm, conn;
    if (!shm.open(shmBoard.display(), source, base + "/shm.jpg", 660) ||
        !conn.open(connBoard.display(), source, base + "/conn.jpg", 1300)) {
        fprintf(stderr, "bench_jpegwidget: the widget saved no file\n");
        return 2;
    }
    if (!shm.sharedMemory() || conn.sharedMemory()) {
        fprintf(stderr, "bench_jpegwidget: the boards do not offer what they should\n");
        return 2;
    }

    char windowId[32];
    snprintf(windowId, sizeof windowId, "0x%lx", source);
    std::string importOut = base + "/import.jpg";
    int importStatus = 0;
    auto importWindow = [&] {
        importStatus |= zeltest::runCommand({"import", "-window", windowId, importOut},
                                            xvfb.display());
    };

    // The file both loaders read: the widget's own capture.
    std::string file = base + "/shm.jpg";
    std::vector<unsigned char> jpegBytes = readFile(file);
    tjhandle tj = tjInitDecompress();
    std::vector<unsigned char> pixels(size_t(kW) * kH * 4);
    XImage *img = XCreateImage(plain, DefaultVisual(plain, 0), 24, ZPixmap, 0,
                               reinterpret_cast<char *>(pixels.data()), kW, kH, 32, kW * 4);
    int decodeStatus = 0;
    auto plainLoadAndShow = [&] {
        std::vector<unsigned char> bytes = readFile(file);
        decodeStatus |= tjDecompress2(tj, bytes.data(), bytes.size(), pixels.data(), kW,
                                      kW * 4, kH, TJPF_BGRX, 0);
        XPutImage(plain, plainWindow, DefaultGC(plain, 0), img, 0, 0, 0, 0, kW, kH);
        XSync(plain, False);
    };

    // The board's part of the widget's load and show: the same rebuilt
    // image put straight into the widget's window, without the widget.
    XZelCImage *rebuilt = jpeg_read_jfif(conn.dpy, file.c_str(), nullptr, 0);
    if (!rebuilt)
        return 2;
    JPEGPart &connPart = reinterpret_cast<JPEGWidget>(conn.jpeg)->jpeg;
    auto boardPutAlone = [&] {
        XZelPutCImage(conn.dpy, connPart.destWin, connPart.decompressGC, rebuilt, 0, 0, kW, kH,
                      0, 0, kW, kH, 1);
        XSync(conn.dpy, False);
    };

    fprintf(stderr, "bench_jpegwidget: warming up\n");
    for (int i = 0; i < 3; i++) {  // warm up every path
        shm.capture();
        conn.capture();
        shm.loadAndShow(file);
        conn.loadAndShow(file);
        plainLoadAndShow();
        boardPutAlone();
    }
    // Interleaved, so that whatever else the machine does weighs on the
    // paths alike.
    std::vector<double> shmCap, connCap, shmLoad, connLoad, plainLoad, putAlone, importMs;
    for (int i = 0; i < iterations; i++) {
        if (i % std::max(1, iterations / 4) == 0)
            fprintf(stderr, "bench_jpegwidget: captures and loads, %d of %d\n", i, iterations);
        shmCap.push_back(timeMs([&] { shm.capture(); }));
        connCap.push_back(timeMs([&] { conn.capture(); }));
        shmLoad.push_back(timeMs([&] { shm.loadAndShow(file); }));
        connLoad.push_back(timeMs([&] { conn.loadAndShow(file); }));
        plainLoad.push_back(timeMs(plainLoadAndShow));
        putAlone.push_back(timeMs(boardPutAlone));
    }
    fprintf(stderr, "bench_jpegwidget: import, %d runs\n", importRuns);
    for (int i = 0; i < importRuns; i++)
        importMs.push_back(timeMs(importWindow));

    // Both programs started the same way, in turns, each until its file
    // is in place.
    fprintf(stderr, "bench_jpegwidget: wincapture and the floor program, %d runs\n", programRuns);
    StartToFile started(base);
    std::vector<double> wincaptureMs, floorMs, otherMs;
    bool programsFailed = !started.ok();
    const std::string window = std::to_string(source);
    for (int i = 0; i < programRuns + 2 && !programsFailed; i++) {
        // The order turns each round, so that none always follows another.
        double w = 0, f = 0, o = 0;
        for (int k = 0; k < 3; k++) {
            switch ((i + k) % 3) {
            case 0:
                w = started.run({WINCAPTURE_PATH, window, "640", "480", base + "/wincapture.jpg"},
                                shmBoard.display(), "wincapture.jpg");
                break;
            case 1:
                f = started.run({CAPTURE_FLOOR_PATH, window, "640", "480", base + "/floor.jpg"},
                                xvfb.display(), "floor.jpg");
                break;
            default:
                if (!otherWincapture.empty())
                    o = started.run({otherWincapture, window, "640", "480", base + "/other.jpg"},
                                    shmBoard.display(), "other.jpg");
            }
        }
        programsFailed = w < 0 || f < 0 || o < 0;
        if (i >= 2) {  // the first two warm the caches
            wincaptureMs.push_back(w);
            floorMs.push_back(f);
            otherMs.push_back(o);
        }
    }

    double sc = median(shmCap), cc = median(connCap), imp = median(importMs);
    double sl = median(shmLoad), cl = median(connLoad), pl = median(plainLoad);
    printf("640x480, median of %d (import: %d runs); file %zu bytes\n", iterations, importRuns,
           jpegBytes.size());
    printf("capture to a JFIF file\n");
    printf("  widget, shared memory       %8.2f ms\n", sc);
    printf("  widget, connection          %8.2f ms\n", cc);
    printf("  import -window ID out.jpg   %8.2f ms%s\n", imp, importStatus ? "  (failed)" : "");
    printf("load and show the file\n");
    printf("  widget, shared memory       %8.2f ms\n", sl);
    printf("  widget, connection          %8.2f ms\n", cl);
    printf("  libjpeg-turbo + XPutImage   %8.2f ms%s\n", pl, decodeStatus ? "  (failed)" : "");
    printf("  (board put alone, no widget %8.2f ms)\n", median(putAlone));

    double wc = programsFailed ? 0 : median(wincaptureMs);
    double fl = programsFailed ? 0 : median(floorMs);
    printf("wincapture end to end, start until the file is in place (median of %d)\n",
           programRuns);
    printf("  wincapture on the board     %8.2f ms%s\n", wc, programsFailed ? "  (failed)" : "");
    printf("  floor: MIT-SHM get, encode, %8.2f ms\n", fl);
    printf("         file flushed, renamed\n");
    if (!otherWincapture.empty() && !programsFailed) {
        double ot = median(otherMs);
        printf("  %s %8.2f ms\n", otherWincapture.c_str(), ot);
        printf("  that one / floor %5.2f, this one / that one %5.2f\n", ot / fl, wc / ot);
    }

    bool ok1 = imp >= 10 * sc && imp >= 10 * cc, ok2 = sc < cc;
    bool ok3 = sl <= 1.5 * pl && cl <= 1.5 * pl;
    bool ok4 = !programsFailed && wc <= 1.1 * fl;
    printf("import / widget capture      %5.1f shm, %5.1f connection  (target >= 10)  %s\n",
           imp / sc, imp / cc, ok1 ? "met" : "missed");
    printf("capture shm / connection     %5.2f  (target < 1)     %s\n", sc / cc,
           ok2 ? "met" : "missed");
    printf("widget load+show / plain     %5.2f shm, %5.2f connection  (target <= 1.5)  %s\n",
           sl / pl, cl / pl, ok3 ? "met" : "missed");
    printf("wincapture / floor program   %5.2f  (target <= 1.1)  %s\n", fl > 0 ? wc / fl : 0.0,
           ok4 ? "met" : "missed");

    XZelDestroyCImage(rebuilt);
    img->data = nullptr;
    XDestroyImage(img);
    tjDestroy(tj);
    XCloseDisplay(plain);
    std::system(("rm -rf " + base).c_str());
    return ok1 && ok2 && ok3 && ok4 && !importStatus && !decodeStatus ? 0 : 1;
}

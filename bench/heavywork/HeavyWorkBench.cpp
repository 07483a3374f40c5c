// What heavy requests of some clients cost the others: while K clients loop
// 4096 x 4096 scaled copies (or compressed gets) through the board, a
// further client times its XGetInputFocus round trips.  Each board given on
// the command line gets its own Xvfb; the boards take turns, round after
// round, so that they are measured side by side on a shared machine.
//
// Usage: bench_heavywork SECONDS ROUNDS KIND CLIENTS ZELBOARD...
//   KIND: copy (XZelScaleCopyArea) or get (XZelGetCImage)
// Prints, per board and round, the probe's round trips (count, median,
// p99, max in ms; these wait for the X server too), every tenth followed by
// a status query on the board's control socket (which only the board's
// loop answers), and the heavy requests done; then the medians over rounds.
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Timing.h"
#include "TestServers.h"
#include "XZelCompress.h"
#include "XZelVideo.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchtiming::percentile;
constexpr int kSide = 4096;

// Reads the board's whole status document from its control socket (the
// board writes it and closes); false when it cannot.
bool readStatus(const std::string &display) {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string path = (runtime && *runtime == '/' ? std::string(runtime) + "/zelboard"
                                                   : "/tmp/zelboard-" + std::to_string(getuid())) +
                       "/" + display.substr(display.find(':') + 1) + ".sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool whole = false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        char buf[65536];
        ssize_t n;
        size_t got = 0;
        while ((n = read(fd, buf, sizeof buf)) > 0) got += size_t(n);
        whole = n == 0 && got > 0;
    }
    close(fd);
    return whole;
}

int ignoreErrors(Display *, XErrorEvent *) { return 0; }

// A client that loops heavy requests over the pixmaps until killed,
// writing a byte to `done` after each.
[[noreturn]] void heavyClient(const std::string &display, bool copy, Pixmap source, Pixmap dest,
                              int done) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) _exit(2);
    XSetErrorHandler(ignoreErrors);
    GC gc = DefaultGC(d, DefaultScreen(d));
    for (;;) {
        if (copy) {
            XZelScaleCopyArea(d, source, dest, gc, 0, 0, kSide, kSide, 0, 0, kSide, kSide);
            XSync(d, False);
        } else {
            XZelCImage *image = XZelGetCImage(d, source, gc, 0, 0, kSide, kSide, kSide, kSide);
            XZelDestroyCImage(image);
        }
        if (write(done, "x", 1) < 0) _exit(0);
    }
}

struct Figures {
    std::vector<double> trips;   // ms, XGetInputFocus: the board and the server
    std::vector<double> status;  // ms, the status: the board's loop alone
    long heavyDone = 0;
};

Figures measure(const std::string &zelboard, double seconds, bool copy, int clients) {
    Figures f;
    zeltest::Xvfb xvfb("1280x1024x24");
    if (!xvfb.ok()) return f;
    char dir[] = "/tmp/bench-heavywork-XXXXXX";
    if (!mkdtemp(dir)) return f;
    setenv("ZELBOARD", zelboard.c_str(), 1);
    auto board = std::make_unique<zeltest::Board>(
        xvfb.display(), std::vector<std::string>{"--nvram", std::string(dir) + "/nvram.json"});
    if (!board->ok()) return f;
    Display *owner = XOpenDisplay(board->display().c_str());
    if (!owner) return f;
    Window root = DefaultRootWindow(owner);
    Pixmap source = XCreatePixmap(owner, root, kSide, kSide, 24);
    Pixmap dest = XCreatePixmap(owner, root, kSide, kSide, 24);
    GC fill = XCreateGC(owner, source, 0, nullptr);
    XSetForeground(owner, fill, 0x336699);
    XFillRectangle(owner, source, fill, 0, 0, kSide, kSide);
    XSync(owner, False);

    int pipeFds[2];
    if (pipe(pipeFds) != 0) return f;
    std::vector<pid_t> heavy;
    for (int i = 0; i < clients; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            close(pipeFds[0]);
            heavyClient(board->display(), copy, source, dest, pipeFds[1]);
        }
        heavy.push_back(pid);
    }
    close(pipeFds[1]);
    Display *probe = XOpenDisplay(board->display().c_str());
    if (probe) {
        // The heavy clients get going first.
        usleep(500 * 1000);
        auto start = Clock::now();
        while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
            Window focus;
            int revert;
            auto t = Clock::now();
            XGetInputFocus(probe, &focus, &revert);
            f.trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
            if (f.trips.size() % 10 == 0) {
                t = Clock::now();
                if (readStatus(board->display()))
                    f.status.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - t).count());
            }
            usleep(1000);
        }
        XCloseDisplay(probe);
    }
    for (pid_t pid : heavy) kill(pid, SIGKILL);
    for (pid_t pid : heavy) waitpid(pid, nullptr, 0);
    char buf[256];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) f.heavyDone += n;
    close(pipeFds[0]);
    XCloseDisplay(owner);
    board.reset();
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    return f;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 6 || (std::strcmp(argv[3], "copy") != 0 && std::strcmp(argv[3], "get") != 0)) {
        std::fprintf(stderr, "usage: bench_heavywork SECONDS ROUNDS copy|get CLIENTS ZELBOARD...\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const int rounds = std::atoi(argv[2]);
    const bool copy = std::strcmp(argv[3], "copy") == 0;
    const int clients = std::atoi(argv[4]);
    std::vector<std::string> boards(argv + 5, argv + argc);
    std::printf("%d client(s) looping %dx%d %s; a probe's XGetInputFocus round trips over "
                "%.0f s, ms\n",
                clients, kSide, kSide, copy ? "scaled copies" : "compressed gets", seconds);
    std::printf("%-6s %-5s %6s %8s %8s %8s   %6s %8s %8s %6s\n", "board", "round", "trips",
                "median", "p99", "max", "status", "median", "max", "heavy");
    std::vector<std::vector<double>> p99(boards.size()), max(boards.size()),
        median(boards.size()), smax(boards.size());
    for (int r = 0; r < rounds; ++r)
        for (size_t b = 0; b < boards.size(); ++b) {
            Figures f = measure(boards[b], seconds, copy, clients);
            double m = percentile(f.trips, 0.5), p = percentile(f.trips, 0.99),
                   x = percentile(f.trips, 1.0);
            median[b].push_back(m);
            p99[b].push_back(p);
            max[b].push_back(x);
            smax[b].push_back(percentile(f.status, 1.0));
            std::printf("%-6zu %-5d %6zu %8.2f %8.2f %8.2f   %6zu %8.2f %8.2f %6ld\n", b, r,
                        f.trips.size(), m, p, x, f.status.size(), percentile(f.status, 0.5),
                        percentile(f.status, 1.0), f.heavyDone);
            std::fflush(stdout);
        }
    std::printf("medians over %d rounds:\n", rounds);
    for (size_t b = 0; b < boards.size(); ++b)
        std::printf("  board %zu %s: median %.2f  p99 %.2f  max %.2f  status max %.2f\n", b,
                    boards[b].c_str(), percentile(median[b], 0.5), percentile(p99[b], 0.5),
                    percentile(max[b], 0.5), percentile(smax[b], 0.5));
    return 0;
}

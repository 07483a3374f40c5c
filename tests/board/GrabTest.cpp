// The board while a client grabs the server, while a grabbing client dies
// and while the upstream server stands still: clients of the board keep
// being served as the server allows, live video resumes, signals and the
// status socket are answered, and every frame of each input reaches each
// live window.
//
// Every X client of a test runs in a forked child that reports what it
// did, with a CLOCK_MONOTONIC time stamp, on a pipe: a client the board
// fails to serve hangs in its child, and the test fails at its deadline
// instead of hanging with it.  The test process itself makes no X calls.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "DataLine.h"
#include "ForkedClients.h"
#include "TestServers.h"
#include "XZelCompress.h"
#include "XZelVideo.h"

namespace {

using nlohmann::json;
using namespace zeltest::forked;


// The built-in board wires NTSC (640x525, 45 blanking lines, 30000/1001
// frames per second) composite to input 0 and PAL (768x625, 49 lines, 25
// per second) YC to input 1.
struct Signal {
    const char *name;
    int channel, standard, format;
    int width, blank;
    double rate;
};
const Signal kNtsc{"NTSC", 1, 2, 2, 640, 45, 30000.0 / 1001.0};
const Signal kPal{"PAL", 2, 4, 3, 768, 49, 25.0};

// The data line of a live window of the signal.
std::optional<uint32_t> readFrameNumber(Display *up, Window w, const Signal &s) {
    return zeltest::readFrameNumber(up, w, s.width, s.blank);
}

int ignoreErrors(Display *, XErrorEvent *) { return 0; }

// A client of the board with one live window showing the signal's whole
// frame width from line 0, so that the data line is visible.  Reports
// "window ID", then stays connected until killed.
Forked::Body liveClient(const std::string &display, const Signal &s, int y, int height) {
    return [=](int out, int) {
        Display *d = XOpenDisplay(display.c_str());
        if (!d) _exit(2);
        XSetWindowAttributes attrs;
        attrs.override_redirect = True;
        attrs.background_pixel = BlackPixel(d, DefaultScreen(d));
        Window w = XCreateWindow(d, DefaultRootWindow(d), 0, y, unsigned(s.width), unsigned(height),
                                 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel, &attrs);
        XMapRaised(d, w);
        GC gc = DefaultGC(d, DefaultScreen(d));
        XZelVideoInputSelect(d, w, gc, s.channel, s.standard, s.format, 0);
        XZelVideoLive(d, w, gc, 0, 0, 0, 0, s.width, height);
        XSync(d, False);
        say(out, "window", {long(w)});
        for (;;) pause();
    };
}

// Watches the data lines of windows on the upstream server directly and
// reports each new frame number: "frame INDEX NUMBER PREVIOUS_SAMPLE_MS".
// Ends after `seconds` (0: when killed) with "end".
// Milliseconds the processes have waited for a processor so far, as the
// scheduler counts it.
long waitedMs(const std::vector<pid_t> &pids) {
    long total = 0;
    for (pid_t pid : pids) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/schedstat");
        double running = 0, waiting = 0;
        stat >> running >> waiting;
        total += long(waiting / 1e6);
    }
    return total;
}

// Reports each new frame number of each window as "frame index number
// previous-sample-ms waited-ms", waited-ms being how long the processes in
// `watched` have waited for a processor so far.
Forked::Body frameWatcher(const std::string &upstream, std::vector<std::pair<Window, Signal>> windows,
                          double seconds = 0, int pollMs = 3, std::vector<pid_t> watched = {}) {
    return [=](int out, int) {
        Display *up = XOpenDisplay(upstream.c_str());
        if (!up) _exit(2);
        XSetErrorHandler(ignoreErrors);
        std::vector<std::optional<uint32_t>> last(windows.size());
        std::vector<long> lastSample(windows.size(), nowMs());
        double end = nowSeconds() + seconds;
        while (seconds == 0 || nowSeconds() < end) {
            for (size_t i = 0; i < windows.size(); ++i) {
                auto number = readFrameNumber(up, windows[i].first, windows[i].second);
                if (number && number != last[i]) {
                    say(out, "frame", {long(i), long(*number), lastSample[i], waitedMs(watched)});
                    last[i] = number;
                }
                lastSample[i] = nowMs();
            }
            sleepMs(pollMs);
        }
        say(out, "end");
    };
}


// Number of distinct colours of an image file, by ImageMagick.
long distinctColours(const std::string &file) {
    std::string out;
    if (zeltest::runCommand({"identify", "-format", "%k", file}, "", &out, 20000) != 0) return -1;
    return std::atol(out.c_str());
}

// Continues a stopped process whatever happens to the test.
struct Continue {
    pid_t pid;
    ~Continue() { kill(pid, SIGCONT); }
};

class GrabTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.ok());
        char name[] = "/tmp/board-grab-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        int fd = -1;
        ASSERT_TRUE(board.start({zeltest::zelboardPath(), "--upstream", xvfb.display(), "--nvram",
                                 dir + "/nvram.json"},
                                {}, &fd));
        zeltest::readLine(fd, display, 20000);
        close(fd);
        ASSERT_FALSE(display.empty());
    }
    void TearDown() override {
        kill(xvfb.pid(), SIGCONT);
        children.clear();
        board.stop();
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }

    Forked &child(const Forked::Body &body) {
        children.push_back(std::make_unique<Forked>(body));
        EXPECT_TRUE(children.back()->ok());
        return *children.back();
    }
    // A live window of a client of its own; 0 when it did not come up.
    Window liveWindow(const Signal &s, int y, int height) {
        Forked &c = child(liveClient(display, s, y, height));
        auto e = c.expect("window", 10000);
        return e ? Window(e->values.at(0)) : 0;
    }
    // Waits for `count` new frame numbers reported after `afterMs`.
    // Returns how many it saw.
    int framesAfter(Forked &watcher, long afterMs, int count, int timeoutMs) {
        std::map<long, bool> seen;
        long deadline = nowMs() + timeoutMs;
        while (int(seen.size()) < count) {
            long left = deadline - nowMs();
            if (left <= 0) break;
            auto e = watcher.expect("frame", int(left));
            if (!e) break;
            if (e->ms > afterMs) seen[e->values.at(1)] = true;
        }
        return int(seen.size());
    }
    // A video window of the NTSC input and a watcher of its frames, with
    // the first frame seen.
    void startVideo(int height = 300) {
        video = liveWindow(kNtsc, 0, height);
        ASSERT_NE(video, 0u);
        watcher = &child(frameWatcher(xvfb.display(), {{video, kNtsc}}));
        ASSERT_TRUE(watcher->expect("frame", 10000)) << "no frame in the live window";
    }

    zeltest::Xvfb xvfb{"1280x1024x24"};
    zeltest::ChildProcess board;
    std::string display, dir;
    std::vector<std::unique_ptr<Forked>> children;
    Window video = 0;
    Forked *watcher = nullptr;
};

// Programs that grab the server while they read the screen, run through
// the board with live video painting: each finishes, its picture shows
// the video, and the video goes on afterwards.
struct GrabbingProgram {
    const char *name;
    std::vector<std::string> argv;  // "WINDOW" and "OUT" are replaced
    const char *file;               // what identify reads, "OUT" replaced
};

class GrabbingPrograms : public GrabTest, public ::testing::WithParamInterface<GrabbingProgram> {};

TEST_P(GrabbingPrograms, FinishAndShowTheVideo) {
    const GrabbingProgram &p = GetParam();
    startVideo();
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", video);
    std::string out = dir + "/" + p.name;
    auto substitute = [&](std::string s) {
        if (s == "WINDOW") return std::string(id);
        if (auto at = s.find("OUT"); at != std::string::npos) s.replace(at, 3, out);
        return s;
    };
    std::vector<std::string> argv;
    for (const auto &a : p.argv) argv.push_back(substitute(a));
    long start = nowMs();
    ASSERT_EQ(zeltest::runCommand(argv, display, nullptr, 20000), 0)
        << argv[0] << " failed or did not finish within 20 s";
    long done = nowMs();
    EXPECT_GT(distinctColours(substitute(p.file)), 8) << "the picture is not the video";
    EXPECT_GE(framesAfter(*watcher, done, 3, 5000), 3) << "the video stopped after " << done - start
                                                       << " ms of " << argv[0];
}

INSTANTIATE_TEST_SUITE_P(
    Programs, GrabbingPrograms,
    ::testing::Values(GrabbingProgram{"importWindow", {"import", "-window", "WINDOW", "OUT.png"}, "OUT.png"},
                      GrabbingProgram{"xwd", {"xwd", "-id", "WINDOW", "-out", "OUT.xwd"}, "xwd:OUT.xwd"},
                      GrabbingProgram{"importRoot", {"import", "-window", "root", "OUT.png"}, "OUT.png"}),
    [](const auto &info) { return std::string(info.param.name); });

// A plain client grabs for 1.5 s and keeps making round trips, all of
// which are answered; another client's XSync sent during the grab is
// answered after it; the video changes again after the grab.
TEST_F(GrabTest, RoundTripsOfTheGrabbingClientAreAnsweredAndOthersWait) {
    startVideo();
    std::string d = display;
    Forked &grabber = child([d](int out, int in) {
        Display *dpy = XOpenDisplay(d.c_str());
        if (!dpy) _exit(2);
        // The other client connects first: a connection made during the
        // grab would only be set up after it.
        awaitGo(in);
        XGrabServer(dpy);
        XSync(dpy, False);
        say(out, "grabbed");
        long end = nowMs() + 1500, worst = 0, count = 0;
        while (nowMs() < end) {
            long before = nowMs();
            XSync(dpy, False);
            Window root;
            int x, y;
            unsigned w, h, border, depth;
            XGetGeometry(dpy, DefaultRootWindow(dpy), &root, &x, &y, &w, &h, &border, &depth);
            worst = std::max(worst, nowMs() - before);
            ++count;
        }
        say(out, "roundtrips", {count, worst});
        say(out, "ungrab");
        XUngrabServer(dpy);
        XSync(dpy, False);
        say(out, "ungrabbed");
        for (;;) pause();
    });
    Forked &other = child([d](int out, int in) {
        Display *dpy = XOpenDisplay(d.c_str());
        if (!dpy) _exit(2);
        say(out, "connected");
        awaitGo(in);
        say(out, "sync-start");
        XSync(dpy, False);
        say(out, "sync-done");
        for (;;) pause();
    });
    ASSERT_TRUE(other.expect("connected", 10000));
    grabber.go();
    ASSERT_TRUE(grabber.expect("grabbed", 10000)) << "the grab was not answered";
    other.go();
    auto started = other.expect("sync-start", 1000);
    ASSERT_TRUE(started);

    auto trips = grabber.expect("roundtrips", 1500 + 5000);
    ASSERT_TRUE(trips) << "a round trip of the grabbing client was not answered";
    EXPECT_GE(trips->values.at(0), 10) << "round trips in 1.5 s";
    EXPECT_LT(trips->values.at(1), 1000) << "slowest round trip, ms";
    auto ungrab = grabber.expect("ungrab", 1000);
    ASSERT_TRUE(ungrab);
    EXPECT_LT(started->ms, ungrab->ms) << "the other client's XSync did not start during the grab";
    ASSERT_TRUE(grabber.expect("ungrabbed", 5000)) << "the ungrab was not answered";

    auto synced = other.expect("sync-done", 5000);
    ASSERT_TRUE(synced) << "the other client's XSync was not answered after the grab";
    EXPECT_GE(synced->ms, ungrab->ms) << "the other client was answered during the grab";
    EXPECT_GE(framesAfter(*watcher, ungrab->ms, 3, 5000), 3) << "the video did not resume";
}

// Requests of the board's own extensions sent by the grabbing client
// during its grab are answered during the grab.
struct OwnRequest {
    const char *name;
    // Runs during the grab on the client's window (320x240); reports what
    // it got.
    std::function<void(Display *, Window, int out)> run;
};

class GrabbingClientRequests : public GrabTest, public ::testing::WithParamInterface<OwnRequest> {};

TEST_P(GrabbingClientRequests, AreAnsweredDuringTheGrab) {
    startVideo();
    std::string d = display;
    auto run = GetParam().run;
    Forked &grabber = child([d, run](int out, int) {
        Display *dpy = XOpenDisplay(d.c_str());
        if (!dpy) _exit(2);
        Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 700, 0, 320, 240, 0, 0, 0);
        XMapWindow(dpy, w);
        XSync(dpy, False);
        XGrabServer(dpy);
        XSync(dpy, False);
        say(out, "grabbed");
        run(dpy, w, out);
        XUngrabServer(dpy);
        XSync(dpy, False);
        say(out, "ungrabbed");
        for (;;) pause();
    });
    ASSERT_TRUE(grabber.expect("grabbed", 10000)) << "the grab was not answered";
    auto answer = grabber.next(10000);
    ASSERT_TRUE(answer) << GetParam().name << " was not answered during the grab";
    ASSERT_EQ(answer->what, GetParam().name);
    if (answer->what == "still") {
        // The yellow bar, read back by the grabbing client.
        long px = answer->values.at(0);
        EXPECT_GT((px >> 16) & 255, 150) << std::hex << px;
        EXPECT_GT((px >> 8) & 255, 150) << std::hex << px;
        EXPECT_LT(px & 255, 60) << std::hex << px;
    } else {
        EXPECT_GT(answer->values.at(0), 0) << "compressed bytes";
        EXPECT_EQ(answer->values.at(1), 320);
        EXPECT_EQ(answer->values.at(2), 240);
    }
    auto ungrabbed = grabber.expect("ungrabbed", 5000);
    ASSERT_TRUE(ungrabbed);
    EXPECT_GE(framesAfter(*watcher, ungrabbed->ms, 3, 5000), 3) << "the video did not resume";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, GrabbingClientRequests,
    ::testing::Values(
        OwnRequest{"still",
                   [](Display *dpy, Window w, int out) {
                       XZelVideoStill(dpy, w, DefaultGC(dpy, 0), 0, 45, 0, 0, 320, 240);
                       XSync(dpy, False);
                       // Bars 2 (yellow) spans x 91..182 of the frame.
                       XImage *image = XGetImage(dpy, w, 137, 100, 1, 1, AllPlanes, ZPixmap);
                       long px = image ? long(XGetPixel(image, 0, 0) & 0xffffff) : -1;
                       if (image) XDestroyImage(image);
                       say(out, "still", {px});
                   }},
        OwnRequest{"compressed",
                   [](Display *dpy, Window w, int out) {
                       XZelCImage *image =
                           XZelGetCImage(dpy, w, DefaultGC(dpy, 0), 0, 0, 320, 240, 320, 240);
                       say(out, "compressed",
                           {image ? image->size : -1, image ? image->width : -1,
                            image ? image->height : -1});
                       XZelDestroyCImage(image);
                   }}),
    [](const auto &info) { return std::string(info.param.name); });

// Two clients grab the server in turn as fast as they can, each asking
// for a still frame of its own window while it holds the grab: the server
// queues one client's GrabServer while the other holds the grab, and the
// board must send each still's work where the server serves it.  Every
// round of both finishes, and a direct client of the server is served
// afterwards.
TEST_F(GrabTest, TwoClientsGrabbingInTurnEachFinishEveryRound) {
    startVideo();
    std::string d = display;
    constexpr long kRounds = 60;
    auto grabber = [d](int x) {
        return [d, x](int out, int in) {
            Display *dpy = XOpenDisplay(d.c_str());
            if (!dpy) _exit(2);
            Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, 400, 160, 120, 0, 0, 0);
            XMapWindow(dpy, w);
            XSync(dpy, False);
            say(out, "ready");
            awaitGo(in);
            for (long round = 1; round <= kRounds; ++round) {
                XGrabServer(dpy);
                XZelVideoStill(dpy, w, DefaultGC(dpy, 0), 0, 45, 0, 0, 160, 120);
                XUngrabServer(dpy);
                XSync(dpy, False);
                say(out, "round", {round});
            }
            say(out, "done");
            for (;;) pause();
        };
    };
    Forked &a = child(grabber(0));
    Forked &b = child(grabber(200));
    ASSERT_TRUE(a.expect("ready", 10000));
    ASSERT_TRUE(b.expect("ready", 10000));
    a.go();
    b.go();
    auto aDone = a.expect("done", 30000);
    auto bDone = b.expect("done", 30000);
    EXPECT_TRUE(aDone) << "the first grabbing client got stuck";
    EXPECT_TRUE(bDone) << "the second grabbing client got stuck";
    std::string upstream = xvfb.display();
    Forked &direct = child([upstream](int out, int) {
        Display *dpy = XOpenDisplay(upstream.c_str());
        if (!dpy) _exit(2);
        XSync(dpy, False);
        say(out, "served");
        for (;;) pause();
    });
    EXPECT_TRUE(direct.expect("served", 5000)) << "a direct client of the server was not served";
    EXPECT_GE(framesAfter(*watcher, nowMs(), 3, 5000), 3) << "the video did not go on";
}

// A client that dies while it holds the grab: the others are served and
// the video resumes.
enum class Death { Exit, CloseSocket };

class GrabbingClientDies : public GrabTest, public ::testing::WithParamInterface<Death> {};

TEST_P(GrabbingClientDies, OthersAndTheVideoResume) {
    startVideo();
    std::string d = display;
    Death how = GetParam();
    Forked &other = child([d](int out, int in) {
        Display *dpy = XOpenDisplay(d.c_str());
        if (!dpy) _exit(2);
        say(out, "connected");
        awaitGo(in);
        XSync(dpy, False);
        say(out, "synced");
        Display *fresh = XOpenDisplay(d.c_str());
        say(out, fresh ? "opened" : "refused");
        for (;;) pause();
    });
    ASSERT_TRUE(other.expect("connected", 10000));
    Forked &grabber = child([d, how](int out, int) {
        Display *dpy = XOpenDisplay(d.c_str());
        if (!dpy) _exit(2);
        XGrabServer(dpy);
        XSync(dpy, False);
        say(out, "grabbed");
        // Hold it over several frame periods, so that the board has
        // frames to paint while the server serves only this client.
        sleepMs(500);
        if (how == Death::Exit) _exit(0);
        close(ConnectionNumber(dpy));
        say(out, "closed");
        for (;;) pause();
    });
    ASSERT_TRUE(grabber.expect("grabbed", 10000)) << "the grab was not answered";
    if (how == Death::Exit)
        ASSERT_TRUE(grabber.ended(5000));
    else
        ASSERT_TRUE(grabber.expect("closed", 5000));
    long gone = nowMs();
    other.go();
    EXPECT_TRUE(other.expect("synced", 5000)) << "a connected client was not served";
    auto opened = other.next(5000);
    ASSERT_TRUE(opened) << "a new client could not connect";
    EXPECT_EQ(opened->what, "opened");
    EXPECT_GE(framesAfter(*watcher, gone, 3, 5000), 3) << "the video did not resume";
}

INSTANTIATE_TEST_SUITE_P(Deaths, GrabbingClientDies,
                         ::testing::Values(Death::Exit, Death::CloseSocket),
                         [](const auto &info) {
                             return info.param == Death::Exit ? "exits" : "closesItsSocket";
                         });

// The upstream server stops (SIGSTOP) while the board paints.
TEST_F(GrabTest, SigtermEndsTheBoardWhileTheUpstreamIsStopped) {
    startVideo();
    Continue resume{xvfb.pid()};
    ASSERT_EQ(kill(xvfb.pid(), SIGSTOP), 0);
    sleepMs(1000);  // long enough for the board to be waiting on the server
    ASSERT_EQ(kill(board.pid(), SIGTERM), 0);
    long sent = nowMs();
    bool ended = zeltest::waitFor([&] { return !board.running(); }, 1000, 5);
    long took = nowMs() - sent;
    ASSERT_TRUE(ended) << "the board did not end within 1 s of SIGTERM";
    // The board ends on a signal: exit status 0.
    EXPECT_EQ(board.lastStatus(), 0) << "after " << took << " ms";
}

TEST_F(GrabTest, PaintingResumesWhenTheUpstreamContinues) {
    startVideo();
    Continue resume{xvfb.pid()};
    ASSERT_EQ(kill(xvfb.pid(), SIGSTOP), 0);
    sleepMs(2000);
    ASSERT_EQ(kill(xvfb.pid(), SIGCONT), 0);
    long continued = nowMs();
    EXPECT_GE(framesAfter(*watcher, continued, 3, 5000), 3) << "painting did not resume";
    EXPECT_TRUE(board.running());
}

// The status socket answers within 100 ms whatever the server does.
TEST_F(GrabTest, StatusAnswersDuringAGrabAndWhileTheUpstreamIsStopped) {
    startVideo();
    std::string d = display;
    Forked &grabber = child([d](int out, int in) {
        Display *dpy = XOpenDisplay(d.c_str());
        if (!dpy) _exit(2);
        XGrabServer(dpy);
        XSync(dpy, False);
        say(out, "grabbed");
        awaitGo(in);
        XUngrabServer(dpy);
        XSync(dpy, False);
        say(out, "ungrabbed");
        for (;;) pause();
    });
    ASSERT_TRUE(grabber.expect("grabbed", 10000)) << "the grab was not answered";
    for (int i = 0; i < 3; ++i) {
        auto s = queryStatus(display, 100);
        ASSERT_TRUE(s) << "no status within 100 ms during the grab (query " << i << ")";
        EXPECT_TRUE(s->contains("windows"));
        sleepMs(50);
    }
    // The command itself, with room for starting a process.
    std::string out;
    EXPECT_EQ(zeltest::runCommand({zeltest::zelboardPath(), "status", display}, display, &out, 2000), 0);
    EXPECT_TRUE(json::parse(out, nullptr, false).is_object()) << out;
    grabber.go();
    ASSERT_TRUE(grabber.expect("ungrabbed", 5000));

    Continue resume{xvfb.pid()};
    ASSERT_EQ(kill(xvfb.pid(), SIGSTOP), 0);
    sleepMs(300);
    for (int i = 0; i < 3; ++i) {
        auto s = queryStatus(display, 100);
        ASSERT_TRUE(s) << "no status within 100 ms with the upstream stopped (query " << i << ")";
        EXPECT_TRUE(s->contains("windows"));
        sleepMs(50);
    }
}

// Three live windows, two of the NTSC input and one of the PAL input:
// every frame number of each input appears in each window.  A watcher
// reads the data lines every few milliseconds.  A jump in the numbers
// between two samples closer together than half a frame period is a frame
// the board never showed; a jump over a longer gap (the watcher was not
// scheduled in time) leaves the frame unobserved, which may happen for a
// few frames of a loaded machine but not for many.  The board's own
// counts must also cover every frame number it advanced by.  The first
// second, while the windows start, is not judged.
TEST_F(GrabTest, EveryFrameOfEachInputReachesEachWindow) {
    const double seconds = 20;
    const std::vector<Signal> signals = {kNtsc, kNtsc, kPal};
    std::vector<std::pair<Window, Signal>> windows;
    for (size_t i = 0; i < signals.size(); ++i) {
        Window w = liveWindow(signals[i], int(i) * 40, 32);
        ASSERT_NE(w, 0u);
        windows.push_back({w, signals[i]});
    }
    auto paintedOf = [&](const json &status) {
        std::map<Window, std::pair<long, long>> out;  // framesPainted, lastFrame
        for (const auto &w : status["windows"])
            out[w["drawable"].get<Window>()] = {w["framesPainted"].get<long>(),
                                                w["lastFrame"].get<long>()};
        return out;
    };
    // Every frame is owed only while the board has CPU to spare: it does
    // not wait for a processor (a loaded machine), and, in a sanitizer
    // build, the instrumentation does not keep it busy all the time.  The
    // scheduler counts both.  A board of a plain build that is that busy
    // is judged: its frames show it.
    struct Schedule {
        double running = 0, waiting = 0;  // seconds
    };
    auto schedule = [pid = board.pid()] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/schedstat");
        double running = 0, waiting = 0;
        stat >> running >> waiting;
        return Schedule{running / 1e9, waiting / 1e9};
    };
    const Schedule scheduleBefore = schedule();
    const double wallBefore = nowSeconds();
    Forked &sampler =
        child(frameWatcher(xvfb.display(), windows, seconds, 3, {board.pid(), xvfb.pid()}));
    std::vector<std::vector<Event>> frames(windows.size());
    std::optional<json> before;
    long end = nowMs() + long(seconds * 1000) + 10000;
    for (;;) {
        auto e = sampler.next(int(std::max(1L, end - nowMs())));
        ASSERT_TRUE(e) << "the sampler did not finish";
        if (e->what == "end") break;
        frames.at(size_t(e->values.at(0))).push_back(*e);
        // The board's counts from when every window shows frames.
        if (!before && std::all_of(frames.begin(), frames.end(), [](auto &f) { return !f.empty(); }))
            before = queryStatus(display, 2000);
    }
    auto after = queryStatus(display, 2000);
    ASSERT_TRUE(before && after);
    const Schedule scheduleAfter = schedule();
    const double wall = nowSeconds() - wallBefore;
    const double busy = (scheduleAfter.running - scheduleBefore.running) / wall;
    const double starved = (scheduleAfter.waiting - scheduleBefore.waiting) / wall;
    std::printf("board: running %.0f%%, waiting for a CPU %.1f%% of the time\n", 100 * busy,
                100 * starved);
#if defined(__SANITIZE_ADDRESS__)
    const bool instrumented = true;
#else
    const bool instrumented = false;
#endif
    if ((instrumented && busy > 0.75) || starved > 0.05)
        GTEST_SKIP() << "the board had no CPU to spare (running " << int(100 * busy)
                     << "%, waiting " << int(100 * starved) << "%): frame timing is not judged";

    for (size_t i = 0; i < windows.size(); ++i) {
        const Signal &s = windows[i].second;
        SCOPED_TRACE(std::string("window ") + std::to_string(i) + " (" + s.name + ")");
        // The first second is the windows' start, while the server sets up
        // the others' segments and first frames as well: it is not judged.
        const long warmUpMs = 1000;
        std::vector<Event> f;
        for (const Event &e : frames[i])
            if (e.ms >= frames[i].front().ms + warmUpMs) f.push_back(e);
        ASSERT_GE(f.size(), 2u);
        long period = long(1000.0 / s.rate), halfPeriod = period / 2;
        long missed = 0, unobserved = 0, backwards = 0, starved = 0;
        std::string firstMiss;
        // How long the board and the server waited for a processor over the
        // few frame periods before sample k: a frame late for that reason
        // is the machine's, not the board's.
        auto waitedBefore = [&](size_t k) {
            size_t j = k;
            while (j > 0 && f[j - 1].ms >= f[k].ms - 3 * period) --j;
            return f[k].values.at(3) - (j > 0 ? f[j - 1].values.at(3) : f[j].values.at(3));
        };
        for (size_t k = 1; k < f.size(); ++k) {
            long step = f[k].values.at(1) - f[k - 1].values.at(1);
            long gap = f[k].ms - f[k].values.at(2);
            if (step < 1) {
                ++backwards;
            } else if (step > 1) {
                if (gap < halfPeriod && waitedBefore(k) >= period / 4) {
                    starved += step - 1;
                } else if (gap < halfPeriod) {
                    missed += step - 1;
                    if (firstMiss.empty())
                        firstMiss = std::to_string(f[k - 1].values.at(1)) + " -> " +
                                    std::to_string(f[k].values.at(1)) + " within " +
                                    std::to_string(gap) + " ms";
                } else {
                    unobserved += step - 1;
                }
            }
        }
        long span = f.back().values.at(1) - f.front().values.at(1);
        double elapsed = double(f.back().ms - f.front().ms) / 1000.0;
        std::printf("%s window %zu: frames %ld..%ld over %.1f s, missed %ld, unobserved %ld, "
                    "late while the board or the server waited for a processor %ld\n",
                    s.name, i, f.front().values.at(1), f.back().values.at(1), elapsed, missed,
                    unobserved, starved);
        EXPECT_EQ(backwards, 0) << "frame numbers went backwards";
        EXPECT_EQ(missed, 0) << "frames never shown, the first " << firstMiss;
        EXPECT_LE(unobserved, std::max(2L, span / 50)) << "too many frames the sampler could not see";
        EXPECT_GE(double(span), (seconds - 2) * s.rate * 0.95) << "the frame numbers did not advance";

        auto b = paintedOf(*before)[windows[i].first], a = paintedOf(*after)[windows[i].first];
        long painted = a.first - b.first, advanced = a.second - b.second;
        EXPECT_GE(painted + 1, advanced) << "painted " << painted << " frames while the input advanced "
                                         << advanced;
    }
}

}  // namespace

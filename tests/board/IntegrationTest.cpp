// The real zelboard in front of an Xvfb, driven through the project's
// client library: what clients see on screen and what the board reports.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestServers.h"
#include "XZelCompress.h"
#include "XZelVideo.h"

namespace {

using nlohmann::json;

using zeltest::waitFor;

// Counts BadWindow errors instead of exiting: windows of other clients
// listed by XQueryTree may be gone by the next call on them.
int vanishedWindows = 0;
// Errors of other kinds are dropped uncounted. Xlib ignores the return value.
int countVanished(Display *, XErrorEvent *e) {
    if (e->error_code == BadWindow) ++vanishedWindows;
    return 0;
}

// mkdtemp fills in the X's in place, so the name must be a writable array; the returned string is
// a copy that outlives it.
std::string scratchDir() {
    char name[] = "/tmp/board-it-XXXXXX";
    return mkdtemp(name);
}

class BoardRun : public ::testing::Test {
protected:
    void start(std::vector<std::string> extra = {}) {
        dir = scratchDir();
        std::vector<std::string> args = {"--nvram", dir + "/nvram.json", "--log", dir + "/requests.log"};
        args.insert(args.end(), extra.begin(), extra.end());
        board = std::make_unique<zeltest::Board>(xvfb.display(), args);
        ASSERT_TRUE(board->ok());
        dpy = XOpenDisplay(board->display().c_str());
        ASSERT_NE(dpy, nullptr);
    }
    void TearDown() override {
        if (dpy) XCloseDisplay(dpy);
    }
    Window startScaledOutput(const std::string &out);
    Window window(int w, int h, Display *d = nullptr) {
        d = d ? d : dpy;
        Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, w, h, 0, 0, 0);
        XMapWindow(d, win);
        XSync(d, False);
        return win;
    }
    std::vector<uint32_t> pixels(Window w, int x, int y, int width, int height) {
        XImage *image = XGetImage(dpy, w, x, y, width, height, AllPlanes, ZPixmap);
        std::vector<uint32_t> out;
        if (!image) return out;
        for (int row = 0; row < height; ++row)
            for (int col = 0; col < width; ++col)
                out.push_back(XGetPixel(image, col, row) & 0xffffff);
        XDestroyImage(image);
        return out;
    }
    json status() {
        std::string out;
        EXPECT_EQ(zeltest::runCommand({zeltest::zelboardPath(), "status", board->display()},
                                      board->display(), &out), 0);
        return json::parse(out);
    }
    GC gc() { return DefaultGC(dpy, DefaultScreen(dpy)); }

    // Declared before board, so it is destroyed after it and the board never outlives its upstream
    // within the fixture.
    zeltest::Xvfb xvfb{"1280x1024x24"};
    std::unique_ptr<zeltest::Board> board;
    Display *dpy = nullptr;
    std::string dir;
};

TEST_F(BoardRun, LiveWindowKeepsChanging) {
    start();
    Window w = window(320, 240);
    XZelVideoInputSelect(dpy, w, gc(), 1, 2, 2, 4);
    XZelVideoLive(dpy, w, gc(), 0, 45, 0, 0, 320, 240);
    XSync(dpy, False);
    auto first = pixels(w, 0, 0, 320, 240);
    EXPECT_TRUE(waitFor([&] { return pixels(w, 0, 0, 320, 240) != first; }));
    json s;
    // s is assigned from inside the lambda so that the message and the checks below use the last
    // status polled.
    EXPECT_TRUE(waitFor([&] {
        s = status();
        return s["windows"].size() == 1 && s["windows"][0]["framesPainted"].get<int>() >= 3;
    })) << s.dump();
    ASSERT_EQ(s["windows"].size(), 1u);
    EXPECT_EQ(s["windows"][0]["mode"], "live");
    EXPECT_EQ(s["windows"][0]["drawable"], w);
    XZelVideoStop(dpy, w, gc());
    XSync(dpy, False);
    // A stopped window stays in the list; only its live flag changes.
    EXPECT_EQ(status()["windows"][0]["live"], false);
}

// No sleep and no sync: the board holds the client's GetImage back until
// the still frame is in the window.
TEST_F(BoardRun, StillFrameIsThereForTheNextGetImage) {
    start();
    Window w = window(640, 480);
    // Fills the window with its black background, so a GetImage answered too early would fail the
    // brightness checks.
    XClearWindow(dpy, w);
    XZelVideoStill(dpy, w, gc(), 0, 45, 0, 0, 640, 480);
    // With seven equal bars, 3/14 of the width is the middle of the second: x is 137, in a bar
    // from about 91 to 183.
    auto px = pixels(w, 640 * 3 / 14, 200, 1, 1);  // the yellow bar
    ASSERT_EQ(px.size(), 1u);
    // Yellow is high red and green with low blue; bounds are used because the exact values depend
    // on the colour conversion.
    EXPECT_GT((px[0] >> 16) & 255, 150u);
    EXPECT_GT((px[0] >> 8) & 255, 150u);
    EXPECT_LT(px[0] & 255, 60u);
}

TEST_F(BoardRun, ConfigurationAndSignalThroughTheLibrary) {
    start();
    Window w = window(10, 10);
    zel_IO *io = XZelQueryConfig(dpy, w, gc());
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->hardware, 9u);
    ASSERT_NE(io->inputs, nullptr);
    EXPECT_EQ(io->inputs->channel, 1u);
    ASSERT_NE(io->inputs->next_IO, nullptr);
    EXPECT_EQ(io->inputs->next_IO->channel, 2u);
    ASSERT_NE(io->outputs, nullptr);
    EXPECT_EQ(io->outputs->channel, 32u);
    EXPECT_EQ(XZelFindMatchingSignal(io, 1, 2, 2, 0), 1);
    // Standard 4 in format 3 is what the second input carries, so sync is expected here and lost
    // once standard 2 is selected below.
    XZelVideoInputSelect(dpy, w, gc(), 2, 4, 3, 0);
    zel_signal *sig = XZelQueryVideo(dpy, w, gc());
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(sig->sync_ok, 1u);
    EXPECT_EQ(sig->w, 768u);
    EXPECT_EQ(sig->h, 625u);
    EXPECT_EQ(sig->b, 49u);
    // The caller owns each signal record the query returns.
    free(sig);
    XZelVideoInputSelect(dpy, w, gc(), 2, 2, 3, 0);
    sig = XZelQueryVideo(dpy, w, gc());
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(sig->sync_ok, 0u);
    free(sig);
}

TEST_F(BoardRun, StatusAndLogReflectRequests) {
    start();
    Window w = window(100, 100);
    XZelVideoTag(dpy, w, gc(), 2);
    XZelVideoInputSelect(dpy, w, gc(), 2, 4, 3, 0);
    XZelVideoValueLoad(dpy, w, gc(), 200, 120, 128, 90);
    XZelVideoValueSave(dpy, w, gc(), 1);
    XZelSetVideoParameterString(dpy, w, gc(), "input_config INVERTED ");
    int sat = 0, cont = 0, hue = 0, brit = 0;
    // The query waits for its reply, so all the requests above have been handled before the status
    // process asks.
    XZelVideoValueQuery(dpy, w, gc(), &sat, &cont, &hue, &brit);
    EXPECT_EQ(sat, 200);
    EXPECT_EQ(brit, 90);
    char *text = XZelGetVideoParameterString(dpy, w, gc());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "input_config INVERTED ");
    free(text);

    json s = status();
    ASSERT_EQ(s["windows"].size(), 1u);
    EXPECT_EQ(s["windows"][0]["tags"], json::array({2}));
    EXPECT_EQ(s["windows"][0]["parameterString"], "input_config INVERTED ");
    EXPECT_EQ(s["colour"]["saturation"], 200);
    EXPECT_EQ(s["nvram"]["user1"]["saturation"], 200);
    EXPECT_EQ(s["nvram"]["user1"]["contrast"], 120);
    // The string acts on the selected input: channel 2 was chosen above, which is index 1 here.
    EXPECT_EQ(s["inputs"][1]["inverted"], true);
    ASSERT_EQ(s["clients"].size(), 1u);
    EXPECT_EQ(s["clients"][0]["input"]["channel"], 2);

    std::ifstream log(dir + "/requests.log");
    std::string all((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(all.find(" VideoTag drawable="), std::string::npos);
    EXPECT_NE(all.find("type=2 raw="), std::string::npos);
    EXPECT_NE(all.find("VideoValueLoad"), std::string::npos);
    EXPECT_NE(all.find("string=\"input_config INVERTED \""), std::string::npos);
}

// Text from clients need not be UTF-8: the status document shows it with
// each bad byte replaced, and the board goes on serving.
TEST_F(BoardRun, StatusOfTextThatIsNotUtf8) {
    start();
    Window w = window(50, 50);
    XZelSetVideoParameterString(dpy, w, gc(), "a\xff\xfe");
    XSync(dpy, False);
    json s = status();
    ASSERT_EQ(s["windows"].size(), 1u);
    // U+FFFD is the three bytes ef bf bd in UTF-8, so two bad bytes become six.
    EXPECT_EQ(s["windows"][0]["parameterString"], "a\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_TRUE(board->running());
    char *text = XZelGetVideoParameterString(dpy, w, gc());
    ASSERT_NE(text, nullptr);
    // The replacement is only for the status document; the client gets its own bytes back.
    EXPECT_STREQ(text, "a\xff\xfe");
    free(text);
}

struct CapturedError {
    int count = 0;
    XErrorEvent last{};
};
// An Xlib error handler takes no user data, so the result has to live in a global.
CapturedError captured;
// Xlib's default handler would end the process, so this one returns and lets the test inspect the
// event.
int captureError(Display *, XErrorEvent *e) {
    ++captured.count;
    captured.last = *e;
    return 0;
}

TEST_F(BoardRun, ErrorsComeBackForTheRightRequest) {
    start();
    int major = 0, event = 0, error = 0;
    // The opcode is given out at run time, so the errors are compared with what the server reports
    // here.
    ASSERT_TRUE(XQueryExtension(dpy, "ZelmoraVideo", &major, &event, &error));
    Window w = window(50, 50);
    // The library looks its opcode up on its first request; do that first
    // so that each request below is exactly one.
    ASSERT_NE(XZelQueryConfig(dpy, w, gc()), nullptr);
    XSetErrorHandler(captureError);
    struct Case {
        const char *what;
        std::function<void()> send;
        int code, minor;
    };
    const Case cases[] = {
        {"bad drawable", [&] { XZelVideoLive(dpy, 0x7fffff0, gc(), 0, 0, 0, 0, 10, 10); }, BadDrawable, 12},
        {"bad value", [&] { XZelVideoValueLoad(dpy, w, gc(), 300, 0, 0, 0); }, BadValue, 105},
        {"bad selector", [&] { XZelVideoValueRecall(dpy, w, gc(), 7); }, BadValue, 108},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the count, so that an error from the case before cannot satisfy this one.
        captured = {};
        XNoOp(dpy);
        // The serial the next request will carry. It must be read directly before send(), since
        // any request in between would shift it.
        unsigned long serial = NextRequest(dpy);
        c.send();
        // The requests on both sides would expose an error that slipped to a neighbour's serial.
        XNoOp(dpy);
        // Errors arrive asynchronously; the round trip makes sure this one has been delivered
        // before it is counted.
        XSync(dpy, False);
        ASSERT_EQ(captured.count, 1);
        EXPECT_EQ(captured.last.error_code, c.code);
        EXPECT_EQ(captured.last.request_code, major);
        EXPECT_EQ(captured.last.minor_code, c.minor);
        EXPECT_EQ(captured.last.serial, serial);
    }
    // Passing null restores the default handler.
    XSetErrorHandler(nullptr);
    // The connection stays in step.
    EXPECT_NE(XZelQueryConfig(dpy, w, gc()), nullptr);
}

// One client's large compression runs off the event loop: while it runs,
// another client's round trip and board request are answered and the
// status still comes, and the large one still gets its answer.
TEST_F(BoardRun, LargeCompressionHoldsOnlyItsOwnClient) {
    // A board on one processor codes on its worker alone: busy long enough
    // to be seen at work (on many it is done in some tens of milliseconds).
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    start();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    Window w = window(64, 64);
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    std::string display = board->display();
    pid_t heavy = fork();
    ASSERT_GE(heavy, 0);
    if (heavy == 0) {
        close(done[0]);
        Display *a = XOpenDisplay(display.c_str());
        if (!a) _exit(2);
        Pixmap big = XCreatePixmap(a, DefaultRootWindow(a), 4096, 4096, 24);
        // Noise, so that its compression is long enough to be seen at work
        // (a blank picture compresses in a few tens of milliseconds).
        char *noise = static_cast<char *>(malloc(size_t(4096) * 4096 * 4));
        if (!noise) _exit(2);
        uint32_t seed = 1;
        for (size_t i = 0; i < size_t(4096) * 4096 * 4; ++i) {
            seed = seed * 1103515245u + 12345u;
            noise[i] = char(seed >> 24);
        }
        XImage *picture = XCreateImage(a, DefaultVisual(a, 0), 24, ZPixmap, 0, noise, 4096, 4096,
                                       32, 0);
        XPutImage(a, big, DefaultGC(a, 0), picture, 0, 0, 0, 0, 4096, 4096);
        XDestroyImage(picture);
        XZelCImage *image = XZelGetCImage(a, big, DefaultGC(a, 0), 0, 0, 4096, 4096, 4096, 4096);
        // When the answer came, and whether it is a picture.
        long answered[2] = {long(std::chrono::steady_clock::now().time_since_epoch().count()),
                            image && image->size > 0 ? 1 : 0};
        ssize_t n = write(done[1], answered, sizeof answered);
        _exit(n == sizeof answered ? 0 : 3);
    }
    close(done[1]);
    auto busy = [&] {
        json s = status();
        return s.contains("worker") && s["worker"]["pending"].get<int>() > 0;
    };
    EXPECT_TRUE(waitFor(busy, 30000, 1)) << "the large compression never ran off the event loop";
    XSync(dpy, False);
    zel_signal *signal = XZelQueryVideo(dpy, w, gc());
    long otherAnswered = long(std::chrono::steady_clock::now().time_since_epoch().count());
    EXPECT_NE(signal, nullptr);
    free(signal);
    pollfd p{done[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 120000), 1) << "the large compression was not answered";
    long answered[2] = {0, 0};
    EXPECT_EQ(read(done[0], answered, sizeof answered), ssize_t(sizeof answered));
    EXPECT_EQ(answered[1], 1) << "the large compression gave no picture";
    EXPECT_LT(otherAnswered, answered[0])
        << "the other client was answered only after the large compression";
    close(done[0]);
    int status = 0;
    waitpid(heavy, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(BoardRun, SixtyFourClientsPaintTogether) {
    start();
    std::vector<Display *> clients;
    for (int i = 0; i < 64; ++i) {
        Display *d = XOpenDisplay(board->display().c_str());
        ASSERT_NE(d, nullptr) << i;
        Window w = window(64, 48, d);
        // Each client shrinks a 640 by 480 part of the source into its 64 by 48 window.
        XZelVideoSqueezeLive(d, w, DefaultGC(d, 0), 0, 45, 640, 480, 0, 0, 64, 48);
        XFlush(d);
        clients.push_back(d);
    }
    for (Display *d : clients) XSync(d, False);
    json s;
    // Holds only when all 64 windows are listed and each has at least ten frames, so one starved
    // client keeps it false.
    auto allPainted = [&] {
        s = status();
        if (s["windows"].size() != 64) return false;
        for (auto &w : s["windows"])
            if (w["framesPainted"].get<int>() < 10) return false;
        return true;
    };
    EXPECT_TRUE(waitFor(allPainted, 20000)) << s.dump();
    ASSERT_EQ(s["windows"].size(), 64u);
    for (auto &w : s["windows"]) EXPECT_EQ(w["mode"], "squeeze-live");
    for (int i = 0; i < 32; ++i) XCloseDisplay(clients[i]);
    // Closing a connection must drop its window from the status, while the other 32 stay.
    EXPECT_TRUE(waitFor([&] { return status()["windows"].size() == 32u; }));
    for (int i = 32; i < 64; ++i) XCloseDisplay(clients[i]);
    EXPECT_TRUE(board->running());
}

// A board writing its PAL output to `out`, a live 320 x 240 window at the
// top left of the screen scaled into the visible frame, three frames sent.
Window BoardRun::startScaledOutput(const std::string &out) {
    start({"--output", out});
    Window w = window(320, 240);
    XZelVideoLive(dpy, w, gc(), 0, 45, 0, 0, 320, 240);
    XZelVideoOutputSelect(dpy, w, gc(), 32, 4, 2, 4);
    XZelVideoScaleOutput(dpy, w, gc(), 0, 0, 320, 240, 0, 49, 768, 576);
    XSync(dpy, False);
    EXPECT_TRUE(waitFor([&] { return status()["output"]["framesSent"].get<int>() >= 3; }));
    return w;
}

TEST_F(BoardRun, ScaledOutputGoesToTheStream) {
    std::string out = scratchDir() + "/out.y4m";
    Window w = startScaledOutput(out);
    XZelVideoStop(dpy, w, gc());
    XSync(dpy, False);
    json s = status();
    EXPECT_EQ(s["output"]["running"], false);
    int sent = s["output"]["framesSent"];
    EXPECT_GE(sent, 3);
    std::ifstream in(out, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(data.rfind("YUV4MPEG2 W768 H626 F25:1 ", 0), 0u) << data.substr(0, 60);
    size_t frameBytes = 768 * 626 * 3 / 2 + 6;  // 625 lines and a black one
    size_t header = data.find('\n') + 1;
    EXPECT_EQ((data.size() - header) % frameBytes, 0u);
    EXPECT_EQ(static_cast<int>((data.size() - header) / frameBytes), sent);
    // The picture landed below the blanking lines: line 20 is black, the
    // middle of the frame is not.
    const uint8_t *y = reinterpret_cast<const uint8_t *>(data.data() + header + 6);
    EXPECT_LE(y[20 * 768 + 384], 17);
    long sum = 0;
    for (int x = 0; x < 768; ++x) sum += y[300 * 768 + x];
    EXPECT_GT(sum / 768, 40);
}

// An output moved to another part of the frame leaves nothing where it
// was: the frame around the scaled region is black again.
TEST_F(BoardRun, MovedOutputLeavesNothingBehind) {
    std::string out = scratchDir() + "/out.y4m";
    Window w = startScaledOutput(out);
    XZelVideoScaleOutput(dpy, w, gc(), 0, 0, 320, 240, 0, 337, 384, 288);
    XSync(dpy, False);
    int moved = status()["output"]["framesSent"];
    EXPECT_TRUE(waitFor([&] { return status()["output"]["framesSent"].get<int>() >= moved + 3; }));
    XZelVideoStop(dpy, w, gc());
    XSync(dpy, False);
    std::ifstream in(out, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    const size_t frameBytes = 768 * 626 * 3 / 2 + 6, header = data.find('\n') + 1;
    ASSERT_GE(data.size(), header + frameBytes);
    const size_t frames = (data.size() - header) / frameBytes;
    const uint8_t *y = reinterpret_cast<const uint8_t *>(data.data() + header +
                                                          (frames - 1) * frameBytes + 6);
    auto lineMean = [&](int line, int x0, int x1) {
        long sum = 0;
        for (int x = x0; x < x1; ++x) sum += y[line * 768 + x];
        return sum / (x1 - x0);
    };
    EXPECT_LE(lineMean(200, 0, 768), 17);   // where the picture was
    EXPECT_LE(lineMean(480, 400, 768), 17); // beside where it is
    EXPECT_GT(lineMean(480, 0, 384), 40);   // where it is
}

TEST_F(BoardRun, OutputWindowShowsTheOutput) {
    start({"--output-window"});
    Window w = window(320, 240);
    XZelVideoLive(dpy, w, gc(), 0, 45, 0, 0, 320, 240);
    XZelVideoScaleOutput(dpy, w, gc(), 0, 0, 320, 240, 0, 45, 640, 480);
    XSync(dpy, False);
    EXPECT_TRUE(waitFor([&] { return status()["output"]["framesSent"].get<int>() >= 3; }));
    // The monitor window is on the upstream, showing the live picture.
    Display *up = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(up, nullptr);
    Window root, parent, *children = nullptr, monitor = 0;
    unsigned n = 0;
    XErrorHandler previous = XSetErrorHandler(countVanished);
    // This connection goes to the Xvfb itself, so the list holds its top-level windows, whichever
    // client made them.
    XQueryTree(up, DefaultRootWindow(up), &root, &parent, &children, &n);
    for (unsigned i = 0; i < n; ++i) {
        char *name = nullptr;
        if (XFetchName(up, children[i], &name) && name) {
            if (std::string(name) == "zelboard output") monitor = children[i];
            XFree(name);
        }
    }
    if (children) XFree(children);
    // Collects errors still on their way while countVanished is installed; afterwards they would
    // reach the previous handler.
    XSync(up, False);
    XSetErrorHandler(previous);
    ASSERT_NE(monitor, 0u);
    XWindowAttributes attrs;
    XGetWindowAttributes(up, monitor, &attrs);
    EXPECT_EQ(attrs.width, 640);
    // All 525 lines are shown, the 45 blank ones above the 480 of the picture.
    EXPECT_EQ(attrs.height, 525);
    // Clear of the client window at the top left: in the far corner.
    EXPECT_EQ(attrs.x, WidthOfScreen(attrs.screen) - 640);
    // On the 1280 by 1024 screen the corner comes out at 640, 499.
    EXPECT_EQ(attrs.y, HeightOfScreen(attrs.screen) - 525);
    XSizeHints hints;
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(up, monitor, &hints, &supplied));
    // USPosition marks the position as chosen by the user, which asks a window manager to keep it.
    EXPECT_TRUE(hints.flags & USPosition);
    XCloseDisplay(up);
}

// A board description of another hardware, and a still picture as the
// source of input 0.
TEST_F(BoardRun, DescriptionAndSourcesFromTheCommandLine) {
    std::string files = scratchDir();
    // A one-pixel picture of pure green. Each temporary stream closes at the end of its statement,
    // so both files are complete before the board starts.
    std::ofstream(files + "/green.ppm") << "P3 1 1 255 0 200 0\n";
    std::ofstream(files + "/board.json") << R"({"hardware": 3, "channels": [
        {"channel": 1, "formats": [4], "types": [3],
         "signals": [{"standard": 4, "width": 384, "height": 300, "blank": 12, "instance": 1}]},
        {"channel": 32, "formats": [2], "signals": [{"standard": 4, "width": 384, "height": 300, "blank": 12}]}],
        "sources": [{"channel": 1, "standard": 4, "format": 4, "pattern": "bars"}]})";
    // The picture takes the place of the bars the description gives channel 1, as the last check
    // shows.
    start({"--board", files + "/board.json", "--input0", files + "/green.ppm"});
    Window w = window(200, 100);
    zel_IO *io = XZelQueryConfig(dpy, w, gc());
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->hardware, 3u);
    // The library keeps the records of every query of the process; this
    // board's signal is among them.
    EXPECT_EQ(XZelFindMatchingSignal(io, 1, 4, 4, 0), 1);
    XZelVideoInputSelect(dpy, w, gc(), 1, 4, 4, 0);
    zel_signal *sig = XZelQueryVideo(dpy, w, gc());
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(sig->sync_ok, 1u);
    EXPECT_EQ(sig->w, 384u);
    EXPECT_EQ(sig->interlaced, 1u);  // the instance
    free(sig);
    XZelVideoStill(dpy, w, gc(), 0, 12, 0, 0, 200, 100);
    // at(0) throws if no image came back, which fails the test instead of reading past an empty
    // vector.
    uint32_t px = pixels(w, 100, 50, 1, 1).at(0);
    // The source is 0, 200, 0; the margins allow for loss in the conversion to video and back.
    EXPECT_LT((px >> 16) & 255, 30u);
    EXPECT_GT((px >> 8) & 255, 170u);
    EXPECT_EQ(status()["inputs"][0]["source"], "image");
}

}  // namespace

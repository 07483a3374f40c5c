// The board changed while programs run, with `zelboard control` and
// --script, as a user of the board sees it: liveshow's window and the
// current-signal query when a cable is pulled, a standard or a source
// changes; snapview and a client's own requests when requests fail or are
// answered late; and the refusals of what the board cannot do.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "BoardSession.h"
#include "RawClient.h"
#include "TestClips.h"
#include "XZelCompress.h"
#include "XZelVideo.h"
#include "XZelproto.h"

namespace {

using zeltest::BoardSession;
using zeltest::ClientRun;
using zeltest::waitFor;
using Clock = std::chrono::steady_clock;

const std::string kLiveshow = LIVESHOW_PATH;
constexpr int kNTSC = 2, kPAL = 4;  // the board's standard codes
const std::string kSnapview = SNAPVIEW_PATH;

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// What `zelboard control` printed and its exit status.
struct ControlRun {
    int status = -1;
    std::string out, err;
};

ControlRun control(const std::string &display, const std::vector<std::string> &words) {
    std::vector<std::string> argv = {zeltest::zelboardPath(), "control", display};
    argv.insert(argv.end(), words.begin(), words.end());
    zeltest::ChildProcess child;
    int outFd = -1, errFd = -1;
    ControlRun run;
    if (!child.start(argv, {}, &outFd, -1, &errFd)) return run;
    std::string line;
    while (zeltest::readLine(outFd, line, 30000)) run.out += line + "\n";
    while (zeltest::readLine(errFd, line, 30000)) run.err += line + "\n";
    close(outFd);
    close(errFd);
    run.status = child.wait();
    return run;
}

// A client of the board with a window to ask about, its X errors kept.
class Client {
public:
    explicit Client(const std::string &display) : dpy(XOpenDisplay(display.c_str())) {
        if (!dpy) return;
        window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 64, 48, 0, 0, 0);
        gc = DefaultGC(dpy, DefaultScreen(dpy));
        XSync(dpy, False);
    }
    ~Client() {
        if (dpy) XCloseDisplay(dpy);
    }
    // sync_ok of the current-signal query on input 0 with that standard.
    int sync(int standard = kNTSC) {
        XZelVideoInputSelect(dpy, window, gc, 1, standard, 2, 0);
        zel_signal *signal = XZelQueryVideo(dpy, window, gc);
        if (!signal) return -1;
        int ok = int(signal->sync_ok);
        free(signal);
        return ok;
    }
    Display *dpy;
    Window window = 0;
    GC gc = nullptr;
};

bool allBlack(const std::vector<uint32_t> &p) {
    for (uint32_t v : p)
        if (v & 0xffffff) return false;
    return !p.empty();
}

// Share of the pixels whose red, green and blue are equal: the zone plate
// is grey all over, the colour bars mostly are not.
double greyShare(const std::vector<uint32_t> &p) {
    size_t grey = 0;
    for (uint32_t v : p) grey += ((v >> 16) & 255) == ((v >> 8) & 255) && ((v >> 8) & 255) == (v & 255);
    return p.empty() ? 0 : double(grey) / double(p.size());
}

// The lines of the board's request log that have `text`.
std::string linesOf(const BoardSession &board, const std::string &text) {
    std::ifstream log(board.dir() + "/requests.log");
    std::string out;
    for (std::string line; std::getline(log, line);)
        if (line.find(text) != std::string::npos) out += line.substr(0, 160) + "\n";
    return out;
}

Window liveshowWindow(BoardSession &board) {
    Window shell = board.waitForTopLevel("XVideoIn");
    return shell ? zeltest::firstChild(board.upstream(), shell) : 0;
}

// liveshow on the board, painting: its video window, 0 when it is not up.
Window paintingLiveshow(BoardSession &board, ClientRun &run) {
    Window w = liveshowWindow(board);
    EXPECT_NE(w, 0u) << run.output();
    return w && board.waitForFrames(2) >= 2 ? w : 0;
}

TEST(BoardControl, APulledCableIsNoSignalAndBlackWindowsUntilItIsBack) {
    BoardSession board;
    ASSERT_TRUE(board.ok());
    ClientRun run = board.start({kLiveshow});
    Window w = paintingLiveshow(board, run);
    ASSERT_NE(w, 0u);
    ASSERT_FALSE(allBlack(board.capture(w)));
    Client client(board.display());
    ASSERT_NE(client.dpy, nullptr);
    ASSERT_EQ(client.sync(), 1);

    auto pulled = Clock::now();
    ControlRun out = control(board.display(), {"input0", "cable", "out"});
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, "input0: cable out, source bars, standard ntsc, format composite, loop on\n");
    // The first query once the command has answered finds no signal.
    EXPECT_EQ(client.sync(), 0);
    const double syncGoneMs = msSince(pulled);
    auto commandDone = Clock::now();
    ASSERT_TRUE(waitFor([&] { return allBlack(board.capture(w)); }, 2000, 5))
        << "the live window still shows a picture";
    // How soon is a figure of the machine (a sanitizer build starts the
    // command far more slowly), printed rather than tested.
    std::printf("sync 0 %.1f ms after the command began; window black %.1f ms after it ended\n",
                syncGoneMs, msSince(commandDone));
    nlohmann::json input = board.status()["inputs"][0];
    EXPECT_EQ(input["cable"], "out");
    EXPECT_EQ(input["sync"], false);

    out = control(board.display(), {"input0", "cable", "in"});
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(client.sync(), 1);
    EXPECT_TRUE(waitFor([&] { return !allBlack(board.capture(w)); }, 2000, 5))
        << "the picture does not come back";
    EXPECT_TRUE(run.running()) << run.output();
    // The commands are in the request log, with what they left in force.
    int logged = 0;
    std::ifstream log(board.dir() + "/requests.log");
    for (std::string line; std::getline(log, line);)
        logged += line.find("Control command=\"input0 cable") != std::string::npos;
    EXPECT_EQ(logged, 2);
}

TEST(BoardControl, AnInputSwitchedToPalSyncsOnPalOnlyAndLiveshowFindsIt) {
    BoardSession board;
    ASSERT_TRUE(board.ok());
    ControlRun out = control(board.display(), {"input0", "standard", "pal"});
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_NE(out.out.find("standard pal"), std::string::npos) << out.out;
    Client client(board.display());
    ASSERT_NE(client.dpy, nullptr);
    EXPECT_EQ(client.sync(kNTSC), 0);
    EXPECT_EQ(client.sync(kPAL), 1);

    // liveshow asks for NTSC; its search finds PAL and sizes the window
    // to its 768 x 576 visible picture.
    ClientRun run = board.start({kLiveshow});
    Window w = liveshowWindow(board);
    ASSERT_NE(w, 0u) << run.output();
    XWindowAttributes a{};
    EXPECT_TRUE(waitFor([&] {
        XGetWindowAttributes(board.upstream(), w, &a);
        return a.width == 768 && a.height == 576;
    })) << a.width << "x" << a.height;
    ASSERT_GE(board.waitForFrames(2), 2u);
    EXPECT_TRUE(waitFor([&] {
        const nlohmann::json status = board.status();
        for (const nlohmann::json &window : status["windows"])
            if (window.value("live", false) && window["input"].value("standard", 0) == kPAL)
                return true;
        return false;
    })) << board.status()["windows"].dump();
    EXPECT_FALSE(allBlack(board.capture(w)));
}

TEST(BoardControl, ANewSourceShowsInTheRunningWindowAndAClipStartsAtItsFirstPicture) {
    char tmpl[] = "/tmp/zel-control-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string clipPath = std::string(tmpl) + "/clip.mp4", error;
    zeltest::ClipRecipe recipe;
    recipe.seconds = 8;
    ASSERT_TRUE(zeltest::makeClip(clipPath, recipe, &error)) << error;

    BoardSession board;
    ASSERT_TRUE(board.ok());
    ClientRun run = board.start({kLiveshow});
    Window w = paintingLiveshow(board, run);
    ASSERT_NE(w, 0u);
    ASSERT_LT(greyShare(board.capture(w)), 0.5) << "the bars are not what it shows";

    ControlRun out = control(board.display(), {"input0", "source", "zoneplate"});
    ASSERT_EQ(out.status, 0) << out.err;
    auto switched = Clock::now();
    EXPECT_TRUE(waitFor([&] { return greyShare(board.capture(w)) > 0.99; }, 2000, 5))
        << "the window does not show the zone plate";
    std::printf("zone plate in the window %.1f ms after the command\n", msSince(switched));

    // Some seconds into the board's life, the clip still starts at 0.
    out = control(board.display(), {"input0", "source", clipPath});
    ASSERT_EQ(out.status, 0) << out.err;
    int first = -1;
    ASSERT_TRUE(waitFor([&] {
        int width = 0, height = 0;
        std::vector<uint32_t> pixels = board.capture(w, &width, &height);
        first = zeltest::clipFrameNumber(
            [&](int x, int y) { return int((pixels[size_t(y) * width + x] >> 16) & 255); }, width,
            height);
        return first >= 0 && first < 200;  // 8 s at 25 a second
    }, 3000, 5)) << "the window does not show the clip";
    EXPECT_LE(first, 3) << "the clip did not start at its first picture";
    std::printf("first picture of the clip seen: %d\n", first);
    EXPECT_EQ(board.status()["inputs"][0]["source"], "video");
    std::system(("rm -rf '" + std::string(tmpl) + "'").c_str());
}

TEST(BoardControl, AFailedCompressedGetIsTheBoardsErrorOnceAndSnapviewCarriesOn) {
    BoardSession board;
    ASSERT_TRUE(board.ok());
    ControlRun out = control(board.display(), {"fail", "compress", "BadAlloc", "1"});
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, "fails: compress BadAlloc 1; delays: none\n");
    EXPECT_EQ(board.status()["fails"][0]["count"], 1);

    // The error as it is on the wire: code, sequence number and opcodes.
    proxytest::RawClient raw;
    ASSERT_TRUE(raw.open(board.display(), false));
    bool present = false;
    const uint8_t major = raw.queryExtension("ZelmoraVideo", 1, &present);
    ASSERT_TRUE(present);
    proxytest::RequestBytes get(false, major, X_ZelGetCImage);
    get.u32(raw.root()).u32(0);
    while (get.finish().size() < sz_xZelImageReq) get.u32(0);
    ASSERT_TRUE(raw.send(get.finish()));
    std::vector<uint8_t> packet;
    ASSERT_TRUE(raw.readFor(2, packet));
    EXPECT_EQ(packet[0], 0) << "not an error";
    EXPECT_EQ(packet[1], BadAlloc);
    EXPECT_EQ(raw.get16(packet, 2), 2);
    EXPECT_EQ(raw.get16(packet, 8), X_ZelGetCImage);
    EXPECT_EQ(packet[10], major);

    // The next one, of another client, succeeds.
    Client client(board.display());
    ASSERT_NE(client.dpy, nullptr);
    XMapWindow(client.dpy, client.window);
    XSync(client.dpy, False);
    XZelCImage *image = XZelGetCImage(client.dpy, client.window, client.gc, 0, 0, 64, 48, 64, 48);
    EXPECT_NE(image, nullptr) << "the fail outlived its count";
    if (image) XZelDestroyCImage(image);
    EXPECT_TRUE(board.status()["fails"].empty());

    // snapview's compression fails: XZelGetCImage gives the JPEG widget
    // no image (Xlib leaves a BadAlloc of a request with a reply to the
    // caller), its copy stays black and the program stays up.
    out = control(board.display(), {"fail", "compress", "BadAlloc"});
    ASSERT_EQ(out.status, 0) << out.err;
    ClientRun run = board.start({kSnapview, "-xrm", "*jpegShell.geometry: +0+500", "0x12"});
    ASSERT_TRUE(waitFor([&] {
        std::string gets = linesOf(board, "GetCImage");
        size_t failed = 0;
        for (size_t at = 0; (at = gets.find("error=BadAlloc", at)) != std::string::npos; ++at)
            ++failed;
        return failed == 2;  // the raw client's and snapview's
    })) << run.output() << linesOf(board, "GetCImage");
    usleep(500000);
    EXPECT_EQ(linesOf(board, "PutCImage "), "") << "a picture from a failed compression";
    EXPECT_TRUE(run.running()) << run.output();
    std::printf("snapview after its failed get: running, nothing put in its copy; its gets:\n%s",
                linesOf(board, "GetCImage").c_str());
}

TEST(BoardControl, ADelayedQueryHoldsOnlyItsClient) {
    BoardSession board;
    ASSERT_TRUE(board.ok());
    XInitThreads();
    Client slow(board.display()), other(board.display());
    ASSERT_TRUE(slow.dpy && other.dpy);
    ASSERT_EQ(slow.sync(), 1);
    ControlRun out = control(board.display(), {"delay", "query", "500"});
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, "fails: none; delays: query 500 ms\n");

    double queryMs = 0;
    std::thread asking([&] {
        auto t = Clock::now();
        zel_signal *signal = XZelQueryVideo(slow.dpy, slow.window, slow.gc);
        queryMs = msSince(t);
        free(signal);
    });
    // The other client's round trips meanwhile (a core one and a board
    // request of another kind).
    std::vector<double> trips;
    auto start = Clock::now();
    while (msSince(start) < 400) {
        auto t = Clock::now();
        XSync(other.dpy, False);
        trips.push_back(msSince(t));
        t = Clock::now();
        XZelQueryConfig(other.dpy, other.window, other.gc);
        trips.push_back(msSince(t));
    }
    asking.join();
    std::sort(trips.begin(), trips.end());
    std::printf("delayed query: %.1f ms; %zu round trips of another client: median %.2f ms, "
                "max %.2f ms\n",
                queryMs, trips.size(), trips[trips.size() / 2], trips.back());
    // Held for the delay, then answered; how close to 500 ms and how fast
    // the other client's trips are is the machine's, printed above.
    EXPECT_GE(queryMs, 495);
    EXPECT_LT(queryMs, 2000) << "held far longer than the delay";
    // The other client was served all along: hundreds of round trips on
    // an idle machine, and many more than a held client could make.
    EXPECT_GT(trips.size(), 40u);

    out = control(board.display(), {"delay", "query", "0"});
    ASSERT_EQ(out.status, 0) << out.err;
    auto t = Clock::now();
    EXPECT_EQ(slow.sync(), 1);
    EXPECT_LT(msSince(t), 450) << "the query is still delayed";
}

TEST(BoardControl, AScriptPullsAndPlugsTheCableOnTime) {
    char tmpl[] = "/tmp/zel-script-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string script = std::string(tmpl) + "/cable.txt";
    std::ofstream(script) << "# a pulled cable\n1 input0 cable out\n\n2 input0 cable in  # back\n";
    zeltest::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    // The board starts after this, and its script's times count from then.
    auto started = Clock::now();
    zeltest::Board board(xvfb.display(), {"--script", script});
    ASSERT_TRUE(board.ok());
    Client client(board.display());
    ASSERT_NE(client.dpy, nullptr);
    std::vector<int> seen;
    for (double at : {0.5, 1.5, 2.5}) {
        auto when = started + std::chrono::milliseconds(int(at * 1000));
        ASSERT_LT(Clock::now(), when) << "the board took too long to start";
        std::this_thread::sleep_until(when);
        seen.push_back(client.sync());
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 0, 1}));
    std::system(("rm -rf '" + std::string(tmpl) + "'").c_str());
}

TEST(BoardControl, WhatTheBoardCannotDoIsRefusedAndChangesNothing) {
    BoardSession board;
    ASSERT_TRUE(board.ok());
    const nlohmann::json before = board.status()["inputs"];
    const struct {
        std::vector<std::string> words;
        const char *says;
    } refused[] = {
        {{"input2", "cable", "out"}, "unknown input input2"},
        {{"input0", "colour", "red"}, "unknown setting colour"},
        {{"input0", "cable", "sideways"}, "cable takes in or out"},
        {{"input0", "standard", "9"}, "input0 has no signal of standard 9"},
        {{"input0", "cable", "out", "standard", "9"}, "input0 has no signal of standard 9"},
        {{"input0", "cable", "out", "source", "/nonexistent/clip.mp4"},
         "source \"/nonexistent/clip.mp4\""},
        {{"fail", "jpeg", "BadAlloc"}, "unknown kind jpeg"},
        {{"fail", "compress", "BadSomething"}, "unknown error BadSomething"},
        {{"fail", "compress", "BadAlloc", "0"}, "COUNT"},
        {{"delay", "query", "soon"}, "MILLISECONDS"},
        {{"clear", "all"}, "clear takes nothing"},
    };
    for (const auto &r : refused) {
        ControlRun out = control(board.display(), r.words);
        std::string words;
        for (const std::string &w : r.words) words += w + " ";
        EXPECT_NE(out.status, 0) << words;
        EXPECT_EQ(out.out, "") << words;
        EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << words << out.err;
        EXPECT_NE(out.err.find(r.says), std::string::npos) << words << out.err;
    }
    nlohmann::json after = board.status();
    EXPECT_EQ(after["inputs"], before);
    EXPECT_TRUE(after["fails"].empty());
    EXPECT_TRUE(after["delays"].empty());

    // A script line that does not parse: no board, and the line named.
    char tmpl[] = "/tmp/zel-script-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string script = std::string(tmpl) + "/bad.txt";
    std::ofstream(script) << "1 input0 cable out\n# fine so far\nsoon input0 cable in\n";
    zeltest::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    zeltest::ChildProcess proc;
    int fd = -1;
    ASSERT_TRUE(proc.start({zeltest::zelboardPath(), "--upstream", xvfb.display(), "--script",
                            script},
                           {}, &fd, 2));
    std::string err, line;
    while (zeltest::readLine(fd, line, 20000)) err += line + "\n";
    close(fd);
    EXPECT_NE(proc.wait(), 0) << "the board started with a broken script";
    EXPECT_NE(err.find(script + " line 3: \"soon\" is not a time in seconds"), std::string::npos)
        << err;
    std::system(("rm -rf '" + std::string(tmpl) + "'").c_str());
}

}  // namespace

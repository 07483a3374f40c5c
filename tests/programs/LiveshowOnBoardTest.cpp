// liveshow on the board emulator, judged by what a user sees (the window's
// pixels, read from the Xvfb behind the board) and by what the board
// received (its request log and status).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "BoardSession.h"
#include "XZelVideo.h"
#include "XZelproto.h"

namespace {

using zeltest::BoardSession;
using zeltest::ClientRun;
using zeltest::LoggedRequest;

const std::string kLiveshow = LIVESHOW_PATH;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

using zeltest::waitFor;

// The widget's window (the shell's only child) once liveshow is up.
Window videoWindow(BoardSession &board) {
    Window shell = board.waitForTopLevel("XVideoIn");
    return shell ? zeltest::firstChild(board.upstream(), shell) : 0;
}

// Input selections as (channel, standard, format) in the order sent.
std::vector<std::vector<int>> selections(const BoardSession &board) {
    std::vector<std::vector<int>> out;
    for (const LoggedRequest &r : board.logOf(X_ZelVideoInputSelect))
        out.push_back({r.field16(12), r.field16(14), r.field16(16)});
    return out;
}

size_t distinctColours(const std::vector<uint32_t> &pixels) {
    return std::set<uint32_t>(pixels.begin(), pixels.end()).size();
}

// A still picture for an input: a horizontal red ramp, a vertical green
// ramp and a blue checkerboard, as 0xRRGGBB pixels and as a PPM file.
std::vector<uint32_t> testPicture(int width, int height) {
    std::vector<uint32_t> out;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            uint32_t r = uint32_t(x * 255 / (width - 1));
            uint32_t g = uint32_t(y * 255 / (height - 1));
            uint32_t b = ((x / 40 + y / 40) % 2) ? 160 : 40;
            out.push_back(r << 16 | g << 8 | b);
        }
    return out;
}

std::string writePicture(const std::string &dir, int width, int height) {
    std::string path = dir + "/picture.ppm";
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (uint32_t p : testPicture(width, height)) {
        char rgb[3] = {char(p >> 16), char(p >> 8), char(p)};
        out.write(rgb, 3);
    }
    return path;
}

// Mean absolute difference per colour component of two pictures.
double meanDifference(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b) {
    if (a.size() != b.size() || a.empty())
        return 255;
    double sum = 0;
    for (size_t i = 0; i < a.size(); i++)
        for (int shift : {0, 8, 16})
            sum += std::abs(int((a[i] >> shift) & 255) - int((b[i] >> shift) & 255));
    return sum / (3.0 * double(a.size()));
}

TEST(LiveshowOnBoard, DefaultShowsMovingVideoOfInput0Squeezed) {
    BoardSession board;
    ASSERT_TRUE(board.ok());
    ClientRun run = board.start({kLiveshow});
    Window w = videoWindow(board);
    ASSERT_NE(w, 0u) << run.output();
    ASSERT_GE(board.waitForFrames(2), 2u);

    int width = 0, height = 0;
    auto first = board.capture(w, &width, &height);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    EXPECT_TRUE(waitFor([&] { return board.capture(w) != first; }))
        << "the picture does not move";
    EXPECT_GT(distinctColours(first), 8u) << "not a pattern";

    // Input 0 (channel 1) with the NTSC composite defaults, found without
    // any automatic search; one squeeze-live request for the visible
    // picture (frame lines 45 on) into the whole window.
    auto selected = selections(board);
    ASSERT_FALSE(selected.empty());
    for (const auto &s : selected)
        EXPECT_EQ(s, (std::vector<int>{1, 2, 2}));
    auto squeezes = board.logOf(X_ZelVideoSqueezeLive);
    ASSERT_EQ(squeezes.size(), 1u);
    EXPECT_EQ(squeezes[0].args(), (std::vector<int>{0, 45, 640, 480, 0, 0, 640, 480}));
    EXPECT_TRUE(board.logOf(X_ZelVideoLive).empty());
    EXPECT_TRUE(run.running()) << run.output();
}

TEST(LiveshowOnBoard, Channel2FindsThePalYcSourceByAutomaticSearch) {
    char dir[] = "/tmp/zel-picture-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    BoardSession board({"--input1", writePicture(dir, 768, 576)});
    ASSERT_TRUE(board.ok());
    ClientRun run = board.start({kLiveshow, "-channel", "2"});
    Window w = videoWindow(board);
    ASSERT_NE(w, 0u) << run.output();
    ASSERT_GE(board.waitForFrames(1), 1u);

    // NTSC composite is listed, so it is tried first with the settling
    // wait; then every signal (NTSC, PAL) with every format (2..5) until
    // PAL YC syncs; realisation selects what was found.
    std::vector<std::vector<int>> expected = {
        {2, 2, 2},                                  // the configuration match
        {2, 2, 2}, {2, 2, 3}, {2, 2, 4}, {2, 2, 5}, // NTSC, every format
        {2, 4, 2}, {2, 4, 3},                       // PAL until YC syncs
        {2, 4, 3},                                  // Realize
    };
    EXPECT_EQ(selections(board), expected);

    int width = 0, height = 0;
    auto pixels = board.capture(w, &width, &height);
    EXPECT_EQ(width, 768);
    EXPECT_EQ(height, 576);
    EXPECT_LT(meanDifference(pixels, testPicture(768, 576)), 3.0) << "not input 1's picture";
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    auto squeezes = board.logOf(X_ZelVideoSqueezeLive);
    ASSERT_EQ(squeezes.size(), 1u);
    EXPECT_EQ(squeezes[0].args(), (std::vector<int>{0, 49, 768, 576, 0, 0, 768, 576}));
}

TEST(LiveshowOnBoard, ShowsThePictureOfInput0) {
    char dir[] = "/tmp/zel-picture-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    BoardSession board({"--input0", writePicture(dir, 640, 480)});
    ASSERT_TRUE(board.ok());
    ClientRun run = board.start({kLiveshow});
    Window w = videoWindow(board);
    ASSERT_NE(w, 0u) << run.output();
    ASSERT_GE(board.waitForFrames(2), 2u);
    EXPECT_LT(meanDifference(board.capture(w), testPicture(640, 480)), 3.0);
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

TEST(LiveshowOnBoard, Channel0DrawsNothing) {
    BoardSession board;
    ASSERT_TRUE(board.ok());
    ClientRun run = board.start({kLiveshow, "-channel", "0"});
    Window w = videoWindow(board);
    ASSERT_NE(w, 0u) << run.output();
    sleepMs(500);

    for (int minor : {X_ZelVideoLive, X_ZelVideoSqueezeLive, X_ZelVideoStill,
                      X_ZelVideoSqueezeStill})
        EXPECT_TRUE(board.logOf(minor).empty()) << "minor " << minor;
    EXPECT_EQ(zeltest::framesPainted(board.status()), 0u);
    auto pixels = board.capture(w);
    EXPECT_EQ(distinctColours(pixels), 1u);
    EXPECT_TRUE(run.running()) << run.output();
}

TEST(LiveshowOnBoard, FrozenFrameComesBackFromTheClientCopy) {
    BoardSession board;
    ASSERT_TRUE(board.ok());
    ClientRun run = board.start({kLiveshow, "-live", "False"});
    Window w = videoWindow(board);
    ASSERT_NE(w, 0u) << run.output();
    ASSERT_GE(board.waitForFrames(1), 1u);
    sleepMs(200);
    auto frozen = board.capture(w);
    EXPECT_GT(distinctColours(frozen), 8u);
    sleepMs(300);
    EXPECT_EQ(board.capture(w), frozen) << "a still frame moved";
    size_t requestsBefore = board.log().size();

    // Cover the window with another one and take it away again: the
    // exposure is repainted from the copy the client holds.
    Display *up = board.upstream();
    XSetWindowAttributes attrs;
    attrs.override_redirect = True;
    attrs.background_pixel = WhitePixel(up, DefaultScreen(up));
    Window cover = XCreateWindow(up, DefaultRootWindow(up), 0, 0, 1280, 1024, 0,
                                 CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(up, cover);
    XSync(up, False);
    sleepMs(200);
    XDestroyWindow(up, cover);
    XSync(up, False);
    sleepMs(500);

    EXPECT_EQ(board.capture(w), frozen);
    EXPECT_EQ(board.log().size(), requestsBefore) << "the board was asked again";
    EXPECT_EQ(board.logOf(X_ZelVideoSqueezeStill).size(), 1u);
}

TEST(LiveshowOnBoard, OutOfRangeBrightnessWarnsAndKeepsTheBoardValue) {
    BoardSession board;
    ASSERT_TRUE(board.ok());
    // Give the board a brightness of its own, unlike the widget's default.
    Display *dpy = XOpenDisplay(board.display().c_str());
    ASSERT_NE(dpy, nullptr);
    XZelVideoValueLoad(dpy, DefaultRootWindow(dpy), DefaultGC(dpy, DefaultScreen(dpy)),
                       128, 128, 128, 77);
    XSync(dpy, False);
    XCloseDisplay(dpy);

    ClientRun run = board.start({kLiveshow, "-brightness", "300"});
    ASSERT_NE(videoWindow(board), 0u) << run.output();
    // Realisation's value load follows the test's own one.
    ASSERT_TRUE(waitFor([&] { return board.logOf(X_ZelVideoValueLoad).size() >= 2; }))
        << run.output();

    EXPECT_NE(run.output().find("XVideoIn Widget: brightness must be between       \t"
                                "      0 and 255.  Using currently-stored NVRAM value."),
              std::string::npos)
        << run.output();
    // After the test's own load, the value load of realisation carries the
    // board's brightness with the other defaults.
    auto loads = board.logOf(X_ZelVideoValueLoad);
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[1].field16(14), 128);  // sat
    EXPECT_EQ(loads[1].field16(16), 128);  // cont
    EXPECT_EQ(loads[1].field16(18), 128);  // hue
    EXPECT_EQ(loads[1].field16(20), 77);   // brit
    EXPECT_EQ(board.status()["colour"]["brightness"], 77);
}

struct GeometryCase {
    std::vector<std::string> options;
    int liveMinor;                 // the request each exposure sends
    std::vector<int> args;         // its eight fields
    int width, height;             // the window
};

class LiveshowGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(LiveshowGeometry, SendsTheRequestForItsOptions) {
    const GeometryCase &c = GetParam();
    BoardSession board;
    ASSERT_TRUE(board.ok());
    std::vector<std::string> argv = {kLiveshow};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    ClientRun run = board.start(argv);
    Window w = videoWindow(board);
    ASSERT_NE(w, 0u) << run.output();
    ASSERT_GE(board.waitForFrames(1), 1u);

    int width = 0, height = 0;
    board.capture(w, &width, &height);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    auto requests = board.logOf(c.liveMinor);
    ASSERT_EQ(requests.size(), 1u);
    std::vector<int> fields = requests[0].args();
    if (c.liveMinor == X_ZelVideoLive)  // vw and vh are not sent
        fields[2] = fields[3] = 0;
    EXPECT_EQ(fields, c.args);
}

INSTANTIATE_TEST_SUITE_P(
    Options, LiveshowGeometry,
    ::testing::Values(
        // 1:1 copies: live requests, never squeeze.
        GeometryCase{{"-cropped", "True"}, X_ZelVideoLive,
                     {0, 45, 0, 0, 0, 0, 640, 480}, 640, 480},
        // The whole frame, blanking interval included, from line 0.
        GeometryCase{{"-showBlankInterval", "True", "-normalAspectRatio", "False"},
                     X_ZelVideoSqueezeLive, {0, 0, 640, 525, 0, 0, 640, 525}, 640, 525}),
    [](const auto &info) { return info.index == 0 ? "cropped" : "wholeFrame"; });

TEST(LiveshowWithoutBoard, PlainServerReportsBadRequestAndDoesNotCrash) {
    zeltest::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    char dir[] = "/tmp/zel-plain-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ClientRun run({kLiveshow}, xvfb.display(), std::string(dir) + "/out");
    int status = run.wait();
    std::string out = run.output();
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    // Xlib's default handler prints the error and exits with status 1;
    // a crash would end the process by a signal (status -1 here).
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("BadRequest"), std::string::npos) << out;
}

}  // namespace

// feedshow on the board emulator, judged by what a user of the video output
// gets: the board's YUV4MPEG2 file read back and compared with the picture
// on the screen, and the requests the board received.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <X11/Intrinsic.h>
#include <X11/Shell.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "BoardSession.h"
#include "XVideoOut.h"
#include "XZelproto.h"

namespace {

using zeltest::BoardSession;
using zeltest::ClientRun;
using zeltest::LoggedRequest;
using zeltest::waitFor;

const std::string kFeedshow = FEEDSHOW_PATH;

// The whole file in one read: the stream grows by megabytes a second, and
// a byte-wise copy of it is too slow in an unoptimised build.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::string data(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<size_t>(in.gcount()));
    return data;
}

// The luma planes of the whole frames of a YUV4MPEG2 stream.
struct Stream {
    std::string header;
    int width = 0, height = 0;
    std::vector<std::string> luma;
};

Stream parseStream(const std::string &data) {
    Stream s;
    size_t end = data.find('\n');
    if (end == std::string::npos)
        return s;
    s.header = data.substr(0, end);
    std::istringstream words(s.header);
    std::string word;
    while (words >> word) {
        if (word[0] == 'W')
            s.width = std::stoi(word.substr(1));
        if (word[0] == 'H')
            s.height = std::stoi(word.substr(1));
    }
    size_t lumaSize = size_t(s.width) * s.height, frame = 6 + lumaSize * 3 / 2;
    for (size_t at = end + 1; at + frame <= data.size(); at += frame) {
        EXPECT_EQ(data.compare(at, 6, "FRAME\n"), 0) << "at byte " << at;
        s.luma.push_back(data.substr(at + 6, lumaSize));
    }
    return s;
}

// BT.601 studio-range luma of 0xRRGGBB.
double lumaOf(uint32_t rgb) {
    return 16 + (65.481 * (rgb >> 16 & 255) + 128.553 * (rgb >> 8 & 255) +
                 24.966 * (rgb & 255)) / 255.0;
}

// A horizontal red ramp, a vertical green ramp and blue squares.
uint32_t pictureAt(int x, int y) {
    uint32_t r = uint32_t(x * 255 / 319), g = uint32_t(y * 255 / 239);
    uint32_t b = ((x / 40 + y / 40) % 2) ? 160 : 40;
    return r << 16 | g << 8 | b;
}

// The picture's luma scaled 2:1 with linear interpolation between pixel
// centres, as any decent scaler would.
double expectedLuma(int x, int y) {
    double sx = std::max(0.0, std::min(319.0, (x + 0.5) / 2 - 0.5));
    double sy = std::max(0.0, std::min(239.0, (y + 0.5) / 2 - 0.5));
    int x0 = int(sx), y0 = int(sy), x1 = std::min(x0 + 1, 319), y1 = std::min(y0 + 1, 239);
    double fx = sx - x0, fy = sy - y0;
    return (1 - fy) * ((1 - fx) * lumaOf(pictureAt(x0, y0)) + fx * lumaOf(pictureAt(x1, y0))) +
           fy * ((1 - fx) * lumaOf(pictureAt(x0, y1)) + fx * lumaOf(pictureAt(x1, y1)));
}

// PSNR of the frame's rows [top, top + 480) against the scaled picture.
double psnr(const std::string &luma, int width, int top) {
    double sum = 0;
    for (int y = 0; y < 480; y++)
        for (int x = 0; x < 640; x++) {
            double d = uint8_t(luma[size_t(y + top) * width + x]) - expectedLuma(x, y);
            sum += d * d;
        }
    double mse = sum / (640.0 * 480.0);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// A window over the top-left 320 x 240 of the screen, above everything.
class Picture {
public:
    explicit Picture(Display *dpy) : dpy_(dpy) {
        XSetWindowAttributes a;
        a.override_redirect = True;
        window_ = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 320, 240, 0,
                                CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect, &a);
        XMapRaised(dpy, window_);
        XSync(dpy, False);
    }
    ~Picture() {
        XDestroyWindow(dpy_, window_);
        XSync(dpy_, False);
    }
    void showRamps() {
        XImage *image = XGetImage(dpy_, window_, 0, 0, 320, 240, AllPlanes, ZPixmap);
        for (int y = 0; y < 240; y++)
            for (int x = 0; x < 320; x++)
                XPutPixel(image, x, y, pictureAt(x, y));
        XPutImage(dpy_, window_, DefaultGC(dpy_, 0), image, 0, 0, 0, 0, 320, 240);
        XDestroyImage(image);
        XSync(dpy_, False);
    }
    void fill(uint32_t rgb) {
        XSetForeground(dpy_, DefaultGC(dpy_, 0), rgb);
        XFillRectangle(dpy_, window_, DefaultGC(dpy_, 0), 0, 0, 320, 240);
        XSync(dpy_, False);
    }

private:
    Display *dpy_;
    Window window_;
};

// A board writing its output to a file, with feedshow on it.
class FeedshowOnBoard : public ::testing::Test {
protected:
    void startBoard() {
        out = "/tmp/feedshow-" + std::to_string(getpid()) + ".y4m";
        board = std::make_unique<BoardSession>(std::vector<std::string>{"--output", out});
        ASSERT_TRUE(board->ok());
    }
    void TearDown() override {
        if (run)
            run->stop();
        board.reset();
        std::remove(out.c_str());
    }
    void startFeedshow(const std::vector<std::string> &options = {}) {
        std::vector<std::string> argv = {kFeedshow};
        argv.insert(argv.end(), options.begin(), options.end());
        run = std::make_unique<ClientRun>(board->start(argv));
        ASSERT_NE(board->waitForTopLevel("XVideoOut"), 0u) << run->output();
    }
    // Waits until the board has logged a request of this minor opcode.
    LoggedRequest waitForRequest(int minor) {
        LoggedRequest found;
        EXPECT_TRUE(waitFor([&] {
            auto all = board->logOf(minor);
            if (all.empty())
                return false;
            found = all.back();
            return true;
        })) << "minor " << minor;
        return found;
    }
    // The last whole frame of the stream once `more` frames beyond the
    // `after` already there have been written.
    std::string frameAfter(size_t after, size_t more, Stream *stream) {
        EXPECT_TRUE(waitFor([&] {
            *stream = parseStream(readFile(out));
            return stream->luma.size() >= after + more;
        }, 15000));
        return stream->luma.empty() ? std::string() : stream->luma.back();
    }

    std::string out;
    std::unique_ptr<BoardSession> board;
    std::unique_ptr<ClientRun> run;
};

TEST_F(FeedshowOnBoard, OutputShowsTheTopLeftOfTheScreenBelowTheBlanking) {
    startBoard();
    startFeedshow();
    Picture picture(board->upstream());
    picture.showRamps();
    uint64_t painted = board->status()["output"]["framesSent"].get<uint64_t>();

    // The request the widget sent: the region, and the visible frame
    // under the 45 blanking lines of NTSC.
    LoggedRequest scaled = waitForRequest(X_ZelVideoScaleOutput);
    EXPECT_EQ(scaled.args(), (std::vector<int>{0, 0, 320, 240, 0, 45, 640, 480}));

    Stream stream;
    std::string frame = frameAfter(size_t(painted), 3, &stream);
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(stream.header, "YUV4MPEG2 W640 H526 F30000:1001 Ip A1:1 C420jpeg "
                             "XCOLORRANGE=LIMITED");
    EXPECT_GE(psnr(frame, stream.width, 45), 30.0);
    // The blanking lines, and the padding line below the 525, are black.
    for (int y : {0, 44, 525})
        for (int x : {0, 320, 639})
            EXPECT_EQ(uint8_t(frame[size_t(y) * 640 + x]), 16) << x << "," << y;

    // A change of the picture shows in the frames that follow.
    picture.fill(0xffffff);
    size_t before = stream.luma.size();
    EXPECT_TRUE(waitFor([&] {
        stream = parseStream(readFile(out));
        return stream.luma.size() > before &&
               uint8_t(stream.luma.back()[size_t(45 + 240) * 640 + 320]) == 235;
    }, 15000));

    // The stream as a player reads it: no warnings, the signal's rate.
    std::string cmd = "ffmpeg -nostdin -v warning -i " + out + " -f null - 2>&1";
    FILE *ffmpeg = popen(cmd.c_str(), "r");
    ASSERT_NE(ffmpeg, nullptr);
    std::string said;
    char buf[256];
    while (fgets(buf, sizeof buf, ffmpeg))
        said += buf;
    EXPECT_EQ(pclose(ffmpeg), 0);
    EXPECT_EQ(said, "");
}

// The options as the board sees them: the region sent, the selection, and
// whether any frame comes out.
struct OptionCase {
    const char *name;
    std::vector<std::string> options;
    std::vector<int> select;  // channel, standard, format, type
    std::vector<int> scale;   // empty: none sent
    bool frames;
};

class FeedshowOptions : public FeedshowOnBoard,
                        public ::testing::WithParamInterface<OptionCase> {};

TEST_P(FeedshowOptions, ReachTheBoard) {
    const OptionCase &c = GetParam();
    startBoard();
    startFeedshow(c.options);
    LoggedRequest select = waitForRequest(X_ZelVideoOutputSelect);
    std::vector<int> selected = select.args();
    selected.resize(4);
    EXPECT_EQ(selected, c.select);
    if (!c.scale.empty()) {
        EXPECT_EQ(waitForRequest(X_ZelVideoScaleOutput).args(), c.scale);
    }
    if (c.frames) {
        Stream stream;
        EXPECT_FALSE(frameAfter(0, 2, &stream).empty());
    } else {
        // The widget is up and has said all it will: the output stays off.
        EXPECT_TRUE(waitFor([&] { return !board->log().empty(); }));
        nlohmann::json s = board->status();
        EXPECT_FALSE(s["output"]["running"].get<bool>()) << s.dump();
        EXPECT_EQ(s["output"]["framesSent"].get<int>(), 0);
        EXPECT_EQ(readFile(out), "");
    }
    EXPECT_TRUE(run->running()) << run->output();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FeedshowOptions,
    ::testing::Values(
        OptionCase{"Defaults", {}, {32, 2, 2, 4}, {0, 0, 320, 240, 0, 45, 640, 480}, true},
        OptionCase{"AspectOff", {"-normalAspectRatio", "False"}, {32, 2, 2, 4},
                   {0, 0, 320, 240, 0, 45, 640, 480}, true},
        OptionCase{"ChannelOff", {"-channel", "0"}, {0, 2, 2, 4}, {}, false},
        // Not listed: kept, format 2, 640 x 480 rectangles without blanking.
        OptionCase{"UnlistedChannel", {"-channel", "5"}, {5, 2, 2, 4},
                   {0, 0, 320, 240, 0, 0, 640, 480}, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FeedshowOnBoard, OutputStopsWhenFeedshowEnds) {
    startBoard();
    startFeedshow();
    EXPECT_TRUE(waitFor([&] { return board->status()["output"]["running"].get<bool>(); }));
    run->stop();
    EXPECT_TRUE(waitFor([&] { return !board->status()["output"]["running"].get<bool>(); }));
}

// A widget destroyed while its program goes on leaves the output off:
// stopped, and channel 0 selected.
TEST_F(FeedshowOnBoard, DestroyedWidgetLeavesTheOutputOff) {
    startBoard();
    XtToolkitInitialize();
    XtAppContext app = XtCreateApplicationContext();
    int argc = 0;
    Display *dpy = XtOpenDisplay(app, board->display().c_str(), "destroy", "Destroy", nullptr,
                                 0, &argc, nullptr);
    ASSERT_NE(dpy, nullptr);
    Widget shell = XtVaAppCreateShell("destroy", "Destroy", applicationShellWidgetClass, dpy,
                                      NULL);
    Widget video = XtVaCreateManagedWidget("videoOut", xVideoOutWidgetClass, shell, NULL);
    XtRealizeWidget(shell);
    XSync(dpy, False);
    EXPECT_TRUE(waitFor([&] { return board->status()["output"]["running"].get<bool>(); }));
    XtDestroyWidget(video);
    XSync(dpy, False);
    nlohmann::json s;
    EXPECT_TRUE(waitFor([&] {
        s = board->status();
        return !s["output"]["running"].get<bool>() && s["output"]["selected"]["channel"] == 0;
    })) << s.dump();
    XtDestroyWidget(shell);
    XtCloseDisplay(dpy);
    XtDestroyApplicationContext(app);
}

}  // namespace

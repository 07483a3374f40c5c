// Graphics and video of two inputs in one window: a plain Xlib client
// draws through tagged GCs into a window with live video on the real
// zelboard; the pixels are read from the Xvfb behind it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <xcb/xcb.h>

#include "TestServers.h"
#include "XZelVideo.h"

namespace {

using nlohmann::json;

constexpr uint32_t kRed = 0xff0000;
constexpr int kW = 320, kH = 240;

std::string scratchDir() {
    char name[] = "/tmp/board-compose-XXXXXX";
    return mkdtemp(name);
}

// A still picture for input 1: vertical stripes, blue and yellow.
std::string writeStripes(const std::string &dir) {
    std::string path = dir + "/stripes.ppm";
    std::ofstream out(path, std::ios::binary);
    const int w = 768, h = 625;
    out << "P6\n" << w << " " << h << "\n255\n";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            bool blue = (x / 16) % 2 == 0;
            unsigned char rgb[3] = {static_cast<unsigned char>(blue ? 0 : 230),
                                    static_cast<unsigned char>(blue ? 0 : 230),
                                    static_cast<unsigned char>(blue ? 230 : 0)};
            out.write(reinterpret_cast<char *>(rgb), 3);
        }
    return path;
}

class Compositing : public ::testing::Test {
protected:
    void SetUp() override {
        dir = scratchDir();
        board = std::make_unique<zeltest::Board>(
            xvfb.display(), std::vector<std::string>{"--nvram", dir + "/nvram.json", "--input0",
                                                     "zoneplate", "--input1", writeStripes(dir)});
        ASSERT_TRUE(board->ok());
        dpy = XOpenDisplay(board->display().c_str());
        up = XOpenDisplay(xvfb.display().c_str());
        ASSERT_NE(dpy, nullptr);
        ASSERT_NE(up, nullptr);
    }
    void TearDown() override {
        if (dpy) XCloseDisplay(dpy);
        if (up) XCloseDisplay(up);
    }

    Window window(int x = 0) {
        Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, 0, kW, kH, 0, 0, 0);
        XMapWindow(dpy, w);
        XSync(dpy, False);
        return w;
    }
    GC newGC(Window w, unsigned long foreground) {
        XGCValues v;
        v.foreground = foreground;
        return XCreateGC(dpy, w, GCForeground, &v);
    }
    // Live video of `channel` (1: zone plate, 2: stripes) in the window,
    // selected through `gc`.
    void live(Window w, GC gc, int channel) {
        if (channel == 1)
            XZelVideoInputSelect(dpy, w, gc, 1, 2, 2, 4);  // NTSC composite
        else
            XZelVideoInputSelect(dpy, w, gc, 2, 4, 3, 4);  // PAL YC
        XZelVideoLive(dpy, w, gc, 0, 45, 0, 0, kW, kH);
        XSync(dpy, False);
    }

    // A window at x with live video of `channel`, and the GC that started it.
    Window liveWindow(int x, int channel, GC *gc = nullptr) {
        Window w = window(x);
        GC own = newGC(w, 0);
        live(w, own, channel);
        if (gc) *gc = own;
        return w;
    }

    json status() {
        std::string out;
        EXPECT_EQ(zeltest::runCommand({zeltest::zelboardPath(), "status", board->display()},
                                      board->display(), &out), 0);
        return json::parse(out);
    }
    json windowStatus(Window w) {
        json all = status();
        for (const json &s : all["windows"])
            if (s["drawable"] == w) return s;
        return json();
    }
    uint64_t frames(Window w) {
        json s = windowStatus(w);
        return s.is_null() ? 0 : s["framesPainted"].get<uint64_t>();
    }
    // Lets more than one whole-window refresh of the board go by.
    void letFramesPass(Window w, uint64_t count = 35) {
        uint64_t start = frames(w);
        ASSERT_TRUE(zeltest::waitFor([&] { return frames(w) >= start + count; }, 20000)) << status().dump();
    }
    // 0xRRGGBB pixels of a rectangle of the window, read from the Xvfb.
    std::vector<uint32_t> pixels(Window w, int x, int y, int width, int height) {
        XImage *image = XGetImage(up, w, x, y, width, height, AllPlanes, ZPixmap);
        std::vector<uint32_t> out;
        if (!image) return out;
        for (int row = 0; row < height; ++row)
            for (int col = 0; col < width; ++col) out.push_back(XGetPixel(image, col, row) & 0xffffff);
        XDestroyImage(image);
        return out;
    }
    static size_t count(const std::vector<uint32_t> &p, uint32_t colour) {
        return static_cast<size_t>(std::count(p.begin(), p.end(), colour));
    }
    // The video in a rectangle of the window moves, and nothing red is in it.
    void expectMovingVideo(Window w, int x, int y, int width, int height) {
        auto before = pixels(w, x, y, width, height);
        letFramesPass(w, 5);
        auto after = pixels(w, x, y, width, height);
        EXPECT_NE(before, after) << "the video stood still";
        EXPECT_EQ(count(after, kRed), 0u);
    }

    zeltest::Xvfb xvfb{"1280x1024x24"};
    std::string dir;
    std::unique_ptr<zeltest::Board> board;
    Display *dpy = nullptr;
    Display *up = nullptr;
};

// A box drawn through a GC tagged 5 stays red over moving video, through
// the board's whole-window refreshes, while the video around it moves.
TEST_F(Compositing, GraphicsStayOnTopOfMovingVideo) {
    Window w = liveWindow(0, 1);
    letFramesPass(w, 3);
    GC graphics = newGC(w, kRed);
    XZelVideoTag(dpy, w, graphics, 5);
    XDrawRectangle(dpy, w, graphics, 50, 50, 64, 64);
    XFillRectangle(dpy, w, graphics, 50, 50, 64, 64);
    XSync(dpy, False);

    letFramesPass(w);
    auto box = pixels(w, 50, 50, 65, 65);
    EXPECT_EQ(count(box, kRed), box.size());
    expectMovingVideo(w, 150, 50, 100, 100);  // around the box
    box = pixels(w, 50, 50, 65, 65);
    EXPECT_EQ(count(box, kRed), box.size());
    EXPECT_EQ(windowStatus(w)["layers"], json::array({1}));
}

// Graphics go on the masks as the server draws them: a fill through clip
// rectangles (offset by the clip origin) only inside them, a copy over its
// whole destination rectangle.
TEST_F(Compositing, ClippedFillsAndCopiesKeepTheirShapeOverVideo) {
    Window w = liveWindow(0, 1);
    letFramesPass(w, 3);
    GC clipped = newGC(w, kRed);
    XZelVideoTag(dpy, w, clipped, 5);
    XRectangle box = {0, 0, 40, 30};
    XSetClipRectangles(dpy, clipped, 10, 20, &box, 1, Unsorted);
    XFillRectangle(dpy, w, clipped, 0, 0, kW, kH);
    GC plain = newGC(w, 0);
    XZelVideoTag(dpy, w, plain, 5);
    XCopyArea(dpy, w, w, plain, 10, 20, 40, 30, 200, 150);
    XSync(dpy, False);

    letFramesPass(w);
    for (int x : {10, 200}) {
        SCOPED_TRACE(x == 10 ? "the clipped fill" : "the copy");
        auto shown = pixels(w, x, x == 10 ? 20 : 150, 40, 30);
        EXPECT_EQ(count(shown, kRed), shown.size());
    }
    expectMovingVideo(w, 60, 60, 100, 80);  // outside the clip rectangle
}

// A clear in red covers the video; lines through a GC tagged 2 that last
// selected input 2 then show input 2 row by row, the rest staying red; the
// window's own GC, tagged 2 on input 1, brings input 1 back in a corner.
TEST_F(Compositing, VideoGcShowsTheInputItLastSelected) {
    Window reference = liveWindow(400, 2);
    GC own;
    Window w = liveWindow(0, 1, &own);
    XZelVideoTag(dpy, w, own, 2);
    GC second = newGC(w, 0x00ff00);
    XZelVideoInputSelect(dpy, w, second, 2, 4, 3, 4);  // the window keeps showing input 1

    GC red = newGC(w, kRed);
    XZelVideoTag(dpy, w, red, 5);
    XFillRectangle(dpy, w, red, 0, 0, kW, kH);
    XSync(dpy, False);
    letFramesPass(w, 5);
    auto all = pixels(w, 0, 0, kW, kH);
    EXPECT_EQ(count(all, kRed), all.size()) << "the red clear did not cover the video";

    XZelVideoTag(dpy, w, second, 2);
    for (int row = 0; row < kH / 2; ++row) {
        XDrawLine(dpy, w, second, 1, row, kW, row);
        XFlush(dpy);
    }
    XSync(dpy, False);
    letFramesPass(w);
    // Column 0 is outside the lines (they start at x 1).
    EXPECT_EQ(pixels(w, 1, 0, kW - 1, kH / 2), pixels(reference, 1, 0, kW - 1, kH / 2));
    auto bottom = pixels(w, 0, kH / 2, kW, kH / 2);
    EXPECT_EQ(count(bottom, kRed), bottom.size());
    EXPECT_EQ(count(pixels(w, 0, 0, 1, kH / 2), kRed), size_t(kH / 2));

    XFillRectangle(dpy, w, own, kW / 2, kH / 2, kW / 2, kH / 2);
    XSync(dpy, False);
    letFramesPass(w, 3);
    auto corner = pixels(w, kW / 2, kH / 2, kW / 2, kH / 2);
    letFramesPass(w, 3);
    auto cornerLater = pixels(w, kW / 2, kH / 2, kW / 2, kH / 2);
    EXPECT_EQ(count(corner, kRed), 0u);
    EXPECT_NE(corner, cornerLater) << "input 1 should move in the corner";
    auto left = pixels(w, 0, kH / 2, kW / 2, kH / 2);
    EXPECT_EQ(count(left, kRed), left.size());
    EXPECT_EQ(windowStatus(w)["layers"], json::array({1, 2}));
}

// The window's video restarted from input 2 (as a widget's redisplay on
// another channel does): what showed input 1 shows input 2, the graphics
// stay.
TEST_F(Compositing, RestartOnAnotherInputKeepsTheGraphics) {
    Window reference = liveWindow(400, 2);
    GC own;
    Window w = liveWindow(0, 1, &own);
    GC red = newGC(w, kRed);
    XZelVideoTag(dpy, w, red, 5);
    XFillRectangle(dpy, w, red, 0, 0, kW / 2, kH);
    XSync(dpy, False);
    live(w, own, 2);
    letFramesPass(w);
    auto left = pixels(w, 0, 0, kW / 2, kH);
    EXPECT_EQ(count(left, kRed), left.size());
    EXPECT_EQ(pixels(w, kW / 2, 0, kW / 2, kH), pixels(reference, kW / 2, 0, kW / 2, kH));
    EXPECT_EQ(windowStatus(w)["layers"], json::array({2}));
}

// Drawing that the compositing leaves alone: through GCs that are not
// tagged 2 or 5, or into a window without live video.  The video paints
// over it as before and no window is composed.
TEST_F(Compositing, UntaggedOrVideolessDrawingIsNotComposed) {
    Window w = liveWindow(0, 1);
    Window still = window(400);
    GC plain = newGC(w, kRed), other = newGC(w, kRed), graphicsElsewhere = newGC(still, kRed);
    XZelVideoTag(dpy, w, other, 3);
    XZelVideoTag(dpy, still, graphicsElsewhere, 5);
    XFillRectangle(dpy, w, plain, 0, 0, 40, 40);
    XFillRectangle(dpy, w, other, 40, 0, 40, 40);
    XFillRectangle(dpy, still, graphicsElsewhere, 0, 0, 40, 40);
    XSync(dpy, False);
    letFramesPass(w);
    EXPECT_EQ(count(pixels(w, 0, 0, 80, 40), kRed), 0u) << "the video should cover them";
    EXPECT_EQ(count(pixels(still, 0, 0, 40, 40), kRed), 40u * 40u);
    json all = status();
    for (const json &s : all["windows"]) EXPECT_FALSE(s.contains("layers")) << s.dump();
}

// Another client's CreateGC with the identifier of this client's tagged
// GC is refused by the server (the identifier is not in its range), and
// changes nothing: the graphics drawn through the GC stay over the video.
TEST_F(Compositing, AnotherClientsCreateGCOfTheSameIdentifierChangesNothing) {
    Window w = liveWindow(0, 1);
    letFramesPass(w, 3);
    GC graphics = newGC(w, kRed);
    XZelVideoTag(dpy, w, graphics, 5);
    XSync(dpy, False);

    xcb_connection_t *intruder = xcb_connect(board->display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(intruder), 0);
    auto cookie = xcb_create_gc_checked(intruder, static_cast<xcb_gcontext_t>(XGContextFromGC(graphics)),
                                        static_cast<xcb_drawable_t>(w), 0, nullptr);
    xcb_generic_error_t *error = xcb_request_check(intruder, cookie);
    ASSERT_NE(error, nullptr) << "the server took another client's identifier";
    EXPECT_EQ(error->error_code, 14) << "BadIDChoice";
    free(error);
    xcb_disconnect(intruder);

    XFillRectangle(dpy, w, graphics, 50, 50, 64, 64);
    XSync(dpy, False);
    letFramesPass(w);
    auto box = pixels(w, 50, 50, 64, 64);
    EXPECT_EQ(count(box, kRed), box.size()) << "the video painted over the graphics";
}

// Every drawing through a graphics GC into a composed window costs the
// board several requests of its own that the server does not answer.
// Far more than 65,536 of them in a row must not make it lose count of
// its own connection: the video goes on in every window and the board
// still answers its requests afterwards.
TEST_F(Compositing, AFloodOfGraphicsLeavesTheBoardAnswering) {
    Window w = liveWindow(0, 1);
    Window other = liveWindow(400, 2);
    GC graphics = newGC(w, kRed);
    XZelVideoTag(dpy, w, graphics, 5);
    // Points and rectangles in turn, so that Xlib sends each as a request
    // of its own: some 160,000 requests of the board's.
    for (int i = 0; i < 40000; ++i) {
        if (i % 2)
            XDrawPoint(dpy, w, graphics, i % kW, 10);
        else
            XFillRectangle(dpy, w, graphics, i % kW, 20, 1, 1);
        if (i % 1000 == 0) XFlush(dpy);
    }
    XSync(dpy, False);
    letFramesPass(w, 5);
    letFramesPass(other, 5);
    zel_signal *now = XZelQueryVideo(dpy, w, graphics);
    ASSERT_NE(now, nullptr) << "the board no longer answers its own requests";
    free(now);
}

}  // namespace

// Painting in process: the board paints on its own connection to an Xvfb;
// the test reads the pixels back on a client connection of its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <csignal>
#include <sys/shm.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "BoardTestSupport.h"
#include "XZelproto.h"
#include "model/Inputs.h"
#include "model/Painter.h"

namespace boardtest {
namespace {

int red(uint32_t p) { return (p >> 16) & 255; }
int green(uint32_t p) { return (p >> 8) & 255; }
int blue(uint32_t p) { return p & 255; }

class PaintingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(h.ok()) << h.error;
    }
    std::vector<uint8_t> video(uint8_t minor, uint32_t w, std::initializer_list<int16_t> args) {
        RequestBytes r(false, minor, w, h.gc());
        for (int16_t a : args) r.i16(a);
        return r.finish();
    }
    std::vector<uint8_t> select(uint32_t w, int16_t channel, int16_t standard, int16_t format) {
        RequestBytes r(false, X_ZelVideoInputSelect, w, h.gc());
        return r.i16(channel).i16(standard).i16(format).i16(4).finish();
    }
    std::vector<uint8_t> parameter(uint32_t w, const std::string &text) {
        RequestBytes r(false, X_ZelSetVideoParameterString, w, h.gc());
        return r.bytes(text + std::string(1, '\0')).finish();
    }
    // A connection to the test's server like the board's own.
    std::unique_ptr<Upstream> ownUpstream() {
        std::string error;
        auto upstream = Upstream::open(h.services(), h.upstreamDisplay(), true,
                                       h.services().upstreamMajor("MIT-SHM"), &error);
        EXPECT_TRUE(upstream) << error;
        return upstream;
    }
    // `state` for a new pixmap (nothing covers it and it may be read
    // whole) that holds the destination, painted in `mode`.
    bool pixmapState(Upstream &upstream, DrawableState &state, VideoMode mode, Rect source,
                     Rect dest) {
        Pixmap p = XCreatePixmap(h.client(), DefaultRootWindow(h.client()), dest.x + dest.w,
                                 dest.y + dest.h, 24);
        XSync(h.client(), False);
        state.id = static_cast<uint32_t>(p);
        auto info = h.await(upstream.describe(upstream, state.id));
        if (!info) return false;
        state.info = *info;
        state.described = true;
        state.mode = mode;
        state.source = source;
        state.destination = dest;
        return true;
    }
    const SignalDescription ntsc{2, 640, 525, 45, 0, 0, 30000, 1001};
    BoardHarness h;
};

// The 75% bars of input 0 from the first visible line: a still frame of
// the whole visible picture shows yellow in the second bar.
TEST_F(PaintingTest, StillFrameStandsInTheWindow) {
    Window w = h.window(640, 480);
    auto out = h.send(video(X_ZelVideoStill, w, {0, 45, 0, 0, 0, 0, 640, 480}));
    EXPECT_EQ(out.placeholder, Placeholder::GetInputFocus);
    EXPECT_TRUE(out.packets.empty());
    auto px = h.pixels(w, 640 * 3 / 14, 200, 1, 1);
    ASSERT_EQ(px.size(), 1u);
    EXPECT_GT(red(px[0]), 150);
    EXPECT_GT(green(px[0]), 150);
    EXPECT_LT(blue(px[0]), 60);
    // From line 0 the top 45 lines are the blanking interval: black.
    h.send(video(X_ZelVideoStill, w, {0, 0, 0, 0, 0, 0, 640, 480}));
    auto blank = h.pixels(w, 600, 2, 1, 1);
    EXPECT_EQ(blank[0], 0u);
    auto status = h.model().status();
    EXPECT_EQ(status["windows"][0]["mode"], "still");
    EXPECT_EQ(status["windows"][0]["framesPainted"], 2);
    EXPECT_EQ(h.services().timerCount(), 0u);
}

// Without MIT-SHM the same picture goes through the connection.
TEST(PaintingWithoutShm, StillFrameThroughPlainPutImage) {
    BoardHarness h({"--paint-no-shm"});
    ASSERT_TRUE(h.ok()) << h.error;
    EXPECT_EQ(h.model().status()["shm"], false);
    Window w = h.window(640, 480);
    RequestBytes still(false, X_ZelVideoStill, static_cast<uint32_t>(w), h.gc());
    for (int16_t v : {0, 45, 0, 0, 0, 0, 640, 480}) still.i16(v);
    h.send(still.finish());
    uint32_t px = h.pixels(w, 640 * 3 / 14, 200, 1, 1).at(0);
    EXPECT_GT(red(px), 150);
    EXPECT_GT(green(px), 150);
    EXPECT_LT(blue(px), 60);
}

TEST_F(PaintingTest, LivePictureMovesUntilStopped) {
    Window w = h.window(320, 240);
    h.send(video(X_ZelVideoLive, w, {0, 45, 0, 0, 0, 0, 320, 240}));
    EXPECT_EQ(h.services().timerCount(), 1u);
    auto first = h.pixels(w, 0, 0, 320, 240);
    h.services().advance(std::chrono::milliseconds(120));
    h.tick();
    auto second = h.pixels(w, 0, 0, 320, 240);
    EXPECT_NE(first, second);
    EXPECT_EQ(h.model().status()["windows"][0]["framesPainted"], 2);
    h.send(video(X_ZelVideoStop, w, {}));
    EXPECT_EQ(h.services().timerCount(), 0u);
    EXPECT_EQ(h.model().status()["windows"][0]["mode"], "none");
}

// Live windows are painted one after another in steps; each gets every
// frame of every tick, and a window stopped while it waits for its turn
// leaves no step behind.
TEST_F(PaintingTest, EveryLiveWindowGetsEveryFrame) {
    std::vector<Window> windows;
    for (int i = 0; i < 4; ++i) {
        windows.push_back(h.window(640, 480, 0, 0));
        h.send(video(X_ZelVideoLive, static_cast<uint32_t>(windows.back()),
                     {0, 45, 0, 0, 0, 0, 640, 480}));
    }
    const int ticks = 5;
    for (int t = 1; t <= ticks; ++t) {
        h.services().advance(std::chrono::milliseconds(34));
        h.tick();
    }
    auto status = h.model().status();
    ASSERT_EQ(status["windows"].size(), windows.size());
    for (const auto &w : status["windows"]) {
        EXPECT_EQ(w["framesSent"], ticks + 1) << w.dump();  // the first frame, then each tick's
        EXPECT_EQ(w["framesDropped"], 0) << w.dump();
    }
    // A tick begins painting; the windows are stopped before their turn.
    h.services().advance(std::chrono::milliseconds(34));
    h.services().fireTimers();
    for (Window w : windows) h.send(video(X_ZelVideoStop, static_cast<uint32_t>(w), {}));
    EXPECT_EQ(h.services().timerCount(), 0u);
}

TEST_F(PaintingTest, SqueezeScalesTheWholeFrame) {
    Window w = h.window(160, 120);
    h.send(video(X_ZelVideoSqueezeStill, w, {0, 45, 640, 480, 0, 0, 160, 120}));
    // Seven bars over 160 pixels: the second (yellow) is around x = 34,
    // the last (blue) around x = 149.
    auto yellow = h.pixels(w, 34, 40, 1, 1)[0];
    auto last = h.pixels(w, 149, 40, 1, 1)[0];
    EXPECT_GT(red(yellow), 150);
    EXPECT_LT(blue(yellow), 60);
    EXPECT_GT(blue(last), 120);
    EXPECT_LT(red(last), 60);
}

TEST_F(PaintingTest, InputConfigWordsChangeThePicture) {
    Window w = h.window(640, 480);
    auto yellowAt = [&] { return h.pixels(w, 640 * 3 / 14, 200, 1, 1)[0]; };
    h.send(select(w, 1, 2, 2));
    h.send(parameter(w, "input_config BW "));
    h.send(video(X_ZelVideoStill, w, {0, 45, 0, 0, 0, 0, 640, 480}));
    uint32_t mono = yellowAt();
    EXPECT_NEAR(red(mono), blue(mono), 3);
    h.send(parameter(w, "input_config COLOR "));
    h.send(parameter(w, "input_config INVERTED "));
    h.send(video(X_ZelVideoStill, w, {0, 45, 0, 0, 0, 0, 640, 480}));
    uint32_t inverted = yellowAt();
    EXPECT_LT(red(inverted), 100);
    EXPECT_GT(blue(inverted), 150);
}

TEST_F(PaintingTest, ZoomAndDirectionReshapeThePicture) {
    Window w = h.window(640, 480);
    auto isYellow = [](uint32_t p) { return red(p) > 150 && green(p) > 150 && blue(p) < 60; };
    auto isWhite = [](uint32_t p) { return red(p) > 150 && green(p) > 150 && blue(p) > 150; };
    const int yellowX = 640 * 3 / 14;  // middle of the second bar
    h.send(video(X_ZelZoomOn, w, {0, 0, 320, 240, 0, 0, 0, 0}));
    h.send(video(X_ZelVideoStill, w, {0, 45, 0, 0, 0, 0, 640, 480}));
    EXPECT_TRUE(isWhite(h.pixels(w, yellowX, 240, 1, 1)[0]));
    EXPECT_TRUE(isYellow(h.pixels(w, 2 * yellowX, 240, 1, 1)[0]));
    h.send(video(X_ZelZoomOff, w, {0, 0, 0, 0, 0, 0, 0, 0}));
    RequestBytes mirror(false, X_ZelVideoDirection, w, h.gc());
    h.send(mirror.i16(-1).i16(1).finish());
    h.send(video(X_ZelVideoStill, w, {0, 45, 0, 0, 0, 0, 640, 480}));
    EXPECT_TRUE(isYellow(h.pixels(w, 639 - yellowX, 200, 1, 1)[0]));
    EXPECT_FALSE(isYellow(h.pixels(w, yellowX, 200, 1, 1)[0]));
}

TEST_F(PaintingTest, NoSyncPaintsBlack) {
    Window w = h.window(64, 64);
    h.send(select(w, 1, 4, 2));  // PAL on the NTSC source
    h.send(video(X_ZelVideoStill, w, {0, 100, 0, 0, 0, 0, 64, 64}));
    for (uint32_t p : h.pixels(w, 0, 0, 64, 64)) ASSERT_EQ(p, 0u);
}

TEST_F(PaintingTest, DestroyedWindowStopsItsPainter) {
    Window w = h.window(100, 100);
    h.send(video(X_ZelVideoLive, w, {0, 45, 0, 0, 0, 0, 100, 100}));
    ASSERT_EQ(h.model().liveCount(), 1u);
    XDestroyWindow(h.client(), w);
    XSync(h.client(), False);
    // The board may paint once more before it reads the DestroyNotify;
    // the failed put must not hurt it.
    h.services().fireTimers();
    h.services().pump([&] { return h.model().liveCount() == 0; }, 5000);
    EXPECT_EQ(h.model().liveCount(), 0u);
    EXPECT_EQ(h.model().drawableCount(), 0u);
    // And the drawable is now refused.
    auto out = h.send(video(X_ZelVideoLive, w, {0, 45, 0, 0, 0, 0, 100, 100}));
    ASSERT_EQ(out.packets.size(), 1u);
    EXPECT_EQ(out.packets[0][1], 9);
}

TEST_F(PaintingTest, ClientGoneFreesItsState) {
    Window a = h.window(50, 50), b = h.window(50, 50, 60, 0);
    h.send(video(X_ZelVideoLive, a, {0, 45, 0, 0, 0, 0, 50, 50}), false, 1);
    h.send(video(X_ZelVideoLive, b, {0, 45, 0, 0, 0, 0, 50, 50}), false, 2);
    ASSERT_EQ(h.model().liveCount(), 2u);
    // Another client naming b (a capture program, say) does not take b's
    // video with it when it goes.
    RequestBytes tag(false, X_ZelVideoTag, static_cast<uint32_t>(b), h.gc());
    h.send(tag.u32(5).finish(), false, 3);
    h.board().clientGone(3);
    h.board().clientGone(1);
    EXPECT_EQ(h.model().liveCount(), 1u);
    EXPECT_EQ(h.model().findDrawable(a), nullptr);
    ASSERT_NE(h.model().findDrawable(b), nullptr);
    EXPECT_TRUE(h.model().status()["clients"].size() <= 1);
}

// A second client's video in a window replaces the picture; its going
// stops only its own video, and frees nothing the first client set.
TEST_F(PaintingTest, SecondClientsVideoIsItsOwn) {
    struct Case {
        uint32_t leaving;
        size_t live;  // painters left running
    };
    for (Case c : {Case{2, 0}, Case{1, 1}}) {
        SCOPED_TRACE(c.leaving);
        Window w = h.window(50, 50);
        h.send(video(X_ZelVideoLive, w, {0, 45, 0, 0, 0, 0, 50, 50}), false, 1);
        RequestBytes mirror(false, X_ZelVideoDirection, static_cast<uint32_t>(w), h.gc());
        h.send(mirror.i16(-1).i16(1).finish(), false, 1);
        RequestBytes tag(false, X_ZelVideoTag, static_cast<uint32_t>(w), h.gc());
        h.send(tag.u32(4).finish(), false, 1);
        h.send(video(X_ZelVideoLive, w, {0, 45, 0, 0, 0, 0, 50, 50}), false, 2);
        ASSERT_EQ(h.model().liveCount(), 1u);
        h.board().clientGone(c.leaving);
        EXPECT_EQ(h.model().liveCount(), c.live);
        const DrawableState *s = h.model().findDrawable(w);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->client, 3 - c.leaving);
        EXPECT_EQ(s->xdir, -1);
        EXPECT_EQ(s->tags.values(), c.leaving == 2 ? std::vector<int32_t>{4} : std::vector<int32_t>{});
        h.board().clientGone(3 - c.leaving);
        EXPECT_EQ(h.model().findDrawable(w), nullptr);
        EXPECT_EQ(h.model().liveCount(), 0u);
    }
}

// What clients send about a window is kept only as the last few of each
// kind, and goes with its sender, also when the window is someone else's.
TEST_F(PaintingTest, RecordsAreBoundedAndGoWithTheirSender) {
    Window w = h.window(50, 50);
    h.send(video(X_ZelVideoLive, w, {0, 45, 0, 0, 0, 0, 50, 50}), false, 1);
    RequestBytes own(false, X_ZelVideoTag, static_cast<uint32_t>(w), h.gc());
    h.send(own.u32(1).finish(), false, 1);
    for (int i = 0; i < 200; ++i) {
        RequestBytes tag(false, X_ZelVideoTag, static_cast<uint32_t>(w), h.gc());
        h.send(tag.u32(static_cast<uint32_t>(100 + i)).finish(), false, 2);
        RequestBytes cmd(false, X_ZelCommand, static_cast<uint32_t>(w), h.gc());
        cmd.i16(2).i16(static_cast<int16_t>(i)).i16(0);
        h.send(cmd.finish(), false, 2);
        h.send(video(X_ZelImageLoad, w, {0, 0, 0, 0, 0, 0, static_cast<int16_t>(i + 1), 1}), false, 2);
    }
    const DrawableState *s = h.model().findDrawable(w);
    ASSERT_NE(s, nullptr);
    // The newest of each, and no more than the history holds.
    for (size_t n : {s->tags.size(), s->commands.size(), s->imageLoads.size()})
        EXPECT_EQ(n, History<int>::kKept);
    EXPECT_EQ(s->tags.values().back(), 299);
    EXPECT_EQ(s->commands.values().back(), (std::vector<int16_t>{199, 0}));
    EXPECT_EQ(s->imageLoads.values().back().w, 200);
    EXPECT_EQ(h.model().status()["windows"][0]["commands"].size(), History<int>::kKept);

    RequestBytes late(false, X_ZelVideoTag, static_cast<uint32_t>(w), h.gc());
    h.send(late.u32(7).finish(), false, 1);
    h.board().clientGone(2);
    s = h.model().findDrawable(w);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->commands.empty());
    EXPECT_TRUE(s->imageLoads.empty());
    // Client 1's first tag was pushed out by the flood; its last stays.
    EXPECT_EQ(s->tags.values(), (std::vector<int32_t>{7}));
    EXPECT_EQ(h.model().liveCount(), 1u);
}

// A destination far larger than the window costs what the window shows:
// the painter's buffer and its cached pictures have the window's size,
// and the cached pictures go with the painter that needed them.
TEST_F(PaintingTest, HugeDestinationCostsTheWindowsSize) {
    Window tiny = h.window(1, 1);
    for (uint8_t mode : {X_ZelVideoLive, X_ZelVideoSqueezeLive}) {
        SCOPED_TRACE(int(mode));
        h.send(video(mode, tiny, {0, 0, 640, 525, 0, 0, 32767, 32767}));
        h.tick();
        const DrawableState *s = h.model().findDrawable(tiny);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(s->buffer);
        EXPECT_EQ(s->buffer->width() * s->buffer->height(), 1);
        EXPECT_LE(h.model().painter()->cachedPixels(), 1u);
    }
    h.send(video(X_ZelVideoStop, tiny, {}));
    EXPECT_EQ(h.model().painter()->cachedPixels(), 0u);
}

// Only the part of the destination inside the window is painted, and it
// shows what that part of the whole picture shows, mirrored or not.
TEST_F(PaintingTest, ClippedPictureMatchesTheWholeOne) {
    Window whole = h.window(400, 300), part = h.window(150, 100, 0, 310);
    struct Case {
        uint8_t mode;
        int16_t xdir, ydir;
    };
    for (Case c : {Case{X_ZelVideoStill, 1, 1}, Case{X_ZelVideoSqueezeStill, 1, 1},
                   Case{X_ZelVideoStill, -1, -1}, Case{X_ZelVideoSqueezeStill, -1, -1}}) {
        SCOPED_TRACE(::testing::Message() << int(c.mode) << " " << c.xdir);
        for (auto [win, x, y] : {std::tuple{whole, 0, 0}, std::tuple{part, -37, -23}}) {
            RequestBytes direction(false, X_ZelVideoDirection, static_cast<uint32_t>(win), h.gc());
            h.send(direction.i16(c.xdir).i16(c.ydir).finish());
            h.send(video(c.mode, win, {0, 45, 500, 400, static_cast<int16_t>(x),
                                       static_cast<int16_t>(y), 400, 300}));
        }
        EXPECT_EQ(h.pixels(part, 0, 0, 150, 100), h.pixels(whole, 37, 23, 150, 100));
        EXPECT_EQ(h.model().findDrawable(part)->buffer->width(), 150);
    }
}

// The painter's shared-memory segments go with the board even when it is
// killed the moment it has painted, before any answer of the server.
TEST_F(PaintingTest, KilledBoardLeavesNoSegment) {
    // The board's own probe attached a segment already marked for removal.
    ASSERT_EQ(h.model().status()["shm"], true);
    int link[2];
    ASSERT_EQ(pipe(link), 0);
    const std::string display = h.upstreamDisplay();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(link[0]);
        FakeServices services(display);
        std::string error;
        auto upstream = Upstream::open(services, display, true,
                                       services.upstreamMajor("MIT-SHM"), &error);
        if (!upstream || !upstream->usesShm()) _exit(2);
        DrawableInfo info;
        info.depth = upstream->rootDepth();
        upstream->layoutOfDepth(info.depth, &info);
        auto buffer = upstream->createBuffer(64, 64, info.depth);
        if (!buffer || !buffer->shared()) _exit(3);
        upstream->putImage(*upstream, upstream->rootWindow(), info, *buffer, 0, 0, 64, 64);
        int id = buffer->segmentId();
        if (write(link[1], &id, sizeof id) != sizeof id) _exit(4);
        raise(SIGKILL);
        _exit(5);
    }
    close(link[1]);
    int id = -1;
    ssize_t got = read(link[0], &id, sizeof id);
    close(link[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof id)) << "child status " << status;
    ASSERT_TRUE(WIFSIGNALED(status));
    auto gone = [id] {
        shmid_ds ds;
        return shmctl(id, IPC_STAT, &ds) < 0;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!gone() && std::chrono::steady_clock::now() < deadline) {
        XSync(h.client(), False);  // the server has handled the dead client by now
        std::this_thread::yield();
    }
    EXPECT_TRUE(gone()) << "segment " << id << " outlived the board";
    if (!gone()) shmctl(id, IPC_RMID, nullptr);
}

TEST_F(PaintingTest, ScaleCopyAreaCopiesBetweenDrawables) {
    Window src = h.window(64, 64), dst = h.window(32, 32, 100, 0);
    h.send(video(X_ZelVideoStill, src, {0, 45, 0, 0, 0, 0, 64, 64}));
    RequestBytes r(false, X_ZelScaleCopyArea, dst, h.gc());
    r.i16(0).i16(0).i16(64).i16(64).i16(0).i16(0).i16(32).i16(32).u32(static_cast<uint32_t>(src));
    auto out = h.send(r.finish());
    EXPECT_TRUE(out.packets.empty());
    // The top-left of the source is the counter's black box, the rest bar white.
    auto copied = h.pixels(dst, 0, 0, 32, 32);
    auto original = h.pixels(src, 0, 0, 64, 64);
    long sumCopy = 0, sumOrig = 0;
    for (uint32_t p : copied) sumCopy += green(p);
    for (uint32_t p : original) sumOrig += green(p);
    EXPECT_NEAR(sumCopy / 1024.0, sumOrig / 4096.0, 4);
}

// Frame after frame, a window repainted only where the picture changed
// shows exactly what a window painted whole shows: also when each frame
// is painted while the server may still read the one before (each painter
// then paints into its other buffer, in turn).
TEST_F(PaintingTest, ChangedLinesOnlyGiveTheSamePicture) {
    auto upstream = ownUpstream();
    ASSERT_TRUE(upstream);
    struct Case {
        VideoMode mode;
        Rect source, dest;
    };
    const Case cases[] = {
        {VideoMode::SqueezeLive, {0, 0, 640, 525}, {0, 0, 640, 480}},
        {VideoMode::Live, {0, 30, 640, 400}, {0, 0, 640, 400}},
        {VideoMode::Live, {-20, 400, 200, 200}, {5, 5, 200, 200}},  // partly outside the frame
    };
    for (bool overlapped : {false, true})
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(videoModeName(c.mode)) +
                     (overlapped ? ", painted while the server reads" : ", each frame waited for"));
        DrawableState a, b;
        ASSERT_TRUE(pixmapState(*upstream, a, c.mode, c.source, c.dest));
        ASSERT_TRUE(pixmapState(*upstream, b, c.mode, c.source, c.dest));
        const Pixmap incremental = a.id, whole = b.id;
        Input input(1, {1, 2, 2, "bars"}, makeSource("bars", nullptr));
        Painter painterA(*upstream), painterB(*upstream);
        const uint64_t frames = 12;
        for (uint64_t n = 0; n < frames; ++n) {
            // Overlapped: the answer read before the next frame is painted
            // is one to a request sent before this frame's puts.
            bool earlierReached = false;
            if (overlapped) upstream->fence([&](bool reached) { earlierReached = reached; });
            const uint32_t *rgb = input.pictureAt(n * 7, ntsc, true, {140, 150, 110, 120});
            FrameChanges changes{input.previousGeneration(), input.changedRows()};
            ASSERT_TRUE(painterA.paint(a, rgb, 640, 525, input.generation(), &changes));
            ASSERT_TRUE(painterB.paint(b, rgb, 640, 525, 0));
            if (overlapped) {
                h.services().pump([&] { return earlierReached; });
                ASSERT_TRUE(earlierReached);
                if (n + 1 < frames) continue;
            }
            ASSERT_TRUE(h.await(upstream->fence(*upstream)));
            ASSERT_EQ(h.pixels(incremental, c.dest.x, c.dest.y, c.dest.w, c.dest.h),
                      h.pixels(whole, c.dest.x, c.dest.y, c.dest.w, c.dest.h)) << "frame " << n;
        }
        // Painted while the server held the buffer: the second one served.
        EXPECT_TRUE(!overlapped || (a.spare && b.spare));
    }
}


// A paint made in slices, one band of lines at a time, with the board's
// connection answering other requests between them, shows exactly the
// picture composed at once: scaled (its lines shared through the
// cache with a second window), 1:1, mirrored, and the changed lines of
// the frame after.
TEST_F(PaintingTest, PaintInSlicesGivesTheSamePictureAndLeavesTheLoopFree) {
    auto upstream = ownUpstream();
    ASSERT_TRUE(upstream);
    struct Case {
        VideoMode mode;
        Rect source, dest;
        int ydir;
    };
    const Case cases[] = {
        {VideoMode::SqueezeLive, {0, 45, 640, 480}, {0, 0, 1280, 960}, 1},  // put in bands
        {VideoMode::Live, {0, 30, 640, 400}, {0, 0, 640, 400}, 1},
        {VideoMode::SqueezeLive, {0, 0, 640, 525}, {0, 0, 600, 700}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(videoModeName(c.mode)) + " to " + std::to_string(c.dest.w) +
                     "x" + std::to_string(c.dest.h) + (c.ydir < 0 ? ", mirrored" : ""));
        DrawableState sliced, alsoSliced;
        for (DrawableState *state : {&sliced, &alsoSliced}) {
            ASSERT_TRUE(pixmapState(*upstream, *state, c.mode, c.source, c.dest));
            state->ydir = c.ydir;
        }
        Input input(1, {1, 2, 2, "bars"}, makeSource("bars", nullptr));
        Painter painter(*upstream), reference(*upstream);
        for (uint64_t n : {0, 5}) {
            const uint32_t *rgb = input.pictureAt(n, ntsc, true, {140, 150, 110, 120});
            FrameChanges changes{input.previousGeneration(), input.changedRows()};
            for (DrawableState *state : {&sliced, &alsoSliced}) {
                ASSERT_TRUE(painter.begin(*state, rgb, 640, 525, input.generation(), &changes));
                EXPECT_EQ(painter.painting(), state->id);
                int steps = 0, answered = 0;
                // A deadline already past: one band a step.
                while (!painter.step(std::chrono::steady_clock::time_point::min())) {
                    ++steps;
                    if (h.await(upstream->fence(*upstream))) ++answered;
                }
                EXPECT_EQ(answered, steps);
                EXPECT_FALSE(painter.painting());
                if (n == 0 && state == &sliced && c.dest.w * c.dest.h > 1 << 19) {
                    EXPECT_GT(steps, 1);
                }
            }
            // What the window must show: the picture composed at once.
            std::vector<uint32_t> expected(static_cast<size_t>(c.dest.w) * c.dest.h);
            reference.compose(rgb, 640, 525, c.source, isScaled(c.mode), expected.data(), c.dest.w, c.dest.h,
                              c.dest.w);
            if (c.ydir < 0)
                for (int row = 0; row < c.dest.h / 2; ++row)
                    std::swap_ranges(expected.begin() + row * c.dest.w,
                                     expected.begin() + (row + 1) * c.dest.w,
                                     expected.end() - (row + 1) * c.dest.w);
            ASSERT_TRUE(h.await(upstream->fence(*upstream)));
            EXPECT_EQ(h.pixels(sliced.id, 0, 0, c.dest.w, c.dest.h), expected) << "frame " << n;
            EXPECT_EQ(h.pixels(alsoSliced.id, 0, 0, c.dest.w, c.dest.h), expected)
                << "frame " << n;
        }
        // A paint begun and then released paints nothing more; the next
        // one paints the whole picture again.
        const uint32_t *rgb = input.pictureAt(9, ntsc, true, {140, 150, 110, 120});
        FrameChanges changes{input.previousGeneration(), input.changedRows()};
        ASSERT_TRUE(painter.begin(sliced, rgb, 640, 525, input.generation(), &changes));
        painter.release(sliced.id);
        EXPECT_FALSE(painter.painting());
        EXPECT_TRUE(sliced.paintedLayout.empty());
    }
}

// Puts on the board's own connection go to the server a batch at a time:
// while one batch is in the server, later puts and whatever follows them
// wait in the board, in order, and go together once the server has got
// through the batch; a put's answer still comes.  Plain puts (no shared
// memory) and puts from segments alike.
TEST_F(PaintingTest, PutsGoToTheServerABatchAtATime) {
    for (bool shm : {true, false}) {
        SCOPED_TRACE(shm ? "from segments" : "as image data");
        std::string error;
        auto upstream = Upstream::open(h.services(), h.upstreamDisplay(), shm,
                                       h.services().upstreamMajor("MIT-SHM"), &error);
        ASSERT_TRUE(upstream) << error;
        DrawableState state;
        ASSERT_TRUE(pixmapState(*upstream, state, VideoMode::Live, {0, 0, 64, 48}, {0, 0, 64, 48}));
        // Three pictures, each on the last: all of it, its left half, its
        // top right quarter.
        const uint32_t colours[] = {0x00ff0000u, 0x0000ff00u, 0x000000ffu};
        const Rect parts[] = {{0, 0, 64, 48}, {0, 0, 32, 48}, {32, 0, 32, 24}};
        std::vector<std::unique_ptr<ImageBuffer>> buffers;
        for (uint32_t colour : colours) {
            buffers.push_back(upstream->createBuffer(64, 48, state.info.depth));
            ASSERT_TRUE(buffers.back());
            ASSERT_EQ(buffers.back()->shared(), shm);
            std::fill_n(buffers.back()->pixels(), 64 * 48, colour);
        }
        ASSERT_TRUE(h.await(upstream->fence(*upstream)));  // the segments attached
        ASSERT_EQ(upstream->heldPixels(), 0u);
        upstream->putImage(*upstream, state.id, state.info, *buffers[0], 0, 0, 64, 48);
        EXPECT_EQ(upstream->heldPixels(), 0u) << "the first put waited";
        upstream->putImage(*upstream, state.id, state.info, *buffers[1], parts[1].x, parts[1].y,
                           parts[1].w, parts[1].h, 0, parts[1].x);
        bool answered = false;
        if (shm) {
            EXPECT_TRUE(upstream->putFromSegment(*upstream, state.id, state.info, *buffers[2],
                                                 parts[2].x, parts[2].y, parts[2].w, parts[2].h,
                                                 0, parts[2].x, [&](const Answer &a) {
                                                     answered = a.kind == Answer::Done;
                                                 }));
        } else {
            upstream->putImage(*upstream, state.id, state.info, *buffers[2], parts[2].x,
                               parts[2].y, parts[2].w, parts[2].h, 0, parts[2].x);
            answered = true;
        }
        EXPECT_EQ(upstream->heldPixels(), uint64_t(32 * 48 + 32 * 24));
        const size_t held = upstream->queuedBytes();
        EXPECT_GT(held, 0u) << "the later puts went while the first was in the server";
        int released = 0;
        upstream->onPutsReleased = [&] { ++released; };
        ASSERT_TRUE(h.await(upstream->fence(*upstream)));  // sent behind them
        EXPECT_EQ(released, 1);
        EXPECT_TRUE(answered);
        EXPECT_EQ(upstream->heldPixels(), 0u);
        std::vector<uint32_t> shown = h.pixels(state.id, 0, 0, 64, 48);
        ASSERT_EQ(shown.size(), size_t(64 * 48));
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x) {
                int k = x >= 32 && y < 24 ? 2 : x < 32 ? 1 : 0;
                ASSERT_EQ(shown[y * 64 + x], colours[k]) << "at " << x << "," << y;
            }
    }
}

// Buffers of the pool serve again once given back, only at their own size,
// and go when idle too long or beyond the pool's bound.
TEST_F(PaintingTest, BufferPoolReusesBuffersAndFreesIdleOnes) {
    std::shared_ptr<BufferPool> pool = h.model().bufferPool();
    ASSERT_TRUE(pool);
    int depth = h.model().upstream()->rootDepth();
    auto a = pool->take(64, 48, depth);
    ASSERT_TRUE(a);
    uint32_t *first = a->pixels();
    pool->give(std::move(a));
    EXPECT_EQ(pool->idleCount(), 1u);
    auto other = pool->take(48, 64, depth);  // another size: a new buffer
    ASSERT_TRUE(other);
    EXPECT_NE(other->pixels(), first);
    auto again = pool->take(64, 48, depth);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pixels(), first);
    EXPECT_EQ(pool->idleCount(), 0u);
    pool->give(std::move(again));
    pool->give(std::move(other));

    h.services().advance(BufferPool::kIdleTime / 2);
    h.services().fireTimers();  // not idle long enough yet: kept
    EXPECT_EQ(pool->idleCount(), 2u);
    h.services().advance(BufferPool::kIdleTime);
    h.services().fireTimers();
    EXPECT_EQ(pool->idleCount(), 0u);

    // 1024 x 1024 x 4 bytes each: no more than the bound stays idle.
    std::vector<std::unique_ptr<ImageBuffer>> big;
    size_t count = BufferPool::kMaxIdleBytes / (size_t(1024) * 1024 * 4) + 2;
    for (size_t i = 0; i < count; ++i) big.push_back(pool->take(1024, 1024, depth));
    for (auto &b : big) pool->give(std::move(b));
    EXPECT_LE(pool->idleBytes(), BufferPool::kMaxIdleBytes);
    EXPECT_GT(pool->idleCount(), 0u);
}

// A buffer dropped before the server has attached its segment does not
// take the segment away from under the attach: the board keeps painting
// through shared memory.
TEST_F(PaintingTest, ABufferDroppedAtOnceLeavesSharedMemoryInUse) {
    Upstream &upstream = *h.model().upstream();
    ASSERT_TRUE(upstream.usesShm());
    for (int i = 0; i < 20; ++i) upstream.createBuffer(64, 48, upstream.rootDepth()).reset();
    EXPECT_TRUE(h.await(upstream.fence(upstream)));
    EXPECT_TRUE(upstream.usesShm()) << "the server could not attach a dropped buffer's segment";
}

// A part of a buffer lands where it is put, and reads back the same
// through the board's read into a buffer.
TEST_F(PaintingTest, PartOfABufferPutAndReadBack) {
    Window win = h.window(64, 64);
    auto info = h.await(h.model().drawableInfo(1, static_cast<uint32_t>(win)));
    ASSERT_TRUE(info);
    std::shared_ptr<BufferPool> pool = h.model().bufferPool();
    auto buffer = pool->take(32, 32, info->depth);
    ASSERT_TRUE(buffer);
    auto pattern = [](int x, int y) { return uint32_t(x * 7) << 16 | uint32_t(y * 5) << 8 | 0x40; };
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) buffer->pixels()[y * buffer->stride() + x] = pattern(x, y);
    const Rect from{8, 4, 16, 12};
    bool put = h.await(h.model().putBuffer(1, static_cast<uint32_t>(win), *info, std::move(buffer),
                                           from, 2, 3));
    ASSERT_TRUE(put);
    EXPECT_EQ(pool->idleCount(), 1u);  // back once the server had it
    std::vector<uint32_t> shown = h.pixels(win, 2, 3, from.w, from.h);
    ASSERT_EQ(shown.size(), size_t(from.w * from.h));
    auto read = h.await(h.model().readBuffer(1, static_cast<uint32_t>(win), *info, 2, 3, from.w,
                                             from.h));
    ASSERT_TRUE(read);
    for (int y = 0; y < from.h; ++y)
        for (int x = 0; x < from.w; ++x) {
            SCOPED_TRACE(testing::Message() << "at " << x << "," << y);
            EXPECT_EQ(shown[y * from.w + x], pattern(from.x + x, from.y + y));
            EXPECT_EQ(read->pixels()[y * read->stride() + x], pattern(from.x + x, from.y + y));
        }
    // Outside the drawable the read fails, and its buffer is not lost.
    auto outside = h.await(h.model().readBuffer(1, static_cast<uint32_t>(win), *info, 60, 60, 16, 16));
    EXPECT_FALSE(outside);
}

// A client's stream that the test answers itself.
class ScriptedStream : public RequestChannel {
public:
    struct Sent {
        std::vector<uint8_t> request;
        bool hasReply;
        OnAnswer onAnswer;
    };
    bool bigEndian() const override { return false; }
    bool open() const override { return true; }
    void send(std::vector<uint8_t> request, bool hasReply, OnAnswer onAnswer) override {
        sent.push_back({std::move(request), hasReply, std::move(onAnswer)});
    }
    std::vector<Sent> sent;
};

// A put through the client's own stream is sent and done with at once;
// the buffer goes back to the pool only on the answer that follows the
// put, and the put's refusal is told only when the server refuses it, from
// that answer (the put's place in the client's stream).
TEST_F(PaintingTest, APutInOrderWaitsForNothingInTheClientsStream) {
    Window win = h.window(64, 48);
    auto info = h.await(h.model().drawableInfo(1, static_cast<uint32_t>(win)));
    ASSERT_TRUE(info);
    std::shared_ptr<BufferPool> pool = h.model().bufferPool();
    const uint8_t shmMajor = h.services().upstreamMajor("MIT-SHM");
    const struct {
        const char *name;
        Answer::Kind put, fence;
        bool told, pooled;
    } cases[] = {{"done", Answer::Done, Answer::Reply, false, true},
                 {"refused", Answer::Error, Answer::Reply, true, true},
                 {"stream ended", Answer::Lost, Answer::Lost, false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStream stream;
        h.services().clientStream = &stream;
        auto buffer = pool->take(64, 48, info->depth);
        ASSERT_TRUE(buffer && buffer->shared());
        // Only a segment the server is known to have attached is named on
        // another connection than the one that attached it.
        ASSERT_TRUE(h.await(h.model().upstream()->fence(*h.model().upstream())));
        ASSERT_TRUE(buffer->attached());
        const size_t idle = pool->idleCount();
        int refused = 0;
        ASSERT_TRUE(h.await(h.model().putBufferInOrder(1, static_cast<uint32_t>(win), *info,
                                                       std::move(buffer), Rect{0, 0, 64, 48}, 0,
                                                       0, [&refused] { ++refused; })));
        ASSERT_EQ(stream.sent.size(), 2u);
        EXPECT_EQ(stream.sent[0].request[0], shmMajor);
        EXPECT_EQ(stream.sent[0].request[1], 3);  // ShmPutImage
        EXPECT_TRUE(stream.sent[1].hasReply);
        EXPECT_EQ(pool->idleCount(), idle) << "back in the pool before the server read it";
        std::vector<uint8_t> error(32, 0);
        stream.sent[0].onAnswer(Answer{c.put, error});
        EXPECT_EQ(refused, c.told ? 1 : 0);
        std::vector<uint8_t> reply(32, 0);
        reply[0] = 1;
        stream.sent[1].onAnswer(Answer{c.fence, reply});
        EXPECT_EQ(pool->idleCount(), idle + (c.pooled ? 1 : 0));
        EXPECT_EQ(refused, c.told ? 1 : 0);
    }
    // A client without a stream of its own, or a buffer whose segment the
    // server may not have attached yet (a new one, of a size not used
    // before): the put is waited for on the board's connection, and the
    // buffer is back once the server has it.
    ScriptedStream unused;
    const struct {
        const char *name;
        RequestChannel *stream;
        int width;
        uint32_t colour;
    } waited[] = {{"no stream", nullptr, 64, 0x00ff0000u}, {"new buffer", &unused, 60, 0x0000ff00u}};
    for (const auto &c : waited) {
        SCOPED_TRACE(c.name);
        h.services().clientStream = c.stream;
        auto buffer = pool->take(c.width, 48, info->depth);
        ASSERT_TRUE(buffer);
        std::fill_n(buffer->pixels(), c.width, c.colour);
        const size_t idle = pool->idleCount();
        EXPECT_TRUE(h.await(h.model().putBufferInOrder(1, static_cast<uint32_t>(win), *info,
                                                       std::move(buffer), Rect{0, 0, c.width, 1},
                                                       0, 0, {})));
        EXPECT_EQ(pool->idleCount(), idle + 1);
        EXPECT_EQ(h.pixels(win, 0, 0, c.width, 1), std::vector<uint32_t>(c.width, c.colour));
    }
    EXPECT_TRUE(unused.sent.empty());
}

}  // namespace
}  // namespace boardtest

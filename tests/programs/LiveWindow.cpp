// gtest before Xlib, whose macros clash with its names.
#include <gtest/gtest.h>

#include "LiveWindow.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "TestClips.h"
#include "XZelVideo.h"

namespace zeltest {

// The program path goes in front of the caller's arguments. A failed start is not reported here:
// window stays 0 when no matching top-level window turns up, so callers check it before reading
// pixels.
LiveWindow::LiveWindow(BoardSession &b, const std::vector<std::string> &args) : board(b), run([&] {
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), LIVESHOW_PATH);
    return b.start(argv);
}()) {
    Window shell = board.waitForTopLevel("XVideoIn");
    window = shell ? firstChild(board.upstream(), shell) : 0;
}

// Reads the number from the red channel alone, which is enough for a grey pattern. Gives -1 when
// the capture has no size; callers take any negative as no readable picture.
int LiveWindow::number() {
    int w = 0, h = 0;
    std::vector<uint32_t> p = board.capture(window, &w, &h);
    if (w <= 0 || h <= 0) return -1;
    return clipFrameNumber([&](int x, int y) { return int((p[size_t(y) * w + x] >> 16) & 255); },
                           w, h);
}

// Samples the middle column; a line below the captured height gives -1.
int LiveWindow::level(int y) {
    int w = 0, h = 0;
    std::vector<uint32_t> p = board.capture(window, &w, &h);
    return y < h ? int((p[size_t(y) * w + w / 2] >> 16) & 255) : -1;
}

// The empty check matters: all_of over no pixels is true, so a failed capture would pass for
// black.
bool LiveWindow::black() {
    std::vector<uint32_t> p = board.capture(window);
    return !p.empty() && std::all_of(p.begin(), p.end(), [](uint32_t v) {
        return (v >> 16 & 255) < 24 && (v >> 8 & 255) < 24 && (v & 255) < 24;
    });
}

SignalQuery::SignalQuery(const std::string &display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    w_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 64, 48, 0, 0, 0);
    XZelVideoInputSelect(dpy_, w_, DefaultGC(dpy_, DefaultScreen(dpy_)), 1, 2, 2, 0);
}

// Must run while the display server is still up: Xlib ends the whole process when it finds its
// connection broken.
SignalQuery::~SignalQuery() {
    if (dpy_) XCloseDisplay(dpy_);
}

// 1 or 0 is the board's answer; -1 means no connection or no reply, so a wait for 0 is not met by
// a failed query.
int SignalQuery::syncOk() {
    if (!dpy_) return -1;
    zel_signal *signal = XZelQueryVideo(dpy_, w_, DefaultGC(dpy_, DefaultScreen(dpy_)));
    if (!signal) return -1;
    int ok = int(signal->sync_ok);
    free(signal);
    return ok;
}

Followed follow(LiveWindow &shown, const LiveSender &sender, std::chrono::milliseconds span) {
    using Clock = LiveSender::Clock;
    Followed f;
    const Clock::time_point until = Clock::now() + span;
    while (Clock::now() < until) {
        // Taken before the capture, so the time the capture needs does not count as lag.
        const Clock::time_point at = Clock::now();
        const int raw = shown.number();
        const int64_t sent = sender.sentBy(at);
        if (raw < 0) {
            f.fault = "not a picture of the stream";
            break;
        }
        // The number whose low ten bits are raw, at most the one sent.
        const int64_t number = sent - ((sent - raw) % 1024 + 1024) % 1024;
        // Equal numbers are fine: the loop reads faster than a 30 Hz sender changes pictures, so a
        // picture that stays up adds a lag at each reading.
        if (number < f.last) {
            f.fault = "out of order: " + std::to_string(number) + " after " + std::to_string(f.last);
            break;
        }
        if (f.first < 0) f.first = number;
        f.last = number;
        f.lags.push_back(sent - number);
        usleep(7000);
    }
    std::sort(f.lags.begin(), f.lags.end());
    return f;
}

// A failed ASSERT returns from this helper only; the calling test goes on.
void expectLostAndBack(BoardSession &board, LiveWindow &shown, LiveSender &sender) {
    using Clock = LiveSender::Clock;
    auto msSince = [](Clock::time_point t) {
        return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    };
    SignalQuery query(board.display());
    // Without sync at the start, the wait for its loss would succeed at once.
    ASSERT_EQ(query.syncOk(), 1);
    sender.kill();
    const Clock::time_point killed = Clock::now();
    // Waits longer than the limit checked below, so a late loss is reported with its time and the
    // rest still runs.
    ASSERT_TRUE(waitFor([&] { return query.syncOk() == 0; }, 3000));
    const double lost = msSince(killed);
    EXPECT_LE(lost, 1000) << "sync outlived the sender";
    EXPECT_TRUE(waitFor([&] { return shown.black(); }, 1000)) << "not black";
    EXPECT_NE(board.status()["inputs"][0].value("state", ""), "live");

    ASSERT_TRUE(sender.start());
    const Clock::time_point restarted = Clock::now();
    // Sync alone is not enough: the window must show a readable picture again too.
    ASSERT_TRUE(waitFor([&] { return query.syncOk() == 1 && shown.number() >= 0; }, 6000))
        << board.status()["inputs"][0].dump();
    const double back = msSince(restarted);
    EXPECT_LE(back, 3000) << "the stream came back late";
    std::printf("sync lost %.0f ms after the sender died, back %.0f ms after it restarted\n", lost,
                back);
    nlohmann::json in = board.status()["inputs"][0];
    EXPECT_EQ(in["state"], "live");
    // One connection before the kill and at least one after it.
    EXPECT_GE(in["connections"].get<uint64_t>(), 2u);
    EXPECT_TRUE(shown.run.running()) << shown.run.output();
}

}  // namespace zeltest

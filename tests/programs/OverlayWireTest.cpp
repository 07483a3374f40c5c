// overlaydemo's drawing commands and transitions against the scripted
// peer: the exact drawing requests, which context they go through, the
// tags and GC changes that arm the contexts, and the video widget's input
// selections.  The drawing state lives for the process, so each test runs
// in a process of its own (as CTest runs them).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <X11/IntrinsicP.h>
#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <X11/Xproto.h>

#include "ScriptedPeer.h"
#include "XVideoP.h"
#include "XZelproto.h"
#include "XtOnPeer.h"
#include "overlay.h"

namespace {

using zeltest::Reply;
using zeltest::Request;
using zeltest::ScriptedPeer;
using Clock = std::chrono::steady_clock;

struct Segment {
    int x1, y1, x2, y2;
    bool operator==(const Segment &o) const {
        return x1 == o.x1 && y1 == o.y1 && x2 == o.x2 && y2 == o.y2;
    }
};
struct Rect {
    int x, y, w, h;
    bool operator==(const Rect &o) const {
        return x == o.x && y == o.y && w == o.w && h == o.h;
    }
};
std::ostream &operator<<(std::ostream &os, const Segment &s) {
    return os << "(" << s.x1 << "," << s.y1 << ")-(" << s.x2 << "," << s.y2 << ")";
}
std::ostream &operator<<(std::ostream &os, const Rect &r) {
    return os << r.x << "," << r.y << " " << r.w << "x" << r.h;
}

// The segments or rectangles of one PolySegment / PolyRectangle /
// PolyFillRectangle request (8 bytes each after the 12-byte header).
std::vector<Segment> segments(const Request &r) {
    // Only whole 8-byte records are taken: a request of 28 bytes yields the records at 12 and 20,
    // and the loop stops there.
    std::vector<Segment> out;
    for (size_t at = 12; at + 8 <= r.size(); at += 8)
        out.push_back({r.i16(at), r.i16(at + 2), r.i16(at + 4), r.i16(at + 6)});
    return out;
}
std::vector<Rect> rects(const Request &r) {
    std::vector<Rect> out;
    for (size_t at = 12; at + 8 <= r.size(); at += 8)
        out.push_back({r.i16(at), r.i16(at + 2), r.u16(at + 4), r.u16(at + 6)});
    return out;
}

// Fixture with a realized video widget on the scripted peer, the overlay code started and the step
// delay off. The tests take mark() first and then look only at what was sent after it, which keeps
// the set-up traffic out of their expectations.
class OverlayOnPeer : public zeltest::XtOnPeer {
protected:
    void SetUp() override {
        XtOnPeer::SetUp();
        // The answer to the configuration query is registered before the connection is made and
        // the widget created, so it is in place whenever the query comes.
        peer = std::make_unique<ScriptedPeer>();
        peer->onVideo(X_ZelQueryConfig, [](const Request &rq) {
            // Hardware 9; inputs 1 and 2, composite, NTSC 640 x 525.
            Reply r(rq);
            r.u32(9).u32(2).u32(0).u32(2).endHeader();
            for (uint32_t ch : {1u, 2u})
                r.u32(ch).u32(0).u32(2);
            for (uint32_t ch : {1u, 2u})
                r.u32(ch).u32(0).u32(2).u32(640).u32(525).u32(45).u32(0).u32(0).u32(1);
            return r.done();
        });
        // A fatal failure inside connect() leaves only connect(); the macro makes SetUp() stop as
        // well, instead of building widgets without a connection.
        ASSERT_NO_FATAL_FAILURE(connect("xvideo", "XVideo"));
        createShell();
        // Channel 1 makes input 1 the current one, which is why the tests expect gc0 until another
        // input is chosen.
        video = XtVaCreateManagedWidget("video", videoWidgetClass, shell, XtNborderWidth, 0,
                                        XtNchannel, 1, NULL);
        XtRealizeWidget(shell);
        ASSERT_EQ(OverlayStart(video), 0);
        exposeVideo();  // the first picture, as at start-up
        delay_value = 0;
    }

    void exposeVideo() { ASSERT_TRUE(deliver(exposure(XtWindow(video)), Expose)); }

    std::vector<Request> drawing(uint64_t after, int major) {
        return requestsSince(after, {major});
    }

    // A GC is a structure on the client's side. Requests carry only this resource id, so it is
    // what the received bytes can be compared with.
    uint32_t id(GC g) { return uint32_t(XGContextFromGC(g)); }
    // Each request after `after` that changes a GC, tags or selects, and
    // each drawing request, as a line of text.
    std::vector<std::string> trace(uint64_t after) {
        // The lines keep the order of the requests, so comparing them with an expected list also
        // checks that a context is armed before it is drawn with, and that no further request of
        // these kinds was sent.
        std::vector<std::string> out;
        auto ctx = [this](uint32_t g) {
            return g == id(gc0) ? std::string("gc0") : g == id(gc1) ? "gc1" : "gc?";
        };
        int video = peer->videoOpcode();
        for (const Request &r :
             requestsSince(after, {X_ChangeGC, X_PolySegment, X_PolyRectangle,
                                   X_PolyFillRectangle, X_PolyText8, video})) {
            char line[128];
            if (r.major() == X_ChangeGC) {
                // Xlib sends only the values that changed, in mask order.
                std::string text = "ChangeGC " + ctx(r.u32(4));
                // The mask tells which values follow from byte 12 on, four bytes each, lowest bit
                // first. With plane mask and foreground set, the planes are at 12 and the
                // foreground at 16.
                uint32_t mask = r.u32(8);
                size_t at = 12;
                // The function comes ahead of the three printed values and must be stepped over
                // for their offsets to be right. Values after the background can stay unread, as
                // they shift nothing.
                if (mask & GCFunction)
                    at += 4;
                for (auto [bit, name] : {std::pair{GCPlaneMask, " planes "},
                                         std::pair{GCForeground, " fg "},
                                         std::pair{GCBackground, " bg "}}) {
                    if (!(mask & bit))
                        continue;
                    // The format pads a colour to six digits, so 0xff00 becomes 00ff00, and still
                    // prints all eight digits of a full plane mask.
                    snprintf(line, sizeof line, "%s%06x", name, r.u32(at));
                    text += line;
                    at += 4;
                }
                out.push_back(text);
                continue;
            } else if (r.major() == video && r.minor() == X_ZelVideoTag) {
                snprintf(line, sizeof line, "Tag %s %u", ctx(r.u32(8)).c_str(), r.u32(12));
            } else if (r.major() == video && r.minor() == X_ZelVideoInputSelect) {
                snprintf(line, sizeof line, "Select %s %s channel %d",
                         r.u32(4) == XtWindow(this->video) ? "window" : "pixmap",
                         ctx(r.u32(8)).c_str(), r.i16(12));
            } else if (r.major() == video) {
                snprintf(line, sizeof line, "Video %d %s", r.minor(), ctx(r.u32(8)).c_str());
            } else {
                // Core drawing requests hold the drawable at byte 4 and the GC at byte 8. The
                // printed number is the major opcode: 67 is PolyRectangle, 70 is
                // PolyFillRectangle.
                snprintf(line, sizeof line, "Draw %d %s", r.major(), ctx(r.u32(8)).c_str());
            }
            out.push_back(line);
        }
        return out;
    }

    Widget video = nullptr;
};


// ---------------------------------------------------------- drawing commands

TEST_F(OverlayOnPeer, TheFirstBoxArmsTheRedContextOfInput1AndTagsItAsGraphics) {
    uint64_t before = mark();
    Draw_Box(nullptr, nullptr, nullptr);
    EXPECT_EQ(trace(before),
              (std::vector<std::string>{"ChangeGC gc0 planes ffffffff", "Tag gc0 5",
                                        "Draw 67 gc0", "Draw 70 gc0"}));
    auto outline = drawing(before, X_PolyRectangle);
    auto fill = drawing(before, X_PolyFillRectangle);
    ASSERT_EQ(outline.size(), 1u);
    ASSERT_EQ(fill.size(), 1u);
    EXPECT_EQ(rects(outline[0]), (std::vector<Rect>{{50, 50, 64, 64}}));
    EXPECT_EQ(rects(fill[0]), (std::vector<Rect>{{50, 50, 64, 64}}));
    EXPECT_EQ(outline[0].u32(4), uint32_t(win));

    before = mark();
    Draw_Box(nullptr, nullptr, nullptr);  // armed already: no further change
    EXPECT_EQ(trace(before), (std::vector<std::string>{"Draw 67 gc0", "Draw 70 gc0"}));
    EXPECT_EQ(rects(drawing(before, X_PolyFillRectangle)[0])[0], (Rect{60, 70, 64, 64}));
}

// With steps of 10 in x and 20 in y the two wrap at different presses: x reaches 640 at press 60
// (50 + 59 * 10), y reaches 470 at press 22 (50 + 21 * 20). Press 60 is 37 steps after y restarted
// at 10; y repeats after the 24 values from 10 to 470, which leaves 13 steps and gives 270.
TEST_F(OverlayOnPeer, PositionsAdvanceAndWrapEachCoordinateOnItsOwn) {
    // Press number -> where that press draws.  x: 50, 60, ..., 640, then 10;
    // y: 50, 70, ..., 470, then 10.
    std::map<int, Rect> boxes = {{1, {50, 50, 64, 64}},   {2, {60, 70, 64, 64}},
                                 {22, {260, 470, 64, 64}}, {23, {270, 10, 64, 64}},
                                 {60, {640, 270, 64, 64}}, {61, {10, 290, 64, 64}}};
    uint64_t before = mark();
    for (int press = 1; press <= 61; press++)
        Draw_Box(nullptr, nullptr, nullptr);
    // Xlib may join consecutive rectangle or line calls into one request, so the test collects the
    // shapes and does not count requests.
    std::vector<Rect> drawn;
    for (const Request &r : drawing(before, X_PolyFillRectangle))
        for (const Rect &rc : rects(r))
            drawn.push_back(rc);
    ASSERT_EQ(drawn.size(), 61u);
    for (const auto &[press, box] : boxes)
        EXPECT_EQ(drawn[size_t(press - 1)], box) << "press " << press;

    before = mark();
    // The texts begin at their own start although 61 boxes came before, and so do the lines below:
    // the three commands do not share a position.
    for (int i = 0; i < 3; i++)
        Draw_Text(nullptr, nullptr, nullptr);
    std::vector<std::pair<int, int>> texts;
    for (const Request &r : drawing(before, X_PolyText8)) {
        texts.push_back({r.i16(12), r.i16(14)});
        EXPECT_EQ(r.u8(16), 16);  // the whole string
        EXPECT_EQ(r.text(18, 16), "ZELMORA GRAPHICS");
    }
    EXPECT_EQ(texts, (std::vector<std::pair<int, int>>{{50, 100}, {90, 150}, {130, 200}}));

    before = mark();
    Draw_Line(nullptr, nullptr, nullptr);
    Draw_Line(nullptr, nullptr, nullptr);
    std::vector<Segment> lines;
    for (const Request &r : drawing(before, X_PolySegment))
        for (const Segment &s : segments(r))
            lines.push_back(s);
    EXPECT_EQ(lines, (std::vector<Segment>{{50, 50, 350, 350}, {60, 70, 360, 370}}));
}

TEST_F(OverlayOnPeer, ClearScreenFillsTheWholeArea) {
    uint64_t before = mark();
    Clear_Screen(nullptr, nullptr, nullptr);
    auto fill = drawing(before, X_PolyFillRectangle);
    ASSERT_EQ(fill.size(), 1u);
    EXPECT_EQ(rects(fill[0]), (std::vector<Rect>{{0, 0, 640, 480}}));
}

// ----------------------------------------------------------- transitions

struct TransitionCase {
    const char *name;
    XtCallbackProc run;
    size_t steps;            // requests: one flush per step
    size_t perStep;          // lines per request
    Segment first, last;     // the first and the last line drawn
};

class Transition : public OverlayOnPeer,
                   public ::testing::WithParamInterface<TransitionCase> {};

TEST_P(Transition, OneFlushedRequestPerStepFromEdgeToEdge) {
    const TransitionCase &c = GetParam();
    uint64_t before = mark();
    c.run(nullptr, nullptr, nullptr);
    // The flush after each step is what keeps Xlib from joining the lines. Without it the 481 rows
    // of a wipe would arrive in far fewer requests and the count would fail.
    auto requests = drawing(before, X_PolySegment);
    ASSERT_EQ(requests.size(), c.steps);
    std::vector<Segment> all;
    for (const Request &r : requests) {
        auto s = segments(r);
        EXPECT_EQ(s.size(), c.perStep);
        all.insert(all.end(), s.begin(), s.end());
    }
    EXPECT_EQ(all.front(), c.first);
    EXPECT_EQ(all.back(), c.last);
}

// Both edges are included, so rows 0 to 480 take 481 steps, columns 0 to 640 take 641, and two
// doors that meet at column 320 take 321.
INSTANTIATE_TEST_SUITE_P(
    Cases, Transition,
    ::testing::Values(
        TransitionCase{"WipeDown", Wipe_Down, 481, 1, {1, 0, 640, 0}, {1, 480, 640, 480}},
        TransitionCase{"WipeSide", Wipe_Side, 641, 1, {0, 1, 0, 480}, {640, 1, 640, 480}},
        // Both doors end at column 320.
        TransitionCase{"BarnDoorsIn", Fade_In, 321, 2, {0, 1, 0, 480}, {320, 1, 320, 480}},
        TransitionCase{"BarnDoorsOut", Fade_Out, 321, 2, {320, 1, 320, 480}, {0, 1, 0, 480}},
        // Three band pairs per column, each pair flushed.
        TransitionCase{"Slider", Slider, 641 * 3, 2, {0, 0, 0, 80}, {0, 400, 0, 480}}),
    [](const auto &info) { return std::string(info.param.name); });

// Cells of 80 x 60 divide the 640 x 480 area into 8 columns and 8 rows, 64 cells in all and 32 in
// each pass.
TEST_F(OverlayOnPeer, CheckersLaysABoardThenFillsTheRest) {
    uint64_t before = mark();
    Checkers(nullptr, nullptr, nullptr);
    std::vector<Rect> cells;
    for (const Request &r : drawing(before, X_PolyFillRectangle))
        for (const Rect &rc : rects(r))
            cells.push_back(rc);
    ASSERT_EQ(cells.size(), 64u);
    std::set<std::pair<int, int>> seen;
    for (size_t i = 0; i < cells.size(); i++) {
        const Rect &c = cells[i];
        EXPECT_EQ(c.w, 80);
        EXPECT_EQ(c.h, 60);
        int column = c.x / 80, row = c.y / 60;
        // The division rounds down, so multiplying back catches a cell that is off the grid: x =
        // 85 gives column 1 and thus 80, not 85.
        EXPECT_EQ(c.x, column * 80);
        EXPECT_EQ(c.y, row * 60);
        // The first pass lays the cells whose column and row agree in
        // parity, the second the others.
        EXPECT_EQ((column + row) % 2 == 0, i < 32) << c;
        seen.insert({column, row});
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST_F(OverlayOnPeer, AfterTheSliderTheNextBoxIsDrawnOffTheAreaThenWraps) {
    // The slider leaves the x position that the boxes use at 641, one past its last column. The
    // first box is drawn there as it stands, and only the advance after it wraps to 10; without
    // the slider that box would be at 50.
    Slider(nullptr, nullptr, nullptr);
    uint64_t before = mark();
    Draw_Box(nullptr, nullptr, nullptr);
    Draw_Box(nullptr, nullptr, nullptr);
    auto fills = drawing(before, X_PolyFillRectangle);
    std::vector<int> xs;
    for (const Request &r : fills)
        for (const Rect &rc : rects(r))
            xs.push_back(rc.x);
    EXPECT_EQ(xs, (std::vector<int>{641, 10}));
}

TEST_F(OverlayOnPeer, TheStepDelayIsWaitedAfterEachStepAndANegativeOneIsNoWait) {
    delay_value = 2000;  // 2 ms a step: about a second for 481 steps
    auto start = Clock::now();
    Wipe_Down(nullptr, nullptr, nullptr);
    double slow = std::chrono::duration<double>(Clock::now() - start).count();
    // 481 steps of 2 ms make 0.962 s; the factor allows 5 % for the inaccuracy of timers.
    EXPECT_GE(slow, 481 * 0.002 * 0.95);

    delay_value = -5;  // as an unsigned wait this would be over an hour
    start = Clock::now();
    Wipe_Down(nullptr, nullptr, nullptr);
    double none = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LT(none, slow / 2);
}

// This needs no peer. The wait is 1.2 s, so an implementation that lost the whole second would
// return after 0.2 s and miss the lower bound.
TEST(OverlayWait, ADelayOfASecondOrMoreIsWaitedWhole) {
    auto start = Clock::now();
    MyUSleep(1200000);
    double waited = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(waited, 1.19);
    EXPECT_LT(waited, 3.0);
}

// ------------------------------------------------------ colours and inputs

TEST_F(OverlayOnPeer, TheFirstVideoIn2SwitchesTheWidgetThereAndBackBeforeTheFinalSwitch) {
    uint64_t before = mark();
    // The choice travels as a plain number in the callback's client data. The numbers are one
    // above the menu positions: 2 is GREEN, 4 is VIDEO IN 1 and 5 is VIDEO IN 2.
    Set_Color(nullptr, (XtPointer) 5, nullptr);
    std::string live = "Video " + std::to_string(X_ZelVideoLive);
    EXPECT_EQ(trace(before),
              (std::vector<std::string>{
                  // "channel" 2 with gc1, redisplayed
                  "Select window gc1 channel 2", "Select pixmap gc1 channel 2", live + " gc1",
                  // "channel" 1 with gc0, redisplayed
                  "Select window gc0 channel 1", "Select pixmap gc0 channel 1", live + " gc0",
                  // gc1 armed and tagged as video, then the final switch
                  "ChangeGC gc1 planes ffffffff", "Tag gc1 2",
                  "Select window gc1 channel 2", "Select pixmap gc1 channel 2"}));

    before = mark();
    // The plane mask is set and the input is current by now, so the tag is all that is sent again.
    Set_Color(nullptr, (XtPointer) 5, nullptr);  // later: no switching again
    EXPECT_EQ(trace(before), (std::vector<std::string>{"Tag gc1 2"}));
}

TEST_F(OverlayOnPeer, AColourChosenWhileInput2IsCurrentChangesGc1) {
    Set_Color(nullptr, (XtPointer) 5, nullptr);
    uint64_t before = mark();
    // Choosing a colour does not lead back to input 1: gc1 takes the new foreground, and its tag
    // changes from 2 for video to 5 for graphics.
    Set_Color(nullptr, (XtPointer) 2, nullptr);  // GREEN
    EXPECT_EQ(trace(before),
              (std::vector<std::string>{"ChangeGC gc1 fg 00ff00", "Tag gc1 5"}));
    before = mark();
    Draw_Box(nullptr, nullptr, nullptr);
    EXPECT_EQ(trace(before), (std::vector<std::string>{"Draw 67 gc1", "Draw 70 gc1"}));
}

TEST_F(OverlayOnPeer, VideoIn1WhileInput1IsCurrentSelectsNothing) {
    uint64_t before = mark();
    // Input 1 has been the widget's channel since SetUp(), so no selection is due. gc0 still has
    // to be armed on this first use, as for the first box, but here with the video tag.
    Set_Color(nullptr, (XtPointer) 4, nullptr);
    EXPECT_EQ(trace(before),
              (std::vector<std::string>{"ChangeGC gc0 planes ffffffff", "Tag gc0 2"}));
    before = mark();
    Set_Color(nullptr, (XtPointer) 9, nullptr);  // not a choice: nothing
    EXPECT_TRUE(trace(before).empty());
}

}  // namespace

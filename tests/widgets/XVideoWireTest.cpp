// The video widget of class "Video", as overlaydemo links it (with the
// earlier release of the video library), against the scripted peer: what
// it reads at creation, the requests of realisation, exposure and
// set-values, and its geometry and window alignment under a bare parent
// whose geometry answers the test scripts.  The widget's module state and
// the library's configuration record live for the process, so each test
// runs in a process of its own (as CTest runs them).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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
#include "TestParent.h"
#include "XVideoP.h"
#include "XZelproto.h"
#include "XtOnPeer.h"

namespace {

using zeltest::Bytes;
using zeltest::Reply;
using zeltest::Request;
using zeltest::ScriptedPeer;
using Clock = std::chrono::steady_clock;

// The picture is what follows line b of the h lines of the raster: 525 - 45 gives 480 lines, and
// 625 - 49 gives 576. The width w is used as it stands.
struct Signal {
    int standard, w, h, b, interlaced;
};
// The order inside formats and signals matters, because the widget takes the first entry of each
// for its input and for its output.
struct Channel {
    int channel;
    bool output;
    std::vector<int> formats;
    std::vector<Signal> signals;
};

// What the peer says about the board.
struct Board {
    // A test that needs another board type, other channels or no inputs must change this before
    // create(), which is when the widget reads the board.
    int hardware = 9;
    std::vector<Channel> channels = {
        {1, false, {3, 2}, {{2, 640, 525, 45, 1}, {4, 768, 625, 49, 0}}},
        {32, true, {5}, {{4, 768, 625, 49, 0}}},
    };
    // Kept in the order in which the value query's reply sends them.
    int values[4] = {100, 110, 120, 130};  // sat, cont, hue, brit
};

// Builds the configuration as a header of counts followed by two flat lists, first the formats of
// all channels and then their signals. Each record repeats its channel number and direction, since
// nothing else ties it to a channel. The default board gives 3 formats (two of channel 1, one of
// channel 32) and 3 signals.
Bytes configReply(const Request &rq, const Board &board) {
    uint32_t nformats = 0, nsignals = 0;
    for (const Channel &c : board.channels) {
        nformats += uint32_t(c.formats.size());
        nsignals += uint32_t(c.signals.size());
    }
    Reply r(rq);
    r.u32(uint32_t(board.hardware)).u32(nformats).u32(0).u32(nsignals).endHeader();
    for (const Channel &c : board.channels)
        for (int f : c.formats)
            r.u32(uint32_t(c.channel)).u32(c.output).u32(uint32_t(f));
    // Nine words to a signal. The counts in the header must agree with the records written by
    // these loops, or the client would read the lists at the wrong places.
    for (const Channel &c : board.channels)
        for (const Signal &s : c.signals)
            r.u32(uint32_t(c.channel)).u32(c.output).u32(uint32_t(s.standard))
                .u32(uint32_t(s.w)).u32(uint32_t(s.h)).u32(uint32_t(s.b)).u32(0)
                .u32(uint32_t(s.interlaced)).u32(1);
    return r.done();
}

// The usual order in a test is to adjust the board, then open(), create(), realize() and expose().
// Taking mark() just before a step and reading trace() or since() after it isolates the requests
// of that step.
class VideoOnPeer : public zeltest::XtOnPeer {
protected:
    void SetUp() override {
        XtOnPeer::SetUp();
        // With no scripted answers the third argument answers each request, so the parent agrees
        // to everything until a test says otherwise.
        TestParentScript(nullptr, 0, XtGeometryYes);
    }

    // Connects to a peer that answers from the board member and builds the shell and the parent.
    // The handlers must be in place before the client can send its first video request.
    void open(zeltest::PeerOptions options = {}) {
        peer = std::make_unique<ScriptedPeer>(options);
        // The handlers look at the board when a request arrives, not when they are installed, so a
        // test may change it after open() and the next query sees the new values.
        peer->onVideo(X_ZelQueryConfig, [this](const Request &rq) {
            return configReply(rq, board);
        });
        peer->onVideo(X_ZelVideoValueQuery, [this](const Request &rq) {
            return Reply(rq).u32(uint32_t(board.values[0])).u32(uint32_t(board.values[1]))
                .u32(uint32_t(board.values[2])).u32(uint32_t(board.values[3])).done();
        });
        ASSERT_NO_FATAL_FAILURE(connect());
        // Without borders on the shell, the parent and the video, the video's position on the
        // screen is that of the shell, which keeps the numbers of the alignment tests simple.
        createShell({{const_cast<char *>(XtNborderWidth), 0}});
        parent = XtVaCreateManagedWidget("parent", testParentWidgetClass, shell,
                                         XtNwidth, 640, XtNheight, 480,
                                         XtNborderWidth, 0, NULL);
    }

    // Creates the widget (border 0 unless given); returns the sequence
    // number of the last request before it.
    uint64_t create(std::vector<Arg> args = {}) {
        uint64_t before = mark();
        // The default goes in front, so that a border width among the caller's arguments comes
        // later in the list and is the one that counts.
        args.insert(args.begin(), Arg{const_cast<char *>(XtNborderWidth), 0});
        video = XtCreateManagedWidget("video", videoWidgetClass, parent, args.data(),
                                      Cardinal(args.size()));
        return before;
    }

    // Requests after `after`, each named by what it is and where it goes
    // ("w": the widget's window, "p": its pixmap), e.g. "Live w",
    // "Copy w>p"; core requests other than CopyArea are left out.
    std::vector<std::string> trace(uint64_t after) {
        // Ids are compared with the window and pixmap the widget has now, not those it had when
        // the request went out. That is why trace() can name the requests of realisation, which
        // begin before either exists. A drawable that is neither shows as "?" and so fails the
        // comparison.
        auto where = [this](uint32_t d) -> std::string {
            if (d == XtWindow(video))
                return "w";
            if (d == part().pixmap)
                return "p";
            return "?";
        };
        static const std::map<int, std::string> names = {
            {X_ZelVideoLive, "Live"},          {X_ZelVideoStill, "Still"},
            {X_ZelVideoStop, "Stop"},          {X_ZelVideoSqueezeLive, "SqueezeLive"},
            {X_ZelVideoSqueezeStill, "SqueezeStill"}, {X_ZelVideoTag, "Tag"},
            {X_ZelVideoInputSelect, "Select"}, {X_ZelScaleCopyArea, "ScaleCopy"},
            {X_ZelVideoOutputSelect, "OutputSelect"},
        };
        std::vector<std::string> out;
        // The result holds the video requests and, of the core ones, just those listed here, in
        // the order they were sent.
        for (const Request &r : since(after, {X_CopyArea})) {
            if (r.major() == X_CopyArea) {
                // CopyArea has its source at byte 4 and its destination at byte 8.
                out.push_back("Copy " + where(r.u32(4)) + ">" + where(r.u32(8)));
            } else if (r.minor() == X_ZelScaleCopyArea) {
                // Here the destination comes first, at byte 4, and the source is at byte 28, so
                // the offsets are the other way round from CopyArea.
                out.push_back("ScaleCopy " + where(r.u32(28)) + ">" + where(r.u32(4)));
            } else {
                // A request that is not in the table appears by its minor number, so an unexpected
                // one still shows up in the trace instead of being dropped.
                auto it = names.find(r.minor());
                out.push_back((it != names.end() ? it->second : std::to_string(r.minor())) +
                              " " + where(r.u32(4)));
            }
        }
        return out;
    }

    void expose() { ASSERT_TRUE(deliver(exposure(XtWindow(video)), Expose)); }
    // Lays out the 32 bytes of a ConfigureNotify event by hand. The size is fixed at 640 x 480, so
    // that successive events differ in position alone.
    void configureNotify(Window w, int x, int y) {
        ASSERT_TRUE(deliver(zeltest::Wire(false).u8(ConfigureNotify).u8(0).u16(0)
                                .u32(uint32_t(w)).u32(uint32_t(w)).u32(0).u16(uint16_t(x))
                                .u16(uint16_t(y)).u16(640).u16(480).u16(0).u8(0).zeros(5)
                                .take(),
                            ConfigureNotify));
    }

    // Gives direct access to the widget's private fields, some of which, such as oldw or pixmap,
    // the tests check without going through resources. Valid only after create().
    VideoPart &part() { return reinterpret_cast<VideoWidget>(video)->video; }
    // Calls the class's resize method directly, because XtResizeWidget does not call it when the
    // size stays the same.
    void callResize() { XtClass(video)->core_class.resize(video); }

    Board board;
    Widget parent = nullptr, video = nullptr;
};

// Xt declares argument names as plain char pointers, hence the cast. The names are not written to.
Arg arg(const char *name, XtArgVal value) { return Arg{const_cast<char *>(name), value}; }

// ---------------------------------------------------------------- creation

TEST_F(VideoOnPeer, CreationReadsTheBoardThroughATemporaryWindowAndTakesItsFirstChannels) {
    open();
    // Both values differ from what the board offers first, so the checks below can tell the
    // board's choice from the caller's.
    uint64_t before = create({arg(XtNchannel, 2), arg(XtNinputtype, 9)});

    auto requests = since(before, {X_CreateWindow, X_DestroyWindow});
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].major(), X_CreateWindow);
    EXPECT_EQ(requests[0].u16(16), 100);  // width
    EXPECT_EQ(requests[0].u16(18), 100);  // height
    EXPECT_EQ(requests[0].u16(20), 1);    // border
    // The widget has no window of its own before it is realised, yet the queries need a drawable
    // to name. The id of the temporary one is taken here, to show that both queries use it and
    // that the same window is then destroyed.
    uint32_t temporary = requests[0].u32(4);
    EXPECT_EQ(requests[1].minor(), X_ZelQueryConfig);
    EXPECT_EQ(requests[2].minor(), X_ZelVideoValueQuery);
    EXPECT_EQ(requests[1].u32(4), temporary);
    EXPECT_EQ(requests[2].u32(4), temporary);
    EXPECT_EQ(requests[3].major(), X_DestroyWindow);
    EXPECT_EQ(requests[3].u32(4), temporary);

    // 640 x 525: a 640 x 480 picture from line 45.
    VideoPart &v = part();
    // The height is the 525 lines of the first signal less the 45 before the picture. The source
    // rectangle starts at that line, and the widget, given no size, takes the size of the picture.
    EXPECT_EQ(v.videowidth, 640);
    EXPECT_EQ(v.videoheight, 480);
    EXPECT_EQ(v.source.y, 45);
    EXPECT_EQ(v.source.width, 640);
    EXPECT_EQ(v.source.height, 480);
    EXPECT_EQ(video->core.width, 640);
    EXPECT_EQ(video->core.height, 480);
    // The board's first input and output override what was asked.
    EXPECT_EQ(v.channel, 1);
    // The type is the first entry in the channel's formats, 3 of {3, 2}, while inputformat is the
    // standard of its first signal, 2. The output follows the same rule with 5 and 4.
    EXPECT_EQ(v.inputtype, 3);
    EXPECT_EQ(v.inputformat, 2);
    EXPECT_EQ(v.outputchannel, 32);
    EXPECT_EQ(v.outputtype, 5);
    EXPECT_EQ(v.outputformat, 4);
    EXPECT_EQ((std::vector<int>{v.saturation, v.contrast, v.hue, v.brightness}),
              (std::vector<int>{100, 110, 120, 130}));
    // The earlier library keeps the reply's instance word.
    ASSERT_NE(v.zelio, nullptr);
    EXPECT_EQ(v.zelio->inputs->signal_list->signal->interlaced, 1u);
    // Until it is realised the widget borrows the screen's default GC. The Realization tests check
    // that it has one of its own afterwards.
    EXPECT_EQ(v.gc, DefaultGC(dpy, DefaultScreen(dpy)));
    EXPECT_TRUE(warnings.empty());
}

TEST_F(VideoOnPeer, ABoardWithoutInputsWarnsAndFallsBackTo640x480) {
    // Only the output channel is left, so there is no input signal from which to work out a
    // picture size.
    board.channels = {{32, true, {5}, {{4, 768, 625, 49, 0}}}};
    open();
    create();
    ASSERT_EQ(warnings.size(), 1u);
    // Finding the prefix at position 0 means that the message starts with it. The rest of the
    // wording is left open.
    EXPECT_EQ(warnings[0].rfind("Video Widget: ", 0), 0u) << warnings[0];
    EXPECT_EQ(video->core.width, 640);
    EXPECT_EQ(video->core.height, 480);
    ASSERT_NE(part().zelio, nullptr);
    EXPECT_EQ(part().zelio->inputs, nullptr);
    realize();  // and it can still be shown
}

TEST_F(VideoOnPeer, AMissingExtensionWarnsAndLeavesNoConfiguration) {
    zeltest::PeerOptions options;
    options.videoOpcode = 0;
    open(options);
    // Xlib's default handler ends the process on a protocol error. This one records it, so the
    // test can go on to look at the widget.
    XSetErrorHandler(recordXError);
    create();
    // Waits for a round trip, so that errors still on their way have been handled before xErrors
    // is examined.
    XSync(dpy, False);
    EXPECT_FALSE(xErrors.empty());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("could not be read"), std::string::npos) << warnings[0];
    EXPECT_EQ(part().zelio, nullptr);
}

// ------------------------------------------------------------- realisation

struct RealizeCase {
    const char *name;
    int hardware;
    std::vector<std::string> trace;
    bool colormap;  // a TrueColor window with its own colormap
};

class Realization : public VideoOnPeer,
                    public ::testing::WithParamInterface<RealizeCase> {};

// Where there is a pixmap, it is tagged before the window but selected after it, and the trace
// fixes that order. Type 4 does without the pixmap and so sends one of each.
TEST_P(Realization, TagsSelectsWithTheCallersTypeAndKeepsAPixmapWhereTheBoardNeedsIt) {
    const RealizeCase &c = GetParam();
    board.hardware = c.hardware;
    open();
    // The board knows nothing of 7, so finding it in the selection shows that it came from the
    // caller.
    create({arg(XtNwindowType, 7)});
    uint64_t before = realize();
    EXPECT_EQ(trace(before), c.trace);
    // The trace has already established that these requests exist, so the loop cannot pass merely
    // for want of any.
    for (const Request &r : since(before)) {
        if (r.minor() == X_ZelVideoTag) {
            EXPECT_EQ(r.u32(12), 2u);
        }
        if (r.minor() == X_ZelVideoInputSelect) {  // channel, standard, format, type
            // 1, 2 and 3 are the first channel, standard and format of the board, and 7 is the
            // window type given above.
            EXPECT_EQ(select4(r), (std::vector<int>{1, 2, 3, 7}));
        }
    }
    EXPECT_EQ(peer->find(X_CreateColormap, -1, before).has_value(), c.colormap);
    EXPECT_EQ(part().pixmap != 0, c.hardware != 4);
    // The widget's own GC replaces the default one.
    EXPECT_NE(part().gc, DefaultGC(dpy, DefaultScreen(dpy)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Realization,
    ::testing::Values(
        RealizeCase{"Type9", 9, {"Tag p", "Tag w", "Select w", "Select p"}, true},
        RealizeCase{"Type2", 2, {"Tag p", "Tag w", "Select w", "Select p"}, false},
        RealizeCase{"Type4NoPixmap", 4, {"Tag w", "Select w"}, false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- exposure

struct ExposeCase {
    const char *name;
    int hardware;
    bool live, squeeze;
    std::vector<std::string> first, second;  // traces of two exposures
};

class Exposure : public VideoOnPeer, public ::testing::WithParamInterface<ExposeCase> {};

// Each case is exposed twice because a frozen picture behaves differently the second time: the
// first exposure takes a frame, and later ones only put it back. Live pictures send the same
// request both times.
TEST_P(Exposure, LiveAndFrozenPictures) {
    const ExposeCase &c = GetParam();
    board.hardware = c.hardware;
    open();
    create({arg(XtNlive, c.live), arg(XtNsqueeze, c.squeeze)});
    realize();
    // Marked after realisation, so that its tags and selections stay out of the first trace.
    uint64_t before = mark();
    expose();
    EXPECT_EQ(trace(before), c.first);
    before = mark();
    expose();
    EXPECT_EQ(trace(before), c.second);
}

// A frozen type 4 board has no pixmap to copy from, so its exposures come down to the Stop.
INSTANTIATE_TEST_SUITE_P(
    Cases, Exposure,
    ::testing::Values(
        ExposeCase{"Live", 9, true, false, {"Live w"}, {"Live w"}},
        ExposeCase{"SqueezeLive", 2, true, true, {"SqueezeLive w"}, {"SqueezeLive w"}},
        // Type 9 freezes in the window and keeps a copy of it.
        ExposeCase{"FrozenType9", 9, false, false,
                   {"Still w", "Stop w", "Copy w>p"}, {"Stop w", "Copy p>w"}},
        // Others freeze into the pixmap and copy it, scaled when squeezing.
        ExposeCase{"FrozenType2Squeezed", 2, false, true,
                   {"Stop w", "Still p", "ScaleCopy p>w"}, {"Stop w", "ScaleCopy p>w"}},
        ExposeCase{"FrozenType4", 4, false, false, {"Stop w"}, {"Stop w"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VideoOnPeer, SqueezeLiveCarriesTheSourceRectangleAndTheWholeArea) {
    open();
    create({arg(XtNsqueeze, True)});
    realize();
    uint64_t before = mark();
    expose();
    auto requests = since(before);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(args8(requests[0]), (std::vector<int>{0, 45, 640, 480, 0, 0, 640, 480}));
}

// -------------------------------------------------------------- set-values

TEST_F(VideoOnPeer, AChannelChangeSelectsWindowAndPixmapAndRedrawsOnlyWhenAsked) {
    open();
    create();
    realize();
    expose();  // takes the first frame; newframe is off from here
    uint64_t before = mark();
    // The change of channel alone sends the two selections and no Live, so the caller decides when
    // to redraw.
    XtVaSetValues(video, XtNchannel, 2, NULL);
    EXPECT_EQ(trace(before), (std::vector<std::string>{"Select w", "Select p"}));
    EXPECT_EQ(select4(since(before)[0])[0], 2);

    before = mark();
    XtVaSetValues(video, XtNchannel, 1, XtNredisplay, True, NULL);
    EXPECT_EQ(trace(before), (std::vector<std::string>{"Select w", "Select p", "Live w"}));
    // Starts as True so that the False expected below can only have come from the widget. The
    // resource acts as a one-time request and clears itself after use.
    Boolean redisplay = True;
    XtVaGetValues(video, XtNredisplay, &redisplay, NULL);
    EXPECT_FALSE(redisplay);
}

// Both resources arrive in one call, so the new GC has to be in effect before the selection is
// sent. A selection sent first would still carry the old one.
TEST_F(VideoOnPeer, GcGivenWithTheChannelIsTheOneTheSelectionCarries) {
    open();
    create();
    realize();
    expose();
    GC other = XCreateGC(dpy, XtWindow(video), 0, nullptr);
    uint64_t before = mark();
    XtVaSetValues(video, XtNchannel, 2, XtNgc, other, NULL);
    auto requests = since(before);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].minor(), X_ZelVideoInputSelect);
    // Byte 8 of the selection holds the id of the GC, which Xlib keeps inside its own GC
    // structure.
    EXPECT_EQ(requests[0].u32(8), uint32_t(XGContextFromGC(other)));
}

TEST_F(VideoOnPeer, FactoryRecallsSlot2ReloadsTheColoursAndResetsItself) {
    open();
    create();
    realize();
    expose();
    // The board changes after the widget has read it, so these numbers can reach the widget only
    // through a fresh query.
    board.values[0] = 11, board.values[1] = 22, board.values[2] = 33, board.values[3] = 44;
    uint64_t before = mark();
    XtVaSetValues(video, XtNfactory, True, NULL);
    auto requests = since(before);
    ASSERT_EQ(requests.size(), 2u);
    // The recall must come before the query, otherwise the widget would read back the values from
    // before the reset.
    EXPECT_EQ(requests[0].minor(), X_ZelVideoValueRecall);
    EXPECT_EQ(requests[0].i16(12), 2);
    EXPECT_EQ(requests[1].minor(), X_ZelVideoValueQuery);
    int sat = 0, cont = 0, hue = 0, brit = 0;
    Boolean factory = True;
    XtVaGetValues(video, XtNsaturation, &sat, XtNcontrst, &cont, XtNhue, &hue,
                  XtNbrightness, &brit, XtNfactory, &factory, NULL);
    EXPECT_EQ((std::vector<int>{sat, cont, hue, brit}), (std::vector<int>{11, 22, 33, 44}));
    EXPECT_FALSE(factory);
}

TEST_F(VideoOnPeer, ZoomGoesToTheZoomWidgetsWindow) {
    open();
    create();
    // The parent has no window yet at this point. It gets one in realize(), before the first zoom
    // request needs it.
    XtVaSetValues(video, XtNzoomWidget, parent, NULL);
    realize();
    expose();
    uint64_t before = mark();
    XtVaSetValues(video, XtNzoom, True, NULL);
    XtVaSetValues(video, XtNzoom, False, NULL);
    auto requests = since(before);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].minor(), X_ZelZoomOn);
    EXPECT_EQ(requests[0].u32(4), uint32_t(XtWindow(parent)));
    EXPECT_EQ(args8(requests[0]), (std::vector<int>{0, 0, 640, 480, 0, 0, 0, 0}));
    EXPECT_EQ(requests[1].minor(), X_ZelZoomOff);
    EXPECT_EQ(requests[1].u32(4), uint32_t(XtWindow(parent)));
    EXPECT_EQ(args8(requests[1]), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0}));
}

// ---------------------------------------------------------------- geometry

TEST_F(VideoOnPeer, QueryGeometryKeepsXOnMultiplesOf16) {
    open();
    create();
    struct Case {
        bool setX;
        int x;
        XtGeometryResult answer;
        int proposed;
    };
    // An x off the grid goes up to the next multiple: 17 becomes 32 and 1 becomes 16, while 32 is
    // accepted as it is. In the last case 17 is present but CWX is not set, so the value must be
    // ignored.
    for (Case c : {Case{true, 17, XtGeometryAlmost, 32}, Case{true, 32, XtGeometryYes, 0},
                   Case{true, 1, XtGeometryAlmost, 16}, Case{false, 17, XtGeometryYes, 0}}) {
        XtWidgetGeometry request = {}, reply = {};
        request.request_mode = c.setX ? CWX : CWWidth;
        request.x = Position(c.x);
        request.width = 640;
        XtGeometryResult answer = XtQueryGeometry(video, &request, &reply);
        EXPECT_EQ(answer, c.answer) << c.x;
        // The proposal is looked at only for an Almost answer, as that is the one that carries a
        // counter-offer.
        if (c.answer == XtGeometryAlmost) {
            EXPECT_EQ(reply.request_mode, CWX) << c.x;
            EXPECT_EQ(reply.x, c.proposed) << c.x;
        }
    }
}

// The area is the size imposed on the widget, and the wanted size is where it should end up once
// the parent has agreed to its request.
struct ResizeCase {
    const char *name;
    int hardware;
    bool squeeze, aspect;
    int windowType;
    int areaW, areaH;
    int wantW, wantH;
};

class Resizing : public VideoOnPeer, public ::testing::WithParamInterface<ResizeCase> {};

TEST_P(Resizing, SettlesOnTheSizeTheBoardCanShow) {
    const ResizeCase &c = GetParam();
    board.hardware = c.hardware;
    open();
    create({arg(XtNsqueeze, c.squeeze), arg(XtNaspect, c.aspect),
            arg(XtNwindowType, c.windowType)});
    realize();
    // Imposes the size as a parent would, without asking anyone, and then Xt calls the widget's
    // resize method. From there the widget asks the parent for the size it prefers, in a single
    // request for both dimensions.
    XtResizeWidget(video, Dimension(c.areaW), Dimension(c.areaH), 0);
    EXPECT_EQ(video->core.width, c.wantW);
    EXPECT_EQ(video->core.height, c.wantH);
    // oldw and oldh must follow the size settled on. The repeated call below expects the widget to
    // see nothing left to ask for.
    EXPECT_EQ(part().oldw, c.wantW);
    EXPECT_EQ(part().oldh, c.wantH);
    EXPECT_EQ(TestParentRequests(), 1);

    // Again at the size it settled on: nothing is asked.
    callResize();
    EXPECT_EQ(TestParentRequests(), 1);
}

// On type 4, 100 x 75 gives 640 / 8 by 480 / 8, or 80 x 60, and 30 x 20 stops at a sixteenth, 40 x
// 30, though that is larger than the area. On type 9 a height of 400 gives 400 * 4 / 3 = 533. On
// type 2 that 533 drops to 528, a multiple of 16, and the height becomes 528 * 3 / 4 = 396. With
// window type 8 the 533 stays and the height is 399.
INSTANTIATE_TEST_SUITE_P(
    Cases, Resizing,
    ::testing::Values(
        // Type 4 squeezes 640 x 480 by powers of two, 16 at most.
        ResizeCase{"Type4Half", 4, true, true, 1, 639, 479, 320, 240},
        ResizeCase{"Type4Whole", 4, true, true, 1, 641, 481, 640, 480},
        ResizeCase{"Type4Eighth", 4, true, true, 1, 100, 75, 80, 60},
        ResizeCase{"Type4Sixteenth", 4, true, true, 1, 30, 20, 40, 30},
        ResizeCase{"Type4CapsWithoutSqueeze", 4, false, true, 1, 700, 500, 640, 480},
        // Type 9: the width from the height, or the height from the width
        // and then the width capped.
        ResizeCase{"Type9WidthFromHeight", 9, false, true, 1, 700, 400, 533, 400},
        ResizeCase{"Type9Capped", 9, false, true, 1, 900, 700, 640, 480},
        ResizeCase{"Type8NoAspect", 8, false, false, 1, 500, 700, 500, 480},
        // Other boards: widths on 16-pixel steps unless the window type is 8.
        ResizeCase{"Type2Steps", 2, false, true, 1, 650, 400, 528, 396},
        ResizeCase{"Type2WindowType8", 2, false, true, 8, 650, 400, 533, 399},
        ResizeCase{"Type3NoAspect", 3, false, false, 1, 333, 200, 320, 200}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VideoOnPeer, ARefusedResizeResizesTheParentWhenAllowed) {
    board.hardware = 4;
    open();
    create({arg(XtNsqueeze, True), arg(XtNaspect, True), arg(XtNresizeParent, True)});
    realize();
    // The first request is refused and the second granted. The parent itself must also end at 320
    // x 240, half the picture, which is the largest step that fits into 639 x 479.
    XtGeometryResult answers[] = {XtGeometryNo, XtGeometryYes};
    TestParentScript(answers, 2, XtGeometryNo);
    XtResizeWidget(video, 639, 479, 0);
    EXPECT_EQ(TestParentRequests(), 2);
    EXPECT_EQ(parent->core.width, 320);
    EXPECT_EQ(parent->core.height, 240);
    EXPECT_EQ(video->core.width, 320);
    EXPECT_EQ(video->core.height, 240);
}

struct GravityCase {
    const char *name;
    int gravity;
    int x, y;
};

class Gravity : public VideoOnPeer, public ::testing::WithParamInterface<GravityCase> {};

// When the parent refuses the smaller size, the widget takes it all the same and places itself by
// gravity within the 800 x 600 it was given. The space left over is 160 x 120, so Center moves it
// by half of that, 80 and 60, and SouthEast by all of it.
TEST_P(Gravity, ARefusedShrinkCutsTheWindowInPlace) {
    const GravityCase &c = GetParam();
    open();
    create({arg(XtNwindowGravity, c.gravity)});
    realize();
    TestParentScript(nullptr, 0, XtGeometryNo);
    uint64_t before = mark();
    XtResizeWidget(video, 800, 600, 0);  // type 9, no aspect: 640 x 480 at most
    EXPECT_EQ(TestParentRequests(), 1);
    EXPECT_EQ(video->core.width, 640);
    EXPECT_EQ(video->core.height, 480);
    EXPECT_EQ(video->core.x, c.x);
    EXPECT_EQ(video->core.y, c.y);
    // The last size the window was given is 640 x 480.
    int width = 0, height = 0;
    // Each match overwrites the one before, so the loop ends with the last size sent. The 800 x
    // 600 imposed above may come earlier among the requests.
    for (const Request &r : since(before, {X_ConfigureWindow})) {
        if (r.major() != X_ConfigureWindow || r.u32(4) != XtWindow(video))
            continue;
        // The mask is at byte 8, and the values start at byte 12, four bytes for each bit set, in
        // the order x, y, width, height. With all four present the width is at byte 20; with only
        // the size it is at byte 12.
        uint16_t mask = r.u16(8);
        size_t at = 12;
        if (mask & CWX) at += 4;
        if (mask & CWY) at += 4;
        if (mask & CWWidth) { width = int(r.u32(at)); at += 4; }
        if (mask & CWHeight) height = int(r.u32(at));
    }
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Gravity,
    ::testing::Values(GravityCase{"NorthWest", NorthWestGravity, 0, 0},
                      GravityCase{"Center", CenterGravity, 80, 60},
                      GravityCase{"SouthEast", SouthEastGravity, 160, 120},
                      GravityCase{"North", NorthGravity, 80, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The counterpart of the refused shrink: 40 x 30 would reach beyond the 30 x 20 the parent allows,
// so after a refusal the widget stays at the size it has and does not move.
TEST_F(VideoOnPeer, ARefusedGrowKeepsWhatTheParentGave) {
    board.hardware = 4;
    open();
    create({arg(XtNsqueeze, True), arg(XtNaspect, True)});
    realize();
    TestParentScript(nullptr, 0, XtGeometryNo);
    uint64_t before = mark();
    XtResizeWidget(video, 30, 20, 0);  // wants 40 x 30
    EXPECT_EQ(TestParentRequests(), 1);
    EXPECT_EQ(video->core.width, 30);
    EXPECT_EQ(video->core.height, 20);
    EXPECT_EQ(part().oldw, 30);
    EXPECT_EQ(part().oldh, 20);
    EXPECT_EQ(video->core.x, 0);
    // Only the parent's 30 x 20 went to the window, nothing of its own.
    for (const Request &r : since(before, {X_ConfigureWindow})) {
        if (r.major() == X_ConfigureWindow && r.u32(4) == XtWindow(video) &&
            (r.u16(8) & CWWidth)) {
            // The width is the first value only when the request carries no x or y. A move by the
            // widget would put x here and fail the check.
            EXPECT_EQ(r.u32(12), 30u);
        }
    }
}

// ------------------------------------------------------- window alignment

// Where the shell's window is after each of its moves among the requests,
// starting from `at` (a move sends only the coordinates that change).
std::vector<std::pair<int, int>> moves(const std::vector<Request> &requests, Window shell,
                                       std::pair<int, int> at) {
    std::vector<std::pair<int, int>> out;
    for (const Request &r : requests) {
        // Passes over other windows and changes that touch only the size or stacking.
        if (r.major() != X_ConfigureWindow || r.u32(4) != shell ||
            !(r.u16(8) & (CWX | CWY)))
            continue;
        size_t offset = 12;
        if (r.u16(8) & CWX) {
            // Coordinates are signed 16-bit numbers in a 32-bit slot, so the cast keeps a position
            // left of or above the screen negative.
            at.first = int16_t(r.u32(offset));
            offset += 4;
        }
        if (r.u16(8) & CWY)
            at.second = int16_t(r.u32(offset));
        // Stores the complete position. Starting from (37, 10), a request that sends only x = 32
        // yields (32, 10).
        out.push_back(at);
    }
    return out;
}
std::vector<Request> exposesSent(const std::vector<Request> &requests) {
    std::vector<Request> out;
    // The event inside a SendEvent request starts at byte 12, after the destination and the event
    // mask, and its first byte is its type.
    for (const Request &r : requests)
        if (r.major() == X_SendEvent && r.u8(12) == Expose)
            out.push_back(r);
    return out;
}

TEST_F(VideoOnPeer, OnType2TheTopLevelMovesSoThatTheVideoLandsOn16) {
    board.hardware = 2;
    open();
    // Names the widget whose window is followed and moved, here the top-level shell.
    create({arg(XtNconfigWidget, XtArgVal(shell))});
    realize();
    Window top = XtWindow(shell);
    // Sent before the mark, so that the test's own ConfigureWindow is not taken for one of the
    // widget's.
    XMoveWindow(dpy, top, 37, 10);
    uint64_t before = mark();
    configureNotify(top, 37, 10);
    auto requests = since(before, {X_ConfigureWindow, X_SendEvent});
    // The move goes down to the multiple of 16, from 37 to 32, unlike the geometry query, which
    // goes up. The y coordinate is left alone.
    EXPECT_EQ(moves(requests, top, {37, 10}), (std::vector<std::pair<int, int>>{{32, 10}}));
    EXPECT_TRUE(exposesSent(requests).empty());

    // The window is where it was asked to be: the picture is refreshed.
    before = mark();
    configureNotify(top, 32, 10);
    requests = since(before, {X_ConfigureWindow, X_SendEvent});
    // No move is expected, so the starting position passed in has no effect on the result.
    EXPECT_TRUE(moves(requests, top, {0, 0}).empty());
    ASSERT_EQ(exposesSent(requests).size(), 1u);
}

TEST_F(VideoOnPeer, OnType2AWindowManagerPlacingItElsewhereIsCorrectedOnce) {
    board.hardware = 2;
    open();
    create({arg(XtNconfigWidget, XtArgVal(shell))});
    realize();
    Window top = XtWindow(shell);
    XMoveWindow(dpy, top, 37, 10);
    configureNotify(top, 37, 10);  // asks for 32
    XMoveWindow(dpy, top, 34, 12);  // a window manager puts it at (34, 12)
    uint64_t before = mark();
    configureNotify(top, 34, 12);
    auto requests = since(before, {X_ConfigureWindow, X_SendEvent});
    // The widget wanted (32, 10) and got (34, 12), 2 too far each way. It takes that difference
    // off the position it wanted and asks for (30, 8), so that the same shift would bring the
    // window to (32, 10).
    EXPECT_EQ(moves(requests, top, {34, 12}), (std::vector<std::pair<int, int>>{{30, 8}}));
    before = mark();
    // The window now stays at (30, 8), which is off the grid, and still no further move may
    // follow. A widget that kept correcting could go back and forth with the window manager
    // without end.
    configureNotify(top, 30, 8);
    requests = since(before, {X_ConfigureWindow, X_SendEvent});
    EXPECT_TRUE(moves(requests, top, {0, 0}).empty());
    EXPECT_EQ(exposesSent(requests).size(), 1u);
}

// Type 9 needs no alignment, so x stays at 37 and the widget only has its picture redrawn, by
// sending itself an Expose event.
TEST_F(VideoOnPeer, OnType9AMoveSendsTheVideoWindowOneSyntheticExpose) {
    open();
    create({arg(XtNconfigWidget, XtArgVal(shell))});
    realize();
    Window top = XtWindow(shell);
    XMoveWindow(dpy, top, 37, 10);
    uint64_t before = mark();
    configureNotify(top, 37, 10);
    auto requests = since(before, {X_ConfigureWindow, X_SendEvent});
    EXPECT_TRUE(moves(requests, top, {0, 0}).empty());
    auto sent = exposesSent(requests);
    ASSERT_EQ(sent.size(), 1u);
    const Request &e = sent[0];
    EXPECT_EQ(e.u8(1), 0);                       // not propagated
    EXPECT_EQ(e.u32(4), XtWindow(video));         // destination
    EXPECT_EQ(e.u32(8), uint32_t(ExposureMask));  // event mask
    EXPECT_EQ(e.u32(16), XtWindow(video));        // the event's window
    // The event begins at byte 12, so these are its x, y, width, height and count. A small 10 x 10
    // rectangle is enough to bring about a redraw, and the count of 0 says that no more exposures
    // follow.
    EXPECT_EQ((std::vector<int>{e.u16(20), e.u16(22), e.u16(24), e.u16(26), e.u16(28)}),
              (std::vector<int>{0, 0, 10, 10, 0}));

    // Not moved since: nothing more.
    before = mark();
    // The same position again must be recognised as no move, or each ConfigureNotify would cause
    // another redraw.
    configureNotify(top, 37, 10);
    EXPECT_TRUE(exposesSent(since(before, {X_SendEvent})).empty());
}

}  // namespace

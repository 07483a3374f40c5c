// The XVideoOut widget against the scripted peer: the requests it sends at
// creation, realisation, resize, set-values and destruction, byte for
// byte, with the board's output configuration scripted behind the peer.
// The widget's parent is a small composite whose geometry manager the
// test scripts, so that the resize request and its compromise show.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include <X11/IntrinsicP.h>
#include <X11/CompositeP.h>
#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <X11/Xproto.h>

#include "CapturedOutput.h"
#include "ScriptedPeer.h"
#include "XVideoOut.h"
#include "XZelproto.h"
#include "XtOnPeer.h"

namespace {

using zeltest::Bytes;
using zeltest::Reply;
using zeltest::Request;
using zeltest::ScriptedPeer;

struct SignalRecord {
    int standard, w, h, b;
};

// What the peer says of the board's one output channel.
struct OutputModel {
    int channel = 32;
    std::vector<SignalRecord> signals = {{2, 640, 525, 45}, {4, 768, 625, 49}};
    std::vector<int> formats = {2, 3};
    bool failQuery = false;  // answer the configuration query with an error
    int rootX = 0, rootY = 0;  // where TranslateCoordinates puts the widget
};

void install(ScriptedPeer &peer, OutputModel &m) {
    peer.onVideo(X_ZelQueryConfig, [&m](const Request &rq) {
        if (m.failQuery)
            return zeltest::errorFor(rq, zeltest::BadImplementationCode);
        Reply r(rq);
        r.u32(9).u32(uint32_t(m.formats.size())).u32(0).u32(uint32_t(m.signals.size()))
            .endHeader();
        for (int f : m.formats)
            r.u32(uint32_t(m.channel)).u32(1).u32(uint32_t(f));
        for (const SignalRecord &s : m.signals)
            r.u32(uint32_t(m.channel)).u32(1).u32(uint32_t(s.standard)).u32(uint32_t(s.w))
                .u32(uint32_t(s.h)).u32(uint32_t(s.b)).u32(0).u32(0).u32(1);
        return r.done();
    });
    peer.onRequest(X_TranslateCoords, [&m](const Request &rq) {
        return Reply(rq, 1).u32(0).u16(uint16_t(m.rootX)).u16(uint16_t(m.rootY)).done();
    });
}

// ------------------------------------------------ a parent that compromises

std::vector<std::pair<int, int>> geometryAsked;  // width, height of each request
std::pair<int, int> compromise = {0, 0};          // {0, 0}: grant everything

XtGeometryResult ProbeGeometryManager(Widget child, XtWidgetGeometry *request,
                                      XtWidgetGeometry *reply) {
    geometryAsked.emplace_back(request->width, request->height);
    bool asked = request->width == compromise.first && request->height == compromise.second;
    if (compromise.first != 0 && !asked) {
        reply->request_mode = CWWidth | CWHeight;
        reply->width = Dimension(compromise.first);
        reply->height = Dimension(compromise.second);
        return XtGeometryAlmost;
    }
    child->core.width = request->width;
    child->core.height = request->height;
    return XtGeometryYes;
}

CompositeClassRec probeClassRec = {
    { /* core */
        /* superclass            */ (WidgetClass) &compositeClassRec,
        /* class_name            */ const_cast<char *>("Probe"),
        /* widget_size           */ sizeof(CompositeRec),
        /* class_initialize      */ nullptr,
        /* class_part_initialize */ nullptr,
        /* class_inited          */ False,
        /* initialize            */ nullptr,
        /* initialize_hook       */ nullptr,
        /* realize               */ XtInheritRealize,
        /* actions               */ nullptr,
        /* num_actions           */ 0,
        /* resources             */ nullptr,
        /* num_resources         */ 0,
        /* xrm_class             */ NULLQUARK,
        /* compress_motion       */ True,
        /* compress_exposure     */ True,
        /* compress_enterleave   */ True,
        /* visible_interest      */ False,
        /* destroy               */ nullptr,
        /* resize                */ nullptr,
        /* expose                */ nullptr,
        /* set_values            */ nullptr,
        /* set_values_hook       */ nullptr,
        /* set_values_almost     */ XtInheritSetValuesAlmost,
        /* get_values_hook       */ nullptr,
        /* accept_focus          */ nullptr,
        /* version               */ XtVersion,
        /* callback_private      */ nullptr,
        /* tm_table              */ nullptr,
        /* query_geometry        */ nullptr,
        /* display_accelerator   */ nullptr,
        /* extension             */ nullptr,
    },
    { /* composite */
        /* geometry_manager      */ ProbeGeometryManager,
        /* change_managed        */ nullptr,
        /* insert_child          */ XtInheritInsertChild,
        /* delete_child          */ XtInheritDeleteChild,
        /* extension             */ nullptr,
    },
};

// ------------------------------------------------------------ the fixture

using Resources = std::vector<std::pair<const char *, XtArgVal>>;

class OutputOnPeer : public zeltest::XtOnPeer {
protected:
    void SetUp() override {
        XtOnPeer::SetUp();
        geometryAsked.clear();
        compromise = {0, 0};
    }

    void open(zeltest::PeerOptions options = {}) {
        peer = std::make_unique<ScriptedPeer>(options);
        install(*peer, model);
        ASSERT_NO_FATAL_FAILURE(connect());
        XSetErrorHandler(recordXError);
        createShell({{const_cast<char *>(XtNwidth), 800}, {const_cast<char *>(XtNheight), 600}});
        parent = XtVaCreateManagedWidget("probe", (WidgetClass) &probeClassRec, shell,
                                         XtNwidth, 800, XtNheight, 600, NULL);
    }

    // Creates the widget; returns the last sequence number before it.
    uint64_t create(const Resources &resources = {}) {
        uint64_t before = mark();
        std::vector<Arg> args;
        for (auto &[name, value] : resources)
            args.push_back({const_cast<char *>(name), value});
        video = XtCreateManagedWidget("videoOut", xVideoOutWidgetClass, parent, args.data(),
                                      Cardinal(args.size()));
        return before;
    }
    void set(const Resources &resources) {
        std::vector<Arg> args;
        for (auto &[name, value] : resources)
            args.push_back({const_cast<char *>(name), value});
        XtSetValues(video, args.data(), Cardinal(args.size()));
    }

    int intResource(const char *name) {
        int v = 0;
        XtVaGetValues(video, name, &v, NULL);
        return v;
    }

    OutputModel model;
    Widget parent = nullptr, video = nullptr;
};

// A video request as its minor opcode and its argument fields.
std::vector<int> describe(const Request &r) {
    std::vector<int> out = {r.minor()};
    size_t end = r.minor() == X_ZelVideoOutputSelect ? 20
                 : r.minor() == X_ZelVideoScaleOutput ? 28 : 12;
    for (size_t at = 12; at < end; at += 2)
        out.push_back(r.i16(at));
    return out;
}
std::vector<std::vector<int>> describeAll(const std::vector<Request> &requests) {
    std::vector<std::vector<int>> out;
    for (const Request &r : requests)
        out.push_back(describe(r));
    return out;
}

const std::vector<int> kStop = {X_ZelVideoStop};
std::vector<int> select(int channel, int standard, int format) {
    return {X_ZelVideoOutputSelect, channel, standard, format, 4};
}
std::vector<int> scale(int vx, int vy, int vw, int vh, int x, int y, int w, int h) {
    return {X_ZelVideoScaleOutput, vx, vy, vw, vh, x, y, w, h};
}

// The library keeps one configuration per process and adds every reply to
// it, so each test runs in a process of its own (as CTest runs them).

// ---------------------------------------------------------------- creation

TEST_F(OutputOnPeer, CreationQueriesOnAPrivateWindowAndRealisationSelectsAndSends) {
    model.rootX = 30;
    model.rootY = 20;
    open();
    uint64_t before = create();
    auto created = since(before, {X_CreateWindow});
    ASSERT_EQ(created.size(), 2u);
    const Request &window = created[0];
    EXPECT_EQ(window.major(), X_CreateWindow);
    EXPECT_EQ(window.u32(8), uint32_t(DefaultRootWindow(dpy)));  // parent
    EXPECT_EQ(std::vector<int>({window.i16(12), window.i16(14), window.u16(16),
                                window.u16(18), window.u16(20)}),
              std::vector<int>({0, 0, 1, 1, 1}));  // x, y, width, height, border
    uint32_t privateWindow = window.u32(4);
    EXPECT_EQ(created[1].minor(), X_ZelQueryConfig);
    EXPECT_EQ(created[1].u32(4), privateWindow);
    EXPECT_EQ(created[1].u32(8), uint32_t(XGContextFromGC(DefaultGC(dpy, 0))));
    EXPECT_EQ(video->core.width, 640);
    EXPECT_EQ(video->core.height, 480);
    EXPECT_EQ(intResource(XtNsignalWidth), 640);
    EXPECT_EQ(intResource(XtNsignalHeight), 480);

    before = realize();
    auto realized = since(before, {X_CreateWindow, X_CreateGC});
    std::vector<Request> own;
    for (const Request &r : realized)
        if (r.major() != X_CreateWindow || r.u32(4) == uint32_t(XtWindow(video)))
            own.push_back(r);
    ASSERT_EQ(own.size(), 4u);
    // The widget's window: input-only, depth 0, no border, gravity only.
    EXPECT_EQ(own[0].major(), X_CreateWindow);
    EXPECT_EQ(own[0].u8(1), 0);            // depth
    EXPECT_EQ(own[0].u16(20), 0);          // border
    EXPECT_EQ(own[0].u16(22), InputOnly);  // class
    EXPECT_EQ(own[0].u32(28), uint32_t(CWWinGravity));
    EXPECT_EQ(own[0].u32(32), uint32_t(NorthWestGravity));
    // Its own GC on the private window, function GXxor alone.
    EXPECT_EQ(own[1].major(), X_CreateGC);
    EXPECT_EQ(own[1].u32(8), privateWindow);
    EXPECT_EQ(own[1].u32(12), uint32_t(GCFunction));
    EXPECT_EQ(own[1].u32(16), uint32_t(GXxor));
    uint32_t gc = own[1].u32(4);
    // The output selected with type 4, then the area under the widget
    // (translated to the root) sent to the frame below the blanking.
    EXPECT_EQ(describe(own[2]), select(32, 2, 2));
    EXPECT_EQ(describe(own[3]), scale(30, 20, 640, 480, 0, 45, 640, 480));
    for (size_t i = 2; i < own.size(); i++) {
        EXPECT_EQ(own[i].u32(4), privateWindow);
        EXPECT_EQ(own[i].u32(8), gc);
    }
    Window sourceWin = 0;
    XtVaGetValues(video, XtNsourceWin, &sourceWin, NULL);
    EXPECT_EQ(sourceWin, DefaultRootWindow(dpy));
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(xErrors.empty());
}

// How the widget fits itself to the configuration: the requests of
// realisation tell the channel, standard, format, blank interval and the
// rectangles in force.
struct FitCase {
    const char *name;
    std::vector<SignalRecord> signals;
    std::vector<int> formats;
    Resources resources;
    std::vector<std::vector<int>> realized;
    int signalWidth, signalHeight, coreWidth, coreHeight;
    std::string printed;
};

class OutputFitting : public OutputOnPeer, public ::testing::WithParamInterface<FitCase> {};

XRectangle sourceFixture, destFixture;

TEST_P(OutputFitting, FitsToTheOutputEntry) {
    const FitCase &c = GetParam();
    model.signals = c.signals;
    model.formats = c.formats;
    sourceFixture = {0, 0, 320, 240};
    destFixture = {8, 4, 100, 100};
    open();
    std::string printed = zeltest::capturedStdout([&] { create(c.resources); });
    EXPECT_EQ(printed, c.printed);
    uint64_t before = realize();
    EXPECT_EQ(describeAll(since(before)), c.realized);
    EXPECT_EQ(intResource(XtNsignalWidth), c.signalWidth);
    EXPECT_EQ(intResource(XtNsignalHeight), c.signalHeight);
    EXPECT_EQ(video->core.width, c.coreWidth);
    EXPECT_EQ(video->core.height, c.coreHeight);
    EXPECT_TRUE(warnings.empty());
}

const std::vector<SignalRecord> kPalOnly = {{4, 768, 625, 49}};
const XtArgVal kSource = XtArgVal(&sourceFixture);
const XtArgVal kDest = XtArgVal(&destFixture);

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputFitting,
    ::testing::Values(
        FitCase{"Defaults", {{2, 640, 525, 45}}, {2}, {}, {select(32, 2, 2),
                scale(0, 0, 640, 480, 0, 45, 640, 480)}, 640, 480, 640, 480, ""},
        // The source fixed by the application; the destination too, which
        // takes the signal's size and keeps its place.
        FitCase{"SourceAndDest", {{2, 640, 525, 45}}, {2},
                {{XtNsourceRect, kSource}, {XtNdestRect, kDest}},
                {select(32, 2, 2), scale(0, 0, 320, 240, 8, 49, 640, 480)}, 640, 480, 640,
                480, ""},
        // NTSC not listed: the first signal, with a message.
        FitCase{"StandardNotListed", kPalOnly, {2}, {{XtNsourceRect, kSource}},
                {select(32, 2, 2), scale(0, 0, 320, 240, 0, 49, 768, 576)}, 768, 576, 768,
                576, "(Output):FindBestVideoSourceMatch(): not found: blankIntervalHeight is 49.\n"},
        // No signals: output off, blank 43, the application's destination
        // 640 x 482; nothing scaled while off.
        FitCase{"NoSignals", {}, {2}, {{XtNdestRect, kDest}}, {select(0, 2, 2)}, 640, 480,
                640, 480, ""},
        FitCase{"FormatNotListed", {{2, 640, 525, 45}}, {3, 5}, {{XtNsourceRect, kSource}},
                {select(32, 2, 3), scale(0, 0, 320, 240, 0, 45, 640, 480)}, 640, 480, 640,
                480, ""},
        FitCase{"NoFormats", {{2, 640, 525, 45}}, {}, {{XtNsignalFormat, 4}, {XtNsourceRect, kSource}},
                {select(32, 2, 2), scale(0, 0, 320, 240, 0, 45, 640, 480)}, 640, 480, 640,
                480, ""},
        // A channel the board does not list: kept, with format 2 and the
        // 640 x 480 rectangles, and still selected.
        FitCase{"ChannelNotListed", kPalOnly, {3}, {{XtNchannel, 7}, {XtNsignalFormat, 5}},
                {select(7, 2, 2), scale(0, 0, 640, 480, 0, 0, 640, 480)}, 640, 480, 640, 480,
                ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(OutputOnPeer, NoSignalsSetsTheApplicationDestinationTo640By482) {
    model.signals = {};
    destFixture = {8, 4, 100, 100};
    open();
    create({{XtNdestRect, kDest}});
    EXPECT_EQ(intResource(XtNchannel), 0);
    EXPECT_EQ(std::vector<int>({destFixture.x, destFixture.y, destFixture.width,
                                destFixture.height}),
              std::vector<int>({8, 4, 640, 482}));
}

// The creation clamp and the aspect rule on an application rectangle.
TEST_F(OutputOnPeer, SourceRectangleIsClampedAtCreationAndCutAtResize) {
    sourceFixture = {10, -5, 0, 2000};
    open();
    create({{XtNsourceRect, kSource}});
    EXPECT_EQ(std::vector<int>({sourceFixture.x, sourceFixture.y, sourceFixture.width,
                                sourceFixture.height}),
              std::vector<int>({10, 0, 640, 480}));
    realize();
    uint64_t before = mark();
    XtResizeWidget(video, 600, 450, 0);
    EXPECT_EQ(std::vector<int>({sourceFixture.x, sourceFixture.y, sourceFixture.width,
                                sourceFixture.height}),
              std::vector<int>({10, 0, 630, 472}));
    EXPECT_EQ(describeAll(since(before)),
              (std::vector<std::vector<int>>{scale(10, 0, 630, 472, 0, 45, 640, 480)}));
}

// ------------------------------------------------------------------ resize

struct ResizeCase {
    const char *name;
    XRectangle source;      // width 0: no sourceRect
    Boolean aspect;
    std::pair<int, int> to;  // the size the parent gives
    std::pair<int, int> compromise;
    std::vector<std::pair<int, int>> asked;
    std::pair<int, int> core;
    std::vector<int> sent;
};

class OutputResizing : public OutputOnPeer, public ::testing::WithParamInterface<ResizeCase> {};

TEST_P(OutputResizing, AsksForThePreferredSizeAndTakesTheCompromise) {
    const ResizeCase &c = GetParam();
    compromise = c.compromise;
    sourceFixture = c.source;
    open();
    Resources resources = {{XtNnormalAspectRatio, c.aspect}};
    if (c.source.width != 0 || c.source.x != 0)
        resources.push_back({XtNsourceRect, kSource});
    create(resources);
    realize();
    geometryAsked.clear();
    uint64_t before = mark();
    XtResizeWidget(video, Dimension(c.to.first), Dimension(c.to.second), 0);
    EXPECT_EQ(geometryAsked, c.asked);
    EXPECT_EQ(std::make_pair(int(video->core.width), int(video->core.height)), c.core);
    auto sent = since(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(describe(sent[0]), c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputResizing,
    ::testing::Values(
        // 401 wide: the aspect rule prefers 300 lines; the parent offers
        // 400 x 300 and the widget takes it; the default source follows
        // the widget as it was when resized.
        ResizeCase{"AspectCompromise", {0, 0, 0, 0}, True, {401, 420}, {400, 300},
                   {{401, 300}, {400, 300}}, {400, 300}, scale(0, 0, 400, 300, 0, 45, 640, 480)},
        // Wider than the signal: capped at 640 x 480, granted.
        ResizeCase{"CappedAtTheSignal", {0, 0, 0, 0}, False, {700, 500}, {0, 0},
                   {{640, 480}}, {640, 480}, scale(0, 0, 640, 480, 0, 45, 640, 480)},
        // Already the preferred size: no request.
        ResizeCase{"NoRequest", {0, 0, 0, 0}, True, {400, 300}, {0, 0}, {}, {400, 300},
                   scale(0, 0, 400, 300, 0, 45, 640, 480)},
        // A source at or beyond the signal's edge is left empty, never a
        // negative or wrapped size.
        ResizeCase{"SourceBeyondTheSignal", {700, 500, 320, 240}, False, {320, 240}, {0, 0},
                   {}, {320, 240}, scale(700, 500, 0, 0, 0, 45, 640, 480)},
        ResizeCase{"SourceAtTheEdge", {640, 100, 320, 240}, True, {320, 240}, {0, 0},
                   {}, {320, 240}, scale(640, 100, 0, 0, 0, 45, 640, 480)}),
    [](const auto &info) { return std::string(info.param.name); });

// -------------------------------------------------------------- set-values

struct SetCase {
    const char *name;
    Resources before;  // applied first, requests not looked at
    Resources change;
    std::vector<std::vector<int>> requests;
    std::vector<std::string> warnings;
    int channel;
    int signalWidth = 640, signalHeight = 480;
};

class OutputSetValues : public OutputOnPeer, public ::testing::WithParamInterface<SetCase> {};

TEST_P(OutputSetValues, SendsWhatTheChangeNeeds) {
    const SetCase &c = GetParam();
    sourceFixture = {0, 0, 320, 240};
    open();
    create({{XtNsourceRect, kSource}});
    realize();
    if (!c.before.empty())
        set(c.before);
    warnings.clear();
    uint64_t before = mark();
    set(c.change);
    EXPECT_EQ(describeAll(since(before)), c.requests);
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(intResource(XtNchannel), c.channel);
    EXPECT_EQ(intResource(XtNsignalWidth), c.signalWidth);
    EXPECT_EQ(intResource(XtNsignalHeight), c.signalHeight);
    EXPECT_EQ(intResource(XtNhardwareType), 9);
}

const std::vector<int> kSent = scale(0, 0, 320, 240, 0, 45, 640, 480);

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputSetValues,
    ::testing::Values(
        // Nothing changed: the output is sent again, twice with the aspect
        // rule on.
        SetCase{"Nothing", {}, {{XtNnormalAspectRatio, True}}, {kSent, kSent}, {}, 32},
        SetCase{"ReadOnly", {},
                {{XtNsignalWidth, 320}, {XtNsignalHeight, 200}, {XtNhardwareType, 3},
                 {XtNsourceWin, 0}},
                {kSent, kSent},
                {"XVideoOut Widget: \"signalHeight\" is a read-only resource.",
                 "XVideoOut Widget: \"signalWidth\" is a read-only resource.",
                 "XVideoOut Widget: \"hardwareType\" is a read-only resource.",
                 "XVideoOut Widget: invalid Window specified.  Using currently-stored value."},
                32},
        SetCase{"ChannelOff", {}, {{XtNchannel, 0}}, {kStop}, {}, 0},
        SetCase{"StaysOff", {{XtNchannel, 0}}, {{XtNnormalAspectRatio, True}}, {}, {}, 0},
        SetCase{"BackOn", {{XtNchannel, 0}}, {{XtNchannel, 32}},
                {select(32, 2, 2), kSent, kSent}, {}, 32},
        SetCase{"OtherStandard", {}, {{XtNsignalStandard, 4}, {XtNnormalAspectRatio, False}},
                {select(32, 4, 2), scale(0, 0, 320, 240, 0, 49, 768, 576)}, {}, 32, 768, 576},
        // Unlisted: refused silently, the output goes on as it was.
        SetCase{"UnlistedChannel", {}, {{XtNchannel, 7}, {XtNsignalFormat, 3}},
                {kSent, kSent}, {}, 32}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(OutputOnPeer, DestroyStopsThenSwitchesTheChannelOff) {
    open();
    create();
    realize();
    auto gcRequest = peer->find(X_CreateGC, -1, 0);
    uint64_t before = mark();
    uint32_t widgetWindow = uint32_t(XtWindow(video));
    XtDestroyWidget(video);
    video = nullptr;
    std::vector<Request> requests;
    for (const Request &r : since(before, {X_FreeGC, X_DestroyWindow}))
        if (r.major() != X_DestroyWindow || r.u32(4) != widgetWindow)
            requests.push_back(r);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(describe(requests[0]), kStop);
    EXPECT_EQ(describe(requests[1]), select(0, 2, 2));
    EXPECT_EQ(requests[2].major(), X_FreeGC);
    EXPECT_EQ(requests[2].u32(4), requests[0].u32(8));  // the GC of the requests
    EXPECT_EQ(requests[3].major(), X_DestroyWindow);
    EXPECT_EQ(requests[3].u32(4), requests[0].u32(4));  // the private window
}

TEST_F(OutputOnPeer, DestroyBeforeRealisationLeavesTheDefaultGCAlone) {
    open();
    create();
    uint64_t before = mark();
    XtDestroyWidget(video);
    video = nullptr;
    auto requests = since(before, {X_FreeGC, X_DestroyWindow});
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(describe(requests[0]), kStop);
    EXPECT_EQ(describe(requests[1]), select(0, 2, 2));
    EXPECT_EQ(requests[2].major(), X_DestroyWindow);
    // The default GC still works.
    XDrawPoint(dpy, DefaultRootWindow(dpy), DefaultGC(dpy, 0), 1, 1);
    sync();
    EXPECT_TRUE(xErrors.empty());
}

// Without a configuration the widget warns once, turns the output off and
// sends no output request for the rest of its life.
struct NoBoardCase {
    const char *name;
    int videoOpcode;
    bool failQuery;
    std::vector<int> errors;
};

class OutputWithoutBoard : public OutputOnPeer, public ::testing::WithParamInterface<NoBoardCase> {};

TEST_P(OutputWithoutBoard, WarnsAndSendsNoOutputRequest) {
    const NoBoardCase &c = GetParam();
    zeltest::PeerOptions options;
    options.videoOpcode = c.videoOpcode;
    model.failQuery = c.failQuery;
    open(options);
    uint64_t before = create();
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "XVideoOut Widget: no configuration from the video board; the "
                            "output stays off."});
    EXPECT_EQ(intResource(XtNchannel), 0);
    EXPECT_EQ(video->core.width, 640);
    EXPECT_EQ(video->core.height, 480);
    realize();
    set({{XtNchannel, 32}, {XtNsignalStandard, 4}});
    EXPECT_EQ(intResource(XtNchannel), 0);
    XtDestroyWidget(video);
    video = nullptr;
    sync();
    std::vector<int> minors;
    for (const Request &r : peer->requests())
        if (r.sequence > before && r.major() == c.videoOpcode)
            minors.push_back(r.minor());
    EXPECT_EQ(minors, c.failQuery ? std::vector<int>{X_ZelQueryConfig} : std::vector<int>{});
    EXPECT_EQ(xErrors, c.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputWithoutBoard,
    ::testing::Values(NoBoardCase{"ExtensionMissing", 0, false, {}},
                      NoBoardCase{"QueryFails", 140, true, {BadImplementation}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(XVideoOutPrintouts, OutputListDump) {
    zel_signal ntsc = {2, 640, 525, 45, 0, 0, 1}, pal = {4, 768, 625, 49, 0, 0, 1};
    zel_signal_list second = {&pal, nullptr}, first = {&ntsc, &second};
    zel_format_list yc = {3, nullptr}, composite = {2, &yc};
    zel_IO_list entry = {32, &first, &composite, nullptr, nullptr};
    EXPECT_EQ(zeltest::capturedStdout([&] { PrintZelOutputList(&entry); }),
              "PrintOutputList(): Channel is 32.\n"
              "Signal standard: 2\tWidth:640\tHeight:525\n"
              "Signal standard: 4\tWidth:768\tHeight:625\n"
              "Signal format: 2\nSignal format: 3\n");
}

}  // namespace

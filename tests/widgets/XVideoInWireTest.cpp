// The XVideoIn widget against the scripted peer: the requests it sends at
// creation, realisation, exposure and set-values, byte for byte, with a
// small board model behind the peer (configuration, which combinations
// have sync, colour values).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include <X11/IntrinsicP.h>
#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <X11/Xproto.h>

#include "CapturedOutput.h"
#include "ScriptedPeer.h"
#include "XVideoIn.h"
#include "XZelproto.h"
#include "XtOnPeer.h"

namespace {

using zeltest::Bytes;
using zeltest::Reply;
using zeltest::Request;
using zeltest::ScriptedPeer;
using Clock = std::chrono::steady_clock;

// The frame height h counts the blanking lines b as well, so the visible picture is h - b lines:
// 525 - 45 = 480 for standard 2 and 625 - 49 = 576 for standard 4.
struct SignalRecord {
    int standard, w, h, b;
};

// What the peer answers for the board: one input channel's signals and
// formats, the combinations (standard, format) that have sync, and the
// colour values.  Handlers run on the peer thread; the mutex guards what
// the test reads back.
struct BoardModel {
    // This is the one channel the configuration reply lists. Tests that ask for 2, 5 or 7
    // therefore name an unlisted channel, while 0 turns the input off.
    int channel = 1;
    std::vector<SignalRecord> signals = {{2, 640, 525, 45}, {4, 768, 625, 49}};
    std::vector<int> formats = {2, 3};
    // Each pair is (standard, format). A pair that is listed in the configuration but absent here
    // can be selected, yet the query then reports no sync.
    std::set<std::pair<int, int>> synced = {{2, 2}};
    // Value loads do not reach this array, because install() registers no handler for them. It
    // changes when a test assigns to it or when a recall copies the next array over it.
    int values[4] = {128, 128, 128, 128};          // sat, cont, hue, brit
    int recalled[4] = {11, 22, 33, 44};           // what a recall brings back

    // It covers the values, the selection and the time stamps. The configuration handler does
    // without it, because no handler writes the channel, signals or formats that it reads.
    std::mutex mutex;
    // All zeros until the first select, so a query sent before any select finds channel 0, which
    // differs from channel 1, and answers without sync.
    int selected[3] = {0, 0, 0};  // channel, standard, format
    std::vector<Clock::time_point> selectTimes, queryTimes;
};

// The handlers keep a reference to m, so the model has to outlive every request the peer serves. A
// test changes the board's behaviour by assigning to the model, not by installing other handlers.
void install(ScriptedPeer &peer, BoardModel &m) {
    peer.onVideo(X_ZelQueryConfig, [&m](const Request &rq) {
        Reply r(rq);
        // The second and fourth words are the record counts and must agree with the two loops
        // below. The default board gives 2 formats of 3 words and 2 signals of 9 words, so 24
        // words follow the header.
        r.u32(9).u32(uint32_t(m.formats.size())).u32(0).u32(uint32_t(m.signals.size()))
            .endHeader();
        // Format records go out before signal records, and both kinds start with the channel they
        // belong to.
        for (int f : m.formats)
            r.u32(uint32_t(m.channel)).u32(0).u32(uint32_t(f));
        // Here h is sent as the full frame height with the blanking lines beside it, so it is left
        // to the widget to subtract: 525 and 45 are sent, and 480 is what the resource later
        // shows.
        for (const SignalRecord &s : m.signals)
            r.u32(uint32_t(m.channel)).u32(0).u32(uint32_t(s.standard)).u32(uint32_t(s.w))
                .u32(uint32_t(s.h)).u32(uint32_t(s.b)).u32(0).u32(0).u32(1);
        return r.done();
    });
    // Keeps the latest selection, which decides what the next video query answers, and appends the
    // arrival time so that a test can measure the gap up to that query. The type field at offset
    // 18 is not recorded.
    peer.onVideo(X_ZelVideoInputSelect, [&m](const Request &rq) {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.selected[0] = rq.i16(12);
        m.selected[1] = rq.i16(14);
        m.selected[2] = rq.i16(16);
        m.selectTimes.push_back(Clock::now());
        return Bytes();
    });
    // Answers for the latest selection. With the default board, a select of channel 1, standard 4,
    // format 2 gives 768, 625, 49 and a sync word of 0, since {4, 2} is not in the synced set.
    peer.onVideo(X_ZelQueryVideo, [&m](const Request &rq) {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.queryTimes.push_back(Clock::now());
        // Both the channel and the (standard, format) pair must match; a synced pair on another
        // channel does not count.
        bool sync = m.selected[0] == m.channel &&
                    m.synced.count({m.selected[1], m.selected[2]}) > 0;
        // A standard that is not in the signal table is echoed back with zero sizes.
        SignalRecord seen = {m.selected[1], 0, 0, 0};
        for (const SignalRecord &s : m.signals)
            if (s.standard == m.selected[1])
                seen = s;
        // The nine words have the same layout as a signal record of the configuration reply, with
        // the last one carrying the sync state.
        return Reply(rq).endHeader()
            .u32(uint32_t(m.selected[0])).u32(0).u32(uint32_t(seen.standard))
            .u32(uint32_t(seen.w)).u32(uint32_t(seen.h)).u32(uint32_t(seen.b))
            .u32(0).u32(0).u32(sync ? 1 : 0).done();
    });
    // The four values travel inside the reply header, in the order of the values array:
    // saturation, contrast, hue, brightness.
    peer.onVideo(X_ZelVideoValueQuery, [&m](const Request &rq) {
        std::lock_guard<std::mutex> lock(m.mutex);
        return Reply(rq).u32(uint32_t(m.values[0])).u32(uint32_t(m.values[1]))
            .u32(uint32_t(m.values[2])).u32(uint32_t(m.values[3])).done();
    });
    // The request's own select field is ignored, so recalling USER_0, USER_1 or FACTORY brings
    // back the same four numbers. The widget sees them through a later value query.
    peer.onVideo(X_ZelVideoValueRecall, [&m](const Request &) {
        std::lock_guard<std::mutex> lock(m.mutex);
        std::copy(std::begin(m.recalled), std::end(m.recalled), m.values);
        return Bytes();
    });
}

// A peer with the board model and one Xt program with one video widget.
class WidgetOnPeer : public zeltest::XtOnPeer {
protected:
    // The handlers go in before connect(), so the first request of the client already meets the
    // board model. Anything a test changes in the model for the creation of the widget has to be
    // set before create().
    void open(zeltest::PeerOptions options = {}) {
        peer = std::make_unique<ScriptedPeer>(options);
        install(*peer, model);
        ASSERT_NO_FATAL_FAILURE(connect());
        createShell();
    }

    // Creates the widget; returns the sequence number of the last request
    // sent before creation, so that later checks look only at the widget's.
    uint64_t create(std::vector<Arg> args = {}) {
        // Requests for the shell may still be waiting in Xlib's buffer. They have to reach the
        // peer before the sequence number is read, or they would be counted as the widget's own.
        sync();
        uint64_t before = peer->lastSequence();
        createdAt = Clock::now();
        // Creation blocks for the widget's round trips and any settling wait, which is why the
        // clock is read directly before and after this call.
        video = XtCreateManagedWidget("videoIn", xVideoInWidgetClass, shell,
                                      args.data(), Cardinal(args.size()));
        creationTime = Clock::now() - createdAt;
        return before;
    }

    // Sends an exposure of the whole widget window and dispatches it.
    void expose() { ASSERT_TRUE(deliver(exposure(XtWindow(video)), Expose)); }

    // XtVaGetValues copies as many bytes as the resource has to the address given, so the local
    // variable must have the resource's exact type. That is why int, Boolean and Dimension each
    // have a helper of their own.
    int intResource(const char *name) {
        int v = 0;
        XtVaGetValues(video, name, &v, NULL);
        return v;
    }
    bool boolResource(const char *name) {
        Boolean v = False;
        XtVaGetValues(video, name, &v, NULL);
        return v;
    }
    int dimResource(const char *name) {
        Dimension v = 0;
        XtVaGetValues(video, name, &v, NULL);
        return v;
    }

    // Tests assign to it directly, mostly before open(), when no peer thread is running yet.
    BoardModel model;
    Widget video = nullptr;
    Clock::time_point createdAt;
    // How long the create call took. SearchOrder compares it with the settling wait to show that
    // none took place.
    Clock::duration creationTime{};
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---------------------------------------------------------------- creation

TEST_F(WidgetOnPeer, CreationQueriesSelectsWaitsOnceAndSizesToTheSignal) {
    open();
    uint64_t before = create();

    // since() gives the video requests, plus those core requests whose opcodes are listed. Without
    // X_CreateWindow here the private window would not appear in the result.
    auto requests = since(before, {X_CreateWindow});
    // One window and four video requests; the check also guards the indexing below.
    ASSERT_GE(requests.size(), 5u);
    // The private 1x1 window comes first and is the drawable of them all.
    EXPECT_EQ(requests[0].major(), X_CreateWindow);
    EXPECT_EQ(requests[0].u16(16), 1);  // width
    EXPECT_EQ(requests[0].u16(18), 1);  // height
    // A CreateWindow request holds the new window's id at byte 4, the same place where the video
    // requests hold their drawable.
    uint32_t privateWindow = requests[0].u32(4);
    std::vector<int> minors;
    for (size_t i = 1; i < requests.size(); i++) {
        minors.push_back(requests[i].minor());
        EXPECT_EQ(requests[i].u32(4), privateWindow);
    }
    EXPECT_EQ(minors, (std::vector<int>{X_ZelQueryConfig, X_ZelVideoInputSelect,
                                        X_ZelQueryVideo, X_ZelVideoValueQuery}));
    // Channel 1, standard 2, format 2, type 4: with no resources given, the widget starts on the
    // first listed signal and format.
    EXPECT_EQ(select4(requests[2]), (std::vector<int>{1, 2, 2, 4}));

    // One settling wait between the select and the query.
    ASSERT_EQ(model.selectTimes.size(), 1u);
    // Exactly one query, like exactly one select, makes the difference below the gap between two
    // known requests instead of a sum over several rounds.
    ASSERT_EQ(model.queryTimes.size(), 1u);
    double wait = seconds(model.queryTimes[0] - model.selectTimes[0]);
    // Both times are taken as the requests arrive at the peer. The lower bound sits just under
    // half a second, and the upper one leaves room for a loaded machine.
    EXPECT_GE(wait, 0.49);
    EXPECT_LT(wait, 2.0);  // one wait; the count of selects above says it was one

    EXPECT_TRUE(boolResource(XtNsync));
    EXPECT_EQ(dimResource(XtNsignalWidth), 640);
    // The resource holds visible lines, 525 - 45 = 480, not the frame height that the board
    // reports.
    EXPECT_EQ(dimResource(XtNsignalHeight), 480);
    EXPECT_EQ(dimResource(XtNblankIntervalHeight), 45);
    EXPECT_EQ(video->core.width, 640);
    EXPECT_EQ(video->core.height, 480);
    EXPECT_TRUE(warnings.empty());
}

// One board and one expected search. The selects are listed in the order sent, and the last three
// numbers are what the widget's resources hold once creation is over.
struct SearchCase {
    const char *name;
    bool autoSearch;
    std::set<std::pair<int, int>> synced;
    std::vector<std::vector<int>> selects;  // channel, standard, format, type
    bool sync;
    int standard, format, signalWidth;
};

// WidgetOnPeer is already a gtest fixture, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second testing::Test base.
class SearchOrder : public WidgetOnPeer,
                    public ::testing::WithParamInterface<SearchCase> {};

TEST_P(SearchOrder, TriesSignalsOutsideFormatsInsideWithoutWaiting) {
    const SearchCase &c = GetParam();
    // The synced set has to be in place before the widget exists, because the whole search runs
    // inside create().
    model.synced = c.synced;
    open();
    // SECAM is not listed, so there is no configuration match and no wait.
    uint64_t before = create({{const_cast<char *>(XtNsignalStandard), 5},
                              {const_cast<char *>(XtNautoSearch), c.autoSearch}});
    // The queries between the selects are left out, so the comparison is about the order of the
    // combinations alone.
    std::vector<std::vector<int>> selects;
    for (const Request &r : since(before))
        if (r.minor() == X_ZelVideoInputSelect)
            selects.push_back(select4(r));
    EXPECT_EQ(selects, c.selects);
    // The limit lies below the 0.49 seconds that a single settling wait takes at least, so even
    // one wait during the search would fail here.
    EXPECT_LT(seconds(creationTime), 0.48);  // no settling wait
    EXPECT_EQ(boolResource(XtNsync), c.sync);
    EXPECT_EQ(intResource(XtNsignalStandard), c.standard);
    EXPECT_EQ(intResource(XtNsignalFormat), c.format);
    EXPECT_EQ(intResource(XtNinstance), 0);
    EXPECT_EQ(dimResource(XtNsignalWidth), c.signalWidth);
}

// In G2F1Syncs the search goes through {2, 2}, {2, 3} and {4, 2}, then stops at the first sync, so
// {4, 3} is not tried. The PAL signal then gives the width 768. Without sync, the width stays at
// the fallback of 640.
INSTANTIATE_TEST_SUITE_P(
    Cases, SearchOrder,
    ::testing::Values(
        // G1 NTSC, G2 PAL; F1 composite, F2 YC; only PAL composite syncs.
        SearchCase{"G2F1Syncs", true, {{4, 2}},
                   {{1, 2, 2, 4}, {1, 2, 3, 4}, {1, 4, 2, 4}}, true, 4, 2, 768},
        SearchCase{"NoAutoSearch", false, {{4, 2}}, {}, false, 5, 2, 640},
        // Nothing syncs: the board is left on G2/F2, the fields as asked.
        SearchCase{"NothingSyncs", true, {},
                   {{1, 2, 2, 4}, {1, 2, 3, 4}, {1, 4, 2, 4}, {1, 4, 3, 4}}, false, 5, 2,
                   640}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WidgetOnPeer, UnlistedChannelFallsBackToOffWithoutAMessage) {
    open();
    create({{const_cast<char *>(XtNchannel), 7}});
    EXPECT_EQ(intResource(XtNchannel), 0);
    EXPECT_FALSE(boolResource(XtNsync));
    EXPECT_EQ(dimResource(XtNsignalWidth), 640);
    // The fallback signal splits its 525 lines as 482 visible and 43 blank, unlike the 480 and 45
    // of the board's NTSC entry. The widget itself is still 480 high, which fits the 4:3 ratio:
    // 640 * 3 / 4.
    EXPECT_EQ(dimResource(XtNsignalHeight), 482);
    EXPECT_EQ(dimResource(XtNblankIntervalHeight), 43);
    EXPECT_EQ(video->core.width, 640);
    EXPECT_EQ(video->core.height, 480);
    EXPECT_TRUE(warnings.empty());

    // Live without sync: an exposure draws nothing, not even a clear.
    realize();
    // The mark is taken after realisation, so the clear checked for below could come from nothing
    // but the exposure.
    uint64_t before = mark();
    expose();
    EXPECT_TRUE(since(before, {X_ClearArea}).empty());
}

TEST_F(WidgetOnPeer, MissingExtensionGivesBadRequestAndTheFallback) {
    zeltest::PeerOptions options;
    options.videoOpcode = 0;
    open(options);
    // Xlib's default handler ends the process at the first protocol error, so the recording one
    // has to be in place before the widget sends its first request.
    XSetErrorHandler(recordXError);
    create();
    realize();
    // Requests without a reply report their errors later. The round trip makes sure that these
    // have been delivered before the list is read.
    XSync(dpy, False);
    // With an empty list the loop below would pass without checking anything.
    ASSERT_FALSE(xErrors.empty());
    for (int code : xErrors)
        EXPECT_EQ(code, BadRequest);
    EXPECT_EQ(intResource(XtNchannel), 0);
    EXPECT_FALSE(boolResource(XtNsync));
    EXPECT_EQ(video->core.width, 640);
    EXPECT_EQ(video->core.height, 480);
}

TEST_F(WidgetOnPeer, OutOfRangeColoursAndBadWordAtCreationWarnAndFallBack) {
    // These differ from the usual 128, so a value read back from the board can be told apart from
    // a default.
    model.values[3] = 77;  // the board's brightness
    model.values[0] = 66;  // and saturation
    open();
    create({{const_cast<char *>(XtNbrightness), 300},
            {const_cast<char *>(XtNsaturation), -1},
            {const_cast<char *>(XtNvideoParameterString), (XtArgVal) "color"}});
    // The vectors are compared whole, so the order counts as well: the parameter string is checked
    // first, then brightness, then saturation. The tabs and runs of spaces belong to the messages
    // and must stay as they are.
    std::vector<std::string> expected = {
        "XVideoIn Widget: videoParameterString was not an acceptable value.",
        "XVideoIn Widget: brightness must be between       \t      0 and 255.  "
        "Using currently-stored NVRAM value.",
        "XVideoIn Widget: saturation must be between       \t      0 and 255.  "
        "Using currently-stored NVRAM value.",
    };
    EXPECT_EQ(warnings, expected);
    EXPECT_EQ(intResource(XtNbrightness), 77);
    EXPECT_EQ(intResource(XtNsaturation), 66);

    uint64_t before = realize();
    auto requests = since(before);
    // Tag, select, value load and parameter string, as in the plain realisation; refused resources
    // neither add nor drop a request.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2].minor(), X_ZelVideoValueLoad);
    EXPECT_EQ(requests[2].i16(14), 66);   // sat
    EXPECT_EQ(requests[2].i16(20), 77);   // brit
    // The refused "color" has been replaced by COLOR. The explicit length keeps the terminating
    // NUL in the expected string: 19 characters and the NUL make 20 bytes.
    EXPECT_EQ(requests[3].text(12, 20), std::string("input_config COLOR \0", 20));
}

// ------------------------------------------------------------- realisation

TEST_F(WidgetOnPeer, RealizationTagsSelectsLoadsAndSendsTheWord) {
    open();
    // Hue is the one colour given, so the load must mix it with the three values read from the
    // board: 128, 128, 99, 128.
    create({{const_cast<char *>(XtNhue), 99}});
    uint64_t before = realize();
    auto requests = since(before);
    std::vector<int> minors;
    for (const Request &r : requests) {
        minors.push_back(r.minor());
        // From realisation on the drawable is the widget's own window, no longer the private one
        // used during creation.
        EXPECT_EQ(r.u32(4), uint32_t(XtWindow(video)));
    }
    ASSERT_EQ(minors, (std::vector<int>{X_ZelVideoTag, X_ZelVideoInputSelect,
                                        X_ZelVideoValueLoad,
                                        X_ZelSetVideoParameterString}));
    EXPECT_EQ(requests[0].u32(12), 2u);
    EXPECT_EQ(select4(requests[1]), (std::vector<int>{1, 2, 2, 4}));
    EXPECT_EQ(requests[2].i16(14), 128);  // sat
    EXPECT_EQ(requests[2].i16(16), 128);  // cont
    EXPECT_EQ(requests[2].i16(18), 99);   // hue
    EXPECT_EQ(requests[2].i16(20), 128);  // brit
    // Request length is counted in 4-byte units: 12 bytes before the text and 20 bytes of text
    // make 32 bytes, or 8 units.
    EXPECT_EQ(requests[3].length(), 8);   // 3 + 20 bytes of text
    EXPECT_EQ(requests[3].text(12, 20), std::string("input_config COLOR \0", 20));
    // The private window is gone; the GC is the widget's own.
    EXPECT_TRUE(peer->find(X_DestroyWindow, -1, before).has_value());
}

// ---------------------------------------------------------------- exposure

struct ExposeCase {
    // The expected args are the eight geometry fields of the request: four for the source in the
    // video frame, then four for the destination in the window.
    const char *name;
    std::vector<std::pair<const char *, XtArgVal>> resources;
    int minor;
    std::vector<int> args;  // vw, vh of live and still are not sent: 0
};

class Exposure : public WidgetOnPeer, public ::testing::WithParamInterface<ExposeCase> {};

TEST_P(Exposure, ClearsAndSendsOneRequestForTheMode) {
    const ExposeCase &c = GetParam();
    open();
    std::vector<Arg> args;
    for (auto &[name, value] : c.resources)
        args.push_back({const_cast<char *>(name), value});
    create(args);
    realize();
    uint64_t before = mark();
    expose();
    auto requests = since(before, {X_ClearArea});
    // The clear must come before the video request, since a clear sent afterwards would wipe the
    // picture just asked for.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].major(), X_ClearArea);
    EXPECT_EQ(requests[1].minor(), c.minor);
    // For live and still the two source size fields carry nothing to rely on, so they are set to
    // zero to match the table. The squeeze requests are compared in full.
    std::vector<int> fields = args8(requests[1]);
    if (c.minor == X_ZelVideoLive || c.minor == X_ZelVideoStill)
        fields[2] = fields[3] = 0;
    EXPECT_EQ(fields, c.args);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Exposure,
    ::testing::Values(
        ExposeCase{"SqueezeLive", {}, X_ZelVideoSqueezeLive, {0, 45, 640, 480, 0, 0, 640, 480}},
        ExposeCase{"Live", {{XtNcropped, True}}, X_ZelVideoLive, {0, 45, 0, 0, 0, 0, 640, 480}},
        // The whole frame from line 0 when the blanking interval is shown.
        ExposeCase{"WholeFrame",
                   {{XtNshowBlankInterval, True}, {XtNnormalAspectRatio, False}},
                   X_ZelVideoSqueezeLive, {0, 0, 640, 525, 0, 0, 640, 525}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WidgetOnPeer, StillModeFreezesOnceThenRepaintsFromTheCopy) {
    open();
    create({{const_cast<char *>(XtNlive), False}});
    realize();
    uint64_t before = mark();
    expose();
    auto first = since(before, {X_ClearArea, X_GetImage, X_PutImage});
    // Exactly three: the board draws the still into the window and the widget reads it back with
    // GetImage. No PutImage is needed, as the picture is already on screen.
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].major(), X_ClearArea);
    EXPECT_EQ(first[1].minor(), X_ZelVideoSqueezeStill);
    EXPECT_EQ(args8(first[1]), (std::vector<int>{0, 45, 640, 480, 0, 0, 640, 480}));
    EXPECT_EQ(first[2].major(), X_GetImage);
    EXPECT_EQ(first[2].u16(8), 0);     // x
    EXPECT_EQ(first[2].u16(12), 640);  // width
    EXPECT_EQ(first[2].u16(14), 480);  // height

    before = mark();
    expose();
    auto second = since(before, {X_ClearArea, X_GetImage, X_PutImage});
    // At least two, because XPutImage splits an image that is larger than the maximum request size
    // into several requests.
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(second[0].major(), X_ClearArea);
    for (size_t i = 1; i < second.size(); i++)
        EXPECT_EQ(second[i].major(), X_PutImage);  // no board request, no capture
}

// -------------------------------------------------------------- set-values

// Set-values on a realised widget: the video requests it sends, whether
// the window is repainted (the toolkit clears it when SetValues returns
// True), and the warnings.
struct SetCase {
    // The values in before bring the widget into a starting state; their requests and warnings are
    // not part of what the case expects.
    const char *name;
    std::vector<std::pair<const char *, XtArgVal>> before;  // applied first
    std::vector<std::pair<const char *, XtArgVal>> change;
    std::vector<std::vector<int>> requests;  // as describe() gives them
    bool repaint;
    std::vector<std::string> warnings;
};

class SetValuesWire : public WidgetOnPeer, public ::testing::WithParamInterface<SetCase> {};

// A request as the minor opcode and the fields it names.
std::vector<int> describe(const Request &r) {
    // A minor opcode without a case below, such as a stop or a query, is described by its number
    // alone.
    std::vector<int> out = {r.minor()};
    switch (r.minor()) {
    // Saturation, contrast, hue and brightness are 16-bit fields at bytes 14, 16, 18 and 20.
    case X_ZelVideoValueLoad:  // sat, cont, hue, brit
        for (size_t at = 14; at <= 20; at += 2)
            out.push_back(r.i16(at));
        break;
    case X_ZelVideoValueSave:
    case X_ZelVideoValueRecall:  // select
        out.push_back(r.i16(12));
        break;
    case X_ZelVideoInputSelect:  // channel, standard, format, type
        for (size_t at = 12; at <= 18; at += 2)
            out.push_back(r.i16(at));
        break;
    case X_ZelSetVideoParameterString:  // the text with its NUL
        // Reading ends before the NUL or at the end of the request, so padding bytes do not get
        // into the comparison.
        for (size_t at = 12; at < r.size() && r.u8(at) != 0; at++)
            out.push_back(r.u8(at));
        break;
    }
    return out;
}

// Builds the form describe() gives for a parameter string, with one int per character and no NUL,
// so the expected table can show readable text.
std::vector<int> textOf(const std::string &s) {
    std::vector<int> out = {X_ZelSetVideoParameterString};
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

// Passes all pairs in a single XtSetValues call, so the widget handles them in one set-values
// pass. SaveEndsTheCall depends on this. An empty list makes no call at all.
void setValues(Widget w, const std::vector<std::pair<const char *, XtArgVal>> &values) {
    std::vector<Arg> args;
    for (auto &[name, value] : values)
        args.push_back({const_cast<char *>(name), value});
    if (!args.empty())
        XtSetValues(w, args.data(), Cardinal(args.size()));
}

TEST_P(SetValuesWire, SendsWhatTheChangeNeeds) {
    const SetCase &c = GetParam();
    open();
    create();
    realize();
    setValues(video, c.before);
    // Warnings from the setup step are dropped here, and the mark that follows leaves its requests
    // out too.
    warnings.clear();
    uint64_t before = mark();
    setValues(video, c.change);
    auto requests = since(before, {X_ClearArea});
    bool cleared = false;
    std::vector<std::vector<int>> sent;
    for (const Request &r : requests) {
        // Clears are noted apart from the video requests, so a case can state the repaint as a yes
        // or no, whatever the position of the clear.
        if (r.major() == X_ClearArea)
            cleared = true;
        else
            sent.push_back(describe(r));
    }
    EXPECT_EQ(sent, c.requests);
    EXPECT_EQ(cleared, c.repaint);
    EXPECT_EQ(warnings, c.warnings);
}

// The wording differs from the range warning at creation, which speaks of the NVRAM value; the two
// texts cannot be shared.
const char *const kBrightnessRange =
    "XVideoIn Widget: brightness must be between 0 and 255.  \t\tUsing currently-stored value.";
const char *const kSaveInvalid =
    "XVideoIn Widget: Invalid NVRAM was specified for saving color settings.   "
    "Use USER_0 or USER_1.\n";
const char *const kRestoreInvalid =
    "XVideoIn Widget: Invalid NVRAM was specified for restoring color settings.  "
    "Use USER_0, USER_1, or FACTORY.\n";

// A colour change sends all four values: brightness 200 gives 128, 128, 128, 200. An out-of-range
// one keeps its old value while the others still go out. Save and restore go back to -1 after use,
// so giving the same value again counts as a change. FACTORY right after creation changes nothing,
// but after a recall it is sent as 2 and followed by a value query. A save given together with a
// restore sends the save alone.
INSTANTIATE_TEST_SUITE_P(
    Changes, SetValuesWire,
    ::testing::Values(
        SetCase{"Brightness", {}, {{XtNbrightness, 200}},
                {{X_ZelVideoValueLoad, 128, 128, 128, 200}}, false, {}},
        SetCase{"BrightnessOutOfRangeContrastSent", {},
                {{XtNbrightness, 300}, {XtNcontrast, 100}},
                {{X_ZelVideoValueLoad, 128, 100, 128, 128}}, false, {kBrightnessRange}},
        SetCase{"HueUnchanged", {}, {{XtNhue, 128}}, {}, false, {}},
        SetCase{"SaveUser1", {}, {{XtNsaveColorSettings, USER_1}},
                {{X_ZelVideoValueSave, 1}}, false, {}},
        SetCase{"SaveAgainAfterUse", {{XtNsaveColorSettings, USER_1}},
                {{XtNsaveColorSettings, USER_1}}, {{X_ZelVideoValueSave, 1}}, false, {}},
        SetCase{"SaveEndsTheCall", {},
                {{XtNsaveColorSettings, USER_0}, {XtNrestoreColorSettings, USER_1}},
                {{X_ZelVideoValueSave, 0}}, false, {}},
        SetCase{"SaveFactoryRefused", {}, {{XtNsaveColorSettings, 5}}, {}, false,
                {kSaveInvalid}},
        SetCase{"FactoryAtCreationIsNoChange", {}, {{XtNrestoreColorSettings, FACTORY}},
                {}, false, {}},
        SetCase{"FactoryAfterARecall", {{XtNrestoreColorSettings, USER_0}},
                {{XtNrestoreColorSettings, FACTORY}},
                {{X_ZelVideoValueRecall, 2}, {X_ZelVideoValueQuery}}, false, {}},
        SetCase{"RestoreRefused", {}, {{XtNrestoreColorSettings, 7}}, {}, false,
                {kRestoreInvalid}},
        SetCase{"ReadOnlySync", {}, {{XtNsync, False}}, {}, false,
                {"XVideoIn Widget: \"sync\" is a read-only resource."}},
        SetCase{"UnlistedChannelRollsBack", {}, {{XtNchannel, 5}},
                {{X_ZelVideoInputSelect, 1, 2, 2, 4}, {X_ZelQueryVideo}}, false, {}},
        SetCase{"ChannelOff", {}, {{XtNchannel, 0}}, {{X_ZelVideoStop}}, false, {}},
        SetCase{"GoodWord", {}, {{XtNvideoParameterString, (XtArgVal) "GENLOCK"}},
                {textOf("input_config GENLOCK ")}, true, {}},
        SetCase{"BadWord", {}, {{XtNvideoParameterString, (XtArgVal) "genlock"}}, {}, false,
                {"XVideoIn Widget: videoParameterString was not an acceptable value."}},
        SetCase{"NewFrameWhileLive", {}, {{XtNnewFrame, True}}, {}, false,
                {"XVideoIn Widget: newFrame cannot be set unless live is set to False."}},
        SetCase{"CroppedRepaints", {}, {{XtNcropped, True}}, {}, true, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WidgetOnPeer, RecallReadsTheBoardValuesBack) {
    open();
    create();
    realize();
    // The recall replaces the model's values with 11, 22, 33, 44, and the query that follows
    // brings them into the resources in the order saturation, contrast, hue, brightness.
    XtVaSetValues(video, XtNrestoreColorSettings, USER_1, NULL);
    // The request resource returns to -1 once it is carried out, which lets a program ask for the
    // same recall again.
    EXPECT_EQ(intResource(XtNrestoreColorSettings), -1);
    EXPECT_EQ(intResource(XtNsaturation), 11);
    EXPECT_EQ(intResource(XtNcontrast), 22);
    EXPECT_EQ(intResource(XtNhue), 33);
    EXPECT_EQ(intResource(XtNbrightness), 44);
    XtVaSetValues(video, XtNsaveColorSettings, USER_0, NULL);
    EXPECT_EQ(intResource(XtNsaveColorSettings), -1);
}

TEST_F(WidgetOnPeer, InputWithoutSyncRollsBackToThePreviousInput) {
    open();
    create();
    realize();
    // PAL is listed but nothing but NTSC composite syncs: the search runs
    // (select, wait, query, then every combination) and fails.
    uint64_t before = mark();
    XtVaSetValues(video, XtNsignalStandard, 4, NULL);
    std::vector<std::vector<int>> selects;
    for (const Request &r : since(before))
        if (r.minor() == X_ZelVideoInputSelect)
            selects.push_back(select4(r));
    // The first and the last select must be two different requests, or the checks on front and
    // back would look at the same one. Those in between are not compared.
    ASSERT_GE(selects.size(), 2u);
    EXPECT_EQ(selects.front(), (std::vector<int>{1, 4, 2, 4}));
    EXPECT_EQ(selects.back(), (std::vector<int>{1, 2, 2, 4}));  // the previous input
    // After the return to the previous input the widget asks the board once more, so the sync
    // resource rests on a fresh answer.
    EXPECT_EQ(since(before).back().minor(), X_ZelQueryVideo);
    EXPECT_EQ(intResource(XtNsignalStandard), 2);
    EXPECT_TRUE(boolResource(XtNsync));  // the previous input has sync again
    EXPECT_TRUE(warnings.empty());
}

TEST_F(WidgetOnPeer, ChannelOffThenExposureDrawsNothing) {
    open();
    create();
    realize();
    XtVaSetValues(video, XtNchannel, 0, NULL);
    EXPECT_FALSE(boolResource(XtNsync));
    uint64_t before = mark();
    expose();
    // With the channel off, an exposure sends neither a clear nor a video request.
    EXPECT_TRUE(since(before, {X_ClearArea}).empty());
}

TEST_F(WidgetOnPeer, LiveOffFreezesAtTheNextExposureAndNewFrameAtOnce) {
    open();
    create();
    realize();
    XtVaSetValues(video, XtNlive, False, NULL);
    // This exposure does the freeze that turning live off has left pending. It comes before the
    // mark, so the two requests counted below belong to newFrame.
    expose();
    uint64_t before = mark();
    XtVaSetValues(video, XtNnewFrame, True, NULL);
    // The widget resets newFrame itself, so setting it to True again asks for another frame.
    EXPECT_FALSE(boolResource(XtNnewFrame));
    auto requests = since(before, {X_GetImage});
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].minor(), X_ZelVideoSqueezeStill);
    EXPECT_EQ(requests[1].major(), X_GetImage);
}

TEST_F(WidgetOnPeer, AspectRatioForcesTheHeightOnSetValues) {
    // Unrealised, so that the shell grants the new size without a window
    // manager's answer.
    open();
    create();
    // The width decides: 400 * 3 / 4 = 300, and the requested height of 400 is overruled.
    XtVaSetValues(video, XtNwidth, 400, XtNheight, 400, NULL);
    EXPECT_EQ(video->core.height, 300);
}

// ---------------------------------------------------------------- geometry

TEST_F(WidgetOnPeer, QueryGeometryAnswersTheSourceSize) {
    open();
    create();
    XtWidgetGeometry proposed{}, answer{};
    // Both dimensions are proposed and both equal the preferred 640x480, so the answer is Yes.
    proposed.request_mode = CWWidth | CWHeight;
    proposed.width = 640;
    proposed.height = 480;
    EXPECT_EQ(XtQueryGeometry(video, &proposed, &answer), XtGeometryYes);
    EXPECT_EQ(answer.width, 640);
    EXPECT_EQ(answer.height, 480);

    // With the width alone the proposal is incomplete. The answer is No while the widget already
    // has its preferred size, and Almost once it has another size.
    proposed.request_mode = CWWidth;
    EXPECT_EQ(XtQueryGeometry(video, &proposed, &answer), XtGeometryNo);
    XtResizeWidget(video, 320, 100, 0);
    EXPECT_EQ(XtQueryGeometry(video, &proposed, &answer), XtGeometryAlmost);
}

// A resize asks for the preferred size: never larger than the source,
// with the height forced to the aspect ratio when that is on.  The shell
// is not realised, so it grants what is asked.
struct ResizeCase {
    // The first size is what the parent imposes, the second what the widget has after asking for
    // its preferred size in response.
    const char *name;
    bool normalAspect;
    Dimension width, height;
    Dimension wantWidth, wantHeight;
};

class ResizeToPreferred : public WidgetOnPeer,
                          public ::testing::WithParamInterface<ResizeCase> {};

TEST_P(ResizeToPreferred, EndsAtThePreferredSize) {
    const ResizeCase &c = GetParam();
    open();
    create({{const_cast<char *>(XtNnormalAspectRatio), c.normalAspect}});
    // XtResizeWidget sets the size and calls the widget's resize method, which makes its own
    // geometry request. The size in core afterwards is therefore the outcome of that request.
    XtResizeWidget(video, c.width, c.height, 0);
    EXPECT_EQ(video->core.width, c.wantWidth);
    EXPECT_EQ(video->core.height, c.wantHeight);
}

// With the aspect ratio on, 320 wide gives 320 * 3 / 4 = 240 high, whatever height was asked. With
// it off, the 100 stays. A size of 1000x1000 is cut to the 640x480 source.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ResizeToPreferred,
    ::testing::Values(ResizeCase{"AspectForcesHeight", true, 320, 100, 320, 240},
                      ResizeCase{"FreeHeightStays", false, 320, 100, 320, 100},
                      ResizeCase{"NeverBeyondTheSource", true, 1000, 1000, 640, 480}),
    [](const auto &info) { return std::string(info.param.name); });

// Rectangles given at creation: clamped in place, and the source position
// sent to the board.
struct RectCase {
    // The flags say which rectangle is passed at all; one that is not passed stays empty in the
    // table and is not compared.
    const char *name;
    XRectangle source, display;
    bool useSource, useDisplay, normalAspect;
    XRectangle sourceAfter, displayAfter;
    int startingY;  // the vy of the exposure's request
};

class Rectangles : public WidgetOnPeer, public ::testing::WithParamInterface<RectCase> {};

TEST_P(Rectangles, AreClampedInPlace) {
    const RectCase &c = GetParam();
    // The widget writes the clamped numbers back through the pointers it is given, while the test
    // parameter is const, so it gets local copies.
    XRectangle source = c.source, display = c.display;
    open();
    std::vector<Arg> args = {{const_cast<char *>(XtNnormalAspectRatio), c.normalAspect}};
    if (c.useSource)
        args.push_back({const_cast<char *>(XtNsourceRect), (XtArgVal) &source});
    if (c.useDisplay)
        args.push_back({const_cast<char *>(XtNdisplayRect), (XtArgVal) &display});
    create(args);
    // XRectangle is a plain C struct without operator==, so the four fields are compared as
    // tuples.
    auto same = [](const XRectangle &a, const XRectangle &b) {
        return std::tie(a.x, a.y, a.width, a.height) == std::tie(b.x, b.y, b.width, b.height);
    };
    if (c.useSource) {
        EXPECT_TRUE(same(source, c.sourceAfter))
            << source.x << "," << source.y << " " << source.width << "x" << source.height;
    }
    if (c.useDisplay) {
        EXPECT_TRUE(same(display, c.displayAfter))
            << display.x << "," << display.y << " " << display.width << "x" << display.height;
    }
    realize();
    uint64_t before = mark();
    expose();
    auto requests = since(before);
    ASSERT_EQ(requests.size(), 1u);
    // The source's first line is sent as a frame line, with the blanking lines added: y 0 becomes
    // 45 and y 20 becomes 65.
    EXPECT_EQ(requests[0].i16(14), c.startingY);
}

// A negative display x becomes 0 and an empty size becomes the full 640x480, while y 7 is kept. A
// source at x 100 has 640 - 100 = 540 columns left, and the aspect ratio then gives 540 * 3 / 4 =
// 405 lines.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rectangles,
    ::testing::Values(
        RectCase{"DisplayNegativeAndEmpty", {}, {-3, 7, 0, 0}, false, true, true, {},
                 {0, 7, 640, 480}, 45},
        RectCase{"SourceWidthCutAspect", {100, 0, 640, 480}, {}, true, false, true,
                 {100, 0, 540, 405}, {}, 45},
        // Source lines count from the first visible line: y 20 is line 65,
        // and only 460 lines are left below it.
        RectCase{"SourceYBelowBlank", {0, 20, 640, 480}, {}, true, false, false,
                 {0, 20, 640, 460}, {}, 65},
        // An origin at or beyond the right edge goes back to 0.
        RectCase{"SourceXBeyondWidth", {700, 0, 100, 100}, {}, true, false, false,
                 {0, 0, 100, 100}, {}, 45},
        // A y at or below the last visible line goes back to 0.
        RectCase{"SourceYBeyondPicture", {0, 500, 640, 100}, {}, true, false, false,
                 {0, 0, 640, 100}, {}, 45}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- lifecycle

TEST_F(WidgetOnPeer, DestroyBeforeRealizeStopsOnThePrivateWindow) {
    open();
    uint64_t before = create();
    // The private window's id is needed later, to show that the stop request names it.
    auto created = peer->find(X_CreateWindow, -1, before);
    ASSERT_TRUE(created.has_value());
    uint64_t mid = mark();
    XtDestroyWidget(video);
    video = nullptr;
    // X_FreeGC is listed so that such a request would be seen; the count of one then proves that
    // none was sent.
    auto requests = since(mid, {X_FreeGC});
    ASSERT_EQ(requests.size(), 1u);  // no FreeGC of the screen's default GC
    EXPECT_EQ(requests[0].minor(), X_ZelVideoStop);
    EXPECT_EQ(requests[0].u32(4), created->u32(4));
}

TEST_F(WidgetOnPeer, DestroyAfterRealizeStopsAndFreesTheGC) {
    open();
    create();
    realize();
    // The id is read now because the widget is gone by the time the stop request is checked.
    uint32_t window = uint32_t(XtWindow(video));
    uint64_t before = mark();
    // Destroying the shell destroys its video child with it. The pointer is cleared afterwards so
    // that nothing uses the dead widget.
    XtDestroyWidget(shell);
    shell = nullptr;
    auto requests = since(before, {X_FreeGC});
    // A lower bound, so further FreeGC requests do not matter. What counts is that the stop comes
    // first, on the widget's window, and a FreeGC directly after it.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].minor(), X_ZelVideoStop);
    EXPECT_EQ(requests[0].u32(4), window);
    EXPECT_EQ(requests[1].major(), X_FreeGC);
}

// -------------------------------------------------------------- diagnostics

// Standard output of a piece of code.
TEST_F(WidgetOnPeer, DiagnosticsPrintTheStateAtRealize) {
    open();
    create({{const_cast<char *>(XtNdiagnostics), True}});
    std::string out = zeltest::capturedStdout([&] { realize(); });
    EXPECT_EQ(out,
              "XVideoIn Widget: In function Realize, values are these:\n"
              "Channel:\t\tInput 0.\n"
              "Format:\t\t\tComposite 0.\n"
              "Standard:\t\tNTSC.\n"
              "Using default source rectangle.\n"
              "sourceX:\t\t0\nsourceY:\t\t0\nsourceWidth:\t\t640\nsourceHeight:\t\t480\n"
              "blankIntervalHeight:\t45\nsignalWidth:\t\t640\nsignalHeight:\t\t480\n"
              "widgetWidth:\t\t640\nwidgetHeight:\t\t480.\n"
              "cropped:\t\tFalse.\n");
}

TEST_F(WidgetOnPeer, NoDiagnosticsPrintNothing) {
    open();
    // Creation is captured as well, with channel 2 not listed on the board, so the fallback to off
    // and the later switch to channel 1 must also stay silent.
    std::string out = zeltest::capturedStdout([&] {
        create({{const_cast<char *>(XtNchannel), 2}});
        realize();
        XtVaSetValues(video, XtNchannel, 1, NULL);
    });
    EXPECT_EQ(out, "");
}

}  // namespace

namespace {

TEST(PrintZelInputList, PrintsTheChannelThenItsSignalsAndFormats) {
    zel_signal ntsc = {2, 640, 525, 45, 0, 0, 1};
    zel_signal pal = {4, 768, 625, 49, 0, 0, 0};
    // The nodes are declared from the tail forwards, because each one stores the address of the
    // node after it.
    zel_signal_list second = {&pal, nullptr};
    zel_signal_list first = {&ntsc, &second};
    zel_format_list yc = {3, nullptr};
    zel_IO_list entry = {2, &first, &yc, nullptr, nullptr};
    EXPECT_EQ(zeltest::capturedStdout([&] { PrintZelInputList(&entry); }),
              "PrintInputList(): Channel is 2.\n"
              "Signal standard: 2\tWidth:640\tHeight:525\n"
              "Signal standard: 4\tWidth:768\tHeight:625\n"
              "Signal format: 3\n");

    // Null signal and format lists are valid input and print nothing after the channel line.
    zel_IO_list empty = {1, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(zeltest::capturedStdout([&] { PrintZelInputList(&empty); }),
              "PrintInputList(): Channel is 1.\n");
}

}  // namespace

// The simple requests on the wire: header, block, length, the fields each
// one fills (all others zero), and the binding of the opcode.
#include "WireTest.h"

#include <X11/Xproto.h>

#include <functional>
#include <map>
#include <string>

namespace xzeltest {
namespace {

using zeltest::Request;

// One row per call. Offsets count from the block, which starts at byte 12 of the request, after
// the 4-byte header, the drawable and the GC. Length 7 is 28 bytes and so leaves 16 for the block,
// eight 16-bit fields at offsets 0 to 14; length 3 has no block at all.
struct SimpleCase {
    const char *name;
    int minor;
    int length;  // 4-byte units
    std::function<void(Display *, Drawable, GC)> call;
    // 16-bit fields of the block by byte offset; every other byte is 0.
    std::map<size_t, uint16_t> fields;
    // Defaulted so that rows without 32-bit fields can leave it out. An offset listed here takes
    // precedence over fields and covers two 16-bit places.
    std::map<size_t, uint32_t> words = {};  // 32-bit fields
};

// Distinct argument values make a field in the wrong place show.
const std::vector<SimpleCase> kCases = {
    {"Set", X_ZelVideoSet, 3, [](auto d, auto w, auto g) { XZelVideoSet(d, w, g); }, {}},
    {"Live", X_ZelVideoLive, 7,
     [](auto d, auto w, auto g) { XZelVideoLive(d, w, g, 1, 2, 5, 6, 7, 8); },
     {{0, 1}, {2, 2}, {8, 5}, {10, 6}, {12, 7}, {14, 8}}},
    {"Still", X_ZelVideoStill, 7,
     [](auto d, auto w, auto g) { XZelVideoStill(d, w, g, 1, 2, 5, 6, 7, 8); },
     {{0, 1}, {2, 2}, {8, 5}, {10, 6}, {12, 7}, {14, 8}}},
    {"Scale", X_ZelVideoScale, 7,
     [](auto d, auto w, auto g) { XZelVideoScale(d, w, g, 1, 2, 3, 4, 5, 6, 7, 8); },
     {{0, 1}, {2, 2}, {4, 3}, {6, 4}, {8, 5}, {10, 6}, {12, 7}, {14, 8}}},
    {"Stop", X_ZelVideoStop, 3, [](auto d, auto w, auto g) { XZelVideoStop(d, w, g); }, {}},
    {"Priority", X_ZelVideoPriority, 7,
     [](auto d, auto w, auto g) { XZelVideoPriority(d, w, g, 9); }, {{0, 9}}},
    {"FrameMode", X_ZelVideoFrameMode, 7,
     [](auto d, auto w, auto g) { XZelVideoFrameMode(d, w, g, 1); }, {{0, 1}}},
    {"FrameStart", X_ZelVideoFrameStart, 7,
     [](auto d, auto w, auto g) { XZelVideoFrameStart(d, w, g, 3); }, {{0, 3}}},
    {"DitherControl", X_ZelVideoDitherControl, 7,
     [](auto d, auto w, auto g) { XZelVideoDitherControl(d, w, g, 11, 12); },
     {{0, 11}, {2, 12}}},
    {"Input", X_ZelVideoInput, 7,
     [](auto d, auto w, auto g) { XZelVideoInput(d, w, g, 2); }, {{0, 2}}},
    {"ZoomOn", X_ZelZoomOn, 7,
     [](auto d, auto w, auto g) { XZelZoomOn(d, w, g, 1, 2, 3, 4); },
     {{0, 1}, {2, 2}, {4, 3}, {6, 4}}},
    {"ZoomOff", X_ZelZoomOff, 7,
     [](auto d, auto w, auto g) { XZelZoomOff(d, w, g, 5, 6); }, {{0, 5}, {2, 6}}},
    {"Debug", X_ZelDebug, 7,
     [](auto d, auto w, auto g) { XZelDebug(d, w, g, 0xBEEF); }, {{0, 0xBEEF}}},
    {"SqueezeLive", X_ZelVideoSqueezeLive, 7,
     [](auto d, auto w, auto g) { XZelVideoSqueezeLive(d, w, g, 1, 2, 3, 4, 5, 6, 7, 8); },
     {{0, 1}, {2, 2}, {4, 3}, {6, 4}, {8, 5}, {10, 6}, {12, 7}, {14, 8}}},
    {"SqueezeStill", X_ZelVideoSqueezeStill, 7,
     [](auto d, auto w, auto g) { XZelVideoSqueezeStill(d, w, g, 1, 2, 3, 4, 5, 6, 7, 8); },
     {{0, 1}, {2, 2}, {4, 3}, {6, 4}, {8, 5}, {10, 6}, {12, 7}, {14, 8}}},
    {"FlipLive", X_ZelVideoFlipLive, 7,
     [](auto d, auto w, auto g) { XZelVideoFlipLive(d, w, g, 1, 2, 5, 6, 7, 8); },
     {{0, 1}, {2, 2}, {8, 5}, {10, 6}, {12, 7}, {14, 8}}},
    {"Output", X_ZelVideoOutput, 7,
     [](auto d, auto w, auto g) { XZelVideoOutput(d, w, g, 1, 2, 5, 6, 7, 8); },
     {{0, 1}, {2, 2}, {8, 5}, {10, 6}, {12, 7}, {14, 8}}},
    {"ScaleOutput", X_ZelVideoScaleOutput, 7,
     [](auto d, auto w, auto g) { XZelVideoScaleOutput(d, w, g, 1, 2, 3, 4, 5, 6, 7, 8); },
     {{0, 1}, {2, 2}, {4, 3}, {6, 4}, {8, 5}, {10, 6}, {12, 7}, {14, 8}}},
    {"Tag", X_ZelVideoTag, 4,
     [](auto d, auto w, auto g) { XZelVideoTag(d, w, g, 0x12345678); },
     {}, {{0, 0x12345678}}},
    {"InputSelectForcesType4", X_ZelVideoInputSelect, 5,
     [](auto d, auto w, auto g) { XZelVideoInputSelect(d, w, g, 2, 4, 3, 7); },
     {{0, 2}, {2, 4}, {4, 3}, {6, 4}}},
    {"OutputSelectKeepsType", X_ZelVideoOutputSelect, 5,
     [](auto d, auto w, auto g) { XZelVideoOutputSelect(d, w, g, 32, 2, 5, 7); },
     {{0, 32}, {2, 2}, {4, 5}, {6, 7}}},
    {"Direction", X_ZelVideoDirection, 4,
     [](auto d, auto w, auto g) { XZelVideoDirection(d, w, g, -1, 1); },
     {{0, 0xFFFF}, {2, 1}}},
    {"Pan", X_ZelPan, 7,
     [](auto d, auto w, auto g) { XZelPan(d, w, g, 3, 4); }, {{0, 3}, {2, 4}}},
    {"ImageLoadSplitsTheAddress", X_ZelImageLoad, 7,
     [](auto d, auto w, auto g) { XZelImageLoad(d, w, g, 0x12345678, 5, 6, 7, 8); },
     {{4, 0x5678}, {6, 0x1234}, {8, 5}, {10, 6}, {12, 7}, {14, 8}}},
    {"ImageLoadLowAddress", X_ZelImageLoad, 7,
     [](auto d, auto w, auto g) { XZelImageLoad(d, w, g, 0xFFFF, 0, 0, 1, 1); },
     {{4, 0xFFFF}, {12, 1}, {14, 1}}},
    {"LowSixteenBits", X_ZelVideoLive, 7,
     [](auto d, auto w, auto g) { XZelVideoLive(d, w, g, 70000, -1, 65536, 0, 1, 2); },
     {{0, 70000 & 0xFFFF}, {2, 0xFFFF}, {8, 0}, {12, 1}, {14, 2}}},
    {"ValueLoad", X_ZelVideoValueLoad, 7,
     [](auto d, auto w, auto g) { XZelVideoValueLoad(d, w, g, 200, 128, 127, 100); },
     {{2, 200}, {4, 128}, {6, 127}, {8, 100}}},
    {"ValueSave", X_ZelVideoValueSave, 7,
     [](auto d, auto w, auto g) { XZelVideoValueSave(d, w, g, USER_1); }, {{0, 1}}},
    {"ValueRecall", X_ZelVideoValueRecall, 7,
     [](auto d, auto w, auto g) { XZelVideoValueRecall(d, w, g, FACTORY); }, {{0, 2}}},
    {"ValueFactory", X_ZelVideoValueFactory, 7,
     [](auto d, auto w, auto g) { XZelVideoValueFactory(d, w, g); }, {}},
    {"ValueSet", X_ZelVideoValueSet, 7,
     [](auto d, auto w, auto g) { XZelVideoValueSet(d, w, g, 10, 20, 30, 40, 50, 60); },
     {{4, 10}, {6, 20}, {8, 30}, {10, 40}, {12, 50}, {14, 60}}},
    {"ValueSetUser0", X_ZelVideoValueSet, 7,
     [](auto d, auto w, auto g) { XZelVideoValueSetUser0(d, w, g, 10, 20, 30, 40, 50, 60); },
     {{4, 10}, {6, 20}, {8, 30}, {10, 40}, {12, 50}, {14, 60}}},
    {"ValueSetUser1", X_ZelVideoValueSet, 7,
     [](auto d, auto w, auto g) { XZelVideoValueSetUser1(d, w, g, 10, 20, 30, 40, 50, 60); },
     {{4, 10}, {6, 20}, {8, 30}, {10, 40}, {12, 50}, {14, 60}}},
};

// Without this GoogleTest would print the row as raw bytes, the std::function included.
void PrintTo(const SimpleCase &c, std::ostream *os) { *os << c.name; }

class SimpleRequest : public WireTest,
                      public ::testing::WithParamInterface<SimpleCase> {};

TEST_P(SimpleRequest, FramesHeaderAndBlock)
{
    const SimpleCase &c = GetParam();
    // Binding first gets the extension lookup out of the way, so the request under test takes the
    // very next sequence number.
    bind();
    uint64_t before = peer.lastSequence();
    c.call(dpy, win, gc);
    drain();
    auto rq = peer.find(kOpcode, c.minor, before);
    ASSERT_TRUE(rq);
    EXPECT_EQ(rq->sequence, before + 1) << "exactly one request, nothing before it";
    EXPECT_EQ(peer.lastSequence(), before + 1) << "and nothing after it";
    EXPECT_EQ(rq->length(), c.length);
    // This has to hold before the reads below, whose offsets rely on the size.
    ASSERT_EQ(rq->size(), size_t(c.length) * 4);
    EXPECT_EQ(rq->u32(4), win);
    EXPECT_EQ(rq->u32(8), XGContextFromGC(gc));
    // Visits every 16-bit place of the block, used or not, so a stray value in an unlisted field
    // fails too. A request of length 3 is 12 bytes long and skips the loop.
    for (size_t off = 0; off + 12 < rq->size(); off += 2) {
        if (auto word = c.words.find(off); word != c.words.end()) {
            EXPECT_EQ(rq->u32(12 + off), word->second) << "block offset " << off;
            // Together with the loop's own step this passes the whole 4-byte field. For Tag the
            // word at offset 0 is checked, off becomes 4, and 4 + 12 reaches the size of 16.
            off += 2;
            continue;
        }
        // The expected values are those on the wire, not the arguments. In LowSixteenBits 70000 is
        // 0x11170 and arrives as 0x1170, or 4464, -1 arrives as 0xFFFF and 65536 as 0.
        // InputSelectForcesType4 passes 7 and expects 4.
        auto it = c.fields.find(off);
        EXPECT_EQ(rq->u16(12 + off), it == c.fields.end() ? 0 : it->second)
            << "block offset " << off;
    }
}

INSTANTIATE_TEST_SUITE_P(AllSimple, SimpleRequest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

class Framing : public WireTest {};

TEST_F(Framing, ScaleCopyAreaNamesTheDestinationInTheHeaderAndTheSourceInTheBlock)
{
    // A pixmap gives the source an id of its own, so swapping source and destination would be
    // noticed.
    Pixmap src = XCreatePixmap(dpy, win, 8, 8, 24);
    XZelScaleCopyArea(dpy, src, win, gc, 1, 2, 3, 4, 5, 6, 7, 8);
    drain();
    Request rq = last(X_ZelScaleCopyArea);
    // 32 bytes: 12 for the header, 16 for the eight coordinates, and the source drawable in the
    // last 4, at byte 28.
    EXPECT_EQ(rq.length(), 8);
    EXPECT_EQ(rq.u32(4), win);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(rq.u16(12 + 2 * size_t(i)), i + 1);
    EXPECT_EQ(rq.u32(28), src);
}

TEST_F(Framing, SendsTheGcChangesFirst)
{
    bind();
    // Xlib only records the change in its copy of the GC. It goes out as a ChangeGC when a later
    // request flushes that GC, which each drawing call has to do itself.
    XSetForeground(dpy, gc, 0x123456);
    XZelVideoLive(dpy, win, gc, 0, 0, 0, 0, 8, 8);
    // Uses the same GC, which the call before has already flushed, so no second ChangeGC may
    // appear.
    XZelScaleCopyArea(dpy, win, win, gc, 0, 0, 1, 1, 0, 0, 1, 1);
    drain();
    auto change = peer.find(X_ChangeGC);
    ASSERT_TRUE(change);
    // ChangeGC carries its value mask at byte 8 and the values from byte 12. With a single bit
    // set, the first value is the foreground.
    EXPECT_EQ(change->u32(8), uint32_t(GCForeground));
    EXPECT_EQ(change->u32(12), 0x123456u);
    Request live = last(X_ZelVideoLive);
    // The change comes directly before the request, so the server already has the new GC state
    // when it handles it.
    EXPECT_EQ(live.sequence, change->sequence + 1);
    EXPECT_EQ(peer.all(X_ChangeGC).size(), 1u) << "a clean GC is not sent again";
}

TEST_F(Framing, RunsTheSynchronisationHandlerOnceAfterEachRequest)
{
    // Static because XSetAfterFunction takes a plain function pointer, so the lambda cannot
    // capture. It is reset below since its value would survive into a repeated run.
    static int calls;
    bind();
    calls = 0;
    XSetAfterFunction(dpy, [](Display *) { return ++calls; });
    XZelVideoLive(dpy, win, gc, 0, 0, 0, 0, 1, 1);
    XZelVideoTag(dpy, win, gc, 2);
    XZelSetVideoParameterString(dpy, win, gc, "input_config rgb ");
    int v[4] = {};
    XZelVideoValueQuery(dpy, win, gc, &v[0], &v[1], &v[2], &v[3]);
    // The last of the five calls gets an error instead of a reply, to show that the handler also
    // runs when the query returns null.
    peer.onVideo(X_ZelQueryConfig, [](const Request &rq) {
        return zeltest::errorFor(rq, zeltest::BadImplementationCode);
    });
    EXPECT_EQ(XZelQueryConfig(dpy, win, gc), nullptr);
    EXPECT_EQ(calls, 5) << "failure path included";
    XSetAfterFunction(dpy, nullptr);
}

TEST_F(Framing, InSynchronousModeEachRequestIsFollowedByARoundTrip)
{
    // Done before synchronous mode starts, so that the lookup does not appear among the requests
    // compared below.
    bind();
    // Xlib now performs an XSync after each request, and this shows on the wire as GetInputFocus.
    XSynchronize(dpy, True);
    uint64_t before = peer.lastSequence();
    XZelVideoSqueezeLive(dpy, win, gc, 0, 0, 640, 480, 0, 0, 64, 48);
    XZelVideoStop(dpy, win, gc);
    XSynchronize(dpy, False);
    drain();
    auto all = peer.requests();
    std::vector<std::pair<int, int>> seen;
    // Core requests have no minor opcode, so they are entered as 0 whatever their second byte
    // holds.
    for (const Request &rq : all)
        if (rq.sequence > before)
            seen.emplace_back(rq.major(), rq.major() == kOpcode ? rq.minor() : 0);
    std::vector<std::pair<int, int>> expected = {{kOpcode, X_ZelVideoSqueezeLive},
                                                 {X_GetInputFocus, 0},
                                                 {kOpcode, X_ZelVideoStop},
                                                 {X_GetInputFocus, 0}};
    EXPECT_EQ(seen, expected);
}

TEST_F(Framing, SimpleRequestsNeverWaitForTheServer)
{
    bind();
    size_t answeredBefore = peer.answered().size();
    for (const SimpleCase &c : kCases)
        c.call(dpy, win, gc);
    // NextRequest - 1 is the last request queued; less the number of rows, it is the last one
    // before the loop. The peer having seen no more than that means all rows are still in the
    // output buffer. This relies on the table fitting there: at 28 bytes a row at most, it stays
    // under 1 KB.
    EXPECT_EQ(peer.lastSequence(), uint64_t(NextRequest(dpy) - 1 - kCases.size()))
        << "nothing flushed by the library";
    drain();
    EXPECT_EQ(peer.answered().size(), answeredBefore);
    // The extra request is the one sent before the loop, while binding.
    EXPECT_EQ(peer.videoRequests().size(), kCases.size() + 1);
}

class Binding : public WireTest {};

TEST_F(Binding, FirstRequestOfTheProcessLooksTheExtensionUpOnce)
{
    // The opcode is kept for the whole process, so after any earlier request the lookup expected
    // here would not take place.
    REQUIRE_FRESH_PROCESS();
    uint64_t before = peer.lastSequence();
    XZelVideoLive(dpy, win, gc, 0, 0, 0, 0, 1, 1);
    XZelVideoStill(dpy, win, gc, 0, 0, 0, 0, 1, 1);
    drain();
    auto queries = peer.all(X_QueryExtension);
    ASSERT_FALSE(queries.empty());
    // Opening a display may look up other extensions, so the most recent query is the one to
    // examine. In QueryExtension the length of the name is at byte 4 and the name starts at byte
    // 8.
    const Request &q = queries.back();
    EXPECT_EQ(q.text(8, q.u16(4)), ZELVIDEO_NAME);
    EXPECT_EQ(q.sequence, before + 1);
    EXPECT_EQ(last(X_ZelVideoLive).sequence, before + 2);
    EXPECT_EQ(last(X_ZelVideoStill).sequence, before + 3);
    // Counts over the whole connection, so a second lookup by the Still request would be caught as
    // well.
    int lookups = 0;
    for (const Request &r : queries)
        lookups += r.text(8, r.u16(4)) == ZELVIDEO_NAME;
    EXPECT_EQ(lookups, 1);
}

// The binding is the process's, not the display's: a second display gets
// the opcode the first one found, without a lookup of its own.
TEST_F(Binding, TheFirstDisplayFixesTheOpcodeForEveryDisplay)
{
    REQUIRE_FRESH_PROCESS();
    zeltest::PeerOptions other;
    // Differs from the opcode of the first peer, so the wire shows which of the two was used.
    other.videoOpcode = 150;
    zeltest::ScriptedPeer second(other);
    Display *dpy2 = second.openDisplay();
    ASSERT_NE(dpy2, nullptr);
    // The order matters: the first display must send first, because its answer becomes the
    // binding.
    XZelVideoStop(dpy, win, gc);
    XZelVideoStop(dpy2, DefaultRootWindow(dpy2), DefaultGC(dpy2, 0));
    ASSERT_TRUE(second.drain(dpy2));
    // Searches for the first display's opcode on the second connection, although that peer offers
    // 150.
    auto sent = second.all(kOpcode, X_ZelVideoStop);
    EXPECT_EQ(sent.size(), 1u);
    for (const Request &q : second.all(X_QueryExtension))
        EXPECT_NE(q.text(8, q.u16(4)), ZELVIDEO_NAME);
    XCloseDisplay(dpy2);
}

class AbsentExtension : public WireTest {
protected:
    // absent() is static because it runs before the base class is constructed, when no member
    // function of the object may be called yet.
    AbsentExtension() : WireTest(absent()) {}
    static zeltest::PeerOptions absent()
    {
        zeltest::PeerOptions o;
        o.videoOpcode = 0;
        return o;
    }
};

TEST_F(AbsentExtension, EveryRequestAsksAgainAndGoesOutWithOpcodeZero)
{
    // An opcode found earlier in this process would be used here without asking, and no request
    // would carry 0.
    REQUIRE_FRESH_PROCESS();
    uint64_t before = peer.lastSequence();
    XZelVideoLive(dpy, win, gc, 0, 0, 0, 0, 1, 1);
    XZelVideoStop(dpy, win, gc);
    // The round trip makes Xlib handle both errors before they are checked. It is also the
    // GetInputFocus that ends the list below.
    XSync(dpy, False);
    std::vector<int> majors;
    for (const Request &rq : peer.requests())
        if (rq.sequence > before)
            majors.push_back(rq.major());
    // A failed lookup is not remembered: each of the two calls sends its own query, followed by
    // its request with major opcode 0.
    EXPECT_EQ(majors, (std::vector<int>{X_QueryExtension, 0, X_QueryExtension, 0,
                                        X_GetInputFocus}));
    auto zero = peer.all(0);
    ASSERT_EQ(zero.size(), 2u);
    // Only the major opcode is affected; the minor one is filled in as usual.
    EXPECT_EQ(zero[0].minor(), X_ZelVideoLive);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].code, BadRequest);
    EXPECT_EQ(errors[1].code, BadRequest);
}

}  // namespace
}  // namespace xzeltest

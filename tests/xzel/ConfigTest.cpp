// The configuration and current-signal queries: records built from the
// reply, the doubling on a second query, and replies that are errors,
// inconsistent, or cannot be allocated, after which the connection works.
#include "WireTest.h"

#include <cstdlib>
#include <sstream>
#include <string>

namespace xzeltest {
namespace {

using zeltest::Request;

// The configuration as text: "in 1: f2 f3 t4 s(2 640x525 b45 r0 i0 ok1) |
// out 32: ...", channels in list order.
std::string describe(const zel_IO *io)
{
    std::ostringstream out;
    // The lists are followed through their own links and nothing is sorted or merged, so the text
    // shows order and repetition as well as content. Tests take it before and after a query to see
    // whether anything changed.
    auto channels = [&](const char *dir, const zel_IO_list *c) {
        for (; c; c = c->next_IO) {
            out << dir << " " << c->channel << ":";
            for (auto *f = c->format_list; f; f = f->next_format)
                out << " f" << f->format;
            for (auto *t = c->type_list; t; t = t->next_type)
                out << " t" << t->type;
            for (auto *s = c->signal_list; s; s = s->next_signal) {
                const zel_signal *g = s->signal;
                out << " s(" << g->standard << " " << g->w << "x" << g->h << " b"
                    << g->b << " r" << g->r << " i" << g->interlaced << " ok"
                    << g->sync_ok << ")";
            }
            out << " | ";
        }
    };
    channels("in", io->inputs);
    channels("out", io->outputs);
    return out.str();
}

// A record gives channel, direction and value. Channel 1 comes first and again last, with others
// in between, so "f2 f4" in the expected text shows that a later record joins the entry its
// channel already has.
const std::vector<FormatRecord> kFormats = {{1, 0, 2}, {2, 0, 3}, {32, 1, 5}, {1, 0, 4}};
const std::vector<FormatRecord> kTypes = {{1, 0, 4}};
// Input 2 leads here, yet the expected text starts with input 1, because the format records
// mention 1 first. Input 2 and output 32 get no "t" entry, as kTypes names channel 1 alone.
const std::vector<SignalRecord> kSignals = {
    {2, 0, 4, 768, 625, 49, 0, 1, 1},
    {1, 0, 2, 640, 525, 45, 3, 0, 0},
    {32, 7, 2, 640, 525, 45, 0, 0, 1},  // any direction but 0 is an output
};
const std::string kDescribed =
    "in 1: f2 f4 t4 s(2 640x525 b45 r3 i0 ok0) | "
    "in 2: f3 s(4 768x625 b49 r0 i0 ok1) | "
    "out 32: f5 s(2 640x525 b45 r0 i0 ok1) | ";

class Config : public WireTest {
protected:
    // The counts, when given, replace the true ones in the reply while the records sent stay the
    // same, which is how an inconsistent reply is made.
    void answerWith(std::optional<ConfigCounts> counts = {},
                    std::vector<FormatRecord> formats = kFormats)
    {
        // Captured by copy: the handler runs after this call has returned, when the parameters are
        // gone.
        peer.onVideo(X_ZelQueryConfig, [=](const Request &rq) {
            return configReply(rq, 0x51, formats, kTypes, kSignals, counts);
        });
    }
    // The connection is in step: a value query gets its own reply.
    void expectNextRequestWorks()
    {
        // Four different values, so bytes left unread from the reply before, or results stored in
        // the wrong order, show up as a mismatch.
        peer.onVideo(X_ZelVideoValueQuery, [](const Request &rq) {
            return zeltest::Reply(rq).u32(11).u32(22).u32(33).u32(44).done();
        });
        int v[4] = {};
        XZelVideoValueQuery(dpy, win, gc, &v[0], &v[1], &v[2], &v[3]);
        EXPECT_EQ(std::vector<int>(v, v + 4), (std::vector<int>{11, 22, 33, 44}));
    }
};

TEST_F(Config, BuildsTheRecordsInOrderOfFirstMention)
{
    // The records outlive a query and the next one adds to them, so the exact text holds only if
    // nothing in this process has queried before.
    REQUIRE_FRESH_PROCESS();
    answerWith();
    zel_IO *io = XZelQueryConfig(dpy, win, gc);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->hardware, 0x51u);
    EXPECT_EQ(describe(io), kDescribed);
    Request rq = last(X_ZelQueryConfig);
    // The length is in 4-byte units: 3 means 12 bytes, with no block after the header.
    EXPECT_EQ(rq.length(), 3);
    EXPECT_EQ(rq.u32(4), win);
    expectNextRequestWorks();
}

TEST_F(Config, ASecondQueryDoublesEveryChannelsLists)
{
    REQUIRE_FRESH_PROCESS();
    // Duplicates are merged neither within a reply nor across replies: two f2 nodes after the
    // first query, four after the second.
    answerWith({}, {{1, 0, 2}, {1, 0, 2}});  // one format listed twice
    zel_IO *first = XZelQueryConfig(dpy, win, gc);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(describe(first),
              "in 1: f2 f2 t4 s(2 640x525 b45 r3 i0 ok0) | "
              "in 2: s(4 768x625 b49 r0 i0 ok1) | "
              "out 32: s(2 640x525 b45 r0 i0 ok1) | ");
    zel_IO *second = XZelQueryConfig(dpy, win, gc);
    // Both queries return the same object, so a caller still holding the first pointer sees its
    // lists grow.
    EXPECT_EQ(second, first);
    EXPECT_EQ(describe(second),
              "in 1: f2 f2 f2 f2 t4 t4 s(2 640x525 b45 r3 i0 ok0) s(2 640x525 b45 r3 i0 ok0) | "
              "in 2: s(4 768x625 b49 r0 i0 ok1) s(4 768x625 b49 r0 i0 ok1) | "
              "out 32: s(2 640x525 b45 r0 i0 ok1) s(2 640x525 b45 r0 i0 ok1) | ");
}

TEST_F(Config, AReplyWithoutRecordsStoresTheHardwareOnly)
{
    // No fresh process is needed, since the lists are compared with whatever they held before the
    // empty reply. The new hardware value 0x99 differs from the 0x51 sent here, so storing it is
    // visible.
    answerWith();
    zel_IO *io = XZelQueryConfig(dpy, win, gc);
    ASSERT_NE(io, nullptr);
    std::string before = describe(io);
    peer.onVideo(X_ZelQueryConfig, [](const Request &rq) {
        return configReply(rq, 0x99, {}, {}, {});
    });
    EXPECT_EQ(XZelQueryConfig(dpy, win, gc), io);
    EXPECT_EQ(io->hardware, 0x99u);
    EXPECT_EQ(describe(io), before);
}

// Replies that must not be read: the records are left as they were, the
// query returns NULL, and the next request works.
struct BadReply {
    const char *name;
    std::optional<ConfigCounts> counts;
};

// GoogleTest finds this overload by argument type and prints the name instead of the raw bytes of
// the struct.
void PrintTo(const BadReply &r, std::ostream *os) { *os << r.name; }

// WithParamInterface adds only the parameter, as the test base already comes in through WireTest.
class ConfigBadReply : public Config, public ::testing::WithParamInterface<BadReply> {};

TEST_P(ConfigBadReply, IsDiscardedAndTheConnectionStaysInStep)
{
    answerWith();
    zel_IO *io = XZelQueryConfig(dpy, win, gc);
    ASSERT_NE(io, nullptr);
    std::string before = describe(io);
    unsigned hardware = io->hardware;

    // The counts imply 12 bytes for a format or type and 36 for a signal: 5 * 12 + 3 * 36 = 168.
    // In FormatCountThatWraps, 0x40000000 * 12 is 3 * 2^32, which is 0 in 32 bits and leaves 14 *
    // 12 = 168, so only arithmetic that does not wrap sees the mismatch.
    answerWith(GetParam().counts);
    EXPECT_EQ(XZelQueryConfig(dpy, win, gc), nullptr);
    EXPECT_EQ(describe(io), before);
    EXPECT_EQ(io->hardware, hardware);
    expectNextRequestWorks();
    // An inconsistent reply is reported by the null result alone, whereas a protocol error also
    // reaches the error handler.
    EXPECT_TRUE(errors.empty());
}

// The records sent are 4 formats, 1 type and 3 signals (168 bytes).
INSTANTIATE_TEST_SUITE_P(
    Counts, ConfigBadReply,
    ::testing::Values(BadReply{"MoreSignalsThanSent", ConfigCounts{4, 1, 4}},
                      BadReply{"FewerFormatsThanSent", ConfigCounts{1, 1, 3}},
                      // 32-bit products of these wrap to exactly 168.
                      BadReply{"FormatCountThatWraps", ConfigCounts{0x40000000u, 14, 0}},
                      BadReply{"SignalCountThatWraps", ConfigCounts{4, 1, 0x40000003u}},
                      BadReply{"AllCountsMaximal",
                               ConfigCounts{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Config, AnErrorInsteadOfTheReplyReturnsNull)
{
    peer.onVideo(X_ZelQueryConfig, [](const Request &rq) {
        return zeltest::errorFor(rq, zeltest::BadImplementationCode);
    });
    EXPECT_EQ(XZelQueryConfig(dpy, win, gc), nullptr);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, BadImplementation);
    expectNextRequestWorks();
}

// Every allocation of a reply in turn fails: the whole reply is dropped.
TEST_F(Config, RunningOutOfMemoryLeavesTheRecordsAsTheyWere)
{
    answerWith();
    zel_IO *io = XZelQueryConfig(dpy, win, gc);
    ASSERT_NE(io, nullptr);
    std::string before = describe(io);
    int allocations = 0;
    // Each round fails a later allocation, until the query gets through. If a reply took 12
    // allocations, rounds 1 to 12 would return null and round 13 would end the loop.
    for (int n = 1;; n++) {
        FailingAllocation failing(n);
        zel_IO *result = XZelQueryConfig(dpy, win, gc);
        int calls = failing.calls();
        // Restored before the checks below, which allocate memory themselves and would otherwise
        // run under the failing allocator.
        failing.restore();
        if (result) {  // n is beyond the last allocation
            allocations = calls;
            break;
        }
        EXPECT_EQ(describe(io), before) << "allocation " << n << " failed";
        expectNextRequestWorks();
    }
    // The reply holds 4 + 1 + 3 = 8 records, so more than 8 calls means more than one allocation
    // per record was put to the test.
    EXPECT_GT(allocations, 8) << "every record's nodes were tried";
}

TEST_F(Config, QueryVideoKeepsTheInstanceWordOfTheReply)
{
    peer.onVideo(X_ZelQueryVideo, [](const Request &rq) {
        return zeltest::Reply(rq).endHeader()
            .bytes(signalRecord(rq, {2, 0, 4, 768, 625, 49, 6, 1, 1})).done();
    });
    zel_signal *s = XZelQueryVideo(dpy, win, gc);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::vector<unsigned>({s->standard, s->w, s->h, s->b, s->r,
                                     s->interlaced, s->sync_ok}),
              (std::vector<unsigned>{4, 768, 625, 49, 6, 1, 1}));
    // The caller owns this signal and frees it, unlike the configuration, which later queries
    // return again.
    free(s);
    EXPECT_EQ(last(X_ZelQueryVideo).length(), 3);
}

TEST_F(Config, QueryVideoDiscardsShortRepliesAndSkipsExtraWords)
{
    // A signal record is 9 words, so 8 are one too few. They must still be read off the
    // connection, or the next reply would start in the middle of them.
    peer.onVideo(X_ZelQueryVideo, [](const Request &rq) {
        return zeltest::Reply(rq).endHeader().zeros(32).done();  // 8 words
    });
    EXPECT_EQ(XZelQueryVideo(dpy, win, gc), nullptr);
    expectNextRequestWorks();

    // One full record and three more words: the record is used, and the 12 extra bytes have to be
    // skipped to stay in step.
    peer.onVideo(X_ZelQueryVideo, [](const Request &rq) {
        return zeltest::Reply(rq).endHeader()
            .bytes(signalRecord(rq, {1, 0, 2, 640, 525, 45, 0, 0, 1}))
            .zeros(12).done();
    });
    zel_signal *s = XZelQueryVideo(dpy, win, gc);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->w, 640u);
    free(s);
    expectNextRequestWorks();

    peer.onVideo(X_ZelQueryVideo, [](const Request &rq) {
        return zeltest::errorFor(rq, zeltest::BadImplementationCode);
    });
    EXPECT_EQ(XZelQueryVideo(dpy, win, gc), nullptr);
    expectNextRequestWorks();

    peer.onVideo(X_ZelQueryVideo, {});  // the peer's default: a zero signal
    // The reply is valid this time, so null can only come from the failed allocation, and the
    // unread signal must still be taken off the connection.
    FailingAllocation failing(1);
    EXPECT_EQ(XZelQueryVideo(dpy, win, gc), nullptr);
    failing.restore();
    expectNextRequestWorks();
}

}  // namespace
}  // namespace xzeltest

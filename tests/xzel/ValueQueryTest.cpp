// The colour value query: values through the pointers, untouched on an
// error, and a reply longer than announced kept in step.
#include "WireTest.h"

namespace xzeltest {
namespace {

using zeltest::Request;

class ValueQuery : public WireTest {
protected:
    std::vector<int> query()
    {
        // Four different negative values, so that a pointer left unwritten or two results swapped
        // would show in the comparison.
        std::vector<int> v = {-1, -2, -3, -4};
        XZelVideoValueQuery(dpy, win, gc, &v[0], &v[1], &v[2], &v[3]);
        return v;
    }
};

TEST_F(ValueQuery, StoresTheFourValuesAsFullWords)
{
    peer.onVideo(X_ZelVideoValueQuery, [](const Request &rq) {
        // 0x10000 does not fit in 16 bits: a store through a short would turn it into 0. The
        // differing values also pin down the order of the pointers.
        return zeltest::Reply(rq).u32(200).u32(128).u32(0x10000).u32(7).done();
    });
    EXPECT_EQ(query(), (std::vector<int>{200, 128, 0x10000, 7}));
    Request rq = last(X_ZelVideoValueQuery);
    EXPECT_EQ(rq.length(), 3);
    EXPECT_EQ(rq.size(), 12u);
}

TEST_F(ValueQuery, AnErrorLeavesTheIntegersAsTheyWere)
{
    peer.onVideo(X_ZelVideoValueQuery, [](const Request &rq) {
        return zeltest::errorFor(rq, zeltest::BadValueCode);
    });
    EXPECT_EQ(query(), (std::vector<int>{-1, -2, -3, -4}));
    // The error must reach the handler exactly once, besides leaving the integers alone.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, BadValue);
}

TEST_F(ValueQuery, ExtraReplyWordsAreDiscarded)
{
    peer.onVideo(X_ZelVideoValueQuery, [](const Request &rq) {
        // The four values sit in the fixed part of the reply; the 64 zero bytes after endHeader()
        // are 16 further words that the query has no use for.
        return zeltest::Reply(rq).u32(1).u32(2).u32(3).u32(4).endHeader()
            .zeros(64).done();
    });
    EXPECT_EQ(query(), (std::vector<int>{1, 2, 3, 4}));
    // If those words had stayed on the connection, this query would take zeros for the start of
    // its reply and not see 5 to 8.
    peer.onVideo(X_ZelVideoValueQuery, [](const Request &rq) {
        return zeltest::Reply(rq).u32(5).u32(6).u32(7).u32(8).done();
    });
    EXPECT_EQ(query(), (std::vector<int>{5, 6, 7, 8}));
}

}  // namespace
}  // namespace xzeltest

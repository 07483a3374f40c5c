// Signal matching over configuration records built by hand.
#include <gtest/gtest.h>

#include "XZelVideo.h"

#include <string>

namespace {

struct Case {
    const char *name;
    int channel, standard, format, instance;
    int expected;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Input channel 1: PAL and NTSC, YC and RGB; input channel 2: SECAM with
// no format; output 32: NTSC composite.
class Matching : public ::testing::TestWithParam<Case> {
protected:
    // The records point at one another inside the fixture, so nothing is allocated or freed.
    // ntscSecond differs from ntsc only in its sixth value, 1 instead of 0, which lets instance 1
    // match on output 32.
    zel_signal pal{4, 768, 625, 49, 0, 0, 1}, ntsc{2, 640, 525, 45, 0, 0, 1},
        secam{5, 768, 625, 49, 0, 0, 1}, ntscSecond{2, 640, 525, 45, 0, 1, 1};
    zel_signal_list s1b{&ntsc, nullptr}, s1a{&pal, &s1b};
    zel_signal_list s2{&secam, nullptr};
    zel_signal_list s32b{&ntscSecond, nullptr}, s32a{&ntsc, &s32b};
    zel_format_list f1b{5, nullptr}, f1a{3, &f1b};
    zel_format_list f32{2, nullptr};
    zel_IO_list in2{2, &s2, nullptr, nullptr, nullptr};
    zel_IO_list in1{1, &s1a, &f1a, nullptr, &in2};
    zel_IO_list out32{32, &s32a, &f32, nullptr, nullptr};
    zel_IO io{7, &in1, &out32};
};

TEST_P(Matching, FindsListedCombinationsOnly)
{
    const Case &c = GetParam();
    EXPECT_EQ(XZelFindMatchingSignal(&io, c.channel, c.standard, c.format, c.instance),
              c.expected);
}

// Standard and format are looked up separately within one channel: on input 1, standard 2 and
// format 5 are both second in their lists and still match. Input 2 lists standard 5 but has no
// formats, so the result is 0. Channel 0 gives 1 even for values listed nowhere.
INSTANTIATE_TEST_SUITE_P(
    Cases, Matching,
    ::testing::Values(Case{"PalYcOnInput1", 1, 4, 3, 0, 1},
                      Case{"AnySignalWithAnyFormat", 1, 2, 5, 0, 1},
                      Case{"SignalOfAnotherChannel", 1, 5, 3, 0, 0},
                      Case{"ChannelWithoutFormats", 2, 5, 3, 0, 0},
                      Case{"InstanceOneAgainstConfiguration", 1, 4, 3, 1, 0},
                      Case{"OutputAmongOutputs", 32, 2, 2, 0, 1},
                      Case{"SecondInstanceOfAnOutput", 32, 2, 2, 1, 1},
                      Case{"OutputStandardNotListed", 32, 4, 2, 0, 0},
                      Case{"NoSuchChannel", 3, 4, 3, 0, 0},
                      Case{"OffAlwaysMatches", 0, 99, 99, 9, 1}
),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MatchingEmpty, ChannelZeroMatchesAnEmptyConfiguration)
{
    // With both lists null, channel 1 and channel 32 cover the input and the output side, while
    // channel 0 matches without needing a record.
    zel_IO empty{0, nullptr, nullptr};
    EXPECT_EQ(XZelFindMatchingSignal(&empty, 0, 2, 2, 0), 1);
    EXPECT_EQ(XZelFindMatchingSignal(&empty, 1, 2, 2, 0), 0);
    EXPECT_EQ(XZelFindMatchingSignal(&empty, 32, 2, 2, 0), 0);
}

}  // namespace

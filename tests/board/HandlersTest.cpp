// The request handlers on the wire: decoding in both byte orders, the
// replies' layout, and every error with its sequence number, major and
// minor opcode.  The board runs in process in front of an Xvfb.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "BoardTestSupport.h"
#include "XZelproto.h"

namespace boardtest {
namespace {

// Every error packet is checked against this value in byte 10, so it has to equal the major opcode
// under which the harness's board answers.
constexpr uint8_t kMajor = 140;

class HandlerTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(h.ok()) << h.error;
        win = static_cast<uint32_t>(h.window(320, 240));
    }
    bool big() const { return GetParam(); }
    BoardHarness::Outcome send(RequestBytes &r, uint64_t seq = 7) {
        return h.send(r.finish(), big(), 1, seq);
    }
    // The one packet of an answered request, which must be an error.
    void expectError(const BoardHarness::Outcome &out, uint8_t code, uint8_t minor, uint64_t seq,
                     std::optional<uint32_t> bad = std::nullopt) {
        EXPECT_EQ(out.placeholder, Placeholder::GetInputFocus);
        ASSERT_EQ(out.packets.size(), 1u);
        const Packet &p = out.packets[0];
        ASSERT_EQ(p.size(), 32u);
        EXPECT_EQ(p[0], 0);
        EXPECT_EQ(p[1], code);
        EXPECT_EQ(u16At(p, 2, big()), static_cast<uint16_t>(seq));
        if (bad) {
            EXPECT_EQ(u32At(p, 4, big()), *bad);
        }
        EXPECT_EQ(u16At(p, 8, big()), minor);
        EXPECT_EQ(p[10], kMajor);
    }
    BoardHarness h;
    uint32_t win = 0;
};

TEST_P(HandlerTest, ErrorsCarrySequenceMajorAndMinor) {
    struct Case {
        const char *what;
        // Takes byte order, window and GC. The cases about missing resources ignore the matching
        // argument and put in an id of their own.
        std::function<RequestBytes(bool, uint32_t, uint32_t)> build;
        // Core X error codes: 1 BadRequest, 2 BadValue, 9 BadDrawable, 13 BadGC, 16 BadLength.
        uint8_t code, minor;
        std::optional<uint32_t> bad;
    };
    const Case cases[] = {
        {"live without its block", [](bool b, uint32_t w, uint32_t g) { return RequestBytes(b, X_ZelVideoLive, w, g); },
         16, X_ZelVideoLive, std::nullopt},
        {"select with half a block", [](bool b, uint32_t w, uint32_t g) { return RequestBytes(b, X_ZelVideoInputSelect, w, g).i16(1).i16(2); },
         16, X_ZelVideoInputSelect, std::nullopt},
        {"unknown minor", [](bool b, uint32_t w, uint32_t g) { return RequestBytes(b, 99, w, g); }, 1, 99, std::nullopt},
        {"minor 0", [](bool b, uint32_t w, uint32_t g) { return RequestBytes(b, 0, w, g); }, 1, 0, std::nullopt},
        {"saturation 300", [](bool b, uint32_t w, uint32_t g) {
             // The order is selector, saturation, contrast, hue, brightness; only the 300 is out
             // of range, so it must be the value reported.
             return RequestBytes(b, X_ZelVideoValueLoad, w, g).i16(0).i16(300).i16(128).i16(128).i16(128).i16(0).u32(0); },
         2, X_ZelVideoValueLoad, 300u},
        {"brightness -1", [](bool b, uint32_t w, uint32_t g) {
             // A 16-bit field is sign-extended before it is reported: 0xffff comes back as
             // 0xffffffff, not 0x0000ffff.
             return RequestBytes(b, X_ZelVideoValueLoad, w, g).i16(0).i16(1).i16(2).i16(3).i16(-1).i16(0).u32(0); },
         2, X_ZelVideoValueLoad, 0xffffffffu},
        {"save into the factory set", [](bool b, uint32_t w, uint32_t g) {
             // Selector 2 can be recalled, as the colour test below does, but not saved to.
             return RequestBytes(b, X_ZelVideoValueSave, w, g).i16(2).i16(0).i16(0).i16(0).i16(0).i16(0).u32(0); },
         2, X_ZelVideoValueSave, 2u},
        {"recall selector 3", [](bool b, uint32_t w, uint32_t g) {
             return RequestBytes(b, X_ZelVideoValueRecall, w, g).i16(3).i16(0).i16(0).i16(0).i16(0).i16(0).u32(0); },
         2, X_ZelVideoValueRecall, 3u},
        {"input select of an output channel", [](bool b, uint32_t w, uint32_t g) {
             // Channel 32 is the output in the configuration reply, so its number is refused here
             // as a bad value.
             return RequestBytes(b, X_ZelVideoInputSelect, w, g).i16(32).i16(2).i16(2).i16(4); },
         2, X_ZelVideoInputSelect, 32u},
        {"negative command count", [](bool b, uint32_t w, uint32_t g) { return RequestBytes(b, X_ZelCommand, w, g).i16(-2).i16(0); },
         2, X_ZelCommand, 0xfffffffeu},
        {"command longer than its request", [](bool b, uint32_t w, uint32_t g) { return RequestBytes(b, X_ZelCommand, w, g).i16(5).i16(1); },
         16, X_ZelCommand, std::nullopt},
        {"live of negative width", [](bool b, uint32_t w, uint32_t g) {
             // The seventh halfword is the width; -5 in 32 bits is 0xfffffffb.
             return RequestBytes(b, X_ZelVideoLive, w, g).i16(0).i16(0).i16(0).i16(0).i16(0).i16(0).i16(-5).i16(10); },
         2, X_ZelVideoLive, 0xfffffffbu},
        {"live into a drawable that does not exist", [](bool b, uint32_t, uint32_t g) {
             return RequestBytes(b, X_ZelVideoLive, 0x3ffffff, g).i16(0).i16(0).i16(0).i16(0).i16(0).i16(0).i16(10).i16(10); },
         9, X_ZelVideoLive, 0x3ffffffu},
        {"tag with a GC that does not exist", [](bool b, uint32_t w, uint32_t) { return RequestBytes(b, X_ZelVideoTag, w, 0x3fffffe).u32(2); },
         13, X_ZelVideoTag, 0x3fffffeu},
        {"copy from a source that does not exist", [](bool b, uint32_t w, uint32_t g) {
             // The destination window is valid and the source comes last, after the eight
             // halfwords, so the error must name the source.
             return RequestBytes(b, X_ZelScaleCopyArea, w, g).i16(0).i16(0).i16(8).i16(8).i16(0).i16(0).i16(8).i16(8).u32(0x3fffffd); },
         9, X_ZelScaleCopyArea, 0x3fffffdu},
    };
    // Each case gets a number of its own, so an error tagged with an earlier request's number
    // fails.
    uint64_t seq = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RequestBytes r = c.build(big(), win, h.gc());
        expectError(send(r, seq), c.code, c.minor, seq, c.bad);
        ++seq;
    }
}

TEST_P(HandlerTest, ConfigurationReplyListsTheDefaultBoard) {
    RequestBytes r(big(), X_ZelQueryConfig, win, h.gc());
    auto out = send(r);
    ASSERT_EQ(out.packets.size(), 1u);
    const Packet &p = out.packets[0];
    const uint32_t formats = 4 + 4 + 2, types = 3, signals = 6;
    // 13 records of 12 bytes and 6 of 36 after the 32-byte head: 32 + 156 + 216 = 404 bytes.
    ASSERT_EQ(p.size(), 32 + 12 * (formats + types) + 36 * signals);
    EXPECT_EQ(p[0], 1);
    // The length field counts 4-byte words beyond the first 32 bytes: 39 + 54 = 93.
    EXPECT_EQ(u32At(p, 4, big()), 3 * (formats + types) + 9 * signals);
    EXPECT_EQ(u32At(p, 8, big()), 9u);
    EXPECT_EQ(u32At(p, 12, big()), formats);
    EXPECT_EQ(u32At(p, 16, big()), types);
    EXPECT_EQ(u32At(p, 20, big()), signals);
    // First format record: channel 1, input, composite; the output's last.
    EXPECT_EQ(u32At(p, 32, big()), 1u);
    EXPECT_EQ(u32At(p, 36, big()), 0u);
    EXPECT_EQ(u32At(p, 40, big()), 2u);
    size_t lastFormat = 32 + 12 * (formats - 1);
    EXPECT_EQ(u32At(p, lastFormat, big()), 32u);
    // The second word tells directions apart: 0 for an input, anything else for an output.
    EXPECT_NE(u32At(p, lastFormat + 4, big()), 0u);
    EXPECT_EQ(u32At(p, lastFormat + 8, big()), 3u);
    // Signals: channel 1 NTSC then PAL.
    size_t sig = 32 + 12 * (formats + types);
    // Channel is word 0, standard word 2, then width, height and blank lines, as in the reply to
    // the signal query.
    const uint32_t ntsc[] = {1, 0, 2, 640, 525, 45};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(u32At(p, sig + 4 * i, big()), ntsc[i]) << i;
    const uint32_t pal[] = {1, 0, 4, 768, 625, 49};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(u32At(p, sig + 36 + 4 * i, big()), pal[i]) << i;
}

// The size reported is that of the selected standard, not of the source: standard 4 on the NTSC
// input gives 768 by 625 with sync 0. All rows share one harness, so each select has to replace
// the one before.
TEST_P(HandlerTest, SignalQueryFollowsTheSelection) {
    struct Case {
        int16_t channel, standard, format;
        uint32_t syncOk, width, height, blank;
    };
    const Case cases[] = {
        {1, 2, 2, 1, 640, 525, 45},  // NTSC composite source on input 0
        {1, 2, 3, 0, 640, 525, 45},  // wrong format
        {1, 4, 2, 0, 768, 625, 49},  // wrong standard
        {2, 4, 3, 1, 768, 625, 49},  // PAL YC source on input 1
        {2, 2, 3, 0, 640, 525, 45},
        {1, 5, 2, 0, 0, 0, 0},       // a standard the channel does not list
        {0, 2, 2, 0, 0, 0, 0},       // off
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.channel << "/" << c.standard << "/" << c.format);
        RequestBytes select(big(), X_ZelVideoInputSelect, win, h.gc());
        select.i16(c.channel).i16(c.standard).i16(c.format).i16(4);
        auto selected = send(select);
        // A select has no reply, so an empty list also means that it raised no error.
        EXPECT_TRUE(selected.packets.empty());
        RequestBytes query(big(), X_ZelQueryVideo, win, h.gc());
        auto out = send(query);
        ASSERT_EQ(out.packets.size(), 1u);
        const Packet &p = out.packets[0];
        ASSERT_EQ(p.size(), 32u + 36u);
        EXPECT_EQ(u32At(p, 4, big()), 9u);
        EXPECT_EQ(u32At(p, 32, big()), static_cast<uint32_t>(c.channel));
        // The selection is echoed even where the channel does not list the standard; only the
        // sizes go to 0.
        EXPECT_EQ(u32At(p, 40, big()), static_cast<uint32_t>(c.standard));
        EXPECT_EQ(u32At(p, 44, big()), c.width);
        EXPECT_EQ(u32At(p, 48, big()), c.height);
        EXPECT_EQ(u32At(p, 52, big()), c.blank);
        EXPECT_EQ(u32At(p, 64, big()), c.syncOk);
    }
}

TEST_P(HandlerTest, ColourValuesLoadQuerySaveRecall) {
    // The load, save and recall requests share one layout. Save is sent with zeros and still
    // stores 200, so it takes the current set and not these fields.
    auto values = [&](uint8_t minor, int16_t select, int16_t sat, int16_t cont, int16_t hue, int16_t brit) {
        RequestBytes r(big(), minor, win, h.gc());
        r.i16(select).i16(sat).i16(cont).i16(hue).i16(brit).i16(0).u32(0);
        return send(r);
    };
    // The four values sit at bytes 8 to 23 of the fixed head, which is why the length must be 0.
    auto query = [&] {
        RequestBytes r(big(), X_ZelVideoValueQuery, win, h.gc());
        auto out = send(r);
        EXPECT_EQ(out.packets.size(), 1u);
        std::vector<uint32_t> v;
        for (size_t at = 8; at < 24; at += 4) v.push_back(u32At(out.packets[0], at, big()));
        EXPECT_EQ(u32At(out.packets[0], 4, big()), 0u);
        return v;
    };
    values(X_ZelVideoValueLoad, 0, 200, 128, 127, 100);
    EXPECT_EQ(query(), (std::vector<uint32_t>{200, 128, 127, 100}));
    EXPECT_TRUE(values(X_ZelVideoValueSave, 1, 0, 0, 0, 0).packets.empty());
    // Recalling the factory set first moves the current values away from the saved ones; otherwise
    // the recall of set 1 would prove nothing.
    values(X_ZelVideoValueRecall, 2, 0, 0, 0, 0);
    EXPECT_EQ(query(), (std::vector<uint32_t>{128, 128, 128, 128}));
    values(X_ZelVideoValueRecall, 1, 0, 0, 0, 0);
    EXPECT_EQ(query(), (std::vector<uint32_t>{200, 128, 127, 100}));
    // The set went to the NVRAM file.
    std::ifstream in(h.nvramPath());
    nlohmann::json doc = nlohmann::json::parse(in);
    EXPECT_EQ(doc["user1"]["saturation"], 200);
    EXPECT_EQ(doc["user1"]["brightness"], 100);
    // Saving to selector 1 must leave the other user set at its default.
    EXPECT_EQ(doc["user0"]["saturation"], 128);
}

TEST_P(HandlerTest, ParameterStringComesBackWithItsNul) {
    for (std::string text : {std::string("input_config BW "), std::string(""), std::string("abc")}) {
        SCOPED_TRACE(text);
        RequestBytes set(big(), X_ZelSetVideoParameterString, win, h.gc());
        // Appending the literal "\0" would add nothing, as it reads as an empty C string.
        set.bytes(text + std::string(1, '\0'));
        EXPECT_TRUE(send(set).packets.empty());
        RequestBytes get(big(), X_ZelGetVideoParameterString, win, h.gc());
        auto out = send(get);
        ASSERT_EQ(out.packets.size(), 1u);
        const Packet &p = out.packets[0];
        // Rounds text and NUL up to whole words: 16 characters make 17 bytes and 5 words, and the
        // empty string still takes 1.
        size_t words = (text.size() + 1 + 3) / 4;
        EXPECT_EQ(u32At(p, 4, big()), words);
        ASSERT_EQ(p.size(), 32 + 4 * words);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&p[32])), text);
    }
    // "input_config BW" made input 0 monochrome.
    nlohmann::json status = h.model().status();
    // Two more strings were set since, and neither took the setting back.
    EXPECT_EQ(status["inputs"][0]["monochrome"], true);
}

TEST_P(HandlerTest, KnownWindowsNeedNoRoundTrip) {
    RequestBytes first(big(), X_ZelVideoTag, win, h.gc());
    first.u32(2);
    EXPECT_EQ(send(first).placeholder, Placeholder::GetInputFocus);
    RequestBytes second(big(), X_ZelVideoTag, win, h.gc());
    second.u32(7);
    auto out = send(second);
    // The first tag made the window known, so the second needs no answer from upstream.
    EXPECT_EQ(out.placeholder, Placeholder::NoOperation);
    EXPECT_TRUE(out.packets.empty());
    RequestBytes cmd(big(), X_ZelCommand, win, h.gc());
    // The leading 3 is the count; it is not stored with the values.
    cmd.i16(3).i16(10).i16(-20).i16(30);
    send(cmd);
    const DrawableState *s = h.model().findDrawable(win);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->tags.values(), (std::vector<int32_t>{2, 7}));
    ASSERT_EQ(s->commands.size(), 1u);
    EXPECT_EQ(s->commands.values()[0], (std::vector<int16_t>{10, -20, 30}));
}

// The generator puts the byte order into the test name, so a failure shows which one broke.
INSTANTIATE_TEST_SUITE_P(ByteOrder, HandlerTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "BigEndian" : "LittleEndian"; });

}  // namespace
}  // namespace boardtest

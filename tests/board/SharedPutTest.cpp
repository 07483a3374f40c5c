// Large core puts through the board, which sends them upstream as
// shared-memory puts when the server is on this host: a client sees
// exactly what the server gives it directly, byte for byte, in both byte
// orders: the replies, errors and events of good puts and refused ones,
// their sequence numbers, and the pixels read back after them.
#include <gtest/gtest.h>  // before the X headers, whose macros it cannot bear

#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "RawClient.h"
#include "TestServers.h"

using proxytest::RawClient;
using proxytest::RequestBytes;

namespace {

constexpr uint8_t kCreateWindow = 1, kSendEvent = 25, kGetInputFocus = 43, kCreatePixmap = 53,
                  kCreateGC = 55, kPutImage = 72, kGetImage = 73;
constexpr uint8_t kXYPixmap = 1, kZPixmap = 2, kClientMessage = 33;
constexpr uint32_t kNoSuchResource = 0x00fffff0;  // in no client's range
constexpr int kSide = 256;

struct Put {
    const char *what;
    uint8_t format, depth, leftPad;
    uint32_t width, height;
    size_t dataBytes;  // the image data sent
    bool badDrawable, badGC, big;
};

// Each put names the pixmap and GC of depth 24 unless told otherwise.
// Rows: 32 bits a pixel for ZPixmap of depth 24, 1 bit padded to 32 for
// depth 1 and for each plane of XYPixmap.
const Put kPuts[] = {
    {"zpixmap", kZPixmap, 24, 0, 128, 128, 128 * 128 * 4, false, false, false},
    {"zpixmap wide", kZPixmap, 24, 0, 256, 100, 256 * 100 * 4, false, false, false},
    {"bad drawable", kZPixmap, 24, 0, 128, 128, 128 * 128 * 4, true, false, false},
    {"bad gc", kZPixmap, 24, 0, 128, 128, 128 * 128 * 4, false, true, false},
    {"bad depth", kZPixmap, 1, 0, 1024, 512, 1024 / 8 * 512, false, false, false},
    {"bad format", 3, 24, 0, 128, 128, 128 * 128 * 4, false, false, false},
    {"height 0", kZPixmap, 24, 0, 128, 0, 0, false, false, false},
    {"bad length", kZPixmap, 24, 0, 128, 128, 128 * 127 * 4, false, false, false},
    {"left pad", kZPixmap, 24, 1, 128, 128, 128 * 128 * 4, false, false, false},
    {"xypixmap", kXYPixmap, 24, 0, 256, 100, 256 / 8 * 24 * 100, false, false, false},
    {"xypixmap left pad", kXYPixmap, 24, 3, 253, 100, 256 / 8 * 24 * 100, false, false, false},
    {"big request", kZPixmap, 24, 0, 256, 256, 256 * 256 * 4, false, false, true},
};

struct Session {
    uint32_t window = 0, pixmap = 0, gc = 0;
};

std::vector<uint8_t> imageData(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> data(bytes);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : data) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return data;
}

std::vector<uint8_t> putRequest(RawClient &c, const Session &s, const Put &p, uint32_t seed) {
    RequestBytes r(c.bigEndian(), kPutImage, p.format);
    r.u32(p.badDrawable ? kNoSuchResource : s.pixmap).u32(p.badGC ? kNoSuchResource : s.gc);
    // Within the pixmap, so that every pixel put is read back.
    const uint16_t x = p.width < kSide ? uint16_t(seed % (kSide - p.width)) : 0;
    r.u16(uint16_t(p.width)).u16(uint16_t(p.height)).u16(x).u16(0);
    r.u8(p.leftPad).u8(p.depth).u16(0);
    std::vector<uint8_t> data = imageData(p.dataBytes, seed);
    r.bytes(data.data(), data.size());
    return p.big ? r.finishBig() : r.finish();
}

// A ClientMessage the client sends itself: an event between the puts.
std::vector<uint8_t> sendEvent(RawClient &c, const Session &s, uint8_t mark) {
    RequestBytes r(c.bigEndian(), kSendEvent, 0);
    r.u32(s.window).u32(0);
    RequestBytes event(c.bigEndian(), kClientMessage, 32);
    event.u32(s.window).u32(1 /* PRIMARY */).u32(mark).u32(0).u32(0).u32(0).u32(0);
    std::vector<uint8_t> e = event.finish();
    e[2] = e[3] = 0;  // the sequence number, set by the server
    e.resize(32);
    r.bytes(e.data(), e.size());
    return r.finish();
}

std::vector<uint8_t> getImage(RawClient &c, const Session &s) {
    return RequestBytes(c.bigEndian(), kGetImage, kZPixmap)
        .u32(s.pixmap).u16(0).u16(0).u16(kSide).u16(kSide).u32(0xffffffff).finish();
}

// Sends `batch`, in pieces cut at `cuts` with a round trip of `other`
// between them (so that the board has read each piece before the next
// comes) when there is one.
bool sendInPieces(RawClient &c, const std::vector<uint8_t> &batch, const std::vector<size_t> &cuts,
                  RawClient *other) {
    size_t from = 0;
    for (size_t cut : cuts) {
        if (!c.send({batch.begin() + long(from), batch.begin() + long(cut)}))
            return false;
        from = cut;
        std::vector<uint8_t> reply;
        if (other && !(other->send(RequestBytes(other->bigEndian(), kGetInputFocus).finish()) &&
                       other->read(reply)))
            return false;
    }
    return c.send({batch.begin() + long(from), batch.end()});
}

// Sends `batch` and reads every packet up to the reply to request `last`;
// false, with the failure in *failure, when they do not all come.
bool exchange(RawClient &c, const std::vector<uint8_t> &batch, uint16_t last,
              std::vector<std::vector<uint8_t>> &packets, std::string *failure,
              const std::vector<size_t> &cuts = {}, RawClient *other = nullptr) {
    if (!sendInPieces(c, batch, cuts, other)) {
        *failure = "send failed";
        return false;
    }
    for (;;) {
        std::vector<uint8_t> packet;
        if (!c.read(packet)) {
            *failure = "nothing more after " + std::to_string(packets.size()) + " packets";
            return false;
        }
        packets.push_back(packet);
        if (packet[0] == 1 && c.get16(packet, 2) == last)
            return true;
    }
}

// Every packet the client reads for a few passes of all the puts, the
// pixmap read back after each put; the failure, when the session broke
// off, in *failure.  In pieces: each put is sent in four, cut in its
// fixed part, right after it and in its pixels.
std::vector<std::vector<uint8_t>> session(const std::string &display, bool big, int passes,
                                          std::string *failure, bool inPieces = false) {
    std::vector<std::vector<uint8_t>> packets;
    RawClient c, other;
    if (!c.open(display, big) || (inPieces && !other.open(display, big))) {
        *failure = "no connection to " + display;
        return packets;
    }
    if (c.enableBigRequests(1) == 0) {  // requests 1 and 2
        *failure = "no BIG-REQUESTS";
        return packets;
    }
    Session s{c.newId(), c.newId(), c.newId()};
    std::vector<uint8_t> batch;
    auto add = [&](const std::vector<uint8_t> &r) { batch.insert(batch.end(), r.begin(), r.end()); };
    add(RequestBytes(big, kCreateWindow, 0)
            .u32(s.window).u32(c.root()).u16(0).u16(0).u16(64).u16(64).u16(0).u16(1).u32(0).u32(0)
            .finish());
    add(RequestBytes(big, kCreatePixmap, 24).u32(s.pixmap).u32(c.root()).u16(kSide).u16(kSide)
            .finish());
    add(RequestBytes(big, kCreateGC, 0).u32(s.gc).u32(s.pixmap).u32(0).finish());
    uint16_t sequence = 5;
    std::vector<size_t> cuts;
    for (int pass = 0; pass < passes; ++pass) {
        uint32_t seed = 0;
        for (const Put &p : kPuts) {
            const std::vector<uint8_t> put = putRequest(c, s, p, uint32_t(pass * 100) + ++seed);
            const size_t fixed = p.big ? 28 : 24;
            if (inPieces && put.size() > 2 * fixed)
                for (size_t at : {fixed / 2, fixed, fixed + (put.size() - fixed) / 2})
                    cuts.push_back(batch.size() + at);
            add(put);
            add(getImage(c, s));
            sequence += 2;
            if (seed % 4 == 0) {
                add(sendEvent(c, s, uint8_t(seed)));
                ++sequence;
            }
        }
        add(RequestBytes(big, kGetInputFocus).finish());
        ++sequence;
        if (!exchange(c, batch, sequence, packets, failure, cuts, inPieces ? &other : nullptr))
            return packets;
        batch.clear();
        cuts.clear();
    }
    return packets;
}

std::string describe(const std::vector<uint8_t> &p) {
    std::string s = "type " + std::to_string(p[0]) + " code " + std::to_string(p[1]) + " seq " +
                    std::to_string(p[2] | p[3] << 8) + "/" + std::to_string(p[2] << 8 | p[3]) +
                    " bytes " + std::to_string(p.size());
    s += ":";
    for (size_t i = 0; i < 32 && i < p.size(); ++i)
        s += " " + std::to_string(p[i]);
    return s;
}

// The bytes of a packet the protocol defines: of an error, its first 11
// (code, sequence number, value, minor and major opcode).  The rest of an
// error is unused, and the server leaves it unset for a client of the
// other byte order.
std::vector<uint8_t> defined(const std::vector<uint8_t> &p) {
    constexpr size_t kErrorBytes = 11;
    if (p[0] == 0)
        return {p.begin(), p.begin() + kErrorBytes};
    return p;
}

uint64_t sharedPuts(const std::string &display) {
    std::string out;
    if (zeltest::runCommand({zeltest::zelboardPath(), "status", display}, display, &out, 5000) != 0)
        return 0;
    nlohmann::json status = nlohmann::json::parse(out, nullptr, false);
    return status.is_object() ? status.value("sharedPuts", uint64_t(0)) : 0;
}

struct Upstream {
    const char *what;
    std::vector<std::string> xvfbArgs;
    bool shared;  // the board puts through shared memory
};

class SharedPut : public ::testing::TestWithParam<bool> {};

}  // namespace

// Three passes, so that the later ones find the segments of the first
// attached.  With MIT-SHM upstream the board shares its puts; without
// it, it passes them on as they are.  Either way the client cannot tell.
TEST_P(SharedPut, ClientsSeeExactlyWhatTheServerGivesDirectly) {
    const bool big = GetParam();
    const Upstream upstreams[] = {
        {"with MIT-SHM", {}, true},
        {"without MIT-SHM", {"-extension", "MIT-SHM"}, false},
    };
    for (const Upstream &u : upstreams) {
        SCOPED_TRACE(u.what);
        zeltest::Xvfb xvfb("1280x1024x24", u.xvfbArgs);
        ASSERT_TRUE(xvfb.ok());
        zeltest::Board board(xvfb.display());
        ASSERT_TRUE(board.ok());
        std::string failure;
        auto direct = session(xvfb.display(), big, 3, &failure);
        ASSERT_EQ(failure, "");
        auto through = session(board.display(), big, 3, &failure);
        ASSERT_EQ(failure, "");
        ASSERT_EQ(through.size(), direct.size());
        int errors = 0, events = 0, images = 0;
        for (size_t i = 0; i < direct.size(); ++i) {
            SCOPED_TRACE("packet " + std::to_string(i) + ": direct " + describe(direct[i]) +
                         ", through " + describe(through[i]));
            EXPECT_TRUE(defined(through[i]) == defined(direct[i]));
            errors += direct[i][0] == 0;
            events += (direct[i][0] & 0x7f) == kClientMessage;
            images += direct[i][0] == 1 && direct[i].size() > 32;
        }
        // Per pass: drawable, GC, depth, format, length and the left pad
        // refused; three events; an image after each put.
        EXPECT_EQ(errors, 3 * 6);
        EXPECT_EQ(events, 3 * 3);
        EXPECT_EQ(images, 3 * int(std::size(kPuts)));
        const uint64_t shared = sharedPuts(board.display());
        if (u.shared)
            EXPECT_GE(shared, 6u) << "the later passes' puts went through the sockets";
        else
            EXPECT_EQ(shared, 0u);
    }
}

// Each put in pieces, the board reading each before the next comes: the
// fixed part split, the pixels after it coming later, in two parts.
TEST_P(SharedPut, APutThatComesInPiecesIsTheSame) {
    const bool big = GetParam();
    zeltest::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    zeltest::Board board(xvfb.display());
    ASSERT_TRUE(board.ok());
    std::string failure;
    auto direct = session(xvfb.display(), big, 2, &failure, true);
    ASSERT_EQ(failure, "");
    auto through = session(board.display(), big, 2, &failure, true);
    ASSERT_EQ(failure, "");
    ASSERT_EQ(through.size(), direct.size());
    for (size_t i = 0; i < direct.size(); ++i)
        EXPECT_TRUE(defined(through[i]) == defined(direct[i]))
            << "packet " << i << ": direct " << describe(direct[i]) << ", through "
            << describe(through[i]);
    EXPECT_GE(sharedPuts(board.display()), 3u) << "the second pass went through the sockets";
}

// More puts at once than the board lets one client have out: the client
// waits for its segments to come back, and the server gets every put, in
// order.  The pixmap read back, and the absence of any error, are what
// the server gives directly.
TEST_P(SharedPut, AFloodOfPutsWaitsForSegmentsAndLosesNone) {
    const bool big = GetParam();
    zeltest::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    zeltest::Board board(xvfb.display());
    ASSERT_TRUE(board.ok());
    constexpr int kPutsOfOneMiB = 100;
    auto flood = [&](const std::string &display, std::string *failure) {
        std::vector<std::vector<uint8_t>> packets;
        RawClient c;
        if (!c.open(display, big) || c.enableBigRequests(1) == 0) {
            *failure = "no connection with BIG-REQUESTS to " + display;
            return packets;
        }
        Session s{c.newId(), c.newId(), c.newId()};
        std::vector<uint8_t> batch;
        auto add = [&](const std::vector<uint8_t> &r) { batch.insert(batch.end(), r.begin(), r.end()); };
        add(RequestBytes(big, kCreatePixmap, 24).u32(s.pixmap).u32(c.root()).u16(kSide).u16(kSide)
                .finish());
        add(RequestBytes(big, kCreateGC, 0).u32(s.gc).u32(s.pixmap).u32(0).finish());
        for (int i = 0; i < kPutsOfOneMiB; ++i) {
            // 512 x 512 at a different offset each time, clipped to the pixmap.
            RequestBytes r(big, kPutImage, kZPixmap);
            r.u32(s.pixmap).u32(s.gc).u16(512).u16(512);
            r.u16(uint16_t(-(i * 37 % 256))).u16(uint16_t(-(i * 59 % 256))).u8(0).u8(24).u16(0);
            std::vector<uint8_t> data = imageData(512 * 512 * 4, uint32_t(i));
            r.bytes(data.data(), data.size());
            add(r.finishBig());
        }
        add(getImage(c, s));
        add(RequestBytes(big, kGetInputFocus).finish());
        const uint16_t last = uint16_t(4 + kPutsOfOneMiB + 2);
        exchange(c, batch, last, packets, failure);
        return packets;
    };
    std::string failure;
    auto direct = flood(xvfb.display(), &failure);
    ASSERT_EQ(failure, "");
    ASSERT_EQ(direct.size(), 2u) << "the image and the focus, nothing else";
    auto through = flood(board.display(), &failure);
    ASSERT_EQ(failure, "");
    ASSERT_EQ(through.size(), direct.size());
    EXPECT_TRUE(through[0] == direct[0]) << "the pixels differ";
    EXPECT_TRUE(through[1] == direct[1]);
    // More than the 32 MiB one client may have out: segments came back and
    // were lent again while the flood went on.
    EXPECT_GT(sharedPuts(board.display()), 40u);
}

INSTANTIATE_TEST_SUITE_P(Board, SharedPut, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "MsbFirst" : "LsbFirst"; });

// The reader and writer of X packets in both byte orders, and the field
// positions the layouts take from the X headers.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "wire/Layout.h"

namespace zelboard::wire {
namespace {

using Bytes = std::vector<uint8_t>;

struct OrderCase {
    const char *name;
    bool big;
    Bytes expected;  // the packet written below
};

// Every width and signedness at an odd and an even offset.
Bytes writeAll(bool big) {
    // The fields abut: 1 + 2 + 2 + 4 + 4 bytes fill all 13, so a value put at a wrong offset or
    // with a wrong width disturbs a neighbour and shows in the byte comparison.
    Writer w(13, big);
    w.set(Field<uint8_t>{0}, 0x81)
        .set(Field<uint16_t>{1}, 0x1234)
        .set(Field<int16_t>{3}, -2)
        .set(Field<uint32_t>{5}, 0xa1b2c3d4u)
        .set(Field<int32_t>{9}, -300);
    return w.take();
}

TEST(Wire, WritesAndReadsEveryWidthInBothByteOrders) {
    // The expected bytes are spelled out by hand, because a reader and writer that swapped bytes
    // wrongly in the same way would still agree with each other. -300 is 0xfffffed4, hence ff ff
    // fe d4 or its reverse.
    const OrderCase cases[] = {
        {"MSB first", true, {0x81, 0x12, 0x34, 0xff, 0xfe, 0xa1, 0xb2, 0xc3, 0xd4, 0xff, 0xff, 0xfe, 0xd4}},
        {"LSB first", false, {0x81, 0x34, 0x12, 0xfe, 0xff, 0xd4, 0xc3, 0xb2, 0xa1, 0xd4, 0xfe, 0xff, 0xff}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes packet = writeAll(c.big);
        EXPECT_EQ(packet, c.expected);
        Reader r(packet, c.big);
        EXPECT_EQ(r[Field<uint8_t>{0}], 0x81);
        // The same byte read as signed: 0x81 is 129, and 129 - 256 = -127.
        EXPECT_EQ(r[Field<int8_t>{0}], -127);
        EXPECT_EQ(r[Field<uint16_t>{1}], 0x1234);
        EXPECT_EQ(r[Field<int16_t>{3}], -2);
        EXPECT_EQ(r[Field<uint16_t>{3}], 0xfffe);
        EXPECT_EQ(r[Field<uint32_t>{5}], 0xa1b2c3d4u);
        EXPECT_EQ(r[Field<int32_t>{9}], -300);
        // The free function gets only a pointer, with no length to check against, so the caller
        // must know that the field lies inside the packet.
        EXPECT_EQ(get(packet.data(), Field<uint32_t>{5}, c.big), 0xa1b2c3d4u);
    }
}

TEST(Wire, WritingPastThePacketThrows) {
    Writer w(32, false);
    // 28 + 4 = 32 ends exactly at the packet's end; one byte further on, 29 + 4 = 33 must throw.
    EXPECT_NO_THROW(w.set(Field<uint32_t>{28}, 1));
    EXPECT_THROW(w.set(Field<uint32_t>{29}, 1), std::out_of_range);
    EXPECT_THROW(w.set(Field<uint8_t>{32}, 1), std::out_of_range);
    EXPECT_THROW(w.bytes(30, "abc", 3), std::out_of_range);
}

TEST(Wire, FieldsOutsideTheSpanReadAsZero) {
    const Bytes bytes = {1, 2, 3, 4, 5, 6};
    Reader r(bytes, true);
    EXPECT_EQ(r[Field<uint32_t>{2}], 0x03040506u);
    // A field that is only partly inside gives zero, not a value pieced together from the bytes 4,
    // 5 and 6.
    EXPECT_EQ(r[Field<uint32_t>{3}], 0u);    // one byte short
    EXPECT_EQ(r[Field<uint16_t>{6}], 0u);    // just past the end
    EXPECT_EQ(r[Field<uint8_t>{1000}], 0u);  // far past it
    EXPECT_FALSE(r.has(Field<uint16_t>{5}));
    // A start beyond the 6 bytes must give an empty tail; an unsigned 6 - 7 would wrap to a huge
    // size.
    EXPECT_TRUE(r.tail(7).empty());
    EXPECT_EQ(r.tail(4).size(), 2u);
}

// The positions the core protocol's encoding gives these fields: a layout
// taken from the wrong structure or with the wrong base shows here.
TEST(Wire, LayoutsFromTheXHeadersSitWhereTheProtocolPutsThem) {
    struct Case {
        const char *name;
        size_t offset, expected;
        size_t width, expectedWidth;
    };
// The width comes from the field's own Type, so a header member of another size fails even where
// the offset is right.
#define CASE(f, at, width) {#f, (f).offset, at, sizeof(decltype(f)::Type), width}
    // Two setup fields share offset 6 because authNameLength is in the client's setup request and
    // length in the server's answer.
    const Case cases[] = {
        CASE(request::length, 2, 2),
        CASE(request::bigLength, 4, 4),
        CASE(reply::sequence, 2, 2),
        CASE(reply::length, 4, 4),
        CASE(error::badValue, 4, 4),
        CASE(error::minor, 8, 2),
        CASE(error::major, 10, 1),
        CASE(event::sequence, 2, 2),
        CASE(setup::authNameLength, 6, 2),
        CASE(setup::authDataLength, 8, 2),
        CASE(setup::length, 6, 2),
        CASE(setup::resourceBase, 12, 4),
        CASE(setup::resourceMask, 16, 4),
        CASE(setup::maxRequestLength, 26, 2),
        CASE(WIRE_FIELD(xCreateGCReq, gc), 4, 4),
        CASE(WIRE_FIELD(xGetGeometryReply, height), 18, 2),
        CASE(WIRE_FIELD(xShmPutImageReq, dstY), 26, 2),
        CASE(WIRE_FIELD(xVideoArgs, h).at(sizeof(xVideoReq)), 26, 2),
        CASE(WIRE_FIELD(xZelImageReq, offset), 40, 4),
    };
#undef CASE
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.offset, c.expected);
        EXPECT_EQ(c.width, c.expectedWidth);
    }
    // The table compares sizes only, which cannot tell int16_t from uint16_t; a negative
    // coordinate depends on the sign.
    static_assert(std::is_same_v<decltype(WIRE_FIELD(xVideoArgs, vx))::Type, int16_t>);
}

TEST(Wire, HeadersOfRequestsRepliesAndErrors) {
    // The length field counts 4-byte units, header included: 16 bytes give 4.
    EXPECT_EQ(requestWriter(true, X_CreateGC, 0, 16).take(),
              (Bytes{X_CreateGC, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // A reply is 32 fixed bytes plus the extra 8, and its length field counts only the extra: 8 /
    // 4 = 2.
    Bytes reply = replyWriter(false, 8).take();
    ASSERT_EQ(reply.size(), 40u);
    EXPECT_EQ(reply[0], X_Reply);
    EXPECT_EQ(Reader(reply, false)[reply::length], 2u);
    EXPECT_EQ(errorPacket(true, kBadValue, 0x1234, 140, 0x0102, 0xdeadbeef),
              (Bytes{0, BadValue, 0x12, 0x34, 0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 140, 0, 0, 0, 0,
                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Only the sequence, value and minor code change order; the single-byte major code 140 stays
    // at offset 10.
    EXPECT_EQ(errorPacket(false, kBadValue, 0x1234, 140, 0x0102, 0xdeadbeef),
              (Bytes{0, BadValue, 0x34, 0x12, 0xef, 0xbe, 0xad, 0xde, 0x02, 0x01, 140, 0, 0, 0, 0,
                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace zelboard::wire

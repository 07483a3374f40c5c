// Where the fields of X packets lie, taken from the structures of the X
// headers (<X11/Xproto.h> for the core protocol, <X11/extensions/shmproto.h>
// for MIT-SHM, XZelproto.h for the board's extension) with offsetof and
// sizeof, so that no offset is written as a number.  Opcodes are the X_
// names of those headers, event and mask values those of <X11/X.h>.
//
// These headers define many macros (None, Success, X_...): include this
// one from source files, or after <gtest/gtest.h> in tests.
#pragma once

#include <X11/X.h>
#include <X11/Xproto.h>
#include <X11/extensions/shmproto.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "XZelproto.h"
#include "wire/Bytes.h"
#include "wire/Errors.h"

// The field `member` (a member path: `u.u.sequenceNumber` works too) of the
// protocol structure `Struct`, as a wire::Field of the member's width and
// signedness.
#define WIRE_FIELD(Struct, member)                                              \
    (::zelboard::wire::Field<::zelboard::wire::FieldType<                       \
         decltype(std::declval<Struct &>().member)>>{offsetof(Struct, member)})

// A field of the argument block `Struct` after the extension's header.
#define WIRE_VIDEO_ARG(Struct, member) \
    (WIRE_FIELD(Struct, member).at(::zelboard::wire::video::kHeader))

namespace zelboard::wire {

// Replies, events and errors are 32 bytes, plus a reply's extra words.
constexpr size_t kPacketSize = sizeof(xGenericReply);
static_assert(kPacketSize == 32 && sizeof(xError) == kPacketSize && sizeof(xEvent) == kPacketSize);

// The header of every request.
namespace request {
constexpr auto opcode = WIRE_FIELD(xReq, reqType);
constexpr auto data = WIRE_FIELD(xReq, data);  // the minor opcode of extensions
constexpr auto length = WIRE_FIELD(xReq, length);  // 4-byte units, 0 for a big request
// A big request's length, after the zero in `length`.
constexpr auto bigLength = Field<uint32_t>{sizeof(xReq)};
constexpr size_t kHeader = sizeof(xReq);
}  // namespace request

// The header of every reply.
namespace reply {
constexpr auto type = WIRE_FIELD(xGenericReply, type);  // X_Reply
constexpr auto data = WIRE_FIELD(xGenericReply, data1);
constexpr auto sequence = WIRE_FIELD(xGenericReply, sequenceNumber);
constexpr auto length = WIRE_FIELD(xGenericReply, length);  // extra 4-byte units
}  // namespace reply

namespace error {
constexpr auto type = WIRE_FIELD(xError, type);  // X_Error
constexpr auto code = WIRE_FIELD(xError, errorCode);
constexpr auto sequence = WIRE_FIELD(xError, sequenceNumber);
constexpr auto badValue = WIRE_FIELD(xError, resourceID);
constexpr auto minor = WIRE_FIELD(xError, minorCode);
constexpr auto major = WIRE_FIELD(xError, majorCode);
}  // namespace error

namespace event {
constexpr auto type = WIRE_FIELD(xEvent, u.u.type);  // the top bit: sent by SendEvent
constexpr auto detail = WIRE_FIELD(xEvent, u.u.detail);
constexpr auto sequence = WIRE_FIELD(xEvent, u.u.sequenceNumber);
constexpr uint8_t kSentBit = 0x80;
}  // namespace event

// Connection setup: the client's prefix, the server's prefix, and the
// fixed part of a successful setup that follows the server's prefix.
namespace setup {
constexpr auto byteOrder = WIRE_FIELD(xConnClientPrefix, byteOrder);
constexpr auto authNameLength = WIRE_FIELD(xConnClientPrefix, nbytesAuthProto);
constexpr auto authDataLength = WIRE_FIELD(xConnClientPrefix, nbytesAuthString);
constexpr size_t kClientPrefix = sizeof(xConnClientPrefix);
constexpr uint8_t kMsbFirst = 'B';
constexpr uint8_t kLsbFirst = 'l';

constexpr auto status = WIRE_FIELD(xConnSetupPrefix, success);  // 0 failed, 1 success
constexpr auto reasonLength = WIRE_FIELD(xConnSetupPrefix, lengthReason);
constexpr auto majorVersion = WIRE_FIELD(xConnSetupPrefix, majorVersion);
constexpr auto minorVersion = WIRE_FIELD(xConnSetupPrefix, minorVersion);
constexpr auto length = WIRE_FIELD(xConnSetupPrefix, length);  // 4-byte units after the prefix
constexpr size_t kServerPrefix = sizeof(xConnSetupPrefix);
constexpr uint8_t kFailed = 0;
constexpr uint8_t kSuccess = 1;

constexpr auto resourceBase = WIRE_FIELD(xConnSetup, ridBase).at(kServerPrefix);
constexpr auto resourceMask = WIRE_FIELD(xConnSetup, ridMask).at(kServerPrefix);
constexpr auto maxRequestLength = WIRE_FIELD(xConnSetup, maxRequestSize).at(kServerPrefix);
}  // namespace setup

// The board's extension: each request starts with the header xVideoReq
// (its minor opcode in the data byte), an argument block follows.
namespace video {
constexpr auto drawable = WIRE_FIELD(xVideoReq, drawable);
constexpr auto gc = WIRE_FIELD(xVideoReq, gc);
constexpr size_t kHeader = sizeof(xVideoReq);
// The block of requests that carry one 32-bit value.
constexpr auto value = Field<int32_t>{kHeader};
}  // namespace video

// A request of `bytes` bytes (a multiple of 4, at most 262,140) with its
// header written.
inline Writer requestWriter(bool big, uint8_t opcode, uint8_t data, size_t bytes) {
    Writer w(bytes, big);
    w.set(request::opcode, opcode)
        .set(request::data, data)
        .set(request::length, static_cast<uint16_t>(bytes / 4));
    return w;
}

// A reply with `extraBytes` (a multiple of 4) after the 32-byte header;
// the length field is set, the sequence number is left to the proxy.
inline Writer replyWriter(bool big, size_t extraBytes) {
    Writer w(kPacketSize + extraBytes, big);
    w.set(reply::type, X_Reply).set(reply::length, static_cast<uint32_t>(extraBytes / 4));
    return w;
}

// An error packet.
inline std::vector<uint8_t> errorPacket(bool big, uint8_t code, uint16_t sequence, uint8_t major,
                                        uint16_t minor, uint32_t badValue) {
    Writer w(kPacketSize, big);
    w.set(error::type, X_Error)
        .set(error::code, code)
        .set(error::sequence, sequence)
        .set(error::badValue, badValue)
        .set(error::minor, minor)
        .set(error::major, major);
    return w.take();
}

}  // namespace zelboard::wire

// The few pieces of the core X protocol that framing needs: opcodes,
// packet codes, sizes and byte-order access to multi-byte fields.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelboard::xwire {

// Core request opcodes the proxy looks at or sends itself.
constexpr uint8_t kGrabServer = 36;
constexpr uint8_t kUngrabServer = 37;
constexpr uint8_t kGetInputFocus = 43;
constexpr uint8_t kQueryExtension = 98;
constexpr uint8_t kListExtensions = 99;
constexpr uint8_t kNoOperation = 127;

// First byte of a packet from the server.
constexpr uint8_t kError = 0;
constexpr uint8_t kReply = 1;
constexpr uint8_t kKeymapNotify = 11;  // the one event without a sequence number
constexpr uint8_t kGenericEvent = 35;
constexpr uint8_t kSendEventBit = 0x80;

// Core error codes.
constexpr uint8_t kBadRequest = 1;
constexpr uint8_t kBadLength = 16;
constexpr uint8_t kBadImplementation = 17;

constexpr size_t kPacketSize = 32;      // replies, events and errors start with 32 bytes
constexpr size_t kSetupRequestFixed = 12;
constexpr size_t kSetupReplyFixed = 8;
constexpr uint8_t kSetupFailed = 0;
constexpr uint8_t kSetupSuccess = 1;

// Setup reply offsets (success).
constexpr size_t kSetupResourceBase = 12;
constexpr size_t kSetupResourceMask = 16;
constexpr size_t kSetupMaxRequestLength = 26;  // CARD16, in 4-byte units

// Byte-order marks of the client's setup request.
constexpr uint8_t kMsbFirst = 'B';
constexpr uint8_t kLsbFirst = 'l';

inline uint16_t get16(const uint8_t *p, bool big) {
    return big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}
inline uint32_t get32(const uint8_t *p, bool big) {
    return big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
               : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
inline void put16(uint8_t *p, uint16_t v, bool big) {
    if (big) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
    else { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
}
inline void put32(uint8_t *p, uint32_t v, bool big) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (big ? 24 - 8 * i : 8 * i));
}
constexpr size_t pad4(size_t n) { return (n + 3) & ~size_t(3); }

}  // namespace zelboard::xwire

// Reading requests and writing packets in the client's byte order.
//
// Requests arrive as the client wrote them; every multi-byte field is
// converted by the byte order the client announced at connection setup.
// Readers never look past the span they were given: an offset outside it
// reads as zero, so a handler that checked the length first never sees
// that case, and one that did not cannot read out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/Extension.h"

namespace zelboard {

class WireReader {
public:
    WireReader(std::span<const uint8_t> bytes, bool bigEndian)
        : bytes_(bytes), bigEndian_(bigEndian) {}

    size_t size() const { return bytes_.size(); }
    bool has(size_t offset, size_t count) const {
        return offset <= bytes_.size() && count <= bytes_.size() - offset;
    }

    uint8_t u8(size_t offset) const { return has(offset, 1) ? bytes_[offset] : 0; }
    uint16_t u16(size_t offset) const {
        if (!has(offset, 2)) return 0;
        const uint8_t *p = bytes_.data() + offset;
        return bigEndian_ ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
    }
    int16_t i16(size_t offset) const { return static_cast<int16_t>(u16(offset)); }
    uint32_t u32(size_t offset) const {
        if (!has(offset, 4)) return 0;
        const uint8_t *p = bytes_.data() + offset;
        return bigEndian_ ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                          : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
    int32_t i32(size_t offset) const { return static_cast<int32_t>(u32(offset)); }
    std::span<const uint8_t> tail(size_t offset) const {
        return offset <= bytes_.size() ? bytes_.subspan(offset) : std::span<const uint8_t>{};
    }

private:
    std::span<const uint8_t> bytes_;
    bool bigEndian_;
};

// Builds a packet of a fixed size in the client's byte order.
class PacketWriter {
public:
    PacketWriter(size_t size, bool bigEndian) : packet_(size, 0), bigEndian_(bigEndian) {}

    void u8(size_t offset, uint8_t v) { packet_.at(offset) = v; }
    void u16(size_t offset, uint16_t v) {
        packet_.at(offset + 1);
        if (bigEndian_) { packet_[offset] = uint8_t(v >> 8); packet_[offset + 1] = uint8_t(v); }
        else { packet_[offset] = uint8_t(v); packet_[offset + 1] = uint8_t(v >> 8); }
    }
    void u32(size_t offset, uint32_t v) {
        packet_.at(offset + 3);
        for (int i = 0; i < 4; ++i) {
            int shift = bigEndian_ ? 24 - 8 * i : 8 * i;
            packet_[offset + i] = uint8_t(v >> shift);
        }
    }
    void bytes(size_t offset, const void *data, size_t count) {
        if (count == 0) return;
        packet_.at(offset + count - 1);
        std::memcpy(packet_.data() + offset, data, count);
    }
    Packet take() { return std::move(packet_); }

private:
    Packet packet_;
    bool bigEndian_;
};

// A reply with `extraBytes` (a multiple of 4) after the 32-byte header;
// the length field is set, the sequence number is left to the proxy.
inline PacketWriter replyWriter(const ClientInfo &client, size_t extraBytes) {
    PacketWriter w(32 + extraBytes, client.bigEndian);
    w.u8(0, 1);  // X_Reply
    w.u32(4, static_cast<uint32_t>(extraBytes / 4));
    return w;
}

}  // namespace zelboard

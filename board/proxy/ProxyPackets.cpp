/*
 * Builds and checks raw X11 packets as byte vectors. The builders start from a zeroed or copied
 * 32-byte header and fill in fields by offset, writing multi-byte values in the given byte order.
 * None of them takes a sequence number, so the caller has to supply it in bytes 2 and 3.
 */
#include "ProxyPackets.h"

#include <algorithm>
#include <cstring>

#include "XWire.h"

namespace zelboard {

using namespace xwire;

void makeGetInputFocus(uint8_t out[4], bool bigEndian) {
    out[0] = kGetInputFocus;
    out[1] = 0;
    // The request length counts 4-byte units, so 1 covers just this header.
    put16(out + 2, 1, bigEndian);
}

Packet makeQueryExtensionReply(bool bigEndian, bool present, uint8_t major,
                               uint8_t firstEvent, uint8_t firstError) {
    // The zeros also give a length field of 0: no data follows the 32 bytes.
    Packet p(kPacketSize, 0);
    p[0] = kReply;
    p[8] = present ? 1 : 0;
    p[9] = major;
    p[10] = firstEvent;
    p[11] = firstError;
    (void)bigEndian;  // no multi-byte field besides the sequence number
    return p;
}

Packet makeError(bool bigEndian, uint8_t code, uint8_t major, uint16_t minor,
                 uint32_t badValue) {
    Packet p(kPacketSize, 0);
    p[0] = kError;
    p[1] = code;
    put32(p.data() + 4, badValue, bigEndian);
    put16(p.data() + 8, minor, bigEndian);
    p[10] = major;
    return p;
}

std::vector<std::string> listExtensionNames(const uint8_t *reply, size_t size, bool bigEndian) {
    std::vector<std::string> names;
    if (size < kPacketSize)
        return names;
    // Bounded by both the buffer and the reply's own length: a length field of 2 ends the names at
    // 32 + 8 = 40.
    size_t end = std::min(size, kPacketSize + 4 * size_t(get32(reply + 4, bigEndian)));
    size_t at = kPacketSize;
    for (unsigned i = 0; i < reply[1] && at < end; ++i) {
        size_t len = reply[at];
        // A name that would run past the end stops the walk; the names before it are kept.
        if (at + 1 + len > end)
            break;
        names.emplace_back(reinterpret_cast<const char *>(reply + at + 1), len);
        at += 1 + len;
    }
    return names;
}

// `reply` must hold at least 32 bytes, as its header is copied without a check.
Packet makeListExtensionsReply(const uint8_t *reply, size_t size, bool bigEndian,
                               const std::vector<std::string> &extra) {
    std::vector<std::string> names = listExtensionNames(reply, size, bigEndian);
    for (const auto &name : extra) {
        // The name count is a single byte, so the list stops growing at 255.
        if (std::find(names.begin(), names.end(), name) == names.end() && names.size() < 255)
            names.push_back(name);
    }
    Packet p(reply, reply + kPacketSize);
    for (const auto &name : names) {
        p.push_back(static_cast<uint8_t>(name.size()));
        p.insert(p.end(), name.begin(), name.end());
    }
    // Names "AB" and "ZEL-SHM" take 3 + 8 = 11 bytes, padded to 12, which gives a length field of
    // 3.
    p.resize(kPacketSize + pad4(p.size() - kPacketSize), 0);
    p[1] = static_cast<uint8_t>(names.size());
    put32(p.data() + 4, static_cast<uint32_t>((p.size() - kPacketSize) / 4), bigEndian);
    return p;
}

bool packetIsWellFormed(const Packet &packet, bool bigEndian) {
    if (packet.size() < kPacketSize || packet.size() % 4 != 0)
        return false;
    uint8_t type = packet[0];
    // The mask drops the top bit, which marks events that came through SendEvent.
    if (type == kReply || (type & 0x7f) == kGenericEvent)
        return packet.size() == kPacketSize + 4 * size_t(get32(packet.data() + 4, bigEndian));
    return packet.size() == kPacketSize;
}

}  // namespace zelboard

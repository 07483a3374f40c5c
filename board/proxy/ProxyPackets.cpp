/*
 * Builds and checks X protocol packets in the byte order the caller names, which has to match the
 * peer the bytes are for or came from. The extension list is handled in two steps:
 * listExtensionNames() parses a reply, and makeListExtensionsReply() uses it to write the list out
 * again with more names. Lengths on the wire count four-byte units, and for replies only what
 * follows the fixed 32-byte part.
 */
#include "ProxyPackets.h"

#include <algorithm>
#include <cstring>

#include "wire/Layout.h"

namespace zelboard {

void makeGetInputFocus(uint8_t out[4], bool bigEndian) {
    wire::set(out, wire::request::opcode, X_GetInputFocus, bigEndian);
    wire::set(out, wire::request::data, 0, bigEndian);
    // Comes to 1: the request is nothing but its four-byte header.
    wire::set(out, wire::request::length, sizeof(xReq) / 4, bigEndian);
}

Packet makeQueryExtensionReply(bool bigEndian, bool present, uint8_t major,
                               uint8_t firstEvent, uint8_t firstError) {
    wire::Writer w = wire::replyWriter(bigEndian, 0);
    w.set(WIRE_FIELD(xQueryExtensionReply, present), present ? 1 : 0)
        .set(WIRE_FIELD(xQueryExtensionReply, major_opcode), major)
        .set(WIRE_FIELD(xQueryExtensionReply, first_event), firstEvent)
        .set(WIRE_FIELD(xQueryExtensionReply, first_error), firstError);
    return w.take();
}

Packet makeError(bool bigEndian, uint8_t code, uint8_t major, uint16_t minor,
                 uint32_t badValue) {
    return wire::errorPacket(bigEndian, code, 0, major, minor, badValue);
}

// Returns the names that fit completely; a short packet gives none and a cut-off name ends the
// list.
std::vector<std::string> listExtensionNames(const uint8_t *reply, size_t size, bool bigEndian) {
    std::vector<std::string> names;
    if (size < wire::kPacketSize)
        return names;
    const size_t count = wire::get(reply, WIRE_FIELD(xListExtensionsReply, nExtensions), bigEndian);
    // Trusts neither size alone: the list ends at the smaller of the bytes held and the length the
    // reply states. A length field of 4 allows 32 + 16 = 48 bytes.
    size_t end = std::min(size, wire::kPacketSize +
                                    4 * size_t(wire::get(reply, wire::reply::length, bigEndian)));
    size_t at = sizeof(xListExtensionsReply);
    for (unsigned i = 0; i < count && at < end; ++i) {
        size_t len = reply[at];  // each name: a length byte, then the name
        if (at + 1 + len > end)
            break;
        names.emplace_back(reinterpret_cast<const char *>(reply + at + 1), len);
        at += 1 + len;
    }
    return names;
}

// Needs at least the 32 header bytes in `reply`, which are copied so that fields not rewritten
// below carry over.
Packet makeListExtensionsReply(const uint8_t *reply, size_t size, bool bigEndian,
                               const std::vector<std::string> &extra) {
    std::vector<std::string> names = listExtensionNames(reply, size, bigEndian);
    for (const auto &name : extra) {
        // The count field is one byte, so names beyond 255 are dropped, as are duplicates.
        if (std::find(names.begin(), names.end(), name) == names.end() && names.size() < 255)
            names.push_back(name);
    }
    Packet p(reply, reply + wire::kPacketSize);
    for (const auto &name : names) {
        p.push_back(static_cast<uint8_t>(name.size()));
        p.insert(p.end(), name.begin(), name.end());
    }
    // Zero-pads the list to whole units: a single 12-letter name takes 13 bytes, is padded to 16
    // and gives a length of 4.
    p.resize(wire::kPacketSize + wire::pad4(p.size() - wire::kPacketSize), 0);
    wire::set(p.data(), WIRE_FIELD(xListExtensionsReply, nExtensions),
              static_cast<uint8_t>(names.size()), bigEndian);
    wire::set(p.data(), wire::reply::length,
              static_cast<uint32_t>((p.size() - wire::kPacketSize) / 4), bigEndian);
    return p;
}

bool packetIsWellFormed(const Packet &packet, bool bigEndian) {
    if (packet.size() < wire::kPacketSize || packet.size() % 4 != 0)
        return false;
    uint8_t type = wire::get(packet.data(), wire::reply::type, bigEndian);
    // The sent bit is masked off because SendEvent sets it on forwarded events. Replies and
    // generic events may run past 32 bytes, so a length of 2 demands exactly 40; other events and
    // errors must be exactly 32.
    if (type == X_Reply || (type & ~wire::event::kSentBit) == GenericEvent)
        return packet.size() ==
               wire::kPacketSize + 4 * size_t(wire::get(packet.data(), wire::reply::length, bigEndian));
    return packet.size() == wire::kPacketSize;
}

}  // namespace zelboard

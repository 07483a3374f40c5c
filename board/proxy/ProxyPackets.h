// Packets and requests the proxy builds itself, in the client's byte order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Extension.h"

namespace zelboard {

// The 4-byte GetInputFocus that stands in for a request answered here.
void makeGetInputFocus(uint8_t out[4], bool bigEndian);

Packet makeQueryExtensionReply(bool bigEndian, bool present, uint8_t major,
                               uint8_t firstEvent, uint8_t firstError);
Packet makeError(bool bigEndian, uint8_t code, uint8_t major, uint16_t minor,
                 uint32_t badValue);

// The names of a ListExtensions reply (whole packet) and the reply with
// `extra` names appended (names already listed are not repeated).
std::vector<std::string> listExtensionNames(const uint8_t *reply, size_t size, bool bigEndian);
Packet makeListExtensionsReply(const uint8_t *reply, size_t size, bool bigEndian,
                               const std::vector<std::string> &extra);

// A handler's packet is sent only when it is well formed: at least 32
// bytes, and for a reply or a Generic Event exactly as long as it says.
bool packetIsWellFormed(const Packet &packet, bool bigEndian);

}  // namespace zelboard

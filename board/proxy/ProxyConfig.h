// What every connection of the proxy needs to know about the upstream
// server and the options in force.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "Sockets.h"

namespace zelboard {

// Below this a put costs less through the sockets than through a segment.
constexpr size_t kSharedPutFrom = 16u << 10;

struct ProxyConfig {
    DisplayAddress upstream;
    uint8_t boardMajor = 0;        // the major opcode the proxy gives "ZelmoraVideo"
    uint8_t bigRequestsMajor = 0;  // upstream BIG-REQUESTS, 0 when absent
    bool offerShm = false;         // "ZEL-SHM" answered as the upstream's MIT-SHM
    // A client's core PutImage of at least this many bytes goes upstream
    // as a MIT-SHM put from a segment the board lends (0: never); the
    // upstream's MIT-SHM major opcode.
    size_t sharedPutBytes = 0;
    uint8_t shmMajor = 0;
    std::bitset<256> observedMajors;  // requests shown to the handler as they pass
    std::bitset<256> observedCore;    // core requests shown to the handler as they pass
    // Majors the proxy must look at (the above, the board's, the core
    // extension queries, BIG-REQUESTS); every other request passes unread.
    std::array<bool, 256> inspectedMajors{};

    // Who is admitted at connection setup: a local client of the board's
    // own user, or one that presents one of these MIT-MAGIC-COOKIE-1
    // cookies.  An admitted client's setup goes upstream with the board's
    // own authorization (empty when it has none) in place of the client's.
    uid_t boardUid = static_cast<uid_t>(-1);
    std::vector<std::string> clientCookies;
    std::string upstreamAuthName, upstreamAuthData;

    // Backpressure: a side stops being read while the other side's output
    // holds more than highWater bytes, until it drains below lowWater.
    size_t highWater = 8u << 20;
    size_t lowWater = 2u << 20;
    size_t readChunk = 256u << 10;
    size_t socketBuffer = 2u << 20;
};

}  // namespace zelboard

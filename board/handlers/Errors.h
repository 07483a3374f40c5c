// X protocol errors for requests of the board's extension.
#pragma once

#include <cstdint>

#include "core/Extension.h"
#include "wire/Errors.h"

namespace zelboard {

// The core error codes, from <X11/X.h>.
using enum wire::ErrorCode;
using wire::errorName;

// The error packet for the request, in the client's byte order.
Packet errorPacket(const Request &request, uint8_t code, uint32_t badValue);

// What an error packet needs of its request, kept for work that runs
// after the request's bytes are gone.
struct ErrorContext {
    bool bigEndian = false;
    uint64_t sequence = 0;
    uint8_t major = 0, minor = 0;
    static ErrorContext of(const Request &request) {
        return {request.client.bigEndian, request.sequence, request.major, request.minor};
    }
    Packet make(uint8_t code, uint32_t badValue) const;
};

// An action that answers the request with that error at its own place in
// the client's stream (a GetInputFocus placeholder goes upstream).  The
// client's later requests wait for it unless `holds` is false.
Action errorAction(const Request &request, uint8_t code, uint32_t badValue, bool holds = true);

}  // namespace zelboard

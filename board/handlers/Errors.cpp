/*
 * Turns a request and an error code into the packet or the action that answers it; both go through
 * ErrorContext::make, so their packets agree.
 */
#include "handlers/Errors.h"

#include "wire/Layout.h"

namespace zelboard {

Packet ErrorContext::make(uint8_t code, uint32_t badValue) const {
    // The packet carries the low 16 bits of the sequence number: 65,537 goes out as 1.
    return wire::errorPacket(bigEndian, code, static_cast<uint16_t>(sequence), major, minor,
                             badValue);
}

Packet errorPacket(const Request &request, uint8_t code, uint32_t badValue) {
    return ErrorContext::of(request).make(code, badValue);
}

Action errorAction(const Request &request, uint8_t code, uint32_t badValue, bool holds) {
    Packet packet = errorPacket(request, code, badValue);
    Action action;
    action.placeholder = holds ? Placeholder::GetInputFocus : Placeholder::Immediate;
    action.work = [packet = std::move(packet)](Respond respond) { respond({packet}); };
    return action;
}

}  // namespace zelboard

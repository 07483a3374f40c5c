/*
 * Builds X error packets and wraps them in Actions, and names the codes for the request log. Both
 * ways of making a packet end in ErrorContext::make(), which needs only the few values copied from
 * the request and so also works after the request is gone.
 */
#include "handlers/Errors.h"

#include "handlers/Wire.h"

namespace zelboard {

const char *errorName(uint8_t code) {
    switch (code) {
    case kBadRequest: return "BadRequest";
    case kBadValue: return "BadValue";
    case kBadWindow: return "BadWindow";
    case kBadPixmap: return "BadPixmap";
    case kBadMatch: return "BadMatch";
    case kBadDrawable: return "BadDrawable";
    case kBadAccess: return "BadAccess";
    case kBadAlloc: return "BadAlloc";
    case kBadGC: return "BadGC";
    case kBadLength: return "BadLength";
    case kBadImplementation: return "BadImplementation";
    // Codes outside the enum, such as 12, share this name.
    default: return "Error";
    }
}

Packet ErrorContext::make(uint8_t code, uint32_t badValue) const {
    PacketWriter w(32, bigEndian);
    w.u8(0, 0);
    w.u8(1, code);
    // The wire field has 16 bits, so only the low half is sent: sequence 65537 goes out as 1.
    w.u16(2, static_cast<uint16_t>(sequence));
    w.u32(4, badValue);
    w.u16(8, minor);
    w.u8(10, major);
    return w.take();
}

Packet errorPacket(const Request &request, uint8_t code, uint32_t badValue) {
    return ErrorContext::of(request).make(code, badValue);
}

Action errorAction(const Request &request, uint8_t code, uint32_t badValue, bool holds) {
    // Built now, because the request may be gone when the work runs.
    Packet packet = errorPacket(request, code, badValue);
    Action action;
    action.placeholder = holds ? Placeholder::GetInputFocus : Placeholder::Immediate;
    action.work = [packet = std::move(packet)](Respond respond) { respond({packet}); };
    return action;
}

}  // namespace zelboard

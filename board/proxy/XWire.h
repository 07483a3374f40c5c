// The names the connection's framing uses, all taken from board/wire/:
// nothing is defined here.  Goes once the framing reads board/wire/
// directly.
#pragma once

#include "wire/Layout.h"

namespace zelboard::xwire {

using wire::get16;
using wire::get32;
using wire::pad4;
using wire::put16;
using wire::put32;

// Core major opcodes, the first byte of a request; they stay below 128, where extension majors
// begin.
constexpr uint8_t kGrabServer = X_GrabServer;
constexpr uint8_t kUngrabServer = X_UngrabServer;
constexpr uint8_t kGetInputFocus = X_GetInputFocus;
constexpr uint8_t kQueryExtension = X_QueryExtension;
constexpr uint8_t kListExtensions = X_ListExtensions;
constexpr uint8_t kNoOperation = X_NoOperation;

constexpr uint8_t kError = X_Error;
constexpr uint8_t kReply = X_Reply;
// The one core event without a sequence number: bytes 2 and 3 hold key state, so they must not be
// read as one.
constexpr uint8_t kKeymapNotify = KeymapNotify;
constexpr uint8_t kGenericEvent = GenericEvent;
// Set on the type byte of events that came through SendEvent; mask it off before comparing types,
// as 0x8b is a sent KeymapNotify (11).
constexpr uint8_t kSendEventBit = wire::event::kSentBit;

using wire::kBadImplementation;
using wire::kBadLength;
using wire::kBadRequest;

using wire::kPacketSize;
constexpr size_t kSetupRequestFixed = wire::setup::kClientPrefix;
constexpr size_t kSetupReplyFixed = wire::setup::kServerPrefix;
constexpr uint8_t kSetupFailed = wire::setup::kFailed;
// Not the only alternative to failed: the protocol also has a status asking for further
// authentication.
constexpr uint8_t kSetupSuccess = wire::setup::kSuccess;
// A byte offset, not a value; the field's width is lost here, so readers must pick it: 32 bits for
// base and mask, 16 for the maximum length.
constexpr size_t kSetupResourceBase = wire::setup::resourceBase.offset;
constexpr size_t kSetupResourceMask = wire::setup::resourceMask.offset;
constexpr size_t kSetupMaxRequestLength = wire::setup::maxRequestLength.offset;
using wire::setup::kLsbFirst;
using wire::setup::kMsbFirst;

}  // namespace zelboard::xwire

// The core X error codes, as <X11/X.h> defines them, and their names.
#pragma once

#include <X11/X.h>

#include <cstdint>

namespace zelboard::wire {

enum ErrorCode : uint8_t {
    kBadRequest = BadRequest,
    kBadValue = BadValue,
    kBadWindow = BadWindow,
    kBadPixmap = BadPixmap,
    kBadAtom = BadAtom,
    kBadCursor = BadCursor,
    kBadFont = BadFont,
    kBadMatch = BadMatch,
    kBadDrawable = BadDrawable,
    kBadAccess = BadAccess,
    kBadAlloc = BadAlloc,
    kBadColor = BadColor,
    kBadGC = BadGC,
    kBadIDChoice = BadIDChoice,
    kBadName = BadName,
    kBadLength = BadLength,
    kBadImplementation = BadImplementation,
};

// The names the board's request log gives the errors it sends.
inline const char *errorName(uint8_t code) {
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
    default: return "Error";
    }
}

}  // namespace zelboard::wire

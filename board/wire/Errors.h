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

// The core errors by name, as <X11/X.h> names them.
struct ErrorNameEntry {
    uint8_t code;
    const char *name;
};
inline constexpr ErrorNameEntry kErrorNames[] = {
    {kBadRequest, "BadRequest"}, {kBadValue, "BadValue"},       {kBadWindow, "BadWindow"},
    {kBadPixmap, "BadPixmap"},   {kBadAtom, "BadAtom"},         {kBadCursor, "BadCursor"},
    {kBadFont, "BadFont"},       {kBadMatch, "BadMatch"},       {kBadDrawable, "BadDrawable"},
    {kBadAccess, "BadAccess"},   {kBadAlloc, "BadAlloc"},       {kBadColor, "BadColor"},
    {kBadGC, "BadGC"},           {kBadIDChoice, "BadIDChoice"}, {kBadName, "BadName"},
    {kBadLength, "BadLength"},   {kBadImplementation, "BadImplementation"},
};

// The names the board's request log gives the errors it sends.
inline const char *errorName(uint8_t code) {
    for (const ErrorNameEntry &e : kErrorNames)
        if (e.code == code) return e.name;
    return "Error";
}

}  // namespace zelboard::wire

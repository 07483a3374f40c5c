// Authorization files (the format of $XAUTHORITY and ~/.Xauthority) and
// the cookies the board uses: the ones that admit clients to the board's
// display, and the one its connections to the upstream server present.
//
// A file is a run of entries, each: family (16 bits), then address,
// display number, authorization name and data, each a 16-bit length and
// that many bytes; every number is big-endian.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Sockets.h"

namespace zelboard {

inline constexpr char kMagicCookie[] = "MIT-MAGIC-COOKIE-1";

struct XauthEntry {
    enum Family : uint16_t {
        Internet = 0,
        Internet6 = 6,
        Local = 256,  // address: the host name
        Wild = 65535, // any address
    };
    uint16_t family = Local;
    std::string address;
    std::string number;  // the display number in decimal; empty: any display
    std::string name;
    std::string data;
};

// $XAUTHORITY, else ~/.Xauthority; empty when neither can be named.
std::string xauthorityPath();

// The entries of the file; none when it is missing or cut short (the
// entries before the damage are kept).
std::vector<XauthEntry> readXauthority(const std::string &path);
// Writes a new file, mode 0600, that must not exist yet.
bool writeXauthority(const std::string &path, const std::vector<XauthEntry> &entries,
                     std::string *error);

// The MIT-MAGIC-COOKIE-1 entry a client of `display` presents, as the
// client library picks it: the first entry for that display's address
// (the host name for a local display) and number, or a wild one.
// False when there is none.
bool findCookie(const std::vector<XauthEntry> &entries, const DisplayAddress &display,
                XauthEntry *found);
// Every cookie of those entries that names the local display `number`.
std::vector<std::string> cookiesForLocalDisplay(const std::vector<XauthEntry> &entries,
                                                int number);

// A fresh random cookie of 16 bytes (from getrandom).
std::string newCookie();

std::string localHostName();

}  // namespace zelboard

/*
 * Turns authorization files into lists of entries and back, and picks from such a list the cookie
 * that fits a display. The read path tolerates damage and keeps what it parsed, while the write
 * path either leaves a complete new file or reports an error. Matching reduces a display to family
 * and address pairs first, then scans the entries in file order, so an earlier entry wins over a
 * later, more specific one. No state is kept between calls.
 */
#include "Xauthority.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/random.h>
#include <unistd.h>
#include <utility>

namespace zelboard {

namespace {

// Needs *at <= text.size(), or the unsigned subtraction wraps; both checks come before the
// matching advance, which keeps that true. A false return may leave *at past the length bytes, so
// the caller must stop there.
bool readField(const std::string &text, size_t *at, std::string *field) {
    if (text.size() - *at < 2)
        return false;
    // The casts to uint8_t keep bytes from 0x80 up from sign-extending where char is signed. Bytes
    // 0x01 0x02 give 1 << 8 | 2 = 258.
    size_t length = size_t(uint8_t(text[*at])) << 8 | uint8_t(text[*at + 1]);
    *at += 2;
    if (text.size() - *at < length)
        return false;
    *field = text.substr(*at, length);
    *at += length;
    return true;
}

// The inverse of readField. Only the low 16 bits of the size are stored, so a field must be at
// most 65535 bytes long.
void putField(std::string *out, const std::string &field) {
    out->push_back(char(field.size() >> 8));
    out->push_back(char(field.size()));
    out->append(field);
}

// The family and address the client library looks a display up under.
std::vector<std::pair<uint16_t, std::string>> addressesOf(const DisplayAddress &display) {
    const std::pair<uint16_t, std::string> local{XauthEntry::Local, localHostName()};
    if (display.local())
        return {local};
    std::vector<std::pair<uint16_t, std::string>> out;
    for (const ResolvedAddress &r : display.resolved) {
        if (r.family == AF_INET) {
            auto *in = reinterpret_cast<const sockaddr_in *>(&r.addr);
            if (ntohl(in->sin_addr.s_addr) >> 24 == 127)
                out.push_back(local);  // a loopback address is this host
            else
                out.emplace_back(XauthEntry::Internet,
                                 std::string(reinterpret_cast<const char *>(&in->sin_addr), 4));
        } else if (r.family == AF_INET6) {
            auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&r.addr);
            if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr))
                out.push_back(local);
            else if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
                out.emplace_back(XauthEntry::Internet,
                                 std::string(reinterpret_cast<const char *>(&in6->sin6_addr) + 12, 4));
            else
                out.emplace_back(XauthEntry::Internet6,
                                 std::string(reinterpret_cast<const char *>(&in6->sin6_addr), 16));
        }
    }
    // Other address families add nothing, and with an empty result only Wild entries can match.
    return out;
}

}  // namespace

std::string localHostName() {
    char name[256] = {};
    // The last byte is never offered to gethostname, so the name stays terminated even if it is
    // truncated.
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

std::string xauthorityPath() {
    if (const char *path = std::getenv("XAUTHORITY"); path && *path)
        return path;
    if (const char *home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.Xauthority";
    return {};
}

std::vector<XauthEntry> readXauthority(const std::string &path) {
    std::vector<XauthEntry> entries;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return entries;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 0;
    // A single leftover byte cannot hold a family and ends the loop without an entry.
    while (text.size() - at >= 2) {
        XauthEntry e;
        e.family = uint16_t(uint8_t(text[at]) << 8 | uint8_t(text[at + 1]));
        at += 2;
        if (!readField(text, &at, &e.address) || !readField(text, &at, &e.number) ||
            !readField(text, &at, &e.name) || !readField(text, &at, &e.data))
            break;
        entries.push_back(std::move(e));
    }
    return entries;
}

bool writeXauthority(const std::string &path, const std::vector<XauthEntry> &entries,
                     std::string *error) {
    std::string text;
    for (const XauthEntry &e : entries) {
        text.push_back(char(e.family >> 8));
        text.push_back(char(e.family));
        for (const std::string *field : {&e.address, &e.number, &e.name, &e.data})
            putField(&text, *field);
    }
    // O_EXCL makes an existing file an error rather than overwriting it, and the mode applies from
    // creation, so the cookies are never readable by others in between.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    // close comes first in the condition so that the descriptor is released even after a failed
    // write. Removing the partial file also lets a later call pass O_EXCL again.
    if (close(fd) != 0 || !ok) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        unlink(path.c_str());
        return false;
    }
    return true;
}

bool findCookie(const std::vector<XauthEntry> &entries, const DisplayAddress &display,
                XauthEntry *found) {
    const auto addresses = addressesOf(display);
    const std::string number = std::to_string(display.number);
    for (const XauthEntry &e : entries) {
        if (e.name != kMagicCookie || (!e.number.empty() && e.number != number))
            continue;
        // The family alone decides for a Wild entry; its address is not compared.
        bool addressMatches = e.family == XauthEntry::Wild;
        for (const auto &[family, address] : addresses)
            addressMatches = addressMatches || (e.family == family && e.address == address);
        if (addressMatches) {
            *found = e;
            return true;
        }
    }
    return false;
}

std::vector<std::string> cookiesForLocalDisplay(const std::vector<XauthEntry> &entries,
                                                int number) {
    DisplayAddress local;
    local.number = number;
    std::vector<std::string> cookies;
    XauthEntry found;
    // findCookie stops at its first match, so it is given one entry at a time to collect them all.
    // File order and duplicates are kept.
    for (const XauthEntry &e : entries)
        if (findCookie({e}, local, &found))
            cookies.push_back(found.data);
    return cookies;
}

std::string newCookie() {
    std::string cookie(16, '\0');
    size_t done = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from done until all 16 are filled.
    while (done < cookie.size()) {
        ssize_t n = getrandom(cookie.data() + done, cookie.size() - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
        done += size_t(n);
    }
    return cookie;
}

}  // namespace zelboard

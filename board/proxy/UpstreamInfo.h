// What the proxy learns about the upstream server before it serves
// clients: the extensions and their codes, and a major opcode no upstream
// extension uses (the board's).  The connection it opens stays open as the
// proxy's watch on the upstream: when it ends, the upstream is gone.  It
// is libxcb's, which closes without a round trip: a stopped server never
// holds the board's exit up.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

struct xcb_connection_t;

namespace zelboard {

struct ExtensionCodes {
    uint8_t major = 0, firstEvent = 0, firstError = 0;
};

class UpstreamInfo {
public:
    // Null and *error set when the display cannot be opened or has no free
    // major opcode.
    static std::unique_ptr<UpstreamInfo> probe(const std::string &display, std::string *error);
    ~UpstreamInfo();

    const std::string &display() const { return display_; }
    const std::map<std::string, ExtensionCodes> &extensions() const { return extensions_; }
    const ExtensionCodes *find(const std::string &name) const;
    uint8_t freeMajor() const { return freeMajor_; }

    // Descriptor of the watch connection, and whether it has ended (to be
    // called when it is readable).
    int watchFd() const;
    bool connectionEnded();
    // The server is known to be gone.
    void markEnded() { ended_ = true; }

private:
    UpstreamInfo() = default;
    std::string display_;
    xcb_connection_t *connection_ = nullptr;
    std::map<std::string, ExtensionCodes> extensions_;
    uint8_t freeMajor_ = 0;
    bool ended_ = false;
};

}  // namespace zelboard

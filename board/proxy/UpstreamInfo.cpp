/*
 * Asks the upstream X server for its extensions over a libxcb connection, picks a major opcode
 * none of them uses, and keeps the connection to notice when the server goes away. probe() does
 * the blocking queries and fills the object; find() then answers from the stored map.
 * connectionEnded() belongs to the moments when watchFd() is readable, and sets ended_ once the
 * stream is over.
 */
#include "UpstreamInfo.h"

#include <xcb/xcb.h>

#include <bitset>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace zelboard {

namespace {
constexpr int kFirstExtensionMajor = 128;
}

std::unique_ptr<UpstreamInfo> UpstreamInfo::probe(const std::string &display,
                                                  std::string *error) {
    xcb_connection_t *c = xcb_connect(display.c_str(), nullptr);
    // xcb_connect reports failure through an error state on a connection object, which still has
    // to be disconnected.
    if (!c || xcb_connection_has_error(c)) {
        if (c)
            xcb_disconnect(c);
        *error = "cannot open upstream display " + display;
        return nullptr;
    }
    // From here the object owns the connection, so an early return closes it through the
    // destructor.
    std::unique_ptr<UpstreamInfo> info(new UpstreamInfo);
    info->display_ = display;
    info->connection_ = c;
    // At start-up, before any client is served, the board may wait: every
    // extension is asked about at once and the answers are collected.
    std::vector<std::string> names;
    if (xcb_list_extensions_reply_t *list =
            xcb_list_extensions_reply(c, xcb_list_extensions(c), nullptr)) {
        for (auto it = xcb_list_extensions_names_iterator(list); it.rem; xcb_str_next(&it))
            names.emplace_back(xcb_str_name(it.data), xcb_str_name_length(it.data));
        std::free(list);
    }
    // Kept in step with names: cookies[i] is the question about names[i].
    std::vector<xcb_query_extension_cookie_t> cookies;
    for (const std::string &name : names)
        cookies.push_back(xcb_query_extension(c, static_cast<uint16_t>(name.size()), name.c_str()));
    std::bitset<256> used;
    for (size_t i = 0; i < names.size(); ++i) {
        xcb_query_extension_reply_t *r = xcb_query_extension_reply(c, cookies[i], nullptr);
        if (r && r->present) {
            info->extensions_[names[i]] =
                ExtensionCodes{r->major_opcode, r->first_event, r->first_error};
            used.set(r->major_opcode);
        }
        std::free(r);
    }
    // Takes the lowest free code: with 128, 129 and 131 in use, it is 130.
    for (int major = kFirstExtensionMajor; major < 256; ++major) {
        if (!used.test(static_cast<size_t>(major))) {
            info->freeMajor_ = static_cast<uint8_t>(major);
            break;
        }
    }
    // Zero can only mean that none was found, as the search starts at 128.
    if (info->freeMajor_ == 0) {
        *error = "the upstream server uses every extension major opcode";
        return nullptr;
    }
    return info;
}

UpstreamInfo::~UpstreamInfo() {
    if (connection_)
        xcb_disconnect(connection_);
}

const ExtensionCodes *UpstreamInfo::find(const std::string &name) const {
    auto it = extensions_.find(name);
    return it == extensions_.end() ? nullptr : &it->second;
}

int UpstreamInfo::watchFd() const { return xcb_get_file_descriptor(connection_); }

bool UpstreamInfo::connectionEnded() {
    // Nothing is asked on this connection, so readable means closed; a
    // stray packet is read and dropped.
    char byte;
    // Peeking leaves the byte for libxcb, which would lose its place in the packets if one went
    // missing.
    ssize_t n = recv(watchFd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ended_ = true;
        return true;
    }
    if (n > 0)
        while (xcb_generic_event_t *event = xcb_poll_for_event(connection_))
            std::free(event);
    // Draining the events may itself have run into the end of the stream, so the state is checked
    // afterwards.
    if (xcb_connection_has_error(connection_)) {
        ended_ = true;
        return true;
    }
    return false;
}

}  // namespace zelboard

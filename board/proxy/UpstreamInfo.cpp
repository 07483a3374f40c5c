#include "UpstreamInfo.h"

#include <X11/Xlib.h>
#include <bitset>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace zelboard {

namespace {
constexpr int kFirstExtensionMajor = 128;
}

std::unique_ptr<UpstreamInfo> UpstreamInfo::probe(const std::string &display,
                                                  std::string *error) {
    Display *dpy = XOpenDisplay(display.c_str());
    if (!dpy) {
        *error = "cannot open upstream display " + display;
        return nullptr;
    }
    std::unique_ptr<UpstreamInfo> info(new UpstreamInfo);
    info->display_ = display;
    info->dpy_ = dpy;
    std::bitset<256> used;
    int count = 0;
    char **names = XListExtensions(dpy, &count);
    for (int i = 0; i < count; ++i) {
        int major = 0, event = 0, err = 0;
        if (XQueryExtension(dpy, names[i], &major, &event, &err)) {
            info->extensions_[names[i]] = ExtensionCodes{static_cast<uint8_t>(major),
                                                         static_cast<uint8_t>(event),
                                                         static_cast<uint8_t>(err)};
            used.set(static_cast<size_t>(major & 0xff));
        }
    }
    XFreeExtensionList(names);
    for (int major = kFirstExtensionMajor; major < 256; ++major) {
        if (!used.test(static_cast<size_t>(major))) {
            info->freeMajor_ = static_cast<uint8_t>(major);
            break;
        }
    }
    if (info->freeMajor_ == 0) {
        *error = "the upstream server uses every extension major opcode";
        return nullptr;
    }
    return info;
}

UpstreamInfo::~UpstreamInfo() {
    if (!dpy_)
        return;
    if (ended_)
        close(ConnectionNumber(dpy_));  // the Display itself is left: the process is ending
    else
        XCloseDisplay(dpy_);
}

const ExtensionCodes *UpstreamInfo::find(const std::string &name) const {
    auto it = extensions_.find(name);
    return it == extensions_.end() ? nullptr : &it->second;
}

int UpstreamInfo::watchFd() const { return ConnectionNumber(dpy_); }

bool UpstreamInfo::connectionEnded() {
    // Nothing is asked on this connection, so readable means closed; a
    // stray packet is handed to Xlib to drop.
    char byte;
    ssize_t n = recv(watchFd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ended_ = true;
        return true;
    }
    if (n > 0) {
        while (XEventsQueued(dpy_, QueuedAfterReading) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
        }
    }
    return false;
}

}  // namespace zelboard

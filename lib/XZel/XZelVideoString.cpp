// Requests with data of variable length: parameter strings in both
// directions and raw commands of 16-bit words.
#include "XZelVideo.h"

#include <cstdlib>
#include <cstring>

#include "XZelVideoUnit.h"

namespace {

// Sends n bytes behind the header, or nothing at all when they would not
// fit into one request: a request is never sent with a wrapped length.
void sendData(Display *dpy, Drawable d, GC gc, int minor, const void *data,
              size_t n)
{
    if (!xzel::fitsOneRequest(dpy, n))
        return;
    xVideoReq *req = xzel::beginRequest(dpy, zelVideoBinding, d, gc, minor);
    xzel::appendData(dpy, req, data, n);
    xzel::endRequest(dpy);
}

// Reads the string that follows a reply into a buffer one byte longer
// than the data, where a NUL is always stored: the caller gets a C string
// even when the server sent none.
char *readString(Display *dpy, const xVideoConfigReply &rep)
{
    if (!xzel::replyDataSizeable(rep.length)) {
        _XEatDataWords(dpy, rep.length);
        return nullptr;
    }
    size_t nbytes = size_t(rep.length) * 4;
    auto *buf = static_cast<char *>(_XZelMalloc(nbytes + 1));
    if (!buf) {
        _XEatDataWords(dpy, rep.length);
        return nullptr;
    }
    _XReadPad(dpy, buf, static_cast<long>(nbytes));
    buf[nbytes] = '\0';
    return buf;
}

}  // namespace

extern "C" {

void XZelSetVideoParameterString(Display *dpy, Drawable d, GC gc,
                                 const char *buf)
{
    sendData(dpy, d, gc, X_ZelSetVideoParameterString, buf, strlen(buf) + 1);
}

// A negative count sends the count word alone, for the server to refuse.
int XZelCommand(Display *dpy, Drawable d, GC gc, const short *buf)
{
    int count = buf[0] > 0 ? buf[0] : 0;
    sendData(dpy, d, gc, X_ZelCommand, buf, 2 * static_cast<size_t>(count) + 2);
    return 0;
}

char *XZelGetVideoParameterString(Display *dpy, Drawable d, GC gc)
{
    xVideoConfigReply rep;
    xzel::beginRequest(dpy, zelVideoBinding, d, gc,
                       X_ZelGetVideoParameterString);
    char *string = nullptr;
    if (xzel::awaitReply(dpy, &rep))
        string = readString(dpy, rep);
    xzel::endRequest(dpy);
    return string;
}

}  // extern "C"

/*
 * Private to the units that send "ZelmoraVideo" requests: the frame that
 * every request of the extension shares.
 *
 * A request is built in the display's output buffer like this:
 *
 *   xVideoReq *req = xzel::beginRequest(dpy, binding, d, gc, minor);
 *   xzel::appendData(dpy, req, &block, sizeof block);   // optional
 *   xzel::endRequest(dpy);
 *
 * beginRequest locks the display, sends the GC's pending changes, looks the
 * extension up on first use and reserves the 12-byte header; endRequest
 * unlocks and runs the synchronisation handler.  Nothing is flushed here:
 * the request leaves with the next flush of the buffer.
 *
 * Requests with a reply call awaitReply between the two and read or
 * discard what follows the reply before endRequest.
 */
#ifndef XZEL_FRAMING_H
#define XZEL_FRAMING_H

#include <X11/Xlibint.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "XZelproto.h"

namespace xzel {

/* One unit's cache of the extension's codes.  It lives for the process,
 * is filled by the first request that finds the extension, and is never
 * reset: while the extension is absent every request asks again. */
struct Binding {
    int VideoReqCode;
    int first_event;
    int first_error;
};

/* Looks the extension up while its opcode is unknown.  An absent
 * extension leaves 0: the request then goes out with major opcode 0 and the
 * server refuses it through the application's error handler.  Called
 * without the display lock. */
inline void bind(Display *dpy, Binding &binding)
{
    if (binding.VideoReqCode == 0)
        XQueryExtension(dpy, ZELVIDEO_NAME, &binding.VideoReqCode,
                        &binding.first_event, &binding.first_error);
}

/* The start of every request: GC flush, binding, header reservation (the
 * buffer is written out first when fewer than 12 bytes are left), header
 * with `length` 3.  Returns with the display locked. */
inline xVideoReq *beginRequest(Display *dpy, Binding &binding, Drawable d,
                               GC gc, int minor)
{
    LockDisplay(dpy);
    if (gc)
        FlushGC(dpy, gc);
    if (binding.VideoReqCode == 0) {
        /* The query takes the display lock itself. */
        UnlockDisplay(dpy);
        bind(dpy, binding);
        LockDisplay(dpy);
    }
    auto *req = static_cast<xVideoReq *>(_XGetRequest(
        dpy, static_cast<CARD8>(binding.VideoReqCode), sz_xVideoReq));
    req->videoReqType = static_cast<CARD8>(minor);
    req->drawable = static_cast<CARD32>(d);
    req->gc = gc ? static_cast<CARD32>(gc->gid) : 0;
    return req;
}

/* Grows `length` by n bytes rounded up to whole words, then copies
 * the data behind the header when it fits or hands it to _XSend, which
 * writes out the buffer, the data and its (zero) padding. */
inline void appendData(Display *dpy, xVideoReq *req, const void *data,
                       size_t n)
{
    req->length = static_cast<CARD16>(req->length + ((n + 3) >> 2));
    if (n <= static_cast<size_t>(dpy->bufmax - dpy->bufptr)) {
        /* The room left is whole words, so the padding fits too; it is
         * zeroed rather than leaving old buffer bytes on the wire. */
        size_t padded = (n + 3) & ~static_cast<size_t>(3);
        memcpy(dpy->bufptr, data, n);
        memset(dpy->bufptr + n, 0, padded - n);
        dpy->bufptr += padded;
    } else {
        _XSend(dpy, static_cast<const char *>(data), static_cast<long>(n));
    }
}

/* The end of every request: unlocks, then runs the synchronisation handler that Xlib
 * installs for synchronous mode (it makes a round trip of its own, so it
 * must run without the lock). */
inline void endRequest(Display *dpy)
{
    UnlockDisplay(dpy);
    SyncHandle();
}

/* Whether a request carrying n bytes of data behind the header fits into
 * one request: within the server's maximum request length and within the
 * 16-bit `length` field. */
inline bool fitsOneRequest(Display *dpy, size_t n)
{
    size_t limit = static_cast<size_t>(XMaxRequestSize(dpy));
    if (limit > 0xFFFF)
        limit = 0xFFFF;
    return n <= 4 * limit && 3 + (n + 3) / 4 <= limit;
}

/* For a request with a reply, after beginRequest: sends the buffered
 * requests and waits.  False when an error came instead of the reply; the
 * error has then gone to the application's error handler. */
template <typename Reply>
inline bool awaitReply(Display *dpy, Reply *reply)
{
    static_assert(sizeof(Reply) == sz_xReply, "replies are 32 bytes");
    return _XReply(dpy, reinterpret_cast<xReply *>(reply), 0, xFalse) != 0;
}

/* Whether `words` 4-byte units of reply data and one byte more can be sized
 * in a size_t (always, where size_t has 64 bits). */
inline bool replyDataSizeable(CARD32 words)
{
    return uint64_t(words) * 4 + 1 <= uint64_t(SIZE_MAX);
}

/* Sends a request with one fixed block behind the header. */
/* Inlined into each request function, so that the block is built in
 * place in the output buffer: the call alone would cost a tenth of a
 * request. */
template <typename Block>
__attribute__((always_inline)) inline void
sendBlockRequest(Display *dpy, Binding &binding, Drawable d, GC gc, int minor,
                 const Block &block)
{
    static_assert(sizeof block % 4 == 0, "blocks are whole words");
    constexpr size_t whole = sz_xVideoReq + sizeof block;
    LockDisplay(dpy);
    if (gc)
        FlushGC(dpy, gc);
    if (binding.VideoReqCode != 0 &&
        static_cast<size_t>(dpy->bufmax - dpy->bufptr) >= whole) {
        /* The common case: the room is there, so the request is reserved
         * here as _XGetRequest reserves it when it need not write the
         * buffer out (last request, header, buffer pointer, sequence
         * number), without the call, and header and block are written in
         * place. */
        auto *req = reinterpret_cast<xVideoReq *>(dpy->bufptr);
        dpy->last_req = dpy->bufptr;
        req->reqType = static_cast<CARD8>(binding.VideoReqCode);
        req->videoReqType = static_cast<CARD8>(minor);
        req->length = static_cast<CARD16>(whole >> 2);
        req->drawable = static_cast<CARD32>(d);
        req->gc = gc ? static_cast<CARD32>(gc->gid) : 0;
        memcpy(req + 1, &block, sizeof block);
        dpy->bufptr += whole;
        X_DPY_REQUEST_INCREMENT(dpy);
        endRequest(dpy);
        return;
    }
    UnlockDisplay(dpy);
    /* Otherwise the header first, then the block copied behind it or,
     * when only the header fits, through the send path. */
    xVideoReq *req = beginRequest(dpy, binding, d, gc, minor);
    appendData(dpy, req, &block, sizeof block);
    endRequest(dpy);
}

/* Sends a request that is the header alone. */
inline void sendHeaderRequest(Display *dpy, Binding &binding, Drawable d,
                              GC gc, int minor)
{
    beginRequest(dpy, binding, d, gc, minor);
    endRequest(dpy);
}

}  // namespace xzel

#endif /* XZEL_FRAMING_H */

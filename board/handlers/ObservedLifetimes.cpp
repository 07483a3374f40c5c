#include "handlers/ObservedLifetimes.h"

#include "model/Board.h"
#include "wire/Layout.h"

namespace zelboard {

std::vector<uint8_t> observedLifetimeRequests() {
    return {X_FreePixmap, X_DestroyWindow, X_CreateGC, X_FreeGC};
}

void observeLifetime(Board &board, const Request &r) {
    const wire::Reader in(r.bytes, r.client.bigEndian);
    constexpr auto kId = WIRE_FIELD(xResourceReq, id);
    static_assert(kId.offset == offsetof(xCreateGCReq, gc));
    if (!in.has(kId)) return;  // the server refuses it (BadLength)
    const uint32_t id = in[kId];
    switch (r.major) {
    case X_FreePixmap:
    case X_DestroyWindow:
        // A client's own pixmap or window goes whenever it exists, so its
        // record may go at once; another client's is left to its owner
        // (and a window's DestroyNotify).
        if ((id & ~r.client.resourceMask) == r.client.resourceBase)
            board.drawableGone(id, r.major == X_DestroyWindow);
        break;
    case X_CreateGC:
    case X_FreeGC:
        // Proven again before the board trusts it: the server may refuse
        // the new GC.
        board.gcGone(id);
        break;
    default: break;
    }
}

}  // namespace zelboard

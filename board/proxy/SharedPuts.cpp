// A client's large core PutImage, carried by shared memory: its pixels
// are copied into a segment the board lends, and a ShmPutImage from it
// goes upstream in the request's place.  One request stands for one, so
// the client's and the server's numbering stay as they were.  The put is
// taken only when the server checks it exactly as the PutImage: a ZPixmap
// or XYPixmap without left pad whose length the server accepts; the
// drawable, GC and depth checks are the same in both, and their error
// reaches the client as the PutImage's.  The segment goes back to the
// board once a later packet shows the server has read it; a GetInputFocus
// of the proxy's behind the puts makes sure one comes.
#include "Connection.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "ProxyPackets.h"
// Last: the X headers' macros.
#include "wire/Layout.h"

namespace zelboard {

namespace {

// The bytes of shared puts one client may have out: enough to keep the
// server busy, and within what the board keeps between puts.
constexpr size_t kSharedBytesOut = size_t(32) << 20;
// A sync is sent behind at least every this many bytes of shared puts,
// so that segments come back while the server works through the rest.
constexpr size_t kSyncEvery = size_t(4) << 20;

}  // namespace

bool Connection::sharedPutsFull() const {
    return !sharedPuts_.empty() && sharedBytes_ >= kSharedBytesOut;
}

Connection::SharedPut Connection::sharedPut(size_t &scan, uint64_t requestSize,
                                            std::span<const uint8_t> view) {
    const bool big = info_.bigEndian;
    const std::optional<wire::CorePut> put = wire::readCorePut(view, big);
    if (!put || put->leftPad != 0 || put->width == 0 || put->height == 0)
        return SharedPut::Passes;
    const size_t bytes = formats_.rowBytes(put->format, put->depth, put->width) * put->height;
    if (bytes == 0 || wire::CorePut::kFixed + wire::pad4(bytes) != view.size())
        return SharedPut::Passes;  // the server refuses its length: the request goes as it is
    if (sharedPutsFull()) {
        // The client waits, as it would for a server that reads no more.
        syncSharedPuts();
        return SharedPut::Waits;
    }
    std::optional<LentSegment> segment = handler_.lendSegment(bytes);
    if (!segment)
        return SharedPut::Passes;
    if (segment->size < bytes || !segment->memory) {
        segment->giveBack(false);
        return SharedPut::Passes;
    }
    std::memcpy(segment->memory, view.data() + wire::CorePut::kFixed, bytes);
    wire::ShmPut shm;
    shm.drawable = put->drawable;
    shm.gc = put->gc;
    shm.totalW = shm.w = put->width;
    shm.totalH = shm.h = put->height;
    shm.dstX = put->dstX;
    shm.dstY = put->dstY;
    shm.depth = put->depth;
    shm.format = put->format;
    shm.shmseg = segment->shmseg;
    const std::vector<uint8_t> request = wire::shmPutImageRequest(big, config_.shmMajor, shm);
    flushScanned(client_, server_, scan);
    emit(server_, request.data(), request.size());
    client_.in.consume(static_cast<size_t>(requestSize));
    sharedPuts_.push_back({stream_.sent(), segment->size, std::move(segment->giveBack)});
    sharedBytes_ += segment->size;
    unsyncedBytes_ += segment->size;
    syncSharedPuts();
    return SharedPut::Taken;
}

// A sync when none is on its way, else once enough has been put behind
// the last: while the server is busy, one reply proves many puts read.
void Connection::syncSharedPuts() {
    if (sharedPuts_.empty() || (sharedSyncs_ > 0 && unsyncedBytes_ < kSyncEvery))
        return;
    ++sharedSyncs_;
    unsyncedBytes_ = 0;
    std::vector<uint8_t> sync(wire::request::kHeader);
    makeGetInputFocus(sync.data(), info_.bigEndian);
    std::weak_ptr<Connection *> weak = self_;
    send(std::move(sync), true, [weak](const Answer &a) {
        auto self = weak.lock();
        if (!self || !*self)
            return;
        Connection &c = **self;
        --c.sharedSyncs_;
        // Puts sent after the last sync want one of their own.
        if (a.kind == Answer::Reply && c.sharedSyncs_ == 0)
            c.syncSharedPuts();
    });
}

void Connection::noteSharedPuts(size_t scan, uint64_t serverSequence) {
    uint8_t *p = server_.in.data() + scan;
    const bool big = info_.bigEndian;
    const bool failed = wire::get(p, wire::reply::type, big) == X_Error;
    const bool waited = sharedPutsFull();
    while (!sharedPuts_.empty() && sharedPuts_.front().serverSequence <= serverSequence) {
        if (sharedPuts_.front().serverSequence == serverSequence) {
            if (!failed)
                break;  // an event while the server ran it: not known done yet
            const uint8_t code = wire::get(p, wire::error::code, big);
            if (code != wire::kBadDrawable && code != wire::kBadGC && code != wire::kBadMatch &&
                code != wire::kBadAlloc)
                std::fprintf(stderr, "zelboard: client %u: a shared put got error %u\n",
                             info_.id, code);
            wire::set(p, wire::error::major, uint8_t(X_PutImage), big);
            wire::set(p, wire::error::minor, uint16_t(0), big);
        }
        SharedPutOut done = std::move(sharedPuts_.front());
        sharedPuts_.pop_front();
        sharedBytes_ -= done.bytes;
        done.giveBack(true);
    }
    if (waited && !sharedPutsFull() && clientState_ == ClientState::WaitShared) {
        std::weak_ptr<Connection *> weak = self_;
        reactor_.defer([weak] {
            auto self = weak.lock();
            if (self && *self)
                (*self)->resumeClient();
        });
    }
}

void Connection::dropSharedPuts() {
    std::deque<SharedPutOut> out = std::move(sharedPuts_);
    sharedPuts_.clear();
    sharedBytes_ = 0;
    for (SharedPutOut &put : out)
        put.giveBack(false);
}

}  // namespace zelboard

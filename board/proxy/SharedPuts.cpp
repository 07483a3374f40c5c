// A client's large core PutImage, carried by shared memory: its pixels
// go into a segment the board lends (what was read with the fixed part is
// copied, the rest is read straight into it), and a ShmPutImage from it
// goes upstream in the request's place.  One request stands for one, so
// the client's and the server's numbering stay as they were.  The put is
// taken only when the server checks it exactly as the PutImage: a ZPixmap
// or XYPixmap without left pad whose length the server accepts; the
// drawable, GC and depth checks are the same in both, and their error
// reaches the client as the PutImage's.  The segment goes back to the
// board once a later packet shows the server has read it; a GetInputFocus
// of the proxy's behind the puts, soon after them, makes sure one comes.
#include "Connection.h"

#include <algorithm>
#include <chrono>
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
// so that segments come back while the server works through the rest,
// and at most this long after a put.
constexpr size_t kSyncEvery = size_t(4) << 20;
constexpr std::chrono::microseconds kSyncAfter{1000};

}  // namespace

bool Connection::sharedPutsFull() const {
    return !sharedPuts_.empty() && sharedBytes_ >= kSharedBytesOut;
}

bool Connection::putImage(size_t &scan, const RequestHeader &header) {
    if (grabAsked_ != 0 && !closed_) {
        clientState_ = ClientState::WaitGrab;  // as any request the proxy takes whole
        return false;
    }
    if (!wholeAt(client_, scan, header.headerSize + wire::CorePut::kFixed - wire::request::kHeader))
        return false;
    switch (sharedPut(scan, header)) {
    case SharedPut::Taken:
        return true;
    case SharedPut::Waits:
        clientState_ = ClientState::WaitShared;
        return false;
    case SharedPut::Passes:
        break;
    }
    clientState_ = ClientState::RequestStart;
    return passRequest(scan, header);
}

Connection::SharedPut Connection::sharedPut(size_t &scan, const RequestHeader &header) {
    const bool big = info_.bigEndian;
    // The fixed part in the short form, whichever form came.
    const size_t extra = header.headerSize - wire::request::kHeader;
    const uint8_t *p = client_.in.data() + scan;
    uint8_t fixed[wire::CorePut::kFixed];
    std::memcpy(fixed, p, wire::request::kHeader);
    std::memcpy(fixed + wire::request::kHeader, p + header.headerSize,
                sizeof fixed - wire::request::kHeader);
    const std::optional<wire::CorePut> put = wire::readCorePut(fixed, big);
    if (!put || put->leftPad != 0 || put->width == 0 || put->height == 0)
        return SharedPut::Passes;
    const size_t bytes = formats_.rowBytes(put->format, put->depth, put->width) * put->height;
    const size_t dataStart = wire::CorePut::kFixed + extra;
    if (bytes == 0 || dataStart + wire::pad4(bytes) != header.size)
        return SharedPut::Passes;  // the server refuses its length: the request goes as it is
    if (sharedPutsFull()) {
        // The client waits, as it would for a server that reads no more.
        syncSharedPuts(true);
        return SharedPut::Waits;
    }
    std::optional<LentSegment> segment = handler_.lendSegment(bytes);
    if (!segment)
        return SharedPut::Passes;
    const size_t total = wire::pad4(bytes);  // the padding lands beyond the image
    if (segment->size < total || !segment->memory) {
        segment->giveBack(false);
        return SharedPut::Passes;
    }
    Receiving r;
    r.put.drawable = put->drawable;
    r.put.gc = put->gc;
    r.put.totalW = r.put.w = put->width;
    r.put.totalH = r.put.h = put->height;
    r.put.dstX = put->dstX;
    r.put.dstY = put->dstY;
    r.put.depth = put->depth;
    r.put.format = put->format;
    r.put.shmseg = segment->shmseg;
    r.segment = std::move(*segment);
    r.total = total;
    // What came before goes first; what of the pixels is here is copied,
    // the rest is read into the segment as it comes.
    flushScanned(client_, server_, scan);
    const size_t here = static_cast<size_t>(std::min<uint64_t>(client_.in.size(), header.size));
    r.at = here - dataStart;
    std::memcpy(r.segment.memory, client_.in.data() + dataStart, r.at);
    client_.in.consume(here);
    receiving_ = std::move(r);
    clientState_ = ClientState::ReceiveShared;
    if (receiving_->at == receiving_->total)
        finishSharedPut();
    return SharedPut::Taken;
}

uint8_t *Connection::receiveInto(size_t *room) {
    if (clientState_ != ClientState::ReceiveShared || !receiving_ ||
        receiving_->at == receiving_->total)
        return nullptr;
    *room = receiving_->total - receiving_->at;
    return receiving_->segment.memory + receiving_->at;
}

void Connection::received(size_t n) { receiving_->at += n; }

// The pixels are all in: the put from the segment goes upstream, numbered
// as the client's request.
bool Connection::finishSharedPut() {
    Receiving r = std::move(*receiving_);
    receiving_.reset();
    clientState_ = ClientState::RequestStart;
    stream_.sendRequest(false);
    const std::vector<uint8_t> request =
        wire::shmPutImageRequest(info_.bigEndian, config_.shmMajor, r.put);
    emit(server_, request.data(), request.size());
    sharedPuts_.push_back(
        {stream_.sent(), r.put.gc, r.segment.size, std::move(r.segment.giveBack)});
    sharedBytes_ += r.segment.size;
    unsyncedBytes_ += r.segment.size;
    syncSharedPuts(false);
    return true;
}

// A sync at once when enough has been put since the last; else soon, so
// that while puts stream in one reply proves many of them read (a later
// packet of the client's own proves them read as well).
void Connection::syncSharedPuts(bool now) {
    if (sharedPuts_.empty())
        return;
    if (unsyncedBytes_ < kSyncEvery) {
        if (sharedSyncs_ > 0)
            return;  // its answer sees to the puts behind it
        if (!now) {
            if (syncTimer_ == 0) {
                std::weak_ptr<Connection *> weak = self_;
                syncTimer_ = reactor_.addTimer(kSyncAfter, {}, [weak] {
                    auto self = weak.lock();
                    if (!self || !*self)
                        return;
                    (*self)->syncTimer_ = 0;
                    (*self)->syncSharedPuts(true);
                });
            }
            return;
        }
    }
    if (syncTimer_ != 0) {
        reactor_.cancelTimer(syncTimer_);
        syncTimer_ = 0;
    }
    ++sharedSyncs_;
    unsyncedBytes_ = 0;
    std::vector<uint8_t> sync(wire::request::kHeader);
    makeGetInputFocus(sync.data(), info_.bigEndian);
    std::weak_ptr<Connection *> weak = self_;
    send(std::move(sync), true, [weak](const Answer &) {
        auto self = weak.lock();
        if (!self || !*self)
            return;
        Connection &c = **self;
        --c.sharedSyncs_;
        // Puts sent after the last sync (or a sync that could not go now)
        // want one of their own.
        if (c.sharedSyncs_ == 0 && !c.closed_)
            c.syncSharedPuts(false);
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
            // The server names the last resource it looked up: for a
            // shared put the segment, for the PutImage its GC.
            if (code == wire::kBadMatch)
                wire::set(p, wire::error::badValue, sharedPuts_.front().gc, big);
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
    if (receiving_) {
        // Never sent: the server has not seen it.
        Receiving r = std::move(*receiving_);
        receiving_.reset();
        r.segment.giveBack(true);
    }
    std::deque<SharedPutOut> out = std::move(sharedPuts_);
    sharedPuts_.clear();
    sharedBytes_ = 0;
    for (SharedPutOut &put : out)
        put.giveBack(false);
}

}  // namespace zelboard

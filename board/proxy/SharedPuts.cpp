// A client's large core PutImage, carried by shared memory: its pixels
// are copied into a segment the board lends, and a ShmPutImage from it
// goes upstream in the request's place.  One request stands for one, so
// the client's and the server's numbering stay as they were.  The put is
// taken only when the server checks it exactly as the PutImage: a ZPixmap
// or XYPixmap without left pad whose length the server accepts; the
// drawable, GC and depth checks are the same in both, and their error
// reaches the client as the PutImage's.  A GetInputFocus of the proxy's
// behind the put tells when the server has read the segment, which goes
// back to the board then.
#include "Connection.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "ProxyPackets.h"
// Last: the X headers' macros.
#include "wire/Layout.h"

namespace zelboard {

bool Connection::sharedPut(size_t &scan, uint64_t requestSize, std::span<const uint8_t> view) {
    const bool big = info_.bigEndian;
    const std::optional<wire::CorePut> put = wire::readCorePut(view, big);
    if (!put || put->leftPad != 0 || put->width == 0 || put->height == 0)
        return false;
    const size_t bytes = formats_.rowBytes(put->format, put->depth, put->width) * put->height;
    if (bytes == 0 || wire::CorePut::kFixed + wire::pad4(bytes) != view.size())
        return false;  // the server refuses its length: the request goes as it is
    std::optional<LentSegment> segment = handler_.lendSegment(bytes);
    if (!segment)
        return false;
    if (segment->size < bytes || !segment->memory) {
        segment->giveBack(false);
        return false;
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
    sharedPuts_.push_back(stream_.sent());
    std::vector<uint8_t> sync(wire::request::kHeader);
    makeGetInputFocus(sync.data(), big);
    send(std::move(sync), true, [giveBack = std::move(segment->giveBack)](const Answer &a) {
        giveBack(a.kind == Answer::Reply);
    });
    return true;
}

void Connection::noteSharedPuts(size_t scan, uint64_t serverSequence) {
    while (!sharedPuts_.empty() && sharedPuts_.front() < serverSequence)
        sharedPuts_.pop_front();
    uint8_t *p = server_.in.data() + scan;
    const bool big = info_.bigEndian;
    if (sharedPuts_.empty() || sharedPuts_.front() != serverSequence ||
        wire::get(p, wire::reply::type, big) != X_Error)
        return;
    sharedPuts_.pop_front();
    const uint8_t code = wire::get(p, wire::error::code, big);
    if (code != wire::kBadDrawable && code != wire::kBadGC && code != wire::kBadMatch &&
        code != wire::kBadAlloc)
        std::fprintf(stderr, "zelboard: client %u: a shared put got error %u\n", info_.id, code);
    wire::set(p, wire::error::major, uint8_t(X_PutImage), big);
    wire::set(p, wire::error::minor, uint16_t(0), big);
}

}  // namespace zelboard

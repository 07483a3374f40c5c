#include "xconn/Upstream.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wire/Layout.h"
#include "xconn/XRequests.h"

namespace zelboard {
namespace {

constexpr uint8_t kBadWindow = 3, kBadPixmap = 4, kBadMatch = 8, kBadDrawable = 9, kBadGC = 13;
constexpr size_t kReadChunk = 256 * 1024;

bool isLocalDisplay(const std::string &name) {
    return !name.empty() && (name[0] == ':' || name.rfind("unix:", 0) == 0 || name[0] == '/');
}

// ZPixmap data of 32-bit pixels as 0x00RRGGBB into `out`, which may be
// where the data lies; with `padUnused` the usual layout keeps its pad byte
// (nothing at all to do for pixels already where they are to be).
void convertPixels(const uint8_t *data, size_t pixels, const DrawableInfo &info, bool swap,
                   uint32_t *out, bool padUnused) {
    const bool plain = info.redMask == 0xff0000 && info.greenMask == 0xff00 &&
                       info.blueMask == 0xff;
    if (plain && !swap) {
        // The usual layout: the pixels as they came, without the pad byte.
        if (static_cast<const void *>(data) != out) std::memcpy(out, data, pixels * 4);
        if (!padUnused)
            for (size_t i = 0; i < pixels; ++i) out[i] &= 0xffffff;
        return;
    }
    auto channelOf = [](uint32_t pixel, uint32_t mask) -> uint32_t {
        int shift = std::countr_zero(mask);
        uint32_t max = mask >> shift;
        return ((pixel & mask) >> shift) * 255 / max;
    };
    for (size_t i = 0; i < pixels; ++i) {
        uint32_t p;
        std::memcpy(&p, data + 4 * i, 4);
        if (swap) p = __builtin_bswap32(p);
        out[i] = plain ? (p & 0xffffff)
                       : channelOf(p, info.redMask) << 16 | channelOf(p, info.greenMask) << 8 |
                             channelOf(p, info.blueMask);
    }
}

size_t packetSize(const uint8_t *p, bool big) {
    uint8_t type = wire::get(p, wire::reply::type, big);
    if (type == X_Reply || (type & ~wire::event::kSentBit) == GenericEvent)
        return wire::kPacketSize + 4 * size_t(wire::get(p, wire::reply::length, big));
    return wire::kPacketSize;
}

}  // namespace

PendingAnswer::PendingAnswer(RequestChannel &channel, std::vector<uint8_t> request, bool hasReply)
    : state_(std::make_shared<State>()) {
    std::weak_ptr<State> weak = state_;
    channel.send(std::move(request), hasReply, [weak](const Answer &a) {
        auto state = weak.lock();
        if (!state || state->answer) return;
        state->answer = OwnedAnswer{a.kind, {a.packet.begin(), a.packet.end()}};
        if (auto waiting = std::exchange(state->waiting, {})) waiting.resume();
    });
}

std::unique_ptr<Upstream> Upstream::open(Services &services, const std::string &displayName,
                                         bool allowShm, uint8_t shmMajor, std::string *error) {
    int screen = 0;
    xcb_connection_t *c = xcb_connect(displayName.c_str(), &screen);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        if (error) *error = "cannot open upstream display " + displayName;
        return nullptr;
    }
    std::unique_ptr<Upstream> u(new Upstream(services, c));
    if (!u->readSetup(allowShm && isLocalDisplay(displayName), shmMajor, error)) return nullptr;
    // A test's seam: the first N replies to the board's own requests fail
    // in their callbacks.
    if (const char *n = std::getenv("ZELBOARD_TEST_THROWING_ANSWERS")) u->throwingAnswers_ = std::atoi(n);
    Upstream *self = u.get();
    services.watchFd(u->fd_, [self] { self->onReadable(); });
    u->watchingFd_ = true;
    return u;
}

Upstream::Upstream(Services &services, xcb_connection_t *connection)
    : services_(services), connection_(connection), fd_(xcb_get_file_descriptor(connection)) {}

Upstream::~Upstream() {
    shutdown();
    *self_ = nullptr;
    xcb_disconnect(connection_);
}

void Upstream::shutdown() {
    if (watchingFd_) services_.unwatchFd(fd_);
    watchingFd_ = false;
    closeLink();
}

bool Upstream::bigEndian() const { return std::endian::native == std::endian::big; }

bool Upstream::readSetup(bool allowShm, uint8_t shmMajor, std::string *error) {
    const xcb_setup_t *setup = xcb_get_setup(connection_);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    if (!screens.rem) {
        if (error) *error = "the upstream display has no screen";
        return false;
    }
    const xcb_screen_t *screen = screens.data;
    root_ = screen->root;
    rootDepth_ = screen->root_depth;
    screenWidth_ = screen->width_in_pixels;
    screenHeight_ = screen->height_in_pixels;
    imageBigEndian_ = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    maxRequestBytes_ = 4 * size_t(setup->maximum_request_length);
    idBase_ = setup->resource_id_base;
    idMask_ = setup->resource_id_mask;
    idStep_ = idMask_ & (~idMask_ + 1);  // the mask's lowest bit
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem;
         xcb_depth_next(&depths))
        for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem; xcb_visualtype_next(&v))
            visuals_.push_back({v.data->visual_id, depths.data->depth,
                                v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR ||
                                    v.data->_class == XCB_VISUAL_CLASS_DIRECT_COLOR,
                                v.data->red_mask, v.data->green_mask, v.data->blue_mask});
    // Nothing has been sent on the connection yet: libxcb only set it up.
    sequence_.reset();
    // A GC for every depth with a TrueColor visual, now: one made later
    // could wait behind another client's server grab while a put that
    // names it goes through the grabbing client's stream.
    gcForDepth(rootDepth_);
    for (const VisualLayout &v : visuals_)
        if (v.trueColor) gcForDepth(v.depth);
    shmMajor_ = shmMajor;
    shm_ = allowShm && shmMajor != 0 && probeShm();
    return true;
}

// Attaches a small segment and waits, at start-up, for the server's
// verdict: a server on another host, or one that refuses, gets pixels
// through the connection.
bool Upstream::probeShm() {
    int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    if (id < 0) return false;
    void *addr = shmat(id, nullptr, 0);
    // Marked for removal at once, as every segment of the board: the
    // server attaches it all the same, and the proof is part of the probe.
    shmctl(id, IPC_RMID, nullptr);
    // Shared with the callbacks, which may outlive a probe that timed out.
    auto ok = std::make_shared<bool>(false), answered = std::make_shared<bool>(false);
    if (addr != reinterpret_cast<void *>(-1)) {
        uint32_t seg = newId();
        send(xreq::shmAttach(bigEndian(), shmMajor_, seg, static_cast<uint32_t>(id), false), false,
             [ok](const Answer &a) { *ok = a.kind == Answer::Done; });
        fence([answered](bool) { *answered = true; });
        pumpUntil([answered] { return *answered; }, 5000);
        if (*ok) send(xreq::shmDetach(bigEndian(), shmMajor_, seg), false);
        shmdt(addr);
    }
    return *ok && *answered;
}

bool Upstream::pumpUntil(const std::function<bool()> &done, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (alive_ && !done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        const bool writable = outHead_ < std::min(heldFrom_, out_.size());
        pollfd p{fd_, short(POLLIN | (writable ? POLLOUT : 0)), 0};
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
        if (p.revents & POLLOUT) writeQueued();
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) onReadable();
    }
    return done();
}

uint32_t Upstream::newId() {
    uint32_t id = idBase_ | (idNext_ & idMask_);
    idNext_ += idStep_;
    return id;
}

void Upstream::send(std::vector<uint8_t> request, bool hasReply, OnAnswer onAnswer) {
    if (!alive_) {
        if (onAnswer) onAnswer(Answer{Answer::Lost, {}});
        return;
    }
    // The server answers nothing for a run of requests without replies;
    // before the run is too long to widen a packet's sequence number
    // across, a GetInputFocus goes in (its reply is ignored).
    if (!hasReply && sequence_.syncDue()) queue(xreq::getInputFocus(bigEndian()), true, {});
    queue(request, hasReply, std::move(onAnswer));
    writeQueued();
}

void Upstream::queue(const std::vector<uint8_t> &request, bool hasReply, OnAnswer onAnswer) {
    sequence_.sendRequest(hasReply);
    if (onAnswer) pending_.push_back({sequence_.sent(), hasReply, std::move(onAnswer)});
    if (outHead_ == out_.size()) {
        out_.clear();
        outHead_ = 0;
    }
    out_.insert(out_.end(), request.begin(), request.end());
}

void Upstream::sendPut(std::vector<uint8_t> request, uint64_t pixels, OnAnswer onAnswer) {
    if (alive_ && batchInServer_ && heldFrom_ == kNotHeld) {
        if (outHead_ == out_.size()) {
            out_.clear();
            outHead_ = 0;
        }
        heldFrom_ = out_.size();
    }
    if (heldFrom_ != kNotHeld) heldPixels_ += pixels;
    send(std::move(request), false, std::move(onAnswer));
    if (alive_ && !batchInServer_) releaseBatch();
}

void Upstream::releaseBatch() {
    heldFrom_ = kNotHeld;
    heldPixels_ = 0;
    batchInServer_ = true;
    queue(xreq::getInputFocus(bigEndian()), true, [this](const Answer &) {
        batchInServer_ = false;
        if (!alive_ || heldFrom_ == kNotHeld) return;
        releaseBatch();
        if (onPutsReleased) onPutsReleased();
    });
    writeQueued();
}

void Upstream::writeQueued() {
    for (;;) {
        const size_t end = std::min(heldFrom_, out_.size());
        if (!alive_ || outHead_ >= end) break;
        ssize_t n = ::send(fd_, out_.data() + outHead_, end - outHead_,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            outHead_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        closeLink();
        return;
    }
    bool waiting = alive_ && outHead_ < std::min(heldFrom_, out_.size());
    if (outHead_ == out_.size()) {
        // Keep a modest buffer for the next burst, not the largest ever.
        if (out_.capacity() > (4u << 20)) std::vector<uint8_t>().swap(out_);
        out_.clear();
        outHead_ = 0;
    }
    if (waiting != watchingWritable_) {
        watchingWritable_ = waiting;
        if (waiting)
            services_.watchWritable(fd_, [this] { writeQueued(); });
        else
            services_.watchWritable(fd_, {});
    }
}

void Upstream::onReadable() {
    if (!alive_) return;
    size_t budget = 16 * kReadChunk;  // then let the other descriptors in
    for (;;) {
        in_.reserveFree(kReadChunk);
        size_t room = in_.freeSpace();
        ssize_t n = ::recv(fd_, in_.writePtr(), room, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            closeLink();
            return;
        }
        if (n < 0) break;
        in_.commit(static_cast<size_t>(n));
        if (static_cast<size_t>(n) < room || budget <= static_cast<size_t>(n)) break;
        budget -= static_cast<size_t>(n);
    }
    // Each packet is handed over where it lies: the callbacks only send,
    // and nothing reads into the buffer while they run.
    const bool big = bigEndian();
    while (alive_ && in_.size() >= wire::kPacketSize) {
        size_t size = packetSize(in_.data(), big);
        if (in_.size() < size) break;
        try {
            handlePacket({in_.data(), size});
        } catch (const std::exception &e) {
            // The request it answered fails; the connection and the others go on.
            std::fprintf(stderr, "zelboard: upstream answer: %s\n", e.what());
        }
        if (!alive_) return;
        in_.consume(size);
    }
    if (alive_) in_.shrinkIfIdle(32 * kReadChunk);  // a few pictures' worth
}

void Upstream::deliver(const OnAnswer &onAnswer, const Answer &answer) {
    if (!onAnswer) return;
    try {
        if (throwingAnswers_ > 0 && answer.kind == Answer::Reply) {
            --throwingAnswers_;
            throw std::runtime_error("an answer's callback failed (ZELBOARD_TEST_THROWING_ANSWERS)");
        }
        onAnswer(answer);
        return;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zelboard: upstream answer: %s\n", e.what());
    }
    // Whoever waits hears that no answer will come.
    try {
        onAnswer(Answer{Answer::Lost, {}});
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zelboard: upstream answer, told it was lost: %s\n", e.what());
    }
}

void Upstream::handlePacket(std::span<const uint8_t> p) {
    const bool big = bigEndian();
    const wire::Reader r(p, big);
    const uint8_t type = r[wire::event::type];
    const uint8_t code = type & ~wire::event::kSentBit;
    if (code == KeymapNotify) return;  // it carries no sequence number
    uint64_t seq = sequence_.readPacket(r[wire::event::sequence]);
    // Requests before this packet that are still waiting are done.
    while (!pending_.empty() && pending_.front().sequence < seq) {
        Pending done = std::move(pending_.front());
        pending_.pop_front();
        deliver(done.onAnswer, Answer{done.hasReply ? Answer::Lost : Answer::Done, {}});
    }
    bool mine = !pending_.empty() && pending_.front().sequence == seq;
    if (type == X_Error || type == X_Reply) {
        if (mine) {
            Pending answered = std::move(pending_.front());
            pending_.pop_front();
            deliver(answered.onAnswer, Answer{type == X_Error ? Answer::Error : Answer::Reply, p});
            return;
        }
        if (type == X_Error) {
            xreq::ErrorInfo e = xreq::readError(p, big);
            bool aboutDrawable = e.code == kBadDrawable || e.code == kBadWindow ||
                                 e.code == kBadPixmap || e.code == kBadMatch;
            if (aboutDrawable && onDrawableError) onDrawableError(e.resource);
        }
        return;
    }
    if (code == DestroyNotify) {
        uint32_t event = r[WIRE_FIELD(xEvent, u.destroyNotify.event)],
                 window = r[WIRE_FIELD(xEvent, u.destroyNotify.window)];
        if (event == window && onDestroyed) onDestroyed(window);
    }
    if (code == ConfigureNotify) {
        uint32_t event = r[WIRE_FIELD(xEvent, u.configureNotify.event)],
                 window = r[WIRE_FIELD(xEvent, u.configureNotify.window)];
        if (event == window && onResized)
            onResized(window, r[WIRE_FIELD(xEvent, u.configureNotify.width)],
                      r[WIRE_FIELD(xEvent, u.configureNotify.height)]);
    }
}

void Upstream::closeLink() {
    if (!alive_) return;
    alive_ = false;
    if (watchingWritable_) services_.watchWritable(fd_, {});
    watchingWritable_ = false;
    std::deque<Pending> lost = std::move(pending_);
    pending_.clear();
    for (Pending &p : lost) deliver(p.onAnswer, Answer{Answer::Lost, {}});
    if (onClosed) onClosed();
}

Task<bool> Upstream::fence(RequestChannel &channel) {
    PendingAnswer focus(channel, xreq::getInputFocus(channel.bigEndian()), true);
    OwnedAnswer a = co_await focus;
    co_return a.kind == Answer::Reply;
}

void Upstream::fence(std::function<void(bool)> then) {
    send(xreq::getInputFocus(bigEndian()), true,
         [then = std::move(then)](const Answer &a) { then(a.kind == Answer::Reply); });
}

Task<uint8_t> Upstream::checkDrawableAndGC(RequestChannel &channel, uint32_t drawable,
                                           uint32_t gc) {
    const bool big = channel.bigEndian();
    if (!gc) {
        PendingAnswer geometry(channel, xreq::getGeometry(big, drawable), true);
        OwnedAnswer a = co_await geometry;
        co_return a.kind == Answer::Error ? kBadDrawable : 0;
    }
    // A PolyPoint without points looks up the drawable and then the GC and
    // draws nothing; a depth mismatch (BadMatch) still proves both.
    PendingAnswer check(channel, xreq::polyPointNone(big, drawable, gc), false);
    PendingAnswer after(channel, xreq::getInputFocus(big), true);
    OwnedAnswer a = co_await check;
    co_await after;
    if (a.kind != Answer::Error) co_return 0;
    uint8_t code = xreq::readError(a.packet, big).code;
    if (code == kBadDrawable || code == kBadWindow || code == kBadPixmap) co_return kBadDrawable;
    co_return code == kBadGC ? kBadGC : 0;
}

void Upstream::layoutOfVisual(uint32_t visual, DrawableInfo *info) const {
    copyLayout([visual](const VisualLayout &v) { return v.id == visual; }, info);
}

void Upstream::layoutOfDepth(int depth, DrawableInfo *info) const {
    copyLayout([depth](const VisualLayout &v) { return v.depth == depth; }, info);
}

void Upstream::copyLayout(const std::function<bool(const VisualLayout &)> &match,
                          DrawableInfo *info) const {
    for (const VisualLayout &v : visuals_)
        if (v.trueColor && match(v)) {
            info->redMask = v.red;
            info->greenMask = v.green;
            info->blueMask = v.blue;
            return;
        }
}

Task<std::optional<DrawableInfo>> Upstream::describe(RequestChannel &channel, uint32_t drawable) {
    const bool big = channel.bigEndian();
    // Both questions at once; the attributes of a pixmap fail, which is
    // how a pixmap is told from a window.
    PendingAnswer geometry(channel, xreq::getGeometry(big, drawable), true);
    PendingAnswer attributes(channel, xreq::getWindowAttributes(big, drawable), true);
    OwnedAnswer g = co_await geometry;
    OwnedAnswer w = co_await attributes;
    auto geo = g.kind == Answer::Reply ? xreq::readGeometry(g.packet, big) : std::nullopt;
    if (!geo) co_return std::nullopt;
    DrawableInfo info;
    info.depth = geo->depth;
    info.width = geo->width;
    info.height = geo->height;
    auto attrs = w.kind == Answer::Reply ? xreq::readWindowAttributes(w.packet, big) : std::nullopt;
    info.isWindow = attrs.has_value();
    if (attrs && attrs->inputOnly) co_return info;  // no pixels
    if (attrs)
        layoutOfVisual(attrs->visual, &info);
    else
        layoutOfDepth(info.depth, &info);
    co_return info;
}

Task<bool> Upstream::getImage(RequestChannel &channel, uint32_t drawable, int x, int y, int w,
                              int h, std::vector<uint32_t> &rgb) {
    if (!channel.open() || w <= 0 || h <= 0) co_return false;
    std::optional<DrawableInfo> info = co_await describe(channel, drawable);
    if (!info || !info->trueColor() || (info->depth != 24 && info->depth != 32)) co_return false;
    try {
        rgb.resize(static_cast<size_t>(w) * h);
    } catch (const std::bad_alloc &) {
        co_return false;
    }
    bool got = co_await readBands(channel, drawable, *info, x, y, w, h, rgb.data(), 0);
    co_return got;
}

Task<bool> Upstream::readImage(RequestChannel &channel, uint32_t drawable, const DrawableInfo &info,
                               int x, int y, int w, int h, ImageBuffer &buffer,
                               bool padUnused) {
    if (!channel.open() || w <= 0 || h <= 0 || w > buffer.width() || h > buffer.height() ||
        !info.trueColor() || (info.depth != 24 && info.depth != 32))
        co_return false;
    const bool viaSegment = buffer.shared() && &channel == this;
    bool got = co_await readBands(channel, drawable, info, x, y, w, h, buffer.pixels(),
                                  viaSegment ? buffer.shmseg_ : 0, padUnused);
    co_return got;
}

Task<bool> Upstream::readBands(RequestChannel &channel, uint32_t drawable,
                               const DrawableInfo &info, int x, int y, int w, int h,
                               uint32_t *out, uint32_t shmseg, bool padUnused) {
    const bool big = channel.bigEndian();
    const bool swap = imageBigEndian_ != (std::endian::native == std::endian::big);
    const uint8_t shmMajor = shmMajor_;
    // Rows of about 4 MiB a band, asked for one after the other: each
    // answer is read and converted in a step of its own, and the read
    // buffer never has to hold a whole picture.
    const int rows = std::max(1, int((size_t(4) << 20) / (size_t(w) * 4)));
    struct Bands {
        std::function<void(int top)> ask;  // the band from row `top` on
        std::function<void(bool)> done;
    };
    auto bands = std::make_shared<Bands>();
    std::weak_ptr<Bands> weak = bands;
    bands->ask = [weak, &channel, out, big, drawable, x, y, w, h, rows, info, swap, shmseg,
                  shmMajor, padUnused](int top) {
        const int n = std::min(rows, h - top);
        const size_t first = size_t(top) * w, pixels = size_t(n) * w;
        std::vector<uint8_t> request =
            shmseg ? xreq::shmGetImage(big, shmMajor, drawable, x, y + top, w, n, shmseg,
                                       uint32_t(first * 4))
                   : xreq::getImage(big, drawable, x, y + top, w, n);
        // Answered once: told again that its answer was lost after it
        // threw, the band counts as not read.
        auto answered = std::make_shared<bool>(false);
        channel.send(std::move(request), true,
                     [weak, band = out + first, pixels, big, info, swap, shmseg, answered,
                      next = top + n, h, padUnused](const Answer &a) {
                         auto bands = weak.lock();
                         if (!bands || *answered) return;
                         // The pixels are converted where they lie: in the
                         // segment, or in the read buffer where the reply is.
                         bool whole = a.kind == Answer::Reply;
                         if (whole && shmseg) {
                             convertPixels(reinterpret_cast<const uint8_t *>(band), pixels,
                                           info, swap, band, padUnused);
                         } else if (whole) {
                             std::span<const uint8_t> data = xreq::imageData(a.packet, big);
                             whole = data.size() >= pixels * 4;  // 32 bits a pixel
                             if (whole)
                                 convertPixels(data.data(), pixels, info, swap, band, padUnused);
                         }
                         *answered = true;
                         if (whole && next < h) {
                             try {
                                 bands->ask(next);
                                 return;
                             } catch (const std::exception &) {
                                 whole = false;
                             }
                         }
                         if (auto done = std::exchange(bands->done, {})) done(whole);
                     });
    };
    Awaited<bool> image([bands](std::function<void(bool)> done) {
        bands->done = std::move(done);
        bands->ask(0);
    });
    bool got = co_await image;
    co_return got;
}

void Upstream::watchDestroy(uint32_t window) {
    send(xreq::selectEvents(bigEndian(), window, StructureNotifyMask), false);
}

void Upstream::unwatchDestroy(uint32_t window) {
    send(xreq::selectEvents(bigEndian(), window, 0), false);
}

uint32_t Upstream::gcForDepth(int depth) {
    auto it = gcs_.find(depth);
    if (it != gcs_.end()) return it->second;
    uint32_t gc = newId();
    const bool big = bigEndian();
    if (depth == rootDepth_) {
        send(xreq::createGC(big, gc, root_), false);
    } else {
        uint32_t pixmap = newId();
        send(xreq::createPixmap(big, static_cast<uint8_t>(depth), pixmap, root_, 1, 1), false);
        send(xreq::createGC(big, gc, pixmap), false);
        send(xreq::freePixmap(big, pixmap), false);
    }
    gcs_[depth] = gc;
    return gc;
}

std::unique_ptr<ImageBuffer> Upstream::createBuffer(int width, int height, int depth) {
    if (!alive_ || width <= 0 || height <= 0) return nullptr;
    std::unique_ptr<ImageBuffer> buffer(new ImageBuffer);
    buffer->owner_ = self_;
    buffer->width_ = width;
    buffer->height_ = height;
    buffer->depth_ = depth;
    size_t bytes = static_cast<size_t>(width) * height * 4;
    if (shm_) {
        int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        void *addr = id >= 0 ? shmat(id, nullptr, 0) : reinterpret_cast<void *>(-1);
        // Marked for removal before anything else happens: the segment
        // lives while the board or the server has it attached (Linux lets
        // the server attach a segment so marked), and goes with the last
        // of them, even when the board is killed.
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
        if (addr != reinterpret_cast<void *>(-1)) {
            uint32_t seg = newId();
            std::weak_ptr<bool> usable = buffer->usable_;
            send(xreq::shmAttach(bigEndian(), shmMajor_, seg, static_cast<uint32_t>(id), false),
                 false, [this, usable](const Answer &a) {
                     if (a.kind != Answer::Error) return;
                     // The server would not attach it after all: paint
                     // through the connection from now on.
                     shm_ = false;
                     if (auto u = usable.lock()) *u = false;
                 });
            buffer->attachedAt_ = sequence_.sent();
            buffer->segment_ = addr;
            buffer->shmid_ = id;
            buffer->shmseg_ = seg;
            buffer->pixels_ = static_cast<uint32_t *>(addr);
            return buffer;
        }
    }
    buffer->memory_.resize(bytes / 4);
    buffer->pixels_ = buffer->memory_.data();
    return buffer;
}

bool ImageBuffer::attached() const {
    auto owner = owner_.lock();
    return shared() && *usable_ && owner && *owner && (*owner)->alive() &&
           (*owner)->sequence_.read() >= attachedAt_;
}

bool ImageBuffer::held() const {
    // Answers come in order: once one to a later request has been read,
    // the server is through with the put.
    auto owner = owner_.lock();
    return lastPut_ && owner && *owner && (*owner)->alive() && (*owner)->sequence_.read() < lastPut_;
}

ImageBuffer::~ImageBuffer() {
    if (!segment_) return;
    auto owner = owner_.lock();
    if (owner && *owner && (*owner)->alive()) {
        Upstream &upstream = **owner;
        upstream.send(xreq::shmDetach(upstream.bigEndian(), upstream.shmMajor_, shmseg_), false);
        // The segment is marked for removal and goes with the last mapping
        // of it.  Once the server has attached it, it keeps its own until
        // it has handled the detach; until then, the board keeps its own.
        if (upstream.sequence_.read() < attachedAt_) {
            void *segment = segment_;
            upstream.send(xreq::getInputFocus(upstream.bigEndian()), true,
                          [segment](const Answer &) { shmdt(segment); });
            return;
        }
    }
    shmdt(segment_);
}

void Upstream::putImage(RequestChannel &channel, uint32_t drawable, const DrawableInfo &info,
                        ImageBuffer &buffer, int x, int y, int w, int h, int srcY, int srcX,
                        uint32_t throughGc) {
    if (!channel.open() || w <= 0 || h <= 0 || srcY < 0 || srcY >= buffer.height() || srcX < 0 ||
        srcX >= buffer.width())
        return;
    w = std::min(w, buffer.width() - srcX);
    h = std::min(h, buffer.height() - srcY);
    uint32_t gc = throughGc ? throughGc : gcForDepth(info.depth);
    const bool big = channel.bigEndian();
    auto depth = static_cast<uint8_t>(info.depth);
    if (buffer.shared() && &channel == this) {
        putFromSegment(*this, drawable, info, buffer, x, y, w, h, srcY, srcX, {}, gc);
        buffer.lastPut_ = sequence_.sent();
        return;
    }
    // Strips that each fit in one request.
    int rowsPerRequest = std::max(
        1, static_cast<int>((maxRequestBytes_ - sizeof(xPutImageReq)) / (size_t(w) * 4)));
    for (int row = 0; row < h; row += rowsPerRequest) {
        int rows = std::min(rowsPerRequest, h - row);
        const uint32_t *from = buffer.pixels() + static_cast<size_t>(srcY + row) * buffer.stride() + srcX;
        auto request = xreq::putImage(big, drawable, gc, depth, x, y + row, w, rows, from,
                                      buffer.stride(), imageBigEndian_);
        if (&channel == this)
            sendPut(std::move(request), uint64_t(w) * rows);
        else
            channel.send(std::move(request), false);
    }
}

bool Upstream::putFromSegment(RequestChannel &channel, uint32_t drawable, const DrawableInfo &info,
                              const ImageBuffer &buffer, int x, int y, int w, int h, int srcY,
                              int srcX, RequestChannel::OnAnswer onAnswer, uint32_t throughGc) {
    if (!channel.open() || !buffer.shared() || w <= 0 || h <= 0 || srcY < 0 ||
        srcY >= buffer.height() || srcX < 0 || srcX >= buffer.width())
        return false;
    w = std::min(w, buffer.width() - srcX);
    h = std::min(h, buffer.height() - srcY);
    const uint32_t gc = throughGc ? throughGc : gcForDepth(info.depth);
    auto request = xreq::shmPutImage(channel.bigEndian(), shmMajor_, drawable, gc, buffer.width(),
                                     buffer.height(), srcX, srcY, w, h, x, y,
                                     static_cast<uint8_t>(info.depth), buffer.shmseg_, 0);
    if (&channel == this)
        sendPut(std::move(request), uint64_t(w) * h, std::move(onAnswer));
    else
        channel.send(std::move(request), false, std::move(onAnswer));
    return true;
}

}  // namespace zelboard

#include "model/Compositor.h"

#include <algorithm>
#include <cstring>

#include "model/Board.h"
#include "model/Upstream.h"
#include "model/XRequests.h"

namespace zelboard {
namespace {

// Core opcodes looked at.
enum : uint8_t {
    kCreateGC = 55,
    kChangeGC = 56,
    kCopyGC = 57,
    kSetDashes = 58,
    kSetClipRectangles = 59,
    kFreeGC = 60,
    kCopyArea = 62,
    kCopyPlane = 63,
    kPolyPoint = 64,
    kPolyLine = 65,
    kPolySegment = 66,
    kPolyRectangle = 67,
    kPolyArc = 68,
    kFillPoly = 69,
    kPolyFillRectangle = 70,
    kPolyFillArc = 71,
    kPolyText8 = 74,
    kPolyText16 = 75,
    kImageText8 = 76,
    kImageText16 = 77,
};

// GC value bits (their order is the order of the values on the wire).
enum : uint32_t {
    kFunction = 1u << 0,
    kPlaneMask = 1u << 1,
    kForeground = 1u << 2,
    kBackground = 1u << 3,
    kFillStyle = 1u << 8,
    kTile = 1u << 10,
    kFont = 1u << 14,
    kGraphicsExposures = 1u << 16,
    kClipXOrigin = 1u << 17,
    kClipYOrigin = 1u << 18,
    kClipMask = 1u << 19,
    kDashOffset = 1u << 20,
    kDashList = 1u << 21,
};
constexpr int kFunctionBit = 0, kPlaneMaskBit = 1, kFillStyleBit = 8, kFontBit = 14;
constexpr int kClipXBit = 17, kClipYBit = 18, kClipMaskBit = 19;
constexpr uint32_t kGXcopy = 3, kGXor = 7, kGXnoop = 5;
constexpr uint32_t kFillSolid = 0, kFillStippled = 2;
constexpr int kMaxSide = 4096;

// Values a mask's copy of a client's GC never takes from it: the colours
// are the mask bit, and a tile (of the window's depth) cannot go on a
// bitmap: a tiled fill covers its whole shape, as a solid one does.
constexpr uint32_t kNotCopied = kForeground | kBackground | kTile;

using Bytes = std::vector<uint8_t>;

// CreateGC (with `drawable`) or ChangeGC of the values in `mask`.
Bytes gcRequest(bool big, uint8_t opcode, uint32_t gc, uint32_t drawable, uint32_t mask,
                const std::array<uint32_t, 23> &values) {
    const size_t head = opcode == kCreateGC ? 16 : 12;
    size_t count = static_cast<size_t>(__builtin_popcount(mask));
    wire::Writer w(head + 4 * count, big);
    w.u8(0, opcode);
    w.u16(2, static_cast<uint16_t>((head + 4 * count) / 4));
    w.u32(4, gc);
    size_t at = 8;
    if (opcode == kCreateGC) {
        w.u32(8, drawable);
        at = 12;
    }
    w.u32(at, mask);
    at += 4;
    for (int bit = 0; bit < 23; ++bit)
        if (mask & (1u << bit)) {
            w.u32(at, values[static_cast<size_t>(bit)]);
            at += 4;
        }
    return w.take();
}

Bytes changeOne(bool big, uint32_t gc, int bit, uint32_t value) {
    std::array<uint32_t, 23> values{};
    values[static_cast<size_t>(bit)] = value;
    return gcRequest(big, kChangeGC, gc, 0, 1u << bit, values);
}

Bytes fillRectangle(bool big, uint32_t drawable, uint32_t gc, int x, int y, int w, int h) {
    wire::Writer p(20, big);
    p.u8(0, kPolyFillRectangle);
    p.u16(2, 5);
    p.u32(4, drawable);
    p.u32(8, gc);
    p.u16(12, static_cast<uint16_t>(x));
    p.u16(14, static_cast<uint16_t>(y));
    p.u16(16, static_cast<uint16_t>(w));
    p.u16(18, static_cast<uint16_t>(h));
    return p.take();
}

Bytes copyArea(bool big, uint32_t from, uint32_t to, uint32_t gc, int w, int h) {
    wire::Writer p(28, big);
    p.u8(0, kCopyArea);
    p.u16(2, 7);
    p.u32(4, from);
    p.u32(8, to);
    p.u32(12, gc);
    p.u16(24, static_cast<uint16_t>(w));
    p.u16(26, static_cast<uint16_t>(h));
    return p.take();
}

// A request with a header, a GC and the bytes kept from a client's.
Bytes withGcAndTail(bool big, uint8_t opcode, uint8_t data, uint32_t gc,
                    const std::vector<uint8_t> &tail) {
    size_t size = 8 + (tail.size() + 3) / 4 * 4;
    wire::Writer p(size, big);
    p.u8(0, opcode);
    p.u8(1, data);
    p.u16(2, static_cast<uint16_t>(size / 4));
    p.u32(4, gc);
    p.bytes(8, tail.data(), tail.size());
    return p.take();
}

bool isDrawing(uint8_t major) {
    return major == kCopyArea || major == kCopyPlane || (major >= kPolyPoint && major <= kPolyFillArc) ||
           (major >= kPolyText8 && major <= kImageText16);
}

}  // namespace

Compositor::Compositor(Board &board, Upstream &upstream) : board_(board), upstream_(upstream) {}

Compositor::~Compositor() {
    // Nobody is left waiting at a drawing.
    for (auto &[id, c] : composites_) releaseWaiting(c);
}

std::vector<uint8_t> Compositor::observedRequests() {
    return {kCreateGC,    kChangeGC,     kCopyGC,         kSetDashes,     kSetClipRectangles,
            kFreeGC,      kCopyArea,     kCopyPlane,      kPolyPoint,     kPolyLine,
            kPolySegment, kPolyRectangle, kPolyArc,       kFillPoly,      kPolyFillRectangle,
            kPolyFillArc, kPolyText8,    kPolyText16,     kImageText8,    kImageText16};
}

void Compositor::trackValues(TrackedGC &gc, const wire::Reader &in, size_t at, uint32_t mask) {
    mask &= (1u << kGCValues) - 1;
    for (int bit = 0; bit < kGCValues; ++bit) {
        if (!(mask & (1u << bit))) continue;
        gc.values[static_cast<size_t>(bit)] = in.u32(at);
        at += 4;
    }
    gc.set |= mask;
    gc.dirty |= mask;
    if (mask & kClipMask) gc.clipRectsSet = false;  // a mask or None replaces rectangles
    if (mask & kDashList) gc.dashListSet = false;   // one length replaces a list
}

void Compositor::trackRequest(const Request &r) {
    wire::Reader in(r.bytes, r.client.bigEndian);
    switch (r.major) {
    case kCreateGC: {
        // The server refuses (BadIDChoice) an identifier outside the
        // client's own range, which may name another client's GC: its
        // record stays as it is.
        const uint32_t id = in.u32(4);
        if ((id & ~r.client.resourceMask) != r.client.resourceBase) break;
        TrackedGC &gc = gcs_[id];
        if (gc.copy && upstream_.alive())  // an identifier used again
            upstream_.send(xreq::freeGC(upstream_.bigEndian(), gc.copy), false);
        gc = TrackedGC{};
        gc.client = r.client.id;
        trackValues(gc, in, 16, in.u32(12));
        break;
    }
    case kChangeGC: {
        auto it = gcs_.find(in.u32(4));
        if (it != gcs_.end()) trackValues(it->second, in, 12, in.u32(8));
        break;
    }
    case kCopyGC: {
        auto from = gcs_.find(in.u32(4)), to = gcs_.find(in.u32(8));
        if (from == gcs_.end() || to == gcs_.end()) break;
        uint32_t mask = in.u32(12) & ((1u << kGCValues) - 1);
        TrackedGC &d = to->second;
        const TrackedGC &s = from->second;
        for (int bit = 0; bit < kGCValues; ++bit)
            if (mask & (1u << bit)) d.values[static_cast<size_t>(bit)] = s.values[static_cast<size_t>(bit)];
        d.set = (d.set & ~mask) | (s.set & mask);
        d.dirty |= mask;
        if (mask & kClipMask) {
            d.clipRectsSet = s.clipRectsSet;
            d.clipRects = s.clipRects;
            d.clipOrdering = s.clipOrdering;
            d.clipRectsDirty = true;
        }
        if (mask & kDashList) {
            d.dashListSet = s.dashListSet;
            d.dashList = s.dashList;
            d.dashListDirty = true;
        }
        break;
    }
    case kSetDashes: {
        auto it = gcs_.find(in.u32(4));
        if (it == gcs_.end()) break;
        size_t n = in.u16(10);
        if (!in.has(12, n)) break;
        auto tail = in.tail(8);
        it->second.dashList.assign(tail.begin(), tail.begin() + static_cast<long>(4 + n));
        it->second.dashListSet = it->second.dashListDirty = true;
        break;
    }
    case kSetClipRectangles: {
        auto it = gcs_.find(in.u32(4));
        if (it == gcs_.end()) break;
        TrackedGC &gc = it->second;
        auto tail = in.tail(8);
        gc.clipRects.assign(tail.begin(), tail.end());
        gc.clipOrdering = r.minor;
        gc.clipRectsSet = gc.clipRectsDirty = true;
        gc.values[kClipXBit] = static_cast<uint32_t>(in.i16(8));
        gc.values[kClipYBit] = static_cast<uint32_t>(in.i16(10));
        gc.set |= kClipXOrigin | kClipYOrigin;
        break;
    }
    case kFreeGC: {
        auto it = gcs_.find(in.u32(4));
        if (it == gcs_.end()) break;
        if (it->second.copy) upstream_.send(xreq::freeGC(upstream_.bigEndian(), it->second.copy), false);
        gcs_.erase(it);
        break;
    }
    case kPolyText8:
    case kPolyText16: {
        // A font shift inside the items changes the GC's font.
        auto it = gcs_.find(in.u32(8));
        if (it == gcs_.end()) break;
        const size_t charSize = r.major == kPolyText16 ? 2 : 1;
        for (size_t at = 16; at < in.size();) {
            uint8_t length = in.u8(at);
            if (length == 255) {
                if (!in.has(at + 1, 4)) break;
                wire::Reader msbFirst(in.tail(at + 1), true);  // font bytes go most significant first
                it->second.values[kFontBit] = msbFirst.u32(0);
                it->second.set |= kFont;
                it->second.dirty |= kFont;
                at += 5;
            } else {
                if (length == 0 && at + 2 > in.size()) break;
                at += 2 + length * charSize;
            }
        }
        break;
    }
    default: break;
    }
}

ExtensionHandler::Hold Compositor::observe(const Request &r) {
    trackRequest(r);
    if (!isDrawing(r.major)) return {};
    wire::Reader in(r.bytes, r.client.bigEndian);
    const bool copy = r.major == kCopyArea || r.major == kCopyPlane;
    return draw(r, in.u32(copy ? 8 : 4), in.u32(copy ? 12 : 8));
}

void Compositor::tagged(uint32_t client, uint32_t gc, int32_t tag) {
    if (!gc) return;
    TrackedGC &g = gcs_[gc];
    if (!g.client) g.client = client;
    g.tag = tag;
}

void Compositor::selected(uint32_t client, uint32_t gc, const ChannelSelection &selection) {
    if (!gc) return;
    TrackedGC &g = gcs_[gc];
    if (!g.client) g.client = client;
    g.input = selection;
    g.input.made = true;
}

uint32_t Compositor::bitmap() {
    if (bitmap_) return bitmap_;
    const bool big = upstream_.bigEndian();
    bitmap_ = upstream_.newId();
    upstream_.send(xreq::createPixmap(big, 1, bitmap_, upstream_.rootWindow(), 1, 1), false);
    fillGc_ = upstream_.newId();
    upstream_.send(xreq::createGC(big, fillGc_, bitmap_), false);
    return bitmap_;
}

void Compositor::fill(uint32_t mask, int x, int y, int w, int h, bool value) {
    const bool big = upstream_.bigEndian();
    bitmap();
    upstream_.send(changeOne(big, fillGc_, 2, value ? 1 : 0), false);
    upstream_.send(fillRectangle(big, mask, fillGc_, x, y, w, h), false);
}

Compositor::Layer Compositor::makeLayer(const Composite &c, const ChannelSelection &input,
                                        bool shown, const DrawableState &window) {
    const bool big = upstream_.bigEndian();
    Layer layer;
    layer.input = input;
    layer.mask = upstream_.newId();
    upstream_.send(xreq::createPixmap(big, 1, layer.mask, upstream_.rootWindow(), c.width, c.height),
                   false);
    fill(layer.mask, 0, 0, c.width, c.height, shown);
    layer.clipGc = upstream_.newId();
    std::array<uint32_t, 23> values{};
    values[kClipMaskBit] = layer.mask;
    upstream_.send(gcRequest(big, kCreateGC, layer.clipGc, window.id, kGraphicsExposures | kClipMask,
                             values),
                   false);
    if (!shown) {
        layer.state = std::make_unique<DrawableState>();
        layer.state->id = upstream_.newId();  // the key of its pictures in the painter
        layer.state->putDrawable = window.id;
        layer.state->putGc = layer.clipGc;
        layer.state->client = window.client;
    }
    return layer;
}

void Compositor::freeLayer(Layer &layer) {
    const bool big = upstream_.bigEndian();
    if (layer.clipGc) upstream_.send(xreq::freeGC(big, layer.clipGc), false);
    if (layer.mask) upstream_.send(xreq::freePixmap(big, layer.mask), false);
    if (layer.state) board_.forgetPainted(layer.state->id);
    layer = Layer{};
}

Compositor::Composite &Compositor::compose(DrawableState &window) {
    auto it = composites_.find(window.id);
    if (it != composites_.end()) return it->second;
    Composite &c = composites_[window.id];
    c.window = window.id;
    c.width = std::clamp(window.info.width, 1, kMaxSide);
    c.height = std::clamp(window.info.height, 1, kMaxSide);
    c.layers.push_back(makeLayer(c, window.input, true, window));
    return c;
}

Compositor::Layer &Compositor::layerFor(Composite &c, const ChannelSelection &input) {
    for (Layer &layer : c.layers)
        if (layer.input.channel == input.channel) return layer;
    DrawableState *window = board_.stateOf(c.window);
    c.layers.push_back(makeLayer(c, input, false, *window));
    return c.layers.back();
}

bool Compositor::syncCopy(TrackedGC &gc) {
    const bool big = upstream_.bigEndian();
    std::array<uint32_t, 23> values = gc.values;
    values[kFunctionBit] = kGXcopy;
    values[kPlaneMaskBit] = ~0u;
    values[kFillStyleBit] = gc.values[kFillStyleBit] == kFillStippled ? kFillStippled : kFillSolid;
    values[16] = 0;  // no exposure events for the board
    if (!gc.copy) {
        gc.copy = upstream_.newId();
        uint32_t mask = (gc.set & ~kNotCopied) | kGraphicsExposures;
        upstream_.send(gcRequest(big, kCreateGC, gc.copy, bitmap(), mask, values), false);
        gc.clipRectsDirty = gc.clipRectsSet;
        gc.dashListDirty = gc.dashListSet;
    } else if (uint32_t mask = gc.dirty & ~kNotCopied & ~kGraphicsExposures) {
        upstream_.send(gcRequest(big, kChangeGC, gc.copy, 0, mask, values), false);
    }
    if (gc.clipRectsDirty && gc.clipRectsSet)
        upstream_.send(withGcAndTail(big, kSetClipRectangles, gc.clipOrdering, gc.copy, gc.clipRects),
                       false);
    if (gc.dashListDirty && gc.dashListSet)
        upstream_.send(withGcAndTail(big, kSetDashes, 0, gc.copy, gc.dashList), false);
    gc.dirty = 0;
    gc.clipRectsDirty = gc.dashListDirty = false;
    return true;
}

ExtensionHandler::Hold Compositor::draw(const Request &r, uint32_t drawable, uint32_t gcId) {
    auto found = gcs_.find(gcId);
    if (found == gcs_.end()) return {};
    TrackedGC &gc = found->second;
    if (gc.tag != kTagGraphics && gc.tag != kTagVideo) return {};
    DrawableState *window = board_.stateOf(drawable);
    if (!window || !window->live || !window->described || !window->info.isWindow) return {};
    // The drawing is replayed as it came; a client of the other byte order
    // is not composed.
    if (r.client.bigEndian != upstream_.bigEndian() || !upstream_.alive()) return {};
    uint32_t function = gc.set & kFunction ? gc.values[kFunctionBit] : kGXcopy;
    uint32_t planes = gc.set & kPlaneMask ? gc.values[kPlaneMaskBit] : ~0u;
    if (function == kGXnoop || planes == 0) return {};  // nothing reaches the window

    const bool big = upstream_.bigEndian();
    Bytes replay;
    wire::Reader in(r.bytes, r.client.bigEndian);
    if (r.major == kCopyArea || r.major == kCopyPlane) {
        // The destination rectangle is drawn, whatever the source held.
        replay = fillRectangle(big, 0, 0, in.i16(20), in.i16(22), in.u16(24), in.u16(26));
    } else {
        if (r.bytes.size() / 4 > 0xffff) return {};
        replay.assign(r.bytes.begin(), r.bytes.end());
        wire::Writer lengthOnly(4, big);
        lengthOnly.u16(2, static_cast<uint16_t>(replay.size() / 4));
        Bytes head = lengthOnly.take();
        replay[2] = head[2];
        replay[3] = head[3];
    }

    Composite &c = compose(*window);
    size_t target = c.layers.size();  // none: graphics
    if (gc.tag == kTagVideo) {
        Layer &layer = layerFor(c, gc.input.made ? gc.input : window->input);
        target = static_cast<size_t>(&layer - c.layers.data());
    }
    syncCopy(gc);
    for (size_t i = 0; i < c.layers.size(); ++i) {
        Layer &layer = c.layers[i];
        uint32_t bit = i == target ? 1 : 0;
        std::array<uint32_t, 23> colours{};
        colours[2] = colours[3] = bit;
        upstream_.send(gcRequest(big, kChangeGC, gc.copy, 0, kForeground | kBackground, colours),
                       false);
        wire::Writer ids(12, big);
        ids.u32(4, layer.mask);
        ids.u32(8, gc.copy);
        Bytes idBytes = ids.take();
        std::copy(idBytes.begin() + 4, idBytes.end(), replay.begin() + 4);
        upstream_.send(replay, false);
        // The server takes a clip mask's shape when it is set: set it again.
        upstream_.send(changeOne(big, layer.clipGc, kClipMaskBit, layer.mask), false);
    }
    repaintAll(c);

    // Frames already on their way were clipped to the old masks: graphics
    // wait until they are through, so that none paints over them.  Not
    // while the client grabs the server: the board's frames wait for it.
    if (gc.tag != kTagGraphics || window->framesInFlight == 0 ||
        board_.services().grabbingClientChannel(r.client.id))
        return {};
    uint32_t id = c.window;
    return [this, id](ExtensionHandler::Release release) {
        auto it = composites_.find(id);
        if (it == composites_.end()) {
            release();
            return;
        }
        it->second.waiting.push_back(std::move(release));
    };
}

void Compositor::repaintAll(Composite &c) {
    if (DrawableState *window = board_.stateOf(c.window)) window->paintedLayout.clear();
    for (Layer &layer : c.layers)
        if (layer.state) layer.state->paintedLayout.clear();
}

std::vector<DrawableState *> Compositor::layersOf(DrawableState &window) {
    auto it = composites_.find(window.id);
    if (it == composites_.end()) {
        window.putGc = 0;
        return {};
    }
    Composite &c = it->second;
    window.putGc = c.layers.front().clipGc;
    std::vector<DrawableState *> others;
    for (Layer &layer : c.layers) {
        if (!layer.state) continue;
        DrawableState &s = *layer.state;
        s.described = window.described;
        s.info = window.info;
        s.mode = window.mode;
        s.source = window.source;
        s.destination = window.destination;
        s.paintable = window.paintable;
        s.xdir = window.xdir;
        s.ydir = window.ydir;
        s.zoomed = window.zoomed;
        s.zoom = window.zoom;
        s.panX = window.panX;
        s.panY = window.panY;
        s.input = layer.input;
        others.push_back(&s);
    }
    return others;
}

void Compositor::releaseWaiting(Composite &c) {
    std::vector<ExtensionHandler::Release> waiting;
    waiting.swap(c.waiting);
    for (auto &release : waiting) release();
}

void Compositor::landed(uint32_t window) {
    auto it = composites_.find(window);
    if (it != composites_.end()) releaseWaiting(it->second);
}

void Compositor::videoStopped(uint32_t window) { landed(window); }

void Compositor::videoStarted(DrawableState &window) {
    auto it = composites_.find(window.id);
    if (it == composites_.end()) return;
    Composite &c = it->second;
    auto other = std::find_if(c.layers.begin() + 1, c.layers.end(), [&](const Layer &layer) {
        return layer.input.channel == window.input.channel;
    });
    if (other != c.layers.end()) {
        // That input's layer becomes the window's own, taking in what
        // showed the window's former input.
        const bool big = upstream_.bigEndian();
        bitmap();
        upstream_.send(changeOne(big, fillGc_, kFunctionBit, kGXor), false);
        upstream_.send(copyArea(big, c.layers.front().mask, other->mask, fillGc_, c.width, c.height),
                       false);
        upstream_.send(changeOne(big, fillGc_, kFunctionBit, kGXcopy), false);
        upstream_.send(changeOne(big, other->clipGc, kClipMaskBit, other->mask), false);
        board_.forgetPainted(other->state->id);
        other->state.reset();
        freeLayer(c.layers.front());
        std::iter_swap(c.layers.begin(), other);
        c.layers.erase(other);
    }
    c.layers.front().input = window.input;
    repaintAll(c);
}

void Compositor::resized(uint32_t window, int width, int height) {
    auto it = composites_.find(window);
    if (it == composites_.end()) return;
    Composite &c = it->second;
    int w = std::clamp(std::max(width, c.width), 1, kMaxSide);
    int h = std::clamp(std::max(height, c.height), 1, kMaxSide);
    if (w == c.width && h == c.height) return;
    const bool big = upstream_.bigEndian();
    for (size_t i = 0; i < c.layers.size(); ++i) {
        Layer &layer = c.layers[i];
        uint32_t grown = upstream_.newId();
        upstream_.send(xreq::createPixmap(big, 1, grown, upstream_.rootWindow(), w, h), false);
        // The new part shows the window's own input, as all of it did at first.
        fill(grown, 0, 0, w, h, i == 0);
        upstream_.send(copyArea(big, layer.mask, grown, fillGc_, c.width, c.height), false);
        upstream_.send(xreq::freePixmap(big, layer.mask), false);
        layer.mask = grown;
        upstream_.send(changeOne(big, layer.clipGc, kClipMaskBit, layer.mask), false);
    }
    c.width = w;
    c.height = h;
    repaintAll(c);
}

void Compositor::forgetWindow(uint32_t window) {
    auto it = composites_.find(window);
    if (it == composites_.end()) return;
    Composite c = std::move(it->second);
    composites_.erase(it);
    releaseWaiting(c);
    if (!upstream_.alive()) return;
    for (Layer &layer : c.layers) freeLayer(layer);
}

void Compositor::clientGone(uint32_t client) {
    for (auto it = gcs_.begin(); it != gcs_.end();) {
        if (it->second.client != client) {
            ++it;
            continue;
        }
        if (it->second.copy && upstream_.alive())
            upstream_.send(xreq::freeGC(upstream_.bigEndian(), it->second.copy), false);
        it = gcs_.erase(it);
    }
}

std::vector<int> Compositor::layerChannels(uint32_t window) const {
    std::vector<int> channels;
    auto it = composites_.find(window);
    if (it != composites_.end())
        for (const Layer &layer : it->second.layers) channels.push_back(layer.input.channel);
    return channels;
}

}  // namespace zelboard

/*
 * Turns what clients do through tagged GCs into one-bit masks on the server, so that the video of
 * each input lands on its own pixels of a window. Calls such as changeGC and setDashes just record
 * values in gcs_; drawn() uses them: it composes the window at first need, picks the layer the
 * drawing shows, brings the board's copy of the GC up to date and replays the drawing onto each
 * mask. layersOf() then hands the layers over for painting, and landed() lets go the drawings held
 * until older frames were through. In composites_, a window's first layer is its own input and has
 * no DrawableState of its own, while the layers after it have one.
 */
#include "model/Compositor.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <algorithm>
#include <bit>

#include "model/Board.h"
#include "xconn/Upstream.h"
#include "xconn/XRequests.h"

namespace zelboard {
namespace {

// GC values, in the order of their mask bits (the order on the wire).
static_assert(kGCValueCount == GCLastBit + 1);
constexpr uint32_t kAllValues = (1u << kGCValueCount) - 1;
// The index of a mask bit in a values array: GCForeground is 1 << 2, so its value sits at index 2.
constexpr size_t bitOf(uint32_t mask) { return static_cast<size_t>(std::countr_zero(mask)); }
constexpr size_t kFunctionBit = bitOf(GCFunction), kPlaneMaskBit = bitOf(GCPlaneMask);
constexpr size_t kForegroundBit = bitOf(GCForeground), kBackgroundBit = bitOf(GCBackground);
constexpr size_t kFillStyleBit = bitOf(GCFillStyle);
constexpr size_t kExposuresBit = bitOf(GCGraphicsExposures);
constexpr size_t kClipXBit = bitOf(GCClipXOrigin), kClipYBit = bitOf(GCClipYOrigin);
constexpr size_t kClipMaskBit = bitOf(GCClipMask);
constexpr int kMaxSide = 4096;

// Values a mask's copy of a client's GC never takes from it: the colours
// are the mask bit, and a tile (of the window's depth) cannot go on a
// bitmap: a tiled fill covers its whole shape, as a solid one does.
constexpr uint32_t kNotCopied = GCForeground | GCBackground | GCTile;

using Bytes = std::vector<uint8_t>;

// The request names a single value, so everything else in the GC stays as it was.
Bytes changeOne(bool big, uint32_t gc, size_t bit, uint32_t value) {
    std::array<uint32_t, kGCValueCount> values{};
    values[bit] = value;
    return xreq::gcValues(big, X_ChangeGC, gc, 0, 1u << bit, values);
}

}  // namespace

Compositor::Compositor(Board &board, Upstream &upstream) : board_(board), upstream_(upstream) {}

Compositor::~Compositor() {
    // Nobody is left waiting at a drawing.
    for (auto &[id, c] : composites_) releaseWaiting(c);
}

// Bits past the known values are cut off first, since each bit left is used as an index into the
// array. The dirty bits pile up until syncCopy() sends them, so several changes between two
// drawings cost one request.
void Compositor::trackValues(TrackedGC &gc, const GCValues &given) {
    const uint32_t mask = given.mask & kAllValues;
    for (size_t bit = 0; bit < kGCValueCount; ++bit)
        if (mask & (1u << bit)) gc.values[bit] = given.values[bit];
    gc.set |= mask;
    gc.dirty |= mask;
    if (mask & GCClipMask) gc.clipRectsSet = false;  // a mask or None replaces rectangles
    if (mask & GCDashList) gc.dashListSet = false;   // one length replaces a list
}

// The entry starts afresh, tag and selected input included, so nothing of an earlier GC with this
// identifier carries over. Its copy is freed first, as the reset loses the copy's identifier.
void Compositor::createGC(uint32_t client, uint32_t id, const GCValues &values) {
    TrackedGC &gc = gcs_[id];
    if (gc.copy && upstream_.alive())  // an identifier used again
        upstream_.send(xreq::freeGC(upstream_.bigEndian(), gc.copy), false);
    gc = TrackedGC{};
    gc.client = client;
    trackValues(gc, values);
}

void Compositor::changeGC(uint32_t id, const GCValues &values) {
    auto it = gcs_.find(id);
    if (it != gcs_.end()) trackValues(it->second, values);
}

void Compositor::copyGC(uint32_t fromId, uint32_t toId, uint32_t mask) {
    auto from = gcs_.find(fromId), to = gcs_.find(toId);
    if (from == gcs_.end() || to == gcs_.end()) return;
    mask &= kAllValues;
    TrackedGC &d = to->second;
    const TrackedGC &s = from->second;
    for (size_t bit = 0; bit < kGCValueCount; ++bit)
        if (mask & (1u << bit)) d.values[bit] = s.values[bit];
    // Within the mask the destination takes over what was set and what was not. With d.set 0110,
    // s.set 0001 and mask 0011 the result is 0100 | 0001 = 0101.
    d.set = (d.set & ~mask) | (s.set & mask);
    // Values the source never set count as changed too, because the destination may have held
    // others before.
    d.dirty |= mask;
    if (mask & GCClipMask) {
        d.clipRectsSet = s.clipRectsSet;
        d.clipRects = s.clipRects;
        d.clipOrdering = s.clipOrdering;
        // Marked even when the source has no rectangles: syncCopy() sends them just when they are
        // also set, and otherwise the clip mask value does the work.
        d.clipRectsDirty = true;
    }
    if (mask & GCDashList) {
        d.dashListSet = s.dashListSet;
        d.dashList = s.dashList;
        d.dashListDirty = true;
    }
}

void Compositor::setDashes(uint32_t id, std::span<const uint8_t> dashes) {
    auto it = gcs_.find(id);
    if (it == gcs_.end()) return;
    it->second.dashList.assign(dashes.begin(), dashes.end());
    it->second.dashListSet = it->second.dashListDirty = true;
}

void Compositor::setClipRectangles(uint32_t id, uint8_t ordering, int16_t x, int16_t y,
                                   std::span<const uint8_t> rectangles) {
    auto it = gcs_.find(id);
    if (it == gcs_.end()) return;
    TrackedGC &gc = it->second;
    gc.clipRects.assign(rectangles.begin(), rectangles.end());
    gc.clipOrdering = ordering;
    gc.clipRectsSet = gc.clipRectsDirty = true;
    // The cast keeps the sign in 32 bits: -5 becomes 0xFFFFFFFB. The origin is marked as set, for
    // a copy made later, but not as dirty, since the recorded list starts with the origin and
    // brings it to an existing copy.
    gc.values[kClipXBit] = static_cast<uint32_t>(x);
    gc.values[kClipYBit] = static_cast<uint32_t>(y);
    gc.set |= GCClipXOrigin | GCClipYOrigin;
}

void Compositor::freeGC(uint32_t id) {
    auto it = gcs_.find(id);
    if (it == gcs_.end()) return;
    if (it->second.copy) upstream_.send(xreq::freeGC(upstream_.bigEndian(), it->second.copy), false);
    gcs_.erase(it);
}

// A GC not tracked yet gets an entry here, owned by the client that tagged it; an owner already
// known is kept. GC 0 is ignored.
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
    // Set here whatever the caller passed, because drawn() falls back to the window's own input
    // while it is false.
    g.input.made = true;
}

// Makes the bitmap and the filling GC together on the first call, the bitmap first because the GC
// is created on it. Code that uses fillGc_ must have called this before. A GC works on any
// drawable of the same root and depth, so one made on this 1x1 bitmap serves masks of every size.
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
    upstream_.send(changeOne(big, fillGc_, kForegroundBit, value ? 1 : 0), false);
    upstream_.send(xreq::fillRectangle(big, mask, fillGc_, x, y, w, h), false);
}

// The mask starts all 1 for the window's own input and all 0 for another one, which gains pixels
// as drawings are replayed. The clip GC is made on the window, as frames are put there and it
// needs the window's depth.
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
    std::array<uint32_t, kGCValueCount> values{};
    values[kClipMaskBit] = layer.mask;
    upstream_.send(xreq::gcValues(big, X_CreateGC, layer.clipGc, window.id,
                                  GCGraphicsExposures | GCClipMask, values),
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

// Identifiers of 0 are skipped and the layer is left empty, so freeing it again does nothing.
void Compositor::freeLayer(Layer &layer) {
    const bool big = upstream_.bigEndian();
    if (layer.clipGc) upstream_.send(xreq::freeGC(big, layer.clipGc), false);
    if (layer.mask) upstream_.send(xreq::freePixmap(big, layer.mask), false);
    if (layer.state) board_.forgetPainted(layer.state->id);
    layer = Layer{};
}

// The size must be set before makeLayer(), which reads it for the mask. It is at least 1 because
// the server refuses a pixmap with a side of 0.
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

// Inputs are told apart by channel alone, so a selection with another format shares the layer.
// Adding a layer may move the vector's elements: references to layers taken before this call are
// no longer valid after it.
Compositor::Layer &Compositor::layerFor(Composite &c, const ChannelSelection &input) {
    for (Layer &layer : c.layers)
        if (layer.input.channel == input.channel) return layer;
    DrawableState *window = board_.stateOf(c.window);
    c.layers.push_back(makeLayer(c, input, false, *window));
    return c.layers.back();
}

bool Compositor::syncCopy(TrackedGC &gc) {
    const bool big = upstream_.bigEndian();
    std::array<uint32_t, kGCValueCount> values = gc.values;
    // The copy must write plain bits whatever the client's GC does: an XOR function or a partial
    // plane mask would leave mask bits that depend on what was there. Stippled fills stay
    // stippled, as they leave gaps; tiled and opaque stippled ones touch their whole shape and
    // become solid.
    values[kFunctionBit] = GXcopy;
    values[kPlaneMaskBit] = ~0u;
    values[kFillStyleBit] = gc.values[kFillStyleBit] == FillStippled ? FillStippled : FillSolid;
    values[kExposuresBit] = 0;  // no exposure events for the board
    if (!gc.copy) {
        gc.copy = upstream_.newId();
        // Exposures are named even if the client never set them, because a new GC has them on.
        uint32_t mask = (gc.set & ~kNotCopied) | GCGraphicsExposures;
        upstream_.send(xreq::gcValues(big, X_CreateGC, gc.copy, bitmap(), mask, values), false);
        // A new copy has neither list, so each one that is set must be sent, changed lately or
        // not.
        gc.clipRectsDirty = gc.clipRectsSet;
        gc.dashListDirty = gc.dashListSet;
    } else if (uint32_t mask = gc.dirty & ~kNotCopied & ~GCGraphicsExposures) {
        upstream_.send(xreq::gcValues(big, X_ChangeGC, gc.copy, 0, mask, values), false);
    }
    // Sent after the values: if a client gave a clip mask and then rectangles, both are pending,
    // and the rectangles must come last to win.
    if (gc.clipRectsDirty && gc.clipRectsSet)
        upstream_.send(
            xreq::gcWithList(big, X_SetClipRectangles, gc.clipOrdering, gc.copy, gc.clipRects), false);
    if (gc.dashListDirty && gc.dashListSet)
        upstream_.send(xreq::gcWithList(big, X_SetDashes, 0, gc.copy, gc.dashList), false);
    gc.dirty = 0;
    gc.clipRectsDirty = gc.dashListDirty = false;
    return true;
}

// Gives an empty hold for drawings that change no mask or need no wait. The checks come before
// compose(), so a drawing that is turned away creates nothing on the server.
ExtensionHandler::Hold Compositor::drawn(const Drawing &drawing) {
    auto found = gcs_.find(drawing.gc);
    if (found == gcs_.end()) return {};
    TrackedGC &gc = found->second;
    if (gc.tag != kTagGraphics && gc.tag != kTagVideo) return {};
    DrawableState *window = board_.stateOf(drawing.drawable);
    if (!window || !window->live || !window->described || !window->info.isWindow) return {};
    // The drawing is replayed as it came; a client of the other byte order
    // is not composed.
    if (drawing.bigEndian != upstream_.bigEndian() || !upstream_.alive()) return {};
    // Values the client never gave count as the defaults of a new GC: copy, on all planes.
    uint32_t function = gc.set & GCFunction ? gc.values[kFunctionBit] : GXcopy;
    uint32_t planes = gc.set & GCPlaneMask ? gc.values[kPlaneMaskBit] : ~0u;
    if (function == GXnoop || planes == 0) return {};  // nothing reaches the window
    if (!drawing.replayable) return {};

    const bool big = upstream_.bigEndian();
    Composite &c = compose(*window);
    size_t target = c.layers.size();  // none: graphics
    if (gc.tag == kTagVideo) {
        Layer &layer = layerFor(c, gc.input.made ? gc.input : window->input);
        // Kept as an index to compare in the loop. For graphics the target is the number of
        // layers, which no index reaches, so every mask gets 0 there.
        target = static_cast<size_t>(&layer - c.layers.data());
    }
    syncCopy(gc);
    for (size_t i = 0; i < c.layers.size(); ++i) {
        Layer &layer = c.layers[i];
        uint32_t bit = i == target ? 1 : 0;
        std::array<uint32_t, kGCValueCount> colours{};
        // Foreground and background get the same bit, so text drawn with its background marks the
        // whole box and not just the glyphs.
        colours[kForegroundBit] = colours[kBackgroundBit] = bit;
        upstream_.send(xreq::gcValues(big, X_ChangeGC, gc.copy, 0, GCForeground | GCBackground, colours),
                       false);
        upstream_.send(drawing.onto(layer.mask, gc.copy), false);
        // The server takes a clip mask's shape when it is set: set it again.
        upstream_.send(changeOne(big, layer.clipGc, kClipMaskBit, layer.mask), false);
    }
    repaintAll(c);

    // Frames already on their way were clipped to the old masks: graphics
    // wait until they are through, so that none paints over them.  Not
    // while the client grabs the server: the board's frames wait for it.
    if (gc.tag != kTagGraphics || window->framesInFlight == 0 ||
        board_.services().grabbingClientChannel(drawing.client))
        return {};
    // The window is remembered by identifier, since its composite may be gone when the hold
    // starts; the drawing is then released at once.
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

// An empty layout no longer matches the one to paint, so the next frame is painted whole and not
// just in its changed lines.
void Compositor::repaintAll(Composite &c) {
    if (DrawableState *window = board_.stateOf(c.window)) window->paintedLayout.clear();
    for (Layer &layer : c.layers)
        if (layer.state) layer.state->paintedLayout.clear();
}

// The pointers stay good when more layers are added, as each state is allocated on its own, but
// not once its layer is freed. Everything about the picture's place follows the window; the input
// is the layer's.
std::vector<DrawableState *> Compositor::layersOf(DrawableState &window) {
    auto it = composites_.find(window.id);
    if (it == composites_.end()) {
        // Back to the plain GC, in case the window was composed before.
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
    // The list is taken out first, so that a release that leads to another hold adds to a fresh
    // list and not to the one being walked.
    waiting.swap(c.waiting);
    for (auto &release : waiting) release();
}

void Compositor::landed(uint32_t window) {
    auto it = composites_.find(window);
    if (it != composites_.end()) releaseWaiting(it->second);
}

void Compositor::videoStopped(uint32_t window) { landed(window); }

// With layers for channels 1 and 2 and the window restarted on 2, mask 2 becomes mask 1 OR mask 2
// and moves to the front, and layer 1 goes. Pixels of graphics are 0 in both and stay 0. Without
// such a layer the first one just changes its input. Either way no channel has two layers.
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
        upstream_.send(changeOne(big, fillGc_, kFunctionBit, GXor), false);
        upstream_.send(xreq::copyArea(big, c.layers.front().mask, other->mask, fillGc_, c.width, c.height),
                       false);
        // fill() and resized() use the same GC and count on plain copying.
        upstream_.send(changeOne(big, fillGc_, kFunctionBit, GXcopy), false);
        upstream_.send(changeOne(big, other->clipGc, kClipMaskBit, other->mask), false);
        // Must come before the reset, which destroys the identifier it needs.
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
    // Masks grow but never shrink: one of 640x480 in a window now 800x300 becomes 800x480.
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
        upstream_.send(xreq::copyArea(big, layer.mask, grown, fillGc_, c.width, c.height), false);
        upstream_.send(xreq::freePixmap(big, layer.mask), false);
        layer.mask = grown;
        upstream_.send(changeOne(big, layer.clipGc, kClipMaskBit, layer.mask), false);
    }
    // Updated after the loop, because the copies inside it need the old size.
    c.width = w;
    c.height = h;
    repaintAll(c);
}

void Compositor::forgetWindow(uint32_t window) {
    auto it = composites_.find(window);
    if (it == composites_.end()) return;
    // Taken out of the map before anything is released, so that a release that asks about this
    // window finds it no longer composed.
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

// Graphics and the video of several inputs side by side in one window.
//
// A client says what a GC draws by tagging it: 5 graphics, 2 the video of
// the input that the GC last selected.  The board sees the clients' GC and
// drawing requests on their way to the server (they pass unchanged); the
// compositor is told what they do, decoded (handlers/ObservedDrawing).
// Once a GC so tagged draws into a window that shows live video, the
// window is composed: the board keeps on the server one bitmap per input
// shown in the window (the layer's mask, the window's size), replays each
// such drawing onto the masks with a GC copied from the client's (1 on
// the mask of the input the drawing shows, 0 on the others) and paints
// each input's frames through a GC clipped to its mask.  What a GC tagged
// 5 draws is in no mask, so no frame paints over it.
//
// A window that no tagged GC has drawn into is painted as before, and
// drawing through a GC that is not tagged 2 or 5 is only looked at.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/Extension.h"
#include "model/DrawableState.h"

namespace zelboard {

class Board;
class Upstream;

// The tags that give a GC a meaning here.
constexpr int32_t kTagGraphics = 5;
constexpr int32_t kTagVideo = 2;

// The values of a GC, one per bit of a value mask (GCFunction ... GCArcMode).
constexpr size_t kGCValueCount = 23;

// Values a client gives a GC: those of `mask`, each at the index of its bit.
struct GCValues {
    uint32_t mask = 0;
    std::array<uint32_t, kGCValueCount> values{};
};

// A client's drawing on its way to the server.
class Drawing {
public:
    uint32_t client = 0;
    uint32_t drawable = 0, gc = 0;
    bool bigEndian = false;  // the byte order it is written in
    bool replayable = false;  // onto() can give it
    // The request that draws the same onto `to` through the GC `through`,
    // in the same byte order: what a copy draws is its whole destination
    // rectangle, whatever its source held.
    virtual std::vector<uint8_t> onto(uint32_t to, uint32_t through) const = 0;

protected:
    ~Drawing() = default;
};

class Compositor {
public:
    Compositor(Board &board, Upstream &upstream);
    ~Compositor();
    Compositor(const Compositor &) = delete;
    Compositor &operator=(const Compositor &) = delete;

    // What clients do to their GCs, as their requests go to the server.
    // A GC is created only by its own client, in its own range of
    // identifiers; the dashes are a SetDashes from its dash offset on, the
    // rectangles a SetClipRectangles from its clip origin on, both as sent
    // (in the client's byte order).
    void createGC(uint32_t client, uint32_t gc, const GCValues &values);
    void changeGC(uint32_t gc, const GCValues &values);
    void copyGC(uint32_t from, uint32_t to, uint32_t mask);
    void setDashes(uint32_t gc, std::span<const uint8_t> dashes);
    void setClipRectangles(uint32_t gc, uint8_t ordering, int16_t x, int16_t y,
                           std::span<const uint8_t> rectangles);
    void freeGC(uint32_t gc);
    bool tracks(uint32_t gc) const { return gcs_.count(gc) != 0; }
    // A drawing on its way to the server.  A hold when it must wait until
    // the frames already on their way to the window have reached the
    // server (they were clipped to the old masks and would paint over the
    // new graphics).
    ExtensionHandler::Hold drawn(const Drawing &drawing);

    // The board requests that give a GC its meaning.
    void tagged(uint32_t client, uint32_t gc, int32_t tag);
    void selected(uint32_t client, uint32_t gc, const ChannelSelection &selection);

    // Before a frame of `window` is painted: sets the GC its own input is
    // put through, and gives the other layers to paint with it (none for a
    // window that is not composed).
    std::vector<DrawableState *> layersOf(DrawableState &window);
    // The frames on their way to the window have reached the server.
    void landed(uint32_t window);
    // The window's video (re)started, perhaps from another input: what
    // showed its own input shows the new one.
    void videoStarted(DrawableState &window);
    // The window paints no more (stopped, gone, the server gone).
    void videoStopped(uint32_t window);
    void resized(uint32_t window, int width, int height);
    void forgetWindow(uint32_t window);
    void clientGone(uint32_t client);

    // The inputs a composed window shows, its own first; empty otherwise.
    std::vector<int> layerChannels(uint32_t window) const;
    bool composes(uint32_t window) const { return composites_.count(window) != 0; }
    size_t trackedGCs() const { return gcs_.size(); }

private:
    struct TrackedGC {
        uint32_t client = 0;
        std::array<uint32_t, kGCValueCount> values{};
        uint32_t set = 0;    // values the client gave
        uint32_t dirty = 0;  // changed since the board's copy was brought up to date
        std::vector<uint8_t> clipRects;  // SetClipRectangles, as sent
        uint8_t clipOrdering = 0;
        bool clipRectsSet = false, clipRectsDirty = false;
        std::vector<uint8_t> dashList;  // SetDashes, as sent
        bool dashListSet = false, dashListDirty = false;
        int32_t tag = 0;
        ChannelSelection input;  // made once the GC selected an input
        uint32_t copy = 0;       // the board's copy, on a bitmap
    };
    struct Layer {
        ChannelSelection input;
        uint32_t mask = 0, clipGc = 0;
        bool clipStale = false;
        std::unique_ptr<DrawableState> state;  // null for the window's own input
    };
    struct Composite {
        uint32_t window = 0;
        int width = 0, height = 0;  // of the masks
        std::vector<Layer> layers;  // the window's own input first
        std::vector<ExtensionHandler::Release> waiting;
    };

    static void trackValues(TrackedGC &gc, const GCValues &values);
    Composite &compose(DrawableState &window);
    Layer &layerFor(Composite &c, const ChannelSelection &input);
    Layer makeLayer(const Composite &c, const ChannelSelection &input, bool shown,
                    const DrawableState &window);
    void freeLayer(Layer &layer);
    bool syncCopy(TrackedGC &gc);
    void fill(uint32_t mask, int x, int y, int w, int h, bool value);
    void repaintAll(Composite &c);
    void releaseWaiting(Composite &c);
    uint32_t bitmap();

    Board &board_;
    Upstream &upstream_;
    std::unordered_map<uint32_t, TrackedGC> gcs_;
    std::map<uint32_t, Composite> composites_;
    uint32_t bitmap_ = 0, fillGc_ = 0;  // a 1x1 bitmap to make GCs on, and a GC filling masks
};

}  // namespace zelboard

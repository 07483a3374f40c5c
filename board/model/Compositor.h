// Graphics and the video of several inputs side by side in one window.
//
// A client says what a GC draws by tagging it: 5 graphics, 2 the video of
// the input that the GC last selected.  The board sees the clients' GC and
// drawing requests on their way to the server; they pass unchanged.  Once
// a GC so tagged draws into a window that shows live video, the window is
// composed: the board keeps on the server one bitmap per input shown in
// the window (the layer's mask, the window's size), replays each such
// drawing onto the masks with a GC copied from the client's (1 on the
// mask of the input the drawing shows, 0 on the others) and paints each
// input's frames through a GC clipped to its mask.  What a GC tagged 5
// draws is in no mask, so no frame paints over it.
//
// A window that no tagged GC has drawn into is painted as before, and
// drawing through a GC that is not tagged 2 or 5 is only looked at.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/Extension.h"
#include "wire/Bytes.h"
#include "model/DrawableState.h"

namespace zelboard {

class Board;
class Upstream;

// The tags that give a GC a meaning here.
constexpr int32_t kTagGraphics = 5;
constexpr int32_t kTagVideo = 2;

class Compositor {
public:
    Compositor(Board &board, Upstream &upstream);
    ~Compositor();
    Compositor(const Compositor &) = delete;
    Compositor &operator=(const Compositor &) = delete;

    // The core requests to observe: GC state and drawing.
    static std::vector<uint8_t> observedRequests();
    // A GC or drawing request on its way to the server.  A hold when the
    // drawing must wait until the frames already on their way to the
    // window have reached the server (they were clipped to the old masks
    // and would paint over the new graphics).
    ExtensionHandler::Hold observe(const Request &request);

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
    static constexpr int kGCValues = 23;
    struct TrackedGC {
        uint32_t client = 0;
        std::array<uint32_t, kGCValues> values{};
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

    // The values of a CreateGC or ChangeGC, from `at` on.
    static void trackValues(TrackedGC &gc, const wire::Reader &in, size_t at, uint32_t mask);
    void trackRequest(const Request &r);
    ExtensionHandler::Hold draw(const Request &r, uint32_t drawable, uint32_t gc);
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

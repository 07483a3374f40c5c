// Paints one video frame into a drawable: takes the source rectangle of
// the frame, copies it 1:1 or scales it into the destination (with the
// drawable's zoom and mirroring), and puts it on the board's upstream
// connection.  The server clips it to what is visible of the window.
#pragma once

#include "model/DrawableState.h"
#include "model/Inputs.h"
#include "model/Scaler.h"
#include "model/Upstream.h"

namespace zelboard {

// Which lines of a frame changed since an earlier frame.
struct FrameChanges {
    uint64_t previousId;                   // the frame they are relative to
    const std::vector<ColumnSpan> &rows;   // per frame line, the columns that changed
};

class Painter {
public:
    explicit Painter(Upstream &upstream) : upstream_(upstream) {}

    // `frame` is frameWidth x frameHeight pixels (0x00RRGGBB); `frameId`
    // names its content, so that windows showing the same scaled picture
    // share one filtering.  Returns false when nothing could be painted
    // (empty rectangle, layout the painter does not handle).  The puts go
    // on `channel` (the board's own connection when null) and are not
    // waited for: puts() tells whether any were sent.
    bool paint(DrawableState &state, const uint32_t *frame, int frameWidth, int frameHeight,
               uint64_t frameId, const FrameChanges *changes = nullptr,
               RequestChannel *channel = nullptr);
    // Puts sent so far.
    uint64_t puts() const { return puts_; }

    // Fills `out` (dw x dh, stride in pixels) from the source rectangle of
    // the frame: scaled when `scale`, else 1:1 with black where the
    // rectangle leaves the frame.  Exposed for tests and the benchmark.
    void compose(const uint32_t *frame, int frameWidth, int frameHeight, Rect source, bool scale,
                 uint32_t *out, int dw, int dh, int stride);

private:
    // Scaled pictures of the last few frames, by frame and geometry.
    struct Scaled {
        uint64_t frameId = 0;
        Rect source;
        int width = 0, height = 0;
        std::vector<uint32_t> pixels;
    };
    const Scaled *findScaled(uint64_t frameId, const Rect &source, int w, int h) const;
    // Repaints only the destination lines that read changed frame lines;
    // false when the buffer does not hold the frame the changes are about.
    bool paintChangedLines(DrawableState &state, const uint32_t *frame, int fw, int fh, Rect src,
                           bool scale, const FrameChanges &changes, RequestChannel &channel);
    void put(RequestChannel &channel, DrawableState &state, int x, int y, int w, int h, int srcY,
             int srcX);
    void finishLines(DrawableState &state, int firstRow, int endRow, int firstColumn, int endColumn);

    Upstream &upstream_;
    Scaler scaler_;
    std::vector<Scaled> scaled_;
    size_t nextScaled_ = 0;
    uint64_t puts_ = 0;
};

// Repacks 0x00RRGGBB pixels in place for a TrueColor layout whose masks
// differ from the usual 8-8-8.
void packPixels(uint32_t *pixels, size_t count, const DrawableInfo &info);

}  // namespace zelboard

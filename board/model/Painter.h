// Paints one video frame into a drawable: takes the source rectangle of
// the frame, copies it 1:1 or scales it into the destination (with the
// drawable's zoom and mirroring), and puts it on the board's upstream
// connection.  Only the part of the destination inside the drawable is
// composed and put, so the work and the memory are bounded by the
// drawable's size whatever the destination; the server clips the rest to
// what is visible of the window.
#pragma once

#include <memory>

#include "model/DrawableState.h"
#include "model/Inputs.h"
#include "model/Scaler.h"
#include "xconn/Upstream.h"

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
    // The drawable no longer paints: cached pictures only it used go.
    void release(uint32_t drawable);
    // Pixels held in cached scaled pictures.
    size_t cachedPixels() const;

    // Fills `out` (dw x dh, stride in pixels) from the source rectangle of
    // the frame: scaled when `scale`, else 1:1 with black where the
    // rectangle leaves the frame.  Exposed for tests and the benchmark.
    void compose(const uint32_t *frame, int frameWidth, int frameHeight, Rect source, bool scale,
                 uint32_t *out, int dw, int dh, int stride);
    // Only the part `part` (in destination coordinates) of that picture,
    // written with its top left corner at `out`.
    void composePart(const uint32_t *frame, int frameWidth, int frameHeight, Rect source,
                     bool scale, int dw, int dh, Rect part, uint32_t *out, int stride);

private:
    // Scaled pictures of frames, by frame and geometry: the part of the
    // picture that the drawables using it show.  An entry lives while a
    // drawable's last paint came from it.
    struct Scaled {
        uint64_t frameId = 0;
        std::vector<int> geometry;  // source, destination size, part
        std::vector<uint32_t> pixels;
        std::vector<uint32_t> users;
    };
    // The entry of that picture, made when there is none, with `drawable`
    // using it and no other entry; null when only `drawable` shows it, to
    // be scaled straight into its buffer.
    const Scaled *scaledFor(uint32_t drawable, uint64_t frameId, const uint32_t *frame, int fw,
                            int fh, Rect source, int dw, int dh, Rect part);
    // Repaints only the destination lines that read changed frame lines;
    // false when the buffer does not hold the frame the changes are about.
    // `shown` is the part of the destination the buffer holds.
    bool paintChangedLines(DrawableState &state, const uint32_t *frame, int fw, int fh, Rect src,
                           bool scale, Rect shown, const FrameChanges &changes,
                           RequestChannel &channel);
    static bool fits(const ImageBuffer *buffer, int width, int height, int depth);
    // The server still reads the drawable's buffer: the spare, made when
    // there is none, changes places with it, unless it is held too.
    void useSpare(DrawableState &state, int width, int height, int depth);
    void put(RequestChannel &channel, DrawableState &state, int x, int y, int w, int h, int srcY,
             int srcX);
    void finishLines(DrawableState &state, int firstRow, int endRow, int firstColumn, int endColumn);

    Upstream &upstream_;
    Scaler scaler_;
    std::vector<std::unique_ptr<Scaled>> scaled_;
    uint64_t puts_ = 0;
};

// Repacks 0x00RRGGBB pixels in place for a TrueColor layout whose masks
// differ from the usual 8-8-8.
void packPixels(uint32_t *pixels, size_t count, const DrawableInfo &info);

}  // namespace zelboard

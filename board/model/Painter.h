// Paints one video frame into a drawable: takes the source rectangle of
// the frame, copies it 1:1 or scales it into the destination (with the
// drawable's zoom and mirroring), and puts it on the board's upstream
// connection.  Only the part of the destination inside the drawable is
// composed and put, so the work and the memory are bounded by the
// drawable's size whatever the destination; the server clips the rest to
// what is visible of the window.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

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
    // The same paint in slices: begin() sets it up (what paint() returns),
    // step() does a band of lines or more at a time and sends the puts as
    // their lines are ready, so that a large picture never holds the
    // caller for long.  One such paint at a time; beginning another drops
    // it.  `frame` must stay as it is until the paint is done: when it
    // changes, begin again.
    bool begin(DrawableState &state, const uint32_t *frame, int frameWidth, int frameHeight,
               uint64_t frameId, const FrameChanges *changes = nullptr,
               RequestChannel *channel = nullptr);
    // Works on the begun paint until `deadline` has passed, at least one
    // band of lines; true once it is done (or when there is none).
    bool step(std::chrono::steady_clock::time_point deadline);
    // The drawable of the begun paint that is not yet done.
    std::optional<uint32_t> painting() const;
    // Puts sent so far.
    uint64_t puts() const { return puts_; }
    // The drawable no longer paints: its begun paint is dropped, cached
    // pictures only it used go.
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
    // drawable's last paint came from it (and a paint under way holds it).
    // Its lines are scaled in order, by whichever paint comes first.
    struct Scaled {
        uint64_t frameId = 0;
        std::vector<int> geometry;  // source, destination size, part
        std::vector<uint32_t> pixels;
        int filled = 0;             // lines of `pixels` scaled so far
        std::vector<uint32_t> users;
    };
    // Work on the lines of a picture, done a band at a time, then
    // `then` (a put) once every line is done.
    struct Pass {
        int rows = 0, width = 0;
        std::function<void(int first, int end)> lines;
        std::function<void()> then;
        bool banded = false;  // its lines may run on the row-band threads
        // After each band, on the calling thread: the put of those lines.
        std::function<void(int first, int end)> bandDone;
    };
    // A paint: its passes in order, and how far it got.
    struct Job {
        uint32_t drawable = 0;
        DrawableState *state = nullptr;
        std::vector<Pass> passes;
        size_t pass = 0;
        int row = 0;
    };
    // Sets the paint up in `job`; false when nothing is painted.
    bool prepare(Job &job, DrawableState &state, const uint32_t *frame, int fw, int fh,
                 uint64_t frameId, const FrameChanges *changes, RequestChannel &channel);
    // Runs the job's passes until `deadline`; true once all have run.
    bool work(Job &job, std::chrono::steady_clock::time_point deadline);
    // Drops the begun paint; the window shows an older picture, painted
    // again whole the next time.
    void dropJob();
    // The drawable no longer shows cached pictures.
    void forgetUser(uint32_t drawable);
    // The entry of that picture, made when there is none, with `drawable`
    // using it and no other entry; null when only `drawable` shows it, to
    // be scaled straight into its buffer.
    std::shared_ptr<Scaled> scaledFor(uint32_t drawable, uint64_t frameId, Rect source, int dw,
                                      int dh, Rect part);
    // Sets up repainting only the destination lines that read changed
    // frame lines; false when the window does not show the frame the
    // changes are about.  `shown` is the part of the destination the
    // buffer holds.
    bool changedLines(Job &job, DrawableState &state, const uint32_t *frame, int fw, int fh,
                      Rect src, bool scale, Rect shown, const FrameChanges &changes,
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
    std::vector<std::shared_ptr<Scaled>> scaled_;
    std::optional<Job> job_;  // the begun paint
    // How long a pixel of a band took lately (ns), on the row-band
    // threads ([1]) and not ([0]; scaling): 0 before the first.
    double nsPerPixel_[2] = {0, 0};
    uint64_t puts_ = 0;
};

// Repacks 0x00RRGGBB pixels in place for a TrueColor layout whose masks
// differ from the usual 8-8-8.
void packPixels(uint32_t *pixels, size_t count, const DrawableInfo &info);

}  // namespace zelboard

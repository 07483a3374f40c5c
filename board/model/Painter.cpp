/*
 * Turns a frame and a drawable's state into a job, a list of passes over lines that compose pixels
 * into the drawable's buffer and then put them. Both paint() and begin() set the job up through
 * prepare(), which chooses between doing nothing, repainting changed lines, copying from a shared
 * scaled picture and composing directly; work() then runs the passes, at once or in slices. The
 * passes keep pointers to the frame, the state, its buffer and the channel, so these must stay
 * valid until the job ends. The state records the new layout and frame while the job is set up, so
 * a job given up halfway has to clear that record.
 */
#include "model/Painter.h"

#include "model/RowBands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zelboard {

const char *videoModeName(VideoMode mode) {
    switch (mode) {
    case VideoMode::Off: return "none";
    case VideoMode::Live: return "live";
    case VideoMode::Still: return "still";
    case VideoMode::SqueezeLive: return "squeeze-live";
    case VideoMode::SqueezeStill: return "squeeze-still";
    case VideoMode::FlipLive: return "flip-live";
    case VideoMode::ScaleLive: return "scale";
    }
    return "none";
}

void packPixels(uint32_t *pixels, size_t count, const DrawableInfo &info) {
    if (info.redMask == 0xff0000 && info.greenMask == 0xff00 && info.blueMask == 0xff) return;
    // Rescales an 8-bit value to the mask's width, rounding to nearest. For the mask 0x3ff00000
    // the shift is 20 and max is 1023, so 128 becomes (128 * 1023 + 127) / 255 = 514. The zero
    // mask is caught first because __builtin_ctz is undefined for 0.
    auto place = [](uint32_t value8, uint32_t mask) -> uint32_t {
        if (!mask) return 0;
        int shift = __builtin_ctz(mask);
        uint32_t max = mask >> shift;
        return ((value8 * max + 127) / 255) << shift;
    };
    for (size_t i = 0; i < count; ++i) {
        uint32_t p = pixels[i];
        pixels[i] = place((p >> 16) & 255, info.redMask) | place((p >> 8) & 255, info.greenMask) |
                    place(p & 255, info.blueMask);
    }
}

void Painter::compose(const uint32_t *frame, int fw, int fh, Rect src, bool scale, uint32_t *out,
                      int dw, int dh, int stride) {
    composePart(frame, fw, fh, src, scale, dw, dh, Rect{0, 0, dw, dh}, out, stride);
}

void Painter::composePart(const uint32_t *frame, int fw, int fh, Rect src, bool scale, int dw,
                          int dh, Rect part, uint32_t *out, int stride) {
    if (part.empty()) return;
    if (scale) {
        // Only the part of the source rectangle inside the frame is used.
        int x0 = std::max(0, src.x), y0 = std::max(0, src.y);
        // What is left after clipping is still stretched over the whole destination: a source from
        // x = -10 with width 100 gives columns 0 to 90, spread over all dw columns. With nothing
        // left the part is filled with black.
        int x1 = std::min(fw, src.x + src.w), y1 = std::min(fh, src.y + src.h);
        if (x1 <= x0 || y1 <= y0) {
            for (int row = 0; row < part.h; ++row)
                std::fill_n(out + static_cast<size_t>(row) * stride, part.w, 0u);
            return;
        }
        // The scaler is given the full destination size along with the part wanted, so bands
        // composed separately belong to one and the same scaling.
        scaler_.scaleWindow(frame + static_cast<size_t>(y0) * fw + x0, x1 - x0, y1 - y0, fw, dw,
                            dh, part.x, part.y, part.x + part.w, part.y + part.h, out, stride);
        return;
    }
    for (int row = 0; row < part.h; ++row) {
        uint32_t *line = out + static_cast<size_t>(row) * stride;
        // Blackened first, so whatever the copy below does not reach stays black.
        std::fill_n(line, part.w, 0u);
        int sy = src.y + part.y + row;
        if (sy < 0 || sy >= fh) continue;
        int sx0 = src.x + part.x, sx1 = sx0 + part.w;
        // With src.x = -4, part.x = 0 and part.w = 10, the line wants frame columns -4 to 6; lo is
        // 0 and hi is 6, so six pixels are copied, starting at line + 4.
        int lo = std::clamp(sx0, 0, fw), hi = std::clamp(sx1, 0, fw);
        if (hi > lo)
            std::memcpy(line + (lo - sx0), frame + static_cast<size_t>(sy) * fw + lo,
                        (hi - lo) * sizeof(uint32_t));
    }
}

// An entry may exist without pixels, merely noting which drawable shows which picture. Say A and B
// show the same geometry: A's first paint makes such an entry and gets null, B's paint of that
// frame finds A in it and allocates pixels. At the next frame A sees B on the older entry, so the
// new one gets pixels at once and B only copies from it.
std::shared_ptr<Painter::Scaled> Painter::scaledFor(uint32_t drawable, uint64_t frameId,
                                                   Rect src, int dw, int dh, Rect part) {
    std::vector<int> geometry = {src.x, src.y, src.w, src.h, dw, dh,
                                 part.x, part.y, part.w, part.h};
    std::shared_ptr<Scaled> hit;
    bool shared = false;  // another drawable showed this geometry last
    for (auto &entry : scaled_) {
        if (entry->geometry != geometry) continue;
        if (entry->frameId == frameId) hit = entry;
        for (uint32_t user : entry->users) shared = shared || user != drawable;
    }
    if (!hit) {
        hit = std::make_shared<Scaled>();
        hit->frameId = frameId;
        hit->geometry = std::move(geometry);
        scaled_.push_back(hit);
    }
    // A picture only one drawable shows is scaled straight into its
    // buffer; one that several show is scaled once and copied.
    if (hit->pixels.empty() && (shared || !hit->users.empty()))
        hit->pixels.resize(static_cast<size_t>(part.w) * part.h);
    // A drawable is listed in one entry at most, the one it was last painted from. Entries left
    // without users go, though a job that captured one keeps its pixels alive through the shared
    // pointer.
    for (auto &entry : scaled_)
        if (entry != hit) std::erase(entry->users, drawable);
    if (std::find(hit->users.begin(), hit->users.end(), drawable) == hit->users.end())
        hit->users.push_back(drawable);
    std::erase_if(scaled_, [](const auto &entry) { return entry->users.empty(); });
    return hit->pixels.empty() ? nullptr : hit;
}

bool Painter::fits(const ImageBuffer *buffer, int width, int height, int depth) {
    return buffer && buffer->usable() && buffer->width() == width && buffer->height() == height &&
           buffer->depth() == depth;
}

void Painter::useSpare(DrawableState &state, int width, int height, int depth) {
    if (!fits(state.spare.get(), width, height, depth))
        state.spare = upstream_.createBuffer(width, height, depth);
    // After the swap the busy buffer is the spare, so the two alternate. The new one may hold an
    // older picture; that does no harm, since a put sends only lines composed for it.
    if (state.spare && !state.spare->held()) std::swap(state.buffer, state.spare);
}

void Painter::forgetUser(uint32_t drawable) {
    for (auto &entry : scaled_) std::erase(entry->users, drawable);
    std::erase_if(scaled_, [](const auto &entry) { return entry->users.empty(); });
}

void Painter::dropJob() {
    // The state already claims the layout and frame of the unfinished job. An empty layout matches
    // no real one, so the next paint does the whole picture.
    if (job_ && job_->state && job_->state->id == job_->drawable) job_->state->paintedLayout.clear();
    job_.reset();
}

void Painter::release(uint32_t drawable) {
    if (job_ && job_->drawable == drawable) dropJob();
    forgetUser(drawable);
}

std::optional<uint32_t> Painter::painting() const {
    if (!job_) return std::nullopt;
    return job_->drawable;
}

size_t Painter::cachedPixels() const {
    size_t n = 0;
    for (const auto &entry : scaled_) n += entry->pixels.size();
    return n;
}

// Mirrors and packs columns [c0, c1) of lines [first, end) of the buffer
// for the drawable (mirroring only ever on whole lines).
void Painter::finishLines(DrawableState &state, int first, int end, int c0, int c1) {
    // Mirroring and packing both work in place, so a line must pass through here just once each
    // time it is composed: a second mirroring would undo the first, and a second packing would
    // misread pixels already packed.
    ImageBuffer &buffer = *state.buffer;
    // The two kinds of flip cancel: a negative xdir in FlipLive mode leaves the line as it is.
    bool mirrorX = (state.xdir < 0) != (state.mode == VideoMode::FlipLive);
    for (int row = first; row < end; ++row) {
        uint32_t *line = buffer.pixels() + static_cast<size_t>(row) * buffer.stride();
        if (mirrorX) std::reverse(line + c0, line + c1);
        packPixels(line + c0, c1 - c0, state.info);
    }
}

// Here x and y are places in the drawable, srcY and srcX places in the buffer; note that the row
// comes before the column in that last pair.
void Painter::put(RequestChannel &channel, DrawableState &state, int x, int y, int w, int h,
                  int srcY, int srcX) {
    upstream_.putImage(channel, state.putDrawable ? state.putDrawable : state.id, state.info,
                       *state.buffer, x, y, w, h, srcY, srcX, state.putGc);
    ++puts_;
}

bool Painter::changedLines(Job &job, DrawableState &state, const uint32_t *frame, int fw, int fh,
                           Rect src, bool scale, Rect shown, const FrameChanges &changes,
                           RequestChannel &channel) {
    const Rect dst = state.destination;
    bool mirrorX = (state.xdir < 0) != (state.mode == VideoMode::FlipLive);
    // The changes are relative to one particular frame, so they are of use only if the window
    // shows that one. Mirrored pictures are refused because the mapping below takes source lines
    // and columns to run the same way as the destination's.
    if (state.paintedFrameId != changes.previousId || state.ydir < 0 || mirrorX ||
        changes.rows.size() != static_cast<size_t>(fh))
        return false;
    int y0 = 0, rows = 0;
    if (scale) {
        // Only scales that keep the width, from inside the frame.
        int x0 = std::max(0, src.x), x1 = std::min(fw, src.x + src.w);
        y0 = std::max(0, src.y);
        rows = std::min(fh, src.y + src.h) - y0;
        // With the width kept, a changed frame column lands at that column minus src.x, just as in
        // a 1:1 copy; only lines need the scaler's mapping.
        if (x0 != src.x || x1 - x0 != dst.w || rows <= 0) return false;
    }
    // Done after the last refusal, so that a false return leaves the cache's users as they were.
    forgetUser(state.id);  // this paint comes from no cached picture
    const int left = shown.x, right = shown.x + shown.w, bottom = shown.y + shown.h;
    // The shown destination columns of a destination line that read
    // changed frame pixels.
    auto changedColumns = [&](int row) {
        ColumnSpan span;
        auto add = [&](int sy) {
            if (sy < 0 || sy >= fh || changes.rows[sy].empty()) return;
            int b = std::max(left, changes.rows[sy].begin - src.x);
            int e = std::min(right, changes.rows[sy].end - src.x);
            if (b >= e) return;
            // The first find sets the span; the bounds of an empty one must not enter the minimum
            // and maximum.
            if (span.empty()) span = {uint16_t(b), uint16_t(e)};
            span.begin = std::min<uint16_t>(span.begin, uint16_t(b));
            span.end = std::max<uint16_t>(span.end, uint16_t(e));
        };
        if (!scale) {
            add(src.y + row);
        } else {
            int first, count;
            // The scaler counts lines from the top of the clipped source, hence y0 is added. One
            // changed source line can mark several destination lines when enlarging.
            scaler_.sourceRows(rows, dst.h, row, &first, &count);
            for (int k = 0; k < count; ++k) add(y0 + first + k);
        }
        return span;
    };
    ImageBuffer *buffer = state.buffer.get();
    RequestChannel *to = &channel;
    DrawableState *target = &state;
    for (int row = shown.y; row < bottom;) {
        ColumnSpan span = changedColumns(row);
        if (span.empty()) {
            ++row;
            continue;
        }
        int end = row + 1;
        for (ColumnSpan next; end < bottom && !(next = changedColumns(end)).empty(); ++end) {
            span.begin = std::min(span.begin, next.begin);
            span.end = std::max(span.end, next.end);
        }
        // Lines [row, end), columns [c0, c0 + width) of the destination.
        const int c0 = span.begin, width = span.end - span.begin;
        // The buffer starts at the shown part's corner, not at the destination's.
        const int bufferRow = row - shown.y, bufferColumn = c0 - shown.x;
        Pass pass;
        pass.rows = end - row;
        pass.width = width;
        pass.lines = [=, this](int first, int last) {
            uint32_t *out = buffer->pixels() +
                            static_cast<size_t>(bufferRow + first) * buffer->stride() + bufferColumn;
            composePart(frame, fw, fh, src, scale, dst.w, dst.h,
                        Rect{c0, row + first, width, last - first}, out, buffer->stride());
            finishLines(*target, bufferRow + first, bufferRow + last, bufferColumn,
                        bufferColumn + width);
        };
        pass.banded = !scale;
        pass.then = [=, this] {
            put(*to, *target, dst.x + c0, dst.y + row, width, end - row, bufferRow, bufferColumn);
        };
        job.passes.push_back(std::move(pass));
        row = end;
    }
    // A pass without lines just runs its `then`, so the frame is counted after the puts. When no
    // shown line changed, it is the whole job.
    job.passes.push_back(Pass{0, 0, {}, [target] { ++target->framesPainted; }, false, {}});
    return true;
}

bool Painter::paint(DrawableState &state, const uint32_t *frame, int fw, int fh, uint64_t frameId,
                    const FrameChanges *changes, RequestChannel *channelOrNull) {
    // Only a begun paint of this same drawable is dropped; one for another drawable stays and can
    // be stepped on afterwards.
    if (job_ && job_->drawable == state.id) dropJob();  // this paint replaces it
    Job job;
    if (!prepare(job, state, frame, fw, fh, frameId, changes,
                 channelOrNull ? *channelOrNull : upstream_))
        return false;
    // With the latest possible deadline, work() does not stop early.
    work(job, std::chrono::steady_clock::time_point::max());
    return true;
}

bool Painter::begin(DrawableState &state, const uint32_t *frame, int fw, int fh, uint64_t frameId,
                    const FrameChanges *changes, RequestChannel *channelOrNull) {
    dropJob();
    job_.emplace(Job{});
    if (!prepare(*job_, state, frame, fw, fh, frameId, changes,
                 channelOrNull ? *channelOrNull : upstream_)) {
        // A plain reset is enough: prepare() fails before it records the new layout and frame, so
        // there is no false claim to clear.
        job_.reset();
        return false;
    }
    return true;
}

bool Painter::step(std::chrono::steady_clock::time_point deadline) {
    if (!job_) return true;
    if (!work(*job_, deadline)) return false;
    job_.reset();
    return true;
}

bool Painter::work(Job &job, std::chrono::steady_clock::time_point deadline) {
    // A band of lines is as many pixels as the row-band threads take in
    // one call, so that scaling it still runs on all of them, but no more
    // than take about kBandTime at the pace that work of its kind went
    // lately: the caller's deadline is overrun by about that at most.
    constexpr double kBandTime = 80e3;  // ns
    // With three helpers this is 65536 pixels, or 34 lines at a width of 1920. At a pace of 2 ns a
    // pixel, the time limit cuts that to 80000 / 2 / 1920 = 20 lines.
    const int pixels = 16384 * (RowBands::shared().helpers() + 1);
    while (job.pass < job.passes.size()) {
        Pass &pass = job.passes[job.pass];
        const int width = std::max(1, pass.width);
        // A reference into the painter, not a copy: the pace learned in one job sets the band size
        // in the next.
        double &pace = nsPerPixel_[pass.banded];
        while (job.row < pass.rows) {
            int band = std::max(1, pixels / width);
            if (pace > 0) band = std::clamp(static_cast<int>(kBandTime / pace / width), 1, band);
            const int end = std::min(pass.rows, job.row + band);
            const auto started = std::chrono::steady_clock::now();
            if (pass.banded)
                RowBands::shared().run(end - job.row, bandRows(pass.width), [&](int a, int b) {
                    pass.lines(job.row + a, job.row + b);
                });
            else
                pass.lines(job.row, end);
            const double took = std::chrono::duration<double, std::nano>(
                                    std::chrono::steady_clock::now() - started).count();
            // After a pace of 4, a band at 2 ns a pixel brings it to 3.5, while one at 6 brings it
            // to 6 straight away.
            const double perPixel = took / (double(end - job.row) * width);
            // Slower work counts at once, faster a little at a time (a
            // band may have found its lines done already).
            pace = std::max(perPixel, 0.75 * pace + 0.25 * perPixel);
            if (pass.bandDone) pass.bandDone(job.row, end);
            job.row = end;
            // Checked after a band and after job.row has moved on, so each call makes progress and
            // the next resumes at the following line. After a pass's last band the check waits
            // until `then` has run.
            if (job.row < pass.rows && std::chrono::steady_clock::now() >= deadline) return false;
        }
        if (pass.then) pass.then();
        ++job.pass;
        job.row = 0;
        if (job.pass < job.passes.size() && std::chrono::steady_clock::now() >= deadline)
            return false;
    }
    return true;
}

bool Painter::prepare(Job &job, DrawableState &state, const uint32_t *frame, int fw, int fh,
                      uint64_t frameId, const FrameChanges *changes, RequestChannel &channel) {
    job.drawable = state.id;
    job.state = &state;
    const Rect dst = state.destination;
    if (dst.empty() || !state.paintable) return false;
    const DrawableInfo &info = state.info;
    if (!info.trueColor() || (info.depth != 24 && info.depth != 32)) {
        // Said once per drawable: otherwise the user sees only a window
        // that stays black.
        std::fprintf(stderr,
                     "zelboard: drawable 0x%x is not painted: its visual is %s of depth %d; the "
                     "board paints TrueColor drawables of depth 24 or 32\n",
                     state.id, info.trueColor() ? "TrueColor" : "not TrueColor", info.depth);
        // This also turns later paints away at the top, before the message.
        state.paintable = false;
        return false;
    }
    // The part of the destination inside the drawable, in destination
    // coordinates: all that is composed and put.
    Rect shown{std::max(0, -dst.x), std::max(0, -dst.y), 0, 0};
    // For dst.x = -20, dst.w = 100 and a drawable 50 wide, shown.x is 20 and shown.w is min(100,
    // 70) - 20 = 50: destination columns 20 to 70 fill the drawable.
    shown.w = std::min(dst.w, info.width - dst.x) - shown.x;
    shown.h = std::min(dst.h, info.height - dst.y) - shown.y;
    if (shown.empty()) {
        forgetUser(state.id);
        return false;
    }
    if (!fits(state.buffer.get(), shown.w, shown.h, info.depth)) {
        state.buffer.reset();
        state.spare.reset();
        // Cleared before the new buffer is asked for, so that even if that fails the next
        // successful paint is a whole one.
        state.paintedLayout.clear();
        state.buffer = upstream_.createBuffer(shown.w, shown.h, info.depth);
        if (!state.buffer) return false;
    }
    Rect src = state.source;
    bool scale = isScaled(state.mode);
    // A 1:1 copy takes as many source pixels as the destination has; only the origin of the
    // state's source rectangle counts.
    if (!scale) {
        src.w = dst.w;
        src.h = dst.h;
    }
    if (state.zoomed && !state.zoom.empty()) {
        // The magnified part of the destination maps back to a part of
        // the source, which is then scaled up over the whole destination.
        Rect z = state.zoom;
        // The zoom rectangle gives the size, the pan values the position. With a 640-wide source
        // on a 1280-wide destination sx is 0.5, so a pan of 200 and a zoom width of 320 select 160
        // source columns from src.x + 100. The minimum of 1 keeps a tiny zoom from selecting
        // nothing.
        z.x = state.panX;
        z.y = state.panY;
        double sx = static_cast<double>(src.w) / dst.w, sy = static_cast<double>(src.h) / dst.h;
        Rect part{src.x + static_cast<int>(z.x * sx), src.y + static_cast<int>(z.y * sy),
                  std::max(1, static_cast<int>(z.w * sx)), std::max(1, static_cast<int>(z.h * sy))};
        src = part;
        scale = true;
    }
    // Lines are composed unmirrored and turned round in the buffer, so a different part has to be
    // composed. With dst.w = 100 and columns 0 to 60 shown, mirroring needs columns 40 to 100,
    // whose last one ends up at the left.
    const bool mirrorX = (state.xdir < 0) != (state.mode == VideoMode::FlipLive);
    const bool mirrorY = state.ydir < 0;
    // The part of the unmirrored picture that mirroring brings to `shown`.
    const Rect part{mirrorX ? dst.w - shown.x - shown.w : shown.x,
                    mirrorY ? dst.h - shown.y - shown.h : shown.y, shown.w, shown.h};
    // Holds what decides where each frame pixel lands. Any difference from the last paint rules
    // out both shortcuts below.
    std::vector<int> layout = {src.x,   src.y,   src.w,   src.h,   dst.x,   dst.y,      dst.w,
                               dst.h,   scale,   mirrorX, state.ydir, fw,   fh,         shown.x,
                               shown.y, shown.w, shown.h};
    // Now and then the whole picture is put again, mending whatever else
    // drew into the window.
    constexpr uint64_t kRefreshEvery = 30;
    // The layout counts as changed when framesPainted is 0, 30, 60 and so on, so even an unchanged
    // frame is then put again.
    bool sameLayout = layout == state.paintedLayout && state.framesPainted % kRefreshEvery != 0;
    // A frame id of 0 names no content, so such a frame is never taken for the one already shown.
    if (sameLayout && frameId && state.paintedFrameId == frameId) {
        ++state.framesPainted;  // the same frame again: the window has it
        return true;
    }
    // Where every line changed, the whole picture is painted, the way
    // that shares its scaling with other windows showing it.
    const bool allChanged =
        changes && std::all_of(changes->rows.begin(), changes->rows.end(), [fw](ColumnSpan s) {
            return s.begin == 0 && s.end == fw;
        });
    // This must come before passes are made, as they capture the buffer chosen here.
    if (state.buffer->held()) useSpare(state, shown.w, shown.h, info.depth);
    if (changes && sameLayout && !allChanged &&
        changedLines(job, state, frame, fw, fh, src, scale, shown, *changes, channel)) {
        // Set only now because changedLines() compares the previous id with the one the changes
        // refer to.
        state.paintedFrameId = frameId;
        return true;
    }
    state.paintedLayout = std::move(layout);
    state.paintedFrameId = frameId;
    ImageBuffer *buffer = state.buffer.get();
    DrawableState *target = &state;
    RequestChannel *to = &channel;
    // A large picture goes to the server a band at a time, as its lines
    // are ready: the server serves its other clients between the bands.
    constexpr int64_t kPutWhole = 1 << 19;  // pixels
    // 640x480 is 307200 pixels and goes in one put, 1280x720 is 921600 and goes in bands. A
    // picture mirrored top to bottom is put whole, since its first lines are final only after the
    // last have been composed.
    const bool inBands = !mirrorY && int64_t(shown.w) * shown.h > kPutWhole;
    auto putLines = [=, this](int first, int end) {
        put(*to, *target, dst.x + shown.x, dst.y + shown.y + first, shown.w, end - first, first, 0);
    };
    std::shared_ptr<Scaled> hit = scale && frameId
                                      ? scaledFor(state.id, frameId, src, dst.w, dst.h, part)
                                      : nullptr;
    if (hit) {
        if (hit->filled < part.h) {
            // Whichever paint of the picture comes first scales its lines.
            job.passes.push_back(Pass{part.h, part.w, [=, this](int, int end) {
                // Checked when the band runs, not when the job is made: between two steps another
                // drawable's paint may have scaled these lines. Starting from `filled` keeps the
                // finished lines one unbroken run from the top.
                if (end <= hit->filled) return;
                composePart(frame, fw, fh, src, true, dst.w, dst.h,
                            Rect{part.x, part.y + hit->filled, part.w, end - hit->filled},
                            hit->pixels.data() + static_cast<size_t>(hit->filled) * part.w,
                            part.w);
                hit->filled = end;
            }, {}, false, {}});
        }
        // The shared picture stays unmirrored and in 0x00RRGGBB; each drawable mirrors and packs
        // its own copy. This pass follows the scaling, so its lines can be spread over threads.
        job.passes.push_back(Pass{shown.h, shown.w, [=, this](int first, int end) {
            for (int row = first; row < end; ++row)
                std::memcpy(buffer->pixels() + static_cast<size_t>(row) * buffer->stride(),
                            hit->pixels.data() + static_cast<size_t>(row) * shown.w,
                            shown.w * sizeof(uint32_t));
            finishLines(*target, first, end, 0, shown.w);
        }, {}, true, {}});
    } else {
        // For a scaled picture with an id, scaledFor() has just listed this drawable. That must
        // stand even when it returned null, or a second window would not learn that the picture is
        // shared.
        if (!scale || !frameId) forgetUser(state.id);
        job.passes.push_back(Pass{shown.h, shown.w, [=, this](int first, int end) {
            composePart(frame, fw, fh, src, scale, dst.w, dst.h,
                        Rect{part.x, part.y + first, part.w, end - first},
                        buffer->pixels() + static_cast<size_t>(first) * buffer->stride(),
                        buffer->stride());
            finishLines(*target, first, end, 0, shown.w);
        }, {}, !scale, {}});  // the scaler shares its lines out itself
    }
    if (mirrorY)
        job.passes.push_back(Pass{shown.h / 2, shown.w, [=](int first, int end) {
            for (int row = first; row < end; ++row)
                std::swap_ranges(
                    buffer->pixels() + static_cast<size_t>(row) * buffer->stride(),
                    buffer->pixels() + static_cast<size_t>(row) * buffer->stride() + shown.w,
                    buffer->pixels() + static_cast<size_t>(shown.h - 1 - row) * buffer->stride());
        }, {}, true, {}});
    // Without vertical mirroring the last pass so far is the one that finishes the buffer's lines.
    // The closing pass must therefore be added after this.
    if (inBands) job.passes.back().bandDone = putLines;
    job.passes.push_back(Pass{0, 0, {}, [=] {
        if (!inBands) putLines(0, shown.h);
        ++target->framesPainted;
    }, false, {}});
    return true;
}

}  // namespace zelboard

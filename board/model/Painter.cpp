/*
 * Brings board frames of 0xRRGGBB pixels into the drawables that show them. paint() tries the
 * cheapest way first: nothing for a frame already shown, then only the changed lines, then the
 * whole picture, whose scaling may come from a cache shared between drawables. On either painting
 * path pixels are composed into the drawable's buffer, mirrored and packed for its visual, and put
 * through the request channel. The layout and frame number recorded in DrawableState decide which
 * way the next call may take, so they must match what was last put.
 */
#include "model/Painter.h"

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

// Converts in place, so it must run just once over a pixel. With the red and blue masks swapped,
// 0x112233 becomes 0x332211.
void packPixels(uint32_t *pixels, size_t count, const DrawableInfo &info) {
    if (info.redMask == 0xff0000 && info.greenMask == 0xff00 && info.blueMask == 0xff) return;
    auto place = [](uint32_t value8, uint32_t mask) -> uint32_t {
        if (!mask) return 0;
        int shift = __builtin_ctz(mask);
        uint32_t max = mask >> shift;
        // Rescales 0..255 to the mask's range, rounding to nearest: for the mask 0x3ff00000 max is
        // 1023, and 128 becomes 514, shifted up by 20.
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

// `part` is in coordinates of the dw x dh destination, and its top left pixel goes to out[0].
// Unscaled pixels that the frame does not cover become 0.
void Painter::composePart(const uint32_t *frame, int fw, int fh, Rect src, bool scale, int dw,
                          int dh, Rect part, uint32_t *out, int stride) {
    if (part.empty()) return;
    if (scale) {
        // Only the part of the source rectangle inside the frame is used.
        int x0 = std::max(0, src.x), y0 = std::max(0, src.y);
        int x1 = std::min(fw, src.x + src.w), y1 = std::min(fh, src.y + src.h);
        if (x1 <= x0 || y1 <= y0) {
            for (int row = 0; row < part.h; ++row)
                std::fill_n(out + static_cast<size_t>(row) * stride, part.w, 0u);
            return;
        }
        // The clipped source is spread over the whole dw x dh; the scaler is asked only for the
        // part's window of that result.
        scaler_.scaleWindow(frame + static_cast<size_t>(y0) * fw + x0, x1 - x0, y1 - y0, fw, dw,
                            dh, part.x, part.y, part.x + part.w, part.y + part.h, out, stride);
        return;
    }
    for (int row = 0; row < part.h; ++row) {
        uint32_t *line = out + static_cast<size_t>(row) * stride;
        std::fill_n(line, part.w, 0u);
        int sy = src.y + part.y + row;
        if (sy < 0 || sy >= fh) continue;
        int sx0 = src.x + part.x, sx1 = sx0 + part.w;
        // With src.x = -10 and a part 100 wide from column 0, lo is 0 and hi is 90: 90 pixels go
        // to line + 10 and the first ten stay 0. A span wholly outside the frame clamps to lo =
        // hi.
        int lo = std::clamp(sx0, 0, fw), hi = std::clamp(sx1, 0, fw);
        if (hi > lo)
            std::memcpy(line + (lo - sx0), frame + static_cast<size_t>(sy) * fw + lo,
                        (hi - lo) * sizeof(uint32_t));
    }
}

// Looks up or makes a scaled picture, keyed by geometry and frame; null tells the caller to scale
// for itself. Take drawables A and B of one geometry. On the first frame A gets null and is noted
// as a user, then B finds that entry and has the pixels made. On the next frame A sees B in the
// old entry, so the pixels are made at once and B copies them.
const Painter::Scaled *Painter::scaledFor(uint32_t drawable, uint64_t frameId,
                                          const uint32_t *frame, int fw, int fh, Rect src, int dw,
                                          int dh, Rect part) {
    std::vector<int> geometry = {src.x, src.y, src.w, src.h, dw, dh,
                                 part.x, part.y, part.w, part.h};
    Scaled *hit = nullptr;
    bool shared = false;  // another drawable showed this geometry last
    for (auto &entry : scaled_) {
        if (entry->geometry != geometry) continue;
        if (entry->frameId == frameId) hit = entry.get();
        for (uint32_t user : entry->users) shared = shared || user != drawable;
    }
    if (!hit) {
        auto entry = std::make_unique<Scaled>();
        entry->frameId = frameId;
        entry->geometry = std::move(geometry);
        hit = entry.get();
        scaled_.push_back(std::move(entry));
    }
    // A picture only one drawable shows is scaled straight into its
    // buffer; one that several show is scaled once and copied.
    if (hit->pixels.empty() && (shared || !hit->users.empty())) {
        hit->pixels.resize(static_cast<size_t>(part.w) * part.h);
        composePart(frame, fw, fh, src, true, dw, dh, part, hit->pixels.data(), part.w);
    }
    // A drawable is a user of at most one entry. Taking it off the others before the purge is what
    // frees the pictures of past frames.
    for (auto &entry : scaled_)
        if (entry.get() != hit) std::erase(entry->users, drawable);
    if (std::find(hit->users.begin(), hit->users.end(), drawable) == hit->users.end())
        hit->users.push_back(drawable);
    std::erase_if(scaled_, [](const auto &entry) { return entry->users.empty(); });
    return hit->pixels.empty() ? nullptr : hit;
}

bool Painter::fits(const ImageBuffer *buffer, int width, int height, int depth) {
    return buffer && buffer->usable() && buffer->width() == width && buffer->height() == height &&
           buffer->depth() == depth;
}

// Swaps only when the spare is free; otherwise state.buffer stays the current one. The caller must
// fetch the buffer anew afterwards.
void Painter::useSpare(DrawableState &state, int width, int height, int depth) {
    if (!fits(state.spare.get(), width, height, depth))
        state.spare = upstream_.createBuffer(width, height, depth);
    if (state.spare && !state.spare->held()) std::swap(state.buffer, state.spare);
}

void Painter::release(uint32_t drawable) {
    for (auto &entry : scaled_) std::erase(entry->users, drawable);
    std::erase_if(scaled_, [](const auto &entry) { return entry->users.empty(); });
}

size_t Painter::cachedPixels() const {
    size_t n = 0;
    for (const auto &entry : scaled_) n += entry->pixels.size();
    return n;
}

// Mirrors and packs columns [c0, c1) of lines [first, end) of the buffer
// for the drawable (mirroring only ever on whole lines).
void Painter::finishLines(DrawableState &state, int first, int end, int c0, int c1) {
    ImageBuffer &buffer = *state.buffer;
    // A negative xdir and FlipLive each mirror once, so together they cancel out.
    bool mirrorX = (state.xdir < 0) != (state.mode == VideoMode::FlipLive);
    for (int row = first; row < end; ++row) {
        uint32_t *line = buffer.pixels() + static_cast<size_t>(row) * buffer.stride();
        if (mirrorX) std::reverse(line + c0, line + c1);
        packPixels(line + c0, c1 - c0, state.info);
    }
}

void Painter::put(RequestChannel &channel, DrawableState &state, int x, int y, int w, int h,
                  int srcY, int srcX) {
    upstream_.putImage(channel, state.putDrawable ? state.putDrawable : state.id, state.info,
                       *state.buffer, x, y, w, h, srcY, srcX, state.putGc);
    ++puts_;
}

// Paints what differs from the frame before. False, returned before anything is drawn, asks
// paint() for a whole picture: when the drawable does not show changes.previousId, is mirrored,
// has a scale that alters the width, or the row counts differ. The buffer need not hold the rest
// of the picture, as only freshly composed pixels are put.
bool Painter::paintChangedLines(DrawableState &state, const uint32_t *frame, int fw, int fh,
                                Rect src, bool scale, Rect shown, const FrameChanges &changes,
                                RequestChannel &channel) {
    const Rect &dst = state.destination;
    bool mirrorX = (state.xdir < 0) != (state.mode == VideoMode::FlipLive);
    if (state.paintedFrameId != changes.previousId || state.ydir < 0 || mirrorX ||
        changes.rows.size() != static_cast<size_t>(fh))
        return false;
    ImageBuffer &buffer = *state.buffer;
    int y0 = 0, rows = 0;
    if (scale) {
        // Only scales that keep the width, from inside the frame.
        int x0 = std::max(0, src.x), x1 = std::min(fw, src.x + src.w);
        // y0 and rows repeat the clipping in composePart(). The two must agree, or
        // changedColumns() would look at other frame lines than the scaler reads.
        y0 = std::max(0, src.y);
        rows = std::min(fh, src.y + src.h) - y0;
        // With equal widths, destination column c reads frame column src.x + c, which
        // changedColumns() relies on.
        if (x0 != src.x || x1 - x0 != dst.w || rows <= 0) return false;
    }
    release(state.id);  // this paint comes from no cached picture
    const int left = shown.x, right = shown.x + shown.w, bottom = shown.y + shown.h;
    // The shown destination columns of a destination line that read
    // changed frame pixels.
    auto changedColumns = [&](int row) {
        ColumnSpan span;
        auto add = [&](int sy) {
            if (sy < 0 || sy >= fh || changes.rows[sy].empty()) return;
            // Changed frame columns 100 to 139 with src.x = 20 become destination columns 80 to
            // 119, cut to what is shown.
            int b = std::max(left, changes.rows[sy].begin - src.x);
            int e = std::min(right, changes.rows[sy].end - src.x);
            if (b >= e) return;
            if (span.empty()) span = {uint16_t(b), uint16_t(e)};
            span.begin = std::min<uint16_t>(span.begin, uint16_t(b));
            span.end = std::max<uint16_t>(span.end, uint16_t(e));
        };
        if (!scale) {
            add(src.y + row);
        } else {
            int first, count;
            scaler_.sourceRows(rows, dst.h, row, &first, &count);
            for (int k = 0; k < count; ++k) add(y0 + first + k);
        }
        return span;
    };
    for (int row = shown.y; row < bottom;) {
        ColumnSpan span = changedColumns(row);
        if (span.empty()) {
            ++row;
            continue;
        }
        // Neighbouring changed lines go out as one rectangle with the union of their columns: [5,
        // 20) and [8, 40) give [5, 40). Unchanged pixels inside it are composed as well, so the
        // whole rectangle is valid.
        int end = row + 1;
        for (ColumnSpan next; end < bottom && !(next = changedColumns(end)).empty(); ++end) {
            span.begin = std::min(span.begin, next.begin);
            span.end = std::max(span.end, next.end);
        }
        int c0 = span.begin, width = span.end - span.begin;
        int bufferRow = row - shown.y, bufferColumn = c0 - shown.x;
        uint32_t *out = buffer.pixels() + static_cast<size_t>(bufferRow) * buffer.stride() +
                        bufferColumn;
        composePart(frame, fw, fh, src, scale, dst.w, dst.h, Rect{c0, row, width, end - row}, out,
                    buffer.stride());
        finishLines(state, bufferRow, end - shown.y, bufferColumn, bufferColumn + width);
        put(channel, state, dst.x + c0, dst.y + row, width, end - row, bufferRow, bufferColumn);
        row = end;
    }
    return true;
}

bool Painter::paint(DrawableState &state, const uint32_t *frame, int fw, int fh, uint64_t frameId,
                    const FrameChanges *changes, RequestChannel *channelOrNull) {
    RequestChannel &channel = channelOrNull ? *channelOrNull : upstream_;
    const Rect &dst = state.destination;
    if (dst.empty() || !state.paintable) return false;
    const DrawableInfo &info = state.info;
    if (!info.trueColor() || (info.depth != 24 && info.depth != 32)) {
        // Said once per drawable: otherwise the user sees only a window
        // that stays black.
        std::fprintf(stderr,
                     "zelboard: drawable 0x%x is not painted: its visual is %s of depth %d; the "
                     "board paints TrueColor drawables of depth 24 or 32\n",
                     state.id, info.trueColor() ? "TrueColor" : "not TrueColor", info.depth);
        state.paintable = false;
        return false;
    }
    // The part of the destination inside the drawable, in destination
    // coordinates: all that is composed and put.
    Rect shown{std::max(0, -dst.x), std::max(0, -dst.y), 0, 0};
    // A destination at x = -30, 200 wide, in a drawable 150 wide gives shown.x = 30 and a width of
    // min(200, 180) - 30 = 150.
    shown.w = std::min(dst.w, info.width - dst.x) - shown.x;
    shown.h = std::min(dst.h, info.height - dst.y) - shown.y;
    if (shown.empty()) {
        release(state.id);
        return false;
    }
    if (!fits(state.buffer.get(), shown.w, shown.h, info.depth)) {
        state.buffer.reset();
        state.spare.reset();
        state.paintedLayout.clear();
        state.buffer = upstream_.createBuffer(shown.w, shown.h, info.depth);
        if (!state.buffer) return false;
    }
    Rect src = state.source;
    bool scale = isScaled(state.mode);
    if (!scale) {
        src.w = dst.w;
        src.h = dst.h;
    }
    if (state.zoomed && !state.zoom.empty()) {
        // The magnified part of the destination maps back to a part of
        // the source, which is then scaled up over the whole destination.
        Rect z = state.zoom;
        z.x = state.panX;
        z.y = state.panY;
        double sx = static_cast<double>(src.w) / dst.w, sy = static_cast<double>(src.h) / dst.h;
        // A 720 x 576 source at (0, 0), a 360 x 288 destination and a zoom of 90 x 72 panned to
        // (45, 36) give sx = sy = 2 and a part of 180 x 144 at (90, 72). At least one pixel is
        // kept each way.
        Rect part{src.x + static_cast<int>(z.x * sx), src.y + static_cast<int>(z.y * sy),
                  std::max(1, static_cast<int>(z.w * sx)), std::max(1, static_cast<int>(z.h * sy))};
        src = part;
        scale = true;
    }
    // In a destination 200 wide, shown columns 30 to 179 come, when mirrored, from unmirrored
    // columns 20 to 169.
    const bool mirrorX = (state.xdir < 0) != (state.mode == VideoMode::FlipLive);
    const bool mirrorY = state.ydir < 0;
    // The part of the unmirrored picture that mirroring brings to `shown`.
    Rect part{mirrorX ? dst.w - shown.x - shown.w : shown.x,
              mirrorY ? dst.h - shown.y - shown.h : shown.y, shown.w, shown.h};
    // Holds what decides which frame pixel lands where; a difference rules out both skipping and
    // partial painting.
    std::vector<int> layout = {src.x,   src.y,   src.w,   src.h,   dst.x,   dst.y,      dst.w,
                               dst.h,   scale,   mirrorX, state.ydir, fw,   fh,         shown.x,
                               shown.y, shown.w, shown.h};
    // Now and then the whole picture is put again, mending whatever else
    // drew into the window.
    constexpr uint64_t kRefreshEvery = 30;
    bool sameLayout = layout == state.paintedLayout && state.framesPainted % kRefreshEvery != 0;
    // A frameId of 0 is neither skipped here nor cached below.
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
    // From here on the buffer is written, so one still held is exchanged first; the reference
    // below must be taken after the swap.
    if (state.buffer->held()) useSpare(state, shown.w, shown.h, info.depth);
    ImageBuffer &buffer = *state.buffer;
    if (changes && sameLayout && !allChanged &&
        paintChangedLines(state, frame, fw, fh, src, scale, shown, *changes, channel)) {
        state.paintedFrameId = frameId;
        ++state.framesPainted;
        return true;
    }
    state.paintedLayout = std::move(layout);
    state.paintedFrameId = frameId;
    // `part` is the unmirrored area, so windows that differ only in mirroring can share one scaled
    // picture.
    const Scaled *hit = scale && frameId
                            ? scaledFor(state.id, frameId, frame, fw, fh, src, dst.w, dst.h, part)
                            : nullptr;
    if (hit) {
        for (int row = 0; row < shown.h; ++row)
            std::memcpy(buffer.pixels() + static_cast<size_t>(row) * buffer.stride(),
                        hit->pixels.data() + static_cast<size_t>(row) * shown.w,
                        shown.w * sizeof(uint32_t));
    } else {
        // Releases only where scaledFor() was not asked. After a null from it the drawable has
        // just been noted as a user, which the next drawable must find in order to share.
        if (!scale || !frameId) release(state.id);
        composePart(frame, fw, fh, src, scale, dst.w, dst.h, part, buffer.pixels(),
                    buffer.stride());
    }
    finishLines(state, 0, shown.h, 0, shown.w);
    if (mirrorY)
        for (int row = 0; row < shown.h / 2; ++row)
            std::swap_ranges(buffer.pixels() + static_cast<size_t>(row) * buffer.stride(),
                             buffer.pixels() + static_cast<size_t>(row) * buffer.stride() + shown.w,
                             buffer.pixels() + static_cast<size_t>(shown.h - 1 - row) * buffer.stride());
    put(channel, state, dst.x + shown.x, dst.y + shown.y, shown.w, shown.h, 0, 0);
    ++state.framesPainted;
    return true;
}

}  // namespace zelboard

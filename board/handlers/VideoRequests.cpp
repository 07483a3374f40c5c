// Live, still, squeeze, flip, scale and stop, the zoom and pan of a live
// picture, mirroring, and the scaled copy between drawables.
#include "XZelproto.h"
#include "handlers/RequestArgs.h"
#include "model/Board.h"

namespace zelboard {
namespace {

// Coroutine parameters are copied into its frame, so the values outlast the handler that passed
// them; board is a reference and must outlive the work. The request has no reply, hence the empty
// packet list.
Task<std::vector<Packet>> startVideo(Board &board, uint32_t client, uint32_t drawable,
                                     VideoMode mode, Rect source, Rect dest) {
    co_await board.startVideo(client, drawable, mode, source, dest);
    co_return std::vector<Packet>{};
}

// Turns a refused copy into a BadMatch error packet for the client; a copy that succeeds sends
// nothing back.
Task<std::vector<Packet>> scaleCopy(Board &board, uint32_t client, uint32_t source, Rect from,
                                    uint32_t destination, Rect to, ErrorContext errors) {
    bool copied = co_await board.scaleCopy(client, source, from, destination, to);
    if (!copied)
        co_return std::vector<Packet>{errors.make(kBadMatch, 0)};
    co_return std::vector<Packet>{};
}

// A request that starts video of `mode` in the header's drawable.  The
// 1:1 modes take a source the size of the destination.
RequestHandler videoRequest(Board &board, VideoMode mode) {
    // Runs in two stages: this lambda decodes, logs and checks, and the Decoded it returns carries
    // the work that starts the video.
    return [&board, mode](const Request &r, LogFields &f) {
        wire::Reader in(r.bytes, r.client.bigEndian);
        logHeader(f, in);
        VideoArgs a = readVideoArgs(in);
        logVideoArgs(f, a);
        // Fields are logged before they are checked, so a refused request shows its values too.
        // The first bad field is the one reported: w = -1 with h = -2 gives BadValue for -1. Zero
        // passes.
        if (a.w < 0) return Decoded::error(kBadValue, badValue(a.w));
        if (a.h < 0) return Decoded::error(kBadValue, badValue(a.h));
        Rect source = a.source();
        // Only scaled modes use vw and vh, so a negative value there is no error in a 1:1 mode. A
        // 1:1 request with w = 320, h = 240 and vw = vh = 0 gets a 320 by 240 source, still at the
        // position a.source() gave.
        if (isScaled(mode)) {
            if (a.vw < 0) return Decoded::error(kBadValue, badValue(a.vw));
            if (a.vh < 0) return Decoded::error(kBadValue, badValue(a.vh));
        } else {
            source.w = a.w;
            source.h = a.h;
        }
        Decoded d;
        d.ordered = true;
        // The work can run after this handler has returned, so it captures plain values and
        // nothing that refers to r or in.
        uint32_t client = r.client.id, drawable = in[wire::video::drawable];
        Rect dest = a.dest();
        d.asyncWork = [&board, client, drawable, mode, source, dest] {
            return startVideo(board, client, drawable, mode, source, dest);
        };
        return d;
    };
}

}  // namespace

// Each handler keeps board by reference. The six requests that start video share one decoder and
// differ only in the mode bound to it.
void registerVideoRequests(Dispatcher &dispatcher, Board &board) {
    dispatcher.add(X_ZelVideoLive, "VideoLive", kWithVideoArgs, videoRequest(board, VideoMode::Live));
    dispatcher.add(X_ZelVideoStill, "VideoStill", kWithVideoArgs, videoRequest(board, VideoMode::Still));
    dispatcher.add(X_ZelVideoSqueezeLive, "VideoSqueezeLive", kWithVideoArgs,
                   videoRequest(board, VideoMode::SqueezeLive));
    dispatcher.add(X_ZelVideoSqueezeStill, "VideoSqueezeStill", kWithVideoArgs,
                   videoRequest(board, VideoMode::SqueezeStill));
    dispatcher.add(X_ZelVideoFlipLive, "VideoFlipLive", kWithVideoArgs,
                   videoRequest(board, VideoMode::FlipLive));
    dispatcher.add(X_ZelVideoScale, "VideoScale", kWithVideoArgs,
                   videoRequest(board, VideoMode::ScaleLive));

    dispatcher.add(X_ZelVideoStop, "VideoStop", kHeaderOnly, [&board](const Request &r, LogFields &f) {
        wire::Reader in(r.bytes, r.client.bigEndian);
        logHeader(f, in);
        Decoded d;
        uint32_t drawable = in[wire::video::drawable];
        // Stopping awaits nothing, so it is plain work and not a coroutine.
        d.work = [&board, drawable] {
            board.stopVideo(drawable);
            return std::vector<Packet>{};
        };
        return d;
    });

    // Zoom: the part (x, y, w, h) of the destination is shown magnified
    // over the whole destination; zoom off returns to the plain picture.
    dispatcher.add(X_ZelZoomOn, "ZoomOn", kWithVideoArgs,
                   drawableRequest(board, [](const wire::Reader &in, LogFields &f,
                                             DrawableUpdate &update) -> std::optional<Decoded> {
        // The zoomed part travels in vx, vy, vw and vh, though the log calls them x, y, w and h.
        VideoArgs a = readVideoArgs(in);
        f.add("x", a.vx); f.add("y", a.vy); f.add("w", a.vw); f.add("h", a.vh);
        // Zero is refused here, unlike in the video requests, since an empty part has nothing to
        // magnify. An early return leaves update unset.
        if (a.vw <= 0) return Decoded::error(kBadValue, badValue(a.vw));
        if (a.vh <= 0) return Decoded::error(kBadValue, badValue(a.vh));
        update = [a](DrawableState &s, uint32_t) {
            s.zoomed = true;
            s.zoom = {a.vx, a.vy, a.vw, a.vh};
            // The pan starts at the zoom's corner. Zooming on (40, 30) sets panX to 40 and panY to
            // 30; a later Pan to (50, 30) changes panX alone and leaves s.zoom as it was.
            s.panX = a.vx;
            s.panY = a.vy;
        };
        return std::nullopt;
    }));
    dispatcher.add(X_ZelZoomOff, "ZoomOff", kWithVideoArgs,
                   drawableRequest(board, [](const wire::Reader &in, LogFields &f, DrawableUpdate &update) {
        f.add("x", in[WIRE_VIDEO_ARG(xVideoArgs, vx)]); f.add("y", in[WIRE_VIDEO_ARG(xVideoArgs, vy)]);
        // Only the flag is cleared. The zoom rectangle and pan keep their values until the next
        // ZoomOn overwrites them; the x and y of this request are just logged.
        update = [](DrawableState &s, uint32_t) { s.zoomed = false; };
        return std::optional<Decoded>{};
    }));
    // Pan moves the magnified part of a zoomed picture to (x, y).
    dispatcher.add(X_ZelPan, "Pan", kWithVideoArgs,
                   drawableRequest(board, [](const wire::Reader &in, LogFields &f, DrawableUpdate &update) {
        int16_t x = in[WIRE_VIDEO_ARG(xVideoArgs, vx)], y = in[WIRE_VIDEO_ARG(xVideoArgs, vy)];
        f.add("x", x); f.add("y", y);
        // The position is stored whether or not the drawable is zoomed, and a ZoomOn that follows
        // replaces it.
        update = [x, y](DrawableState &s, uint32_t) { s.panX = x; s.panY = y; };
        return std::optional<Decoded>{};
    }));
    // Direction: a negative xdir mirrors the picture left to right, a
    // negative ydir top to bottom.
    dispatcher.add(X_ZelVideoDirection, "VideoDirection", kWithWord,
                   drawableRequest(board, [](const wire::Reader &in, LogFields &f, DrawableUpdate &update) {
        int16_t xdir = in[WIRE_VIDEO_ARG(xVideoDirectionArgs, xdir)],
                ydir = in[WIRE_VIDEO_ARG(xVideoDirectionArgs, ydir)];
        f.add("xdir", xdir); f.add("ydir", ydir);
        // Only the sign counts, so the state holds -1 or 1 whatever the client sent: -5 becomes
        // -1, and 0 becomes 1, which is unmirrored.
        update = [xdir, ydir](DrawableState &s, uint32_t) {
            s.xdir = xdir < 0 ? -1 : 1;
            s.ydir = ydir < 0 ? -1 : 1;
        };
        return std::optional<Decoded>{};
    }));

    // Scaled copy: the header names the destination, the block the source.
    dispatcher.add(X_ZelScaleCopyArea, "ScaleCopyArea", kWithCopyArgs,
                   [&board](const Request &r, LogFields &f) {
        wire::Reader in(r.bytes, r.client.bigEndian);
        logHeader(f, in);
        Rect from{in[WIRE_VIDEO_ARG(xCVideoArgs, sx)], in[WIRE_VIDEO_ARG(xCVideoArgs, sy)],
                  in[WIRE_VIDEO_ARG(xCVideoArgs, sw)], in[WIRE_VIDEO_ARG(xCVideoArgs, sh)]};
        Rect to{in[WIRE_VIDEO_ARG(xCVideoArgs, dx)], in[WIRE_VIDEO_ARG(xCVideoArgs, dy)],
                in[WIRE_VIDEO_ARG(xCVideoArgs, dw)], in[WIRE_VIDEO_ARG(xCVideoArgs, dh)]};
        // Both drawables are read here: the source from the argument block, the destination from
        // the field where other requests name their own drawable.
        uint32_t source = in[WIRE_VIDEO_ARG(xCVideoArgs, drawable)], destination = in[wire::video::drawable];
        f.add("sx", from.x); f.add("sy", from.y); f.add("sw", from.w); f.add("sh", from.h);
        f.add("dx", to.x);   f.add("dy", to.y);   f.add("dw", to.w);   f.add("dh", to.h);
        f.addHex("source", source);
        // Checked in this order, and the first negative size is the one reported. The cast wraps
        // it to 32 bits, so -2 goes out as 0xFFFFFFFE. Positions may be negative and sizes may be
        // zero.
        for (int v : {from.w, from.h, to.w, to.h})
            if (v < 0) return Decoded::error(kBadValue, static_cast<uint32_t>(v));
        Decoded d;
        d.ordered = true;
        // The header names only the destination, so the source has to be listed separately.
        d.otherDrawables = {source};
        // Taken now, while the request is at hand, because whether the copy fails is known only
        // after the await in scaleCopy.
        ErrorContext errors = ErrorContext::of(r);
        uint32_t client = r.client.id;
        d.asyncWork = [&board, client, source, from, destination, to, errors] {
            return scaleCopy(board, client, source, from, destination, to, errors);
        };
        return d;
    });
}

}  // namespace zelboard

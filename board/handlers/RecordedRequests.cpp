// Requests whose effect on this board is to be recorded per drawable:
// tags, set, priority, frame mode and start, dither, debug, image load.
#include "XZelproto.h"
#include "handlers/RequestArgs.h"
#include "model/Board.h"

namespace zelboard {
namespace {

// A request with single values in the video block, stored by `apply`.
RequestHandler recorded(Board &board, size_t valueCount,
                        void (*apply)(DrawableState &, uint32_t client, const VideoArgs &)) {
    return drawableRequest(board, [valueCount, apply](const wire::Reader &in, LogFields &f,
                                                      DrawableUpdate &update) -> std::optional<Decoded> {
        VideoArgs a = readVideoArgs(in);
        static const char *names[] = {"v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7"};
        const int16_t values[] = {a.vx, a.vy, a.vw, a.vh, a.x, a.y, a.w, a.h};
        for (size_t i = 0; i < valueCount; ++i) f.add(names[i], values[i]);
        update = [apply, a](DrawableState &s, uint32_t client) { apply(s, client, a); };
        return std::nullopt;
    });
}

}  // namespace

void registerRecordedRequests(Dispatcher &dispatcher, Board &board) {
    dispatcher.add(X_ZelVideoTag, "VideoTag", kWithWord,
                   drawableRequest(board, [&board](const wire::Reader &in, LogFields &f, DrawableUpdate &update) {
                       int32_t tag = in[wire::video::value];
                       uint32_t gc = in[wire::video::gc];
                       f.add("type", tag);
                       update = [&board, tag, gc](DrawableState &s, uint32_t client) {
                           s.tags.add(client, tag);
                           board.noteGcTag(client, gc, tag);  // what the GC draws from now on
                       };
                       return std::optional<Decoded>{};
                   }));
    dispatcher.add(X_ZelVideoSet, "VideoSet", kHeaderOnly,
                   drawableRequest(board, [](const wire::Reader &, LogFields &, DrawableUpdate &update) {
                       update = [](DrawableState &s, uint32_t) { ++s.videoSets; };
                       return std::optional<Decoded>{};
                   }));
    dispatcher.add(X_ZelVideoPriority, "VideoPriority", kWithVideoArgs,
                   recorded(board, 1, [](DrawableState &s, uint32_t, const VideoArgs &a) { s.priority = a.vx; }));
    dispatcher.add(X_ZelVideoFrameMode, "VideoFrameMode", kWithVideoArgs,
                   recorded(board, 1, [](DrawableState &s, uint32_t, const VideoArgs &a) { s.frameMode = a.vx; }));
    dispatcher.add(X_ZelVideoFrameStart, "VideoFrameStart", kWithVideoArgs,
                   recorded(board, 1, [](DrawableState &s, uint32_t, const VideoArgs &a) { s.frameStart = a.vx; }));
    dispatcher.add(X_ZelVideoDitherControl, "VideoDitherControl", kWithVideoArgs,
                   recorded(board, 2, [](DrawableState &s, uint32_t, const VideoArgs &a) {
                       s.ditherLuma = a.vx;
                       s.ditherChroma = a.vy;
                   }));
    dispatcher.add(X_ZelDebug, "Debug", kWithVideoArgs,
                   recorded(board, 1, [](DrawableState &s, uint32_t, const VideoArgs &a) {
                       s.debug = static_cast<uint16_t>(a.vx);
                   }));
    // The address travels in two halves: low in vw, high in vh.
    dispatcher.add(X_ZelImageLoad, "ImageLoad", kWithVideoArgs,
                   recorded(board, 8, [](DrawableState &s, uint32_t client, const VideoArgs &a) {
                       s.lastImageAddress = static_cast<uint16_t>(a.vw) |
                                            static_cast<uint32_t>(static_cast<uint16_t>(a.vh)) << 16;
                       s.imageLoads.add(client, a.dest());
                   }));
}

}  // namespace zelboard

namespace zelboard {

RequestHandler drawableRequest(Board &board, UpdateDecoder decode) {
    return [&board, decode](const Request &r, LogFields &f) {
        wire::Reader in(r.bytes, r.client.bigEndian);
        logHeader(f, in);
        DrawableUpdate update;
        if (std::optional<Decoded> refused = decode(in, f, update)) return *refused;
        Decoded d;
        uint32_t client = r.client.id, drawable = in[wire::video::drawable];
        d.work = [&board, client, drawable, update] {
            update(board.drawable(client, drawable), client);
            return std::vector<Packet>{};
        };
        return d;
    };
}

}  // namespace zelboard

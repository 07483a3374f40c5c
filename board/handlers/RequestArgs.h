// Decoding of the argument blocks shared by many requests.
#pragma once

#include <cstdint>

#include "handlers/Dispatcher.h"
#include "wire/Layout.h"
#include "model/DrawableState.h"
#include "model/Frame.h"

namespace zelboard {

// Sizes of whole requests: the header plus its block.
inline constexpr size_t kHeaderOnly = sizeof(xVideoReq);
inline constexpr size_t kWithVideoArgs = kHeaderOnly + sizeof(xVideoArgs);
inline constexpr size_t kWithSelectArgs = kHeaderOnly + sizeof(xVideoSelectArgs);
inline constexpr size_t kWithWord = kHeaderOnly + sizeof(CARD32);
inline constexpr size_t kWithCopyArgs = kHeaderOnly + sizeof(xCVideoArgs);

struct VideoArgs {
    int16_t vx = 0, vy = 0, vw = 0, vh = 0, x = 0, y = 0, w = 0, h = 0;
    Rect source() const { return {vx, vy, vw, vh}; }
    Rect dest() const { return {x, y, w, h}; }
};

inline VideoArgs readVideoArgs(const wire::Reader &in) {
    VideoArgs a;
    a.vx = in[WIRE_VIDEO_ARG(xVideoArgs, vx)]; a.vy = in[WIRE_VIDEO_ARG(xVideoArgs, vy)];
    a.vw = in[WIRE_VIDEO_ARG(xVideoArgs, vw)]; a.vh = in[WIRE_VIDEO_ARG(xVideoArgs, vh)];
    a.x = in[WIRE_VIDEO_ARG(xVideoArgs, x)];   a.y = in[WIRE_VIDEO_ARG(xVideoArgs, y)];
    a.w = in[WIRE_VIDEO_ARG(xVideoArgs, w)];   a.h = in[WIRE_VIDEO_ARG(xVideoArgs, h)];
    return a;
}

inline void logVideoArgs(LogFields &f, const VideoArgs &a) {
    f.add("vx", a.vx); f.add("vy", a.vy); f.add("vw", a.vw); f.add("vh", a.vh);
    f.add("x", a.x);   f.add("y", a.y);   f.add("w", a.w);   f.add("h", a.h);
}

// The header's drawable and GC, for every request.
inline void logHeader(LogFields &f, const wire::Reader &in) {
    f.addHex("drawable", in[wire::video::drawable]);
    f.addHex("gc", in[wire::video::gc]);
}

// The bad value of a BadValue error about a 16-bit field.
inline uint32_t badValue(int16_t v) { return static_cast<uint32_t>(static_cast<int32_t>(v)); }

// A request that changes what the board keeps for the header's drawable.
// `decode` reads the request into an update of the drawable's state, or
// returns an error (Decoded::error); the update runs in order with the
// client's other requests.
// The update gets the drawable's state and the client that sent it.
using DrawableUpdate = std::function<void(DrawableState &, uint32_t client)>;
using UpdateDecoder = std::function<std::optional<Decoded>(const wire::Reader &, LogFields &,
                                                           DrawableUpdate &)>;
RequestHandler drawableRequest(Board &board, UpdateDecoder decode);

// Registration of each family of requests.
void registerVideoRequests(Dispatcher &dispatcher, Board &board);
void registerSelectionRequests(Dispatcher &dispatcher, Board &board);
void registerQueryRequests(Dispatcher &dispatcher, Board &board);
void registerValueRequests(Dispatcher &dispatcher, Board &board);
void registerStringRequests(Dispatcher &dispatcher, Board &board);
void registerOutputRequests(Dispatcher &dispatcher, Board &board);
void registerRecordedRequests(Dispatcher &dispatcher, Board &board);

}  // namespace zelboard

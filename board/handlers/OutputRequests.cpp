// The video output: a screen region sent 1:1 or scaled into the output
// frame.  The destination's y counts the output's blanking lines.
#include "XZelproto.h"
#include "handlers/RequestArgs.h"
#include "model/Board.h"

namespace zelboard {
namespace {

// Serves both requests. Unscaled, the source takes the destination's size and keeps only its own
// position: a 640x480 source with a 320x240 destination sends 320x240 pixels.
RequestHandler outputRequest(Board &board, bool scaled) {
    return [&board, scaled](const Request &r, LogFields &f) {
        wire::Reader in(r.bytes, r.client.bigEndian);
        logHeader(f, in);
        VideoArgs a = readVideoArgs(in);
        logVideoArgs(f, a);
        Rect screen = a.source(), frame = a.dest();
        if (!scaled) {
            screen.w = frame.w;
            screen.h = frame.h;
        }
        // Checked after that replacement, so an unscaled request is not refused for its unused
        // source size. Zero passes; -1 is reported as 0xffffffff.
        for (int v : {screen.w, screen.h, frame.w, frame.h})
            if (v < 0) return Decoded::error(kBadValue, static_cast<uint32_t>(v));
        Decoded d;
        uint32_t client = r.client.id, drawable = in[wire::video::drawable];
        // Captures decoded values, since the request's bytes are gone when this runs. The empty
        // list means no reply.
        d.work = [&board, client, drawable, screen, frame] {
            board.scaleOutput(client, drawable, screen, frame);
            return std::vector<Packet>{};
        };
        return d;
    };
}

}  // namespace

void registerOutputRequests(Dispatcher &dispatcher, Board &board) {
    dispatcher.add(X_ZelVideoOutput, "VideoOutput", kWithVideoArgs, outputRequest(board, false));
    dispatcher.add(X_ZelVideoScaleOutput, "VideoScaleOutput", kWithVideoArgs, outputRequest(board, true));
}

}  // namespace zelboard

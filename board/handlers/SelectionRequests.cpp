// Input and output selection, and the older single-channel input request.
#include "XZelproto.h"
#include "handlers/RequestArgs.h"
#include "model/Board.h"

namespace zelboard {
namespace {

// Channel 0 switches off; an input must be one the board has.  An output
// selection may name a channel the board does not have (programs keep an
// unlisted output channel and select it): the output then carries no
// picture, as with channel 0.  A channel of the other direction is refused.
bool channelAllowed(const Board &board, int channel, bool output) {
    if (channel == 0) return true;
    const ChannelDescription *c = board.description().channel(static_cast<uint32_t>(channel));
    return c ? c->output == output : output;
}

RequestHandler selectRequest(Board &board, bool output) {
    return [&board, output](const Request &r, LogFields &f) {
        wire::Reader in(r.bytes, r.client.bigEndian);
        logHeader(f, in);
        ChannelSelection s;
        s.channel = in[WIRE_VIDEO_ARG(xVideoSelectArgs, channel)];
        s.standard = in[WIRE_VIDEO_ARG(xVideoSelectArgs, standard)];
        s.format = in[WIRE_VIDEO_ARG(xVideoSelectArgs, format)];
        s.type = in[WIRE_VIDEO_ARG(xVideoSelectArgs, type)];
        f.add("channel", s.channel); f.add("standard", s.standard);
        f.add("format", s.format);   f.add("type", s.type);
        if (!channelAllowed(board, s.channel, output))
            return Decoded::error(kBadValue, badValue(static_cast<int16_t>(s.channel)));
        if (s.standard < 0) return Decoded::error(kBadValue, badValue(static_cast<int16_t>(s.standard)));
        if (s.format < 0) return Decoded::error(kBadValue, badValue(static_cast<int16_t>(s.format)));
        Decoded d;
        uint32_t client = r.client.id, gc = in[wire::video::gc];
        d.work = [&board, client, gc, s, output] {
            if (output) {
                board.selectOutput(client, s);
            } else {
                board.selectInput(client, s);
                board.noteGcInput(client, gc, board.inputSelection(client));
            }
            return std::vector<Packet>{};
        };
        return d;
    };
}

}  // namespace

void registerSelectionRequests(Dispatcher &dispatcher, Board &board) {
    dispatcher.add(X_ZelVideoInputSelect, "VideoInputSelect", kWithSelectArgs,
                   selectRequest(board, false));
    dispatcher.add(X_ZelVideoOutputSelect, "VideoOutputSelect", kWithSelectArgs,
                   selectRequest(board, true));
    // The older request names only the channel; standard and format stay.
    dispatcher.add(X_ZelVideoInput, "VideoInput", kWithVideoArgs, [&board](const Request &r, LogFields &f) {
        wire::Reader in(r.bytes, r.client.bigEndian);
        logHeader(f, in);
        int16_t channel = in[WIRE_VIDEO_ARG(xVideoArgs, vx)];  // the block's first value
        f.add("channel", channel);
        if (!channelAllowed(board, channel, false)) return Decoded::error(kBadValue, badValue(channel));
        Decoded d;
        uint32_t client = r.client.id, gc = in[wire::video::gc];
        d.work = [&board, client, gc, channel] {
            board.selectInputChannel(client, channel);
            board.noteGcInput(client, gc, board.inputSelection(client));
            return std::vector<Packet>{};
        };
        return d;
    });
}

}  // namespace zelboard

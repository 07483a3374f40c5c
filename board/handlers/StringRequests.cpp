// Parameter strings and raw commands.
#include "XZelproto.h"
#include "handlers/RequestArgs.h"
#include "model/Board.h"

namespace zelboard {

void registerStringRequests(Dispatcher &dispatcher, Board &board) {
    // The string runs to its NUL or the end of the request, whichever
    // comes first; pad bytes after the NUL are not part of it.
    dispatcher.add(X_ZelSetVideoParameterString, "SetVideoParameterString", kHeaderOnly,
                   [&board](const Request &r, LogFields &f) {
        WireReader in(r.bytes, r.client.bigEndian);
        logHeader(f, in);
        auto data = in.tail(12);
        size_t n = 0;
        while (n < data.size() && data[n] != 0) ++n;
        std::string text(reinterpret_cast<const char *>(data.data()), n);
        f.addText("string", text);
        Decoded d;
        uint32_t client = r.client.id, drawable = in.u32(4);
        d.work = [&board, client, drawable, text] {
            board.setParameterString(client, drawable, text);
            return std::vector<Packet>{};
        };
        return d;
    });

    // The reply holds the last string with its NUL, padded to 4 bytes.
    dispatcher.add(X_ZelGetVideoParameterString, "GetVideoParameterString", kHeaderOnly,
                   [&board](const Request &r, LogFields &f) {
        WireReader in(r.bytes, r.client.bigEndian);
        logHeader(f, in);
        Decoded d;
        d.ordered = true;
        ClientInfo client = r.client;
        uint32_t drawable = in.u32(4);
        d.work = [&board, client, drawable] {
            std::string text = board.parameterString(drawable);
            size_t padded = (text.size() + 1 + 3) / 4 * 4;
            PacketWriter w = replyWriter(client, padded);
            w.bytes(32, text.data(), text.size());
            return std::vector<Packet>{w.take()};
        };
        return d;
    });

    // A count of 16-bit words, then that many words.
    dispatcher.add(X_ZelCommand, "Command", kHeaderOnly + 2,
                   drawableRequest(board, [](const WireReader &in, LogFields &f,
                                             DrawableUpdate &update) -> std::optional<Decoded> {
        int16_t count = in.i16(12);
        f.add("count", count);
        if (count < 0) return Decoded::error(kBadValue, badValue(count));
        if (!in.has(14, static_cast<size_t>(count) * 2)) return Decoded::error(kBadLength, 0);
        std::vector<int16_t> words;
        std::string list;
        for (int i = 0; i < count; ++i) {
            words.push_back(in.i16(14 + 2 * i));
            if (i) list += ',';
            list += std::to_string(words.back());
        }
        f.addText("words", list);
        update = [words](DrawableState &s, uint32_t client) { s.commands.add(client, words); };
        return std::nullopt;
    }));
}

}  // namespace zelboard

// Parameter strings and raw commands.
#include "XZelproto.h"
#include "handlers/RequestArgs.h"
#include "model/Board.h"

namespace zelboard {
namespace {

// A command: a count of 16-bit words after the header, then the words.
constexpr wire::Field<int16_t> kCommandCount{wire::video::kHeader};
wire::Field<int16_t> commandWord(size_t i) {
    return {kCommandCount.end() + sizeof(int16_t) * i};
}

}  // namespace

void registerStringRequests(Dispatcher &dispatcher, Board &board) {
    // The string runs to its NUL or the end of the request, whichever
    // comes first; pad bytes after the NUL are not part of it.
    dispatcher.add(X_ZelSetVideoParameterString, "SetVideoParameterString", kHeaderOnly,
                   [&board](const Request &r, LogFields &f) {
        wire::Reader in(r.bytes, r.client.bigEndian);
        logHeader(f, in);
        auto data = in.tail(wire::video::kHeader);
        size_t n = 0;
        while (n < data.size() && data[n] != 0) ++n;
        std::string text(reinterpret_cast<const char *>(data.data()), n);
        f.addText("string", text);
        Decoded d;
        uint32_t client = r.client.id, drawable = in[wire::video::drawable];
        d.work = [&board, client, drawable, text] {
            board.setParameterString(client, drawable, text);
            return std::vector<Packet>{};
        };
        return d;
    });

    // The reply holds the last string with its NUL, padded to 4 bytes.
    dispatcher.add(X_ZelGetVideoParameterString, "GetVideoParameterString", kHeaderOnly,
                   [&board](const Request &r, LogFields &f) {
        wire::Reader in(r.bytes, r.client.bigEndian);
        logHeader(f, in);
        Decoded d;
        d.ordered = true;
        ClientInfo client = r.client;
        uint32_t drawable = in[wire::video::drawable];
        d.work = [&board, client, drawable] {
            std::string text = board.parameterString(drawable);
            size_t padded = wire::pad4(text.size() + 1);
            wire::Writer w = wire::replyWriter(client.bigEndian, padded);
            w.bytes(sizeof(xVideoConfigReply), text.data(), text.size());
            return std::vector<Packet>{w.take()};
        };
        return d;
    });

    // A count of 16-bit words, then that many words.
    dispatcher.add(X_ZelCommand, "Command", kCommandCount.end(),
                   drawableRequest(board, [](const wire::Reader &in, LogFields &f,
                                             DrawableUpdate &update) -> std::optional<Decoded> {
        int16_t count = in[kCommandCount];
        f.add("count", count);
        if (count < 0) return Decoded::error(kBadValue, badValue(count));
        if (!in.has(commandWord(0).offset, static_cast<size_t>(count) * sizeof(int16_t))) return Decoded::error(kBadLength, 0);
        std::vector<int16_t> words;
        std::string list;
        for (int i = 0; i < count; ++i) {
            words.push_back(in[commandWord(static_cast<size_t>(i))]);
            if (i) list += ',';
            list += std::to_string(words.back());
        }
        f.addText("words", list);
        update = [words](DrawableState &s, uint32_t client) { s.commands.add(client, words); };
        return std::nullopt;
    }));
}

}  // namespace zelboard

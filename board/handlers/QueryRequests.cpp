// The configuration query and the signal query.
#include "XZelproto.h"
#include "handlers/RequestArgs.h"
#include "model/Board.h"

namespace zelboard {

// The records in the order clients expect: every format record, then every
// type record, then every signal record, channels in description order.
Packet configurationReply(const Board &board, const ClientInfo &client) {
    const BoardDescription &desc = board.description();
    // A first pass only counts, since the writer needs the full size before the records can be
    // written.
    size_t formats = 0, types = 0, signals = 0;
    for (const ChannelDescription &c : desc.channels) {
        formats += c.formats.size();
        types += c.types.size();
        signals += c.signals.size();
    }
    size_t extra = sz_ZelVideoFormat * formats + sz_ZelVideoType * types + sz_ZelVideoSignal * signals;
    PacketWriter w = replyWriter(client, extra);
    w.u32(8, desc.hardware);
    w.u32(12, static_cast<uint32_t>(formats));
    w.u32(16, static_cast<uint32_t>(types));
    w.u32(20, static_cast<uint32_t>(signals));
    // The records start after the 32-byte fixed part. The three passes below share this offset, so
    // their order is the layout on the wire, and the counts at 12, 16 and 20 tell a client where
    // each group ends.
    size_t at = 32;
    for (const ChannelDescription &c : desc.channels)
        for (uint32_t format : c.formats) {
            w.u32(at, c.channel); w.u32(at + 4, c.output ? 1 : 0); w.u32(at + 8, format);
            at += sz_ZelVideoFormat;
        }
    for (const ChannelDescription &c : desc.channels)
        for (uint32_t type : c.types) {
            w.u32(at, c.channel); w.u32(at + 4, c.output ? 1 : 0); w.u32(at + 8, type);
            at += sz_ZelVideoType;
        }
    for (const ChannelDescription &c : desc.channels)
        for (const SignalDescription &s : c.signals) {
            // sync_ok of a record: an input has a source of that standard;
            // the output always makes its own signal.
            const SourceDescription *wired = desc.source(c.channel);
            // An input without a source gives 0, as does one whose source has another standard or
            // the pattern "none". An input that lists two standards therefore has sync set on at
            // most the records matching its source.
            bool sync = c.output || (wired && wired->standard == s.standard && wired->pattern != "none");
            uint32_t words[9] = {c.channel, c.output ? 1u : 0u, s.standard, s.width, s.height,
                                 s.blank, s.r, s.instance, sync ? 1u : 0u};
            for (int i = 0; i < 9; ++i) w.u32(at + 4 * i, words[i]);
            at += sz_ZelVideoSignal;
        }
    return w.take();
}

// Sends one signal record with the same nine words, in the same order, as those of
// configurationReply(), so a change to the record has to be made in both.
Packet signalReply(const Board &board, const SignalReport &s, const ClientInfo &client) {
    PacketWriter w = replyWriter(client, sz_ZelVideoSignal);
    w.u32(8, board.description().hardware);
    // Offset 20 is the place of the signal count in the configuration reply too.
    w.u32(20, 1);  // one signal record follows
    uint32_t words[9] = {s.channel, s.type, s.standard, s.width, s.height,
                         s.blank, s.r, s.instance, s.syncOk};
    for (int i = 0; i < 9; ++i) w.u32(32 + 4 * i, words[i]);
    return w.take();
}

void registerQueryRequests(Dispatcher &dispatcher, Board &board) {
    dispatcher.add(X_ZelQueryConfig, "QueryConfig", kHeaderOnly, [&board](const Request &r, LogFields &f) {
        logHeader(f, WireReader(r.bytes, r.client.bigEndian));
        Decoded d;
        // The work answers the client, so it has to take its turn after the client's earlier
        // requests.
        d.ordered = true;
        // Copied because the Request is not valid any more when the work runs; the reply still
        // needs the client's byte order.
        ClientInfo client = r.client;
        d.work = [&board, client] { return std::vector<Packet>{configurationReply(board, client)}; };
        return d;
    });
    dispatcher.add(X_ZelQueryVideo, "QueryVideo", kHeaderOnly, [&board](const Request &r, LogFields &f) {
        logHeader(f, WireReader(r.bytes, r.client.bigEndian));
        Decoded d;
        d.ordered = true;
        ClientInfo client = r.client;
        // The report is fetched when the work runs, not while decoding, so it reflects what the
        // client's earlier requests have done by then.
        d.work = [&board, client] {
            return std::vector<Packet>{signalReply(board, board.signalReport(client.id), client)};
        };
        return d;
    });
}

}  // namespace zelboard

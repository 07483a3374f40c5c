// The configuration query and the signal query.
#include "XZelproto.h"
#include "handlers/RequestArgs.h"
#include "model/Board.h"

namespace zelboard {
namespace {

// One ZelVideoSignal record at `at`.
struct SignalRecord {
    // All fields share one type and are filled by position, so a changed order would still compile
    // and put values in the wrong places.
    uint32_t channel, type, standard, w, h, b, r, interlaced, syncOk;
};
// `at` is the record's offset from the start of the reply, so the same code serves the single
// record of signalReply() and the list in configurationReply().
void putSignal(wire::Writer &w, size_t at, const SignalRecord &s) {
    w.set(WIRE_FIELD(ZelVideoSignal, channel).at(at), s.channel)
        .set(WIRE_FIELD(ZelVideoSignal, type).at(at), s.type)
        .set(WIRE_FIELD(ZelVideoSignal, standard).at(at), s.standard)
        .set(WIRE_FIELD(ZelVideoSignal, w).at(at), s.w)
        .set(WIRE_FIELD(ZelVideoSignal, h).at(at), s.h)
        .set(WIRE_FIELD(ZelVideoSignal, b).at(at), s.b)
        .set(WIRE_FIELD(ZelVideoSignal, r).at(at), s.r)
        .set(WIRE_FIELD(ZelVideoSignal, interlaced).at(at), s.interlaced)
        .set(WIRE_FIELD(ZelVideoSignal, sync_ok).at(at), s.syncOk);
}

}  // namespace

// The records in the order clients expect: every format record, then every
// type record, then every signal record, channels in description order.
Packet configurationReply(const Board &board, const ClientInfo &client) {
    // Counts first, because the writer is given its size before any record is written. The loops
    // below must visit exactly what is counted here.
    const BoardDescription &desc = board.description();
    size_t formats = 0, types = 0, signals = 0;
    for (const ChannelDescription &c : desc.channels) {
        formats += c.formats.size();
        types += c.types.size();
        signals += c.signals.size();
    }
    // Channels with 2 and 1 formats, 1 and 1 types, and 3 and 0 signals need room for 3 format, 2
    // type and 3 signal records.
    size_t extra = sz_ZelVideoFormat * formats + sz_ZelVideoType * types + sz_ZelVideoSignal * signals;
    wire::Writer w = wire::replyWriter(client.bigEndian, extra);
    w.set(WIRE_FIELD(xVideoConfigReply, hardware), desc.hardware)
        .set(WIRE_FIELD(xVideoConfigReply, nformats), static_cast<uint32_t>(formats))
        .set(WIRE_FIELD(xVideoConfigReply, ntypes), static_cast<uint32_t>(types))
        .set(WIRE_FIELD(xVideoConfigReply, nsignals), static_cast<uint32_t>(signals));
    // The records start right after the fixed part. `at` runs on through all three lists without a
    // reset, so each list begins where the one before it ended; a client finds them from the three
    // counts.
    size_t at = sizeof(xVideoConfigReply);
    for (const ChannelDescription &c : desc.channels)
        for (uint32_t format : c.formats) {
            // The type field gives the channel's direction, 1 for output and 0 for input, here and
            // in the other two lists.
            w.set(WIRE_FIELD(ZelVideoFormat, channel).at(at), c.channel)
                .set(WIRE_FIELD(ZelVideoFormat, type).at(at), c.output ? 1 : 0)
                .set(WIRE_FIELD(ZelVideoFormat, format).at(at), format);
            at += sz_ZelVideoFormat;
        }
    for (const ChannelDescription &c : desc.channels)
        for (uint32_t type : c.types) {
            w.set(WIRE_FIELD(ZelVideoType, channel).at(at), c.channel)
                .set(WIRE_FIELD(ZelVideoType, type).at(at), c.output ? 1 : 0)
                .set(WIRE_FIELD(ZelVideoType, format).at(at), type);
            at += sz_ZelVideoType;
        }
    for (const ChannelDescription &c : desc.channels)
        for (const SignalDescription &s : c.signals) {
            // sync_ok of a record: an input carries a signal of that
            // standard; the output always makes its own signal.
            const Input *in = board.input(c.channel);
            // A channel that is not an output and has no input on the board reports 0 rather than
            // failing.
            bool sync = c.output || (in && in->carries(s.standard));
            putSignal(w, at, {c.channel, c.output ? 1u : 0u, s.standard, s.width, s.height,
                              s.blank, s.r, s.instance, sync ? 1u : 0u});
            at += sz_ZelVideoSignal;
        }
    return w.take();
}

// Uses the configuration reply's layout with one signal record directly after the fixed part.
// Unlike there, the type and sync values come ready from the report.
Packet signalReply(const Board &board, const SignalReport &s, const ClientInfo &client) {
    wire::Writer w = wire::replyWriter(client.bigEndian, sz_ZelVideoSignal);
    w.set(WIRE_FIELD(xVideoConfigReply, hardware), board.description().hardware)
        .set(WIRE_FIELD(xVideoConfigReply, nsignals), 1);  // one signal record follows
    putSignal(w, sizeof(xVideoConfigReply), {s.channel, s.type, s.standard, s.width, s.height,
                                             s.blank, s.r, s.instance, s.syncOk});
    return w.take();
}

// Both queries need no more than the request header and are ordered, so they answer after the
// server has handled the client's earlier requests.
void registerQueryRequests(Dispatcher &dispatcher, Board &board) {
    dispatcher.add(X_ZelQueryConfig, "QueryConfig", kHeaderOnly, [&board](const Request &r, LogFields &f) {
        logHeader(f, wire::Reader(r.bytes, r.client.bigEndian));
        Decoded d;
        d.ordered = true;
        // The client's details are copied because the work runs after the request has gone; the
        // board is held by reference and must outlive the dispatcher's handlers and their work.
        ClientInfo client = r.client;
        // The reply is built when the work runs, so its sync flags show the inputs at that moment,
        // not when the request was decoded.
        d.work = [&board, client] { return std::vector<Packet>{configurationReply(board, client)}; };
        return d;
    });
    dispatcher.add(X_ZelQueryVideo, "QueryVideo", kHeaderOnly, [&board](const Request &r, LogFields &f) {
        logHeader(f, wire::Reader(r.bytes, r.client.bigEndian));
        Decoded d;
        d.ordered = true;
        ClientInfo client = r.client;
        // The report is taken inside the work for the same reason: taken while decoding, it could
        // miss the effect of requests the client sent before this one.
        d.work = [&board, client] {
            return std::vector<Packet>{signalReply(board, board.signalReport(client.id), client)};
        };
        return d;
    });
}

}  // namespace zelboard

// Colour values: load, query, save, recall, factory and the six-value set.
#include "XZelproto.h"
#include "handlers/RequestArgs.h"
#include "model/Board.h"

namespace zelboard {
namespace {

// Each setting is 0 to 255; the first one outside is the bad value.
std::optional<uint32_t> outOfRange(std::initializer_list<int16_t> values) {
    // The order of the list decides which value is named: for {300, -1} the result carries 300,
    // since the search stops at the first value outside the range.
    for (int16_t v : values)
        if (v < 0 || v > 255) return badValue(v);
    return std::nullopt;
}

}  // namespace

void registerValueRequests(Dispatcher &dispatcher, Board &board) {
    dispatcher.add(X_ZelVideoValueLoad, "VideoValueLoad", kWithVideoArgs,
                   [&board](const Request &r, LogFields &f) {
        wire::Reader in(r.bytes, r.client.bigEndian);
        logHeader(f, in);
        int16_t sat = in[WIRE_VIDEO_ARG(xVidValueArgs, sat)],
                cont = in[WIRE_VIDEO_ARG(xVidValueArgs, cont)],
                hue = in[WIRE_VIDEO_ARG(xVidValueArgs, hue)],
                brit = in[WIRE_VIDEO_ARG(xVidValueArgs, brit)];
        f.add("sat", sat); f.add("cont", cont); f.add("hue", hue); f.add("brit", brit);
        if (auto bad = outOfRange({sat, cont, hue, brit})) return Decoded::error(kBadValue, *bad);
        Decoded d;
        d.work = [&board, sat, cont, hue, brit] {
            ColourValues v = board.colour();
            v.saturation = sat;
            v.contrast = cont;
            v.hue = hue;
            v.brightness = brit;
            board.loadColour(v);
            return std::vector<Packet>{};
        };
        return d;
    });

    dispatcher.add(X_ZelVideoValueQuery, "VideoValueQuery", kHeaderOnly,
                   [&board](const Request &r, LogFields &f) {
        logHeader(f, wire::Reader(r.bytes, r.client.bigEndian));
        Decoded d;
        d.ordered = true;
        bool bigEndian = r.client.bigEndian;
        d.work = [&board, bigEndian] {
            wire::Writer w = wire::replyWriter(bigEndian, 0);
            const ColourValues &v = board.colour();
            w.set(WIRE_FIELD(xVidValueReply, sat), static_cast<uint32_t>(v.saturation))
                .set(WIRE_FIELD(xVidValueReply, cont), static_cast<uint32_t>(v.contrast))
                .set(WIRE_FIELD(xVidValueReply, hue), static_cast<uint32_t>(v.hue))
                .set(WIRE_FIELD(xVidValueReply, brit), static_cast<uint32_t>(v.brightness));
            return std::vector<Packet>{w.take()};
        };
        return d;
    });

    // Only the user sets can be written; an NVRAM file that cannot be
    // written is reported as BadAlloc, the values stay in force.
    dispatcher.add(X_ZelVideoValueSave, "VideoValueSave", kWithVideoArgs,
                   [&board](const Request &r, LogFields &f) {
        wire::Reader in(r.bytes, r.client.bigEndian);
        logHeader(f, in);
        int16_t select = in[WIRE_VIDEO_ARG(xVidValueArgs, select)];
        f.add("select", select);
        if (select != kUser0 && select != kUser1) return Decoded::error(kBadValue, badValue(select));
        Decoded d;
        d.ordered = true;
        ErrorContext errors = ErrorContext::of(r);
        d.work = [&board, select, errors]() -> std::vector<Packet> {
            std::string error;
            if (!board.saveColour(select, &error)) {
                std::fprintf(stderr, "zelboard: %s\n", error.c_str());
                return {errors.make(kBadAlloc, 0)};
            }
            return {};
        };
        return d;
    });

    dispatcher.add(X_ZelVideoValueRecall, "VideoValueRecall", kWithVideoArgs,
                   [&board](const Request &r, LogFields &f) {
        wire::Reader in(r.bytes, r.client.bigEndian);
        logHeader(f, in);
        int16_t select = in[WIRE_VIDEO_ARG(xVidValueArgs, select)];
        f.add("select", select);
        if (select < kUser0 || select > kFactory) return Decoded::error(kBadValue, badValue(select));
        Decoded d;
        d.work = [&board, select] {
            board.recallColour(select);
            return std::vector<Packet>{};
        };
        return d;
    });

    // The factory request carries no values: it recalls the factory set.
    dispatcher.add(X_ZelVideoValueFactory, "VideoValueFactory", kWithVideoArgs,
                   [&board](const Request &r, LogFields &f) {
        logHeader(f, wire::Reader(r.bytes, r.client.bigEndian));
        Decoded d;
        d.work = [&board] {
            board.recallColour(kFactory);
            ColourValues v = board.colour();
            v.lgain = v.cgain = 128;
            board.loadColour(v);
            return std::vector<Packet>{};
        };
        return d;
    });

    // xVideoValueArgs: user0, user1, saturation, contrast, lgain, cgain,
    // hue, brightness.  A user flag also stores the values in that set.
    dispatcher.add(X_ZelVideoValueSet, "VideoValueSet", kWithVideoArgs,
                   [&board](const Request &r, LogFields &f) {
        wire::Reader in(r.bytes, r.client.bigEndian);
        logHeader(f, in);
        int16_t user0 = in[WIRE_VIDEO_ARG(xVideoValueArgs, user0)],
                user1 = in[WIRE_VIDEO_ARG(xVideoValueArgs, user1)],
                sat = in[WIRE_VIDEO_ARG(xVideoValueArgs, saturation)],
                cont = in[WIRE_VIDEO_ARG(xVideoValueArgs, contrast)];
        int16_t lgain = in[WIRE_VIDEO_ARG(xVideoValueArgs, lgain)],
                cgain = in[WIRE_VIDEO_ARG(xVideoValueArgs, cgain)],
                hue = in[WIRE_VIDEO_ARG(xVideoValueArgs, hue)],
                bri = in[WIRE_VIDEO_ARG(xVideoValueArgs, brightness)];
        f.add("user0", user0); f.add("user1", user1); f.add("saturation", sat);
        f.add("contrast", cont); f.add("lgain", lgain); f.add("cgain", cgain);
        f.add("hue", hue); f.add("brightness", bri);
        if (auto bad = outOfRange({sat, cont, lgain, cgain, hue, bri}))
            return Decoded::error(kBadValue, *bad);
        Decoded d;
        d.ordered = user0 || user1;  // an NVRAM write may fail and answer
        ErrorContext errors = ErrorContext::of(r);
        d.work = [&board, user0, user1, sat, cont, lgain, cgain, hue, bri, errors]() -> std::vector<Packet> {
            board.loadColour({sat, cont, hue, bri, lgain, cgain});
            std::string error;
            for (int sel : {user0 ? int(kUser0) : -1, user1 ? int(kUser1) : -1})
                if (sel >= 0 && !board.saveColour(sel, &error)) {
                    std::fprintf(stderr, "zelboard: %s\n", error.c_str());
                    return {errors.make(kBadAlloc, 0)};
                }
            return {};
        };
        return d;
    });
}

}  // namespace zelboard

/*
 * Follows the core GC and drawing requests and reports them to the compositor. observeDrawing()
 * first lets trackGC() bring the GC records up to date, then wraps a drawing request in an
 * ObservedRequest and passes it to Compositor::drawn(), whose hold it returns. The wrapper can
 * write the same drawing again for another drawable and GC. It refers to the request's bytes
 * without copying them, so it is good only during that call.
 */
#include "handlers/ObservedDrawing.h"

#include <bit>

#include "model/Compositor.h"
#include "wire/Layout.h"
#include "xconn/XRequests.h"

namespace zelboard {
namespace {

// Every drawing request but the two copies starts with its drawable and
// GC where PolyPoint has them.
constexpr auto kDrawable = WIRE_FIELD(xPolyPointReq, drawable);
constexpr auto kGC = WIRE_FIELD(xPolyPointReq, gc);
// These let one pair of offsets serve the points, segments, polygons and text requests, both when
// fields are read and when onto() overwrites them.
static_assert(kDrawable.offset == offsetof(xPolySegmentReq, drawable) &&
              kDrawable.offset == offsetof(xFillPolyReq, drawable) &&
              kDrawable.offset == offsetof(xPolyTextReq, drawable) &&
              kDrawable.offset == offsetof(xImageTextReq, drawable) &&
              kGC.offset == offsetof(xPolySegmentReq, gc) && kGC.offset == offsetof(xFillPolyReq, gc) &&
              kGC.offset == offsetof(xPolyTextReq, gc) && kGC.offset == offsetof(xImageTextReq, gc));
// CopyPlane only adds a field at its end, so the code reads both copies through xCopyAreaReq.
static_assert(offsetof(xCopyAreaReq, dstDrawable) == offsetof(xCopyPlaneReq, dstDrawable) &&
              offsetof(xCopyAreaReq, gc) == offsetof(xCopyPlaneReq, gc) &&
              offsetof(xCopyAreaReq, dstX) == offsetof(xCopyPlaneReq, dstX) &&
              offsetof(xCopyAreaReq, height) == offsetof(xCopyPlaneReq, height));
// A value's index is its bit number in the GC mask, so the array needs one slot for each bit the
// protocol defines.
static_assert(kGCValueCount == GCLastBit + 1);
constexpr size_t kFontBit = std::countr_zero(static_cast<uint32_t>(GCFont));

// The second range starts at the text requests because PutImage and GetImage, which lie between
// the two ranges, do not share this layout or are not drawing.
bool isDrawing(uint8_t major) {
    return major == X_CopyArea || major == X_CopyPlane || (major >= X_PolyPoint && major <= X_PolyFillArc) ||
           (major >= X_PolyText8 && major <= X_ImageText16);
}

bool isCopy(uint8_t major) { return major == X_CopyArea || major == X_CopyPlane; }

// The values of a CreateGC or ChangeGC, from `at` on.
GCValues readValues(const wire::Reader &in, size_t at, uint32_t mask) {
    // The list holds a 32-bit word for each set bit, lowest bit first, with no gaps for clear
    // bits. With the mask GCForeground | GCFont (0x4004), the foreground is at `at` and the font
    // at `at` + 4, stored in values[2] and values[14].
    GCValues out;
    // Bits beyond the last defined value are dropped, so that the loop and the record agree on
    // which values are present.
    out.mask = mask & ((1u << kGCValueCount) - 1);
    for (size_t bit = 0; bit < kGCValueCount; ++bit) {
        if (!(out.mask & (1u << bit))) continue;
        out.values[bit] = in.u32(at);
        at += sizeof(CARD32);
    }
    return out;
}

// A font shift inside the items of a PolyText changes the GC's font: a
// length of 255, then the font, most significant byte first.  The last
// one holds.
void trackFontShifts(Compositor &compositor, const Request &r, const wire::Reader &in) {
    constexpr uint8_t kFontShift = 255;
    constexpr wire::Field<uint32_t> kShiftFont{sizeof(CARD8)};
    const uint32_t gc = in[WIRE_FIELD(xPolyTextReq, gc)];
    if (!compositor.tracks(gc)) return;
    // Lengths in a text item count characters, not bytes: a length of 5 in PolyText16 takes 2 + 10
    // = 12 bytes with its item header, in PolyText8 only 7.
    const size_t charSize = r.major == X_PolyText16 ? sizeof(CARD16) : sizeof(CARD8);
    GCValues font;
    for (size_t at = sizeof(xPolyTextReq); at < in.size();) {
        // Reads big-endian whatever the client's order, because the font's bytes have a fixed
        // order; the length is a single byte and is not affected.
        const wire::Reader item(in.tail(at), true);
        uint8_t length = item[WIRE_FIELD(xTextElt, len)];
        if (length == kFontShift) {
            if (!item.has(kShiftFont)) break;
            font.mask = GCFont;
            font.values[kFontBit] = item[kShiftFont];
            at += kShiftFont.end();
        } else {
            // A single zero byte at the end is padding, not an item. Elsewhere an item of length 0
            // is valid and still moves on by its two header bytes, so the loop ends.
            if (length == 0 && at + sizeof(xTextElt) > in.size()) break;
            at += sizeof(xTextElt) + length * charSize;
        }
    }
    // Reported once, after the whole list, and not at all when no shift was found.
    if (font.mask) compositor.changeGC(gc, font);
}

void trackGC(Compositor &compositor, const Request &r, const wire::Reader &in) {
    switch (r.major) {
    case X_CreateGC: {
        // The server refuses (BadIDChoice) an identifier outside the
        // client's own range, which may name another client's GC: its
        // record stays as it is.
        const uint32_t id = in[WIRE_FIELD(xCreateGCReq, gc)];
        // With base 0x400000 and mask 0x1fffff, 0x400012 leaves 0x400000 and passes, while
        // 0x600012 leaves 0x600000 and is ignored.
        if ((id & ~r.client.resourceMask) != r.client.resourceBase) break;
        compositor.createGC(r.client.id, id,
                            readValues(in, sizeof(xCreateGCReq), in[WIRE_FIELD(xCreateGCReq, mask)]));
        break;
    }
    case X_ChangeGC:
        compositor.changeGC(in[WIRE_FIELD(xChangeGCReq, gc)],
                            readValues(in, sizeof(xChangeGCReq), in[WIRE_FIELD(xChangeGCReq, mask)]));
        break;
    case X_CopyGC:
        compositor.copyGC(in[WIRE_FIELD(xCopyGCReq, srcGC)], in[WIRE_FIELD(xCopyGCReq, dstGC)],
                          in[WIRE_FIELD(xCopyGCReq, mask)]);
        break;
    case X_SetDashes: {
        size_t n = in[WIRE_FIELD(xSetDashesReq, nDashes)];
        // The count comes from the client, so it must fit the bytes received before the list is
        // cut out.
        if (!in.has(sizeof(xSetDashesReq), n)) break;
        // From the dash offset on: offset, count and the list.
        constexpr size_t from = offsetof(xSetDashesReq, dashOffset);
        // For three dashes this is 4 + 3 = 7 bytes; the request's padding stays out of the record.
        compositor.setDashes(in[WIRE_FIELD(xSetDashesReq, gc)],
                             in.tail(from).first(sizeof(xSetDashesReq) - from + n));
        break;
    }
    case X_SetClipRectangles:
        // The origin and the rectangles.
        compositor.setClipRectangles(in[WIRE_FIELD(xSetClipRectanglesReq, gc)], r.minor,
                                     in[WIRE_FIELD(xSetClipRectanglesReq, xOrigin)],
                                     in[WIRE_FIELD(xSetClipRectanglesReq, yOrigin)],
                                     in.tail(offsetof(xSetClipRectanglesReq, xOrigin)));
        break;
    case X_FreeGC: compositor.freeGC(in[WIRE_FIELD(xResourceReq, id)]); break;
    case X_PolyText8:
    case X_PolyText16: trackFontShifts(compositor, r, in); break;
    default: break;
    }
}

// A drawing request drawn again: the same request with another drawable
// and GC, a copy as a fill of its destination rectangle.
class ObservedRequest final : public Drawing {
public:
    ObservedRequest(const Request &r, const wire::Reader &in) : request_(r), in_(in) {
        client = r.client.id;
        bigEndian = r.client.bigEndian;
        if (isCopy(r.major)) {
            drawable = in[WIRE_FIELD(xCopyAreaReq, dstDrawable)];
            gc = in[WIRE_FIELD(xCopyAreaReq, gc)];
            // The fill that stands for a copy has a size of its own, so the request's length does
            // not matter.
            replayable = true;
        } else {
            drawable = in[kDrawable];
            gc = in[kGC];
            // Written again in the short form, its length must fit.
            replayable = r.bytes.size() / 4 <= 0xffff;
        }
    }
    std::vector<uint8_t> onto(uint32_t to, uint32_t through) const override {
        // A fill touches the same pixels as the copy but does not carry the source's colours, so
        // it shows where was drawn, not what.
        if (isCopy(request_.major))
            return xreq::fillRectangle(bigEndian, to, through, in_[WIRE_FIELD(xCopyAreaReq, dstX)],
                                       in_[WIRE_FIELD(xCopyAreaReq, dstY)],
                                       in_[WIRE_FIELD(xCopyAreaReq, width)],
                                       in_[WIRE_FIELD(xCopyAreaReq, height)]);
        // The length field counts 4-byte units in 16 bits, so this holds for requests up to
        // 262,140 bytes, which `replayable` states. The patched fields use the client's byte order
        // because the copied rest is still in it.
        std::vector<uint8_t> out(request_.bytes.begin(), request_.bytes.end());
        wire::set(out.data(), wire::request::length, static_cast<uint16_t>(out.size() / 4), bigEndian);
        wire::set(out.data(), kDrawable, to, bigEndian);
        wire::set(out.data(), kGC, through, bigEndian);
        return out;
    }

private:
    // Both belong to observeDrawing()'s caller or frame; onto() must not be called once drawn()
    // has returned.
    const Request &request_;
    const wire::Reader &in_;
};

}  // namespace

// A request added to trackGC() or isDrawing() must be listed here too, or it is not asked for.
std::vector<uint8_t> observedDrawingRequests() {
    return {X_CreateGC,    X_ChangeGC,      X_CopyGC,  X_SetDashes,  X_SetClipRectangles,
            X_FreeGC,      X_CopyArea,      X_CopyPlane, X_PolyPoint, X_PolyLine,
            X_PolySegment, X_PolyRectangle, X_PolyArc, X_FillPoly,   X_PolyFillRectangle,
            X_PolyFillArc, X_PolyText8,     X_PolyText16, X_ImageText8, X_ImageText16};
}

ExtensionHandler::Hold observeDrawing(Compositor &compositor, const Request &request) {
    const wire::Reader in(request.bytes, request.client.bigEndian);
    // Must come before drawn(), so that a font shift inside a text request is already in its GC's
    // record.
    trackGC(compositor, request, in);
    if (!isDrawing(request.major)) return {};
    return compositor.drawn(ObservedRequest(request, in));
}

}  // namespace zelboard

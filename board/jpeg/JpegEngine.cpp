/*
 * Codes a drawable's pixels into JPEG scan data and decodes such data into a drawable, with the
 * bytes carried in the request or in a shared-memory segment. The get and put entry points check
 * what they can at once and return work that runs later as a coroutine, through compress or
 * decompress. A put also begins its decode early; decompress takes that result if depth, tables,
 * size and data still agree when the work runs, and otherwise decodes again. Scan data carries no
 * picture size, so compress records the size of what it produced and later puts look it up.
 * Quantiser tables are kept per client and gc, and are read when the work runs. A segment found
 * before a wait must be looked up again after it, since the client may have detached it.
 */
#include "JpegEngine.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <cstring>

#include "BandedScan.h"
#include "JpegCodec.h"

namespace zelboard::jpeg {

namespace {

using Failure = std::pair<uint8_t, uint32_t>;  // error code, bad value

// Written in both reply forms, also when the drawable read has depth 32.
constexpr uint8_t kReplyDepth = 24;

// The most a request may code or decode in one piece: the board's picture
// memory holds 4096 x 4096 pixels (documented in zelboard-board(5)).
constexpr size_t kMaxRequestPixels = size_t(4096) * 4096;
// Keeps the codec's own pixel limit from being the one that refuses a request which passed
// tooManyPixels.
static_assert(kMaxRequestPixels <= kMaxPixels);

// The product is limited, not each side: 4096 x 4096 passes, 4096 x 4097 does not, and a narrow
// 65535 x 256 does. Multiplying as size_t keeps large sides from overflowing int. Both arguments
// must be non-negative, since a negative one converts to a huge value.
bool tooManyPixels(int w, int h) { return size_t(w) * size_t(h) > kMaxRequestPixels; }

// Sizes a get must have before any work is done.
std::optional<Failure> checkGetSizes(const ImageRequest &q)
{
    // The side that is zero is the one reported, so the bad value in the error is 0 here and in
    // the next check.
    if (q.src_w == 0 || q.src_h == 0)
        return Failure{kBadValue, uint32_t(q.src_w ? q.src_h : q.src_w)};
    if (q.dst_w == 0 || q.dst_h == 0)
        return Failure{kBadValue, uint32_t(q.dst_w ? q.dst_h : q.dst_w)};
    // Both sizes count: the source may be copied whole into a padded buffer, and the destination
    // is allocated whole when scaling.
    if (tooManyPixels(q.src_w, q.src_h) || tooManyPixels(q.dst_w, q.dst_h))
        return Failure{kBadAlloc, 0};
    return std::nullopt;
}

Decoded failed(const Failure &f) { return Decoded::error(f.first, f.second); }

// What a notice says of data that decoded only in part.
std::string damageNote(const Damage &damage, int height)
{
    // With damage at row 64 of 480 in data that ran out, the text reads "data truncated, decoded
    // as far as it goes: damage found in row 64 of 480", then the grey remark if the scan lacked
    // bits, then libjpeg's message in brackets. A from equal to the height means that no row was
    // marked as damaged.
    std::string text = damage.truncated ? "data truncated" : "data damaged";
    text += ", decoded as far as it goes: ";
    if (damage.from >= height)
        text += "all " + std::to_string(height) + " rows";
    else
        text += "damage found in row " + std::to_string(damage.from) + " of " +
                std::to_string(height) + (damage.restGrey ? ", grey from there on" : "");
    return text + " (" + damage.message + ")";
}

// A segment the request may use: known, writable when the board is to
// write into it, and with the offset inside it.
std::optional<Failure> checkSegment(const ShmSegments::Segment *segment,
                                    const ImageRequest &q, bool writes)
{
    if (!segment)
        return Failure{kBadValue, q.shmseg};
    if (writes && segment->readOnly)
        return Failure{kBadAccess, q.shmseg};
    // Covers just the start: an offset equal to the size is refused already. Whether the bytes fit
    // is left to the callers, because a get learns the length of its scan after coding.
    if (q.offset >= segment->size)
        return Failure{kBadValue, q.offset};
    return std::nullopt;
}

Packet imageReply(const ErrorContext &ctx, std::span<const uint8_t> data, size_t size)
{
    // The size argument is separate from data.size() because the shared-memory reply carries no
    // bytes but must still tell the client the scan's length. For an inline reply it is the
    // unpadded length, so the client can tell data from padding.
    size_t padded = wire::pad4(data.size());
    wire::Writer w = wire::replyWriter(ctx.bigEndian, padded);
    w.set(WIRE_FIELD(xZelGetImageReply, depth), kReplyDepth)
        .set(WIRE_FIELD(xZelGetImageReply, size), uint32_t(size))
        .bytes(sizeof(xZelGetImageReply), data.data(), data.size());
    return w.take();
}

}  // namespace

JpegEngine::JpegEngine(PixelAccess &pixels, std::function<uint8_t()> shmEventBase,
                       HeavyRunner heavy, Notice notice, Tell tell, WorkBudget *budget)
    : pixels_(pixels), shmEventBase_(std::move(shmEventBase)), heavy_(std::move(heavy)),
      notice_(std::move(notice)), tell_(std::move(tell)), budget_(budget)
{
}

// Estimates the memory of a put for the budget: 4 bytes per pixel of the picture and of the scaled
// copy, plus three times the data. A 640 x 480 picture from 50000 bytes gives 4 * 307200 + 150000
// = 1378800; scaled to 1280 x 960 it gives 4 * 1536000 + 150000 = 6294000. The clamp turns
// negative sides into 0, so unchecked request fields cannot wrap the product.
uint64_t JpegEngine::putBytes(const ImageRequest &q, int width, int height, size_t dataBytes)
{
    auto area = [](int64_t w, int64_t h) {
        return uint64_t(std::clamp<int64_t>(w, 0, 4096)) * uint64_t(std::clamp<int64_t>(h, 0, 4096));
    };
    uint64_t scaled = q.format == 1 ? area(q.dst_w, q.dst_h) : 0;
    return 4 * (area(width, height) + scaled) + 3 * uint64_t(dataBytes);
}

Task<bool> JpegEngine::reserve(uint64_t bytes, WorkBudget::Grant &grant)
{
    // Without a budget everything is granted and the grant stays empty. A caller that already
    // holds a grant keeps it and does not ask twice.
    if (!budget_ || grant)
        co_return true;
    grant = co_await budget_->acquire(bytes);
    co_return bool(grant);
}

Task<bool> JpegEngine::runHeavy(std::function<void()> job)
{
    // Without a runner the job runs here, before the caller goes on. With one, the result tells
    // whether the job ran, and callers must check it before using what the job should have filled
    // in. Jobs capture locals of the waiting coroutine by reference, so a runner must not resume
    // it while the job is still running.
    if (!heavy_) {
        job();
        co_return true;
    }
    bool ran = co_await heavy_(std::move(job));
    co_return ran;
}

const Quantisers &JpegEngine::tablesOf(uint32_t clientId, uint32_t gc) const
{
    // The reference may point into tables_, where a later table request or clientGone can change
    // or erase the entry. The coroutines therefore take their tables by value, copied before their
    // first wait.
    auto it = tables_.find({clientId, gc});
    return it == tables_.end() ? defaultQuantisers() : it->second;
}

void JpegEngine::clientGone(uint32_t clientId)
{
    // Keys begin with the client's id, so this drops the tables of all its gcs at once.
    std::erase_if(tables_, [clientId](const auto &entry) { return entry.first.first == clientId; });
    segments_.clientGone(clientId);
}

Decoded JpegEngine::putTable(const Request &request)
{
    ImageRequest q = ImageRequest::read(request);
    std::span<const uint8_t> block = request.bytes.subspan(sz_xZelImageReq);
    if (block.size() < kTableBlockSize)
        return Decoded::error(kBadLength, 0);
    // Starts from the tables now in force for this gc, because quantisersFromTables fills in over
    // what it is given. The 4 bytes skipped below are the DQT marker and its segment length.
    Quantisers tables = tablesOf(request.client.id, q.gc);
    if (block[0] != 0xFF || block[1] != 0xDB ||
        !quantisersFromTables(block.subspan(4, kTableBlockSize - 4), tables))
        return Decoded::error(kBadValue, 0);
    // The tables are stored when the work runs, not here. A put decoded before that may start its
    // early decode with the old tables; decompress notices the difference and decodes again.
    Decoded d;
    Key key{request.client.id, q.gc};
    d.work = [this, key, tables]() {
        tables_[key] = tables;
        return std::vector<Packet>{};
    };
    return d;
}

Task<bool> JpegEngine::targetUsable(uint32_t client, uint32_t drawable, DrawableInfo *info,
                                    Failure *error)
{
    std::optional<DrawableInfo> found = co_await pixels_.describe(client, drawable);
    if (!found) {
        *error = {kBadDrawable, drawable};
        co_return false;
    }
    *info = *found;
    // The codec works on 0x00RRGGBB pixels, which is why other visuals and depths are refused.
    // Note that info is already filled in when this fails.
    if (!info->trueColor() || (info->depth != 24 && info->depth != 32)) {
        *error = {kBadMatch, drawable};
        co_return false;
    }
    co_return true;
}

Task<bool> JpegEngine::compress(uint32_t client, ImageRequest q, Quantisers tables,
                                std::vector<uint8_t> &scan, Failure *error)
{
    DrawableInfo info;
    bool usable = co_await targetUsable(client, q.drawable, &info, error);
    if (!usable)
        co_return false;
    // The part of the source rectangle inside the drawable is read; the
    // rest of the rectangle stays black.
    int x0 = std::max(0, q.src_x), y0 = std::max(0, q.src_y);
    // The source rectangle is clipped to the drawable. With src_x = -10, src_w = 50 and a drawable
    // 100 wide, x0 is 0 and x1 is 40, so 40 columns are read.
    int x1 = std::min(info.width, q.src_x + q.src_w);
    int y1 = std::min(info.height, q.src_y + q.src_h);
    // A rectangle wholly outside the drawable is an error here, whereas decompress treats an empty
    // overlap as success.
    if (x1 <= x0 || y1 <= y0) {
        *error = {kBadMatch, q.drawable};
        co_return false;
    }
    std::unique_ptr<Canvas> read =
        co_await pixels_.read(client, q.drawable, info, x0, y0, x1 - x0, y1 - y0);
    if (!read) {
        *error = {kBadMatch, q.drawable};
        co_return false;
    }
    // Coded where it was read, unless the rectangle reaches outside the
    // drawable.
    const uint32_t *region = read->pixels;
    int regionStride = read->stride;
    std::vector<uint32_t> padded;
    if (x1 - x0 != q.src_w || y1 - y0 != q.src_h) {
        // The scan must cover the full requested rectangle, so the clipped pixels are set into a
        // zeroed buffer. In the example above the 40 columns read land at column 10 of a row of
        // 50, since x0 - src_x is 10.
        padded.assign(size_t(q.src_w) * size_t(q.src_h), 0);
        for (int row = y0; row < y1; row++)
            std::copy_n(read->row(row - y0), x1 - x0,
                        padded.data() + size_t(row - q.src_y) * size_t(q.src_w) +
                            size_t(x0 - q.src_x));
        region = padded.data();
        regionStride = q.src_w;
    }

    // Scaling and coding are the heavy part: they run off the reactor
    // thread, on the pictures of this frame only; the coding is shared out
    // over the row-band helpers when the picture is large.
    // The scan's key for the sizes the board produced is worked out there
    // too.
    std::vector<uint8_t> encoded;
    uint64_t key = 0;
    bool ran = co_await runHeavy([&] {
        if (q.src_w == q.dst_w && q.src_h == q.dst_h) {
            encoded = encodeScanParallel(region, q.src_w, q.src_h, regionStride, tables);
        } else {
            std::vector<uint32_t> scaled(size_t(q.dst_w) * size_t(q.dst_h));
            scaler_.scale(region, q.src_w, q.src_h, regionStride, scaled.data(), q.dst_w,
                          q.dst_h, q.dst_w);
            encoded = encodeScanParallel(scaled.data(), q.dst_w, q.dst_h, q.dst_w, tables);
        }
        key = ProducedSizes::keyOf(encoded);
    });
    // If the job did not run, this leaves scan empty and the next check reports it.
    scan = std::move(encoded);
    if (!ran) {
        *error = {kBadAlloc, 0};
        co_return false;
    }
    // An empty result is how the encoder reports failure; a coded scan has at least its EOI
    // marker.
    if (scan.empty()) {
        *error = {kBadImplementation, 0};
        co_return false;
    }
    // Recorded under the destination size, which is the size actually coded. This is done after
    // the wait, not inside the job, so that produced_ is not touched from the heavy job.
    produced_.remember(key, scan.size(), q.dst_w, q.dst_h);
    co_return true;
}

std::pair<int, int> JpegEngine::pictureSize(const ImageRequest &q, std::span<const uint8_t> scan)
{
    // Without a recorded size, the picture is taken to end at the lower right corner of the source
    // rectangle: a source at 16,8 of 100 x 50 implies 116 x 58. A wrong width here would decode
    // the scan into misplaced blocks, so the recorded size comes first.
    if (auto known = produced_.find(scan))
        return *known;
    return {q.src_x + q.src_w, q.src_y + q.src_h};
}

JpegEngine::Early JpegEngine::startDecode(uint32_t client, const ImageRequest &q,
                                          std::span<const uint8_t> data)
{
    // Uses what is already known of the drawable, as this function cannot wait. Any doubt here
    // returns null and reports nothing: decompress makes the same checks later and gives the error
    // in its place.
    std::optional<DrawableInfo> info = pixels_.known(q.drawable);
    if (!info || !info->trueColor() || (info->depth != 24 && info->depth != 32))
        return nullptr;
    auto early = std::make_shared<EarlyDecode>();
    early->tables = tablesOf(client, q.gc);
    CompressedParts parts;
    std::string why;
    if (!splitCompressed(data, early->tables, parts, &why))
        return nullptr;
    std::tie(early->width, early->height) = pictureSize(q, parts.scan);
    if (early->width <= 0 || early->height <= 0 || tooManyPixels(early->width, early->height))
        return nullptr;
    early->depth = info->depth;
    // The request's bytes or the shared segment may change before the decode runs, so it works on
    // its own copy.
    early->data.assign(data.begin(), data.end());
    std::weak_ptr<EarlyDecode> weak = early;
    // Ends the early decode once and wakes decompress if it is already waiting. The callback is
    // moved out before it is called, and the locked reference keeps the state alive meanwhile,
    // since the resumed request may drop its own.
    auto finish = [weak](bool decoded) {
        auto e = weak.lock();
        if (!e)
            return;
        e->finished = true;
        e->decoded = decoded;
        if (auto then = std::move(e->then))
            then(decoded);
    };
    // Both callbacks lead to finish, because a request waiting in decompress has no other way to
    // be resumed.
    launch<bool>(decodeEarly(weak, q, *info), finish, [finish] { finish(false); });
    return early;
}

Task<bool> JpegEngine::decodeEarly(std::weak_ptr<EarlyDecode> weak, ImageRequest q,
                                   DrawableInfo info)
{
    // Only the request's work keeps the state: while this waits for its
    // turn, a client that leaves takes it with it.
    WorkBudget::Grant grant;
    uint64_t bytes = 0;
    // The reference lasts for this statement alone; holding it across the wait below would keep
    // alive the state of a client that has left.
    if (auto e = weak.lock())
        bytes = putBytes(q, e->width, e->height, e->data.size());
    bool granted = co_await reserve(bytes, grant);
    Early early = weak.lock();
    if (!early)
        co_return false;
    // Marked apart from a failed decode, so that decompress answers BadAlloc and does not queue
    // for the budget a second time.
    if (!granted) {
        early->refused = true;
        co_return false;
    }
    early->grant = std::move(grant);
    // With no canvas, picture stays null and refused stays false, which sends decompress down its
    // own decoding path.
    early->picture = pixels_.canvas(info, early->width, early->height);
    if (!early->picture)
        co_return false;
    // The job sees the state through a plain pointer: the reference that
    // keeps it is dropped on this thread, after the job has ended.
    EarlyDecode *e = early.get();
    bool ran = co_await runHeavy([e] {
        std::string failure;
        e->decoded = decodeCompressedInto(e->data, e->width, e->height, e->tables,
                                          e->picture->pixels, e->picture->stride, &failure,
                                          &e->damage);
    });
    co_return ran && e->decoded;
}

Task<bool> JpegEngine::decompress(uint32_t client, ImageRequest q, ErrorContext ctx,
                                  Quantisers tables, std::span<const uint8_t> data, Failure *error,
                                  Early early)
{
    DrawableInfo info;
    bool usable = co_await targetUsable(client, q.drawable, &info, error);
    if (!usable)
        co_return false;

    CompressedParts parts;
    std::string why;
    // Split again with the tables of this moment, which may differ from those the early decode
    // began with.
    if (!splitCompressed(data, tables, parts, &why)) {
        *error = {kBadValue, q.size};
        co_return false;
    }
    // Plain variables, not a structured binding: the decoding lambda below
    // captures them, which clang 14 refuses for bindings.
    const auto size = pictureSize(q, parts.scan);
    const int width = size.first, height = size.second;
    if (tooManyPixels(width, height)) {
        *error = {kBadAlloc, 0};
        co_return false;
    }
    // Decoded straight into what is put, in the server's layout.
    if (width <= 0 || height <= 0) {
        *error = {kBadValue, q.size};
        co_return false;
    }
    std::unique_ptr<Canvas> picture;
    WorkBudget::Grant grant;  // what the picture and its scaling take
    bool decoded = false, ran = true;
    Damage damage;
    if (early) {
        // Its budget taken, and decoded, or being decoded.
        Awaited<bool> done([early](std::function<void(bool)> then) {
            // Either the result is there or finish will deliver it. The two fields are plain and
            // unlocked, so this test and finish must run on the same thread.
            if (early->finished)
                then(early->decoded);
            else
                early->then = std::move(then);
        });
        decoded = co_await done;
        if (early->refused) {
            *error = {kBadAlloc, 0};
            co_return false;
        }
    }
    // Each condition guards against a change since the request was decoded, such as a new table or
    // a rewritten segment. An inline put passes the early copy itself, so the pointer test spares
    // comparing it. A match whose decode failed is taken too, and ends in BadValue without a
    // second attempt.
    if (early && early->picture && early->width == width && early->height == height &&
        early->depth == info.depth && early->tables == tables &&
        (data.data() == early->data.data() || std::ranges::equal(early->data, data))) {
        // Decoded from what the request holds now.
        picture = std::move(early->picture);
        grant = std::move(early->grant);
        damage = early->damage;
    } else {
        // The stale picture and its grant are given up before asking again, so this request does
        // not wait for budget while holding a share it no longer needs.
        if (early) {
            early->picture.reset();
            early->grant = WorkBudget::Grant();
        }
        bool granted = co_await reserve(putBytes(q, width, height, data.size()), grant);
        if (!granted) {
            *error = {kBadAlloc, 0};
            co_return false;
        }
        picture = pixels_.canvas(info, width, height);
        if (!picture) {
            *error = {kBadAlloc, 0};
            co_return false;
        }
        ran = co_await runHeavy([&] {
            decoded = decodeCompressedInto(data, width, height, tables, picture->pixels,
                                           picture->stride, &why, &damage);
        });
    }
    // In the early case ran is still true, because decodeEarly has already folded it into its
    // result.
    if (!ran || !decoded) {
        *error = {kBadValue, q.size};
        co_return false;
    }
    // Damaged data that still decoded is painted as it is; the client gets a notice, not an error.
    if (damage.any && notice_)
        notice_(client, ctx, damageNote(damage, height));

    // The source rectangle, as far as the picture has it.
    int x0 = std::max(0, q.src_x), y0 = std::max(0, q.src_y);
    int x1 = std::min(width, q.src_x + q.src_w);
    int y1 = std::min(height, q.src_y + q.src_h);
    if (x1 <= x0 || y1 <= y0)
        co_return true;
    int w = x1 - x0, h = y1 - y0;

    // Should the server refuse the put once the client has gone on, the
    // client hears of it as this request's BadDrawable.
    std::function<void()> refused;
    // Holds copies alone, not this or the coroutine's frame, because it may be called after the
    // request has finished.
    if (tell_)
        refused = [tell = tell_, client, ctx, drawable = q.drawable] {
            tell(client, ctx.sequence, ctx.make(kBadDrawable, drawable));
        };
    bool painted = false;
    if (q.format == 1) {
        // When scaling, a zero side means nothing to draw and the put succeeds. In the 1:1 branch
        // a zero side sets no limit.
        if (q.dst_w == 0 || q.dst_h == 0)
            co_return true;
        std::unique_ptr<Canvas> out = pixels_.canvas(info, q.dst_w, q.dst_h);
        if (!out) {
            *error = {kBadAlloc, 0};
            co_return false;
        }
        bool scaled = co_await runHeavy([&] {
            scaler_.scale(picture->row(y0) + x0, w, h, picture->stride, out->pixels, q.dst_w,
                          q.dst_h, out->stride);
        });
        if (!scaled) {
            *error = {kBadAlloc, 0};
            co_return false;
        }
        // The decoded picture is no longer needed once scaled, and is freed before the wait for
        // the paint.
        picture.reset();
        painted = co_await pixels_.paintInOrder(client, q.drawable, info, std::move(out),
                                                Rect{0, 0, q.dst_w, q.dst_h}, q.dst_x, q.dst_y,
                                                std::move(refused));
    } else {
        // 1:1, no larger than a destination rectangle that is given.
        if (q.dst_w > 0)
            w = std::min(w, q.dst_w);
        if (q.dst_h > 0)
            h = std::min(h, q.dst_h);
        // The destination moves by as much as clipping cut from the source: with src_x = -5 and
        // dst_x = 20, x0 is 0 and painting starts at 25.
        painted = co_await pixels_.paintInOrder(client, q.drawable, info, std::move(picture),
                                                Rect{x0, y0, w, h}, q.dst_x + x0 - q.src_x,
                                                q.dst_y + y0 - q.src_y, std::move(refused));
    }
    if (!painted) {
        *error = {kBadDrawable, q.drawable};
        co_return false;
    }
    co_return true;
}

Decoded JpegEngine::get(const Request &request)
{
    ImageRequest q = ImageRequest::read(request);
    if (auto f = checkGetSizes(q))
        return failed(*f);
    Decoded d;
    d.ordered = true;
    // The work runs after this call has returned, so it captures copies and not the request.
    d.asyncWork = [this, q, ctx = ErrorContext::of(request), id = request.client.id]() {
        return getWork(q, ctx, id);
    };
    return d;
}

Task<std::vector<Packet>> JpegEngine::getWork(ImageRequest q, ErrorContext ctx, uint32_t id)
{
    std::vector<uint8_t> scan;
    Failure error;
    // Tables are looked up now, not when the request was decoded, so a table request whose work
    // ran in between takes effect.
    bool compressed = co_await compress(id, q, tablesOf(id, q.gc), scan, &error);
    if (!compressed)
        co_return std::vector<Packet>{ctx.make(error.first, error.second)};
    co_return std::vector<Packet>{imageReply(ctx, scan, scan.size())};
}

Decoded JpegEngine::shmGet(const Request &request)
{
    ImageRequest q = ImageRequest::read(request);
    if (auto f = checkGetSizes(q))
        return failed(*f);
    uint32_t id = request.client.id;
    // The board writes into this segment, so a read-only one is refused before any work is done.
    if (auto f = checkSegment(segments_.find(id, q.shmseg), q, true))
        return failed(*f);
    Decoded d;
    d.ordered = true;
    d.asyncWork = [this, q, ctx = ErrorContext::of(request), id]() {
        return shmGetWork(q, ctx, id);
    };
    return d;
}

Task<std::vector<Packet>> JpegEngine::shmGetWork(ImageRequest q, ErrorContext ctx, uint32_t id)
{
    std::vector<uint8_t> scan;
    Failure error;
    bool compressed = co_await compress(id, q, tablesOf(id, q.gc), scan, &error);
    if (!compressed)
        co_return std::vector<Packet>{ctx.make(error.first, error.second)};
    // The segment is looked up again: the client may have detached it
    // while the picture was being read.
    const ShmSegments::Segment *segment = segments_.find(id, q.shmseg);
    std::span<uint8_t> place = segment ? segment->range(q.offset, scan.size())
                                       : std::span<uint8_t>{};
    // compress does not succeed with an empty scan, so an empty place means the segment is gone or
    // the scan does not fit. Nothing is written in part.
    if (place.empty())
        co_return std::vector<Packet>{ctx.make(kBadValue, q.offset)};
    std::memcpy(place.data(), scan.data(), scan.size());
    // The scan is in the segment; the reply carries its length and no data.
    co_return std::vector<Packet>{imageReply(ctx, {}, scan.size())};
}

Decoded JpegEngine::put(const Request &request)
{
    ImageRequest q = ImageRequest::read(request);
    std::span<const uint8_t> data = request.bytes.subspan(sz_xZelImageReq);
    // The size field gives the exact length, and the request may be longer: with size 1001 in 1004
    // bytes, the last 3 are ignored.
    if (q.size > data.size())
        return Decoded::error(kBadLength, 0);
    // Checked here because decompress allocates the scaled picture without testing its size.
    if (q.format == 1 && tooManyPixels(q.dst_w, q.dst_h))
        return Decoded::error(kBadAlloc, 0);
    Decoded d;
    d.ordered = true;
    std::span<const uint8_t> given = data.first(q.size);
    Early early = startDecode(request.client.id, q, given);
    // The early decode keeps a copy of the data; the work reads that one.
    std::vector<uint8_t> bytes;
    if (!early)
        bytes.assign(given.begin(), given.end());
    d.asyncWork = [this, q, ctx = ErrorContext::of(request), id = request.client.id,
                   bytes = std::move(bytes), early]() { return putWork(q, ctx, id, bytes, early); };
    return d;
}

Task<std::vector<Packet>> JpegEngine::putWork(ImageRequest q, ErrorContext ctx, uint32_t id,
                                              std::vector<uint8_t> bytes, Early early)
{
    Failure error;
    // Either source outlives the waits below: bytes is this coroutine's own parameter, and early
    // is held by it as well.
    std::span<const uint8_t> data = early ? std::span<const uint8_t>(early->data)
                                          : std::span<const uint8_t>(bytes);
    bool decoded = co_await decompress(id, q, ctx, tablesOf(id, q.gc), data, &error, early);
    if (!decoded)
        co_return std::vector<Packet>{ctx.make(error.first, error.second)};
    co_return std::vector<Packet>{};
}

Packet JpegEngine::completionEvent(const ImageRequest &q, const ErrorContext &ctx) const
{
    wire::Writer w(sizeof(xShmCompletionEvent), ctx.bigEndian);
    // The completion event is the extension's first.
    w.set(WIRE_FIELD(xShmCompletionEvent, type), shmEventBase_())
        .set(WIRE_FIELD(xShmCompletionEvent, drawable), q.drawable)
        .set(WIRE_FIELD(xShmCompletionEvent, minorEvent), ctx.minor)
        .set(WIRE_FIELD(xShmCompletionEvent, majorEvent), ctx.major)
        .set(WIRE_FIELD(xShmCompletionEvent, shmseg), q.shmseg)
        .set(WIRE_FIELD(xShmCompletionEvent, offset), q.offset);
    return w.take();
}

Decoded JpegEngine::shmPut(const Request &request)
{
    ImageRequest q = ImageRequest::read(request);
    uint32_t id = request.client.id;
    const ShmSegments::Segment *segment = segments_.find(id, q.shmseg);
    if (auto f = checkSegment(segment, q, false))
        return failed(*f);
    // checkSegment looked at the offset alone; this checks that the data up to its end lies in the
    // segment.
    if (segment->range(q.offset, q.size).empty())
        return Decoded::error(kBadValue, q.size);
    if (q.format == 1 && tooManyPixels(q.dst_w, q.dst_h))
        return Decoded::error(kBadAlloc, 0);
    Decoded d;
    d.ordered = true;
    Early early = startDecode(id, q, segment->range(q.offset, q.size));
    d.asyncWork = [this, q, ctx = ErrorContext::of(request), id, early]() {
        return shmPutWork(q, ctx, id, early);
    };
    return d;
}

Task<std::vector<Packet>> JpegEngine::shmPutWork(ImageRequest q, ErrorContext ctx, uint32_t id,
                                                 Early early)
{
    const ShmSegments::Segment *segment = segments_.find(id, q.shmseg);
    std::span<uint8_t> place = segment ? segment->range(q.offset, q.size)
                                       : std::span<uint8_t>{};
    // Nothing was read in this case, so the error goes out without a completion event, even if one
    // was asked for.
    if (place.empty())
        co_return std::vector<Packet>{ctx.make(kBadValue, q.shmseg)};
    // A private copy: the client may not write the segment before the
    // completion event, but the decoder must not depend on that.
    std::vector<uint8_t> bytes(place.begin(), place.end());
    Failure error;
    std::vector<Packet> out;
    // The early decode serves only when the segment still holds what it
    // decoded.
    bool decoded = co_await decompress(id, q, ctx, tablesOf(id, q.gc), bytes, &error, early);
    // An error goes into the packets ahead of the completion event, so a client sees the failure
    // before it is told the segment is free.
    if (!decoded)
        out.push_back(ctx.make(error.first, error.second));
    // The segment has been read, also when its data did not decode: a
    // client waiting for the event may write it again.
    if (q.sendEvent)
        out.push_back(completionEvent(q, ctx));
    co_return out;
}

}  // namespace zelboard::jpeg

// The board's JPEG engine: the compressed-image requests of "ZelmoraVideo".
//
//  120 put table   keeps the 134-byte table block per GC; until one is put
//                  the block of MakeQTables at factor 50 applies.
//  119 get         reads the source rectangle of a TrueColor drawable
//                  (depth 24 or 32), scales it to the destination size and
//                  replies with the scan data (bytes after SOS through EOI).
//  124 shm get     the same bytes into the client's segment at the offset.
//  118 put         decodes scan data or a rebuilt buffer (DQT, DRI, DHT,
//                  scan), takes the source rectangle and paints it into the
//                  destination, scaled when the flag is 1, else 1:1.
//                  Corrupt or truncated scan data is decoded as far as it
//                  goes and painted, with a notice; BadValue is for data
//                  that does not decode at all.
//  123 shm put     the same from the segment; with sendEvent, a MIT-SHM
//                  completion event once the board has read the segment
//                  (after the BadValue too when the data did not decode, so
//                  that a client waiting for it does not wait for ever).
//
// Shared-memory requests name a segment the board learnt from the client's
// attach; an unknown one, or an offset and size beyond it, is BadValue, and
// a get into a segment the client attached read-only is BadAccess.
// Drawables must be TrueColor of depth 24 or 32 (else BadMatch).
//
// A put takes its bytes of the board's work budget before it holds any
// picture (the get's are taken by the dispatcher): it waits its turn, or
// is refused with BadAlloc when it could never have them.
//
// The picture's size is not on the wire.  A put takes it from the source
// rectangle's far corner (x + width, y + height), unless the scan is one
// the board produced itself, whose coded size it remembers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <utility>

#include "ImageRequest.h"
#include "JpegCodec.h"
#include "PixelAccess.h"
#include "ProducedSizes.h"
#include "QuantTables.h"
#include "ShmSegments.h"
#include "handlers/Dispatcher.h"
#include "model/Scaler.h"
#include "model/WorkBudget.h"

namespace zelboard::jpeg {

class JpegEngine {
public:
    // Runs CPU-heavy work (coding, scaling) somewhere, resuming the caller
    // once it has run; true when it ran to its end.
    using HeavyRunner = std::function<Task<bool>(std::function<void()>)>;
    // Told, on the caller's thread, of a put whose data decoded only in
    // part: the client, the request, and what became of the data.
    using Notice =
        std::function<void(uint32_t client, const ErrorContext &request, const std::string &)>;

    // Gives the client, then and there, a packet for its request
    // `sequence`, in order with what its stream has given it so far: a
    // put that the server refused after the client's later requests had
    // been let on.
    using Tell = std::function<void(uint32_t client, uint64_t sequence, Packet packet)>;

    // shmEventBase: the upstream's first MIT-SHM event number.  Without a
    // runner the heavy work runs at once, on the caller's thread; without
    // `tell` a refused put goes untold; without a budget puts take what
    // they need.
    JpegEngine(PixelAccess &pixels, std::function<uint8_t()> shmEventBase,
               HeavyRunner heavy = {}, Notice notice = {}, Tell tell = {},
               WorkBudget *budget = nullptr);

    // What a put's buffers take at most: the decoded picture, the scaled
    // one when it scales, and the copies of its `dataBytes` of coded data
    // (the request's, the segment's, the decoder's stream).
    static uint64_t putBytes(const ImageRequest &q, int width, int height, size_t dataBytes);

    Decoded putTable(const Request &request);
    Decoded get(const Request &request);
    Decoded shmGet(const Request &request);
    Decoded put(const Request &request);
    Decoded shmPut(const Request &request);

    // An MIT-SHM request on its way upstream; an action when the board
    // refuses it in the server's stead.
    std::optional<Action> observeShm(const Request &request) { return segments_.observe(request); }
    void clientGone(uint32_t clientId);

    const Quantisers &tablesOf(uint32_t clientId, uint32_t gc) const;
    ShmSegments &segments() { return segments_; }

private:
    using Key = std::pair<uint32_t, uint32_t>;  // client, GC

    using Failure = std::pair<uint8_t, uint32_t>;  // error code, bad value
    // A put's decode, started when the request came in, so that it runs
    // while the server works through the client's earlier requests.
    struct EarlyDecode {
        std::vector<uint8_t> data;  // what is decoded
        Quantisers tables;
        int width = 0, height = 0, depth = 0;
        WorkBudget::Grant grant;  // taken before the picture
        std::unique_ptr<Canvas> picture;
        bool finished = false, decoded = false;
        bool refused = false;  // larger than the whole budget
        Damage damage;
        std::function<void(bool)> then;  // who waits for it
    };
    using Early = std::shared_ptr<EarlyDecode>;
    // Null when the drawable's layout is not known yet or the data cannot
    // be decoded as it stands: the put then decodes when its turn comes.
    Early startDecode(uint32_t client, const ImageRequest &q, std::span<const uint8_t> data);
    // Takes the early decode's budget, then decodes on the worker; false
    // when it could not, or nobody waits for it any more.
    Task<bool> decodeEarly(std::weak_ptr<EarlyDecode> weak, ImageRequest q, DrawableInfo info);
    // Waits for `bytes` of the budget; false when they can never be had.
    Task<bool> reserve(uint64_t bytes, WorkBudget::Grant &grant);
    // Compresses the request's region, or sets *error (code, bad value).
    Task<bool> compress(uint32_t client, ImageRequest q, Quantisers tables,
                        std::vector<uint8_t> &scan, Failure *error);
    // Decodes data and paints it, or sets *error; true once the picture
    // is in order with the client's later requests (the server told to
    // report it refused, as `ctx`'s request, should it refuse it then).
    // `early` serves when it decoded the same data, tables and size.
    Task<bool> decompress(uint32_t client, ImageRequest q, ErrorContext ctx, Quantisers tables,
                          std::span<const uint8_t> data, Failure *error, Early early);
    Task<bool> targetUsable(uint32_t client, uint32_t drawable, DrawableInfo *info,
                            Failure *error);
    Task<std::vector<Packet>> getWork(ImageRequest q, ErrorContext ctx, uint32_t client);
    Task<std::vector<Packet>> shmGetWork(ImageRequest q, ErrorContext ctx, uint32_t client);
    Task<std::vector<Packet>> putWork(ImageRequest q, ErrorContext ctx, uint32_t client,
                                      std::vector<uint8_t> bytes, Early early);
    Task<std::vector<Packet>> shmPutWork(ImageRequest q, ErrorContext ctx, uint32_t client,
                                         Early early);
    Packet completionEvent(const ImageRequest &q, const ErrorContext &ctx) const;
    Task<bool> runHeavy(std::function<void()> job);
    // The picture's size: the one the board coded the scan at, else the
    // source rectangle's far corner.
    std::pair<int, int> pictureSize(const ImageRequest &q, std::span<const uint8_t> scan);

    PixelAccess &pixels_;
    std::function<uint8_t()> shmEventBase_;
    HeavyRunner heavy_;
    Notice notice_;
    Tell tell_;
    WorkBudget *budget_;
    std::map<Key, Quantisers> tables_;
    ProducedSizes produced_;
    ShmSegments segments_;
    Scaler scaler_;
};

}  // namespace zelboard::jpeg

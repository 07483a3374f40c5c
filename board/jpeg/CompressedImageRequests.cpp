// Registers the JPEG engine's handlers with the board's dispatcher and
// connects it to the board's upstream connection.
#include "handlers/CompressedImageRequests.h"

#include <algorithm>
#include <memory>

#include "JpegEngine.h"
#include "XZelproto.h"
#include "handlers/Dispatcher.h"
#include "handlers/RequestLog.h"
#include "model/Board.h"

namespace zelboard {

namespace {

// A buffer of the board's pool as the engine's canvas; back to the pool
// when the engine is done with it, unless it went to the server.
class BufferCanvas : public jpeg::Canvas {
public:
    // The buffer must not be null, as it is read at once; both places that build a canvas check
    // this first. The base class fields are filled from it, and pixels points into memory that the
    // buffer owns.
    BufferCanvas(std::unique_ptr<ImageBuffer> buffer, std::weak_ptr<BufferPool> pool)
        : buffer_(std::move(buffer)), pool_(std::move(pool))
    {
        pixels = buffer_->pixels();
        width = buffer_->width();
        height = buffer_->height();
        stride = buffer_->stride();
    }
    ~BufferCanvas() override
    {
        // Either part may be missing: the pool if it has been destroyed, the buffer if release()
        // took it. Without a pool the unique_ptr simply frees the buffer.
        if (auto pool = pool_.lock(); pool && buffer_)
            pool->give(std::move(buffer_));
    }
    // Leaves buffer_ null, which stops the destructor from returning the buffer. The pixels
    // pointer is not cleared, so the canvas must not be drawn on afterwards.
    std::unique_ptr<ImageBuffer> release() { return std::move(buffer_); }

private:
    std::unique_ptr<ImageBuffer> buffer_;
    // Weak, so that a canvas still in use does not keep the pool alive.
    std::weak_ptr<BufferPool> pool_;
};

// The board's drawables as the engine sees them.
class BoardPixels : public jpeg::PixelAccess {
public:
    explicit BoardPixels(Board &board) : board_(board) {}

    Task<std::optional<DrawableInfo>> describe(uint32_t client, uint32_t drawable) override
    {
        return board_.drawableInfo(client, drawable);
    }
    std::optional<DrawableInfo> known(uint32_t drawable) override
    {
        return board_.knownInfo(drawable);
    }
    std::unique_ptr<jpeg::Canvas> canvas(const DrawableInfo &info, int w, int h) override
    {
        std::shared_ptr<BufferPool> pool = board_.bufferPool();
        std::unique_ptr<ImageBuffer> buffer = pool ? pool->take(w, h, info.depth) : nullptr;
        if (!buffer)
            return nullptr;
        return std::make_unique<BufferCanvas>(std::move(buffer), pool);
    }
    Task<std::unique_ptr<jpeg::Canvas>> read(uint32_t client, uint32_t drawable,
                                             const DrawableInfo &info, int x, int y, int w,
                                             int h) override
    {
        // The engine codes and scales without looking at the pad byte.
        std::unique_ptr<ImageBuffer> buffer =
            co_await board_.readBuffer(client, drawable, info, x, y, w, h, true);
        if (!buffer)
            co_return nullptr;
        co_return std::make_unique<BufferCanvas>(std::move(buffer), board_.bufferPool());
    }
    Task<bool> paint(uint32_t client, uint32_t drawable, const DrawableInfo &info,
                     std::unique_ptr<jpeg::Canvas> canvas, Rect from, int x, int y) override
    {
        auto *own = dynamic_cast<BufferCanvas *>(canvas.get());
        if (!own)
            co_return false;
        bool painted =
            co_await board_.putBuffer(client, drawable, info, own->release(), from, x, y);
        co_return painted;
    }
    // Through the client's own stream, where its later requests follow the
    // put at once: the server's round trip is no longer the client's wait.
    Task<bool> paintInOrder(uint32_t client, uint32_t drawable, const DrawableInfo &info,
                            std::unique_ptr<jpeg::Canvas> canvas, Rect from, int x, int y,
                            std::function<void()> onRefused) override
    {
        auto *own = dynamic_cast<BufferCanvas *>(canvas.get());
        if (!own)
            co_return false;
        bool painted = co_await board_.putBufferInOrder(client, drawable, info, own->release(),
                                                        from, x, y, std::move(onRefused));
        co_return painted;
    }

private:
    Board &board_;
};

// The engine and what it paints through, alive as long as the handlers.
struct JpegUnit {
    JpegUnit(Board &board, Dispatcher &dispatcher)
        : pixels(board),
          engine(pixels, [&board] { return board.services().upstreamFirstEvent("MIT-SHM"); },
                 heavyRunner(board), logNotice(dispatcher), tellClient(board.services()),
                 board.workBudget())
    {
    }
    // Through the client's own stream, at the place the stream has got to.
    static jpeg::JpegEngine::Tell tellClient(Services &services)
    {
        return [&services](uint32_t client, uint64_t sequence, Packet packet) {
            if (RequestChannel *stream = services.clientChannel(client))
                stream->tellClient(sequence, std::move(packet));
        };
    }
    // The engine's notices go to the request log, under the request's name.
    static jpeg::JpegEngine::Notice logNotice(Dispatcher &dispatcher)
    {
        RequestLog *log = dispatcher.log();
        if (!log)
            return {};
        return [log, &dispatcher](uint32_t client, const ErrorContext &request,
                                  const std::string &text) {
            LogFields fields;
            fields.addText("note", text);
            log->note(client, request.sequence, dispatcher.name(request.minor), fields.text());
        };
    }
    // Coding and scaling run on the board's worker, when it has one.
    static jpeg::JpegEngine::HeavyRunner heavyRunner(Board &board)
    {
        Worker *worker = board.worker();
        if (!worker)
            return {};
        return [worker](std::function<void()> job) { return worker->run(std::move(job)); };
    }
    BoardPixels pixels;
    jpeg::JpegEngine engine;
};

constexpr uint64_t kCodedBytes = 8;

void logImageRequest(const Request &request, LogFields &log)
{
    // Parsed here for the log alone; the engine's method is handed the request itself.
    jpeg::ImageRequest q = jpeg::ImageRequest::read(request);
    log.add("src_x", q.src_x);
    log.add("src_y", q.src_y);
    log.add("src_w", q.src_w);
    log.add("src_h", q.src_h);
    log.add("dst_x", q.dst_x);
    log.add("dst_y", q.dst_y);
    log.add("dst_w", q.dst_w);
    log.add("dst_h", q.dst_h);
    log.add("size", q.size);
    log.add("format", q.format);
    // The segment fields are logged only for the two shared-memory requests.
    if (request.minor == X_ZelShmPutCImage || request.minor == X_ZelShmGetCImage) {
        log.addHex("shmseg", q.shmseg);
        log.add("offset", q.offset);
        log.add("sendEvent", q.sendEvent);
    }
}

// What a compressed get's buffers take at most: the rectangle read, its
// copy padded with black when it may reach outside the drawable, the
// scaled picture when it scales, and the coded scan (kCodedBytes a pixel
// at most, in libjpeg's growing buffer, its copy and the reply).  Sizes
// past what the engine takes are refused by it before any buffer.
uint64_t getBytes(const Request &request, Board &board)
{
    jpeg::ImageRequest q = jpeg::ImageRequest::read(request);
    auto area = [](int64_t w, int64_t h) {
        return uint64_t(std::clamp<int64_t>(w, 0, 4096)) * uint64_t(std::clamp<int64_t>(h, 0, 4096));
    };
    std::optional<DrawableInfo> info = board.knownInfo(q.drawable);
    bool inside = info && q.src_x >= 0 && q.src_y >= 0 &&
                  int64_t(q.src_x) + q.src_w <= info->width &&
                  int64_t(q.src_y) + q.src_h <= info->height;
    bool scaled = q.src_w != q.dst_w || q.src_h != q.dst_h;
    uint64_t source = area(q.src_w, q.src_h), dest = area(q.dst_w, q.dst_h);
    return 4 * source * (inside ? 1 : 2) + (scaled ? 4 * dest : 0) + kCodedBytes * dest;
}

}  // namespace

void registerCompressedImageRequests(Dispatcher &dispatcher, Board &board)
{
    auto unit = std::make_shared<JpegUnit>(board, dispatcher);
    using Method = Decoded (jpeg::JpegEngine::*)(const Request &);
    const struct {
        uint8_t minor;
        const char *name;
        Method method;
    } requests[] = {
        {X_ZelPutCImage, "PutCImage", &jpeg::JpegEngine::put},
        {X_ZelGetCImage, "GetCImage", &jpeg::JpegEngine::get},
        {X_ZelPutTable, "PutTable", &jpeg::JpegEngine::putTable},
        {X_ZelShmPutCImage, "ShmPutCImage", &jpeg::JpegEngine::shmPut},
        {X_ZelShmGetCImage, "ShmGetCImage", &jpeg::JpegEngine::shmGet},
    };
    for (const auto &r : requests)
        dispatcher.add(r.minor, r.name, sz_xZelImageReq,
                       [unit, method = r.method, board = &board](const Request &request,
                                                                 LogFields &log) {
                           logImageRequest(request, log);
                           Decoded decoded = (unit->engine.*method)(request);
                           // Puts take their budget themselves, before they
                           // decode.
                           bool get = request.minor == X_ZelGetCImage ||
                                      request.minor == X_ZelShmGetCImage;
                           if (get && (decoded.work || decoded.asyncWork))
                               decoded.heavyBytes = getBytes(request, *board);
                           return decoded;
                       });
    dispatcher.observe("MIT-SHM", [unit](const Request &request) {
        return unit->engine.observeShm(request);
    });
    dispatcher.onClientGone([unit](uint32_t client) { unit->engine.clientGone(client); });
}

}  // namespace zelboard

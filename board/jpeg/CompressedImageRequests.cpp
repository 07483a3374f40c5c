// Registers the JPEG engine's handlers with the board's dispatcher and
// connects it to the board's upstream connection.
#include "handlers/CompressedImageRequests.h"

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
        if (auto pool = pool_.lock(); pool && buffer_)
            pool->give(std::move(buffer_));
    }
    std::unique_ptr<ImageBuffer> release() { return std::move(buffer_); }

private:
    std::unique_ptr<ImageBuffer> buffer_;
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
        std::unique_ptr<ImageBuffer> buffer =
            co_await board_.readBuffer(client, drawable, info, x, y, w, h);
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
                 heavyRunner(board), logNotice(dispatcher), tellClient(board.services()))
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

void logImageRequest(const Request &request, LogFields &log)
{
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
    if (request.minor == X_ZelShmPutCImage || request.minor == X_ZelShmGetCImage) {
        log.addHex("shmseg", q.shmseg);
        log.add("offset", q.offset);
        log.add("sendEvent", q.sendEvent);
    }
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
                       [unit, method = r.method](const Request &request, LogFields &log) {
                           logImageRequest(request, log);
                           return (unit->engine.*method)(request);
                       });
    dispatcher.observe("MIT-SHM", [unit](const Request &request) {
        return unit->engine.observeShm(request);
    });
    dispatcher.onClientGone([unit](uint32_t client) { unit->engine.clientGone(client); });
}

}  // namespace zelboard

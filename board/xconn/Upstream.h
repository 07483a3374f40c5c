// The board's own connection to the upstream server, and the operations
// the board does on the server: describe, check, read and paint drawables.
//
// The connection is opened (authorisation, setup) by libxcb; from then on
// the board drives its descriptor from the reactor itself: requests are
// queued and written as the socket takes them, answers are read when it
// is readable.  libxcb's own request path would wait for the socket to
// drain, which a proxy must never do: a server that serves a grabbing
// client, or is stopped, does not read.
//
// Every operation takes the channel it runs on: this connection, or the
// stream of a client that holds a server grab (core/RequestChannel.h).
// A client's window may vanish at any moment; errors about drawables the
// board paints reach `onDrawableError`, which stops their painters.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Extension.h"
#include "core/RequestChannel.h"
#include "core/Task.h"
#include "wire/ByteBuffer.h"
#include "wire/Sequence.h"

struct xcb_connection_t;

namespace zelboard {

// What the board needs to know of a drawable to put pixels into it.
struct DrawableInfo {
    bool isWindow = false;
    int depth = 0;
    int width = 0, height = 0;
    uint32_t redMask = 0, greenMask = 0, blueMask = 0;  // 0 when not TrueColor
    bool trueColor() const { return redMask && greenMask && blueMask; }
};

// An answer that outlives its callback.
struct OwnedAnswer {
    Answer::Kind kind = Answer::Lost;
    std::vector<uint8_t> packet;
};

// Sends a request now; co_await gives its answer when it has come.
class PendingAnswer {
public:
    PendingAnswer(RequestChannel &channel, std::vector<uint8_t> request, bool hasReply);
    bool await_ready() const noexcept { return state_->answer.has_value(); }
    void await_suspend(std::coroutine_handle<> waiting) { state_->waiting = waiting; }
    OwnedAnswer await_resume() { return std::move(*state_->answer); }

private:
    struct State {
        std::optional<OwnedAnswer> answer;
        std::coroutine_handle<> waiting;
    };
    std::shared_ptr<State> state_;
};

class Upstream;

// Pixels laid out for the drawable's depth: 32 bits per pixel for depths
// 24 and 32 (the layout of every TrueColor screen this board serves), in
// a shared-memory segment when the server is on this host.
class ImageBuffer {
public:
    ~ImageBuffer();
    ImageBuffer(const ImageBuffer &) = delete;
    ImageBuffer &operator=(const ImageBuffer &) = delete;
    int width() const { return width_; }
    int height() const { return height_; }
    int depth() const { return depth_; }
    uint32_t *pixels() { return pixels_; }
    int stride() const { return width_; }  // in pixels
    bool shared() const { return shmseg_ != 0; }
    // The segment's resource on the board's connection, 0 when not shared.
    uint32_t shmseg() const { return shmseg_; }
    // The System V segment of a shared buffer, -1 otherwise.
    int segmentId() const { return shmid_; }
    // False once the server refused the segment: make a new buffer.
    bool usable() const { return *usable_; }
    // True while the server may still read the segment for a put from it.
    bool held() const;
    // True once the server is known to have attached the segment, so that
    // a put from it may go on any connection (the attach went on the
    // board's own, and the server orders nothing across connections).
    bool attached() const;

private:
    friend class Upstream;
    ImageBuffer() = default;
    std::weak_ptr<Upstream *> owner_;
    std::vector<uint32_t> memory_;
    void *segment_ = nullptr;
    uint32_t shmseg_ = 0;
    int shmid_ = -1;
    uint32_t *pixels_ = nullptr;
    int width_ = 0, height_ = 0, depth_ = 0;
    uint64_t lastPut_ = 0;  // sequence number of the last put from the segment
    uint64_t attachedAt_ = 0;  // sequence number of the segment's attach
    std::shared_ptr<bool> usable_ = std::make_shared<bool>(true);
};

class Upstream : public RequestChannel {
public:
    // Opens `displayName` (waiting for the server only here, at start-up)
    // and watches it through `services`; null and *error set when it
    // cannot.  `shmMajor` is the upstream's MIT-SHM opcode, 0 when absent.
    static std::unique_ptr<Upstream> open(Services &services, const std::string &displayName,
                                          bool allowShm, uint8_t shmMajor, std::string *error);
    ~Upstream() override;
    Upstream(const Upstream &) = delete;
    Upstream &operator=(const Upstream &) = delete;

    bool alive() const { return alive_; }
    bool usesShm() const { return shm_; }
    // Ends the connection now: everything still waiting for an answer
    // hears that none will come, while its owners are all still there.
    void shutdown();
    int fd() const { return fd_; }

    // RequestChannel: the board's own connection.
    bool bigEndian() const override;
    bool open() const override { return alive_; }
    void send(std::vector<uint8_t> request, bool hasReply, OnAnswer onAnswer = {}) override;

    // 0, or the X error code (BadDrawable, BadGC): does `drawable` exist,
    // and `gc` when it is not 0?
    Task<uint8_t> checkDrawableAndGC(RequestChannel &channel, uint32_t drawable, uint32_t gc);
    // Depth, size and pixel layout; nothing when it is gone.
    Task<std::optional<DrawableInfo>> describe(RequestChannel &channel, uint32_t drawable);
    // A rectangle as 0x00RRGGBB pixels (w * h entries); false on error.
    Task<bool> getImage(RequestChannel &channel, uint32_t drawable, int x, int y, int w, int h,
                        std::vector<uint32_t> &rgb);
    // The same into a buffer of at least w x h pixels of a drawable of that
    // layout, rows of w pixels: through the buffer's segment when it is
    // shared and the channel is this connection, else as image data.  With
    // `padUnused` (the caller never looks at the top byte) pixels already
    // in that layout keep whatever the server left in their pad byte.
    Task<bool> readImage(RequestChannel &channel, uint32_t drawable, const DrawableInfo &info,
                         int x, int y, int w, int h, ImageBuffer &buffer,
                         bool padUnused = false);
    // True once the server has carried out everything sent before on the
    // channel, false when the channel ended first.
    Task<bool> fence(RequestChannel &channel);
    void fence(std::function<void(bool reached)> then);

    // Asks for DestroyNotify of `window` on this connection.
    void watchDestroy(uint32_t window);
    void unwatchDestroy(uint32_t window);

    std::function<void(uint32_t window)> onDestroyed;
    // A window watched for its destruction got a new size.
    std::function<void(uint32_t window, int width, int height)> onResized;
    std::function<void(uint32_t drawable)> onDrawableError;
    std::function<void()> onClosed;
    // The puts held back (heldPixels()) have gone to the server.
    std::function<void()> onPutsReleased;

    // A buffer of w x h pixels of the given depth, laid out for putImage.
    std::unique_ptr<ImageBuffer> createBuffer(int width, int height, int depth);
    // Puts (srcX, srcY, w, h) of the buffer at (x, y) of the drawable,
    // from the segment on this connection, as image data on a client's;
    // through `gc` when not 0, else the board's GC of the depth.
    void putImage(RequestChannel &channel, uint32_t drawable, const DrawableInfo &info,
                  ImageBuffer &buffer, int x, int y, int w, int h, int srcY = 0, int srcX = 0,
                  uint32_t gc = 0);
    // The same from the segment of a shared buffer, through any channel
    // (the server reads a segment for whoever names it), in one request;
    // `onAnswer` hears that the server refused it or got past it.  False,
    // with nothing sent, when there is nothing to put.
    bool putFromSegment(RequestChannel &channel, uint32_t drawable, const DrawableInfo &info,
                        const ImageBuffer &buffer, int x, int y, int w, int h, int srcY,
                        int srcX, RequestChannel::OnAnswer onAnswer = {}, uint32_t gc = 0);

    uint32_t rootWindow() const { return root_; }
    int screenWidth() const { return screenWidth_; }
    int screenHeight() const { return screenHeight_; }
    int rootDepth() const { return rootDepth_; }
    // A new resource identifier of this connection.
    uint32_t newId();
    // The TrueColor layout of a visual (a window's), or of a depth's
    // first TrueColor visual (a pixmap's).
    void layoutOfVisual(uint32_t visual, DrawableInfo *info) const;
    void layoutOfDepth(int depth, DrawableInfo *info) const;

    // Bytes queued for the server and not yet written.
    size_t queuedBytes() const { return out_.size() - outHead_; }
    // Puts on this connection go to the server a batch at a time, each
    // batch with a round trip after it, and the next batch (whatever was
    // queued from the first put on, in order) leaves only when that answer
    // has come.  The server serves a connection for as long as requests of
    // it are there to read, up to its time slice of some milliseconds;
    // between the batches there are none, and it serves its other clients.
    // The pixels of the puts held back for the next batch:
    uint64_t heldPixels() const { return heldPixels_; }
    // Requests sent on this connection so far.
    uint64_t requestsSent() const { return sequence_.sent(); }

private:
    Upstream(Services &services, xcb_connection_t *connection);
    bool readSetup(bool allowShm, uint8_t shmMajor, std::string *error);
    bool probeShm();
    // At start-up only: handles answers until `done` or the deadline.
    bool pumpUntil(const std::function<bool()> &done, int timeoutMs);
    void onReadable();
    void writeQueued();
    void handlePacket(std::span<const uint8_t> packet);
    // Calls `onAnswer`; should it throw, calls it once more with Lost, so
    // that whoever waits for the answer hears that none will come (an
    // answer's callback bears being told twice).
    void deliver(const OnAnswer &onAnswer, const Answer &answer);
    // (x, y, w, h) as 0x00RRGGBB rows of w pixels at `out`, read in bands
    // of rows: through segment `shmseg` (whose memory `out` is) when not 0;
    // the pad byte as it came with `padUnused`.
    Task<bool> readBands(RequestChannel &channel, uint32_t drawable, const DrawableInfo &info,
                         int x, int y, int w, int h, uint32_t *out, uint32_t shmseg,
                         bool padUnused = false);
    void closeLink();
    uint32_t gcForDepth(int depth);
    void queue(const std::vector<uint8_t> &request, bool hasReply, OnAnswer onAnswer);
    // A put of `pixels` on this connection, paced (heldPixels()).
    void sendPut(std::vector<uint8_t> request, uint64_t pixels, OnAnswer onAnswer = {});
    // The held puts and what follows them become the batch in the server.
    void releaseBatch();
    void detachLater(uint32_t shmseg);

    struct Pending {
        uint64_t sequence;
        bool hasReply;
        OnAnswer onAnswer;
    };
    struct VisualLayout {
        uint32_t id;
        int depth;
        bool trueColor;
        uint32_t red, green, blue;
    };

    void copyLayout(const std::function<bool(const VisualLayout &)> &match,
                    DrawableInfo *info) const;

    Services &services_;
    xcb_connection_t *connection_ = nullptr;
    int fd_ = -1;
    bool alive_ = true;
    bool shm_ = false;
    uint8_t shmMajor_ = 0;
    bool imageBigEndian_ = false;
    size_t maxRequestBytes_ = 4 * 65535;
    uint32_t root_ = 0, idBase_ = 0, idMask_ = 0, idNext_ = 0, idStep_ = 1;
    int screenWidth_ = 0, screenHeight_ = 0, rootDepth_ = 0;
    std::vector<VisualLayout> visuals_;
    std::map<int, uint32_t> gcs_;  // one GC per depth, created on demand

    wire::SequenceCounter sequence_;
    std::deque<Pending> pending_;
    ByteBuffer in_;
    std::vector<uint8_t> out_;
    size_t outHead_ = 0;
    // Where in out_ the bytes held back for the next batch begin (npos: none).
    static constexpr size_t kNotHeld = ~size_t(0);
    size_t heldFrom_ = kNotHeld;
    uint64_t heldPixels_ = 0;
    bool batchInServer_ = false;  // its round trip has not come back yet
    bool watchingWritable_ = false;
    bool watchingFd_ = false;
    int throwingAnswers_ = 0;  // replies whose callback is made to fail (tests)
    // Lets buffers outlive the connection safely.
    std::shared_ptr<Upstream *> self_ = std::make_shared<Upstream *>(this);

    friend class ImageBuffer;
};

}  // namespace zelboard

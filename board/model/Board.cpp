/*
 * Models the video board: it wires inputs to sources, paints their frames into clients' drawables
 * at the signal's rate, and carries out copies, output and settings for each client. startVideo
 * paints the first frame on the client's channel and joins a clock; each tick then runs through
 * paintLive, which paints composed windows at once and queues the others for paintSome. Fences
 * report to framesLanded what the server has read, and that lowers framesInFlight and repaints
 * windows that missed a frame. Records in drawables_ are shared by their users and may vanish
 * during a co_await, so code that resumes must look them up again.
 */
#include "model/Board.h"

#include "model/Compositor.h"
#include "xconn/XRequests.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <sstream>
#include <utility>

namespace zelboard {
namespace {

// A destination larger than this is painted only up to it.
constexpr int kMaxSide = 4096;

// Frames of one window that may be on their way to the server at once:
// the painter paints the next into a second buffer while the server still
// reads the last, so a server a frame behind loses none.  A composed
// window keeps to one, since its graphics wait until its frames are
// through.
constexpr int kMostFramesInFlight = 2;
// Painting pauses while the puts held for the server's next batch have
// this many pixels: the server copies them in some tenths of a
// millisecond, which is what its other clients may wait behind the board.
constexpr uint64_t kMostHeldPixels = uint64_t(1) << 20;

// Limits the size but leaves the position: 5000x300 becomes 4096x300 at the same x and y. Zero and
// negative sizes pass through, so callers still have to test for an empty rectangle.
Rect capped(Rect r) {
    r.w = std::min(r.w, kMaxSide);
    r.h = std::min(r.h, kMaxSide);
    return r;
}

std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, and a plain char may be negative;
    // hence the cast to unsigned char.
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Merges the settings into the description before wireInputs reads it, and connects upstream only
// after the inputs are wired, so a bad pattern fails without opening a connection. On failure the
// result is null and the half-built board goes with its unique_ptr.
std::unique_ptr<Board> Board::create(Services &services, BoardDescription description,
                                     BoardSettings settings, std::string *error) {
    std::unique_ptr<Board> board(new Board(services, std::move(description), std::move(settings)));
    BoardSettings &s = board->settings_;
    for (int i = 0; i < 2; ++i) {
        // Channels count from 1: settings entry 0 belongs to channel 1 and entry 1 to channel 2.
        uint32_t channel = static_cast<uint32_t>(i + 1);
        if (!s.inputPatterns[i].empty()) {
            SourceDescription *wiring = board->description_.source(channel);
            if (wiring) {
                wiring->pattern = s.inputPatterns[i];
            } else {
                // An input without a source in the description gets one
                // delivering the channel's first signal and format.
                const ChannelDescription *c = board->description_.channel(channel);
                SourceDescription added{channel, c && !c->signals.empty() ? c->signals[0].standard : 2u,
                                 c && !c->formats.empty() ? c->formats[0] : 2u, s.inputPatterns[i]};
                board->description_.sources.push_back(added);
            }
        }
        // Looked up again so that a source added just above also gets its loop setting.
        SourceDescription *wiring = board->description_.source(channel);
        if (wiring && s.inputLoops[i]) wiring->loop = *s.inputLoops[i];
    }
    if (!board->wireInputs(error)) return nullptr;
    std::string warning;
    board->nvram_ = std::make_unique<Nvram>(
        s.nvramPath.empty() ? Nvram::defaultPath() : s.nvramPath, &warning);
    // A problem with the stored settings is only reported; unlike a failed input, connection or
    // output file, it does not stop the board from starting.
    if (!warning.empty()) std::fprintf(stderr, "zelboard: %s\n", warning.c_str());

    board->upstream_ = Upstream::open(services, services.upstreamDisplay(), s.allowShm,
                                      services.upstreamMajor("MIT-SHM"), error);
    if (!board->upstream_) return nullptr;
    Board *self = board.get();
    // The callbacks hold a plain pointer to the board. That works because the board lives on the
    // heap, its address does not change when the unique_ptr moves, and it owns the connection that
    // calls them.
    board->upstream_->onDestroyed = [self](uint32_t window) { self->windowGone(window); };
    board->upstream_->onResized = [self](uint32_t window, int width, int height) {
        auto it = self->drawables_.find(window);
        // A record not yet described has no size to correct; describeInto will fetch the whole
        // description later.
        if (it == self->drawables_.end() || !it->second->described) return;
        // The part of the destination that is painted follows the size.
        it->second->info.width = width;
        it->second->info.height = height;
        if (self->compositor_) self->compositor_->resized(window, width, height);
    };
    // An error for the drawable ends its painting but keeps the record, with its users and what
    // they set.
    board->upstream_->onDrawableError = [self](uint32_t drawable) {
        auto it = self->drawables_.find(drawable);
        if (it != self->drawables_.end()) self->stopPainter(*it->second);
    };
    board->worker_ = std::make_unique<Worker>(services);
    board->budget_ = std::make_unique<WorkBudget>(services, s.workBudget);
    board->buffers_ = std::make_shared<BufferPool>(*board->upstream_, services);
    // stopPainter leaves the entries of drawables_ in place, so this loop may call it while
    // iterating; eraseRecord would not do here.
    board->upstream_->onClosed = [self] {
        for (auto &[id, state] : self->drawables_) self->stopPainter(*state);
        if (self->output_) self->output_->stop();
    };
    // When too many pixels are held, schedulePaint arms no timer. This callback is what sets the
    // queue going again.
    board->upstream_->onPutsReleased = [self] { self->schedulePaint(); };
    board->painter_ = std::make_unique<Painter>(*board->upstream_);
    board->compositor_ = std::make_unique<Compositor>(*board, *board->upstream_);
    board->output_ = std::make_unique<VideoOutput>(services, board->upstream_.get());
    if (!s.outputFile.empty()) {
        auto sink = makeY4mSink(s.outputFile, error, &services);
        if (!sink) return nullptr;
        board->output_->addSink(std::move(sink));
    }
    if (s.outputWindow) board->output_->addSink(makeWindowSink(*board->upstream_));
    return board;
}

// A board without a server connection: upstream_, worker_, budget_, buffers_, painter_ and
// compositor_ stay null. Methods that may run on such a board must test these pointers before
// using them.
std::unique_ptr<Board> Board::createDetached(Services &services, BoardDescription description,
                                             const std::string &nvramPath) {
    std::unique_ptr<Board> board(new Board(services, std::move(description), {}));
    board->wireInputs(nullptr);
    board->nvram_ = std::make_unique<Nvram>(nvramPath);
    board->output_ = std::make_unique<VideoOutput>(services, nullptr);
    return board;
}

// Gives each input channel an Input, also one without wiring, which gets the pattern "none". Stops
// at the first pattern that fails, so the channels after it then have no Input.
bool Board::wireInputs(std::string *error) {
    for (const ChannelDescription &c : description_.channels) {
        if (c.output) continue;
        const SourceDescription *wiring = description_.source(c.channel);
        SourceDescription wired = wiring ? *wiring : SourceDescription{c.channel, 0, 0, "none"};
        std::string why;
        std::unique_ptr<Source> source =
            makeSource(wired.pattern, sourceContext(c.channel, wired), &why);
        // A null source alone is no failure: with an empty reason the Input is made without a
        // source.
        if (!source && !why.empty()) {
            if (error) *error = why;
            return false;
        }
        inputs_.push_back(std::make_unique<Input>(c.channel, wired, std::move(source)));
    }
    return true;
}

SourceContext Board::sourceContext(uint32_t channel, const SourceDescription &wired) {
    // A source that plays a file runs on the clock of the signal it is
    // wired with.
    SourceContext context;
    context.loop = wired.loop;
    // Prefers the signal of the wired standard, then the channel's first. With neither, the
    // context keeps its default signal.
    if (const ChannelDescription *c = description_.channel(channel)) {
        if (const SignalDescription *signal = c->signal(wired.standard))
            context.signal = *signal;
        else if (!c->signals.empty())
            context.signal = c->signals[0];
    }
    // The signal is captured by value because the context, and with it this function, outlives the
    // local variables here.
    context.frameNow = [this, signal = context.signal] { return frameNumberNow(signal); };
    return context;
}

// The ledger's callback answers from drawables_ whether a client is still among a record's users.
// epoch_ is the zero point for frame numbers and clock ticks alike, so it must not change while
// the board runs.
Board::Board(Services &services, BoardDescription description, BoardSettings settings)
    : services_(services), description_(std::move(description)), settings_(std::move(settings)),
      ledger_([this](uint32_t client, uint32_t id) {
          const DrawableState *state = findDrawable(id);
          return state && std::find(state->users.begin(), state->users.end(), client) !=
                              state->users.end();
      }),
      epoch_(services.now()) {}

Board::~Board() {
    // The timer's callback holds a pointer to this board, so it has to go before anything it would
    // use.
    if (paintTimer_) services_.cancelTimer(paintTimer_);
    closeUpstream();
    // Painters are stopped while the clocks, painter and compositor still exist, since stopPainter
    // uses them. It also cancels each signal clock as its last drawable leaves.
    for (auto &[id, state] : drawables_) stopPainter(*state);
    drawables_.clear();
    compositor_.reset();
    output_.reset();
    painter_.reset();
    buffers_.reset();   // before the connection its buffers belong to
    upstream_.reset();  // answers what still waits on it as lost
}

// While a client grabs the server, X processes requests from that client's connection alone. A
// request on the board's own connection would wait for the grab to end, so it goes through the
// grabbing client's channel instead.
RequestChannel &Board::channelFor(uint32_t client) {
    if (RequestChannel *grabbing = services_.grabbingClientChannel(client)) return *grabbing;
    return *upstream_;
}

void Board::rememberWindow(uint32_t drawable) {
    // insert reports whether the id is new, so a window is watched once however often it is named.
    // windowGone removes the id, and a later window under the same id is watched afresh.
    if (knownWindows_.insert(drawable).second) upstream_->watchDestroy(drawable);
}

// Asks the server whether the drawable and GC are valid and hands back its error code, 0 for none.
// On the way it remembers the GC's client and makes a record for a window seen for the first time;
// a pixmap gets no record here. Without a live connection the answer is 0.
Task<uint8_t> Board::proveTarget(uint32_t client, uint32_t drawable, uint32_t gc) {
    if (!upstream_ || !upstream_->alive()) co_return 0;
    uint8_t code = co_await upstream_->checkDrawableAndGC(channelFor(client), drawable, gc);
    // emplace keeps an existing entry, so the first client that used a GC stays its owner until
    // clientGone removes it.
    if (code == 0 && gc) knownGCs_.emplace(gc, client);
    // X's BadDrawable (the model keeps X's headers out of its interface).
    constexpr uint8_t kBadDrawable = 9;
    // Any other error still leaves a drawable worth describing, so the window is recorded even
    // when the request itself fails.
    if (code == kBadDrawable || knownWindows_.count(drawable)) co_return code;
    std::optional<DrawableInfo> info = co_await upstream_->describe(channelFor(client), drawable);
    if (info && info->isWindow && upstream_->alive()) {
        rememberWindow(drawable);
        DrawableState &state = this->drawable(client, drawable);
        state.info = *info;
        state.described = true;
    }
    co_return code;
}

// Fills in an existing record and never creates one. A description is fetched once; after that
// onResized keeps the size current. False means that the record or its drawable is gone, or that
// there is no connection.
Task<bool> Board::describeInto(uint32_t client, uint32_t id) {
    auto it = drawables_.find(id);
    if (it == drawables_.end()) co_return false;
    if (it->second->described) co_return true;
    if (!upstream_) co_return false;
    std::optional<DrawableInfo> info = co_await upstream_->describe(channelFor(client), id);
    it = drawables_.find(id);  // it may have gone meanwhile
    if (!info || it == drawables_.end()) co_return false;
    it->second->info = *info;
    it->second->described = true;
    if (info->isWindow) rememberWindow(id);
    co_return true;
}

// Unlike describeInto, this stores nothing: a copy to or from a drawable without a record leaves
// none behind.
Task<std::optional<DrawableInfo>> Board::drawableInfo(uint32_t client, uint32_t id) {
    if (std::optional<DrawableInfo> info = knownInfo(id)) co_return *info;
    if (!upstream_) co_return std::nullopt;
    co_return co_await upstream_->describe(channelFor(client), id);
}

std::optional<DrawableInfo> Board::knownInfo(uint32_t id) const {
    auto it = drawables_.find(id);
    if (it == drawables_.end() || !it->second->described) return std::nullopt;
    return it->second->info;
}

// The stride counts pixels, not bytes. `rgb` is read after the wait for the drawable's
// description, so the caller must keep it alive until the task is done.
Task<bool> Board::putPixels(uint32_t client, uint32_t drawable, int x, int y, int w, int h,
                            const uint32_t *rgb, int stride) {
    if (w <= 0 || h <= 0) co_return false;
    std::optional<DrawableInfo> found = co_await drawableInfo(client, drawable);
    if (!found || !upstream_->alive()) co_return false;
    DrawableInfo info = *found;
    if (!info.trueColor() || (info.depth != 24 && info.depth != 32)) co_return false;
    auto buffer = buffers_ ? buffers_->take(w, h, info.depth) : nullptr;
    if (!buffer) co_return false;
    for (int row = 0; row < h; ++row)
        std::memcpy(buffer->pixels() + static_cast<size_t>(row) * buffer->stride(),
                    rgb + static_cast<size_t>(row) * stride, w * sizeof(uint32_t));
    co_return co_await putBuffer(client, drawable, info, std::move(buffer), Rect{0, 0, w, h}, x, y);
}

// Clips `from` to the buffer and converts the pixels of that part in place to the drawable's
// format. The result is the clipped part in buffer coordinates, or an empty rectangle when nothing
// can be put.
Rect Board::packForPut(ImageBuffer *buffer, const DrawableInfo &info, Rect from) {
    if (!buffer || !upstream_ || !upstream_->alive()) return Rect{};
    if (!info.trueColor() || (info.depth != 24 && info.depth != 32)) return Rect{};
    int x0 = std::max(0, from.x), y0 = std::max(0, from.y);
    int x1 = std::min(buffer->width(), from.x + from.w);
    int y1 = std::min(buffer->height(), from.y + from.h);
    if (x1 <= x0 || y1 <= y0) return Rect{};
    for (int row = y0; row < y1; ++row)
        packPixels(buffer->pixels() + static_cast<size_t>(row) * buffer->stride() + x0,
                   static_cast<size_t>(x1 - x0), info);
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

Task<bool> Board::putBuffer(uint32_t client, uint32_t drawable, const DrawableInfo &info,
                            std::unique_ptr<ImageBuffer> buffer, Rect from, int x, int y) {
    Rect part = packForPut(buffer.get(), info, from);
    if (part.empty()) co_return false;
    // The target moves by as much as the clipping cut off: with from.x = -10 the part starts at 0,
    // so the put lands at x + 10.
    co_return co_await putPacked(client, drawable, info, std::move(buffer), part,
                                 x + part.x - from.x, y + part.y - from.y);
}

Task<bool> Board::putPacked(uint32_t client, uint32_t drawable, const DrawableInfo &info,
                            std::unique_ptr<ImageBuffer> buffer, Rect part, int x, int y) {
    RequestChannel &channel = channelFor(client);
    // In bands of about 4 MiB: the server serves its other clients between
    // them, as it does between the bands of a read.
    const int rows = std::max(1, int((size_t(4) << 20) / (size_t(std::max(part.w, 1)) * 4)));
    // Each band moves down equally in source and target. At 4 bytes a pixel, a part 1024 wide goes
    // in bands of 1024 rows and one 4096 wide in bands of 256; the last band takes what remains.
    for (int top = 0; top < part.h; top += rows)
        upstream_->putImage(channel, drawable, info, *buffer, x, y + top, part.w,
                            std::min(rows, part.h - top), part.y + top, part.x);
    // The buffer is kept until the server has read it; only then may the
    // pool hand it out again.
    bool reached = co_await upstream_->fence(channel);
    bool done = reached && buffer->usable();
    // A buffer whose fence failed is not given back to the pool; it is destroyed with this
    // coroutine.
    if (done && buffers_) buffers_->give(std::move(buffer));
    co_return done;
}

// Prefers the client's own stream, where the put keeps its place among the client's requests. On
// that path true means sent, not yet read, and a later refusal comes through onRefused. Otherwise
// it falls back to putPacked and waits for the server.
Task<bool> Board::putBufferInOrder(uint32_t client, uint32_t drawable, const DrawableInfo &info,
                                   std::unique_ptr<ImageBuffer> buffer, Rect from, int x, int y,
                                   std::function<void()> onRefused) {
    Rect part = packForPut(buffer.get(), info, from);
    if (part.empty()) co_return false;
    x += part.x - from.x;
    y += part.y - from.y;
    RequestChannel *stream = services_.clientChannel(client);
    const bool streamed = stream && buffer->attached() &&
                          putInStream(*stream, drawable, info, buffer, part, x, y,
                                      std::move(onRefused));
    // putInStream takes the buffer by reference and moves it out only when it succeeds, so after a
    // failure the buffer is still here for putPacked.
    if (streamed) co_return true;
    co_return co_await putPacked(client, drawable, info, std::move(buffer), part, x, y);
}

bool Board::putInStream(RequestChannel &stream, uint32_t drawable, const DrawableInfo &info,
                        std::unique_ptr<ImageBuffer> &buffer, Rect part, int x, int y,
                        std::function<void()> onRefused) {
    // A stream that cannot take a request now says so at once.
    auto lost = std::make_shared<bool>(false);
    // The flag is shared because the answer may arrive long after this function has returned. Only
    // a loss reported during the call itself can still change the result below.
    bool sent = upstream_->putFromSegment(
        stream, drawable, info, *buffer, x, y, part.w, part.h, part.y, part.x,
        [lost, onRefused = std::move(onRefused)](const Answer &a) {
            if (a.kind == Answer::Lost) *lost = true;
            if (a.kind == Answer::Error && onRefused) onRefused();
        });
    if (!sent || *lost) return false;
    // The buffer stays the server's until an answer that follows the put.
    auto held = std::make_shared<std::unique_ptr<ImageBuffer>>(std::move(buffer));
    // The pool may be destroyed before the answer comes, so the callback must not keep it alive or
    // count on it.
    std::weak_ptr<BufferPool> pool = buffers_;
    // A put has no reply of its own, but X handles a connection's requests in order, so the reply
    // to this one shows that the put has been processed. On any other answer the buffer does not
    // return to the pool and goes with the callback.
    stream.send(xreq::getInputFocus(stream.bigEndian()), true, [held, pool](const Answer &a) {
        auto buffers = pool.lock();
        if (a.kind == Answer::Reply && buffers && *held && (*held)->usable())
            buffers->give(std::move(*held));
    });
    return true;
}

// The caller owns the buffer it gets and should give it back to the pool when done, as scaleCopy
// does. Null stands for an empty size, no buffer from the pool or a failed read.
Task<std::unique_ptr<ImageBuffer>> Board::readBuffer(uint32_t client, uint32_t drawable,
                                                     const DrawableInfo &info, int x, int y,
                                                     int w, int h, bool padUnused) {
    if (!buffers_ || !upstream_ || w <= 0 || h <= 0) co_return nullptr;
    std::unique_ptr<ImageBuffer> buffer = buffers_->take(w, h, info.depth);
    if (!buffer) co_return nullptr;
    bool got = co_await upstream_->readImage(channelFor(client), drawable, info, x, y, w, h,
                                             *buffer, padUnused);
    if (got) co_return buffer;
    // The server has answered (or the connection is gone, and the pool
    // drops it): the buffer may serve again.
    if (buffers_) buffers_->give(std::move(buffer));
    co_return nullptr;
}

Task<bool> Board::readPixels(uint32_t client, uint32_t drawable, int x, int y, int w, int h,
                             std::vector<uint32_t> &rgb) {
    if (!upstream_) co_return false;
    co_return co_await upstream_->getImage(channelFor(client), drawable, x, y, w, h, rgb);
}

// Finds or creates the record and enters the client among its users. The first client becomes the
// owner. Records are held by pointer, so the reference survives insertions, but not eraseRecord.
DrawableState &Board::drawable(uint32_t client, uint32_t id) {
    auto &slot = drawables_[id];
    if (!slot) {
        slot = std::make_unique<DrawableState>();
        slot->id = id;
        slot->client = client;
    }
    // A user is listed once per record, which keeps the ledger's count equal to the number of
    // records the client uses.
    if (std::find(slot->users.begin(), slot->users.end(), client) == slot->users.end()) {
        slot->users.push_back(client);
        ledger_.took(client, id);
        // The id is passed as the one to keep; otherwise trimming could erase the record whose
        // reference is about to be returned.
        if (ledger_.count(client) > RecordLedger::kMostPerClient) trimRecords(client, id);
    }
    return *slot;
}

void Board::trimRecords(uint32_t client, uint32_t keep) {
    ledger_.trim(client, [this, client, keep](uint32_t id) {
        // The iterator is used untested: the ledger must offer only ids that still have a record,
        // which it can check through the callback given in the constructor.
        auto it = drawables_.find(id);
        DrawableState &state = *it->second;
        // The client's live video, and the record just named, stay; a
        // still is over once painted.
        const bool painting = state.client == client && state.live;
        if (id == keep || painting || output_->drawable() == id) return false;
        // releaseRecord calls ledger_.gave from inside the ledger's own trim. The record itself
        // goes only when no other client uses it.
        if (releaseRecord(state, client)) eraseRecord(it);
        return true;
    });
}

const DrawableState *Board::findDrawable(uint32_t id) const {
    auto it = drawables_.find(id);
    return it == drawables_.end() ? nullptr : it->second.get();
}

DrawableState *Board::stateOf(uint32_t id) {
    auto it = drawables_.find(id);
    return it == drawables_.end() ? nullptr : it->second.get();
}

void Board::noteGcTag(uint32_t client, uint32_t gc, int32_t tag) {
    if (compositor_) compositor_->tagged(client, gc, tag);
}

void Board::noteGcInput(uint32_t client, uint32_t gc, const ChannelSelection &selection) {
    if (compositor_) compositor_->selected(client, gc, selection);
}

void Board::forgetPainted(uint32_t key) {
    if (painter_) painter_->release(key);
}

// Forgets everything kept under the id. The server may give the same id to a new window, which
// must then start without the old state.
void Board::windowGone(uint32_t window) {
    knownWindows_.erase(window);
    if (output_->drawable() == window) output_->stop();
    auto it = drawables_.find(window);
    if (it != drawables_.end()) eraseRecord(it);
}

void Board::drawableGone(uint32_t id, bool window) {
    auto it = drawables_.find(id);
    const bool isWindow = knownWindows_.count(id) ||
                          (it != drawables_.end() && it->second->described && it->second->info.isWindow);
    const bool isPixmap = !isWindow && it != drawables_.end() && it->second->described;
    // What was destroyed must match what is known: a destroyed window does not remove a described
    // pixmap, nor a freed pixmap a window. A drawable of unknown kind is dropped either way.
    if (window ? isPixmap : isWindow) return;
    windowGone(id);
}

// stopPainter comes first because it needs the record to find its clock, queue entry and paint.
// Users still listed are taken off the ledger, or their counts would stay too high. Afterwards the
// iterator and references to the state are invalid.
void Board::eraseRecord(std::map<uint32_t, std::unique_ptr<DrawableState>>::iterator it) {
    stopPainter(*it->second);
    if (compositor_) compositor_->forgetWindow(it->first);
    for (uint32_t user : it->second->users) ledger_.gave(user);
    drawables_.erase(it);
}

// Takes one client off a record; true means that no user is left and the caller should erase it.
// With owner 5 and users 5 and 8, releasing 5 stops the video, makes 8 the owner and returns
// false.
bool Board::releaseRecord(DrawableState &state, uint32_t client) {
    state.forgetRecords(client);
    // std::erase returns how many entries went, so the ledger is told only when the client really
    // was a user.
    if (std::erase(state.users, client)) ledger_.gave(client);
    if (state.client == client) {
        // Its video stops; what other clients set for the drawable stays.
        stopPainter(state);
        state.mode = VideoMode::Off;
        state.client = state.users.empty() ? 0 : state.users.front();
    }
    return state.users.empty();
}

// Takes a drawable out of every stage of painting: clock, queue, the paint under way and the
// compositor. It can be called when none of these applies, and it keeps the record.
void Board::stopPainter(DrawableState &state) {
    leaveClock(state);
    state.live = false;
    if (painter_) painter_->release(state.id);
    // queued_ and paintQueue_ hold the same ids and must change together; a leftover in queued_
    // would block every later paint of this window.
    if (queued_.erase(state.id)) std::erase(paintQueue_, state.id);
    if (painting_ && painting_->id == state.id) {
        // Some puts of this paint have gone and are counted in framesInFlight. The fence takes the
        // count back once they are read. It captures the id, not the state, which may be erased by
        // then.
        if (painting_->inFlight && upstream_) {
            upstream_->fence([this, id = state.id](bool reached) {
                if (reached) framesLanded({id});
            });
        }
        painting_.reset();
    }
    // With nothing left to paint, a pending step would be idle. Other windows in the queue keep
    // it.
    if (paintTimer_ && paintQueue_.empty() && !painting_) {
        services_.cancelTimer(paintTimer_);
        paintTimer_ = 0;
    }
    if (compositor_) compositor_->videoStopped(state.id);
}

size_t Board::liveCount() const {
    size_t n = 0;
    for (auto &[id, state] : drawables_) n += state->live;
    return n;
}

Input *Board::input(uint32_t channel) {
    for (auto &in : inputs_)
        if (in->channel() == channel) return in.get();
    return nullptr;
}

const Input *Board::input(uint32_t channel) const {
    return const_cast<Board *>(this)->input(channel);
}

ChannelSelection Board::defaultInputSelection() const {
    ChannelSelection s;
    s.channel = kChannelInput0;
    if (const SourceDescription *wiring = description_.source(kChannelInput0)) {
        s.standard = static_cast<int>(wiring->standard);
        s.format = static_cast<int>(wiring->format);
    } else if (const ChannelDescription *c = description_.channel(kChannelInput0)) {
        if (!c->signals.empty()) s.standard = static_cast<int>(c->signals[0].standard);
        if (!c->formats.empty()) s.format = static_cast<int>(c->formats[0]);
    }
    return s;
}

// `made` marks an explicit choice; without it inputSelection answers with the default instead of
// the stored value.
void Board::selectInput(uint32_t client, const ChannelSelection &selection) {
    ChannelSelection s = selection;
    s.made = true;
    clients_[client].input = s;
}

// Changes the channel alone: standard and format come from the client's present selection, or from
// the default if it has made none.
void Board::selectInputChannel(uint32_t client, int channel) {
    ChannelSelection s = inputSelection(client);
    s.channel = channel;
    s.made = true;
    clients_[client].input = s;
}

ChannelSelection Board::inputSelection(uint32_t client) const {
    auto it = clients_.find(client);
    if (it != clients_.end() && it->second.input.made) return it->second.input;
    return defaultInputSelection();
}

const SignalDescription *Board::inputSignal(const ChannelSelection &selection) const {
    const ChannelDescription *c = description_.channel(static_cast<uint32_t>(selection.channel));
    return c && !c->output ? c->signal(static_cast<uint32_t>(selection.standard)) : nullptr;
}

// Without a matching signal the size fields keep their defaults. syncOk needs all three: an input
// on the channel, a signal of the selected standard, and an input that syncs to standard and
// format.
SignalReport Board::signalReport(uint32_t client) const {
    ChannelSelection s = inputSelection(client);
    SignalReport r;
    r.channel = static_cast<uint32_t>(s.channel);
    r.standard = static_cast<uint32_t>(s.standard);
    const SignalDescription *signal = inputSignal(s);
    if (signal) {
        r.width = signal->width;
        r.height = signal->height;
        r.blank = signal->blank;
        r.r = signal->r;
        r.instance = signal->instance;
    }
    for (auto &in : inputs_)
        if (in->channel() == r.channel && signal &&
            in->syncs(static_cast<uint32_t>(s.standard), static_cast<uint32_t>(s.format)))
            r.syncOk = 1;
    return r;
}

// Falls back to 640x480 at 30000/1001 frames a second, so callers get a usable size and joinClock
// never divides by a rate of 0. The fallback is static, so the reference stays valid.
const SignalDescription &Board::signalOf(const DrawableState &state) const {
    static const SignalDescription kNoSignal = [] {
        SignalDescription s;
        s.width = 640;
        s.height = 480;
        s.rateNumerator = 30000;
        s.rateDenominator = 1001;
        return s;
    }();
    const SignalDescription *signal = inputSignal(state.input);
    return signal ? *signal : kNoSignal;
}

// The number follows from the time since the epoch, not from counting ticks, so late or lost ticks
// do not slow the video, and windows on the same signal agree on the frame.
uint64_t Board::frameNumberNow(const SignalDescription &signal) const {
    return frameNumberAt(signal, services_.now() - epoch_);
}

bool Board::paintFrame(DrawableState &state, uint64_t number, RequestChannel *channel) {
    if (!upstream_ || !upstream_->alive() || !state.described) return false;
    // A composed window shows its own input through its mask, and each
    // other input through its own.
    std::vector<DrawableState *> layers;
    if (compositor_) layers = compositor_->layersOf(state);
    bool sent = paintInput(state, number, channel);
    // paintInput stands left of the ||, so a layer is painted even when something has already been
    // sent. Each layer takes its frame number from its own signal, which may run at another rate.
    for (DrawableState *layer : layers)
        sent = paintInput(*layer, frameNumberNow(signalOf(*layer)), channel) || sent;
    return sent;
}

Board::InputFrame Board::frameOf(DrawableState &state, uint64_t number) {
    const SignalDescription *wired = inputSignal(state.input);
    const SignalDescription &signal = signalOf(state);
    Input *in = input(static_cast<uint32_t>(state.input.channel));
    bool sync = in && wired &&
                in->syncs(static_cast<uint32_t>(state.input.standard),
                          static_cast<uint32_t>(state.input.format));
    // Without sync the number stays at 0, so the time no longer chooses the picture.
    if (!sync) number = 0;
    InputFrame f;
    f.width = static_cast<int>(signal.width);
    f.height = static_cast<int>(signal.height);
    if (in) {
        f.pixels = in->pictureAt(number, signal, sync, colour_);
        f.input = in;
        f.generation = in->generation();
        // The channel sits above bit 48 and the generation below, so equal generations of two
        // inputs differ: channel 2 at generation 5 gives 0x0002000000000005. The generation is
        // read after pictureAt, so that it belongs to the pixels just fetched.
        f.id = static_cast<uint64_t>(in->channel()) << 48 | in->generation();
        f.changes.emplace(FrameChanges{
            static_cast<uint64_t>(in->channel()) << 48 | in->previousGeneration(),
            in->changedRows()});
    } else {
        // One black picture serves all drawables without an input. A call for another size
        // rewrites it, which is why stillThere compares both pointer and size.
        black_.assign(static_cast<size_t>(signal.width) * signal.height, 0);
        f.pixels = black_.data();
    }
    state.lastFrameNumber = number;
    return f;
}

// A paint can span several steps, and between them another window's frameOf may replace the
// picture in the shared input. Then the remaining rows would come from a different frame.
bool Board::stillThere(const InputFrame &f) const {
    if (f.input) return f.input->generation() == f.generation;
    return f.pixels == black_.data() && black_.size() == static_cast<size_t>(f.width) * f.height;
}

// The put counter tells whether anything was sent. A frame that needed no put returns false, and
// the callers then count no frame in flight.
bool Board::paintInput(DrawableState &state, uint64_t number, RequestChannel *channel) {
    uint64_t putsBefore = painter_->puts();
    InputFrame f = frameOf(state, number);
    painter_->paint(state, f.pixels, f.width, f.height, f.id, f.changes ? &*f.changes : nullptr,
                    channel);
    return painter_->puts() != putsBefore;
}

// Drawables with the same rate share one timer, even on different signals. A drawable may be in
// one clock at a time, since leaveClock stops at the first that holds it.
void Board::joinClock(DrawableState &state) {
    const SignalDescription &signal = signalOf(state);
    RateKey key{signal.rateNumerator, signal.rateDenominator};
    SignalClock &clock = clocks_[key];
    clock.drawables.insert(state.id);
    state.live = true;
    if (clock.timer) return;
    clock.signal = signal;
    // Ticks fall on the frame boundaries counted from the board's epoch,
    // so the frame number read at a tick is the frame that just began.
    auto period = std::chrono::nanoseconds(1000000000ull * key.second / key.first);
    // At 30000/1001 the period is 33,366,666 ns. When 50 ms have passed since the epoch, the
    // remainder is 16,633,334 ns and the first tick comes after 16,733,332 ns. Exactly on a
    // boundary it waits a full period, never 0.
    auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(services_.now() - epoch_);
    auto first = period - sinceEpoch % period;
    clock.timer = services_.addTimer(first, period, [this, key] { tick(key); });
}

void Board::leaveClock(DrawableState &state) {
    for (auto it = clocks_.begin(); it != clocks_.end(); ++it) {
        if (!it->second.drawables.erase(state.id)) continue;
        // The timer ends with its last drawable. Returning right after the erase matters, as the
        // loop's iterator is no longer valid.
        if (it->second.drawables.empty()) {
            services_.cancelTimer(it->second.timer);
            clocks_.erase(it);
        }
        return;
    }
}

void Board::tick(RateKey key) {
    auto clockIt = clocks_.find(key);
    if (clockIt == clocks_.end()) return;
    // The ids are copied first, so a change to the clock's set during painting cannot disturb the
    // loop.
    paintLive({clockIt->second.drawables.begin(), clockIt->second.drawables.end()});
}

// Serves both the clock ticks and framesLanded. Ids whose record is gone or no longer live are
// skipped, so callers may pass old ones.
void Board::paintLive(const std::vector<uint32_t> &ids) {
    if (!upstream_ || !upstream_->alive()) return;
    std::vector<uint32_t> painted;
    for (uint32_t id : ids) {
        auto it = drawables_.find(id);
        if (it == drawables_.end() || !it->second->live) continue;
        DrawableState &state = *it->second;
        const bool composed = compositor_ && compositor_->composes(id);
        if (state.framesInFlight >= (composed ? 1 : kMostFramesInFlight)) {
            // The server has not got through the last frames yet (it is
            // busy, stopped or grabbed).  Nothing more is queued: the
            // window gets the frame that is due when the server is
            // through, and a frame whose time passes meanwhile is dropped.
            if (state.paintWhenLanded) ++state.framesDropped;
            // The first missed frame only sets the flag, and later ones count as dropped, because
            // framesLanded paints one frame for them all: three ticks on a busy window give two
            // drops and one paint.
            state.paintWhenLanded = true;
            continue;
        }
        if (!composed) {
            queuePaint(id);
            continue;
        }
        // A composed window paints its layers with it, at once.
        if (paintFrame(state, frameNumberNow(signalOf(state)), nullptr)) {
            ++state.framesInFlight;
            ++state.framesSent;
            painted.push_back(id);
        }
    }
    if (!painted.empty()) {
        // One answer tells that the server has read every frame just sent.
        upstream_->fence([this, painted](bool reached) {
            if (reached) framesLanded(painted);
        });
    }
    // With a timer already set, the step it brings takes the new entries along.
    if (!paintQueue_.empty() && !paintTimer_) paintSome();
}

void Board::queuePaint(uint32_t id) {
    if (queued_.count(id)) {
        // Its last frame was not painted before this one fell due.
        if (DrawableState *state = stateOf(id)) ++state->framesDropped;
        return;
    }
    queued_.insert(id);
    paintQueue_.push_back(id);
}

// Makes the drawable the one paint under way and keeps its frame in painting_, since later steps
// still read those pixels. putsBefore is taken before the painter starts, so that paintSome can
// notice the first put. After false, painting_ is empty again.
bool Board::beginQueued(DrawableState &state) {
    const uint64_t putsBefore = painter_->puts();
    painting_.emplace(Painting{state.id, frameOf(state, frameNumberNow(signalOf(state))), putsBefore});
    const InputFrame &f = painting_->frame;
    if (painter_->begin(state, f.pixels, f.width, f.height, f.id,
                        f.changes ? &*f.changes : nullptr))
        return true;
    painting_.reset();
    return false;
}

// Works through the queue in short steps, resuming in painting_ what the last call left
// unfinished. Each round first checks that the current paint is still valid, then starts the next
// queued one if needed, then paints until the deadline, the limit on held pixels or an empty queue
// stops it.
void Board::paintSome() {
    // Long enough for a band of lines or more; short enough that a client
    // whose request comes meanwhile hardly notices.
    constexpr auto kStep = std::chrono::microseconds(100);
    const auto deadline = std::chrono::steady_clock::now() + kStep;
    std::vector<uint32_t> painted;
    // A paint whose first puts went is a frame in flight until the answer
    // after its last ones (or after the last that went, when it is dropped
    // or begun again): graphics over the window wait for it.
    auto settle = [&] {
        if (painting_ && painting_->inFlight) painted.push_back(painting_->id);
        painting_.reset();
    };
    while (upstream_ && upstream_->alive()) {
        if (painting_ && painter_->painting() != painting_->id) settle();  // dropped
        DrawableState *state = painting_ ? stateOf(painting_->id) : nullptr;
        // A window composed meanwhile is painted with its layers, through
        // their clips: the rest of this paint would cover its graphics.
        const auto composed = [this](const DrawableState &s) {
            return compositor_ && compositor_->composes(s.id);
        };
        if (state && composed(*state)) {
            painter_->release(state->id);
            state = nullptr;
        }
        if (state && !stillThere(painting_->frame)) {
            // The paint starts over with the input's newer picture. If puts of the old one have
            // gone, the id enters `painted` now and perhaps once more later; each entry matches
            // one increment of framesInFlight.
            settle();
            if (!beginQueued(*state)) state = nullptr;
        }
        if (!state) {
            settle();
            if (paintQueue_.empty()) break;
            uint32_t id = paintQueue_.front();
            paintQueue_.pop_front();
            // Taken out of queued_ before painting, so that a frame falling due meanwhile can
            // queue the window again.
            queued_.erase(id);
            state = stateOf(id);
            // The window may have stopped, gone or become composed since it was queued; its turn
            // is then skipped.
            if (!state || !state->live || !state->described || composed(*state) ||
                !beginQueued(*state))
                continue;
        }
        // Leaves painting_ as it is, so the paint goes on where it stopped once the held puts are
        // released.
        if (upstream_->heldPixels() >= kMostHeldPixels) break;
        const bool done = painter_->step(deadline);
        // Counts the frame at its first put and only once, however many steps it takes.
        if (!painting_->inFlight && painter_->puts() != painting_->putsBefore) {
            painting_->inFlight = true;
            ++state->framesInFlight;
        }
        if (!done) break;
        if (painting_->inFlight) ++state->framesSent;
        settle();
        // Tested after a step, so each call gets some work done even when the deadline is already
        // close.
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    if (!painted.empty())
        upstream_->fence([this, painted](bool reached) {
            if (reached) framesLanded(painted);
        });
    schedulePaint();
}

void Board::schedulePaint() {
    if (paintTimer_ || (paintQueue_.empty() && !painting_)) return;
    // Enough puts wait for the server's next batch: onPutsReleased comes.
    if (upstream_ && upstream_->heldPixels() >= kMostHeldPixels) return;
    // The next step comes after whatever the loop has waiting.
    paintTimer_ = services_.addTimer(std::chrono::nanoseconds(0), std::chrono::nanoseconds(0),
                                     [this] {
                                         // Cleared before paintSome runs; otherwise the
                                         // schedulePaint at its end would take the spent timer for
                                         // a pending one and painting would stall.
                                         paintTimer_ = 0;
                                         paintSome();
                                     });
}

// Runs when the server has read the frames of these ids. An id listed twice is lowered twice, once
// for each frame.
void Board::framesLanded(const std::vector<uint32_t> &ids) {
    std::vector<uint32_t> late;
    for (uint32_t id : ids) {
        auto it = drawables_.find(id);
        if (it == drawables_.end()) continue;
        DrawableState &state = *it->second;
        // Kept at 0 or above: the record may have been erased and made anew under the same id, and
        // then an answer for the old one finds nothing to take back.
        state.framesInFlight = std::max(0, state.framesInFlight - 1);
        if (compositor_ && state.framesInFlight == 0) compositor_->landed(id);
        if (std::exchange(state.paintWhenLanded, false)) late.push_back(id);
    }
    // Done after the loop, so that all counts are lowered before paintLive compares them with the
    // limit.
    if (!late.empty()) paintLive(late);
}

Task<void> Board::startVideo(uint32_t client, uint32_t id, VideoMode mode, Rect source, Rect dest) {
    DrawableState &state = drawable(client, id);
    // Ends any earlier video first, while the state still holds its values, so the drawable is not
    // left in the clock of its former signal.
    stopPainter(state);
    state.client = client;  // the video belongs to the client that started it
    state.mode = mode;
    state.input = inputSelection(client);
    state.source = source;
    state.destination = capped(dest);
    state.paintable = true;
    state.paintedLayout.clear();  // the client may have cleared the window
    if (compositor_) compositor_->videoStarted(state);
    bool known = co_await describeInto(client, id);
    if (!known) co_return;
    // `state` must not be used from here on: the record may have been erased during the wait, so
    // it is found again by id.
    auto it = drawables_.find(id);
    if (it == drawables_.end() || !upstream_->alive()) co_return;
    DrawableState &described = *it->second;
    // The first frame is the request's own work: it goes on the client's
    // channel and is waited for, so that a still is there for the client's
    // next request.  Live frames follow at the signal's clock.
    RequestChannel &channel = channelFor(client);
    uint64_t number = frameNumberNow(signalOf(described));
    bool sent = paintFrame(described, number, &channel);
    // Joins the clock even when the first frame sent nothing; otherwise a live video would never
    // get a second one.
    if (isLive(mode)) joinClock(described);
    if (!sent) co_return;
    if (isLive(mode)) {
        ++described.framesInFlight;
        ++described.framesSent;
    }
    bool reached = co_await upstream_->fence(channel);
    if (reached && isLive(mode)) framesLanded({id});
}

// Ends the video, and the output if it shows this drawable, but keeps the record, so parameter
// strings and other users remain.
void Board::stopVideo(uint32_t id) {
    if (output_->running() && output_->drawable() == id) output_->stop();
    auto it = drawables_.find(id);
    if (it == drawables_.end()) return;
    stopPainter(*it->second);
    it->second->mode = VideoMode::Off;
}

// Must cap the rectangles as scaleCopy does, or the estimate would not fit the copy. From 640x480
// to 320x240 it gives 4 * 384,000 + 4,194,304 = 5,730,304 bytes.
uint64_t Board::scaleCopyBytes(Rect from, Rect to) {
    from = capped(from);
    to = capped(to);
    if (from.empty() || to.empty()) return 0;
    auto area = [](Rect r) { return uint64_t(std::max(r.w, 0)) * uint64_t(std::max(r.h, 0)); };
    // The pixels read and those scaled, and the band of the server's
    // answer being read.
    return 4 * (area(from) + area(to)) + (uint64_t(4) << 20);
}

Task<bool> Board::scaleCopy(uint32_t client, uint32_t source, Rect from, uint32_t destination,
                            Rect to) {
    from = capped(from);
    to = capped(to);
    // An empty copy counts as done, not as failed, and asks nothing of the server.
    if (from.empty() || to.empty()) co_return true;
    // Read into a buffer of the pool: through its segment when the server
    // shares memory, so that no picture crosses the socket, and nothing is
    // allocated, zeroed or freed on the reactor.
    std::optional<DrawableInfo> sourceInfo = co_await drawableInfo(client, source);
    if (!sourceInfo || !sourceInfo->trueColor() ||
        (sourceInfo->depth != 24 && sourceInfo->depth != 32))
        co_return false;
    std::unique_ptr<ImageBuffer> read =
        co_await readBuffer(client, source, *sourceInfo, from.x, from.y, from.w, from.h);
    if (!read) co_return false;
    // The destination is looked up after the read, since connection and drawable may have changed
    // during the wait.
    std::optional<DrawableInfo> found = co_await drawableInfo(client, destination);
    if (!found || !upstream_ || !upstream_->alive() || !buffers_) co_return false;
    const DrawableInfo info = *found;
    if (!info.trueColor() || (info.depth != 24 && info.depth != 32)) co_return false;
    std::unique_ptr<ImageBuffer> buffer = buffers_->take(to.w, to.h, info.depth);
    if (!buffer) co_return false;
    // Scaled and packed for the put in one job: large copies are heavy,
    // and none of it is left for the loop.
    ImageBuffer *out = buffer.get();
    const uint32_t *pixels = read->pixels();
    // Refers to locals of this coroutine, which stay alive while it waits for the worker. The job
    // may run beside the event loop, so it uses only the two buffers and the copied info, and no
    // state of the board.
    auto scale = [&] {
        Scaler scaler;
        scaler.scale(pixels, from.w, from.h, read->stride(), out->pixels(), to.w, to.h,
                     out->stride());
        for (int row = 0; row < to.h; ++row)
            packPixels(out->pixels() + static_cast<size_t>(row) * out->stride(),
                       static_cast<size_t>(to.w), info);
    };
    bool ran = true;
    if (worker_)
        ran = co_await worker_->run(scale);
    else
        scale();
    if (buffers_) buffers_->give(std::move(read));
    if (!ran) {
        buffers_->give(std::move(buffer));
        co_return false;
    }
    bool painted = co_await putPacked(client, destination, info, std::move(buffer),
                                      Rect{0, 0, to.w, to.h}, to.x, to.y);
    co_return painted;
}

bool Board::saveColour(int selector, std::string *error) {
    return nvram_->store(selector, colour_, error);
}

// Copies these four values one by one, so that anything else in colour_ keeps its present value.
void Board::recallColour(int selector) {
    const ColourValues &stored = nvram_->set(selector);
    colour_.saturation = stored.saturation;
    colour_.contrast = stored.contrast;
    colour_.hue = stored.hue;
    colour_.brightness = stored.brightness;
}

// Stores the text for the drawable and as the board's latest, then acts on it if its first word is
// exactly "input_config". The words change the input the client has selected, and so the picture
// of every window that shows it.
void Board::setParameterString(uint32_t client, uint32_t id, const std::string &text) {
    DrawableState &state = drawable(client, id);
    state.parameterString = text;
    state.hasParameterString = true;
    state.parameterStringClient = client;
    lastParameterString_ = text;
    hasLastParameterString_ = true;
    std::istringstream words(text);
    std::string key;
    if (!(words >> key) || key != "input_config") return;
    Input *in = input(static_cast<uint32_t>(inputSelection(client).channel));
    if (!in) return;
    std::string word;
    while (words >> word) {
        std::string w = upper(word);
        if (w == "BW") in->flags.monochrome = true;
        else if (w == "COLOR") in->flags.monochrome = false;
        else if (w == "INVERTED") in->flags.inverted = true;
        else if (w == "NONINVERTED") in->flags.inverted = false;
        // Each word overwrites the one before, so the last one stays, in its original case:
        // "input_config bw inverted" sets both flags and leaves "inverted".
        in->configWord = word;
    }
}

// A drawable without a string of its own answers with the last one set on any drawable, or an
// empty one if none was set.
std::string Board::parameterString(uint32_t id) const {
    const DrawableState *state = findDrawable(id);
    if (state && state->hasParameterString) return state->parameterString;
    return lastParameterString_;
}

void Board::selectOutput(uint32_t client, const ChannelSelection &selection) {
    ChannelSelection s = selection;
    s.made = true;
    clients_[client].output = s;
    lastOutputClient_ = client;
    const ChannelDescription *c = description_.channel(static_cast<uint32_t>(s.channel));
    const SignalDescription *signal = nullptr;
    if (c && c->output) {
        signal = c->signal(static_cast<uint32_t>(s.standard));
        // An unknown standard falls back to the channel's first signal. For a channel that is no
        // output the signal stays null.
        if (!signal && !c->signals.empty()) signal = &c->signals[0];
    }
    output_->select(s, signal);
}

void Board::scaleOutput(uint32_t client, uint32_t drawable, Rect screen, Rect frame) {
    // The output needs a selection before it starts. If none was made, the first output channel
    // with its first signal and format is selected in this client's name.
    if (!output_->selection().made) {
        ChannelSelection s;
        s.channel = kChannelOutput1;
        if (const ChannelDescription *c = description_.channel(kChannelOutput1)) {
            if (!c->signals.empty()) s.standard = static_cast<int>(c->signals[0].standard);
            if (!c->formats.empty()) s.format = static_cast<int>(c->formats[0]);
        }
        selectOutput(client, s);
    }
    output_->start(drawable, client, capped(screen), capped(frame));
}

void Board::clientGone(uint32_t client) {
    for (auto it = drawables_.begin(); it != drawables_.end();) {
        // The next position is taken before the record may be erased, since erasing from a map
        // invalidates only the erased iterator.
        auto next = std::next(it);
        if (releaseRecord(*it->second, client)) eraseRecord(it);
        it = next;
    }
    // Comes after the loop, because releasing the records still reports to the ledger for this
    // client.
    ledger_.forget(client);
    std::erase_if(knownGCs_, [client](const auto &known) { return known.second == client; });
    if (output_->client() == client) output_->stop();
    if (compositor_) compositor_->clientGone(client);
    clients_.erase(client);
}

}  // namespace zelboard

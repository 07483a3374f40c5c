// The emulated board as a whole: its description, inputs and their
// sources, colour values and NVRAM, per-client selections, per-drawable
// state with the live painters, and the video output.  It knows nothing of
// requests: the handlers call it with decoded values.
#pragma once

#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/Extension.h"
#include "core/Task.h"
#include "model/BoardDescription.h"
#include "model/ColourValues.h"
#include "model/DrawableState.h"
#include "model/Inputs.h"
#include "model/Nvram.h"
#include "model/Painter.h"
#include "model/RecordLedger.h"
#include "model/VideoOutput.h"
#include "model/WorkBudget.h"
#include "model/Worker.h"
#include "xconn/BufferPool.h"
#include "xconn/Upstream.h"

namespace zelboard {

class Compositor;

struct BoardSettings {
    std::string inputPatterns[2];  // --input0, --input1; empty keeps the description's
    std::optional<bool> inputLoops[2];  // --input0-loop, --input1-loop
    std::string nvramPath;         // empty: Nvram::defaultPath()
    bool allowShm = true;
    std::string outputFile;        // --output FILE.y4m
    bool outputWindow = false;     // --output-window
    std::string display;           // the display the proxy serves, for status
    uint64_t workBudget = uint64_t(512) << 20;  // --work-budget: bytes of heavy work at once
};

// Changes to an input while the board runs, made together; what is not
// set stays as it is.
struct InputChange {
    std::optional<bool> cable;          // plugged in
    std::optional<std::string> source;  // what --input0 takes
    std::optional<uint32_t> standard, format;
    std::optional<bool> loop;
};

// The signal the board reports for a client's selected input.
struct SignalReport {
    uint32_t channel = 0, type = 0, standard = 0, width = 0, height = 0, blank = 0, r = 0;
    uint32_t instance = 0, syncOk = 0;
};

class Board {
public:
    // Null and *error when a source or the upstream cannot be opened.
    static std::unique_ptr<Board> create(Services &services, BoardDescription description,
                                         BoardSettings settings, std::string *error);
    // A board without an upstream server or control socket: requests are
    // decoded and the model updated, nothing is painted (fuzzing, tests).
    static std::unique_ptr<Board> createDetached(Services &services, BoardDescription description,
                                                 const std::string &nvramPath);
    ~Board();

    Services &services() { return services_; }
    // Ends the upstream connection and the worker: work still waiting on
    // them ends.  Called before the board's users go.
    void closeUpstream() {
        if (budget_) budget_->stop();
        if (worker_) worker_->stop();
        if (upstream_) upstream_->shutdown();
    }
    // Where CPU-heavy work runs; null on a detached board (it runs at once).
    Worker *worker() { return worker_.get(); }
    // The bytes heavy requests may hold at once; null on a detached board.
    WorkBudget *workBudget() { return budget_.get(); }
    Upstream *upstream() { return upstream_.get(); }
    const Painter *painter() const { return painter_.get(); }
    const BoardDescription &description() const { return description_; }

    // Drawables and GCs already proven to exist.  Windows stay known until
    // they are destroyed; pixmaps are proven on every request; a GC until
    // it is freed, created again, or the client that proved it goes.
    bool drawableKnown(uint32_t drawable) const { return knownWindows_.count(drawable) != 0; }
    bool gcKnown(uint32_t gc) const { return knownGCs_.count(gc) != 0; }
    // Asks the server; 0, BadDrawable or BadGC.  `gc` 0 checks the
    // drawable alone.
    Task<uint8_t> proveTarget(uint32_t client, uint32_t drawable, uint32_t gc);

    // Where the upstream work of a client's request goes: the board's own
    // connection, or the client's own stream while it holds a server grab.
    RequestChannel &channelFor(uint32_t client);

    // Layout of a drawable (cached for windows); nothing when it is gone.
    Task<std::optional<DrawableInfo>> drawableInfo(uint32_t client, uint32_t drawable);
    // The cached layout, without asking the server; nothing when there is
    // none.
    std::optional<DrawableInfo> knownInfo(uint32_t drawable) const;
    // Paints 0x00RRGGBB pixels at (x, y) of the drawable; true once the
    // server has them.  False when the drawable is gone or its layout is
    // not 24/32-bit TrueColor.  `rgb` must live until the task ends.
    Task<bool> putPixels(uint32_t client, uint32_t drawable, int x, int y, int w, int h,
                         const uint32_t *rgb, int stride);
    Task<bool> readPixels(uint32_t client, uint32_t drawable, int x, int y, int w, int h,
                          std::vector<uint32_t> &rgb);
    // Buffers for pictures put into or read from drawables, kept for
    // reuse; null on a detached board.
    std::shared_ptr<BufferPool> bufferPool() { return buffers_; }
    // Puts the part `from` of a buffer of 0x00RRGGBB pixels at (x, y) of a
    // drawable of that layout; true once the server has them, and the
    // buffer goes back to the pool then.
    Task<bool> putBuffer(uint32_t client, uint32_t drawable, const DrawableInfo &info,
                         std::unique_ptr<ImageBuffer> buffer, Rect from, int x, int y);
    // The same, but true as soon as the put is in order with the client's
    // later requests: a buffer whose segment the server has attached goes
    // through the client's own stream, where they follow it, without
    // waiting for the server (the buffer back to the pool once the server
    // has read it), and should the server refuse the put, `onRefused` is
    // called from that answer, at the put's place in the client's stream.
    // Otherwise it is putBuffer().
    Task<bool> putBufferInOrder(uint32_t client, uint32_t drawable, const DrawableInfo &info,
                                std::unique_ptr<ImageBuffer> buffer, Rect from, int x, int y,
                                std::function<void()> onRefused);
    // (x, y, w, h) of a drawable of that layout as 0x00RRGGBB pixels, in a
    // w x h buffer of the pool (read through its segment when it has one);
    // null on error.  With `padUnused` the top byte is whatever the server
    // left there, for a caller that never looks at it.
    Task<std::unique_ptr<ImageBuffer>> readBuffer(uint32_t client, uint32_t drawable,
                                                  const DrawableInfo &info, int x, int y, int w,
                                                  int h, bool padUnused = false);

    // State kept for a drawable, created on first use (for `client`).  A
    // client holds at most RecordLedger::kMostPerClient records: naming
    // one more gives up its oldest one that does not paint.
    DrawableState &drawable(uint32_t client, uint32_t id);
    size_t recordsOf(uint32_t client) const { return ledger_.count(client); }
    // A client freed a pixmap (window false) or destroyed a window: what
    // the board keeps for the drawable goes, unless the board knows it to
    // be of the other kind (the server refuses that).
    void drawableGone(uint32_t id, bool window);
    // A GC freed, or an identifier about to be made a GC again: it is
    // proven again before it is used.
    void gcGone(uint32_t gc) { knownGCs_.erase(gc); }
    const DrawableState *findDrawable(uint32_t id) const;
    DrawableState *stateOf(uint32_t id);  // null when it has none

    // Graphics and video composed in windows; null on a detached board.
    Compositor *compositor() { return compositor_.get(); }
    // What a GC draws (its tag) and the input it last selected.
    void noteGcTag(uint32_t client, uint32_t gc, int32_t tag);
    void noteGcInput(uint32_t client, uint32_t gc, const ChannelSelection &selection);
    // The painter's cached pictures for `key` go.
    void forgetPainted(uint32_t key);

    // Inputs.
    void selectInput(uint32_t client, const ChannelSelection &selection);
    void selectInputChannel(uint32_t client, int channel);
    ChannelSelection inputSelection(uint32_t client) const;
    SignalReport signalReport(uint32_t client) const;
    Input *input(uint32_t channel);
    const Input *input(uint32_t channel) const;
    // Makes `change` to the input of `channel`, all of it or nothing, and
    // calls `done` with "" or why nothing changed.  A source to open (a
    // new one, or a file played again for a new signal or loop setting)
    // is opened off the event loop and put in place when it is ready;
    // the rest takes effect at once.
    void changeInput(uint32_t channel, InputChange change,
                     std::function<void(std::string error)> done);

    // Video in a drawable.  Live modes repaint at every tick of the
    // signal's clock until stopped or replaced or the window goes; stills
    // paint one frame and end once the server has it.
    Task<void> startVideo(uint32_t client, uint32_t drawable, VideoMode mode, Rect source,
                          Rect dest);
    void stopVideo(uint32_t drawable);
    // A scaled copy between drawables (read, filter, paint).
    Task<bool> scaleCopy(uint32_t client, uint32_t source, Rect from, uint32_t destination, Rect to);
    // What such a copy's buffers take at most.
    static uint64_t scaleCopyBytes(Rect from, Rect to);
    // The frame of a signal that is due now.
    uint64_t frameNumberNow(const SignalDescription &signal) const;

    // Colour values.
    const ColourValues &colour() const { return colour_; }
    void loadColour(const ColourValues &values) { colour_ = values; }
    bool saveColour(int selector, std::string *error);
    void recallColour(int selector);
    const Nvram &nvram() const { return *nvram_; }

    // "input_config WORD" and the rest of the parameter strings.
    void setParameterString(uint32_t client, uint32_t drawable, const std::string &text);
    std::string parameterString(uint32_t drawable) const;

    // Output.
    void selectOutput(uint32_t client, const ChannelSelection &selection);
    void scaleOutput(uint32_t client, uint32_t drawable, Rect screen, Rect frame);
    void stopOutput() { output_->stop(); }
    VideoOutput &output() { return *output_; }

    void clientGone(uint32_t client);
    nlohmann::json status() const;

    // How many drawables have state, and how many paint live.
    size_t drawableCount() const { return drawables_.size(); }
    size_t liveCount() const;

private:
    Board(Services &services, BoardDescription description, BoardSettings settings);
    bool wireInputs(std::string *error);
    SourceContext sourceContext(uint32_t channel, const SourceDescription &wired);
    void applyInputChange(Input &in, const SourceDescription &wiring, bool newSource,
                          std::unique_ptr<Source> source, const InputChange &change);
    void windowGone(uint32_t window);
    // The record goes, with what paints from it; each client holding it
    // gives it up.
    void eraseRecord(std::map<uint32_t, std::unique_ptr<DrawableState>>::iterator it);
    // `client` gives up the record: what it sent about the drawable and
    // its video there go.  True when no client holds it any more.
    bool releaseRecord(DrawableState &state, uint32_t client);
    // Gives up the client's oldest records beyond its share, not `keep`.
    void trimRecords(uint32_t client, uint32_t keep);
    void stopPainter(DrawableState &state);
    const SignalDescription *inputSignal(const ChannelSelection &selection) const;
    ChannelSelection defaultInputSelection() const;
    Task<bool> describeInto(uint32_t client, uint32_t drawable);
    void rememberWindow(uint32_t drawable);
    // The part `from` of the buffer that lies inside it, its pixels packed
    // for the drawable's layout; empty when nothing can be put.
    Rect packForPut(ImageBuffer *buffer, const DrawableInfo &info, Rect from);
    // `part` of a packed buffer at (x, y): on the client's channel, true
    // once the server has it.
    Task<bool> putPacked(uint32_t client, uint32_t drawable, const DrawableInfo &info,
                         std::unique_ptr<ImageBuffer> buffer, Rect part, int x, int y);
    // The same through `stream`, waited for by nobody; false, the buffer
    // left, when the stream did not take it.
    bool putInStream(RequestChannel &stream, uint32_t drawable, const DrawableInfo &info,
                     std::unique_ptr<ImageBuffer> &buffer, Rect part, int x, int y,
                     std::function<void()> onRefused);
    // Paints the frame due for the drawable's signal; true when puts went
    // out.
    bool paintFrame(DrawableState &state, uint64_t number, RequestChannel *channel);
    // Paints the frame of `state`'s own input; true when puts went out.
    bool paintInput(DrawableState &state, uint64_t number, RequestChannel *channel);
    // The frame of `state`'s input at `number` (black without sync or
    // input) and what changed in it, as the painter takes them.
    struct InputFrame {
        const Input *input = nullptr;  // null: the black picture
        uint64_t generation = 0;       // the input's, when made
        const uint32_t *pixels = nullptr;
        int width = 0, height = 0;
        uint64_t id = 0;
        std::optional<FrameChanges> changes;
    };
    InputFrame frameOf(DrawableState &state, uint64_t number);
    // The frame's pixels are still those it was made with.
    bool stillThere(const InputFrame &frame) const;
    const SignalDescription &signalOf(const DrawableState &state) const;

    // One clock per frame rate: every live window of that rate is painted
    // from the same frame at the same tick, so none misses a frame.
    struct SignalClock {
        Services::TimerId timer = 0;
        SignalDescription signal;
        std::set<uint32_t> drawables;
    };
    using RateKey = std::pair<uint32_t, uint32_t>;  // numerator, denominator
    void joinClock(DrawableState &state);
    void leaveClock(DrawableState &state);
    void tick(RateKey key);
    // Paints the frame due now in each live window that has none in
    // flight; the others get theirs when their last one has landed.
    void paintLive(const std::vector<uint32_t> &ids);
    void framesLanded(const std::vector<uint32_t> &ids);
    // Live windows are painted one after another from a queue, in steps
    // of bounded length between which the loop serves everyone else: the
    // frames of a tick are spread over the frame period instead of one
    // burst.  A window waiting in the queue when its next frame falls due
    // has lost the frame before.
    void queuePaint(uint32_t id);
    void paintSome();
    void schedulePaint();
    // The window painted now and the frame it is painted from.
    bool beginQueued(DrawableState &state);

    Services &services_;
    BoardDescription description_;
    BoardSettings settings_;
    std::unique_ptr<Upstream> upstream_;
    std::unique_ptr<Worker> worker_;
    std::unique_ptr<WorkBudget> budget_;
    std::shared_ptr<BufferPool> buffers_;
    std::unique_ptr<Painter> painter_;
    std::unique_ptr<Compositor> compositor_;
    std::vector<std::unique_ptr<Input>> inputs_;
    std::unique_ptr<Nvram> nvram_;
    std::unique_ptr<VideoOutput> output_;
    ColourValues colour_;
    std::map<uint32_t, std::unique_ptr<DrawableState>> drawables_;
    std::set<uint32_t> knownWindows_;
    std::map<uint32_t, uint32_t> knownGCs_;  // GC -> the client that proved it
    RecordLedger ledger_;
    struct ClientState {
        ChannelSelection input, output;
    };
    std::map<uint32_t, ClientState> clients_;
    std::map<RateKey, SignalClock> clocks_;
    std::deque<uint32_t> paintQueue_;
    std::set<uint32_t> queued_;
    struct Painting {
        uint32_t id = 0;
        InputFrame frame;
        uint64_t putsBefore = 0;
        bool inFlight = false;  // its first puts went (counted in framesInFlight)
    };
    std::optional<Painting> painting_;
    Services::TimerId paintTimer_ = 0;  // the next step, when one is due
    Services::Clock::time_point epoch_;  // when the signals' clocks started
    std::vector<uint32_t> black_;  // the picture of an input that does not exist
    std::string lastParameterString_;
    bool hasLastParameterString_ = false;
    uint32_t lastOutputClient_ = 0;
};

}  // namespace zelboard

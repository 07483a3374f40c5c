#include "model/Board.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <sstream>

namespace zelboard {
namespace {

// A destination larger than this is painted only up to it.
constexpr int kMaxSide = 4096;

Rect capped(Rect r) {
    r.w = std::min(r.w, kMaxSide);
    r.h = std::min(r.h, kMaxSide);
    return r;
}

std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::unique_ptr<Board> Board::create(Services &services, BoardDescription description,
                                     BoardSettings settings, std::string *error) {
    std::unique_ptr<Board> board(new Board(services, std::move(description), std::move(settings)));
    BoardSettings &s = board->settings_;
    for (int i = 0; i < 2; ++i)
        if (!s.inputPatterns[i].empty()) {
            uint32_t channel = static_cast<uint32_t>(i + 1);
            SourceSpec *wiring = board->description_.source(channel);
            if (wiring) {
                wiring->pattern = s.inputPatterns[i];
            } else {
                // An input without a source in the description gets one
                // delivering the channel's first signal and format.
                const ChannelSpec *c = board->description_.channel(channel);
                SourceSpec added{channel, c && !c->signals.empty() ? c->signals[0].standard : 2u,
                                 c && !c->formats.empty() ? c->formats[0] : 2u, s.inputPatterns[i]};
                board->description_.sources.push_back(added);
            }
        }
    if (!board->wireInputs(error)) return nullptr;
    std::string warning;
    board->nvram_ = std::make_unique<Nvram>(
        s.nvramPath.empty() ? Nvram::defaultPath() : s.nvramPath, &warning);
    if (!warning.empty()) std::fprintf(stderr, "zelboard: %s\n", warning.c_str());

    board->upstream_ = Upstream::open(services.upstreamDisplay(), s.allowShm, error);
    if (!board->upstream_) return nullptr;
    Board *self = board.get();
    board->upstream_->onDestroyed = [self](uint32_t window) { self->windowGone(window); };
    board->upstream_->onDrawableError = [self](uint32_t drawable) {
        auto it = self->drawables_.find(drawable);
        if (it != self->drawables_.end()) self->stopPainter(*it->second);
    };
    services.watchFd(board->upstream_->fd(), [self] {
        if (!self->upstream_->alive()) {
            self->services_.unwatchFd(self->upstream_->fd());
            for (auto &[id, state] : self->drawables_) self->stopPainter(*state);
            self->output_->stop();
            return;
        }
        self->upstream_->processEvents();
    });
    board->painter_ = std::make_unique<Painter>(*board->upstream_);
    board->output_ = std::make_unique<VideoOutput>(services, board->upstream_.get());
    if (!s.outputFile.empty()) {
        auto sink = makeY4mSink(s.outputFile, error);
        if (!sink) return nullptr;
        board->output_->addSink(std::move(sink));
    }
    if (s.outputWindow) board->output_->addSink(makeWindowSink(*board->upstream_));
    return board;
}

std::unique_ptr<Board> Board::createDetached(Services &services, BoardDescription description,
                                             const std::string &nvramPath) {
    std::unique_ptr<Board> board(new Board(services, std::move(description), {}));
    board->wireInputs(nullptr);
    board->nvram_ = std::make_unique<Nvram>(nvramPath);
    board->output_ = std::make_unique<VideoOutput>(services, nullptr);
    return board;
}

bool Board::wireInputs(std::string *error) {
    for (const ChannelSpec &c : description_.channels) {
        if (c.output) continue;
        const SourceSpec *wiring = description_.source(c.channel);
        SourceSpec spec = wiring ? *wiring : SourceSpec{c.channel, 0, 0, "none"};
        std::string why;
        std::unique_ptr<Source> source = makeSource(spec.pattern, &why);
        if (!source && !why.empty()) {
            if (error) *error = why;
            return false;
        }
        inputs_.push_back(std::make_unique<Input>(c.channel, spec, std::move(source)));
    }
    return true;
}

Board::Board(Services &services, BoardDescription description, BoardSettings settings)
    : services_(services), description_(std::move(description)), settings_(std::move(settings)) {}

Board::~Board() {
    for (auto &[id, state] : drawables_) stopPainter(*state);
    drawables_.clear();
    output_.reset();
    if (upstream_) services_.unwatchFd(upstream_->fd());
}

uint8_t Board::proveTarget(uint32_t client, uint32_t drawable, uint32_t gc) {
    if (!upstream_ || !upstream_->alive()) return 0;
    uint8_t code = upstream_->checkDrawableAndGC(drawable, gc, gc != 0);
    if (code == 0 && gc) knownGCs_.insert(gc);
    // X's BadDrawable (the model keeps X's headers out of its interface).
    constexpr uint8_t kBadDrawable = 9;
    if (code == kBadDrawable || knownWindows_.count(drawable)) return code;
    DrawableInfo info;
    if (upstream_->describe(drawable, &info) && info.isWindow) {
        knownWindows_.insert(drawable);
        upstream_->watchDestroy(drawable);
        DrawableState &state = this->drawable(client, drawable);
        state.info = info;
        state.described = true;
    }
    settle();
    return code;
}

bool Board::describeInto(DrawableState &state) {
    if (state.described) return true;
    if (!upstream_ || !upstream_->describe(state.id, &state.info)) return false;
    state.described = true;
    if (state.info.isWindow && !knownWindows_.count(state.id)) {
        knownWindows_.insert(state.id);
        upstream_->watchDestroy(state.id);
    }
    return true;
}

const DrawableInfo *Board::drawableInfo(uint32_t id) {
    auto it = drawables_.find(id);
    if (it != drawables_.end() && describeInto(*it->second)) return &it->second->info;
    static thread_local DrawableInfo scratch;
    if (!upstream_ || !upstream_->describe(id, &scratch)) return nullptr;
    return &scratch;
}

bool Board::putPixels(uint32_t drawable, int x, int y, int w, int h, const uint32_t *rgb,
                      int stride) {
    const DrawableInfo *found = drawableInfo(drawable);
    if (!found || w <= 0 || h <= 0) return false;
    DrawableInfo info = *found;
    if (!info.trueColor() || (info.depth != 24 && info.depth != 32)) return false;
    auto buffer = upstream_->createBuffer(w, h, info.depth);
    if (!buffer) return false;
    for (int row = 0; row < h; ++row) {
        uint32_t *line = buffer->pixels() + static_cast<size_t>(row) * buffer->stride();
        std::memcpy(line, rgb + static_cast<size_t>(row) * stride, w * sizeof(uint32_t));
        packPixels(line, w, info);
    }
    upstream_->putImage(drawable, info, *buffer, x, y, w, h);
    upstream_->sync();
    settle();
    return true;
}

bool Board::readPixels(uint32_t drawable, int x, int y, int w, int h, std::vector<uint32_t> &rgb) {
    bool ok = upstream_ && upstream_->getImage(drawable, x, y, w, h, rgb);
    settle();
    return ok;
}

DrawableState &Board::drawable(uint32_t client, uint32_t id) {
    auto &slot = drawables_[id];
    if (!slot) {
        slot = std::make_unique<DrawableState>();
        slot->id = id;
        slot->client = client;
    }
    return *slot;
}

const DrawableState *Board::findDrawable(uint32_t id) const {
    auto it = drawables_.find(id);
    return it == drawables_.end() ? nullptr : it->second.get();
}

void Board::settle() {
    if (upstream_) upstream_->processEvents();
}

void Board::windowGone(uint32_t window) {
    knownWindows_.erase(window);
    auto it = drawables_.find(window);
    if (it == drawables_.end()) return;
    stopPainter(*it->second);
    if (output_->drawable() == window) output_->stop();
    drawables_.erase(it);
}

void Board::stopPainter(DrawableState &state) {
    if (state.timer) services_.cancelTimer(state.timer);
    state.timer = 0;
}

size_t Board::liveCount() const {
    size_t n = 0;
    for (auto &[id, state] : drawables_) n += state->timer != 0;
    return n;
}

Input *Board::input(uint32_t channel) {
    for (auto &in : inputs_)
        if (in->channel() == channel) return in.get();
    return nullptr;
}

ChannelSelection Board::defaultInputSelection() const {
    ChannelSelection s;
    s.channel = kChannelInput0;
    if (const SourceSpec *wiring = description_.source(kChannelInput0)) {
        s.standard = static_cast<int>(wiring->standard);
        s.format = static_cast<int>(wiring->format);
    } else if (const ChannelSpec *c = description_.channel(kChannelInput0)) {
        if (!c->signals.empty()) s.standard = static_cast<int>(c->signals[0].standard);
        if (!c->formats.empty()) s.format = static_cast<int>(c->formats[0]);
    }
    return s;
}

void Board::selectInput(uint32_t client, const ChannelSelection &selection) {
    ChannelSelection s = selection;
    s.made = true;
    clients_[client].input = s;
}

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

const SignalSpec *Board::inputSignal(const ChannelSelection &selection) const {
    const ChannelSpec *c = description_.channel(static_cast<uint32_t>(selection.channel));
    return c && !c->output ? c->signal(static_cast<uint32_t>(selection.standard)) : nullptr;
}

SignalReport Board::signalReport(uint32_t client) const {
    ChannelSelection s = inputSelection(client);
    SignalReport r;
    r.channel = static_cast<uint32_t>(s.channel);
    r.standard = static_cast<uint32_t>(s.standard);
    const SignalSpec *spec = inputSignal(s);
    if (spec) {
        r.width = spec->width;
        r.height = spec->height;
        r.blank = spec->blank;
        r.r = spec->r;
        r.instance = spec->instance;
    }
    for (auto &in : inputs_)
        if (in->channel() == r.channel && spec &&
            in->syncs(static_cast<uint32_t>(s.standard), static_cast<uint32_t>(s.format)))
            r.syncOk = 1;
    return r;
}

void Board::paintNow(DrawableState &state) {
    if (!upstream_ || !upstream_->alive() || !describeInto(state)) return;
    const SignalSpec *spec = inputSignal(state.input);
    Input *in = input(static_cast<uint32_t>(state.input.channel));
    static const SignalSpec kNoSignal = [] {
        SignalSpec s;
        s.width = 640;
        s.height = 480;
        s.rateNumerator = 30000;
        s.rateDenominator = 1001;
        return s;
    }();
    const SignalSpec &signal = spec ? *spec : kNoSignal;
    bool sync = in && spec &&
                in->syncs(static_cast<uint32_t>(state.input.standard),
                          static_cast<uint32_t>(state.input.format));
    const uint32_t *frame;
    uint64_t number = 0, frameId = 0;
    if (in) {
        frame = in->picture(signal, sync, colour_, &number);
        frameId = static_cast<uint64_t>(in->channel()) << 48 | in->generation();
    } else {
        black_.assign(static_cast<size_t>(signal.width) * signal.height, 0);
        frame = black_.data();
    }
    if (in) {
        FrameChanges changes{static_cast<uint64_t>(in->channel()) << 48 | in->previousGeneration(),
                             in->changedRows()};
        painter_->paint(state, frame, static_cast<int>(signal.width),
                        static_cast<int>(signal.height), frameId, &changes);
    } else {
        painter_->paint(state, frame, static_cast<int>(signal.width),
                        static_cast<int>(signal.height), 0);
    }
    state.lastFrameNumber = number;
}

void Board::startVideo(uint32_t client, uint32_t id, VideoMode mode, Rect source, Rect dest) {
    DrawableState &state = drawable(client, id);
    stopPainter(state);
    state.client = client;  // the video belongs to the client that started it
    state.mode = mode;
    state.input = inputSelection(client);
    state.source = source;
    state.destination = capped(dest);
    state.paintable = true;
    state.paintedLayout.clear();  // the client may have cleared the window
    if (!describeInto(state)) return;
    paintNow(state);
    if (!isLive(mode)) {
        upstream_->sync();
        settle();
        return;
    }
    const SignalSpec *spec = inputSignal(state.input);
    uint32_t num = spec ? spec->rateNumerator : 30000, den = spec ? spec->rateDenominator : 1001;
    auto period = std::chrono::nanoseconds(1000000000ull * den / num);
    state.timer = services_.addTimer(period, period, [this, id] {
        auto it = drawables_.find(id);
        if (it == drawables_.end()) return;
        paintNow(*it->second);
        settle();
    });
    settle();
}

void Board::stopVideo(uint32_t id) {
    if (output_->running() && output_->drawable() == id) output_->stop();
    auto it = drawables_.find(id);
    if (it == drawables_.end()) return;
    stopPainter(*it->second);
    it->second->mode = VideoMode::Off;
}

bool Board::scaleCopy(uint32_t source, Rect from, uint32_t destination, Rect to) {
    from = capped(from);
    to = capped(to);
    if (from.empty() || to.empty()) return true;
    std::vector<uint32_t> pixels;
    if (!readPixels(source, from.x, from.y, from.w, from.h, pixels)) return false;
    std::vector<uint32_t> scaled(static_cast<size_t>(to.w) * to.h);
    Scaler scaler;
    scaler.scale(pixels.data(), from.w, from.h, from.w, scaled.data(), to.w, to.h, to.w);
    return putPixels(destination, to.x, to.y, to.w, to.h, scaled.data(), to.w);
}

bool Board::saveColour(int selector, std::string *error) {
    return nvram_->store(selector, colour_, error);
}

void Board::recallColour(int selector) {
    const ColourValues &stored = nvram_->set(selector);
    colour_.saturation = stored.saturation;
    colour_.contrast = stored.contrast;
    colour_.hue = stored.hue;
    colour_.brightness = stored.brightness;
}

void Board::setParameterString(uint32_t client, uint32_t id, const std::string &text) {
    DrawableState &state = drawable(client, id);
    state.parameterString = text;
    state.hasParameterString = true;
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
        in->configWord = word;
    }
}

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
    const ChannelSpec *c = description_.channel(static_cast<uint32_t>(s.channel));
    const SignalSpec *spec = nullptr;
    if (c && c->output) {
        spec = c->signal(static_cast<uint32_t>(s.standard));
        if (!spec && !c->signals.empty()) spec = &c->signals[0];
    }
    output_->select(s, spec);
}

void Board::scaleOutput(uint32_t client, uint32_t drawable, Rect screen, Rect frame) {
    if (!output_->selection().made) {
        ChannelSelection s;
        s.channel = kChannelOutput1;
        if (const ChannelSpec *c = description_.channel(kChannelOutput1)) {
            if (!c->signals.empty()) s.standard = static_cast<int>(c->signals[0].standard);
            if (!c->formats.empty()) s.format = static_cast<int>(c->formats[0]);
        }
        selectOutput(client, s);
    }
    output_->start(drawable, client, capped(screen), capped(frame));
}

void Board::clientGone(uint32_t client) {
    for (auto it = drawables_.begin(); it != drawables_.end();) {
        if (it->second->client == client) {
            stopPainter(*it->second);
            it = drawables_.erase(it);
        } else {
            ++it;
        }
    }
    if (output_->client() == client) output_->stop();
    clients_.erase(client);
}

}  // namespace zelboard

#include "model/LiveSource.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "model/MediaReader.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
}

namespace zelboard {
namespace {

using Clock = LiveSource::Clock;

Clock::rep ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
Clock::time_point at(Clock::rep ticks) { return Clock::time_point(Clock::duration(ticks)); }

// The protocols each scheme may use: what its stream needs, never "file".
struct Scheme {
    const char *name;
    const char *protocols;
};
constexpr Scheme kSchemes[] = {
    {"udp", "udp"},
    {"rtp", "rtp,udp"},
    {"rtsp", "rtsp,rtp,udp,tcp"},
    {"srt", "srt"},
    // HLS playlists name their segments by http(s), some encrypted.
    {"http", "http,https,tcp,tls,crypto,hls"},
    {"https", "http,https,tcp,tls,crypto,hls"},
    {"rtmp", "rtmp,tcp"},
};

std::string schemeOf(const std::string &name) {
    size_t colon = name.find("://");
    if (colon == std::string::npos || colon == 0) return "";
    for (size_t i = 0; i < colon; ++i) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return "";
    }
    return name.substr(0, colon);
}

const char *stateName(LiveSource::State s) {
    switch (s) {
    case LiveSource::State::Connecting: return "connecting";
    case LiveSource::State::Live: return "live";
    case LiveSource::State::Stalled: return "stalled";
    case LiveSource::State::Waiting: return "waiting";
    }
    return "";
}

}  // namespace

bool isLiveSourceName(const std::string &name) {
    return name.rfind("v4l2:", 0) == 0 || name.rfind("lavfi:", 0) == 0 || !schemeOf(name).empty();
}

struct LiveSource::Shown {
    DecodedPicture decoded;
    VideoFrame planes;  // of the input's frame, when made
    bool hasPlanes = false;
    Clock::time_point arrived;
    uint64_t serial = 0;  // pictures of one source are numbered from 1
};

class LiveSource::Feed {
public:
    Feed(std::string name, std::string url, MediaReader::LiveInput input, bool device, bool paced,
         const SignalDescription &signal)
        : name_(std::move(name)),
          url_(std::move(url)),
          input_(std::move(input)),
          device_(device),
          paced_(paced),
          visibleWidth_(static_cast<int>(signal.width)),
          frameHeight_(static_cast<int>(signal.height)),
          blank_(static_cast<int>(signal.blank)),
          signal_(signal) {
        input_.interrupt = &Feed::interrupted;
        input_.opaque = this;
        for (const auto &[key, value] : input_.options)
            if (key == "protocol_whitelist") protocols_ = value;
        if (!protocols_.empty()) input_.allowed = &Feed::allowed;
    }

    // The thread holds the feed until it ends.
    static void start(const std::shared_ptr<Feed> &feed) {
        std::thread([feed] { feed->run(); }).detach();
    }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(stop_);
            stopping_ = true;
        }
        stopped_.notify_all();
    }

    const SignalDescription &signal() const { return signal_; }
    bool fits(const SignalDescription &signal) const {
        return static_cast<int>(signal.width) == visibleWidth_ &&
               static_cast<int>(signal.height) == frameHeight_ &&
               static_cast<int>(signal.blank) == blank_;
    }
    // The newest picture in place of `shown` (which goes back as the
    // spare); false when none came since.
    bool take(std::unique_ptr<Shown> &shown) {
        std::lock_guard<std::mutex> lock(slot_);
        if (!newest_) return false;
        if (shown && !spare_) spare_ = std::move(shown);
        shown = std::move(newest_);
        return true;
    }
    bool present() const {
        Clock::rep last = lastPicture_.load();
        return last != 0 && Clock::now() - at(last) < kStall;
    }
    State state() const {
        State s = state_.load();
        // Between the last picture's time running out and the thread noticing.
        return s == State::Live && !present() ? State::Stalled : s;
    }
    bool device() const { return device_; }
    // Whether the reactor shows pictures from planes (colour settings
    // other than the neutral ones): the thread makes them.
    void wantPlanes(bool planes) { wantPlanes_.store(planes, std::memory_order_relaxed); }
    void describe(nlohmann::json &out) const {
        out["address"] = name_;
        out["state"] = stateName(state());
        out["attempt"] = attempt_.load();
        out["connections"] = connections_.load();
        out["picturesReceived"] = received_.load();
        out["picturesDropped"] = dropped_.load();
        std::lock_guard<std::mutex> lock(info_);
        out["codec"] = codec_;
        out["size"] = {pictureWidth_, pictureHeight_};
        out["frameRate"] = std::round(frameRate_ * 1000) / 1000;
        out["error"] = refused_.empty() ? error_
                       : error_.empty() ? refused_
                                        : refused_ + "; " + error_;
    }

private:
    static int interrupted(void *opaque) {
        const Feed *self = static_cast<const Feed *>(opaque);
        if (self->stopping_.load()) return 1;
        const Clock::time_point now = Clock::now();
        switch (self->state_.load()) {
        case State::Connecting:
            return now - at(self->phaseStart_.load()) > kConnecting;
        case State::Live:
            return now - at(self->lastPicture_.load()) > kStall;
        default:
            return 0;
        }
    }

    // Whether the stream may open `url`: FFmpeg would refuse another
    // protocol too, but say nothing the status could show.
    static bool allowed(void *opaque, const char *url) {
        Feed *self = static_cast<Feed *>(opaque);
        const char *protocol = avio_find_protocol_name(url);
        if (protocol && av_match_name(protocol, self->protocols_.c_str())) return true;
        std::string named(url);
        if (named.size() > 200) named = named.substr(0, 200) + "…";
        std::lock_guard<std::mutex> lock(self->info_);
        self->refused_ = "refused to open " + named + ": the stream may use only " + self->protocols_;
        return false;
    }

    // Waits `span` or until stopped; false once stopped.
    bool pause(Clock::duration span) {
        std::unique_lock<std::mutex> lock(stop_);
        return !stopped_.wait_for(lock, span, [this] { return stopping_.load(); });
    }

    void run() {
        Clock::duration retry = kFirstRetry;
        while (!stopping_) {
            const uint64_t before = received_.load();
            connectOnce();
            if (stopping_) break;
            if (received_.load() != before) {
                // It had pictures: the next try is the first of a new series.
                retry = kFirstRetry;
                attempt_ = 0;
            }
            ++attempt_;
            state_ = State::Waiting;
            if (!pause(retry)) break;
            retry = std::min<Clock::duration>(retry * 2, kLastRetry);
        }
    }

    // One connection: open, then pictures until the stream ends or stalls.
    void connectOnce() {
        state_ = State::Connecting;
        phaseStart_ = ticks(Clock::now());
        std::string why;
        std::unique_ptr<MediaReader> reader = MediaReader::open(url_, input_, &why);
        if (!reader) {
            std::lock_guard<std::mutex> lock(info_);
            error_ = why;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(info_);
            codec_ = reader->codecName();
            pictureWidth_ = reader->width();
            pictureHeight_ = reader->height();
            frameRate_ = reader->frameRate();
            error_.clear();
            refused_.clear();
        }
        ++connections_;
        deliver(*reader);
        state_ = State::Live;
        // A virtual device, and HLS, whose segments come whole, a second or
        // more of pictures at once, are read at the pace their pictures'
        // times say.
        const bool paced = paced_ || reader->formatName() == "hls";
        const Clock::time_point start = Clock::now();
        const ClipTime first = reader->heldTime();
        ClipTime time = 0, duration = 0;
        // A picture the decoder gives up only because a stalled read was
        // abandoned is too old to show: it would hold sync for nothing.
        while (!stopping_ && reader->next(&time, &duration) && !interrupted(this)) {
            reader->hold();
            if (paced && !pause(start + std::chrono::nanoseconds(time - first) - Clock::now()))
                break;
            deliver(*reader);
        }
        std::lock_guard<std::mutex> lock(info_);
        error_ = interrupted(this) ? "no picture for " + std::to_string(kStall.count()) + " ms"
                                   : "the stream ended";
        state_ = State::Stalled;
    }

    void deliver(MediaReader &reader) {
        std::unique_ptr<Shown> frame;
        {
            std::lock_guard<std::mutex> lock(slot_);
            frame = std::move(spare_);
        }
        if (!frame) frame = std::make_unique<Shown>();
        frame->arrived = Clock::now();
        frame->serial = ++serial_;
        frame->decoded = reader.heldPicture();
        frame->hasPlanes = wantPlanes_.load(std::memory_order_relaxed);
        if (frame->hasPlanes) reader.convertHeld(frame->planes, visibleWidth_, frameHeight_, blank_);
        {
            std::lock_guard<std::mutex> lock(slot_);
            if (newest_) {
                // Never taken: the signal is slower than the stream, or
                // nobody watches.
                ++dropped_;
                spare_ = std::move(newest_);
            }
            newest_ = std::move(frame);
        }
        lastPicture_ = ticks(Clock::now());
        ++received_;
    }

    const std::string name_, url_;
    MediaReader::LiveInput input_;
    const bool device_;
    const bool paced_;  // a virtual device that makes pictures as fast as they are read
    std::string protocols_;  // what a stream may use, empty for a device
    const int visibleWidth_, frameHeight_, blank_;
    const SignalDescription signal_;  // the input's wiring

    // The slot: the newest picture not yet taken, and a spare buffer.
    std::mutex slot_;
    std::unique_ptr<Shown> newest_, spare_;

    std::atomic<bool> stopping_{false};
    std::atomic<bool> wantPlanes_{false};
    uint64_t serial_ = 0;  // thread's: the last picture's number
    std::atomic<State> state_{State::Connecting};
    std::atomic<Clock::rep> lastPicture_{0};  // arrival of the newest picture (0: none yet)
    std::atomic<Clock::rep> phaseStart_{0};   // when this connection attempt began
    std::atomic<uint64_t> attempt_{1}, received_{0}, dropped_{0}, connections_{0};
    std::mutex stop_;
    std::condition_variable stopped_;
    // What the status shows of the stream, set as a connection opens.
    mutable std::mutex info_;
    std::string codec_, error_;
    std::string refused_;  // an address the stream named and may not open
    int pictureWidth_ = 0, pictureHeight_ = 0;
    double frameRate_ = 0;
};

std::unique_ptr<LiveSource> LiveSource::open(const std::string &name, const SourceContext &context,
                                             std::string *error) {
    const SignalDescription &s = context.signal;
    if (s.width == 0 || s.height <= s.blank || s.rateNumerator == 0 || s.rateDenominator == 0) {
        if (error) *error = "the input has no signal to show it on";
        return nullptr;
    }
    static std::once_flag devices;
    std::call_once(devices, [] { avdevice_register_all(); });
    MediaReader::LiveInput input;
    std::string url;
    bool device = false, paced = false;
    auto deviceFormat = [&](const char *format, const char *prefix) {
        input.format = av_find_input_format(format);
        url = name.substr(std::strlen(prefix));
        device = true;
        if (!input.format && error) *error = std::string("this FFmpeg has no ") + format + " device";
        return input.format != nullptr;
    };
    if (name.rfind("v4l2:", 0) == 0) {
        if (!deviceFormat("video4linux2", "v4l2:")) return nullptr;
    } else if (name.rfind("lavfi:", 0) == 0) {
        if (!deviceFormat("lavfi", "lavfi:")) return nullptr;
        paced = true;  // the graph makes pictures as fast as they are read
    } else {
        const std::string scheme = schemeOf(name);
        const Scheme *known = nullptr;
        for (const Scheme &k : kSchemes)
            if (scheme == k.name) known = &k;
        if (!known) {
            if (error)
                *error = "the board reads udp, rtp, rtsp, srt, http, https and rtmp streams, not " +
                         scheme + "://";
            return nullptr;
        }
        // RTSP is a demuxer over other protocols, the rest protocols.
        const bool readable = scheme == "rtsp" ? av_find_input_format("rtsp") != nullptr
                                               : avio_find_protocol_name(name.c_str()) != nullptr;
        if (!readable) {
            if (error) *error = "this FFmpeg cannot read " + scheme + ":// streams";
            return nullptr;
        }
        url = name;
        input.options.emplace_back("protocol_whitelist", known->protocols);
        // Pictures read while the stream is probed are not kept for
        // later: they would be late by then.
        input.options.emplace_back("fflags", "nobuffer");
        input.options.emplace_back("analyzeduration", "1000000");
        if (scheme == "udp" || scheme == "rtp") input.options.emplace_back("overrun_nonfatal", "1");
    }
    auto feed = std::make_shared<Feed>(name, url, std::move(input), device, paced, s);
    Feed::start(feed);
    return std::unique_ptr<LiveSource>(new LiveSource(std::move(feed)));
}

LiveSource::LiveSource(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}

LiveSource::~LiveSource() { feed_->stop(); }

const char *LiveSource::kind() const { return feed_->device() ? "device" : "stream"; }

LiveSource::State LiveSource::state() const { return feed_->state(); }

void LiveSource::advance(uint64_t number) {
    if (advanced_ && advancedFor_ == number) return;
    advanced_ = true;
    advancedFor_ = number;
    if (feed_->take(current_)) {
        double seconds = std::chrono::duration<double>(Clock::now() - current_->arrived).count();
        latency_ = taken_++ == 0 ? seconds : latency_ * 0.9 + seconds * 0.1;
    } else if (current_) {
        ++repeated_;
    }
}

void LiveSource::ensurePlanes(Shown &f) {
    if (f.hasPlanes) return;
    const SignalDescription &s = feed_->signal();
    if (f.decoded)
        converter_.toPlanes(f.decoded.get(), f.planes, static_cast<int>(s.width),
                            static_cast<int>(s.height), static_cast<int>(s.blank));
    else
        f.planes.resize(static_cast<int>(s.width), static_cast<int>(s.height));
    f.hasPlanes = true;
}

void LiveSource::showing(uint64_t serial, uint32_t blank) {
    before_ = shown_;
    shown_ = serial;
    blank_ = blank;
}

void LiveSource::render(uint64_t number, const SignalDescription &signal, VideoFrame &frame) {
    const bool wired = feed_->fits(signal);
    if (wired) advance(number);
    if (!wired || !current_) {
        // Converted for the signal the input is wired with, and no other.
        frame.resize(static_cast<int>(signal.width), static_cast<int>(signal.height));
        std::fill(frame.y.begin(), frame.y.end(), 16);
        std::fill(frame.cb.begin(), frame.cb.end(), 128);
        std::fill(frame.cr.begin(), frame.cr.end(), 128);
        showing(wired ? kBlack : kOtherSignal, signal.blank);
    } else {
        // The picture shown before, or one that came between
        // renderPixels() and this.
        ensurePlanes(*current_);
        frame = current_->planes;
        showing(current_->serial, signal.blank);
    }
    renderBlanking(number, signal, frame);
}

bool LiveSource::renderPixels(uint64_t number, const SignalDescription &signal, VideoFrame &frame,
                              const ColourProcessor &colour, uint32_t *rgb) {
    if (!feed_->fits(signal)) return false;
    const bool neutral = colour.neutral();
    feed_->wantPlanes(!neutral);
    advance(number);
    // The frame before showed this picture: render() gives it again, and
    // motion() says only the blanking lines moved.
    if (!current_ || current_->serial == shown_) return false;
    Shown &shown = *current_;
    const size_t w = signal.width, top = static_cast<size_t>(signal.blank) * w;
    const size_t visible = static_cast<size_t>(signal.height - signal.blank) * w;
    if (neutral && shown.decoded) {
        // Straight from the decoded picture into the screen pixels: one
        // pass, and no copy of a frame made elsewhere.
        converter_.toPixels(shown.decoded.get(), rgb, static_cast<int>(w),
                            static_cast<int>(signal.height), static_cast<int>(signal.blank));
    } else {
        ensurePlanes(shown);
        const VideoFrame &p = shown.planes;
        colour.convert(p.y.data() + top, p.cb.data() + top, p.cr.data() + top, rgb + top, visible);
    }
    // The blanking lines, with this frame's number.
    frame.resize(static_cast<int>(w), static_cast<int>(signal.height));
    renderBlanking(number, signal, frame);
    colour.convert(frame.y.data(), frame.cb.data(), frame.cr.data(), rgb, top);
    showing(current_->serial, signal.blank);
    return true;
}

Source::Motion LiveSource::motion(std::vector<std::pair<int, int>> *lines) const {
    // A repeated picture is the same picture; only its frame number in
    // the blanking lines differs.
    if (shown_ != before_ || shown_ == kOtherSignal) return Motion::Everywhere;
    lines->clear();
    if (blank_ > 0) lines->emplace_back(0, static_cast<int>(blank_));
    return Motion::Lines;
}

bool LiveSource::signalPresent() const { return feed_->present(); }

void LiveSource::describe(nlohmann::json &out) const {
    feed_->describe(out);
    out["picturesRepeated"] = repeated_;
    out["latency"] = latency_;  // seconds
}

}  // namespace zelboard

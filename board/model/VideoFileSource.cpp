#include "model/VideoFileSource.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace zelboard {
namespace {

// Ready frames held ahead of the reactor: enough to ride out a slow
// picture, few enough that the picture stays close to its time.
constexpr size_t kQueued = 4;
// Further behind than this, the decoder seeks rather than decode its way
// to where the reactor is (after nobody looked for a while).
constexpr ClipTime kSeekBeyond = 1000000000;

}  // namespace

std::unique_ptr<VideoFileSource> VideoFileSource::open(const std::string &path,
                                                       const SourceContext &context,
                                                       std::string *error) {
    const SignalDescription &s = context.signal;
    if (s.width == 0 || s.height <= s.blank || s.rateNumerator == 0 || s.rateDenominator == 0) {
        if (error) *error = "the input has no signal to play it on";
        return nullptr;
    }
    std::unique_ptr<MediaReader> reader = MediaReader::open(path, error);
    if (!reader) return nullptr;
    return std::unique_ptr<VideoFileSource>(new VideoFileSource(std::move(reader), path, context));
}

VideoFileSource::VideoFileSource(std::unique_ptr<MediaReader> reader, const std::string &path,
                                 const SourceContext &context)
    : reader_(std::move(reader)),
      path_(path),
      codec_(reader_->codecName()),
      pictureWidth_(reader_->width()),
      pictureHeight_(reader_->height()),
      frameRate_(reader_->frameRate()),
      context_(context),
      visibleWidth_(static_cast<int>(context.signal.width)),
      frameHeight_(static_cast<int>(context.signal.height)),
      blank_(static_cast<int>(context.signal.blank)),
      queue_(kQueued) {
    // The first picture is there from the start; the decoder thread goes
    // on from it.
    current_ = std::make_unique<TimedFrame>();
    current_->decoded = reader_->heldPicture();
    decoded_ = 1;
    heldValid_ = true;
    thread_ = std::thread([this] { decode(); });
}

VideoFileSource::~VideoFileSource() {
    stopping_ = true;
    queue_.stop();
    if (thread_.joinable()) thread_.join();
}

ClipTime VideoFileSource::timeOf(uint64_t number) const {
    const SignalDescription &s = context_.signal;
    number = number > startFrame_ ? number - startFrame_ : 0;
    return static_cast<ClipTime>(static_cast<__int128>(number) * s.rateDenominator * 1000000000 /
                                 s.rateNumerator);
}

bool VideoFileSource::wiredFor(const SignalDescription &signal) const {
    return static_cast<int>(signal.width) == visibleWidth_ &&
           static_cast<int>(signal.height) == frameHeight_ && static_cast<int>(signal.blank) == blank_;
}

void VideoFileSource::takeDue(uint64_t number) {
    ClipTime now = timeOf(number);
    lastAsked_ = now;
    std::unique_ptr<TimedFrame> due = queue_.takeDue(now);
    if (due) {
        queue_.recycle(std::move(current_));
        current_ = std::move(due);
    }
}

void VideoFileSource::ensurePlanes(TimedFrame &frame) {
    if (frame.hasPlanes) return;
    if (frame.decoded)
        converter_.toPlanes(frame.decoded.get(), frame.picture, visibleWidth_, frameHeight_, blank_);
    else
        frame.picture.resize(visibleWidth_, frameHeight_);
    frame.hasPlanes = true;
}

void VideoFileSource::ensurePixels(TimedFrame &frame) {
    if (frame.hasPixels) return;
    frame.pixels.assign(static_cast<size_t>(visibleWidth_) * frameHeight_, 0);
    if (frame.decoded)
        converter_.toPixels(frame.decoded.get(), frame.pixels.data(), visibleWidth_, frameHeight_,
                            blank_);
    frame.hasPixels = true;
}

void VideoFileSource::render(uint64_t number, const SignalDescription &signal, VideoFrame &frame) {
    if (!wiredFor(signal)) {
        // Decoded for the signal the input is wired with, and no other.
        frame.resize(static_cast<int>(signal.width), static_cast<int>(signal.height));
        std::fill(frame.y.begin(), frame.y.end(), 16);
        std::fill(frame.cb.begin(), frame.cb.end(), 128);
        std::fill(frame.cr.begin(), frame.cr.end(), 128);
        renderBlanking(number, signal, frame);
        return;
    }
    wantPixels_.store(false, std::memory_order_relaxed);
    takeDue(number);
    ensurePlanes(*current_);
    frame = current_->picture;
    renderBlanking(number, signal, frame);
}

bool VideoFileSource::renderPixels(uint64_t number, const SignalDescription &signal,
                                   VideoFrame &frame, const ColourProcessor &colour, uint32_t *rgb) {
    if (!wiredFor(signal) || still_) return false;
    const bool neutral = colour.neutral();
    wantPixels_.store(neutral, std::memory_order_relaxed);
    takeDue(number);
    TimedFrame &shown = *current_;
    const size_t top = static_cast<size_t>(blank_) * visibleWidth_;
    const size_t visible = static_cast<size_t>(frameHeight_ - blank_) * visibleWidth_;
    if (neutral) {
        ensurePixels(shown);
        std::memcpy(rgb + top, shown.pixels.data() + top, visible * sizeof(uint32_t));
    } else {
        ensurePlanes(shown);
        const VideoFrame &p = shown.picture;
        colour.convert(p.y.data() + top, p.cb.data() + top, p.cr.data() + top, rgb + top, visible);
    }
    // The blanking lines, with this frame's number.
    frame.resize(visibleWidth_, frameHeight_);
    renderBlanking(number, signal, frame);
    colour.convert(frame.y.data(), frame.cb.data(), frame.cr.data(), rgb, top);
    return true;
}

bool VideoFileSource::signalPresent() const {
    ClipTime now = context_.frameNow ? timeOf(context_.frameNow()) : lastAsked_;
    // Whether anyone watches or not, the clip goes on; its end is known
    // once the decoder has got there.
    queue_.advance(now);
    return now < end_.load();
}

void VideoFileSource::describe(nlohmann::json &out) const {
    out["file"] = path_;
    out["codec"] = codec_;
    out["size"] = {pictureWidth_, pictureHeight_};
    out["frameRate"] = frameRate_;
    out["loop"] = context_.loop;
    // Seconds into the file of the picture shown, and passes completed.
    out["position"] = current_ ? double(current_->position) / 1e9 : 0.0;
    out["passes"] = passes_.load();
    out["framesDecoded"] = framesDecoded();
    out["framesDropped"] = framesDropped();
    out["ended"] = !signalPresent();
}

void VideoFileSource::decode() {
    // The picture held by the reader, shown from `from`; its end is known
    // once the next one is decoded.
    ClipTime from = kAlways;
    ClipTime time = 0, duration = 0;
    uint64_t passFrames = 1;
    while (!stopping_) {
        if (!reader_->next(&time, &duration)) {
            // The end of a pass through the file.
            if (heldValid_ && passes_ == 0 && passFrames == 1) {
                // One picture: a still, shown for good.
                still_ = true;
                emit(kAlways, kNever, reader_->heldTime());
                break;
            }
            if (heldValid_)
                passLength_ = reader_->heldTime() + reader_->heldDuration();
            else if (passLength_ == 0)
                passLength_ = reader_->statedDuration();  // a seek went past the end
            ClipTime end = offset_ + passLength_;
            bool again = context_.loop && passLength_ > 0;
            if (heldValid_) {
                // The first picture of the next pass follows the last one
                // after its duration; their spans meet halfway.
                ClipTime held = offset_ + reader_->heldTime();
                ClipTime until = again ? held + reader_->heldDuration() / 2 : end;
                emit(from, until, reader_->heldTime());
                from = until;
            }
            if (!again || !reader_->rewind()) {
                end_ = end;
                break;
            }
            offset_ += passLength_;
            ++passes_;
            passFrames = 0;
            heldValid_ = false;
            continue;
        }
        ++decoded_;
        ++passFrames;
        ClipTime t = offset_ + time;
        if (heldValid_) {
            ClipTime held = offset_ + reader_->heldTime();
            // A picture no later than the one before (a broken stamp)
            // follows it at the stream's rate.
            if (t <= held) t = held + reader_->heldDuration();
            ClipTime until = held + (t - held) / 2;
            ClipTime seek = emit(from, until, reader_->heldTime());
            from = until;
            reader_->hold();
            if (seek != kAlways) {
                seekTo(seek);
                from = kAlways;
            }
        } else {
            reader_->hold();
            heldValid_ = true;
            if (from == kAlways) from = t - duration / 2;
        }
    }
    queue_.finish();
}

ClipTime VideoFileSource::emit(ClipTime from, ClipTime until, ClipTime position) {
    for (;;) {
        ClipTime latest = queue_.demand();
        if (latest != kAlways && until <= latest) {
            // Its time is over before it could be shown.  It is dropped
            // (late) when the reactor asked for an instant within its
            // time, unless a seek skipped it.
            bool skippedBySeek = until <= seekedTo_;
            if (!skippedBySeek && queue_.askedWithin(from, until)) ++droppedByDecoder_;
            // Seek when far behind, once past where the last seek went
            // (a seek lands on the key picture before its target).
            return latest - until > kSeekBeyond && !skippedBySeek ? latest : kAlways;
        }
        if (!queue_.waitForRoom()) return kAlways;
        // Waiting may have made it late: look again.
        if (queue_.demand() != latest) continue;
        std::unique_ptr<TimedFrame> frame = queue_.buffer();
        frame->decoded = reader_->heldPicture();
        // What the reactor shows it as; it makes the other from the
        // decoded picture if it has to.
        if (wantPixels_.load(std::memory_order_relaxed)) {
            frame->pixels.resize(static_cast<size_t>(visibleWidth_) * frameHeight_);
            reader_->convertHeldPixels(frame->pixels.data(), visibleWidth_, frameHeight_, blank_);
            frame->hasPixels = true;
        } else {
            reader_->convertHeld(frame->picture, visibleWidth_, frameHeight_, blank_);
            frame->hasPlanes = true;
        }
        frame->from = from;
        frame->until = until;
        frame->position = position;
        queue_.push(std::move(frame));
        return kAlways;
    }
}

void VideoFileSource::seekTo(ClipTime time) {
    ClipTime target = time - offset_;
    // Past the end before the first pass is through: decoding on to the
    // end tells how long a pass is.
    if (passLength_ == 0 && target >= reader_->statedDuration() && reader_->statedDuration() > 0)
        return;
    if (passLength_ > 0 && target >= passLength_) {
        if (!context_.loop) return;
        ClipTime passes = target / passLength_;
        offset_ += passes * passLength_;
        passes_ += static_cast<uint64_t>(passes);
        target -= passes * passLength_;
    }
    if (!reader_->seek(target)) return;
    seekedTo_ = time;
    heldValid_ = false;
}

}  // namespace zelboard

#include "model/VideoFileSource.h"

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
    reader_->convertHeld(current_->picture, visibleWidth_, frameHeight_, blank_);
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

void VideoFileSource::render(uint64_t number, const SignalDescription &signal, VideoFrame &frame) {
    if (static_cast<int>(signal.width) != visibleWidth_ ||
        static_cast<int>(signal.height) != frameHeight_ || static_cast<int>(signal.blank) != blank_) {
        // Decoded for the signal the input is wired with, and no other.
        frame.resize(static_cast<int>(signal.width), static_cast<int>(signal.height));
        std::fill(frame.y.begin(), frame.y.end(), 16);
        std::fill(frame.cb.begin(), frame.cb.end(), 128);
        std::fill(frame.cr.begin(), frame.cr.end(), 128);
        renderBlanking(number, signal, frame);
        return;
    }
    ClipTime now = timeOf(number);
    lastAsked_ = now;
    std::unique_ptr<TimedFrame> due = queue_.takeDue(now);
    if (due) {
        queue_.recycle(std::move(current_));
        current_ = std::move(due);
    }
    frame = current_->picture;
    renderBlanking(number, signal, frame);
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
        reader_->convertHeld(frame->picture, visibleWidth_, frameHeight_, blank_);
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

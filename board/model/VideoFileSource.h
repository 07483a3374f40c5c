// A video file or image sequence on an input: decoded on a thread of its
// own, a few frames ahead, into a small queue; the reactor's render()
// only takes the frame that is due and never waits for the decoder.
//
// The clip runs on the signal's clock from its frame 0 (the board's
// start): at frame n, at n / rate seconds, the input shows the picture of
// the clip nearest to that time, so a clip keeps its own speed on any
// signal and does not drift.  At its end it starts again, or, without
// `loop`, the input loses sync.  A file of one picture is a still.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "model/FrameQueue.h"
#include "model/MediaReader.h"
#include "model/Sources.h"

namespace zelboard {

class VideoFileSource : public Source {
public:
    // Null and *error when the file cannot be played (see MediaReader).
    static std::unique_ptr<VideoFileSource> open(const std::string &path,
                                                 const SourceContext &context, std::string *error);
    ~VideoFileSource() override;

    const char *kind() const override { return still_ ? "image" : "video"; }
    void render(uint64_t number, const SignalDescription &signal, VideoFrame &frame) override;
    // With the neutral colour settings the decoding thread makes the
    // screen pixels itself and this copies them; otherwise the planes are
    // converted with `colour` straight into `rgb`.  A still is left to
    // render(), whose unchanged lines the input finds.
    bool renderPixels(uint64_t number, const SignalDescription &signal, VideoFrame &frame,
                      const ColourProcessor &colour, uint32_t *rgb) override;
    bool signalPresent() const override;
    void describe(nlohmann::json &out) const override;
    void startAt(uint64_t number) override { startFrame_ = number; }

    // The clip time of frame `number` of the signal.
    ClipTime timeOf(uint64_t number) const;
    // The frame due at `number` has been decoded (render() would show it).
    bool decodedFor(uint64_t number) const { return queue_.decided(timeOf(number)); }
    uint64_t framesDecoded() const { return decoded_.load(); }
    uint64_t framesDropped() const { return droppedByDecoder_.load() + queue_.lateDrops(); }

private:
    VideoFileSource(std::unique_ptr<MediaReader> reader, const std::string &path,
                    const SourceContext &context);
    void decode();
    // Hands the held picture, shown over [from, until), to the queue, or
    // drops it when its time is over.  Returns a clip time to seek to
    // when the reactor has run far ahead, kAlways otherwise.
    ClipTime emit(ClipTime from, ClipTime until, ClipTime position);
    void seekTo(ClipTime time);
    // Reactor's: whether the signal asked for is the one decoded for; the
    // frame due at `number` made the current one.
    bool wiredFor(const SignalDescription &signal) const;
    void takeDue(uint64_t number);
    // The current frame's planes or pixels, made from its decoded picture
    // when the decoding thread made the other.
    void ensurePlanes(TimedFrame &frame);
    void ensurePixels(TimedFrame &frame);

    std::unique_ptr<MediaReader> reader_;  // the decoding thread's once it runs
    std::string path_;
    // What the status shows of the file, read before the thread starts.
    std::string codec_;
    int pictureWidth_, pictureHeight_;
    double frameRate_;
    SourceContext context_;
    int visibleWidth_, frameHeight_, blank_;
    // Mutable: looking at the source moves its clock on (signalPresent).
    mutable FrameQueue queue_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    // Decoding thread's.
    ClipTime offset_ = 0;      // clip time of the file's start in this pass
    ClipTime passLength_ = 0;  // known after the first pass
    ClipTime seekedTo_ = kAlways;  // frames before it are skipped, not dropped
    bool heldValid_ = false;

    // Shared.
    std::atomic<uint64_t> decoded_{0}, droppedByDecoder_{0}, passes_{0};
    std::atomic<ClipTime> end_{kNever};  // where a clip that does not loop ends
    std::atomic<bool> still_{false};
    // What the reactor last wanted: screen pixels (neutral colour
    // settings) or planes.
    std::atomic<bool> wantPixels_{true};

    // Reactor's.
    std::unique_ptr<TimedFrame> current_;
    PictureConverter converter_;
    ClipTime lastAsked_ = 0;
    uint64_t startFrame_ = 0;  // the signal's frame that shows the clip's start
};

}  // namespace zelboard

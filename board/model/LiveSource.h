// A live source on an input: a capture device ("v4l2:/dev/video0",
// "lavfi:GRAPH") or a network stream (udp, rtp, rtsp, srt, http(s) with
// HLS, rtmp).  It is never seeked and never loops: each frame shows the
// newest picture that has arrived.
//
// Opening, connecting, reading and decoding run on the source's own
// thread, whose waits FFmpeg ends through an interrupt callback: a sender
// that says nothing, a name that does not resolve or a device that blocks
// holds up nothing else.  The thread leaves each decoded picture in a slot
// (with its planes for the input's signal when the colour settings are
// not the neutral ones); the reactor takes the newest and never waits.
// Three pictures at most are held, whatever the stream.
//
// The input has sync while pictures arrive; none for 500 ms and it has
// lost it (black, as with a pulled cable), and the source connects again
// by itself, after 0.5 s, then after twice as long each time up to 5 s.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "model/PictureConverter.h"
#include "model/Sources.h"

namespace zelboard {

// The name of a live source: "v4l2:" or "lavfi:" and what follows, or an
// address with a scheme ("udp://…").  Anything else is a pattern or a file.
bool isLiveSourceName(const std::string &name);

class LiveSource : public Source {
public:
    using Clock = std::chrono::steady_clock;
    // How long without a picture before the input loses sync, and the
    // waits before connecting again.
    static constexpr std::chrono::milliseconds kStall{500};
    static constexpr std::chrono::milliseconds kFirstRetry{500}, kLastRetry{5000};
    // How long a connection may take to deliver its first picture.
    static constexpr std::chrono::milliseconds kConnecting{5000};

    // Null and *error when the name is not one the board can open (an
    // unknown scheme, a protocol this FFmpeg lacks) or the input has no
    // signal; a source that cannot be reached yet is not an error: it
    // keeps trying.
    static std::unique_ptr<LiveSource> open(const std::string &name, const SourceContext &context,
                                            std::string *error);
    // Stops the thread without waiting for it: a wait inside FFmpeg ends
    // only at its next look at the interrupt (up to 100 ms), and the
    // thread lets go of what it holds by itself.
    ~LiveSource() override;

    const char *kind() const override;
    void render(uint64_t number, const SignalDescription &signal, VideoFrame &frame) override;
    // A new picture: with the neutral colour settings its pixels are made
    // straight from the decoded picture, else from the planes the thread
    // made, with `colour`.  The picture of the frame before is left to
    // render(), and motion() says that only the blanking lines changed.
    bool renderPixels(uint64_t number, const SignalDescription &signal, VideoFrame &frame,
                      const ColourProcessor &colour, uint32_t *rgb) override;
    Motion motion(std::vector<std::pair<int, int>> *lines) const override;
    bool signalPresent() const override;
    void describe(nlohmann::json &out) const override;

    enum class State { Connecting, Live, Stalled, Waiting };
    State state() const;

    // What the thread and the reactor share (the reader, the slot, the
    // counts), kept alive by both.
    class Feed;

private:
    explicit LiveSource(std::shared_ptr<Feed> feed);
    struct Shown;
    // The newest picture made the current one, once for frame `number`.
    void advance(uint64_t number);
    // The current picture's planes, made from its decoded picture when
    // the thread did not make them.
    void ensurePlanes(Shown &shown);
    // What the frame just made shows (a picture's serial, or black).
    void showing(uint64_t serial, uint32_t blank);
    static constexpr uint64_t kBlack = 0, kOtherSignal = ~uint64_t(0), kNothing = kOtherSignal - 1;

    std::shared_ptr<Feed> feed_;
    // Reactor's.
    std::unique_ptr<Shown> current_;
    PictureConverter converter_;
    uint64_t repeated_ = 0, taken_ = 0;
    bool advanced_ = false;
    uint64_t advancedFor_ = 0;
    // The pictures shown by the last frame and the one before it, and the
    // last frame's blanking lines.
    uint64_t shown_ = kNothing, before_ = kNothing;
    uint32_t blank_ = 0;
    double latency_ = 0;  // seconds from arrival to the frame that shows it, averaged
};

}  // namespace zelboard

// A video file or an image sequence ("frames/%04d.png") read through
// libavformat and libavcodec, one picture at a time in presentation
// order, and converted into the visible picture of a board frame.  Used
// by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/Frame.h"
#include "model/FrameQueue.h"
#include "model/PictureConverter.h"

struct AVFormatContext;
struct AVInputFormat;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace zelboard {

class MediaReader {
public:
    // Null and *error (saying why) when the file cannot be read, has no
    // video stream, its codec is not there, or no picture of it decodes.
    // The first picture is decoded and held.
    static std::unique_ptr<MediaReader> open(const std::string &path, std::string *error);
    // A live stream or capture device: `url` read with the input format
    // `format` (null: the one the url names), with `options` (the
    // protocols it may use among them) and `interrupt(opaque)` asked
    // whether to give up whenever a read or a connection waits, and
    // `allowed(opaque, address)` before each address the stream opens (a
    // playlist's segments among them): false, and it is not opened.  The
    // decoder hands out each picture as soon as it has it.
    struct LiveInput {
        const AVInputFormat *format = nullptr;
        std::vector<std::pair<std::string, std::string>> options;
        int (*interrupt)(void *) = nullptr;
        bool (*allowed)(void *, const char *) = nullptr;
        void *opaque = nullptr;
    };
    static std::unique_ptr<MediaReader> open(const std::string &url, const LiveInput &live,
                                             std::string *error);
    // The largest picture, in pixels, the board decodes.
    static constexpr int64_t kMostPixels = 8192 * 8192;
    ~MediaReader();
    MediaReader(const MediaReader &) = delete;
    MediaReader &operator=(const MediaReader &) = delete;

    // Decodes the next picture (the held one stays held): its time within
    // the file, from the first picture, and how long it lasts.  False at
    // the end of the file (or where it cannot be read further).
    bool next(ClipTime *time, ClipTime *duration);
    // The picture next() decoded becomes the held one.
    void hold();
    // Converts the held picture into lines [blank, height) of a frame of
    // width x height (resized to that), letterboxed, from the colour
    // matrix and range it is coded in to the board's BT.601 studio range.
    void convertHeld(VideoFrame &frame, int width, int height, int blank);
    // The same lines as the screen pixels of the neutral colour settings
    // (see PictureConverter::toPixels).
    void convertHeldPixels(uint32_t *rgb, int width, int height, int blank);
    // Another reference to the held picture, its shape set, for
    // converting it elsewhere.
    DecodedPicture heldPicture() const;
    // Back to the first picture; false when the file cannot be read again.
    bool rewind();
    // To the picture showing at `time` or the one before it.
    bool seek(ClipTime time);

    // The time of the first picture (of the pass before any rewind) is 0;
    // this is the held picture's.
    ClipTime heldTime() const { return heldTime_; }
    ClipTime heldDuration() const { return heldDuration_; }
    // The file's duration as its container states it, 0 when unknown.
    ClipTime statedDuration() const { return statedDuration_; }
    int width() const;
    int height() const;
    const std::string &codecName() const { return codecName_; }
    // The container's format, as FFmpeg names it ("mpegts", "hls").
    std::string formatName() const;
    double frameRate() const;
    uint64_t decodeErrors() const { return decodeErrors_; }

private:
    MediaReader() = default;
    static std::unique_ptr<MediaReader> openWith(const std::string &path, const LiveInput *live,
                                                 std::string *error);
    bool openFile(std::string *error);
    void close();
    // The next decoded picture into latest_; false at the end.
    bool decodeNext();
    ClipTime timestampOf(const AVFrame *frame) const;

    std::string path_;
    std::unique_ptr<LiveInput> live_;  // null for a file
    AVFormatContext *format_ = nullptr;
    AVCodecContext *codec_ = nullptr;
    AVPacket *packet_ = nullptr;
    AVFrame *latest_ = nullptr, *held_ = nullptr;
    PictureConverter converter_;
    int stream_ = -1;
    bool draining_ = false;
    int64_t firstPts_ = INT64_MIN;  // in the stream's time base
    ClipTime nominal_ = 40000000;   // one frame at the stream's rate
    ClipTime latestTime_ = 0, latestDuration_ = 0, heldTime_ = 0, heldDuration_ = 0;
    ClipTime statedDuration_ = 0;
    std::string codecName_;
    uint64_t decodeErrors_ = 0;
};

}  // namespace zelboard

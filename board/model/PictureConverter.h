// Decoded pictures as libavcodec hands them out, and their conversion into
// what the board shows: the visible lines of a frame, letterboxed, either
// as YCbCr planes in BT.601 studio range or straight as the screen pixels
// of the neutral colour settings.  A converter keeps its libswscale set-up
// between pictures of the same kind; one thread uses it at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "model/Frame.h"

struct AVFrame;
struct SwsContext;

namespace zelboard {

// Where a picture of a given size lands in the visible area: scaled to
// fit whole, keeping its display aspect, centred, black bars beside or
// above and below it.
Rect letterbox(int pictureWidth, int pictureHeight, double sampleAspect, int areaWidth,
               int areaHeight);

// One reference to a decoded picture: moving it moves the reference, not
// the samples; the decoder's buffer goes back when the last one ends.
class DecodedPicture {
public:
    DecodedPicture() = default;
    explicit DecodedPicture(AVFrame *frame) : frame_(frame) {}  // takes it over
    ~DecodedPicture() { reset(); }
    DecodedPicture(DecodedPicture &&other) noexcept : frame_(other.frame_) { other.frame_ = nullptr; }
    DecodedPicture &operator=(DecodedPicture &&other) noexcept;
    DecodedPicture(const DecodedPicture &) = delete;
    DecodedPicture &operator=(const DecodedPicture &) = delete;

    const AVFrame *get() const { return frame_; }
    explicit operator bool() const { return frame_ != nullptr; }
    void reset();

private:
    AVFrame *frame_ = nullptr;
};

class PictureConverter {
public:
    PictureConverter() = default;
    ~PictureConverter();
    PictureConverter(const PictureConverter &) = delete;
    PictureConverter &operator=(const PictureConverter &) = delete;

    // Lines [blank, height) of a width x height frame (resized to that),
    // from the colour matrix and range the picture is coded in to the
    // board's BT.601 studio range.  The picture's sample_aspect_ratio
    // gives its shape.
    void toPlanes(const AVFrame *picture, VideoFrame &frame, int width, int height, int blank);
    // The same lines as 0x00RRGGBB pixels of rows of `width`: what the
    // board's neutral colour settings make of those planes, in one pass.
    void toPixels(const AVFrame *picture, uint32_t *rgb, int width, int height, int blank);

private:
    // A libswscale context for one kind of picture and destination.
    struct Scaling {
        SwsContext *context = nullptr;
        int width = 0, height = 0, format = -1, colorspace = -1, range = -1, toWidth = 0,
            toHeight = 0;
        int matrix = 0;  // the SWS_CS_ value the picture is taken to be coded in
        bool fullRange = false;
        ~Scaling();
        // Set up for `picture` scaled to `to` in `destination` or, with
        // `from`, for its samples already brought to the size of `to` in
        // that format; false when libswscale cannot.
        bool prepare(const AVFrame *picture, Rect to, int destination, int from = -1);
    };
    Scaling planes_, pixels_, halvedPixels_;
    std::vector<int32_t> lumaOffsets_;  // per chroma sample of a line
    std::vector<uint8_t> halved_;       // a picture shown at half size, halved
};

}  // namespace zelboard

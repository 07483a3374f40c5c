#include "model/MediaReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace zelboard {
namespace {

constexpr AVRational kNanoseconds = {1, 1000000000};

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Full-range samples (JPEG-style) to the studio range the board works in.
struct StudioRange {
    uint8_t luma[256], chroma[256];
    StudioRange() {
        for (int v = 0; v < 256; ++v) {
            luma[v] = static_cast<uint8_t>(16 + (v * 219 + 127) / 255);
            chroma[v] = static_cast<uint8_t>(128 + ((v - 128) * 224 + (v >= 128 ? 127 : -127)) / 255);
        }
    }
};

void upsample420(uint8_t *const planes[], const int strides[], int w, int h, bool fullRange,
                 uint8_t *y, uint8_t *cb, uint8_t *cr, int stride) {
    static const StudioRange studio;
    for (int row = 0; row < h; ++row) {
        const uint8_t *sy = planes[0] + static_cast<ptrdiff_t>(row) * strides[0];
        size_t at = static_cast<size_t>(row) * stride;
        uint8_t *dy = y + at, *du = cb + at, *dv = cr + at;
        if (fullRange)
            for (int x = 0; x < w; ++x) dy[x] = studio.luma[sy[x]];
        else
            std::memcpy(dy, sy, static_cast<size_t>(w));
        if (row & 1) {
            // The chroma line of the pair, made for the line above.
            std::memcpy(du, du - stride, static_cast<size_t>(w));
            std::memcpy(dv, dv - stride, static_cast<size_t>(w));
            continue;
        }
        const uint8_t *su = planes[1] + static_cast<ptrdiff_t>(row / 2) * strides[1];
        const uint8_t *sv = planes[2] + static_cast<ptrdiff_t>(row / 2) * strides[2];
        const uint8_t *map = fullRange ? studio.chroma : nullptr;
        int pairs = w / 2;
        for (int x = 0; x < pairs; ++x) {
            uint8_t u = map ? map[su[x]] : su[x], v = map ? map[sv[x]] : sv[x];
            du[2 * x] = du[2 * x + 1] = u;
            dv[2 * x] = dv[2 * x + 1] = v;
        }
        if (w & 1) {
            du[w - 1] = map ? map[su[pairs]] : su[pairs];
            dv[w - 1] = map ? map[sv[pairs]] : sv[pairs];
        }
    }
}

bool isJpegRangeFormat(int format) {
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
        return true;
    default:
        return false;
    }
}

}  // namespace

MediaReader::SampleCoding MediaReader::codingOf(const AVFrame *frame, bool swsFullRange) {
    SampleCoding coding;
    // Full range when the file says so or its format is a JPEG one; grey
    // pictures that say nothing are full range, as swscale takes them.
    coding.fullRange = frame->color_range == AVCOL_RANGE_JPEG || isJpegRangeFormat(frame->format) ||
                       (frame->color_range == AVCOL_RANGE_UNSPECIFIED && swsFullRange);
    switch (frame->colorspace) {
    case AVCOL_SPC_BT709:
        coding.matrix = SWS_CS_ITU709;
        break;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        coding.matrix = SWS_CS_ITU601;
        break;
    case AVCOL_SPC_FCC:
        coding.matrix = SWS_CS_FCC;
        break;
    case AVCOL_SPC_SMPTE240M:
        coding.matrix = SWS_CS_SMPTE240M;
        break;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        coding.matrix = SWS_CS_BT2020;
        break;
    default:
        // A file that does not say, as players take it: high definition
        // is BT.709, standard definition BT.601.  (JPEG pictures say
        // BT.601: the decoder tags them.)
        coding.matrix = frame->height > 576 || frame->width > 1024 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
    return coding;
}

Rect letterbox(int pictureWidth, int pictureHeight, double sampleAspect, int areaWidth,
               int areaHeight) {
    if (pictureWidth <= 0 || pictureHeight <= 0 || areaWidth <= 0 || areaHeight <= 0) return {};
    if (!(sampleAspect > 0)) sampleAspect = 1;
    double aspect = pictureWidth * sampleAspect / pictureHeight;
    int w = areaWidth, h = static_cast<int>(std::lround(areaWidth / aspect));
    if (h > areaHeight) {
        h = areaHeight;
        w = std::min(areaWidth, static_cast<int>(std::lround(areaHeight * aspect)));
    }
    w = std::max(1, w);
    h = std::max(1, h);
    return {(areaWidth - w) / 2, (areaHeight - h) / 2, w, h};
}

std::unique_ptr<MediaReader> MediaReader::open(const std::string &path, std::string *error) {
    return openWith(path, nullptr, error);
}

std::unique_ptr<MediaReader> MediaReader::open(const std::string &url, const LiveInput &live,
                                               std::string *error) {
    return openWith(url, &live, error);
}

std::unique_ptr<MediaReader> MediaReader::openWith(const std::string &path, const LiveInput *live,
                                                   std::string *error) {
    static std::once_flag quiet;
    // The library's own messages would repeat for every damaged packet of
    // every pass through a clip; the board says what matters itself.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
    std::unique_ptr<MediaReader> reader(new MediaReader);
    reader->path_ = path;
    if (live) reader->live_ = std::make_unique<LiveInput>(*live);
    std::string why;
    if (!reader->openFile(&why)) {
        if (error) *error = why;
        return nullptr;
    }
    ClipTime time, duration;
    if (!reader->next(&time, &duration)) {
        if (error) *error = "no picture of it could be decoded";
        return nullptr;
    }
    reader->hold();
    return reader;
}

MediaReader::~MediaReader() {
    close();
    av_frame_free(&latest_);
    av_frame_free(&held_);
    av_packet_free(&packet_);
    sws_freeContext(sws_);
}

void MediaReader::close() {
    avcodec_free_context(&codec_);
    avformat_close_input(&format_);
    stream_ = -1;
    draining_ = false;
}

bool MediaReader::openFile(std::string *error) {
    if (!packet_) packet_ = av_packet_alloc();
    if (!latest_) latest_ = av_frame_alloc();
    if (!held_) held_ = av_frame_alloc();
    if (!packet_ || !latest_ || !held_) {
        *error = "out of memory";
        return false;
    }
    AVDictionary *options = nullptr;
    const AVInputFormat *input = nullptr;
    if (live_) {
        // What a live source may use is in its options; its waits end
        // when the interrupt says so.
        for (const auto &[key, value] : live_->options)
            av_dict_set(&options, key.c_str(), value.c_str(), 0);
        input = live_->format;
        format_ = avformat_alloc_context();
        if (!format_) {
            av_dict_free(&options);
            *error = "out of memory";
            return false;
        }
        format_->interrupt_callback = {live_->interrupt, live_->opaque};
    } else {
        // Local files only: a file's name is never a network address.
        av_dict_set(&options, "protocol_whitelist", "file", 0);
    }
    int r = avformat_open_input(&format_, path_.c_str(), input, &options);
    av_dict_free(&options);
    if (r < 0) {
        *error = "cannot read it as video: " + avError(r);
        return false;
    }
    r = avformat_find_stream_info(format_, nullptr);
    if (r < 0) {
        *error = "cannot read it as video: " + avError(r);
        return false;
    }
    const AVCodec *decoder = nullptr;
    stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (stream_ == AVERROR_STREAM_NOT_FOUND) {
        *error = "it has no video stream";
        return false;
    }
    AVStream *stream = format_->streams[stream_ < 0 ? 0 : stream_];
    if (stream_ < 0 || !decoder) {
        const char *name = avcodec_get_name(stream->codecpar->codec_id);
        *error = std::string("no decoder for its video (") + (name ? name : "unknown codec") + ")";
        return false;
    }
    if (int64_t(stream->codecpar->width) * stream->codecpar->height > kMostPixels) {
        *error = "its pictures of " + std::to_string(stream->codecpar->width) + " x " +
                 std::to_string(stream->codecpar->height) + " are larger than the board takes";
        return false;
    }
    codec_ = avcodec_alloc_context3(decoder);
    if (!codec_ || avcodec_parameters_to_context(codec_, stream->codecpar) < 0) {
        *error = "cannot set up its decoder";
        return false;
    }
    codec_->max_pixels = kMostPixels;  // a picture claiming more midway is not decoded
    // One thread decodes a standard-definition picture well in time and
    // most cheaply; larger ones get a second.
    codec_->thread_count = codec_->width * codec_->height > 1024 * 576 ? 2 : 1;
    if (live_) {
        // Threads on slices only: frame threads hold pictures back.
        codec_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        codec_->thread_type = FF_THREAD_SLICE;
    }
    r = avcodec_open2(codec_, decoder, nullptr);
    if (r < 0) {
        *error = std::string("cannot open its decoder (") + decoder->name + "): " + avError(r);
        return false;
    }
    codecName_ = decoder->name;
    AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) nominal_ = av_rescale_q(1, av_inv_q(rate), kNanoseconds);
    if (format_->duration > 0) statedDuration_ = av_rescale_q(format_->duration, AV_TIME_BASE_Q, kNanoseconds);
    return true;
}

int MediaReader::width() const { return codec_ ? codec_->width : 0; }
int MediaReader::height() const { return codec_ ? codec_->height : 0; }

double MediaReader::frameRate() const { return nominal_ > 0 ? 1e9 / double(nominal_) : 0; }

bool MediaReader::decodeNext() {
    if (!codec_) return false;
    for (;;) {
        int r = avcodec_receive_frame(codec_, latest_);
        if (r == 0) return true;
        if (r == AVERROR_EOF) return false;
        if (r != AVERROR(EAGAIN)) {
            ++decodeErrors_;
            return false;
        }
        if (draining_) return false;
        r = av_read_frame(format_, packet_);
        if (r < 0) {
            // The end, or a file that cannot be read further: what the
            // decoder still holds comes out, then the pass ends.
            avcodec_send_packet(codec_, nullptr);
            draining_ = true;
            continue;
        }
        if (packet_->stream_index == stream_ && avcodec_send_packet(codec_, packet_) < 0)
            ++decodeErrors_;  // a damaged packet is left out
        av_packet_unref(packet_);
    }
}

ClipTime MediaReader::timestampOf(const AVFrame *frame) const {
    int64_t pts = frame->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) return kAlways;
    const AVStream *stream = format_->streams[stream_];
    return av_rescale_q(pts - firstPts_, stream->time_base, kNanoseconds);
}

bool MediaReader::next(ClipTime *time, ClipTime *duration) {
    if (!decodeNext()) return false;
    if (firstPts_ == INT64_MIN && latest_->best_effort_timestamp != AV_NOPTS_VALUE)
        firstPts_ = latest_->best_effort_timestamp;
    ClipTime t = timestampOf(latest_);
    // Pictures without a usable time follow the one before at the
    // stream's rate.
    if (t == kAlways) t = latestTime_ + latestDuration_;
    ClipTime d = nominal_;
    if (latest_->pkt_duration > 0)
        d = av_rescale_q(latest_->pkt_duration, format_->streams[stream_]->time_base, kNanoseconds);
    latestTime_ = t;
    latestDuration_ = d;
    *time = t;
    *duration = d;
    return true;
}

void MediaReader::hold() {
    av_frame_unref(held_);
    av_frame_move_ref(held_, latest_);
    heldTime_ = latestTime_;
    heldDuration_ = latestDuration_;
}

bool MediaReader::rewind() {
    if (codec_ && format_) {
        int64_t start = firstPts_ == INT64_MIN ? 0 : firstPts_;
        if (av_seek_frame(format_, stream_, start, AVSEEK_FLAG_BACKWARD) >= 0) {
            avcodec_flush_buffers(codec_);
            draining_ = false;
            return true;
        }
    }
    // A file that cannot seek is opened anew.
    close();
    std::string ignored;
    return openFile(&ignored);
}

bool MediaReader::seek(ClipTime time) {
    if (!codec_ || !format_) return false;
    const AVStream *stream = format_->streams[stream_];
    int64_t start = firstPts_ == INT64_MIN ? 0 : firstPts_;
    int64_t target = start + av_rescale_q(time, kNanoseconds, stream->time_base);
    if (av_seek_frame(format_, stream_, target, AVSEEK_FLAG_BACKWARD) < 0) return false;
    avcodec_flush_buffers(codec_);
    draining_ = false;
    return true;
}

void MediaReader::convertHeld(VideoFrame &frame, int width, int height, int blank) {
    frame.resize(width, height);
    const AVFrame *src = held_;
    int visible = height - blank;
    AVRational sar = av_guess_sample_aspect_ratio(format_, format_->streams[stream_],
                                                  const_cast<AVFrame *>(src));
    Rect to = letterbox(src->width, src->height, sar.num > 0 && sar.den > 0 ? av_q2d(sar) : 1.0,
                        width, visible);
    if (to.empty()) return;
    const SwsKey key{src->width, src->height, src->format, src->colorspace, src->color_range, to.w,
                     to.h};
    if (!sws_ || key != swsKey_) {
        sws_freeContext(sws_);
        sws_ = sws_getContext(src->width, src->height, static_cast<AVPixelFormat>(src->format),
                              to.w, to.h, AV_PIX_FMT_YUV444P, SWS_FAST_BILINEAR, nullptr, nullptr,
                              nullptr);
        if (!sws_) return;
        swsKey_ = key;
        int *inverse, swsRange = 0, *table, dstRange, brightness, contrast, saturation;
        if (sws_getColorspaceDetails(sws_, &inverse, &swsRange, &table, &dstRange, &brightness,
                                     &contrast, &saturation) < 0)
            swsRange = 0;
        coding_ = codingOf(src, swsRange != 0);
        // Into the BT.601 studio range the board works in; from another
        // matrix swscale goes through RGB.
        sws_setColorspaceDetails(sws_, sws_getCoefficients(coding_.matrix), coding_.fullRange,
                                 sws_getCoefficients(SWS_CS_ITU601), 0, 0, 1 << 16, 1 << 16);
    }
    // Black where the picture does not reach.
    for (int row = blank; row < height; ++row) {
        size_t at = static_cast<size_t>(row) * width;
        bool inside = row >= blank + to.y && row < blank + to.y + to.h;
        int x0 = inside ? to.x : width, x1 = inside ? to.x + to.w : width;
        std::memset(&frame.y[at], 16, x0);
        std::memset(&frame.cb[at], 128, x0);
        std::memset(&frame.cr[at], 128, x0);
        std::memset(&frame.y[at + x1], 16, width - x1);
        std::memset(&frame.cb[at + x1], 128, width - x1);
        std::memset(&frame.cr[at + x1], 128, width - x1);
    }
    size_t origin = static_cast<size_t>(blank + to.y) * width + to.x;
    if ((src->format == AV_PIX_FMT_YUV420P || src->format == AV_PIX_FMT_YUVJ420P) &&
        coding_.matrix == SWS_CS_ITU601 && to.w == src->width && to.h == src->height) {
        // The usual case, a 4:2:0 picture of the visible size: the luma
        // as it is, each chroma sample for its 2 x 2 pixels.
        upsample420(src->data, src->linesize, to.w, to.h, coding_.fullRange,
                    frame.y.data() + origin, frame.cb.data() + origin, frame.cr.data() + origin,
                    width);
        return;
    }
    uint8_t *planes[4] = {frame.y.data() + origin, frame.cb.data() + origin, frame.cr.data() + origin,
                          nullptr};
    int strides[4] = {width, width, width, 0};
    sws_scale(sws_, src->data, src->linesize, 0, src->height, planes, strides);
}

}  // namespace zelboard

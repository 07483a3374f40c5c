#include "model/MediaReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include <sched.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace zelboard {
namespace {

constexpr AVRational kNanoseconds = {1, 1000000000};

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The picture size a decoder is given another thread for.  Waking and
// waiting for threads costs more than they save on a picture that one
// decodes in good time: a 1280 x 720 H.264 clip decoded at its rate takes
// 2.5 ms of CPU a picture on one thread, 3.2 on two, 3.35 on sixteen; a
// 640 x 480 stream of eight slices half as much again with 15 threads as
// with one.
constexpr int64_t kPixelsPerThread = 1 << 20;

// The processors the process may run on, as many as libavcodec takes.
int decoderThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(n, 1, 16);
}

// How FFmpeg opens what a format reads (its own default), and the same
// after a live input's look at the address.
using IoOpen = int (*)(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **);
IoOpen defaultIoOpen() {
    static const IoOpen open = [] {
        AVFormatContext *c = avformat_alloc_context();
        IoOpen f = c ? c->io_open : nullptr;
        avformat_free_context(c);
        return f;
    }();
    return open;
}
int checkedIoOpen(AVFormatContext *s, AVIOContext **pb, const char *url, int flags,
                  AVDictionary **options) {
    const auto *live = static_cast<const MediaReader::LiveInput *>(s->opaque);
    if (!live->allowed(live->opaque, url)) return AVERROR(EPERM);
    return defaultIoOpen()(s, pb, url, flags, options);
}

}  // namespace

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
}

// Leaves the frames, the packet, sws_ and firstPts_ alone, so that when rewind() reopens the file
// the held picture is still there and times count from the same zero.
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
        if (live_->allowed && defaultIoOpen()) {
            format_->opaque = live_.get();
            format_->io_open = checkedIoOpen;
        }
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
    // The decoder's own threads: one per million pixels or so, at most as
    // many as the processors this process may run on; for a file several
    // pictures at once where the codec can.
    const int64_t pixels = int64_t(stream->codecpar->width) * stream->codecpar->height;
    codec_->thread_count =
        static_cast<int>(std::clamp<int64_t>(pixels / kPixelsPerThread, 1, decoderThreads()));
    codec_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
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

std::string MediaReader::formatName() const {
    return format_ && format_->iformat ? format_->iformat->name : "";
}

int MediaReader::width() const { return codec_ ? codec_->width : 0; }
int MediaReader::height() const { return codec_ ? codec_->height : 0; }

double MediaReader::frameRate() const { return nominal_ > 0 ? 1e9 / double(nominal_) : 0; }

// Asks the decoder for a picture first and feeds it a packet only when it answers EAGAIN, so that
// its waiting output is taken before more input goes in. A packet may yield no picture or several,
// hence the loop. False means the end, a decoding error (which is counted) or no codec.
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
            // The null packet puts the decoder into draining; the flag keeps the loop from reading
            // on until rewind() or seek() flushes the decoder, or close() drops it.
            draining_ = true;
            continue;
        }
        if (packet_->stream_index == stream_ && avcodec_send_packet(codec_, packet_) < 0)
            ++decodeErrors_;  // a damaged packet is left out
        av_packet_unref(packet_);
    }
}

// With a time base of 1/90000 and firstPts_ at 7200, a pts of 10800 is 3600 ticks in and gives
// 40000000. kAlways is the mark for a missing timestamp, which next() replaces.
ClipTime MediaReader::timestampOf(const AVFrame *frame) const {
    int64_t pts = frame->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) return kAlways;
    const AVStream *stream = format_->streams[stream_];
    return av_rescale_q(pts - firstPts_, stream->time_base, kNanoseconds);
}

bool MediaReader::next(ClipTime *time, ClipTime *duration) {
    if (!decodeNext()) return false;
    // Set once, before timestampOf() subtracts it, and kept across rewinds.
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
    // Its shape as the container or the stream says it, where the
    // picture itself does not.
    held_->sample_aspect_ratio = av_guess_sample_aspect_ratio(format_, format_->streams[stream_], held_);
}

bool MediaReader::rewind() {
    if (codec_ && format_) {
        int64_t start = firstPts_ == INT64_MIN ? 0 : firstPts_;
        if (av_seek_frame(format_, stream_, start, AVSEEK_FLAG_BACKWARD) >= 0) {
            // Drops what was buffered from the old position and lifts the end-of-stream state,
            // after which the decoder accepts packets again.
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

// Lands at or before the target, so the pictures that follow may be earlier than `time`; the times
// from next() tell when it is reached. 2 s at a time base of 1/90000 with firstPts_ 7200 gives the
// target 187200. A refused seek returns before the decoder is flushed.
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
    converter_.toPlanes(held_, frame, width, height, blank);
}

void MediaReader::convertHeldPixels(uint32_t *rgb, int width, int height, int blank) {
    converter_.toPixels(held_, rgb, width, height, blank);
}

DecodedPicture MediaReader::heldPicture() const { return DecodedPicture(av_frame_clone(held_)); }

}  // namespace zelboard

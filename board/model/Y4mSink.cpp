// The YUV4MPEG2 output sink (--output FILE.y4m, --output - for standard
// output).  See OutputSinks.h for what it does when its reader is slow.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/Extension.h"
#include "model/OutputSinks.h"
#include "model/WrittenFile.h"
#include "model/Scaler.h"
#include "model/WidestVectors.h"

namespace zelboard {
namespace {

constexpr char kFrameTag[] = "FRAME\n";

// BT.601 studio range from 8-bit components: luma of one pixel, chroma of
// the sums of a 2 x 2 block's components, rounded once.
inline uint8_t luma(int r, int g, int b) {
    return static_cast<uint8_t>((66 * r + 129 * g + 25 * b + 4224) >> 8);
}
inline uint8_t blockCb(int r, int g, int b) {
    return static_cast<uint8_t>((-38 * r - 74 * g + 112 * b + 512 + 131072) >> 10);
}
inline uint8_t blockCr(int r, int g, int b) {
    return static_cast<uint8_t>((112 * r - 94 * g - 18 * b + 512 + 131072) >> 10);
}

// Columns [0, width) (width even) of two lines of `columns` pixels into
// their two luma lines and one line each of Cb and Cr, the columns beyond
// the pixels black.  Sixteen columns at a time in
// generic vectors: each pixel as sixteen-bit lanes, blue and red in one
// pair, green (and the top byte, dropped) in the other, so that luma's
// products are sixteen-bit ones; a block's sums pair the lanes of even
// and odd columns.  The same values as luma(), blockCb() and blockCr().
ZEL_WIDEST_VECTORS void convertLines(const uint32_t *top, const uint32_t *bottom, int columns,
                                     int width, uint8_t *yTop, uint8_t *yBottom, uint8_t *cb,
                                     uint8_t *cr) {
    typedef uint16_t Lanes __attribute__((vector_size(32)));
    typedef uint32_t Words __attribute__((vector_size(32)));
    typedef int32_t Sums __attribute__((vector_size(32)));
    typedef uint8_t Bytes __attribute__((vector_size(32)));
    const Lanes low = Lanes{} + static_cast<uint16_t>(0xff);
    const Lanes greenOnly = {0xff, 0, 0xff, 0, 0xff, 0, 0xff, 0,
                             0xff, 0, 0xff, 0, 0xff, 0, 0xff, 0};
    const Lanes blueRed = {25, 66, 25, 66, 25, 66, 25, 66, 25, 66, 25, 66, 25, 66, 25, 66};
    const Lanes green = {129, 0, 129, 0, 129, 0, 129, 0, 129, 0, 129, 0, 129, 0, 129, 0};
    const Words even = {0, 2, 4, 6, 8, 10, 12, 14}, odd = even + 1;
    // The low bytes of the words of two vectors, in order, in the first
    // sixteen bytes.
    const Bytes lowBytes = {0,  4,  8,  12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60,
                            0,  4,  8,  12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60};
    int col = 0;
    for (; col + 16 <= columns; col += 16) {
        Lanes p[4];  // top, top + 8, bottom, bottom + 8
        std::memcpy(&p[0], top + col, 32);
        std::memcpy(&p[1], top + col + 8, 32);
        std::memcpy(&p[2], bottom + col, 32);
        std::memcpy(&p[3], bottom + col + 8, 32);
        Lanes br[4], g[4];
        Words y[4];
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            br[k] = p[k] & low;
            g[k] = (p[k] >> 8) & greenOnly;
            Words terms = reinterpret_cast<Words>(br[k] * blueRed + g[k] * green);
            y[k] = ((terms & 0xffff) + (terms >> 16) + 4224) >> 8;
        }
        Bytes topLuma = ZEL_SHUFFLE_LANES(reinterpret_cast<Bytes>(y[0]),
                                          reinterpret_cast<Bytes>(y[1]), lowBytes);
        Bytes bottomLuma = ZEL_SHUFFLE_LANES(reinterpret_cast<Bytes>(y[2]),
                                             reinterpret_cast<Bytes>(y[3]), lowBytes);
        std::memcpy(yTop + col, &topLuma, 16);
        std::memcpy(yBottom + col, &bottomLuma, 16);
        // Per column, the sums of its two lines; then of each column pair.
        Words brColumns[2] = {reinterpret_cast<Words>(br[0] + br[2]),
                              reinterpret_cast<Words>(br[1] + br[3])};
        Words gColumns[2] = {reinterpret_cast<Words>(g[0] + g[2]),
                             reinterpret_cast<Words>(g[1] + g[3])};
        Words brBlocks = reinterpret_cast<Words>(
            reinterpret_cast<Lanes>(ZEL_SHUFFLE_LANES(brColumns[0], brColumns[1], even)) +
            reinterpret_cast<Lanes>(ZEL_SHUFFLE_LANES(brColumns[0], brColumns[1], odd)));
        Words gBlocks = ZEL_SHUFFLE_LANES(gColumns[0], gColumns[1], even) +
                        ZEL_SHUFFLE_LANES(gColumns[0], gColumns[1], odd);
        Sums b = reinterpret_cast<Sums>(brBlocks & 0xffff);
        Sums r = reinterpret_cast<Sums>(brBlocks >> 16);
        Sums gs = reinterpret_cast<Sums>(gBlocks);
        Sums u = (-38 * r - 74 * gs + 112 * b + 131584) >> 10;
        Sums v = (112 * r - 94 * gs - 18 * b + 131584) >> 10;
        Bytes chroma = ZEL_SHUFFLE_LANES(reinterpret_cast<Bytes>(u), reinterpret_cast<Bytes>(v),
                                         lowBytes);
        std::memcpy(cb + col / 2, &chroma, 8);
        std::memcpy(cr + col / 2, reinterpret_cast<uint8_t *>(&chroma) + 8, 8);
    }
    for (; col < width; col += 2) {
        int sr = 0, sg = 0, sb = 0;
        for (int k = 0; k < 4; ++k) {
            const int c = col + (k & 1);
            const uint32_t rgb = c < columns ? (k < 2 ? top : bottom)[c] : 0;
            int r = (rgb >> 16) & 255, g = (rgb >> 8) & 255, b = rgb & 255;
            (k < 2 ? yTop : yBottom)[c] = luma(r, g, b);
            sr += r;
            sg += g;
            sb += b;
        }
        cb[col / 2] = blockCb(sr, sg, sb);
        cr[col / 2] = blockCr(sr, sg, sb);
    }
}
constexpr size_t kFrameTagSize = sizeof kFrameTag - 1;

class Y4mSink : public OutputSink {
public:
    Y4mSink(int fd, bool socket, std::string path, Services *services)
        : fd_(fd), socket_(socket), path_(std::move(path)), services_(services) {}
    ~Y4mSink() override {
        flush();
        watchWritable(false);
        close(fd_);
    }
    std::string describe() const override { return "y4m:" + path_; }
    uint64_t framesDropped() const override { return dropped_; }

    void frame(const RgbImage &picture, const SignalDescription &signal, bool repeat) override {
        if (!started_) {
            // 4:2:0 wants even sizes (and so do the usual encoders): an odd
            // frame, such as the 525 lines of NTSC, gets one black line or
            // column more, so that every line stays where the frame has it.
            frameWidth_ = picture.width;
            frameHeight_ = picture.height;
            width_ = (picture.width + 1) & ~1;
            height_ = (picture.height + 1) & ~1;
            // Rows beyond the picture (the padding line) read a black line.
            padLine_.assign(static_cast<size_t>(width_), 0);
            char header[128];
            int n = std::snprintf(header, sizeof header,
                                  "YUV4MPEG2 W%d H%d F%u:%u Ip A1:1 C420jpeg XCOLORRANGE=LIMITED\n",
                                  width_, height_, signal.rateNumerator, signal.rateDenominator);
            queue_.push_back(Chunk{std::vector<uint8_t>(header, header + n), false});
            started_ = true;
        }
        flush();
        if (broken_ || queuedFrames_ >= kY4mQueuedFrames) {
            ++dropped_;
            return;
        }
        std::vector<uint8_t> bytes = takeSpare();
        size_t n = static_cast<size_t>(width_) * height_;
        bytes.resize(kFrameTagSize + n + n / 2);
        if (repeat && last_.size() == bytes.size()) {
            std::memcpy(bytes.data(), last_.data(), bytes.size());
        } else {
            std::memcpy(bytes.data(), kFrameTag, kFrameTagSize);
            convert(picture, bytes.data() + kFrameTagSize);
            last_ = bytes;
        }
        queue_.push_back(Chunk{std::move(bytes), true});
        ++queuedFrames_;
        flush();
    }

private:
    struct Chunk {
        std::vector<uint8_t> bytes;
        bool frame;  // the header is the only chunk that is not
    };

    // 4:2:0 planes of the picture: scaled to the first frame's size when it
    // has another; the lines and columns beyond it (the padding to an even
    // size) are black.  Luma as rgbToYCbCr gives it; chroma from the sum of
    // each 2 x 2 block's components, rounded once.
    void convert(const RgbImage &picture, uint8_t *y) {
        const uint32_t *pixels = picture.pixels.data();
        int stride = picture.width;
        if (picture.width != frameWidth_ || picture.height != frameHeight_) {
            scaled_.resize(static_cast<size_t>(frameWidth_) * frameHeight_);
            scaler_.scale(pixels, picture.width, picture.height, stride, scaled_.data(),
                          frameWidth_, frameHeight_, frameWidth_);
            pixels = scaled_.data();
            stride = frameWidth_;
        }
        size_t n = static_cast<size_t>(width_) * height_;
        uint8_t *u = y + n, *v = u + n / 4;
        for (int row = 0; row < height_; row += 2) {
            const uint32_t *line[2];
            for (int k = 0; k < 2; ++k)
                line[k] = row + k < frameHeight_ ? pixels + static_cast<size_t>(row + k) * stride
                                                 : padLine_.data();
            size_t at = static_cast<size_t>(row / 2) * (width_ / 2);
            convertLines(line[0], line[1], frameWidth_, width_, y + static_cast<size_t>(row) * width_,
                         y + static_cast<size_t>(row + 1) * width_, u + at, v + at);
        }
    }

    // Writes queued bytes, in order, until the descriptor would block;
    // what is left goes out as the descriptor takes it, between frames.
    void flush() {
        writeQueued();
        watchWritable(!broken_ && !queue_.empty());
    }

    // Only while bytes wait: an empty sink's descriptor is always writable.
    void watchWritable(bool on) {
        if (!services_ || on == watching_) return;
        watching_ = on;
        if (on)
            services_->watchWritable(fd_, [this] { flush(); });
        else
            services_->watchWritable(fd_, {});
    }

    void writeQueued() {
        while (!broken_ && !queue_.empty()) {
            Chunk &front = queue_.front();
            size_t left = front.bytes.size() - offset_;
            ssize_t n;
            do {
                n = socket_ ? send(fd_, front.bytes.data() + offset_, left,
                                   MSG_DONTWAIT | MSG_NOSIGNAL)
                            : ::write(fd_, front.bytes.data() + offset_, left);
            } while (n < 0 && errno == EINTR);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                std::fprintf(stderr, "zelboard: output %s: %s; no more frames are written\n",
                             path_.c_str(), n < 0 ? std::strerror(errno) : "nothing written");
                broken_ = true;
                dropped_ += queuedFrames_;
                queuedFrames_ = 0;
                queue_.clear();
                offset_ = 0;
                return;
            }
            offset_ += static_cast<size_t>(n);
            if (offset_ < front.bytes.size()) continue;
            if (front.frame) {
                --queuedFrames_;
                if (spare_.empty()) spare_.push_back(std::move(front.bytes));
            }
            queue_.pop_front();
            offset_ = 0;
        }
    }

    std::vector<uint8_t> takeSpare() {
        if (spare_.empty()) return {};
        std::vector<uint8_t> bytes = std::move(spare_.back());
        spare_.pop_back();
        return bytes;
    }

    int fd_;
    bool socket_;  // sent with MSG_DONTWAIT: the descriptor's flags stay as they are
    std::string path_;
    Services *services_;     // null: bytes go out at frames only
    bool watching_ = false;  // for writability, on services_
    bool started_ = false;
    bool broken_ = false;
    int frameWidth_ = 0, frameHeight_ = 0;  // of the first frame
    int width_ = 0, height_ = 0;            // of the stream: even
    Scaler scaler_{false};  // for an odd frame of another size: not worth the helpers
    std::vector<uint32_t> scaled_;
    std::vector<uint32_t> padLine_;
    std::vector<uint8_t> last_;  // the last frame converted, tag included
    std::deque<Chunk> queue_;
    size_t offset_ = 0;  // bytes of queue_.front() already written
    size_t queuedFrames_ = 0;
    uint64_t dropped_ = 0;
    std::vector<std::vector<uint8_t>> spare_;
};

// Standard output, without making the board's own descriptor 1 (shared
// with the shell and the command it runs) non-blocking: a pipe or a
// terminal is opened afresh through /proc, which gives a description of
// its own; a socket is written with MSG_DONTWAIT; a regular file never
// blocks and is simply duplicated.
int openStandardOutput(bool *socket, std::string *why) {
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0) {
        *why = std::strerror(errno);
        return -1;
    }
    *socket = S_ISSOCK(st.st_mode);
    if (!S_ISREG(st.st_mode) && !*socket) {
        int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) return fd;
    }
    int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
        *why = std::strerror(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode) && !*socket) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// A pipe as large as the system lets this user have: a frame (some
// 500 KB for NTSC) is several times the default 64 KiB, so that the
// reader wakes once per frame or so rather than once per 64 KiB.
void enlargePipe(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    int size = 1 << 20;
    if (FILE *f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
        if (std::fscanf(f, "%d", &size) != 1) size = 1 << 20;
        std::fclose(f);
    }
    // Over the user's quota of pipe pages the kernel refuses (EPERM): a
    // smaller size may still be granted.
    const int current = fcntl(fd, F_GETPIPE_SZ);
    for (; size > current; size /= 2)
        if (fcntl(fd, F_SETPIPE_SZ, size) >= 0) return;
}

}  // namespace

std::unique_ptr<OutputSink> makeY4mSink(const std::string &path, std::string *error,
                                        Services *services) {
    bool socket = false;
    std::string why;
    int fd;
    if (path == "-") {
        fd = openStandardOutput(&socket, &why);
    } else {
        fd = openWrittenFile(path, WriteMode::Truncate, &why);
    }
    if (fd < 0) {
        if (error) *error = "cannot open output " + path + ": " + why;
        return nullptr;
    }
    enlargePipe(fd);
    return std::make_unique<Y4mSink>(fd, socket, path, services);
}

}  // namespace zelboard

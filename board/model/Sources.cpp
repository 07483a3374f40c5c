#include <filesystem>
#include "model/Sources.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "model/ColourProcessing.h"
#include "model/ImageFile.h"
#include "model/LiveSource.h"
#include "model/RowBands.h"
#include "model/Scaler.h"
#include "model/VideoFileSource.h"

namespace zelboard {
namespace {

// 5x7 glyphs of the digits, one byte per row, bit 4 the leftmost pixel.
const uint8_t kDigits[10][7] = {
    {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}, {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e},
    {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}, {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e},
    {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}, {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e},
    {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}, {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}, {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c},
};

void fillRect(VideoFrame &f, int x0, int y0, int w, int h, uint8_t y, uint8_t cb, uint8_t cr) {
    int x1 = std::min(f.width, x0 + w), y1 = std::min(f.height, y0 + h);
    x0 = std::max(0, x0);
    y0 = std::max(0, y0);
    for (int row = y0; row < y1; ++row) {
        size_t base = static_cast<size_t>(row) * f.width;
        if (x1 <= x0) continue;
        std::memset(&f.y[base + x0], y, x1 - x0);
        std::memset(&f.cb[base + x0], cb, x1 - x0);
        std::memset(&f.cr[base + x0], cr, x1 - x0);
    }
}

class ColourBars : public Source {
public:
    const char *kind() const override { return "bars"; }
    void render(uint64_t number, const SignalDescription &signal, VideoFrame &f) override {
        prepare(signal);
        // The picture is the still background with the moving parts drawn
        // over it: the travelling block, the counter and the data line.
        // A frame this source drew last time at this size needs only its
        // moving lines put back.
        const bool ours = f.width == background_.width && f.height == background_.height &&
                          f.y.size() == background_.y.size() &&
                          (f.y.data() == drawn_[0] || f.y.data() == drawn_[1]);
        if (ours) {
            for (auto [first, end] : moving_) {
                size_t at = static_cast<size_t>(first) * f.width;
                size_t n = static_cast<size_t>(end - first) * f.width;
                std::memcpy(&f.y[at], &background_.y[at], n);
                std::memcpy(&f.cb[at], &background_.cb[at], n);
                std::memcpy(&f.cr[at], &background_.cr[at], n);
            }
        } else {
            f.width = background_.width;
            f.height = background_.height;
            f.y = background_.y;
            f.cb = background_.cb;
            f.cr = background_.cr;
            drawn_[1] = drawn_[0];
            drawn_[0] = f.y.data();
        }
        renderBlanking(number, signal, f);
        int block = std::max(8, f.width / 10);
        int travel = std::max(1, f.width - block);
        int pos = static_cast<int>((number * 8) % (2 * travel));
        if (pos >= travel) pos = 2 * travel - pos;
        fillRect(f, pos, lowTop_ + lowHeight_ / 4, block, lowHeight_ / 2, 235, 128, 128);
        burnCounter(f, 16, static_cast<int>(signal.blank) + 16, std::max(1, f.width / 160), number, 6);
    }
    Motion motion(std::vector<std::pair<int, int>> *lines) const override {
        *lines = moving_;
        return Motion::Lines;
    }

private:
    void prepare(const SignalDescription &signal) {
        int w = static_cast<int>(signal.width), h = static_cast<int>(signal.height);
        if (background_.width == w && background_.height == h && blank_ == signal.blank) return;
        blank_ = signal.blank;
        drawn_[0] = drawn_[1] = nullptr;
        VideoFrame &f = background_;
        f.resize(w, h);
        const int top = static_cast<int>(signal.blank);
        const int visible = h - top;
        // 75% bars: white, yellow, cyan, green, magenta, red, blue.
        static const uint8_t bars[7][3] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44},
                                          {112, 72, 58},   {84, 184, 198}, {65, 100, 212},
                                          {35, 212, 114}};
        int barsHeight = visible * 2 / 3;
        for (int i = 0; i < 7; ++i) {
            int x0 = w * i / 7, x1 = w * (i + 1) / 7;
            fillRect(f, x0, top, x1 - x0, barsHeight, bars[i][0], bars[i][1], bars[i][2]);
        }
        // A grey ramp, then black where the block travels.
        int rampTop = top + barsHeight, rampHeight = visible / 8;
        for (int x = 0; x < w; ++x)
            fillRect(f, x, rampTop, 1, rampHeight, static_cast<uint8_t>(16 + 219 * x / w), 128, 128);
        lowTop_ = rampTop + rampHeight;
        lowHeight_ = h - lowTop_;
        fillRect(f, 0, lowTop_, w, lowHeight_, 16, 128, 128);
        // What render() draws over the background: the blanking lines, the
        // counter (its box starts a glyph pixel above and left of it, nine
        // glyph pixels high) and the block, each cut to the frame.
        int scale = std::max(1, w / 160), counterTop = top + 16 - scale;
        int blockTop = lowTop_ + lowHeight_ / 4;
        auto add = [&](int first, int end) {
            first = std::clamp(first, 0, h);
            end = std::clamp(end, first, h);
            if (end > first) moving_.emplace_back(first, end);
        };
        moving_.clear();
        add(0, top);
        add(counterTop, counterTop + 9 * scale);
        add(blockTop, blockTop + lowHeight_ / 2);
    }
    VideoFrame background_;
    std::vector<std::pair<int, int>> moving_;  // lines [first, end) drawn over the background
    const uint8_t *drawn_[2] = {};             // frames drawn from the background, by their luma
    uint32_t blank_ = 0;
    int lowTop_ = 0, lowHeight_ = 0;
};

class ZonePlate : public Source {
public:
    const char *kind() const override { return "zoneplate"; }
    Motion motion(std::vector<std::pair<int, int>> *) const override { return Motion::Everywhere; }
    void render(uint64_t number, const SignalDescription &signal, VideoFrame &f) override {
        const int top = begin(number, signal, f);
        drawPlanes(number, f, top, f.height);
        burnCounter(f, 16, top + 16, counterScale(f), number, kDigits);
    }
    // The chroma is neutral everywhere, blanking and counter included, so
    // each pixel is the converted pixel of its luma: one lookup a pixel
    // in a table of the phases.  The blanking and the counter's box, which
    // hides the plate behind it, are drawn in the luma plane and looked up
    // from there; the plate's own lines are not drawn in the planes.
    bool renderPixels(uint64_t number, const SignalDescription &signal, VideoFrame &f,
                      const ColourProcessor &colour, uint32_t *rgb) override {
        const int top = begin(number, signal, f);
        const CounterBox box = counterBox(f, top);
        burnCounter(f, 16, top + 16, box.scale, number, kDigits);
        const uint32_t *pixels = colour.lumaPixels(128, 128);
        uint32_t phase = static_cast<uint32_t>(number * 24);
        uint32_t turned[1024];
        for (uint32_t i = 0; i < 1024; ++i) turned[i] = pixels[cosine_[(i + phase) & 1023]];
        const size_t w = static_cast<size_t>(f.width);
        auto fromLuma = [&](int row, int x0, int x1) {
            const uint8_t *y = f.y.data() + static_cast<size_t>(row) * w;
            uint32_t *out = rgb + static_cast<size_t>(row) * w;
            for (int i = x0; i < x1; ++i) out[i] = pixels[y[i]];
        };
        RowBands::shared().run(f.height, bandRows(f.width), [&](int first, int end) {
            for (int row = first; row < end; ++row) {
                if (row < top) {
                    fromLuma(row, 0, f.width);
                    continue;
                }
                uint32_t *out = rgb + static_cast<size_t>(row) * w;
                const uint16_t *p = phase_.data() + static_cast<size_t>(row - top) * w;
                for (size_t i = 0; i < w; ++i) out[i] = turned[p[i]];
                if (row >= box.y && row < box.y + box.h) fromLuma(row, box.x, box.x + box.w);
            }
        });
        return true;
    }

private:
    // Sizes the frame, draws its blanking and prepares the phases; the
    // first visible line.
    int begin(uint64_t number, const SignalDescription &signal, VideoFrame &f) {
        f.resize(static_cast<int>(signal.width), static_cast<int>(signal.height));
        renderBlanking(number, signal, f);
        const int top = static_cast<int>(signal.blank);
        prepare(f.width, f.height - top);
        return top;
    }
    static int counterScale(const VideoFrame &f) { return std::max(1, f.width / 160); }
    // The box burnCounter() fills, cut to the frame's visible lines.
    struct CounterBox {
        int scale, x, y, w, h;
    };
    static constexpr int kDigits = 6;
    static CounterBox counterBox(const VideoFrame &f, int top) {
        CounterBox box;
        box.scale = counterScale(f);
        box.x = std::clamp(16 - box.scale, 0, f.width);
        box.w = std::clamp(16 + kDigits * 6 * box.scale, box.x, f.width) - box.x;
        box.y = std::clamp(top + 16 - box.scale, top, f.height);
        box.h = std::clamp(top + 16 + 8 * box.scale, box.y, f.height) - box.y;
        return box;
    }
    // The luma of lines [first, end) (visible lines), this frame's phase.
    void drawPlanes(uint64_t number, VideoFrame &f, int first, int end) {
        const int top = f.height - height_;
        uint32_t phase = static_cast<uint32_t>(number * 24);
        uint8_t turned[1024];
        for (uint32_t i = 0; i < 1024; ++i) turned[i] = cosine_[(i + phase) & 1023];
        const size_t offset = static_cast<size_t>(first - top) * f.width;
        const size_t n = static_cast<size_t>(std::max(0, end - first)) * f.width;
        const uint16_t *p = phase_.data() + offset;
        uint8_t *y = f.y.data() + static_cast<size_t>(first) * f.width;
        for (size_t i = 0; i < n; ++i) y[i] = turned[p[i]];
    }
    // Phase of each pixel in 1/1024 turns: it grows with the square of the
    // distance from the centre, reaching half a turn per pixel at the edge.
    void prepare(int w, int h) {
        if (w == width_ && h == height_) return;
        width_ = w;
        height_ = h;
        phase_.resize(static_cast<size_t>(w) * h);
        double radius = std::max(1, std::max(w, h) / 2);
        for (int row = 0; row < h; ++row)
            for (int col = 0; col < w; ++col) {
                double dx = col - w / 2.0, dy = row - h / 2.0;
                phase_[static_cast<size_t>(row) * w + col] =
                    static_cast<uint16_t>(static_cast<uint64_t>((dx * dx + dy * dy) * 256.0 / radius) & 1023);
            }
        for (int i = 0; i < 1024; ++i)
            cosine_[i] = static_cast<uint8_t>(126 + 105 * std::cos(i * 2 * M_PI / 1024));
    }
    int width_ = 0, height_ = 0;
    std::vector<uint16_t> phase_;
    uint8_t cosine_[1024] = {};
};

class Gradient : public Source {
public:
    const char *kind() const override { return "gradient"; }
    void render(uint64_t number, const SignalDescription &signal, VideoFrame &f) override {
        f.resize(static_cast<int>(signal.width), static_cast<int>(signal.height));
        renderBlanking(number, signal, f);
        const int top = static_cast<int>(signal.blank);
        auto wave = [](uint64_t v) { v %= 440; return static_cast<int>(v < 220 ? v : 439 - v); };
        for (int row = top; row < f.height; ++row) {
            size_t base = static_cast<size_t>(row) * f.width;
            uint8_t cr = static_cast<uint8_t>(16 + wave(static_cast<uint64_t>(row) * 2 + number * 3) * 224 / 220);
            for (int col = 0; col < f.width; ++col) {
                f.y[base + col] = static_cast<uint8_t>(16 + wave(col + row + number * 4));
                f.cb[base + col] = static_cast<uint8_t>(16 + wave(col * 2 + number * 2) * 224 / 220);
                f.cr[base + col] = cr;
            }
        }
        burnCounter(f, 16, top + 16, std::max(1, f.width / 160), number, 6);
    }
};

// A still picture scaled to the visible area of each signal asked for.
class StillImage : public Source {
public:
    explicit StillImage(RgbImage image) : image_(std::move(image)) {}
    const char *kind() const override { return "image"; }
    void render(uint64_t number, const SignalDescription &signal, VideoFrame &f) override {
        int w = static_cast<int>(signal.width), h = static_cast<int>(signal.height);
        int top = static_cast<int>(signal.blank);
        if (cached_.width != w || cached_.height != h) {
            cached_.resize(w, h);
            std::vector<uint32_t> scaled(static_cast<size_t>(w) * (h - top));
            Scaler scaler;
            scaler.scale(image_.pixels.data(), image_.width, image_.height, image_.width,
                         scaled.data(), w, h - top, w);
            for (size_t i = 0; i < scaled.size(); ++i) {
                size_t at = static_cast<size_t>(top) * w + i;
                rgbToYCbCr(scaled[i], &cached_.y[at], &cached_.cb[at], &cached_.cr[at]);
            }
        }
        f = cached_;
        renderBlanking(number, signal, f);
    }

private:
    RgbImage image_;
    VideoFrame cached_;
};

// A file the still-picture reader takes: PPM or JPEG by its first bytes.
bool isStillPicture(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char head[2] = {};
    if (!in.read(reinterpret_cast<char *>(head), 2)) return false;
    return (head[0] == 'P' && (head[1] == '6' || head[1] == '3')) || (head[0] == 0xFF && head[1] == 0xD8);
}

}  // namespace

// Blanking lines are black, except one data line that carries a clock
// run-in and the frame number in binary, so that a widget that shows the
// blanking interval sees it move.
void renderBlanking(uint64_t number, const SignalDescription &signal, VideoFrame &f) {
    int blank = static_cast<int>(signal.blank);
    fillRect(f, 0, 0, f.width, blank, 16, 128, 128);
    if (blank < 4) return;
    int line = blank / 2;
    for (int x = 0; x < f.width / 4; x += 8) fillRect(f, x, line, 4, 2, 235, 128, 128);
    int bitWidth = std::max(1, (f.width * 3 / 4) / 32);
    for (int bit = 0; bit < 32; ++bit)
        if ((number >> (31 - bit)) & 1)
            fillRect(f, f.width / 4 + bit * bitWidth, line, bitWidth, 2, 235, 128, 128);
}

void burnCounter(VideoFrame &frame, int x, int y, int scale, uint64_t value, int digits) {
    fillRect(frame, x - scale, y - scale, (6 * digits + 1) * scale, 9 * scale, 16, 128, 128);
    for (int i = digits - 1; i >= 0; --i, value /= 10) {
        const uint8_t *glyph = kDigits[value % 10];
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5; ++col)
                if (glyph[row] & (0x10 >> col))
                    fillRect(frame, x + (i * 6 + col) * scale, y + row * scale, scale, scale, 235,
                             128, 128);
    }
}

std::unique_ptr<Source> makeSource(const std::string &pattern, std::string *error) {
    SourceContext context;
    context.signal = {kStandardNTSC, 640, 525, 45, 0, 0, 30000, 1001};
    return makeSource(pattern, context, error);
}

std::unique_ptr<Source> makeSource(const std::string &pattern, const SourceContext &context,
                                   std::string *error) {
    if (pattern == "bars") return std::make_unique<ColourBars>();
    if (pattern == "zoneplate") return std::make_unique<ZonePlate>();
    if (pattern == "gradient") return std::make_unique<Gradient>();
    if (pattern == "none") return nullptr;
    // A device or an address: opened on a thread of its own, which keeps
    // trying while it cannot be reached.
    if (isLiveSourceName(pattern)) {
        std::string why;
        std::unique_ptr<Source> live = LiveSource::open(pattern, context, &why);
        if (!live && error) *error = "source \"" + pattern + "\": " + why;
        return live;
    }
    std::error_code ignored;
    // An image sequence names its files by a pattern ("%04d").
    bool sequence = pattern.find('%') != std::string::npos;
    if (!sequence && !std::filesystem::exists(pattern, ignored)) {
        // Most often a mistyped pattern name rather than a missing file.
        if (error)
            *error = "source \"" + pattern +
                     "\": neither a pattern (bars, zoneplate, gradient, none) nor a file";
        return nullptr;
    }
    // A FIFO or a device would hold the board's start-up until someone
    // writes to it, and the board seeks in what it plays (a clip starts
    // again at its end).
    if (!sequence && !std::filesystem::is_regular_file(pattern, ignored)) {
        if (error)
            *error = "source \"" + pattern + "\": not a regular file (the board plays files, "
                     "patterns and image sequences)";
        return nullptr;
    }
    if (sequence || !isStillPicture(pattern)) {
        std::string why;
        std::unique_ptr<Source> video = VideoFileSource::open(pattern, context, &why);
        if (!video && error) *error = "source \"" + pattern + "\": " + why;
        return video;
    }
    RgbImage image;
    std::string why;
    if (!loadImageFile(pattern, &image, &why)) {
        if (error) *error = "source \"" + pattern + "\": " + why;
        return nullptr;
    }
    return std::make_unique<StillImage>(std::move(image));
}

}  // namespace zelboard

#include "model/OutputSinks.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <unistd.h>
#include <cstring>
#include <vector>

#include "model/ColourProcessing.h"
#include "model/Scaler.h"

namespace zelboard {
namespace {

class Y4mSink : public OutputSink {
public:
    Y4mSink(FILE *file, std::string path) : file_(file), path_(std::move(path)) {}
    ~Y4mSink() override { std::fclose(file_); }
    std::string describe() const override { return "y4m:" + path_; }

    void frame(const RgbImage &picture, const SignalSpec &signal) override {
        if (!started_) {
            width_ = picture.width & ~1;
            height_ = picture.height & ~1;
            std::fprintf(file_, "YUV4MPEG2 W%d H%d F%u:%u Ip A1:1 C420jpeg\n", width_, height_,
                         signal.rateNumerator, signal.rateDenominator);
            started_ = true;
        }
        const uint32_t *pixels = picture.pixels.data();
        int stride = picture.width;
        if (picture.width != width_ || picture.height != height_) {
            scaled_.resize(static_cast<size_t>(width_) * height_);
            scaler_.scale(picture.pixels.data(), picture.width, picture.height, picture.width,
                          scaled_.data(), width_, height_, width_);
            pixels = scaled_.data();
            stride = width_;
        }
        size_t n = static_cast<size_t>(width_) * height_;
        planes_.resize(n + n / 2);
        uint8_t *y = planes_.data(), *u = y + n, *v = u + n / 4;
        for (int row = 0; row < height_; row += 2)
            for (int col = 0; col < width_; col += 2) {
                int sumCb = 0, sumCr = 0;
                for (int k = 0; k < 4; ++k) {
                    int r = row + k / 2, c = col + k % 2;
                    uint8_t cb, cr;
                    rgbToYCbCr(pixels[static_cast<size_t>(r) * stride + c],
                               &y[static_cast<size_t>(r) * width_ + c], &cb, &cr);
                    sumCb += cb;
                    sumCr += cr;
                }
                size_t at = static_cast<size_t>(row / 2) * (width_ / 2) + col / 2;
                u[at] = static_cast<uint8_t>((sumCb + 2) / 4);
                v[at] = static_cast<uint8_t>((sumCr + 2) / 4);
            }
        std::fputs("FRAME\n", file_);
        std::fwrite(planes_.data(), 1, planes_.size(), file_);
        std::fflush(file_);
    }

private:
    FILE *file_;
    std::string path_;
    bool started_ = false;
    int width_ = 0, height_ = 0;
    Scaler scaler_;
    std::vector<uint32_t> scaled_;
    std::vector<uint8_t> planes_;
};

class WindowSink : public OutputSink {
public:
    explicit WindowSink(Upstream &upstream) : upstream_(upstream) {}
    ~WindowSink() override {
        buffer_.reset();
        if (window_ && upstream_.alive()) XDestroyWindow(upstream_.display(), window_);
    }
    std::string describe() const override { return "window"; }

    void frame(const RgbImage &picture, const SignalSpec &) override {
        if (!upstream_.alive()) return;
        Display *dpy = upstream_.display();
        if (!window_) {
            window_ = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0,
                                          static_cast<unsigned>(picture.width),
                                          static_cast<unsigned>(picture.height), 0, 0, 0);
            XStoreName(dpy, window_, "zelboard output");
            XMapWindow(dpy, window_);
            upstream_.describe(static_cast<uint32_t>(window_), &info_);
        }
        if (!buffer_ || buffer_->width() != picture.width || buffer_->height() != picture.height)
            buffer_ = upstream_.createBuffer(picture.width, picture.height, info_.depth);
        if (!buffer_) return;
        for (int row = 0; row < picture.height; ++row) {
            uint32_t *line = buffer_->pixels() + static_cast<size_t>(row) * buffer_->stride();
            std::memcpy(line, picture.pixels.data() + static_cast<size_t>(row) * picture.width,
                        picture.width * sizeof(uint32_t));
        }
        upstream_.putImage(static_cast<uint32_t>(window_), info_, *buffer_, 0, 0, picture.width,
                           picture.height);
        if (buffer_->shared()) upstream_.sync(); else upstream_.flush();
    }

private:
    Upstream &upstream_;
    Window window_ = 0;
    DrawableInfo info_;
    std::unique_ptr<ImageBuffer> buffer_;
};

}  // namespace

std::unique_ptr<OutputSink> makeY4mSink(const std::string &path, std::string *error) {
    FILE *file = path == "-" ? fdopen(dup(1), "w") : std::fopen(path.c_str(), "w");
    if (!file) {
        if (error) *error = "cannot open output " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<Y4mSink>(file, path);
}

std::unique_ptr<OutputSink> makeWindowSink(Upstream &upstream) {
    return std::make_unique<WindowSink>(upstream);
}

}  // namespace zelboard

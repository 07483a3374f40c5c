/*
 * Shows output frames in a window by copying each into an image buffer, converting the copy to the
 * window's pixel layout and putting it with a fence behind it. The window is made when the first
 * frame arrives. A flag shared with the fence's callback lets one put be under way at a time;
 * frames arriving meanwhile are counted and dropped, so the buffer is not rewritten while a put
 * may still need it.
 */
#include "model/OutputSinks.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "model/Painter.h"
#include "xconn/XRequests.h"

namespace zelboard {
namespace {

// The output frame in a window of its own on the upstream display,
// painted on the board's connection like any live window: a frame that
// finds the one before still on its way is skipped.
class WindowSink : public OutputSink {
public:
    explicit WindowSink(Upstream &upstream) : upstream_(upstream) {}
    ~WindowSink() override {
        buffer_.reset();
        if (window_ && upstream_.alive())
            upstream_.send(xreq::destroyWindow(upstream_.bigEndian(), window_), false);
    }
    std::string describe() const override { return "window"; }
    uint64_t framesDropped() const override { return dropped_; }

    void frame(const RgbImage &picture, const SignalDescription &, bool) override {
        if (!upstream_.alive()) return;
        const bool big = upstream_.bigEndian();
        if (!window_) {
            window_ = upstream_.newId();
            // In the bottom right-hand corner, out of the way of the
            // client windows that usually start at the top left.
            const int x = std::max(0, upstream_.screenWidth() - picture.width);
            const int y = std::max(0, upstream_.screenHeight() - picture.height);
            upstream_.send(xreq::createWindow(big, window_, upstream_.rootWindow(), x, y,
                                              picture.width, picture.height),
                           false);
            upstream_.send(xreq::setName(big, window_, "zelboard output"), false);
            upstream_.send(xreq::setPlacement(big, window_, x, y, picture.width, picture.height),
                           false);
            upstream_.send(xreq::mapWindow(big, window_), false);
            info_.isWindow = true;
            info_.depth = upstream_.rootDepth();
            info_.width = picture.width;
            info_.height = picture.height;
            upstream_.layoutOfDepth(info_.depth, &info_);
        }
        if (*inFlight_) {
            ++dropped_;
            return;
        }
        // The last put's fence has reported by now, so a buffer of the wrong size can be replaced.
        if (!buffer_ || !buffer_->usable() || buffer_->width() != picture.width ||
            buffer_->height() != picture.height)
            buffer_ = upstream_.createBuffer(picture.width, picture.height, info_.depth);
        if (!buffer_) return;
        for (int row = 0; row < picture.height; ++row) {
            // Picture rows lie width pixels apart, buffer rows stride pixels apart.
            uint32_t *line = buffer_->pixels() + static_cast<size_t>(row) * buffer_->stride();
            std::memcpy(line, picture.pixels.data() + static_cast<size_t>(row) * picture.width,
                        picture.width * sizeof(uint32_t));
            packPixels(line, static_cast<size_t>(picture.width), info_);
        }
        upstream_.putImage(upstream_, window_, info_, *buffer_, 0, 0, picture.width,
                           picture.height);
        *inFlight_ = true;
        // The callback holds its own share of the flag, so it may still run after the sink is
        // gone. The flag is raised before the fence is asked for: raised afterwards, it would
        // overwrite a callback that ran at once, and later frames would be dropped.
        upstream_.fence([flag = inFlight_](bool) { *flag = false; });
    }

private:
    Upstream &upstream_;
    uint32_t window_ = 0;
    DrawableInfo info_;
    std::unique_ptr<ImageBuffer> buffer_;
    std::shared_ptr<bool> inFlight_ = std::make_shared<bool>(false);
    uint64_t dropped_ = 0;
};

}  // namespace

std::unique_ptr<OutputSink> makeWindowSink(Upstream &upstream) {
    return std::make_unique<WindowSink>(upstream);
}

}  // namespace zelboard

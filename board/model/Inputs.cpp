#include "model/Inputs.h"

#include <algorithm>
#include <cstring>

namespace zelboard {
namespace {

// The first index of [0, n) where the two lines differ, n when none;
// compared eight bytes at a time.
size_t firstDifference(const uint8_t *a, const uint8_t *b, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) break;
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// One past the last index of [from, n) where they differ, from when none.
size_t endOfDifference(const uint8_t *a, const uint8_t *b, size_t from, size_t n) {
    size_t end = n;
    for (; end >= from + 8; end -= 8) {
        uint64_t x, y;
        std::memcpy(&x, a + end - 8, 8);
        std::memcpy(&y, b + end - 8, 8);
        if (x != y) break;
    }
    while (end > from && a[end - 1] == b[end - 1]) --end;
    return end;
}

}  // namespace

Input::Input(uint32_t channel, SourceDescription wiring, std::unique_ptr<Source> source)
    : channel_(channel), wiring_(std::move(wiring)), source_(std::move(source)) {}

void Input::rewire(SourceDescription wiring, std::unique_ptr<Source> source) {
    wiring_ = std::move(wiring);
    source_ = std::move(source);
    key_ = Key{};
}

void Input::setWiring(SourceDescription wiring) {
    wiring_ = std::move(wiring);
    key_ = Key{};
}

uint64_t frameNumberAt(const SignalDescription &signal, std::chrono::nanoseconds elapsed) {
    if (elapsed.count() < 0 || signal.rateNumerator == 0) return 0;
    // Frames since start at numerator/denominator frames per second.
    __int128 frames = static_cast<__int128>(elapsed.count()) * signal.rateNumerator /
                      (static_cast<__int128>(signal.rateDenominator) * 1000000000);
    return static_cast<uint64_t>(frames);
}

const uint32_t *Input::pictureAt(uint64_t number, const SignalDescription &signal, bool sync,
                                 const ColourValues &colour) {
    Key key;
    key.number = sync ? number : 0;
    key.standard = signal.standard;
    key.width = signal.width;
    key.height = signal.height;
    key.sync = sync;
    key.colour = colour;
    key.flags = flags;
    if (key == key_) return rgb_.data();
    size_t n = static_cast<size_t>(signal.width) * signal.height;
    changed_.assign(signal.height, ColumnSpan{0, static_cast<uint16_t>(signal.width)});
    if (!sync) {
        rgb_.assign(n, 0);
    } else {
        // Only the lines that differ from the last frame are converted
        // again, when nothing else changed; most of a picture stands still.
        bool sameSettings = key_.sync && key_.standard == key.standard &&
                            key_.width == key.width && key_.height == key.height &&
                            key_.colour == key.colour && key_.flags == key.flags &&
                            rgb_.size() == n;
        std::swap(frame_, previous_);
        processor_.configure(colour, flags);
        rgb_.resize(n);
        const size_t w = signal.width;
        // A source that writes its pixels itself changes all of them.
        if (source_->renderPixels(key.number, signal, frame_, processor_, rgb_.data())) {
            key_ = key;
            ++generation_;
            return rgb_.data();
        }
        source_->render(key.number, signal, frame_);
        bool comparable = sameSettings && previous_.y.size() == frame_.y.size();
        // The source may know which lines moved: the others are the same,
        // and where everything moves, comparing is wasted.
        Source::Motion motion = source_->motion(&moving_);
        if (motion == Source::Motion::Everywhere) comparable = false;
        if (motion == Source::Motion::Lines) std::sort(moving_.begin(), moving_.end());
        const bool linesKnown = comparable && motion == Source::Motion::Lines;
        size_t nextMoving = 0;
        for (size_t row = 0; row < signal.height; ++row) {
            size_t at = row * w;
            size_t begin = 0, end = w;
            if (linesKnown) {
                while (nextMoving < moving_.size() && static_cast<size_t>(moving_[nextMoving].second) <= row)
                    ++nextMoving;
                if (nextMoving == moving_.size() || static_cast<size_t>(moving_[nextMoving].first) > row) {
                    changed_[row] = {};
                    continue;
                }
            }
            if (comparable) {
                const uint8_t *now[3] = {&frame_.y[at], &frame_.cb[at], &frame_.cr[at]};
                const uint8_t *before[3] = {&previous_.y[at], &previous_.cb[at], &previous_.cr[at]};
                begin = w;
                for (int p = 0; p < 3; ++p) begin = std::min(begin, firstDifference(now[p], before[p], begin));
                if (begin == w) {
                    changed_[row] = {};
                    continue;
                }
                end = begin + 1;
                for (int p = 0; p < 3; ++p)
                    end = std::max(end, endOfDifference(now[p], before[p], end, w));
            }
            changed_[row] = {static_cast<uint16_t>(begin), static_cast<uint16_t>(end)};
            processor_.convert(&frame_.y[at + begin], &frame_.cb[at + begin], &frame_.cr[at + begin],
                               &rgb_[at + begin], end - begin);
        }
    }
    key_ = key;
    ++generation_;
    return rgb_.data();
}

}  // namespace zelboard

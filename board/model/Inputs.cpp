#include "model/Inputs.h"

#include <algorithm>

namespace zelboard {

Input::Input(uint32_t channel, SourceSpec wiring, std::unique_ptr<Source> source)
    : channel_(channel), wiring_(std::move(wiring)), source_(std::move(source)),
      epoch_(std::chrono::steady_clock::now()) {}

uint64_t Input::frameNumberNow(const SignalSpec &signal) const {
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - epoch_).count();
    // Frames since start at numerator/denominator frames per second.
    __int128 frames = static_cast<__int128>(elapsed) * signal.rateNumerator /
                      (static_cast<__int128>(signal.rateDenominator) * 1000000000);
    return static_cast<uint64_t>(frames);
}

const uint32_t *Input::picture(const SignalSpec &signal, bool sync, const ColourValues &colour,
                               uint64_t *frameNumber) {
    Key key;
    key.number = sync ? frameNumberNow(signal) : 0;
    key.standard = signal.standard;
    key.width = signal.width;
    key.height = signal.height;
    key.sync = sync;
    key.colour = colour;
    key.flags = flags;
    if (frameNumber) *frameNumber = key.number;
    if (key == key_) return rgb_.data();
    size_t n = static_cast<size_t>(signal.width) * signal.height;
    rgb_.resize(n);
    if (!sync) {
        std::fill(rgb_.begin(), rgb_.end(), 0);
    } else {
        source_->render(key.number, signal, frame_);
        processor_.configure(colour, flags);
        processor_.convert(frame_, rgb_.data());
    }
    key_ = key;
    ++generation_;
    return rgb_.data();
}

}  // namespace zelboard

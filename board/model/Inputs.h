// The board's inputs: the source wired to each input channel, the
// picture settings of the input ("input_config" words), and the frames it
// delivers, rendered once per frame period and shared by every window
// that shows them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/BoardDescription.h"
#include "model/ColourProcessing.h"
#include "model/Sources.h"

namespace zelboard {

struct ColumnSpan {
    uint16_t begin = 0, end = 0;
    bool empty() const { return begin >= end; }
};

// The number of the frame of a signal that is due `elapsed` after the
// signal's clock started.
uint64_t frameNumberAt(const SignalDescription &signal, std::chrono::nanoseconds elapsed);

class Input {
public:
    Input(uint32_t channel, SourceDescription wiring, std::unique_ptr<Source> source);

    uint32_t channel() const { return channel_; }
    const SourceDescription &wiring() const { return wiring_; }
    bool connected() const { return source_ != nullptr; }
    // A pulled cable: no signal at all, while the source goes on in its
    // place (a clip keeps playing on its clock).
    bool cablePlugged() const { return cable_; }
    void setCable(bool plugged) { cable_ = plugged; }
    // The input carries a signal of this standard (whatever its format).
    bool carries(uint32_t standard) const {
        return connected() && cable_ && standard == wiring_.standard;
    }
    const char *sourceKind() const { return source_ ? source_->kind() : "none"; }
    // The source delivers a synchronised picture for this standard and
    // format only when they are the ones it is wired with, and only while
    // it has a picture to deliver (a clip that does not loop ends).
    bool syncs(uint32_t standard, uint32_t format) const {
        return carries(standard) && format == wiring_.format && source_->signalPresent();
    }
    const Source *source() const { return source_.get(); }
    // New wiring, and the source that goes with it (null: nothing on the
    // input); the next picture is rendered from them.
    void rewire(SourceDescription wiring, std::unique_ptr<Source> source);
    // The same wiring on another signal or format, the source kept.
    void setWiring(SourceDescription wiring);

    PictureFlags flags;
    std::string configWord;  // last "input_config" word, as given

    // Frame `number` of a signal, as 0x00RRGGBB pixels of the whole frame
    // (blanking included), with the colour values applied.  Frames without
    // sync are black.  The pointer stays valid until the next call.
    const uint32_t *pictureAt(uint64_t number, const SignalDescription &signal, bool sync,
                              const ColourValues &colour);
    // Changes whenever picture() produces new pixels; never 0.
    uint64_t generation() const { return generation_; }
    // Which parts of the latest picture differ from the picture of the
    // generation before it: per frame line, the columns [begin, end) that
    // changed (begin == end when none did).
    const std::vector<ColumnSpan> &changedRows() const { return changed_; }
    uint64_t previousGeneration() const { return generation_ - 1; }

private:
    uint32_t channel_;
    SourceDescription wiring_;
    std::unique_ptr<Source> source_;
    bool cable_ = true;
    VideoFrame frame_, previous_;
    ColourProcessor processor_;
    std::vector<uint32_t> rgb_;
    uint64_t generation_ = 0;
    std::vector<ColumnSpan> changed_;
    std::vector<std::pair<int, int>> moving_;  // what the source said moved
    // What rgb_ holds.
    struct Key {
        uint64_t number = ~0ull;
        uint32_t standard = 0, width = 0, height = 0;
        bool sync = false;
        ColourValues colour;
        PictureFlags flags;
        bool operator==(const Key &) const = default;
    } key_;
};

}  // namespace zelboard

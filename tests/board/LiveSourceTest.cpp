// A live source on an input, without an X server: a new picture is drawn
// into the screen pixels at once, a repeated one costs nothing (no line
// of the picture is marked changed), and the planes behind a repeated
// picture are the picture's, as the colour settings need them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "TestServers.h"
#include "model/Inputs.h"
#include "model/LiveSource.h"

namespace zelboard {
namespace {

const SignalDescription kNtsc{kStandardNTSC, 640, 525, 45, 0, 0, 30000, 1001};
constexpr int kTop = 45;
constexpr size_t kPixels = 640 * 525;

int difference(uint32_t a, uint32_t b) {
    int most = 0;
    for (int shift = 0; shift < 24; shift += 8)
        most = std::max(most, std::abs(int((a >> shift) & 255) - int((b >> shift) & 255)));
    return most;
}

class LivePictures : public ::testing::Test {
protected:
    void SetUp() override {
        SourceContext context;
        context.signal = kNtsc;
        std::string error;
        // One picture a second: frames of the signal in between repeat it.
        auto live = LiveSource::open("lavfi:testsrc2=size=640x480:rate=1", context, &error);
        ASSERT_TRUE(live) << error;
        source_ = live.get();
        SourceDescription wiring;
        wiring.standard = kStandardNTSC;
        input_ = std::make_unique<Input>(0, wiring, std::move(live));
        ASSERT_TRUE(zeltest::waitFor([&] { return source_->signalPresent(); }, 10000));
    }

    uint64_t repeated() const {
        nlohmann::json out;
        source_->describe(out);
        return out["picturesRepeated"].get<uint64_t>();
    }
    // The next frame; whether it repeated the picture of the frame before.
    std::vector<uint32_t> next(const ColourValues &colour, bool *repeat) {
        const uint64_t before = repeated();
        const uint32_t *rgb = input_->pictureAt(++number_, kNtsc, true, colour);
        *repeat = repeated() != before;
        return {rgb, rgb + kPixels};
    }
    bool pictureLinesChanged() const {
        const auto &rows = input_->changedRows();
        return std::any_of(rows.begin() + kTop, rows.end(), [](ColumnSpan s) { return !s.empty(); });
    }
    // Frames until one shows a new picture.
    std::vector<uint32_t> fresh(const ColourValues &colour) {
        std::vector<uint32_t> shown;
        bool repeat = true;
        EXPECT_TRUE(zeltest::waitFor([&] {
            shown = next(colour, &repeat);
            return !repeat;
        }, 10000));
        return shown;
    }

    LiveSource *source_ = nullptr;
    std::unique_ptr<Input> input_;
    uint64_t number_ = 0;
};

// With the neutral settings and with others: a new picture marks every
// line; the frame after it repeats it with no line of the picture marked
// and the same pixels; made again from the planes (the wiring set anew, so
// nothing is taken from the frame before) it is the same picture.
TEST_F(LivePictures, ARepeatedPictureChangesNoLineAndItsPlanesAreThePicture) {
    ColourValues adjusted;
    adjusted.brightness = 150;
    adjusted.saturation = 100;
    struct Case {
        const char *name;
        ColourValues colour;
        int tolerance;  // the neutral pixels come from the decoded picture, not the planes
    } cases[] = {{"neutral", ColourValues{}, 4}, {"adjusted", adjusted, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool checked = false;
        // A new picture may come between two frames: then again.
        for (int attempt = 0; attempt < 5 && !checked; ++attempt) {
            const std::vector<uint32_t> first = fresh(c.colour);
            EXPECT_TRUE(pictureLinesChanged());
            bool repeat = false;
            const std::vector<uint32_t> again = next(c.colour, &repeat);
            if (!repeat) continue;
            EXPECT_FALSE(pictureLinesChanged()) << "a repeated picture marked lines changed";
            EXPECT_TRUE(std::equal(first.begin() + kTop * 640, first.end(), again.begin() + kTop * 640));
            // The frame number in the blanking lines moved on.
            const auto &rows = input_->changedRows();
            EXPECT_TRUE(std::any_of(rows.begin(), rows.begin() + kTop, [](ColumnSpan s) { return !s.empty(); }));
            input_->setWiring(input_->wiring());
            const std::vector<uint32_t> planes = next(c.colour, &repeat);
            if (!repeat) continue;
            EXPECT_TRUE(pictureLinesChanged());
            int worst = 0;
            for (size_t i = kTop * 640; i < kPixels; ++i) worst = std::max(worst, difference(planes[i], first[i]));
            EXPECT_LE(worst, c.tolerance);
            checked = true;
        }
        EXPECT_TRUE(checked) << "no picture was ever repeated";
    }
}

}  // namespace
}  // namespace zelboard

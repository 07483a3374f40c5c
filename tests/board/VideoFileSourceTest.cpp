// Video files and image sequences on an input, without an X server: which
// picture each frame of the signal shows, the end of a clip that does not
// loop, letterboxing, and the files that cannot be played.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "TestClips.h"
#include "TestServers.h"
#include "model/MediaReader.h"
#include "model/Sources.h"
#include "model/VideoFileSource.h"

namespace zelboard {
namespace {

namespace fs = std::filesystem;
using zeltest::ClipRecipe;

const SignalDescription kNtsc{kStandardNTSC, 640, 525, 45, 0, 0, 30000, 1001};
const SignalDescription kPal{kStandardPAL, 768, 625, 49, 0, 0, 25, 1};

class VideoFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/board-video-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string clip(const std::string &name, const ClipRecipe &recipe) {
        std::string path = (dir_ / name).string(), error;
        EXPECT_TRUE(zeltest::makeClip(path, recipe, &error)) << error;
        return path;
    }

    // A short clip of upright colour bands of that size, coded with the
    // output options `codec` (whose filters may draw over them); empty
    // when ffmpeg fails.
    std::string bandsClip(const std::vector<uint32_t> &bands, int width, int height,
                          const std::string &codec) {
        ClipRecipe recipe;
        recipe.width = width;
        recipe.height = height;
        recipe.seconds = 0.4;
        recipe.codec = codec;
        std::string path = (dir_ / "bands.mp4").string(), error;
        if (zeltest::makeColourBands(path, bands, recipe, &error)) return path;
        ADD_FAILURE() << error;
        return {};
    }

    // A source on `signal` whose clock reads `now_`.
    std::unique_ptr<VideoFileSource> open(const std::string &path, const SignalDescription &signal,
                                          bool loop = true) {
        SourceContext context;
        context.signal = signal;
        context.loop = loop;
        context.frameNow = [this] { return now_; };
        std::string error;
        auto source = VideoFileSource::open(path, context, &error);
        EXPECT_TRUE(source) << error;
        return source;
    }

    // Renders frame n once the decoder has it.
    void renderAt(VideoFileSource &source, uint64_t n, const SignalDescription &signal) {
        EXPECT_TRUE(zeltest::waitFor([&] { return source.decodedFor(n); }, 10000, 1))
            << "frame " << n << " never decoded";
        now_ = n;
        source.render(n, signal, frame_);
    }
    int shownAt(VideoFileSource &source, uint64_t n, const SignalDescription &signal) {
        renderAt(source, n, signal);
        return visibleNumber(signal);
    }

    // The frame number shown in `area` of the visible picture (all of it
    // by default).
    int visibleNumber(const SignalDescription &signal, Rect area = {}) {
        int w = static_cast<int>(signal.width), top = static_cast<int>(signal.blank);
        if (area.empty()) area = {0, 0, w, static_cast<int>(signal.height) - top};
        return zeltest::clipFrameNumber(
            [&](int x, int y) {
                return frame_.y[static_cast<size_t>(top + area.y + y) * w + area.x + x];
            },
            area.w, area.h);
    }

    fs::path dir_;
    uint64_t now_ = 0;
    VideoFrame frame_;
};

// The clip frame nearest in time to frame n of the signal (halfway goes
// to the later one).
int64_t nearestFrame(uint64_t n, const SignalDescription &signal, int64_t clipNum, int64_t clipDen) {
    __int128 num = static_cast<__int128>(2) * n * signal.rateDenominator * clipNum +
                   static_cast<__int128>(signal.rateNumerator) * clipDen;
    return static_cast<int64_t>(num / (static_cast<__int128>(2) * signal.rateNumerator * clipDen));
}

TEST_F(VideoFiles, EachFrameShowsTheNearestPictureInTimeWithoutDrift) {
    struct Case {
        const char *rate;
        int64_t num, den;
        SignalDescription signal;
    } cases[] = {
        {"25", 25, 1, kNtsc},             // slower clip: some pictures twice
        {"30000/1001", 30000, 1001, kPal},  // faster clip: some pictures left out
        {"25", 25, 1, kPal},              // the same rate: one for one
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        ClipRecipe recipe;
        recipe.rate = c.rate;
        recipe.seconds = 2;
        std::string path = clip("clip.mp4", recipe);
        auto source = open(path, c.signal);
        ASSERT_TRUE(source);
        int64_t pictures = (2 * c.num + c.den - 1) / c.den;
        // Three passes through the clip, then a jump far ahead (hours
        // into the run, as when nobody looked for a long time).
        int repeats = 0, last = -1, mismatches = 0, rendered = 0;
        const uint64_t runs[][2] = {{0, 200}, {2000000, 2000090}};
        for (auto [first, end] : runs) {
            if (first) {
                EXPECT_EQ(source->framesDropped(), 0u) << "dropped although each was waited for";
                now_ = first;
                source->render(first, c.signal, frame_);  // asks the decoder to go there
            }
            for (uint64_t n = first + (first ? 1 : 0); n < end; ++n) {
                int shown = shownAt(*source, n, c.signal);
                int64_t expected = nearestFrame(n, c.signal, c.num, c.den) % pictures;
                if (shown != expected && ++mismatches <= 5)
                    ADD_FAILURE() << "frame " << n << " shows " << shown << ", not " << expected;
                repeats += shown == last;
                last = shown;
                ++rendered;
            }
        }
        EXPECT_EQ(mismatches, 0);
        // Repeats as often as the rates imply, and no more.
        double ratio = double(c.signal.rateNumerator) / c.signal.rateDenominator / (double(c.num) / c.den);
        double implied = std::max(0.0, 1.0 - 1.0 / ratio) * rendered;
        EXPECT_LE(repeats, std::ceil(implied) + 1);
        // At most the picture for the instant of the jump, which could
        // not be there in time.
        EXPECT_LE(source->framesDropped(), 1u);
    }
}

TEST_F(VideoFiles, AClipThatDoesNotLoopEndsTheSignalAfterItsLastPicture) {
    ClipRecipe recipe;
    recipe.seconds = 1;  // pictures at 0 .. 0.96 s, each 40 ms
    std::string path = clip("once.mp4", recipe);
    auto source = open(path, kNtsc, false);
    ASSERT_TRUE(source);
    for (uint64_t n = 0; n < 29; ++n) {
        ASSERT_EQ(shownAt(*source, n, kNtsc), nearestFrame(n, kNtsc, 25, 1));
        EXPECT_TRUE(source->signalPresent());
    }
    EXPECT_EQ(shownAt(*source, 29, kNtsc), 24);  // 0.967 s: the last picture
    EXPECT_TRUE(source->signalPresent());
    now_ = 30;  // 1.001 s
    EXPECT_TRUE(zeltest::waitFor([&] { return !source->signalPresent(); }, 10000))
        << "the signal outlives the clip";
    nlohmann::json status;
    source->describe(status);
    EXPECT_EQ(status["ended"], true);
    EXPECT_EQ(status["loop"], false);
    EXPECT_EQ(status["framesDecoded"], 25);
}

TEST_F(VideoFiles, SequencesOfPicturesPlayAndOtherShapesAreLetterboxed) {
    // A sequence of PNG files (25 pictures per second, the default of a
    // sequence), 8:3: 640 x 240 in the middle of 640 x 480.
    ClipRecipe recipe;
    recipe.width = 320;
    recipe.height = 120;
    recipe.seconds = 0.4;
    recipe.codec = "-f image2 -pix_fmt rgb24";
    fs::create_directory(dir_ / "frames");
    clip("frames/%04d.png", recipe);
    std::string error;
    SourceContext context;
    context.signal = kNtsc;
    auto source = makeSource((dir_ / "frames/%04d.png").string(), context, &error);
    ASSERT_TRUE(source) << error;
    EXPECT_STREQ(source->kind(), "video");
    auto *video = dynamic_cast<VideoFileSource *>(source.get());
    ASSERT_NE(video, nullptr);
    for (uint64_t n = 0; n < 12; ++n) {
        renderAt(*video, n, kNtsc);
        EXPECT_EQ(visibleNumber(kNtsc, {0, 120, 640, 240}), nearestFrame(n, kNtsc, 25, 1)) << n;
        for (int row : {0, 119, 360, 479})
            for (int x : {0, 320, 639})
                ASSERT_EQ(frame_.y[static_cast<size_t>(45 + row) * 640 + x], 16)
                    << "no black bar at line " << row;
    }
}

TEST(Letterbox, FitsThePictureWholeKeepingItsShape) {
    struct Case {
        int w, h;
        double sar;
        Rect expected;
    } cases[] = {
        {640, 480, 1, {0, 0, 640, 480}},
        {1920, 1080, 1, {0, 60, 640, 360}},
        {480, 480, 1, {80, 0, 480, 480}},
        {720, 576, 16.0 / 15, {0, 0, 640, 480}},  // PAL 4:3 with its pixel shape
        {720, 480, 0, {0, 26, 640, 427}},          // no shape stated: square
    };
    for (const Case &c : cases) {
        Rect r = letterbox(c.w, c.h, c.sar, 640, 480);
        EXPECT_EQ((std::vector<int>{r.x, r.y, r.w, r.h}),
                  (std::vector<int>{c.expected.x, c.expected.y, c.expected.w, c.expected.h}))
            << c.w << "x" << c.h;
    }
}

TEST_F(VideoFiles, ASinglePictureIsAStillThatNeverEnds) {
    ClipRecipe recipe;
    recipe.seconds = 0.04;
    recipe.codec = "-frames:v 1 -pix_fmt rgb24";
    std::string path = clip("one.png", recipe);
    auto source = open(path, kNtsc, false);
    ASSERT_TRUE(source);
    EXPECT_EQ(shownAt(*source, 0, kNtsc), 0);
    EXPECT_TRUE(zeltest::waitFor([&] { return std::string(source->kind()) == "image"; }));
    now_ = 100000;
    EXPECT_TRUE(source->signalPresent());
    EXPECT_EQ(shownAt(*source, 100000, kNtsc), 0);
}

TEST_F(VideoFiles, TheReactorNeverWaitsForASlowDecoder) {
    // Rendering as fast as the loop goes outruns any decoder: frames are
    // shown late or not at all, never out of order.
    ClipRecipe recipe;
    recipe.rate = "60";
    recipe.seconds = 6;
    std::string path = clip("fast.mp4", recipe);
    auto source = open(path, kNtsc);
    ASSERT_TRUE(source);
    int last = 0, behind = 0;
    auto started = std::chrono::steady_clock::now();
    for (uint64_t n = 0; n < 150; ++n) {
        now_ = n;
        source->render(n, kNtsc, frame_);
        int shown = visibleNumber(kNtsc);
        ASSERT_GE(shown, last) << "frame " << n << " went back";
        behind += shown < nearestFrame(n, kNtsc, 60, 1);
        last = shown;
    }
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GT(behind, 75) << "the reactor waited for the decoder";
    EXPECT_LT(took, std::chrono::seconds(5)) << "rendering waited for decoding";
    // How many of the late pictures count as dropped depends on how far
    // behind the decoder was (far behind, it seeks past them), which a
    // loaded machine changes; never more than it decoded.
    EXPECT_LE(source->framesDropped(), source->framesDecoded());
}

// Clips of flat colour bands coded in a matrix and range, on the NTSC
// input (640 x 480 visible): the planes render() makes and the pixels
// renderPixels() makes with neutral settings both show what ffmpeg
// decodes, whichever thread made them (the decoder makes what was last
// asked for, the reactor the other); other settings apply to the planes.
TEST_F(VideoFiles, EveryMatrixAndRangeShowsWhatFfmpegDecodesInPlanesAndPixels) {
    const std::vector<uint32_t> bands = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff, 0x404040};
    constexpr int kTolerance = 5;  // a wrong matrix or range is off by 7 to 20 or more
#define TAGS709 " -colorspace bt709 -color_primaries bt709 -color_trc bt709"
    struct Case {
        const char *name;
        int width, height;
        const char *codec, *reference;
        Rect shown;  // where the picture lands in the visible lines
    } cases[] = {
        {"BT.709 at the input's size", 640, 480,
         "-vf scale=out_color_matrix=bt709:out_range=tv,format=yuv420p" TAGS709
         " -color_range tv -c:v libx264", "", {0, 0, 640, 480}},
        {"BT.709 full range, scaled", 1280, 720,
         "-vf scale=out_color_matrix=bt709:out_range=pc,format=yuv420p" TAGS709
         " -color_range pc -c:v libx264", "", {0, 60, 640, 360}},
        {"BT.601 full range", 640, 480,
         "-vf scale=out_color_matrix=bt601:out_range=pc,format=yuv420p -colorspace bt470bg"
         " -color_range pc -c:v libx264", "", {0, 0, 640, 480}},
        {"untagged high definition, 4:4:4", 1280, 720,
         "-vf scale=out_color_matrix=bt709:out_range=tv,format=yuv444p -c:v libx264",
         "-vf scale=in_color_matrix=bt709:in_range=tv", {0, 60, 640, 360}},
    };
#undef TAGS709
    const int w = 640, h = 525, top = 45, n = static_cast<int>(bands.size());
    ColourProcessor neutral, adjusted;
    ColourValues values;
    values.brightness = 150;
    values.hue = 100;
    values.saturation = 90;
    adjusted.configure(values, {});
    auto difference = [](uint32_t a, uint32_t b) {
        int most = 0;
        for (int shift : {0, 8, 16})
            most = std::max(most, std::abs(int((a >> shift) & 255) - int((b >> shift) & 255)));
        return most;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = bandsClip(bands, c.width, c.height, c.codec), error;
        ASSERT_FALSE(path.empty());
        std::vector<uint32_t> decoded = zeltest::ffmpegPicture(path, c.width, c.height, c.reference, &error);
        ASSERT_FALSE(decoded.empty()) << error;
        auto source = open(path, kNtsc);
        ASSERT_TRUE(source);
        std::vector<uint32_t> rgb(static_cast<size_t>(w) * h), converted(rgb.size());
        VideoFrame scratch;
        for (uint64_t frame = 0; frame < 6; ++frame) {
            SCOPED_TRACE("frame " + std::to_string(frame));
            const bool pixelsFirst = frame % 2;
            if (pixelsFirst) {
                ASSERT_TRUE(zeltest::waitFor([&] { return source->decodedFor(frame); }, 10000, 1));
                now_ = frame;
                ASSERT_TRUE(source->renderPixels(frame, kNtsc, scratch, neutral, rgb.data()));
                renderAt(*source, frame, kNtsc);
            } else {
                renderAt(*source, frame, kNtsc);
                ASSERT_TRUE(source->renderPixels(frame, kNtsc, scratch, neutral, rgb.data()));
            }
            neutral.convert(frame_, converted.data());
            for (int k = 0; k < n; ++k) {
                int x = (2 * k + 1) * c.width / (2 * n), y = c.height / 2;
                uint32_t expected = decoded[static_cast<size_t>(y) * c.width + x];
                size_t at = static_cast<size_t>(top + c.shown.y + y * c.shown.h / c.height) * w +
                            c.shown.x + x * c.shown.w / c.width;
                EXPECT_LE(difference(converted[at], expected), kTolerance)
                    << "planes, band " << k << ": " << std::hex << converted[at] << " against " << expected;
                EXPECT_LE(difference(rgb[at], expected), kTolerance)
                    << "pixels, band " << k << ": " << std::hex << rgb[at] << " against " << expected;
            }
            // The blanking lines and the black bars are the same either way.
            EXPECT_TRUE(std::equal(rgb.begin(), rgb.begin() + (top + c.shown.y) * w, converted.begin()));
            if (c.shown.h < 480) {
                EXPECT_EQ(rgb.back(), 0u);
            }
            // Other settings: the planes converted as they are.
            ASSERT_TRUE(source->renderPixels(frame, kNtsc, scratch, adjusted, rgb.data()));
            adjusted.convert(frame_, converted.data());
            EXPECT_TRUE(rgb == converted) << "the colour settings were not applied to the planes";
        }
    }
}

TEST_F(VideoFiles, APictureShownSmallerIsTheMeanOfWhatEachPixelCovers) {
    // Grey, drawn over the bands and coded losslessly: lines of one sample alternating dark and
    // light across (left quarter) and down (second quarter), and edges
    // one sample past where a pixel shown starts, across (right half,
    // top) and down (right half, bottom).  Each pixel shown must be the
    // mean of what it covers: a filter that picks samples shows the lines
    // dark or light, one that is off by a sample moves the edges.
    const std::string pattern =
        "geq=lum='if(lt(X\\,W/4)\\,if(mod(X\\,2)\\,235\\,16)\\,if(lt(X\\,W/2)\\,"
        "if(mod(Y\\,2)\\,235\\,16)\\,if(lt(Y\\,H/2)\\,if(lt(X\\,5*W/8+1)\\,16\\,235)\\,"
        "if(lt(Y\\,3*H/4+1)\\,235\\,16))))':cb=128:cr=128";
    struct Case {
        const char *name;
        int width, height;
        const char *format;
    } cases[] = {
        {"4:2:0 at half its size", 1280, 720, "yuv420p"},
        {"4:2:0 at a third", 1920, 1080, "yuv420p"},
        {"4:4:4 at half its size", 1280, 720, "yuv444p"},
    };
    const int w = 640, h = 525, top = 45;
    const Rect shown{0, 60, 640, 360};
    constexpr int kTolerance = 5;  // the lines are 127 grey, light or dark 0 and 255
    ColourProcessor neutral;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = bandsClip({0, 0}, c.width, c.height,
                                     std::string("-vf format=") + c.format + "," + pattern +
                                         " -c:v libx264 -qp 0"),
                    error;
        ASSERT_FALSE(path.empty());
        std::vector<uint32_t> expected = zeltest::ffmpegPicture(
            path, shown.w, shown.h, "-vf scale=640:360:flags=area", &error);
        ASSERT_FALSE(expected.empty()) << error;
        auto source = open(path, kNtsc);
        ASSERT_TRUE(source);
        std::vector<uint32_t> rgb(static_cast<size_t>(w) * h), converted(rgb.size());
        VideoFrame scratch;
        ASSERT_TRUE(zeltest::waitFor([&] { return source->decodedFor(0); }, 10000, 1));
        ASSERT_TRUE(source->renderPixels(0, kNtsc, scratch, neutral, rgb.data()));
        renderAt(*source, 0, kNtsc);
        neutral.convert(frame_, converted.data());
        // The grey of each pixel shown (blue, as red and green).
        auto compare = [&](const std::vector<uint32_t> &got, const char *what) {
            int wrong = 0;
            std::string first;
            for (int y = 0; y < shown.h; ++y)
                for (int x = 0; x < shown.w; ++x) {
                    const int want = expected[static_cast<size_t>(y) * shown.w + x] & 255;
                    const int is = got[static_cast<size_t>(top + shown.y + y) * w + shown.x + x] & 255;
                    if (std::abs(is - want) > kTolerance && wrong++ == 0)
                        first = std::to_string(x) + "," + std::to_string(y) + ": " +
                                std::to_string(is) + " against " + std::to_string(want);
                }
            EXPECT_EQ(wrong, 0) << what << ", the first at " << first;
        };
        compare(rgb, "pixels");
        compare(converted, "planes");
    }
}

TEST_F(VideoFiles, FilesThatCannotBePlayedSayWhy) {
    std::ofstream(dir_ / "noise.mp4") << std::string(5000, '\x5a');
    std::string good = clip("good.mp4", ClipRecipe{});
    {
        std::ifstream in(good, std::ios::binary);
        std::string head(2000, '\0');
        in.read(head.data(), 2000);
        std::ofstream(dir_ / "cut.mp4", std::ios::binary) << head;  // its index is at the end
    }
    std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i sine=d=0.5 '" +
                          (dir_ / "sound.wav").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    struct Case {
        std::string pattern, says;
    } cases[] = {
        {(dir_ / "noise.mp4").string(), "cannot read it as video"},
        {(dir_ / "cut.mp4").string(), "cannot read it as video"},
        {(dir_ / "sound.wav").string(), "no video stream"},
        {(dir_ / "none/%04d.png").string(), "cannot read it as video"},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_EQ(makeSource(c.pattern, &error), nullptr) << c.pattern;
        EXPECT_NE(error.find(c.pattern), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace zelboard

namespace zelboard {
namespace {

TEST(BoardDescriptionLoop, SourcesLoopUnlessToldNotTo) {
    const std::string channels = R"("channels": [{"channel": 1, "signals": [{"standard": 2, "width": 640, "height": 525}]}])";
    struct Case {
        std::string source;
        bool parses, loop;
    } cases[] = {
        {R"({"channel": 1, "standard": 2, "format": 2, "pattern": "a.mp4"})", true, true},
        {R"({"channel": 1, "standard": 2, "format": 2, "pattern": "a.mp4", "loop": false})", true, false},
        {R"({"channel": 1, "standard": 2, "format": 2, "pattern": "a.mp4", "loop": "no"})", false, false},
    };
    for (const Case &c : cases) {
        BoardDescription d;
        std::string error;
        bool parsed = BoardDescription::parse("{" + channels + R"(, "sources": [)" + c.source + "]}",
                                              &d, &error);
        ASSERT_EQ(parsed, c.parses) << c.source << ": " << error;
        if (parsed)
            EXPECT_EQ(d.sources.at(0).loop, c.loop) << c.source;
        else
            EXPECT_NE(error.find("\"loop\""), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace zelboard

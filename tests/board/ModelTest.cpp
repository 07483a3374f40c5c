// The board's model without an X server: description, sources, colour
// processing, the scaling filter and the NVRAM file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "model/BoardDescription.h"
#include "model/ColourProcessing.h"
#include "model/Inputs.h"
#include "model/Nvram.h"
#include "model/Scaler.h"
#include "model/Sources.h"
#include "model/WorkBudget.h"

namespace zelboard {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the six X in place, so the name must be a writable array and not a string
// literal. It creates the directory with mode 0700, which the Nvram tests below depend on: a
// directory that others can write would make store() refuse. Each caller removes the directory
// itself at its end, so a test that an ASSERT ends early leaves it in /tmp.
fs::path scratchDir() {
    char name[] = "/tmp/board-model-XXXXXX";
    return fs::path(mkdtemp(name));
}

// The three helpers take a pixel as 0xRRGGBB and return int, so that differences between channels
// can go below zero without wrapping.
int red(uint32_t p) { return (p >> 16) & 255; }
int green(uint32_t p) { return (p >> 8) & 255; }
int blue(uint32_t p) { return p & 255; }

TEST(BoardDescription, DefaultHasTheDocumentedChannels) {
    BoardDescription d = BoardDescription::builtIn();
    EXPECT_EQ(d.hardware, 9u);
    // Both input channels must offer the same formats and signals; channel 32, checked further
    // down, is the output and takes formats 2 and 3 only.
    for (uint32_t ch : {1u, 2u}) {
        const ChannelDescription *c = d.channel(ch);
        ASSERT_NE(c, nullptr);
        EXPECT_FALSE(c->output);
        EXPECT_EQ(c->formats, (std::vector<uint32_t>{2, 3, 4, 5}));
        ASSERT_NE(c->signal(2), nullptr);
        EXPECT_EQ(c->signal(2)->height, 525u);
        EXPECT_EQ(c->signal(4)->blank, 49u);
    }
    const ChannelDescription *out = d.channel(32);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(out->output);
    EXPECT_EQ(out->formats, (std::vector<uint32_t>{2, 3}));
    ASSERT_NE(d.source(1), nullptr);
    EXPECT_EQ(d.source(1)->standard, 2u);
    EXPECT_EQ(d.source(1)->format, 2u);
    EXPECT_EQ(d.source(2)->standard, 4u);
    EXPECT_EQ(d.source(2)->format, 3u);
}

TEST(BoardDescription, ParsesAFileAndRefusesBadOnes) {
    BoardDescription d;
    std::string error;
    // ASSERT rather than EXPECT, because the lines after it follow pointers into the parsed
    // description.
    ASSERT_TRUE(BoardDescription::parse(R"({"hardware": 3, "channels": [
        {"channel": 1, "formats": [2], "types": [3],
         "signals": [{"standard": 2, "width": 320, "height": 262, "blank": 22, "instance": 1}]}],
        "sources": [{"channel": 1, "standard": 2, "format": 2, "pattern": "gradient"}]})",
                                        &d, &error)) << error;
    EXPECT_EQ(d.hardware, 3u);
    EXPECT_EQ(d.channel(1)->signal(2)->instance, 1u);
    // The JSON gives no rate, so this denominator is one the parser filled in.
    EXPECT_EQ(d.channel(1)->signal(2)->rateDenominator, 1001u);
    // Each text has one reason to be refused. "[]" is valid JSON but not an object. Height 40 with
    // 45 blanking lines leaves no picture lines, and the last one has a width of 100000.
    const char *bad[] = {
        "not json",
        "[]",
        R"({"channels": [{"formats": [2]}]})",                       // no channel number
        R"({"channels": [{"channel": 1, "formats": [-2]}]})",        // negative code
        R"({"channels": [{"channel": 1, "signals": [{"standard": 2, "width": 640, "height": 40, "blank": 45}]}]})",
        R"({"channels": [{"channel": 1, "signals": [{"standard": 2, "width": 100000, "height": 525}]}]})",
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(BoardDescription::parse(text, &d, &error));
        EXPECT_FALSE(error.empty());
    }
}

// Numbers that do not fit the board's 32-bit words, and rates above 240
// frames per second by any fraction, are refused with the field named.
TEST(BoardDescription, RefusesNumbersOutOfRange) {
    // Appends fields to a signal that is otherwise acceptable, so the appended field is the only
    // cause of a refusal. The text must start with a comma, as it follows the height directly.
    auto withSignal = [](const std::string &fields) {
        return R"({"channels": [{"channel": 1, "signals": [{"standard": 2, "width": 640, )"
               R"("height": 525)" + fields + "}]}]}";
    };
    // The large numbers are chosen so that cutting them to 32 bits would give a harmless value:
    // 4294967297 is 2^32 + 1 and would become channel 1, 8589934594 would become format 2, and
    // 4294967321 would become rate 25. The last two rates are 240.5 and 240.001, which a
    // whole-number division would round down to an allowed 240.
    struct Case {
        // The second member is the part of the error message that must appear, not just a field
        // name.
        std::string text, field;
    } cases[] = {
        {R"({"hardware": 1099511627776, "channels": []})", "\"hardware\" out of range"},
        {R"({"channels": [{"channel": 4294967297}]})", "\"channel\" out of range"},
        {R"({"channels": [{"channel": 1, "formats": [2, 8589934594]}]})", "\"formats\" out of range"},
        {withSignal(R"(, "blank": 4294967296)"), "\"blank\" out of range"},
        {withSignal(R"(, "rate": [4294967321, 1])"), "\"rate\" out of range"},
        {withSignal(R"(, "rate": [-25, 1])"), "\"rate\" must be a non-negative integer"},
        {withSignal(R"(, "rate": [481, 2])"), "signal rate out of range"},
        {withSignal(R"(, "rate": [240001, 1000])"), "signal rate out of range"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        BoardDescription d;
        std::string error;
        EXPECT_FALSE(BoardDescription::parse(c.text, &d, &error)) << "hardware " << d.hardware;
        EXPECT_NE(error.find(c.field), std::string::npos) << error;
    }
    BoardDescription d;
    std::string error;
    // The limit itself is allowed: 480/2 is exactly 240 frames per second. The fraction is kept as
    // written and not reduced, so the numerator stays 480.
    ASSERT_TRUE(BoardDescription::parse(withSignal(R"(, "rate": [480, 2])"), &d, &error)) << error;
    EXPECT_EQ(d.channel(1)->signal(2)->rateNumerator, 480u);
}

TEST(Inputs, SyncOnlyWithTheWiredStandardAndFormat) {
    // The braces hold channel, standard, format and pattern; syncs() takes the standard first,
    // then the format. Each refusal below changes just one of the two.
    Input input(1, {1, 2, 2, "bars"}, makeSource("bars", nullptr));
    EXPECT_TRUE(input.syncs(2, 2));
    EXPECT_FALSE(input.syncs(2, 3));
    EXPECT_FALSE(input.syncs(4, 2));
    // Standard and format match here, so the refusal can only come from nothing being connected.
    Input empty(2, {2, 4, 3, "none"}, makeSource("none", nullptr));
    EXPECT_FALSE(empty.connected());
    EXPECT_FALSE(empty.syncs(4, 3));
}

TEST(Sources, FramesIncludeBlankingAndMove) {
    SignalDescription ntsc{2, 640, 525, 45, 0, 0, 30000, 1001};
    for (const char *pattern : {"bars", "zoneplate", "gradient"}) {
        SCOPED_TRACE(pattern);
        auto source = makeSource(pattern, nullptr);
        ASSERT_TRUE(source);
        VideoFrame a, b;
        source->render(10, ntsc, a);
        source->render(11, ntsc, b);
        ASSERT_EQ(a.width, 640);
        ASSERT_EQ(a.height, 525);
        EXPECT_NE(a.y, b.y);
        // Blanking is black apart from its data line; the picture is not.
        EXPECT_EQ(a.y[2 * 640 + 300], 16);
        long sum = 0;
        for (int x = 0; x < 640; ++x) sum += a.y[300 * 640 + x];
        EXPECT_GT(sum / 640, 30);
        // The data line carries the frame number, so it changes too.
        EXPECT_NE(std::vector<uint8_t>(a.y.begin() + 22 * 640, a.y.begin() + 23 * 640),
                  std::vector<uint8_t>(b.y.begin() + 22 * 640, b.y.begin() + 23 * 640));
    }
    // A name that is neither a pattern nor a file is most likely a
    // mistyped pattern: the message lists the patterns.
    for (const char *wrong : {"stripes", "/nonexistent.ppm"}) {
        std::string error;
        EXPECT_EQ(makeSource(wrong, &error), nullptr);
        EXPECT_NE(error.find("bars, zoneplate, gradient, none"), std::string::npos) << error;
    }
}

// A FIFO (which nobody writes to) or a device is refused at once: opening
// it to find out what it holds would wait for a writer.
TEST(Sources, AFifoOrADeviceIsRefusedAtOnce) {
    fs::path dir = scratchDir();
    const std::string fifo = (dir / "input.fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &name : {fifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(name);
        std::string error;
        auto made = std::async(std::launch::async, [&] { return makeSource(name, &error) != nullptr; });
        if (made.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Let a blocked open of the FIFO through before failing.
            int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            made.wait();
            if (writer >= 0) close(writer);
            FAIL() << "opening the source waited";
        }
        EXPECT_FALSE(made.get());
        EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    }
    fs::remove_all(dir);
}

TEST(Sources, StillImageFromPpm) {
    fs::path dir = scratchDir();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before makeSource reads it. The text holds four pixels, all pure red, with a comment
    // line in the header that the reader has to skip.
    std::ofstream(dir / "red.ppm") << "P3\n# a comment\n2 2\n255\n255 0 0 255 0 0 255 0 0 255 0 0\n";
    std::string error;
    auto source = makeSource((dir / "red.ppm").string(), &error);
    ASSERT_TRUE(source) << error;
    SignalDescription sig{2, 64, 60, 10, 0, 0, 25, 1};
    VideoFrame f;
    source->render(0, sig, f);
    // The processor is left unconfigured, so its default settings must be neutral for the red to
    // survive.
    ColourProcessor p;
    std::vector<uint32_t> rgb(f.y.size());
    p.convert(f, rgb.data());
    uint32_t centre = rgb[35 * 64 + 32];
    EXPECT_GT(red(centre), 230);
    EXPECT_LT(green(centre), 25);
    EXPECT_LT(blue(centre), 25);
    // The header promises 4 x 4 pixels of three bytes, 48 in all, but only three bytes follow, so
    // the source must be refused rather than shown in part.
    std::ofstream(dir / "short.ppm") << "P6\n4 4\n255\nabc";
    EXPECT_EQ(makeSource((dir / "short.ppm").string(), &error), nullptr);
    fs::remove_all(dir);
}

TEST(ColourProcessing, NeutralSettingsKeepThePicture) {
    ColourProcessor p;
    const uint32_t colours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff, 0x808080, 0x123456};
    for (uint32_t c : colours) {
        uint8_t y, cb, cr;
        rgbToYCbCr(c, &y, &cb, &cr);
        uint32_t out;
        p.convert(&y, &cb, &cr, &out, 1);
        // Going to 8-bit YCbCr and back rounds twice, so an exact match cannot be asked for; three
        // steps per channel is the accepted loss.
        EXPECT_NEAR(red(out), red(c), 3) << std::hex << c;
        EXPECT_NEAR(green(out), green(c), 3) << std::hex << c;
        EXPECT_NEAR(blue(out), blue(c), 3) << std::hex << c;
    }
}

TEST(ColourProcessing, SettingsActOnThePicture) {
    uint8_t y, cb, cr;
    rgbToYCbCr(0xc04020, &y, &cb, &cr);  // an orange
    // Converts the one orange pixel with a new processor each time, so no setting carries over
    // from one check to the next. The values are saturation, contrast, hue and brightness in that
    // order, with 128 neutral; the flags are monochrome, then inverted.
    auto convert = [&](ColourValues v, PictureFlags f = {}) {
        ColourProcessor p;
        p.configure(v, f);
        uint32_t out;
        p.convert(&y, &cb, &cr, &out, 1);
        return out;
    };
    uint32_t plain = convert({});
    auto luma = [](uint32_t p) { return 0.299 * red(p) + 0.587 * green(p) + 0.114 * blue(p); };
    EXPECT_GT(luma(convert({128, 128, 128, 200})), luma(plain) + 50);  // brightness
    EXPECT_LT(luma(convert({128, 128, 128, 40})), luma(plain) - 50);
    uint32_t grey = convert({0, 128, 128, 128});                       // no saturation
    EXPECT_NEAR(red(grey), blue(grey), 2);
    EXPECT_NEAR(red(grey), green(grey), 2);
    uint32_t mono = convert({}, {true, false});
    // An exact match: the monochrome flag must give the very pixel that zero saturation gives.
    EXPECT_EQ(mono, grey);
    uint32_t inverted = convert({}, {false, true});
    // Inversion applies to the finished RGB, since flipping all 24 bits turns each channel v into
    // 255 - v.
    EXPECT_EQ(inverted, plain ^ 0xffffffu);
    uint32_t turned = convert({128, 128, 0, 128});                     // hue half a turn
    // Orange has Cb below and Cr above the middle; half a turn swaps the two signs, so blue ends
    // up stronger than red.
    EXPECT_GT(blue(turned), red(turned));
    uint32_t flat = convert({128, 0, 128, 128});                       // no contrast
    // The lambda above is tied to the orange pixel, so white goes through the same settings
    // separately. Without contrast the two should come out at about the same brightness, although
    // white starts far brighter.
    uint32_t flatWhite = [&] {
        uint8_t y2, cb2, cr2;
        rgbToYCbCr(0xffffff, &y2, &cb2, &cr2);
        ColourProcessor p;
        p.configure({128, 0, 128, 128}, {});
        uint32_t out;
        p.convert(&y2, &cb2, &cr2, &out, 1);
        return out;
    }();
    EXPECT_NEAR(luma(flat), luma(flatWhite), 30);
}

TEST(Scaler, FiltersRatherThanPicks) {
    Scaler s;
    // A 4x2 picture of alternating black and white columns, shrunk to 2x1:
    // each output pixel averages a black and a white one.
    std::vector<uint32_t> stripes = {0, 0xffffff, 0, 0xffffff, 0, 0xffffff, 0, 0xffffff};
    std::vector<uint32_t> out(2);
    // The rows are packed, so the number after each height equals the width.
    s.scale(stripes.data(), 4, 2, 4, out.data(), 2, 1, 2);
    for (uint32_t p : out) {
        // The mean of 0 and 255 is 127.5, so the tolerance of 1 accepts rounding either way.
        EXPECT_NEAR(red(p), 128, 1);
        EXPECT_NEAR(blue(p), 128, 1);
    }
    // Enlarging interpolates between neighbours.
    std::vector<uint32_t> two = {0x000000, 0xc8c8c8};
    std::vector<uint32_t> wide(8);
    s.scale(two.data(), 2, 1, 2, wide.data(), 8, 1, 8);
    // The outermost output pixels lie beyond the centres of the source pixels, so they must repeat
    // the edge pixel and not blend with anything outside the picture.
    EXPECT_EQ(wide.front(), 0u);
    EXPECT_EQ(wide.back(), 0xc8c8c8u);
    for (size_t i = 1; i < wide.size(); ++i) EXPECT_GE(red(wide[i]), red(wide[i - 1]));
    // Linear interpolation between pixel centres would give 200 * 0.375 = 75 at pixel 3 and 200 *
    // 0.625 = 125 at pixel 4, both inside these bounds.
    EXPECT_GT(red(wide[4]), 40);
    EXPECT_LT(red(wide[3]), 160);
    // A flat picture stays flat whatever the sizes.
    std::vector<uint32_t> flat(37 * 23, 0x336699), flatOut(101 * 7);
    // This enlarges the width and shrinks the height in one call. The match is exact, so the
    // filter weights must add up to one after rounding; any shortfall would darken the picture.
    s.scale(flat.data(), 37, 23, 37, flatOut.data(), 101, 7, 101);
    for (uint32_t p : flatOut) EXPECT_EQ(p, 0x336699u);
}

// The wide mixing of lines gives, pixel for pixel, what the one-pixel
// path gives: each column scaled on its own as a picture one pixel wide.
TEST(Scaler, MixedLinesMatchColumnByColumn) {
    const struct { int sh, dh; } cases[] = {{525, 480}, {625, 480}, {100, 33}, {7, 3}};
    const int width = 13;  // not a multiple of the vector width
    // A fixed seed makes a failure repeatable. It is not reset between the cases, so each case
    // gets other pixels.
    uint32_t seed = 12345;
    for (auto c : cases) {
        SCOPED_TRACE(std::to_string(c.sh) + " -> " + std::to_string(c.dh));
        std::vector<uint32_t> src(static_cast<size_t>(width) * c.sh);
        // The unsigned arithmetic wraps by design. The shift keeps the upper 24 bits, which vary
        // better than the low bits of such a generator, and leaves the top byte of the pixel zero.
        for (uint32_t &p : src) p = (seed = seed * 1664525u + 1013904223u) >> 8;
        std::vector<uint32_t> out(static_cast<size_t>(width) * c.dh);
        Scaler s;
        s.scale(src.data(), width, c.sh, width, out.data(), width, c.dh, width);
        std::vector<uint32_t> column(c.sh), scaled(c.dh);
        for (int x = 0; x < width; ++x) {
            for (int y = 0; y < c.sh; ++y) column[y] = src[static_cast<size_t>(y) * width + x];
            // A new scaler for each column, so the reference result cannot depend on anything kept
            // from an earlier call.
            Scaler one;
            one.scale(column.data(), 1, c.sh, 1, scaled.data(), 1, c.dh, 1);
            for (int y = 0; y < c.dh; ++y)
                ASSERT_EQ(out[static_cast<size_t>(y) * width + x], scaled[y]) << x << "," << y;
        }
    }
}

// The mixing of columns eight at a time gives, pixel for pixel, what the
// one-pixel path gives: each line scaled as a column one pixel wide (the
// same weights, mixed one pixel at a time).  Enlargements, shrinks whose
// footprints fit the vector window and wider ones, a footprint of more
// taps than the vector path takes, widths that are not a multiple of
// eight.
TEST(Scaler, MixedColumnsMatchLineByLine) {
    const struct { int sw, dw; } cases[] = {{640, 1920}, {320, 640}, {13, 40},  {640, 480},
                                            {701, 351},  {1920, 640}, {400, 17}, {9, 8}};
    const int rows = 3;
    uint32_t seed = 777;
    for (auto c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + " -> " + std::to_string(c.dw));
        std::vector<uint32_t> src(static_cast<size_t>(c.sw) * rows);
        for (uint32_t &p : src) p = (seed = seed * 1664525u + 1013904223u) >> 8;
        std::vector<uint32_t> out(static_cast<size_t>(c.dw) * rows);
        Scaler s;
        s.scale(src.data(), c.sw, rows, c.sw, out.data(), c.dw, rows, c.dw);
        std::vector<uint32_t> scaled(c.dw);
        for (int y = 0; y < rows; ++y) {
            Scaler one;
            one.scale(src.data() + static_cast<size_t>(y) * c.sw, 1, c.sw, 1, scaled.data(), 1,
                      c.dw, 1);
            for (int x = 0; x < c.dw; ++x)
                ASSERT_EQ(out[static_cast<size_t>(y) * c.dw + x], scaled[x]) << x << "," << y;
        }
    }
}

// A window of the output is the part of the whole output, pixel for
// pixel, whichever pass goes first and wherever the window's edges fall
// (at the picture's edges too, where the vector path must not read past
// the lines it was given).
TEST(Scaler, WindowIsThePartOfTheWhole) {
    const struct { int sw, sh, dw, dh; } cases[] = {
        {64, 48, 193, 108}, {160, 120, 90, 300}, {200, 100, 77, 40}, {50, 60, 150, 60}};
    uint32_t seed = 99;
    for (auto c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " +
                     std::to_string(c.dw) + "x" + std::to_string(c.dh));
        std::vector<uint32_t> src(static_cast<size_t>(c.sw) * c.sh);
        for (uint32_t &p : src) p = (seed = seed * 1664525u + 1013904223u) >> 8;
        std::vector<uint32_t> whole(static_cast<size_t>(c.dw) * c.dh);
        Scaler s;
        s.scale(src.data(), c.sw, c.sh, c.sw, whole.data(), c.dw, c.dh, c.dw);
        const struct { int x0, y0, x1, y1; } windows[] = {{0, 0, c.dw, c.dh / 2},
                                                          {3, 5, c.dw, c.dh},
                                                          {c.dw - 9, 1, c.dw, c.dh - 1},
                                                          {11, 2, 30, 19}};
        for (auto w : windows) {
            SCOPED_TRACE(std::to_string(w.x0) + "," + std::to_string(w.y0));
            const int width = w.x1 - w.x0;
            std::vector<uint32_t> part(static_cast<size_t>(width) * (w.y1 - w.y0));
            s.scaleWindow(src.data(), c.sw, c.sh, c.sw, c.dw, c.dh, w.x0, w.y0, w.x1, w.y1,
                          part.data(), width);
            for (int y = w.y0; y < w.y1; ++y)
                for (int x = w.x0; x < w.x1; ++x)
                    ASSERT_EQ(part[static_cast<size_t>(y - w.y0) * width + (x - w.x0)],
                              whole[static_cast<size_t>(y) * c.dw + x])
                        << x << "," << y;
        }
    }
}

// Long runs of one chroma pair go through a table per pair: they give what
// converting each pixel alone gives, also after the settings changed.
TEST(ColourProcessing, RunsMatchSinglePixels) {
    std::vector<uint8_t> y(300), cb(300), cr(300);
    for (size_t i = 0; i < y.size(); ++i) {
        // The product wraps at 256, and as 7 is odd, 256 neighbouring pixels take 256 different
        // values. Luma therefore changes inside each chroma run, and a run cannot pass by
        // repeating one result.
        y[i] = static_cast<uint8_t>(i * 7);
        // Pixels 0 to 99 share the pair 90/160 and pixels 100 to 139 the pair 200/60. From 140 on
        // Cb follows the index, so no two neighbours share a pair.
        cb[i] = i < 100 ? 90 : i < 140 ? 200 : static_cast<uint8_t>(i);  // runs, then none
        cr[i] = i < 100 ? 160 : 60;
    }
    ColourProcessor p;
    for (auto [values, flags] : {std::pair{ColourValues{}, PictureFlags{}},
                                 std::pair{ColourValues{200, 90, 40, 150, 130, 100}, PictureFlags{false, true}},
                                 std::pair{ColourValues{}, PictureFlags{true, false}}}) {
        // The processor is kept across the three settings on purpose: a table built for the
        // earlier settings and used again would show as a difference here.
        p.configure(values, flags);
        std::vector<uint32_t> rgb(y.size());
        p.convert(y.data(), cb.data(), cr.data(), rgb.data(), y.size());
        for (size_t i = 0; i < y.size(); ++i) {
            uint32_t alone;
            p.convert(&y[i], &cb[i], &cr[i], &alone, 1);
            ASSERT_EQ(rgb[i], alone) << i;
        }
    }
}

// An input that redoes only what changed gives the picture an input
// starting afresh at that frame gives, and what it reports as changed
// covers every pixel that differs from its picture before, whether the
// source names its moving lines (the bars) or changes everywhere (the
// zone plate).
TEST(Inputs, ChangedRowsCoverEveryDifference) {
    const SignalDescription ntsc{2, 640, 525, 45, 0, 0, 30000, 1001};
    for (const char *pattern : {"bars", "zoneplate", "gradient"}) {
        SCOPED_TRACE(pattern);
        Input input(1, {1, 2, 2, pattern}, makeSource(pattern, nullptr));
        std::vector<uint32_t> before;
        for (uint64_t n = 0; n < 12; ++n) {
            const ColourValues colour{150, 140, 120, 135};
            const uint32_t *rgb = input.pictureAt(n, ntsc, true, colour);
            // The reference has no earlier frame to build on, so it has to make the whole picture.
            Input fresh(1, {1, 2, 2, pattern}, makeSource(pattern, nullptr));
            const uint32_t *whole = fresh.pictureAt(n, ntsc, true, colour);
            ASSERT_TRUE(std::equal(rgb, rgb + 640 * 525, whole)) << "frame " << n;
            // The first frame has no predecessor to compare with; from the second on,
            // changedRows() describes the step from the frame before.
            if (!before.empty()) {
                const auto &rows = input.changedRows();
                ASSERT_EQ(rows.size(), 525u);
                for (int row = 0; row < 525; ++row)
                    for (int col = 0; col < 640; ++col) {
                        size_t i = static_cast<size_t>(row) * 640 + col;
                        // Only missing changes fail; a range wider than needed passes. The end is
                        // exclusive: if columns 100 and 200 of a line differ, begin may be at most
                        // 100 and end must be at least 201.
                        if (rgb[i] != before[i]) {
                            ASSERT_TRUE(col >= rows[row].begin && col < rows[row].end)
                                << "frame " << n << " line " << row << " column " << col;
                        }
                    }
            }
            // The picture is copied, since the next pictureAt() call may update the same buffer
            // and the old pixels would be gone.
            before.assign(rgb, rgb + 640 * 525);
        }
    }
}

// A source that writes its screen pixels itself gives, pixel for pixel,
// what converting the planes render() makes gives: with any settings, on
// signals of other sizes and blanking (the counter's lines, cut by the
// frame's edge, included).
TEST(Inputs, PixelsWrittenByTheSourceMatchTheConvertedPlanes) {
    // The fields are standard, width, height and blanking, then the rate at the end. The third
    // signal has no blanking at all, and the fourth leaves just 4 picture lines of 24.
    const SignalDescription signals[] = {{2, 640, 525, 45, 0, 0, 30000, 1001},
                                  {4, 768, 625, 49, 0, 0, 25, 1},
                                  {2, 100, 30, 0, 0, 0, 30, 1},
                                  {2, 64, 24, 20, 0, 0, 30, 1}};
    const std::pair<ColourValues, PictureFlags> settings[] = {
        {ColourValues{}, PictureFlags{}},
        {ColourValues{200, 90, 40, 150, 130, 100}, PictureFlags{false, true}},
        {ColourValues{150, 140, 120, 135}, PictureFlags{true, false}}};
    for (const SignalDescription &signal : signals)
        for (auto [colour, flags] : settings) {
            SCOPED_TRACE(std::to_string(signal.width) + "x" + std::to_string(signal.height));
            Input input(1, {1, signal.standard, 2, "zoneplate"}, makeSource("zoneplate", nullptr));
            // The flags are set on the input while the colour values go in with each pictureAt()
            // call; the processor for the reference gets both through configure(). The two sides
            // must be given the same settings or the comparison means nothing.
            input.flags = flags;
            auto planes = makeSource("zoneplate", nullptr);
            ColourProcessor processor;
            processor.configure(colour, flags);
            VideoFrame frame;
            std::vector<uint32_t> expected(static_cast<size_t>(signal.width) * signal.height);
            // Three frames in a row and then a jump to 77, so a picture built on the previous
            // frame must also be right after a gap.
            for (uint64_t n : {0, 1, 2, 77}) {
                const uint32_t *rgb = input.pictureAt(n, signal, true, colour);
                planes->render(n, signal, frame);
                processor.convert(frame, expected.data());
                ASSERT_TRUE(std::equal(expected.begin(), expected.end(), rgb)) << "frame " << n;
            }
        }
}

TEST(Nvram, RoundTripThroughTheFile) {
    fs::path dir = scratchDir();
    // The "state" directory does not exist yet, so store() has to create it.
    std::string path = (dir / "state" / "nvram.json").string();
    {
        // The block ends the first object's life before the file is read again, so the later
        // checks can only see what reached the disk.
        Nvram nvram(path);
        EXPECT_EQ(nvram.set(kUser0), Nvram::factoryValues());
        std::string error;
        ASSERT_TRUE(nvram.store(kUser1, {10, 20, 30, 40}, &error)) << error;
        // The factory set is read-only: storing to it fails.
        EXPECT_FALSE(nvram.store(kFactory, {1, 2, 3, 4}, &error));
    }
    // The directory that store() made is open to its owner only. The mask leaves out the set-id
    // and sticky bits, as a set-group-id bit may be inherited from the parent.
    EXPECT_EQ(fs::status(dir / "state").permissions() & fs::perms::all, fs::perms::owner_all);
    // No temporary file is left beside it.
    int files = 0;
    for (auto &entry : fs::directory_iterator(dir / "state")) {
        ++files;
        EXPECT_EQ(entry.path().filename(), "nvram.json");
    }
    EXPECT_EQ(files, 1);
    Nvram again(path);
    EXPECT_EQ(again.set(kUser1).saturation, 10);
    EXPECT_EQ(again.set(kUser1).brightness, 40);
    // This set was never stored, so it still has the factory values although the file exists.
    EXPECT_EQ(again.set(kUser0), Nvram::factoryValues());
    fs::remove_all(dir);
}

TEST(Nvram, UnreadableFileIsKeptUntilTheNextSave) {
    fs::path dir = scratchDir();
    std::string path = (dir / "nvram.json").string();
    // The JSON breaks off inside an object, so it cannot be parsed. The value 9 in it must not be
    // taken over: the set shows factory values instead.
    std::ofstream(path) << "{\"user0\": {\"saturation\": 9";
    std::string warning;
    Nvram nvram(path, &warning);
    EXPECT_FALSE(warning.empty());
    EXPECT_EQ(nvram.set(kUser0), Nvram::factoryValues());
    std::ifstream before(path);
    // Loading only warns. The bytes on disk stay as they were, so the contents can still be
    // rescued by hand until a save replaces them.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(before), {}), "{\"user0\": {\"saturation\": 9");
    std::string error;
    ASSERT_TRUE(nvram.store(kUser0, {1, 2, 3, 4}, &error));
    std::ifstream after(path);
    // The second of the four values is the contrast, hence 2. Parsing the file also shows that the
    // save replaced the broken text instead of adding to it.
    EXPECT_EQ(nlohmann::json::parse(after)["user0"]["contrast"], 2);
    fs::remove_all(dir);
}

TEST(Nvram, FailedWriteLeavesTheOldFile) {
    fs::path dir = scratchDir();
    std::string path = (dir / "nvram.json").string();
    Nvram nvram(path);
    std::string error;
    ASSERT_TRUE(nvram.store(kUser0, {1, 2, 3, 4}, &error));
    // A directory that others may write is refused, for root too (unlike
    // a read-only directory).
    fs::permissions(dir, fs::perms::all);
    // The failed call must leave the values in memory alone too: set() has to go on returning 1
    // and 4 from the first save, not 5 and 8.
    EXPECT_FALSE(nvram.store(kUser0, {5, 6, 7, 8}, &error));
    EXPECT_FALSE(error.empty());
    // What the board shows as stored is what the file holds.
    EXPECT_EQ(nvram.set(kUser0).saturation, 1);
    EXPECT_EQ(nvram.set(kUser0).brightness, 4);
    fs::permissions(dir, fs::perms::owner_all);
    // A new object reads from the disk, which shows that the file itself still holds the first
    // save.
    EXPECT_EQ(Nvram(path).set(kUser0).saturation, 1);
    fs::remove_all(dir);
}

TEST(Nvram, DirectoryWritableByOthersIsRefused) {
    using P = fs::perms;
    // In octal the modes are 0777, 0770, 0703, 01777 and 0750. Write permission for group or
    // others is refused unless the sticky bit is set, as on /tmp, where it stops users from
    // renaming or deleting files they do not own. Read and search permission for the group does
    // not matter.
    const struct {
        P mode;
        bool saves;
    } cases[] = {
        {P::all, false},
        {P::owner_all | P::group_all, false},
        {P::owner_all | P::others_write | P::others_exec, false},
        {P::all | P::sticky_bit, true},
        {P::owner_all | P::group_read | P::group_exec, true},
    };
    for (const auto &c : cases) {
        fs::path dir = scratchDir();
        std::string path = (dir / "nvram.json").string();
        // Set explicitly after creation, because chmod is not subject to the umask and the mode is
        // then exactly the one in the table.
        fs::permissions(dir, c.mode);
        Nvram nvram(path);
        std::string error;
        // The mode is printed in decimal on failure: 511 stands for 0777 and 488 for 0750.
        EXPECT_EQ(nvram.store(kUser0, {1, 2, 3, 4}, &error), c.saves) << int(c.mode);
        if (!c.saves) {
            EXPECT_EQ(error, "NVRAM directory " + dir.string() + " is writable by others; not saving");
            // The refusal must come before anything is written under the final name.
            EXPECT_FALSE(fs::exists(path));
        }
        fs::remove_all(dir);
    }
}

TEST(Nvram, TemporaryFileIsNewAndKeepsTheFilesMode) {
    fs::path dir = scratchDir();
    std::string path = (dir / "nvram.json").string();
    fs::path victim = dir / "victim";
    std::ofstream(victim) << "victim";
    // A link planted under the name a save of this process might use.
    fs::path planted = path + ".tmp." + std::to_string(getpid());
    // Opening this name for writing in the ordinary way would follow the link and overwrite the
    // victim file. The save must succeed all the same, leaving both the link and its target as
    // they are.
    fs::create_symlink(victim, planted);
    Nvram nvram(path);
    std::string error;
    ASSERT_TRUE(nvram.store(kUser0, {1, 2, 3, 4}, &error)) << error;
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "victim");
    EXPECT_TRUE(fs::is_symlink(planted));
    // A file that did not exist before gets mode 0600.
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // A file made readable by others stays so.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    // The file now has mode 0604. A save that swaps in a new file would bring that file's own mode
    // with it, so the old mode has to be carried over.
    ASSERT_TRUE(nvram.store(kUser0, {5, 6, 7, 8}, &error)) << error;
    EXPECT_EQ(fs::status(path).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    EXPECT_EQ(Nvram(path).set(kUser0).saturation, 5);
    fs::remove_all(dir);
}

TEST(Nvram, DefaultPathFollowsXdgStateHome) {
    const char *old = std::getenv("XDG_STATE_HOME");
    // The value is copied because setenv may invalidate the pointer from getenv. After this, old
    // only tells whether the variable was set.
    std::string saved = old ? old : "";
    setenv("XDG_STATE_HOME", "/somewhere/state", 1);
    EXPECT_EQ(Nvram::defaultPath(), "/somewhere/state/zelboard/nvram.json");
    unsetenv("XDG_STATE_HOME");
    // Makes sure HOME has a value for the fallback; if it is set already, it keeps its value. As
    // that value differs between machines, only the end of the path is compared.
    setenv("HOME", std::getenv("HOME") ? std::getenv("HOME") : "/h", 1);
    EXPECT_NE(Nvram::defaultPath().find("/.local/state/zelboard/nvram.json"), std::string::npos);
    // The environment belongs to the whole process, so later tests would see the change. If the
    // variable was not set at the start, the unsetenv above has already restored that state.
    if (old) setenv("XDG_STATE_HOME", saved.c_str(), 1);
}

// Services whose timers run when the test says so.
class TimerServices : public Services {
public:
    TimerId addTimer(std::chrono::nanoseconds, std::chrono::nanoseconds,
                     std::function<void()> callback) override {
        timers_.push_back(std::move(callback));
        return timers_.size();
    }
    void cancelTimer(TimerId) override {}
    void watchFd(int, std::function<void()>) override {}
    void unwatchFd(int) override {}
    const std::string &upstreamDisplay() const override { return display_; }
    uint8_t upstreamMajor(const std::string &) const override { return 0; }
    uint8_t upstreamFirstEvent(const std::string &) const override { return 0; }
    void fire() {
        auto due = std::move(timers_);
        timers_.clear();
        for (auto &t : due) t();
    }

private:
    std::vector<std::function<void()>> timers_;
    std::string display_;
};

// Takes a grant of `bytes`, noting whether and when it came.
struct Taker {
    WorkBudget::Grant grant;
    bool answered = false;
};
Task<void> take(WorkBudget &budget, uint64_t bytes, Taker &taker, std::vector<int> *order, int id) {
    taker.grant = co_await budget.acquire(bytes);
    taker.answered = true;
    order->push_back(id);
}

TEST(WorkBudget, WaitersGoInTurnOnceBytesAreGivenBack) {
    TimerServices services;
    WorkBudget budget(services, 100);
    std::vector<int> order;
    Taker a, b, c, d, huge;
    launch(take(budget, 60, a, &order, 1));
    launch(take(budget, 50, b, &order, 2));  // does not fit beside a
    launch(take(budget, 10, c, &order, 3));  // would fit, but b came first
    launch(take(budget, 101, huge, &order, 4));
    EXPECT_TRUE(a.grant);
    EXPECT_TRUE(huge.answered);
    EXPECT_FALSE(huge.grant);  // never fits: refused at once
    EXPECT_FALSE(b.answered);
    EXPECT_FALSE(c.answered);
    EXPECT_EQ(budget.waiting(), 2u);

    a.grant = {};  // given back: the waiters go on from the loop, not from here
    EXPECT_FALSE(b.answered);
    services.fire();
    EXPECT_TRUE(b.grant);
    EXPECT_TRUE(c.grant);
    EXPECT_EQ(budget.inUse(), 60u);
    EXPECT_EQ(order, (std::vector<int>{1, 4, 2, 3}));

    launch(take(budget, 50, d, &order, 5));
    EXPECT_FALSE(d.answered);
    budget.stop();  // a waiter hears no, and does not hang
    EXPECT_TRUE(d.answered);
    EXPECT_FALSE(d.grant);
    b.grant = {};
    c.grant = {};
    EXPECT_EQ(budget.inUse(), 0u);
}

}  // namespace
}  // namespace zelboard

// The colours of video files on the board's inputs as a user sees them in
// a window: clips of flat colour bands coded in each colour matrix and
// range, tagged or not, read back from the Xvfb behind the board and
// held against what ffmpeg itself decodes the same file to.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "TestClips.h"
#include "TestServers.h"
#include "XZelVideo.h"

namespace {

namespace fs = std::filesystem;

// Red, green, blue, white and a dark grey, whose levels tell full from
// limited range where the saturated colours clip either way.
const std::vector<uint32_t> kBands = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff, 0x404040};
// What rounding in the conversions leaves; a wrong matrix or range is
// off by 7 (the grey) to 20 (the red) or more.
constexpr int kTolerance = 5;

struct Coding {
    const char *name;  // of the test
    const char *file;  // a "%04d" in it: a sequence of pictures
    int width, height;
    const char *codec;  // ffmpeg's output options
    // ffmpeg's options for its own decoding of the file.
    const char *reference;
};

#define TAGS_709 " -colorspace bt709 -color_primaries bt709 -color_trc bt709"
#define TAGS_601 " -colorspace smpte170m -color_primaries smpte170m -color_trc smpte170m"

const Coding kCodings[] = {
    {"Bt709Hd", "bt709.mp4", 1280, 720,
     "-vf scale=out_color_matrix=bt709:out_range=tv,format=yuv420p" TAGS_709
     " -color_range tv -c:v libx264", ""},
    // The input's own size: no scaling on the NTSC input.
    {"Bt709OfTheInputsSize", "bt709sd.mp4", 640, 480,
     "-vf scale=out_color_matrix=bt709:out_range=tv,format=yuv420p" TAGS_709
     " -color_range tv -c:v libx264", ""},
    // What the file says counts over its size.
    {"Bt601Hd", "bt601hd.mp4", 1280, 720,
     "-vf scale=out_color_matrix=bt601:out_range=tv,format=yuv420p" TAGS_601
     " -color_range tv -c:v libx264", ""},
    {"Bt601FullRange", "full601.mp4", 640, 480,
     "-vf scale=out_color_matrix=bt601:out_range=pc,format=yuv420p -colorspace bt470bg"
     " -color_range pc -c:v libx264", ""},
    {"Bt709FullRangeHd", "full709.mp4", 1280, 720,
     "-vf scale=out_color_matrix=bt709:out_range=pc,format=yuv420p" TAGS_709
     " -color_range pc -c:v libx264", ""},
    // Untagged, the largest standard-definition picture: BT.601.
    {"UntaggedSd", "untaggedsd.mp4", 1024, 576,
     "-vf scale=out_color_matrix=bt601:out_range=tv,format=yuv420p -c:v libx264", ""},
    // Untagged high definition is BT.709 to players; ffmpeg, which takes
    // any untagged file as BT.601, is told so.
    {"UntaggedHd", "untaggedhd.mp4", 1280, 720,
     "-vf scale=out_color_matrix=bt709:out_range=tv,format=yuv420p -c:v libx264",
     "-vf scale=in_color_matrix=bt709:in_range=tv"},
    // JPEG is full-range BT.601 whatever its size.
    {"JpegSequenceHd", "frames/%04d.jpg", 1280, 720, "-f image2 -q:v 2", ""},
    {"JpegStill", "still.jpg", 640, 480, "-frames:v 1 -q:v 2", ""},
};

void PrintTo(const Coding &c, std::ostream *os) { *os << c.file; }

std::string channels(uint32_t p) {
    return std::to_string((p >> 16) & 255) + ", " + std::to_string((p >> 8) & 255) + ", " +
           std::to_string(p & 255);
}

int difference(uint32_t a, uint32_t b) {
    int most = 0;
    for (int shift : {0, 8, 16})
        most = std::max(most, std::abs(int((a >> shift) & 255) - int((b >> shift) & 255)));
    return most;
}

class VideoColours : public ::testing::TestWithParam<Coding> {
protected:
    void SetUp() override {
        char name[] = "/tmp/board-colour-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override {
        if (dpy_) XCloseDisplay(dpy_);
        if (up_) XCloseDisplay(up_);
        board_.reset();
        fs::remove_all(dir_);
    }

    // The centre of each band of a width x height picture.
    static std::vector<uint32_t> bandCentres(const std::function<uint32_t(int, int)> &pixel,
                                             int width, int height) {
        std::vector<uint32_t> out;
        int n = static_cast<int>(kBands.size());
        for (int k = 0; k < n; ++k) out.push_back(pixel((2 * k + 1) * width / (2 * n), height / 2));
        return out;
    }

    fs::path dir_;
    zeltest::Xvfb xvfb_{"1600x700x24"};
    std::unique_ptr<zeltest::Board> board_;
    Display *dpy_ = nullptr, *up_ = nullptr;
};

TEST_P(VideoColours, TheBoardShowsWhatFfmpegDecodes) {
    const Coding &c = GetParam();
    std::string error, path = (dir_ / c.file).string(), first = path;
    if (size_t at = first.find("%04d"); at != std::string::npos) {
        fs::create_directories(fs::path(path).parent_path());
        first.replace(at, 4, "0001");
    }
    zeltest::ClipRecipe recipe;
    recipe.width = c.width;
    recipe.height = c.height;
    recipe.seconds = 0.4;
    recipe.codec = c.codec;
    ASSERT_TRUE(zeltest::makeColourBands(path, kBands, recipe, &error)) << error;
    std::vector<uint32_t> decoded =
        zeltest::ffmpegPicture(first, c.width, c.height, c.reference, &error);
    ASSERT_FALSE(decoded.empty()) << error;
    std::vector<uint32_t> expected = bandCentres(
        [&](int x, int y) { return decoded[static_cast<size_t>(y) * c.width + x]; }, c.width,
        c.height);

    // The clip on both inputs: NTSC, 640 x 480 visible, and PAL, 768 x 576.
    ASSERT_TRUE(xvfb_.ok());
    board_ = std::make_unique<zeltest::Board>(
        xvfb_.display(), std::vector<std::string>{"--nvram", (dir_ / "nvram.json").string(),
                                                  "--input0", path, "--input1", path});
    ASSERT_TRUE(board_->ok());
    dpy_ = XOpenDisplay(board_->display().c_str());
    up_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(dpy_, nullptr);
    ASSERT_NE(up_, nullptr);
    struct Input {
        int channel, standard, format, blank, width, height;
    } inputs[] = {{1, 2, 2, 45, 640, 480}, {2, 4, 3, 49, 768, 576}};
    Window windows[2];
    for (int i = 0; i < 2; ++i) {
        const Input &in = inputs[i];
        windows[i] = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), i * 660, 0, in.width,
                                         in.height, 0, 0, 0);
        XMapWindow(dpy_, windows[i]);
        GC gc = XCreateGC(dpy_, windows[i], 0, nullptr);
        XZelVideoInputSelect(dpy_, windows[i], gc, in.channel, in.standard, in.format, 4);
        XZelVideoLive(dpy_, windows[i], gc, 0, in.blank, 0, 0, in.width, in.height);
    }
    XSync(dpy_, False);

    // Every clip here fills the width of the picture, so its bands lie
    // across the middle line of the window whatever its shape.
    for (int i = 0; i < 2; ++i) {
        const Input &in = inputs[i];
        SCOPED_TRACE(in.channel == 1 ? "NTSC input" : "PAL input");
        std::vector<uint32_t> shown;
        auto painted = [&] {
            XImage *image =
                XGetImage(up_, windows[i], 0, 0, in.width, in.height, AllPlanes, ZPixmap);
            if (!image) return false;
            shown = bandCentres(
                [&](int x, int y) { return uint32_t(XGetPixel(image, x, y) & 0xffffff); },
                in.width, in.height);
            XDestroyImage(image);
            // The window starts black; no band is.
            return std::none_of(shown.begin(), shown.end(), [](uint32_t p) { return p == 0; });
        };
        ASSERT_TRUE(zeltest::waitFor(painted, 10000)) << "the video never showed";
        for (size_t k = 0; k < kBands.size(); ++k)
            EXPECT_LE(difference(shown[k], expected[k]), kTolerance)
                << "band " << k << " (" << channels(kBands[k]) << "): the board shows ("
                << channels(shown[k]) << "), ffmpeg decodes (" << channels(expected[k]) << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Codings, VideoColours, ::testing::ValuesIn(kCodings),
                         [](const ::testing::TestParamInfo<Coding> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace

// Short clips made at test time with ffmpeg's lavfi sources, whose
// pictures tell their frame number by their content: the top half of the
// picture is ten columns, column k white when bit k of the frame number is
// set and black when not; the bottom half is mid grey.  Large blocks of
// flat colour survive any codec.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zeltest {

struct ClipRecipe {
    int width = 640, height = 480;
    std::string rate = "25";  // frames per second, as ffmpeg takes it ("30000/1001")
    double seconds = 4;
    // Output options: the codec and its settings, or "-f image2" for a
    // sequence of pictures (the path then has a %04d).
    std::string codec = "-c:v libx264 -pix_fmt yuv420p -g 25";
};

// Runs ffmpeg; false and *error (its output) when it fails.
bool makeClip(const std::string &path, const ClipRecipe &recipe, std::string *error = nullptr);

// A clip of upright bands of flat colour (0xRRGGBB, left to right, of
// equal width) of recipe's size, rate and length, made in RGB; the
// colour matrix and range it is coded in are recipe.codec's (a -vf scale
// filter and -colorspace and -color_range tags).
bool makeColourBands(const std::string &path, const std::vector<uint32_t> &colours,
                     const ClipRecipe &recipe, std::string *error = nullptr);

// The first picture of a file as ffmpeg decodes it to RGB, width x height
// 0x00RRGGBB pixels, with `options` (a -vf filter, say) before the
// conversion; empty and *error when ffmpeg fails or the size differs.
std::vector<uint32_t> ffmpegPicture(const std::string &path, int width, int height,
                                    const std::string &options = "", std::string *error = nullptr);

// The frame number a picture of width x height shows, read through
// luma(x, y) (0..255, any scale with black low and white high) at the
// centre of each column; -1 when the lower half is not grey (not such a
// picture).
int clipFrameNumber(const std::function<int(int x, int y)> &luma, int width, int height);

}  // namespace zeltest

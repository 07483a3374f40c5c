// Colour settings of the board and of a picture, 128 neutral for each.
#pragma once

namespace zelboard {

struct ColourValues {
    int saturation = 128;
    int contrast = 128;
    int hue = 128;
    int brightness = 128;
    int lgain = 128;  // luma gain
    int cgain = 128;  // chroma gain
    bool operator==(const ColourValues &) const = default;
};

struct PictureFlags {
    bool monochrome = false;
    bool inverted = false;
    bool operator==(const PictureFlags &) const = default;
};

}  // namespace zelboard

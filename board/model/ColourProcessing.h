// The board's colour processing: brightness, contrast, hue and saturation
// (and the two gains) applied to the video in YCbCr, 128 being neutral for
// each, then conversion to RGB for the screen.  Monochrome drops the
// chroma; inverted inverts the picture.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "model/ColourValues.h"
#include "model/Frame.h"

namespace zelboard {

class ColourProcessor {
public:
    ColourProcessor();
    // Rebuilds the tables when the settings changed.
    void configure(const ColourValues &values, const PictureFlags &flags);
    // Converts `count` samples of three planes into 0x00RRGGBB pixels.
    void convert(const uint8_t *y, const uint8_t *cb, const uint8_t *cr, uint32_t *rgb,
                 size_t count) const;
    void convert(const VideoFrame &frame, uint32_t *rgb) const {
        convert(frame.y.data(), frame.cb.data(), frame.cr.data(), rgb, frame.y.size());
    }
    // Every setting at 128 and no flag: the conversion is plain BT.601
    // studio range to RGB.
    bool neutral() const { return values_ == ColourValues{} && flags_ == PictureFlags{}; }
    // The pixel convert() gives for each luma value with this chroma pair;
    // valid until the next configure() or call of this.
    const uint32_t *lumaPixels(uint8_t cb, uint8_t cr) const { return tableFor(cb, cr); }

private:
    ColourValues values_;
    PictureFlags flags_;
    bool built_ = false;
    // Luma and chroma offsets stay within +-kClipRange, so that their sum
    // indexes the clipping table.
    static constexpr long kClipRange = 2048;
    int32_t luma_[256];             // 1.164 (Y' - 16)
    std::vector<int16_t> chroma_;   // per (Cb << 8 | Cr): R, G, B offsets
    uint8_t clip_[2 * kClipRange + 256];  // clip_[v + kClipRange] = v cut to 0..255
    // Finished pixels of every luma value for one chroma pair, so that a
    // run of equal chroma costs one lookup a pixel.  A few are kept, the
    // oldest replaced: pictures have few chroma values per line.
    struct ChromaTable {
        int key = -1;  // Cb << 8 | Cr, -1 when unused
        uint32_t rgb[256];
    };
    const uint32_t *tableFor(int cb, int cr) const;
    mutable std::array<ChromaTable, 16> tables_;
    mutable unsigned nextTable_ = 0;
};

// BT.601 studio-range conversions of one pixel.
void rgbToYCbCr(uint32_t rgb, uint8_t *y, uint8_t *cb, uint8_t *cr);
uint32_t yCbCrToRgb(uint8_t y, uint8_t cb, uint8_t cr);

}  // namespace zelboard

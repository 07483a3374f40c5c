/*
 * Turns YCbCr samples into RGB pixels by tables instead of arithmetic per pixel. configure() works
 * the settings into a luma table and a table of three offsets per chroma pair; convert() splits
 * its input into runs of equal chroma and adds the two, cutting the sum through clip_. Long runs
 * go through tableFor(), which keeps finished pixels in mutable members, so calls on one processor
 * must not overlap even though they are const. The two functions at the end convert single pixels
 * without regard to settings.
 */
#include "model/ColourProcessing.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zelboard {
namespace {

// One past the end of the run of the chroma pair at `from`; eight samples
// of each plane compared at a time.
size_t runEnd(const uint8_t *cb, const uint8_t *cr, size_t from, size_t count) {
    // `from` must be below `count`. The wide loop stops at the first block of eight that differs,
    // and the byte loop then finds the exact end; the result is at least from + 1, which keeps
    // convert() moving.
    const uint8_t u = cb[from], v = cr[from];
    const uint64_t uu = 0x0101010101010101ull * u, vv = 0x0101010101010101ull * v;
    size_t i = from + 1;
    for (; i + 8 <= count; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, cb + i, 8);
        std::memcpy(&b, cr + i, 8);
        if (a != uu || b != vv) break;
    }
    while (i < count && cb[i] == u && cr[i] == v) ++i;
    return i;
}

}  // namespace

ColourProcessor::ColourProcessor() : chroma_(65536 * 3) {
    for (long i = 0; i < static_cast<long>(sizeof clip_); ++i)
        clip_[i] = static_cast<uint8_t>(std::clamp(i - kClipRange, 0L, 255L));
    configure({}, {});
}

void ColourProcessor::configure(const ColourValues &values, const PictureFlags &flags) {
    // built_ lets the constructor's call through: its default values equal the members' own, and
    // the tables would stay unfilled.
    if (built_ && values == values_ && flags == flags_) return;
    values_ = values;
    flags_ = flags;
    built_ = true;
    // Finished pixels hold the old settings, the inversion included.
    for (ChromaTable &t : tables_) t.key = -1;
    const double gain = values.contrast / 128.0 * (values.lgain / 128.0);
    const double offset = values.brightness - 128.0;
    for (int y = 0; y < 256; ++y) {
        // Contrast pivots on black at 16, which only brightness moves. With neutral settings y =
        // 235 stays 235 and gives lround(1.164 * 219) = 255.
        double adjusted = std::clamp((y - 16) * gain + 16 + offset, 0.0, 255.0);
        luma_[y] = static_cast<int32_t>(std::lround(1.164 * (adjusted - 16)));
    }
    // Hue turns the chroma vector by up to half a turn either way;
    // saturation and the chroma gain scale its length.
    const double angle = (values.hue - 128) / 128.0 * M_PI;
    const double scale = flags.monochrome ? 0.0 : values.saturation / 128.0 * (values.cgain / 128.0);
    // A hue of 192 is a quarter turn: a is 0 and b is scale, so u2 = -b * v and v2 = b * u.
    const double a = std::cos(angle) * scale, b = std::sin(angle) * scale;
    for (int cb = 0; cb < 256; ++cb)
        for (int cr = 0; cr < 256; ++cr) {
            double u = cb - 128.0, v = cr - 128.0;
            double u2 = a * u - b * v, v2 = b * u + a * v;
            int16_t *out = &chroma_[(static_cast<size_t>(cb) << 8 | cr) * 3];
            auto fix = [](double d) { return static_cast<int16_t>(std::clamp(std::lround(d), -kClipRange, kClipRange)); };
            out[0] = fix(1.596 * v2);
            out[1] = fix(-0.392 * u2 - 0.813 * v2);
            out[2] = fix(2.017 * u2);
        }
}

const uint32_t *ColourProcessor::tableFor(int cb, int cr) const {
    const int key = cb << 8 | cr;
    for (const ChromaTable &t : tables_)
        if (t.key == key) return t.rgb;
    // A miss overwrites the slots in turn, so a pointer returned earlier may come to show another
    // pair's pixels.
    ChromaTable &t = tables_[nextTable_++ % tables_.size()];
    t.key = key;
    const uint32_t invert = flags_.inverted ? 0xffffff : 0;
    const uint8_t *clip = clip_ + kClipRange;
    const int16_t *c = &chroma_[static_cast<size_t>(key) * 3];
    for (int y = 0; y < 256; ++y) {
        int32_t l = luma_[y];
        t.rgb[y] = (uint32_t(clip[l + c[0]]) << 16 | uint32_t(clip[l + c[1]]) << 8 |
                    clip[l + c[2]]) ^ invert;
    }
    return t.rgb;
}

void ColourProcessor::convert(const uint8_t *y, const uint8_t *cb, const uint8_t *cr,
                              uint32_t *rgb, size_t count) const {
    // Synthetic and real pictures alike have runs of equal chroma.  A long
    // run is a table lookup per pixel; a short one, where a table would
    // cost more than it saves, looks its chroma up once.
    constexpr size_t kTableRun = 32;
    const uint32_t invert = flags_.inverted ? 0xffffff : 0;
    const uint8_t *clip = clip_ + kClipRange;
    for (size_t i = 0; i < count;) {
        const uint8_t u = cb[i], v = cr[i];
        const size_t end = runEnd(cb, cr, i, count);
        if (end - i >= kTableRun) {
            const uint32_t *table = tableFor(u, v);
            for (; i < end; ++i) rgb[i] = table[y[i]];
            continue;
        }
        const int16_t *c = &chroma_[(static_cast<size_t>(u) << 8 | v) * 3];
        const int32_t dr = c[0], dg = c[1], db = c[2];
        for (; i < end; ++i) {
            int32_t l = luma_[y[i]];
            rgb[i] = (uint32_t(clip[l + dr]) << 16 | uint32_t(clip[l + dg]) << 8 | clip[l + db]) ^
                     invert;
        }
    }
}

// The terms 4096 and 32768 are 16 and 128 times 256, the offsets of luma and chroma before the
// shift, and 128 rounds. White gives y = 60324 >> 8 = 235 and cb = cr = 128.
void rgbToYCbCr(uint32_t rgb, uint8_t *y, uint8_t *cb, uint8_t *cr) {
    int r = (rgb >> 16) & 255, g = (rgb >> 8) & 255, b = rgb & 255;
    *y = static_cast<uint8_t>((66 * r + 129 * g + 25 * b + 128 + 4096) >> 8);
    *cb = static_cast<uint8_t>((-38 * r - 74 * g + 112 * b + 128 + 32768) >> 8);
    *cr = static_cast<uint8_t>((112 * r - 94 * g - 18 * b + 128 + 32768) >> 8);
}

uint32_t yCbCrToRgb(uint8_t y, uint8_t cb, uint8_t cr) {
    double l = 1.164 * (y - 16), u = cb - 128.0, v = cr - 128.0;
    auto c = [](double d) { return static_cast<uint32_t>(std::clamp(std::lround(d), 0L, 255L)); };
    return c(l + 1.596 * v) << 16 | c(l - 0.392 * u - 0.813 * v) << 8 | c(l + 2.017 * u);
}

}  // namespace zelboard

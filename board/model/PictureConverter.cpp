#include "model/PictureConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "model/WidestVectors.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace zelboard {
namespace {

// Samples in a colour matrix and range to BT.601 studio range, as tables
// of fixed-point terms: a target sample is the sum of a term of each
// source sample it depends on, rounded and cut to 0..255.  BT.601 in
// either range maps each plane on its own; another matrix mixes the two
// chroma samples, and adds both to the luma.
class StudioMatrix {
public:
    static constexpr int kShift = 14;
    StudioMatrix(int matrix, bool fullRange);

    bool identity = false;  // BT.601 studio range already
    bool planewise = false;  // only the range differs: the maps below
    uint8_t lumaMap[256], cbMap[256], crMap[256];
    int32_t luma[256], lumaFromCb[256], lumaFromCr[256];
    int32_t cbFromCb[256], cbFromCr[256], crFromCb[256], crFromCr[256];

    static uint8_t cut(int32_t v) {
        v >>= kShift;
        return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    void convert(uint8_t *y, uint8_t *cb, uint8_t *cr, size_t count) const {
        for (size_t i = 0; i < count; ++i) {
            const uint8_t u = cb[i], v = cr[i];
            y[i] = cut(luma[y[i]] + lumaFromCb[u] + lumaFromCr[v]);
            cb[i] = cut(cbFromCb[u] + cbFromCr[v]);
            cr[i] = cut(crFromCb[u] + crFromCr[v]);
        }
    }
};

StudioMatrix::StudioMatrix(int matrix, bool fullRange) {
    // The luma weights of red and blue of each matrix.
    double kr = 0.299, kb = 0.114;
    switch (matrix) {
    case SWS_CS_ITU709: kr = 0.2126, kb = 0.0722; break;
    case SWS_CS_FCC: kr = 0.30, kb = 0.11; break;
    case SWS_CS_SMPTE240M: kr = 0.212, kb = 0.087; break;
    case SWS_CS_BT2020: kr = 0.2627, kb = 0.0593; break;
    default: break;
    }
    const bool bt601 = kr == 0.299 && kb == 0.114;
    identity = bt601 && !fullRange;
    planewise = bt601;
    // Normalised chroma (Pb, Pr) of the source to BT.601's, through RGB:
    // the columns of that 2 x 2 matrix and of the luma's chroma terms.
    auto toBt601 = [&](double pb, double pr, double out[3]) {
        double r = 2 * (1 - kr) * pr, b = 2 * (1 - kb) * pb;
        double g = (-kr * r - kb * b) / (1 - kr - kb);
        double y = 0.299 * r + 0.587 * g + 0.114 * b;
        out[0] = y;
        out[1] = (b - y) / 1.772;
        out[2] = (r - y) / 1.402;
    };
    double fromPb[3], fromPr[3];
    toBt601(1, 0, fromPb);
    toBt601(0, 1, fromPr);
    const double scale = 1 << kShift, half = 0.5 * scale;
    for (int c = 0; c < 256; ++c) {
        double y = fullRange ? c / 255.0 : (c - 16) / 219.0;
        double p = (c - 128) / (fullRange ? 255.0 : 224.0);
        luma[c] = static_cast<int32_t>(std::lround((16 + 219 * y) * scale + half));
        lumaFromCb[c] = static_cast<int32_t>(std::lround(219 * fromPb[0] * p * scale));
        lumaFromCr[c] = static_cast<int32_t>(std::lround(219 * fromPr[0] * p * scale));
        cbFromCb[c] = static_cast<int32_t>(std::lround((128 + 224 * fromPb[1] * p) * scale + half));
        cbFromCr[c] = static_cast<int32_t>(std::lround(224 * fromPr[1] * p * scale));
        crFromCb[c] = static_cast<int32_t>(std::lround(224 * fromPb[2] * p * scale));
        crFromCr[c] = static_cast<int32_t>(std::lround((128 + 224 * fromPr[2] * p) * scale + half));
        lumaMap[c] = cut(luma[c]);
        cbMap[c] = cut(cbFromCb[c]);
        crMap[c] = cut(crFromCr[c]);
    }
}

const StudioMatrix &studioMatrix(int matrix, bool fullRange) {
    // Built once for each matrix and range: few are ever used.
    static const struct Tables {
        std::unique_ptr<StudioMatrix> tables[2][10];
        Tables() {
            for (int range = 0; range < 2; ++range)
                for (int m : {SWS_CS_ITU709, SWS_CS_FCC, SWS_CS_ITU601, SWS_CS_SMPTE240M, SWS_CS_BT2020})
                    tables[range][m] = std::make_unique<StudioMatrix>(m, range);
        }
    } all;
    const auto &table = all.tables[fullRange][matrix >= 0 && matrix < 10 ? matrix : 0];
    return table ? *table : *all.tables[fullRange][SWS_CS_ITU601];
}

// A 4:2:0 picture of the visible size into planes: each chroma sample for
// its 2 x 2 pixels, the luma with the chroma's share where the matrix
// mixes them.
void convert420(const AVFrame *src, const StudioMatrix &m, std::vector<int32_t> &offsets,
                uint8_t *y, uint8_t *cb, uint8_t *cr, int stride) {
    const int w = src->width, h = src->height, chromaWidth = (w + 1) / 2;
    offsets.resize(static_cast<size_t>(chromaWidth));
    for (int row = 0; row < h; ++row) {
        const uint8_t *sy = src->data[0] + static_cast<ptrdiff_t>(row) * src->linesize[0];
        size_t at = static_cast<size_t>(row) * stride;
        uint8_t *dy = y + at, *du = cb + at, *dv = cr + at;
        if (row & 1) {
            // The chroma line of the pair, made for the line above.
            std::memcpy(du, du - stride, static_cast<size_t>(w));
            std::memcpy(dv, dv - stride, static_cast<size_t>(w));
        } else {
            const uint8_t *su = src->data[1] + static_cast<ptrdiff_t>(row / 2) * src->linesize[1];
            const uint8_t *sv = src->data[2] + static_cast<ptrdiff_t>(row / 2) * src->linesize[2];
            for (int x = 0; x < chromaWidth; ++x) {
                const uint8_t u0 = su[x], v0 = sv[x];
                uint8_t u, v;
                if (m.identity) {
                    u = u0, v = v0;
                } else if (m.planewise) {
                    u = m.cbMap[u0], v = m.crMap[v0];
                } else {
                    u = StudioMatrix::cut(m.cbFromCb[u0] + m.cbFromCr[v0]);
                    v = StudioMatrix::cut(m.crFromCb[u0] + m.crFromCr[v0]);
                    offsets[x] = m.lumaFromCb[u0] + m.lumaFromCr[v0];
                }
                du[2 * x] = u;
                dv[2 * x] = v;
                if (2 * x + 1 < w) du[2 * x + 1] = u, dv[2 * x + 1] = v;
            }
        }
        if (m.identity) {
            std::memcpy(dy, sy, static_cast<size_t>(w));
        } else if (m.planewise) {
            for (int x = 0; x < w; ++x) dy[x] = m.lumaMap[sy[x]];
        } else {
            for (int x = 0; x < w; ++x) dy[x] = StudioMatrix::cut(m.luma[sy[x]] + offsets[x >> 1]);
        }
    }
}

// Halving: each output sample the rounded mean of the two (across) or
// the 2 x 2 (across and down) source samples it covers.  Eight-bit
// samples in pairs, read as 16-bit words: the even one is the low byte.
typedef uint16_t SamplePairs __attribute__((vector_size(32)));
typedef uint8_t Samples __attribute__((vector_size(16)));
constexpr int kPairs = sizeof(SamplePairs) / sizeof(uint16_t);

ZEL_WIDEST_VECTORS
void halveLines(const uint8_t *src, ptrdiff_t srcStride, int width, int height, bool down,
                uint8_t *dst, ptrdiff_t dstStride) {
    for (int row = 0; row < height; ++row) {
        const uint8_t *a = src + (down ? 2 * row : row) * srcStride, *b = down ? a + srcStride : a;
        uint8_t *out = dst + row * dstStride;
        int x = 0;
        for (; x + kPairs <= width; x += kPairs) {
            SamplePairs pa, pb;
            std::memcpy(&pa, a + 2 * x, sizeof pa);
            std::memcpy(&pb, b + 2 * x, sizeof pb);
            // Rows read twice (across only) sum to twice their pair.
            SamplePairs sum = (pa & 0xff) + (pa >> 8) + (pb & 0xff) + (pb >> 8) + 2;
            Samples mean = __builtin_convertvector(sum >> 2, Samples);
            std::memcpy(out + x, &mean, sizeof mean);
        }
        for (; x < width; ++x)
            out[x] = static_cast<uint8_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) >> 2);
    }
}

bool is420(const AVFrame *src) {
    return src->format == AV_PIX_FMT_YUV420P || src->format == AV_PIX_FMT_YUVJ420P;
}

// A picture shown at exactly half its size across and down (a 4:2:0
// one's chroma planes are then of the size shown).
bool isHalved(const AVFrame *src, Rect to) {
    return 2 * to.w == src->width && 2 * to.h == src->height;
}

bool isJpegRangeFormat(int format) {
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
        return true;
    default:
        return false;
    }
}

// A picture whose samples are luma and chroma (not RGB, a palette or grey).
bool isYuvColour(int format) {
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    return d && !(d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) && d->nb_components >= 3;
}

// The colour matrix (an SWS_CS_ value) of a picture's samples, from what
// the file says or, where it says nothing, its size.
int matrixOf(const AVFrame *frame) {
    switch (frame->colorspace) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return SWS_CS_ITU601;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default:
        // A file that does not say, as players take it: high definition
        // is BT.709, standard definition BT.601.  (JPEG pictures say
        // BT.601: the decoder tags them.)
        return frame->height > 576 || frame->width > 1024 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
}

// Where the picture goes in the visible lines [blank, height).
Rect placeOf(const AVFrame *picture, int width, int height, int blank) {
    AVRational sar = picture->sample_aspect_ratio;
    return letterbox(picture->width, picture->height, sar.num > 0 && sar.den > 0 ? av_q2d(sar) : 1.0,
                     width, height - blank);
}

// Fills the visible lines outside `to` (a rectangle of them) with `value`.
template <typename T>
void fillAround(T *plane, int width, int height, int blank, Rect to, T value) {
    for (int row = blank; row < height; ++row) {
        T *line = plane + static_cast<size_t>(row) * width;
        bool inside = row >= blank + to.y && row < blank + to.y + to.h;
        int x0 = inside ? to.x : width, x1 = inside ? to.x + to.w : width;
        std::fill(line, line + x0, value);
        std::fill(line + x1, line + width, value);
    }
}

}  // namespace

Rect letterbox(int pictureWidth, int pictureHeight, double sampleAspect, int areaWidth,
               int areaHeight) {
    if (pictureWidth <= 0 || pictureHeight <= 0 || areaWidth <= 0 || areaHeight <= 0) return {};
    if (!(sampleAspect > 0)) sampleAspect = 1;
    double aspect = pictureWidth * sampleAspect / pictureHeight;
    int w = areaWidth, h = static_cast<int>(std::lround(areaWidth / aspect));
    if (h > areaHeight) {
        h = areaHeight;
        w = std::min(areaWidth, static_cast<int>(std::lround(areaHeight * aspect)));
    }
    w = std::max(1, w);
    h = std::max(1, h);
    return {(areaWidth - w) / 2, (areaHeight - h) / 2, w, h};
}

DecodedPicture &DecodedPicture::operator=(DecodedPicture &&other) noexcept {
    if (this != &other) {
        reset();
        frame_ = other.frame_;
        other.frame_ = nullptr;
    }
    return *this;
}

void DecodedPicture::reset() { av_frame_free(&frame_); }

PictureConverter::~PictureConverter() = default;

PictureConverter::Scaling::~Scaling() { sws_freeContext(context); }

bool PictureConverter::Scaling::prepare(const AVFrame *src, Rect to, int destination, int from) {
    // What swscale is given: the picture, or its samples brought to the
    // size shown in the format `from`.
    const int inWidth = from < 0 ? src->width : to.w, inHeight = from < 0 ? src->height : to.h;
    const int inFormat = from < 0 ? src->format : from;
    if (context && width == inWidth && height == inHeight && format == inFormat &&
        colorspace == src->colorspace && range == src->color_range && toWidth == to.w &&
        toHeight == to.h)
        return true;
    sws_freeContext(context);
    // Shrinking, each pixel the mean of what it covers, as the board
    // scales elsewhere (a two-tap filter skips samples and aliases);
    // enlarging, linear between neighbours.
    const int filter = to.w < inWidth || to.h < inHeight ? SWS_AREA : SWS_FAST_BILINEAR;
    context = sws_getContext(inWidth, inHeight, static_cast<AVPixelFormat>(inFormat), to.w, to.h,
                             static_cast<AVPixelFormat>(destination), filter, nullptr, nullptr,
                             nullptr);
    if (!context) return false;
    width = inWidth, height = inHeight, format = inFormat;
    colorspace = src->colorspace, range = src->color_range, toWidth = to.w, toHeight = to.h;
    // swscale's own guess of the range from the pixel format: grey
    // pictures that say nothing are full range, as it takes them.
    int *inverse, swsRange = 0, *table, dstRange, brightness, contrast, saturation;
    if (sws_getColorspaceDetails(context, &inverse, &swsRange, &table, &dstRange, &brightness,
                                 &contrast, &saturation) < 0)
        swsRange = 0;
    fullRange = src->color_range == AVCOL_RANGE_JPEG || isJpegRangeFormat(src->format) ||
                (src->color_range == AVCOL_RANGE_UNSPECIFIED && swsRange != 0);
    matrix = matrixOf(src);
    const int *coded = sws_getCoefficients(matrix);
    if (destination == AV_PIX_FMT_RGB32) {
        // Full-range RGB, as the board's conversion makes it.
        sws_setColorspaceDetails(context, coded, fullRange, sws_getCoefficients(SWS_CS_ITU601), 1,
                                 0, 1 << 16, 1 << 16);
    } else if (isYuvColour(src->format)) {
        // Scaled and put in studio range in its own matrix (between
        // matrices swscale would go through RGB); the matrix is changed
        // afterwards.
        sws_setColorspaceDetails(context, coded, fullRange, coded, 0, 0, 1 << 16, 1 << 16);
    } else {
        matrix = SWS_CS_ITU601;  // RGB and grey come out in the board's matrix
        sws_setColorspaceDetails(context, coded, fullRange, sws_getCoefficients(SWS_CS_ITU601), 0,
                                 0, 1 << 16, 1 << 16);
    }
    return true;
}

void PictureConverter::toPlanes(const AVFrame *src, VideoFrame &frame, int width, int height,
                                int blank) {
    frame.resize(width, height);
    const Rect to = placeOf(src, width, height, blank);
    if (to.empty()) return;
    // Black where the picture does not reach.
    fillAround(frame.y.data(), width, height, blank, to, uint8_t{16});
    fillAround(frame.cb.data(), width, height, blank, to, uint8_t{128});
    fillAround(frame.cr.data(), width, height, blank, to, uint8_t{128});
    const size_t origin = static_cast<size_t>(blank + to.y) * width + to.x;
    uint8_t *planes[4] = {frame.y.data() + origin, frame.cb.data() + origin,
                          frame.cr.data() + origin, nullptr};
    const bool full = src->color_range == AVCOL_RANGE_JPEG || src->format == AV_PIX_FMT_YUVJ420P;
    if (is420(src) && to.w == src->width && to.h == src->height) {
        // The usual case, a 4:2:0 picture of the visible size, in one pass
        // whatever its matrix and range.
        convert420(src, studioMatrix(matrixOf(src), full), lumaOffsets_, planes[0], planes[1],
                   planes[2], width);
        return;
    }
    if (is420(src) && isHalved(src, to)) {
        // Shown at half its size: the luma halved, the chroma planes as
        // they are (of the size shown), then the matrix and range.
        halveLines(src->data[0], src->linesize[0], to.w, to.h, true, planes[0], width);
        for (int row = 0; row < to.h; ++row) {
            const size_t at = static_cast<size_t>(row) * width;
            std::memcpy(planes[1] + at, src->data[1] + row * src->linesize[1], to.w);
            std::memcpy(planes[2] + at, src->data[2] + row * src->linesize[2], to.w);
        }
        const StudioMatrix &m = studioMatrix(matrixOf(src), full);
        if (m.identity) return;
        for (int row = 0; row < to.h; ++row) {
            const size_t at = static_cast<size_t>(row) * width;
            m.convert(planes[0] + at, planes[1] + at, planes[2] + at, static_cast<size_t>(to.w));
        }
        return;
    }
    if (!planes_.prepare(src, to, AV_PIX_FMT_YUV444P)) return;
    int strides[4] = {width, width, width, 0};
    sws_scale(planes_.context, src->data, src->linesize, 0, src->height, planes, strides);
    if (planes_.matrix == SWS_CS_ITU601) return;
    const StudioMatrix &m = studioMatrix(planes_.matrix, false);
    for (int row = 0; row < to.h; ++row) {
        size_t at = static_cast<size_t>(row) * width;
        m.convert(planes[0] + at, planes[1] + at, planes[2] + at, static_cast<size_t>(to.w));
    }
}

void PictureConverter::toPixels(const AVFrame *src, uint32_t *rgb, int width, int height,
                                int blank) {
    const Rect to = placeOf(src, width, height, blank);
    if (to.empty()) return;
    fillAround(rgb, width, height, blank, to, 0u);
    uint32_t *origin = rgb + static_cast<size_t>(blank + to.y) * width + to.x;
    uint8_t *planes[4] = {reinterpret_cast<uint8_t *>(origin), nullptr, nullptr, nullptr};
    int strides[4] = {width * 4, 0, 0, 0};
    if (is420(src) && isHalved(src, to) && to.w % 2 == 0) {
        // Shown at half its size: halved first, the luma across and down,
        // the chroma (of the size shown) across, into 4:2:2 that swscale
        // turns into pixels unscaled, with far less work than scaling
        // on the way.
        const size_t lumaSize = static_cast<size_t>(to.w) * to.h, chromaSize = lumaSize / 2;
        halved_.resize(lumaSize + 2 * chromaSize);
        uint8_t *samples[4] = {halved_.data(), halved_.data() + lumaSize,
                               halved_.data() + lumaSize + chromaSize, nullptr};
        int sampleStrides[4] = {to.w, to.w / 2, to.w / 2, 0};
        halveLines(src->data[0], src->linesize[0], to.w, to.h, true, samples[0], sampleStrides[0]);
        for (int plane : {1, 2})
            halveLines(src->data[plane], src->linesize[plane], to.w / 2, to.h, false,
                       samples[plane], sampleStrides[plane]);
        if (!halvedPixels_.prepare(src, to, AV_PIX_FMT_RGB32, AV_PIX_FMT_YUV422P)) return;
        sws_scale(halvedPixels_.context, samples, sampleStrides, 0, to.h, planes, strides);
    } else {
        if (!pixels_.prepare(src, to, AV_PIX_FMT_RGB32)) return;
        sws_scale(pixels_.context, src->data, src->linesize, 0, src->height, planes, strides);
    }
    // swscale sets the unused top byte; the board's pixels have it clear.
    // In blocks of a fixed length, which the compiler turns into vector
    // operations.
    constexpr int kBlock = 16;
    for (int row = 0; row < to.h; ++row) {
        uint32_t *line = origin + static_cast<size_t>(row) * width;
        int x = 0;
        for (; x + kBlock <= to.w; x += kBlock)
            for (int i = 0; i < kBlock; ++i) line[x + i] &= 0xffffff;
        for (; x < to.w; ++x) line[x] &= 0xffffff;
    }
}

}  // namespace zelboard

/*
 * Reads a whole picture file into memory, picks the decoder by its first two bytes and produces
 * 0x00RRGGBB pixels. PPM is parsed by hand; JPEG goes through libjpeg, whose fatal errors come
 * back by a long jump. Both decoders check the picture's size before they allocate its pixels, and
 * report failure by returning false with a text in error.
 */
#include "model/ImageFile.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <jpeglib.h>
#include <csetjmp>
#include <vector>

namespace zelboard {
namespace {

// Largest width or height accepted, which keeps the pixels within 8192 * 8192 * 4 bytes, or 256
// MiB.
constexpr int kMaxSide = 8192;

// When the samples end early, image already has its new size and the pixels read so far, so it
// must not be used after false.
bool loadPpm(const std::vector<unsigned char> &data, RgbImage *image, std::string *error) {
    size_t pos = 2;
    auto skipSpace = [&] {
        while (pos < data.size()) {
            if (data[pos] == '#') {
                while (pos < data.size() && data[pos] != '\n') ++pos;
            } else if (std::isspace(data[pos])) {
                ++pos;
            } else {
                break;
            }
        }
    };
    // False when no digit follows, also at the end of the data. Reading stops once the value
    // passes 1000000, so it cannot overflow and is still too large for the header's limits.
    auto readNumber = [&](long *value) {
        skipSpace();
        long v = 0;
        size_t start = pos;
        while (pos < data.size() && std::isdigit(data[pos]) && v <= 1000000) v = v * 10 + (data[pos++] - '0');
        *value = v;
        return pos > start;
    };
    bool plain = data[1] == '3';
    long w, h, maxval;
    if (!readNumber(&w) || !readNumber(&h) || !readNumber(&maxval) || w <= 0 || h <= 0 ||
        w > kMaxSide || h > kMaxSide || maxval <= 0 || maxval > 65535) {
        *error = "bad PPM header";
        return false;
    }
    int bytesPerSample = maxval > 255 ? 2 : 1;
    // Skips exactly one byte, because the first sample may have the value of a space or '#', which
    // skipSpace would swallow.
    if (!plain) ++pos;  // the single whitespace after maxval
    image->width = static_cast<int>(w);
    image->height = static_cast<int>(h);
    image->pixels.assign(static_cast<size_t>(w) * h, 0);
    for (size_t i = 0; i < image->pixels.size(); ++i) {
        uint32_t rgb = 0;
        for (int c = 0; c < 3; ++c) {
            long v;
            if (plain) {
                if (!readNumber(&v)) { *error = "PPM data ends early"; return false; }
            } else {
                if (pos + bytesPerSample > data.size()) { *error = "PPM data ends early"; return false; }
                v = bytesPerSample == 2 ? (data[pos] << 8 | data[pos + 1]) : data[pos];
                pos += bytesPerSample;
            }
            // Clamps to maxval, then scales to 0..255, rounding down: with maxval 31, a sample of
            // 16 becomes 4080 / 31 = 131. Red is read first and ends up in bits 16 to 23.
            rgb = rgb << 8 | static_cast<uint32_t>(std::min(v, maxval) * 255 / maxval);
        }
        image->pixels[i] = rgb;
    }
    return true;
}

// manager must stay the first member, because the error handler casts its address back to
// JpegError.
struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

bool loadJpeg(const std::vector<unsigned char> &data, RgbImage *image, std::string *error) {
    jpeg_decompress_struct info{};
    JpegError err{};
    info.err = jpeg_std_error(&err.manager);
    // libjpeg requires that this handler does not return; its default one ends the process.
    err.manager.error_exit = [](j_common_ptr cinfo) {
        auto *e = reinterpret_cast<JpegError *>(cinfo->err);
        (*cinfo->err->format_message)(cinfo, e->message);
        std::longjmp(e->jump, 1);
    };
    // Declared before setjmp, so that a jump back from libjpeg skips no destructor.
    std::vector<unsigned char> row;
    if (setjmp(err.jump)) {
        *error = std::string("JPEG: ") + err.message;
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&info, TRUE);
    // Set after the header is read, which chooses a default, and before decompression starts. It
    // gives the three bytes per pixel that the loop below relies on.
    info.out_color_space = JCS_RGB;
    if (info.image_width > kMaxSide || info.image_height > kMaxSide) {
        jpeg_destroy_decompress(&info);
        *error = "JPEG too large";
        return false;
    }
    jpeg_start_decompress(&info);
    image->width = static_cast<int>(info.output_width);
    image->height = static_cast<int>(info.output_height);
    image->pixels.assign(static_cast<size_t>(image->width) * image->height, 0);
    row.resize(static_cast<size_t>(info.output_width) * info.output_components);
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[1] = {row.data()};
        // Taken before the read, which advances output_scanline.
        uint32_t line = info.output_scanline;
        jpeg_read_scanlines(&info, rows, 1);
        uint32_t *out = image->pixels.data() + static_cast<size_t>(line) * image->width;
        for (int x = 0; x < image->width; ++x)
            out[x] = uint32_t(row[3 * x]) << 16 | uint32_t(row[3 * x + 1]) << 8 | row[3 * x + 2];
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

}  // namespace

bool loadImageFile(const std::string &path, RgbImage *image, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read image " + path;
        return false;
    }
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), {});
    // The size test lets loadPpm read data[1] and start at byte 2 without a check of its own.
    if (data.size() > 2 && data[0] == 'P' && (data[1] == '6' || data[1] == '3'))
        return loadPpm(data, image, error);
    if (data.size() > 3 && data[0] == 0xFF && data[1] == 0xD8) return loadJpeg(data, image, error);
    *error = path + ": neither PPM nor JPEG";
    return false;
}

}  // namespace zelboard

#include "JpegCodec.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <jerror.h>

namespace zelboard::jpeg {

namespace {

// Pixels 0x00RRGGBB in host memory order.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr J_COLOR_SPACE kPixelSpace = JCS_EXT_BGRX;
#else
constexpr J_COLOR_SPACE kPixelSpace = JCS_EXT_XRGB;
#endif

constexpr uint8_t kSOI = 0xD8, kSOS = 0xDA, kDQT = 0xDB, kDRI = 0xDD,
                  kDHT = 0xC4, kSOF0 = 0xC0, kEOI = 0xD9;

// libjpeg reports through error_exit, which must not return: it jumps
// back to the call that set `jump`.  Its warnings (corrupt or truncated
// scan data) do not stop a decode; the first is kept, with where it came.
struct ErrorManager {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = "";
    int warnings = 0;
    char warning[JMSG_LENGTH_MAX] = "";
    bool endOfData = false;  // the data ran out (libjpeg then feeds it an EOI)
    bool hitMarker = false;  // the scan lacked bits: the rest decodes grey
    int damagedRow = -1;     // first row of the MCU row of the first other warning
};

// The message is formatted before the jump, while cinfo is still intact; the setjmp branch
// destroys it.
[[noreturn]] void errorExit(j_common_ptr cinfo)
{
    auto *err = reinterpret_cast<ErrorManager *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    longjmp(err->jump, 1);
}

// Levels 0 and up are trace messages; below 0, warnings.
void emitMessage(j_common_ptr cinfo, int level)
{
    if (level >= 0)
        return;
    auto *err = reinterpret_cast<ErrorManager *>(cinfo->err);
    if (err->warnings++ == 0)
        (*cinfo->err->format_message)(cinfo, err->warning);
    // Running out of data is not yet damage: the decoder reads ahead.  It
    // says so when it lacks bits of the picture (JWRN_HIT_MARKER).
    if (cinfo->err->msg_code == JWRN_JPEG_EOF) {
        err->endOfData = true;
        return;
    }
    if (cinfo->err->msg_code == JWRN_HIT_MARKER)
        err->hitMarker = true;
    if (err->damagedRow < 0 && cinfo->is_decompressor) {
        auto *d = reinterpret_cast<j_decompress_ptr>(cinfo);
        err->damagedRow = int(d->input_iMCU_row) * d->max_v_samp_factor * DCTSIZE;
    }
}

void installErrors(ErrorManager &err)
{
    jpeg_std_error(&err.mgr);
    err.mgr.error_exit = errorExit;
    err.mgr.emit_message = emitMessage;
}

void put16(std::vector<uint8_t> &out, unsigned v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// The length counts its own two bytes but not the two of the marker: a DRI segment with its 2-byte
// interval passes 4.
void marker(std::vector<uint8_t> &out, uint8_t code, size_t length)
{
    out.push_back(0xFF);
    out.push_back(code);
    put16(out, unsigned(length));
}

// Runs the encoder; only trivially destructible state lives in this frame,
// since an error jumps back into it.  Returns the libjpeg output buffer.
struct EncodeSource {
    // stride counts pixels, not bytes.
    const uint32_t *pixels;
    int width, height, stride;
};

// The coded stream straight into a vector, grown as libjpeg fills it (no
// copy out of a buffer of libjpeg's own afterwards).
struct VectorDestination {
    jpeg_destination_mgr mgr;
    std::vector<uint8_t> *out;

    static VectorDestination &of(j_compress_ptr cinfo)
    {
        return *reinterpret_cast<VectorDestination *>(cinfo->dest);
    }
    static void init(j_compress_ptr cinfo)
    {
        VectorDestination &d = of(cinfo);
        d.mgr.next_output_byte = d.out->data();
        d.mgr.free_in_buffer = d.out->size();
    }
    static boolean grow(j_compress_ptr cinfo)
    {
        VectorDestination &d = of(cinfo);
        // libjpeg calls this only with the buffer full.
        size_t used = d.out->size();
        d.out->resize(std::max<size_t>(4096, 2 * used));
        d.mgr.next_output_byte = d.out->data() + used;
        d.mgr.free_in_buffer = d.out->size() - used;
        return TRUE;
    }
    static void term(j_compress_ptr cinfo)
    {
        VectorDestination &d = of(cinfo);
        d.out->resize(d.out->size() - d.mgr.free_in_buffer);
    }
};

// Codes the picture into `out` (resized to the stream's length).
bool runEncoder(const EncodeSource &picture, const Quantisers &q, std::vector<uint8_t> &out)
{
    jpeg_compress_struct cinfo;
    ErrorManager err;
    VectorDestination dest{{}, &out};
    dest.mgr.init_destination = VectorDestination::init;
    dest.mgr.empty_output_buffer = VectorDestination::grow;
    dest.mgr.term_destination = VectorDestination::term;
    // Room for a typical picture of the board's quality at once.
    out.resize(std::max<size_t>(4096, size_t(picture.width) * size_t(picture.height) / 4));
    installErrors(err);
    cinfo.err = &err.mgr;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    cinfo.dest = &dest.mgr;
    cinfo.image_width = JDIMENSION(picture.width);
    cinfo.image_height = JDIMENSION(picture.height);
    cinfo.input_components = 4;
    cinfo.in_color_space = kPixelSpace;
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, JCS_YCbCr);
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 1;
    for (int c = 1; c < 3; c++) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    unsigned int luma[64], chroma[64];
    for (int k = 0; k < 64; k++) {
        luma[k] = q.luma[k];
        chroma[k] = q.chroma[k];
    }
    // Scale 100 keeps the quantisers as they are.
    jpeg_add_quant_table(&cinfo, 0, luma, 100, TRUE);
    jpeg_add_quant_table(&cinfo, 1, chroma, 100, TRUE);
    cinfo.optimize_coding = FALSE;
    cinfo.restart_interval = 0;
    cinfo.write_JFIF_header = FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        const uint32_t *row = picture.pixels + size_t(cinfo.next_scanline) * size_t(picture.stride);
        JSAMPROW rows[1] = {reinterpret_cast<JSAMPROW>(const_cast<uint32_t *>(row))};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

// Offset of the first byte after the SOS segment of a stream written by
// libjpeg, or 0 when there is none.
size_t afterSOS(const uint8_t *data, size_t len)
{
    // Walks from segment to segment by their lengths. FF DB 00 43 has a length of 67, so the walk
    // moves on 69 bytes: the two of the marker and the 67 counted.
    size_t at = 2;  // SOI
    while (at + 4 <= len && data[at] == 0xFF) {
        uint8_t code = data[at + 1];
        size_t seg = size_t(data[at + 2]) << 8 | data[at + 3];
        if (seg < 2 || at + 2 + seg > len)
            return 0;
        at += 2 + seg;
        if (code == kSOS)
            return at;
    }
    return 0;
}

// The bodies of the DHT segments libjpeg writes with the standard's tables.
std::vector<uint8_t> standardHuffmanBody()
{
    std::vector<uint32_t> tiny(16 * 8, 0x808080);
    std::vector<uint8_t> stream;
    std::vector<uint8_t> body;
    if (runEncoder({tiny.data(), 16, 8, 16}, defaultQuantisers(), stream)) {
        const uint8_t *buf = stream.data();
        size_t len = stream.size();
        size_t at = 2;
        while (at + 4 <= len && buf[at] == 0xFF && buf[at + 1] != kSOS) {
            size_t seg = size_t(buf[at + 2]) << 8 | buf[at + 3];
            if (buf[at + 1] == kDHT)
                body.insert(body.end(), buf + at + 4, buf + at + 2 + seg);
            at += 2 + seg;
        }
    }
    return body;
}

struct DecodeState {
    const uint8_t *stream;
    size_t length;
    uint32_t *pixels;
    int stride;
    bool allRows = false;  // every row is out
    bool failedAfter = false;  // libjpeg failed after that
};

// True when every row came out, whatever libjpeg said after that: it
// then only reads the markers behind the scan, which add nothing to the
// picture (a stray one in damaged data may make it fail there).
bool runDecoder(DecodeState &state, ErrorManager &err)
{
    jpeg_decompress_struct cinfo;
    installErrors(err);
    cinfo.err = &err.mgr;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        state.failedAfter = state.allRows;
        return state.allRows;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, state.stream, static_cast<unsigned long>(state.length));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = kPixelSpace;
    jpeg_start_decompress(&cinfo);
    // Several rows a call: libjpeg-turbo then converts a whole MCU row
    // straight into the destination.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[16];
        JDIMENSION count = std::min<JDIMENSION>(16, cinfo.output_height - cinfo.output_scanline);
        for (JDIMENSION r = 0; r < count; r++)
            rows[r] = reinterpret_cast<JSAMPROW>(
                state.pixels + size_t(cinfo.output_scanline + r) * size_t(state.stride));
        jpeg_read_scanlines(&cinfo, rows, count);
    }
    state.allRows = true;
    // Reads on to EOI: a file cut just before it is noticed here.
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

uint16_t read16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

std::vector<uint8_t> encodeScan(const Picture &picture, const Quantisers &q)
{
    // Refuses a picture whose vector is shorter than its sides claim. A negative side counts as 0
    // here and is refused by the overload below.
    if (picture.pixels.size() < size_t(std::max(0, picture.width)) * size_t(std::max(0, picture.height)))
        return {};
    return encodeScan(picture.pixels.data(), picture.width, picture.height, picture.width, q);
}

std::vector<uint8_t> encodeScan(const uint32_t *pixels, int width, int height, int stride,
                                const Quantisers &q)
{
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide || stride < width)
        return {};
    std::vector<uint8_t> scan;
    if (!runEncoder({pixels, width, height, stride}, q, scan))
        return {};
    // The header goes; the scan stays where it was coded.
    size_t start = afterSOS(scan.data(), scan.size());
    if (!start)
        return {};
    scan.erase(scan.begin(), scan.begin() + std::ptrdiff_t(start));
    return scan;
}

std::span<const uint8_t> standardHuffmanTables()
{
    static const std::vector<uint8_t> body = standardHuffmanBody();
    return body;
}

std::vector<uint8_t> streamHeader(int width, int height, const Quantisers &q,
                                  uint16_t restartInterval,
                                  std::span<const uint8_t> dht)
{
    if (dht.empty())
        dht = standardHuffmanTables();

    std::vector<uint8_t> out = {0xFF, kSOI};
    marker(out, kDQT, 2 + 2 * 65);
    for (int t = 0; t < 2; t++) {
        const auto &table = t == 0 ? q.luma : q.chroma;
        out.push_back(uint8_t(t));
        for (int k = 0; k < 64; k++)
            out.push_back(uint8_t(table[kZigzag[k]]));
    }
    if (restartInterval) {
        marker(out, kDRI, 4);
        put16(out, restartInterval);
    }
    marker(out, kSOF0, 17);
    out.push_back(8);
    put16(out, unsigned(height));
    put16(out, unsigned(width));
    out.insert(out.end(), {3, 1, 0x21, 0, 2, 0x11, 1, 3, 0x11, 1});
    marker(out, kDHT, 2 + dht.size());
    out.insert(out.end(), dht.begin(), dht.end());
    marker(out, kSOS, 12);
    out.insert(out.end(), {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});
    return out;
}

bool splitCompressed(std::span<const uint8_t> data, const Quantisers &gcTables,
                     CompressedParts &parts, std::string *error)
{
    parts = CompressedParts{};
    parts.quantisers = gcTables;
    // Scan data never begins with a marker (an 0xFF in it is followed by a
    // stuffed 0x00), so a leading DQT marks the rebuilt form.
    size_t at = 0;
    if (data.size() >= 2 && data[0] == 0xFF && data[1] == kDQT)
        parts.rebuilt = true;
    while (parts.rebuilt && at + 1 < data.size() && data[at] == 0xFF &&
           (data[at + 1] == kDQT || data[at + 1] == kDRI || data[at + 1] == kDHT)) {
        if (at + 4 > data.size()) {
            *error = "segment header cut short";
            return false;
        }
        uint8_t code = data[at + 1];
        size_t seg = read16(&data[at + 2]);
        if (seg < 2 || at + 2 + seg > data.size()) {
            *error = "segment longer than the data";
            return false;
        }
        std::span<const uint8_t> body = data.subspan(at + 4, seg - 2);
        if (code == kDQT && !quantisersFromTables(body, parts.quantisers)) {
            *error = "malformed DQT segment";
            return false;
        }
        if (code == kDRI) {
            if (body.size() != 2) {
                *error = "malformed DRI segment";
                return false;
            }
            parts.restartInterval = read16(body.data());
        }
        if (code == kDHT)
            parts.dht = body;
        at += 2 + seg;
    }
    parts.scan = data.subspan(at);
    if (parts.scan.size() >= 2 && parts.scan[0] == 0xFF && parts.scan[1] != 0x00 &&
        parts.scan[1] != kEOI) {
        *error = "a marker where the scan data should begin";
        return false;
    }
    return true;
}

bool decodeCompressed(std::span<const uint8_t> data, int width, int height,
                      const Quantisers &gcTables, Picture &out, std::string *error,
                      Damage *damage)
{
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
        size_t(width) * size_t(height) > kMaxPixels) {
        *error = "picture size out of range";
        return false;
    }
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.pixels.assign(size_t(width) * size_t(height), 0);
    if (!decodeCompressedInto(data, width, height, gcTables, picture.pixels.data(), width, error,
                              damage))
        return false;
    out = std::move(picture);
    return true;
}

bool decodeCompressedInto(std::span<const uint8_t> data, int width, int height,
                          const Quantisers &gcTables, uint32_t *pixels, int stride,
                          std::string *error, Damage *damage)
{
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
        size_t(width) * size_t(height) > kMaxPixels || stride < width) {
        *error = "picture size out of range";
        return false;
    }
    CompressedParts parts;
    if (!splitCompressed(data, gcTables, parts, error))
        return false;
    // Tables with no scan after them are a file cut right after its SOS
    // segment: libjpeg decodes that too, to a grey picture.
    if (data.empty()) {
        *error = "no data";
        return false;
    }
    std::vector<uint8_t> stream =
        streamHeader(width, height, parts.quantisers, parts.restartInterval, parts.dht);
    stream.insert(stream.end(), parts.scan.begin(), parts.scan.end());

    DecodeState state{stream.data(), stream.size(), pixels, stride};
    auto err = std::make_unique<ErrorManager>();
    if (!runDecoder(state, *err)) {
        *error = err->message;
        return false;
    }
    if (damage) {
        *damage = Damage{};
        damage->any = err->warnings > 0 || state.failedAfter;
        damage->truncated = err->endOfData;
        damage->restGrey = err->hitMarker;
        damage->from = err->damagedRow < 0 ? height : std::min(err->damagedRow, height);
        damage->message = err->warnings > 0 ? err->warning : err->message;
    }
    return true;
}

}  // namespace zelboard::jpeg

// JFIF files between the board and the system's JPEG tools, under Xvfb
// and zelboard: a saved capture decodes with djpeg and ImageMagick to the
// window's content, files that cjpeg wrote in the board's form show on the
// board (with the tables they carry), and the other kinds are refused.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>

#include "JFIF.h"
#include "JfifFiles.h"
#include "BoardScreen.h"
#include "JpegTestSupport.h"
#include "TestServers.h"
#include "XZelCompress.h"
#include "XZelShmComp.h"

namespace {

using jfiftest::Bytes;

// Pixels of a binary PPM (P6, maxval 255), 0x00RRGGBB; empty when it is
// not one of w x h.
std::vector<uint32_t> fromPpm(const std::string &ppm, int w, int h)
{
    // For 640 x 480 this header is 15 bytes, so the whole output must be 15 + 921600 = 921615
    // bytes long. A header spelled in another way, with a comment line for example, gives an empty
    // result.
    std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    if (ppm.compare(0, head.size(), head) != 0 || ppm.size() != head.size() + size_t(w * h * 3))
        return {};
    std::vector<uint32_t> px(size_t(w * h));
    // Read as uint8_t because char may be signed: a byte of 0xF0 would then turn negative and set
    // bits in the other channels.
    const auto *p = reinterpret_cast<const uint8_t *>(ppm.data() + head.size());
    for (size_t i = 0; i < px.size(); i++)
        px[i] = uint32_t(p[3 * i]) << 16 | uint32_t(p[3 * i + 1]) << 8 | p[3 * i + 2];
    return px;
}

// The inverse of fromPpm: each cast keeps the low 8 bits after its shift, so 0x00102030 becomes
// the bytes 0x10, 0x20, 0x30.
std::string toPpm(const std::vector<uint32_t> &px, int w, int h)
{
    std::string out = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (uint32_t v : px) {
        out.push_back(char(v >> 16));
        out.push_back(char(v >> 8));
        out.push_back(char(v));
    }
    return out;
}

// Gives each test a source window that already shows the picture and a dest window to decompress
// into. Both get the same table block, which is kept in block because saving a capture needs it
// again.
class JfifInterop : public zeltest::BoardScreenTest {
protected:
    // With x offsets of 0 and 700 the windows cover columns 0 to 639 and 700 to 1339, so they
    // neither overlap nor leave the 1600 x 1200 screen.
    static constexpr int kW = 640, kH = 480;

    static void SetUpTestSuite() { startServers("1600x1200x24"); }
    void SetUp() override
    {
        // A fatal failure in the base only returns from the base's own SetUp; the macro ends this
        // one too, before dpy is used.
        ASSERT_NO_FATAL_FAILURE(BoardScreenTest::SetUp());
        source = window(0, 0);
        dest = window(700, 0);
        sourceGc = XCreateGC(dpy, source, 0, nullptr);
        destGc = XCreateGC(dpy, dest, 0, nullptr);
        picture = zeltest::testPattern(kW, kH, 1);
        putPixels(source, picture);
        block = zeltest::tableBlock(100);
        XZelPutTable(dpy, source, sourceGc, block.data(), int(block.size()), 0);
        XZelPutTable(dpy, dest, destGc, block.data(), int(block.size()), 1);
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even when SetUp failed, so there may be no connection and
        // nothing to free.
        if (!dpy)
            return;
        XFreeGC(dpy, sourceGc);
        XFreeGC(dpy, destGc);
        XDestroyWindow(dpy, source);
        XDestroyWindow(dpy, dest);
        XSync(dpy, False);
    }

    Window window(int x, int y) { return zeltest::exposedWindow(dpy, x, y, kW, kH, XMapRaised); }
    void putPixels(Drawable d, const std::vector<uint32_t> &px)
    {
        zeltest::putPixels(dpy, d, DefaultGC(dpy, DefaultScreen(dpy)), px, kW, kH);
    }
    std::vector<uint32_t> pixelsOf(Drawable d) { return zeltest::pixelsOf(dpy, d, kW, kH); }
    void clearDest()
    {
        // Wipes what an earlier step drew, so that a put that draws nothing cannot pass on the old
        // picture.
        XClearWindow(dpy, dest);
        XSync(dpy, False);
    }
    // Loads path and decompresses it into dest through the connection.
    double shownThroughTheConnection(const std::string &path)
    {
        XZelCImage *image = jpeg_read_jfif(dpy, path.c_str(), nullptr, 1);
        // ASSERT_NE needs a function returning void. The 0 returned below fails the caller's 30 dB
        // check as well.
        EXPECT_NE(image, nullptr);
        if (!image)
            return 0;
        EXPECT_EQ(image->width, kW);
        EXPECT_EQ(image->height, kH);
        clearDest();
        XZelPutCImage(dpy, dest, destGc, image, 0, 0, kW, kH, 0, 0, kW, kH, 0);
        XZelDestroyCImage(image);
        // At a peak of 255, the 30 dB the tests ask for is a mean squared error of about 65 (65025
        // / 1000).
        return zeltest::psnr(pixelsOf(dest), picture);
    }

    Window source = 0, dest = 0;
    GC sourceGc = nullptr, destGc = nullptr;
    std::vector<uint32_t> picture;
    Bytes block;
    // GoogleTest builds a new fixture for each test, so file names may repeat between tests.
    jfiftest::TempDir dir;
};

// One file goes through four readers: two outside programs, the board through the connection, and
// the board through shared memory. A failure thus tells whether the file or one way of loading it
// is wrong.
TEST_F(JfifInterop, ASavedCaptureDecodesWithDjpegAndImageMagickAndLoadsBack)
{
    XZelCImage *image = XZelGetCImage(dpy, source, sourceGc, 0, 0, kW, kH, kW, kH);
    ASSERT_NE(image, nullptr);
    const std::string path = dir / "capture.jpg";
    ASSERT_EQ(jpeg_save_jfif(dpy, image, const_cast<char *>(path.c_str()), block.data()), 0);
    XZelDestroyCImage(image);

    std::string ppm;
    ASSERT_EQ(zeltest::runCommand({"djpeg", "-ppm", path}, "", &ppm), 0);
    std::vector<uint32_t> decoded = fromPpm(ppm, kW, kH);
    ASSERT_FALSE(decoded.empty());
    EXPECT_GE(zeltest::psnr(decoded, picture), 30.0);

    ppm.clear();
    // The depth of 8 keeps maxval at 255, the only one fromPpm accepts.
    ASSERT_EQ(zeltest::runCommand({"convert", path, "-depth", "8", "ppm:-"}, "", &ppm), 0);
    decoded = fromPpm(ppm, kW, kH);
    ASSERT_FALSE(decoded.empty());
    EXPECT_GE(zeltest::psnr(decoded, picture), 30.0);

    EXPECT_GE(shownThroughTheConnection(path), 30.0);

    // Through a segment the server attached: the same picture.
    XShmSegmentInfo *shminfo = XZelGetShmInfo();
    ASSERT_NE(shminfo, nullptr);
    ASSERT_TRUE(XShmAttach(dpy, shminfo));
    XZelCImage *held = XZelShmCreateCImage(dpy, shminfo->shmaddr, shminfo, 0, kW, kH);
    // Given an image, the loader must fill and return that one; a new image would not lie in the
    // attached segment.
    ASSERT_EQ(jpeg_read_jfif(dpy, path.c_str(), held, 1), held);
    clearDest();
    ASSERT_EQ(XZelShmPutCImage(dpy, dest, destGc, held, 0, 0, kW, kH, 0, 0, kW, kH, 0, 0), 1);
    EXPECT_GE(zeltest::psnr(pixelsOf(dest), picture), 30.0);
    // Only now, after pixelsOf has read the result back, may the image and its segment go.
    free(held);
    XShmDetach(dpy, shminfo);
    // Makes the server handle the detach before the segment is released, and brings in errors of
    // the requests so far for the check below.
    XSync(dpy, False);
    XZelFreeShmInfo(shminfo);
    EXPECT_TRUE(errorCodes.empty());
}

// An Exif APP1 body: the identifier and a little-endian TIFF header whose
// first directory holds no entries.
const Bytes kExif = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// A file cjpeg writes from the test picture with options, then changed.
struct CjpegFile {
    std::vector<std::string> options;
    std::function<void(jfiftest::Parts &)> change;
    std::string label() const
    {
        std::string out;
        for (const std::string &o : options)
            out += o + " ";
        return out;
    }
};

// cjpeg's files carry their own tables (and with -optimize their own
// Huffman codes): the board must decode with those, not with the GC's.
// What cameras and editors add besides (Exif, ICC profiles, comments) is
// passed over.
TEST_F(JfifInterop, FilesThatCjpegWroteSampled2x1ShowOnTheBoard)
{
    const std::string ppmPath = dir / "picture.ppm";
    std::string ppm = toPpm(picture, kW, kH);
    ASSERT_TRUE(jfiftest::writeFile(ppmPath, Bytes(ppm.begin(), ppm.end())));
    // cjpeg embeds a profile as it is; a header is enough for the test.
    Bytes icc(128, 0);
    icc[3] = 128;
    memcpy(icc.data() + 36, "acsp", 4);
    const std::string iccPath = dir / "profile.icc";
    ASSERT_TRUE(jfiftest::writeFile(iccPath, icc));
    const CjpegFile variants[] = {
        {{"-sample", "2x1"}, {}},
        {{"-sample", "2x1", "-optimize"}, {}},
        {{"-sample", "2x1", "-quality", "60", "-restart", "3"}, {}},
        {{"-sample", "2x1", "-icc", iccPath},  // APP2, and an APP1 inserted after it
         [](jfiftest::Parts &p) { p.insertBefore(0xDB, jfiftest::segment(0xE1, kExif)); }},
        {{"-sample", "2x1"},  // COM between DQT and SOF0, and between DHT and SOS
         [](jfiftest::Parts &p) {
             p.insertBefore(0xC0, jfiftest::segment(0xFE, {'o', 'n', 'e'}));
             p.insertBefore(0xDA, jfiftest::segment(0xFE, {'t', 'w', 'o'}));
         }},
        {{"-sample", "2x1"},  // as a camera writes it: Exif in place of APP0
         [](jfiftest::Parts &p) { p.segments[p.indexOf(0xE0)] = jfiftest::segment(0xE1, kExif); }},
    };
    for (const CjpegFile &v : variants) {
        SCOPED_TRACE(v.label() + (v.change ? "(changed)" : ""));
        std::vector<std::string> argv = {"cjpeg", "-quality", "90"};
        argv.insert(argv.end(), v.options.begin(), v.options.end());
        const std::string path = dir / "cjpeg.jpg";
        argv.insert(argv.end(), {"-outfile", path, ppmPath});
        ASSERT_EQ(zeltest::runCommand(argv, ""), 0);
        if (v.change) {
            jfiftest::Parts parts = jfiftest::split(jfiftest::readFile(path));
            v.change(parts);
            ASSERT_TRUE(jfiftest::writeFile(path, parts.bytes()));
        }
        EXPECT_GE(shownThroughTheConnection(path), 30.0);
    }
    EXPECT_TRUE(errorCodes.empty());
}

// Files the board cannot decode: each refused with the code and the text
// that name what it is.
TEST_F(JfifInterop, OtherKindsOfJpegAreRefusedWithTheirMessage)
{
    const std::string ppmPath = dir / "picture.ppm";
    std::string ppm = toPpm(picture, kW, kH);
    ASSERT_TRUE(jfiftest::writeFile(ppmPath, Bytes(ppm.begin(), ppm.end())));
    // A strip wider than the board's picture memory.
    const std::string widePath = dir / "wide.ppm";
    std::string wide = toPpm(std::vector<uint32_t>(4098 * 8, 0x336699), 4098, 8);
    ASSERT_TRUE(jfiftest::writeFile(widePath, Bytes(wide.begin(), wide.end())));
    struct Case {
        CjpegFile file;
        int result;
        const char *message;
        std::string input;
    } cases[] = {
        {{{}, {}}, JFIF_NOT_YCBCR_422, "Only YCbCr 422 format supported!", ppmPath},  // 4:2:0
        {{{"-sample", "1x1"}, {}}, JFIF_NOT_YCBCR_422, "Only YCbCr 422 format supported!", ppmPath},
        {{{"-grayscale"}, {}}, JFIF_NOT_YCBCR_422, "Only YCbCr 422 format supported!", ppmPath},
        {{{"-sample", "2x1", "-progressive"}, {}}, JFIF_PROGRESSIVE,
         "progressive JPEG is not supported", ppmPath},
        {{{"-sample", "2x1", "-arithmetic"}, {}}, JFIF_ARITHMETIC,
         "arithmetic-coded JPEG is not supported", ppmPath},
        // Tables too coarse for 8 bits: cjpeg writes them with 16.
        {{{"-sample", "2x1", "-quality", "5"}, {}}, JFIF_16_BIT_QTABLES,
         "16-bit quantisation tables are not supported", ppmPath},
        // cjpeg here writes only 8-bit files: the frame of a 12-bit one.
        {{{"-sample", "2x1"},
          [](jfiftest::Parts &p) {
              p.find(0xC0).body[0] = 12;
              p.find(0xC0).code = 0xC1;
          }},
         JFIF_12_BIT, "12-bit JPEG is not supported", ppmPath},
        {{{"-sample", "2x1"}, {}}, JFIF_TOO_LARGE,
         "JPEG picture larger than 4096 x 4096 is not supported", widePath},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file.label() + c.message);
        const std::string path = dir / "other.jpg";
        std::vector<std::string> argv = {"cjpeg"};
        argv.insert(argv.end(), c.file.options.begin(), c.file.options.end());
        argv.insert(argv.end(), {"-outfile", path, c.input});
        ASSERT_EQ(zeltest::runCommand(argv, ""), 0);
        Bytes bytes = jfiftest::readFile(path);
        if (c.file.change) {
            jfiftest::Parts parts = jfiftest::split(bytes);
            c.file.change(parts);
            bytes = parts.bytes();
            ASSERT_TRUE(jfiftest::writeFile(path, bytes));
        }
        int width = 0, height = 0;
        EXPECT_EQ(ParseJFIF(nullptr, bytes.data(), int(bytes.size()), &width, &height), c.result);
        XZelCImage *image = nullptr;
        std::string shown = jfiftest::captured(1, [&] {
            image = jpeg_read_jfif(dpy, path.c_str(), nullptr, 1);
        });
        EXPECT_EQ(image, nullptr);
        EXPECT_EQ(shown, std::string("JPEG Widget Warning: ") + c.message + ".\n");
    }
}

}  // namespace

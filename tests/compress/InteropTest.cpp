// The compressed-image library and zelboard together, under Xvfb: the
// board's scan data decodes with the system's decoders behind a standard
// JFIF header, and a region compressed and put back shows the source.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "BoardScreen.h"
#include "JpegTestSupport.h"
#include "TestServers.h"
#include "XZelCompress.h"
#include "XZelShmComp.h"

namespace {

// Xvfb with zelboard in front of it and one connection to the board, for
// the whole suite.
class CompressInterop : public zeltest::BoardScreenTest {
protected:
    static void SetUpTestSuite() { startServers("1024x768x24"); }
    void SetUp() override
    {
        // A fatal failure in the base SetUp returns only from that function; without this wrapper
        // the lines below would go on without a usable display.
        ASSERT_NO_FATAL_FAILURE(BoardScreenTest::SetUp());
        // The windows span x 20 to 340 and 400 to 720, so neither covers the other and both can be
        // read back whole.
        source = window(20, 20, kW, kH);
        dest = window(400, 20, kW, kH);
        gc = XCreateGC(dpy, source, 0, nullptr);
        picture = zeltest::testPattern(kW, kH);
        putPixels(source, picture);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, when there may be no display to free anything
        // on.
        if (!dpy)
            return;
        XFreeGC(dpy, gc);
        XDestroyWindow(dpy, source);
        XDestroyWindow(dpy, dest);
        // Waits until the server has handled the destroys, as the next test uses the same
        // connection.
        XSync(dpy, False);
    }

    Window window(int x, int y, int w, int h) { return zeltest::exposedWindow(dpy, x, y, w, h); }
    // px must hold kW * kH pixels, whatever the drawable. The default GC serves only while gc is
    // still null.
    void putPixels(Drawable d, const std::vector<uint32_t> &px)
    {
        zeltest::putPixels(dpy, d, gc ? gc : DefaultGC(dpy, 0), px, kW, kH);
    }
    // A screenshot of the drawable's region, 0x00RRGGBB.
    std::vector<uint32_t> pixelsOf(Drawable d, int w = kW, int h = kH)
    {
        return zeltest::pixelsOf(dpy, d, w, h);
    }
    // The tests pass dir 0 with the GC of a later get and dir 1 with the GC of a later put. Both
    // sides need the same factor, or the coefficients are scaled back wrongly.
    void putTables(unsigned factor, GC forGc, Drawable on, int dir)
    {
        std::vector<uint8_t> block = zeltest::tableBlock(factor);
        XZelPutTable(dpy, on, forGc, block.data(), int(block.size()), dir);
    }

    // Both sides are whole numbers of 16x8 MCUs, 20 by 30, so the full-size image needs no edge
    // padding.
    static constexpr int kW = 320, kH = 240;
    Window source = 0, dest = 0;
    GC gc = nullptr;
    std::vector<uint32_t> picture;
};

TEST_F(CompressInterop, ScanDataBehindAJfifHeaderDecodesWithLibjpegAndImageMagick)
{
    putTables(100, gc, source, 0);
    // The full size, then the same region scaled to half. Only the full size can be compared with
    // picture pixel by pixel; the half size is checked for its dimensions.
    for (auto [w, h] : {std::pair{kW, kH}, std::pair{160, 120}}) {
        XZelCImage *image = XZelGetCImage(dpy, source, gc, 0, 0, kW, kH, unsigned(w), unsigned(h));
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, w);
        EXPECT_EQ(image->height, h);
        // The header must carry the tables of factor 100 sent above, because the image data is
        // only the scan and the decoders take their quantisers from here.
        std::vector<uint8_t> file = zeltest::jfifHeader(w, h, zeltest::tableBlock(100));
        file.insert(file.end(), image->data, image->data + image->size);
        XZelDestroyCImage(image);

        int dw = 0, dh = 0;
        std::vector<uint32_t> px;
        ASSERT_TRUE(zeltest::decodeFile(file, &dw, &dh, px));
        EXPECT_EQ(dw, w);
        EXPECT_EQ(dh, h);
        if (w == kW) {
            EXPECT_GE(zeltest::psnr(px, picture), 30.0);
        }

        char path[] = "/tmp/zeltest-interop-XXXXXX.jpg";
        // The 4 is the length of ".jpg", which mkstemps keeps while it replaces the X's before it.
        int fd = mkstemps(path, 4);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, file.data(), file.size()), ssize_t(file.size()));
        close(fd);
        std::string info, rgb;
        EXPECT_EQ(zeltest::runCommand({"identify", "-format", "%w %h", path}, "", &info), 0);
        EXPECT_EQ(info, std::to_string(w) + " " + std::to_string(h));
        EXPECT_EQ(zeltest::runCommand({"convert", path, "-depth", "8", "rgb:-"}, "", &rgb), 0);
        // Removed before the size check, which would return from the test on failure and leave the
        // file behind.
        unlink(path);
        ASSERT_EQ(rgb.size(), size_t(w) * size_t(h) * 3);
        if (w == kW) {
            std::vector<uint32_t> im(size_t(w) * size_t(h));
            // Packs three bytes into 0x00RRGGBB. The uint8_t casts matter where char is signed:
            // 0xF0 would become -16 and its sign bits would overwrite the other channels.
            for (size_t i = 0; i < im.size(); i++)
                im[i] = uint32_t(uint8_t(rgb[3 * i])) << 16 | uint32_t(uint8_t(rgb[3 * i + 1])) << 8 |
                        uint8_t(rgb[3 * i + 2]);
            EXPECT_GE(zeltest::psnr(im, picture), 30.0);
        }
    }
    EXPECT_TRUE(errorCodes.empty());
}

TEST_F(CompressInterop, ARegionPutBackThroughTheConnectionShowsTheSource)
{
    GC destGc = XCreateGC(dpy, dest, 0, nullptr);
    putTables(100, gc, source, 0);
    putTables(100, destGc, dest, 1);
    XZelCImage *image = XZelGetCImage(dpy, source, gc, 0, 0, kW, kH, kW, kH);
    ASSERT_TRUE(image);
    XZelPutCImage(dpy, dest, destGc, image, 0, 0, kW, kH, 0, 0, kW, kH, 0);
    EXPECT_GE(zeltest::psnr(pixelsOf(dest), picture), 30.0);

    // Squeezed into a quarter of the window, from a half-size image.
    XZelCImage *half = XZelGetCImage(dpy, source, gc, 0, 0, kW, kH, kW / 2, kH / 2);
    ASSERT_TRUE(half);
    // The 160x120 image is painted over the full 320x240 window; the last argument is 1 here,
    // where the unscaled puts pass 0.
    XZelPutCImage(dpy, dest, destGc, half, 0, 0, kW / 2, kH / 2, 0, 0, kW, kH, 1);
    // Halving loses detail that enlarging cannot bring back, so the limit is 22 dB instead of 30.
    EXPECT_GE(zeltest::psnr(pixelsOf(dest), picture), 22.0);

    // Data that does not decode at all (fill bytes where the scan should
    // begin): BadValue and the window unchanged.
    std::vector<uint32_t> before = pixelsOf(dest);
    memset(image->data, 0xFF, size_t(image->size) / 2);
    XZelPutCImage(dpy, dest, destGc, image, 0, 0, kW, kH, 0, 0, kW, kH, 0);
    // Errors arrive asynchronously; without this round trip errorCodes could still be empty at the
    // check.
    XSync(dpy, False);
    // Comparing the whole list also shows that the earlier gets and puts of this test added no
    // error.
    EXPECT_EQ(errorCodes, std::vector<int>{BadValue});
    EXPECT_EQ(pixelsOf(dest), before);
    XZelDestroyCImage(image);
    XZelDestroyCImage(half);
    XFreeGC(dpy, destGc);
}

TEST_F(CompressInterop, ARegionPutBackThroughSharedMemoryShowsTheSource)
{
    ASSERT_TRUE(ZelShmQueryExtension(dpy));
    XShmSegmentInfo *shminfo = XZelGetShmInfo();
    ASSERT_TRUE(shminfo);
    ASSERT_TRUE(XShmAttach(dpy, shminfo));
    // Has the server handle the attach before the segment is used.
    XSync(dpy, False);
    // The data starts 4096 bytes into the segment, a nonzero offset that the completion event must
    // report back below.
    XZelCImage *image = XZelShmCreateCImage(dpy, shminfo->shmaddr + 4096, shminfo, 0, kW, kH);

    putTables(100, gc, source, 0);
    ASSERT_EQ(XZelShmGetCImage(dpy, source, gc, image, 0, 0, kW, kH), 1);
    EXPECT_GT(image->size, 0);
    EXPECT_EQ(image->width, kW);
    // A JPEG stream ends with the EOI marker FF D9, so this shows that size reaches exactly to the
    // end of the data.
    EXPECT_EQ(uint8_t(image->data[image->size - 1]), 0xD9);

    GC destGc = XCreateGC(dpy, dest, 0, nullptr);
    putTables(100, destGc, dest, 1);
    // The final 1 asks for a completion event; the refused put further down passes 0 and waits
    // with XSync instead.
    ASSERT_EQ(XZelShmPutCImage(dpy, dest, destGc, image, 0, 0, kW, kH, 0, 0, kW, kH, 0, 1), 1);
    XFlush(dpy);
    XEvent ev;
    bool completed = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls without blocking, so a lost event fails the test after 10 seconds instead of hanging
    // it. An event for another drawable is dropped and the loop goes on; on a match it stops at
    // once, leaving that event in ev.
    while (!completed && std::chrono::steady_clock::now() < deadline) {
        if (XCheckTypedEvent(dpy, XShmGetEventBase(dpy), &ev))
            completed = reinterpret_cast<XShmCompletionEvent *>(&ev)->drawable == dest;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Must come before ev is read, which may never have been filled if the loop timed out.
    ASSERT_TRUE(completed);
    auto *done = reinterpret_cast<XShmCompletionEvent *>(&ev);
    EXPECT_EQ(done->shmseg, shminfo->shmseg);
    EXPECT_EQ(done->offset, 4096u);
    EXPECT_GE(zeltest::psnr(pixelsOf(dest), picture), 30.0);
    EXPECT_TRUE(errorCodes.empty());

    // Offset plus size beyond the segment: refused, nothing painted.
    std::vector<uint32_t> before = pixelsOf(dest);
    // Starts 16 bytes before the segment's end with a size of 64, so the data would run 48 bytes
    // past it.
    image->data = shminfo->shmaddr + XZEL_SHM_SEGMENT_SIZE - 16;
    image->size = 64;
    XZelShmPutCImage(dpy, dest, destGc, image, 0, 0, kW, kH, 0, 0, kW, kH, 0, 0);
    XSync(dpy, False);
    EXPECT_EQ(errorCodes, std::vector<int>{BadValue});
    EXPECT_EQ(pixelsOf(dest), before);

    // Frees only the structure, since its data points into the shared segment and not to a heap
    // block.
    free(image);
    XShmDetach(dpy, shminfo);
    // The server must have handled the detach before the segment is released.
    XSync(dpy, False);
    XZelFreeShmInfo(shminfo);
    XFreeGC(dpy, destGc);
}

TEST_F(CompressInterop, DrawablesThatAreNotTrueColor24Or32AreRefused)
{
    Pixmap deep1 = XCreatePixmap(dpy, source, 32, 32, 1);
    // A GC works only with drawables of its own depth, so the 1-bit pixmap needs one of its own.
    // The 24-bit pixmap below can share the window's.
    GC gc1 = XCreateGC(dpy, deep1, 0, nullptr);
    XZelCImage *image = XZelGetCImage(dpy, deep1, gc1, 0, 0, 32, 32, 32, 32);
    EXPECT_FALSE(image);
    EXPECT_EQ(errorCodes, std::vector<int>{BadMatch});

    // A 24-bit pixmap works as a window does.
    Pixmap deep24 = XCreatePixmap(dpy, source, kW, kH, 24);
    putPixels(deep24, picture);
    // Drops the expected BadMatch so that the check after the next get starts from an empty list.
    errorCodes.clear();
    image = XZelGetCImage(dpy, deep24, gc, 0, 0, kW, kH, kW, kH);
    ASSERT_TRUE(image);
    EXPECT_TRUE(errorCodes.empty());
    XZelDestroyCImage(image);
    XFreeGC(dpy, gc1);
    XFreePixmap(dpy, deep1);
    XFreePixmap(dpy, deep24);
}

// Runs against a bare Xvfb with no board in front. MIT-SHM is there, yet the ZelShm query must
// fail and its event base be -1, so the library does not mistake the server's own extension for
// the board's.
TEST(CompressInteropPlain, ZelShmIsNotTheServersMitShm)
{
    zeltest::Xvfb xvfb("640x480x24");
    ASSERT_TRUE(xvfb.ok());
    Display *dpy = XOpenDisplay(xvfb.display().c_str());
    ASSERT_TRUE(dpy);
    int major, event, error;
    ASSERT_TRUE(XQueryExtension(dpy, "MIT-SHM", &major, &event, &error));
    EXPECT_FALSE(ZelShmQueryExtension(dpy));
    EXPECT_EQ(ZelShmGetEventBase(dpy), -1);
    XCloseDisplay(dpy);
}

}  // namespace

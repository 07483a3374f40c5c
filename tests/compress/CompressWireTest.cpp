// XZelCompress and MakeQ on the wire: the compressed-image requests byte
// for byte against the scripted peer.
#include <gtest/gtest.h>

#include "ScriptedPeer.h"

#include <X11/Xlib.h>
#include <cstring>

#include "MakeQ.h"
#include "XZelCompress.h"
#include "XZelproto.h"

namespace zeltest {
namespace {

// Drives the client functions over a real Xlib connection to a ScriptedPeer and checks the
// recorded requests at fixed byte offsets. The fixture opens the pair, gets the one-time opcode
// lookup out of the way and clears the records; a test then scripts an answer with onVideo() if it
// needs one, makes its call and reads the requests back through sent(). Sync calls and error codes
// are kept in file-level variables because the Xlib callbacks take no user pointer, so open()
// resets them. The table-scaling test needs no connection.
int syncCalls = 0;
int countSync(Display *)
{
    syncCalls++;
    return 0;
}

int lastError = 0;
// Xlib's default handler ends the process on a protocol error; this one returns, so a test can go
// on and look at the code.
int recordError(Display *, XErrorEvent *e)
{
    lastError = e->error_code;
    return 0;
}

class CompressWire : public ::testing::Test {
protected:
    void SetUp() override { open(PeerOptions{}); }
    void TearDown() override
    {
        if (dpy)
            XCloseDisplay(dpy);
    }
    void open(PeerOptions options)
    {
        // An earlier display still talks to the old peer, so it is closed before that peer is
        // replaced.
        if (dpy)
            XCloseDisplay(dpy);
        peer = std::make_unique<ScriptedPeer>(options);
        dpy = peer->openDisplay();
        ASSERT_NE(dpy, nullptr);
        XSetErrorHandler(recordError);
        win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 64, 64, 0, 0, 0);
        gc = XCreateGC(dpy, win, 0, nullptr);
        // The opcode is looked up once per process; have that done here, so
        // that every test sees the same requests whatever ran before it.
        unsigned char block[XZEL_QTABLE_SIZE] = {};
        XZelPutTable(dpy, win, gc, block, XZEL_QTABLE_SIZE, 0);
        // The round trip pushes the warm-up request out before the records are cleared; otherwise
        // it could show up in a test's own list.
        XSync(dpy, False);
        peer->clearRecords();
        syncCalls = 0;
        lastError = 0;
    }
    std::vector<Request> sent(int minor)
    {
        // Xlib may still be buffering requests, so the records are read only after draining.
        peer->drain(dpy);
        return peer->videoRequests(minor);
    }

    std::unique_ptr<ScriptedPeer> peer;
    Display *dpy = nullptr;
    Window win = 0;
    GC gc = nullptr;
};

TEST_F(CompressWire, RecordsOwnTheirDataAndNullIsAccepted)
{
    EXPECT_EQ(XZelDestroyCImage(nullptr), 1);
    // With null data the record allocates the 64 bytes itself, zeroed. The size comes before width
    // and height.
    XZelCImage *image = XZelCreateCImage(dpy, nullptr, 64, 10, 20);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 10);
    EXPECT_EQ(image->height, 20);
    EXPECT_EQ(image->size, 64);
    EXPECT_EQ(image->info, nullptr);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(image->data[i], 0) << i;
    EXPECT_EQ(XZelDestroyCImage(image), 1);

    // The pointer is adopted, not copied, and released with the record, so it has to come from
    // malloc.
    char *data = static_cast<char *>(malloc(5));
    image = XZelCreateCImage(dpy, data, 5, 1, 1);
    EXPECT_EQ(image->data, data);
    XZelDestroyCImage(image);
}

TEST_F(CompressWire, GetReadsTheWholePaddedReplyAndKeepsTheMeaningfulSize)
{
    // 20 bytes is the meaningful size of 17 rounded up to a multiple of four.
    Bytes payload(20);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = uint8_t(0xA0 + i);
    peer->onVideo(X_ZelGetCImage, [&](const Request &rq) {
        return Reply(rq, 24).u32(0x21).u32(17).endHeader().bytes(payload).done();
    });
    XSetAfterFunction(dpy, countSync);
    XZelCImage *image = XZelGetCImage(dpy, win, gc, -3, 70000, 320, 240, 160, 120);
    XSetAfterFunction(dpy, nullptr);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->size, 17);
    EXPECT_EQ(image->width, 160);
    EXPECT_EQ(image->height, 120);
    EXPECT_EQ(image->info, nullptr);
    // Comparing 20 bytes, not 17, shows that the padding was read into the buffer as well and not
    // left in the stream.
    EXPECT_EQ(Bytes(image->data, image->data + 20), payload);
    XZelDestroyCImage(image);
    EXPECT_EQ(syncCalls, 1);

    std::vector<Request> rqs = sent(X_ZelGetCImage);
    ASSERT_EQ(rqs.size(), 1u);
    const Request &rq = rqs[0];
    EXPECT_EQ(rq.major(), peer->videoOpcode());
    EXPECT_EQ(rq.length(), 11);
    EXPECT_EQ(rq.u32(4), win);
    EXPECT_EQ(rq.u32(8), XGContextFromGC(gc));
    EXPECT_EQ(rq.i16(12), -3);
    // Coordinates are cut to 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ(rq.u16(14), 70000 & 0xffff);
    EXPECT_EQ(rq.u16(16), 320);
    EXPECT_EQ(rq.u16(18), 240);
    // Get has no destination position, so the two fields where Put sends -5 and 6 stay zero.
    EXPECT_EQ(rq.u16(20), 0);
    EXPECT_EQ(rq.u16(22), 0);
    EXPECT_EQ(rq.u16(24), 160);
    EXPECT_EQ(rq.u16(26), 120);
}

TEST_F(CompressWire, AGetTheServerRefusesGivesNullAndLeavesTheConnectionInStep)
{
    peer->onVideo(X_ZelGetCImage, [](const Request &rq) { return errorFor(rq, BadValueCode); });
    EXPECT_EQ(XZelGetCImage(dpy, win, gc, 0, 0, 8, 8, 8, 8), nullptr);
    EXPECT_EQ(lastError, BadValue);

    // A reply whose size claims more than it carries is cut to what came.
    peer->onVideo(X_ZelGetCImage, [](const Request &rq) {
        return Reply(rq).u32(0).u32(4000).endHeader().bytes(Bytes(8, 1)).done();
    });
    XZelCImage *image = XZelGetCImage(dpy, win, gc, 0, 0, 8, 8, 8, 8);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->size, 8);
    XZelDestroyCImage(image);
    // One more round trip would trip over reply bytes left unread by the shortened Get.
    XSync(dpy, False);
}

TEST_F(CompressWire, PutSendsTheImageInOneRequestPaddedToFour)
{
    Bytes bytes(13);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = uint8_t(i + 1);
    XZelCImage *image = XZelCreateCImage(dpy, nullptr, 13, 40, 30);
    memcpy(image->data, bytes.data(), 13);
    XSetAfterFunction(dpy, countSync);
    XZelPutCImage(dpy, win, gc, image, 1, 2, 40, 30, -5, 6, 80, 60, 1);
    XSetAfterFunction(dpy, nullptr);
    EXPECT_EQ(syncCalls, 1);

    std::vector<Request> rqs = sent(X_ZelPutCImage);
    ASSERT_EQ(rqs.size(), 1u);
    const Request &rq = rqs[0];
    // 44 bytes of header plus 13 of data padded to 16 make 60 bytes, or 15 words.
    EXPECT_EQ(rq.length(), 15);
    EXPECT_EQ(rq.size(), 60u);
    const int rect[8] = {1, 2, 40, 30, -5, 6, 80, 60};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(rq.i16(size_t(12 + 2 * i)), rect[i]) << i;
    // The size field holds the unpadded 13, which tells the receiver where the data ends.
    EXPECT_EQ(rq.u32(28), 13u);
    EXPECT_EQ(rq.u8(32), 1);
    EXPECT_EQ(rq.u8(33), 0);
    EXPECT_EQ(Bytes(rq.bytes.begin() + 44, rq.bytes.begin() + 57), bytes);

    // An empty image sends nothing and does not synchronise.
    peer->clearRecords();
    // Only the count changes; the record keeps its buffer and is still destroyed below.
    image->size = 0;
    syncCalls = 0;
    XSetAfterFunction(dpy, countSync);
    XZelPutCImage(dpy, win, gc, image, 0, 0, 1, 1, 0, 0, 1, 1, 0);
    XSetAfterFunction(dpy, nullptr);
    EXPECT_EQ(syncCalls, 0);
    EXPECT_TRUE(sent(X_ZelPutCImage).empty());
    XZelDestroyCImage(image);
}

TEST_F(CompressWire, PutAcceptsExactlyWhatOneRequestCanCarry)
{
    ASSERT_EQ(XMaxRequestSize(dpy), 65535);
    // The largest request is 65535 words, 262140 bytes; less the 44-byte header that leaves 262096
    // for data.
    const int available = 4 * 65535 - 44;
    // One byte too many is allocated so that the same image first fails by one and then, with size
    // lowered, just fits. The marker sits in the last byte that fits.
    XZelCImage *image = XZelCreateCImage(dpy, nullptr, available + 1, 1, 1);
    image->data[available - 1] = 0x77;

    testing::internal::CaptureStdout();
    XZelPutCImage(dpy, win, gc, image, 0, 0, 1, 1, 0, 0, 1, 1, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "XZelPutCImage: too much data to transfer. avail = 262096, size = 262097\n");
    EXPECT_TRUE(sent(X_ZelPutCImage).empty());

    image->size = available;
    XZelPutCImage(dpy, win, gc, image, 0, 0, 1, 1, 0, 0, 1, 1, 0);
    std::vector<Request> rqs = sent(X_ZelPutCImage);
    ASSERT_EQ(rqs.size(), 1u);
    EXPECT_EQ(rqs[0].length(), 65535);
    EXPECT_EQ(rqs[0].u32(28), uint32_t(available));
    // Offset 262139 is the final byte of the request, so nothing was cut off; 262096 is a multiple
    // of four and needs no padding.
    EXPECT_EQ(rqs[0].u8(44 + available - 1), 0x77);
    XZelDestroyCImage(image);
}

TEST_F(CompressWire, TableRequestCarriesTheBlockAndTheDirection)
{
    unsigned char *block = nullptr;
    ASSERT_EQ(MakeQTables(100, &block), 134);
    for (int dir : {0, 1, 2})
        XZelPutTable(dpy, win, gc, block, 134, dir);
    std::vector<Request> rqs = sent(X_ZelPutTable);
    ASSERT_EQ(rqs.size(), 3u);
    // The wire value is the reverse of the argument: direction 0 goes out as 1, while 1 and 2 both
    // go out as 0.
    const int format[3] = {1, 0, 0};
    for (int i = 0; i < 3; i++) {
        // 44 + 134 = 178 bytes, padded to 180, which is 45 words.
        EXPECT_EQ(rqs[size_t(i)].length(), 45);
        EXPECT_EQ(rqs[size_t(i)].u8(32), format[i]) << i;
        EXPECT_EQ(rqs[size_t(i)].u32(4), win);
        EXPECT_EQ(Bytes(rqs[size_t(i)].bytes.begin() + 44, rqs[size_t(i)].bytes.begin() + 178),
                  Bytes(block, block + 134));
    }
    free(block);
}

// An entry is the standard value times factor / 50, truncated and capped at 255. Luminance 11
// gives 22 at 100, 11 at 50, 5 at 25 and 220 at 1000, while 16 at 1000 would be 320 and becomes
// 255. Factor 0 gives zeros; there is no lower limit of 1.
TEST(MakeQTables, ScalesTheStandardTablesByTheFactor)
{
    struct Case {
        unsigned factor;
        std::vector<int> lumaStart, chromaStart;
    } cases[] = {
        {100, {32, 22, 20, 32, 48, 80, 102, 122}, {34, 36, 48, 94, 198, 198, 198, 198}},
        {50, {16, 11, 10, 16, 24, 40, 51, 61}, {17, 18, 24, 47, 99, 99, 99, 99}},
        {25, {8, 5, 5, 8, 12, 20, 25, 30}, {8, 9, 12, 23, 49, 49, 49, 49}},
        {1000, {255, 220, 200, 255, 255, 255, 255, 255}, {255, 255, 255, 255, 255, 255, 255, 255}},
        {0, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        unsigned char *block = nullptr;
        ASSERT_EQ(MakeQTables(c.factor, &block), 134);
        // A JPEG quantization segment: the FF DB marker, a length of 0x84 = 132 that leaves out
        // the two marker bytes, then table number 0. Its 64 entries fill bytes 5 to 68, and the
        // second table's number follows at 69.
        EXPECT_EQ(Bytes(block, block + 5), (Bytes{0xFF, 0xDB, 0x00, 0x84, 0x00})) << c.factor;
        EXPECT_EQ(block[69], 1) << c.factor;
        for (size_t i = 0; i < 8; i++) {
            EXPECT_EQ(block[5 + i], c.lumaStart[i]) << c.factor << " luma " << i;
            EXPECT_EQ(block[70 + i], c.chromaStart[i]) << c.factor << " chroma " << i;
        }
        free(block);
    }

    // At 1000 only four luminance entries stay below 255.
    unsigned char *block = nullptr;
    MakeQTables(1000, &block);
    std::vector<int> below;
    for (int i = 0; i < 64; i++)
        if (block[5 + i] < 255)
            below.push_back(i);
    // Only standard values up to 12 stay under the cap when multiplied by 20. Indices 8 and 9 open
    // the second row, so the entries are stored row by row, not in zigzag order.
    EXPECT_EQ(below, (std::vector<int>{1, 2, 8, 9}));
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(block[70 + i], 255) << i;
    EXPECT_EQ(block[5 + 8], 240);
    // The last luminance row at factor 50 is the standard's.
    free(block);
    MakeQTables(50, &block);
    EXPECT_EQ(Bytes(block + 5 + 56, block + 5 + 64), (Bytes{72, 92, 95, 98, 112, 100, 103, 99}));
    free(block);
}

}  // namespace
}  // namespace zeltest

// The board's JPEG engine on requests, over drawables held in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "DecodedWork.h"
#include "JpegTestSupport.h"
#include "XZelproto.h"
#include "jpeg/JpegCodec.h"
#include "jpeg/JpegEngine.h"
#include "wire/Layout.h"

namespace {

using namespace zelboard;
using namespace zelboard::jpeg;

// The test picks these numbers itself. imageRequest and shmRequest write the two major numbers
// into their requests, and the expected errors and events are checked against the same constants.
constexpr uint8_t kMajor = 140;
constexpr uint8_t kShmMajor = 130;
constexpr uint8_t kShmEventBase = 77;
// The fixture's constructor adds the first four as drawables. kGC goes into every image request,
// so a table put and a later get or put meet on the same GC.
constexpr uint32_t kSource = 0x200001, kDest = 0x200002, kPixmap16 = 0x200003,
                   kPseudo = 0x200004, kGC = 0x200010;

// The info is what the engine is told, the picture is what gets read and painted. add() gives both
// the same width and height, and the bounds checks below go by the picture.
struct FakeDrawable {
    DrawableInfo info;
    Picture picture;
};

// Drawables as plain arrays in place of a server. The coroutines here wait for nothing outside
// this class, so a request's outcome depends on the map's state when its work runs.
class FakePixels : public PixelAccess {
public:
    // Keyed by drawable id. A test makes a drawable go away by erasing its entry: describe() and
    // known() then give nothing, while copy() and paint() use at() and would throw.
    std::map<uint32_t, FakeDrawable> drawables;
    // Counts calls, not pixels. paintInOrder() goes through paint(), so each put adds one on
    // either way, and a refused put must leave the number as it was.
    int paints = 0;
    bool layoutsKnown = false;  // as the board's, once it has described them

    // An id that is already there is replaced, picture and all. The damaged data test uses this to
    // get a fresh destination for each case.
    void add(uint32_t id, int w, int h, int depth = 24, bool trueColor = true, int seed = 0)
    {
        FakeDrawable d;
        // Without trueColor the three colour masks are 0. Apart from them kPseudo's info is that
        // of a usable drawable of depth 24, so its BadMatch must come from the masks.
        d.info = {true, depth, w, h, trueColor ? 0xff0000u : 0, trueColor ? 0xff00u : 0,
                  trueColor ? 0xffu : 0};
        d.picture = {w, h, zeltest::testPattern(w, h, seed)};
        drawables[id] = d;
    }
    // An empty result stands for a drawable that does not exist; the engine is expected to turn it
    // into BadDrawable.
    Task<std::optional<DrawableInfo>> describe(uint32_t, uint32_t drawable) override
    {
        auto it = drawables.find(drawable);
        if (it == drawables.end())
            co_return std::nullopt;
        co_return it->second.info;
    }
    // Answers at once, without a coroutine. While layoutsKnown is false it gives nothing even for
    // drawables in the map, which leaves the engine to use describe() when the request's turn
    // comes.
    std::optional<DrawableInfo> known(uint32_t drawable) override
    {
        auto it = drawables.find(drawable);
        if (!layoutsKnown || it == drawables.end())
            return std::nullopt;
        return it->second.info;
    }
    std::unique_ptr<Canvas> canvas(const DrawableInfo &, int w, int h) override
    {
        return std::make_unique<MemoryCanvas>(w, h);
    }
    // The rectangle must already be clipped to the drawable, since copy() checks that it lies
    // inside. The engine therefore has to do the clipping for a get that is partly outside.
    Task<std::unique_ptr<Canvas>> read(uint32_t, uint32_t drawable, const DrawableInfo &, int x,
                                       int y, int w, int h) override
    {
        std::vector<uint32_t> rgb;
        copy(drawable, x, y, w, h, rgb);
        auto out = std::make_unique<MemoryCanvas>(w, h);
        // Writes w * h pixels in one run, so it counts on the canvas's rows following each other
        // with no gap between them.
        std::copy(rgb.begin(), rgb.end(), out->pixels);
        co_return out;
    }
    // Rows are stored one after another at the picture's width: in a picture 96 wide, pixel (8, 4)
    // is at 4 * 96 + 8 = 392. What rgb held before is dropped.
    void copy(uint32_t drawable, int x, int y, int w, int h, std::vector<uint32_t> &rgb)
    {
        const Picture &p = drawables.at(drawable).picture;
        EXPECT_TRUE(x >= 0 && y >= 0 && x + w <= p.width && y + h <= p.height);
        rgb.clear();
        for (int row = y; row < y + h; row++)
            for (int col = x; col < x + w; col++)
                rgb.push_back(p.pixels[size_t(row) * size_t(p.width) + size_t(col)]);
    }
    // The two rectangles are treated differently: the part taken from the canvas must lie wholly
    // inside it, while the destination may stick out of the drawable.
    Task<bool> paint(uint32_t, uint32_t drawable, const DrawableInfo &,
                     std::unique_ptr<Canvas> canvas, Rect from, int x, int y) override
    {
        paints++;
        EXPECT_TRUE(from.x >= 0 && from.y >= 0 && from.x + from.w <= canvas->width &&
                    from.y + from.h <= canvas->height);
        Picture &p = drawables.at(drawable).picture;
        // Pixels that fall outside the drawable are skipped one by one. With x = 90 in a drawable
        // 96 wide, a row of 32 pixels writes its first 6 and drops the rest.
        for (int row = 0; row < from.h; row++)
            for (int col = 0; col < from.w; col++)
                if (x + col >= 0 && x + col < p.width && y + row >= 0 && y + row < p.height)
                    p.pixels[size_t(y + row) * size_t(p.width) + size_t(x + col)] =
                        canvas->row(from.y + row)[from.x + col];
        co_return true;
    }
    // As the board's: the put is painted, and the server may still refuse
    // it afterwards (the test calls the last put's onRefused).
    Task<bool> paintInOrder(uint32_t client, uint32_t drawable, const DrawableInfo &info,
                            std::unique_ptr<Canvas> canvas, Rect from, int x, int y,
                            std::function<void()> onRefused) override
    {
        // Kept, not called, so the put counts as accepted until the test itself plays the server's
        // refusal. The next put through here replaces it.
        lastOnRefused = std::move(onRefused);
        co_return co_await paint(client, drawable, info, std::move(canvas), from, x, y);
    }
    std::function<void()> lastOnRefused;
    // Returns a copy, so a region taken before a put can still be compared after the drawable has
    // changed.
    std::vector<uint32_t> region(uint32_t drawable, int x, int y, int w, int h)
    {
        std::vector<uint32_t> out;
        copy(drawable, x, y, w, h, out);
        return out;
    }
};

// Source, then destination, in the order in which imageRequest writes them. Each value is cut to
// 16 bits there.
struct Rects {
    int sx, sy, sw, sh, dx, dy, dw, dh;
};

// One request's bytes and the Request that points at them.
class TestRequest {
public:
    // request_ is declared after client_ and bytes_ because members are initialised in that order
    // and it is built from both. A copy's request_ would still point at the bytes of the object
    // copied, so the helpers below return the object straight from its constructor call.
    TestRequest(const ClientInfo &client, uint8_t major, uint8_t minor, std::vector<uint8_t> bytes)
        : client_(client), bytes_(std::move(bytes)), request_{client_, 1, major, minor, bytes_}
    {
    }
    const Request &get() const { return request_; }

private:
    ClientInfo client_;
    std::vector<uint8_t> bytes_;
    Request request_;
};

// Builds every kind of image request the tests use, the table put included. Requests that use
// shared memory leave data empty and give shmseg and offset instead.
TestRequest imageRequest(const ClientInfo &client, uint8_t minor, uint32_t drawable, Rects r,
                         const std::vector<uint8_t> &data = {}, uint32_t size = 0,
                         uint8_t format = 0, uint32_t shmseg = 0, uint32_t offset = 0,
                         uint8_t sendEvent = 0)
{
    // Rounds up to a multiple of 4: 5 bytes become (5 + 3) & ~3 = 8, while 8 stay 8 and 0 stay 0.
    size_t padded = (data.size() + 3) & ~size_t(3);
    zelboard::wire::Writer w(sz_xZelImageReq + padded, client.bigEndian);
    w.u8(0, kMajor);
    w.u8(1, minor);
    // The length field counts units of 4 bytes, header and padding included. It has 16 bits, which
    // limits a request built here to 65535 * 4 = 262140 bytes.
    w.u16(2, uint16_t((sz_xZelImageReq + padded) / 4));
    w.u32(4, drawable);
    w.u32(8, kGC);
    const int rect[8] = {r.sx, r.sy, r.sw, r.sh, r.dx, r.dy, r.dw, r.dh};
    // Eight 16-bit values from byte 12: the last starts at 12 + 2 * 7 = 26 and ends at 27, just
    // before the size at 28.
    for (int i = 0; i < 8; i++)
        w.u16(size_t(12 + 2 * i), uint16_t(rect[i]));
    // Given apart from data, because the padding hides where the data ends, and so that a test can
    // claim more bytes than it sends.
    w.u32(28, size);
    w.u8(32, format);
    w.u8(35, sendEvent);
    w.u32(36, shmseg);
    w.u32(40, offset);
    w.bytes(sz_xZelImageReq, data.data(), data.size());
    return TestRequest(client, kMajor, minor, w.take());
}

// An attach is 16 bytes, 4 units; the other form is a detach of 8 bytes, 2 units, for which shmid
// and readOnly are ignored.
TestRequest shmRequest(const ClientInfo &client, uint8_t minor, uint32_t shmseg, int shmid,
                       bool readOnly)
{
    zelboard::wire::Writer w(minor == kShmAttach ? 16 : 8, client.bigEndian);
    w.u8(0, kShmMajor);
    w.u8(1, minor);
    w.u16(2, minor == kShmAttach ? 4 : 2);
    w.u32(4, shmseg);
    if (minor == kShmAttach) {
        w.u32(8, uint32_t(shmid));
        w.u8(12, readOnly);
    }
    return TestRequest(client, kShmMajor, minor, w.take());
}

// The process's own user and group, so that this client passes the permission check on segments
// the test creates with mode 0600. The id is the same on each call, so two infos made here stand
// for one client.
ClientInfo clientInfo(bool bigEndian = false)
{
    ClientInfo c;
    c.id = 1;
    c.bigEndian = bigEndian;
    c.pid = getpid();
    c.uid = getuid();
    c.gid = getgid();
    return c;
}

// length counts units of 4 bytes after the 32-byte header, size the bytes of scan data. data keeps
// the padding, so users cut it at size.
struct Reply {
    uint32_t length = 0, size = 0;
    std::vector<uint8_t> data;
};

// Checks the form of the packet as well as reading it. A scan of 1001 bytes needs length 251,
// which makes a packet of 32 + 251 * 4 = 1036 bytes.
Reply parseReply(const Packet &p, bool bigEndian)
{
    zelboard::wire::Reader r(p, bigEndian);
    EXPECT_EQ(r.u8(0), 1);
    Reply out;
    out.length = r.u32(4);
    out.size = r.u32(12);
    EXPECT_EQ(p.size(), 32 + size_t(out.length) * 4);
    out.data.assign(p.begin() + 32, p.end());
    return out;
}

// The error code of a one-packet error answer, or -1.
int errorOf(const std::vector<Packet> &packets)
{
    // An X error has 0 in its first byte and its code in the second. Replies start with 1 and
    // events with higher numbers, so they give -1, as does an empty list, whose size is looked at
    // before its first packet.
    return packets.size() == 1 && packets[0][0] == 0 ? packets[0][1] : -1;
}

// Each test gets its own engine and drawables. Requests are built by imageRequest, passed to the
// engine by dispatch() and carried out by zeltest::runDecoded; run() does both steps for requests
// that should get as far as their work.
class JpegEngineTest : public ::testing::Test {
protected:
    // The engine is given the fake pixels by reference and two callbacks that write into this
    // fixture, so notices and late errors can be read straight from the members.
    JpegEngineTest()
        : engine(pixels, [] { return kShmEventBase; }, {},
                 [this](uint32_t, const ErrorContext &, const std::string &text) {
                     notices.push_back(text);
                 },
                 [this](uint32_t client, uint64_t sequence, Packet packet) {
                     told.push_back({client, sequence, std::move(packet)});
                 })
    {
        pixels.add(kSource, 96, 64);
        // Another seed than kSource's, so the two pictures differ from the start and a put that
        // painted nothing would not pass as a copy of the source.
        pixels.add(kDest, 96, 64, 32, true, 1);
        pixels.add(kPixmap16, 32, 32, 16);
        pixels.add(kPseudo, 32, 32, 24, false);
    }
    // For requests that must not be refused at once. An empty result means that the request
    // succeeded and had nothing to answer; work that did not finish also gives an empty list but
    // has failed the test by then.
    std::vector<Packet> run(const TestRequest &r)
    {
        Decoded d = dispatch(r);
        // The message is evaluated just when the check fails, which is when immediateError holds a
        // value, so reading through it is valid there.
        EXPECT_FALSE(d.immediateError) << int(d.immediateError->first);
        auto packets = zeltest::runDecoded(d);
        EXPECT_TRUE(packets) << "the work did not finish";
        return packets.value_or(std::vector<Packet>{});
    }
    // Does what the board would do with the minor number. The default takes every number not
    // listed above it, so the shared memory get has no case of its own.
    Decoded dispatch(const TestRequest &t)
    {
        const Request &r = t.get();
        switch (r.minor) {
        case X_ZelPutCImage: return engine.put(r);
        case X_ZelGetCImage: return engine.get(r);
        case X_ZelPutTable: return engine.putTable(r);
        case X_ZelShmPutCImage: return engine.shmPut(r);
        default: return engine.shmGet(r);
        }
    }
    // Reads kSource through kGC, so the scan is coded with whatever tables the client has put for
    // that GC by then. The padding is cut off at the reply's size.
    std::vector<uint8_t> getScan(const ClientInfo &c, Rects r)
    {
        auto packets = run(imageRequest(c, X_ZelGetCImage, kSource, r));
        EXPECT_EQ(packets.size(), 1u);
        Reply reply = parseReply(packets.at(0), c.bigEndian);
        return std::vector<uint8_t>(reply.data.begin(), reply.data.begin() + reply.size);
    }

    // Declared before the engine, as are the two lists below: the engine and its callbacks refer
    // to them, and members are destroyed in reverse order, so they outlive it.
    FakePixels pixels;
    std::vector<std::string> notices;  // the engine's, in order
    // The arguments of one call to the engine's second callback, kept whole so that a test can
    // check who was told, about which request, and with what bytes.
    struct Told {
        uint32_t client;
        uint64_t sequence;
        Packet packet;
    };
    std::vector<Told> told;  // what the engine told clients after their answer
    JpegEngine engine;
};

// The source rectangle is exactly twice the destination each way, so the expected picture can be
// worked out here as plain averages, without the engine's own scaling.
TEST_F(JpegEngineTest, GetRepliesWithPaddedScanDataInEitherByteOrder)
{
    for (bool bigEndian : {false, true}) {
        ClientInfo c = clientInfo(bigEndian);
        TestRequest req = imageRequest(c, X_ZelGetCImage, kSource, {8, 4, 64, 48, 0, 0, 32, 24});
        Decoded d = dispatch(req);
        EXPECT_TRUE(d.ordered);
        auto packets = zeltest::runDecoded(d).value();
        ASSERT_EQ(packets.size(), 1u);
        Reply reply = parseReply(packets[0], bigEndian);
        ASSERT_GT(reply.size, 0u);
        // Together the two checks hold the padding to 0 to 3 bytes. For size 1001, length 251
        // passes as 1001 <= 1004 and 1005 > 1004; length 250 fails the first check and 252 the
        // second.
        EXPECT_LE(reply.size, reply.length * 4);
        EXPECT_GT(reply.size + 4, reply.length * 4);
        // Looked up by size and not at the end of data, where padding may follow. FF D9 is the EOI
        // marker that closes the scan.
        EXPECT_EQ(reply.data[reply.size - 2], 0xFF);
        EXPECT_EQ(reply.data[reply.size - 1], 0xD9);

        // Scaled to the asked size: each output pixel averages a 2 x 2 block.
        std::vector<uint8_t> scan(reply.data.begin(), reply.data.begin() + reply.size);
        Picture out;
        std::string why;
        ASSERT_TRUE(decodeCompressed(scan, 32, 24, defaultQuantisers(), out, &why)) << why;
        std::vector<uint32_t> src = pixels.region(kSource, 8, 4, 64, 48), box;
        for (int y = 0; y < 24; y++)
            for (int x = 0; x < 32; x++) {
                uint32_t sum[3] = {0, 0, 0};
                for (int k = 0; k < 4; k++) {
                    // k counts through the 2 x 2 block: k / 2 picks the row and k % 2 the column.
                    // For x = 3, y = 5 it reads rows 10, 10, 11, 11 and columns 6, 7, 6, 7 of the
                    // region, which is 64 wide.
                    uint32_t p = src[size_t(2 * y + k / 2) * 64 + size_t(2 * x + k % 2)];
                    // Shifts of 16, 8 and 0 take out red, green and blue. They are summed apart,
                    // since adding whole pixels would carry from one colour into the next.
                    for (int c3 = 0; c3 < 3; c3++)
                        sum[c3] += p >> (16 - 8 * c3) & 0xff;
                }
                // The division rounds down, so sums of 1016 to 1019 all give 254.
                box.push_back((sum[0] / 4) << 16 | (sum[1] / 4) << 8 | sum[2] / 4);
            }
        // The scan is lossy, so the pictures are compared by their signal-to-noise ratio and not
        // for equality.
        EXPECT_GT(zeltest::psnr(out.pixels, box), 25.0) << bigEndian;
    }
}

// Tells which tables the engine used by comparing scan bytes: coding the same pixels directly with
// the expected tables must give the very same data.
TEST_F(JpegEngineTest, TablesPutForAGcCodeItsImages)
{
    ClientInfo c = clientInfo();
    Rects r{0, 0, 48, 32, 0, 0, 48, 32};
    std::vector<uint8_t> withDefault = getScan(c, r);
    Picture region{48, 32, pixels.region(kSource, 0, 0, 48, 32)};
    EXPECT_EQ(withDefault, encodeScan(region, defaultQuantisers()));

    std::vector<uint8_t> block = zeltest::tableBlock(100);
    // The rectangle is left all zero: a table put has no use for one and must not be refused for
    // its zero width, as a get would be.
    run(imageRequest(c, X_ZelPutTable, kSource, {}, block, 0, 1));
    Quantisers q100;
    // The two tables start after the 4 bytes of marker and length. Each is an identifying byte and
    // 64 entries, so both take 2 * 65 = 130 bytes.
    quantisersFromTables(std::span<const uint8_t>(block).subspan(4, 130), q100);
    EXPECT_EQ(engine.tablesOf(c.id, kGC), q100);
    EXPECT_EQ(getScan(c, r), encodeScan(region, q100));

    // Another client's GC of the same number keeps the default.
    EXPECT_EQ(engine.tablesOf(c.id + 1, kGC), defaultQuantisers());
    // When a client goes, its tables go too, so a later client with the same id would start from
    // the defaults.
    engine.clientGone(c.id);
    EXPECT_EQ(engine.tablesOf(c.id, kGC), defaultQuantisers());

    // 100 is a multiple of 4, so no padding is added, and the request really carries less than the
    // 134 bytes up to the end of the second table.
    std::vector<uint8_t> shortBlock(block.begin(), block.begin() + 100);
    std::vector<uint8_t> badTable = block;
    // Byte 4 + 65 = 69 is the one that identifies the second table. The length is still right, so
    // this has to be BadValue and not BadLength.
    badTable[69] = 2;
    EXPECT_EQ(dispatch(imageRequest(c, X_ZelPutTable, kSource, {}, shortBlock)).immediateError->first,
              kBadLength);
    EXPECT_EQ(dispatch(imageRequest(c, X_ZelPutTable, kSource, {}, badTable)).immediateError->first,
              kBadValue);
}

// Errors come at two moments. What the request's numbers alone show, such as a zero width or too
// large an area, is refused at once; what depends on the drawable comes from the work, when the
// drawable has been described.
TEST_F(JpegEngineTest, GetRefusesDrawablesAndRectanglesItCannotUse)
{
    ClientInfo c = clientInfo();
    struct Case {
        const char *name;
        uint32_t drawable;
        Rects r;
        int immediate;  // error before any work, or -1
        int later;      // error from the work, or -1
    } cases[] = {
        {"depth 16", kPixmap16, {0, 0, 16, 16, 0, 0, 16, 16}, -1, kBadMatch},
        {"not TrueColor", kPseudo, {0, 0, 16, 16, 0, 0, 16, 16}, -1, kBadMatch},
        {"gone", 0x2000ff, {0, 0, 16, 16, 0, 0, 16, 16}, -1, kBadDrawable},
        {"outside", kSource, {200, 0, 16, 16, 0, 0, 16, 16}, -1, kBadMatch},
        {"no width", kSource, {0, 0, 0, 16, 0, 0, 16, 16}, kBadValue, -1},
        {"no destination", kSource, {0, 0, 16, 16, 0, 0, 16, 0}, kBadValue, -1},
        // More than the board's picture memory holds (4096 x 4096).
        {"source too large", kSource, {0, 0, 4097, 4096, 0, 0, 16, 16}, kBadAlloc, -1},
        {"destination too large", kSource, {0, 0, 16, 16, 0, 0, 4096, 4097}, kBadAlloc, -1},
    };
    for (const Case &k : cases) {
        // The request is a temporary that is gone after this statement, while the work runs
        // further down. The work therefore has to hold its own copy of whatever it needs from the
        // request.
        Decoded d = dispatch(imageRequest(c, X_ZelGetCImage, k.drawable, k.r));
        if (k.immediate >= 0) {
            ASSERT_TRUE(d.immediateError) << k.name;
            EXPECT_EQ(d.immediateError->first, k.immediate) << k.name;
        } else {
            ASSERT_TRUE(d.work || d.asyncWork) << k.name;
            EXPECT_EQ(errorOf(zeltest::runDecoded(d).value()), k.later) << k.name;
        }
    }
    // Partly outside: the part inside is read, the rest is black.
    auto packets = run(imageRequest(c, X_ZelGetCImage, kSource, {80, 48, 32, 32, 0, 0, 32, 32}));
    // Of the 32 x 32 asked for at (80, 48) in a drawable of 96 x 64, the top left 16 x 16 lies
    // inside; the pixel checked below, (31, 31), is far from that part.
    Reply reply = parseReply(packets.at(0), false);
    Picture out;
    std::string why;
    ASSERT_TRUE(decodeCompressed(std::span<const uint8_t>(reply.data).first(reply.size), 32, 32,
                                 defaultQuantisers(), out, &why));
    // The pad byte is masked off, and near black is enough, since coding may shift a black pixel
    // slightly.
    EXPECT_LT(out.pixels[size_t(31) * 32 + 31] & 0xffffff, 0x101010u);
}

// Covers a put of data that this engine has coded before, first with a part of the picture painted
// as it is, then with the whole picture scaled.
TEST_F(JpegEngineTest, PutPaintsTheBoardsOwnDataAtTheSizeItWasCoded)
{
    ClientInfo c = clientInfo(true);
    std::vector<uint8_t> scan = getScan(c, {8, 4, 64, 48, 0, 0, 64, 48});
    // A source rectangle whose far corner is not the picture's: the board
    // remembers the size it coded, so the data still decodes right.
    auto painted = run(imageRequest(c, X_ZelPutCImage, kDest, {16, 8, 32, 24, 4, 2, 32, 24}, scan,
                                    uint32_t(scan.size()), 0));
    // A put has no reply, so no packet at all is the sign of success.
    EXPECT_TRUE(painted.empty());
    EXPECT_EQ(pixels.paints, 1);
    // (At factor 50 the sharp pattern stays near 28 dB; a wrong size would
    // give noise far below that.)
    EXPECT_GT(zeltest::psnr(pixels.region(kDest, 4, 2, 32, 24),
                            pixels.region(kSource, 8 + 16, 4 + 8, 32, 24)),
              26.0);

    // Flag 1 scales the source rectangle into the destination.
    run(imageRequest(c, X_ZelPutCImage, kDest, {0, 0, 64, 48, 0, 0, 32, 24}, scan,
                     uint32_t(scan.size()), 1));
    std::vector<uint32_t> shrunk = pixels.region(kDest, 0, 0, 32, 24);
    Picture viaGet;
    std::string why;
    // The reference goes the other way round: the engine scales first and codes afterwards, while
    // the put decoded and then scaled. The two should come out close but not equal.
    std::vector<uint8_t> small = getScan(c, {8, 4, 64, 48, 0, 0, 32, 24});
    ASSERT_TRUE(decodeCompressed(small, 32, 24, defaultQuantisers(), viaGet, &why));
    EXPECT_GT(zeltest::psnr(shrunk, viaGet.pixels), 30.0);
}

// A put that the server refuses once the client has gone on is told to the
// client as its request's BadDrawable, in the client's byte order; until
// then nothing is told.
TEST_F(JpegEngineTest, APutRefusedAfterItsAnswerIsToldAsTheRequestsBadDrawable)
{
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "MSB first" : "LSB first");
        told.clear();
        ClientInfo c = clientInfo(big);
        std::vector<uint8_t> scan = getScan(c, {0, 0, 32, 24, 0, 0, 32, 24});
        // Format 0 paints the rectangle as it is and format 1 goes through scaling; both have to
        // hand the refusal callback on.
        for (uint8_t format : {0, 1}) {
            // Emptied first, so that the check after the put shows this put brought its own
            // callback and not one left from the round before.
            pixels.lastOnRefused = {};
            EXPECT_TRUE(run(imageRequest(c, X_ZelPutCImage, kDest, {0, 0, 32, 24, 0, 0, 32, 24},
                                         scan, uint32_t(scan.size()), format))
                            .empty());
            ASSERT_TRUE(pixels.lastOnRefused) << "format " << int(format);
            EXPECT_TRUE(told.empty());
            pixels.lastOnRefused();
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].client, c.id);
            // TestRequest numbers every request 1, so this is the sequence number of the put
            // itself.
            EXPECT_EQ(told[0].sequence, 1u);
            zelboard::wire::Reader error(told[0].packet, big);
            EXPECT_EQ(error[zelboard::wire::error::type], X_Error);
            EXPECT_EQ(error[zelboard::wire::error::code], BadDrawable);
            // The error names the drawable, as a BadDrawable answered in the request's own turn
            // would, so the client can tell what was refused.
            EXPECT_EQ(error[zelboard::wire::error::badValue], kDest);
            EXPECT_EQ(error[zelboard::wire::error::major], kMajor);
            EXPECT_EQ(error[zelboard::wire::error::minor], X_ZelPutCImage);
            told.clear();
        }
    }
}

// The picture is coded with encodeScan directly and not by a get, so the engine has no remembered
// size for it and must take the size from the source rectangle.
TEST_F(JpegEngineTest, PutTakesOtherDataAtTheSourceRectanglesFarCorner)
{
    ClientInfo c = clientInfo();
    Picture picture{40, 20, zeltest::testPattern(40, 20, 1)};
    Quantisers q100;
    std::vector<uint8_t> block = zeltest::tableBlock(100);
    quantisersFromTables(std::span<const uint8_t>(block).subspan(4, 130), q100);
    // Coded with tables other than the defaults, so decoding it with the wrong ones would give
    // visibly wrong brightness and fail the comparison.
    std::vector<uint8_t> scan = encodeScan(picture, q100);
    std::vector<uint8_t> rebuilt = zeltest::rebuiltBuffer(block, scan);

    // The rebuilt buffer carries its tables; plain scan data needs the GC's.
    run(imageRequest(c, X_ZelPutCImage, kDest, {0, 0, 40, 20, 0, 0, 40, 20}, rebuilt,
                     uint32_t(rebuilt.size())));
    EXPECT_GT(zeltest::psnr(pixels.region(kDest, 0, 0, 40, 20), picture.pixels), 30.0);

    // Needed for the put that follows: its plain scan data has no tables inside, and kGC would
    // otherwise stand for the defaults.
    run(imageRequest(c, X_ZelPutTable, kDest, {}, block));
    // The far corner of the source rectangle is 20 + 20 by 10 + 10, which gives the picture's size
    // of 40 x 20. The bottom right quarter of the picture is what gets painted.
    run(imageRequest(c, X_ZelPutCImage, kDest, {20, 10, 20, 10, 50, 30, 20, 10}, scan,
                     uint32_t(scan.size())));
    std::vector<uint32_t> want;
    for (int y = 10; y < 20; y++)
        for (int x = 20; x < 40; x++)
            want.push_back(picture.pixels[size_t(y) * 40 + size_t(x)]);
    EXPECT_GT(zeltest::psnr(pixels.region(kDest, 50, 30, 20, 10), want), 30.0);
}

// Each refusal must leave the paint count at 0, whether the engine finds the problem at once, in
// the data or in the drawable.
TEST_F(JpegEngineTest, PutOfDataThatDoesNotDecodePaintsNothing)
{
    ClientInfo c = clientInfo();
    // A JPEG file's own header is neither of the two forms.
    std::vector<uint8_t> notOurs = zeltest::jfifHeader(32, 32, zeltest::tableBlock(50));
    auto packets = run(imageRequest(c, X_ZelPutCImage, kDest, {0, 0, 32, 32, 0, 0, 32, 32},
                                    notOurs, uint32_t(notOurs.size())));
    EXPECT_EQ(errorOf(packets), kBadValue);
    EXPECT_EQ(pixels.paints, 0);

    // Good data of the right size, so that the cases below can fail for nothing but the claimed
    // size or the drawable. The size claimed is 8 too many, more than the 3 bytes that padding
    // could add.
    std::vector<uint8_t> scan = getScan(c, {0, 0, 32, 32, 0, 0, 32, 32});
    struct Case {
        const char *name;
        uint32_t drawable;
        uint32_t size;
        int immediate, later;
    } cases[] = {
        {"size beyond the data", kDest, uint32_t(scan.size() + 8), kBadLength, -1},
        {"depth 16", kPixmap16, uint32_t(scan.size()), -1, kBadMatch},
    };
    for (const Case &k : cases) {
        Decoded d = dispatch(imageRequest(c, X_ZelPutCImage, k.drawable,
                                          {0, 0, 32, 32, 0, 0, 32, 32}, scan, k.size));
        if (k.immediate >= 0) {
            ASSERT_TRUE(d.immediateError) << k.name;
            EXPECT_EQ(d.immediateError->first, k.immediate) << k.name;
        } else {
            EXPECT_EQ(errorOf(zeltest::runDecoded(d).value()), k.later) << k.name;
        }
    }
    EXPECT_EQ(pixels.paints, 0);
}

// Damaged files, put as a client sends them (the rebuilt buffer), against
// what libjpeg-turbo makes of the files themselves: what it decodes with
// a warning is painted as it decodes it, the rows the data lacks grey, and
// a notice says so; what it cannot decode is BadValue and paints nothing.
TEST_F(JpegEngineTest, PutOfDamagedDataPaintsWhatLibjpegTurboDecodes)
{
    constexpr int kW = 64, kH = 48;  // six MCU rows of 8
    Picture picture{kW, kH, zeltest::testPattern(kW, kH, 2)};
    std::vector<uint8_t> block = zeltest::tableBlock(50);
    std::vector<uint8_t> scan = encodeScan(picture, defaultQuantisers());
    std::vector<uint8_t> header = zeltest::jfifHeader(kW, kH, block);
    const long sos = 593;  // where the header's SOS segment begins

    // The first n bytes of the scan. Cutting the last 2 takes off just the EOI marker, so all rows
    // can still be decoded.
    auto cut = [&](size_t n) { return std::vector<uint8_t>(scan.begin(), scan.begin() + long(n)); };
    // Puts the whole header, SOS included, before scan data, giving the file that libjpeg is asked
    // to decode for comparison.
    auto fileOf = [&](const std::vector<uint8_t> &s) {
        std::vector<uint8_t> f = header;
        f.insert(f.end(), s.begin(), s.end());
        return f;
    };
    // The bytes are overwritten in place from three fifths of the way in, so the scan keeps its
    // length and its EOI, and the rows before that point stay sound.
    std::vector<uint8_t> garbled = scan;
    // The values start at 53 and go up by 29; i = 7 reaches 53 + 203 = 256 and wraps to 0, and the
    // last is 232. None is 255, which could start a marker.
    for (size_t i = 0; i < 16; i++)  // no 0xFF among them: no marker
        garbled[scan.size() * 3 / 5 + i] = uint8_t(0x35 + 29 * i);
    std::vector<uint8_t> sound = fileOf(scan);
    std::vector<uint8_t> withoutSoi(sound.begin() + 2, sound.end());
    std::vector<uint8_t> headerOnly(header.begin(), header.begin() + sos);

    // kWhole means every row is as in the sound picture, kTopThenGrey sound rows followed by grey,
    // kDamaged that just the first 16 rows are held to the sound picture, and kRefused that
    // nothing is painted.
    enum Outcome { kWhole, kTopThenGrey, kDamaged, kRefused };
    // file and data carry the same damage in two forms: file is decoded directly as the reference,
    // data is sent to the engine. A null note means that neither a warning nor a notice is
    // expected.
    struct Case {
        const char *name;
        std::vector<uint8_t> file, data;
        Outcome outcome;
        const char *note;  // how the notice begins
    } cases[] = {
        {"sound", sound, zeltest::rebuiltBuffer(block, scan), kWhole, nullptr},
        {"cut before EOI", fileOf(cut(scan.size() - 2)),
         zeltest::rebuiltBuffer(block, cut(scan.size() - 2)), kWhole,
         "data truncated, decoded as far as it goes: all 48 rows (Premature end of JPEG file)"},
        {"cut in the scan", fileOf(cut(scan.size() / 2)),
         zeltest::rebuiltBuffer(block, cut(scan.size() / 2)), kTopThenGrey,
         "data truncated, decoded as far as it goes: damage found in row "},
        {"cut right after SOS", header, zeltest::rebuiltBuffer(block, {}), kTopThenGrey,
         "data truncated, decoded as far as it goes: damage found in row 0 of 48, grey from "
         "there on"},
        {"garbage in the scan", fileOf(garbled), zeltest::rebuiltBuffer(block, garbled), kDamaged,
         "data damaged, decoded as far as it goes: "},
        // A client that sends what it read as it stands.
        {"no SOI", withoutSoi, withoutSoi, kRefused, nullptr},
        {"header only", headerOnly, headerOnly, kRefused, nullptr},
    };

    int w = 0, h = 0;
    std::vector<uint32_t> clean;
    ASSERT_TRUE(zeltest::decodeFile(sound, &w, &h, clean));
    ClientInfo c = clientInfo();
    // Runs all cases on both ways through the engine, since a put must paint and report the same
    // whether it was decoded on arrival or later.
    for (bool early : {false, true}) {
        pixels.layoutsKnown = early;  // decoded on arrival, or in its turn
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(k.name) + (early ? ", decoded on arrival" : ""));
            std::vector<uint32_t> byLibjpeg;
            bool warned = false;
            // The reference decoder is checked against the table first, so a failure here points
            // to the case's data and not to the engine.
            bool decodes = zeltest::decodeFile(k.file, &w, &h, byLibjpeg, &warned);
            EXPECT_EQ(decodes, k.outcome != kRefused);
            EXPECT_EQ(warned, k.outcome != kRefused && k.note != nullptr);

            notices.clear();
            // A fresh destination, so that pixels painted by the case before cannot make this one
            // pass.
            pixels.add(kDest, 96, 64, 32, true, 1);
            // The count runs on through all cases, so a refusal is checked against its value just
            // before the put.
            int paints = pixels.paints;
            auto packets = run(imageRequest(c, X_ZelPutCImage, kDest, {0, 0, kW, kH, 0, 0, kW, kH},
                                            k.data, uint32_t(k.data.size())));
            if (k.outcome == kRefused) {
                EXPECT_EQ(errorOf(packets), kBadValue);
                EXPECT_EQ(pixels.paints, paints);
                EXPECT_TRUE(notices.empty());
                continue;
            }
            EXPECT_TRUE(packets.empty());
            std::vector<uint32_t> shown = pixels.region(kDest, 0, 0, kW, kH);
            for (uint32_t &p : shown)
                p &= 0xffffff;  // the decoder fills the pad byte
            // Compared for equality and not by noise ratio: the damaged rows, too, must come out
            // exactly as libjpeg makes them.
            EXPECT_EQ(shown, byLibjpeg);
            if (!k.note) {
                EXPECT_TRUE(notices.empty());
                continue;
            }
            ASSERT_EQ(notices.size(), 1u);
            // rfind with position 0 can match at the very start alone, so this tests that the
            // notice begins with the note. The rest may vary, such as the row number.
            EXPECT_EQ(notices[0].rfind(k.note, 0), 0u) << notices[0];

            // The rows before the first that differs from the sound picture
            // are as it has them; below that MCU row all is grey.
            int firstBad = 0;
            // Counts the rows from the top that equal the sound picture exactly, and stops at kH
            // if all of them do.
            while (firstBad < kH &&
                   std::equal(shown.begin() + firstBad * kW, shown.begin() + (firstBad + 1) * kW,
                              clean.begin() + firstBad * kW))
                firstBad++;
            if (k.outcome == kWhole) {
                EXPECT_EQ(firstBad, kH);
            }
            if (k.outcome == kDamaged) {
                EXPECT_GE(firstBad, 16);  // the garbage is well into the scan
            }
            if (k.outcome == kTopThenGrey) {
                ASSERT_LT(firstBad, kH);
                // Damage is dealt with by whole MCU rows of 8. With firstBad = 21, the row group
                // 16 to 23 may be partly decoded, so grey is demanded from (21 / 8 + 1) * 8 = 24
                // on. If the damage is in the last group, below is 48 and there is nothing left to
                // check.
                int below = (firstBad / 8 + 1) * 8;
                EXPECT_TRUE(std::all_of(shown.begin() + below * kW, shown.end(),
                                        [](uint32_t p) { return p == 0x808080; }));
                // The notice gives the first row of the damaged group and not the first differing
                // row: for firstBad = 21 it must say row 16.
                EXPECT_NE(notices[0].find("damage found in row " + std::to_string(firstBad / 8 * 8) +
                                          " of 48, grey from there on (Premature end of JPEG file)"),
                          std::string::npos)
                    << notices[0];
            }
        }
    }
}

// A private segment of this process, removed at the end.
struct Segment {
    // IPC_PRIVATE makes a new segment each time, so tests running side by side do not meet in one.
    // Mode 0600 lets in just the same user.
    explicit Segment(size_t size, int mode = 0600)
    {
        id = shmget(IPC_PRIVATE, size, IPC_CREAT | mode);
        addr = static_cast<uint8_t *>(shmat(id, nullptr, 0));
    }
    ~Segment()
    {
        shmdt(addr);
        // A System V segment outlives its process unless it is removed. Removal takes effect when
        // the last user detaches, so memory the engine still has attached stays valid until then.
        shmctl(id, IPC_RMID, nullptr);
    }
    int id;
    uint8_t *addr;
};

TEST_F(JpegEngineTest, SharedMemoryGetWritesTheScanAtTheOffsetAndNothingBeyond)
{
    ClientInfo c = clientInfo(true);
    Segment seg(65536);
    ASSERT_GE(seg.id, 0);
    // A known fill shows every byte the engine touches, so the checks below can look at the bytes
    // just before and just after the scan.
    memset(seg.addr, 0xAB, 65536);
    // The engine learns of segments from the client's own attach request, so this has to come
    // before any request that names the segment.
    engine.observeShm(shmRequest(c, kShmAttach, 0x300001, seg.id, false).get());
    ASSERT_TRUE(engine.segments().find(c.id, 0x300001));

    Rects r{8, 4, 64, 48, 0, 0, 64, 48};
    auto packets = run(imageRequest(c, X_ZelShmGetCImage, kSource, r, {}, 0, 0, 0x300001, 4096));
    ASSERT_EQ(packets.size(), 1u);
    Reply reply = parseReply(packets[0], true);
    // The scan goes into the segment, so nothing follows the reply's header; size still tells the
    // client how many bytes to read there.
    EXPECT_EQ(reply.length, 0u);
    // The same rectangle through a plain get gives the bytes that must now stand in the segment.
    std::vector<uint8_t> scan = getScan(c, r);
    ASSERT_EQ(reply.size, scan.size());
    EXPECT_TRUE(std::equal(scan.begin(), scan.end(), seg.addr + 4096));
    EXPECT_EQ(seg.addr[4095], 0xAB);
    // The byte right behind the scan is untouched, so the padding that a plain reply has is not
    // written to the segment.
    EXPECT_EQ(seg.addr[4096 + scan.size()], 0xAB);

    // Too little room behind the offset: an error and the segment untouched.
    memset(seg.addr, 0xAB, 65536);
    // Offset 65520 is inside the segment but leaves just 16 bytes. That this is too little shows
    // when the scan has been coded, so the error comes from the work, unlike those for the offsets
    // and segments below.
    packets = run(imageRequest(c, X_ZelShmGetCImage, kSource, r, {}, 0, 0, 0x300001, 65536 - 16));
    EXPECT_EQ(errorOf(packets), kBadValue);
    EXPECT_TRUE(std::all_of(seg.addr, seg.addr + 65536, [](uint8_t b) { return b == 0xAB; }));

    struct Case {
        const char *name;
        uint32_t shmseg, offset;
        int code;
    } cases[] = {
        {"offset past the end", 0x300001, 65536, kBadValue},
        {"unknown segment", 0x3000ff, 0, kBadValue},
    };
    for (const Case &k : cases) {
        Decoded d = dispatch(imageRequest(c, X_ZelShmGetCImage, kSource, r, {}, 0, 0, k.shmseg, k.offset));
        ASSERT_TRUE(d.immediateError) << k.name;
        EXPECT_EQ(d.immediateError->first, k.code) << k.name;
    }

    // Read-only for the client: the board must not write it.
    engine.observeShm(shmRequest(c, kShmAttach, 0x300002, seg.id, true).get());
    // The second attach names the same memory under another identifier but as read-only. The
    // permission belongs to the client's attachment and not to the memory, so the get is refused
    // before any work.
    Decoded d = dispatch(imageRequest(c, X_ZelShmGetCImage, kSource, r, {}, 0, 0, 0x300002, 0));
    ASSERT_TRUE(d.immediateError);
    EXPECT_EQ(d.immediateError->first, kBadAccess);

    engine.observeShm(shmRequest(c, kShmDetach, 0x300001, 0, false).get());
    EXPECT_FALSE(engine.segments().find(c.id, 0x300001));
}

TEST_F(JpegEngineTest, SharedMemoryPutPaintsThenSendsTheCompletionEvent)
{
    for (bool bigEndian : {false, true}) {
        ClientInfo c = clientInfo(bigEndian);
        Segment seg(65536);
        // Attached read-only, which is enough here: a put reads from the segment and does not
        // write to it.
        engine.observeShm(shmRequest(c, kShmAttach, 0x300001, seg.id, true).get());
        std::vector<uint8_t> scan = getScan(c, {0, 0, 48, 32, 0, 0, 48, 32});
        memcpy(seg.addr + 100, scan.data(), scan.size());

        auto packets = run(imageRequest(c, X_ZelShmPutCImage, kDest, {0, 0, 48, 32, 10, 10, 48, 32},
                                        {}, uint32_t(scan.size()), 0, 0x300001, 100, 1));
        ASSERT_EQ(packets.size(), 1u);
        zelboard::wire::Reader ev(packets[0], bigEndian);
        // The completion event carries the drawable, the request's minor and major numbers, the
        // segment and the offset, all in the client's byte order, so the client can tell which put
        // has released the memory.
        EXPECT_EQ(ev.u8(0), kShmEventBase);
        EXPECT_EQ(ev.u32(4), kDest);
        EXPECT_EQ(ev.u16(8), X_ZelShmPutCImage);
        EXPECT_EQ(ev.u8(10), kMajor);
        EXPECT_EQ(ev.u32(12), 0x300001u);
        EXPECT_EQ(ev.u32(16), 100u);
        EXPECT_GT(zeltest::psnr(pixels.region(kDest, 10, 10, 48, 32),
                                pixels.region(kSource, 0, 0, 48, 32)),
                  30.0);

        // Without sendEvent nothing comes back; data beyond the segment is
        // refused before anything is read.
        EXPECT_TRUE(run(imageRequest(c, X_ZelShmPutCImage, kDest, {0, 0, 48, 32, 0, 0, 48, 32}, {},
                                     uint32_t(scan.size()), 0, 0x300001, 100, 0))
                        .empty());
        // 65536 - 99 = 65437 bytes from offset 100 would end at 65537, one byte past the segment,
        // so this is the smallest size that must be refused there.
        Decoded d = dispatch(imageRequest(c, X_ZelShmPutCImage, kDest, {0, 0, 48, 32, 0, 0, 48, 32},
                                          {}, 65536 - 99, 0, 0x300001, 100, 1));
        ASSERT_TRUE(d.immediateError);
        EXPECT_EQ(d.immediateError->first, kBadValue);

        // Data that does not decode (fill bytes where the scan should
        // begin): BadValue, then the event all the same, since the segment
        // has been read.
        memset(seg.addr, 0xFF, 1000);
        int paints = pixels.paints;
        packets = run(imageRequest(c, X_ZelShmPutCImage, kDest, {0, 0, 48, 32, 0, 0, 48, 32}, {},
                                   500, 0, 0x300001, 0, 1));
        // The order matters: the error comes first and the event second, so a client waiting for
        // the event has already been told of the failure.
        ASSERT_EQ(packets.size(), 2u);
        EXPECT_EQ(packets[0][0], 0);
        EXPECT_EQ(packets[0][1], kBadValue);
        EXPECT_EQ(packets[1][0], kShmEventBase);
        EXPECT_EQ(pixels.paints, paints);
        // Forgets the client's segments. The next round has the same client id and uses the
        // identifier 0x300001 again for a new segment, which would be refused while it was still
        // in use.
        engine.clientGone(c.id);
        EXPECT_FALSE(engine.segments().find(c.id, 0x300001));
    }
}

// With the layout known, a put decodes as soon as it comes in; what it
// paints is still decided when its turn comes: the GC's tables, the
// segment's bytes and the drawable as they are then.
TEST_F(JpegEngineTest, PutDecodedOnArrivalPaintsWhatHoldsWhenItsTurnComes)
{
    pixels.layoutsKnown = true;
    ClientInfo c = clientInfo();
    Rects r{0, 0, 48, 32, 0, 0, 48, 32};
    std::vector<uint8_t> scan = getScan(c, r);

    // New tables between the put's arrival and its turn.
    Decoded put = dispatch(imageRequest(c, X_ZelPutCImage, kDest, r, scan,
                                        uint32_t(scan.size()), 0));
    // These tables reach the engine when the put has been dispatched but not run, so anything
    // decoded on arrival with the old tables must not be what gets painted.
    std::vector<uint8_t> block = zeltest::tableBlock(100);
    run(imageRequest(c, X_ZelPutTable, kSource, {}, block, 0, 1));
    // An empty list and not an empty optional: the work finished, and without an error.
    EXPECT_EQ(zeltest::runDecoded(put), std::vector<Packet>{});
    Picture withNew, withDefault;
    std::string why;
    ASSERT_TRUE(decodeCompressed(scan, 48, 32, engine.tablesOf(c.id, kGC), withNew, &why));
    ASSERT_TRUE(decodeCompressed(scan, 48, 32, defaultQuantisers(), withDefault, &why));
    // Makes sure that the two sets of tables give different pictures; otherwise the check after it
    // would prove nothing.
    ASSERT_NE(withNew.pixels, withDefault.pixels);
    EXPECT_EQ(pixels.region(kDest, 0, 0, 48, 32), withNew.pixels);

    // The segment written over: its data no longer decodes.
    Segment seg(65536);
    engine.observeShm(shmRequest(c, kShmAttach, 0x300001, seg.id, true).get());
    memcpy(seg.addr, scan.data(), scan.size());
    int paints = pixels.paints;
    Decoded shmPut = dispatch(imageRequest(c, X_ZelShmPutCImage, kDest, r, {},
                                           uint32_t(scan.size()), 0, 0x300001, 0, 0));
    // Overwritten between arrival and turn. The bytes were good when the put was dispatched, so
    // BadValue shows that the engine went by the bytes as they are in the put's turn.
    memset(seg.addr, 0xFF, scan.size());
    EXPECT_EQ(errorOf(zeltest::runDecoded(shmPut).value_or(std::vector<Packet>{})), kBadValue);
    EXPECT_EQ(pixels.paints, paints);

    // The drawable gone meanwhile.
    put = dispatch(imageRequest(c, X_ZelPutCImage, kDest, r, scan, uint32_t(scan.size()), 0));
    // From here known() and describe() both give nothing for kDest, although its layout was there
    // when the put arrived.
    pixels.drawables.erase(kDest);
    EXPECT_EQ(errorOf(zeltest::runDecoded(put).value_or(std::vector<Packet>{})), kBadDrawable);
    EXPECT_EQ(pixels.paints, paints);
}

// Follows the usual System V rule: the owner's bits count for the owner, the group's for a member
// of the group, the last three for everyone else, and root passes regardless.
TEST(JpegShmAccess, TheServersCheckOfCredentialsAgainstOwnerAndMode)
{
    // Owner and creator are set alike, so each case has one owning user and one owning group to
    // reason about.
    auto perm = [](uid_t uid, gid_t gid, int mode) {
        ipc_perm p{};
        p.uid = p.cuid = uid;
        p.gid = p.cgid = gid;
        p.mode = static_cast<unsigned short>(mode);
        return p;
    };
    auto client = [](uid_t uid, gid_t gid) {
        ClientInfo c;
        c.uid = uid;
        c.gid = gid;
        return c;
    };
    // The value for a client whose credentials could not be found. It matches neither owner nor
    // group nor root, so the mode's last three bits decide: 0600 refuses it and 0666 lets it in.
    const uid_t unknown = static_cast<uid_t>(-1);
    struct Case {
        const char *name;
        ipc_perm perm;
        ClientInfo client;
        bool readOnly, allowed;
    } cases[] = {
        {"owner, read-write", perm(1000, 100, 0600), client(1000, 100), false, true},
        {"owner of a read-only segment", perm(1000, 100, 0400), client(1000, 100), false, false},
        {"owner, read-only", perm(1000, 100, 0400), client(1000, 100), true, true},
        {"other user, 0600", perm(1000, 100, 0600), client(1001, 101), true, false},
        {"group, 0640, read", perm(1000, 100, 0640), client(1001, 100), true, true},
        {"group, 0640, write", perm(1000, 100, 0640), client(1001, 100), false, false},
        {"other, 0777", perm(1000, 100, 0777), client(1001, 101), false, true},
        {"root", perm(1000, 100, 0600), client(0, 0), false, true},
        {"unknown credentials, 0600", perm(1000, 100, 0600), client(unknown, gid_t(-1)), true, false},
        {"unknown credentials, 0666", perm(1000, 100, 0666), client(unknown, gid_t(-1)), false, true},
    };
    // For instance, mode 0640 with a client of the same group but another user gives the group
    // bits 4: reading is allowed, and writing, which needs the 2 as well, is refused.
    for (const Case &k : cases)
        EXPECT_EQ(clientMayAttach(k.perm, k.client, k.readOnly), k.allowed) << k.name;
}

// The same rule on a real segment through attach(). Its mode is 0600, so a client with another
// user and group has no access of any kind.
TEST(JpegShmAccess, AnotherUsersClientCannotMakeTheBoardAttach)
{
    Segment seg(4096);
    ShmSegments segments;
    ClientInfo stranger = clientInfo();
    stranger.uid = getuid() + 1;
    stranger.gid = getgid() + 1;
    // Asks for read-only, the least a client can ask for, and is still refused.
    EXPECT_FALSE(segments.attach(stranger, 0x300001, seg.id, true));
    EXPECT_FALSE(segments.find(stranger.id, 0x300001));
    ClientInfo owner = clientInfo();
    // Both infos have the same client id, so this attach also shows that the refused one did not
    // leave the identifier taken.
    EXPECT_TRUE(segments.attach(owner, 0x300001, seg.id, false));
    EXPECT_FALSE(segments.attach(owner, 0x300001, seg.id, false));  // identifier in use
    // The attach request carries no size, so this one must come from the segment itself. The
    // bounds checks on offsets and sizes depend on it.
    EXPECT_EQ(segments.find(owner.id, 0x300001)->size, 4096u);
}

}  // namespace

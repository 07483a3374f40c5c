// JFIF files byte by byte: what a save writes, what the parser rebuilds,
// what it refuses and with which message, and how saves and loads behave
// when the system fails them.  No X server is needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <tuple>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "JFIF.h"
#include "JPEGP.h"
#include "JfifFiles.h"
#include "JpegTestSupport.h"
#include "XZelShmComp.h"

namespace {

using jfiftest::Bytes;
using jfiftest::Parts;
using jfiftest::segment;

// Scan bytes as the board ends them: stuffed 0xFF 0x00 and EOI.
const Bytes kScan = {0xF3, 0x12, 0xFF, 0x00, 0x7A, 0x55, 0xFF, 0xD9};

// What ParseJFIF gave back: a positive result is the length of the rebuilt data, 0 means a file
// that parsed into an empty image, and a negative one is the error code that jpeg_jfif_message
// turns into text.
struct Parsed {
    int result = 0;
    int width = 0, height = 0;
    // Filled for a positive result alone, so that it stays empty for errors and for empty images.
    Bytes rebuilt;
};

// Parses a copy in a buffer of exactly the file's size, so that a read
// past its end is a read outside the allocation.
Parsed parse(const Bytes &file)
{
    // An empty file still gets one byte, so there is a real address to pass, while the parser is
    // told a size of 0.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[file.size() ? file.size() : 1]);
    if (!file.empty())
        memcpy(buf.get(), file.data(), file.size());
    Parsed p;
    // The parser rebuilds in place: the buffer that held the file holds the rebuilt form
    // afterwards, which is why the result is copied from the same address below.
    p.result = ParseJFIF(nullptr, buf.get(), int(file.size()), &p.width, &p.height);
    if (p.result > 0)
        p.rebuilt.assign(buf.get(), buf.get() + p.result);
    return p;
}

// Returns what jpeg_save_jfif returns: 0 for success, -1 for failure. The block comes by value and
// the scan is copied because the save takes pointers to writable memory; the caller's tables and
// kScan stay as they are whatever happens to the copies.
int save(const std::string &path, Bytes block, int w, int h, const Bytes &scan = kScan)
{
    Bytes data = scan;
    XZelCImage image{w, h, int(data.size()), reinterpret_cast<char *>(data.data()), nullptr};
    return jpeg_save_jfif(nullptr, &image, const_cast<char *>(path.c_str()), block.data());
}

// The file a save writes for the tables of factor and a w x h picture.
Bytes savedFile(int w = 640, int h = 480, unsigned factor = 100, const Bytes &scan = kScan)
{
    jfiftest::TempDir dir;
    // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void. After
    // a failed save the caller goes on with whatever readFile gives.
    EXPECT_EQ(save(dir / "f.jpg", zeltest::tableBlock(factor), w, h, scan), 0);
    return jfiftest::readFile(dir / "f.jpg");
}

// The first argument is taken by value and extended, so neither input changes.
Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(JfifSave, WritesTheHeaderTemplateThenTheBoardsBytes)
{
    for (auto [factor, w, h] : {std::tuple{100u, 640, 480}, std::tuple{25u, 321, 17},
                               std::tuple{1000u, 1024, 1024}}) {
        SCOPED_TRACE(factor);
        Bytes file = savedFile(w, h, factor);
        Bytes block = zeltest::tableBlock(factor);
        // The whole file is compared against a header built separately from the same block, so a
        // wrong byte anywhere fails here. The fixed offsets further down tie that header itself to
        // known values.
        EXPECT_EQ(file, cat(zeltest::jfifHeader(w, h, block), kScan));
    }
    Bytes file = savedFile(640, 480, 100);
    // The header is SOI (2 bytes), APP0 (18), SOF0 (19), DQT (134), DHT (420) and SOS (14),
    // together 607; kScan adds its 8 bytes.
    ASSERT_EQ(file.size(), 607 + kScan.size());
    // SOF0 starts at byte 20, so its height is at 25 and its width at 27, high byte first: 0x01E0
    // is 480 and 0x0280 is 640.
    EXPECT_EQ(Bytes(file.begin() + 25, file.begin() + 29), (Bytes{0x01, 0xE0, 0x02, 0x80}));
    // Factor 100 carries the standard's example tables exactly, zig-zag.
    EXPECT_EQ(Bytes(file.begin() + 43, file.begin() + 53),
              (Bytes{0x00, 16, 11, 12, 14, 12, 10, 16, 14, 13}));
    // Table 1 starts with its number at byte 108, right after the 64 entries of table 0 in bytes
    // 44 to 107.
    EXPECT_EQ(Bytes(file.begin() + 108, file.begin() + 115), (Bytes{0x01, 17, 18, 18, 24, 21, 24}));
    EXPECT_EQ(file[107], 99);  // last luminance entry
    // Luminance DC counts, and the end of the luminance AC counts.
    EXPECT_EQ(Bytes(file.begin() + 177, file.begin() + 194),
              (Bytes{0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
    // The luminance AC table starts at byte 206, so its 16 counts fill 207 to 222. The last two
    // are 0x01 and 0x7D, and the 0x01 after them is already the first symbol value.
    EXPECT_EQ(Bytes(file.begin() + 221, file.begin() + 224), (Bytes{0x01, 0x7D, 0x01}));
}

TEST(JfifSave, AnEmptyImageWritesTheHeaderAlone)
{
    Bytes file = savedFile(640, 480, 100, {});
    EXPECT_EQ(file, zeltest::jfifHeader(640, 480, zeltest::tableBlock(100)));
}

TEST(JfifParse, ASavedFileRebuildsIntoTheBoardsForm)
{
    Bytes file = savedFile();
    Parsed p = parse(file);
    // The rebuilt form drops SOI, APP0, SOF0 and SOS (2 + 18 + 19 + 14 = 53 bytes) and gains a
    // 6-byte DRI, so it is 47 bytes shorter than the file.
    ASSERT_EQ(p.result, int(file.size()) - 47);
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 480);
    EXPECT_EQ(p.rebuilt, zeltest::rebuiltBuffer(zeltest::tableBlock(100), kScan));
    // The DQT comes first, with length 0x84 = 132: two length bytes and two tables of 65. The last
    // byte compared is the number of table 0.
    EXPECT_EQ(Bytes(p.rebuilt.begin(), p.rebuilt.begin() + 5), (Bytes{0xFF, 0xDB, 0x00, 0x84, 0x00}));
    // The DRI is written even though the file has none, with an interval of 0. That keeps the DHT
    // at byte 140 whenever both tables are present.
    EXPECT_EQ(Bytes(p.rebuilt.begin() + 134, p.rebuilt.begin() + 140),
              (Bytes{0xFF, 0xDD, 0x00, 0x04, 0x00, 0x00}));
    EXPECT_EQ(Bytes(p.rebuilt.begin() + 140, p.rebuilt.begin() + 144),
              (Bytes{0xFF, 0xC4, 0x01, 0xA2}));
    EXPECT_EQ(Bytes(p.rebuilt.end() - long(kScan.size()), p.rebuilt.end()), kScan);

    // The header alone (a save of an empty image) leaves the front part.
    Parsed header = parse(Bytes(file.begin(), file.begin() + 607));
    // 134 bytes of DQT, 6 of DRI and 420 of DHT, with no scan data behind them.
    EXPECT_EQ(header.result, 560);
}

// The block holds entries at twice the file's scale. Halving is an integer division, so an odd
// entry comes back one smaller: 25 is saved as 12 and loads as 24, and 9 becomes 4 and then 8.
TEST(JfifParse, TableEntriesHalveOnSaveAndDoubleOnLoad)
{
    Bytes block = zeltest::tableBlock(100);
    block[5] = 25;     // luminance entry 0
    // Table 1 has its number at block byte 69 and its entries from 70. Position 1 is the same in
    // zig-zag and in row-major order, so the entry turns up at file byte 109 + 1.
    block[70 + 1] = 9;  // chrominance entry 1, zig-zag position 1
    jfiftest::TempDir dir;
    ASSERT_EQ(save(dir / "f.jpg", block, 64, 32), 0);
    Bytes file = jfiftest::readFile(dir / "f.jpg");
    EXPECT_EQ(file[44], 12);
    EXPECT_EQ(file[110], 4);
    Parsed p = parse(file);
    ASSERT_GT(p.result, 0);
    EXPECT_EQ(p.rebuilt[5], 24);
    EXPECT_EQ(p.rebuilt[70 + 1], 8);

    // Entries the block cannot carry at twice the scale stop at 255.
    Parts parts = jfiftest::split(file);
    // A reference into parts, so the edits below go into the file that parts.bytes() builds.
    Bytes &dqt = parts.find(0xDB).body;
    dqt[1] = 127;  // table 0, entry 0
    dqt[2] = 128;  // entry 1 (row-major 1)
    // Zig-zag position 2 is the first entry of the second row, row-major index 8, so this also
    // checks that the loader reorders the entries.
    dqt[3] = 200;  // entry 2 (row-major 8)
    p = parse(parts.bytes());
    ASSERT_GT(p.result, 0);
    // 127 doubles to 254 and still fits a byte. 128 would give 256 and 200 would give 400, and
    // both stop at 255 instead of wrapping to small divisors.
    EXPECT_EQ(p.rebuilt[5 + 0], 254);
    EXPECT_EQ(p.rebuilt[5 + 1], 255);
    EXPECT_EQ(p.rebuilt[5 + 8], 255);
}

// An Exif APP1 body: the identifier, then a little-endian TIFF header
// whose first directory holds no entries.
Bytes exifBody()
{
    return {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

// An ICC APP2 body: the identifier, chunk 1 of 1, and a profile header
// cut short.
Bytes iccBody()
{
    Bytes b = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
    Bytes profile(128, 0);
    // An ICC profile starts with its own size as a 32-bit big-endian number, here 128, and carries
    // the signature "acsp" at byte 36.
    profile[3] = 128;
    memcpy(profile.data() + 36, "acsp", 4);
    return cat(b, profile);
}

// Files that differ from a saved one in ways that do not matter to the
// board: each rebuilds to the same buffer.
TEST(JfifParse, LayoutsThatRebuildToTheSameBuffer)
{
    const Parts saved = jfiftest::split(savedFile());
    const Bytes expected = parse(saved.bytes()).rebuilt;
    // Without this check, a parser that failed on everything would give empty buffers on both
    // sides and the cases would agree.
    ASSERT_FALSE(expected.empty());

    // Each change edits a private copy of the split file. The cases cover segment order, segments
    // split up or repeated, spare bytes and skipped segments; none may alter the rebuilt bytes or
    // the frame size.
    struct Case {
        const char *name;
        std::function<void(Parts &)> change;
    } cases[] = {
        {"COM before SOF0", [](Parts &p) { p.insertBefore(0xC0, segment(0xFE, {'h', 'i'})); }},
        {"no SOI, no APP0", [](Parts &p) { p.remove(0xD8); p.remove(0xE0); }},
        {"APP0 with a thumbnail size and more",
         [](Parts &p) { p.find(0xE0).body = {'J', 'F', 'I', 'F', 0, 1, 2, 1, 0, 72, 0, 72, 0, 0, 9}; }},
        {"DQT as one segment per table, table 1 first",
         [](Parts &p) {
             // A copy, because the next line overwrites the segment's body while both halves are
             // still needed: bytes 0 to 64 are table 0 and 65 to 129 are table 1.
             Bytes body = p.find(0xDB).body;
             p.find(0xDB).body = Bytes(body.begin() + 65, body.end());
             p.insertBefore(0xDB, segment(0xDB, Bytes(body.begin(), body.begin() + 65)));
             // The insertion left table 0 in front; the swap puts table 1 first. The rebuilt DQT
             // must still carry table 0 first, so the parser cannot simply copy tables in file
             // order.
             std::swap(p.segments[p.indexOf(0xDB)], p.segments[p.indexOf(0xDB) + 1]);
         }},
        {"DHT as four segments",
         [](Parts &p) {
             Bytes body = p.find(0xC4).body;
             size_t i = p.indexOf(0xC4);
             p.segments.erase(p.segments.begin() + long(i));
             // Walks the 416-byte body backwards: at becomes 237, 208, 29 and 0. Each piece goes
             // in at the same index i and pushes the earlier ones back, so the four segments end
             // up in their original order.
             for (size_t at = body.size(), n = 0; n < 4; n++) {
                 size_t len[] = {179, 29, 179, 29};  // tables from the back
                 at -= len[n];
                 p.segments.insert(p.segments.begin() + long(i),
                                   segment(0xC4, Bytes(body.begin() + long(at),
                                                       body.begin() + long(at + len[n]))));
             }
         }},
        {"SOF0 and SOS with bytes to spare, SOF0 twice",
         [](Parts &p) {
             p.find(0xC0).body.push_back(0xEE);
             // This earlier frame is 1 x 1. The loop below still expects 640 x 480, so the last
             // SOF0 decides the size.
             p.insertBefore(0xC0, segment(0xC0, {8, 0, 1, 0, 1, 3, 1, 0x21, 0, 2, 0x11, 1, 3, 0x11, 1}));
             p.find(0xDA).body.push_back(0xEE);
         }},
        {"tables after the frame, in the other order",
         [](Parts &p) { std::swap(p.segments[p.indexOf(0xC0)], p.segments[p.indexOf(0xC4)]); }},
        // What cameras, phones and editors add: skipped wherever it stands.
        {"Exif APP1 and ICC APP2 after APP0",
         [](Parts &p) {
             // Both insertions go directly before the DQT, so the later one lands behind the
             // earlier one: APP1, then APP2.
             p.insertBefore(0xDB, segment(0xE1, exifBody()));
             p.insertBefore(0xDB, segment(0xE2, iccBody()));
         }},
        {"Exif APP1 in place of APP0", [](Parts &p) { p.find(0xE0) = segment(0xE1, exifBody()); }},
        {"APP15 and COM between DQT and SOF0",
         [](Parts &p) {
             p.insertBefore(0xC0, segment(0xEF, {'A', 'd', 'o', 'b', 'e'}));
             p.insertBefore(0xC0, segment(0xFE, {'x'}));
         }},
        {"COM between DHT and SOS, empty APP13 before DHT",
         [](Parts &p) {
             p.insertBefore(0xDA, segment(0xFE, {'c', 'o', 'm', 'm', 'e', 'n', 't'}));
             // An empty body is a segment of length 2, the smallest legal length, as the length
             // counts its own two bytes.
             p.insertBefore(0xC4, segment(0xED, {}));
         }},
        {"APP2 of the largest length, with marker codes in it",
         [](Parts &p) { p.insertBefore(0xC0, segment(0xE2, Bytes(65533, 0xFF))); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that no change carries over into the next one.
        Parts p = saved;
        c.change(p);
        Parsed r = parse(p.bytes());
        EXPECT_EQ(r.result, int(expected.size()));
        EXPECT_EQ(r.rebuilt, expected);
        EXPECT_EQ(r.width, 640);
        EXPECT_EQ(r.height, 480);
    }
}

TEST(JfifParse, FramesUpToTheBoardsLargestSideParse)
{
    // 4096 is accepted on either side, also next to a side of 1. The first refused size, 4097, is
    // among the rejections below.
    for (auto [w, h] : {std::pair{4096, 4096}, std::pair{4096, 1}, std::pair{1, 4096}}) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        Parsed p = parse(savedFile(w, h));
        EXPECT_GT(p.result, 0);
        EXPECT_EQ(p.width, w);
        EXPECT_EQ(p.height, h);
    }
}

TEST(JfifParse, RestartIntervalAndQuantisationSlots)
{
    const Parts saved = jfiftest::split(savedFile());
    const Bytes block = zeltest::tableBlock(100);

    Parts withDri = saved;
    // An interval of 0x0123 has two different bytes, so swapped byte order would show in the
    // rebuilt DRI.
    withDri.insertBefore(0xDA, segment(0xDD, {0x01, 0x23}));
    Parsed p = parse(withDri.bytes());
    ASSERT_GT(p.result, 0);
    EXPECT_EQ(Bytes(p.rebuilt.begin() + 134, p.rebuilt.begin() + 140),
              (Bytes{0xFF, 0xDD, 0x00, 0x04, 0x01, 0x23}));

    // Only table 1: the DQT carries it alone, and the board keeps its own
    // table 0.
    Parts only1 = saved;
    Bytes &dqt = only1.find(0xDB).body;
    // Removes table 0, its number byte and 64 entries, and leaves table 1 as the whole segment.
    dqt.erase(dqt.begin(), dqt.begin() + 65);
    p = parse(only1.bytes());
    ASSERT_GT(p.result, 0);
    // The length of a one-table DQT: 2 + 65 = 67. With 65 bytes fewer in front, the DRI moves from
    // byte 134 to 69, which shows that offsets into the rebuilt form depend on the number of
    // tables.
    Bytes front = {0xFF, 0xDB, 0x00, 67};
    front.insert(front.end(), block.begin() + 69, block.begin() + 134);
    front.insert(front.end(), {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xC4});
    EXPECT_EQ(Bytes(p.rebuilt.begin(), p.rebuilt.begin() + long(front.size())), front);

    // Table 0 twice: the second definition counts, and there are two tables.
    Parts twice = saved;
    Bytes redefined(65, 3);
    redefined[0] = 0;
    // Going in before the DHT places it after the original DQT, so it is the later definition of
    // table 0.
    twice.insertBefore(0xC4, segment(0xDB, redefined));
    p = parse(twice.bytes());
    ASSERT_GT(p.result, 0);
    // The length is still 132, two tables: the repeated definition replaces the first one and does
    // not add a third.
    EXPECT_EQ(Bytes(p.rebuilt.begin(), p.rebuilt.begin() + 4), (Bytes{0xFF, 0xDB, 0x00, 0x84}));
    EXPECT_EQ(p.rebuilt[4], 0);
    // The entries of 3 come back doubled as 6.
    EXPECT_EQ(Bytes(p.rebuilt.begin() + 5, p.rebuilt.begin() + 69), Bytes(64, 6));
    EXPECT_EQ(Bytes(p.rebuilt.begin() + 69, p.rebuilt.begin() + 134),
              Bytes(block.begin() + 69, block.begin() + 134));
}

// Such a file is no error for the parser: it returns 0, neither a length nor one of the negative
// codes, and the loader still hands out an image.
TEST(JfifParse, AComponentOutsideOneToThreeGivesAnEmptyImage)
{
    const Parts saved = jfiftest::split(savedFile());
    Parts sof = saved, sos = saved;
    // The frame's body has 6 bytes before its components (precision, height, width, count) and 3
    // bytes for each component, so index 9 is the identifier of the second one.
    sof.find(0xC0).body[6 + 3] = 4;  // second component of the frame
    // The scan's body is a count and then pairs of identifier and table selectors, so index 5 is
    // the third identifier.
    sos.find(0xDA).body[1 + 4] = 7;  // third component of the scan
    for (const Parts *p : {&sof, &sos})
        EXPECT_EQ(parse(p->bytes()).result, 0);

    // The loader makes it an image of size 0 with the frame's size.
    jfiftest::TempDir dir;
    ASSERT_TRUE(jfiftest::writeFile(dir / "f.jpg", sos.bytes()));
    XZelCImage *image = jpeg_read_jfif(nullptr, (dir / "f.jpg").c_str(), nullptr, 1);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->size, 0);
    EXPECT_EQ(image->width, 640);
    EXPECT_EQ(image->height, 480);
    XZelDestroyCImage(image);
}

// Huffman data of exactly n bytes: the four standard tables and one more
// table that makes up the rest.
Bytes huffmanOfSize(const Bytes &standard, size_t n)
{
    Bytes extra = {0x01};
    // 17 is the extra table's own class byte and 16 counts. n must be at least standard.size() +
    // 17, or the unsigned subtraction wraps. For n = 1025 and the 416 standard bytes, 592 values
    // remain.
    size_t values = n - standard.size() - 17;
    for (int i = 0; i < 16; i++) {
        // A count is one byte, so the values are spread from the shortest code length on: 592
        // becomes 255, 255, 82 and then zeros. The counts thus add up to the values that follow,
        // and a refusal can only come from the total size.
        size_t c = std::min<size_t>(values, 255);
        extra.push_back(uint8_t(c));
        values -= c;
    }
    // Pads with the values themselves until both parts together have n bytes.
    extra.resize(n - standard.size(), 0x05);
    return cat(standard, extra);
}

void setFrameSize(Parts &p, int w, int h)
{
    Bytes &sof = p.find(0xC0).body;
    // Height comes before width in the frame, each with its high byte first.
    sof[1] = uint8_t(h >> 8);
    sof[2] = uint8_t(h);
    sof[3] = uint8_t(w >> 8);
    sof[4] = uint8_t(w);
}

// One way to spoil a saved file. The same case is checked three times: by the parser's code, by
// the line the loader prints, and by jpeg_jfif_message for that code.
struct Rejection {
    const char *name;
    std::function<void(Parts &)> change;
    int result;
    const char *message;
};

// Every refusal: its code from the parser and its text from the loader.
TEST(JfifParse, RefusedFilesAndTheirMessages)
{
    const Parts saved = jfiftest::split(savedFile());
    // Captured by value in the Huffman cases, which need the original 416 bytes to build their
    // oversized bodies from.
    const Bytes dht = saved.segments[saved.indexOf(0xC4)].body;
    const Rejection cases[] = {
        {"fill bytes before a marker",
         [](Parts &p) { p.insertBefore(0xC0, segment(0, {0xFF, 0xFF})); },
         -1, "Invalid marker sequence in file!"},
        {"EOI before the scan", [](Parts &p) { p.insertBefore(0xDA, segment(0xD9, {})); },
         -1, "Invalid marker sequence in file!"},
        {"restart marker before the scan", [](Parts &p) { p.insertBefore(0xDA, segment(0xD0, {})); },
         -1, "Invalid marker sequence in file!"},
        {"reserved JPG frame", [](Parts &p) { p.find(0xC0).code = 0xC8; },
         -1, "Invalid marker sequence in file!"},
        {"APP0 of another kind", [](Parts &p) { p.find(0xE0).body[3] = 'X'; },
         -2, "Unrecognized APP0 marker in file!"},
        {"APP0 too short for its identifier", [](Parts &p) { p.find(0xE0).body = {'J', 'F'}; },
         -2, "Unrecognized APP0 marker in file!"},
        {"table 2", [](Parts &p) { p.find(0xDB).body[65] = 2; },
         -3, "Too many qtables defined in file!"},
        {"SOF0 of precision 12", [](Parts &p) { p.find(0xC0).body[0] = 12; },
         -4, "Only 8 bit precision supported!"},
        {"4:2:0", [](Parts &p) { p.find(0xC0).body[7] = 0x22; },
         -5, "Only YCbCr 422 format supported!"},
        {"4:4:4", [](Parts &p) { p.find(0xC0).body[7] = 0x11; },
         -5, "Only YCbCr 422 format supported!"},
        {"chroma sampled 2 x 1", [](Parts &p) { p.find(0xC0).body[10] = 0x21; },
         -5, "Only YCbCr 422 format supported!"},
        {"grey frame", [](Parts &p) { p.find(0xC0).body = {8, 0, 8, 0, 8, 1, 1, 0x11, 0}; },
         -5, "Only YCbCr 422 format supported!"},
        {"scan of one component", [](Parts &p) { p.find(0xDA).body = {1, 1, 0x00, 0, 63, 0}; },
         -5, "Only YCbCr 422 format supported!"},
        {"chroma with Huffman tables 0", [](Parts &p) { p.find(0xDA).body[4] = 0x00; },
         -5, "Only YCbCr 422 format supported!"},
        {"no DHT", [](Parts &p) { p.remove(0xC4); },
         -6, "JFIF file is missing DHT/DQT sequence!"},
        {"no DQT", [](Parts &p) { p.remove(0xDB); },
         -6, "JFIF file is missing DHT/DQT sequence!"},
        {"empty DQT and DHT", [](Parts &p) { p.find(0xDB).body.clear(); p.find(0xC4).body.clear(); },
         -6, "JFIF file is missing DHT/DQT sequence!"},
        // Kinds of JPEG the board does not decode.
        {"progressive SOF2", [](Parts &p) { p.find(0xC0).code = 0xC2; },
         -12, "progressive JPEG is not supported"},
        {"progressive, after an Exif segment",
         [](Parts &p) {
             p.insertBefore(0xC0, segment(0xE1, {'E', 'x', 'i', 'f', 0, 0}));
             p.find(0xC0).code = 0xC2;
         },
         -12, "progressive JPEG is not supported"},
        {"arithmetic SOF9", [](Parts &p) { p.find(0xC0).code = 0xC9; },
         -13, "arithmetic-coded JPEG is not supported"},
        {"arithmetic progressive SOF10", [](Parts &p) { p.find(0xC0).code = 0xCA; },
         -13, "arithmetic-coded JPEG is not supported"},
        {"DAC before the frame", [](Parts &p) { p.insertBefore(0xC0, segment(0xCC, {0x00, 0x10})); },
         -13, "arithmetic-coded JPEG is not supported"},
        {"12-bit SOF1", [](Parts &p) { p.find(0xC0).body[0] = 12; p.find(0xC0).code = 0xC1; },
         -14, "12-bit JPEG is not supported"},
        {"16-bit table 0",
         [](Parts &p) {
             // A table's first byte has the precision in its high half and the number in its low
             // half. 0x10 is table 0 with 16-bit entries, so the body is 1 + 64 * 2 = 129 bytes.
             Bytes t(129, 1);
             t[0] = 0x10;
             p.find(0xDB).body = t;
         },
         -15, "16-bit quantisation tables are not supported"},
        {"16-bit table 1 after an 8-bit table 0",
         [](Parts &p) {
             Bytes &t = p.find(0xDB).body;
             // Byte 65 is the number byte of table 1. Table 0 stays valid, so the precision has to
             // be checked for each table and not just for the first one.
             t[65] = 0x11;
             t.resize(65 + 129, 1);
         },
         -15, "16-bit quantisation tables are not supported"},
        {"lossless SOF3", [](Parts &p) { p.find(0xC0).code = 0xC3; },
         -16, "lossless JPEG is not supported"},
        {"differential SOF5", [](Parts &p) { p.find(0xC0).code = 0xC5; },
         -17, "hierarchical JPEG is not supported"},
        {"DHP", [](Parts &p) { p.insertBefore(0xC0, segment(0xDE, p.find(0xC0).body)); },
         -17, "hierarchical JPEG is not supported"},
        {"8-bit SOF1", [](Parts &p) { p.find(0xC0).code = 0xC1; },
         -18, "extended sequential JPEG is not supported"},
        {"4097 x 4097", [](Parts &p) { setFrameSize(p, 4097, 4097); },
         -19, "JPEG picture larger than 4096 x 4096 is not supported"},
        {"65535 x 1", [](Parts &p) { setFrameSize(p, 65535, 1); },
         -19, "JPEG picture larger than 4096 x 4096 is not supported"},
        {"1 x 4097", [](Parts &p) { setFrameSize(p, 1, 4097); },
         -19, "JPEG picture larger than 4096 x 4096 is not supported"},
        // Bounds.
        {"no scan: the file ends after the DHT",
         [](Parts &p) { p.remove(0xDA); p.scan.clear(); },
         -7, "JFIF file ends inside a marker segment!"},
        {"a length past the end of the file",
         [](Parts &p) {
             p.remove(0xDA);
             p.scan.clear();
             // The body brings its own marker and a length of 0x7FFF = 32767, while just the 416
             // table bytes follow. SOS and scan are removed first, so nothing else stands behind
             // the DHT.
             Bytes cut = {0xFF, 0xC4, 0x7F, 0xFF};
             cut.insert(cut.end(), p.find(0xC4).body.begin(), p.find(0xC4).body.end());
             p.segments[p.indexOf(0xC4)] = segment(0, cut);
         },
         -7, "JFIF file ends inside a marker segment!"},
        {"DRI of one byte", [](Parts &p) { p.insertBefore(0xDA, segment(0xDD, {0x01})); },
         -8, "Invalid marker segment length in file!"},
        {"SOF0 cut after its second component",
         [](Parts &p) { p.find(0xC0).body.resize(12); },
         -8, "Invalid marker segment length in file!"},
        {"SOS without its spectral bytes", [](Parts &p) { p.find(0xDA).body.resize(7); },
         -8, "Invalid marker segment length in file!"},
        {"DQT of 2 + 64", [](Parts &p) { p.find(0xDB).body.resize(64); },
         -9, "DQT segment does not hold whole tables!"},
        {"DQT of 2 + 65 + 64", [](Parts &p) { p.find(0xDB).body.resize(129); },
         -9, "DQT segment does not hold whole tables!"},
        {"DHT counts beyond the segment", [](Parts &p) { p.find(0xC4).body[16] = 2; },
         -10, "DHT code counts do not match the segment length!"},
        {"DHT with a stray byte after its tables", [](Parts &p) { p.find(0xC4).body.push_back(0); },
         -10, "DHT code counts do not match the segment length!"},
        {"Huffman data of 1025 bytes",
         [dht](Parts &p) { p.find(0xC4).body = huffmanOfSize(dht, 1025); },
         -11, "Too much Huffman table data in file!"},
        {"Huffman data over 1024 bytes in three segments",
         [dht](Parts &p) {
             // With these two copies the file has 3 * 416 = 1248 bytes of Huffman data. Two
             // segments, 832 bytes, would still fit, so the limit has to be applied to the sum
             // over all segments.
             p.insertBefore(0xC4, segment(0xC4, dht));
             p.insertBefore(0xC4, segment(0xC4, dht));
         },
         -11, "Too much Huffman table data in file!"},
    };
    jfiftest::TempDir dir;
    const std::string path = dir / "bad.jpg";
    for (const Rejection &c : cases) {
        SCOPED_TRACE(c.name);
        Parts p = saved;
        c.change(p);
        Bytes file = p.bytes();
        EXPECT_EQ(parse(file).result, c.result);

        ASSERT_TRUE(jfiftest::writeFile(path, file));
        // Starts as a non-null value that is never followed, so the null check below proves that
        // the loader returned null.
        XZelCImage *image = reinterpret_cast<XZelCImage *>(1);
        std::string out = jfiftest::captured(1, [&] {
            image = jpeg_read_jfif(nullptr, path.c_str(), nullptr, 1);
        });
        EXPECT_EQ(image, nullptr);
        // The loader adds the prefix and a full stop, so messages that end in an exclamation mark
        // are printed with "!." at the end.
        EXPECT_EQ(out, std::string("JPEG Widget Warning: ") + c.message + ".\n");
        EXPECT_STREQ(jpeg_jfif_message(c.result), c.message);
    }

    // A length below 2 and a first byte that is not 0xFF.
    Bytes zeroLength = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x01, 0xFF, 0xD9};
    EXPECT_EQ(parse(zeroLength).result, JFIF_BAD_SEGMENT_LENGTH);
    EXPECT_EQ(parse({0x00, 0xD8}).result, JFIF_INVALID_MARKER);
    EXPECT_EQ(parse({}).result, JFIF_TRUNCATED);

    // Huffman data of exactly 1024 bytes still fits.
    Parts full = saved;
    full.find(0xC4).body = huffmanOfSize(dht, 1024);
    Parsed r = parse(full.bytes());
    ASSERT_GT(r.result, 0);
    // 0x0402 is 1026: two length bytes and the full 1024 bytes of tables, now in a single segment.
    EXPECT_EQ(Bytes(r.rebuilt.begin() + 140, r.rebuilt.begin() + 144),
              (Bytes{0xFF, 0xC4, 0x04, 0x02}));
}

TEST(JfifParse, EveryCutOfTheHeaderEndsInsideASegment)
{
    Bytes file = savedFile();
    // Covers each length from 0 to 606, including cuts that fall exactly between two segments: a
    // header that stops before the end of SOS counts as truncated. At 607 the header is complete
    // and parses.
    for (size_t n = 0; n < 607; n++) {
        SCOPED_TRACE(n);
        EXPECT_EQ(parse(Bytes(file.begin(), file.begin() + long(n))).result, JFIF_TRUNCATED);
    }
}

TEST(JfifLoad, FormatErrorsAreShownOnlyWithDiagnostics)
{
    jfiftest::TempDir dir;
    Parts noFrame = jfiftest::split(savedFile());
    noFrame.remove(0xC0);
    ASSERT_TRUE(jfiftest::writeFile(dir / "noframe.jpg", noFrame.bytes()));
    ASSERT_TRUE(jfiftest::writeFile(dir / "bad.jpg", {0xFF, 0xD8, 0xFF, 0xD9}));
    // The save accepts a width of 0 and writes it into the frame; it is the loader that turns such
    // a picture down.
    Parts zeroWidth = jfiftest::split(savedFile(0, 480));
    ASSERT_TRUE(jfiftest::writeFile(dir / "zero.jpg", zeroWidth.bytes()));

    for (auto [file, message] : {std::pair{"noframe.jpg", "File is not a valid JFIF file"},
                                 std::pair{"zero.jpg", "File is not a valid JFIF file"},
                                 std::pair{"bad.jpg", "Invalid marker sequence in file!"}}) {
        SCOPED_TRACE(file);
        std::string path = dir / file;
        std::string shown = jfiftest::captured(1, [&] {
            EXPECT_EQ(jpeg_read_jfif(nullptr, path.c_str(), nullptr, 1), nullptr);
        });
        EXPECT_EQ(shown, std::string("JPEG Widget Warning: ") + message + ".\n");
        // The last argument switches the message off, but the load fails with null just the same.
        std::string silent = jfiftest::captured(1, [&] {
            EXPECT_EQ(jpeg_read_jfif(nullptr, path.c_str(), nullptr, 0), nullptr);
        });
        EXPECT_EQ(silent, "");
    }
}

TEST(JfifLoad, ASavedFileLoadsIntoAnImageOfItsOwn)
{
    jfiftest::TempDir dir;
    ASSERT_EQ(save(dir / "f.jpg", zeltest::tableBlock(100), 320, 240), 0);
    XZelCImage *image = jpeg_read_jfif(nullptr, (dir / "f.jpg").c_str(), nullptr, 0);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 320);
    EXPECT_EQ(image->height, 240);
    // No segment is attached: the data belongs to this image, and XZelDestroyCImage releases both.
    EXPECT_EQ(image->info, nullptr);
    EXPECT_EQ(Bytes(image->data, image->data + image->size),
              zeltest::rebuiltBuffer(zeltest::tableBlock(100), kScan));
    XZelDestroyCImage(image);
}

// The loader with a segment: the picture in it changes only when a file
// parsed, and a file that cannot fit is refused.
TEST(JfifLoad, ASegmentKeepsItsPictureUntilAFileHasParsed)
{
    XShmSegmentInfo *info = XZelGetShmInfo();
    ASSERT_NE(info, nullptr);
    XZelCImage *image = XZelShmCreateCImage(nullptr, info->shmaddr, info, 5, 100, 50);
    ASSERT_NE(image, nullptr);
    // Fills the whole segment with a known pattern, so that a stray write shows at any position
    // and not just within the image's 5 bytes.
    memset(info->shmaddr, 0xA5, XZEL_SHM_SEGMENT_SIZE);

    jfiftest::TempDir dir;
    auto unchanged = [&] {
        EXPECT_EQ(image->width, 100);
        EXPECT_EQ(image->height, 50);
        EXPECT_EQ(image->size, 5);
        EXPECT_EQ(Bytes(info->shmaddr, info->shmaddr + XZEL_SHM_SEGMENT_SIZE),
                  Bytes(XZEL_SHM_SEGMENT_SIZE, 0xA5));
    };

    // A file that fails to parse, and one that fails after the frame.
    Bytes file = savedFile(320, 240);
    Parts noTables = jfiftest::split(file);
    noTables.remove(0xC4);
    // The cut at 300 bytes falls inside the DHT, which spans bytes 173 to 592. In both files the
    // 320 x 240 frame is intact, so its size must not reach the image before the rest has parsed.
    for (const Bytes &bad : {Bytes(file.begin(), file.begin() + 300), noTables.bytes()}) {
        ASSERT_TRUE(jfiftest::writeFile(dir / "bad.jpg", bad));
        EXPECT_EQ(jpeg_read_jfif(nullptr, (dir / "bad.jpg").c_str(), image, 0), nullptr);
        unchanged();
    }

    // One byte more than the segment holds: refused before it is read.
    Bytes big = savedFile(320, 240, 100, Bytes(XZEL_SHM_SEGMENT_SIZE - 607 + 1, 0x11));
    ASSERT_TRUE(jfiftest::writeFile(dir / "big.jpg", big));
    std::string shown = jfiftest::captured(1, [&] {
        EXPECT_EQ(jpeg_read_jfif(nullptr, (dir / "big.jpg").c_str(), image, 1), nullptr);
    });
    EXPECT_EQ(shown, "JPEG Widget Warning: JFIF file is larger than the shared-memory segment.\n");
    unchanged();

    // Exactly the segment's size loads, into the same record.
    Bytes fits = savedFile(320, 240, 100, Bytes(XZEL_SHM_SEGMENT_SIZE - 607, 0x11));
    ASSERT_TRUE(jfiftest::writeFile(dir / "fits.jpg", fits));
    // The loader returns the image it was given, not a new one, with size and data replaced.
    EXPECT_EQ(jpeg_read_jfif(nullptr, (dir / "fits.jpg").c_str(), image, 0), image);
    EXPECT_EQ(image->width, 320);
    EXPECT_EQ(image->height, 240);
    EXPECT_EQ(image->size, XZEL_SHM_SEGMENT_SIZE - 47);
    Bytes expected = zeltest::rebuiltBuffer(zeltest::tableBlock(100),
                                            Bytes(XZEL_SHM_SEGMENT_SIZE - 607, 0x11));
    EXPECT_EQ(Bytes(info->shmaddr, info->shmaddr + image->size), expected);

    // An image further into the segment has less room behind it.
    XZelCImage *inner = XZelShmCreateCImage(nullptr, info->shmaddr + 4096, info, 0, 1, 1);
    EXPECT_EQ(jpeg_read_jfif(nullptr, (dir / "fits.jpg").c_str(), inner, 0), nullptr);
    // free() releases the records alone, since their data lies in the segment and not in memory of
    // their own. The segment goes last because both records point into it.
    free(inner);
    free(image);
    XZelFreeShmInfo(info);
}

TEST(JfifLoad, TheWidgetsFlagsChooseSegmentAndDiagnostics)
{
    jfiftest::TempDir dir;
    ASSERT_TRUE(jfiftest::writeFile(dir / "f.jpg", savedFile(32, 16)));
    ASSERT_TRUE(jfiftest::writeFile(dir / "bad.jpg", {0xFF, 0xD8, 0xFF, 0xC2, 0x00, 0x02}));

    // A widget record as far as the loader reads it.
    Screen screen{};
    // Zeroed, so shared memory and diagnostics both start switched off; the test turns them on one
    // after the other.
    JPEGRec rec{};
    rec.core.screen = &screen;
    Widget w = reinterpret_cast<Widget>(&rec);
    // Ordinary memory is enough here, as the loader just writes through shmaddr. It has the full
    // segment size because that is the limit the loader assumes.
    Bytes segment(XZEL_SHM_SEGMENT_SIZE, 0);
    XShmSegmentInfo info{};
    info.shmaddr = reinterpret_cast<char *>(segment.data());
    XZelCImage held{0, 0, 0, info.shmaddr, &info};
    rec.jpeg.jpegData = &held;

    XZelCImage *own = jpeg_load_jfif(w, const_cast<char *>((dir / "f.jpg").c_str()));
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, &held);
    // With shared memory off, the widget's current image must stay untouched.
    EXPECT_EQ(held.size, 0);
    XZelDestroyCImage(own);

    rec.jpeg.useSharedMemory = True;
    EXPECT_EQ(jpeg_load_jfif(w, const_cast<char *>((dir / "f.jpg").c_str())), &held);
    EXPECT_EQ(held.width, 32);
    // 607 header bytes and the 8 of kScan make 615, so the rebuilt size is 568.
    EXPECT_EQ(held.size, int(jfiftest::readFile(dir / "f.jpg").size()) - 47);

    char alert[] = "Something went wrong";
    std::string bad = dir / "bad.jpg";
    // ShowAlert and the loader follow the same flag: without diagnostics neither of them prints.
    EXPECT_EQ(jfiftest::captured(1, [&] {
                  ShowAlert(w, alert);
                  jpeg_load_jfif(w, bad.data());
              }),
              "");
    rec.jpeg.diagnostics = True;
    EXPECT_EQ(jfiftest::captured(1, [&] {
                  ShowAlert(w, alert);
                  jpeg_load_jfif(w, bad.data());
              }),
              "JPEG Widget Warning: Something went wrong.\n"
              "JPEG Widget Warning: progressive JPEG is not supported.\n");
}

// ---- system failures -------------------------------------------------

// Runs a save in a child whose files may not grow past limit bytes (the
// disk is full for it); returns its result and what it printed on
// standard error.
std::pair<int, std::string> saveWithFileLimit(const std::string &path, rlim_t limit, int scanBytes)
{
    jfiftest::TempDir errDir;
    std::string errPath = errDir / "stderr";
    pid_t pid = fork();
    if (pid == 0) {
        // Opened before the limit is set, but the limit holds for this file too. It works because
        // each expected message is shorter than the smaller limit of 100 bytes.
        int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        // Going past the limit normally kills the process with SIGXFSZ. When the signal is
        // ignored, the write fails with EFBIG instead, and the save can take its error path.
        signal(SIGXFSZ, SIG_IGN);
        rlimit rl{limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        // An exit status has 8 bits and no sign, so the result is shifted: -1 travels as 9 and 0
        // as 10. _exit runs no destructors, errDir's among them, and does not flush output buffers
        // inherited from the parent a second time.
        _exit(save(path, zeltest::tableBlock(100), 640, 480, Bytes(size_t(scanBytes), 0x42)) + 10);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Bytes err = jfiftest::readFile(errPath);
    // The child has ended by now, so its output is complete. -99 marks a child that did not exit
    // normally, which no save result can be confused with.
    return {WIFEXITED(status) ? WEXITSTATUS(status) - 10 : -99, std::string(err.begin(), err.end())};
}

TEST(JfifSave, AFailedSaveLeavesTheOldFileAndNoOther)
{
    jfiftest::TempDir dir;
    std::string path = dir / "picture.jpg";
    const Bytes old = savedFile(32, 32);
    struct Case {
        rlim_t limit;
        int scanBytes;
        const char *message;
    } cases[] = {
        {100, 10, "JFIF header write failed!: File too large\n"},
        {1000, 5000, "JFIF scan data write failed!: File too large\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // Written by the parent, which has no limit, and anew for each case.
        ASSERT_TRUE(jfiftest::writeFile(path, old));
        auto [result, err] = saveWithFileLimit(path, c.limit, c.scanBytes);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(jfiftest::readFile(path), old);
        // A partial output left beside the old file would appear here as a second entry.
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"picture.jpg"});
    }

    // The target is a directory: it is not replaced, nor is anything made.
    ASSERT_EQ(mkdir((dir / "taken").c_str(), 0755), 0);
    ASSERT_TRUE(jfiftest::writeFile(dir / "taken/inside", old));
    std::string err = jfiftest::captured(2, [&] {
        EXPECT_EQ(save(dir / "taken", zeltest::tableBlock(100), 8, 8), -1);
    });
    EXPECT_EQ(err, std::string("Couldn't open jfif file for output: ") + strerror(EISDIR) + "\n");
    // The two entries are picture.jpg and taken.
    EXPECT_EQ(dir.entries().size(), 2u);
    EXPECT_EQ(jfiftest::readFile(dir / "taken/inside"), old);
    unlink((dir / "taken/inside").c_str());
}

TEST(JfifFiles, SystemFailuresPrintOneLineWithTheSystemsText)
{
    jfiftest::TempDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    // A link that points to itself, so that resolving it fails with ELOOP.
    ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
    struct Case {
        std::function<void()> run;
        std::string line;
    } cases[] = {
        {[&] { EXPECT_EQ(save(dir / "missing/f.jpg", zeltest::tableBlock(100), 8, 8), -1); },
         "Couldn't open jfif file for output: No such file or directory\n"},
        {[&] { EXPECT_EQ(save(dir / "loop", zeltest::tableBlock(100), 8, 8), -1); },
         "Couldn't open jfif file for output: Too many levels of symbolic links\n"},
        {[&] { EXPECT_EQ(jpeg_read_jfif(nullptr, (dir / "missing.jpg").c_str(), nullptr, 1), nullptr); },
         "Couldn't open JFIF file for input: No such file or directory\n"},
        {[&] { EXPECT_EQ(jpeg_read_jfif(nullptr, (dir / "sub").c_str(), nullptr, 1), nullptr); },
         "JFIF file data read failed!: Is a directory\n"},
        {[] { SystemError(ENOSPC, const_cast<char *>("Disk trouble")); },
         "Disk trouble: No space left on device\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::string out;
        // Captures standard output inside standard error, to show that system failures go to
        // standard error alone, even in the loads that ask for diagnostics. Opening a directory
        // for reading succeeds on POSIX systems, which is why "sub" fails at the read and not at
        // the open.
        std::string err = jfiftest::captured(2, [&] { out = jfiftest::captured(1, c.run); });
        EXPECT_EQ(err, c.line);
        EXPECT_EQ(out, "");
    }
}

}  // namespace

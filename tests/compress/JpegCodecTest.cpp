// The board's codec on its own: scan data, rebuilt buffers, tables, and
// data that must not decode.
#include <gtest/gtest.h>

#include "JpegTestSupport.h"
#include "QuantisersAt.h"
#include "jpeg/JpegCodec.h"
#include "jpeg/ProducedSizes.h"

namespace {

using namespace zelboard::jpeg;

using zeltest::quantisersAt;

Picture pattern(int w, int h) { return Picture{w, h, zeltest::testPattern(w, h)}; }

TEST(JpegTables, BlockEntriesAreHalvedAndNeverZero)
{
    struct Case {
        uint8_t entry;
        uint16_t quantiser;
    } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {25, 12}, {32, 16}, {255, 127}};
    for (auto c : cases)
        EXPECT_EQ(quantiserFromBlockEntry(c.entry), c.quantiser) << int(c.entry);

    // Before any put: factor 50, the standard's tables halved.
    EXPECT_EQ(defaultQuantisers().luma[0], 8);
    EXPECT_EQ(defaultQuantisers().luma[1], 5);
    EXPECT_EQ(defaultQuantisers().chroma[63], 49);
    EXPECT_EQ(defaultQuantisers(), quantisersAt(50));
    // Factor 100 gives the standard's tables themselves; factor 0 all ones.
    EXPECT_EQ(quantisersAt(100).luma[0], 16);
    EXPECT_EQ(quantisersAt(0).chroma[10], 1);
}

TEST(JpegTables, ATableByteAboveOneIsRefused)
{
    std::vector<uint8_t> block = zeltest::tableBlock(50);
    block[69] = 0x10;  // 16-bit table 0
    Quantisers q;
    EXPECT_FALSE(quantisersFromTables(std::span<const uint8_t>(block).subspan(4, 130), q));
    EXPECT_FALSE(quantisersFromTables(std::span<const uint8_t>(block).subspan(4, 100), q));
}

TEST(JpegCodec, ScanDataIsWhatFollowsSOSThroughEOI)
{
    Picture in = pattern(64, 48);
    std::vector<uint8_t> scan = encodeScan(in, defaultQuantisers());
    ASSERT_GT(scan.size(), 2u);
    EXPECT_EQ(scan[scan.size() - 2], 0xFF);
    EXPECT_EQ(scan[scan.size() - 1], 0xD9);
    // No marker segment before the entropy-coded data.
    EXPECT_FALSE(scan[0] == 0xFF && scan[1] != 0x00);

    // Behind the independent 607-byte header carrying the same tables, the
    // system's libjpeg decodes it to the size coded.
    std::vector<uint8_t> file = zeltest::jfifHeader(64, 48, zeltest::tableBlock(50));
    file.insert(file.end(), scan.begin(), scan.end());
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    ASSERT_TRUE(zeltest::decodeFile(file, &w, &h, px));
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    EXPECT_GT(zeltest::psnr(px, in.pixels), 28.0);
}

// The top byte of a pixel (a read leaves the server's pad or alpha there)
// changes nothing; noise codes to more than the room first given to the
// stream, which then grows.
TEST(JpegCodec, TheTopByteIsNotLookedAtAndLargeScansGrowTheirStream)
{
    for (auto [w, h] : {std::pair{64, 48}, std::pair{17, 9}}) {
        Picture clean{w, h, {}};
        uint32_t state = 12345;
        for (int i = 0; i < w * h; i++) {
            state = state * 1664525u + 1013904223u;
            clean.pixels.push_back(state >> 8);
        }
        Picture padded = clean;
        for (uint32_t &p : padded.pixels)
            p |= (p * 2654435761u) & 0xff000000u;
        std::vector<uint8_t> scan = encodeScan(clean, defaultQuantisers());
        EXPECT_GT(scan.size(), size_t(w) * size_t(h) / 4) << w;
        EXPECT_EQ(encodeScan(padded, defaultQuantisers()), scan) << w;
        // The grown stream is whole: it decodes to its end without a word
        // from libjpeg.
        Picture out;
        std::string why;
        Damage damage;
        ASSERT_TRUE(decodeCompressed(scan, w, h, defaultQuantisers(), out, &why, &damage)) << why;
        EXPECT_FALSE(damage.any) << w << ": " << damage.message;
    }
}

TEST(JpegCodec, DecodesItsScanAndTheRebuiltBufferAlike)
{
    for (unsigned factor : {25u, 50u, 100u, 1000u}) {
        Quantisers q = quantisersAt(factor);
        Picture in = pattern(50, 30);  // not a multiple of the MCU size
        std::vector<uint8_t> scan = encodeScan(in, q);

        Picture fromScan, fromRebuilt;
        std::string why;
        ASSERT_TRUE(decodeCompressed(scan, 50, 30, q, fromScan, &why)) << why;
        EXPECT_EQ(fromScan.width, 50);
        EXPECT_EQ(fromScan.height, 30);
        if (factor <= 50) {
            EXPECT_GT(zeltest::psnr(fromScan.pixels, in.pixels), 30.0) << factor;
        }

        // The rebuilt buffer brings its own tables: decoded with other GC
        // tables it still gives the same picture.
        std::vector<uint8_t> rebuilt = zeltest::rebuiltBuffer(zeltest::tableBlock(factor), scan);
        ASSERT_TRUE(decodeCompressed(rebuilt, 50, 30, quantisersAt(400), fromRebuilt, &why))
            << why;
        EXPECT_EQ(fromRebuilt.pixels, fromScan.pixels) << factor;
    }
}

TEST(JpegCodec, SplitsRebuiltBuffers)
{
    std::vector<uint8_t> scan = encodeScan(pattern(16, 8), defaultQuantisers());
    std::vector<uint8_t> rebuilt = zeltest::rebuiltBuffer(zeltest::tableBlock(100), scan, 7);
    CompressedParts parts;
    std::string why;
    ASSERT_TRUE(splitCompressed(rebuilt, defaultQuantisers(), parts, &why));
    EXPECT_TRUE(parts.rebuilt);
    EXPECT_EQ(parts.restartInterval, 7);
    EXPECT_EQ(parts.quantisers, quantisersAt(100));
    EXPECT_EQ(parts.dht.size(), 418u - 2u);
    EXPECT_TRUE(std::equal(parts.scan.begin(), parts.scan.end(), scan.begin(), scan.end()));

    ASSERT_TRUE(splitCompressed(scan, defaultQuantisers(), parts, &why));
    EXPECT_FALSE(parts.rebuilt);
    EXPECT_EQ(parts.scan.size(), scan.size());
}

// Damaged scan data decodes (JpegEngineTest has those cases); what is
// refused is data that is not in either form, or whose tables are broken.
TEST(JpegCodec, DataThatDoesNotDecodeIsRefused)
{
    Picture in = pattern(64, 48);
    std::vector<uint8_t> scan = encodeScan(in, defaultQuantisers());
    std::vector<uint8_t> rebuilt = zeltest::rebuiltBuffer(zeltest::tableBlock(50), scan);

    // A whole file, and one without its SOI: markers where the scan would be.
    std::vector<uint8_t> file = zeltest::jfifHeader(64, 48, zeltest::tableBlock(50));
    file.insert(file.end(), scan.begin(), scan.end());
    std::vector<uint8_t> withoutSoi(file.begin() + 2, file.end());
    std::vector<uint8_t> tablesThenSos = rebuilt;
    tablesThenSos.insert(tablesThenSos.end() - long(scan.size()), file.begin() + 593,
                         file.begin() + 607);
    std::vector<uint8_t> badDqtLength = rebuilt;
    badDqtLength[3] = 0x80;  // not 2 + 65 n
    std::vector<uint8_t> sixteenBitTable = rebuilt;
    sixteenBitTable[4] = 0x10;
    std::vector<uint8_t> cutInHeader(rebuilt.begin(), rebuilt.begin() + 100);
    std::vector<uint8_t> badHuffman = rebuilt;
    badHuffman[140 + 4 + 16] = 0xFF;  // code count of the DC table's last length

    struct Case {
        const char *name;
        const std::vector<uint8_t> &data;
    } cases[] = {
        {"a whole file", file},            {"a file without SOI", withoutSoi},
        {"SOS after the tables", tablesThenSos},
        {"DQT length", badDqtLength},      {"16-bit table", sixteenBitTable},
        {"cut in a header", cutInHeader},  {"bad Huffman counts", badHuffman},
        {"empty", {}},
    };
    for (const Case &c : cases) {
        Picture out{1, 1, {0x123456}};
        std::string why;
        EXPECT_FALSE(decodeCompressed(c.data, 64, 48, defaultQuantisers(), out, &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
        EXPECT_EQ(out.pixels, std::vector<uint32_t>{0x123456}) << c.name;
    }

    Picture out;
    std::string why;
    EXPECT_FALSE(decodeCompressed(scan, 0, 48, defaultQuantisers(), out, &why));
    EXPECT_FALSE(decodeCompressed(scan, 70000, 48, defaultQuantisers(), out, &why));
}

// A remembered scan is found again, and a scan of the same length that
// differs in one byte, in the words or in the bytes after the last whole
// word, is not taken for it.
TEST(ProducedSizes, ScansDifferingInOneByteAreToldApart)
{
    for (size_t length : {size_t(5), size_t(40), size_t(1003)}) {
        std::vector<uint8_t> scan(length);
        for (size_t i = 0; i < length; i++)
            scan[i] = uint8_t(i * 7 + 3);
        ProducedSizes sizes;
        sizes.remember(scan, 64, 48);
        EXPECT_EQ(sizes.find(scan), std::make_pair(64, 48)) << length;
        for (size_t at : {size_t(0), length / 2, length - 1}) {
            std::vector<uint8_t> other = scan;
            other[at] ^= 0x10;
            EXPECT_FALSE(sizes.find(other)) << length << " bytes, changed at " << at;
        }
        std::vector<uint8_t> longer = scan;
        longer.push_back(0);
        EXPECT_FALSE(sizes.find(longer)) << length;
    }
}

}  // namespace

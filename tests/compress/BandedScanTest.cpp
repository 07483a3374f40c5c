// The scan coded in bands on several threads and stitched: byte for byte
// the scan of the whole picture coded at once.
#include <gtest/gtest.h>

#include "JpegTestSupport.h"
#include "QuantisersAt.h"
#include "jpeg/BandedScan.h"
#include "jpeg/JpegCodec.h"
#include "jpeg/ScanWalker.h"
#include "model/RowBands.h"

namespace {

using namespace zelboard::jpeg;

using zeltest::quantisersAt;

enum class Content { Noise, Flat, Gradient, Stripes };

// Noise codes long AC runs and large DC steps; a flat picture all-zero
// differences inside a band but not at its start; stripes of 8 lines a
// large DC step at every band's edge.
std::vector<uint32_t> picture(int w, int h, Content content)
{
    if (content == Content::Gradient)
        return zeltest::testPattern(w, h);
    std::vector<uint32_t> px(size_t(w) * size_t(h));
    uint32_t state = uint32_t(w * 7919 + h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint32_t &p = px[size_t(y) * size_t(w) + size_t(x)];
            switch (content) {
            case Content::Noise:
                state = state * 1664525u + 1013904223u;
                p = state >> 8;
                break;
            case Content::Flat:
            case Content::Gradient:
                p = 0x3080c0;
                break;
            case Content::Stripes:
                p = (y / 8) % 2 ? 0xf0f0f0 : 0x102030;
                break;
            }
        }
    return px;
}

TEST(BandedScan, EqualsTheWholeScanForEverySizeContentQualityAndBandCount)
{
    struct Size {
        int w, h;
        const char *what;
    } sizes[] = {
        {50, 30, "neither side a multiple of the MCU"},
        {640, 8, "one MCU row"},
        {64, 16, "exactly two MCU rows"},
        {8, 300, "tall and thin: one MCU a row, half of it padding"},
        {1000, 20, "wide, a short last band"},
        {333, 131, "odd sizes, more rows than bands"},
    };
    const Content contents[] = {Content::Noise, Content::Flat, Content::Gradient,
                                Content::Stripes};
    // Bands shared out over three helpers, and coded by the caller alone.
    zelboard::RowBands helped(3), alone(0);
    for (zelboard::RowBands *pool : {&helped, &alone})
        for (const Size &size : sizes)
            for (Content content : contents) {
                std::vector<uint32_t> px = picture(size.w, size.h, content);
                // Factor 0: every quantiser 1, the longest codes; 1000:
                // coarse, mostly end-of-block codes.
                for (unsigned factor : {0u, 50u, 1000u}) {
                    Quantisers q = quantisersAt(factor);
                    std::vector<uint8_t> whole =
                        encodeScan(px.data(), size.w, size.h, size.w, q);
                    ASSERT_GT(whole.size(), 2u);
                    for (int bands = 2; bands <= 16; bands++)
                        ASSERT_EQ(encodeScanInBands(px.data(), size.w, size.h, size.w, q,
                                                    bands, *pool),
                                  whole)
                            << size.what << ", content " << int(content) << ", factor " << factor
                            << ", " << bands << " bands, " << pool->helpers() << " helpers";
                }
            }
}

// Bands cut from a larger picture's rows, as the board codes the part of a
// drawable it read, on the board's own helpers.
TEST(BandedScan, TheBoardsEncodeOfARegionInARowEqualsTheWholeScan)
{
    const int stride = 700, w = 640, h = 480;
    std::vector<uint32_t> px = picture(stride, h, Content::Noise);
    std::vector<uint32_t> gradient = zeltest::testPattern(w, h);
    for (int y = 0; y < h / 2; y++)
        std::copy_n(gradient.data() + size_t(y) * size_t(w), w,
                    px.data() + size_t(y) * stride + 30);
    const uint32_t *region = px.data() + 30;
    EXPECT_EQ(encodeScanParallel(region, w, h, stride, defaultQuantisers()),
              encodeScan(region, w, h, stride, defaultQuantisers()));
}

TEST(ScanWalker, FindsTheEndOfTheDataAndTheFirstAndLastDcOfEachComponent)
{
    // One MCU row of two white MCUs: every block's DC is white's, and
    // the second MCU codes differences of 0.
    std::vector<uint32_t> px(32 * 8, 0xffffff);
    std::vector<uint8_t> scan = encodeScan(px.data(), 32, 8, 32, defaultQuantisers());
    ScanBits bits;
    ASSERT_TRUE(walkScan(scan, 2, standardScanTables(), bits));
    // Y: (255 - 128) * 64 / 8 over quantiser 8 = 127; Cb and Cr: 0.
    EXPECT_EQ(bits.firstDc, (std::array<int, 3>{127, 0, 0}));
    EXPECT_EQ(bits.lastDc, bits.firstDc);
    // Y's first DC leads: category 7, a 5-bit code and 7 bits.  Cb's
    // (category 0, a 2-bit code) follows both Y blocks, Cr's Cb's block.
    EXPECT_EQ(bits.firstDcStart[0], 0u);
    EXPECT_EQ(bits.firstDcEnd[0], 12u);
    EXPECT_LT(bits.firstDcEnd[0], bits.firstDcStart[1]);
    EXPECT_EQ(bits.firstDcEnd[1] - bits.firstDcStart[1], 2u);
    EXPECT_LT(bits.firstDcEnd[1], bits.firstDcStart[2]);
    EXPECT_EQ(bits.firstDcEnd[2] - bits.firstDcStart[2], 2u);
    EXPECT_LE(bits.length, (scan.size() - 2) * 8);
    EXPECT_GT(bits.length + 8, (scan.size() - 2) * 8);

    // Read as one MCU more or fewer than it holds, or with a marker inside,
    // it is refused.
    EXPECT_FALSE(walkScan(scan, 1, standardScanTables(), bits));
    EXPECT_FALSE(walkScan(scan, 3, standardScanTables(), bits));
    std::vector<uint8_t> marked = scan;
    marked.insert(marked.begin() + 1, {0xFF, 0xD0});
    EXPECT_FALSE(walkScan(marked, 2, standardScanTables(), bits));
}

}  // namespace

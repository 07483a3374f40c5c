#include "BandedScan.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "JpegCodec.h"
#include "ScanWalker.h"
#include "model/RowBands.h"

namespace zelboard::jpeg {

namespace {

// Lines of an MCU row (Y sampled 2 by 1: 16 x 8 pixels).
constexpr int kMcuLines = 8;
constexpr int kMcuWidth = 16;
// Pixels a band codes at the least when the board shares the coding out:
// enough that a band's own set-up and the stitch cost little beside it.
constexpr size_t kBandPixels = 32768;

// Scan data written bit by bit, an 0x00 stuffed after every 0xFF.
class StuffedWriter {
public:
    explicit StuffedWriter(size_t expect) : out_(expect + 64) {}

    // Appends the low `count` bits of `value`, 1 <= count <= 32.
    void put(uint32_t value, int count)
    {
        if (out_.size() - at_ < 16)
            out_.resize(2 * out_.size());
        acc_ = acc_ << count | (value & ((uint64_t(1) << count) - 1));
        bits_ += count;
        if (bits_ >= 32) {
            auto four = uint32_t(acc_ >> (bits_ - 32));
            // Four bytes at once unless one of them is 0xFF.
            uint32_t inverted = ~four;
            if (((inverted - 0x01010101u) & ~inverted & 0x80808080u) == 0) {
                out_[at_] = uint8_t(four >> 24);
                out_[at_ + 1] = uint8_t(four >> 16);
                out_[at_ + 2] = uint8_t(four >> 8);
                out_[at_ + 3] = uint8_t(four);
                at_ += 4;
                bits_ -= 32;
            }
        }
        while (bits_ >= 8) {
            bits_ -= 8;
            auto byte = uint8_t(acc_ >> bits_);
            out_[at_++] = byte;
            if (byte == 0xFF)
                out_[at_++] = 0x00;
        }
    }

    // Appends bits [from, end) of `bytes`.
    void copy(const uint8_t *bytes, uint64_t from, uint64_t end)
    {
        for (; end - from >= 32; from += 32)
            put(uint32_t(wordAt(bytes, from) >> 32), 32);
        if (end > from)
            put(uint32_t(wordAt(bytes, from) >> (64 - (end - from))), int(end - from));
    }

    // Appends a DC difference: its size category's code, then its bits.
    bool putDc(const HuffmanTable &table, int diff)
    {
        const int size = diff ? 32 - __builtin_clz(unsigned(std::abs(diff))) : 0;
        if (size > 11 || table.size[size] == 0)
            return false;
        put(table.code[size], table.size[size]);
        if (size)
            put(uint32_t(diff < 0 ? diff + (1 << size) - 1 : diff), size);
        return true;
    }

    // Pads the last byte with 1-bits and ends with EOI.
    std::vector<uint8_t> finish()
    {
        if (bits_ % 8)
            put(0x7F, 8 - bits_ % 8);
        out_.resize(at_);
        out_.push_back(0xFF);
        out_.push_back(0xD9);
        return std::move(out_);
    }

private:
    std::vector<uint8_t> out_;
    size_t at_ = 0;
    uint64_t acc_ = 0;
    int bits_ = 0;  // bits of acc_ not written yet, fewer than 8 between calls
};

// Writes the bands' scans as one.
std::vector<uint8_t> stitch(const std::vector<ScanBits> &parts, const ScanTables &tables)
{
    size_t expect = 0;
    for (const ScanBits &p : parts)
        expect += size_t(p.length / 8);
    StuffedWriter out(expect + expect / 64);
    for (size_t b = 0; b < parts.size(); b++) {
        const ScanBits &band = parts[b];
        uint64_t from = 0;
        if (b > 0) {
            for (int c = 0; c < kComponents; c++) {
                out.copy(band.bytes.data(), from, band.firstDcStart[size_t(c)]);
                int diff = band.firstDc[size_t(c)] - parts[b - 1].lastDc[size_t(c)];
                if (!out.putDc(tables.dc[c ? 1 : 0], diff))
                    return {};
                from = band.firstDcEnd[size_t(c)];
            }
        }
        out.copy(band.bytes.data(), from, band.length);
    }
    return out.finish();
}

// What to do when the pool's helpers serve another call.
enum class WhenBusy { BandsAlone, WholeAlone };

// Codes the picture in bands on `pool`; when the pool cannot share them
// out, the caller codes the bands alone or the whole picture at once.
std::vector<uint8_t> codeInBands(const uint32_t *pixels, int width, int height, int stride,
                                 const Quantisers &q, int bands, RowBands &pool,
                                 WhenBusy whenBusy)
{
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide || stride < width)
        return {};
    const int mcuRows = (height + kMcuLines - 1) / kMcuLines;
    bands = std::clamp(bands, 1, mcuRows);
    const size_t mcusPerRow = size_t((width + kMcuWidth - 1) / kMcuWidth);
    const ScanTables &tables = standardScanTables();
    std::vector<ScanBits> parts(static_cast<size_t>(bands));
    std::atomic<bool> failed{false}, noMemory{false};
    // Runs on helpers, which must not throw: memory that cannot be had is
    // told to the caller, which throws as the whole picture's coding would.
    auto code = [&](int first, int end) noexcept {
        for (int b = first; b < end; b++) {
            const int row = mcuRows * b / bands, endRow = mcuRows * (b + 1) / bands;
            const int top = row * kMcuLines;
            const int lines = std::min(height, endRow * kMcuLines) - top;
            try {
                std::vector<uint8_t> scan =
                    encodeScan(pixels + size_t(top) * size_t(stride), width, lines, stride, q);
                if (!walkScan(scan, mcusPerRow * size_t(endRow - row), tables, parts[size_t(b)]))
                    failed.store(true, std::memory_order_relaxed);
            } catch (const std::bad_alloc &) {
                noMemory.store(true, std::memory_order_relaxed);
            }
        }
    };
    if (!pool.runNow(bands, 1, code)) {
        if (whenBusy == WhenBusy::WholeAlone)
            return encodeScan(pixels, width, height, stride, q);
        code(0, bands);
    }
    if (noMemory.load())
        throw std::bad_alloc();
    if (failed.load())
        return {};
    return stitch(parts, tables);
}

}  // namespace

std::vector<uint8_t> encodeScanInBands(const uint32_t *pixels, int width, int height, int stride,
                                       const Quantisers &q, int bands, RowBands &pool)
{
    return codeInBands(pixels, width, height, stride, q, bands, pool, WhenBusy::BandsAlone);
}

std::vector<uint8_t> encodeScanParallel(const uint32_t *pixels, int width, int height,
                                        int stride, const Quantisers &q)
{
    RowBands &pool = RowBands::shared();
    const size_t pixelCount = size_t(std::max(0, width)) * size_t(std::max(0, height));
    const int bands = int(std::min<size_t>(size_t(pool.helpers() + 1), pixelCount / kBandPixels));
    if (bands >= 2) {
        std::vector<uint8_t> scan =
            codeInBands(pixels, width, height, stride, q, bands, pool, WhenBusy::WholeAlone);
        if (!scan.empty())
            return scan;
    }
    return encodeScan(pixels, width, height, stride, q);
}

}  // namespace zelboard::jpeg

// The Huffman codes of the board's scans, read and written: the tables of
// a DHT segment's body, and a walk over the coded blocks of a scan that
// finds where its data ends, where its first DC codes lie and what its
// DC values are, without decoding a coefficient beyond them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace zelboard::jpeg {

// One table, for reading its codes and writing them.
struct HuffmanTable {
    // Codes of up to kFastBits bits, looked up by the next kFastBits bits
    // of the data: length << 8 | symbol, 0 for a longer code.
    static constexpr int kFastBits = 9;
    std::array<uint16_t, 1 << kFastBits> fast{};
    // Longer codes the canonical way: by length, the largest code (-1
    // when none) and what to add to a code for its symbol's index.
    std::array<int32_t, 18> maxCode{};
    std::array<int32_t, 17> valueOffset{};
    std::array<uint8_t, 256> values{};
    // AC codes and their extra bits together of up to kStepBits bits,
    // looked up by the next kStepBits bits: kStepValid | coefficients
    // passed (the run and the one coded; 0 at the end of the block) << 5 |
    // bits used; 0 when longer.
    static constexpr int kStepBits = 11;
    static constexpr uint16_t kStepValid = 0x8000;
    std::array<uint16_t, 1 << kStepBits> acSteps{};
    // Writing: each symbol's code and its length (0 when not in the table).
    std::array<uint16_t, 256> code{};
    std::array<uint8_t, 256> size{};
};

// A scan's tables: DC and AC, luminance [0] and chrominance [1].
struct ScanTables {
    HuffmanTable dc[2], ac[2];
};

// Reads the tables of a DHT segment's body; false when it is malformed or
// leaves one of the four undefined.
bool readScanTables(std::span<const uint8_t> dht, ScanTables &out);

// The standard's tables, those the board codes with.
const ScanTables &standardScanTables();

// Components of a 4:2:2 MCU, in the scan's order: Y Y Cb Cr.
inline constexpr int kComponents = 3;

// What a walk over a scan finds.  Bit positions count from the first bit
// of the scan's data with its byte stuffing removed.
struct ScanBits {
    // The data without stuffing and EOI, then kReadAhead zero bytes.
    static constexpr size_t kReadAhead = 272;
    std::vector<uint8_t> bytes;
    uint64_t length = 0;  // bits of coded blocks, the 1-bit padding not counted
    // Each component's first DC code and its extra bits, [start, end).
    std::array<uint64_t, kComponents> firstDcStart{}, firstDcEnd{};
    // The DC values of each component's first and last block, as coded
    // from a predictor of 0 at the scan's start.
    std::array<int, kComponents> firstDc{}, lastDc{};
};

// Walks `mcus` MCUs of 4:2:2 scan data (bytes after SOS through EOI) coded
// with `tables`.  False when the data does not hold exactly that many
// MCUs followed by 1-bit padding and EOI.
bool walkScan(std::span<const uint8_t> scan, size_t mcus, const ScanTables &tables,
              ScanBits &out);

// The bits from bit `at` on, the first of them the top bit (at least 57
// valid); the bytes must be readable 8 bytes past at / 8.
inline uint64_t wordAt(const uint8_t *bytes, uint64_t at)
{
    uint64_t word;
    std::memcpy(&word, bytes + (at >> 3), sizeof word);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word << (at & 7);
}

}  // namespace zelboard::jpeg

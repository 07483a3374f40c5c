/*
 * Turns the body of a DHT segment into lookup tables and walks the Huffman-coded blocks of a 4:2:2
 * scan with them, keeping DC values and bit positions but no AC coefficient. A scan first goes
 * through unstuff, which strips the stuffing and appends zero bytes, then through the block loop
 * of walkScan, which reads 64-bit words at a running bit position. buildTable prepares three
 * lookups for that loop: a direct one for short codes, the canonical one for longer codes, and
 * acSteps, which passes an AC code and its extra bits at once. A return of false can leave the
 * output partly written.
 */
#include "ScanWalker.h"

#include <climits>

#include "JpegCodec.h"

namespace zelboard::jpeg {

namespace {

constexpr int kMaxCodeLength = 16;

// Builds a table from a DHT's 16 counts (codes of each length) and its
// symbols in order of their codes, giving them the canonical codes.
bool buildTable(const uint8_t *counts, std::span<const uint8_t> values, HuffmanTable &t)
{
    t = HuffmanTable{};
    if (values.size() > t.values.size())
        return false;
    std::copy(values.begin(), values.end(), t.values.begin());
    int32_t code = 0;
    int index = 0;
    for (int len = 1; len <= kMaxCodeLength; len++) {
        // A symbol's index is its code plus this offset. With one code of length 2 and more of
        // length 3, the code after the first is 1, shifts to 2, and the offset for length 3 is 1 -
        // 2 = -1.
        t.valueOffset[size_t(len)] = index - code;
        for (int i = 0; i < counts[len - 1]; i++, code++, index++) {
            uint8_t symbol = t.values[size_t(index)];
            t.code[symbol] = uint16_t(code);
            t.size[symbol] = uint8_t(len);
            if (len <= HuffmanTable::kFastBits) {
                int spare = HuffmanTable::kFastBits - len;
                for (int fill = 0; fill < 1 << spare; fill++)
                    t.fast[size_t(code << spare | fill)] = uint16_t(len << 8 | symbol);
            }
        }
        // -1 lies below any code read from the data, so decode passes over a length without codes.
        t.maxCode[size_t(len)] = counts[len - 1] ? code - 1 : -1;
        // More codes than the length can hold.
        if (code > 1 << len)
            return false;
        code <<= 1;
    }
    t.maxCode[kMaxCodeLength + 1] = INT32_MAX;
    // Steps over AC codes short enough with their extra bits.
    for (int symbol = 0; symbol < 256; symbol++) {
        const int len = t.size[size_t(symbol)], run = symbol >> 4, bits = symbol & 15;
        const int used = len + bits;
        if (len == 0 || used > HuffmanTable::kStepBits)
            continue;
        const int passed = bits ? run + 1 : run == 15 ? 16 : 0;
        const int spare = HuffmanTable::kStepBits - used;
        // The code stands left-aligned in kStepBits bits, and the fill covers the extra bits and
        // whatever follows them. A 4-bit code 1010 with 1 extra bit leaves 6 spare bits: first is
        // 1280 and 128 entries are filled.
        const int first = (t.code[size_t(symbol)] << bits) << spare;
        const auto step = uint16_t(HuffmanTable::kStepValid | passed << 5 | used);
        for (int fill = 0; fill < 1 << (spare + bits); fill++)
            t.acSteps[size_t(first + fill)] = step;
    }
    return true;
}

// The symbol whose code begins `word`, and the code's length.
inline bool decode(const HuffmanTable &t, uint64_t word, int &len, int &symbol)
{
    if (uint16_t e = t.fast[word >> (64 - HuffmanTable::kFastBits)]) {
        len = e >> 8;
        symbol = e & 0xFF;
        return true;
    }
    // Shorter lengths must be tried first: the leading bits of a longer canonical code are larger
    // than the largest code of that shorter length, so the first match is the right one.
    for (int l = HuffmanTable::kFastBits + 1; l <= kMaxCodeLength; l++) {
        auto c = int32_t(word >> (64 - l));
        if (c <= t.maxCode[size_t(l)]) {
            len = l;
            symbol = t.values[size_t(c + t.valueOffset[size_t(l)])];
            return true;
        }
    }
    return false;
}

// Copies the scan's data before EOI into `out` without its byte stuffing;
// false when it holds a marker or lacks the EOI.
bool unstuff(std::span<const uint8_t> scan, std::vector<uint8_t> &out)
{
    if (scan.size() < 2 || scan[scan.size() - 2] != 0xFF || scan[scan.size() - 1] != 0xD9)
        return false;
    const uint8_t *p = scan.data();
    const uint8_t *end = p + scan.size() - 2;
    out.resize(scan.size() + ScanBits::kReadAhead);
    uint8_t *to = out.data();
    while (p < end) {
        auto *ff = static_cast<const uint8_t *>(std::memchr(p, 0xFF, size_t(end - p)));
        if (!ff) {
            to = std::copy(p, end, to);
            break;
        }
        to = std::copy(p, ff + 1, to);
        // FF 00 is the one pair accepted here: a restart marker fails too, as does an FF directly
        // before the EOI.
        if (ff + 1 >= end || ff[1] != 0x00)
            return false;
        p = ff + 2;
    }
    size_t length = size_t(to - out.data());
    out.resize(length + ScanBits::kReadAhead);
    // A reused vector may still hold bytes of an earlier scan here, since resize clears just the
    // bytes it adds.
    std::fill(out.begin() + std::ptrdiff_t(length), out.end(), 0);
    return true;
}

}  // namespace

bool readScanTables(std::span<const uint8_t> dht, ScanTables &out)
{
    bool defined[2][2] = {};
    size_t at = 0;
    while (at < dht.size()) {
        if (at + 17 > dht.size())
            return false;
        int cls = dht[at] >> 4, id = dht[at] & 15;
        if (cls > 1 || id > 1)
            return false;
        const uint8_t *counts = &dht[at + 1];
        size_t total = 0;
        for (int i = 0; i < 16; i++)
            total += counts[i];
        if (at + 17 + total > dht.size())
            return false;
        HuffmanTable &t = cls == 0 ? out.dc[id] : out.ac[id];
        if (!buildTable(counts, dht.subspan(at + 17, total), t))
            return false;
        defined[cls][id] = true;
        at += 17 + total;
    }
    return defined[0][0] && defined[0][1] && defined[1][0] && defined[1][1];
}

const ScanTables &standardScanTables()
{
    static const ScanTables tables = [] {
        ScanTables t;
        readScanTables(standardHuffmanTables(), t);
        return t;
    }();
    return tables;
}

bool walkScan(std::span<const uint8_t> scan, size_t mcus, const ScanTables &tables,
              ScanBits &out)
{
    if (!unstuff(scan, out.bytes))
        return false;
    const uint8_t *bytes = out.bytes.data();
    const uint64_t total = uint64_t(out.bytes.size() - ScanBits::kReadAhead) * 8;
    uint64_t pos = 0;
    int predictor[kComponents] = {};
    for (size_t mcu = 0; mcu < mcus; mcu++) {
        for (int block = 0; block < 4; block++) {
            // Blocks 0 and 1 are both Y and share one predictor; blocks 2 and 3 become components
            // 1 and 2.
            const int comp = block < 2 ? 0 : block - 1;
            const HuffmanTable &dc = tables.dc[comp ? 1 : 0];
            const HuffmanTable &ac = tables.ac[comp ? 1 : 0];
            const uint64_t start = pos;
            uint64_t word = wordAt(bytes, pos);
            int len, size;
            if (!decode(dc, word, len, size) || size > 11)
                return false;
            int diff = 0;
            if (size) {
                auto v = int((word << len) >> (64 - size));
                // A leading 0 bit marks a negative difference: with size 3, bits 101 give 5 and
                // bits 010 give 2 - 7 = -5.
                diff = v < 1 << (size - 1) ? v - ((1 << size) - 1) : v;
            }
            pos += uint64_t(len + size);
            if (pos > total)
                return false;
            predictor[comp] += diff;
            if (mcu == 0 && block != 1) {
                out.firstDcStart[size_t(comp)] = start;
                out.firstDcEnd[size_t(comp)] = pos;
                out.firstDc[size_t(comp)] = predictor[comp];
            }
            // The AC codes: only their lengths and runs count here.  A
            // block runs at most 63 codes of at most 31 bits past `total`,
            // within the zeros read ahead, so it is checked once at its end.
            int k = 1;
            word = wordAt(bytes, pos);
            int used = 0;
            while (k < 64) {
                // wordAt promises 57 valid bits, so a lookup of 11 bits may start at bit 46 at the
                // latest.
                if (used > 64 - 7 - HuffmanTable::kStepBits) {
                    pos += uint64_t(used);
                    word = wordAt(bytes, pos);
                    used = 0;
                }
                if (uint16_t step = ac.acSteps[(word << used) >> (64 - HuffmanTable::kStepBits)]) {
                    used += step & 31;
                    const int passed = step >> 5 & 31;
                    if (passed == 0)
                        break;  // end of block
                    k += passed;
                    continue;
                }
                // No step fits, so a code of up to 16 bits must be decoded; the word is read anew
                // because fewer valid bits may be left in it.
                pos += uint64_t(used);
                word = wordAt(bytes, pos);
                used = 0;
                int rs;
                if (!decode(ac, word, len, rs))
                    return false;
                const int run = rs >> 4, bits = rs & 15;
                used = len + bits;
                if (bits == 0) {
                    if (run != 15)
                        break;  // end of block
                    k += 16;
                } else {
                    k += run + 1;
                }
            }
            pos += uint64_t(used);
            if (pos > total)
                return false;
            // A run may not lead out of the block: from k = 60, a run of 7 and its coefficient
            // give 68.
            if (k > 64)
                return false;
        }
    }
    // Fewer than 8 bits of padding, every one set.
    const uint64_t padding = total - pos;
    // With 3 bits left, the top 3 must equal 7. Testing padding for 0 first avoids a shift by 64.
    if (padding >= 8 || (padding && (wordAt(bytes, pos) >> (64 - padding)) != (1u << padding) - 1))
        return false;
    out.length = pos;
    for (int c = 0; c < kComponents; c++)
        out.lastDc[size_t(c)] = predictor[c];
    return true;
}

}  // namespace zelboard::jpeg

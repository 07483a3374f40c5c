/*
 * Turns table blocks into row-major quantisers, and builds the default set once, on first use,
 * through the same parser.
 */
#include "QuantTables.h"

#include <cstdlib>

#include "MakeQ.h"

namespace zelboard::jpeg {

const std::array<uint8_t, 64> kZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

bool quantisersFromTables(std::span<const uint8_t> tables, Quantisers &out)
{
    constexpr size_t kTable = 65;
    if (tables.size() % kTable != 0)
        return false;
    for (size_t at = 0; at < tables.size(); at += kTable) {
        uint8_t which = tables[at];
        // A bad byte in the second table returns after the first is already stored, so `out` can
        // be half changed on false.
        if (which > 1)
            return false;
        auto &q = which == 0 ? out.luma : out.chroma;
        // Entries are taken in the order they lie, not through kZigzag; an entry of 33 gives 16.
        for (size_t k = 0; k < 64; k++)
            q[k] = quantiserFromBlockEntry(tables[at + 1 + k]);
    }
    return true;
}

const Quantisers &defaultQuantisers()
{
    static const Quantisers tables = [] {
        Quantisers q;
        unsigned char *block = nullptr;
        // Past the 4-byte header, 134 - 4 = 130 bytes remain: two tables of 65.
        if (MakeQTables(50, &block) == int(kTableBlockSize))
            quantisersFromTables(std::span<const uint8_t>(block + 4, 130), q);
        free(block);
        return q;
    }();
    return tables;
}

}  // namespace zelboard::jpeg

// The quantisers the board's JPEG engine codes with, from a GC's table
// block (the 134-byte DQT-like block that clients put with minor 120).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace zelboard::jpeg {

inline constexpr size_t kTableBlockSize = 134;

// Luminance and chrominance quantisers in natural (row-major) order, at the
// scale of a JFIF file's DQT: each block entry halved, never below 1.
struct Quantisers {
    std::array<uint16_t, 64> luma{};
    std::array<uint16_t, 64> chroma{};
    bool operator==(const Quantisers &) const = default;
};

// Block entries are at twice the file's scale; 0 and 1 would halve to an
// invalid quantiser of 0 and count as 1.
inline uint16_t quantiserFromBlockEntry(uint8_t entry)
{
    return entry < 2 ? 1 : uint16_t(entry / 2);
}

// Reads the two 65-byte tables (table byte, 64 entries) of a block.
// False when a table byte names a table other than 0 or 1 or the block
// is too short; `out` keeps what it had for a table the block omits.
bool quantisersFromTables(std::span<const uint8_t> tables, Quantisers &out);

// The tables that apply to a GC before any table is put: the block of
// MakeQTables at factor 50.
const Quantisers &defaultQuantisers();

// The zig-zag order of the JPEG standard: entry k is the natural index of
// the k-th coefficient.
extern const std::array<uint8_t, 64> kZigzag;

}  // namespace zelboard::jpeg

// MakeQTables: the table block at a given quality factor.
#include "MakeQ.h"

#include <cstdint>
#include <cstdlib>

namespace {

// The example tables of the JPEG standard (luminance, then chrominance),
// row-major, behind the DQT marker and its length.
const unsigned char DQTmarker[XZEL_QTABLE_SIZE] = {
    0xFF, 0xDB, 0x00, 0x84,
    0x00,
    16, 11, 10, 16, 24, 40, 51, 61,
    12, 12, 14, 19, 26, 58, 60, 55,
    14, 13, 16, 24, 40, 57, 69, 56,
    14, 17, 22, 29, 51, 87, 80, 62,
    18, 22, 37, 56, 68, 109, 103, 77,
    24, 35, 55, 64, 81, 104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101,
    72, 92, 95, 98, 112, 100, 103, 99,
    0x01,
    17, 18, 24, 47, 99, 99, 99, 99,
    18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99,
    47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
};

const int kHeaderBytes = 4;
const int kTableBytes = 65;  // table byte and 64 entries

}  // namespace

extern "C" int MakeQTables(unsigned int factor, unsigned char **buf)
{
    auto *block = static_cast<unsigned char *>(malloc(XZEL_QTABLE_SIZE));
    *buf = block;
    if (!block)
        return 0;

    for (int i = 0; i < kHeaderBytes; i++)
        block[i] = DQTmarker[i];
    for (int t = 0; t < 2; t++) {
        int start = kHeaderBytes + t * kTableBytes;
        block[start] = DQTmarker[start];
        for (int k = 1; k < kTableBytes; k++) {
            uint32_t v = uint32_t(DQTmarker[start + k]) * factor / 50;
            block[start + k] = static_cast<unsigned char>(v > 255 ? 255 : v);
        }
    }
    return XZEL_QTABLE_SIZE;
}

// libFuzzer target over ParseJFIF: any bytes as a file.  Besides staying
// inside the buffer (the sanitizers watch that), a result must be one of
// the documented codes, a file that parses must have a frame the board
// takes, and a rebuilt buffer must have the board's form:
// DQT of whole tables (0 before 1), DRI, DHT, then the file's own tail.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "JFIF.h"

namespace {

int read16(const uint8_t *p) { return p[0] << 8 | p[1]; }

void require(bool condition)
{
    if (!condition)
        abort();
}

void checkRebuilt(const uint8_t *file, size_t size, const uint8_t *out, int length)
{
    require(size_t(length) <= size);
    require(length >= 4 + 65 + 6 + 4 + 17);
    require(out[0] == 0xFF && out[1] == 0xDB);
    int dqt = read16(out + 2);
    require(dqt == 2 + 65 || dqt == 2 + 2 * 65);
    require(out[4] <= 1);
    if (dqt == 2 + 2 * 65)
        require(out[4] == 0 && out[4 + 65] == 1);
    const uint8_t *p = out + 2 + dqt;
    require(p[0] == 0xFF && p[1] == 0xDD && p[2] == 0 && p[3] == 4);
    p += 6;
    require(p[0] == 0xFF && p[1] == 0xC4);
    int dht = read16(p + 2);
    require(dht >= 2 + 17 && dht <= 2 + JFIF_HUFFMAN_STORE_SIZE);
    p += 2 + dht;
    size_t front = size_t(p - out);
    require(front <= size_t(length));
    size_t tail = size_t(length) - front;
    require(memcmp(p, file + size - tail, tail) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    // A buffer of exactly the input's size: one byte past it is outside.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[size ? size : 1]);
    if (size)
        memcpy(buf.get(), data, size);
    int width = 0, height = 0;
    int result = ParseJFIF(nullptr, buf.get(), int(size), &width, &height);
    if (result > 0) {
        checkRebuilt(data, size, buf.get(), result);
        require(width <= JFIF_MAX_SIDE && height <= JFIF_MAX_SIDE);
    }
    else
        require(result == 0 || jpeg_jfif_message(result) != nullptr);
    require(width >= 0 && width <= 0xFFFF && height >= 0 && height <= 0xFFFF);
    return 0;
}

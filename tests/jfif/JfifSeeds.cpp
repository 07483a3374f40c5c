// Seeds for the ParseJFIF fuzz target.  With a directory argument the
// program writes them there (the fuzz tree's corpus); without, it runs the
// target over them and over every cut and many one-byte changes of them,
// so that the harness and its checks run in every build.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "JfifFiles.h"
#include "JpegTestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

using jfiftest::Bytes;
using jfiftest::segment;

std::vector<Bytes> seeds()
{
    Bytes file = zeltest::jfifHeader(64, 32, zeltest::tableBlock(100));
    file.insert(file.end(), {0xF3, 0x12, 0xFF, 0x00, 0x7A, 0xFF, 0xD9});
    std::vector<Bytes> out = {file};

    jfiftest::Parts parts = jfiftest::split(file);
    parts.insertBefore(0xC0, segment(0xFE, {'c', 'o', 'm'}));
    parts.insertBefore(0xDB, segment(0xE1, {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0}));
    parts.insertBefore(0xDB, segment(0xE2, {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1}));
    parts.insertBefore(0xDA, segment(0xDD, {0x00, 0x10}));
    Bytes dqt = parts.find(0xDB).body;
    parts.find(0xDB).body.resize(65);
    parts.insertBefore(0xC4, segment(0xDB, Bytes(dqt.begin() + 65, dqt.end())));
    out.push_back(parts.bytes());

    jfiftest::Parts other = jfiftest::split(file);
    other.find(0xC0).body[7] = 0x22;  // 4:2:0
    out.push_back(other.bytes());
    other.find(0xC0).code = 0xC2;     // progressive
    out.push_back(other.bytes());
    other.find(0xC2).code = 0xC1;     // extended sequential, 12-bit
    other.find(0xC1).body[0] = 12;
    out.push_back(other.bytes());
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<Bytes> all = seeds();
    if (argc > 1) {
        for (size_t i = 0; i < all.size(); i++)
            if (!jfiftest::writeFile(std::string(argv[1]) + "/seed-" + std::to_string(i), all[i]))
                return 1;
        return 0;
    }
    size_t runs = 0;
    for (const Bytes &s : all) {
        for (size_t n = 0; n <= s.size(); n++, runs++)
            LLVMFuzzerTestOneInput(s.data(), n);
        for (size_t at = 0; at < s.size(); at++)
            for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(s[at] ^ 0x01), uint8_t(0xC0)}) {
                Bytes changed = s;
                changed[at] = v;
                LLVMFuzzerTestOneInput(changed.data(), changed.size());
                runs++;
            }
    }
    printf("%zu inputs ran through the ParseJFIF target, all within its checks\n", runs);
    return 0;
}

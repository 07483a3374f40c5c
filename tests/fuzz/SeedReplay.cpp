// Runs the reply fuzz target over a few hand-made inputs in every build,
// so that the harness and its in-step check work without a fuzzing tree.
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}

// selector, hardware, counts, the size of the config data, config data,
// other data (all little-endian, as the harness reads them).
Bytes input(uint8_t selector, uint32_t nf, uint32_t nt, uint32_t ns,
            const Bytes &config, const Bytes &other)
{
    Bytes b{selector};
    put32(b, 0x51);
    put32(b, nf);
    put32(b, nt);
    put32(b, ns);
    put32(b, uint32_t(config.size()));
    b.insert(b.end(), config.begin(), config.end());
    b.insert(b.end(), other.begin(), other.end());
    return b;
}

}  // namespace

int main()
{
    LLVMFuzzerInitialize(nullptr, nullptr);
    Bytes oneFormat;
    for (uint32_t w : {1u, 0u, 2u})
        put32(oneFormat, w);
    Bytes signal;
    for (uint32_t w : {1u, 0u, 2u, 640u, 525u, 45u, 0u, 1u, 1u})
        put32(signal, w);
    const std::vector<Bytes> seeds = {
        input(15, 1, 0, 0, oneFormat, signal),          // all consistent
        input(15, 1, 0, 1, oneFormat, Bytes(8, 'a')),   // counts beyond length
        input(15, 0x40000001u, 0, 0, oneFormat, {}),    // count that wraps
        input(15, 0, 0, 0, {}, Bytes(40, 0)),           // no records
        input(14, 0, 0, 0, {}, Bytes{0xEE, 0, 0, 0}),   // value query error
    };
    for (const Bytes &s : seeds)
        LLVMFuzzerTestOneInput(s.data(), s.size());
    printf("%zu seed inputs ran, connection in step after each\n", seeds.size());
    return 0;
}

// Fixed-base table import over arbitrary bytes: a table may load only when it is exactly the table
// of its point, byte for byte what the library writes, since a wrong entry would turn every later
// multiplication by the table into a wrong (and attacker-chosen) result. The first input byte
// selects the entry count (the right one, or one off), the rest are the table bytes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/algorithms/ibe/ibemath.h"
#include "krfuzz.h"
#include "kribetesting.h"

namespace {

struct Setup {
    kribetesting::Env env;
    kribetesting::KeyExtractor extractor{env, kribetesting::ToyBf()};
    const ec1_t* curve = nullptr;
    pt1_t* P = nullptr;
    uint32_t count = 0;
    std::vector<unsigned char> good;
    Setup()
    {
        KR_FUZZ_CHECK(extractor.ok());
        const bf_ctx* ctx = extractor.bf();
        curve = bfCurve(ctx);
        const mul1_t* table = bfTable(ctx);
        count = mul1Count(table);
        const uint32_t n = bfPrimeBytes(ctx);
        good.resize(2 * count * n);
        KR_FUZZ_CHECK(mul1Write(table, good.data(), static_cast<uint32_t>(good.size())) == 0);
        // Entry 0 is P itself.
        std::vector<unsigned char> compressed(n + 1);
        KR_FUZZ_CHECK(pt1New(curve, &P) == 0);
        std::vector<unsigned char> y(good.begin() + n, good.begin() + 2 * n);
        z_t* zy = nullptr;
        KR_FUZZ_CHECK(krm_zNew(env.mp(), &zy) == 0 && zFromBytes(zy, y.data(), n) == 0 && pt1FromY(P, zy) == 0);
        zFree(zy);
        if (const char* dir = std::getenv("KR_FUZZ_WRITE_SEEDS")) {
            std::string path = std::string(dir) + "/table";
            if (FILE* f = std::fopen(path.c_str(), "wb")) {
                const unsigned char mode = 0;
                std::fwrite(&mode, 1, 1, f);
                std::fwrite(good.data(), 1, good.size(), f);
                std::fclose(f);
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    static Setup setup;
    if (size < 1) return 0;
    const uint32_t count = setup.count + (data[0] % 3) - 1;
    const size_t n = setup.good.size() / (2 * setup.count);
    std::vector<unsigned char> in(data + 1, data + size);
    if (in.size() < 2 * count * n) return 0;  // the reader trusts the length it is given
    mul1_t* table = nullptr;
    KR_FUZZ_CHECK(mul1New(setup.curve, &table) == 0);
    const int status = mul1Read(table, setup.P, count, in.data());
    if (status == 0) {
        // A table is the doublings of P: its entries are the library's own, one for one.
        KR_FUZZ_CHECK(count <= setup.count);
        KR_FUZZ_CHECK(std::equal(setup.good.begin(), setup.good.begin() + 2 * count * n, in.begin()));
    }
    mul1Free(table);
    return 0;
}

// Boneh-Franklin decryption of arbitrary and of altered ciphertexts with a valid key (see
// decryptfuzz.h for the input layout and the properties checked).
#include "crypto/algorithms/ibe/ibemath.h"
#include "decryptfuzz.h"
#include "kribetesting.h"
#include "tn/random.h"

namespace {

// Connects Boneh-Franklin encryption and decryption to the shared checks in decryptfuzz.h. Setup
// extracts one private key for a fixed identity, wraps both operations as closures and records the
// start-up ciphertexts. Each fuzz input is then run against that same setup.
const kribetesting::Bytes kIdentity{'a', 'l', 'i', 'c', 'e', '@', 'e', 'x', 'a',
                                    'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'};

// Member order matters: extractor is built from env, so env must come first. The closures capture
// this, so a Setup must stay at its address.
struct Setup {
    kribetesting::Env env;
    kribetesting::KeyExtractor extractor{env, kribetesting::ToyBf()};
    kribetesting::BfPrivateKey key;
    decryptfuzz::Scheme scheme;
    std::set<decryptfuzz::Bytes> known;
    Setup()
    {
        KR_FUZZ_CHECK(extractor.ok() && extractor.ExtractBf(kIdentity, &key) == 0);
        const bf_ctx* ctx = extractor.bf();
        scheme.encrypt = [this, ctx](const decryptfuzz::Bytes& m, uint32_t seed) {
            // A new generator for each call makes the output depend on message and seed alone,
            // which the byte-for-byte comparisons in Run need.
            TnRandomObject* random = kribetesting::MakeFixedRandom(env.lib(), seed);
            decryptfuzz::Bytes out(bfCiphertextSize(ctx, static_cast<uint32_t>(m.size())));
            uint32_t len = 0;
            int status = bfEncryptMessageSHA1(out.data(), static_cast<uint32_t>(out.size()), &len, kIdentity.data(),
                                              static_cast<uint32_t>(kIdentity.size()), m.data(),
                                              static_cast<uint32_t>(m.size()), nullptr, 1, nullptr, random, ctx);
            TnDestroyRandomObject(&random);
            // Failure is reported as an empty ciphertext, which the callers check for.
            if (status) out.clear();
            return out;
        };
        scheme.decrypt = [this, ctx](const decryptfuzz::Bytes& ct, decryptfuzz::Bytes* out) {
            out->assign(bfPlaintextSize(ctx, static_cast<uint32_t>(ct.size())), 0);
            uint32_t len = 0;
            return bfDecryptMessageSHA1(out->data(), static_cast<uint32_t>(out->size()), &len, key.y.data(),
                                        static_cast<uint32_t>(key.y.size()), ct.data(),
                                        static_cast<uint32_t>(ct.size()), nullptr, 2, nullptr, ctx);
        };
        known = decryptfuzz::KnownCiphertexts(scheme);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    // Built once, on the first input, so later inputs skip the key extraction.
    static Setup setup;
    decryptfuzz::Run(setup.scheme, setup.known, data, size);
    return 0;
}

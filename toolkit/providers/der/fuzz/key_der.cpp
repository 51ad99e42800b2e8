// Keys read from DER: DSA keys as SubjectPublicKeyInfo and PKCS #8, identity-based private keys as
// PKCS #8. A key that loads is written again by the coder that took it, and that encoding must
// read back to a key that writes the very same bytes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/api/keyobj.h"
#include "krfuzz.h"
#include "kribetesting.h"
#include "tn/der.h"
#include "tn/dercoders.h"
#include "tn/ibe.h"
#include "tn/key.h"
#include "tn/libctx.h"
#include "tn/parameter.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Loads each input into a key object through three DER coders, then encodes, reloads and encodes
// the key again with the coder recorded in it. Setup owns the environment that its Decode and
// Encode methods share, and is built once as a static on the first input. Its constructor sets the
// MP context before any key or parameter object is made, then writes the optional seed.
TnDerCoder kCoders[] = {TnDerCoderDSAPublicKey, TnDerCoderDSAPrivateKey, TnDerCoderBFType1IBEPrivateKey};

struct Setup {
    kribetesting::Env env;
    Setup()
    {
        KR_FUZZ_CHECK(TnSetLibCtxParam(env.lib(), TnLibCtxParamMpCtx, env.mp()) == 0);
        // This has to follow the MP context call, since seed writing already creates parameter and
        // key objects.
        if (const char* dir = std::getenv("KR_FUZZ_WRITE_SEEDS")) WriteBfKeySeed(dir);
    }
    // The key comes back whether or not it loaded, with the outcome in status, and the caller
    // destroys it.
    TnKeyObject* Decode(const unsigned char* der, size_t length, int* status) const
    {
        TnKeyObject* key = nullptr;
        KR_FUZZ_CHECK(TnCreateKeyObject(env.lib(), TnKeyImplMpCtx, env.mp(), &key) == 0);
        // The count 3 has to match the number of entries in kCoders.
        TnBerInfo ber{kCoders, 3, der, static_cast<uint32_t>(length)};
        *status = TnSetKeyParam(key, TnKeyParamBer, &ber);
        return key;
    }
    Bytes Encode(TnDerCoder coder, TnKeyObject* key) const
    {
        uint32_t length = 0;
        // The info keeps a pointer to the local length, so both coder calls report their size
        // through the same variable.
        TnDerCoderEncodeInfo info{env.lib(), key, nullptr, 0, &length};
        // The call without a buffer asks for the size. Anything but the too-small status means the
        // key can't be written by this coder, and gives an empty result.
        if (coder(&info, nullptr, TN_DER_CODER_ENCODE) != TN_ERROR_BUFFER_TOO_SMALL) return {};
        Bytes out(length);
        info.output = out.data();
        info.outputSize = length;
        KR_FUZZ_CHECK(coder(&info, nullptr, TN_DER_CODER_ENCODE) == 0);
        // The second call may update length, so the vector is cut to what was reported last.
        out.resize(length);
        return out;
    }
    // A BF private key of the toy set, in PKCS #8.
    void WriteBfKeySeed(const char* dir) const
    {
        const auto& set = kribetesting::ToyBf();
        kribetesting::KeyExtractor extractor(env, set);
        const Bytes identity{'b', 'o', 'b', '@', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g'};
        kribetesting::BfPrivateKey d;
        KR_FUZZ_CHECK(extractor.ExtractBf(identity, &d) == 0);
        Bytes p = kribetesting::FromHex(set.p), q = kribetesting::FromHex(set.q), P = kribetesting::FromHex(set.P),
              Ppub = kribetesting::FromHex(set.Ppub);
        // The cast only satisfies TnItem's non-const pointer. The items borrow the vectors'
        // storage, which has to outlive the calls that use the records.
        auto item = [](const Bytes& b) { return TnItem{const_cast<unsigned char*>(b.data()), (uint32_t)b.size()}; };
        TnBFType1IBEParamsInfo record{item(p), item(q), {0, item(P), {}}, {0, item(Ppub), {}}};
        TnParameterObject* params = nullptr;
        KR_FUZZ_CHECK(TnCreateParameterObject(env.lib(), nullptr, nullptr, &params) == 0);
        KR_FUZZ_CHECK(TnSetParameterParam(params, TnParameterParamBFType1IBEParams, &record) == 0);
        TnBFType1IBEPrivateKeyInfo info{params, item(identity), {0, item(d.x), item(d.y)}};
        TnKeyObject* key = nullptr;
        KR_FUZZ_CHECK(TnCreateKeyObject(env.lib(), TnKeyImplMpCtx, env.mp(), &key) == 0);
        KR_FUZZ_CHECK(TnSetKeyParam(key, TnKeyParamBFType1IBEPrivate, &info) == 0);
        Bytes der = Encode(TnDerCoderBFType1IBEPrivateKey, key);
        std::string path = std::string(dir) + "/bf_private_pkcs8";
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(der.data(), 1, der.size(), f);
            std::fclose(f);
        }
        TnDestroyKeyObject(&key);
        TnDestroyParameterObject(&params);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    static Setup setup;
    int status = 0;
    TnKeyObject* key = setup.Decode(data, size, &status);
    if (status == 0) {
        // After a successful load derCoder names the coder to write with, so the entry point needs
        // no test of the key type.
        auto coder = reinterpret_cast<TnDerCoder>(key->derCoder);
        KR_FUZZ_CHECK(coder != nullptr);
        Bytes first = setup.Encode(coder, key);
        KR_FUZZ_CHECK(!first.empty());
        int again = 0;
        TnKeyObject* back = setup.Decode(first.data(), first.size(), &again);
        KR_FUZZ_CHECK(again == 0);
        // Both encodings come from the same coder, so a difference means the reload changed the
        // key.
        KR_FUZZ_CHECK(setup.Encode(coder, back) == first);
        TnDestroyKeyObject(&back);
    }
    TnDestroyKeyObject(&key);
    return 0;
}

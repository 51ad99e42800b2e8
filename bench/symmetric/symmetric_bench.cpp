// Throughput of the toolkit's own symmetric algorithms (through the public operations) beside
// OpenSSL's EVP on the same 16 KB buffers, interleaved over repetitions, with the toolkit/OpenSSL
// ratio of each pair and its spread printed as a table at the end of the run.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../common/anchored.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/key.h"
#include "tn/libctx.h"
#include "tn/symmetric.h"

namespace {

// Registers paired runs, one over the toolkit's calls and one over EVP, and hands them to
// RunAnchored. Tables in main choose the ciphers and digests, while the HMAC pair is registered
// directly. The benchmark functions build their objects before the timed loop and free them after
// it, so the loop holds the init, update and, for digests and MACs, final calls. Filled gives both
// sides of a pair the same keys, IVs and input, because they pass it the same seeds. The toolkit
// runs share one library context through Tk.
constexpr std::size_t kBuf = 16 * 1024;

struct Toolkit {
    TnLibCtx* lib = nullptr;
    Toolkit() { TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &lib); }
    ~Toolkit() { TnDestroyLibCtx(&lib); }
};
// Built on the first call, which comes from a benchmark's setup and so stays outside its timed
// loop. It is destroyed at process exit, after the algorithm and key objects made from it are
// gone.
Toolkit& Tk()
{
    static Toolkit t;
    return t;
}

// Byte i is seed + 31 * i modulo 256, so seed 9 gives 9, 40, 71 and so on. As 31 is odd, the
// pattern passes through 256 distinct values before it repeats. Seed and length alone decide the
// bytes.
std::vector<unsigned char> Filled(std::size_t n, unsigned char seed)
{
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(seed + i * 31);
    return v;
}

// Owns one CBC algorithm object and its key. The block argument sets the IV length, so it has to
// be the cipher's block size: 16 for AES, 8 for triple DES.
struct ToolkitCipher {
    TnAlgorithmObject* alg = nullptr;
    TnKeyObject* key = nullptr;
    // Kept as a member so that the bytes handed over through fb outlive the constructor. The
    // destructor's body destroys alg before this vector is released.
    std::vector<unsigned char> iv;
    ToolkitCipher(TnImplFunction impl, TnParamFunction keyParam, std::size_t keyLen, std::size_t block)
    {
        iv = Filled(block, 3);
        TnFeedbackInfo fb{iv.data(), uint32_t(block)};
        TnBlockCipherInfo info{nullptr, TnFeedbackCBC, &fb, nullptr, nullptr};
        TnCreateAlgorithmObject(Tk().lib, impl, &info, &alg);
        auto k = Filled(keyLen, 9);
        TnItem item{k.data(), uint32_t(k.size())};
        TnCreateKeyObject(Tk().lib, nullptr, nullptr, &key);
        TnSetKeyParam(key, keyParam, &item);
    }
    ~ToolkitCipher()
    {
        TnDestroyAlgorithmObject(&alg);
        TnDestroyKeyObject(&key);
    }
};

// Makes no final call: the input is a plain pattern even when decrypting, so valid padding can't
// be expected at its end. The 16384 bytes divide evenly by 16 and by 8, so they are whole blocks
// for either cipher.
void ToolkitCbc(benchmark::State& state, TnImplFunction impl, TnParamFunction keyParam, std::size_t keyLen,
                std::size_t block, bool encrypt)
{
    ToolkitCipher c(impl, keyParam, keyLen, block);
    auto in = Filled(kBuf, 1);
    std::vector<unsigned char> out(kBuf + 32);
    uint32_t len = 0;
    for (auto _ : state) {
        if (encrypt) {
            TnEncryptInit(c.alg, c.key);
            TnEncryptUpdate(c.alg, nullptr, in.data(), kBuf, out.data(), uint32_t(out.size()), &len);
        } else {
            TnDecryptInit(c.alg, c.key);
            TnDecryptUpdate(c.alg, nullptr, in.data(), kBuf, out.data(), uint32_t(out.size()), &len);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBuf));
}

void EvpCbc(benchmark::State& state, const EVP_CIPHER* cipher, bool encrypt)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The lengths come from the cipher itself, 16, 32 or 24 bytes of key here, and agree with
    // keyLen in main's table. Seeds 9 and 3 are the ones ToolkitCipher uses.
    auto key = Filled(EVP_CIPHER_get_key_length(cipher), 9);
    auto iv = Filled(EVP_CIPHER_get_iv_length(cipher), 3);
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    // With padding on, a decrypting update holds back its last block for a final call, which isn't
    // made here. With it off, an update turns 16384 bytes into 16384. The setting survives the
    // re-inits below because they name no cipher.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    auto in = Filled(kBuf, 1);
    std::vector<unsigned char> out(kBuf + 32);
    int len = 0;
    for (auto _ : state) {
        // A null cipher and a null key keep what was set up above, and passing the IV puts the
        // chain back to its start. Key expansion therefore stays out of the timed loop on this
        // side.
        EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), encrypt ? 1 : 0);
        EVP_CipherUpdate(ctx, out.data(), &len, in.data(), int(kBuf));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBuf));
}

// One algorithm object serves the whole run, and the init call begins a new message on each pass.
// The 64 bytes of out exceed the longest digest registered, SHA-256 with 32.
void ToolkitDigest(benchmark::State& state, TnImplFunction impl)
{
    TnAlgorithmObject* alg = nullptr;
    TnCreateAlgorithmObject(Tk().lib, impl, nullptr, &alg);
    auto in = Filled(kBuf, 5);
    unsigned char out[64];
    uint32_t len = 0;
    for (auto _ : state) {
        TnDigestInit(alg);
        TnDigestUpdate(alg, in.data(), kBuf);
        TnDigestFinal(alg, nullptr, 0, out, sizeof out, &len);
        benchmark::DoNotOptimize(out);
    }
    TnDestroyAlgorithmObject(&alg);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBuf));
}

void EvpDigest(benchmark::State& state, const EVP_MD* md)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    auto in = Filled(kBuf, 5);
    unsigned char out[64];
    unsigned len = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, in.data(), kBuf);
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBuf));
}

// The digest is chosen through TnHMACInfo when the algorithm object is made, while the key lives
// in an object of its own that is passed to each init. Key seed 7 and input seed 5 are also those
// of EvpHmac.
void ToolkitHmac(benchmark::State& state)
{
    TnHMACInfo info{TnAlgorithmImplSHA256, nullptr};
    TnAlgorithmObject* alg = nullptr;
    TnCreateAlgorithmObject(Tk().lib, TnAlgorithmImplHMAC, &info, &alg);
    auto k = Filled(32, 7);
    TnItem item{k.data(), 32};
    TnKeyObject* key = nullptr;
    TnCreateKeyObject(Tk().lib, nullptr, nullptr, &key);
    TnSetKeyParam(key, TnKeyParamHMAC, &item);
    auto in = Filled(kBuf, 5);
    unsigned char out[64];
    uint32_t len = 0;
    for (auto _ : state) {
        TnMACInit(alg, key);
        TnMACUpdate(alg, in.data(), kBuf);
        TnMACFinal(alg, nullptr, 0, out, sizeof out, &len);
        benchmark::DoNotOptimize(out);
    }
    TnDestroyAlgorithmObject(&alg);
    TnDestroyKeyObject(&key);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBuf));
}

void EvpHmac(benchmark::State& state)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    // A length of 0 makes OpenSSL measure the string itself. The entry stores a pointer to digest,
    // so that array has to live as long as params is in use.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    auto k = Filled(32, 7);
    auto in = Filled(kBuf, 5);
    unsigned char out[64];
    size_t len = 0;
    for (auto _ : state) {
        // Giving the key on each init repeats the HMAC key setup inside the timed loop; the
        // toolkit side likewise passes its key to each TnMACInit.
        EVP_MAC_init(ctx, k.data(), k.size(), params);
        EVP_MAC_update(ctx, in.data(), kBuf);
        EVP_MAC_final(ctx, out, &len, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBuf));
}

}  // namespace

int main(int argc, char** argv)
{
    // A row describes both sides of a pair, with sizes in bytes. The two AES rows name the same
    // toolkit implementation and differ there in keyLen, 16 for 128 bits and 32 for 256. Triple
    // DES takes 24, three keys of 8.
    struct Cbc {
        const char* name;
        TnImplFunction impl;
        TnParamFunction keyParam;
        std::size_t keyLen, block;
        const EVP_CIPHER* evp;
    };
    const Cbc cbcs[] = {
        {"aes128-cbc", TnAlgorithmImplAES, TnKeyParamAES, 16, 16, EVP_aes_128_cbc()},
        {"aes256-cbc", TnAlgorithmImplAES, TnKeyParamAES, 32, 16, EVP_aes_256_cbc()},
        {"3des-cbc", TnAlgorithmImpl3DESEDE, TnKeyParamTripleDES, 24, 8, EVP_des_ede3_cbc()},
    };
    for (const auto& c : cbcs) {
        for (bool enc : {true, false}) {
            // The two names of a pair share the text after the slash, such as aes128-cbc-dec, and
            // differ in the prefix that is passed to RunAnchored. Three ciphers, two directions
            // and two sides make 12 runs.
            const std::string suffix = std::string(c.name) + (enc ? "-enc" : "-dec");
            benchmark::RegisterBenchmark(("toolkit/" + suffix).c_str(), ToolkitCbc, c.impl, c.keyParam, c.keyLen,
                                         c.block, enc);
            benchmark::RegisterBenchmark(("openssl/" + suffix).c_str(), EvpCbc, c.evp, enc);
        }
    }
    const std::pair<const char*, std::pair<TnImplFunction, const EVP_MD*>> digests[] = {
        {"sha1", {TnAlgorithmImplSHA1, EVP_sha1()}},
        {"sha256", {TnAlgorithmImplSHA256, EVP_sha256()}},
        {"md5", {TnAlgorithmImplMD5, EVP_md5()}},
    };
    for (const auto& [name, impls] : digests) {
        benchmark::RegisterBenchmark((std::string("toolkit/") + name).c_str(), ToolkitDigest, impls.first);
        benchmark::RegisterBenchmark((std::string("openssl/") + name).c_str(), EvpDigest, impls.second);
    }
    benchmark::RegisterBenchmark("toolkit/hmac-sha256", ToolkitHmac);
    benchmark::RegisterBenchmark("openssl/hmac-sha256", EvpHmac);

    return krbench::RunAnchored(argc, argv, "toolkit", "openssl");
}

// Cipher block chaining over any block cipher of the frame.
#include <cstring>

#include "crypto/algorithms/block/blocktype.h"
#include "crypto/api/error.h"

// Adds CBC chaining to a block cipher that is already set on an algorithm object. TnFeedbackCBC
// allocates the chaining state and installs the init and update functions below. Init copies the
// IV into the chain and then runs the cipher's own init; each update reads and advances that
// chain, so a message may be split over calls at block boundaries. Updates hand the whole run to a
// block core when there is one, and otherwise go block by block through the cipher's update
// function.
static constexpr const char* kTarnModule = "crypto/algorithms/cbc/cbctype";

namespace {

struct CbcData : TarnFeedbackData {
    // Holds the IV before the first block and the last ciphertext block afterwards. Its size
    // limits the block length n to 16.
    unsigned char chain[16];
};

CbcData* DataOf(TnAlgorithmObject* alg)
{
    return static_cast<CbcData*>(TarnCipherCtxOf(alg)->dataPair.feedbackData);
}

int CBCEncryptInit(TnAlgorithmObject* alg, TnKeyObject* key)
{
    static constexpr const char* kTarnModule = "crypto/algorithms/cbc/cbcimpl";
    CbcData* d = DataOf(alg);
    // The stored IV is copied, not used in place, so a later init starts again from the same
    // value.
    std::memcpy(d->chain, d->iv, d->n);
    const int status = d->encryptInit(alg, key);
    if (status != 0) TARN_LOG_APPEND(nullptr, alg, status);
    return status;
}

int CBCDecryptInit(TnAlgorithmObject* alg, TnKeyObject* key)
{
    static constexpr const char* kTarnModule = "crypto/algorithms/cbc/cbcimpl";
    CbcData* d = DataOf(alg);
    std::memcpy(d->chain, d->iv, d->n);
    // Decryption needs the inverse cipher here, unlike CFB, which runs the cipher forwards both
    // ways.
    const int status = d->decryptInit(alg, key);
    if (status != 0) TARN_LOG_APPEND(nullptr, alg, status);
    return status;
}

int CBCEncrypt(TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* in, uint32_t len,
               unsigned char* out, uint32_t* outLen)
{
    CbcData* d = DataOf(alg);
    // Bytes past the last whole block are neither read nor counted: len 40 with n 16 gives 2
    // blocks and *outLen 32.
    const uint32_t blocks = len / d->n;
    *outLen = 0;
    if (const TarnBlockCore* core = TarnBlockCoreOf(alg)) {
        TarnDigestAlongside* job = TarnCipherCtxOf(alg)->alongside;
        // The combined routine runs only for a job with a non-zero count on a core that offers it;
        // otherwise the job is not passed on.
        if (job && job->count && core->cbcEncryptAlongside)
            core->cbcEncryptAlongside(core, d->chain, in, out, blocks, job);
        else
            core->cbcEncrypt(core, d->chain, in, out, blocks);
        *outLen = blocks * d->n;
        return 0;
    }
    for (uint32_t b = 0; b < blocks; ++b) {
        // XOR and encryption both happen inside the chain, which leaves it holding the new
        // ciphertext, ready for the next block.
        for (uint32_t i = 0; i < d->n; ++i) d->chain[i] ^= in[b * d->n + i];
        uint32_t written = 0;
        const int status = d->encryptUpdate(alg, random, d->chain, d->n, d->chain, &written);
        // After a failure *outLen still counts the blocks completed before this one.
        if (status != 0) return status;
        std::memcpy(out + b * d->n, d->chain, d->n);
        *outLen += d->n;
    }
    return 0;
}

int CBCDecrypt(TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* in, uint32_t len,
               unsigned char* out, uint32_t* outLen)
{
    CbcData* d = DataOf(alg);
    const uint32_t blocks = len / d->n;
    *outLen = 0;
    if (const TarnBlockCore* core = TarnBlockCoreOf(alg)) {
        core->cbcDecrypt(core, d->chain, in, out, blocks);
        *outLen = blocks * d->n;
        return 0;
    }
    unsigned char cipher[16], plain[16];
    for (uint32_t b = 0; b < blocks; ++b) {
        // The ciphertext block is kept before the output is written, so output and input may be the
        // same buffer (the final call decrypts its last block in place).
        std::memcpy(cipher, in + b * d->n, d->n);
        uint32_t written = 0;
        const int status = d->decryptUpdate(alg, random, cipher, d->n, plain, &written);
        if (status != 0) return status;
        // The chain must still be the previous ciphertext here, so it is replaced only after this
        // loop.
        for (uint32_t i = 0; i < d->n; ++i) out[b * d->n + i] = plain[i] ^ d->chain[i];
        std::memcpy(d->chain, cipher, d->n);
        *outLen += d->n;
    }
    std::memset(plain, 0, sizeof plain);
    return 0;
}

}  // namespace

int TnFeedbackCBC(void* object, void* info, int code)
{
    auto* alg = static_cast<TnAlgorithmObject*>(object);
    const unsigned char* iv = nullptr;
    uint32_t n = 0;
    void* d = nullptr;
    // The check fills iv and n, and its status is passed into the allocation, so one test below
    // covers both steps.
    const int status = TarnAllocFeedbackData(alg, TarnCheckFeedbackPlace(alg, info, code, &iv, &n), sizeof(CbcData),
                                             "SetObjectCBC", kTarnModule, __func__, &d);
    if (status != 0) return status;
    TarnInstallFeedback(alg, static_cast<CbcData*>(d), iv, n, CBCEncryptInit, CBCEncrypt, CBCDecryptInit, CBCDecrypt, 2,
                        false);
    return 0;
}

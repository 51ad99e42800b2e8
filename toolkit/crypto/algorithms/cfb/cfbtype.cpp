// Cipher feedback with 1-bit, 8-bit or full-block feedback; the object works byte by byte.
#include <cstring>

#include "crypto/algorithms/block/blocktype.h"
#include "crypto/api/error.h"

// Turns a block cipher into a byte-granular stream cipher by ciphertext feedback. TnFeedbackCFB
// checks the feedback width, allocates the state and installs one init for both directions with an
// update instance for each. CFBUpdate then chooses a routine by width; each encrypts the register
// r into o, XORs o with the data and feeds the ciphertext back into r. Decryption therefore also
// runs the cipher forwards, and differs only in taking the ciphertext from its input instead of
// its output.
static constexpr const char* kTarnModule = "crypto/algorithms/cfb/cfbtype";

namespace {

struct CfbData : TarnFeedbackData {
    unsigned char o[16];
    unsigned char r[16];
    // Counts the bytes of o already consumed, from 0 to n, where n means a new block is due. Only
    // full-block feedback reads it.
    uint32_t used;
    uint32_t feedbackBits;
    uint32_t stepsPerByte;
};

CfbData* DataOf(TnAlgorithmObject* alg)
{
    return static_cast<CfbData*>(TarnCipherCtxOf(alg)->dataPair.feedbackData);
}

int CFBEncryptInit(TnAlgorithmObject* alg, TnKeyObject* key)
{
    static constexpr const char* kTarnModule = "crypto/algorithms/cfb/cfbimpl";
    CfbData* d = DataOf(alg);
    std::memcpy(d->r, d->iv, d->n);
    // Marks o as exhausted, so the first byte makes CfbBlock encrypt the IV.
    d->used = d->n;
    const int status = d->encryptInit(alg, key);
    if (status != 0) TARN_LOG_APPEND(nullptr, alg, status);
    return status;
}

template <bool kDecrypt>
int CfbBlock(TnAlgorithmObject* alg, const unsigned char* in, uint32_t len, unsigned char* out)
{
    CfbData* d = DataOf(alg);
    for (uint32_t i = 0; i < len; ++i) {
        // With n 16 and a first call of 20 bytes, the cipher runs at i = 0 and i = 16 and used
        // ends at 4; the next call goes on from o[4].
        if (d->used == d->n) {
            TarnEncryptOneBlock(alg, d->encryptUpdate, d->r, d->o);
            d->used = 0;
        }
        // The ciphertext byte is taken before out[i] is written, so input and output may be the
        // same buffer.
        const unsigned char c = kDecrypt ? in[i] : static_cast<unsigned char>(in[i] ^ d->o[d->used]);
        out[i] = static_cast<unsigned char>(in[i] ^ d->o[d->used]);
        // Overwriting r from the front is fine because r is not read again until all n bytes have
        // been replaced.
        d->r[d->used++] = c;
    }
    return 0;
}

template <bool kDecrypt>
int Cfb8(TnAlgorithmObject* alg, const unsigned char* in, uint32_t len, unsigned char* out)
{
    CfbData* d = DataOf(alg);
    for (uint32_t i = 0; i < len; ++i) {
        TarnEncryptOneBlock(alg, d->encryptUpdate, d->r, d->o);
        // Saved because out[i] may overwrite in[i], and decryption still needs the ciphertext byte
        // for the register.
        const unsigned char x = in[i];
        out[i] = static_cast<unsigned char>(x ^ d->o[0]);
        std::memmove(d->r, d->r + 1, d->n - 1);
        d->r[d->n - 1] = kDecrypt ? x : out[i];
    }
    return 0;
}

template <bool kDecrypt>
int Cfb1(TnAlgorithmObject* alg, const unsigned char* in, uint32_t len, unsigned char* out)
{
    CfbData* d = DataOf(alg);
    for (uint32_t i = 0; i < len; ++i) {
        const unsigned char x = in[i];
        unsigned char y = 0;
        // Bits go from the most significant down, with one cipher call for each, so a byte costs
        // eight.
        for (int bit = 7; bit >= 0; --bit) {
            TarnEncryptOneBlock(alg, d->encryptUpdate, d->r, d->o);
            const unsigned inBit = (x >> bit) & 1;
            const unsigned outBit = inBit ^ (d->o[0] >> 7);
            y = static_cast<unsigned char>(y | (outBit << bit));
            const unsigned cipherBit = kDecrypt ? inBit : outBit;
            // Going upwards, each byte takes the top bit of its right neighbour before that
            // neighbour shifts. The last byte has none and takes the ciphertext bit below.
            for (uint32_t k = 0; k + 1 < d->n; ++k)
                d->r[k] = static_cast<unsigned char>((d->r[k] << 1) | (d->r[k + 1] >> 7));
            d->r[d->n - 1] = static_cast<unsigned char>((d->r[d->n - 1] << 1) | cipherBit);
        }
        out[i] = y;
    }
    return 0;
}

template <bool kDecrypt>
int CFBUpdate(TnAlgorithmObject* alg, TnRandomObject*, const unsigned char* in, uint32_t len, unsigned char* out,
              uint32_t* outLen)
{
    CfbData* d = DataOf(alg);
    int status;
    if (d->feedbackBits == 8 * d->n) {
        status = CfbBlock<kDecrypt>(alg, in, len, out);
    } else if (d->feedbackBits == 8) {
        status = Cfb8<kDecrypt>(alg, in, len, out);
    } else {
        // Only a width of 1 gets here, since TnFeedbackCFB admits just 1, 8 and 8 * n.
        status = Cfb1<kDecrypt>(alg, in, len, out);
    }
    *outLen = status == 0 ? len : 0;
    return status;
}

}  // namespace

int TnFeedbackCFB(void* object, void* info, int code)
{
    auto* alg = static_cast<TnAlgorithmObject*>(object);
    const unsigned char* iv = nullptr;
    uint32_t n = 0;
    int status = TarnCheckFeedbackPlace(alg, info, code, &iv, &n);
    // The caller's pointer is followed only once the place check has succeeded.
    const TnCFBFeedbackInfo* cfb = status == 0 ? *static_cast<const TnCFBFeedbackInfo* const*>(info) : nullptr;
    if (status == 0 && cfb->feedbackBits != 1 && cfb->feedbackBits != 8 && cfb->feedbackBits != 8 * n) {
        status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    void* data = nullptr;
    status = TarnAllocFeedbackData(alg, status, sizeof(CfbData), "SetObjectCFB", kTarnModule, __func__, &data);
    if (status != 0) return status;
    auto* d = static_cast<CfbData*>(data);
    d->used = n;
    d->feedbackBits = cfb->feedbackBits;
    d->stepsPerByte = 8;
    TarnInstallFeedback(alg, d, iv, n, CFBEncryptInit, CFBUpdate<false>, CFBEncryptInit, CFBUpdate<true>, 3, true);
    return 0;
}

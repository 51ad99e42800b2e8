// Output feedback: the cipher's encryption makes a key stream, so the object works byte by byte.
#include <cstring>

#include "crypto/algorithms/block/blocktype.h"
#include "crypto/api/error.h"

static constexpr const char* kTarnModule = "crypto/algorithms/ofb/ofbtype";

namespace {

// o is the current key stream block and used the number of its bytes already spent; used == n
// means a new block is due. o has room for 16 bytes, so n may not exceed that.
struct OfbData : TarnFeedbackData {
    unsigned char o[16];
    uint32_t used;
};

OfbData* DataOf(TnAlgorithmObject* alg)
{
    return static_cast<OfbData*>(TarnCipherCtxOf(alg)->dataPair.feedbackData);
}

int OFBEncryptInit(TnAlgorithmObject* alg, TnKeyObject* key)
{
    static constexpr const char* kTarnModule = "crypto/algorithms/ofb/ofbimpl";
    OfbData* d = DataOf(alg);
    // Reloading o from the IV restarts the same key stream at each init.
    std::memcpy(d->o, d->iv, d->n);
    // Marks the block as spent, so the IV itself is never used as key stream: the first byte
    // processed encrypts it first.
    d->used = d->n;
    const int status = d->encryptInit(alg, key);
    if (status != 0) TARN_LOG_APPEND(nullptr, alg, status);
    return status;
}

int OFBUpdate(TnAlgorithmObject* alg, TnRandomObject*, const unsigned char* in, uint32_t len, unsigned char* out,
              uint32_t* outLen)
{
    OfbData* d = DataOf(alg);
    for (uint32_t i = 0; i < len; ++i) {
        // The position survives between calls. With n = 8, a first call of 10 bytes makes blocks
        // before bytes 0 and 8 and leaves used at 2, where the next call goes on.
        if (d->used == d->n) {
            TarnEncryptOneBlock(alg, d->encryptUpdate, d->o, d->o);
            d->used = 0;
        }
        out[i] = in[i] ^ d->o[d->used++];
    }
    *outLen = len;
    return 0;
}

}  // namespace

int TnFeedbackOFB(void* object, void* info, int code)
{
    auto* alg = static_cast<TnAlgorithmObject*>(object);
    const unsigned char* iv = nullptr;
    uint32_t n = 0;
    void* data = nullptr;
    const int status = TarnAllocFeedbackData(alg, TarnCheckFeedbackPlace(alg, info, code, &iv, &n), sizeof(OfbData),
                                             "SetObjectOFB", kTarnModule, __func__, &data);
    if (status != 0) return status;
    auto* d = static_cast<OfbData*>(data);
    d->used = n;
    // Both directions get the same pair of functions: XOR with the same stream undoes itself, so
    // decryption too needs the cipher's encryption.
    TarnInstallFeedback(alg, d, iv, n, OFBEncryptInit, OFBUpdate, OFBEncryptInit, OFBUpdate, 4, true);
    return 0;
}

// HMAC over any digest algorithm object.
#include <cstring>
#include <initializer_list>

#include "crypto/algorithms/block/blocktype.h"
#include "crypto/algorithms/sha1/digesttype.h"
#include "crypto/api/error.h"
#include "crypto/api/keyobj.h"
#include "crypto/api/libctx.h"
#include "tn/symmetric.h"

// Computes HMAC on top of whichever digest implementation the caller names in TnHMACInfo.
// TnAlgorithmImplHMAC creates that digest object, sizes the buffers from its block and digest
// lengths, and installs the callbacks. HMACInit turns the key into an inner and an outer pad and
// starts the inner hash, HMACUpdate feeds it, and HMACFinal closes it and hashes the outer pad
// with the inner result. All three work through the one digest object, so a message must run init,
// update, final without another message in between.
static constexpr const char* kTarnModule = "crypto/algorithms/hmac/hmactype";

namespace {

// The key block and both pads are one digest block long, innerDigest one digest long. The pads are
// as secret as the key, since XOR with a constant gives it back.
struct HmacData {
    TnAlgorithmObject* digest;  // owned
    unsigned char* keyBlock;
    // Count of leading keyBlock bytes mixed into the pads: the key's own length, or the digest
    // length once a long key has been hashed.
    uint32_t keyLength;
    unsigned char* innerPad;
    unsigned char* outerPad;
    unsigned char* innerDigest;
};

struct HmacBlock {
    TarnMacCtx mac;
    HmacData data;
};

HmacData* DataOf(TnAlgorithmObject* alg)
{
    return &static_cast<HmacBlock*>(alg->localCtx)->data;
}
TarnDigestCtx* DigestOf(HmacData* d)
{
    return static_cast<TarnDigestCtx*>(d->digest->localCtx);
}

// Also takes a half-built block whose allocations partly failed, which is why the block comes in
// as an argument: alg->localCtx is not set yet at that point.
void ReleaseHmac(TnAlgorithmObject* alg, void* localCtx)
{
    auto* block = static_cast<HmacBlock*>(localCtx);
    if (!block) return;
    TnLibCtx* lib = TarnObjectLibCtx(alg);
    HmacData& d = block->data;
    if (d.digest) TnDestroyAlgorithmObject(&d.digest);
    // TnFree takes the address of a void pointer, so each pointer goes through a local copy and
    // the field is cleared by hand.
    for (unsigned char** p : {&d.keyBlock, &d.innerPad, &d.outerPad, &d.innerDigest}) {
        void* v = *p;
        TnFree(lib, &v);
        *p = nullptr;
    }
    void* v = block;
    TnFree(lib, &v);
}

// Rebuilds both pads from scratch on each call, so one object can serve one key after another.
int HMACInit(TnAlgorithmObject* alg, TnKeyObject* key)
{
    static constexpr const char* kTarnModule = "crypto/algorithms/hmac/hmacImpl";
    HmacData* d = DataOf(alg);
    TarnDigestCtx* dc = DigestOf(d);
    const uint32_t B = dc->blockLength, L = dc->digestLength;
    if ((key->keyType & TN_KEY_TYPE_ALG_MASK) != TN_KEY_TYPE_HMAC) {
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_INVALID_KEY_OBJ);
        return TN_ERROR_INVALID_KEY_OBJ;
    }
    const TnItem* bytes = nullptr;
    if (const int status = TarnFetchSymmetricKeyBytes(key, &bytes); status != 0) {
        TARN_LOG_APPEND(nullptr, alg, status);
        return status;
    }
    if (!bytes) {
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_INVALID_KEY_OBJ);
        return TN_ERROR_INVALID_KEY_OBJ;
    }
    std::memset(d->keyBlock, 0, B);
    int status = 0;
    // With a 64-byte block, a 64-byte key is copied as it stands and a 65-byte key is replaced by
    // its digest (20 bytes for SHA-1). An empty key skips memcpy, which must not be given a null
    // source even for zero bytes.
    if (bytes->len <= B) {
        if (bytes->len) std::memcpy(d->keyBlock, bytes->data, bytes->len);
        d->keyLength = bytes->len;
    } else {
        // Borrows the digest object that later runs the inner hash, so this hashing has to finish
        // before the inner hash starts below.
        if ((status = dc->init(d->digest)) || (status = dc->update(d->digest, bytes->data, bytes->len)) ||
            (status = dc->final(d->digest, d->keyBlock))) {
            TARN_LOG_APPEND(nullptr, alg, status);
            return status;
        }
        d->keyLength = L;
    }
    // Bytes past keyLength keep the bare constants, which equals XOR with a zero-padded key. A key
    // byte 0x0b gives 0x3d in the inner pad and 0x57 in the outer.
    std::memset(d->innerPad, 0x36, B);
    std::memset(d->outerPad, 0x5C, B);
    for (uint32_t i = 0; i < d->keyLength; ++i) {
        d->innerPad[i] ^= d->keyBlock[i];
        d->outerPad[i] ^= d->keyBlock[i];
    }
    // Leaves the inner hash open after one full pad block; message data continues it from here.
    if ((status = dc->init(d->digest)) || (status = dc->update(d->digest, d->innerPad, B))) {
        TARN_LOG_APPEND(nullptr, alg, status);
    }
    return status;
}

int HMACUpdate(TnAlgorithmObject* alg, const unsigned char* data, uint32_t len)
{
    HmacData* d = DataOf(alg);
    return DigestOf(d)->update(d->digest, data, len);
}

int HMACFinal(TnAlgorithmObject* alg, unsigned char* out)
{
    static constexpr const char* kTarnModule = "crypto/algorithms/hmac/hmacImpl";
    HmacData* d = DataOf(alg);
    TarnDigestCtx* dc = DigestOf(d);
    int status;
    // The inner result must be stored before init restarts the same digest object for the outer
    // hash. The first failing step ends the chain, and out receives digestLength bytes on success.
    if ((status = dc->final(d->digest, d->innerDigest)) || (status = dc->init(d->digest)) ||
        (status = dc->update(d->digest, d->outerPad, dc->blockLength)) ||
        (status = dc->update(d->digest, d->innerDigest, dc->digestLength)) || (status = dc->final(d->digest, out))) {
        TARN_LOG_APPEND(nullptr, alg, status);
    }
    return status;
}

}  // namespace

int TnAlgorithmImplHMAC(void* handleAddress, void* info, int code)
{
    if (code != TN_CODE_ALGORITHM_SET) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_TYPE);
        return TN_ERROR_INVALID_TYPE;
    }
    auto* alg = handleAddress ? *static_cast<TnAlgorithmObject**>(handleAddress) : nullptr;
    const auto* hi = static_cast<const TnHMACInfo*>(info);
    if (!alg) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (!hi || !hi->digestImpl) {
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    // Success sets classByte to the MAC class, so a second set on the same object is refused here,
    // with its state left alone.
    if (alg->classByte != 0) {
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_INVALID_SET);
        return TN_ERROR_INVALID_SET;
    }
    TnLibCtx* lib = TarnObjectLibCtx(alg);
    TnAlgorithmObject* digest = nullptr;
    int status = TnCreateAlgorithmObject(lib, hi->digestImpl, hi->digestInfo, &digest);
    if (status != 0) {
        alg->state = TARN_STATE_UNUSABLE;
        TARN_LOG_APPEND(lib, alg, status);
        return status;
    }
    // The class has to be checked before localCtx is read as a TarnDigestCtx. An HMAC object given
    // as the digest has the MAC class and stops here.
    if (digest->classByte != TARN_ALG_CLASS_DIGEST) {
        TnDestroyAlgorithmObject(&digest);
        alg->state = TARN_STATE_UNUSABLE;
        TARN_LOG_ORIGIN(lib, alg, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    const auto* dc = static_cast<TarnDigestCtx*>(digest->localCtx);
    auto* block = static_cast<HmacBlock*>(TARN_ALLOC_ZERO(lib, sizeof(HmacBlock), TN_MEMORY_KEY_MATERIAL));
    if (block) {
        block->data.digest = digest;
        block->data.keyBlock =
            static_cast<unsigned char*>(TARN_ALLOC_ZERO(lib, dc->blockLength, TN_MEMORY_KEY_MATERIAL));
        block->data.innerPad =
            static_cast<unsigned char*>(TARN_ALLOC_ZERO(lib, dc->blockLength, TN_MEMORY_KEY_MATERIAL));
        block->data.outerPad =
            static_cast<unsigned char*>(TARN_ALLOC_ZERO(lib, dc->blockLength, TN_MEMORY_KEY_MATERIAL));
        block->data.innerDigest =
            static_cast<unsigned char*>(TARN_ALLOC_ZERO(lib, dc->digestLength, TN_MEMORY_KEY_MATERIAL));
    }
    // Once the block exists it owns the digest, so ReleaseHmac destroys it; without a block it is
    // destroyed directly. Exactly one of the two may happen.
    if (!block || !block->data.keyBlock || !block->data.innerPad || !block->data.outerPad || !block->data.innerDigest) {
        if (block) {
            ReleaseHmac(alg, block);
        } else {
            TnDestroyAlgorithmObject(&digest);
        }
        alg->state = TARN_STATE_UNUSABLE;
        TARN_LOG_ORIGIN(lib, alg, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    block->mac.init = HMACInit;
    block->mac.update = HMACUpdate;
    block->mac.final = HMACFinal;
    block->mac.macLength = dc->digestLength;
    block->mac.data = &block->data;
    alg->classByte = TARN_ALG_CLASS_MAC;
    alg->localCtx = block;
    alg->localCtxRelease = ReleaseHmac;
    TarnSetConfigured(alg);
    return 0;
}

// Passes the shared symmetric key routine the HMAC key type, the one HMACInit insists on.
int TnKeyParamHMAC(void* object, void* info, int code)
{
    return TarnSymmetricKeyParam(static_cast<TnKeyObject*>(object), info, code, nullptr, TN_KEY_TYPE_HMAC, nullptr,
                                 "crypto/algorithms/hmac/hmackey", __func__);
}

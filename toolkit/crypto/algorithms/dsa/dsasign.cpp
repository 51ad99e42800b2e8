// DSA signing and verification over a 20-byte SHA-1 digest, as signature algorithm objects.
#include <openssl/crypto.h>

#include <cstring>

#include "crypto/algorithms/dsa/dsa.h"
#include "crypto/algorithms/dsa/dsampint.h"
#include "crypto/algorithms/dsa/dsasigform.h"
#include "crypto/algorithms/ibe/ibefast.h"
#include "crypto/api/error.h"
#include "crypto/api/keyobj.h"
#include "crypto/api/libctx.h"
#include "crypto/api/opctx.h"
#include "tn/algorithm.h"
#include "tn/key.h"
#include "tn/memory.h"
#include "tn/random.h"
#include "tn/symmetric.h"

namespace {

constexpr const char* kSignTypeModule = "crypto/algorithms/dsa/dsasigntype";
constexpr const char* kSignImplModule = "crypto/algorithms/dsa/dsasignimpl";

// Passes TN_LOG_ORIGIN where LOG_APPEND passes 0. Both expand __func__ and __LINE__ at the point
// of use, so they have to stay macros.
#define LOG_ORIGIN(module, obj, status) \
    TarnLogErrorFromContext(nullptr, (obj), (status), 0, TN_LOG_ORIGIN, (module), __func__, __LINE__, nullptr)
#define LOG_APPEND(module, obj, status) \
    TarnLogErrorFromContext(nullptr, (obj), (status), 0, 0, (module), __func__, __LINE__, nullptr)

constexpr int32_t kDigestSHA1 = 1;

// The DSA data of a signature context.
struct DsaSignData {
    // Fixed when the object is set; it also serves as the form number handed to the encoder and
    // decoder.
    uint32_t format;
    TnRandomObject* random;  // recorded by the check for the sign that follows
    TnKeyObject* key;        // the key whose data is in use
    // Borrowed from the caller's key or from temporaryKey, so it is not freed with this struct and
    // is usable only while that key lives.
    TarnDsaKeyData* keyData;
    TnKeyObject* temporaryKey;  // made when the key's data is held elsewhere
};

// Installed as the object's localCtxRelease. The parts go before their holder: the digest object
// and the signature data are reached through ctx, and the temporary key through data, so ctx is
// freed last.
void ReleaseSignCtx(TnAlgorithmObject* alg, void* localCtx)
{
    auto* ctx = static_cast<TarnSignCtx*>(localCtx);
    if (!ctx) return;
    TnLibCtx* libCtx = alg->header.libCtx;
    if (ctx->digestObject) TnDestroyAlgorithmObject(&ctx->digestObject);
    auto* data = static_cast<DsaSignData*>(ctx->data);
    if (data) {
        if (data->temporaryKey) TnDestroyKeyObject(&data->temporaryKey);
        TnFree(libCtx, &data);
    }
    TnFree(libCtx, &ctx);
}

// Creates the SHA-1 object on the first request and hands out the same one afterwards. The context
// keeps ownership and ReleaseSignCtx destroys it, so the caller must not.
int DSAGetDigestObject(TnAlgorithmObject* alg, TnAlgorithmObject** outDigest)
{
    auto* ctx = static_cast<TarnSignCtx*>(alg->localCtx);
    if (!ctx->digestObject) {
        int status = TnCreateAlgorithmObject(alg->header.libCtx, TnAlgorithmImplSHA1, nullptr, &ctx->digestObject);
        if (status != TN_SUCCESS) {
            LOG_APPEND(kSignImplModule, alg, status);
            return status;
        }
    }
    *outDigest = ctx->digestObject;
    return TN_SUCCESS;
}

// Finds the key data to use: the key's own when it holds it with one of the accepted tags,
// else a temporary key made from the info the key gives.
int UseKeyData(TnAlgorithmObject* alg, TnKeyObject* key, bool isPrivate, TarnDsaKeyData** out)
{
    auto* data = static_cast<DsaSignData*>(static_cast<TarnSignCtx*>(alg->localCtx)->data);
    auto* own = static_cast<TarnDsaKeyData*>(key->keyData);
    // Signing needs x, so it takes only data tagged private; verification takes either tag.
    bool tagOk = own && (own->tag == TARN_DSA_KEY_PRIVATE_FLAG || (!isPrivate && own->tag == TARN_DSA_KEY_PUBLIC_FLAG));
    if (!(key->keyType & TN_KEY_TYPE_EXTERNAL) && !(key->keyType & TARN_DSA_KEY_FORWARD_FLAG) && tagOk) {
        *out = own;
        return TN_SUCCESS;
    }
    void* info = nullptr;
    TnParamFunction param = isPrivate ? TnKeyParamDSAPrivate : TnKeyParamDSAPublic;
    int status = TnGetKeyParam(key, param, &info);
    // A key that cannot supply the needed half is reported to the caller as an invalid key object.
    if (status == TN_ERROR_GET_INFO_UNAVAILABLE) status = TN_ERROR_INVALID_KEY_OBJ;
    if (status != TN_SUCCESS) return status;
    // The slot holds one temporary key, so the one from an earlier call goes first. Any keyData
    // pointer taken from it is dead from here on.
    if (data->temporaryKey) TnDestroyKeyObject(&data->temporaryKey);
    // The temporary key is built on the original key's integer context, which is why IsDsaKeyWith
    // insists on mpCtx before this function is reached.
    status = TnCreateKeyObject(alg->header.libCtx, TnKeyImplMpCtx, key->mpCtx, &data->temporaryKey);
    if (status == TN_SUCCESS) status = TnSetKeyParam(data->temporaryKey, param, info);
    if (status != TN_SUCCESS) {
        if (data->temporaryKey) TnDestroyKeyObject(&data->temporaryKey);
        return status;
    }
    *out = static_cast<TarnDsaKeyData*>(data->temporaryKey->keyData);
    return TN_SUCCESS;
}

bool IsDsaKeyWith(const TnKeyObject* key, uint32_t flag)
{
    // The low byte of keyType is compared as the scheme number; flag then selects the private or
    // public half.
    return (key->keyType & 0xFF) == TARN_DSA_SCHEME && (key->keyType & flag) && key->mpCtx;
}

// The digest checks of signing and verifying: SHA-1 only, and a digest exactly q long.
int CheckDigest(const TarnSignCtx* ctx, const unsigned char* digest, uint32_t digestLength)
{
    // The order decides which status is reported when several things are wrong: algorithm first,
    // then length, then a null digest.
    if (ctx->digestAlgorithm != kDigestSHA1) return TN_ERROR_INVALID_INPUT;
    if (digestLength != TARN_DSA_Q_LEN) return TN_ERROR_INVALID_INPUT_LENGTH;
    if (!digest) return TN_ERROR_NULL_ARG;
    return TN_SUCCESS;
}

// Runs before DSASignData and does its validation: it resolves the key data and the random object,
// and stores both in the context for the signing call. The length reported is 40 for the raw form
// and the upper bound 48 for DER, whose real length is known only after signing. It is set even
// when a check then fails.
int DSACheckSignatureInput(TnAlgorithmObject* alg, TnKeyObject* key, TnRandomObject* random,
                           const unsigned char* digest, uint32_t digestLength, uint32_t* outSignatureLength)
{
    auto* ctx = static_cast<TarnSignCtx*>(alg->localCtx);
    auto* data = static_cast<DsaSignData*>(ctx->data);
    *outSignatureLength =
        data->format == TN_DSA_SIGNATURE_RAW ? TARN_DSA_RAW_SIGNATURE_LEN : TARN_DSA_DER_SIGNATURE_MAX;
    int status = TN_SUCCESS;
    TarnDsaKeyData* keyData = nullptr;
    if (!key || !IsDsaKeyWith(key, TARN_DSA_KEY_PRIVATE_FLAG)) status = TN_ERROR_INVALID_KEY_OBJ;
    if (status == TN_SUCCESS) status = UseKeyData(alg, key, true, &keyData);
    // May replace the local random with another object; the result, not the caller's argument, is
    // what gets recorded.
    if (status == TN_SUCCESS) status = TarnDsaPickRandom(alg->header.libCtx, random, &random);
    if (status == TN_SUCCESS) status = CheckDigest(ctx, digest, digestLength);
    if (status != TN_SUCCESS) {
        LOG_ORIGIN(kSignImplModule, alg, status);
        return status;
    }
    // Stored only after every check has passed, so a failed check does not overwrite these three
    // fields.
    data->random = random;
    data->key = key;
    data->keyData = keyData;
    ctx->requiredInputLength = TARN_DSA_Q_LEN;
    return TN_SUCCESS;
}

// Owns the temporaries of one signature.
struct SignScratch {
    TnLibCtx* libCtx = nullptr;
    TnRandomObject* prng = nullptr;
    // The first 32 bytes go into the generator's setup info, the last 32 are fed to it as seed.
    unsigned char seeds[64] = {};
    unsigned char k[TARN_DSA_Q_LEN] = {};
    unsigned char* q = nullptr;
    ~SignScratch()
    {
        // The cleanse function, not memset: a store to memory about to die may be dropped.
        OPENSSL_cleanse(seeds, sizeof seeds);
        OPENSSL_cleanse(k, sizeof k);
        if (q) TnFree(libCtx, &q);
        if (prng) TnDestroyRandomObject(&prng);
    }
};

// Signs with what DSACheckSignatureInput recorded, so that call has to succeed first; the random
// argument and the digest length are ignored here because the check has dealt with both. A private
// generator is seeded from the recorded random object, k values are drawn from it until one gives
// a usable pair, and the pair is encoded in the context's form.
int DSASignData(TnAlgorithmObject* alg, TnKeyObject* key, TnRandomObject*, const unsigned char* digest, uint32_t,
                unsigned char* signature, uint32_t* outSignatureLength)
{
    auto* data = static_cast<DsaSignData*>(static_cast<TarnSignCtx*>(alg->localCtx)->data);
    TarnDsaKeyData* keyData = data->keyData;
    // The numbers must be worked on in the integer context their key belongs to. A temporary key
    // may be left over from an earlier call while the present key uses its own data, so its mere
    // existence proves nothing; comparing keyData tells which key is in use.
    TnMpIntCtx* mpCtx =
        data->temporaryKey && keyData == data->temporaryKey->keyData ? data->temporaryKey->mpCtx : key->mpCtx;
    TnLibCtx* libCtx = alg->header.libCtx;
    SignScratch scratch;
    // Needed before anything is allocated, since the destructor frees q through it on every way
    // out.
    scratch.libCtx = libCtx;
    TarnMpScope mp(mpCtx);
    const TnMpIntOps* ops = mp.ops();
    uint32_t qLength = 0;
    // The last argument counts the stages 1, 2 and 3 of the operation; a failure status from any
    // of them ends the signature.
    int status = TarnSurrenderReport(alg, TARN_DSA_EVENT_SIGN, 3, 1);
    if (status == TN_SUCCESS) status = TnGenerateRandomBytes(data->random, scratch.seeds, sizeof scratch.seeds);
    if (status == TN_SUCCESS) status = TarnDsaMpToBytesAlloc(libCtx, ops, keyData->q, &scratch.q, &qLength);
    if (status == TN_SUCCESS) {
        // The generator is given q, so that its output serves as k for this key's group.
        TnFips186Info info{scratch.seeds, 32,    scratch.q,
                           qLength,       mpCtx, TN_FIPS186_PRNG_K_GEN | TN_FIPS186_PRNG_DISCARD_FIRST};
        status = TnCreateRandomObject(libCtx, TnRandomImplFips186Prng, &info, &scratch.prng);
    }
    if (status == TN_SUCCESS) status = TnSeedRandom(scratch.prng, scratch.seeds + 32, 32);
    if (status == TN_SUCCESS) status = TarnSurrenderReport(alg, TARN_DSA_EVENT_SIGN, 3, 2);
    TnMpInt *k, *r, *s;
    if (status == TN_SUCCESS) status = mp.makeAll(&k, &r, &s);
    int ok = 0;
    // ok stays 0 without an error when k has no inverse or when r or s comes out zero; only then
    // is a fresh k drawn. An error status ends the loop at once, and the limit of 100 keeps a
    // generator that never yields a usable k from looping forever.
    for (int attempt = 0; status == TN_SUCCESS && !ok && attempt < 100; ++attempt) {
        status = TnGenerateRandomBytes(scratch.prng, scratch.k, sizeof scratch.k);
        if (status == TN_SUCCESS) status = TarnDsaBytesToMp(ops, scratch.k, sizeof scratch.k, k);
        if (status == TN_SUCCESS)
            status = TarnDsaSignWithK(mpCtx, keyData->p, keyData->q, keyData->g, keyData->x, k, digest, r, s, &ok);
    }
    // All attempts ran without an error but none gave a usable pair.
    if (status == TN_SUCCESS && !ok) status = TN_ERROR_SIGNATURE_COMPUTATION;
    // Both values are below q, so 20 bytes always hold them.
    unsigned char rBytes[TARN_DSA_Q_LEN + 1], sBytes[TARN_DSA_Q_LEN + 1];
    uint32_t rLength = 0, sLength = 0;
    int negative = 0;
    // The conversion may return fewer than 20 bytes; the encoder restores the alignment or writes
    // the shorter INTEGER.
    if (status == TN_SUCCESS) status = ops->mpIntToOctetString(r, &negative, rBytes, sizeof rBytes, &rLength);
    if (status == TN_SUCCESS) status = ops->mpIntToOctetString(s, &negative, sBytes, sizeof sBytes, &sLength);
    if (status == TN_SUCCESS)
        status = TarnDsaEncodeSignature(static_cast<int>(data->format), rBytes, rLength, sBytes, sLength, signature,
                                        outSignatureLength);
    if (status == TN_SUCCESS) status = TarnSurrenderReport(alg, TARN_DSA_EVENT_SIGN, 3, 3);
    if (status != TN_SUCCESS) {
        LOG_APPEND(kSignImplModule, alg, status);
        return status;
    }
    return TN_SUCCESS;
}

// Keeps two outcomes apart. A bad key, digest or signature encoding returns an error, while a
// well-formed signature that does not match returns TN_SUCCESS with *outResult 0. It does its own
// checks, so no separate input check has to come before it.
int DSAVerifyData(TnAlgorithmObject* alg, TnKeyObject* key, TnRandomObject*, const unsigned char* digest,
                  uint32_t digestLength, const unsigned char* signature, uint32_t signatureLength, int* outResult)
{
    auto* ctx = static_cast<TarnSignCtx*>(alg->localCtx);
    auto* data = static_cast<DsaSignData*>(ctx->data);
    *outResult = 0;
    int status = TarnSurrenderReport(alg, TARN_DSA_EVENT_VERIFY, 3, 1);
    if (status != TN_SUCCESS) {
        LOG_ORIGIN(kSignImplModule, alg, status);
        return status;
    }
    TarnDsaKeyData* keyData = nullptr;
    if (!key || !IsDsaKeyWith(key, TARN_DSA_KEY_PUBLIC_FLAG)) {
        status = TN_ERROR_INVALID_KEY_OBJ;
    } else {
        status = UseKeyData(alg, key, false, &keyData);
    }
    if (status == TN_SUCCESS) status = CheckDigest(ctx, digest, digestLength);
    const unsigned char *rBytes = nullptr, *sBytes = nullptr;
    uint32_t rLength = 0, sLength = 0;
    if (status == TN_SUCCESS)
        status = TarnDsaDecodeSignature(static_cast<int>(data->format), signature, signatureLength, &rBytes, &rLength,
                                        &sBytes, &sLength);
    if (status != TN_SUCCESS) {
        LOG_ORIGIN(kSignImplModule, alg, status);
        return status;
    }
    // As in signing, the context must be that of the key whose data was chosen, not of a temporary
    // key left from before.
    TnMpIntCtx* mpCtx =
        data->temporaryKey && keyData == data->temporaryKey->keyData ? data->temporaryKey->mpCtx : key->mpCtx;
    TarnMpScope mp(mpCtx);
    const TnMpIntOps* ops = mp.ops();
    TnMpInt *r, *s, *w, *h, *u1, *u2, *v, *t;
    status = mp.makeAll(&r, &s, &w, &h, &u1, &u2, &v, &t);
    if (status == TN_SUCCESS) status = TarnDsaBytesToMp(ops, rBytes, rLength, r);
    if (status == TN_SUCCESS) status = TarnDsaBytesToMp(ops, sBytes, sLength, s);
    if (status == TN_SUCCESS) status = TarnSurrenderReport(alg, TARN_DSA_EVENT_VERIFY, 3, 2);
    // r and s must lie in 1 .. q-1: a value at or above q would let one signature take many forms.
    bool inRange = false;
    // The decoder limits only byte lengths, so zero and values of q or more still arrive here. Out
    // of range is not an error: it skips the arithmetic and leaves the result at 0.
    if (status == TN_SUCCESS) {
        int rClass = 0, sClass = 0, rCmp = 0, sCmp = 0;
        status = ops->evenOddZeroPositiveNegative(r, &rClass);
        if (status == TN_SUCCESS) status = ops->evenOddZeroPositiveNegative(s, &sClass);
        if (status == TN_SUCCESS) status = ops->compare(r, keyData->q, &rCmp);
        if (status == TN_SUCCESS) status = ops->compare(s, keyData->q, &sCmp);
        inRange = rClass > 0 && sClass > 0 && rCmp < 0 && sCmp < 0;
    }
    if (status == TN_SUCCESS && inRange) {
        status = ops->modInvert(s, keyData->q, w);
        // Without an inverse the signature cannot be valid, so this becomes a plain mismatch
        // instead of a failure.
        if (status == TN_ERROR_NO_INVERSE) {
            inRange = false;
            status = TN_SUCCESS;
        }
    }
    if (status == TN_SUCCESS && inRange) {
        // u1 = H w mod q; u2 = r w mod q; v = ((g^u1 y^u2) mod p) mod q
        status = TarnDsaBytesToMp(ops, digest, TARN_DSA_Q_LEN, h);
        // t receives each full product before its reduction, so the 160-bit operands may briefly
        // grow to twice that width.
        if (status == TN_SUCCESS) status = ops->multiply(h, w, t);
        if (status == TN_SUCCESS) status = ops->modReduce(t, keyData->q, u1);
        if (status == TN_SUCCESS) status = ops->multiply(r, w, t);
        if (status == TN_SUCCESS) status = ops->modReduce(t, keyData->q, u2);
        if (status == TN_SUCCESS) status = ops->modExp(keyData->g, u1, keyData->p, v);
        // w is free for reuse, because u1 and u2 were the last values to need the inverse of s.
        if (status == TN_SUCCESS) status = ops->modExp(keyData->y, u2, keyData->p, w);
        if (status == TN_SUCCESS) status = ops->multiply(v, w, t);
        // The reduction by p has to come before the one by q; reducing the product straight by q
        // would give a different number.
        if (status == TN_SUCCESS) status = ops->modReduce(t, keyData->p, v);
        if (status == TN_SUCCESS) status = ops->modReduce(v, keyData->q, t);
        int cmp = 1;
        if (status == TN_SUCCESS) status = ops->compare(t, r, &cmp);
        // Provisional: if the last report below fails, the error path sets the result back to 0.
        if (status == TN_SUCCESS && cmp == 0) *outResult = 1;
        if (status == TN_SUCCESS) status = TarnSurrenderReport(alg, TARN_DSA_EVENT_VERIFY, 3, 3);
    }
    if (status != TN_SUCCESS) {
        *outResult = 0;
        LOG_APPEND(kSignImplModule, alg, status);
        return status;
    }
    return TN_SUCCESS;
}

// Allocates the context and its signature data and attaches them to alg. Nothing is attached until
// both allocations have succeeded, so after a failure alg->localCtx is still null. From then on
// ReleaseSignCtx owns the cleanup.
int MakeSignCtx(TnAlgorithmObject* alg, uint32_t format)
{
    TnLibCtx* libCtx = alg->header.libCtx;
    TarnSignCtx* ctx = nullptr;
    DsaSignData* data = nullptr;
    int status = TnMalloc(libCtx, sizeof(TarnSignCtx), 0, &ctx);
    if (status == TN_SUCCESS) status = TnMalloc(libCtx, sizeof(DsaSignData), TN_MEMORY_KEY_MATERIAL, &data);
    if (status != TN_SUCCESS) {
        // The data allocation comes last, so on failure ctx is the only block that can be held.
        TnFree(libCtx, &ctx);
        return status;
    }
    // The zeroed fields carry meaning: a null digestObject means not yet created, a null
    // temporaryKey means none, and a null verify stays so unless the class asks for verification.
    memset(ctx, 0, sizeof *ctx);
    memset(data, 0, sizeof *data);
    data->format = format;
    ctx->getDigestObject = DSAGetDigestObject;
    ctx->checkInput = DSACheckSignatureInput;
    ctx->sign = DSASignData;
    ctx->flags = 1;
    ctx->digestAlgorithm = kDigestSHA1;
    ctx->data = data;
    alg->localCtx = ctx;
    alg->localCtxRelease = ReleaseSignCtx;
    return TN_SUCCESS;
}

// Shared body of the three public set functions, which differ only in classByte. It accepts an
// object only once: classByte must still be 0 and localCtx null. info must point to a uint32_t
// holding one of the two signature forms.
int DsaImpl(void* handleAddress, void* info, int code, uint8_t classByte)
{
    auto** handle = static_cast<TnAlgorithmObject**>(handleAddress);
    TnAlgorithmObject* alg = handle ? *handle : nullptr;
    int status = TN_SUCCESS;
    if (code != TN_CODE_ALGORITHM_SET) {
        status = TN_ERROR_INVALID_TYPE;
    } else if (!alg) {
        status = TN_ERROR_NULL_ARG;
    } else if (alg->classByte != 0 || alg->localCtx) {
        status = TN_ERROR_INVALID_SET;
    } else if (!info || (*static_cast<const uint32_t*>(info) != TN_DSA_SIGNATURE_RAW &&
                         *static_cast<const uint32_t*>(info) != TN_DSA_SIGNATURE_DER)) {
        status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    if (status == TN_SUCCESS) {
        status = MakeSignCtx(alg, *static_cast<const uint32_t*>(info));
        // Only a failed setup marks the object unusable; a call refused by the checks above leaves
        // its state alone.
        if (status != TN_SUCCESS) alg->state = TARN_STATE_UNUSABLE;
    }
    if (status != TN_SUCCESS) {
        // A memory failure is logged without the origin flag, the other statuses with it.
        TarnLogErrorFromContext(nullptr, alg, status, 0, status == TN_ERROR_MEMORY ? 0 : TN_LOG_ORIGIN, kSignTypeModule,
                                __func__, __LINE__, nullptr);
        return status;
    }
    auto* ctx = static_cast<TarnSignCtx*>(alg->localCtx);
    if (classByte & TARN_ALG_CLASS_VERIFY) ctx->verify = DSAVerifyData;
    // MakeSignCtx installs the signing functions for every class, so a verify-only object has to
    // lose them again here.
    if (!(classByte & TARN_ALG_CLASS_SIGN)) {
        ctx->checkInput = nullptr;
        ctx->sign = nullptr;
    }
    // Set last, because a nonzero classByte is what makes a second set call fail and what
    // TarnDsaFixDigestSHA1 looks for.
    alg->classByte = classByte;
    TarnSetConfigured(alg);
    return TN_SUCCESS;
}

}  // namespace

namespace {

// Fixed-width numbers of the limb kernels the identity-based secrets use: a sum through the
// integer library takes time after the operands' limb counts, which would show k's and t's
// leading zeros. A value that does not fit the width is refused.
int ToFixed(const TnMpIntOps* ops, const TnMpInt* value, uint32_t width, ibefast::Num* out)
{
    // Room for 21 bytes, the widest width in use: 20 for values modulo q and 21 for k + q. A
    // larger width would overrun both arrays.
    unsigned char bytes[TARN_DSA_Q_LEN + 1] = {};
    unsigned char fixed[TARN_DSA_Q_LEN + 1] = {};
    uint32_t length = 0;
    int negative = 0;
    int status = ops->mpIntToOctetString(value, &negative, bytes, width, &length);
    if (status == TN_SUCCESS && negative) status = TN_ERROR_INVALID_INPUT;
    if (status == TN_SUCCESS) {
        // Right-aligns the value: 18 bytes in a width of 20 land at offset 2, behind two zero
        // bytes.
        std::memcpy(fixed + (width - length), bytes, length);
        *out = ibefast::numFromBytes(fixed, width);
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
    OPENSSL_cleanse(fixed, sizeof fixed);
    return status;
}

// Consumes value: its limbs are wiped whether or not the conversion succeeds, so the caller cannot
// use them again.
int FromFixed(const TnMpIntOps* ops, ibefast::Num* value, uint32_t width, TnMpInt* out)
{
    unsigned char bytes[TARN_DSA_Q_LEN + 1] = {};
    int status = ibefast::numToBytes(*value, bytes, width) ? TN_SUCCESS : TN_ERROR_INVALID_INPUT;
    if (status == TN_SUCCESS) status = TarnDsaBytesToMp(ops, bytes, width, out);
    OPENSSL_cleanse(bytes, sizeof bytes);
    OPENSSL_cleanse(value->w.data(), value->w.size() * sizeof value->w[0]);
    return status;
}

// (a + b) mod modulus for a, b below it, in fixed-width limbs; the modulus is public.
int ModAddSecret(const TnMpIntOps* ops, const TnMpInt* a, const TnMpInt* b, const TnMpInt* modulus, uint32_t width,
                 TnMpInt* result)
{
    // The operands are copied into fixed-width numbers before result is written, so result may be
    // the same integer as a or b. The sum is wiped by FromFixed and the two operands below; m is
    // public and is left.
    ibefast::Num x, y, m, sum;
    int status = ToFixed(ops, a, width, &x);
    if (status == TN_SUCCESS) status = ToFixed(ops, b, width, &y);
    if (status == TN_SUCCESS) status = ToFixed(ops, modulus, width, &m);
    if (status == TN_SUCCESS && !ibefast::numModAddSecret(sum, x, y, m)) status = TN_ERROR_INVALID_INPUT;
    if (status == TN_SUCCESS) status = FromFixed(ops, &sum, width, result);
    OPENSSL_cleanse(x.w.data(), x.w.size() * sizeof x.w[0]);
    OPENSSL_cleanse(y.w.data(), y.w.size() * sizeof y.w[0]);
    return status;
}

}  // namespace

// Makes one signature attempt with the given k, which must be below q. TN_SUCCESS with *outOk 0
// means that this k is unusable and the caller should try another; an error status means that the
// computation itself failed. r and s are to be used only when *outOk is 1.
int TarnDsaSignWithK(TnMpIntCtx* mpCtx, const TnMpInt* p, const TnMpInt* q, const TnMpInt* g, const TnMpInt* x,
                     const TnMpInt* k, const unsigned char* digest, TnMpInt* r, TnMpInt* s, int* outOk)
{
    *outOk = 0;
    TarnMpScope mp(mpCtx);
    const TnMpIntOps* ops = mp.ops();
    if (!ops) return TN_ERROR_INVALID_MP_INT_CTX;
    // Timing of k or x recovers the private key from a few signatures: every operation on them goes
    // through the provider's constant-time operations, and only public values are reduced plainly.
    TnMpInt *t, *kInv, *h, *kq, *q2;
    int status = mp.makeAll(&t, &kInv, &h, &kq, &q2);
    // r = (g^k mod p) mod q, computed as g^(k + q): g has order q, and k + q has the same width
    // whatever k is, so the exponentiation's length does not show k's leading zeros. k + q is
    // below 2q, so it is the sum modulo 2q (public).
    if (status == TN_SUCCESS) status = ops->mpIntToMpInt(q, q2);
    // q2 becomes 2q, the modulus for the sum that follows.
    if (status == TN_SUCCESS) status = ops->shiftLeftBits(q2, 1);
    // One byte wider than q, since 2q does not fit in 20 bytes when q fills all 160 bits. With k
    // and q both below 2q, the operands meet ModAddSecret's precondition.
    if (status == TN_SUCCESS) status = ModAddSecret(ops, k, q, q2, TARN_DSA_Q_LEN + 1, kq);
    if (status == TN_SUCCESS) status = ops->modExpSecret(g, kq, p, t);
    if (status == TN_SUCCESS) status = ops->modReduce(t, q, r);
    // t = x r mod q
    if (status == TN_SUCCESS) status = ops->modMultiplySecret(x, r, q, t);
    if (status == TN_SUCCESS) {
        status = ops->modInvertPrimeSecret(k, q, kInv);
        // *outOk is still 0, so DSASignData draws a new k; k = 0 is such a case.
        if (status == TN_ERROR_NO_INVERSE) return TN_SUCCESS;
    }
    // s = k^-1 (H + t) mod q, H reduced first (it is public).
    if (status == TN_SUCCESS) status = TarnDsaBytesToMp(ops, digest, TARN_DSA_Q_LEN, h);
    // A 20-byte digest can be q or more, and ModAddSecret needs both operands below its modulus.
    if (status == TN_SUCCESS) status = ops->modReduce(h, q, h);
    if (status == TN_SUCCESS) status = ModAddSecret(ops, h, t, q, TARN_DSA_Q_LEN, t);
    if (status == TN_SUCCESS) status = ops->modMultiplySecret(kInv, t, q, s);
    int rClass = 0, sClass = 0;
    if (status == TN_SUCCESS) status = ops->evenOddZeroPositiveNegative(r, &rClass);
    if (status == TN_SUCCESS) status = ops->evenOddZeroPositiveNegative(s, &sClass);
    // The standard demands a new k when r or s is zero; such a pair would also fail the range
    // check in DSAVerifyData.
    if (status == TN_SUCCESS) *outOk = rClass != 0 && sClass != 0;
    return status;
}

// Flags the digest choice as fixed and sets it to SHA-1. The object must already have been set for
// signing or verifying, since both the context and the class bits come from DsaImpl; otherwise it
// returns TN_ERROR_INVALID_ALG_OBJ.
int TarnDsaFixDigestSHA1(TnAlgorithmObject* alg)
{
    auto* ctx = alg ? static_cast<TarnSignCtx*>(alg->localCtx) : nullptr;
    if (!ctx || !(alg->classByte & (TARN_ALG_CLASS_SIGN | TARN_ALG_CLASS_VERIFY))) return TN_ERROR_INVALID_ALG_OBJ;
    ctx->flags |= TARN_SIGN_DIGEST_FIXED;
    ctx->digestAlgorithm = kDigestSHA1;
    return TN_SUCCESS;
}

int TnAlgorithmImplDSASign(void* handleAddress, void* info, int code)
{
    return DsaImpl(handleAddress, info, code, TARN_ALG_CLASS_SIGN);
}

int TnAlgorithmImplDSAVerify(void* handleAddress, void* info, int code)
{
    return DsaImpl(handleAddress, info, code, TARN_ALG_CLASS_VERIFY);
}

// One object for both directions: it keeps the signing functions and gains DSAVerifyData.
int TnAlgorithmImplDSASignVerify(void* handleAddress, void* info, int code)
{
    return DsaImpl(handleAddress, info, code, TARN_ALG_CLASS_SIGN_VERIFY);
}

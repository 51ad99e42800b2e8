// Identity-based cipher algorithm objects: the Impls that configure an object as a BF, BF with a
// digest, or BB cipher, and the operations they install. The whole message is one block: the
// object encrypts and decrypts in one final call.
#include <openssl/crypto.h>

#include <cstring>

#include "crypto/algorithms/ibe/ops/ibeobj.h"
#include "crypto/api/error.h"
#include "crypto/api/keyobj.h"
#include "crypto/api/libctx.h"
#include "crypto/api/opctx.h"
#include "crypto/api/paramobj.h"
#include "tn/algorithm.h"
#include "tn/key.h"
#include "tn/memory.h"
#include "tn/parameter.h"

namespace {

const char kModuleType[] = "crypto/algorithms/ibe/ibeenctype";
const char kModuleBF[] = "crypto/algorithms/ibe/ibeencimpl";
const char kModuleBB[] = "crypto/algorithms/ibe/bbencimpl";

// How often encryption runs the scheme again after a run that failed on its random draw.
constexpr int kEncryptRetries = 10;

struct IbeCipherData {
    uint32_t family;  // 1 BF, 4 BB
    // An owned copy made by BindKey, because the key that supplied it may be gone by the time
    // Encrypt runs.
    unsigned char* identity;
    uint32_t identityLength;
    // Owned. Holds the y values that DecryptInit computes, one for a BF key and two in a row for a
    // BB key, each as long as the prime.
    unsigned char* privateY;
    uint32_t privateYLength;
    TnAlgorithmObject* digest;  // BF with a digest only (owned)
    // 32 with a digest and 0 without one, since the block is allocated zeroed.
    uint32_t digestLength;
    void* schemeCtx;             // one counted use, handed back on release
    TnIBECacheCtx* schemeCache;  // the cache that counts it, or null
    // Or, when the key's parameters hold their set's context: a clone of them, which shares it.
    TnParameterObject* params;
};

// One allocation holds both parts and is freed as a whole by ReleaseIBECipherCtx. SetUp stores
// pointers into the block within the block itself, so it must not be copied or moved.
struct IbeCipherBlock {
    TarnCipherCtx cipher;
    IbeCipherData ibe;
};

// Returns null unless the class byte marks the object as one set up here, so the local context of
// another kind of algorithm is never cast to this type. The operations turn that null into an
// error.
IbeCipherBlock* BlockOf(TnAlgorithmObject* alg)
{
    return alg && alg->classByte == TARN_ALG_CLASS_IBE_CIPHER ? static_cast<IbeCipherBlock*>(alg->localCtx) : nullptr;
}

const char* ModuleOf(uint32_t family)
{
    return family == TARN_IBE_TYPE_BB ? kModuleBB : kModuleBF;
}

// Logs the failure and hands the status back, so callers can report and return in one statement.
// Passing origin as true marks the entry as the place where the error arose; a status that came up
// from the scheme or key calls is logged with false.
int Fail(const void* object, int status, bool origin, const char* module, const char* function, int line)
{
    TarnLogErrorFromContext(nullptr, object, status, 0, origin ? TN_LOG_ORIGIN : 0u, module, function, line, nullptr);
    return status;
}

// Gives back the scheme context by the route it came from. If params is set, the context belongs
// to that clone, so the pointer is just cleared and the clone destroyed; otherwise the counted use
// goes back through the release function of the family. BindKey also calls this on a block that
// was never bound, when all these pointers are still null.
void ReleaseScheme(IbeCipherData* ibe)
{
    if (ibe->params) {
        ibe->schemeCtx = nullptr;
        TnDestroyParameterObject(&ibe->params);
    } else if (ibe->family == TARN_IBE_TYPE_BB)
        TarnReleaseBbCtx(&ibe->schemeCache, &ibe->schemeCtx);
    else
        TarnReleaseBfCtx(&ibe->schemeCache, &ibe->schemeCtx);
}

// Installed as localCtxRelease and also called directly by TearDown. What ibe points to is
// released first, because ibe lies inside the block that is freed last.
void ReleaseIBECipherCtx(TnAlgorithmObject* alg, void* localCtx)
{
    auto* block = static_cast<IbeCipherBlock*>(localCtx);
    if (!block) return;
    TnLibCtx* libCtx = TarnObjectLibCtx(alg);
    IbeCipherData* ibe = &block->ibe;
    ReleaseScheme(ibe);
    TnDestroyAlgorithmObject(&ibe->digest);
    TnFree(libCtx, &ibe->identity);
    TnFree(libCtx, &ibe->privateY);
    void* p = block;
    TnFree(libCtx, &p);
}

// ---- Operations. ----

int GetOutputSize(TnAlgorithmObject* alg, int callKind, const unsigned char*, uint32_t inputLength, uint32_t* outLength,
                  uint32_t* outHeldBack, TnRandomObject*)
{
    // Besides answering the size question, this records the block sizes that Encrypt and Decrypt
    // later pass to the scheme as the capacity of the output buffer, so it has to run, with the
    // same input length, before either of them.
    IbeCipherBlock* block = BlockOf(alg);
    const char* module = ModuleOf(block ? block->ibe.family : TARN_IBE_TYPE_BF);
    const char* name =
        block && block->ibe.family == TARN_IBE_TYPE_BB ? "BBType1IBEGetOutputSize" : "BFType1IBEGetOutputSize";
    // The message is a single block, so there is nothing to size for an update call.
    if (callKind != TARN_CALL_ENCRYPT_FINAL && callKind != TARN_CALL_DECRYPT_FINAL)
        return Fail(alg, TN_ERROR_INVALID_CALL_ORDER, true, module, name, __LINE__);
    if (!block || !block->ibe.schemeCtx) return Fail(alg, TN_ERROR_INVALID_CALL_ORDER, true, module, name, __LINE__);
    uint32_t size = 0;
    int status;
    if (callKind == TARN_CALL_ENCRYPT_FINAL) {
        // A ciphertext of an empty message could never be opened (decryption refuses a zero-length
        // plaintext), so refuse to make one.
        if (inputLength == 0) return Fail(alg, TN_ERROR_INVALID_INPUT, true, module, name, __LINE__);
        status = TarnIbeSchemeCiphertextSize(block->ibe.schemeCtx, inputLength, &size);
        if (status) return Fail(alg, status, false, module, name, __LINE__);
        block->cipher.inputBlockSize = inputLength;
        block->cipher.outputBlockSize = size;
    } else {
        status = TarnIbeSchemePlaintextSize(block->ibe.schemeCtx, inputLength, &size);
        if (status) return Fail(alg, status, false, module, name, __LINE__);
        if (size == 0) return Fail(alg, TN_ERROR_INVALID_INPUT, true, module, name, __LINE__);
        // The sizes are swapped on purpose: in both directions inputBlockSize is the plaintext
        // length and outputBlockSize the ciphertext length. Decrypt therefore uses inputBlockSize
        // as its output capacity.
        block->cipher.inputBlockSize = size;
        block->cipher.outputBlockSize = inputLength;
    }
    *outLength = size;
    *outHeldBack = 0;
    return 0;
}

// Binds the key: MP-integer context, scheme context of its parameters, identity. Shared by both
// inits; needPrivate asks for private key data.
int BindKey(TnAlgorithmObject* alg, TnKeyObject* key, bool needPrivate, const char* name)
{
    IbeCipherBlock* block = BlockOf(alg);
    uint32_t family = block ? block->ibe.family : TARN_IBE_TYPE_BF;
    const char* module = ModuleOf(family);
    if (!block) return Fail(alg, TN_ERROR_INVALID_CIPHER_OBJ, true, module, name, __LINE__);
    TnLibCtx* libCtx = TarnObjectLibCtx(alg);
    // Decryption insists on the 0x1000 bit, while encryption accepts a key with either 0x1000 or
    // 0x2000. The low byte of keyType has to equal the family, so a BB key cannot be bound to a BF
    // object or the reverse.
    uint32_t want = needPrivate ? 0x1000u : 0x3000u;
    if (!TarnIsKind(key, TN_KIND_KEY) || (key->keyType & 0xFF) != family || !(key->keyType & want) || !key->mpCtx)
        return Fail(alg, TN_ERROR_INVALID_KEY_OBJ, true, module, name, __LINE__);
    // Unless the key is marked as set and not external, its accessor is called first. Just the
    // status matters here; the data itself is read below through TnGetKeyParam.
    if ((key->keyType & (TN_KEY_TYPE_SET | TN_KEY_TYPE_EXTERNAL)) != TN_KEY_TYPE_SET) {
        void* data = nullptr;
        if (!key->keyDataAccessor) return Fail(alg, TN_ERROR_INVALID_KEY_OBJ, true, module, name, __LINE__);
        int status = key->keyDataAccessor(key, &data);
        if (status) return Fail(alg, status, false, module, name, __LINE__);
    }
    TnMpIntCtx* mp = nullptr;
    int status = TnCloneObject(key->mpCtx, &mp);
    if (status) return Fail(alg, status, false, module, name, __LINE__);
    // The old context goes only after the clone of the new one exists, so a failed clone leaves
    // the object with the context it had.
    TnDestroyMpIntCtx(&alg->mpCtx);
    alg->mpCtx = mp;

    TnIBEPublicKeyInfo* pub = nullptr;
    status =
        TnGetKeyParam(key, family == TARN_IBE_TYPE_BB ? TnKeyParamBBType1IBEPublic : TnKeyParamBFType1IBEPublic, &pub);
    if (status) return Fail(alg, status, false, module, name, __LINE__);
    if (!pub->identity.data || !pub->identity.len)
        return Fail(alg, TN_ERROR_INVALID_KEY_OBJ, true, module, name, __LINE__);
    IbeCipherData* ibe = &block->ibe;
    // The earlier scheme context is kept until the new key has passed its checks and its public
    // data has been read; from here on the object is bound to the new key or to none.
    ReleaseScheme(ibe);
    uint32_t heldType = family == TARN_IBE_TYPE_BB ? TN_PARAM_TYPE_BB_TYPE1_PARAMS : TN_PARAM_TYPE_BF_TYPE1_PARAMS;
    if (TarnIsKind(pub->params, TN_KIND_PARAMETER) && pub->params->paramType == heldType &&
        TarnParameterSchemeCtx(pub->params)) {
        // The parameters made (or found) their set's context already: nothing is looked up or
        // built again, with or without a cache.
        status = TnCloneObject(pub->params, &ibe->params);
        // The context is taken from the object's own clone, not from the key's parameters, so it
        // stays valid for as long as ibe->params is held. ReleaseScheme recognises this case by
        // params being set.
        if (!status) ibe->schemeCtx = TarnParameterSchemeCtx(ibe->params);
    } else if (family == TARN_IBE_TYPE_BB) {
        TnBBType1IBEParamsInfo* record = nullptr;
        status = TnGetParameterParam(pub->params, TnParameterParamBBType1IBEParams, &record);
        if (!status)
            status = TarnGetBBCtxFromIBEParams(libCtx, mp, record, 0, nullptr, nullptr, nullptr, &ibe->schemeCtx,
                                               &ibe->schemeCache);
    } else {
        TnBFType1IBEParamsInfo* record = nullptr;
        status = TnGetParameterParam(pub->params, TnParameterParamBFType1IBEParams, &record);
        if (!status)
            status = TarnGetBfCtxFromIBEParams(libCtx, mp, reinterpret_cast<TnBFType1IBECurveInfo*>(record),
                                               &record->pubPoint, 0, nullptr, &ibe->schemeCtx, &ibe->schemeCache);
    }
    if (status) return Fail(alg, status, false, module, name, __LINE__);
    // The length is cleared along with the old identity, so a failed allocation leaves a null
    // pointer with length 0, and Encrypt then refuses to run.
    TnFree(libCtx, &ibe->identity);
    ibe->identityLength = 0;
    ibe->identity = static_cast<unsigned char*>(TARN_ALLOC(libCtx, pub->identity.len, 0));
    if (!ibe->identity) return Fail(alg, TN_ERROR_MEMORY, true, module, name, __LINE__);
    memcpy(ibe->identity, pub->identity.data, pub->identity.len);
    ibe->identityLength = pub->identity.len;
    return 0;
}

// A null block is passed on to BindKey, which reports it; the choice of name made here serves the
// error log.
int EncryptInit(TnAlgorithmObject* alg, TnKeyObject* key)
{
    IbeCipherBlock* block = BlockOf(alg);
    bool bb = block && block->ibe.family == TARN_IBE_TYPE_BB;
    return BindKey(alg, key, false, bb ? "BBType1IBEPubEncryptInit" : "BFType1IBEPubEncryptInit");
}

// The compressed form (parity of y, then x) of a point with both coordinates of n octets.
void CompressPoint(const TnIBEPoint& pt, uint32_t n, unsigned char* out)
{
    // Clearing all n + 1 octets first supplies the leading zeros of a short x. With n = 4, x = 0A
    // 0B and an odd y the result is 03 00 00 0A 0B.
    memset(out, 0, n + 1);
    // The lowest bit of the last octet of y is its parity, so the prefix is 02 for an even y and
    // 03 for an odd one. An empty y counts as even.
    out[0] = static_cast<unsigned char>(0x02 | (pt.y.len ? (pt.y.data[pt.y.len - 1] & 1) : 0));
    // If x is longer than n octets, its last n are taken, which drops leading octets.
    uint32_t xl = pt.x.len <= n ? pt.x.len : n;
    memcpy(out + 1 + (n - xl), pt.x.data + (pt.x.len - xl), xl);
}

// Binds the key as encryption does and then turns each private point into the y value that the
// scheme's decryption takes. BindKey has to come first: it rejects a null block and provides the
// scheme context and alg->mpCtx used for the conversion. The new y values replace the old ones
// only after every point has been converted.
int DecryptInit(TnAlgorithmObject* alg, TnKeyObject* key)
{
    IbeCipherBlock* block = BlockOf(alg);
    bool bb = block && block->ibe.family == TARN_IBE_TYPE_BB;
    const char* name = bb ? "BBType1IBEPriDecryptInit" : "BFType1IBEPriDecryptInit";
    int status = BindKey(alg, key, true, name);
    if (status) return status;
    const char* module = ModuleOf(block->ibe.family);
    TnLibCtx* libCtx = TarnObjectLibCtx(alg);
    IbeCipherData* ibe = &block->ibe;
    const TnIBEPoint* points[2] = {};
    const TnItem* p;
    const TnItem* q;
    int count;
    TnParameterObject* params;
    // A BB private key consists of two points and a BF key of one; from here on count drives the
    // buffer layout and the loop.
    if (bb) {
        TnBBType1IBEPrivateKeyInfo* pri = nullptr;
        status = TnGetKeyParam(key, TnKeyParamBBType1IBEPrivate, &pri);
        if (status) return Fail(alg, status, false, module, name, __LINE__);
        points[0] = &pri->d0;
        points[1] = &pri->d1;
        count = 2;
        params = pri->params;
    } else {
        TnBFType1IBEPrivateKeyInfo* pri = nullptr;
        status = TnGetKeyParam(key, TnKeyParamBFType1IBEPrivate, &pri);
        if (status) return Fail(alg, status, false, module, name, __LINE__);
        points[0] = &pri->d;
        count = 1;
        params = pri->params;
    }
    TnBFType1IBECurveInfo* curve = nullptr;
    TnBBType1IBEParamsInfo* bbRecord = nullptr;
    if (bb)
        status = TnGetParameterParam(params, TnParameterParamBBType1IBEParams, &bbRecord);
    else
        status = TnGetParameterParam(params, TnParameterParamBFType1IBECurve, &curve);
    if (status) return Fail(alg, status, false, module, name, __LINE__);
    p = bb ? &bbRecord->p : &curve->p;
    q = bb ? &bbRecord->q : &curve->q;
    uint32_t n = TarnParameterPrimeLength(params);
    if (!n) return Fail(alg, TN_ERROR_INVALID_KEY_OBJ, true, module, name, __LINE__);
    // y values first, then the compressed points they are computed from.
    uint32_t yLength = count * n;
    // With n = 64 and two points, the y values sit at 0 and 64 and the compressed points at 128
    // and 193, 258 octets in all. Sharing one buffer lets the y part be kept as privateY without
    // another copy.
    auto* buf = static_cast<unsigned char*>(TARN_ALLOC_ZERO(libCtx, yLength + count * (n + 1), TN_MEMORY_KEY_MATERIAL));
    if (!buf) return Fail(alg, TN_ERROR_MEMORY, true, module, name, __LINE__);
    for (int i = 0; i < count && !status; ++i) {
        unsigned char* compressed = buf + yLength + i * (n + 1);
        CompressPoint(*points[i], n, compressed);
        status =
            TarnIbeSchemeYFromCompressed(libCtx, alg->mpCtx, ibe->schemeCtx, *p, *q, compressed, n + 1, buf + i * n);
    }
    // The compressed points are needed just for the conversion and are wiped whether it worked or
    // not. The buffer stays longer than yLength, but its tail holds nothing of use afterwards.
    OPENSSL_cleanse(buf + yLength, count * (n + 1));
    if (status) {
        TnFree(libCtx, &buf);
        return Fail(alg, status, false, module, name, __LINE__);
    }
    TnFree(libCtx, &ibe->privateY);
    ibe->privateY = buf;
    ibe->privateYLength = yLength;
    return 0;
}

// Watches the caller's surrender callback during a scheme run, so that a stop it asked for is told
// apart from a failure of the scheme.
struct SurrenderWatch {
    TarnSurrenderRecord* original;
    // Set once the callback has given a nonzero answer; Encrypt clears it before each run.
    bool stopped;
};

int WatchedCallback(TnLibCtx* libCtx, void* appData, TnSurrenderEvent* event)
{
    auto* watch = static_cast<SurrenderWatch*>(appData);
    // The caller's callback gets its own appData back, since the appData passed in here is the
    // watch.
    int answer = watch->original->callback(libCtx, watch->original->appData, event);
    if (answer) watch->stopped = true;
    return answer;
}

// Runs the scheme's encryption for the bound identity, up to 11 times in all: the first run and
// kEncryptRetries more. It needs EncryptInit or DecryptInit for the scheme context and identity,
// and GetOutputSize for the output capacity. On failure *outLength is 0, so the contents of output
// are not to be used.
int Encrypt(TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* input, uint32_t inputLength,
            unsigned char* output, uint32_t* outLength)
{
    IbeCipherBlock* block = BlockOf(alg);
    bool bb = block && block->ibe.family == TARN_IBE_TYPE_BB;
    const char* module = ModuleOf(bb ? TARN_IBE_TYPE_BB : TARN_IBE_TYPE_BF);
    const char* name = bb                           ? "BBType1IBEPubEncryptUpdate"
                       : block && block->ibe.digest ? "BFwDigestPubEncryptUpdate"
                                                    : "BFType1IBEPubEncryptUpdate";
    if (!block || !block->ibe.schemeCtx || !block->ibe.identity)
        return Fail(alg, TN_ERROR_INVALID_CALL_ORDER, true, module, name, __LINE__);
    IbeCipherData* ibe = &block->ibe;
    int32_t event = bb ? TARN_IBE_EVENT_BB_ENCRYPT : TARN_IBE_EVENT_BF_ENCRYPT;
    // Reports the start of the operation; a nonzero answer ends it before any work is done.
    int status = TarnSurrenderReport(alg, event, 0, 1);
    if (status) return Fail(alg, status, true, module, name, __LINE__);

    TarnSurrenderRecord* own = TarnHeader(alg)->surrender;
    SurrenderWatch watch{own, false};
    // Stands in for the caller's record during the scheme runs. It and the watch live on this
    // stack frame, so they are handed to the scheme call alone and are not stored in the object,
    // whose own surrender record stays as it was.
    TarnSurrenderRecord proxy{};
    if (own && own->callback) {
        proxy.libCtx = own->libCtx;
        proxy.callback = WatchedCallback;
        proxy.appData = &watch;
    }
    TarnSurrenderRecord* surrender = own && own->callback ? &proxy : nullptr;
    // A run fails on its random draw only with TN_ERROR_INVALID_INPUT (a degenerate value: the
    // point or pairing it leads to is unusable); a new draw can succeed, so that alone is retried.
    // A stop asked for through the surrender callback, and every other failure (no or broken random
    // object, buffer, memory, key), would fail the same way again and ends the operation at once.
    for (int attempt = 0; attempt <= kEncryptRetries; ++attempt) {
        // Passed by address, so it is set again for each run and a retry starts counting from the
        // same step as the first.
        int32_t step = 2;
        watch.stopped = false;
        *outLength = 0;
        status = TarnIbeSchemeEncrypt(TarnObjectLibCtx(alg), ibe->schemeCtx, ibe->digest, ibe->digestLength, surrender,
                                      event, &step, random, ibe->identity, ibe->identityLength, input, inputLength,
                                      output, block->cipher.outputBlockSize, outLength);
        // The stop flag is tested as well as the status, because a stop requested by the callback
        // could arrive as TN_ERROR_INVALID_INPUT and would otherwise be retried. If the last run
        // still fails on its draw, the loop ends with that status and the error is reported below.
        if (!status || watch.stopped || status != TN_ERROR_INVALID_INPUT) break;
    }
    if (status) {
        *outLength = 0;
        return Fail(alg, status, false, module, name, __LINE__);
    }
    // The work is done: the end event only reports it.
    (void)TarnSurrenderReport(alg, event, 0, 0);
    return 0;
}

// Opens the ciphertext with the y values from DecryptInit. The random object goes unused and there
// is no retry, since the same key and input would lead to the same result again.
int Decrypt(TnAlgorithmObject* alg, TnRandomObject*, const unsigned char* input, uint32_t inputLength,
            unsigned char* output, uint32_t* outLength)
{
    IbeCipherBlock* block = BlockOf(alg);
    bool bb = block && block->ibe.family == TARN_IBE_TYPE_BB;
    const char* module = ModuleOf(bb ? TARN_IBE_TYPE_BB : TARN_IBE_TYPE_BF);
    const char* name = bb                           ? "BBType1IBEPriDecryptUpdate"
                       : block && block->ibe.digest ? "BFwDigestPriDecryptUpdate"
                                                    : "BFType1IBEPriDecryptUpdate";
    if (!block || !block->ibe.schemeCtx || !block->ibe.privateY)
        return Fail(alg, TN_ERROR_INVALID_CALL_ORDER, true, module, name, __LINE__);
    IbeCipherData* ibe = &block->ibe;
    int32_t event = bb ? TARN_IBE_EVENT_BB_DECRYPT : TARN_IBE_EVENT_BF_DECRYPT;
    int status = TarnSurrenderReport(alg, event, 0, 1);
    if (status) return Fail(alg, status, true, module, name, __LINE__);
    // With no retry to decide on, the caller's record goes to the scheme directly, without the
    // watch that Encrypt puts in between.
    TarnSurrenderRecord* own = TarnHeader(alg)->surrender;
    int32_t step = 1;
    *outLength = 0;
    status =
        TarnIbeSchemeDecrypt(TarnObjectLibCtx(alg), ibe->schemeCtx, ibe->digest, ibe->digestLength,
                             own && own->callback ? own : nullptr, event, &step, ibe->privateY, ibe->privateYLength,
                             input, inputLength, output, block->cipher.inputBlockSize, outLength);
    if (status) {
        *outLength = 0;
        return Fail(alg, status, false, module, name, __LINE__);
    }
    (void)TarnSurrenderReport(alg, event, 0, 0);
    return 0;
}

// ---- Impls. ----

int SetUp(void* handleAddress, void* info, int code, uint32_t family, bool infoAllowed, const char* name,
          TnAlgorithmObject** outAlg)
{
    auto** handle = static_cast<TnAlgorithmObject**>(handleAddress);
    TnAlgorithmObject* alg = handle ? *handle : nullptr;
    int status = 0;
    // The order matters: the class byte may be read only after the handle has proved to be an
    // algorithm object. A nonzero class byte means the object has been configured already.
    if (code != TN_CODE_ALGORITHM_SET)
        status = TN_ERROR_INVALID_TYPE;
    else if (!TarnIsKind(alg, TN_KIND_ALGORITHM))
        status = TN_ERROR_INVALID_ALG_OBJ;
    else if (alg->classByte != 0)
        status = TN_ERROR_INVALID_SET;
    else if (info && !infoAllowed)
        status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    IbeCipherBlock* block = nullptr;
    if (!status) {
        block = static_cast<IbeCipherBlock*>(TARN_ALLOC_ZERO(TarnObjectLibCtx(alg), sizeof(IbeCipherBlock), 0));
        if (!block) status = TN_ERROR_MEMORY;
    }
    if (status) {
        // The state is written only if the handle really is an algorithm object; with a wrong kind
        // or a null handle nothing is touched.
        if (TarnIsKind(alg, TN_KIND_ALGORITHM)) alg->state = TARN_STATE_UNUSABLE;
        return Fail(alg, status, true, kModuleType, name, __LINE__);
    }
    block->ibe.family = family;
    TarnCipherCtx& c = block->cipher;
    c.getOutputSize = GetOutputSize;
    c.encryptInit = EncryptInit;
    c.encryptUpdate = Encrypt;
    c.wrapKey = TarnDefaultWrapSymKey;
    c.decryptInit = DecryptInit;
    c.decryptUpdate = Decrypt;
    c.unwrapKey = TarnDefaultUnwrapSymKey;
    // These two pointers lead back into the same block, to its own data pair and its IBE part, so
    // neither is freed separately.
    c.data = &c.dataPair;
    c.dataPair.cipherData = &block->ibe;
    c.setupState = TARN_CIPHER_SETUP_COMPLETE;
    // From here BlockOf recognises the object, and the block belongs to it and is released through
    // localCtxRelease.
    alg->classByte = TARN_ALG_CLASS_IBE_CIPHER;
    alg->localCtx = block;
    alg->localCtxRelease = ReleaseIBECipherCtx;
    *outAlg = alg;
    return 0;
}

// Undoes a set-up whose later step failed: the object is left unconfigured and unusable.
void TearDown(TnAlgorithmObject* alg)
{
    ReleaseIBECipherCtx(alg, alg->localCtx);
    alg->localCtx = nullptr;
    alg->localCtxRelease = nullptr;
    alg->classByte = 0;
    alg->state = TARN_STATE_UNUSABLE;
}

}  // namespace

// Takes no associated info: SetUp refuses a non-null info pointer for this Impl, as it does for
// the BB one.
int TnAlgorithmImplBFType1IBE(void* handleAddress, void* info, int code)
{
    TnAlgorithmObject* alg = nullptr;
    int status = SetUp(handleAddress, info, code, TARN_IBE_TYPE_BF, false, "TnAlgorithmImplBFType1IBE", &alg);
    if (status) return status;
    TarnSetConfigured(alg);
    return 0;
}

int TnAlgorithmImplBBType1IBE(void* handleAddress, void* info, int code)
{
    TnAlgorithmObject* alg = nullptr;
    int status = SetUp(handleAddress, info, code, TARN_IBE_TYPE_BB, false, "TnAlgorithmImplBBType1IBE", &alg);
    if (status) return status;
    TarnSetConfigured(alg);
    return 0;
}

// Sets up a BF cipher and then attaches a digest object created from the associated info. SetUp
// lets a null info pass here, so its presence is checked afterwards, and every failure past SetUp
// has to go through TearDown.
int TnAlgorithmImplBFType1IBEwDigest(void* handleAddress, void* info, int code)
{
    static const char kName[] = "TnAlgorithmImplBFType1IBEwDigest";
    TnAlgorithmObject* alg = nullptr;
    int status = SetUp(handleAddress, info, code, TARN_IBE_TYPE_BF, true, kName, &alg);
    if (status) return status;
    auto* digestInfo = static_cast<TnIBEDigestInfo*>(info);
    TnAlgorithmObject* digest = nullptr;
    if (!digestInfo || !digestInfo->digestImpl) {
        status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    } else {
        status =
            TnCreateAlgorithmObject(TarnObjectLibCtx(alg), digestInfo->digestImpl, digestInfo->digestInfo, &digest);
        if (!status) {
            // The local context is read as a digest context only if the class byte says so. An
            // algorithm that is no digest, or one whose output is not 32 octets, is refused with
            // the same status as missing info.
            auto* dctx =
                digest->classByte == TARN_ALG_CLASS_DIGEST ? static_cast<TarnDigestCtx*>(digest->localCtx) : nullptr;
            if (!dctx || dctx->digestLength != 32) status = TN_ERROR_INVALID_ASSOCIATED_INFO;
        }
    }
    if (status) {
        // The digest has not been attached to the block yet, so TearDown would not reach it and it
        // is destroyed here.
        TnDestroyAlgorithmObject(&digest);
        TearDown(alg);
        return Fail(alg, status, status == TN_ERROR_INVALID_ASSOCIATED_INFO, kModuleType, kName, __LINE__);
    }
    auto* block = static_cast<IbeCipherBlock*>(alg->localCtx);
    // Ownership passes to the block, and ReleaseIBECipherCtx destroys the digest with it. Encrypt
    // and Decrypt hand it to the scheme and also choose their names for the error log by it.
    block->ibe.digest = digest;
    block->ibe.digestLength = 32;
    TarnSetConfigured(alg);
    return 0;
}

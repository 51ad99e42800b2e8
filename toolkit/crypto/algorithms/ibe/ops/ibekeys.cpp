// Identity-based keys: a public key is a district's parameters plus an identity's encoding; a
// private key adds the private point (BF) or points (BB) issued for that identity. Also the pair
// test installed in private keys.
#include <openssl/crypto.h>

#include <cstring>

#include "crypto/algorithms/ibe/ops/ibeobj.h"
#include "crypto/api/error.h"
#include "crypto/api/keyobj.h"
#include "crypto/api/libctx.h"
#include "crypto/api/paramobj.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/key.h"
#include "tn/memory.h"
#include "tn/parameter.h"
#include "tn/random.h"

namespace {

const char kModulePub[] = "crypto/algorithms/ibe/ibepubkey";
const char kModulePri[] = "crypto/algorithms/ibe/ibeprikey";

#define TARN_IBE_KEY_PRIVATE 0x1000u
#define TARN_IBE_KEY_PUBLIC 0x2000u

// A public key's data: the record, then the identity bytes.
struct IbePublicKeyData {
    TnIBEPublicKeyInfo record;
};

// A private key's data: p's byte length, the BF and the BB view (both over one parameter clone and
// one identity), then the identity bytes and the coordinates.
struct IbePrivateKeyData {
    // The functions for private keys fill and read both views, so the family decides which one a
    // caller sees. Neither view owns its pointers separately: params is one shared clone, and the
    // identity and point coordinates lie in the same allocation, behind the struct.
    uint32_t primeLength;
    TnBFType1IBEPrivateKeyInfo bf;
    TnBBType1IBEPrivateKeyInfo bb;
};

// Logs and returns the status, so callers can report and leave in one expression. The key is
// untyped because some failures are reported before the object's kind has been checked.
int Fail(const void* key, int status, bool origin, const char* module, const char* function, int line)
{
    TarnLogErrorFromContext(nullptr, key, status, 0, origin ? TN_LOG_ORIGIN : 0u, module, function, line, nullptr);
    return status;
}

void ReleasePublic(TnKeyObject* key, void* data)
{
    auto* d = static_cast<IbePublicKeyData*>(data);
    if (!d) return;
    // The clone is a separate object and must go before the block that holds its pointer. The
    // identity bytes need no step of their own, as they are part of the block.
    TnDestroyParameterObject(&d->record.params);
    TnFree(TarnObjectLibCtx(key), &d);
}

void ReleasePrivate(TnKeyObject* key, void* data)
{
    auto* d = static_cast<IbePrivateKeyData*>(data);
    if (!d) return;
    // Both views hold the same clone, whichever family the key has. It is destroyed through bf
    // only, and bb.params is just cleared; destroying it there too would be a double release.
    TnDestroyParameterObject(&d->bf.params);
    d->bb.params = nullptr;
    TnFree(TarnObjectLibCtx(key), &d);
}

// Parameter object usable for a key of the family: held public parameters of that family.
bool ParamsFit(TnParameterObject* params, uint32_t family)
{
    if (!TarnIsKind(params, TN_KIND_PARAMETER)) return false;
    uint32_t t = params->paramType;
    // The top four bits must be exactly 8, the low byte must equal the family, and bits 0x200 and
    // 0x800 must both be set. For example, 0x80000A00 | family passes, while 0x80000200 | family
    // fails for lack of 0x800.
    return (t & 0xF0000000u) == 0x80000000u && (t & 0xFF) == family && (t & 0x200u) && (t & 0x800u);
}

bool Present(const TnItem& item)
{
    return item.data && item.len;
}

// The record of a key of the family: its data, or what its accessor derives.
int KeyRecord(TnKeyObject* key, uint32_t family, uint32_t need, void** outData)
{
    // An unset key reports that no information is available; a key of another family or kind
    // reports an invalid get. need is a mask of which one matching bit is enough, so PublicParam
    // can accept public and private keys alike.
    if (!(key->keyType & TN_KEY_TYPE_SET)) return TN_ERROR_GET_INFO_UNAVAILABLE;
    if ((key->keyType & 0xFF) != family || !(key->keyType & need)) return TN_ERROR_INVALID_GET;
    // An external key holds no record to read here, so its accessor supplies the pointer and the
    // status. Callers must not treat that pointer as one of this file's structs.
    if (key->keyType & TN_KEY_TYPE_EXTERNAL) {
        *outData = nullptr;
        if (!key->keyDataAccessor) return TN_ERROR_INVALID_GET;
        return key->keyDataAccessor(key, outData);
    }
    *outData = key->keyData;
    return *outData ? 0 : TN_ERROR_GET_INFO_UNAVAILABLE;
}

// Get hands out a pointer into the key's own record, not a copy, so it is valid only while the key
// keeps its data. Set copies everything it needs and changes the key only once nothing can fail
// any more.
int PublicParam(void* object, void* info, int code, uint32_t family, const char* name)
{
    auto* key = static_cast<TnKeyObject*>(object);
    if (code != TN_CODE_KEY_SET && code != TN_CODE_KEY_GET)
        return Fail(key, TN_ERROR_INVALID_TYPE, true, kModulePub, name, __LINE__);
    if (!TarnIsKind(key, TN_KIND_KEY)) return Fail(key, TN_ERROR_INVALID_KEY_OBJ, true, kModulePub, name, __LINE__);
    if (code == TN_CODE_KEY_GET) {
        if (!info) return Fail(key, TN_ERROR_NULL_ARG, true, kModulePub, name, __LINE__);
        void* data = nullptr;
        int status = KeyRecord(key, family, TARN_IBE_KEY_PUBLIC | TARN_IBE_KEY_PRIVATE, &data);
        if (status) return Fail(key, status, !(key->keyType & TN_KEY_TYPE_EXTERNAL), kModulePub, name, __LINE__);
        // Either key's record begins with the public fields (parameters, identity).
        if ((key->keyType & TARN_IBE_KEY_PRIVATE) && !(key->keyType & TN_KEY_TYPE_EXTERNAL)) {
            // A private block starts with primeLength, so its raw address is not a public record.
            // Stepping to the family's view gives a pointer whose first fields are the parameters
            // and the identity.
            auto* d = static_cast<IbePrivateKeyData*>(data);
            data = family == TARN_IBE_TYPE_BB ? static_cast<void*>(&d->bb) : static_cast<void*>(&d->bf);
        }
        *static_cast<void**>(info) = data;
        return 0;
    }
    // Setting needs a blank key. As keyType is filled in at the end of a successful set, a key
    // can't be set twice and its first record can't leak.
    if (key->keyType != 0) return Fail(key, TN_ERROR_INVALID_SET, true, kModulePub, name, __LINE__);
    auto* record = static_cast<const TnIBEPublicKeyInfo*>(info);
    if (!record || !ParamsFit(record->params, family) || !Present(record->identity))
        return Fail(key, TN_ERROR_INVALID_ASSOCIATED_INFO, true, kModulePub, name, __LINE__);
    TnLibCtx* libCtx = TarnObjectLibCtx(key);
    // One zeroed block holds the struct and the identity bytes behind it, so a single free
    // releases both and the caller's buffer isn't needed after return.
    auto* d =
        static_cast<IbePublicKeyData*>(TARN_ALLOC_ZERO(libCtx, sizeof(IbePublicKeyData) + record->identity.len, 0));
    if (!d) return Fail(key, TN_ERROR_MEMORY, true, kModulePub, name, __LINE__);
    int status = TnCloneObject(record->params, &d->record.params);
    if (status) {
        // The clone failed, so the block is the only thing to give back. The key has not been
        // touched and can still be set.
        TnFree(libCtx, &d);
        return Fail(key, status, false, kModulePub, name, __LINE__);
    }
    auto* identity = reinterpret_cast<unsigned char*>(d + 1);
    memcpy(identity, record->identity.data, record->identity.len);
    d->record.identity = {identity, record->identity.len};
    key->keyData = d;
    key->keyDataRelease = ReleasePublic;
    // These fields alias the identity inside the block and own nothing; they become stale once
    // ReleasePublic has run.
    key->identityEncoding = identity;
    key->identityEncodingLength = record->identity.len;
    key->keyType = TN_KEY_TYPE_IBE_PUBLIC | family;
    TarnSetConfigured(key);
    return 0;
}

// Setting runs in stages: check the input, complete the points into temporaries, allocate one
// block, copy everything in, then install it in the key. Errors in the middle stages gather in
// status, so the later stages are skipped and the shared cleanup still runs.
int PrivateParam(void* object, void* info, int code, uint32_t family, const char* name)
{
    auto* key = static_cast<TnKeyObject*>(object);
    if (code != TN_CODE_KEY_SET && code != TN_CODE_KEY_GET)
        return Fail(key, TN_ERROR_INVALID_TYPE, true, kModulePri, name, __LINE__);
    if (!TarnIsKind(key, TN_KIND_KEY)) return Fail(key, TN_ERROR_INVALID_KEY_OBJ, true, kModulePri, name, __LINE__);
    if (code == TN_CODE_KEY_GET) {
        if (!info) return Fail(key, TN_ERROR_NULL_ARG, true, kModulePri, name, __LINE__);
        void* data = nullptr;
        int status = KeyRecord(key, family, TARN_IBE_KEY_PRIVATE, &data);
        if (status) return Fail(key, status, !(key->keyType & TN_KEY_TYPE_EXTERNAL), kModulePri, name, __LINE__);
        if (!(key->keyType & TN_KEY_TYPE_EXTERNAL)) {
            auto* d = static_cast<IbePrivateKeyData*>(data);
            data = family == TARN_IBE_TYPE_BB ? static_cast<void*>(&d->bb) : static_cast<void*>(&d->bf);
        }
        *static_cast<void**>(info) = data;
        return 0;
    }
    // A key that already has a pair test is refused as well, because a successful set installs its
    // own.
    if (key->keyType != 0 || key->pairTest) return Fail(key, TN_ERROR_INVALID_SET, true, kModulePri, name, __LINE__);
    if (!info) return Fail(key, TN_ERROR_INVALID_ASSOCIATED_INFO, true, kModulePri, name, __LINE__);
    // Both records begin with the parameter object and the identity.
    auto* head = static_cast<const TnIBEPublicKeyInfo*>(info);
    if (!ParamsFit(head->params, family))
        return Fail(key, TN_ERROR_INVALID_ASSOCIATED_INFO, true, kModulePri, name, __LINE__);
    // The multiprecision context is needed to complete the points below, which is why only private
    // keys ask for it.
    if (!key->mpCtx) return Fail(key, TN_ERROR_INVALID_KEY_OBJ, true, kModulePri, name, __LINE__);
    TnLibCtx* libCtx = TarnObjectLibCtx(key);
    // These point into the caller's record, in the order in which the points are later stored: d
    // for BF, d0 then d1 for BB.
    const TnIBEPoint* inPoints[2] = {};
    int count;
    if (family == TARN_IBE_TYPE_BB) {
        auto* r = static_cast<const TnBBType1IBEPrivateKeyInfo*>(info);
        inPoints[0] = &r->d0;
        inPoints[1] = &r->d1;
        count = 2;
    } else {
        inPoints[0] = &static_cast<const TnBFType1IBEPrivateKeyInfo*>(info)->d;
        count = 1;
    }
    // Zeroed so that the cleanup loop finds a null pointer for a point that was never completed.
    TnIBEPoint points[2] = {};
    int status = 0;
    TnBBType1IBEParamsInfo* bbRecord = nullptr;
    TnBFType1IBECurveInfo* curve = nullptr;
    if (family == TARN_IBE_TYPE_BB)
        status = TnGetParameterParam(head->params, TnParameterParamBBType1IBEParams, &bbRecord);
    else
        status = TnGetParameterParam(head->params, TnParameterParamBFType1IBECurve, &curve);
    // The parameters' own context is on the same curve: completing the points sets up none.
    void* curveCtx = TarnParameterSchemeCtx(head->params);
    for (int i = 0; i < count && !status; ++i) {
        if (family == TARN_IBE_TYPE_BB)
            status = TarnBBCopyPoint(libCtx, key->mpCtx, curveCtx, bbRecord, inPoints[i], &points[i]);
        else
            status = TarnBFCopyPoint(libCtx, key->mpCtx, curveCtx, curve, inPoints[i], &points[i]);
    }
    // The identity is checked after the points, so when both are bad the point's error is the one
    // returned.
    if (!status && !Present(head->identity)) status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    uint32_t n = TarnParameterPrimeLength(head->params);
    IbePrivateKeyData* d = nullptr;
    if (!status) {
        // Each point takes 2 * n bytes behind the identity. With n = 64 and a 20-byte identity, BF
        // adds 20 + 128 = 148 bytes to the struct and BB adds 20 + 256 = 276. The block holds
        // private points, hence the key material flag.
        d = static_cast<IbePrivateKeyData*>(TARN_ALLOC_ZERO(
            libCtx, sizeof(IbePrivateKeyData) + head->identity.len + 2u * count * n, TN_MEMORY_KEY_MATERIAL));
        if (!d) status = TN_ERROR_MEMORY;
    }
    // The clone is the last step that can fail. Adding a failing step after it would also require
    // destroying the clone on the error path, which now frees only the block.
    if (!status) status = TnCloneObject(head->params, &d->bf.params);
    if (!status) {
        d->primeLength = n;
        d->bb.params = d->bf.params;
        auto* at = reinterpret_cast<unsigned char*>(d + 1);
        memcpy(at, head->identity.data, head->identity.len);
        d->bf.identity = d->bb.identity = {at, head->identity.len};
        at += head->identity.len;
        // For BB, dst[1] has to land on d1, so the loop relies on d1 directly following d0 in the
        // record.
        TnIBEPoint* dst = family == TARN_IBE_TYPE_BB ? &d->bb.d0 : &d->bf.d;
        for (int i = 0; i < count; ++i) {
            // Completed points hold both coordinates in n octets each.
            memcpy(at, points[i].x.data, n);
            memcpy(at + n, points[i].y.data, n);
            dst[i] = {0, {at, n}, {at + n, n}};
            // With n = 64 and a 20-byte identity, the first point has x at offset 20 and y at 84;
            // the second starts at 148 and ends at 276, exactly the end of the block.
            at += 2 * n;
        }
    }
    // Runs on success and failure alike; by now the key's block has its own copy of the
    // coordinates.
    for (int i = 0; i < count; ++i) TnFree(libCtx, &points[i].x.data);
    if (status) {
        if (d) TnFree(libCtx, &d);
        return Fail(key, status, status == TN_ERROR_INVALID_ASSOCIATED_INFO || status == TN_ERROR_MEMORY, kModulePri,
                    name, __LINE__);
    }
    key->keyData = d;
    key->keyDataRelease = ReleasePrivate;
    // The bf view serves both families here, since both views were given the same identity.
    key->identityEncoding = d->bf.identity.data;
    key->identityEncodingLength = d->bf.identity.len;
    // The test must match the family, because it fixes the algorithm that the two keys are tried
    // with.
    key->pairTest = family == TARN_IBE_TYPE_BB ? TarnTestKeyPairBB : TarnTestKeyPairBF;
    key->keyType = TN_KEY_TYPE_IBE_PRIVATE | family;
    TarnSetConfigured(key);
    return 0;
}

// Encrypts 16 random bytes to the public key and decrypts them with the private key.
int TestKeyPair(TnLibCtx* libCtx, TnKeyObject* publicKey, TnKeyObject* privateKey, TnRandomObject* random,
                TnImplFunction impl)
{
    // Holds only a generator created here. A random object from the caller or the library context
    // is borrowed and must not be destroyed at the end.
    TnRandomObject* own = nullptr;
    if (!random) random = static_cast<TnRandomObject*>(TarnGetLibCtxInfo(libCtx, 10));
    int status = 0;
    if (!random) {
        // No random object anywhere: one seeded from the operating system, for this test only.
        status = TnCreateRandomObject(libCtx, TnRandomImplCAPIAutoSeed, nullptr, &own);
        random = own;
    }
    unsigned char m[16] = {};
    unsigned char back[16] = {};
    unsigned char* cipher = nullptr;
    TnAlgorithmObject* alg = nullptr;
    if (!status) status = TnGenerateRandomBytes(random, m, sizeof m);
    if (!status) status = TnCreateAlgorithmObject(libCtx, impl, nullptr, &alg);
    if (!status) status = TnEncryptInit(alg, publicKey);
    uint32_t length = 0;
    if (!status) {
        // With no output buffer this call only asks for the size, so "buffer too small" is the
        // expected answer and counts as success. Plain success would mean that no ciphertext needs
        // storing, which is treated as a general error.
        status = TnEncryptFinal(alg, random, m, sizeof m, nullptr, 0, &length);
        status = status == TN_ERROR_BUFFER_TOO_SMALL ? 0 : status == 0 ? TN_ERROR_GENERAL : status;
    }
    if (!status) {
        cipher = static_cast<unsigned char*>(TARN_ALLOC(libCtx, length, 0));
        if (!cipher) status = TN_ERROR_MEMORY;
    }
    if (!status) status = TnEncryptFinal(alg, random, m, sizeof m, cipher, length, &length);
    if (!status) status = TnDecryptInit(alg, privateKey);
    // The keys match only if decryption succeeds, returns exactly 16 bytes and these equal m.
    // Failures other than the two codes mapped below are returned unchanged, so a test that could
    // not run is not mistaken for a mismatch.
    uint32_t backLength = 0;
    if (!status) {
        // Room for the whole ciphertext: a wrong key must not turn into a sizing failure.
        status = TnDecryptFinal(alg, random, cipher, length, back, sizeof back, &backLength);
        // A private key of another identity either decrypts to other bytes or fails the scheme's
        // own check; both mean the keys do not belong together.
        if (status == TN_ERROR_INVALID_INPUT || status == TN_ERROR_BUFFER_TOO_SMALL)
            status = TN_ERROR_UNMATCHED_KEY_PAIR;
        else if (!status && (backLength != sizeof m || CRYPTO_memcmp(back, m, sizeof m) != 0))
            status = TN_ERROR_UNMATCHED_KEY_PAIR;
    }
    // Reached on every path, so the test message and its decrypted copy don't stay on the stack.
    // OPENSSL_cleanse is used because a plain memset before return may be optimised away.
    OPENSSL_cleanse(m, sizeof m);
    OPENSSL_cleanse(back, sizeof back);
    TnFree(libCtx, &cipher);
    TnDestroyAlgorithmObject(&alg);
    TnDestroyRandomObject(&own);
    return status;
}

}  // namespace

// The four entry points differ only in the family and in the name passed for the error log; checks
// and ownership are those of PublicParam and PrivateParam.
int TnKeyParamBFType1IBEPublic(void* key, void* info, int code)
{
    return PublicParam(key, info, code, TARN_IBE_TYPE_BF, "TnKeyParamBFType1IBEPublic");
}

int TnKeyParamBBType1IBEPublic(void* key, void* info, int code)
{
    return PublicParam(key, info, code, TARN_IBE_TYPE_BB, "TnKeyParamBBType1IBEPublic");
}

int TnKeyParamBFType1IBEPrivate(void* key, void* info, int code)
{
    return PrivateParam(key, info, code, TARN_IBE_TYPE_BF, "TnKeyParamBFType1IBEPrivate");
}

int TnKeyParamBBType1IBEPrivate(void* key, void* info, int code)
{
    return PrivateParam(key, info, code, TARN_IBE_TYPE_BB, "TnKeyParamBBType1IBEPrivate");
}

// PrivateParam installs this as the key's pair test. The unnamed arguments only keep the signature
// that pairTest expects, and a null random is allowed, as TestKeyPair then finds or creates one.
int TarnTestKeyPairBF(TnLibCtx* libCtx, TarnSurrenderRecord*, void*, TnKeyObject* publicKey, TnKeyObject* privateKey,
                      TnRandomObject* random)
{
    int status = TestKeyPair(libCtx, publicKey, privateKey, random, TnAlgorithmImplBFType1IBE);
    if (status)
        TarnLogErrorFromContext(libCtx, privateKey, status, 0, 0, kModulePri, "TarnTestBFKeyPair", __LINE__, nullptr);
    return status;
}

int TarnTestKeyPairBB(TnLibCtx* libCtx, TarnSurrenderRecord*, void*, TnKeyObject* publicKey, TnKeyObject* privateKey,
                      TnRandomObject* random)
{
    // The algorithm must be the BB one, in step with the family for which PrivateParam chooses
    // this function.
    int status = TestKeyPair(libCtx, publicKey, privateKey, random, TnAlgorithmImplBBType1IBE);
    if (status)
        TarnLogErrorFromContext(libCtx, privateKey, status, 0, 0, kModulePri, "TarnTestBBKeyPair", __LINE__, nullptr);
    return status;
}

// Identity-based encryption as toolkit objects: a district's public parameters in parameter
// objects, public and private keys in key objects, the cipher algorithm objects, and the cache
// context that shares one prepared math context per parameter set.
//
// All numbers are unsigned big-endian byte strings. The curve is the supersingular curve
// y^2 = x^3 + 1 over the prime field; its coefficients are not part of the records. A point given
// with x and without y is compressed: one octet 2 + (parity of y), then x.
#ifndef TN_IBE_H
#define TN_IBE_H

#include <cstdint>

#include "tn/object.h"
#include "tn/types.h"

struct TnIBECacheCtx;

struct TnIBEPoint {
    uint32_t reserved;  // must be 0
    TnItem x;           // either coordinate may be absent (null data, length 0), not both
    TnItem y;
};

struct TnBFType1IBECurveInfo {
    TnItem p;  // prime
    TnItem q;  // subprime (group order)
    TnIBEPoint basePoint;
};

struct TnBFType1IBEParamsInfo {
    TnItem p;
    TnItem q;
    TnIBEPoint basePoint;
    TnIBEPoint pubPoint;  // Ppub
};

struct TnBBType1IBEParamsInfo {
    TnItem p;
    TnItem q;
    TnIBEPoint basePoint;
    TnIBEPoint alpha;
    TnIBEPoint beta;
    TnIBEPoint gamma;
};

// Parameter type words of objects holding identity-based parameters.
#define TN_PARAM_TYPE_BF_TYPE1_PARAMS 0x80000A01u
#define TN_PARAM_TYPE_BF_TYPE1_CURVE 0x80000901u
#define TN_PARAM_TYPE_BB_TYPE1_PARAMS 0x80000A04u

// Parameter Params. Set (608) validates the record, computes a coordinate the caller left out,
// keeps a private copy and builds (or finds in the cache) the math context. Get (616) writes a
// pointer to the object's record (both coordinates present), valid while the object lives.
// A second set gives TN_ERROR_INVALID_SET; malformed records TN_ERROR_INVALID_ASSOCIATED_INFO.
int TnParameterParamBFType1IBEParams(void* params, void* info, int code);  // TnBFType1IBEParamsInfo
int TnParameterParamBFType1IBECurve(void* params, void* info, int code);   // TnBFType1IBECurveInfo
int TnParameterParamBBType1IBEParams(void* params, void* info, int code);  // TnBBType1IBEParamsInfo

// Key records.
struct TnIBEPublicKeyInfo {
    TnParameterObject* params;  // BF or BB public parameters
    TnItem identity;            // the identity's encoding
};
struct TnBFType1IBEPrivateKeyInfo {
    TnParameterObject* params;
    TnItem identity;
    TnIBEPoint d;
};
struct TnBBType1IBEPrivateKeyInfo {
    TnParameterObject* params;
    TnItem identity;
    TnIBEPoint d0;
    TnIBEPoint d1;
};

// Key type words (low byte the family: 1 BF, 4 BB).
#define TN_KEY_TYPE_IBE_PUBLIC 0x8000A000u
#define TN_KEY_TYPE_IBE_PRIVATE 0x80009000u

// Key Params. Set (576) with a record; get (584) writes a pointer to the key's record, valid while
// the key lives. The public get also answers on a private key of the same family.
// The key keeps its own clone of the parameter object and copies of the identity and the points;
// the caller keeps ownership of what it passed. Points may be given with both coordinates, as a
// compressed x (form octet first) or as y alone; the key stores both, p's byte length each.
// Set: TN_ERROR_INVALID_SET on a key that already holds a key (or, for private keys, a pair test);
// TN_ERROR_INVALID_ASSOCIATED_INFO for no record, parameters that are not held public parameters
// of the family, an empty identity or a malformed point; TN_ERROR_INVALID_KEY_OBJ for a private
// key object without an MP-integer context (create it with TnKeyImplMpCtx). Get:
// TN_ERROR_GET_INFO_UNAVAILABLE on an empty key, TN_ERROR_INVALID_GET on a key of another family
// (or a public key asked for its private record). Cipher objects need keys with an MP-integer
// context.
int TnKeyParamBFType1IBEPublic(void* key, void* info, int code);   // TnIBEPublicKeyInfo
int TnKeyParamBBType1IBEPublic(void* key, void* info, int code);   // TnIBEPublicKeyInfo
int TnKeyParamBFType1IBEPrivate(void* key, void* info, int code);  // TnBFType1IBEPrivateKeyInfo
int TnKeyParamBBType1IBEPrivate(void* key, void* info, int code);  // TnBBType1IBEPrivateKeyInfo

// Algorithm Impls of the identity-based ciphers (code 560). They encrypt and decrypt in one final
// call over the whole input (TnEncryptFinal / TnDecryptFinal, two-call sizing); update calls fail
// with TN_ERROR_INVALID_CALL_ORDER. Encryption takes a public (or private) key of the family,
// decryption a private key (else TN_ERROR_INVALID_KEY_OBJ). An empty message and a ciphertext too
// short to hold one give TN_ERROR_INVALID_INPUT. An encryption whose random draw turns out
// degenerate is run again with a new draw, up to 10 more times; every other failure, and a stop
// asked for by the surrender callback, ends it at once with that status. Surrender events:
// 1 BF encryption, 2 BF decryption, 8 BB encryption, 9 BB decryption; step 1 before the work,
// the scheme's own steps after it, step 0 when done.
// Ciphertexts: BF y(U) (bytes(p)) || V (20) || W (message length); BB y(C0) || y(C1) (bytes(p)
// each) || y (bytes(q) + 1) || masked message.
int TnAlgorithmImplBFType1IBE(void* handleAddress, void* info, int code);  // no info
int TnAlgorithmImplBBType1IBE(void* handleAddress, void* info, int code);  // no info
// Info: the digest Impl (a 256-bit digest) and its info.
struct TnIBEDigestInfo {
    TnImplFunction digestImpl;
    void* digestInfo;
};
int TnAlgorithmImplBFType1IBEwDigest(void* handleAddress, void* info, int code);  // TnIBEDigestInfo

// The cache context: created with TnIBECacheCtxImplBasic (no info) and installed in the library
// context with TnLibCtxParamIBECacheCtx.
int TnCreateIBECacheCtx(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnIBECacheCtx** outCtx);
int TnDestroyIBECacheCtx(TnIBECacheCtx** ctx);
int TnIBECacheCtxImplBasic(void* handleAddress, void* info, int code);

#endif  // TN_IBE_H

// Internal interface of the identity-based toolkit objects: what the parameter objects, keys,
// ciphers and the cache call of each other and of the math library.
#ifndef CRYPTO_ALGORITHMS_IBE_OPS_IBEOBJ_H
#define CRYPTO_ALGORITHMS_IBE_OPS_IBEOBJ_H

#include <cstdint>

#include "crypto/api/object.h"
#include "tn/ibe.h"
#include "tn/mpint.h"

#define TARN_IBE_TYPE_BF 1u
#define TARN_IBE_TYPE_BB 4u

// ---- Math-library glue (ibescheme.cpp): the only place that knows the scheme contexts. ----
// Points cross it in compressed form: one octet 2 + (parity of y), then x in n octets (n = byte
// length of p).

// Frees a BF (type 1) or BB (type 4) scheme context; null accepted.
void TarnIbeSchemeFree(uint32_t type, void* schemeCtx);
// Builds a context from p, q and compressed points (BF: P and Ppub, Ppub may be null for a curve
// alone; BB: P, alpha, beta, gamma), each n + 1 octets. With tableCount and tables the fixed-base
// tables (BF: of P; BB: of P, alpha and gamma) are imported instead of computed.
int TarnIbeSchemeBuild(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, uint32_t type, const TnItem& p, const TnItem& q,
                       const unsigned char* const* points, uint32_t tableCount, const unsigned char* const* tables,
                       void** outCtx);
// Exports p, q (minimal big-endian, allocated with TnMalloc) and the compressed points (n + 1
// octets each, allocated in one block of count * (n + 1) octets) of a context.
int TarnIbeSchemeExport(TnLibCtx* libCtx, uint32_t type, void* schemeCtx, TnItem* p, TnItem* q, unsigned char** points,
                        uint32_t* pointCount);
// y (n octets) of a compressed point under the curve of p and q: that of schemeCtx (any context of
// the same p and q) or, when it is null, a curve set up on the fly.
int TarnIbeSchemeYFromCompressed(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, void* schemeCtx, const TnItem& p, const TnItem& q,
                                 const unsigned char* compressed, uint32_t length, unsigned char* y);
// The compressed point (n + 1 octets) whose y is given (n octets or fewer), on the curve of
// schemeCtx (any context of the same p and q) or, when it is null, of a curve set up on the fly.
// With x (n octets) the point's x is checked (TN_ERROR_INVALID_INPUT when it is not y's) instead of
// computed.
int TarnIbeSchemeCompressFromY(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, void* schemeCtx, const TnItem& p, const TnItem& q,
                               const unsigned char* y, uint32_t yLength, const unsigned char* x,
                               unsigned char* compressed);
// Ciphertext length of a message (BF: bytes(p) + 20 + length; BB: 2 bytes(p) + bytes(q) + 1 +
// length) and message length of a ciphertext (0 when it is too short to hold one).
int TarnIbeSchemeCiphertextSize(void* schemeCtx, uint32_t messageLength, uint32_t* outLength);
int TarnIbeSchemePlaintextSize(void* schemeCtx, uint32_t ciphertextLength, uint32_t* outLength);
// One run of the scheme's encryption or decryption. digest: the digest object of BF with a digest
// (null: SHA-1; BB ignores it). surrender, when given, is called at the scheme's steps with
// eventCode and *step, which is incremented before each call; a non-zero answer stops the run and
// is returned. random: null for the library context's random object. privateY: BF the y of the
// private point (bytes(p)), BB y(D0) || y(D1).
int TarnIbeSchemeEncrypt(TnLibCtx* libCtx, void* schemeCtx, TnAlgorithmObject* digest, uint32_t digestLength,
                         TarnSurrenderRecord* surrender, int32_t eventCode, int32_t* step, TnRandomObject* random,
                         const unsigned char* identity, uint32_t identityLength, const unsigned char* message,
                         uint32_t messageLength, unsigned char* output, uint32_t outputSize, uint32_t* outLength);
int TarnIbeSchemeDecrypt(TnLibCtx* libCtx, void* schemeCtx, TnAlgorithmObject* digest, uint32_t digestLength,
                         TarnSurrenderRecord* surrender, int32_t eventCode, int32_t* step,
                         const unsigned char* privateY, uint32_t privateYLength, const unsigned char* ciphertext,
                         uint32_t ciphertextLength, unsigned char* output, uint32_t outputSize, uint32_t* outLength);
// Number of entries k of each fixed-base table of the context.
int TarnIbeSchemeTableCount(uint32_t type, void* schemeCtx, uint32_t* outCount);
// Writes the fixed-base tables (BF: the table of P; BB: those of P, P1 and P3), each entry's X and
// Y right-aligned in n octets: 2kn octets per table.
int TarnIbeSchemeWriteTables(TnLibCtx* libCtx, uint32_t type, void* schemeCtx, uint32_t n, unsigned char* out);

// ---- Parameter objects. ----

// Finds (in the library context's cache) or builds the BF context of a record. record is a curve
// record (TnBFType1IBECurveInfo) whose public point, when there is one, is given separately. With a
// table count k and table bytes the fixed-base table is imported instead of computed.
// *outCache receives the cache that counts the caller's use (null when the context was built
// outside any cache); the caller hands the context back through that cache and no other.
int TarnGetBfCtxFromIBEParams(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, const TnBFType1IBECurveInfo* record,
                              const TnIBEPoint* pubPoint, uint32_t tableCount, const unsigned char* table,
                              void** outCtx, TnIBECacheCtx** outCache);
int TarnGetBBCtxFromIBEParams(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, const TnBBType1IBEParamsInfo* record,
                              uint32_t tableCount, const unsigned char* tableP, const unsigned char* tableP1,
                              const unsigned char* tableP3, void** outCtx, TnIBECacheCtx** outCache);
// The same without the cache: always builds a new context.
int TarnBuildBfCtx(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, const TnBFType1IBECurveInfo* record, const TnIBEPoint* pubPoint,
                   uint32_t tableCount, const unsigned char* table, void** outCtx);
int TarnBuildBbCtx(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, const TnBBType1IBEParamsInfo* record, uint32_t tableCount,
                   const unsigned char* tableP, const unsigned char* tableP1, const unsigned char* tableP3,
                   void** outCtx);
// A newly allocated record (one block, free with TnFree) with full coordinates, from a context.
int TarnBuildIBEParamsFromBfCtx(TnLibCtx* libCtx, void* bfCtx, TnBFType1IBEParamsInfo** outRecord);
int TarnBuildIBEParamsFromBbCtx(TnLibCtx* libCtx, void* bbCtx, TnBBType1IBEParamsInfo** outRecord);
// Hands a context back to the cache it came from (*cache, which the use kept alive), or frees it
// when it came from none. Clears *ctx and *cache. The library context's current cache is never
// consulted: it may be another one by now.
void TarnReleaseBfCtx(TnIBECacheCtx** cache, void** bfCtx);
void TarnReleaseBbCtx(TnIBECacheCtx** cache, void** bbCtx);
// The scheme context a parameter object holds (BF for family 1, BB for family 4), or null.
void* TarnParameterSchemeCtx(TnParameterObject* params);
// Byte length of p of a parameter object holding identity-based parameters (0 when none).
uint32_t TarnParameterPrimeLength(TnParameterObject* params);
// Produces a point with both coordinates in buffers of p's byte length (allocated through the
// library context, flag key material; free x.data and y.data with TnFree). curveCtx: a scheme
// context on the record's curve (same p and q) for the conversions, or null to set a curve up.
int TarnBFCopyPoint(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, void* curveCtx, const TnBFType1IBECurveInfo* record,
                    const TnIBEPoint* point, TnIBEPoint* outPoint);
int TarnBBCopyPoint(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, void* curveCtx, const TnBBType1IBEParamsInfo* record,
                    const TnIBEPoint* point, TnIBEPoint* outPoint);

// ---- Keys and ciphers. ----

// Surrender event codes of the cipher operations.
#define TARN_IBE_EVENT_BF_ENCRYPT 1
#define TARN_IBE_EVENT_BF_DECRYPT 2
#define TARN_IBE_EVENT_BB_ENCRYPT 8
#define TARN_IBE_EVENT_BB_DECRYPT 9

// Pair tests installed in private keys: encrypt 16 random bytes to the public key, decrypt them
// with the private key. TN_ERROR_UNMATCHED_KEY_PAIR when the keys do not belong together.
int TarnTestKeyPairBF(TnLibCtx* libCtx, TarnSurrenderRecord* surrender, void* reserved, TnKeyObject* publicKey,
                      TnKeyObject* privateKey, TnRandomObject* random);
int TarnTestKeyPairBB(TnLibCtx* libCtx, TarnSurrenderRecord* surrender, void* reserved, TnKeyObject* publicKey,
                      TnKeyObject* privateKey, TnRandomObject* random);

// ---- Cache references. ----

// The key of a cache entry: p (n octets), q (m octets, its own byte length), then every point
// coordinate right-aligned in n octets (BF: P, Ppub; BB: P, alpha, beta, gamma). The whole
// parameter set takes part, so districts that differ in any public value never share a context.
// Exactly one of the records is given. A record with a missing coordinate gives success and no
// reference (such a record never enters the cache).
int TarnBuildIBECacheRefAlloc(TnLibCtx* libCtx, const TnBFType1IBEParamsInfo* bf, const TnBBType1IBEParamsInfo* bb,
                              unsigned char** outRef, uint32_t* outLength);

#endif  // CRYPTO_ALGORITHMS_IBE_OPS_IBEOBJ_H

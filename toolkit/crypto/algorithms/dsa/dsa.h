// Internals of DSA shared by the parameter, key, signature and DER-coder modules.
#ifndef TARN_CRYPTO_ALGORITHMS_DSA_DSA_H
#define TARN_CRYPTO_ALGORITHMS_DSA_DSA_H

#include <cstdint>

#include "crypto/api/object.h"
#include "tn/dsa.h"
#include "tn/mpint.h"

// Parameter type words.
#define TARN_DSA_PARAM_TYPE_STORED 0x80000A10u  // set, parameters present (0x800), DSA (0x10)
#define TARN_DSA_PARAM_TYPE_GENERATOR 0x410u
#define TARN_DSA_PARAMS_PRESENT 0x800u
#define TARN_DSA_SCHEME 0x10u

// Key type words and key-data tags.
#define TARN_DSA_KEY_TYPE_PUBLIC 0x80006010u
#define TARN_DSA_KEY_TYPE_PRIVATE 0x80005010u
#define TARN_DSA_KEY_TYPE_GENERATOR 0x410u
#define TARN_DSA_KEY_PUBLIC_FLAG 0x2000u
#define TARN_DSA_KEY_PRIVATE_FLAG 0x1000u
#define TARN_DSA_KEY_FORWARD_FLAG 0x800u  // key data is another key object that holds the key

// Fixed sizes.
#define TARN_DSA_P_BITS 1024u
#define TARN_DSA_P_LEN 128u
#define TARN_DSA_Q_BITS 160u
#define TARN_DSA_Q_LEN 20u

// Surrender event codes.
#define TARN_DSA_EVENT_PARAM_GEN 0x100
#define TARN_DSA_EVENT_KEY_GEN 0x101
#define TARN_DSA_EVENT_SIGN 0x102
#define TARN_DSA_EVENT_VERIFY 0x103

// Key data of a DSA key object (public or private).
struct TarnDsaKeyData {
    uint32_t tag;      // TARN_DSA_KEY_PUBLIC_FLAG or TARN_DSA_KEY_PRIVATE_FLAG
    void* cachedInfo;  // TnDsaPubKeyInfo / TnDsaPriKeyInfo followed by its octet strings, or null
    uint32_t cachedLength;
    TnMpInt* p;
    TnMpInt* q;
    TnMpInt* g;
    TnMpInt* y;  // may be null for a private key until the first get
    TnMpInt* x;  // private keys only
};

// Adds value, big-endian, to the byte string modulo 2^(8 length).
void TarnAddToOctets(unsigned char* bytes, uint32_t length, uint32_t value);

// FIPS 186-2 appendix 2.2 (p and q) and appendix 4 (g) with L = 1024 and N = 160 (else
// TN_ERROR_INVALID_PARAM_LENGTH). surrender may be null; each event is {eventCode, 0, ++*step}.
// p, q, g and h are integers of mpCtx made by the caller; seed receives the 20-byte seed of q
// and *outCounter the counter of p.
int TarnGeneratePQGFips186(TnMpIntCtx* mpCtx, TarnSurrenderRecord* surrender, int32_t eventCode, int32_t* step,
                           uint32_t L, uint32_t N, TnRandomObject* random, TnMpInt* p, TnMpInt* q, TnMpInt* g,
                           TnMpInt* h, unsigned char* seed, uint32_t* outSeedLength, uint32_t* outCounter);

// The search for p from the seed of q (steps 4.1 to 4.7 of the generation), for any L that is a
// multiple of 8 from 512 to 1024. *outFound is 0 when 4096 counter values gave no prime.
int TarnDsaSearchP(TnMpIntCtx* mpCtx, TarnSurrenderRecord* surrender, int32_t eventCode, int32_t* step, uint32_t L,
                   TnRandomObject* random, const unsigned char* seed, const TnMpInt* q, TnMpInt* p,
                   uint32_t* outCounter, int* outFound);

// One signature with a given per-message secret k: r = (g^k mod p) mod q, s = k^-1 (H + x r)
// mod q. *outOk is 0 when r or s came out 0 or k has no inverse (the caller draws another k).
int TarnDsaSignWithK(TnMpIntCtx* mpCtx, const TnMpInt* p, const TnMpInt* q, const TnMpInt* g, const TnMpInt* x,
                     const TnMpInt* k, const unsigned char* digest, TnMpInt* r, TnMpInt* s, int* outOk);

// The key gets, clones and pair tests.
int TarnKeyGetDsaPublic(TnKeyObject* key, TnDsaPubKeyInfo** out);
int TarnKeyGetDsaPrivate(TnKeyObject* key, TnDsaPriKeyInfo** out);
int TarnCloneDsaPubKey(void* source, void* newHandleAddress);
int TarnCloneDsaPriKey(void* source, void* newHandleAddress);
int TarnTestDsaKeyPair(TnLibCtx* libCtx, TarnSurrenderRecord* surrender, TnKeyObject* publicKey,
                       TnKeyObject* privateKey, TnRandomObject* random);
int TarnTestKeyPairDSA(TnLibCtx* libCtx, TarnSurrenderRecord* surrender, void* reserved, TnKeyObject* publicKey,
                       TnKeyObject* privateKey, TnRandomObject* random);

// Makes an algorithm object's signature context fix its digest algorithm to SHA-1 (number 1):
// TnSign and TnVerifySignature then ignore the number they are given.
int TarnDsaFixDigestSHA1(TnAlgorithmObject* alg);

// Random object for an operation: the given one, else the library context's default.
// TN_ERROR_NO_RANDOM_OBJECT when neither exists, TN_ERROR_INVALID_RANDOM_OBJ for another kind.
int TarnDsaPickRandom(TnLibCtx* libCtx, TnRandomObject* given, TnRandomObject** out);

#endif  // TARN_CRYPTO_ALGORITHMS_DSA_DSA_H

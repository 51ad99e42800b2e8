// DSA over SHA-1 (FIPS 186-2): domain parameters (1024-bit p, 160-bit q), key pairs and
// signatures. Kept for the formats that need it (signed parameter sets, key requests, signed
// messages); it is not meant for new uses.
//
// Parameters live in parameter objects made with TnParameterImplMpCtx, keys in key objects made
// with TnKeyImplMpCtx; signatures are made and checked by algorithm objects through TnSign and
// TnVerifySignature (tn/crypto.h) over a 20-byte SHA-1 digest (digest algorithm number 1).
//
// Octet strings in the infos below are unsigned big-endian with 32-bit lengths.
#ifndef TN_DSA_H
#define TN_DSA_H

#include <cstdint>

#include "tn/object.h"

// Info of TnParameterParamDSAParams.
struct TnDsaParamsInfo {
    unsigned char* p;
    uint32_t pLength;
    unsigned char* q;
    uint32_t qLength;
    unsigned char* g;
    uint32_t gLength;
};

// Info of TnKeyParamDSAPublic.
struct TnDsaPubKeyInfo {
    unsigned char* p;
    uint32_t pLength;
    unsigned char* q;
    uint32_t qLength;
    unsigned char* g;
    uint32_t gLength;
    unsigned char* y;
    uint32_t yLength;
};

// Info of TnKeyParamDSAPrivate. Its first eight fields form a TnDsaPubKeyInfo, so a private-key
// info can be read as the public key of the pair. y may be absent (null pointer or length 0).
struct TnDsaPriKeyInfo {
    unsigned char* p;
    uint32_t pLength;
    unsigned char* q;
    uint32_t qLength;
    unsigned char* g;
    uint32_t gLength;
    unsigned char* y;
    uint32_t yLength;
    unsigned char* x;
    uint32_t xLength;
};

// Parameter Param. Set (608): stores p (128 bytes, top bit set), q (20 bytes, top bit set) and g
// once; a second set gives TN_ERROR_INVALID_SET, other sizes TN_ERROR_INVALID_ASSOCIATED_INFO.
// Get (616): *(TnDsaParamsInfo**)out receives the stored info, owned by the object and valid
// while it lives; TN_ERROR_GET_INFO_UNAVAILABLE when empty, TN_ERROR_INVALID_GET when the object
// holds other parameters.
int TnParameterParamDSAParams(void* params, void* info, int code);

// Parameter-generation Impl for TnGenerateParameters: info is the address of a uint32_t p size,
// which must be 1024. Generation follows FIPS 186-2 appendix 2.2 (p, q) and appendix 4 (g) and
// reports surrender events {0x100, 0, step} on the object: step 1 at the start, 2, 3, ... at
// every new q and every p candidate, 0 at the end. A non-zero callback return cancels with that
// value and stores nothing.
int TnParamGenImplDSAParams(TnParameterObject* params, void* info, int code, TnRandomObject* random);

// Key Params. Set (576) once per key object: public keys take p of 64 to 256 bytes, q of 20 and
// g, y present; private keys take p of 128 bytes, q of 20, g and x present, y optional (computed
// on the first get). Get (584): *(TnDsaPubKeyInfo**)out / *(TnDsaPriKeyInfo**)out receives an
// info cached in the key object and valid while it lives. The public get of a private key gives
// the private info (read its first eight fields).
int TnKeyParamDSAPublic(void* key, void* info, int code);
int TnKeyParamDSAPrivate(void* key, void* info, int code);

// Key-pair Impls for TnGenerateKeyPair. TnKeyPairGenDSA: info is a DSA parameter object.
// TnKeyPairGenDSAAndParams: info is the address of a uint32_t p size (1024); fresh parameters
// are generated first. Surrender events {0x101, 0, step}: 1 at the start, 2 once x is drawn, 0
// at the end (parameter generation reports its own events in between). The new pair is checked
// by signing and verifying a random digest (TN_ERROR_UNMATCHED_KEY_PAIR when it fails).
int TnKeyPairGenDSA(TnKeyObject* privateKey, void* info, int code, TnRandomObject* random);
int TnKeyPairGenDSAAndParams(TnKeyObject* privateKey, void* info, int code, TnRandomObject* random);

// Signature formats (info of the algorithm Impls: the address of a uint32_t format).
#define TN_DSA_SIGNATURE_RAW 1  // r then s, 20 bytes each: 40 bytes
#define TN_DSA_SIGNATURE_DER 2  // SEQUENCE { INTEGER r, INTEGER s }: at most 48 bytes

// Signature algorithm Impls (code 560). Signing gives signatures of at most 40 (raw) or 48 (DER)
// bytes; TnSign with a null buffer answers TN_ERROR_BUFFER_TOO_SMALL with that maximum.
// Verification reports a signature that does not verify (r or s outside 1 .. q-1 included)
// through the result, and malformed signature bytes as TN_ERROR_INVALID_INPUT (DER: anything but
// minimal DER or the fixed 48-byte form with both values padded to 21 bytes) or
// TN_ERROR_INVALID_INPUT_LENGTH (raw: a length other than 40). Surrender events on the object:
// {0x102, 3, 1..3} while signing, {0x103, 3, 1..3} while verifying.
int TnAlgorithmImplDSASign(void* handleAddress, void* info, int code);
int TnAlgorithmImplDSAVerify(void* handleAddress, void* info, int code);
int TnAlgorithmImplDSASignVerify(void* handleAddress, void* info, int code);

#endif  // TN_DSA_H

// Internal view of algorithm objects.
#ifndef TARN_CRYPTO_API_ALGOBJ_H
#define TARN_CRYPTO_API_ALGOBJ_H

#include <cstdint>

#include "crypto/api/object.h"
#include "tn/algorithm.h"

// Class byte values.
#define TARN_ALG_CLASS_DIGEST 1
#define TARN_ALG_CLASS_MAC 3
#define TARN_ALG_CLASS_CODER 4
#define TARN_ALG_CLASS_SIGN 16
#define TARN_ALG_CLASS_VERIFY 32
// 16 | 32, so the class bit tests in TnSign and TnVerifySignature both pass.
#define TARN_ALG_CLASS_SIGN_VERIFY 48
#define TARN_ALG_CLASS_IBE_CIPHER 128
// Shares bits with the digest and coder values (0xC5 & 1, 0xC5 & 4), so those classes are compared
// by equality, while ciphers are recognised by bit 0x80.
#define TARN_ALG_CLASS_BLOCK_CIPHER 0xC5
#define TARN_ALG_CLASS_CIPHER_BIT 0x80

// State letters.
#define TARN_STATE_CREATED 1
// TnSetAlgorithmParam accepts an object only in this state or in TARN_STATE_CREATED.
#define TARN_STATE_PARAM_SET 2
#define TARN_STATE_DIGEST_INIT 0x11
#define TARN_STATE_DIGEST_UPDATE 0x12
#define TARN_STATE_DIGEST_FINAL 0x13
#define TARN_STATE_MAC_INIT 0x16
#define TARN_STATE_MAC_UPDATE 0x17
#define TARN_STATE_MAC_FINAL 0x18
#define TARN_STATE_ENCODE_INIT 0x21
#define TARN_STATE_ENCODE_UPDATE 0x22
#define TARN_STATE_ENCODE_FINAL 0x23
#define TARN_STATE_DECODE_INIT 0x29
#define TARN_STATE_DECODE_UPDATE 0x2A
#define TARN_STATE_DECODE_FINAL 0x2B
#define TARN_STATE_ENCRYPT_INIT 0x31
#define TARN_STATE_ENCRYPT_UPDATE 0x32
#define TARN_STATE_ENCRYPT_FINAL 0x33
#define TARN_STATE_DECRYPT_INIT 0x39
#define TARN_STATE_DECRYPT_UPDATE 0x3A
#define TARN_STATE_DECRYPT_FINAL 0x3B
#define TARN_STATE_UNUSABLE 0xFF

// release(algorithm object, local context)
typedef void (*TarnLocalCtxRelease)(TnAlgorithmObject* alg, void* localCtx);

// The operations check classByte before casting localCtx to the context type of that class, so the
// two must always be set to match.
struct TnAlgorithmObject {
    TarnObjectHeader header;
    uint8_t classByte;
    uint8_t state;
    uint8_t algorithmNumber;   // 17 AES, 19 triple DES
    uint8_t mode;              // set by ciphers
    TnMpIntCtx* mpCtx;         // owned
    TnParamFunction keyParam;  // the key Param whose keys the algorithm accepts
    // Released through localCtxRelease on destruction, provided both are set.
    void* localCtx;
    TarnLocalCtxRelease localCtxRelease;
};

#endif  // TARN_CRYPTO_API_ALGOBJ_H

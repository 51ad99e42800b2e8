// Internal view of key objects.
#ifndef TARN_CRYPTO_API_KEYOBJ_H
#define TARN_CRYPTO_API_KEYOBJ_H

#include <cstdint>

#include "crypto/api/object.h"
#include "tn/key.h"

typedef void (*TarnKeyDataRelease)(TnKeyObject* key, void* data);
// public-key operation: fills publicKey from this private key.
typedef int (*TarnPublicKeyFunction)(TnKeyObject* privateKey, TnKeyObject* publicKey, TnRandomObject* random);
// key-data accessor: fetches the key data when TN_KEY_TYPE_EXTERNAL is set.
typedef int (*TarnKeyDataAccessor)(TnKeyObject* key, void** outKeyData);
// pair test: (library context, surrender record, reserved, public key, private key, random).
typedef int (*TarnKeyPairTestFunction)(TnLibCtx* libCtx, TarnSurrenderRecord* surrender, void* reserved,
                                       TnKeyObject* publicKey, TnKeyObject* privateKey, TnRandomObject* random);

struct TnKeyObject {
    TarnObjectHeader header;
    uint32_t keyType;   // 0 while no key is set (TN_KEY_TYPE_* bits)
    TnMpIntCtx* mpCtx;  // owned clone
    TarnPublicKeyFunction publicKeyOp;
    void* attachment1;
    TarnKeyDataRelease attachment1Release;
    void* keyData;  // symmetric keys: a TnItem followed by the bytes, in one block
    TarnKeyDataAccessor keyDataAccessor;
    TarnKeyDataRelease keyDataRelease;
    void* derCoder;           // the coder that accepted the key when it was read from DER
    unsigned char* encoding;  // DER encoding cache (owned)
    uint32_t encodingLength;
    TarnKeyPairTestFunction pairTest;
    void* attachment2;
    TarnKeyDataRelease attachment2Release;
    const unsigned char* identityEncoding;  // points into the key data (not owned)
    uint32_t identityEncodingLength;
};

// Length check of a symmetric key Param: (library context, length) -> status.
typedef int (*TarnKeyLengthCheck)(TnLibCtx* libCtx, uint32_t length);

// Body of every symmetric key Param: info is a TnItem of the key bytes.
int TarnSetSymmetricKey(TnKeyObject* key, void* info, int code, TarnKeyLengthCheck lengthCheck, uint32_t keyType);
// *out receives the TnItem of the key bytes when the key's algorithm field is algorithmField.
int TarnGetSymmetricKey(TnKeyObject* key, TnItem** out, uint32_t algorithmField);
// Hook run on the stored copy of the key bytes once a symmetric key Param has set them.
typedef void (*TarnSymmetricKeyFixup)(TnItem* stored);
// Whole body of a symmetric key Param: code TN_CODE_KEY_SET stores the key (length check, then
// fixup on the stored copy), TN_CODE_KEY_GET hands back its TnItem, any other code is
// TN_ERROR_INVALID_TYPE. A failure is appended to the trail under the Param's module and function.
int TarnSymmetricKeyParam(TnKeyObject* key, void* info, int code, TarnKeyLengthCheck lengthCheck, uint32_t keyType,
                          TarnSymmetricKeyFixup fixup, const char* module, const char* function);
// The bytes of a symmetric key for a cipher's init: the stored TnItem, or for an external key the
// accessor's answer (null when there is no accessor). Returns 0 or the accessor's failure, which
// the caller reports; *out is null when the key holds no bytes.
int TarnFetchSymmetricKeyBytes(TnKeyObject* key, const TnItem** out);
// Releases everything a key holds and makes it empty again (keeps MP context, public-key
// operation, accessor and pair test).
int TarnClearKeyObjectData(TnKeyObject* key);
// The standard key-data release: frees the block through the memory provider (wiped).
void TarnStandardKeyDataRelease(TnKeyObject* key, void* data);

#endif  // TARN_CRYPTO_API_KEYOBJ_H

// Internal coder framework: the AlgorithmIdentifier and key-info structures, their encoders and
// decoders, and the shared body of the block-cipher coders. Coders of other algorithms (symmetric,
// digest, DSA) are built on these.
#ifndef PROVIDERS_DER_SOURCE_DERCODER_H
#define PROVIDERS_DER_SOURCE_DERCODER_H

#include <openssl/asn1t.h>

#include <cstdint>

#include "providers/der/source/derhelp.h"
#include "tn/der.h"

// AlgorithmIdentifier ::= SEQUENCE { oid, params ANY OPTIONAL }; the parameters stay one
// undecoded element.
struct Asn1AlgorithmId {
    Asn1ObjectId* oid;
    Asn1Encoded* params;
};
DECLARE_ASN1_FUNCTIONS(Asn1AlgorithmId)

// CFB parameters: SEQUENCE { iv OCTET STRING, transfer INTEGER } (transfer = feedback bits).
struct Asn1CFBParams {
    ASN1_OCTET_STRING* iv;
    ASN1_INTEGER* transfer;
};
DECLARE_ASN1_FUNCTIONS(Asn1CFBParams)

// PKCS#8 PrivateKeyInfo: SEQUENCE { version INTEGER, algId, encodedKey OCTET STRING,
// attributes (kept undecoded whatever its tag) OPTIONAL }.
struct Asn1PrivateKeyInfo {
    ASN1_INTEGER* version;
    Asn1AlgorithmId* algId;
    ASN1_OCTET_STRING* encodedKey;
    Asn1Encoded* attributes;
};
DECLARE_ASN1_FUNCTIONS(Asn1PrivateKeyInfo)

// X.509 SubjectPublicKeyInfo: SEQUENCE { algId, encodedKey BIT STRING }.
struct Asn1SubjectPublicKey {
    Asn1AlgorithmId* algId;
    ASN1_BIT_STRING* encodedKey;
};
DECLARE_ASN1_FUNCTIONS(Asn1SubjectPublicKey)

struct Asn1IBEPrivateKey;  // the identity-based private key (its own module)

// Builds an AlgorithmIdentifier from an OID (content octets) and one complete parameter element.
// Without parameters and with nullIfAbsent set the parameters are NULL (05 00); with it clear
// they are omitted. Two-call sizing; TN_ERROR_MEMORY, TN_ERROR_INVALID_INPUT when encoding fails.
int TarnEncodeAlgId(TnLibCtx* libCtx, const unsigned char* oid, uint32_t oidLength, const unsigned char* params,
                    uint32_t paramsLength, int nullIfAbsent, unsigned char* output, uint32_t outputSize,
                    uint32_t* outLength);
// Decodes an AlgorithmIdentifier (TN_ERROR_UNKNOWN_BER when it is not one); the caller frees it
// with Asn1AlgorithmId_free.
int TarnDecodeAlgIdCreate(TnLibCtx* libCtx, const unsigned char* der, uint32_t derLength, Asn1AlgorithmId** out);
// Same arguments as TnDerEncodeAlgId, to which it forwards.
int TarnDerEncodeAlgIdForward(TnLibCtx* libCtx, TnDerCoder coder, void* object, unsigned char* output,
                              uint32_t outputSize, uint32_t* outLength);
// Finds the algorithm of a BER element by the first OID inside it. Sets *outAlgorithm to 0xFFFF
// first; *outCoderIndex is the index of the coder that matched (count when none).
int TarnGetAlgorithmFromBer(TnLibCtx* libCtx, const unsigned char* ber, uint32_t berLength, TnDerCoder* coders,
                            uint32_t count, uint32_t* outAlgorithm, uint32_t* outCoderIndex);

// Resolves a coder list: the given one, else the library context's (TN_ERROR_NO_DER_CODERS).
int TarnResolveDerCoders(TnLibCtx* libCtx, TnDerCoder* coders, uint32_t count, TnDerCoder** outCoders,
                         uint32_t* outCount);

// The constant descriptor of one block-cipher coder.
struct TarnDerBlockCipherInfo {
    const unsigned char* oid;  // content octets
    uint32_t oidLength;
    uint32_t algorithmNumber;
    uint8_t cipherId;          // the algorithm object's algorithm number byte
    uint8_t mode;              // low five bits feedback (1 none, 2 CBC, 3 CFB, 4 OFB); 0x80 PKCS#5 padding
    TnImplFunction impl;       // the algorithm Impl to create
    TnParamFunction keyParam;  // the key Param of the cipher
};
// The whole body of every block-cipher coder.
int TarnDerCoderBlockCipher(int code, void* object, void* coderInfo, const TarnDerBlockCipherInfo* info);

// PrivateKeyInfo and SubjectPublicKeyInfo writers (two-call sizing). The parameter element is
// included only when given.
int TarnEncodePrivateKeyInfoDer(TnLibCtx* libCtx, const unsigned char* oid, uint32_t oidLength,
                                const unsigned char* params, uint32_t paramsLength, const unsigned char* key,
                                uint32_t keyLength, unsigned char* output, uint32_t outputSize, uint32_t* outLength);
int TarnEncodeSubjectPublicKeyDer(TnLibCtx* libCtx, const unsigned char* oid, uint32_t oidLength,
                                  const unsigned char* params, uint32_t paramsLength, const unsigned char* key,
                                  uint32_t keyLength, unsigned char* output, uint32_t outputSize, uint32_t* outLength);
// Decodes a PrivateKeyInfo; when that fails and outIbeKey is given, decodes a bare
// identity-based private key instead (then *outInfo stays null). TN_ERROR_UNKNOWN_BER for
// neither. The caller frees what it receives.
int TarnDecodePriKeyInfoCreate(TnLibCtx* libCtx, const unsigned char* der, uint32_t derLength,
                               Asn1PrivateKeyInfo** outInfo, Asn1IBEPrivateKey** outIbeKey);
int TarnDecodeSubjPubKeyCreate(TnLibCtx* libCtx, const unsigned char* der, uint32_t derLength,
                               Asn1SubjectPublicKey** out);

// Decoder of the bare identity-based private key (implemented with its coder).
int TarnDecodeIBEPriKeyDataCreate(TnLibCtx* libCtx, const unsigned char* der, uint32_t derLength,
                                  Asn1IBEPrivateKey** out);
void TarnFreeIBEPrivateKey(Asn1IBEPrivateKey* key);

#endif  // PROVIDERS_DER_SOURCE_DERCODER_H

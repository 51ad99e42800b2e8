// Cryptographic operations on algorithm objects: encrypt, decrypt, encode, decode, digest and MAC
// in the init, update, final pattern; sign and verify in one call; key-pair and parameter
// generation.
//
// Call order: an init is accepted in any state and restarts its family; update and final only
// after an init or update of the same family (else TN_ERROR_INVALID_CALL_ORDER); after a final a
// new init is needed. A failed call leaves the object's state as it was.
//
// Buffered calls (encrypt, decrypt, encode, decode update and final) take
// (alg, random or null, input, input length, output, output size, out output length): a null
// input counts as length 0, a null output as size 0. They follow the two-call sizing rule: an
// output too small gives TN_ERROR_BUFFER_TOO_SMALL with the needed length and consumes nothing.
// A padded decrypt final needs room for its whole input, though fewer bytes come out.
#ifndef TN_CRYPTO_H
#define TN_CRYPTO_H

#include <cstdint>

#include "tn/object.h"

int TnEncryptInit(TnAlgorithmObject* alg, TnKeyObject* key);
int TnEncryptUpdate(TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* input, uint32_t inputLength,
                    unsigned char* output, uint32_t outputSize, uint32_t* outLength);
int TnEncryptFinal(TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* input, uint32_t inputLength,
                   unsigned char* output, uint32_t outputSize, uint32_t* outLength);
int TnDecryptInit(TnAlgorithmObject* alg, TnKeyObject* key);
int TnDecryptUpdate(TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* input, uint32_t inputLength,
                    unsigned char* output, uint32_t outputSize, uint32_t* outLength);
int TnDecryptFinal(TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* input, uint32_t inputLength,
                   unsigned char* output, uint32_t outputSize, uint32_t* outLength);

int TnEncodeInit(TnAlgorithmObject* alg);
int TnEncodeUpdate(TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* input, uint32_t inputLength,
                   unsigned char* output, uint32_t outputSize, uint32_t* outLength);
int TnEncodeFinal(TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* input, uint32_t inputLength,
                  unsigned char* output, uint32_t outputSize, uint32_t* outLength);
int TnDecodeInit(TnAlgorithmObject* alg);
int TnDecodeUpdate(TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* input, uint32_t inputLength,
                   unsigned char* output, uint32_t outputSize, uint32_t* outLength);
int TnDecodeFinal(TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* input, uint32_t inputLength,
                  unsigned char* output, uint32_t outputSize, uint32_t* outLength);

int TnDigestInit(TnAlgorithmObject* alg);
int TnDigestUpdate(TnAlgorithmObject* alg, const unsigned char* data, uint32_t length);
// Writes the digest; an output shorter than the digest gives TN_ERROR_BUFFER_TOO_SMALL with the
// digest length and does not consume the last data.
int TnDigestFinal(TnAlgorithmObject* alg, const unsigned char* lastData, uint32_t lastLength, unsigned char* output,
                  uint32_t outputSize, uint32_t* outLength);

int TnMACInit(TnAlgorithmObject* alg, TnKeyObject* key);
int TnMACUpdate(TnAlgorithmObject* alg, const unsigned char* data, uint32_t length);
int TnMACFinal(TnAlgorithmObject* alg, const unsigned char* lastData, uint32_t lastLength, unsigned char* output,
               uint32_t outputSize, uint32_t* outLength);

// digestAlgorithm: the digest algorithm number (1 SHA-1, 256 SHA-256, 5 MD5), stored in the
// signature context unless the Impl fixed it.
int TnSign(TnAlgorithmObject* alg, TnKeyObject* privateKey, TnRandomObject* random, int digestAlgorithm,
           const unsigned char* digest, uint32_t digestLength, unsigned char* signature, uint32_t signatureSize,
           uint32_t* outSignatureLength);
// A signature that does not verify is reported through *outResult (0), not the status.
int TnVerifySignature(TnAlgorithmObject* alg, TnKeyObject* publicKey, TnRandomObject* random, int digestAlgorithm,
                      const unsigned char* digest, uint32_t digestLength, const unsigned char* signature,
                      uint32_t signatureLength, int* outResult);

// A key-pair Impl generates the private key: impl(private key, info, 576, random object).
typedef int (*TnKeyPairImplFunction)(TnKeyObject* privateKey, void* info, int code, TnRandomObject* random);
// A parameter-generation Impl installs the generation operation and the parameter type word:
// impl(parameter object, info, 608, random object).
typedef int (*TnParamGenImplFunction)(TnParameterObject* params, void* info, int code, TnRandomObject* random);

// Both keys must be empty key objects; the public key is filled from the private key when the
// generator installed a public-key operation.
int TnGenerateKeyPair(TnKeyPairImplFunction impl, void* info, TnRandomObject* random, TnKeyObject* publicKey,
                      TnKeyObject* privateKey);
int TnGenerateParameters(TnParamGenImplFunction impl, void* info, TnRandomObject* random, TnParameterObject* params);

#endif  // TN_CRYPTO_H

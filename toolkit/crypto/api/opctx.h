// Local contexts through which the operations of tn/crypto.h drive an algorithm object. Each
// algorithm's Impl fills the context of its class and installs it as the object's local context.
#ifndef TARN_CRYPTO_API_OPCTX_H
#define TARN_CRYPTO_API_OPCTX_H

#include <cstddef>
#include <cstdint>

#include "crypto/api/algobj.h"
#include "tn/crypto.h"

// Call kinds of the get-output-size operations.
#define TARN_CALL_ENCRYPT_UPDATE 1
#define TARN_CALL_ENCRYPT_FINAL 2
#define TARN_CALL_DECRYPT_UPDATE 3
#define TARN_CALL_DECRYPT_FINAL 4
// The coder context uses the same numbers.
#define TARN_CALL_ENCODE_UPDATE 1
#define TARN_CALL_ENCODE_FINAL 2
#define TARN_CALL_DECODE_UPDATE 3
#define TARN_CALL_DECODE_FINAL 4

typedef void (*TarnAlgDataRelease)(TnAlgorithmObject* alg, void* data);

// ---- ciphers (block ciphers and IBE ciphers) ----

typedef int (*TarnGetOutputSizeFunction)(TnAlgorithmObject* alg, int callKind, const unsigned char* input,
                                         uint32_t inputLength, uint32_t* outLength, uint32_t* outHeldBack,
                                         TnRandomObject* random);
typedef int (*TarnCipherInitFunction)(TnAlgorithmObject* alg, TnKeyObject* key);
// Processes the input it is given (whole blocks for block ciphers) and writes *outLength bytes.
typedef int (*TarnCipherUpdateFunction)(TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* input,
                                        uint32_t inputLength, unsigned char* output, uint32_t* outLength);
typedef int (*TarnWrapKeyFunction)(TnAlgorithmObject* alg, TnRandomObject* random, TnKeyObject* key,
                                   unsigned char* output, uint32_t outputSize, uint32_t* outLength);
typedef int (*TarnUnwrapKeyFunction)(TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* wrapped,
                                     uint32_t wrappedLength, TnParamFunction keyParam, TnKeyObject* key);
// Fills the block buffer holding `held` bytes to one whole block.
typedef int (*TarnPadFunction)(TnAlgorithmObject* alg, void* padInfo, unsigned char* buffer, uint32_t held,
                               uint32_t blockSize);
// Gives the data length of the last decrypted block.
typedef int (*TarnUnpadFunction)(TnAlgorithmObject* alg, void* padInfo, const unsigned char* lastBlock,
                                 uint32_t blockSize, uint32_t* outDataLength);

struct TarnAlgorithmDataPair {
    void* cipherData;
    TarnAlgDataRelease cipherDataRelease;
    void* feedbackData;
    TarnAlgDataRelease feedbackDataRelease;
};

// Set-up states of a cipher context.
#define TARN_CIPHER_SETUP_CONTEXT 1
#define TARN_CIPHER_SETUP_CIPHER 2
#define TARN_CIPHER_SETUP_FEEDBACK 4
#define TARN_CIPHER_SETUP_PADDING 8
#define TARN_CIPHER_SETUP_COMPLETE 0x8000

// Whole blocks of a digest that a block cipher's CBC encryption may compress between its own
// blocks: the digest's chaining value, its compression function and the blocks still to do. One
// CBC block waits on the one before, which leaves the processor idle enough to hash beside it at
// little extra cost. What the cipher leaves undone stays here for the caller to finish.
struct TarnDigestAlongside {
    void (*compress)(uint32_t* state, const unsigned char* blocks, size_t count);
    uint32_t* state;
    const unsigned char* blocks;
    size_t count;
};

struct TarnCipherCtx {
    TarnGetOutputSizeFunction getOutputSize;
    TarnCipherInitFunction encryptInit;
    TarnCipherUpdateFunction encryptUpdate;
    TarnWrapKeyFunction wrapKey;
    TarnCipherInitFunction decryptInit;
    TarnCipherUpdateFunction decryptUpdate;
    TarnUnwrapKeyFunction unwrapKey;
    TarnPadFunction pad;
    TarnUnpadFunction unpad;
    void* padInfo;
    TarnAlgDataRelease padInfoRelease;
    uint32_t inputBlockSize;
    uint32_t outputBlockSize;
    unsigned char* blockBuffer;   // max(input, output block size) bytes; null when both are 1
    uint32_t held;                // bytes held in the block buffer
    TarnAlgorithmDataPair* data;  // points at dataPair
    uint32_t setupState;
    TarnAlgorithmDataPair dataPair;
    TarnDigestAlongside* alongside;  // set only for the length of one encrypt call
};

// The block size of a cipher object (1 for a stream mode), 0 for any other object; and the input
// bytes a cipher currently holds back (0 for anything but a block cipher).
inline uint32_t TarnCipherBlockSize(const TnAlgorithmObject* alg)
{
    if (!alg || alg->classByte != TARN_ALG_CLASS_BLOCK_CIPHER || !alg->localCtx) return 0;
    return static_cast<const TarnCipherCtx*>(alg->localCtx)->inputBlockSize;
}
inline uint32_t TarnCipherHeldBytes(const TnAlgorithmObject* alg)
{
    if (TarnCipherBlockSize(alg) <= 1) return 0;
    return static_cast<const TarnCipherCtx*>(alg->localCtx)->held;
}

// Default get-output-size of cipher contexts (block arithmetic with held-back input).
int TarnDefaultEncDecGetOutputSize(TnAlgorithmObject* alg, int callKind, const unsigned char* input,
                                   uint32_t inputLength, uint32_t* outLength, uint32_t* outHeldBack,
                                   TnRandomObject* random);
// Get-output-size of the stream feedback modes: output = input, nothing held back.
int TarnStreamGetOutputSize(TnAlgorithmObject* alg, int callKind, const unsigned char* input, uint32_t inputLength,
                            uint32_t* outLength, uint32_t* outHeldBack, TnRandomObject* random);
// Wrap and unwrap of a symmetric key through the cipher's encrypt and decrypt finals.
int TarnDefaultWrapSymKey(TnAlgorithmObject* alg, TnRandomObject* random, TnKeyObject* key, unsigned char* output,
                          uint32_t outputSize, uint32_t* outLength);
int TarnDefaultUnwrapSymKey(TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* wrapped,
                            uint32_t wrappedLength, TnParamFunction keyParam, TnKeyObject* key);

// ---- digests ----

struct TarnDigestCtx {
    TnImplFunction impl;  // the Impl that made the object (for clones)
    uint32_t reserved;
    int (*setInitialState)(TnAlgorithmObject* alg, const TnItem* state);  // SHA-256 only
    int (*init)(TnAlgorithmObject* alg);
    int (*update)(TnAlgorithmObject* alg, const unsigned char* data, uint32_t length);  // null data: length 0
    int (*final)(TnAlgorithmObject* alg, unsigned char* output);                        // digestLength bytes
    uint32_t algorithm;                                                                 // 1 SHA-1, 256 SHA-256, 5 MD5
    uint32_t digestLength;                                                              // 20, 32, 16
    uint32_t blockLength;                                                               // 64
    void* state;  // working state, in the same allocation
};

// ---- MACs ----

struct TarnMacCtx {
    int (*init)(TnAlgorithmObject* alg, TnKeyObject* key);
    int (*update)(TnAlgorithmObject* alg, const unsigned char* data, uint32_t length);
    int (*final)(TnAlgorithmObject* alg, unsigned char* output);  // macLength bytes
    uint32_t macLength;
    void* data;
    TarnAlgDataRelease dataRelease;
};

// ---- encoders (class 4) ----

struct TarnCoderCtx {
    int (*getOutputSize)(TnAlgorithmObject* alg, int callKind, const unsigned char* input, uint32_t inputLength,
                         uint32_t* outLength);
    int (*encodeInit)(TnAlgorithmObject* alg);
    // Processes whole input chunks.
    int (*encodeUpdate)(TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* input,
                        uint32_t inputLength, unsigned char* output, uint32_t* outLength);
    // Writes what is left in the buffer.
    int (*encodeFinal)(TnAlgorithmObject* alg, TnRandomObject* random, unsigned char* output, uint32_t* outLength);
    int (*decodeInit)(TnAlgorithmObject* alg);
    int (*decodeUpdate)(TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* input,
                        uint32_t inputLength, unsigned char* output, uint32_t* outLength);
    int (*decodeFinal)(TnAlgorithmObject* alg, TnRandomObject* random, unsigned char* output, uint32_t* outLength);
    unsigned char* buffer;
    uint32_t held;
    uint32_t chunkIn;   // encode: input chunk size
    uint32_t chunkOut;  // decode: chunk size of its input
    void* settings;
};

// ---- signatures ----

#define TARN_SIGN_DIGEST_FIXED 0x8000u

struct TarnSignCtx {
    int (*getDigestObject)(TnAlgorithmObject* alg, TnAlgorithmObject** outDigest);
    int (*checkInput)(TnAlgorithmObject* alg, TnKeyObject* key, TnRandomObject* random, const unsigned char* digest,
                      uint32_t digestLength, uint32_t* outSignatureLength);
    int (*sign)(TnAlgorithmObject* alg, TnKeyObject* key, TnRandomObject* random, const unsigned char* digest,
                uint32_t digestLength, unsigned char* signature, uint32_t* outSignatureLength);
    int (*verify)(TnAlgorithmObject* alg, TnKeyObject* key, TnRandomObject* random, const unsigned char* digest,
                  uint32_t digestLength, const unsigned char* signature, uint32_t signatureLength, int* outResult);
    TnAlgorithmObject* digestObject;
    uint32_t flags;
    int32_t digestAlgorithm;
    uint32_t requiredInputLength;
    int (*prepareDigest)(TnAlgorithmObject* alg, TnRandomObject* random, void* info, const unsigned char* digest,
                         uint32_t digestLength, uint32_t expectedLength);
    uint32_t word1;
    void* prepareInfo;
    uint32_t word2;
    void* data;
    TarnAlgDataRelease dataRelease;
};

#endif  // TARN_CRYPTO_API_OPCTX_H

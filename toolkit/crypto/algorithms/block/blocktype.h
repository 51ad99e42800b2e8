// Block-cipher frame: assembles cipher, feedback mode and padding into the cipher context of an
// algorithm object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/api/algobj.h"
#include "crypto/api/opctx.h"
#include "tn/symmetric.h"

// The cipher data of AES and triple DES begins with this record, so the feedback modes can run
// whole runs of blocks through the cipher's own fast paths instead of one block per call.
inline constexpr std::uint32_t kTarnBlockCoreMagic = 0x424c4b43;  // "BLKC"
struct TarnBlockCore {
    std::uint32_t magic;
    std::uint32_t blockSize;
    void (*encryptBlocks)(const void* cipherData, const std::uint8_t* in, std::uint8_t* out, std::size_t nblocks);
    // CBC over whole blocks with the current schedule; iv is updated; in == out allowed.
    void (*cbcEncrypt)(const void* cipherData, std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t nblocks);
    void (*cbcDecrypt)(const void* cipherData, std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t nblocks);
    // cbcEncrypt that may compress blocks of `job` beside its own (null: the cipher cannot).
    void (*cbcEncryptAlongside)(const void* cipherData, std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
                                std::size_t nblocks, TarnDigestAlongside* job);
};

inline TarnCipherCtx* TarnCipherCtxOf(TnAlgorithmObject* alg)
{
    return alg ? static_cast<TarnCipherCtx*>(alg->localCtx) : nullptr;
}
inline const TarnBlockCore* TarnBlockCoreOf(TnAlgorithmObject* alg)
{
    TarnCipherCtx* ctx = TarnCipherCtxOf(alg);
    if (!ctx || !ctx->dataPair.cipherData) return nullptr;
    auto* core = static_cast<const TarnBlockCore*>(ctx->dataPair.cipherData);
    return core->magic == kTarnBlockCoreMagic ? core : nullptr;
}

// TnDigestUpdate(digest, digestData, digestLength) followed by TnEncryptUpdate(cipher, ...), with
// the same results and statuses; a CBC encryption with the processor's AES instructions does the
// whole SHA-1 blocks of the digest's share between its own blocks. Both objects must be running.
int TarnEncryptUpdateDigesting(TnAlgorithmObject* cipher, TnRandomObject* random, const unsigned char* input,
                               uint32_t inputLength, unsigned char* output, uint32_t outputSize, uint32_t* outLength,
                               TnAlgorithmObject* digest, const unsigned char* digestData, uint32_t digestLength);

// cipher set function: (algorithm object, cipher info, code 568)
typedef int (*TarnCipherSetFunction)(TnAlgorithmObject* alg, void* cipherInfo, int code);

// Builds the cipher context: cipher, then feedback (or none), then padding (or none).
int TarnAlgorithmSetBlockCipher(TnAlgorithmObject* alg, TarnCipherSetFunction cipherSet, const TnBlockCipherInfo* info);

// Body of a block cipher's algorithm Impl for every code but its own queries: checks the code,
// object and info, builds the cipher context through cipherSet and marks the object configured.
// Failures are logged under the Impl's own module and function names.
int TarnBlockCipherImplSet(void* handleAddress, void* info, int code, TarnCipherSetFunction cipherSet,
                           const char* module, const char* function);

// What a block cipher installs in the cipher context, beside its data.
struct TarnBlockCipherEntry {
    std::uint32_t blockSize;  // input and output block size
    TarnAlgDataRelease release;
    TarnCipherInitFunction encryptInit;
    TarnCipherUpdateFunction encryptUpdate;
    TarnCipherInitFunction decryptInit;
    TarnCipherUpdateFunction decryptUpdate;
    std::uint8_t algorithmNumber;
    TnParamFunction keyParam;
};

// Installs the cipher data (allocated by the caller) and the entry, and marks the cipher stage of
// the set-up done.
void TarnInstallBlockCipher(TnAlgorithmObject* alg, void* data, const TarnBlockCipherEntry& entry);

// The standard release of algorithm data: frees the block through the memory provider (wiped).
void TarnStandardAlgDataRelease(TnAlgorithmObject* alg, void* data);

// Allocates zeroed algorithm data with the key-material flag; null when out of memory.
void* TarnAllocAlgData(TnAlgorithmObject* alg, std::size_t size, const char* function, int line);

// Checks shared by the feedback Params, in their order: code, info, class byte, set-up state,
// block sizes, IV. Returns 0 or the status to report; *outIv receives the IV.
int TarnCheckFeedbackPlace(TnAlgorithmObject* alg, void* infoAddress, int code, const unsigned char** outIv,
                           uint32_t* outBlockSize);

// The start of every feedback mode's data: block size, IV, and the cipher's own functions, which
// the mode's functions call under it.
struct TarnFeedbackData {
    uint32_t n;
    unsigned char iv[16];
    TarnCipherInitFunction encryptInit;
    TarnCipherUpdateFunction encryptUpdate;
    TarnCipherInitFunction decryptInit;
    TarnCipherUpdateFunction decryptUpdate;
};

// Rest of a feedback Param's set-up once its checks are done: a failed check (checkStatus) is
// reported, else the mode's data is allocated (size bytes, zeroed; allocTag names the block for
// the memory provider). Either failure is logged under the Param's own module and function.
int TarnAllocFeedbackData(TnAlgorithmObject* alg, int checkStatus, std::size_t size, const char* allocTag,
                          const char* module, const char* function, void** outData);

// Copies the IV, keeps the cipher's functions in data and puts the mode's own in their place.
// Stream modes work byte by byte: block sizes 1, and as much output as input.
void TarnInstallFeedback(TnAlgorithmObject* alg, TarnFeedbackData* data, const unsigned char* iv, uint32_t n,
                         TarnCipherInitFunction encryptInit, TarnCipherUpdateFunction encryptUpdate,
                         TarnCipherInitFunction decryptInit, TarnCipherUpdateFunction decryptUpdate, std::uint8_t mode,
                         bool stream);

// One block through the cipher's encryption (used by the stream modes for their key stream).
void TarnEncryptOneBlock(TnAlgorithmObject* alg, TarnCipherUpdateFunction savedUpdate, const unsigned char* in,
                         unsigned char* out);

/*
 * The code builds a block cipher's context in three stages, cipher, feedback and padding, and
 * gives the stage functions the helpers they call back into. TarnBlockCipherImplSet vets the
 * request, then TarnAlgorithmSetBlockCipher attaches an empty context and passes the object to one
 * stage function after another. The shared setupState records how far this has come, and the
 * feedback checks depend on it. A feedback mode takes over the context's four cipher functions and
 * keeps the previous ones in its own data, so a call goes through the mode into the cipher.
 * Separately, an encryption can carry a digest's pending blocks along through the context.
 */
#include "crypto/algorithms/block/blocktype.h"

#include <cstring>

#include "crypto/algorithms/sha1/digesttype.h"
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "tn/memory.h"

static constexpr const char* kTarnModule = "crypto/algorithms/block/blocktype";

void TarnStandardAlgDataRelease(TnAlgorithmObject* alg, void* data)
{
    // Takes the pointer by value, so TnFree clears at most this local copy; whoever stored the
    // pointer must drop it.
    if (!alg || !data) return;
    TnFree(TarnObjectLibCtx(alg), &data);
}

void* TarnAllocAlgData(TnAlgorithmObject* alg, std::size_t size, const char* function, int line)
{
    return TarnAllocZero(TarnObjectLibCtx(alg), size, TN_MEMORY_KEY_MATERIAL, function, line);
}

namespace {

// Serves both as the object's release function and as the unwinding of a failed set-up, so it has
// to cope with a context built only in part: a stage that was not reached left its release pointer
// null and is skipped. The context goes last because the pointers to the other blocks are read
// from it.
void ReleaseCipherCtx(TnAlgorithmObject* alg, void* localCtx)
{
    auto* ctx = static_cast<TarnCipherCtx*>(localCtx);
    if (!ctx) return;
    TnLibCtx* lib = TarnObjectLibCtx(alg);
    if (ctx->dataPair.cipherDataRelease) ctx->dataPair.cipherDataRelease(alg, ctx->dataPair.cipherData);
    if (ctx->dataPair.feedbackDataRelease) ctx->dataPair.feedbackDataRelease(alg, ctx->dataPair.feedbackData);
    if (ctx->padInfoRelease) ctx->padInfoRelease(alg, ctx->padInfo);
    void* buffer = ctx->blockBuffer;
    TnFree(lib, &buffer);
    void* block = ctx;
    TnFree(lib, &block);
}

}  // namespace

int TarnAlgorithmSetBlockCipher(TnAlgorithmObject* alg, TarnCipherSetFunction cipherSet, const TnBlockCipherInfo* info)
{
    if (!alg || !cipherSet || !info) {
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    TnLibCtx* lib = TarnObjectLibCtx(alg);
    auto* ctx = static_cast<TarnCipherCtx*>(TARN_ALLOC_ZERO(lib, sizeof(TarnCipherCtx), TN_MEMORY_KEY_MATERIAL));
    if (!ctx) {
        TARN_LOG_ORIGIN(lib, alg, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    // The stage functions find the context through alg->localCtx, and TarnCheckFeedbackPlace also
    // wants this class byte, so both must be in place before cipherSet runs.
    alg->classByte = TARN_ALG_CLASS_BLOCK_CIPHER;
    alg->localCtx = ctx;
    alg->localCtxRelease = ReleaseCipherCtx;
    ctx->data = &ctx->dataPair;
    ctx->setupState = TARN_CIPHER_SETUP_CONTEXT;

    int status = 0;
    // Picks the log call on failure: a failed buffer allocation starts here and is logged as an
    // origin, while a status that came out of a stage function is appended.
    bool origin = false;
    // Runs once; break leads to the shared clean-up below, and success returns from inside.
    do {
        status = cipherSet(alg, info->cipherInfo, TN_CODE_BLOCK_CIPHER_SET);
        if (status != 0) break;
        if (info->feedback) {
            // The stage function gets the address of the info pointer, not the pointer itself. Its
            // own status is replaced by the general one.
            if (info->feedback(alg, const_cast<void**>(&info->feedbackInfo), TN_CODE_FEEDBACK_SET) != 0) {
                status = TN_ERROR_INVALID_ASSOCIATED_INFO;
                break;
            }
        } else {
            // Without a feedback function nothing calls TarnInstallFeedback, so the stage is
            // advanced here. The mode is assigned now and the padding bit is or-ed in afterwards,
            // so the order matters: with neither feedback nor padding the mode ends as 0x21.
            alg->mode = 1;
            ctx->setupState = TARN_CIPHER_SETUP_FEEDBACK;
        }
        if (info->padding) {
            if (info->padding(alg, const_cast<void**>(&info->paddingInfo), TN_CODE_PADDING_SET) != 0) {
                status = TN_ERROR_INVALID_ASSOCIATED_INFO;
                break;
            }
        } else {
            alg->mode |= 0x20;
        }
        // Sizes are read after the feedback stage because a stream mode sets both to 1 and then
        // needs no buffer. A 16-byte cipher in a block mode gets 16 bytes.
        const uint32_t size = ctx->inputBlockSize > ctx->outputBlockSize ? ctx->inputBlockSize : ctx->outputBlockSize;
        if (!(ctx->inputBlockSize == 1 && ctx->outputBlockSize == 1)) {
            ctx->blockBuffer = static_cast<unsigned char*>(TARN_ALLOC_ZERO(lib, size, TN_MEMORY_KEY_MATERIAL));
            if (!ctx->blockBuffer) {
                status = TN_ERROR_MEMORY;
                origin = true;
                break;
            }
        }
        // Keeps the function a stream mode has already installed.
        if (!ctx->getOutputSize) ctx->getOutputSize = TarnDefaultEncDecGetOutputSize;
        ctx->setupState = TARN_CIPHER_SETUP_COMPLETE;
        return 0;
    } while (false);

    // The context is released while the object is still intact, then the fields are cleared so
    // that nothing points to freed memory.
    ReleaseCipherCtx(alg, ctx);
    alg->classByte = 0;
    alg->localCtx = nullptr;
    alg->localCtxRelease = nullptr;
    alg->state = TARN_STATE_UNUSABLE;
    if (origin) {
        TARN_LOG_ORIGIN(lib, alg, status);
    } else {
        TARN_LOG_APPEND(lib, alg, status);
    }
    return status;
}

int TarnBlockCipherImplSet(void* handleAddress, void* info, int code, TarnCipherSetFunction cipherSet,
                           const char* module, const char* function)
{
    // The line is passed in by the caller, so the log shows which check refused. A failure from
    // TarnAlgorithmSetBlockCipher has been logged there already and therefore comes without the
    // origin flag.
    auto fail = [&](TnAlgorithmObject* object, int status, uint32_t flags, int line) {
        TarnLogErrorFromContext(nullptr, object, status, 0, flags, module, function, line, nullptr);
        return status;
    };
    if (code != TN_CODE_ALGORITHM_SET) return fail(nullptr, TN_ERROR_INVALID_TYPE, TN_LOG_ORIGIN, __LINE__);
    auto* alg = handleAddress ? *static_cast<TnAlgorithmObject**>(handleAddress) : nullptr;
    if (!alg) return fail(nullptr, TN_ERROR_NULL_ARG, TN_LOG_ORIGIN, __LINE__);
    if (!info) return fail(alg, TN_ERROR_INVALID_ASSOCIATED_INFO, TN_LOG_ORIGIN, __LINE__);
    // A nonzero class byte means an algorithm is already set; going on would overwrite its context
    // pointer.
    if (alg->classByte != 0) return fail(alg, TN_ERROR_INVALID_SET, TN_LOG_ORIGIN, __LINE__);
    const int status = TarnAlgorithmSetBlockCipher(alg, cipherSet, static_cast<TnBlockCipherInfo*>(info));
    if (status != 0) return fail(alg, status, 0, __LINE__);
    TarnSetConfigured(alg);
    return 0;
}

// To be called from a cipherSet function, when the context exists. From here on the context owns
// data: if a later stage fails, entry.release gets it.
void TarnInstallBlockCipher(TnAlgorithmObject* alg, void* data, const TarnBlockCipherEntry& entry)
{
    TarnCipherCtx* ctx = TarnCipherCtxOf(alg);
    ctx->dataPair.cipherData = data;
    ctx->dataPair.cipherDataRelease = entry.release;
    ctx->inputBlockSize = entry.blockSize;
    ctx->outputBlockSize = entry.blockSize;
    ctx->encryptInit = entry.encryptInit;
    ctx->encryptUpdate = entry.encryptUpdate;
    ctx->decryptInit = entry.decryptInit;
    ctx->decryptUpdate = entry.decryptUpdate;
    ctx->setupState = TARN_CIPHER_SETUP_CIPHER;
    alg->algorithmNumber = entry.algorithmNumber;
    alg->keyParam = entry.keyParam;
}

int TarnCheckFeedbackPlace(TnAlgorithmObject* alg, void* infoAddress, int code, const unsigned char** outIv,
                           uint32_t* outBlockSize)
{
    if (code != TN_CODE_FEEDBACK_SET) return TN_ERROR_INVALID_TYPE;
    if (!infoAddress || !*static_cast<void**>(infoAddress)) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    if (!alg) return TN_ERROR_NULL_ARG;
    TarnCipherCtx* ctx = TarnCipherCtxOf(alg);
    if (alg->classByte != TARN_ALG_CLASS_BLOCK_CIPHER || !ctx) return TN_ERROR_INVALID_TYPE;
    // Exactly this stage is accepted, so a second feedback mode on the same object is refused.
    if (ctx->setupState != TARN_CIPHER_SETUP_CIPHER) return TN_ERROR_INVALID_SET;
    // Accepts equal sizes from 2 to 16. The upper bound matches the 16-byte iv array that
    // TarnInstallFeedback copies into.
    if (ctx->inputBlockSize <= 1 || ctx->inputBlockSize != ctx->outputBlockSize || ctx->inputBlockSize > 16) {
        return TN_ERROR_INVALID_SET;
    }
    // CBC, OFB and CFB infos all begin with the IV and its length.
    const auto* info = *static_cast<const TnFeedbackInfo* const*>(infoAddress);
    if (!info->iv || info->ivLength != ctx->inputBlockSize) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    *outIv = info->iv;
    *outBlockSize = ctx->inputBlockSize;
    return 0;
}

int TarnAllocFeedbackData(TnAlgorithmObject* alg, int checkStatus, std::size_t size, const char* allocTag,
                          const char* module, const char* function, void** outData)
{
    int status = checkStatus;
    if (status == 0) {
        *outData = TarnAllocAlgData(alg, size, allocTag, __LINE__);
        if (*outData) return 0;
        // A null alg does not get this far, since TarnCheckFeedbackPlace has turned it into a
        // nonzero checkStatus.
        alg->state = TARN_STATE_UNUSABLE;
        status = TN_ERROR_MEMORY;
    }
    TarnLogErrorFromContext(nullptr, alg, status, 0, TN_LOG_ORIGIN, module, function, __LINE__, nullptr);
    return status;
}

void TarnInstallFeedback(TnAlgorithmObject* alg, TarnFeedbackData* data, const unsigned char* iv, uint32_t n,
                         TarnCipherInitFunction encryptInit, TarnCipherUpdateFunction encryptUpdate,
                         TarnCipherInitFunction decryptInit, TarnCipherUpdateFunction decryptUpdate, std::uint8_t mode,
                         bool stream)
{
    TarnCipherCtx* ctx = TarnCipherCtxOf(alg);
    data->n = n;
    std::memcpy(data->iv, iv, n);
    // The cipher's functions must be saved before they are replaced below, or the mode would end
    // up calling itself.
    data->encryptInit = ctx->encryptInit;
    data->encryptUpdate = ctx->encryptUpdate;
    data->decryptInit = ctx->decryptInit;
    data->decryptUpdate = ctx->decryptUpdate;
    ctx->dataPair.feedbackData = data;
    ctx->dataPair.feedbackDataRelease = TarnStandardAlgDataRelease;
    ctx->encryptInit = encryptInit;
    ctx->encryptUpdate = encryptUpdate;
    ctx->decryptInit = decryptInit;
    ctx->decryptUpdate = decryptUpdate;
    // The cipher's real block size survives in data->n.
    if (stream) {
        ctx->inputBlockSize = 1;
        ctx->outputBlockSize = 1;
        ctx->getOutputSize = TarnStreamGetOutputSize;
    }
    ctx->setupState = TARN_CIPHER_SETUP_FEEDBACK;
    alg->mode = mode;
}

void TarnEncryptOneBlock(TnAlgorithmObject* alg, TarnCipherUpdateFunction savedUpdate, const unsigned char* in,
                         unsigned char* out)
{
    // The record sits at the start of the cipher data, so the same pointer serves as the
    // cipherData argument.
    if (const TarnBlockCore* core = TarnBlockCoreOf(alg)) {
        core->encryptBlocks(core, in, out, 1);
        return;
    }
    uint32_t written = 0;
    savedUpdate(alg, nullptr, in, TarnCipherCtxOf(alg)->inputBlockSize, out, &written);
}

int TarnEncryptUpdateDigesting(TnAlgorithmObject* cipher, TnRandomObject* random, const unsigned char* input,
                               uint32_t inputLength, unsigned char* output, uint32_t outputSize, uint32_t* outLength,
                               TnAlgorithmObject* digest, const unsigned char* digestData, uint32_t digestLength)
{
    TarnDigestAlongside job{};
    int status = TarnDigestUpdateAlongside(digest, digestData, digestLength, &job);
    if (status != 0) {
        if (outLength) *outLength = 0;
        return status;
    }
    // Blocks the encryption might overwrite before they are hashed are hashed first.
    const bool overlaps =
        job.count && output && job.blocks < output + outputSize && output < job.blocks + job.count * 64;
    // For example, output at bytes 0 to 1024 and blocks at 16 to 976 of one buffer overlap, so the
    // blocks are compressed now and the count of 0 keeps the cipher from getting a job.
    if (job.count && (overlaps || !TarnCipherBlockSize(cipher))) {
        job.compress(job.state, job.blocks, job.count);
        job.count = 0;
    }
    TarnCipherCtx* ctx = job.count ? TarnCipherCtxOf(cipher) : nullptr;
    if (ctx) ctx->alongside = &job;
    status = TnEncryptUpdate(cipher, random, input, inputLength, output, outputSize, outLength);
    // The job lives on this stack frame, so the context must let go of it before the return,
    // whatever the status.
    if (ctx) ctx->alongside = nullptr;
    // What the cipher did not take (all of it when it had no whole blocks or is no CBC).
    if (job.count) job.compress(job.state, job.blocks, job.count);
    return status;
}

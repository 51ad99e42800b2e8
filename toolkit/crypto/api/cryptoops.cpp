// The operations on algorithm objects: argument, class and call-order checks, two-call sizing,
// and the block buffering that lets each algorithm see whole blocks only.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/keyobj.h"
#include "crypto/api/libctx.h"
#include "crypto/api/opctx.h"
#include "crypto/api/paramobj.h"

namespace {

// Drives cipher, coder, digest, MAC and signature calls through function pointers held in an
// algorithm object's local context. A Family constant gives the states and error code of one init,
// update and final sequence, and shared helpers check class and state against it before calling
// the algorithm. Cipher and coder calls first ask the context for the output size, then feed whole
// blocks and keep the remainder in the context for the next call. The state moves on only after
// success. Key generation and key wrapping follow the same pattern of check, call and log.
struct Family {
    const char* module;
    uint8_t init;
    uint8_t update;
    uint8_t final;
    int wrongKind;
};

// The helpers tell families apart by address (&f == &kEncrypt), so these constants must be passed
// by reference. A copy with equal values would fail the address tests and be taken for the last
// case, such as MAC in HasClass.
const Family kEncrypt{"crypto/api/encrypt", TARN_STATE_ENCRYPT_INIT, TARN_STATE_ENCRYPT_UPDATE,
                      TARN_STATE_ENCRYPT_FINAL, TN_ERROR_INVALID_CIPHER_OBJ};
const Family kDecrypt{"crypto/api/decrypt", TARN_STATE_DECRYPT_INIT, TARN_STATE_DECRYPT_UPDATE,
                      TARN_STATE_DECRYPT_FINAL, TN_ERROR_INVALID_CIPHER_OBJ};
const Family kEncode{"crypto/api/encode", TARN_STATE_ENCODE_INIT, TARN_STATE_ENCODE_UPDATE, TARN_STATE_ENCODE_FINAL,
                     TN_ERROR_INVALID_ENCODE_OBJ};
const Family kDecode{"crypto/api/decode", TARN_STATE_DECODE_INIT, TARN_STATE_DECODE_UPDATE, TARN_STATE_DECODE_FINAL,
                     TN_ERROR_INVALID_ENCODE_OBJ};
const Family kDigest{"crypto/api/digest", TARN_STATE_DIGEST_INIT, TARN_STATE_DIGEST_UPDATE, TARN_STATE_DIGEST_FINAL,
                     TN_ERROR_INVALID_DIGEST_OBJ};
const Family kMac{"crypto/api/mac", TARN_STATE_MAC_INIT, TARN_STATE_MAC_UPDATE, TARN_STATE_MAC_FINAL,
                  TN_ERROR_INVALID_MAC_OBJ};

// The object may be the very argument that failed its check, so it is passed to the logger only if
// TarnIsObject accepts it. flags is TN_LOG_ORIGIN where a failure is first found and 0 where a
// called function returned it.
void Log(const Family& f, const void* object, int status, uint32_t flags, const char* function, int line)
{
    TarnLogErrorFromContext(nullptr, TarnIsObject(object) ? object : nullptr, status, 0, flags, f.module, function,
                            line, nullptr);
}
#define FAMILY_ORIGIN(f, object, status) Log((f), (object), (status), TN_LOG_ORIGIN, __func__, __LINE__)
#define FAMILY_APPEND(f, object, status) Log((f), (object), (status), 0, __func__, __LINE__)

// Ciphers match on a bit because more than one class value carries 0x80, for example 128 and 0xC5.
// The other classes need equality: a MAC's 3 also has the digest bit 1 set, so a bit test would
// let it pass as a digest. An object without a local context is refused, which lets callers
// dereference localCtx after this check.
bool HasClass(const TnAlgorithmObject* alg, const Family& f)
{
    if (!TarnIsKind(alg, TN_KIND_ALGORITHM) || !alg->localCtx) return false;
    if (&f == &kEncrypt || &f == &kDecrypt) return (alg->classByte & TARN_ALG_CLASS_CIPHER_BIT) != 0;
    if (&f == &kEncode || &f == &kDecode) return alg->classByte == TARN_ALG_CLASS_CODER;
    if (&f == &kDigest) return alg->classByte == TARN_ALG_CLASS_DIGEST;
    return alg->classByte == TARN_ALG_CLASS_MAC;
}

// Checks of init calls: object, class and, for the keyed families, the key.
int CheckInit(TnAlgorithmObject* alg, const Family& f, bool keyed, TnKeyObject* key)
{
    if (!alg) return TN_ERROR_NULL_ARG;
    if (!HasClass(alg, f)) return f.wrongKind;
    if (keyed && !key) return TN_ERROR_NULL_ARG;
    if (keyed && !TarnIsKind(key, TN_KIND_KEY)) return TN_ERROR_INVALID_KEY_OBJ;
    // The state plays no part here, so an init can follow a final or cut short a running
    // operation.
    return TN_SUCCESS;
}

// The end of every init call: a failed check is reported as found here; otherwise the
// algorithm's own init runs and the object enters the family's init state.
template <class Init>
int RunInit(const Family& f, TnAlgorithmObject* alg, int status, const char* function, Init init)
{
    // The init callable runs only when status is good, so the callers' lambdas may capture a ctx
    // that is null on the failure path.
    if (status != TN_SUCCESS) {
        Log(f, alg, status, TN_LOG_ORIGIN, function, __LINE__);
        return status;
    }
    status = init();
    if (status != TN_SUCCESS) {
        Log(f, alg, status, 0, function, __LINE__);
        return status;
    }
    // Set last, so an init that fails does not enter the family's running states through here.
    alg->state = f.init;
    return TN_SUCCESS;
}

// Checks of update and final calls: object, class, out length and state.
int CheckRunning(TnAlgorithmObject* alg, const Family& f, const void* outLength)
{
    if (!alg) return TN_ERROR_NULL_ARG;
    if (!HasClass(alg, f)) return f.wrongKind;
    if (!outLength) return TN_ERROR_NULL_ARG;
    // After a final neither state matches, so a new init is needed before more data. Directions
    // are kept apart too: an object initialised for encryption is in 0x31, and a decrypt update,
    // which wants 0x39 or 0x3A, is refused.
    if (alg->state != f.init && alg->state != f.update) return TN_ERROR_INVALID_CALL_ORDER;
    return TN_SUCCESS;
}

// Runs the first `length` input bytes of a cipher call through the update operation: a partial
// block held from earlier calls is completed first, then the whole blocks go in one call.
int ProcessCipherInput(TnAlgorithmObject* alg, TarnCipherCtx* ctx, TarnCipherUpdateFunction update, uint32_t blockSize,
                       TnRandomObject* random, const unsigned char* input, uint32_t length, unsigned char* output,
                       uint32_t* written)
{
    // With 16-byte blocks, 5 bytes held and a length of 27, take is 11, the full buffer is
    // processed, and the remaining 16 bytes go straight from input.
    if (ctx->held > 0 && blockSize > 1) {
        // The inner min keeps the subtraction from wrapping. A buffer that is already full gives
        // take = 0 and is processed at once, which is how a padded decrypt releases the block it
        // kept back earlier.
        uint32_t take = std::min(blockSize - std::min(ctx->held, blockSize), length);
        if (take) std::memcpy(ctx->blockBuffer + ctx->held, input, take);
        ctx->held += take;
        input += take;
        length -= take;
        if (ctx->held == blockSize) {
            uint32_t w = 0;
            int status = update(alg, random, ctx->blockBuffer, blockSize, output, &w);
            if (status != TN_SUCCESS) return status;
            *written += w;
            ctx->held = 0;
        }
    }
    // For blocks longer than one byte, bytes are left here only if the held block was completed or
    // nothing was held; otherwise take used up the input. Later bytes therefore cannot overtake
    // held ones.
    if (length > 0) {
        uint32_t w = 0;
        int status = update(alg, random, input, length, output + *written, &w);
        if (status != TN_SUCCESS) return status;
        *written += w;
    }
    return TN_SUCCESS;
}

// Appends after the bytes already held, so blockBuffer must have room for held + count. The size
// function has to limit what it holds back accordingly.
void Hold(TarnCipherCtx* ctx, const unsigned char* bytes, uint32_t count)
{
    if (!count) return;
    std::memcpy(ctx->blockBuffer + ctx->held, bytes, count);
    ctx->held += count;
}

// A context may support one direction only: if the init pointer for the requested one is missing,
// the call fails with the family's wrong-kind error.
int CipherInit(const Family& f, TnAlgorithmObject* alg, TnKeyObject* key, const char* function)
{
    int status = CheckInit(alg, f, true, key);
    auto* ctx = status == TN_SUCCESS ? static_cast<TarnCipherCtx*>(alg->localCtx) : nullptr;
    TarnCipherInitFunction init = ctx ? (&f == &kEncrypt ? ctx->encryptInit : ctx->decryptInit) : nullptr;
    if (status == TN_SUCCESS && !init) status = f.wrongKind;
    return RunInit(f, alg, status, function, [&] {
        // Drops a partial block left by an unfinished run, which would otherwise be joined to the
        // start of the new message.
        ctx->held = 0;
        return init(alg, key);
    });
}

// Encrypt and decrypt update and final.
int CipherCall(const Family& f, bool final, TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* input,
               uint32_t inputLength, unsigned char* output, uint32_t outputSize, uint32_t* outLength,
               const char* function)
{
    bool encrypt = &f == &kEncrypt;
    // A null input counts as no bytes and a null output as no room, so a caller can pass a null
    // output to ask for the needed size.
    if (!input) inputLength = 0;
    if (!output) outputSize = 0;
    int status = CheckRunning(alg, f, outLength);
    auto* ctx = status == TN_SUCCESS ? static_cast<TarnCipherCtx*>(alg->localCtx) : nullptr;
    TarnCipherUpdateFunction update = ctx ? (encrypt ? ctx->encryptUpdate : ctx->decryptUpdate) : nullptr;
    if (status == TN_SUCCESS && (!ctx->getOutputSize || !update)) status = f.wrongKind;
    if (status != TN_SUCCESS) {
        Log(f, alg, status, TN_LOG_ORIGIN, function, __LINE__);
        return status;
    }
    int kind = encrypt ? (final ? TARN_CALL_ENCRYPT_FINAL : TARN_CALL_ENCRYPT_UPDATE)
                       : (final ? TARN_CALL_DECRYPT_FINAL : TARN_CALL_DECRYPT_UPDATE);
    uint32_t needed = 0;
    uint32_t heldBack = 0;
    // Besides the output size, this decides how many trailing bytes of the call must wait.
    // heldBack counts bytes of this input only, not those already in blockBuffer.
    status = ctx->getOutputSize(alg, kind, input, inputLength, &needed, &heldBack, random);
    if (status != TN_SUCCESS) {
        Log(f, alg, status, 0, function, __LINE__);
        return status;
    }
    *outLength = needed;
    // This function has not yet buffered or processed any input or changed the state, so the
    // caller can repeat the call with the same input and a buffer of *outLength bytes.
    if (outputSize < needed) {
        Log(f, alg, TN_ERROR_BUFFER_TOO_SMALL, TN_LOG_ORIGIN, function, __LINE__);
        return TN_ERROR_BUFFER_TOO_SMALL;
    }
    // Keeps direct from wrapping if the size function reports more than this call supplied.
    heldBack = std::min(heldBack, inputLength);
    uint32_t direct = inputLength - heldBack;
    // Decryption consumes ciphertext, whose block length is the context's outputBlockSize.
    uint32_t blockSize = encrypt ? ctx->inputBlockSize : ctx->outputBlockSize;
    uint32_t written = 0;

    // A decrypt update can owe output although direct is 0. With unpad set, 16 bytes held and 16
    // new ones, the held block is released and the new one is kept, so needed is tested instead.
    bool process = encrypt ? direct > 0 : needed != 0;
    // With unpad set, the last block must not be processed here. Holding 4 bytes and receiving 12
    // gives heldBack = inputLength = 12, which is not 16, so this step is skipped and Hold
    // completes the block below. With 16 held and 16 new, heldBack is 16, and the held block is
    // decrypted before the new one takes its place.
    if (final && !encrypt) process = !(heldBack == inputLength && heldBack != ctx->outputBlockSize);
    if (final && encrypt) process = direct > 0 || ctx->held == blockSize;
    if (process) {
        status = ProcessCipherInput(alg, ctx, update, blockSize, random, input, direct, output, &written);
        if (status != TN_SUCCESS) {
            Log(f, alg, status, 0, function, __LINE__);
            return status;
        }
    }

    // On an update the tail waits in blockBuffer, and *outLength changes from the needed size to
    // the count really written.
    if (!final) {
        Hold(ctx, input + direct, heldBack);
        *outLength = written;
        alg->state = f.update;
        return TN_SUCCESS;
    }

    // The pad function completes the held tail in place, and the resulting block is encrypted on
    // its own. With 5 of 16 bytes held it has 11 to fill; with nothing left over it is still
    // called, with held = 0, and one further block goes out.
    if (encrypt && ctx->pad) {
        Hold(ctx, input + direct, heldBack);
        status = ctx->pad(alg, ctx->padInfo, ctx->blockBuffer, ctx->held, blockSize);
        uint32_t w = 0;
        if (status == TN_SUCCESS) status = update(alg, random, ctx->blockBuffer, blockSize, output + written, &w);
        ctx->held = 0;
        if (status != TN_SUCCESS) {
            Log(f, alg, status, 0, function, __LINE__);
            return status;
        }
        written += w;
    } else if (!encrypt && ctx->unpad) {
        Hold(ctx, input + direct, heldBack);
        uint32_t block = ctx->outputBlockSize;
        // The padding sits in the last ciphertext block, so exactly one full block must remain
        // once the direct part has been processed.
        if (ctx->held != block) {
            ctx->held = 0;
            Log(f, alg, TN_ERROR_INVALID_INPUT_LENGTH, TN_LOG_ORIGIN, function, __LINE__);
            return TN_ERROR_INVALID_INPUT_LENGTH;
        }
        // The last block is decrypted into scratch memory instead of output, so that padding bytes
        // are not handed to the caller. Blocks over 64 bytes use an allocation in place of the
        // stack array.
        unsigned char plain[64];
        unsigned char* clear =
            block <= sizeof(plain)
                ? plain
                : static_cast<unsigned char*>(
                      TarnAlloc(alg->header.libCtx, block, TN_MEMORY_KEY_MATERIAL, "TnDecryptFinal", __LINE__));
        if (!clear) {
            Log(f, alg, TN_ERROR_MEMORY, TN_LOG_ORIGIN, function, __LINE__);
            return TN_ERROR_MEMORY;
        }
        uint32_t w = 0;
        uint32_t dataLength = 0;
        status = update(alg, random, ctx->blockBuffer, block, clear, &w);
        if (status == TN_SUCCESS) status = ctx->unpad(alg, ctx->padInfo, clear, w, &dataLength);
        // Only the bytes that unpad counted as data are copied. If a 16-byte block carries 5 data
        // bytes, written grows by 5, although the default size function asked for room for all 16.
        if (status == TN_SUCCESS && dataLength <= w) {
            std::memcpy(output + written, clear, dataLength);
            written += dataLength;
        }
        ctx->held = 0;
        // The scratch memory has held plaintext, so it is wiped whether or not unpad succeeded,
        // and before an allocated buffer is given back.
        OPENSSL_cleanse(clear, block);
        if (clear != plain) alg->header.libCtx->memory->free(clear, alg->header.libCtx->memory);
        if (status != TN_SUCCESS) {
            Log(f, alg, status, 0, function, __LINE__);
            return status;
        }
    } else if (heldBack) {
        Hold(ctx, input + direct, heldBack);
    }
    *outLength = written;
    alg->state = f.final;
    return TN_SUCCESS;
}

int CoderInit(const Family& f, TnAlgorithmObject* alg, const char* function)
{
    int status = CheckInit(alg, f, false, nullptr);
    auto* ctx = status == TN_SUCCESS ? static_cast<TarnCoderCtx*>(alg->localCtx) : nullptr;
    int (*init)(TnAlgorithmObject*) = ctx ? (&f == &kEncode ? ctx->encodeInit : ctx->decodeInit) : nullptr;
    if (status == TN_SUCCESS && !init) status = f.wrongKind;
    return RunInit(f, alg, status, function, [&] {
        ctx->held = 0;
        return init(alg);
    });
}

// Runs input through the coder in whole chunks, keeping the remainder in the coder's buffer.
int CoderFeed(TnAlgorithmObject* alg, TarnCoderCtx* ctx, bool encode, TnRandomObject* random,
              const unsigned char* input, uint32_t length, unsigned char* output, uint32_t* written)
{
    auto update = encode ? ctx->encodeUpdate : ctx->decodeUpdate;
    // Encoding consumes chunkIn bytes at a time and decoding consumes chunkOut. A size of 0 is
    // then read as 1, which keeps the division below defined and leaves no remainder.
    uint32_t chunk = encode ? ctx->chunkIn : ctx->chunkOut;
    if (chunk == 0) chunk = 1;
    // Too little for one chunk even with the held bytes, so the input is only stored and nothing
    // is written.
    if (ctx->held + length < chunk) {
        if (length) std::memcpy(ctx->buffer + ctx->held, input, length);
        ctx->held += length;
        return TN_SUCCESS;
    }
    if (ctx->held > 0) {
        // The test above ensures that input has at least take bytes. With chunk = 3, 2 bytes held
        // and 8 new, take is 1, 7 bytes remain, whole is 6 and 1 byte stays in the buffer.
        uint32_t take = chunk - ctx->held;
        std::memcpy(ctx->buffer + ctx->held, input, take);
        input += take;
        length -= take;
        uint32_t w = 0;
        int status = update(alg, random, ctx->buffer, chunk, output + *written, &w);
        if (status != TN_SUCCESS) return status;
        *written += w;
        ctx->held = 0;
    }
    uint32_t whole = length / chunk * chunk;
    if (whole) {
        uint32_t w = 0;
        int status = update(alg, random, input, whole, output + *written, &w);
        if (status != TN_SUCCESS) return status;
        *written += w;
    }
    // Nothing is held at this point, so the remainder goes to the start of the buffer. It is
    // shorter than chunk, which is what the subtraction for take relies on in the next call.
    if (length > whole) std::memcpy(ctx->buffer, input + whole, length - whole);
    ctx->held = length - whole;
    return TN_SUCCESS;
}

int CoderCall(const Family& f, bool final, TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* input,
              uint32_t inputLength, unsigned char* output, uint32_t outputSize, uint32_t* outLength,
              const char* function)
{
    bool encode = &f == &kEncode;
    if (!input) inputLength = 0;
    if (!output) outputSize = 0;
    int status = CheckRunning(alg, f, outLength);
    auto* ctx = status == TN_SUCCESS ? static_cast<TarnCoderCtx*>(alg->localCtx) : nullptr;
    // The required pointers depend on the call: an update does not look for the final function, so
    // a coder without one is refused only at the final call.
    if (status == TN_SUCCESS && (!ctx->getOutputSize || !(encode ? ctx->encodeUpdate : ctx->decodeUpdate) ||
                                 (final && !(encode ? ctx->encodeFinal : ctx->decodeFinal))))
        status = f.wrongKind;
    if (status != TN_SUCCESS) {
        Log(f, alg, status, TN_LOG_ORIGIN, function, __LINE__);
        return status;
    }
    int kind = encode ? (final ? TARN_CALL_ENCODE_FINAL : TARN_CALL_ENCODE_UPDATE)
                      : (final ? TARN_CALL_DECODE_FINAL : TARN_CALL_DECODE_UPDATE);
    uint32_t needed = 0;
    status = ctx->getOutputSize(alg, kind, input, inputLength, &needed);
    if (status != TN_SUCCESS) {
        Log(f, alg, status, 0, function, __LINE__);
        return status;
    }
    *outLength = needed;
    // As in CipherCall, this comes before any input is fed in, so a size query does not add bytes
    // to the coder's buffer.
    if (outputSize < needed) {
        Log(f, alg, TN_ERROR_BUFFER_TOO_SMALL, TN_LOG_ORIGIN, function, __LINE__);
        return TN_ERROR_BUFFER_TOO_SMALL;
    }
    uint32_t written = 0;
    status = CoderFeed(alg, ctx, encode, random, input, inputLength, output, &written);
    if (status == TN_SUCCESS && final) {
        uint32_t w = 0;
        // CoderFeed can leave a short tail in the context even on the last call. The final
        // function gets no input argument, so it has to find that tail there, and its output
        // follows what was written already.
        status = (encode ? ctx->encodeFinal : ctx->decodeFinal)(alg, random, output + written, &w);
        written += w;
    }
    if (status != TN_SUCCESS) {
        Log(f, alg, status, 0, function, __LINE__);
        return status;
    }
    *outLength = written;
    alg->state = final ? f.final : f.update;
    return TN_SUCCESS;
}

}  // namespace

// ---- encrypt / decrypt ----

int TnEncryptInit(TnAlgorithmObject* alg, TnKeyObject* key)
{
    return CipherInit(kEncrypt, alg, key, __func__);
}
int TnEncryptUpdate(TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* input, uint32_t inputLength,
                    unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    return CipherCall(kEncrypt, false, alg, random, input, inputLength, output, outputSize, outLength, __func__);
}
int TnEncryptFinal(TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* input, uint32_t inputLength,
                   unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    return CipherCall(kEncrypt, true, alg, random, input, inputLength, output, outputSize, outLength, __func__);
}
int TnDecryptInit(TnAlgorithmObject* alg, TnKeyObject* key)
{
    return CipherInit(kDecrypt, alg, key, __func__);
}
int TnDecryptUpdate(TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* input, uint32_t inputLength,
                    unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    return CipherCall(kDecrypt, false, alg, random, input, inputLength, output, outputSize, outLength, __func__);
}
int TnDecryptFinal(TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* input, uint32_t inputLength,
                   unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    return CipherCall(kDecrypt, true, alg, random, input, inputLength, output, outputSize, outLength, __func__);
}

int TarnDefaultEncDecGetOutputSize(TnAlgorithmObject* alg, int callKind, const unsigned char* /*input*/,
                                   uint32_t inputLength, uint32_t* outLength, uint32_t* outHeldBack,
                                   TnRandomObject* /*random*/)
{
    auto* ctx = static_cast<TarnCipherCtx*>(alg->localCtx);
    uint64_t n = inputLength;
    // The sum is taken in 64 bits, so held bytes plus a length near UINT32_MAX cannot wrap. The
    // result is compared with the 32-bit range at the end.
    uint64_t t = ctx->held + n;
    uint64_t I = ctx->inputBlockSize ? ctx->inputBlockSize : 1;
    uint64_t O = ctx->outputBlockSize ? ctx->outputBlockSize : 1;
    uint64_t out = 0;
    uint64_t held = 0;
    switch (callKind) {
        case TARN_CALL_ENCRYPT_UPDATE:
        case TARN_CALL_ENCRYPT_FINAL: {
            // With 5 bytes held, 30 new and 16-byte blocks, t = 35 gives 2 blocks, 32 bytes of
            // output and 3 bytes held back.
            uint64_t blocks = t / I;
            uint64_t partial = t - blocks * I;
            out = blocks * O;
            // If 5 bytes are held and 3 arrive, partial is 8, but only the 3 new bytes can be held
            // back; the other 5 are in the buffer already.
            held = std::min(partial, n);
            if (callKind == TARN_CALL_ENCRYPT_FINAL) {
                // Tested on the whole partial block, buffered bytes included: capping it at this
                // call's input first would let a final with no input drop buffered bytes silently.
                if (ctx->pad)
                    out += O;
                else if (partial != 0)
                    return TN_ERROR_INVALID_INPUT_LENGTH;
            }
            break;
        }
        case TARN_CALL_DECRYPT_UPDATE: {
            uint64_t blocks = t / O;
            if (blocks == 0) {
                out = 0;
                held = n;
            } else {
                out = blocks * I;
                held = t - blocks * O;
                // A full block at the very end may be the one with the padding, so it is kept
                // until more data arrives or the final call is made. A total of 32 bytes in
                // 16-byte blocks gives 16 out and 16 held; a total of 36 gives 32 out and 4 held.
                if (ctx->unpad && held == 0) {
                    out -= I;
                    held += O;
                }
                // Part of the remainder may already be in blockBuffer, and the caller subtracts
                // this value from its input length.
                held = std::min(held, n);
            }
            break;
        }
        case TARN_CALL_DECRYPT_FINAL:
            out = t;
            // The ciphertext must come to whole blocks over the entire operation, buffered bytes
            // included, not within this call alone.
            if (t % O != 0) return TN_ERROR_INVALID_INPUT_LENGTH;
            if (ctx->unpad) {
                // Padded ciphertext has at least one block, so an empty total is an error and not
                // an empty message.
                if (t == 0) return TN_ERROR_INVALID_INPUT_LENGTH;
                // Reserves the last block for unpad. With 4 bytes held and 12 new, all 12 are held
                // back and the buffer then reaches 16.
                held = std::min(O, n);
            }
            break;
        default:
            return TN_ERROR_INVALID_CALL_ORDER;
    }
    if (out > UINT32_MAX) return TN_ERROR_INVALID_INPUT_LENGTH;
    *outLength = static_cast<uint32_t>(out);
    *outHeldBack = static_cast<uint32_t>(held);
    return TN_SUCCESS;
}

// For ciphers that turn n bytes into n bytes. Nothing is held back, so CipherCall passes the input
// straight to the update function and leaves blockBuffer alone.
int TarnStreamGetOutputSize(TnAlgorithmObject* /*alg*/, int /*callKind*/, const unsigned char* /*input*/,
                            uint32_t inputLength, uint32_t* outLength, uint32_t* outHeldBack,
                            TnRandomObject* /*random*/)
{
    *outLength = inputLength;
    *outHeldBack = 0;
    return TN_SUCCESS;
}

// ---- encode / decode ----

int TnEncodeInit(TnAlgorithmObject* alg)
{
    return CoderInit(kEncode, alg, __func__);
}
int TnEncodeUpdate(TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* input, uint32_t inputLength,
                   unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    return CoderCall(kEncode, false, alg, random, input, inputLength, output, outputSize, outLength, __func__);
}
int TnEncodeFinal(TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* input, uint32_t inputLength,
                  unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    return CoderCall(kEncode, true, alg, random, input, inputLength, output, outputSize, outLength, __func__);
}
int TnDecodeInit(TnAlgorithmObject* alg)
{
    return CoderInit(kDecode, alg, __func__);
}
int TnDecodeUpdate(TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* input, uint32_t inputLength,
                   unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    return CoderCall(kDecode, false, alg, random, input, inputLength, output, outputSize, outLength, __func__);
}
int TnDecodeFinal(TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* input, uint32_t inputLength,
                  unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    return CoderCall(kDecode, true, alg, random, input, inputLength, output, outputSize, outLength, __func__);
}

// ---- digest / MAC ----

namespace {

// The mac flag picks the type that localCtx is cast to, so it must agree with f; CheckInit has
// matched the class byte to f before the cast. A MAC also needs a key object, while a digest
// passes null.
int DigestOrMacInit(const Family& f, TnAlgorithmObject* alg, TnKeyObject* key, bool mac, const char* function)
{
    int status = CheckInit(alg, f, mac, key);
    if (status == TN_SUCCESS &&
        (mac ? !static_cast<TarnMacCtx*>(alg->localCtx)->init : !static_cast<TarnDigestCtx*>(alg->localCtx)->init))
        status = f.wrongKind;
    return RunInit(f, alg, status, function, [&] {
        return mac ? static_cast<TarnMacCtx*>(alg->localCtx)->init(alg, key)
                   : static_cast<TarnDigestCtx*>(alg->localCtx)->init(alg);
    });
}

int DigestOrMacUpdate(const Family& f, TnAlgorithmObject* alg, const unsigned char* data, uint32_t length, bool mac,
                      const char* function)
{
    static constexpr char kNoLengthToCheck = 0;  // an update hands back no output length
    int status = CheckRunning(alg, f, &kNoLengthToCheck);
    if (status != TN_SUCCESS) {
        Log(f, alg, status, TN_LOG_ORIGIN, function, __LINE__);
        return status;
    }
    // Null data counts as an empty update, which still calls the algorithm and moves the state on.
    if (!data) length = 0;
    status = mac ? static_cast<TarnMacCtx*>(alg->localCtx)->update(alg, data, length)
                 : static_cast<TarnDigestCtx*>(alg->localCtx)->update(alg, data, length);
    if (status != TN_SUCCESS) {
        Log(f, alg, status, 0, function, __LINE__);
        return status;
    }
    alg->state = f.update;
    return TN_SUCCESS;
}

int DigestOrMacFinal(const Family& f, TnAlgorithmObject* alg, const unsigned char* lastData, uint32_t lastLength,
                     unsigned char* output, uint32_t outputSize, uint32_t* outLength, bool mac, const char* function)
{
    int status = CheckRunning(alg, f, outLength);
    if (status != TN_SUCCESS) {
        Log(f, alg, status, TN_LOG_ORIGIN, function, __LINE__);
        return status;
    }
    auto* digest = static_cast<TarnDigestCtx*>(alg->localCtx);
    auto* macCtx = static_cast<TarnMacCtx*>(alg->localCtx);
    uint32_t length = mac ? macCtx->macLength : digest->digestLength;
    *outLength = length;
    // Tested before lastData is fed in, so a caller that only wanted the length can repeat the
    // call with the same data without having it counted twice.
    if (!output || outputSize < length) {
        Log(f, alg, TN_ERROR_BUFFER_TOO_SMALL, TN_LOG_ORIGIN, function, __LINE__);
        return TN_ERROR_BUFFER_TOO_SMALL;
    }
    if (lastData && lastLength) {
        status = mac ? macCtx->update(alg, lastData, lastLength) : digest->update(alg, lastData, lastLength);
    }
    // status still carries the result of the last update, so a failure there skips the final step.
    if (status == TN_SUCCESS) status = mac ? macCtx->final(alg, output) : digest->final(alg, output);
    if (status != TN_SUCCESS) {
        Log(f, alg, status, 0, function, __LINE__);
        return status;
    }
    alg->state = f.final;
    return TN_SUCCESS;
}

}  // namespace

int TnDigestInit(TnAlgorithmObject* alg)
{
    return DigestOrMacInit(kDigest, alg, nullptr, false, __func__);
}
int TnDigestUpdate(TnAlgorithmObject* alg, const unsigned char* data, uint32_t length)
{
    return DigestOrMacUpdate(kDigest, alg, data, length, false, __func__);
}
int TnDigestFinal(TnAlgorithmObject* alg, const unsigned char* lastData, uint32_t lastLength, unsigned char* output,
                  uint32_t outputSize, uint32_t* outLength)
{
    return DigestOrMacFinal(kDigest, alg, lastData, lastLength, output, outputSize, outLength, false, __func__);
}
int TnMACInit(TnAlgorithmObject* alg, TnKeyObject* key)
{
    return DigestOrMacInit(kMac, alg, key, true, __func__);
}
int TnMACUpdate(TnAlgorithmObject* alg, const unsigned char* data, uint32_t length)
{
    return DigestOrMacUpdate(kMac, alg, data, length, true, __func__);
}
int TnMACFinal(TnAlgorithmObject* alg, const unsigned char* lastData, uint32_t lastLength, unsigned char* output,
               uint32_t outputSize, uint32_t* outLength)
{
    return DigestOrMacFinal(kMac, alg, lastData, lastLength, output, outputSize, outLength, true, __func__);
}

// ---- sign / verify ----

int TnSign(TnAlgorithmObject* alg, TnKeyObject* privateKey, TnRandomObject* random, int digestAlgorithm,
           const unsigned char* digest, uint32_t digestLength, unsigned char* signature, uint32_t signatureSize,
           uint32_t* outSignatureLength)
{
    static constexpr const char* kTarnModule = "crypto/api/sign";
    int status = TN_SUCCESS;
    // The order of these checks decides which error is returned: a null alg first, then a wrong
    // class, then a missing key or length pointer. The class is a bit test, so 48 passes as well
    // as 16, while values with 0x80 belong to ciphers and are refused.
    if (!alg)
        status = TN_ERROR_NULL_ARG;
    else if (!TarnIsKind(alg, TN_KIND_ALGORITHM) || !(alg->classByte & TARN_ALG_CLASS_SIGN) || !alg->localCtx ||
             (alg->classByte & TARN_ALG_CLASS_CIPHER_BIT))
        status = TN_ERROR_INVALID_SIGN_OBJ;
    else if (!privateKey || !outSignatureLength)
        status = TN_ERROR_NULL_ARG;
    else if (!TarnIsKind(privateKey, TN_KIND_KEY))
        status = TN_ERROR_INVALID_PRI_KEY_OBJ;
    auto* ctx = status == TN_SUCCESS ? static_cast<TarnSignCtx*>(alg->localCtx) : nullptr;
    if (ctx && (!ctx->checkInput || !ctx->sign)) status = TN_ERROR_INVALID_SIGN_OBJ;
    if (status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(alg) ? alg : nullptr, status);
        return status;
    }
    if (!signature) signatureSize = 0;
    // The caller's choice applies unless the context's flag fixes the digest. It is stored before
    // checkInput, so that callback and the later ones find it in the context.
    if (!(ctx->flags & TARN_SIGN_DIGEST_FIXED)) ctx->digestAlgorithm = digestAlgorithm;
    uint32_t needed = 0;
    status = ctx->checkInput(alg, privateKey, random, digest, digestLength, &needed);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, alg, status);
        return status;
    }
    *outSignatureLength = needed;
    // A null signature has size 0, so the caller learns the needed length here, before
    // prepareDigest or sign has run.
    if (signatureSize < needed) {
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_BUFFER_TOO_SMALL);
        return TN_ERROR_BUFFER_TOO_SMALL;
    }
    // A requiredInputLength of 0 means there is no set length, and the digest's own length is
    // used.
    uint32_t expected = ctx->requiredInputLength ? ctx->requiredInputLength : digestLength;
    if (ctx->prepareDigest) {
        status = ctx->prepareDigest(alg, random, ctx->prepareInfo, digest, digestLength, expected);
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, alg, status);
            return status;
        }
    }
    // A shorter digest goes in at the start of a zeroed block of the expected length.
    unsigned char padded[64] = {};
    const unsigned char* input = digest;
    // A 20-byte digest where 32 bytes are expected becomes those 20 bytes followed by 12 zeros.
    if (digest && digestLength < expected && expected <= sizeof(padded)) {
        std::memcpy(padded, digest, digestLength);
        input = padded;
    } else {
        // Here sign gets the caller's own buffer, so the length must be the caller's too; a larger
        // value would make it read past the end of the digest.
        expected = digestLength;
    }
    status = ctx->sign(alg, privateKey, random, input, expected, signature, outSignatureLength);
    OPENSSL_cleanse(padded, sizeof(padded));
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, alg, status);
    return status;
}

int TnVerifySignature(TnAlgorithmObject* alg, TnKeyObject* publicKey, TnRandomObject* random, int digestAlgorithm,
                      const unsigned char* digest, uint32_t digestLength, const unsigned char* signature,
                      uint32_t signatureLength, int* outResult)
{
    static constexpr const char* kTarnModule = "crypto/api/sign";
    int status = TN_SUCCESS;
    if (!alg)
        status = TN_ERROR_NULL_ARG;
    else if (!TarnIsKind(alg, TN_KIND_ALGORITHM) || !(alg->classByte & TARN_ALG_CLASS_VERIFY) || !alg->localCtx ||
             (alg->classByte & TARN_ALG_CLASS_CIPHER_BIT))
        status = TN_ERROR_INVALID_VERIFY_OBJ;
    else if (!publicKey || !outResult)
        status = TN_ERROR_NULL_ARG;
    else if (!TarnIsKind(publicKey, TN_KIND_KEY))
        status = TN_ERROR_INVALID_PUB_KEY_OBJ;
    auto* ctx = status == TN_SUCCESS ? static_cast<TarnSignCtx*>(alg->localCtx) : nullptr;
    // Only the verify pointer is needed, so a context without sign or checkInput can still verify.
    if (ctx && !ctx->verify) status = TN_ERROR_INVALID_VERIFY_OBJ;
    if (status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(alg) ? alg : nullptr, status);
        return status;
    }
    if (!(ctx->flags & TARN_SIGN_DIGEST_FIXED)) ctx->digestAlgorithm = digestAlgorithm;
    *outResult = 0;
    // The verdict comes back in *outResult, apart from the status, so a caller must look at both.
    // It was set to 0 above, so a verify that fails without writing it leaves no earlier value
    // behind.
    status = ctx->verify(alg, publicKey, random, digest, digestLength, signature, signatureLength, outResult);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, alg, status);
    return status;
}

// ---- key pairs and parameters ----

int TnGenerateKeyPair(TnKeyPairImplFunction impl, void* info, TnRandomObject* random, TnKeyObject* publicKey,
                      TnKeyObject* privateKey)
{
    static constexpr const char* kTarnModule = "crypto/api/key";
    // Both key objects must be empty, with keyType 0, so that generation does not replace a key
    // already set.
    int status = TN_SUCCESS;
    if (!privateKey)
        status = TN_ERROR_NULL_ARG;
    else if (!TarnIsKind(privateKey, TN_KIND_KEY) || privateKey->keyType)
        status = TN_ERROR_INVALID_PRI_KEY_OBJ;
    else if (!publicKey)
        status = TN_ERROR_NULL_ARG;
    else if (!TarnIsKind(publicKey, TN_KIND_KEY) || publicKey->keyType)
        status = TN_ERROR_INVALID_PUB_KEY_OBJ;
    else if (!impl)
        status = TN_ERROR_NULL_ARG;
    if (status != TN_SUCCESS) {
        // Logs against whichever key is a real object, trying the private one first.
        const void* at = TarnIsObject(privateKey) ? privateKey : (TarnIsObject(publicKey) ? publicKey : nullptr);
        TARN_LOG_ORIGIN(nullptr, at, status);
        return status;
    }
    // The private key comes first because the public one is produced through its publicKeyOp, a
    // pointer read only after impl has succeeded. If impl fails, this function does not go on to
    // the public key.
    status = impl(privateKey, info, TN_CODE_KEY_SET, random);
    if (status == TN_SUCCESS && privateKey->keyType && privateKey->publicKeyOp)
        status = privateKey->publicKeyOp(privateKey, publicKey, random);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, privateKey, status);
    return status;
}

// Works in two steps: impl prepares an empty params object from info, then the generate function
// found in that object does the generation. An object that already has data or a type is refused.
int TnGenerateParameters(TnParamGenImplFunction impl, void* info, TnRandomObject* random, TnParameterObject* params)
{
    static constexpr const char* kTarnModule = "crypto/api/param";
    int status = TN_SUCCESS;
    if (!params)
        status = TN_ERROR_NULL_ARG;
    else if (!TarnIsKind(params, TN_KIND_PARAMETER))
        status = TN_ERROR_INVALID_PARAM_OBJ;
    else if (!impl)
        status = TN_ERROR_NULL_ARG;
    else if (params->paramData || params->paramType)
        status = TN_ERROR_INVALID_PARAM_OBJ;
    if (status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(params) ? params : nullptr, status);
        return status;
    }
    status = impl(params, info, TN_CODE_PARAMETER_SET, random);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, params, status);
        return status;
    }
    // An impl can report success and still leave no generator or type, and the next call goes
    // through that pointer.
    if (!params->generate || !params->paramType) {
        TARN_LOG_ORIGIN(nullptr, params, TN_ERROR_INVALID_PARAM_OBJ);
        return TN_ERROR_INVALID_PARAM_OBJ;
    }
    status = params->generate(params, random);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, params, status);
    return status;
}

// ---- key wrapping ----

int TarnDefaultWrapSymKey(TnAlgorithmObject* alg, TnRandomObject* random, TnKeyObject* key, unsigned char* output,
                          uint32_t outputSize, uint32_t* outLength)
{
    static constexpr const char* kTarnModule = "crypto/api/wrap";
    if (!TarnIsKind(key, TN_KIND_KEY) || !(key->keyType & TN_KEY_TYPE_SYMMETRIC)) {
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_INVALID_INPUT);
        return TN_ERROR_INVALID_INPUT;
    }
    const TnItem* bytes = nullptr;
    // A key that is set and not external has its bytes in keyData as a TnItem. Otherwise they must
    // come from keyDataAccessor, and a null result from either source is an error.
    if ((key->keyType & TN_KEY_TYPE_SET) && !(key->keyType & TN_KEY_TYPE_EXTERNAL)) {
        bytes = static_cast<const TnItem*>(key->keyData);
        if (!bytes) {
            TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_INVALID_KEY_OBJ);
            return TN_ERROR_INVALID_KEY_OBJ;
        }
    } else {
        if (!key->keyDataAccessor) {
            TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_INVALID_INPUT);
            return TN_ERROR_INVALID_INPUT;
        }
        void* data = nullptr;
        int status = key->keyDataAccessor(key, &data);
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, alg, status);
            return status;
        }
        bytes = static_cast<const TnItem*>(data);
        if (!bytes) {
            TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_INVALID_INPUT);
            return TN_ERROR_INVALID_INPUT;
        }
    }
    // One final call wraps the whole key, so alg must have been through TnEncryptInit. The sizing
    // rule of CipherCall applies: a short output gives TN_ERROR_BUFFER_TOO_SMALL with the needed
    // length in *outLength.
    int status = TnEncryptFinal(alg, random, bytes->data, bytes->len, output, outputSize, outLength);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, alg, status);
    return status;
}

// Decrypts the wrapped bytes into a temporary buffer and sets them on key through keyParam. alg
// must already be initialised for decryption and have no final behind it.
int TarnDefaultUnwrapSymKey(TnAlgorithmObject* alg, TnRandomObject* random, const unsigned char* wrapped,
                            uint32_t wrappedLength, TnParamFunction keyParam, TnKeyObject* key)
{
    static constexpr const char* kTarnModule = "crypto/api/wrap";
    uint32_t length = 0;
    // With no output buffer, TN_ERROR_BUFFER_TOO_SMALL is the expected answer; it leaves the state
    // as it was, so the same input can be sent again below. Success would mean there is no output
    // to come, which is refused as invalid input.
    int status = TnDecryptFinal(alg, random, wrapped, wrappedLength, nullptr, 0, &length);
    if (status == TN_SUCCESS) {
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_INVALID_INPUT);
        return TN_ERROR_INVALID_INPUT;
    }
    if (status != TN_ERROR_BUFFER_TOO_SMALL) {
        TARN_LOG_APPEND(nullptr, alg, status);
        return status;
    }
    TnLibCtx* lib = alg->header.libCtx;
    auto* buffer = static_cast<unsigned char*>(
        TarnAlloc(lib, length ? length : 1, TN_MEMORY_KEY_MATERIAL, "TarnDefaultUnwrapSymKey", __LINE__));
    if (!buffer) {
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    uint32_t written = 0;
    status = TnDecryptFinal(alg, random, wrapped, wrappedLength, buffer, length, &written);
    // written can be less than length once padding is removed. If nothing remains, the call fails
    // instead of setting an empty key.
    if (status == TN_SUCCESS && written == 0) status = TN_ERROR_INVALID_INPUT;
    if (status == TN_SUCCESS) {
        // item only points into buffer, which is freed right after, so keyParam must not keep that
        // pointer.
        TnItem item{buffer, written};
        status = TnSetKeyParam(key, keyParam, &item);
    }
    lib->memory->free(buffer, lib->memory);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, alg, status);
    return status;
}

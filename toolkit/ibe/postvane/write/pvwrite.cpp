// The secure-message writer core: clear header lines, the coded DER of enveloped data around
// signed data around the content descriptor and the plain data, clear trailer lines. Every
// call's output is predicted exactly from the announced lengths before anything is written, so
// that nothing of the plain data is ever held.
#include <cstring>

#include "crypto/api/error.h"
#include "ibe/pkcs7/envelope/p7env.h"
#include "ibe/pkcs7/sign/p7sign.h"
#include "ibe/postvane/common/pvobj.h"
#include "tn/crypto.h"
#include "tn/memory.h"

// Pushes plain data through signing, enveloping and coding within one call, keeping no plain data
// for the next. Update and final share one path: Prepare checks the announced length and works out
// the totals once, PredictCall sizes this call at each layer, the caller's room is compared, then
// WriteLines and Pipe produce the output. The state runs from initialised through lengths and
// writing to finished; lengths marks a first call, which also carries the header lines and the
// descriptor. A call with too little room returns the needed size and can be repeated.
static constexpr const char* kTarnModule = "ibe/postvane/write/pvwrite";

#include "ibe/postvane/common/pvstatus.h"

namespace {

constexpr char kDescriptorHead[] = "content-type: application/octet-stream; file-name=";

TarnPostvaneWriteCtx* Ctx(TnPostvaneObject* object)
{
    return static_cast<TarnPostvaneWriteCtx*>(object->implCtx);
}

int Append(TnPostvaneObject* object, int status)
{
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

// A scratch block freed (wiped) on every path.
class Scratch {
public:
    // Owns at most one block, and allocate must be called no more than once, since a second call
    // would overwrite the pointer to the first.
    explicit Scratch(TnLibCtx* lib) : lib_(lib) {}
    ~Scratch() { TnFree(lib_, &data_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    int allocate(uint64_t size)
    {
        // Lengths handed to the PKCS#7 layers are 32 bits wide, so a larger block could not be
        // passed on in one call.
        if (size > 0xFFFFFFFFull) return TN_ERROR_INVALID_INPUT_LENGTH;
        return TnMalloc(lib_, size ? static_cast<size_t>(size) : 1, 0, &data_);
    }
    unsigned char* data() const { return data_; }

private:
    TnLibCtx* lib_;
    unsigned char* data_ = nullptr;
};

// A kept buffer of at least `size` bytes; its contents need not survive.
int Keep(TnLibCtx* lib, unsigned char** buffer, uint32_t* capacity, uint32_t size)
{
    // A size of 0 becomes 1, so that the layers receive a real buffer even when they have nothing
    // to write.
    if (size == 0) size = 1;
    if (*capacity >= size) return TN_SUCCESS;
    // The old block is freed before the new one is requested, and the capacity is set to 0 in
    // between, so a failed allocation does not leave a capacity that promises memory.
    TnFree(lib, buffer);
    *capacity = 0;
    int status = TnMalloc(lib, size, 0, buffer);
    if (status == TN_SUCCESS) *capacity = size;
    return status;
}

// The descriptor: "content-type: application/octet-stream; file-name=" name ";" and two line ends.
int BuildDescriptor(TnPostvaneObject* object, TarnPostvaneWriteCtx* ctx)
{
    // The constant head is 50 bytes without its terminating zero. With a name of 5 bytes and a
    // 2-byte line end the length is 50 + 5 + 1 + 4 = 60.
    const uint32_t head = sizeof kDescriptorHead - 1;
    uint64_t length = static_cast<uint64_t>(head) + ctx->fileNameLength + 1 + 2 * ctx->lineEndLength;
    int status = TnMalloc(object->header.libCtx, static_cast<size_t>(length), 0, &ctx->descriptor);
    if (status != TN_SUCCESS) return TN_ERROR_MEMORY;
    unsigned char* p = ctx->descriptor;
    std::memcpy(p, kDescriptorHead, head);
    p += head;
    if (ctx->fileNameLength) std::memcpy(p, ctx->fileName, ctx->fileNameLength);
    p += ctx->fileNameLength;
    *p++ = ';';
    // The first line end closes the descriptor and the second makes the blank line that separates
    // it from the plain data.
    for (int i = 0; i < 2; ++i) {
        std::memcpy(p, ctx->lineEnd, ctx->lineEndLength);
        p += ctx->lineEndLength;
    }
    ctx->descriptorLength = static_cast<uint32_t>(length);
    return TN_SUCCESS;
}

// Asks a coder-size or PKCS#7 size question, which must be answered with 22.
int Predicted(int status, uint32_t* size)
{
    (void)size;
    // Too small is the expected reply because no output room was offered. Plain success would mean
    // that the question was not answered with a size, so it becomes an error.
    if (status == TN_ERROR_BUFFER_TOO_SMALL) return TN_SUCCESS;
    return status == TN_SUCCESS ? TN_ERROR_GENERAL : status;
}

// Works from the inside out: the signed total becomes the envelope's content length, and the
// envelope's total the coder's input. DER puts a length before its content, so these totals must
// be known before the first byte is written.
int SetTotalLengths(TnPostvaneObject* object, TarnPostvaneWriteCtx* ctx)
{
    TnLibCtx* lib = object->header.libCtx;
    int status = BuildDescriptor(object, ctx);
    if (status != TN_SUCCESS) return Fail(object, status);
    // The descriptor is part of what is signed, so it counts as content together with the
    // announced plain data.
    uint64_t signedContent = ctx->descriptorLength + object->plainLength;
    status = TnSetPkcs7Param(object->signedData, TnPkcs7ParamDataLen64, &signedContent);
    if (status == TN_SUCCESS)
        status = TnGetTotalOutputLen64(lib, TnGetOutputLen64ImplPkcs7, object->signedData, &ctx->signedTotal);
    if (status == TN_SUCCESS) status = TnSetPkcs7Param(object->envelopedData, TnPkcs7ParamDataLen64, &ctx->signedTotal);
    if (status == TN_SUCCESS)
        status = TnGetTotalOutputLen64(lib, TnGetOutputLen64ImplPkcs7, object->envelopedData, &ctx->envelopedTotal);
    if (status != TN_SUCCESS) return Append(object, status);
    TarnCoderSizes sizes{ctx->envelopedTotal, 0};
    status = Predicted(object->coderSize(object->coder, nullptr, 2, &sizes), nullptr);
    if (status != TN_SUCCESS) return Append(object, status);
    ctx->encodedTotal = sizes.output;
    object->totalOutput = ctx->headerLength + ctx->encodedTotal + ctx->trailerLength;
    // Leaving the initialised state makes Prepare skip this work from now on, also when the first
    // call is repeated with a larger buffer.
    object->state = TARN_PV_W_LENGTHS;
    return TN_SUCCESS;
}

// What one call emits at each layer: the signed data of its plain bytes, the envelope of that and
// the coded form of that. Worked out once per call and used both to size the caller's output and
// to size the layers' own buffers.
struct CallSizes {
    uint32_t signedSize = 0;
    uint32_t envSize = 0;
    uint64_t coded = 0;
};

// The sizes of one call of `plain` bytes (coder kind 1 update, 2 final).
int PredictCall(TnPostvaneObject* object, uint32_t plain, bool final, CallSizes* sizes)
{
    // plain must already include the descriptor on a first call, because that is the length Pipe
    // will feed to the signed data.
    auto call = final ? TnPkcs7WriteFinal : TnPkcs7WriteUpdate;
    int status = Predicted(call(object->signedData, nullptr, nullptr, plain, nullptr, 0, &sizes->signedSize), nullptr);
    if (status == TN_SUCCESS)
        status = Predicted(
            call(object->envelopedData, nullptr, nullptr, sizes->signedSize, nullptr, 0, &sizes->envSize), nullptr);
    if (status != TN_SUCCESS) return status;
    TarnCoderSizes coder{sizes->envSize, 0};
    status = Predicted(object->coderSize(object->coder, nullptr, final ? 2 : 1, &coder), nullptr);
    if (status == TN_SUCCESS) sizes->coded = coder.output;
    return status;
}

// Writes without checking room and returns the number of bytes. An empty line yields nothing at
// all, not even a line end, so headerLength and trailerLength must be computed by the same rule.
uint32_t WriteLines(const TarnPostvaneWriteCtx* ctx, const TarnPVLine* lines, int count, unsigned char* out)
{
    uint32_t n = 0;
    for (int i = 0; i < count; ++i) {
        if (!lines[i].length) continue;
        std::memcpy(out + n, lines[i].bytes, lines[i].length);
        n += lines[i].length;
        std::memcpy(out + n, ctx->lineEnd, ctx->lineEndLength);
        n += ctx->lineEndLength;
    }
    return n;
}

// The signed data of this call's plain bytes (the descriptor first on the first call), through
// the envelope and the coder into out, with the layers' sizes as PredictCall gave them. Returns the
// coded length in *written.
int Pipe(TnPostvaneObject* object, TnRandomObject* random, const unsigned char* input, uint32_t inputLength, bool final,
         const CallSizes& sizes, unsigned char* out, uint32_t outSize, uint32_t* written)
{
    TnLibCtx* lib = object->header.libCtx;
    TarnPostvaneWriteCtx* ctx = Ctx(object);
    bool first = object->state == TARN_PV_W_LENGTHS;
    uint64_t plainLength = inputLength + (first ? ctx->descriptorLength : 0);
    Scratch plain(lib);
    const unsigned char* plainBytes = input;
    int status = TN_SUCCESS;
    // The descriptor and the first data have to reach the signed data in one call, as they were
    // predicted in one call. Later calls pass the caller's input directly and need no copy.
    if (first) {
        status = plain.allocate(plainLength);
        if (status == TN_SUCCESS) {
            std::memcpy(plain.data(), ctx->descriptor, ctx->descriptorLength);
            if (inputLength) std::memcpy(plain.data() + ctx->descriptorLength, input, inputLength);
            plainBytes = plain.data();
        }
    }
    auto call = final ? TnPkcs7WriteFinal : TnPkcs7WriteUpdate;
    auto code = final ? TnEncodeFinal : TnEncodeUpdate;
    // These copies go in as the room available and come back as the bytes really written, which
    // then become the next layer's input length.
    uint32_t signedSize = sizes.signedSize, envSize = sizes.envSize;
    if (status == TN_SUCCESS) status = Keep(lib, &ctx->signedOut, &ctx->signedOutSize, signedSize);
    // Between the first and the final call the content is hashed while the envelope encrypts it:
    // the two chains then share the processor instead of running one after the other.
    const bool alongside = !first && !final;
    // Must come before the signed data is written, since it decides whether that call hashes the
    // content itself or leaves it for later.
    if (status == TN_SUCCESS && alongside) status = TarnP7SignedDeferDigest(object->signedData);
    if (status == TN_SUCCESS)
        status = call(object->signedData, random, plainBytes, static_cast<uint32_t>(plainLength), ctx->signedOut,
                      signedSize, &signedSize);
    // Runs even if the signed write failed, so that a deferred digest is not left behind in the
    // object. The first error is kept.
    if (alongside) {
        TnAlgorithmObject* digest = nullptr;
        const unsigned char* deferred = nullptr;
        uint32_t deferredLength = 0;
        const int taken = TarnP7SignedTakeDeferred(object->signedData, &digest, &deferred, &deferredLength);
        if (status == TN_SUCCESS) status = taken;
        if (status == TN_SUCCESS && deferred)
            status = TarnP7EnvelopedDigestAlongside(object->envelopedData, digest, deferred, deferredLength);
    }
    // Needs its own buffer because the envelope reads from signedOut while it writes here.
    if (status == TN_SUCCESS) status = Keep(lib, &ctx->envOut, &ctx->envOutSize, envSize);
    if (status == TN_SUCCESS)
        status = call(object->envelopedData, random, ctx->signedOut, signedSize, ctx->envOut, envSize, &envSize);
    // Also runs after a failure, so that digest work handed to the envelope is closed before this
    // call returns.
    if (alongside) {
        const int finished = TarnP7EnvelopedFinishAlongside(object->envelopedData);
        if (status == TN_SUCCESS) status = finished;
    }
    // The last layer writes straight into the caller's output, which is why its room was compared
    // with the predicted size beforehand.
    if (status == TN_SUCCESS) status = code(object->coder, random, ctx->envOut, envSize, out, outSize, written);
    return Append(object, status);
}

// Common to update and final: the announced-length check and the totals.
int Prepare(TnPostvaneObject* object, uint32_t inputLength)
{
    // Refuses data beyond the announced length before anything is written: with 100 bytes
    // announced and 60 consumed, 40 more are accepted and 41 are not.
    if (object->plainConsumed + inputLength > object->plainLength) return Fail(object, TN_ERROR_INVALID_INPUT_LENGTH);
    if (object->state == TARN_PV_W_INITIALISED) return SetTotalLengths(object, Ctx(object));
    return TN_SUCCESS;
}

}  // namespace

int TarnPostvaneWriteUpdate(TnPostvaneObject* object, TnRandomObject* random, const unsigned char* input,
                            uint32_t inputLength, unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    *outputLength = 0;
    if (object->state != TARN_PV_W_INITIALISED && object->state != TARN_PV_W_LENGTHS &&
        object->state != TARN_PV_W_WRITING)
        return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    int status = Prepare(object, inputLength);
    if (status != TN_SUCCESS) return status;
    TarnPostvaneWriteCtx* ctx = Ctx(object);
    // Read after Prepare, which moves a fresh object to the lengths state. The state then stays
    // there until output has been written.
    bool first = object->state == TARN_PV_W_LENGTHS;
    // An empty update is a no-op later on, but an empty first update still writes the header lines
    // and sends the descriptor.
    if (!first && inputLength == 0) return TN_SUCCESS;
    CallSizes sizes;
    status = PredictCall(object, inputLength + (first ? ctx->descriptorLength : 0), false, &sizes);
    const uint64_t coded = sizes.coded;
    if (status != TN_SUCCESS) return Append(object, status);
    uint64_t needed = coded + (first ? ctx->headerLength : 0);
    if (needed > 0xFFFFFFFFull) return Fail(object, TN_ERROR_INVALID_INPUT_LENGTH);
    *outputLength = static_cast<uint32_t>(needed);
    // A null input with a nonzero length is a pure size question, so it gets this answer however
    // large the output is.
    if (outputSize < needed || (!input && inputLength)) return TN_ERROR_BUFFER_TOO_SMALL;
    uint32_t header = first ? WriteLines(ctx, ctx->header, 3, output) : 0;
    uint32_t written = 0;
    status = Pipe(object, random, input, inputLength, false, sizes, output + header, outputSize - header, &written);
    if (status != TN_SUCCESS) {
        *outputLength = 0;
        return status;
    }
    // State and count move only after the whole pipe has succeeded, so a size question or an error
    // does not count its input as consumed.
    object->state = TARN_PV_W_WRITING;
    object->plainConsumed += inputLength;
    *outputLength = header + written;
    return TN_SUCCESS;
}

int TarnPostvaneWriteFinal(TnPostvaneObject* object, TnRandomObject* random, const unsigned char* input,
                           uint32_t inputLength, unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    *outputLength = 0;
    if (object->state != TARN_PV_W_INITIALISED && object->state != TARN_PV_W_LENGTHS &&
        object->state != TARN_PV_W_WRITING)
        return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    TarnPostvaneWriteCtx* ctx = Ctx(object);
    // When no length was announced and no update has come before, this input is the entire
    // content. A size question already fixes the length, because the state then moves on, so the
    // repeated call must bring the same number of bytes.
    if (object->state == TARN_PV_W_INITIALISED && !ctx->dataLenSet) object->plainLength = inputLength;
    int status = Prepare(object, inputLength);
    if (status != TN_SUCCESS) return status;
    bool first = object->state == TARN_PV_W_LENGTHS;
    CallSizes sizes;
    status = PredictCall(object, inputLength + (first ? ctx->descriptorLength : 0), true, &sizes);
    const uint64_t coded = sizes.coded;
    if (status != TN_SUCCESS) return Append(object, status);
    uint64_t needed = coded + ctx->trailerLength + (first ? ctx->headerLength : 0);
    // coded is tested by itself as well, because a value near the 64-bit limit could wrap to a
    // small sum when the header and trailer are added.
    if (coded > 0xFFFFFFFFull || needed > 0xFFFFFFFFull) return Fail(object, TN_ERROR_INVALID_INPUT_LENGTH);
    *outputLength = static_cast<uint32_t>(needed);
    // As in update, this leaves the state alone. The size reported covers the trailer lines and,
    // on a first call, the header lines.
    if (outputSize < needed || (!input && inputLength)) return TN_ERROR_BUFFER_TOO_SMALL;
    uint32_t header = first ? WriteLines(ctx, ctx->header, 3, output) : 0;
    uint32_t written = 0;
    status = Pipe(object, random, input, inputLength, true, sizes, output + header, outputSize - header, &written);
    if (status != TN_SUCCESS) {
        *outputLength = 0;
        return status;
    }
    // The trailer lines follow directly after the bytes really written, and needed has already
    // reserved their room.
    uint32_t trailer = WriteLines(ctx, ctx->trailer, 2, output + header + written);
    object->state = TARN_PV_W_FINISHED;
    object->plainConsumed += inputLength;
    *outputLength = header + written + trailer;
    return TN_SUCCESS;
}

// May be given a context that is only partly filled, since the release function is attached before
// the remaining allocations. The signer is a shared object, so its reference is released instead
// of its memory being freed. The PKCS#7 objects and the coder hang on the object itself and are
// not handled here.
void TarnPostvaneWriteCtxRelease(TnPostvaneObject* object, void* ctxArg)
{
    auto* ctx = static_cast<TarnPostvaneWriteCtx*>(ctxArg);
    TnLibCtx* lib = object->header.libCtx;
    TnReleaseObjectReference(&ctx->signer);
    TnFree(lib, &ctx->descriptor);
    for (TarnPVLine& l : ctx->header) TnFree(lib, &l.bytes);
    for (TarnPVLine& l : ctx->trailer) TnFree(lib, &l.bytes);
    TnFree(lib, &ctx->fileName);
    TnFree(lib, &ctx->signedOut);
    TnFree(lib, &ctx->envOut);
    // The context goes last, because the calls above reach their pointers through it.
    TnFree(lib, &ctx);
}

// Reading steps that the version-1 mail and file readers share: the line scanner, the body
// bytes through the enveloped-data reader, its output through the signed-data reader, the
// descriptor block split off the signed content, and the message data held for the caller.
#include <cstring>
#include <initializer_list>

#include "crypto/api/error.h"
#include "ibe/postvane/common/pvobj.h"
#include "tn/memory.h"

// Moves message bytes through two chained PKCS #7 readers and holds the result until a caller has
// room for it. TarnPVFeedEnvelope queues input in ctx->decoded and runs it through the
// enveloped-data reader; that output goes through the signed-data reader, and what comes out is
// split into descriptor lines and pending bytes, which TarnPVDeliver hands over.
// TarnPVFinishEnvelope must run before TarnPVFinishSigned, because it can still release bytes for
// the signed-data reader. The state between calls lives in the read context, which
// TarnPVMakeReaderCtx attaches to the object together with its release routine.
static constexpr const char* kTarnModule = "ibe/postvane/read/pvcommon";

namespace {

// Logs a failing status and returns it unchanged, so it can wrap a return expression.
// TN_ERROR_CHOOSE_RECIPIENT is passed up without a log entry.
int Pass(TnPostvaneObject* object, int status)
{
    if (status != TN_SUCCESS && status != TN_ERROR_CHOOSE_RECIPIENT) TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

}  // namespace

// Repeats the reader call until the output fits, growing out as needed. Input taken by a call that
// reported a short buffer still counts in *consumed, so the retry starts after it.
int TarnPVReadInto(TnPostvaneObject* object, TnPkcs7Object* reader, bool final, const unsigned char* bytes,
                   uint32_t length, uint32_t* consumed, TarnPVBuffer* out, uint32_t* produced)
{
    auto call = final ? TnPkcs7ReadFinal : TnPkcs7ReadUpdate;
    *consumed = 0;
    for (;;) {
        uint32_t taken = 0;
        int status = call(reader, bytes ? bytes + *consumed : nullptr, length - *consumed, &taken, out->data,
                          out->capacity, produced);
        *consumed += taken;
        if (status != TN_ERROR_BUFFER_TOO_SMALL) return status;
        // A short-buffer report must ask for more than the present capacity; otherwise growing
        // would change nothing and the loop would not end.
        if (*produced <= out->capacity) return TN_ERROR_GENERAL;
        status = TarnPVBufferReserve(object->header.libCtx, out, *produced);
        if (status != TN_SUCCESS) return status;
    }
}

namespace {

// Descriptor lines end in LF (a CR before it is part of the line end); an empty line ends the
// block and what follows is message data.
int SplitContent(TnPostvaneObject* object, TarnPostvaneReadCtx* ctx, const unsigned char* bytes, uint32_t length)
{
    TnLibCtx* lib = object->header.libCtx;
    uint32_t pos = 0;
    while (ctx->descState != TARN_PV_DESC_DONE && pos < length) {
        const void* lf = std::memchr(bytes + pos, '\n', length - pos);
        uint32_t end = lf ? static_cast<uint32_t>(static_cast<const unsigned char*>(lf) - bytes) : length;
        // descLine keeps an unfinished line between calls, so a line may arrive in several pieces.
        // For "A: 1\r\n\r\nhi", the first pass stores "A: 1", the second finds an empty line and
        // ends the block, and "hi" goes to pending.
        int status = TarnPVBufferAppend(lib, &ctx->descLine, bytes + pos, end - pos);
        if (status != TN_SUCCESS) return status;
        pos = end;
        if (!lf) break;
        ++pos;
        TarnPVBuffer& line = ctx->descLine;
        // The CR is removed only once the LF is found, from the joined line, so a CR and LF that
        // arrive in separate pieces are still one line end.
        if (line.length && line.data[line.length - 1] == '\r') --line.length;
        if (line.length == 0) {
            ctx->descState = TARN_PV_DESC_DONE;
        } else {
            unsigned char nul = 0;
            // Lines are stored back to back with a NUL after each; TarnPVGetDescriptors walks them
            // by these NULs and descCount.
            status = TarnPVBufferAppend(lib, &ctx->descLines, line.data, line.length);
            if (status == TN_SUCCESS) status = TarnPVBufferAppend(lib, &ctx->descLines, &nul, 1);
            if (status != TN_SUCCESS) return status;
            ++ctx->descCount;
        }
        line.length = 0;
    }
    if (pos < length) return TarnPVBufferAppend(lib, &ctx->pending, bytes + pos, length - pos);
    return TN_SUCCESS;
}

// Signed-data bytes (from the envelope) through the signed-data reader.
int SignedBytes(TnPostvaneObject* object, TarnPostvaneReadCtx* ctx, const unsigned char* bytes, uint32_t length,
                bool final)
{
    uint32_t pos = 0;
    // The body runs at least once, because the final call comes with no input and must still reach
    // the reader.
    do {
        uint32_t consumed = 0, produced = 0;
        int status = TarnPVReadInto(object, object->signedData, final, bytes + pos, length - pos, &consumed,
                                    &ctx->signedOut, &produced);
        if (status != TN_SUCCESS) return status;
        pos += consumed;
        // signedOut is reused by the next read, so its content has to be split off before the loop
        // goes round.
        if (produced) status = SplitContent(object, ctx, ctx->signedOut.data, produced);
        if (status != TN_SUCCESS) return status;
        // With input left, a pass that neither takes nor yields anything would repeat forever, so
        // it is an error.
        if (!consumed && !produced && pos < length) return TN_ERROR_INVALID_INPUT_LENGTH;
    } while (pos < length);
    return TN_SUCCESS;
}

}  // namespace

int TarnPVDoSignedDataRead(TnPostvaneObject* object, TarnPostvaneReadCtx* ctx, const unsigned char* bytes,
                           uint32_t length)
{
    return Pass(object, SignedBytes(object, ctx, bytes, length, false));
}

// Appends the input to decoded before reading, so whatever the enveloped-data reader does not take
// stays there for the next call. After a failing read such as TN_ERROR_CHOOSE_RECIPIENT the bytes
// are already held, and passing them in again would duplicate them.
int TarnPVFeedEnvelope(TnPostvaneObject* object, TarnPostvaneReadCtx* ctx, const unsigned char* bytes, uint32_t length)
{
    int status = TarnPVBufferAppend(object->header.libCtx, &ctx->decoded, bytes, length);
    while (status == TN_SUCCESS && ctx->decoded.length) {
        uint32_t consumed = 0, produced = 0;
        status = TarnPVReadInto(object, object->envelopedData, false, ctx->decoded.data, ctx->decoded.length, &consumed,
                                &ctx->envOut, &produced);
        // Dropped before the status is checked, so bytes the reader took are not fed to it twice
        // even when the read failed.
        TarnPVBufferDrop(&ctx->decoded, consumed);
        if (status != TN_SUCCESS) break;
        if (produced) status = SignedBytes(object, ctx, ctx->envOut.data, produced, false);
        // Unlike in SignedBytes, no progress is not an error here: the rest waits in decoded for
        // more input or for the final read.
        if (!consumed && !produced) break;
    }
    return Pass(object, status);
}

int TarnPVFinishEnvelope(TnPostvaneObject* object, TarnPostvaneReadCtx* ctx)
{
    uint32_t consumed = 0, produced = 0;
    int status = TarnPVReadInto(object, object->envelopedData, true, ctx->decoded.data, ctx->decoded.length, &consumed,
                                &ctx->envOut, &produced);
    TarnPVBufferDrop(&ctx->decoded, consumed);
    // No further input can complete what the final read left over, so leftover bytes fail the
    // message.
    if (status == TN_SUCCESS && ctx->decoded.length) status = TN_ERROR_INVALID_INPUT_LENGTH;
    if (status == TN_SUCCESS && produced) status = SignedBytes(object, ctx, ctx->envOut.data, produced, false);
    return Pass(object, status);
}

int TarnPVFinishSigned(TnPostvaneObject* object, TarnPostvaneReadCtx* ctx)
{
    int status = SignedBytes(object, ctx, nullptr, 0, true);
    // Content that ends before the empty line has no complete descriptor block and is rejected.
    if (status == TN_SUCCESS && ctx->descState != TARN_PV_DESC_DONE) status = TN_ERROR_INVALID_INPUT;
    return Pass(object, status);
}

// Hands over all pending bytes or none. When the output is too small, *outputLength holds the size
// needed and the data stays for a retry.
int TarnPVDeliver(TarnPostvaneReadCtx* ctx, unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    *outputLength = ctx->pending.length;
    if (ctx->pending.length == 0) return TN_SUCCESS;
    if (outputSize < ctx->pending.length) return TN_ERROR_BUFFER_TOO_SMALL;
    std::memcpy(output, ctx->pending.data, ctx->pending.length);
    ctx->pending.length = 0;
    return TN_SUCCESS;
}

// An update that took input on top of held data would hold more still: a caller that grows its
// buffer on 22 and feeds the next piece would find the reader keeping the whole content. Handing
// the held data out alone keeps what is held to one call's output. Final goes on to its input, as
// nothing comes after it.
bool TarnPVHeldFirst(TarnPostvaneReadCtx* ctx, bool final, unsigned char* output, uint32_t outputSize,
                     uint32_t* outputLength, int* status)
{
    // This test also applies to final, so a too-small buffer is reported before the call goes on
    // to its input.
    if (ctx->pending.length > outputSize) {
        *outputLength = ctx->pending.length;
        *status = TN_ERROR_BUFFER_TOO_SMALL;
        return true;
    }
    if (final || ctx->pending.length == 0) return false;
    *status = TarnPVDeliver(ctx, output, outputSize, outputLength);
    return true;
}

// Collects one line in line, across as many calls as it takes; the caller empties line before
// starting the next. CR, LF and CR LF each end a line. On completion line->length still includes
// the line end, whose size is *lineEndLength. A call can complete a line with *consumed at 0, when
// a held CR is followed by something other than LF.
int TarnPVGetNextBlock(TnPostvaneObject* object, TarnPVBuffer* line, const unsigned char* input, uint32_t inputLength,
                       uint32_t flags, uint32_t* consumed, bool* complete, uint32_t* lineEndLength)
{
    *consumed = 0;
    *complete = false;
    *lineEndLength = 0;
    TnLibCtx* lib = object->header.libCtx;
    if (line->length && line->data[line->length - 1] == '\r') {
        // A CR ended the previous piece: the line is complete, with this piece's LF if any.
        *complete = true;
        *lineEndLength = 1;
        if (inputLength && input[0] == '\n') {
            int status = TarnPVBufferAppend(lib, line, input, 1);
            if (status != TN_SUCCESS) return Pass(object, status);
            *consumed = 1;
            *lineEndLength = 2;
        }
    } else {
        uint32_t i = 0;
        while (i < inputLength && input[i] != '\r' && input[i] != '\n') ++i;
        uint32_t take = i;
        if (i < inputLength) {
            if (input[i] == '\n') {
                take = i + 1;
                *lineEndLength = 1;
                *complete = true;
            } else if (i + 1 < inputLength) {
                // The byte after the CR decides: "ab\r\ncd" takes 4 bytes with a line end of 2,
                // "ab\rcd" takes 3 with a line end of 1.
                take = input[i + 1] == '\n' ? i + 2 : i + 1;
                *lineEndLength = take - i;
                *complete = true;
            } else {
                take = i + 1;  // a CR ending the piece
                // Without this flag the line stays open, since an LF may begin the next piece; the
                // branch for a held CR settles it on the next call.
                if (flags & TARN_PV_SCAN_CR_ENDS) {
                    *lineEndLength = 1;
                    *complete = true;
                }
            }
        }
        int status = TarnPVBufferAppend(lib, line, input, take);
        if (status != TN_SUCCESS) return Pass(object, status);
        *consumed = take;
    }
    // Overwrites the first line-end byte, so the text reads as a C string: "ab\r\n" keeps length 4
    // and gets its NUL at index 2.
    if (*complete && !(flags & TARN_PV_SCAN_KEEP_END)) line->data[line->length - *lineEndLength] = '\0';
    if (*complete && (flags & TARN_PV_SCAN_TRIM)) {
        uint32_t skip = 0;
        while (skip < line->length - *lineEndLength && (line->data[skip] == ' ' || line->data[skip] == '\t')) ++skip;
        // Only leading blanks go, and the scan stops at the line end, so a line of blanks alone
        // keeps just its line end.
        TarnPVBufferDrop(line, skip);
    }
    return TN_SUCCESS;
}

int TarnPostvaneVerify(TnPostvaneObject* object, void* policy, void* storage, void* transport, void* certVerifyCtx,
                       void* verifyArgument, void* verifyFailureList, int* result)
{
    return Pass(object, TnPkcs7VerifyAll(object->signedData, policy, storage, transport, certVerifyCtx, verifyArgument,
                                         verifyFailureList, result));
}

// Available once the descriptor block has ended. The array is built on the first request and
// reused; it and the view belong to the context, and the strings point into descLines, so the
// caller must not free them or use them after release.
int TarnPVGetDescriptors(TnPostvaneObject* object, TnContentDescriptors** out)
{
    auto* ctx = TarnPVIsReader(object) ? static_cast<TarnPostvaneReadCtx*>(object->implCtx) : nullptr;
    if (!ctx || ctx->descState != TARN_PV_DESC_DONE) return TN_ERROR_GET_INFO_UNAVAILABLE;
    if (!ctx->descArray && ctx->descCount) {
        int status = TnMalloc(object->header.libCtx, ctx->descCount * sizeof(char*), 0, &ctx->descArray);
        if (status != TN_SUCCESS) return Pass(object, status);
        // Nothing is appended to descLines after the block is done, so these pointers stay valid.
        // "A: 1" and "B: 2" start at offsets 0 and 5.
        char* p = reinterpret_cast<char*>(ctx->descLines.data);
        for (uint32_t i = 0; i < ctx->descCount; ++i) {
            ctx->descArray[i] = p;
            p += std::strlen(p) + 1;
        }
    }
    ctx->descView = TnContentDescriptors{ctx->descCount, ctx->descArray};
    *out = &ctx->descView;
    return TN_SUCCESS;
}

// Frees what the context owns, then the context itself. The two PKCS #7 readers belong to the
// object and are not touched here.
void TarnPostvaneReadCtxRelease(TnPostvaneObject* object, void* ctxArg)
{
    auto* ctx = static_cast<TarnPostvaneReadCtx*>(ctxArg);
    TnLibCtx* lib = object->header.libCtx;
    TarnFreeFormatReadInfo(lib, &ctx->info);
    for (TarnPVBuffer* b : {&ctx->clearText, &ctx->descLines, &ctx->descLine, &ctx->line, &ctx->decoded, &ctx->envOut,
                            &ctx->signedOut, &ctx->pending})
        TarnPVBufferFree(lib, b);
    TnFree(lib, &ctx->fileName);
    TnFree(lib, &ctx->descArray);
    TnFree(lib, &ctx);
}

int TarnPVMakeReader(TnPostvaneObject* object, const TnPkcs7ReadInfo* info, int wrongKindStatus, int wrongMpStatus)
{
    (void)wrongKindStatus;
    return TarnPVMakeReaderCtx(object, info, wrongMpStatus, sizeof(TarnPostvaneReadCtx), TarnPostvaneReadCtxRelease);
}

// The context type must begin with a TarnFormatReadInfo and ctxSize must cover the whole type;
// release must match that type.
int TarnPVMakeReaderCtx(TnPostvaneObject* object, const TnPkcs7ReadInfo* info, int wrongMpStatus, size_t ctxSize,
                        TarnPVCtxRelease release)
{
    TnLibCtx* lib = object->header.libCtx;
    unsigned char* block = nullptr;
    int status = TnMalloc(lib, ctxSize, 0, &block);
    if (status != TN_SUCCESS) return Pass(object, status);
    // Zeroing gives empty buffers and null pointers, so release can run on a context that was only
    // partly set up.
    std::memset(block, 0, ctxSize);
    // Attached before the steps below can fail, so a half-built context stays reachable through
    // the object along with its release routine.
    object->implCtx = block;
    object->ctxRelease = release;
    // Every read context begins with its read info.
    auto* readInfo = reinterpret_cast<TarnFormatReadInfo*>(block);
    int lastDefault = 0;
    status = TarnMakeFormatReadInfo(lib, info, readInfo, &lastDefault);
    // A nonzero wrongMpStatus replaces this error. When it is 0, the status left in lastDefault is
    // used, or TN_ERROR_INVALID_POSTVANE_OBJ if that is 0 too. Other errors pass through
    // unchanged.
    if (status == TN_ERROR_INVALID_MP_INT_CTX && !wrongMpStatus)
        status = lastDefault ? lastDefault : TN_ERROR_INVALID_POSTVANE_OBJ;
    else if (status == TN_ERROR_INVALID_MP_INT_CTX)
        status = wrongMpStatus;
    TnPkcs7ReadInfo view = TarnFormatReadInfoView(readInfo);
    if (status == TN_SUCCESS) status = TnCreatePkcs7Object(lib, TnPkcs7ImplReadSignedData, &view, &object->signedData);
    if (status == TN_SUCCESS)
        status = TnCreatePkcs7Object(lib, TnPkcs7ImplReadEnvelopedData, &view, &object->envelopedData);
    return Pass(object, status);
}

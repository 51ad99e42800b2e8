// The generic protected-file reader: every input goes to each of several sub-readers, a sub-reader
// that rejects the input is dropped, and from then on the object acts as the one that is left.
// The reader for a file inside a PDF form uses it over the version-1 and version-2 readers.
#include <cstring>

#include "crypto/api/error.h"
#include "ibe/postvane/common/pvobj.h"
#include "tn/memory.h"

static constexpr const char* kTarnModule = "ibe/postvane/read/lvgeneric";

namespace {

struct SubReader {
    TnLeafvaneObject* reader;  // null once dropped
    TarnPVBuffer kept;         // input this sub-reader has not taken yet
};

struct GenericCtx {
    SubReader* list;
    uint32_t count;
};

GenericCtx* Ctx(TnPostvaneObject* object)
{
    return static_cast<GenericCtx*>(object->implCtx);
}

int Fail(TnPostvaneObject* object, int status)
{
    TARN_LOG_ORIGIN(nullptr, object, status);
    return status;
}

// Statuses that keep a sub-reader alive: it asks its caller to act and call again, or succeeded.
bool Tolerated(int status)
{
    return status == TN_SUCCESS || status == TN_ERROR_BUFFER_TOO_SMALL || status == TN_ERROR_CHOOSE_RECIPIENT ||
           status == TN_ERROR_ASYNC_DOWNLOAD || status == TN_ERROR_DOWNLOAD_PENDING ||
           status == TN_ERROR_DOWNLOAD_PREVIOUS;
}

void Drop(TnLibCtx* lib, SubReader* s)
{
    TnDestroyLeafvaneObject(&s->reader);
    TarnPVBufferFree(lib, &s->kept);
}

void ReleaseCtx(TnPostvaneObject* object, void* ctxArg)
{
    auto* ctx = static_cast<GenericCtx*>(ctxArg);
    TnLibCtx* lib = object->header.libCtx;
    for (uint32_t i = 0; i < ctx->count; ++i) Drop(lib, &ctx->list[i]);
    TnFree(lib, &ctx->list);
    TnFree(lib, &ctx);
}

int ReadInit(TnPostvaneObject* object)
{
    if (object->state != TARN_PV_R_CREATED) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    GenericCtx* ctx = Ctx(object);
    bool any = false;
    for (uint32_t i = 0; i < ctx->count; ++i) {
        if (TnLeafvaneReadInit(ctx->list[i].reader) != TN_SUCCESS)
            Drop(object->header.libCtx, &ctx->list[i]);
        else
            any = true;
    }
    object->state = TARN_LV_R_INITIALISED;
    return any ? TN_SUCCESS : Fail(object, TN_ERROR_INVALID_LEAFVANE_OBJ);
}

// One pass over the living sub-readers with the new input (after what each kept). Input a
// sub-reader leaves is kept for it (appended at amortised cost), except once it has finished its
// file: what follows the file is taken as read and dropped.
int Read(TnPostvaneObject* object, bool final, const unsigned char* input, uint32_t inputLength, uint32_t* bytesRead,
         unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    if (object->state != TARN_LV_R_INITIALISED) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    GenericCtx* ctx = Ctx(object);
    TnLibCtx* lib = object->header.libCtx;
    *bytesRead = inputLength;
    *outputLength = 0;
    int result = TN_SUCCESS;
    bool tolerated = false, produced = false, ended = false;
    for (uint32_t i = 0; i < ctx->count; ++i) {
        SubReader& s = ctx->list[i];
        if (!s.reader) continue;
        const unsigned char* data = input;
        uint32_t length = inputLength;
        if (s.kept.length) {
            int status = TarnPVBufferAppend(lib, &s.kept, input, inputLength);
            if (status != TN_SUCCESS) return Fail(object, final ? TN_ERROR_INVALID_LEAFVANE_MSG : status);
            data = s.kept.data;
            length = s.kept.length;
        }
        // A sub-reader after one that produced output writes behind it, so that nothing it
        // writes before failing can spoil that output.
        unsigned char* out = output ? output + *outputLength : nullptr;
        uint32_t outSize = outputSize - *outputLength, taken = 0, made = 0;
        int status =
            (final ? TnLeafvaneReadFinal : TnLeafvaneReadUpdate)(s.reader, data, length, &taken, out, outSize, &made);
        if (!Tolerated(status)) {
            Drop(lib, &s);
            continue;
        }
        tolerated = true;
        if (status == TN_SUCCESS && made) {
            if (produced) return Fail(object, TN_ERROR_INVALID_LEAFVANE_MSG);
            produced = true;
            *outputLength = made;
        } else if (status == TN_ERROR_BUFFER_TOO_SMALL) {
            *outputLength = made;
        }
        if (final && status == TN_SUCCESS) {
            if (ended) return Fail(object, TN_ERROR_INVALID_LEAFVANE_MSG);
            ended = true;
        }
        const bool finished = s.reader->state == TARN_LV_R_FINISHED;
        if (taken > length) taken = length;
        if (data == s.kept.data && length) {
            TarnPVBufferDrop(&s.kept, finished ? s.kept.length : taken);
        } else if (taken < length && !finished) {
            int kept = TarnPVBufferAppend(lib, &s.kept, data + taken, length - taken);
            if (kept != TN_SUCCESS) return Fail(object, final ? TN_ERROR_INVALID_LEAFVANE_MSG : kept);
        }
        result = status;
    }
    if (!tolerated || (final && result == TN_SUCCESS && !ended)) return Fail(object, TN_ERROR_INVALID_LEAFVANE_MSG);
    if (final && result == TN_SUCCESS) object->state = TARN_LV_R_FINISHED;
    return result;
}

int ReadUpdate(TnPostvaneObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* bytesRead,
               unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    return Read(object, false, input, inputLength, bytesRead, output, outputSize, outputLength);
}

int ReadFinal(TnPostvaneObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* bytesRead,
              unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    return Read(object, true, input, inputLength, bytesRead, output, outputSize, outputLength);
}

int Verify(TnPostvaneObject* object, void* policy, void* storage, void* transport, void* certVerifyCtx,
           void* verifyArgument, void* verifyFailureList, int* result)
{
    TnPostvaneObject* target = nullptr;
    int status = TarnLeafvaneTarget(object, &target);
    if (status != TN_SUCCESS) return status;
    return TnLeafvaneVerify(static_cast<TnLeafvaneObject*>(target), policy, storage, transport, certVerifyCtx,
                            verifyArgument, verifyFailureList, result);
}

}  // namespace

int TarnLeafvaneGenericTarget(TnPostvaneObject* object, TnPostvaneObject** target)
{
    GenericCtx* ctx = Ctx(object);
    *target = nullptr;
    for (uint32_t i = 0; i < ctx->count; ++i) {
        if (!ctx->list[i].reader) continue;
        if (*target) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
        *target = ctx->list[i].reader;
    }
    return *target ? TN_SUCCESS : Fail(object, TN_ERROR_INVALID_LEAFVANE_MSG);
}

int TnLeafvaneImplReadGenericShared(void* handleAddress, void* info, int code, const TnImplFunction* implList,
                                    uint32_t count)
{
    int status = TN_SUCCESS;
    TnPostvaneObject* object = TarnPVImplCheck(handleAddress, code, TN_CODE_LEAFVANE_SET, TN_ERROR_INVALID_LEAFVANE_OBJ,
                                               TN_KIND_LEAFVANE, &status);
    if (!object) return status;
    if (!implList || !count) return Fail(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    TnLibCtx* lib = object->header.libCtx;
    GenericCtx* ctx = nullptr;
    status = TnMalloc(lib, sizeof(GenericCtx), 0, &ctx);
    if (status != TN_SUCCESS) return Fail(object, status);
    std::memset(ctx, 0, sizeof *ctx);
    object->implCtx = ctx;
    object->ctxRelease = ReleaseCtx;
    status = TnMalloc(lib, count * sizeof(SubReader), 0, &ctx->list);
    if (status != TN_SUCCESS) return Fail(object, status);
    std::memset(ctx->list, 0, count * sizeof(SubReader));
    ctx->count = count;
    for (uint32_t i = 0; i < count && status == TN_SUCCESS; ++i)
        status = TnCreateLeafvaneObject(lib, implList[i], info, &ctx->list[i].reader);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    object->formatCode = TARN_LV_FORMAT_GENERIC;
    object->readInit = ReadInit;
    object->readUpdate = ReadUpdate;
    object->readFinal = ReadFinal;
    object->verify = Verify;
    object->coderSize = TarnCopyGetEncodeDecodeSize;
    object->state = TARN_PV_R_CREATED;
    TarnSetConfigured(object);
    return TN_SUCCESS;
}

int TnLeafvaneImplReadPDFEmbedded(void* handleAddress, void* info, int code)
{
    if (!handleAddress || !*static_cast<void**>(handleAddress)) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_LEAFVANE_OBJ);
        return TN_ERROR_INVALID_LEAFVANE_OBJ;
    }
    static const TnImplFunction kReaders[] = {TnLeafvaneImplRead, TnLeafvane2ImplRead};
    return TnLeafvaneImplReadGenericShared(handleAddress, info, code, kReaders, 2);
}

int TarnLeafvaneTarget(TnPostvaneObject* object, TnPostvaneObject** target)
{
    *target = nullptr;
    if (!TarnPVIsReader(object)) return TN_SUCCESS;
    if (object->formatCode == TARN_LV_FORMAT_PDF) {
        *target = TarnLeafvanePdfInner(object);
        return TN_SUCCESS;
    }
    if (object->formatCode == TARN_LV_FORMAT_GENERIC) return TarnLeafvaneGenericTarget(object, target);
    return TN_SUCCESS;
}

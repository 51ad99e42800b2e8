// The generic readers of protected files and of secure mail: every input goes to each of several
// sub-readers, a sub-reader that rejects the input is dropped, and from then on the object acts as
// the one that is left. The reader for a file inside a PDF form uses it over the version-1 and
// version-2 file readers; every incoming secure-mail message is read through it over the version-1
// and versioned mail readers.
#include <cstring>

#include "crypto/api/error.h"
#include "ibe/postvane/common/pvobj.h"
#include "tn/memory.h"

static constexpr const char* kTarnModule = "ibe/postvane/read/lvgeneric";

#include "ibe/postvane/common/pvstatus.h"

namespace {

// What differs between the two families.
struct Family {
    bool mail;
    int invalidObject;       // a fresh object of the wrong kind, no sub-reader left at read-init
    int invalidMessage;      // two sub-readers with output, none left
    uint32_t readingState;   // after read-init
    uint32_t finishedState;  // of the generic reader and of its sub-readers
};
constexpr Family kFileFamily{false, TN_ERROR_INVALID_LEAFVANE_OBJ, TN_ERROR_INVALID_LEAFVANE_MSG, TARN_LV_R_INITIALISED,
                             TARN_LV_R_FINISHED};
constexpr Family kMailFamily{true, TN_ERROR_INVALID_POSTVANE_OBJ, TN_ERROR_INVALID_POSTVANE_MSG, TARN_PV_R_INITIALISED,
                             TARN_PV_R_FINISHED};

struct SubReader {
    TnPostvaneObject* reader;  // null once dropped
    TarnPVBuffer kept;         // input this sub-reader has not taken yet
    int dropped;               // mail: the status it was dropped with
};

struct GenericCtx {
    SubReader* list;
    uint32_t count;
    const Family* family;
};

GenericCtx* Ctx(TnPostvaneObject* object)
{
    return static_cast<GenericCtx*>(object->implCtx);
}

// Statuses that keep a sub-reader alive: it asks its caller to act and call again, or succeeded.
bool Tolerated(int status)
{
    return status == TN_SUCCESS || status == TN_ERROR_BUFFER_TOO_SMALL || status == TN_ERROR_CHOOSE_RECIPIENT ||
           status == TN_ERROR_ASYNC_DOWNLOAD || status == TN_ERROR_DOWNLOAD_PENDING ||
           status == TN_ERROR_DOWNLOAD_PREVIOUS;
}

void Destroy(const Family& f, TnPostvaneObject** reader)
{
    if (f.mail) {
        TnDestroyPostvaneObject(reader);
    } else {
        auto* file = static_cast<TnLeafvaneObject*>(*reader);
        TnDestroyLeafvaneObject(&file);
        *reader = nullptr;
    }
}

void Drop(TnLibCtx* lib, const Family& f, SubReader* s, int status)
{
    if (s->reader) s->dropped = status;
    Destroy(f, &s->reader);
    TarnPVBufferFree(lib, &s->kept);
}

int SubReadInit(const Family& f, TnPostvaneObject* reader)
{
    return f.mail ? TnPostvaneReadInit(reader) : TnLeafvaneReadInit(static_cast<TnLeafvaneObject*>(reader));
}

int SubRead(const Family& f, bool final, TnPostvaneObject* reader, const unsigned char* data, uint32_t length,
            uint32_t* taken, unsigned char* out, uint32_t outSize, uint32_t* made)
{
    if (f.mail)
        return (final ? TnPostvaneReadFinal : TnPostvaneReadUpdate)(reader, data, length, taken, out, outSize, made);
    return (final ? TnLeafvaneReadFinal : TnLeafvaneReadUpdate)(static_cast<TnLeafvaneObject*>(reader), data, length,
                                                                taken, out, outSize, made);
}

// Mail: 0 while a sub-reader lives; once all are gone, what they were dropped with, in list order:
// "not this format" only when nothing else was said, "broken message" above all else.
int Combined(GenericCtx* ctx)
{
    int choice = TN_SUCCESS;
    for (uint32_t i = 0; i < ctx->count; ++i) {
        const SubReader& s = ctx->list[i];
        if (s.reader) return TN_SUCCESS;
        if (s.dropped == TN_ERROR_NOT_SPECIFIED_FORMAT) {
            if (choice == TN_SUCCESS) choice = s.dropped;
        } else if (s.dropped == TN_ERROR_INVALID_POSTVANE_MSG || choice != TN_ERROR_INVALID_POSTVANE_MSG) {
            choice = s.dropped;
        }
    }
    return choice;
}

void ReleaseCtx(TnPostvaneObject* object, void* ctxArg)
{
    auto* ctx = static_cast<GenericCtx*>(ctxArg);
    TnLibCtx* lib = object->header.libCtx;
    for (uint32_t i = 0; ctx->list && i < ctx->count; ++i) Drop(lib, *ctx->family, &ctx->list[i], 0);
    TnFree(lib, &ctx->list);
    TnFree(lib, &ctx);
}

int ReadInit(TnPostvaneObject* object)
{
    if (object->state != TARN_PV_R_CREATED) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    GenericCtx* ctx = Ctx(object);
    const Family& f = *ctx->family;
    bool any = false;
    for (uint32_t i = 0; i < ctx->count; ++i) {
        int status = SubReadInit(f, ctx->list[i].reader);
        if (status != TN_SUCCESS)
            Drop(object->header.libCtx, f, &ctx->list[i], status);
        else
            any = true;
    }
    object->state = f.readingState;
    if (f.mail) {
        int status = Combined(ctx);
        return status == TN_SUCCESS ? status : Fail(object, status);
    }
    return any ? TN_SUCCESS : Fail(object, f.invalidObject);
}

// One pass over the living sub-readers with the new input (after what each kept). Input a
// sub-reader leaves is kept for it (appended at amortised cost), except once it has finished its
// file: what follows the file is taken as read and dropped.
int Read(TnPostvaneObject* object, bool final, const unsigned char* input, uint32_t inputLength, uint32_t* bytesRead,
         unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    GenericCtx* ctx = Ctx(object);
    const Family& f = *ctx->family;
    if (object->state != f.readingState) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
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
            if (status != TN_SUCCESS) return Fail(object, final && !f.mail ? f.invalidMessage : status);
            data = s.kept.data;
            length = s.kept.length;
        }
        // A sub-reader after one that produced output writes behind it, so that nothing it
        // writes before failing can spoil that output.
        unsigned char* out = output ? output + *outputLength : nullptr;
        uint32_t outSize = outputSize - *outputLength, taken = 0, made = 0;
        int status = SubRead(f, final, s.reader, data, length, &taken, out, outSize, &made);
        if (!Tolerated(status)) {
            Drop(lib, f, &s, status);
            continue;
        }
        tolerated = true;
        if (status == TN_SUCCESS && made) {
            if (produced) return Fail(object, f.invalidMessage);
            produced = true;
            *outputLength = made;
        } else if (status == TN_ERROR_BUFFER_TOO_SMALL) {
            *outputLength = made;
        }
        if (final && status == TN_SUCCESS) {
            if (ended) return Fail(object, f.invalidMessage);
            ended = true;
        }
        const bool finished = s.reader->state == f.finishedState;
        if (taken > length) taken = length;
        if (data == s.kept.data && length) {
            TarnPVBufferDrop(&s.kept, finished ? s.kept.length : taken);
        } else if (taken < length && !finished) {
            int kept = TarnPVBufferAppend(lib, &s.kept, data + taken, length - taken);
            if (kept != TN_SUCCESS) return Fail(object, final && !f.mail ? f.invalidMessage : kept);
        }
        result = status;
    }
    if (f.mail) {
        if (result != TN_SUCCESS) return result;
        result = Combined(ctx);
        if (result != TN_SUCCESS) return Fail(object, result);
        if (final && !ended) return Fail(object, f.invalidMessage);
        if (final) object->state = f.finishedState;
        return TN_SUCCESS;
    }
    if (!tolerated || (final && result == TN_SUCCESS && !ended)) return Fail(object, f.invalidMessage);
    if (final && result == TN_SUCCESS) object->state = f.finishedState;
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
    int status = TarnGenericTarget(object, &target);
    if (status != TN_SUCCESS) return status;
    if (Ctx(object)->family->mail)
        return TnPostvaneVerify(target, policy, storage, transport, certVerifyCtx, verifyArgument, verifyFailureList,
                                result);
    return TnLeafvaneVerify(static_cast<TnLeafvaneObject*>(target), policy, storage, transport, certVerifyCtx,
                            verifyArgument, verifyFailureList, result);
}

// Makes the generic reader of the family over the sub-readers that implList names.
int MakeGeneric(const Family& f, void* handleAddress, void* info, int code, const TnImplFunction* implList,
                uint32_t count)
{
    int status = TN_SUCCESS;
    TnPostvaneObject* object =
        f.mail ? TarnPVImplCheck(handleAddress, code, TN_CODE_POSTVANE_SET, f.invalidObject, TN_KIND_POSTVANE, &status)
               : TarnPVImplCheck(handleAddress, code, TN_CODE_LEAFVANE_SET, f.invalidObject, TN_KIND_LEAFVANE, &status);
    if (!object) return status;
    if (!implList || !count) return Fail(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    TnLibCtx* lib = object->header.libCtx;
    GenericCtx* ctx = nullptr;
    status = TnMalloc(lib, sizeof(GenericCtx), 0, &ctx);
    if (status != TN_SUCCESS) return Fail(object, status);
    std::memset(ctx, 0, sizeof *ctx);
    ctx->family = &f;
    object->implCtx = ctx;
    object->ctxRelease = ReleaseCtx;
    status = TnMalloc(lib, count * sizeof(SubReader), 0, &ctx->list);
    if (status != TN_SUCCESS) return Fail(object, status);
    std::memset(ctx->list, 0, count * sizeof(SubReader));
    ctx->count = count;
    for (uint32_t i = 0; i < count && status == TN_SUCCESS; ++i) {
        if (f.mail) {
            status = TnCreatePostvaneObject(lib, implList[i], info, &ctx->list[i].reader);
        } else {
            TnLeafvaneObject* file = nullptr;
            status = TnCreateLeafvaneObject(lib, implList[i], info, &file);
            ctx->list[i].reader = file;
        }
    }
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    object->formatCode = f.mail ? TARN_PV_FORMAT_GENERIC : TARN_LV_FORMAT_GENERIC;
    object->readInit = ReadInit;
    object->readUpdate = ReadUpdate;
    object->readFinal = ReadFinal;
    object->verify = Verify;
    object->coderSize = TarnCopyGetEncodeDecodeSize;
    object->state = TARN_PV_R_CREATED;
    TarnSetConfigured(object);
    return TN_SUCCESS;
}

}  // namespace

int TarnGenericTarget(TnPostvaneObject* object, TnPostvaneObject** target)
{
    GenericCtx* ctx = Ctx(object);
    *target = nullptr;
    for (uint32_t i = 0; i < ctx->count; ++i) {
        if (!ctx->list[i].reader) continue;
        if (*target) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
        *target = ctx->list[i].reader;
    }
    return *target ? TN_SUCCESS : Fail(object, ctx->family->invalidMessage);
}

int TnLeafvaneImplReadGenericShared(void* handleAddress, void* info, int code, const TnImplFunction* implList,
                                    uint32_t count)
{
    return MakeGeneric(kFileFamily, handleAddress, info, code, implList, count);
}

int TnPostvaneGenericImplRead(void* handleAddress, void* info, int code)
{
    static const TnImplFunction kReaders[] = {TnPostvaneImplRead, TnPostvane2ImplRead};
    return MakeGeneric(kMailFamily, handleAddress, info, code, kReaders, 2);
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
    if (object->formatCode == TARN_LV_FORMAT_GENERIC) return TarnGenericTarget(object, target);
    return TN_SUCCESS;
}

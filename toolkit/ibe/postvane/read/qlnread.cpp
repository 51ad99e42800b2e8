// The version-1 page reader: the older browser-readable wrapper carries version-1 armour (mail)
// or a version-1 protected file (document) in a hidden form field. The version-1 mail reader does
// the reading in its hidden-field mode; this object adds what the page tells beyond it: the
// subject, the content type and, for a document, the file name, from the content descriptors.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/postvane/common/filename.h"
#include "ibe/postvane/common/pvobj.h"
#include "ibe/postvane/common/qlnobj.h"
#include "ibe/postvane/common/readinfo.h"
#include "tn/memory.h"
#include "tn/postvane.h"

// Drives an inner postvane reader through the TnQLNObject function table. TnQLNImplRead checks the
// read info, creates the inner object and installs the operations; ReadInit must then succeed
// before ReadUpdate or ReadFinal is accepted. Message bytes go straight through Read to the inner
// reader, which keeps the parsing state, while V1Ctx holds just the call-order state and two
// copied answers. GetParam answers either from the inner reader's parameters or by searching its
// descriptor lines through Descriptor, and Pass carries inner statuses back to the caller.
static constexpr const char* kTarnModule = "ibe/postvane/read/qlnread";

#include "ibe/postvane/common/pvstatus.h"

namespace {

// V1Ctx starts zeroed, so its state matches neither value until TnQLNImplRead has created the
// inner reader, and ReadInit refuses an object whose setup stopped halfway.
constexpr uint32_t kBuilt = 0x4078;
constexpr uint32_t kInitialised = 0x4079;
// The blank after the colon is part of the key, so the value begins right behind it; matching is
// case-sensitive.
constexpr char kSubject[] = "QLR-Subject: ";
constexpr char kContentType[] = "content-type: ";
constexpr char kFileName[] = "file-name=";

struct V1Ctx {
    // Owned here and destroyed with the context; TarnQLNVersion1Reader merely lends it out.
    TnPostvaneObject* inner;
    uint32_t state;
    // Each pointer stays valid until the same parameter is successfully asked for again or the
    // object is destroyed, since Descriptor then frees the old copy.
    char* contentType;  // the last answers, kept for the caller
    char* fileName;
};

V1Ctx* Ctx(TnQLNObject* object)
{
    return static_cast<V1Ctx*>(object->local);
}

// Returns the status unchanged. Success and the three statuses a caller meets in normal use
// (choose a recipient, enlarge the buffer, information not available) leave no entry in the error
// log.
int Pass(TnQLNObject* object, int status)
{
    if (status != TN_SUCCESS && status != TN_ERROR_CHOOSE_RECIPIENT && status != TN_ERROR_BUFFER_TOO_SMALL &&
        status != TN_ERROR_GET_INFO_UNAVAILABLE)
        TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

void DestroyCtx(TnQLNObject* object)
{
    V1Ctx* ctx = Ctx(object);
    if (!ctx) return;
    // The inner reader and both strings must go before ctx, because their pointers are stored in
    // it.
    TnDestroyPostvaneObject(&ctx->inner);
    TnFree(object->header.libCtx, &ctx->contentType);
    TnFree(object->header.libCtx, &ctx->fileName);
    TnFree(object->header.libCtx, &ctx);
    object->local = nullptr;
}

// The text after `key` in the first descriptor that holds it (at its start when atStart), up to
// the first ";" when cut (for a file name, a ";" that ends the line), copied into *slot.
int Descriptor(TnQLNObject* object, const char* key, bool atStart, bool cut, char** slot, const char** out,
               bool name = false)
{
    TnContentDescriptors* d = nullptr;
    // Whatever the reason for the failure, the caller is told that the information is unavailable,
    // which Pass leaves unlogged.
    if (TarnPVGetDescriptors(Ctx(object)->inner, &d) != TN_SUCCESS) return TN_ERROR_GET_INFO_UNAVAILABLE;
    const size_t n = std::strlen(key);
    for (uint32_t i = 0; i < d->count; ++i) {
        const char* line = d->lines[i];
        // With atStart a line counts only if it begins with the key; otherwise the key may stand
        // behind other text on the line, and its first occurrence there is used.
        const char* at = atStart ? (std::strncmp(line, key, n) == 0 ? line : nullptr) : std::strstr(line, key);
        if (!at) continue;
        const char* value = at + n;
        // Uncut values are not copied: the answer points into the descriptor line of the inner
        // reader, and slot may be null, as it is for the subject.
        if (!cut) {
            *out = value;
            return TN_SUCCESS;
        }
        size_t length = std::strlen(value);
        if (name)
            length = TarnDescriptorFileNameLength(value);
        else if (const char* end = std::strchr(value, ';'))
            length = size_t(end - value);
        // Allocated before the old copy is freed, so that running out of memory leaves the
        // previous answer usable.
        char* copy = static_cast<char*>(TARN_ALLOC(object->header.libCtx, length + 1, 0));
        if (!copy) return TN_ERROR_MEMORY;
        std::memcpy(copy, value, length);
        copy[length] = '\0';
        TnFree(object->header.libCtx, slot);
        *slot = copy;
        *out = copy;
        return TN_SUCCESS;
    }
    return TN_ERROR_GET_INFO_UNAVAILABLE;
}

int SetParam(TnQLNObject* object, int id, void* info)
{
    if (id != TARN_QLN_RECIPIENT_INDEX) return Fail(object, TN_ERROR_INVALID_QLN_OBJ);
    return Pass(object, TnSetPostvaneParam(Ctx(object)->inner, TnPostvaneParamRecipientIndex, info));
}

int GetParam(TnQLNObject* object, int id, void* out)
{
    V1Ctx* ctx = Ctx(object);
    auto* text = static_cast<const char**>(out);
    int status = TN_SUCCESS;
    switch (id) {
        case TARN_QLN_SUBJECT:
            status = Descriptor(object, kSubject, false, false, nullptr, text);
            break;
        case TARN_QLN_RECIPIENT_LIST:
            status = TnGetPostvaneParam(ctx->inner, TnPostvaneParamRecipientList, out);
            break;
        case TARN_QLN_MESSAGE_TIME:
        case TARN_QLN_SIGNER_LIST:
            // Time and signers are withheld until the inner reader has finished the message; the
            // early return bypasses Pass and logs nothing.
            if (ctx->inner->state != TARN_PV_R_FINISHED) return TN_ERROR_GET_INFO_UNAVAILABLE;
            status = TnGetPostvaneParam(
                ctx->inner, id == TARN_QLN_MESSAGE_TIME ? TnPostvaneParamMessageTime : TnPostvaneParamSignerList, out);
            break;
        case TARN_QLN_CONTENT_INTACT:
            if (ctx->inner->state != TARN_PV_R_FINISHED) return TN_ERROR_GET_INFO_UNAVAILABLE;
            status = TnGetPostvaneParam(ctx->inner, TnPostvaneParamContentIntact, out);
            break;
        case TARN_QLN_CONTENT_TYPE:
            status = Descriptor(object, kContentType, true, true, &ctx->contentType, text);
            break;
        case TARN_QLN_FILE_NAME:
            // The file name applies to the document format alone, so for mail a descriptor that
            // happens to contain the key is not consulted.
            if (ctx->inner->formatCode != TARN_PV_FORMAT_QPT_DOC) return TN_ERROR_GET_INFO_UNAVAILABLE;
            status = Descriptor(object, kFileName, false, true, &ctx->fileName, text, true);
            break;
        case TARN_QLN_CONTENT_DESCRIPTORS:
            // Unlike the lookups through Descriptor, a failure to get the whole list is reported
            // as an object error.
            if (TarnPVGetDescriptors(ctx->inner, static_cast<TnContentDescriptors**>(out)) != TN_SUCCESS)
                return Fail(object, TN_ERROR_INVALID_QLN_OBJ);
            break;
        default:
            return TN_ERROR_GET_INFO_UNAVAILABLE;
    }
    return Pass(object, status);
}

int ReadInit(TnQLNObject* object)
{
    V1Ctx* ctx = Ctx(object);
    if (ctx->state != kBuilt) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    int status = TnPostvaneReadInit(ctx->inner);
    // The hidden-field mode is entered after the inner initialisation and before any input. The
    // state advances only if both steps succeed, and a second call after success is a call-order
    // error.
    if (status == TN_SUCCESS) status = TarnPostvaneEnterQPT(ctx->inner);
    if (status != TN_SUCCESS) return Pass(object, status);
    ctx->state = kInitialised;
    return TN_SUCCESS;
}

int Read(bool final, TnQLNObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* consumed,
         unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    V1Ctx* ctx = Ctx(object);
    if (ctx->state != kInitialised) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    // Both counts start at zero and are stored whatever the status, so a caller that gets the
    // recipient question or a small-buffer status still learns how much input was taken. Either
    // count pointer may be null.
    uint32_t taken = 0, produced = 0;
    int status = (final ? TnPostvaneReadFinal : TnPostvaneReadUpdate)(ctx->inner, input, inputLength, &taken, output,
                                                                      outputSize, &produced);
    if (consumed) *consumed = taken;
    if (outputLength) *outputLength = produced;
    return Pass(object, status);
}

int ReadUpdate(TnQLNObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* consumed,
               unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    return Read(false, object, input, inputLength, consumed, output, outputSize, outputLength);
}

int ReadFinal(TnQLNObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* consumed,
              unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    return Read(true, object, input, inputLength, consumed, output, outputSize, outputLength);
}

int Verify(TnQLNObject* object, void* policy, void* storage, void* transport, void* certVerifyCtx, void* verifyArgument,
           void* verifyFailureList, int* result)
{
    return Pass(object, TnPostvaneVerify(Ctx(object)->inner, policy, storage, transport, certVerifyCtx, verifyArgument,
                                         verifyFailureList, result));
}

}  // namespace

TnPostvaneObject* TarnQLNVersion1Reader(TnQLNObject* object)
{
    // The destroy function serves as the type tag: it is set only by TnQLNImplRead here, so other
    // QLN objects yield null instead of having their local data misread. The caller does not own
    // the result.
    return object && object->destroyCtx == DestroyCtx ? Ctx(object)->inner : nullptr;
}

int TnQLNImplRead(void* handleAddress, void* info, int code)
{
    int status = TN_SUCCESS;
    TnQLNObject* object = TarnQLNImplCheck(handleAddress, code, &status);
    if (!object) return status;
    TnLibCtx* lib = object->header.libCtx;
    // The read info is checked here so that its failures are this object's: a missing part 613,
    // 614 or 49, an MP context of another kind 33.
    TarnFormatReadInfo checked{};
    status = TarnMakeFormatReadInfo(lib, static_cast<const TnPkcs7ReadInfo*>(info), &checked, nullptr);
    // The parsed copy is needed for its status alone and is freed before that is tested, which
    // also releases a partly filled one; the inner reader parses info again for itself.
    TarnFreeFormatReadInfo(lib, &checked);
    if (status != TN_SUCCESS) return Pass(object, status);
    auto* ctx = static_cast<V1Ctx*>(TARN_ALLOC_ZERO(lib, sizeof(V1Ctx), 0));
    if (!ctx) return Fail(object, TN_ERROR_MEMORY);
    // Attached before the inner reader is created, so that on a later failure DestroyCtx can find
    // and release what exists.
    object->local = ctx;
    object->destroyCtx = DestroyCtx;
    status = TnCreatePostvaneObject(lib, TnPostvaneImplRead, info, &ctx->inner);
    if (status != TN_SUCCESS) return Pass(object, status);
    ctx->state = kBuilt;
    object->setParam = SetParam;
    object->getParam = GetParam;
    object->readInit = ReadInit;
    object->readUpdate = ReadUpdate;
    object->readFinal = ReadFinal;
    object->verify = Verify;
    TarnSetConfigured(object);
    return TN_SUCCESS;
}

// The secure archive's parameter descriptors: each checks what it can of its info, then hands
// over to the common rule with its id and permission mask.
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/postvane/common/sacommon.h"
#include "tn/libctx.h"

// Each function here is the public face of one archive parameter and ends in
// TarnSecureArchiveParamCommon, which checks permission and calls the object's slot. Tests of the
// info's content come first and run on set only, since on get the pointer is where the answer
// goes. They skip null info, because the mask decides whether null is acceptable. A refusal at
// this stage is logged and returned without the object's setParam being called.
static constexpr const char* kTarnModule = "ibe/postvane/common/saparams";

namespace {

// kSetInfo and kSetNoInfo are opposites: the first demands an info on set, the second demands that
// there be none. Parameters that pass TARN_SA_MAY_SET alone accept either.
constexpr uint32_t kGetSet = TARN_SA_MAY_GET | TARN_SA_MAY_SET;
constexpr uint32_t kGetSetInfo = kGetSet | TARN_SA_SET_NEEDS_INFO;
constexpr uint32_t kSetInfo = TARN_SA_MAY_SET | TARN_SA_SET_NEEDS_INFO;
constexpr uint32_t kSetNoInfo = TARN_SA_MAY_SET | TARN_SA_SET_NO_INFO;

bool IsSet(int code)
{
    return code == TN_CODE_SECURE_ARCHIVE_SET;
}

// The object has not been checked yet at this point, so it is named in the log only if
// TarnIsObject accepts it.
int Refuse(void* object, int status)
{
    TARN_LOG_ORIGIN(nullptr, TarnIsObject(object) ? object : nullptr, status);
    return status;
}

// On set: an info that is present must be an object of the kind.
int KindChecked(void* object, void* info, int code, uint32_t mask, int id, uint32_t kind)
{
    // A null info goes on to the common rule, which refuses it when the mask has
    // TARN_SA_SET_NEEDS_INFO.
    if (IsSet(code) && info && !TarnIsKind(info, kind)) return Refuse(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    return TarnSecureArchiveParamCommon(object, code, mask, id, info);
}

}  // namespace

int TnSecureArchiveParamSignerId(void* object, void* info, int code)
{
    return KindChecked(object, info, code, kGetSetInfo, TARN_SA_SIGNER_ID, TN_KIND_IDENTITY);
}

int TnSecureArchiveParamSignerInfo(void* object, void* info, int code)
{
    // Each member may be null, but one that is present must be of its own kind. A signer info with
    // all three null passes here; whether that is enough is for setParam to decide.
    if (IsSet(code) && info) {
        auto* signer = static_cast<TnSecureArchiveSignerInfo*>(info);
        if ((signer->privateKey && !TarnIsKind(signer->privateKey, TN_KIND_KEY)) ||
            (signer->certificate && !TarnIsKind(signer->certificate, TN_KIND_CERT)) ||
            (signer->identity && !TarnIsKind(signer->identity, TN_KIND_IDENTITY)))
            return Refuse(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    }
    return TarnSecureArchiveParamCommon(object, code, kSetInfo, TARN_SA_SIGNER_INFO, info);
}

int TnSecureArchiveParamRecipientList(void* object, void* info, int code)
{
    return KindChecked(object, info, code, kGetSetInfo, TARN_SA_RECIPIENT_LIST, TN_KIND_IDENTITY_LIST);
}

int TnSecureArchiveParamRecipientInfoList(void* object, void* info, int code)
{
    return KindChecked(object, info, code, kGetSetInfo, TARN_SA_RECIPIENT_INFO_LIST, TN_KIND_RECIP_INFO_LIST);
}

int TnSecureArchiveParam3DESCBC(void* object, void* info, int code)
{
    // The call itself is the whole request, so any non-null info is refused by the common rule.
    return TarnSecureArchiveParamCommon(object, code, kSetNoInfo, TARN_SA_3DES_CBC, info);
}

int TnSecureArchiveParamAES128CBC(void* object, void* info, int code)
{
    return TarnSecureArchiveParamCommon(object, code, kSetNoInfo, TARN_SA_AES128_CBC, info);
}

int TnSecureArchiveParamMessageTime(void* object, void* out, int code)
{
    // The mask has only the get bit, so a set ends in TN_ERROR_INVALID_SET and out is never read
    // as input.
    return TarnSecureArchiveParamCommon(object, code, TARN_SA_MAY_GET, TARN_SA_MESSAGE_TIME, out);
}

int TnSecureArchiveParamRecipientIndex(void* object, void* info, int code)
{
    return TarnSecureArchiveParamCommon(object, code, kSetInfo, TARN_SA_RECIPIENT_INDEX, info);
}

int TnSecureArchiveParamBufferType(void* object, void* info, int code)
{
    // Null info is allowed, as the mask lacks TARN_SA_SET_NEEDS_INFO, and reaches setParam as
    // null.
    if (IsSet(code) && info) {
        auto* buffer = static_cast<TnBufferTypeInfo*>(info);
        if (buffer->bufferType != TN_SA_BUFFER_MEMORY && buffer->bufferType != TN_SA_BUFFER_FILE)
            return Refuse(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
        // The file context matters only for file buffers; with TN_SA_BUFFER_MEMORY the member is
        // not looked at. A context that is given must be of the right kind, and without one the
        // library context has to supply it. Testing this now reports TN_ERROR_NO_FILE_CTX at the
        // set call instead of when a temporary file is first needed.
        if (buffer->bufferType == TN_SA_BUFFER_FILE) {
            if (buffer->fileCtx && !TarnIsKind(buffer->fileCtx, TN_KIND_FILE_CTX))
                return Refuse(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
            if (!buffer->fileCtx && !TarnGetLibCtxInfo(TarnObjectLibCtx(object), TN_LIBCTX_INFO_FILE_CTX))
                return Refuse(object, TN_ERROR_NO_FILE_CTX);
        }
    }
    return TarnSecureArchiveParamCommon(object, code, TARN_SA_MAY_SET, TARN_SA_BUFFER_TYPE, info);
}

int TnSecureArchiveParamFileName(void* object, void* info, int code)
{
    return TarnSecureArchiveParamCommon(object, code, kGetSetInfo, TARN_SA_FILE_NAME, info);
}

int TnSecureArchiveParamFileSize(void* object, void* out, int code)
{
    return TarnSecureArchiveParamCommon(object, code, TARN_SA_MAY_GET, TARN_SA_FILE_SIZE, out);
}

int TnSecureArchiveParamSignerList(void* object, void* out, int code)
{
    return TarnSecureArchiveParamCommon(object, code, TARN_SA_MAY_GET, TARN_SA_SIGNER_LIST, out);
}

namespace {

// Shared by the archive and entry attributes, which differ only in id. A set needs a name, but the
// value is not tested here, so a null value reaches setParam.
int Attribute(void* object, void* info, int code, int id)
{
    if (IsSet(code) && info && !static_cast<TnSecureArchiveAttribute*>(info)->name)
        return Refuse(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    return TarnSecureArchiveParamCommon(object, code, kGetSetInfo, id, info);
}

}  // namespace

int TnSecureArchiveParamArchiveAttribute(void* object, void* info, int code)
{
    return Attribute(object, info, code, TARN_SA_ARCHIVE_ATTRIBUTE);
}

int TnSecureArchiveParamEntryAttribute(void* object, void* info, int code)
{
    return Attribute(object, info, code, TARN_SA_ENTRY_ATTRIBUTE);
}

int TnSecureArchiveParamOutputStream(void* object, void* info, int code)
{
    // Output goes to a stream object of the caller's; the parameter cannot be read back, as the
    // mask has no get bit.
    return KindChecked(object, info, code, kSetInfo, TARN_SA_OUTPUT_STREAM, TN_KIND_STREAM);
}

int TnSecureArchiveParamCompressionEnabled(void* object, void* info, int code)
{
    // Info must be non-null, but what it points to is not examined here.
    return TarnSecureArchiveParamCommon(object, code, kSetInfo, TARN_SA_COMPRESSION, info);
}

int TnSecureArchiveParamCurrentEntry(void* object, void* info, int code)
{
    // The bounds are inclusive and rely on the kinds being numbered without a break from
    // TN_SA_ENTRY_SECURE to TN_SA_ENTRY_END. A value between them that names no kind would pass.
    if (IsSet(code) && info) {
        uint32_t kind = static_cast<TnSecureArchiveEntry*>(info)->kind;
        if (kind < TN_SA_ENTRY_SECURE || kind > TN_SA_ENTRY_END)
            return Refuse(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    }
    return TarnSecureArchiveParamCommon(object, code, kSetInfo, TARN_SA_CURRENT_ENTRY, info);
}

int TnSecureArchiveParamAttributesNode(void* object, void* out, int code)
{
    return TarnSecureArchiveParamCommon(object, code, TARN_SA_MAY_GET, TARN_SA_ATTRIBUTES_NODE, out);
}

int TnSecureArchiveParamOutputType(void* object, void* info, int code)
{
    // Only the two known output types pass, and info must point to a full uint32_t. Null skips the
    // test and is handed on, because the mask does not require an info.
    if (IsSet(code) && info) {
        uint32_t type = *static_cast<uint32_t*>(info);
        if (type != TN_SA_OUTPUT_ARCHIVE && type != TN_SA_OUTPUT_INDEX)
            return Refuse(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    }
    return TarnSecureArchiveParamCommon(object, code, TARN_SA_MAY_SET, TARN_SA_OUTPUT_TYPE, info);
}

int TnSecureArchiveParamIndexSize(void* object, void* out, int code)
{
    return TarnSecureArchiveParamCommon(object, code, TARN_SA_MAY_GET, TARN_SA_INDEX_SIZE, out);
}

int TnSecureArchiveParamEntryCount(void* object, void* out, int code)
{
    return TarnSecureArchiveParamCommon(object, code, TARN_SA_MAY_GET, TARN_SA_ENTRY_COUNT, out);
}

int TnSecureArchiveParamSurrenderCallback(void* object, void* info, int code)
{
    // Setting needs a non-null info, so null cannot be used to clear the callback through this
    // parameter.
    return TarnSecureArchiveParamCommon(object, code, kGetSetInfo, TARN_SA_SURRENDER, info);
}

int TnSecureArchiveParamRemainingOutputSize(void* object, void* out, int code)
{
    // Get-only, like the other size and count parameters: the value comes from the object's
    // getParam, and a null out gives TN_ERROR_NULL_ARG.
    return TarnSecureArchiveParamCommon(object, code, TARN_SA_MAY_GET, TARN_SA_REMAINING_OUTPUT, out);
}

// The parameter descriptors of the browser-readable message object: each checks what it can of
// its info, then hands over to the common rule with its id and permission mask.
#include "crypto/api/error.h"
#include "ibe/postvane/common/qlnobj.h"

// These functions take an object, an info pointer and a get or set code, and turn them into one
// call of the object's setParam or getParam slot. Where a descriptor can judge its info without
// the object's state, it does so first and on set only. TarnQLNParamCommon then applies the
// permission mask, confirms the object's kind and slot, and dispatches by parameter id.
// TarnQLNImplCheck stands apart: it vets the call that gives an object its Impl. Nothing is stored
// here; parameter values are the business of the object's own operations.
static constexpr const char* kTarnModule = "ibe/postvane/common/qlnparams";

namespace {

// The masks differ in what a null info means on set: kSet lets it through to setParam, while the
// two with TARN_QLN_SET_NEEDS_INFO have the common rule refuse it. A mask without the get bit
// makes a get end in TN_ERROR_INVALID_GET.
constexpr uint32_t kGet = TARN_QLN_MAY_GET;
constexpr uint32_t kSet = TARN_QLN_MAY_SET;
constexpr uint32_t kSetInfo = TARN_QLN_MAY_SET | TARN_QLN_SET_NEEDS_INFO;
constexpr uint32_t kGetSetInfo = TARN_QLN_MAY_GET | kSetInfo;

bool IsSet(int code)
{
    return code == TN_CODE_QLN_SET;
}

// Runs before the common rule has looked at the object, so the pointer goes to the log only once
// TarnIsObject accepts it.
int Refuse(void* object, int status)
{
    TARN_LOG_ORIGIN(nullptr, TarnIsObject(object) ? object : nullptr, status);
    return status;
}

// On set: an info that is present must be an object of the kind.
int KindChecked(void* object, void* info, int code, uint32_t mask, int id, uint32_t kind)
{
    // Null info is not refused here, because the mask decides whether null is allowed. The kind
    // test must stay limited to set: on get, info is the place for the answer and holds no object
    // yet.
    if (IsSet(code) && info && !TarnIsKind(info, kind)) return Refuse(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    return TarnQLNParamCommon(object, code, mask, id, info);
}

int EmailList(void* object, void* info, int code, int id)
{
    // Whatever status the validator gives, the caller sees TN_ERROR_INVALID_ASSOCIATED_INFO. Null
    // info skips the validator and is then refused through kGetSetInfo.
    if (IsSet(code) && info && TnQLNValidateEmailRecipientList(static_cast<TnQLNEmailRecipientList*>(info)))
        return Refuse(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    return TarnQLNParamCommon(object, code, kGetSetInfo, id, info);
}

}  // namespace

TnQLNObject* TarnQLNImplCheck(void* handleAddress, int code, int* status)
{
    // The handle address points to the object pointer, not to the object, hence the extra
    // dereference.
    TnQLNObject* object = handleAddress ? *static_cast<TnQLNObject**>(handleAddress) : nullptr;
    *status = TN_SUCCESS;
    // The code is tested before the object, so a wrong code wins when both are bad. A non-null
    // local means that an Impl is already in place, and a second one must not take over the
    // object.
    if (code != TN_CODE_QLN_SET)
        *status = TN_ERROR_INVALID_TYPE;
    else if (!TarnIsQLN(object) || object->local)
        *status = TN_ERROR_INVALID_QLN_OBJ;
    if (*status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(object) ? object : nullptr, *status);
        return nullptr;
    }
    return object;
}

// The order of the tests fixes which status a caller sees. Setting a get-only parameter gives
// TN_ERROR_INVALID_SET even if info is null and the object is of the wrong kind.
int TarnQLNParamCommon(void* objectArg, int code, uint32_t mask, int id, void* info)
{
    // The cast proves nothing about the object. Its slots are read only after TarnIsQLN has passed
    // in the same condition.
    auto* object = static_cast<TnQLNObject*>(objectArg);
    int status = TN_SUCCESS;
    if (code == TN_CODE_QLN_SET) {
        if (!(mask & TARN_QLN_MAY_SET))
            status = TN_ERROR_INVALID_SET;
        else if (!info && (mask & TARN_QLN_SET_NEEDS_INFO))
            status = TN_ERROR_INVALID_ASSOCIATED_INFO;
        else if (!TarnIsQLN(object) || !object->setParam)
            status = TN_ERROR_INVALID_IMPL;
        else
            status = object->setParam(object, id, info);
    } else if (code == TN_CODE_QLN_GET) {
        // On get, info receives the answer, so null is refused whatever the mask says about set.
        if (!(mask & TARN_QLN_MAY_GET))
            status = TN_ERROR_INVALID_GET;
        else if (!info)
            status = TN_ERROR_NULL_ARG;
        else if (!TarnIsQLN(object) || !object->getParam)
            status = TN_ERROR_INVALID_IMPL;
        else
            status = object->getParam(object, id, info);
    } else {
        status = TN_ERROR_INVALID_TYPE;
    }
    // The recipient question and an attribute a message does not carry are answers, not failures.
    if (status != TN_SUCCESS && status != TN_ERROR_CHOOSE_RECIPIENT && status != TN_ERROR_ATTRIBUTE_NOT_SET &&
        status != TN_ERROR_GET_INFO_UNAVAILABLE)
        TARN_LOG_APPEND(nullptr, TarnIsObject(object) ? object : nullptr, status);
    // The statuses left out of the log are still returned unchanged, so callers must handle them.
    return status;
}

int TnQLNValidateEmailRecipientList(const TnQLNEmailRecipientList* list)
{
    if (!list) return TN_ERROR_NULL_ARG;
    // This must come before the address test: a list with count 0 is valid even when its addresses
    // pointer is null.
    if (list->count == 0) return TN_SUCCESS;
    if (!list->addresses) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    // Only null entries are caught; the text of an address is not examined. A list of 2 whose
    // second pointer is null fails at i = 1.
    for (uint32_t i = 0; i < list->count; ++i)
        if (!list->addresses[i]) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    return TN_SUCCESS;
}

int TnQLNParamSubjectLine(void* object, void* info, int code)
{
    return TarnQLNParamCommon(object, code, kGetSetInfo, TARN_QLN_SUBJECT, info);
}

int TnQLNParamSenderId(void* object, void* info, int code)
{
    return KindChecked(object, info, code, kSetInfo, TARN_QLN_SENDER_ID, TN_KIND_IDENTITY);
}

int TnQLNParamRecipientList(void* object, void* info, int code)
{
    return KindChecked(object, info, code, kGetSetInfo, TARN_QLN_RECIPIENT_LIST, TN_KIND_IDENTITY_LIST);
}

int TnQLNParamAES128CBC(void* object, void* info, int code)
{
    // With kSet alone, the common rule accepts both null and non-null info and passes either on to
    // setParam.
    return TarnQLNParamCommon(object, code, kSet, TARN_QLN_AES128_CBC, info);
}

int TnQLNParamMessageTime(void* object, void* info, int code)
{
    return TarnQLNParamCommon(object, code, kGet, TARN_QLN_MESSAGE_TIME, info);
}

int TnQLNParamContentType(void* object, void* info, int code)
{
    return TarnQLNParamCommon(object, code, kGetSetInfo, TARN_QLN_CONTENT_TYPE, info);
}

int TnQLNParamCharacterSet(void* object, void* info, int code)
{
    return TarnQLNParamCommon(object, code, kGetSetInfo, TARN_QLN_CHARACTER_SET, info);
}

int TnQLNParamOriginalCharacterSet(void* object, void* info, int code)
{
    return TarnQLNParamCommon(object, code, kGetSetInfo, TARN_QLN_ORIGINAL_CHARACTER_SET, info);
}

int TnQLNParamFileName(void* object, void* info, int code)
{
    return TarnQLNParamCommon(object, code, kGetSetInfo, TARN_QLN_FILE_NAME, info);
}

int TnQLNParamRecipientIndex(void* object, void* info, int code)
{
    // Only the presence of the index is enforced here; its value reaches setParam unexamined.
    return TarnQLNParamCommon(object, code, kSetInfo, TARN_QLN_RECIPIENT_INDEX, info);
}

int TnQLNParamSignerList(void* object, void* info, int code)
{
    // A set is refused with TN_ERROR_INVALID_SET before info is looked at.
    return TarnQLNParamCommon(object, code, kGet, TARN_QLN_SIGNER_LIST, info);
}

int TnQLNParamContentDescriptors(void* object, void* info, int code)
{
    return TarnQLNParamCommon(object, code, kGet, TARN_QLN_CONTENT_DESCRIPTORS, info);
}

int TnQLNParamPrimaryEmailRecipientList(void* object, void* info, int code)
{
    return EmailList(object, info, code, TARN_QLN_PRIMARY_LIST);
}

int TnQLNParamCCEmailRecipientList(void* object, void* info, int code)
{
    return EmailList(object, info, code, TARN_QLN_CC_LIST);
}

int TnQLNParamCurrentEntry(void* object, void* info, int code)
{
    // Both ends of the range are accepted. The test relies on the entry constants being ordered
    // from TN_QLN_ENTRY_BODY to TN_QLN_ENTRY_END, so a new kind must lie between them.
    if (IsSet(code) && info) {
        uint32_t entry = static_cast<TnQLNCurrentEntry*>(info)->entry;
        if (entry < TN_QLN_ENTRY_BODY || entry > TN_QLN_ENTRY_END)
            return Refuse(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    }
    return TarnQLNParamCommon(object, code, kSetInfo, TARN_QLN_CURRENT_ENTRY, info);
}

int TnQLNParamTemplateCharset(void* object, void* info, int code)
{
    return TarnQLNParamCommon(object, code, kSetInfo, TARN_QLN_TEMPLATE_CHARSET, info);
}

int TnQLNParamSupportedVersion(void* object, void* info, int code)
{
    return TarnQLNParamCommon(object, code, kGet, TARN_QLN_SUPPORTED_VERSION, info);
}

int TnQLNParamMessageFormat(void* object, void* info, int code)
{
    // Info must point to a full uint32_t. The formats are compared one by one rather than as a
    // range, so a new format has to be added to this condition.
    if (IsSet(code) && info) {
        uint32_t format = *static_cast<uint32_t*>(info);
        if (format != TN_QLN_FORMAT_RAW_INDEX && format != TN_QLN_FORMAT_PAGE && format != TN_QLN_FORMAT_PAGE_DEFAULT)
            return Refuse(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    }
    return TarnQLNParamCommon(object, code, kSetInfo, TARN_QLN_MESSAGE_FORMAT, info);
}

int TnQLNParamMessageBodySize(void* object, void* info, int code)
{
    return TarnQLNParamCommon(object, code, kGet, TARN_QLN_BODY_SIZE, info);
}

int TnQLNParamAttachmentCount(void* object, void* info, int code)
{
    return TarnQLNParamCommon(object, code, kGet, TARN_QLN_ATTACHMENT_COUNT, info);
}

int TnQLNParamDataFill(void* object, void* info, int code)
{
    return TarnQLNParamCommon(object, code, kSetInfo, TARN_QLN_DATA_FILL, info);
}

int TnQLNParamBrandInfo(void* object, void* info, int code)
{
    return TarnQLNParamCommon(object, code, kGetSetInfo, TARN_QLN_BRAND_INFO, info);
}

int TnQLNParamLocale(void* object, void* info, int code)
{
    return TarnQLNParamCommon(object, code, kGetSetInfo, TARN_QLN_LOCALE, info);
}

int TnQLNParamContentIntact(void* object, void* info, int code)
{
    return TarnQLNParamCommon(object, code, kGet, TARN_QLN_CONTENT_INTACT, info);
}

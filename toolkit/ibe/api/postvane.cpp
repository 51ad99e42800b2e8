// Public functions and parameters of the secure-mail object.
#include <cstring>

#include "crypto/api/error.h"
#include "ibe/postvane/common/pvapi.h"
#include "tn/postvane.h"

// Turns calls on the secure-mail object into calls on shared routines, passing along the family
// description or its kind and the name of the public function. Parameter functions take a get or
// set code, and tests of direction, role, state or format decide whether the request fits the
// object. On a generic reader, reader parameters go to the sub-reader that is left, by asking it
// for the same parameter. Answers come from the enveloped or signed data object, from the object's
// own fields, or from the texts of the versioned formats.
static constexpr const char* kTarnModule = "ibe/api/postvane";

namespace {

const TarnPVFamily& F = kTarnPostvaneFamily;

// Casts without testing kind or null, so a caller must already know that the pointer is an object
// of this kind.
TnPostvaneObject* Obj(void* object)
{
    return static_cast<TnPostvaneObject*>(object);
}

bool IsVersion1Reader(const TnPostvaneObject* object)
{
    // Three format codes count as version 1. The role is tested first, so a writer with one of
    // these formats is turned down.
    return TarnPVIsReader(object) &&
           (object->formatCode == TARN_PV_FORMAT_V1 || object->formatCode == TARN_PV_FORMAT_QPT_MAIL ||
            object->formatCode == TARN_PV_FORMAT_QPT_DOC);
}

// Checks the code; answers the status that a set-only or get-only parameter gives otherwise.
int CheckCode(int code)
{
    // Any third code is a type error, so code after this check may treat "not set" as "get", as
    // the delegation does.
    return code == TN_CODE_POSTVANE_SET || code == TN_CODE_POSTVANE_GET ? TN_SUCCESS : TN_ERROR_INVALID_TYPE;
}

// For failures that came from a lower call: appends to the log and hands the status back
// unchanged. Failures found in this file go through the parameter-fail helpers instead.
int Pass(const void* object, int status)
{
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

// A generic reader hands its reader parameters to the sub-reader that is left; true when it did
// (the answer in *status).
bool Delegated(void* object, TnParamFunction param, void* value, int code, int* status)
{
    TnPostvaneObject* o = Obj(object);
    if (!TarnPVIsReader(o) || o->formatCode != TARN_PV_FORMAT_GENERIC) return false;
    // The look-up can fail, for instance while several sub-readers are left. That failure is an
    // answer too, so the result is still true and the caller must not fall back on the generic
    // object.
    TnPostvaneObject* target = nullptr;
    *status = TarnGenericTarget(o, &target);
    if (*status == TN_SUCCESS)
        *status = code == TN_CODE_POSTVANE_SET ? TnSetPostvaneParam(target, param, value)
                                               : TnGetPostvaneParam(target, param, value);
    return true;
}
// Returns from the enclosing function when a generic reader was handled and falls through
// otherwise. It relies on variables named object, value and code at the place of use, and the
// do-while form lets it stand as the body of an unbraced if.
#define PV_DELEGATE(param)                                                         \
    do {                                                                           \
        int delegated = 0;                                                         \
        if (Delegated(object, (param), value, code, &delegated)) return delegated; \
    } while (0)

}  // namespace

int TnCreatePostvaneObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnPostvaneObject** outObject)
{
    return TarnCreateKindObject(F.kind, libCtx, impl, info, outObject, __func__);
}

int TnDestroyPostvaneObject(TnPostvaneObject** object)
{
    return TarnDestroyKindObject(F.kind, object, __func__);
}

int TnSetPostvaneParam(TnPostvaneObject* object, TnParamFunction param, void* value)
{
    return TarnSetKindParam(F.kind, object, param, value, __func__);
}

int TnGetPostvaneParam(TnPostvaneObject* object, TnParamFunction param, void* out)
{
    return TarnGetKindParam(F.kind, object, param, out, __func__);
}

int TnPostvaneWriteInit(TnPostvaneObject* object, void* policy, void* storage, void* transport, TnRandomObject* random)
{
    return TarnPVApiWriteInit(F, object, policy, storage, transport, random, __func__);
}

int TnPostvaneWriteUpdate(TnPostvaneObject* object, TnRandomObject* random, const unsigned char* input,
                          uint32_t inputLength, unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    // Update and final share one routine; false stands for update, true for final. Reading uses
    // the same flag.
    return TarnPVApiWrite(F, false, object, random, input, inputLength, output, outputSize, outputLength, __func__);
}

int TnPostvaneWriteFinal(TnPostvaneObject* object, TnRandomObject* random, const unsigned char* input,
                         uint32_t inputLength, unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    return TarnPVApiWrite(F, true, object, random, input, inputLength, output, outputSize, outputLength, __func__);
}

int TnPostvaneReadInit(TnPostvaneObject* object)
{
    return TarnPVApiReadInit(F, object, __func__);
}

int TnPostvaneReadUpdate(TnPostvaneObject* object, const unsigned char* input, uint32_t inputLength,
                         uint32_t* bytesRead, unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    return TarnPVApiRead(F, false, object, input, inputLength, bytesRead, output, outputSize, outputLength, __func__);
}

int TnPostvaneReadFinal(TnPostvaneObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* bytesRead,
                        unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    return TarnPVApiRead(F, true, object, input, inputLength, bytesRead, output, outputSize, outputLength, __func__);
}

int TnPostvaneVerify(TnPostvaneObject* object, void* policy, void* storage, void* transport, void* certVerifyCtx,
                     void* verifyArgument, void* verifyFailureList, int* result)
{
    return TarnPVApiVerify(F, object, policy, storage, transport, certVerifyCtx, verifyArgument, verifyFailureList,
                           result, __func__);
}

// ---- parameters ----

int TnPostvaneParamRecipientList(void* object, void* value, int code)
{
    if (CheckCode(code)) return TARN_PV_PARAM_FAIL(F, object, TN_ERROR_INVALID_TYPE);
    // A set is not passed on, because it belongs to a writer and the delegation serves readers.
    if (code == TN_CODE_POSTVANE_GET) PV_DELEGATE(TnPostvaneParamRecipientList);
    TnPostvaneObject* o = Obj(object);
    if (code == TN_CODE_POSTVANE_SET) {
        // Setting is tied to the created state, so the recipients can't be changed once the writer
        // has moved on.
        if (o->state != TARN_PV_W_CREATED) return TARN_PV_PARAM_FAIL(F, object, TN_ERROR_INVALID_POSTVANE_OBJ);
        // The enveloped-data object holds the list, so it has to exist before recipients can be
        // set.
        if (!o->envelopedData) return TARN_PV_PARAM_FAIL(F, object, TN_ERROR_NULL_ARG);
        int status = TnSetPkcs7Param(o->envelopedData, TnPkcs7ParamRecipientList, value);
        auto* ctx = static_cast<TarnPostvaneWriteCtx*>(o->implCtx);
        // Reads the list back, so that the write context takes what the enveloped-data object
        // reports rather than the value the caller passed in.
        if (status == TN_SUCCESS)
            status = TnGetPkcs7Param(o->envelopedData, TnPkcs7ParamRecipientList, &ctx->recipients);
        return Pass(object, status);
    }
    // The code is a get by now; a writer is refused here even if recipients were set on it.
    if (!TarnPVIsReader(o)) return TARN_PV_PARAM_FAIL(F, object, TN_ERROR_INVALID_POSTVANE_OBJ);
    return Pass(object, TnGetPkcs7Param(o->envelopedData, TnPkcs7ParamRecipientList, value));
}

int TnPostvaneParamRecipientIndex(void* object, void* value, int code)
{
    if (CheckCode(code)) return TARN_PV_PARAM_FAIL(F, object, TN_ERROR_INVALID_TYPE);
    if (code == TN_CODE_POSTVANE_GET) return TARN_PV_PARAM_FAIL(F, object, TN_ERROR_INVALID_GET);
    // Delegation comes before the reader test because a generic reader passes that test, and the
    // index would then go to its own enveloped data instead of the sub-reader's.
    PV_DELEGATE(TnPostvaneParamRecipientIndex);
    TnPostvaneObject* o = Obj(object);
    if (!TarnPVIsReader(o)) return TARN_PV_PARAM_FAIL(F, object, TN_ERROR_INVALID_POSTVANE_OBJ);
    return Pass(object, TnSetPkcs7Param(o->envelopedData, TnPkcs7ParamRecipientIndex, value));
}

int TnPostvaneParamContentDescriptors(void* object, void* value, int code)
{
    if (CheckCode(code)) return TARN_PV_PARAM_FAIL(F, object, TN_ERROR_INVALID_TYPE);
    if (code == TN_CODE_POSTVANE_SET) return TARN_PV_PARAM_FAIL(F, object, TN_ERROR_INVALID_SET);
    PV_DELEGATE(TnPostvaneParamContentDescriptors);
    TnPostvaneObject* o = Obj(object);
    // A versioned reader is refused here; its content type is fetched as a text instead. A generic
    // reader does not get this far, since its sub-reader has answered.
    if (!IsVersion1Reader(o)) return TARN_PV_PARAM_FAIL(F, object, TN_ERROR_INVALID_POSTVANE_OBJ);
    return Pass(object, TarnPVGetDescriptors(o, static_cast<TnContentDescriptors**>(value)));
}

namespace {

// Signer list and message time: only once the read finished.
int FinishedSignedParam(void* object, void* value, int code, TnParamFunction param, TnParamFunction p7Param,
                        const char* function)
{
    // The public function's name is handed in because __func__ would name this helper in the log.
    if (CheckCode(code)) return TarnPVParamFail(F, object, TN_ERROR_INVALID_TYPE, function, __LINE__);
    if (code == TN_CODE_POSTVANE_SET) return TarnPVParamFail(F, object, TN_ERROR_INVALID_SET, function, __LINE__);
    TnPostvaneObject* o = Obj(object);
    // Tests the object the caller holds before delegating, so a generic reader must itself be
    // finished, even if its sub-reader could answer already.
    if (o->state != TARN_PV_R_FINISHED)
        return TarnPVParamFail(F, object, TN_ERROR_GET_INFO_UNAVAILABLE, function, __LINE__);
    PV_DELEGATE(param);
    // A finished message without signed data has nothing to report, so the answer is "unavailable"
    // rather than "wrong object".
    if (!o->signedData) return TarnPVParamFail(F, object, TN_ERROR_GET_INFO_UNAVAILABLE, function, __LINE__);
    return Pass(object, TnGetPkcs7Param(o->signedData, p7Param, value));
}

}  // namespace

int TnPostvaneParamSignerList(void* object, void* value, int code)
{
    return FinishedSignedParam(object, value, code, TnPostvaneParamSignerList, TnPkcs7ParamSignerList, __func__);
}

int TnPostvaneParamMessageTime(void* object, void* value, int code)
{
    return FinishedSignedParam(object, value, code, TnPostvaneParamMessageTime, TnPkcs7ParamSigningTime, __func__);
}

int TnPostvaneParamContentIntact(void* object, void* value, int code)
{
    return FinishedSignedParam(object, value, code, TnPostvaneParamContentIntact, TnPkcs7ParamContentIntact, __func__);
}

int TnPostvaneParamVersion(void* object, void* value, int code)
{
    if (CheckCode(code)) return TARN_PV_PARAM_FAIL(F, object, TN_ERROR_INVALID_TYPE);
    if (code == TN_CODE_POSTVANE_SET) return TARN_PV_PARAM_FAIL(F, object, TN_ERROR_INVALID_SET);
    // Written out instead of using the macro, because one delegated status has to be translated
    // before it is returned.
    int delegated = 0;
    if (Delegated(object, TnPostvaneParamVersion, value, code, &delegated)) {
        // Several sub-readers still living: no version yet.
        if (delegated == TN_ERROR_INVALID_CALL_ORDER)
            return TARN_PV_PARAM_FAIL(F, object, TN_ERROR_UNDETERMINED_VERSION);
        return delegated;
    }
    TnPostvaneObject* o = Obj(object);
    // Zero marks a version that is not known yet. The role is not tested, so a writer with a
    // version answers as well.
    if (o->version == 0) return TARN_PV_PARAM_FAIL(F, object, TN_ERROR_UNDETERMINED_VERSION);
    *static_cast<uint32_t*>(value) = o->version;
    return TN_SUCCESS;
}

int TnPostvaneParamContentType(void* object, void* value, int code)
{
    if (CheckCode(code)) return TARN_PV_PARAM_FAIL(F, object, TN_ERROR_INVALID_TYPE);
    TnPostvaneObject* o = Obj(object);
    if (code == TN_CODE_POSTVANE_SET) {
        // Role and state are not tested here; the status of the keep-text call decides.
        int status = TarnPV2WriterKeepText(o, TARN_PV2_CONTENT_TYPE, static_cast<const char*>(value));
        return status == TN_SUCCESS ? status : TARN_PV_PARAM_FAIL(F, object, status);
    }
    PV_DELEGATE(TnPostvaneParamContentType);
    if (!TarnPVIsReader(o)) return TARN_PV_PARAM_FAIL(F, object, TN_ERROR_INVALID_POSTVANE_OBJ);
    // The versioned format has the content type as a text of its own; for other formats it is
    // searched among the descriptor lines below.
    if (o->formatCode == TARN_PV_FORMAT_VERSIONED) {
        const char* text = TarnPV2ReaderText(o, TARN_PV2_CONTENT_TYPE);
        if (!text) return TARN_PV_PARAM_FAIL(F, object, TN_ERROR_GET_INFO_UNAVAILABLE);
        *static_cast<const char**>(value) = text;
        return TN_SUCCESS;
    }
    TnContentDescriptors* d = nullptr;
    // A failed descriptor look-up is not reported by itself; it ends in the same "unavailable"
    // error as a list without a matching line.
    if (TarnPVGetDescriptors(o, &d) == TN_SUCCESS) {
        static const char kPrefix[] = "content-type: ";
        for (uint32_t i = 0; i < d->count; ++i) {
            // The prefix has 14 characters, so a length above 13 keeps the comparison inside the
            // line. Case matters and the first hit wins: "content-type: text/plain" yields a
            // pointer to "text/plain" within that line, not a copy, so it is good only as long as
            // the line is.
            if (std::strlen(d->lines[i]) > 13 && std::memcmp(d->lines[i], kPrefix, 14) == 0) {
                *static_cast<const char**>(value) = d->lines[i] + 14;
                return TN_SUCCESS;
            }
        }
    }
    return TARN_PV_PARAM_FAIL(F, object, TN_ERROR_GET_INFO_UNAVAILABLE);
}

namespace {

// The versioned formats' texts: kept by the writer, read from the inner header by the reader.
int VersionedText(void* object, void* value, int code, TnParamFunction param, int which, bool readable,
                  const char* function)
{
    if (CheckCode(code)) return TarnPVParamFail(F, object, TN_ERROR_INVALID_TYPE, function, __LINE__);
    TnPostvaneObject* o = Obj(object);
    if (code == TN_CODE_POSTVANE_SET) {
        int status = TarnPV2WriterKeepText(o, which, static_cast<const char*>(value));
        return status == TN_SUCCESS ? status : TarnPVParamFail(F, object, status, function, __LINE__);
    }
    // Tested after the set branch, so a text that is not readable can still be set, while a get of
    // it fails for readers and writers alike.
    if (!readable) return TarnPVParamFail(F, object, TN_ERROR_INVALID_GET, function, __LINE__);
    PV_DELEGATE(param);
    // A reader of another format has no such texts and is refused as the wrong object.
    if (!TarnPVIsReader(o) || o->formatCode != TARN_PV_FORMAT_VERSIONED)
        return TarnPVParamFail(F, object, TN_ERROR_INVALID_POSTVANE_OBJ, function, __LINE__);
    *static_cast<const char**>(value) = TarnPV2ReaderText(o, which);
    return TN_SUCCESS;
}

}  // namespace

int TnPostvaneParamCharacterSet(void* object, void* value, int code)
{
    return VersionedText(object, value, code, TnPostvaneParamCharacterSet, TARN_PV2_CHARACTER_SET, true, __func__);
}

int TnPostvaneParamOriginalCharacterSet(void* object, void* value, int code)
{
    return VersionedText(object, value, code, TnPostvaneParamOriginalCharacterSet, TARN_PV2_ORIGINAL_CHARACTER_SET,
                         true, __func__);
}

int TnPostvaneParamTemplateCharset(void* object, void* value, int code)
{
    // Passes false for readable, which makes this parameter set-only.
    return VersionedText(object, value, code, TnPostvaneParamTemplateCharset, TARN_PV2_CHARSET, false, __func__);
}

int TnPostvaneParamMessageFormat(void* object, void* value, int code)
{
    if (CheckCode(code)) return TARN_PV_PARAM_FAIL(F, object, TN_ERROR_INVALID_TYPE);
    if (code == TN_CODE_POSTVANE_GET) return TARN_PV_PARAM_FAIL(F, object, TN_ERROR_INVALID_GET);
    TnPostvaneObject* o = Obj(object);
    // The format has to be chosen while the writer is still in the created state; after that it is
    // fixed.
    if (o->formatCode != TARN_PV_FORMAT_VERSIONED || o->state != TARN_PV_W_CREATED)
        return TARN_PV_PARAM_FAIL(F, object, TN_ERROR_INVALID_POSTVANE_OBJ);
    // A null value is allowed and selects format 0; otherwise the number is read through the
    // pointer.
    int status = TarnPV2WriterSetFormat(o, value ? *static_cast<uint32_t*>(value) : 0);
    return status == TN_SUCCESS ? status : TARN_PV_PARAM_FAIL(F, object, status);
}

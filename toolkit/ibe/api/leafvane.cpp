// Public functions and parameters of the protected-file object.
#include <cstring>

#include "crypto/api/error.h"
#include "ibe/pkcs7/sign/p7sign.h"
#include "ibe/postvane/common/filename.h"
#include "ibe/postvane/common/pvapi.h"
#include "tn/identity.h"
#include "tn/memory.h"
#include "tn/postvane.h"

// The public calls forward to shared kind and postvane helpers, passing the one family descriptor
// F, and the parameter functions hold the rules. A parameter function checks the code first, then
// the role and state of the object, and then works on the inner signed-data or enveloped-data
// PKCS#7 object or on the read or write context. Writers take their settings before data has been
// written, and results about signers can be read only once the reader has finished. A reader may
// stand in front of another reader; several parameters are then answered by that target, reached
// again through the public set and get calls.
static constexpr const char* kTarnModule = "ibe/api/leafvane";

namespace {

const TarnPVFamily& F = kTarnLeafvaneFamily;

// The cast checks nothing. Code that uses the result has to test the role or state before it
// touches anything that belongs to only one of them.
TnPostvaneObject* Obj(void* object)
{
    return static_cast<TnPostvaneObject*>(object);
}

// Null unless the object is a writer. Both context types sit in the same implCtx slot, so the role
// is the one thing that tells which cast is right; ReadCtx is the mirror image.
TarnPostvaneWriteCtx* WriteCtx(TnPostvaneObject* o)
{
    return TarnPVIsWriter(o) ? static_cast<TarnPostvaneWriteCtx*>(o->implCtx) : nullptr;
}

TarnPostvaneReadCtx* ReadCtx(TnPostvaneObject* o)
{
    return TarnPVIsReader(o) ? static_cast<TarnPostvaneReadCtx*>(o->implCtx) : nullptr;
}

// Callers use the result as a condition, which relies on success being zero.
int CheckCode(int code)
{
    return code == TN_CODE_LEAFVANE_SET || code == TN_CODE_LEAFVANE_GET ? TN_SUCCESS : TN_ERROR_INVALID_TYPE;
}

// Returns an inner call's status unchanged and adds this object to the log trail when it is a
// failure, so a parameter can end with one return statement.
int Pass(const void* object, int status)
{
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

// For use in the parameter functions themselves. The helpers shared by several parameters call
// TarnPVParamFail directly with the name handed to them, so the failure is reported under the
// public function's name.
#define LV_FAIL(object, status) TARN_PV_PARAM_FAIL(F, (object), (status))

// A generic or PDF-form reader hands its reader parameters to the reader that does the work;
// true when it did (the answer in *status).
bool Delegated(void* object, TnParamFunction param, void* value, int code, int* status)
{
    TnPostvaneObject* target = nullptr;
    *status = TarnLeafvaneTarget(Obj(object), &target);
    // Success without a target means the object answers for itself and the caller carries on. A
    // failed lookup counts as handled, so its status becomes the caller's result.
    if (*status == TN_SUCCESS && !target) return false;
    if (*status == TN_SUCCESS) {
        // Any code but set is taken for a get here, so the code must have been checked before.
        auto* file = static_cast<TnLeafvaneObject*>(target);
        *status = code == TN_CODE_LEAFVANE_SET ? TnSetLeafvaneParam(file, param, value)
                                               : TnGetLeafvaneParam(file, param, value);
    }
    return true;
}
// Uses object, value and code of the enclosing function by name and may return from it. It belongs
// after the code check, because Delegated does not tell a wrong code from a get.
#define LV_DELEGATE(param)                                                         \
    do {                                                                           \
        int delegated = 0;                                                         \
        if (Delegated(object, (param), value, code, &delegated)) return delegated; \
    } while (0)

// Set-only parameters of the writer in its created state.
int WriterSetOnly(void* object, int code, TnPostvaneObject** out, const char* function)
{
    if (CheckCode(code)) return TarnPVParamFail(F, object, TN_ERROR_INVALID_TYPE, function, __LINE__);
    if (code == TN_CODE_LEAFVANE_GET) return TarnPVParamFail(F, object, TN_ERROR_INVALID_GET, function, __LINE__);
    *out = Obj(object);
    // The out pointer is already filled in when this test fails, so a caller must go by the status
    // and not by the pointer.
    if ((*out)->state != TARN_PV_W_CREATED)
        return TarnPVParamFail(F, object, TN_ERROR_INVALID_LEAFVANE_OBJ, function, __LINE__);
    return TN_SUCCESS;
}

// Shared body of the get-only parameters that report on signers. Two functions are passed: param
// is the public parameter, needed to repeat the request on a delegate, and p7Param is its
// counterpart on the signed data.
int FinishedSignedParam(void* object, void* value, int code, TnParamFunction param, TnParamFunction p7Param,
                        const char* function)
{
    if (CheckCode(code)) return TarnPVParamFail(F, object, TN_ERROR_INVALID_TYPE, function, __LINE__);
    if (code == TN_CODE_LEAFVANE_SET) return TarnPVParamFail(F, object, TN_ERROR_INVALID_SET, function, __LINE__);
    // Delegation comes before the state test because for a front reader it is the target's state
    // that counts.
    LV_DELEGATE(param);
    TnPostvaneObject* o = Obj(object);
    if (TarnPVIsWriter(o)) return TarnPVParamFail(F, object, TN_ERROR_INVALID_LEAFVANE_OBJ, function, __LINE__);
    // An unfinished reader and one without signed data give the same answer: the information is
    // not available.
    if (o->state != TARN_LV_R_FINISHED || !o->signedData)
        return TarnPVParamFail(F, object, TN_ERROR_GET_INFO_UNAVAILABLE, function, __LINE__);
    return Pass(object, TnGetPkcs7Param(o->signedData, p7Param, value));
}

}  // namespace

int TnCreateLeafvaneObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnLeafvaneObject** outObject)
{
    return TarnCreateKindObject(F.kind, libCtx, impl, info, outObject, __func__);
}

int TnDestroyLeafvaneObject(TnLeafvaneObject** object)
{
    return TarnDestroyKindObject(F.kind, object, __func__);
}

int TnSetLeafvaneParam(TnLeafvaneObject* object, TnParamFunction param, void* value)
{
    return TarnSetKindParam(F.kind, object, param, value, __func__);
}

int TnGetLeafvaneParam(TnLeafvaneObject* object, TnParamFunction param, void* out)
{
    return TarnGetKindParam(F.kind, object, param, out, __func__);
}

int TnLeafvaneWriteInit(TnLeafvaneObject* object, void* policy, void* storage, void* transport, TnRandomObject* random)
{
    return TarnPVApiWriteInit(F, object, policy, storage, transport, random, __func__);
}

int TnLeafvaneWriteUpdate(TnLeafvaneObject* object, TnRandomObject* random, const unsigned char* input,
                          uint32_t inputLength, unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    // Update and Final share one implementation; the flag is false here and true for Final. The
    // read pair below works the same way.
    return TarnPVApiWrite(F, false, object, random, input, inputLength, output, outputSize, outputLength, __func__);
}

int TnLeafvaneWriteFinal(TnLeafvaneObject* object, TnRandomObject* random, const unsigned char* input,
                         uint32_t inputLength, unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    return TarnPVApiWrite(F, true, object, random, input, inputLength, output, outputSize, outputLength, __func__);
}

int TnLeafvaneReadInit(TnLeafvaneObject* object)
{
    return TarnPVApiReadInit(F, object, __func__);
}

int TnLeafvaneReadUpdate(TnLeafvaneObject* object, const unsigned char* input, uint32_t inputLength,
                         uint32_t* bytesRead, unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    return TarnPVApiRead(F, false, object, input, inputLength, bytesRead, output, outputSize, outputLength, __func__);
}

int TnLeafvaneReadFinal(TnLeafvaneObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* bytesRead,
                        unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    return TarnPVApiRead(F, true, object, input, inputLength, bytesRead, output, outputSize, outputLength, __func__);
}

int TnLeafvaneVerify(TnLeafvaneObject* object, void* policy, void* storage, void* transport, void* certVerifyCtx,
                     void* verifyArgument, void* verifyFailureList, int* result)
{
    return TarnPVApiVerify(F, object, policy, storage, transport, certVerifyCtx, verifyArgument, verifyFailureList,
                           result, __func__);
}

// ---- parameters ----

int TnLeafvaneParamRecipientList(void* object, void* value, int code)
{
    if (CheckCode(code)) return LV_FAIL(object, TN_ERROR_INVALID_TYPE);
    LV_DELEGATE(TnLeafvaneParamRecipientList);
    TnPostvaneObject* o = Obj(object);
    // Setting is for a writer in its created state, getting is for readers; a writer cannot be
    // asked for the list here.
    if (code == TN_CODE_LEAFVANE_SET) {
        if (o->state != TARN_PV_W_CREATED) return LV_FAIL(object, TN_ERROR_INVALID_LEAFVANE_OBJ);
        // The list is read back right after it was set, so the write context holds what the
        // enveloped data reports and not the caller's own pointer.
        int status = TnSetPkcs7Param(o->envelopedData, TnPkcs7ParamRecipientList, value);
        if (status == TN_SUCCESS)
            status = TnGetPkcs7Param(o->envelopedData, TnPkcs7ParamRecipientList, &WriteCtx(o)->recipients);
        return Pass(object, status);
    }
    if (!TarnPVIsReader(o)) return LV_FAIL(object, TN_ERROR_INVALID_LEAFVANE_OBJ);
    return Pass(object, TnGetPkcs7Param(o->envelopedData, TnPkcs7ParamRecipientList, value));
}

int TnLeafvaneParamRecipientIndex(void* object, void* value, int code)
{
    if (CheckCode(code)) return LV_FAIL(object, TN_ERROR_INVALID_TYPE);
    // Delegation comes before gets are refused, so for a front reader even that refusal is the
    // target's answer.
    LV_DELEGATE(TnLeafvaneParamRecipientIndex);
    if (code == TN_CODE_LEAFVANE_GET) return LV_FAIL(object, TN_ERROR_INVALID_GET);
    TnPostvaneObject* o = Obj(object);
    if (!TarnPVIsReader(o)) return LV_FAIL(object, TN_ERROR_INVALID_LEAFVANE_OBJ);
    return Pass(object, TnSetPkcs7Param(o->envelopedData, TnPkcs7ParamRecipientIndex, value));
}

int TnLeafvaneParamSenderId(void* object, void* value, int code)
{
    TnPostvaneObject* o = nullptr;
    int status = WriterSetOnly(object, code, &o, __func__);
    if (status != TN_SUCCESS) return status;
    TarnPostvaneWriteCtx* ctx = WriteCtx(o);
    // A writer takes one signer; a second call is refused.
    if (ctx->signerSet) return LV_FAIL(object, TN_ERROR_INVALID_LEAFVANE_OBJ);
    status = TnSetPkcs7Param(o->signedData, TnPkcs7ParamSignerId, value);
    if (status != TN_SUCCESS) return Pass(object, status);
    // Marked as soon as the signed data has accepted the signer. If taking the reference fails
    // below, a further attempt is still refused, which keeps a second signer out of the signed
    // data.
    ctx->signerSet = true;
    // The signed-data writer owns the identity it hands out; the write context takes a reference
    // of its own, which it releases when it goes.
    TnIdentityObject* signer = nullptr;
    status = TarnGetSignerIdObjRef(o->signedData, 0, &signer);
    // A successful lookup that yields no identity is turned into an error, so the reference is
    // never taken on null.
    if (status == TN_SUCCESS && !signer) status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    if (status == TN_SUCCESS) status = TnAcquireObjectReference(signer);
    // Stored only once the reference is held; otherwise the context would later release a
    // reference it does not have.
    if (status == TN_SUCCESS) ctx->signer = signer;
    return Pass(object, status);
}

int TnLeafvaneParamAES128CBC(void* object, void* value, int code)
{
    TnPostvaneObject* o = nullptr;
    int status = WriterSetOnly(object, code, &o, __func__);
    if (status != TN_SUCCESS) return status;
    // The enveloped data judges the value; it is passed on as given.
    return Pass(object, TnSetPkcs7Param(o->envelopedData, TnPkcs7ParamEnvAES128CBC, value));
}

int TnLeafvaneParamDataLen(void* object, void* value, int code)
{
    if (CheckCode(code)) return LV_FAIL(object, TN_ERROR_INVALID_TYPE);
    if (code == TN_CODE_LEAFVANE_GET) return LV_FAIL(object, TN_ERROR_INVALID_GET);
    TnPostvaneObject* o = Obj(object);
    TarnPostvaneWriteCtx* ctx = WriteCtx(o);
    // The length can be given once. A reader has no write context and fails the same test.
    if (!ctx || ctx->dataLenSet) return LV_FAIL(object, TN_ERROR_INVALID_LEAFVANE_OBJ);
    if (!value) return LV_FAIL(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    // WriterSetOnly does not fit here, because the length may still be set after WriteInit, up to
    // the first data.
    if (o->state != TARN_PV_W_CREATED && o->state != TARN_PV_W_INITIALISED)
        return LV_FAIL(object, TN_ERROR_INVALID_CALL_ORDER);
    // The value points to a 32-bit count. With 1000, both lengths become 1000.
    o->dataLength = *static_cast<const uint32_t*>(value);
    o->plainLength = o->dataLength;
    ctx->dataLenSet = true;
    return TN_SUCCESS;
}

// A set stores a private copy in the write context. A get has three sources: that copy for a
// writer, the format's own lookup for a version 2 reader, and for other readers the content
// descriptors, searched once and then remembered.
int TnLeafvaneParamFileName(void* object, void* value, int code)
{
    if (CheckCode(code)) return LV_FAIL(object, TN_ERROR_INVALID_TYPE);
    LV_DELEGATE(TnLeafvaneParamFileName);
    TnPostvaneObject* o = Obj(object);
    if (code == TN_CODE_LEAFVANE_SET) {
        TarnPostvaneWriteCtx* ctx = WriteCtx(o);
        if (!ctx || o->state != TARN_PV_W_CREATED) return LV_FAIL(object, TN_ERROR_INVALID_LEAFVANE_OBJ);
        if (!value) return LV_FAIL(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
        if (ctx->fileName) return LV_FAIL(object, TN_ERROR_INVALID_SET);
        const char* name = static_cast<const char*>(value);
        size_t length = std::strlen(name);
        // The limit keeps the length and its terminator within 32 bits: 0xFFFF0000 still passes,
        // and one more than that still fits the field below.
        if (length > 0xFFFF0000u) return LV_FAIL(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
        int status = TnMalloc(o->header.libCtx, length + 1, 0, &ctx->fileName);
        if (status != TN_SUCCESS) return LV_FAIL(object, status);
        // The extra byte copies the terminator along with the name.
        std::memcpy(ctx->fileName, name, length + 1);
        ctx->fileNameLength = static_cast<uint32_t>(length);
        return TN_SUCCESS;
    }
    // The caller receives a pointer to the context's own copy and does not own it.
    if (TarnPostvaneWriteCtx* ctx = WriteCtx(o)) {
        if (!ctx->fileName) return LV_FAIL(object, TN_ERROR_GET_INFO_UNAVAILABLE);
        *static_cast<const char**>(value) = ctx->fileName;
        return TN_SUCCESS;
    }
    if (TarnPVIsReader(o) && o->formatCode == TARN_LV_FORMAT_V2) {
        const char* name = nullptr;
        if (TarnLeafvane2FileName(o, &name) != TN_SUCCESS) return LV_FAIL(object, TN_ERROR_GET_INFO_UNAVAILABLE);
        *static_cast<const char**>(value) = name;
        return TN_SUCCESS;
    }
    TarnPostvaneReadCtx* ctx = ReadCtx(o);
    if (!ctx) return LV_FAIL(object, TN_ERROR_INVALID_LEAFVANE_OBJ);
    // Only the first get searches; later ones return the name kept in the read context.
    if (!ctx->fileName) {
        TnContentDescriptors* d = nullptr;
        if (TarnPVGetDescriptors(o, &d) != TN_SUCCESS) return LV_FAIL(object, TN_ERROR_GET_INFO_UNAVAILABLE);
        static const char kKey[] = "file-name=";
        // The first descriptor that contains the key wins, and the loop ends as soon as a name is
        // stored.
        for (uint32_t i = 0; i < d->count && !ctx->fileName; ++i) {
            // The key may stand anywhere in the line, not just at its start.
            const char* at = std::strstr(d->lines[i], kKey);
            if (!at) continue;
            // Skips the ten characters of the key; sizeof also counts the terminator, hence the
            // minus one. From "x; file-name=a.txt" this leaves "a.txt".
            at += sizeof kKey - 1;
            const size_t length = TarnDescriptorFileNameLength(at);
            int status = TnMalloc(o->header.libCtx, length + 1, 0, &ctx->fileName);
            if (status != TN_SUCCESS) return LV_FAIL(object, status);
            std::memcpy(ctx->fileName, at, length);
            // The name may be followed by more text in the descriptor, so the copy needs a
            // terminator of its own.
            ctx->fileName[length] = '\0';
        }
        if (!ctx->fileName) return LV_FAIL(object, TN_ERROR_GET_INFO_UNAVAILABLE);
    }
    *static_cast<const char**>(value) = ctx->fileName;
    return TN_SUCCESS;
}

int TnLeafvaneParamContentDescriptors(void* object, void* value, int code)
{
    if (CheckCode(code)) return LV_FAIL(object, TN_ERROR_INVALID_TYPE);
    LV_DELEGATE(TnLeafvaneParamContentDescriptors);
    if (code == TN_CODE_LEAFVANE_SET) return LV_FAIL(object, TN_ERROR_INVALID_SET);
    TnPostvaneObject* o = Obj(object);
    if (TarnPVIsWriter(o)) return LV_FAIL(object, TN_ERROR_INVALID_LEAFVANE_OBJ);
    // Only version 1 readers have descriptors to give. Other readers are told that the information
    // is unavailable, whereas a writer is the wrong object altogether.
    if (!TarnPVIsReader(o) || o->formatCode != TARN_LV_FORMAT_V1) return LV_FAIL(object, TN_ERROR_GET_INFO_UNAVAILABLE);
    return Pass(object, TarnPVGetDescriptors(o, static_cast<TnContentDescriptors**>(value)));
}

// Passes itself as the parameter, so a delegated get arrives at this same function with the target
// as its object. The next two do likewise.
int TnLeafvaneParamSignerList(void* object, void* value, int code)
{
    return FinishedSignedParam(object, value, code, TnLeafvaneParamSignerList, TnPkcs7ParamSignerList, __func__);
}

// The message time is the signing time that the signed data reports.
int TnLeafvaneParamMessageTime(void* object, void* value, int code)
{
    return FinishedSignedParam(object, value, code, TnLeafvaneParamMessageTime, TnPkcs7ParamSigningTime, __func__);
}

int TnLeafvaneParamContentIntact(void* object, void* value, int code)
{
    return FinishedSignedParam(object, value, code, TnLeafvaneParamContentIntact, TnPkcs7ParamContentIntact, __func__);
}

// The public functions of the secure-archive object: argument and kind checks, support objects
// from the library context, then the Impl's operation.
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/postvane/common/sacommon.h"
#include "tn/certvfy.h"

// Turns the public write, read and verify calls into calls of function pointers held in the
// archive object. Such a call refuses null arguments first, then an object of the wrong kind or
// without the needed pointer, then unusable support objects, and only then runs the operation.
// Errors found on the way leave through Fail, results of the operation through Pass. Creation,
// destruction and parameters go to shared helpers driven by kSecureArchiveKind. Whether an init
// call came before an update is not tracked here.
static constexpr const char* kTarnModule = "ibe/api/securearchive";

namespace {

// The Impl's destroyCtx must run before the base destroy, while the object and its local data are
// still there. An object without destroyCtx, or a null handle, goes straight on to the base
// destroy.
int DestroySecureArchive(void* handleAddress)
{
    auto* object = handleAddress ? *static_cast<TnSecureArchiveObject**>(handleAddress) : nullptr;
    if (object && object->destroyCtx) object->destroyCtx(object);
    if (object) object->local = nullptr;
    return TarnDestroyObjectBase(handleAddress);
}

const TarnKindInfo kSecureArchiveKind{TN_KIND_SECURE_ARCHIVE,
                                      sizeof(TnSecureArchiveObject),
                                      DestroySecureArchive,
                                      TN_CODE_SECURE_ARCHIVE_SET,
                                      TN_CODE_SECURE_ARCHIVE_GET,
                                      TN_ERROR_INVALID_SECURE_ARCHIVE_OBJ,
                                      kTarnModule,
                                      false,
                                      false};

// For errors found in this layer, hence the origin flag. The pointer may be null or no object at
// all, so it reaches the log only when TarnIsObject accepts it.
int Fail(const void* object, int status, const char* function)
{
    TARN_LOG_NAMED(nullptr, TarnIsObject(object) ? object : nullptr, status, TN_LOG_ORIGIN, function);
    return status;
}

// Statuses that ask the caller to act and call again, or mark the end of an output.
bool IsAnswer(int status)
{
    return status == TN_SUCCESS || status == TN_ERROR_END_OF_STREAM || status == TN_ERROR_CHOOSE_RECIPIENT ||
           status == TN_ERROR_BUFFER_TOO_SMALL;
}

// Expects an object that has already passed the kind check. The log entry carries no origin flag
// because the status came from the operation, and an answer such as TN_ERROR_BUFFER_TOO_SMALL is
// returned without a log entry.
int Pass(const void* object, int status, const char* function)
{
    if (!IsAnswer(status)) TARN_LOG_NAMED(nullptr, object, status, 0, function);
    return status;
}

}  // namespace

int TnCreateSecureArchiveObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnSecureArchiveObject** outObject)
{
    if (!outObject) return Fail(nullptr, TN_ERROR_NULL_ARG, __func__);
    if (!TarnIsLibCtx(libCtx)) return Fail(nullptr, TN_ERROR_INVALID_LIB_CTX, __func__);
    return TarnCreateKindObject(kSecureArchiveKind, libCtx, impl, info, outObject, __func__);
}

int TnDestroySecureArchiveObject(TnSecureArchiveObject** object)
{
    return TarnDestroyKindObject(kSecureArchiveKind, object, __func__);
}

int TnSetSecureArchiveParam(TnSecureArchiveObject* object, TnParamFunction param, void* info)
{
    return TarnSetKindParam(kSecureArchiveKind, object, param, info, __func__);
}

int TnGetSecureArchiveParam(TnSecureArchiveObject* object, TnParamFunction param, void* out)
{
    return TarnGetKindParam(kSecureArchiveKind, object, param, out, __func__);
}

int TnSecureArchiveWriteInit(TnSecureArchiveObject* object, void* policy, void* storage, void* transport,
                             TnRandomObject* random)
{
    if (!object) return Fail(nullptr, TN_ERROR_NULL_ARG, __func__);
    if (!TarnIsSecureArchive(object) || !object->writeInit)
        return Fail(object, TN_ERROR_INVALID_SECURE_ARCHIVE_OBJ, __func__);
    TarnSaSupport support{policy, storage, transport, random};
    // The check takes the address of a void pointer, which a TnRandomObject pointer does not
    // convert to, so random travels through this local and is copied back afterwards.
    void* rnd = random;
    int status = TarnCheckSupportObjects(object->header.libCtx, &support.policy, &support.storage, &support.transport,
                                         nullptr, nullptr, &rnd, nullptr, nullptr, nullptr, nullptr);
    support.random = static_cast<TnRandomObject*>(rnd);
    if (status == TN_SUCCESS) {
        // Kinds are tested after the call above so that pointers it changed are tested too. A
        // support object that is still null passes and reaches writeInit as null.
        if (support.policy && !TarnIsKind(support.policy, TN_KIND_POLICY_CTX))
            status = TN_ERROR_INVALID_POLICY_CTX;
        else if (support.storage && !TarnIsKind(support.storage, TN_KIND_STORAGE_CTX))
            status = TN_ERROR_INVALID_STORAGE_CTX;
        else if (support.transport && !TarnIsKind(support.transport, TN_KIND_TRANSPORT_CTX))
            status = TN_ERROR_INVALID_TRANSPORT_CTX;
        else if (support.random && !TarnIsKind(support.random, TN_KIND_RANDOM))
            status = TN_ERROR_INVALID_RANDOM_OBJ;
    }
    if (status != TN_SUCCESS) return Fail(object, status, __func__);
    // support lives on this stack frame, so writeInit may use the structure only during the call.
    return Pass(object, object->writeInit(object, &support), __func__);
}

int TnSecureArchiveWriteUpdate(TnSecureArchiveObject* object, const unsigned char* input, uint32_t inputLength,
                               unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    // Null input is accepted only with length 0. outputLength has to be tested here because it is
    // written before the kind check.
    if (!object || !outputLength || (!input && inputLength)) return Fail(object, TN_ERROR_NULL_ARG, __func__);
    *outputLength = 0;
    if (!TarnIsSecureArchive(object) || !object->writeUpdate)
        return Fail(object, TN_ERROR_INVALID_SECURE_ARCHIVE_OBJ, __func__);
    // Keeps a null buffer from being announced with room in it: null output with outputSize 4096
    // reaches the operation as size 0.
    if (!output) outputSize = 0;
    return Pass(object, object->writeUpdate(object, input, inputLength, output, outputSize, outputLength), __func__);
}

int TnSecureArchiveReadInit(TnSecureArchiveObject* object)
{
    if (!object) return Fail(nullptr, TN_ERROR_NULL_ARG, __func__);
    if (!TarnIsSecureArchive(object) || !object->readInit)
        return Fail(object, TN_ERROR_INVALID_SECURE_ARCHIVE_OBJ, __func__);
    return Pass(object, object->readInit(object), __func__);
}

int TnSecureArchiveReadUpdate(TnSecureArchiveObject* object, const unsigned char* input, uint32_t inputLength,
                              uint32_t* consumed, unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    if (!object || (!input && inputLength)) return Fail(object, TN_ERROR_NULL_ARG, __func__);
    // Unlike in the write update, both counters are optional. They are handed on even when null,
    // so a readUpdate function has to allow for that.
    if (consumed) *consumed = 0;
    if (outputLength) *outputLength = 0;
    if (!TarnIsSecureArchive(object) || !object->readUpdate)
        return Fail(object, TN_ERROR_INVALID_SECURE_ARCHIVE_OBJ, __func__);
    if (!input) inputLength = 0;
    if (!output) outputSize = 0;
    return Pass(object, object->readUpdate(object, input, inputLength, consumed, output, outputSize, outputLength),
                __func__);
}

int TnSecureArchiveVerify(TnSecureArchiveObject* object, void* policy, void* storage, void* transport,
                          void* certVerifyCtx, void* verifyArg, void* verifyFailList, int* verified)
{
    // The result is set to 0 before the remaining checks, so a call refused by them leaves "not
    // verified" behind.
    if (!object || !verified) return Fail(object, TN_ERROR_NULL_ARG, __func__);
    *verified = 0;
    if (!TarnIsSecureArchive(object) || !object->verify)
        return Fail(object, TN_ERROR_INVALID_SECURE_ARCHIVE_OBJ, __func__);
    TarnSaVerifyArgs args{policy, storage, transport, certVerifyCtx, verifyArg, verifyFailList};
    int status =
        TarnCheckSupportObjects(object->header.libCtx, &args.policy, &args.storage, &args.transport,
                                &args.certVerifyCtx, &args.verifyFailList, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (status != TN_SUCCESS) return Fail(object, status, __func__);
    // Drops the reasons of an earlier verification so that they do not mix with new ones. A call
    // refused before this point leaves the list as it was.
    if (args.verifyFailList) TnClearVerifyFailureList(static_cast<TnVerifyFailureList*>(args.verifyFailList));
    return Pass(object, object->verify(object, &args, verified), __func__);
}

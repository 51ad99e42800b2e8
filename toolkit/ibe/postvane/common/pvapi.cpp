// API bodies shared by the secure-mail and protected-file kinds, and the object's byte buffers.
#include "ibe/postvane/common/pvapi.h"

#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "tn/memory.h"

static constexpr const char* kTarnModule = "ibe/postvane/common/pvapi";

// The two kinds share every body below; a family supplies what differs, namely the kind number,
// object size, set and get codes, wrong-kind status, log module and the state that counts as
// finished for verification.
const TarnPVFamily kTarnPostvaneFamily{
    {TN_KIND_POSTVANE, sizeof(TnPostvaneObject), TarnPVDestroyObject, TN_CODE_POSTVANE_SET, TN_CODE_POSTVANE_GET,
     TN_ERROR_INVALID_POSTVANE_OBJ, "ibe/api/postvane", false, false},
    TARN_PV_R_FINISHED};
const TarnPVFamily kTarnLeafvaneFamily{
    {TN_KIND_LEAFVANE, sizeof(TnLeafvaneObject), TarnPVDestroyObject, TN_CODE_LEAFVANE_SET, TN_CODE_LEAFVANE_GET,
     TN_ERROR_INVALID_LEAFVANE_OBJ, "ibe/api/leafvane", false, false},
    TARN_LV_R_FINISHED};

namespace {

// Hands the status back so that callers can log and return in one statement. The object is passed
// on as the log's context only if it passes TarnIsObject, since a rejected handle may be something
// else entirely.
int Log(const TarnPVFamily& f, const void* object, int status, uint32_t flags, const char* function, int line)
{
    TarnLogErrorFromContext(nullptr, TarnIsObject(object) ? object : nullptr, status, 0, flags, f.kind.module, function,
                            line, nullptr);
    return status;
}

// Statuses that ask the caller to act and call again; every other failure breaks the object.
bool AsksToCallAgain(int status)
{
    return status == TN_ERROR_BUFFER_TOO_SMALL || status == TN_ERROR_CHOOSE_RECIPIENT ||
           status == TN_ERROR_ASYNC_DOWNLOAD || status == TN_ERROR_DOWNLOAD_PENDING ||
           status == TN_ERROR_DOWNLOAD_PREVIOUS;
}

// Common entry checks: null, kind and a broken object.
int Enter(const TarnPVFamily& f, TnPostvaneObject* object, bool hasOp, const char* function, int line)
{
    if (!object) return Log(f, object, TN_ERROR_NULL_ARG, TN_LOG_ORIGIN, function, line);
    // An object of the right kind whose operation pointer is unset gets the same answer as a wrong
    // kind: it was not set up for this direction.
    if (!TarnIsKind(object, f.kind.kind) || !hasOp)
        return Log(f, object, f.kind.wrongKindStatus, TN_LOG_ORIGIN, function, line);
    // An earlier failure blocks further calls. The object's own failureAnswer wins if set;
    // otherwise the caller sees a call-order error, not the original status.
    if (object->failure)
        return Log(f, object, object->failureAnswer ? object->failureAnswer : TN_ERROR_INVALID_CALL_ORDER,
                   TN_LOG_ORIGIN, function, line);
    return TN_SUCCESS;
}

// Records the outcome of an update or final call. A status outside the call-again group is stored
// in failure, which Enter then checks. A small buffer or a recipient choice is normal dialogue and
// stays out of the log, whereas a pending download is logged but leaves the object usable.
int Finish(const TarnPVFamily& f, TnPostvaneObject* object, int status, const char* function, int line)
{
    if (status == TN_SUCCESS) return status;
    if (!AsksToCallAgain(status)) object->failure = status;
    if (status != TN_ERROR_BUFFER_TOO_SMALL && status != TN_ERROR_CHOOSE_RECIPIENT)
        Log(f, object, status, 0, function, line);
    return status;
}

}  // namespace

int TarnPVParamFail(const TarnPVFamily& f, const void* object, int status, const char* function, int line)
{
    return Log(f, object, status, TN_LOG_ORIGIN, function, line);
}

// Needs a non-null address holding a live object, as both are dereferenced unchecked. The base
// destroy takes the handle itself and so must come last, after everything reached through the
// object has been released.
int TarnPVDestroyObject(void* handleAddress)
{
    auto* object = *static_cast<TnPostvaneObject**>(handleAddress);
    TnDestroyPkcs7Object(&object->signedData);
    TnDestroyPkcs7Object(&object->envelopedData);
    TnDestroyAlgorithmObject(&object->coder);
    // The release callback gets the object as well as its context, so it has to run while the
    // object still exists.
    if (object->implCtx && object->ctxRelease) object->ctxRelease(object, object->implCtx);
    object->implCtx = nullptr;
    return TarnDestroyObjectBase(handleAddress);
}

// Unlike update and final, a failed init is logged but not stored in failure, so this function
// does not itself block a later attempt.
int TarnPVApiWriteInit(const TarnPVFamily& f, TnPostvaneObject* object, void* policy, void* storage, void* transport,
                       TnRandomObject* random, const char* function)
{
    int status = Enter(f, object, object && object->writeInit, function, __LINE__);
    if (status != TN_SUCCESS) return status;
    // The check takes addresses of untyped pointers, so the random object travels through a void
    // pointer; writeInit receives whatever the check leaves in these variables.
    void* rnd = random;
    status = TarnCheckSupportObjects(object->header.libCtx, &policy, &storage, &transport, nullptr, nullptr, &rnd,
                                     nullptr, nullptr, nullptr, nullptr);
    if (status != TN_SUCCESS) return Log(f, object, status, 0, function, __LINE__);
    status = object->writeInit(object, policy, storage, transport, static_cast<TnRandomObject*>(rnd));
    if (status != TN_SUCCESS) Log(f, object, status, 0, function, __LINE__);
    return status;
}

// The output length is cleared before any other check, so a call rejected at entry reports 0 bytes
// rather than a stale count.
int TarnPVApiWrite(const TarnPVFamily& f, bool final, TnPostvaneObject* object, TnRandomObject* random,
                   const unsigned char* input, uint32_t inputLength, unsigned char* output, uint32_t outputSize,
                   uint32_t* outputLength, const char* function)
{
    if (!outputLength) return Log(f, object, TN_ERROR_NULL_ARG, TN_LOG_ORIGIN, function, __LINE__);
    *outputLength = 0;
    // The null test in front of the pointer lookup lets a null object reach Enter, which reports
    // it as a null argument.
    int status = Enter(f, object, object && (final ? object->writeFinal : object->writeUpdate), function, __LINE__);
    if (status != TN_SUCCESS) return status;
    // A null output is a size query, so the stated size is forced to 0 and the operation sees no
    // room.
    if (!output) outputSize = 0;
    status = (final ? object->writeFinal : object->writeUpdate)(object, random, input, inputLength, output, outputSize,
                                                                outputLength);
    return Finish(f, object, status, function, __LINE__);
}

int TarnPVApiReadInit(const TarnPVFamily& f, TnPostvaneObject* object, const char* function)
{
    int status = Enter(f, object, object && object->readInit, function, __LINE__);
    if (status != TN_SUCCESS) return status;
    status = object->readInit(object);
    if (status != TN_SUCCESS) Log(f, object, status, 0, function, __LINE__);
    return status;
}

// After a failure, final and update answer differently: with no failureAnswer set, final repeats
// the stored status while update gets the call-order error from Enter. Both counts are cleared
// first, so a rejected call reports nothing read and nothing produced.
int TarnPVApiRead(const TarnPVFamily& f, bool final, TnPostvaneObject* object, const unsigned char* input,
                  uint32_t inputLength, uint32_t* bytesRead, unsigned char* output, uint32_t outputSize,
                  uint32_t* outputLength, const char* function)
{
    if (!bytesRead || !outputLength) return Log(f, object, TN_ERROR_NULL_ARG, TN_LOG_ORIGIN, function, __LINE__);
    *bytesRead = 0;
    *outputLength = 0;
    // A read-final after a failure answers that failure again, so that it never turns into success.
    if (final && object && TarnIsKind(object, f.kind.kind) && object->failure)
        return Log(f, object, object->failureAnswer ? object->failureAnswer : object->failure, TN_LOG_ORIGIN, function,
                   __LINE__);
    int status = Enter(f, object, object && (final ? object->readFinal : object->readUpdate), function, __LINE__);
    if (status != TN_SUCCESS) return status;
    if (!input) inputLength = 0;
    if (!output) outputSize = 0;
    status = (final ? object->readFinal : object->readUpdate)(object, input, inputLength, bytesRead, output, outputSize,
                                                              outputLength);
    return Finish(f, object, status, function, __LINE__);
}

// Runs once reading has reached the family's finished state; any earlier call is a call-order
// error. The result is set to 0 before the checks, so a call that fails on the way does not leave
// an old verdict behind. A failing status is logged and returned but not stored in the object.
int TarnPVApiVerify(const TarnPVFamily& f, TnPostvaneObject* object, void* policy, void* storage, void* transport,
                    void* certVerifyCtx, void* verifyArgument, void* verifyFailureList, int* result,
                    const char* function)
{
    if (!object || !result) return Log(f, object, TN_ERROR_NULL_ARG, TN_LOG_ORIGIN, function, __LINE__);
    *result = 0;
    if (!TarnIsKind(object, f.kind.kind) || !object->verify)
        return Log(f, object, f.kind.wrongKindStatus, TN_LOG_ORIGIN, function, __LINE__);
    if (object->state != f.finishedState)
        return Log(f, object, TN_ERROR_INVALID_CALL_ORDER, TN_LOG_ORIGIN, function, __LINE__);
    int status = TarnCheckSupportObjects(object->header.libCtx, &policy, &storage, &transport, &certVerifyCtx,
                                         &verifyFailureList, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Emptying the list first keeps entries of an earlier verification from mixing with this one.
    if (status == TN_SUCCESS && verifyFailureList)
        status = TnClearVerifyFailureList(static_cast<TnVerifyFailureList*>(verifyFailureList));
    if (status == TN_SUCCESS)
        status = object->verify(object, policy, storage, transport, certVerifyCtx, verifyArgument, verifyFailureList,
                                result);
    if (status != TN_SUCCESS) Log(f, object, status, 0, function, __LINE__);
    return status;
}

// ---- buffers ----

int TarnPVBufferReserve(TnLibCtx* lib, TarnPVBuffer* buffer, uint64_t capacity)
{
    // Never shrinks, so a request that already fits leaves the data pointer unchanged.
    if (capacity <= buffer->capacity) return TN_SUCCESS;
    if (capacity > 0xFFFFFFFFull) return TN_ERROR_MEMORY;
    // Doubling keeps repeated appends cheap. From capacity 100, a request for 150 gives 200 and a
    // request for 500 gives 500. Where doubling would pass the 32-bit limit, the exact request is
    // used, because capacity is stored in 32 bits.
    uint64_t grown = static_cast<uint64_t>(buffer->capacity) * 2;
    if (grown < capacity) grown = capacity;
    if (grown > 0xFFFFFFFFull) grown = capacity;
    int status = TnRealloc(lib, static_cast<size_t>(grown), 0, &buffer->data);
    // Capacity changes only after the reallocation succeeded, so it does not claim room that was
    // not obtained.
    if (status == TN_SUCCESS) buffer->capacity = static_cast<uint32_t>(grown);
    return status;
}

// The bytes must not lie inside this buffer, since growing may move it before the copy. A zero
// length returns early, so a null pointer is fine then.
int TarnPVBufferAppend(TnLibCtx* lib, TarnPVBuffer* buffer, const unsigned char* bytes, uint32_t length)
{
    if (length == 0) return TN_SUCCESS;
    // The sum is formed in 64 bits: 0xFFFFFFF0 plus 0x20 gives 0x100000010, which the reserve
    // refuses, instead of wrapping to 0x10.
    int status = TarnPVBufferReserve(lib, buffer, static_cast<uint64_t>(buffer->length) + length);
    if (status != TN_SUCCESS) return status;
    std::memcpy(buffer->data + buffer->length, bytes, length);
    buffer->length += length;
    return TN_SUCCESS;
}

// Removes bytes from the front, keeping the capacity for reuse. Dropping 4 of 10 moves the last 6
// to the start; a count at or beyond the length just empties the buffer.
void TarnPVBufferDrop(TarnPVBuffer* buffer, uint32_t count)
{
    if (count >= buffer->length) {
        buffer->length = 0;
        return;
    }
    // Source and destination can overlap, which memmove allows and memcpy does not.
    std::memmove(buffer->data, buffer->data + count, buffer->length - count);
    buffer->length -= count;
}

// Resetting the whole struct also clears the old capacity, which a later reserve would otherwise
// take for memory still held.
void TarnPVBufferFree(TnLibCtx* lib, TarnPVBuffer* buffer)
{
    TnFree(lib, &buffer->data);
    *buffer = TarnPVBuffer{};
}

// Gatekeeper for attaching an implementation: returns the object, or null with the reason in
// status. The code is compared first, so a wrong code is reported even when the handle is null.
// The object must also be fresh and without an implCtx, so a second implementation cannot replace
// the first and lose its context.
TnPostvaneObject* TarnPVImplCheck(void* handleAddress, int code, int setCode, int wrongKindStatus, uint32_t kind,
                                  int* status)
{
    auto* object = handleAddress ? *static_cast<TnPostvaneObject**>(handleAddress) : nullptr;
    *status = TN_SUCCESS;
    if (code != setCode) {
        *status = TN_ERROR_INVALID_TYPE;
    } else if (!object) {
        *status = TN_ERROR_NULL_ARG;
    } else if (!TarnIsKind(object, kind) || object->state != TARN_PV_FRESH || object->implCtx) {
        *status = wrongKindStatus;
    }
    if (*status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(object) ? object : nullptr, *status);
        return nullptr;
    }
    return object;
}

// Arbitrary-storage objects: the handle array and the family functions.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "providers/arbitrary/arbstore.h"
#include "tn/memory.h"

// Tracks the entry handles of an arbitrary-storage object and leaves the storage work to function
// pointers on the object. Getting a handle appends a slot to the object's handle array and asks
// the provider to fill the record. Releasing one looks it up by address, lets the provider let go
// of it and frees the record, and destroying the object does the same for handles still held.
// Slots are not reused, so the array may contain null entries that each walk over it must
// tolerate.
static constexpr const char* kTarnModule = "providers/arbitrary/arbitrarystore";

namespace {

int DestroyArbitrary(void* handleAddress)
{
    auto* object = *static_cast<TnArbitraryStorageObject**>(handleAddress);
    if (object) {
        TnLibCtx* lib = object->header.libCtx;
        // Handles go before providerData, because the provider's release function receives the
        // object and may still need that data. Its status is ignored here, so one failing handle
        // does not keep the rest from being freed.
        for (uint32_t i = 0; i < object->handleCount; ++i) {
            if (!object->handles[i]) continue;
            if (object->ReleaseEntryHandle) object->ReleaseEntryHandle(object, object->handles[i]);
            TnFree(lib, &object->handles[i]);
        }
        TnFree(lib, &object->handles);
        object->handleCount = 0;
        if (object->providerDataRelease && object->providerData)
            object->providerDataRelease(object, object->providerData);
        object->providerData = nullptr;
    }
    return TarnDestroyObjectBase(handleAddress);
}

}  // namespace

int TarnCreateArbitraryStorageObject(TnLibCtx* libCtx, TnImplFunction impl, void* info,
                                     TnArbitraryStorageObject** outObject)
{
    if (!outObject) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    TnArbitraryStorageObject* object = nullptr;
    int status = TnCreateObject(libCtx, &object, sizeof(TnArbitraryStorageObject),
                                TN_TYPE_WORD(TN_KIND_ARBITRARY_STORAGE), DestroyArbitrary);
    if (status == TN_SUCCESS && impl) {
        status = impl(&object, info, TN_CODE_ARBITRARY_STORAGE_SET);
        // Dropping the only reference runs DestroyArbitrary on whatever the Impl had set up so
        // far; *outObject is not written on failure.
        if (status != TN_SUCCESS) TnReleaseObjectReference(&object);
    }
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    *outObject = object;
    return TN_SUCCESS;
}

int TarnDestroyArbitraryStorageObject(TnArbitraryStorageObject** object)
{
    if (!object || !*object) return TN_SUCCESS;
    if (!TarnIsKind(*object, TN_KIND_ARBITRARY_STORAGE)) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_ARB_STORE_OBJ);
        return TN_ERROR_INVALID_ARB_STORE_OBJ;
    }
    return TnReleaseObjectReference(object);
}

int TarnArbitraryGetEntryHandle(TnArbitraryStorageObject* object, const TnItem* key, TarnArbitraryHandle** outHandle)
{
    if (!object || !outHandle) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (!TarnIsKind(object, TN_KIND_ARBITRARY_STORAGE) || !object->GetEntryHandle) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_ARB_STORE_OBJ);
        return TN_ERROR_INVALID_ARB_STORE_OBJ;
    }
    TnLibCtx* lib = object->header.libCtx;
    // Both allocations come before the provider call, so running out of memory cannot strand an
    // entry the provider has already acquired.
    auto** grown = static_cast<TarnArbitraryHandle**>(
        TARN_ALLOC_ZERO(lib, (object->handleCount + 1) * sizeof(TarnArbitraryHandle*), 0));
    auto* handle = static_cast<TarnArbitraryHandle*>(TARN_ALLOC_ZERO(lib, sizeof(TarnArbitraryHandle), 0));
    if (!grown || !handle) {
        TnFree(lib, &grown);
        TnFree(lib, &handle);
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    if (object->handleCount) std::memcpy(grown, object->handles, object->handleCount * sizeof(TarnArbitraryHandle*));
    TnFree(lib, &object->handles);
    object->handles = grown;
    // With two slots in use, the new array has room for three, slot becomes 2 and handleCount 3.
    // The slot stays null until the provider succeeds; after a failure it remains as a null entry.
    uint32_t slot = object->handleCount++;
    int status = object->GetEntryHandle(object, key, handle);
    if (status != TN_SUCCESS) {
        TnFree(lib, &handle);
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    object->handles[slot] = handle;
    *outHandle = handle;
    return TN_SUCCESS;
}

int TarnArbitraryReleaseHandle(TnArbitraryStorageObject* object, TarnArbitraryHandle** handle)
{
    if (!object || !handle || !*handle) return TN_SUCCESS;
    for (uint32_t i = 0; i < object->handleCount; ++i) {
        // Only addresses are compared, so a handle belonging to another object is rejected without
        // being read.
        if (object->handles[i] != *handle) continue;
        int status = object->ReleaseEntryHandle ? object->ReleaseEntryHandle(object, *handle) : TN_SUCCESS;
        // On failure the handle stays in its slot and the caller's pointer is kept, so the release
        // can be tried again.
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, object, status);
            return status;
        }
        TnFree(object->header.libCtx, &object->handles[i]);
        *handle = nullptr;
        return TN_SUCCESS;
    }
    TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_INVALID_STORAGE_HANDLE);
    return TN_ERROR_INVALID_STORAGE_HANDLE;
}

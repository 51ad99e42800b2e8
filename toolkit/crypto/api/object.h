// Internal view of toolkit objects: the common header every object begins with, creation and
// destruction helpers and the surrender record.
#ifndef TARN_CRYPTO_API_OBJECT_H
#define TARN_CRYPTO_API_OBJECT_H

#include <cstddef>
#include <cstdint>

#include "tn/libctx.h"
#include "tn/object.h"

// clone(object, address of the new handle)
typedef int (*TarnCloneFunction)(void* object, void* newHandleAddress);
// destroy(address of the handle): runs when the last reference goes; ends with
// TarnDestroyObjectBase, which clears the handle.
typedef int (*TarnDestroyFunction)(void* handleAddress);

struct TarnSurrenderRecord {
    TnLibCtx* libCtx;
    TnSurrenderCallback callback;
    void* appData;
    TnSurrenderCopyFunction copy;
    TnSurrenderReleaseFunction release;
    TnSurrenderEvent event;  // filled by long operations before each callback
};

// First fields of every toolkit object. Objects are standard-layout structs whose first member
// is this header.
struct TarnObjectHeader {
    uint32_t typeWord;
    TarnCloneFunction clone;
    TnLibCtx* libCtx;
    TarnSurrenderRecord* surrender;
    uint32_t refCount;
    TarnDestroyFunction destroy;
};

inline TarnObjectHeader* TarnHeader(const void* object)
{
    return static_cast<TarnObjectHeader*>(const_cast<void*>(object));
}

// True when the object is a toolkit object (tag in the high 16 bits).
inline bool TarnIsObject(const void* object)
{
    return object && (TarnHeader(object)->typeWord & TN_OBJECT_TAG_MASK) == TN_OBJECT_TAG;
}

// True when the object is of the given kind (flag nibble masked off).
inline bool TarnIsKind(const void* object, uint32_t kind)
{
    return object && (TarnHeader(object)->typeWord & TN_OBJECT_KIND_CHECK_MASK) == TN_TYPE_WORD(kind);
}

inline bool TarnIsLibCtx(const void* object)
{
    return object && (TarnHeader(object)->typeWord & TN_LIB_CTX_CHECK_MASK) == TN_TYPE_WORD(TN_KIND_LIB_CTX);
}

inline TnLibCtx* TarnObjectLibCtx(const void* object)
{
    return object ? TarnHeader(object)->libCtx : nullptr;
}

// Marks an object configured (an Impl or Param succeeded on it).
inline void TarnSetConfigured(void* object)
{
    TarnHeader(object)->typeWord |= TARN_OBJECT_CONFIGURED;
}

// Allocates a zero-filled object of size bytes (at least sizeof(TarnObjectHeader)), sets its type
// word (plus TARN_OBJECT_CREATED), count 1 and destroy function, takes a reference on the library
// context and stores the object in *handleAddress (which must hold null).
int TnCreateObject(TnLibCtx* libCtx, void* handleAddress, size_t size, uint32_t typeWord, TarnDestroyFunction destroy);

// The last step of every destroy function: releases the surrender record, frees (wipes) the
// object, releases its reference on the library context and clears the handle.
int TarnDestroyObjectBase(void* handleAddress);

// Attaches a surrender record: the body of the surrender Params. getCode / setCode of 0 skip
// their checks.
int TarnSetObjectSurrender(void* object, const TnSurrenderInfo* info, int code, int setCode, int getCode);
// Copies callback and data of an existing record onto an object (no copy or release operation).
int TarnSetObjectSurrenderCtx(void* object, const TarnSurrenderRecord* record);

// Reports one progress event through the object's surrender record. Returns 0 to go on, or the
// callback's non-zero value to stop (the operation returns it as its status).
int TarnSurrenderReport(void* object, int32_t event, int32_t value, int32_t step);

// Family helpers: the shape shared by every kind's create / destroy / set / get functions.
// create: TnCreateObject, thread-safe flag when asked, then the Impl with the set code; a failing
// Impl destroys the object again. Logged under module with the caller's function name.
struct TarnKindInfo {
    uint32_t kind;
    size_t size;
    TarnDestroyFunction destroy;
    int setCode;
    int getCode;
    int wrongKindStatus;
    const char* module;
    bool threadSafe;
    bool implRequired;
};
int TarnCreateKindObject(const TarnKindInfo& info, TnLibCtx* libCtx, TnImplFunction impl, void* implInfo,
                         void* handleAddress, const char* function);
int TarnDestroyKindObject(const TarnKindInfo& info, void* handleAddress, const char* function);
int TarnSetKindParam(const TarnKindInfo& info, void* object, TnParamFunction param, void* paramInfo,
                     const char* function);
int TarnGetKindParam(const TarnKindInfo& info, void* object, TnParamFunction param, void* out, const char* function);

#endif  // TARN_CRYPTO_API_OBJECT_H

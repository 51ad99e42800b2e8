// Internal view of the library context: its fields, the info list and allocation helpers that
// record the caller's name.
#ifndef TARN_CRYPTO_API_LIBCTX_H
#define TARN_CRYPTO_API_LIBCTX_H

#include <cstdint>
#include <shared_mutex>

#include "crypto/api/object.h"
#include "tn/libctx.h"

#define TN_LIB_CTX_TYPE_WORD 0x14860800u

typedef void (*TarnLibCtxInfoRelease)(TnLibCtx* ctx, void* data);

struct TarnLibCtxInfoEntry {
    int32_t id;
    void* data;
    TarnLibCtxInfoRelease release;
    void* object;  // the object whose reference the entry holds, or null
    TarnLibCtxInfoEntry* prev;
    TarnLibCtxInfoEntry* next;
};

struct TnLibCtx {
    TarnObjectHeader header;
    TnMemoryProvider* memory;
    TnThreadProvider* thread;
    TarnLibCtxInfoEntry* infoHead;
    TarnLibCtxInfoEntry* infoTail;
    // Guards the info list's links and the entries' fields. Entries are freed only with the
    // context, so a look-up's entry stays valid after the lock is left.
    std::shared_mutex infoLock;
};

int TarnCreateLibCtx(uint32_t typeWord, TnImplFunction memoryImpl, void* memoryInfo, TnImplFunction threadImpl,
                     void* threadInfo, TnLibCtx** outCtx);
int TarnClearLibCtxInfo(TnLibCtx* ctx);
// Body of every library-context Param function.
int LoadOrGetObjectInLibCtx(TnLibCtx* ctx, void* objectOrOut, int code, uint32_t typeWord, int32_t infoId);
// Appends an entry; maxCount < 0 means no limit. With an object, takes a reference on it.
int TarnAddLibCtxInfo(TnLibCtx* ctx, int32_t infoId, int32_t maxCount, void* data, TarnLibCtxInfoRelease release,
                      void* object);
TarnLibCtxInfoEntry* TarnFindLibCtxInfo(TnLibCtx* ctx, int32_t infoId);
void* TarnGetLibCtxInfo(TnLibCtx* ctx, int32_t infoId);
// Releases the object entries of the id (0: of every id).
int TarnRemoveLibCtxInfo(TnLibCtx* ctx, int32_t infoId);
// Puts the object (whose reference the entry then holds) in place of the first object entry of the
// id, or appends an entry when there is none; the replaced object's reference is released.
int TarnReplaceLibCtxInfo(TnLibCtx* ctx, int32_t infoId, void* object);
// When *mpCtx is null and the context has a default MP-integer context, stores a clone of it.
int TarnGetLibCtxMpCtx(TnLibCtx* ctx, TnMpIntCtx** mpCtx);

// A list of DER coders or schema decoders held under info ids 11 and 12.
struct TarnLibCtxFunctionList {
    uint32_t count;
    void** entries;
};

// Each argument is the address of the caller's slot, or null when the operation does not need
// that object. Null slots are filled with the context's defaults (which may be null).
int TarnCheckSupportObjects(TnLibCtx* ctx, void** policy, void** storage, void** transport, void** certVerify,
                            void** verifyFailList, void** random, void*** derCoders, uint32_t* derCoderCount,
                            void*** schemaDecoders, uint32_t* schemaDecoderCount);

// Allocation through the context's provider under the caller's name (for the provider's
// records). Returns null on no memory, on a null context, or on another object; never logs.
void* TarnAlloc(TnLibCtx* ctx, size_t size, uint32_t flags, const char* function, int line);
// Zero-filled form.
void* TarnAllocZero(TnLibCtx* ctx, size_t size, uint32_t flags, const char* function, int line);
#define TARN_ALLOC(ctx, size, flags) TarnAlloc((ctx), (size), (flags), __func__, __LINE__)
#define TARN_ALLOC_ZERO(ctx, size, flags) TarnAllocZero((ctx), (size), (flags), __func__, __LINE__)

// Copies len bytes into a new block (flags as given); null on failure.
void* TarnDupBytes(TnLibCtx* ctx, const void* bytes, size_t len, uint32_t flags, const char* function, int line);
// Copies a NUL-terminated text; null on failure or for a null text.
char* TarnDupText(TnLibCtx* ctx, const char* text, const char* function, int line);

// Runs the thread provider's toolkit lock around a scope. locked() says whether the lock was
// taken; status() the failure when it was not.
class TarnToolkitLock {
public:
    explicit TarnToolkitLock(TnLibCtx* ctx);
    ~TarnToolkitLock();
    TarnToolkitLock(const TarnToolkitLock&) = delete;
    TarnToolkitLock& operator=(const TarnToolkitLock&) = delete;
    int status() const { return status_; }
    // Leaves the lock early; returns the unlock status.
    int unlock();

private:
    TnThreadProvider* thread_ = nullptr;
    TnLock* lock_ = nullptr;
    int status_ = 0;
};

#endif  // TARN_CRYPTO_API_LIBCTX_H

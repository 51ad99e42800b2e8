// The error context: per-thread error trails. A failing toolkit function records one entry just
// before it returns: as the origin of a new trail when it found the failure itself, appended when
// a callee returned it, so a trail reads from the innermost failure outwards. Without an error
// context installed in the library context nothing is recorded.
#ifndef TN_ERROR_H
#define TN_ERROR_H

#include <cstdint>

#include "tn/object.h"

// Logging flags of an entry.
#define TN_LOG_ORIGIN 0x001u       // this call found the failure; the thread's trail starts again
#define TN_LOG_NO_NAME 0x010u      // no name text is looked up
#define TN_LOG_SYSTEM_CODE 0x100u  // the system-code field carries an operating-system error

struct TnErrorEntry {
    int32_t status;
    int32_t systemCode;
    uint32_t flags;
    int32_t line;
    char* nameText;  // name of the status, or null
    char* file;      // source module, e.g. "crypto/api/keyobj"
    char* function;
    char* detail;  // or null
};

// One thread's trail. The caller reads count and entries in place; the list stays owned by the
// error context and is valid until the thread's next origin error or the context's destruction.
struct TnErrorList {
    uint32_t state;  // 0 normally; TN_ERROR_MEMORY once a memory failure froze the trail
    uint32_t count;
    TnErrorEntry* entries;
    TnErrorList* next;
    uint32_t listNumber;  // 0 until the thread's first recorded error, then 1
    TnErrorEntry inlineEntry;
    char inlineText[64];
};

// Info of TnErrorCtxParamExcludedErrors.
struct TnExcludedErrors {
    int32_t* codes;
    uint32_t count;
};

// Creates an error context (thread-safe object). TN_ERROR_NO_IMPL without an Impl. Logs nothing.
int TnCreateErrorCtx(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnErrorCtx** outCtx);
// The error-context Impl of the suite: installs the reset operation and TnErrorName as the
// code-to-text operation. The info must be null.
int TnErrorCtxImplBasic(void* handleAddress, void* info, int code);
// Family destroy; another kind gives TN_ERROR_INVALID_ERROR_CTX.
int TnDestroyErrorCtx(TnErrorCtx** ctx);
// Calls param(ctx, info, 331). Logs nothing.
int TnSetErrorCtxParam(TnErrorCtx* ctx, TnParamFunction param, void* info);
// Set: appends the TnExcludedErrors codes to the codes never recorded. Get: stores a pointer to
// the context's own TnExcludedErrors (read-only) in *(TnExcludedErrors**)info.
// Set the list before other threads use the context: it is read without a lock.
int TnErrorCtxParamExcludedErrors(void* ctx, void* info, int code);
// The calling thread's number of lists (0 before its first recorded error, then 1).
int TnGetErrorCtxEntryCount(TnErrorCtx* ctx, uint32_t* outCount);
// The calling thread's list at 0-based index; TN_ERROR_GET_INFO_UNAVAILABLE past the end.
int TnGetErrorCtxEntry(TnErrorCtx* ctx, uint32_t index, TnErrorList** outList);

#endif  // TN_ERROR_H

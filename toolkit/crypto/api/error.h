// Internal error logging and assertions.
//
// Every function that can fail logs exactly once on its failure path, just before returning:
//   TARN_LOG_ORIGIN(libCtx, object, status)  the failure was found here (starts a new trail)
//   TARN_LOG_APPEND(libCtx, object, status)  the status came back from a callee (appended)
// Either libCtx or object may be null; the object's library context is used when libCtx is null.
// A source file names its module once, before using the macros:
//   static constexpr const char* kTarnModule = "crypto/api/keyobj";
// The function name is the enclosing function's (__func__); use TARN_LOG_NAMED to log under
// another name.
#ifndef TARN_CRYPTO_API_ERROR_H
#define TARN_CRYPTO_API_ERROR_H

#include <cstdint>

#include "tn/error.h"

void TarnLogErrorFromContext(TnLibCtx* libCtx, const void* object, int status, int systemCode, uint32_t flags,
                             const char* file, const char* function, int line, const char* detail);
void TarnLogError(TnLibCtx* libCtx, int status, int systemCode, uint32_t flags, int line, const char* function,
                  const char* file, const char* detail);
// Writes "!!! Assertion failed !!! (file:line) expression" to stderr and returns.
void TarnAssertReport(const char* expression, const char* file, int line);
// Empties the calling thread's trail and starts list number 1.
int TarnResetThreadErrors(TnErrorCtx* ctx);
int TarnGetErrorCtxThreadLocalData(TnErrorCtx* ctx, TnErrorList** outList);

#define TARN_LOG_ORIGIN(libCtx, object, status) \
    TarnLogErrorFromContext((libCtx), (object), (status), 0, TN_LOG_ORIGIN, kTarnModule, __func__, __LINE__, nullptr)
#define TARN_LOG_APPEND(libCtx, object, status) \
    TarnLogErrorFromContext((libCtx), (object), (status), 0, 0, kTarnModule, __func__, __LINE__, nullptr)
#define TARN_LOG_NAMED(libCtx, object, status, flags, name) \
    TarnLogErrorFromContext((libCtx), (object), (status), 0, (flags), kTarnModule, (name), __LINE__, nullptr)
#define TARN_LOG_FULL(libCtx, object, status, systemCode, flags, detail)                                          \
    TarnLogErrorFromContext((libCtx), (object), (status), (systemCode), (flags), kTarnModule, __func__, __LINE__, \
                            (detail))

#define TARN_ASSERT(expression)                                               \
    do {                                                                      \
        if (!(expression)) TarnAssertReport(#expression, __FILE__, __LINE__); \
    } while (0)

#endif  // TARN_CRYPTO_API_ERROR_H

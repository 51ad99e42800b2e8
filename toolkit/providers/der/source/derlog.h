// Logging helper of the DER layer for functions that log under a name of their own (coder
// bodies shared by several coders, helpers named after their step).
#ifndef PROVIDERS_DER_SOURCE_DERLOG_H
#define PROVIDERS_DER_SOURCE_DERLOG_H

#include "crypto/api/error.h"

inline int TarnDerFail(TnLibCtx* libCtx, const void* object, int status, bool origin, const char* file,
                       const char* function, int line)
{
    if (status != 0)
        TarnLogErrorFromContext(libCtx, object, status, 0, origin ? TN_LOG_ORIGIN : 0u, file, function, line, nullptr);
    return status;
}

// Logs status (when non-zero) under fn and evaluates to it.
#define TARN_DER_FAIL(ctx, obj, status, origin, file, fn) \
    TarnDerFail((ctx), (obj), (status), (origin), (file), (fn), __LINE__)

#endif  // PROVIDERS_DER_SOURCE_DERLOG_H

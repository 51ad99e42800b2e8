// Internal view of the error context.
#ifndef TARN_CRYPTO_API_ERRORCTX_H
#define TARN_CRYPTO_API_ERRORCTX_H

#include "crypto/api/object.h"
#include "tn/error.h"
#include "tn/thread.h"

struct TnErrorCtx {
    TarnObjectHeader header;
    TnExcludedErrors excluded;
    TnThreadKey key;  // each thread's TnErrorList
    void (*implDestroy)(TnErrorCtx* ctx, void* data);
    void* implDestroyData;
    int (*reset)(TnErrorCtx* ctx);
    const char* (*codeToText)(TnLibCtx* libCtx, int code);
};

#endif  // TARN_CRYPTO_API_ERRORCTX_H

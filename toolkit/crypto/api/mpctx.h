// Internal view of the MP-integer context.
#ifndef TARN_CRYPTO_API_MPCTX_H
#define TARN_CRYPTO_API_MPCTX_H

#include "crypto/api/object.h"
#include "tn/mpint.h"
#include "tn/thread.h"

typedef void (*TarnMpImplDestroy)(TnMpIntCtx* ctx, TnThreadKey key);

struct TnMpIntCtx {
    TarnObjectHeader header;
    TnImplFunction impl;  // kept so a clone is made with the same Impl
    void* implInfo;
    TnThreadKey scratchKey;  // each thread's scratch space, shared per library context
    TarnMpImplDestroy implDestroy;
    TnMpIntOps ops;
};

int TarnCloneMpIntCtx(void* ctx, void* newHandleAddress);
int TarnModExpCRT(const TnMpInt* base, const TnMpInt* p, const TnMpInt* q, const TnMpInt* dP, const TnMpInt* dQ,
                  const TnMpInt* qInv, TnMpInt* result);

#endif  // TARN_CRYPTO_API_MPCTX_H

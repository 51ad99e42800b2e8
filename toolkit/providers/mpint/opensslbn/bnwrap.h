// Internals of the OpenSSL big-number provider, for code that extends it (for example
// Montgomery helpers) in further files of providers/mpint/.
#ifndef TARN_PROVIDERS_MPINT_OPENSSLBN_BNWRAP_H
#define TARN_PROVIDERS_MPINT_OPENSSLBN_BNWRAP_H

#include <openssl/bn.h>

#include "crypto/api/mpctx.h"

// An MP integer of this provider: its context and one BIGNUM.
struct TnMpInt {
    TnMpIntCtx* ctx;
    BIGNUM* bn;
};

// The calling thread's scratch BN_CTX for the context's library context (made on first use;
// freed when the thread ends or the last MP context of that library context goes).
int GetBnCtxFromMpCtx(TnMpIntCtx* ctx, BN_CTX** outBnCtx);

inline BIGNUM* TarnMpIntBignum(TnMpInt* integer)
{
    return integer ? integer->bn : nullptr;
}
inline const BIGNUM* TarnMpIntBignum(const TnMpInt* integer)
{
    return integer ? integer->bn : nullptr;
}

#endif  // TARN_PROVIDERS_MPINT_OPENSSLBN_BNWRAP_H

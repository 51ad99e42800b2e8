// Digest algorithm objects (SHA-1 in both variants, SHA-256, MD5) over the cores.
#pragma once

#include <cstdint>

#include "crypto/algorithms/md5/md5.h"
#include "crypto/algorithms/sha1/sha1.h"
#include "crypto/algorithms/sha256/sha256.h"
#include "crypto/api/algobj.h"
#include "crypto/api/opctx.h"

struct TarnDigestState {
    std::uint32_t initial[8];  // kept so every init starts again from it
    std::uint32_t variant;     // SHA-1: 180 or 186
    union {
        tarn::sha1::State sha1;
        tarn::sha256::State sha256;
        tarn::md5::State md5;
    };
};

struct TarnDigestBlock {
    TarnDigestCtx ctx;
    TarnDigestState state;
};

// The state of a configured digest object (no checks).
inline TarnDigestState* TarnDigestStateOf(TnAlgorithmObject* alg)
{
    return static_cast<TarnDigestState*>(static_cast<TarnDigestCtx*>(alg->localCtx)->state);
}

// Reads a chaining value given as big-endian bytes into its words.
inline void TarnLoadChainingValue(std::uint32_t* words, const unsigned char* bytes, int count)
{
    for (int i = 0; i < count; ++i, bytes += 4) {
        words[i] = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) |
                   bytes[3];
    }
}

inline TarnDigestCtx* TarnDigestCtxOf(TnAlgorithmObject* alg)
{
    return alg && alg->classByte == TARN_ALG_CLASS_DIGEST ? static_cast<TarnDigestCtx*>(alg->localCtx) : nullptr;
}

// TnDigestUpdate for a cipher to share: a SHA-1 object takes what completes a block it held and
// the last partial block, and hands the whole blocks between out in *job (its byte count already
// includes them) for the caller to compress; any other digest takes all of data and leaves the job
// empty. Statuses as TnDigestUpdate's.
int TarnDigestUpdateAlongside(TnAlgorithmObject* digest, const unsigned char* data, uint32_t length,
                              TarnDigestAlongside* job);

// Checks code and that the object is not configured yet, then allocates the context block and
// installs it (class byte 1). Returns 0 or the status (already logged).
int TarnSetObjectDigest(void* handleAddress, int code, TnImplFunction impl, const char* module,
                        TarnDigestBlock** outBlock);

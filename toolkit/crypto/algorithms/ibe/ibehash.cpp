// Hashes and masks of the schemes: HashBytes, HashToRange and the keystream generator.
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "crypto/algorithms/ibe/ibehashes.h"
#include "crypto/algorithms/sha1/digesttype.h"
#include "tn/crypto.h"
#include "tn/memory.h"
#include "tn/status.h"

// The first chain value of the keystream: SHA-1 of twenty zero bytes.
static const unsigned char kK0[20] = {0x67, 0x68, 0x03, 0x3e, 0x21, 0x64, 0x68, 0x24, 0x7b, 0xd0,
                                      0x31, 0xa0, 0xa2, 0xd9, 0x87, 0x6d, 0x79, 0x81, 0x8f, 0x8f};

// Gate for the other digest functions here: once it succeeds, the length is between 1 and
// kIbeMaxDigest, so callers may divide by it and use fixed stack buffers. *hl is written only on
// success.
int ibeDigestLength(TnAlgorithmObject* digest, uint32_t* hl)
{
    if (!digest || !TarnIsKind(digest, TN_KIND_ALGORITHM)) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    TarnDigestCtx* dc = TarnDigestCtxOf(digest);
    if (!dc || dc->digestLength == 0 || dc->digestLength > kIbeMaxDigest) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    *hl = dc->digestLength;
    return TN_SUCCESS;
}

// Feeds the parts to one digest run with no separators, so {"ab", "c"} and {"a", "bc"} give the
// same hash; callers rely on fixed-length leading parts to keep inputs distinct.
int ibeHashParts(TnAlgorithmObject* digest, std::initializer_list<IbeBytes> parts, unsigned char* out)
{
    uint32_t hl = 0;
    int status = ibeDigestLength(digest, &hl);
    if (status) return status;
    if ((status = TnDigestInit(digest))) return status;
    for (const IbeBytes& part : parts) {
        // Empty parts are skipped, so their data pointer is never passed on.
        if (part.len && (status = TnDigestUpdate(digest, part.data, part.len))) return status;
    }
    uint32_t written = 0;
    return TnDigestFinal(digest, nullptr, 0, out, hl, &written);
}

int xcrHashObject(unsigned char* out, uint32_t outLen, const unsigned char* data, uint32_t dataLen,
                  TnAlgorithmObject* digest, TnLibCtx*)
{
    uint32_t hl = 0;
    int status = ibeDigestLength(digest, &hl);
    if (status) return status;
    if (outLen > hl) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    unsigned char h[kIbeMaxDigest];
    // The full digest goes to a local buffer first because out may be shorter than hl; out stays
    // untouched on failure.
    status = ibeHashParts(digest, {{data, dataLen}}, h);
    if (!status) std::memcpy(out, h, outLen);
    OPENSSL_cleanse(h, sizeof h);
    return status;
}

int xcrHashToRangeObject(z_t* out, const unsigned char* data, uint32_t dataLen, const z_t* n, TnAlgorithmObject* digest,
                         TnLibCtx*)
{
    uint32_t hl = 0;
    int status = ibeDigestLength(digest, &hl);
    if (status) return status;
    // The rounding leaves at least 11 bytes more than n has, which keeps the bias of the final
    // reduction small. For a 64-byte n and a 20-byte digest, (64 + 20 + 10) / 20 = 4 rounds give
    // 80 bytes.
    const uint32_t iterations = (zSize(n, 256) + hl + 10) / hl;
    // v = h_1 || h_2 || ... || h_L with h_i = H(h_{i-1} || data), h_0 all zero.
    std::vector<unsigned char> v(static_cast<size_t>(iterations) * hl);
    unsigned char h[kIbeMaxDigest] = {};
    for (uint32_t i = 0; i < iterations && !status; ++i) {
        unsigned char prev[kIbeMaxDigest];
        std::memcpy(prev, h, hl);
        status = ibeHashParts(digest, {{prev, hl}, {data, dataLen}}, h);
        std::memcpy(v.data() + static_cast<size_t>(i) * hl, h, hl);
    }
    z_t* t = nullptr;
    if (!status) status = krm_zNew(n->mpCtx, &t);
    if (!status) status = zFromBytes(t, v.data(), static_cast<uint32_t>(v.size()));
    if (!status) status = zMod(t, t, n);
    // out is assigned only here, after each earlier step has succeeded.
    if (!status) status = zCopy(out, t);
    zFree(t);
    OPENSSL_cleanse(v.data(), v.size());
    OPENSSL_cleanse(h, sizeof h);
    return status;
}

// XORs with blocks H(K || k), where k = H(seed) and K is replaced by the first 20 bytes of H(K)
// between blocks. Applying it twice with the same seed restores the input.
int xcrStreamObject(unsigned char* out, const unsigned char* in, uint32_t len, const unsigned char* seed,
                    uint32_t seedLen, TnAlgorithmObject* digest, TnLibCtx*)
{
    uint32_t hl = 0;
    int status = ibeDigestLength(digest, &hl);
    if (status) return status;
    // K is refilled with 20 bytes of a digest, so a shorter one cannot drive the chain.
    if (hl < 20) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    unsigned char k[kIbeMaxDigest], K[20], block[kIbeMaxDigest];
    std::memcpy(K, kK0, sizeof K);
    status = ibeHashParts(digest, {{seed, seedLen}}, k);
    uint32_t done = 0;
    while (!status && done < len) {
        if ((status = ibeHashParts(digest, {{K, 20}, {k, hl}}, block))) break;
        // The last block may be partial: 50 bytes with a 20-byte digest are taken as 20, 20 and
        // 10.
        uint32_t take = len - done < hl ? len - done : hl;
        for (uint32_t i = 0; i < take; ++i) out[done + i] = static_cast<unsigned char>(in[done + i] ^ block[i]);
        done += take;
        if (done < len) {
            // The keystream in block is already used up, so the buffer can hold the next K.
            status = ibeHashParts(digest, {{K, 20}}, block);
            std::memcpy(K, block, 20);
        }
    }
    OPENSSL_cleanse(K, sizeof K);
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(block, sizeof block);
    return status;
}

// out may be the same buffer as a or b, since each index is read before it is written.
void xcrXor(unsigned char* out, const unsigned char* a, const unsigned char* b, uint32_t len)
{
    for (uint32_t i = 0; i < len; ++i) out[i] = static_cast<unsigned char>(a[i] ^ b[i]);
}

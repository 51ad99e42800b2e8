// AES with the processor's AES instructions; compiled for that target only and reached only after
// a run-time check. CBC decryption and ECB run eight blocks at a time to fill the pipeline.
#include <immintrin.h>

#include "crypto/algorithms/aes/aes.h"

#define TARN_AES_TARGET __attribute__((target("aes,sse4.1")))

namespace tarn::aes {
namespace {

TARN_AES_TARGET inline void LoadKeys(const Schedule& s, __m128i k[15])
{
    for (int i = 0; i <= s.rounds; ++i) k[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(s.rkb + 16 * i));
}

// The byte schedule holds big-endian words; the instructions want the state bytes in FIPS-197 order,
// which is exactly the byte order of the words.
TARN_AES_TARGET inline __m128i Enc1(__m128i b, const __m128i* k, int rounds)
{
    b = _mm_xor_si128(b, k[0]);
    for (int r = 1; r < rounds; ++r) b = _mm_aesenc_si128(b, k[r]);
    return _mm_aesenclast_si128(b, k[rounds]);
}

TARN_AES_TARGET inline __m128i Dec1(__m128i b, const __m128i* k, int rounds)
{
    b = _mm_xor_si128(b, k[0]);
    for (int r = 1; r < rounds; ++r) b = _mm_aesdec_si128(b, k[r]);
    return _mm_aesdeclast_si128(b, k[rounds]);
}

// One CBC encryption with a 128-bit key's ten rounds spelled out: the chain of the previous
// ciphertext block and the next input block.
TARN_AES_TARGET inline __m128i CbcBlock10(__m128i chain, const std::uint8_t* in, const __m128i* k)
{
    __m128i c = _mm_xor_si128(chain, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
    c = _mm_xor_si128(c, k[0]);
#pragma GCC unroll 9
    for (int r = 1; r < 10; ++r) c = _mm_aesenc_si128(c, k[r]);
    return _mm_aesenclast_si128(c, k[10]);
}

template <bool kEncrypt>
TARN_AES_TARGET inline void Run8(__m128i b[8], const __m128i* k, int rounds)
{
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) b[j] = _mm_xor_si128(b[j], k[0]);
    for (int r = 1; r < rounds; ++r) {
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) b[j] = kEncrypt ? _mm_aesenc_si128(b[j], k[r]) : _mm_aesdec_si128(b[j], k[r]);
    }
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j)
        b[j] = kEncrypt ? _mm_aesenclast_si128(b[j], k[rounds]) : _mm_aesdeclast_si128(b[j], k[rounds]);
}

template <bool kEncrypt>
TARN_AES_TARGET void Ecb(const Schedule& s, const std::uint8_t* in, std::uint8_t* out, std::size_t nblocks)
{
    __m128i k[15];
    LoadKeys(s, k);
    const int rounds = s.rounds;
    for (; nblocks >= 8; nblocks -= 8, in += 128, out += 128) {
        __m128i b[8];
        for (int j = 0; j < 8; ++j) b[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * j));
        Run8<kEncrypt>(b, k, rounds);
        for (int j = 0; j < 8; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * j), b[j]);
    }
    for (; nblocks > 0; --nblocks, in += 16, out += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), kEncrypt ? Enc1(b, k, rounds) : Dec1(b, k, rounds));
    }
}

}  // namespace

TARN_AES_TARGET void NiEncryptBlocks(const Schedule& s, const std::uint8_t* in, std::uint8_t* out, std::size_t n)
{
    Ecb<true>(s, in, out, n);
}

TARN_AES_TARGET void NiDecryptBlocks(const Schedule& s, const std::uint8_t* in, std::uint8_t* out, std::size_t n)
{
    Ecb<false>(s, in, out, n);
}

TARN_AES_TARGET void NiCbcEncrypt(const Schedule& s, std::uint8_t iv[16], const std::uint8_t* in, std::uint8_t* out,
                                  std::size_t nblocks)
{
    __m128i k[15];
    LoadKeys(s, k);
    const int rounds = s.rounds;
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    if (rounds == 10) {
        for (; nblocks > 0; --nblocks, in += 16, out += 16) {
            c = CbcBlock10(c, in, k);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), c);
        }
    } else {
        for (; nblocks > 0; --nblocks, in += 16, out += 16) {
            c = Enc1(_mm_xor_si128(c, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in))), k, rounds);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), c);
        }
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), c);
}

TARN_AES_TARGET void NiCbcEncryptAlongside(const Schedule& s, std::uint8_t iv[16], const std::uint8_t* in,
                                           std::uint8_t* out, std::size_t nblocks, BlockJob& job)
{
    if (s.rounds != 10) return NiCbcEncrypt(s, iv, in, out, nblocks);
    __m128i k[15];
    LoadKeys(s, k);
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    // The job's block is called first so that its instructions are in flight while the four
    // chained encryptions wait on one another.
    for (; nblocks >= 4 && job.count > 0; nblocks -= 4, --job.count, job.blocks += 64) {
        job.compress(job.state, job.blocks, 1);
#pragma GCC unroll 4
        for (int b = 0; b < 4; ++b, in += 16, out += 16) {
            c = CbcBlock10(c, in, k);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), c);
        }
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), c);
    if (nblocks) NiCbcEncrypt(s, iv, in, out, nblocks);
}

TARN_AES_TARGET void NiCbcDecrypt(const Schedule& s, std::uint8_t iv[16], const std::uint8_t* in, std::uint8_t* out,
                                  std::size_t nblocks)
{
    __m128i k[15];
    LoadKeys(s, k);
    const int rounds = s.rounds;
    __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    for (; nblocks >= 8; nblocks -= 8, in += 128, out += 128) {
        __m128i c[8], b[8];
        // All eight ciphertext blocks are read before anything is written, so in == out works.
        for (int j = 0; j < 8; ++j) b[j] = c[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * j));
        Run8<false>(b, k, rounds);
        b[0] = _mm_xor_si128(b[0], prev);
        for (int j = 1; j < 8; ++j) b[j] = _mm_xor_si128(b[j], c[j - 1]);
        for (int j = 0; j < 8; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * j), b[j]);
        prev = c[7];
    }
    for (; nblocks > 0; --nblocks, in += 16, out += 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(Dec1(c, k, rounds), prev));
        prev = c;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), prev);
}

}  // namespace tarn::aes

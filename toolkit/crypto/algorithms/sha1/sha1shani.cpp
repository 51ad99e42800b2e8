// SHA-1 compression with the processor's SHA instructions; compiled for that target only and
// reached only after a run-time check.
#include <immintrin.h>

#include "crypto/algorithms/sha1/sha1.h"

namespace tarn::sha1 {

// Keeps a to d in one register and e in the top lane of another, with a in the highest lane as the
// SHA instructions require. Each pass of the inner loop performs four rounds.
__attribute__((target("sha,sse4.1,ssse3"))) void CompressShaNi(std::uint32_t state[5], const std::uint8_t* data,
                                                               std::size_t nblocks)
{
    // Reverses all 16 bytes, which both reads the words as big-endian and puts the first word in
    // the top lane.
    const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    abcd = _mm_shuffle_epi32(abcd, 0x1B);

    for (; nblocks > 0; --nblocks, data += 64) {
        const __m128i abcd_save = abcd;
        const __m128i e0_save = e0;
        __m128i e1 = _mm_setzero_si128();
        __m128i m[4];
#pragma GCC unroll 20
        for (int g = 0; g < 20; ++g) {
            // e0 and e1 swap roles in each group: one feeds the current rounds, the other keeps
            // abcd from before them, from which the next e is derived.
            __m128i& cur = (g & 1) ? e1 : e0;
            __m128i& other = (g & 1) ? e0 : e1;
            if (g < 4) {
                m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), mask);
            }
            // The first group has e itself, so it is simply added. Later groups hold an old a,
            // which sha1nexte rotates by 30 to make e.
            if (g == 0) {
                cur = _mm_add_epi32(cur, m[0]);
            } else {
                cur = _mm_sha1nexte_epu32(cur, m[g & 3]);
            }
            other = abcd;
            // A schedule slot is finished in three steps over three groups. Words 16 to 19, used
            // in group 4, get msg1 in group 1, the xor in group 2 and msg2 here in group 3.
            if (g >= 3 && g <= 18) m[(g + 1) & 3] = _mm_sha1msg2_epu32(m[(g + 1) & 3], m[g & 3]);
            // Five groups make the 20 rounds that share a function and constant. The selector must
            // be a compile-time immediate, hence the switch.
            switch (g / 5) {
                case 0:
                    abcd = _mm_sha1rnds4_epu32(abcd, cur, 0);
                    break;
                case 1:
                    abcd = _mm_sha1rnds4_epu32(abcd, cur, 1);
                    break;
                case 2:
                    abcd = _mm_sha1rnds4_epu32(abcd, cur, 2);
                    break;
                default:
                    abcd = _mm_sha1rnds4_epu32(abcd, cur, 3);
                    break;
            }
            if (g >= 1 && g <= 16) m[(g + 3) & 3] = _mm_sha1msg1_epu32(m[(g + 3) & 3], m[g & 3]);
            if (g >= 2 && g <= 17) m[(g + 2) & 3] = _mm_xor_si128(m[(g + 2) & 3], m[g & 3]);
        }
        e0 = _mm_sha1nexte_epu32(e0, e0_save);
        abcd = _mm_add_epi32(abcd, abcd_save);
    }

    abcd = _mm_shuffle_epi32(abcd, 0x1B);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
    state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

}  // namespace tarn::sha1

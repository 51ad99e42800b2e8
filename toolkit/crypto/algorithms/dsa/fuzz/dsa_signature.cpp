// Both byte forms of a DSA signature. The first input byte picks the form (even raw, odd DER), the
// rest is the signature. What is read must write back to the same bytes: raw always, DER unless
// it was the fixed 48-byte layout (which is read and never written). A DER value of 21 significant
// bytes is read (verification then refuses it, as every value of q or more) but cannot be written.
#include <cstring>

#include "crypto/algorithms/dsa/dsasigform.h"
#include "krfuzz.h"

namespace {

bool IsFixedLayout(const unsigned char* sig, size_t length)
{
    return length == 48 && sig[0] == 0x30 && sig[1] == 0x2E && sig[2] == 0x02 && sig[3] == 0x15 && sig[25] == 0x02 &&
           sig[26] == 0x15;
}

uint32_t Significant(const unsigned char* v, uint32_t length)
{
    while (length && *v == 0) {
        ++v;
        --length;
    }
    return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    if (size < 1 || size > 1024) return 0;
    const int format = (data[0] & 1) ? 2 : 1;
    const unsigned char* sig = data + 1;
    const uint32_t length = static_cast<uint32_t>(size - 1);
    const unsigned char *r = nullptr, *s = nullptr;
    uint32_t rLen = 0, sLen = 0;
    if (TarnDsaDecodeSignature(format, sig, length, &r, &rLen, &s, &sLen) != 0) return 0;
    KR_FUZZ_CHECK(rLen >= 1 && sLen >= 1);
    KR_FUZZ_CHECK(r >= sig && r + rLen <= sig + length && s >= sig && s + sLen <= sig + length);
    KR_FUZZ_CHECK(Significant(r, rLen) <= TARN_DSA_VALUE_LEN + 1 && Significant(s, sLen) <= TARN_DSA_VALUE_LEN + 1);
    if (Significant(r, rLen) > TARN_DSA_VALUE_LEN || Significant(s, sLen) > TARN_DSA_VALUE_LEN) {
        KR_FUZZ_CHECK(format == 2);
        return 0;
    }
    unsigned char out[TARN_DSA_DER_SIGNATURE_MAX];
    uint32_t outLen = 0;
    KR_FUZZ_CHECK(TarnDsaEncodeSignature(format, r, rLen, s, sLen, out, &outLen) == 0);
    if (format == 1 || !IsFixedLayout(sig, length)) {
        KR_FUZZ_CHECK(outLen == length && std::memcmp(out, sig, length) == 0);
    }
    // Whatever was written reads back to the same values.
    const unsigned char *r2 = nullptr, *s2 = nullptr;
    uint32_t r2Len = 0, s2Len = 0;
    KR_FUZZ_CHECK(TarnDsaDecodeSignature(format, out, outLen, &r2, &r2Len, &s2, &s2Len) == 0);
    KR_FUZZ_CHECK(Significant(r2, r2Len) == Significant(r, rLen) && Significant(s2, s2Len) == Significant(s, sLen));
    KR_FUZZ_CHECK(
        std::memcmp(r2 + r2Len - Significant(r2, r2Len), r + rLen - Significant(r, rLen), Significant(r, rLen)) == 0);
    KR_FUZZ_CHECK(
        std::memcmp(s2 + s2Len - Significant(s2, s2Len), s + sLen - Significant(s, sLen), Significant(s, sLen)) == 0);
    return 0;
}

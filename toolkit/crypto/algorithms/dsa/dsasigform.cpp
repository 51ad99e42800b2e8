/*
 * Converts between a pair of unsigned big-endian integers and the two signature byte forms,
 * without any knowledge of q. Encoding trims both values to their significant bytes, then either
 * right-aligns them in a zeroed buffer or writes them as minimal INTEGERs. Decoding copies
 * nothing: it checks lengths, tags and padding, and returns pointers into the caller's buffer,
 * which must outlive them.
 */
#include "crypto/algorithms/dsa/dsasigform.h"

#include <cstring>

#include "tn/status.h"

namespace {

// Strips leading zero bytes, keeping at least one byte.
void Trim(const unsigned char** v, uint32_t* len)
{
    // Stopping at length 1 keeps zero as the single byte 00, so PutInteger can still read v[0].
    while (*len > 1 && (*v)[0] == 0) {
        ++*v;
        --*len;
    }
}

// Writes one minimal INTEGER; returns bytes written.
uint32_t PutInteger(unsigned char* out, const unsigned char* v, uint32_t len)
{
    // A set top bit would read as negative, so 80 is written as 02 02 00 80, while 7F needs only
    // 02 01 7F.
    uint32_t pad = (v[0] & 0x80) ? 1 : 0;
    out[0] = 0x02;
    out[1] = static_cast<unsigned char>(len + pad);
    if (pad) out[2] = 0;
    memcpy(out + 2 + pad, v, len);
    return 2 + pad + len;
}

// Reads one INTEGER header and content at data[*pos]; checks the sign and the bounds only.
bool GetInteger(const unsigned char* data, uint32_t end, uint32_t* pos, const unsigned char** v, uint32_t* len)
{
    if (*pos + 2 > end || data[*pos] != 0x02) return false;
    uint32_t l = data[*pos + 1];
    // 21 content bytes allow for a sign byte before 20 significant ones.
    if (l == 0 || l > TARN_DSA_VALUE_LEN + 1 || *pos + 2 + l > end) return false;
    const unsigned char* c = data + *pos + 2;
    if (c[0] & 0x80) return false;  // negative
    *v = c;
    *len = l;
    *pos += 2 + l;
    return true;
}

bool Minimal(const unsigned char* v, uint32_t len)
{
    // 00 7F is not minimal because the zero is needless; 00 80 is, and so is a lone 00.
    return !(len > 1 && v[0] == 0 && !(v[1] & 0x80));
}

}  // namespace

int TarnDsaEncodeSignature(int format, const unsigned char* r, uint32_t rLen, const unsigned char* s, uint32_t sLen,
                           unsigned char* out, uint32_t* outLen)
{
    if (r == nullptr || s == nullptr || rLen == 0 || sLen == 0) return TN_ERROR_INVALID_INPUT;
    Trim(&r, &rLen);
    Trim(&s, &sLen);
    if (rLen > TARN_DSA_VALUE_LEN || sLen > TARN_DSA_VALUE_LEN) return TN_ERROR_INVALID_INPUT;
    if (format == 1) {
        memset(out, 0, TARN_DSA_RAW_SIGNATURE_LEN);
        // An 18-byte r starts at offset 2, leaving two zero bytes before it.
        memcpy(out + TARN_DSA_VALUE_LEN - rLen, r, rLen);
        memcpy(out + 2 * TARN_DSA_VALUE_LEN - sLen, s, sLen);
        *outLen = TARN_DSA_RAW_SIGNATURE_LEN;
        return TN_SUCCESS;
    }
    if (format == 2) {
        uint32_t n = 2;
        n += PutInteger(out + n, r, rLen);
        n += PutInteger(out + n, s, sLen);
        out[0] = 0x30;
        // At most 2 * (2 + 21) = 46, so one length byte is enough.
        out[1] = static_cast<unsigned char>(n - 2);
        *outLen = n;
        return TN_SUCCESS;
    }
    return TN_ERROR_INVALID_INPUT;
}

int TarnDsaDecodeSignature(int format, const unsigned char* sig, uint32_t sigLen, const unsigned char** r,
                           uint32_t* rLen, const unsigned char** s, uint32_t* sLen)
{
    if (format == 1) {
        if (sigLen != TARN_DSA_RAW_SIGNATURE_LEN) return TN_ERROR_INVALID_INPUT_LENGTH;
        *r = sig;
        *rLen = TARN_DSA_VALUE_LEN;
        *s = sig + TARN_DSA_VALUE_LEN;
        *sLen = TARN_DSA_VALUE_LEN;
        return TN_SUCCESS;
    }
    if (format != 2) return TN_ERROR_INVALID_INPUT;
    if (sigLen < 2 || sig[0] != 0x30 || sig[1] != sigLen - 2) return TN_ERROR_INVALID_INPUT;
    uint32_t pos = 2;
    const unsigned char *rv, *sv;
    uint32_t rl, sl;
    // Requiring pos to end at sigLen refuses trailing bytes inside the SEQUENCE.
    if (!GetInteger(sig, sigLen, &pos, &rv, &rl) || !GetInteger(sig, sigLen, &pos, &sv, &sl) || pos != sigLen)
        return TN_ERROR_INVALID_INPUT;
    // The fixed 48-byte layout pads both values to 21 bytes; any other padding is refused.
    bool fixedForm =
        sigLen == TARN_DSA_DER_SIGNATURE_MAX && rl == TARN_DSA_VALUE_LEN + 1 && sl == TARN_DSA_VALUE_LEN + 1;
    if (!fixedForm && (!Minimal(rv, rl) || !Minimal(sv, sl))) return TN_ERROR_INVALID_INPUT;
    *r = rv;
    *rLen = rl;
    *s = sv;
    *sLen = sl;
    return TN_SUCCESS;
}

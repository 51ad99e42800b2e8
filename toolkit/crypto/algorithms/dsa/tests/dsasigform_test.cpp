// The byte forms of a DSA signature: what the writer emits and what the strict reader accepts.
#include <gtest/gtest.h>

#include "crypto/algorithms/dsa/dsasigform.h"
#include "openssl_ref.h"
#include "tn/status.h"

namespace {

using dsaref::Bytes;
using dsaref::FromHex;

// Checks the conversion between the pair r, s and its byte forms, without keys or hashing. Encode
// and Decode wrap the toolkit's writer and reader, where format 1 is the 40-byte raw form, format
// 2 is DER and another value is refused. The tests compare written bytes with expected ones, read
// them back, and then feed the reader hand-built signatures. The reader is strict about DER with
// one exception, a 48-byte form in which both integers are padded to 21 bytes.
Bytes Encode(int format, const Bytes& r, const Bytes& s)
{
    // The writer takes no buffer size, so the array must have room for the longest output.
    unsigned char out[TARN_DSA_DER_SIGNATURE_MAX];
    uint32_t len = 0;
    EXPECT_EQ(TarnDsaEncodeSignature(format, r.data(), static_cast<uint32_t>(r.size()), s.data(),
                                     static_cast<uint32_t>(s.size()), out, &len),
              0);
    return Bytes(out, out + len);
}

int Decode(int format, const Bytes& sig, Bytes* r = nullptr, Bytes* s = nullptr)
{
    const unsigned char *rv = nullptr, *sv = nullptr;
    uint32_t rl = 0, sl = 0;
    int status = TarnDsaDecodeSignature(format, sig.data(), static_cast<uint32_t>(sig.size()), &rv, &rl, &sv, &sl);
    // The pointers are read only after success; on an error they may still be null.
    if (status == 0 && r) *r = Bytes(rv, rv + rl);
    if (status == 0 && s) *s = Bytes(sv, sv + sl);
    return status;
}

const Bytes kHighR = FromHex("8bac1ab6 6410435c b7181f95 b16ab97c 92b341c0");  // top bit set
const Bytes kLowS = FromHex("41e2345f 1f56df24 58f426d1 55b4ba2d b6dcd8c8");
const Bytes kShortSignificant = FromHex("1f56df24 58f426d1 55b4ba2d b6dcd8c8 aa");  // 17 bytes
// 19 bytes in all, so the raw writer has to add one more zero and the DER writer has to remove
// two.
const Bytes kShortR = FromHex("0000 1f56df24 58f426d1 55b4ba2d b6dcd8c8 aa");       // with two zero bytes

TEST(DsaSignatureForm, DerIsMinimalWithSignBytesOnlyWhereNeeded)
{
    // The length byte 2d is 45 = (2 + 21) + (2 + 20): r needs a zero in front because its top bit
    // is set, s does not.
    EXPECT_EQ(dsaref::ToHex(Encode(2, kHighR, kLowS)),
              "302d021500" + dsaref::ToHex(kHighR) + "0214" + dsaref::ToHex(kLowS));
    Bytes shortSig = Encode(2, kShortR, kLowS);
    EXPECT_EQ(shortSig.size(), 2u + 2 + 17 + 2 + 20);  // 0x1f has its top bit clear: no sign byte
    Bytes r, s;
    ASSERT_EQ(Decode(2, shortSig, &r, &s), 0);
    EXPECT_EQ(r, kShortSignificant);
    EXPECT_EQ(s, kLowS);
}

TEST(DsaSignatureForm, RawIsFortyBytesRightAligned)
{
    Bytes raw = Encode(1, kShortR, kLowS);
    ASSERT_EQ(raw.size(), 40u);
    // Three zeros and 17 significant bytes fill the 20-byte half.
    Bytes expectedR(3, 0);
    expectedR.insert(expectedR.end(), kShortSignificant.begin(), kShortSignificant.end());
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 20), expectedR);
    Bytes r, s;
    ASSERT_EQ(Decode(1, raw, &r, &s), 0);
    EXPECT_EQ(s, kLowS);
    // A wrong raw length has its own status, unlike the DER faults, which give
    // TN_ERROR_INVALID_INPUT.
    EXPECT_EQ(Decode(1, Bytes(39)), TN_ERROR_INVALID_INPUT_LENGTH);
    EXPECT_EQ(Decode(1, Bytes(41)), TN_ERROR_INVALID_INPUT_LENGTH);
}

TEST(DsaSignatureForm, FixedFortyEightByteFormIsAccepted)
{
    // Both values right-aligned in 21 bytes, as signed-data writers pad them.
    Bytes padded = FromHex("302e 0215 00" + dsaref::ToHex(kHighR) + "0215 00" + dsaref::ToHex(kLowS));
    Bytes r, s;
    ASSERT_EQ(Decode(2, padded, &r, &s), 0);
    // The reader returns the 21 content bytes with their padding, so the first byte is skipped.
    EXPECT_EQ(Bytes(r.begin() + 1, r.end()), kHighR);
    EXPECT_EQ(Bytes(s.begin() + 1, s.end()), kLowS);
    Bytes paddedShort =
        FromHex("302e 0215 00000000" + dsaref::ToHex(kShortSignificant) + "0215 00" + dsaref::ToHex(kLowS));
    EXPECT_EQ(Decode(2, paddedShort), 0);
}

TEST(DsaSignatureForm, MalformedDerIsRefused)
{
    // Both values are 20 bytes with a clear top bit, so the well-formed signature is 302c 0214 r
    // 0214 s; the cases below depart from it.
    const std::string r = dsaref::ToHex(kLowS), s = dsaref::ToHex(kLowS);
    struct Case {
        const char* what;
        std::string hex;
    } cases[] = {
        {"empty", ""},
        {"one byte", "30"},
        {"not a SEQUENCE", "312c 0214" + r + "0214" + s},
        {"long-form length", "30812c 0214" + r + "0214" + s},
        {"length too long", "302d 0214" + r + "0214" + s},
        {"byte after the SEQUENCE", "302c 0214" + r + "0214" + s + "00"},
        {"INTEGER of 22 bytes", "302e 0216 0000" + r + "0214" + s},
        {"INTEGER long-form length", "302d 028114" + r + "0214" + s},
        {"zero-length INTEGER", "3018 0200 0214" + s},
        {"negative r", "302c 0214 c1" + r.substr(2) + "0214" + s},
        {"non-minimal r", "302d 0215 00" + r + "0214" + s},
        {"padded s in a 47-byte signature", "302d 0214" + r + "0215 00" + s},
        {"one INTEGER", "3016 0214" + r},
        {"OCTET STRING in place of s", "302c 0214" + r + "0414" + s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Decode(2, FromHex(c.hex)), TN_ERROR_INVALID_INPUT) << c.what;
    }
    // The bytes are the valid ones, so the format number alone causes the refusal.
    EXPECT_EQ(Decode(3, FromHex("302c 0214" + r + "0214" + s)), TN_ERROR_INVALID_INPUT) << "unknown form";
}

}  // namespace

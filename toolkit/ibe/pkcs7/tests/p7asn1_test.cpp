// The certificate and signer-info types: decode of a certificate made by OpenSSL and re-encoding
// to the same bytes, the to-be-signed bytes kept by reference, and SignerInfo with and without
// its optional parts.
#include <gtest/gtest.h>

#include "ibe/pkcs7/common/p7asn1.h"
#include "p7openssl.h"
#include "p7testutil.h"

namespace p7test {
namespace {

using Asn1Test = P7Fixture;

// A self-signed DSA certificate (OpenSSL, 1024/160, serial 0x1234, with extensions).
Bytes MakeCertificate();

// Decodes the certificate twice: first into a full structure that must encode back to the same
// bytes, then into the form that leaves the signed part undecoded.
TEST_F(Asn1Test, CertificateRoundTripsByteForByte)
{
    Bytes der = MakeCertificate();
    ASSERT_FALSE(der.empty());
    // The decoder moves this pointer past what it read, so a copy of the start address is passed.
    // Ending at the end of der shows that no bytes were left over.
    const unsigned char* p = der.data();
    Asn1X509Cert* cert = d2i_Asn1X509Cert(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(p, der.data() + der.size());
    EXPECT_EQ(ASN1_INTEGER_get(cert->innerCert->serialNum), 0x1234);
    ASSERT_NE(cert->innerCert->version, nullptr);
    // X.509 versions count from zero, so 2 means version 3, the one that allows extensions.
    EXPECT_EQ(ASN1_INTEGER_get(cert->innerCert->version), 2);
    EXPECT_GT(sk_ASN1_VALUE_num(cert->innerCert->extensions), 0);
    // The public key is held as encoded bytes, starting with the SEQUENCE tag 0x30.
    EXPECT_EQ(cert->innerCert->pubKey->data[0], 0x30);
    // A null output only asks for the length. The second call advances q, which is why
    // again.data() is not passed directly.
    int length = i2d_Asn1X509Cert(cert, nullptr);
    ASSERT_EQ(length, static_cast<int>(der.size()));
    Bytes again(length);
    unsigned char* q = again.data();
    EXPECT_EQ(i2d_Asn1X509Cert(cert, &q), length);
    EXPECT_EQ(again, der);
    Asn1X509Cert_free(cert);
    Asn1X509Cert_free(nullptr);

    // The decoded value refers to memory in der, so der must outlive it.
    Asn1X509CertToVerify* tbs = nullptr;
    ASSERT_EQ(TarnDecodeX509CertToVerifyCreate(lib, der.data(), static_cast<uint32_t>(der.size()), &tbs), 0);
    // The to-be-signed part points into the input: the bytes the signature covers, unchanged.
    EXPECT_GE(tbs->innerCert->data, der.data());
    EXPECT_LT(tbs->innerCert->data, der.data() + der.size());
    EXPECT_EQ(tbs->innerCert->data[0], 0x30);
    Asn1X509CertToVerify_free(tbs);
    // One byte less leaves the outer length claiming more than the buffer holds.
    Bytes cut(der.begin(), der.end() - 1);
    EXPECT_EQ(TarnDecodeX509CertToVerifyCreate(lib, cut.data(), static_cast<uint32_t>(cut.size()), &tbs),
              TN_ERROR_UNKNOWN_BER);
}

// Builds the encodings from a common head and tail, so the cases differ only in the optional or
// damaged part.
TEST_F(Asn1Test, SignerInfoOptionalPartsByTag)
{
    const std::string head = "020100 300B 3006310430020500 020101 3009 06052B0E03021A0500 ";
    const std::string attrs = "A00A 3008 0603550403 3101 05 ";
    const std::string tail = "3009 06072A8648CE380403 0403 010203";
    // ok tells whether decoding should succeed, and hasAttrs whether authAttributes should then be
    // set. The wrong-tag case swaps the first two bytes 0201 for 0401, which changes the type but
    // keeps the length.
    struct Case {
        const char* name;
        std::string hex;
        bool ok;
        bool hasAttrs;
    } cases[] = {
        {"with attributes", head + attrs + tail, true, true},
        {"without attributes", head + tail, true, false},
        {"with unauthenticated", head + attrs + tail + " A100", true, true},
        {"missing signature", head + attrs + "3009 06072A8648CE380403", false, false},
        {"stray element", head + attrs + tail + " 0500", false, false},
        {"wrong version tag", "0401" + head.substr(4) + attrs + tail, false, false},
    };
    for (const Case& c : cases) {
        Bytes body = Hex(c.hex);
        // A single length byte is enough only below 128. The longest body here is 30 + 12 + 16 + 2
        // = 60 bytes, so a longer case would need the long form.
        Bytes der = {0x30, static_cast<unsigned char>(body.size())};
        der.insert(der.end(), body.begin(), body.end());
        Asn1SignerInfo* info = nullptr;
        int status = TarnDecodeSignerInfoCreate(lib, der.data(), static_cast<uint32_t>(der.size()), &info);
        EXPECT_EQ(status == 0, c.ok) << c.name;
        // A refused input leaves nothing to examine or free.
        if (!info) continue;
        EXPECT_EQ(info->authAttributes != nullptr, c.hasAttrs) << c.name;
        EXPECT_EQ(info->signature->length, 3) << c.name;
        if (c.hasAttrs) {
            // Re-encoding a value with attributes gives the input back.
            Bytes out(der.size() + 8);
            uint32_t n = 0;
            EXPECT_EQ(TarnP7EncodeItem(info, ASN1_ITEM_rptr(Asn1SignerInfo), out.data(),
                                       static_cast<uint32_t>(out.size()), &n),
                      0);
            // The case ending in A100 only has to encode without error; its bytes are not
            // compared.
            if (c.hex.find("A100") == std::string::npos) {
                EXPECT_EQ(Bytes(out.begin(), out.begin() + n), der) << c.name;
            }
        }
        Asn1SignerInfo_free(info);
    }
}

}  // namespace
}  // namespace p7test

namespace p7test {
namespace {
// Defined in a reopened unnamed namespace, which is the same one within this source file, so it
// matches the declaration near the top. The bytes are returned by value, and a test may change its
// copy.
Bytes MakeCertificate()
{
    return SharedSigner().certDer;
}
}  // namespace
}  // namespace p7test

// X.500 names: building, encoding and decoding byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "crypto/api/tests/frame_fixture.h"
#include "ibe/cert/x500name.h"
#include "providers/der/tests/dertestutil.h"

namespace {

// The tests build, encode and decode X.500 names on one name object per test and compare the
// results as hex strings. Valid encodings must come back unchanged after decoding and encoding;
// malformed ones must be refused and leave the name empty. Some tests look straight into the RDN
// and attribute arrays, and one hangs its own RDN into them to reach a state that decoding does
// not produce.
class X500NameTest : public FrameTest {
protected:
    void SetUp() override
    {
        FrameTest::SetUp();
        ASSERT_EQ(TarnCreateX500NameObject(lib, &name), 0);
    }
    void TearDown() override
    {
        TarnDestroyX500Name(&name);
        FrameTest::TearDown();
    }
    // Encodes in two calls: the first, without a buffer, must fail as too small but still report
    // the size, and the second gets exactly that size.
    Bytes Encode()
    {
        uint32_t length = 0;
        EXPECT_EQ(TarnEncodeX500Name(name, nullptr, 0, &length), TN_ERROR_BUFFER_TOO_SMALL);
        Bytes out(length);
        EXPECT_EQ(TarnEncodeX500Name(name, out.data(), length, &length), 0);
        return out;
    }
    TarnX500Name* name = nullptr;
};

TEST_F(X500NameTest, CommonNameAsT61String)
{
    // The argument 0 asks for no new RDN, but the name is still empty, so the first one is created
    // anyway.
    ASSERT_EQ(TarnAddAttributeToX500Name(name, 0, TarnAttributeTypeCommonName, "alice@example.com"), 0);
    EXPECT_EQ(ToHex(Encode()), "301C311A301806035504031411616C696365406578616D706C652E636F6D");
    EXPECT_EQ(TarnAddAttributeToX500Name(name, 0, TarnAttributeTypeCommonName, nullptr), TN_ERROR_INVALID_INPUT);
    // The refused attribute had already taken a slot in the array; the count shows that it was
    // given back.
    EXPECT_EQ(name->rdns[0].attributeCount, 1u);
}

TEST_F(X500NameTest, RoundTripsByteForByte)
{
    const char* names[] = {
        // CN as T61String, O as PrintableString, two RDNs.
        "30273110300E060355040A13074578616D706C65311330110603550403140A616C6963652023313A53",
        // Two attributes in one SET.
        "3020311E300C06035504031405616C696365300E060355040A13074578616D706C65",
        // One long CN (length 0x81 form).
        "",
    };
    // The value has 127 bytes (7F), the largest length in short form. The attribute is 5 + 2 + 127
    // = 134 (86), the SET 3 + 134 = 137 (89) and the name 3 + 137 = 140 (8C), so these three need
    // the 81 form.
    std::string longName =
        "30"
        "81"
        "8C"
        "31"
        "81"
        "89"
        "30"
        "81"
        "86"
        "0603550403"
        "14"
        "7F" +
        std::string(254, 'A');
    // The same object is decoded into again and again, so each decoding must also drop the
    // previous content.
    for (std::string hex : {std::string(names[0]), std::string(names[1]), longName}) {
        Bytes der = Hex(hex);
        ASSERT_EQ(TarnDecodeX500Name(name, der.data(), (uint32_t)der.size()), 0) << hex;
        EXPECT_EQ(Encode(), der) << hex;
    }
    Bytes two = Hex(names[1]);
    ASSERT_EQ(TarnDecodeX500Name(name, two.data(), (uint32_t)two.size()), 0);
    EXPECT_EQ(name->rdnCount, 1u);
    EXPECT_EQ(name->rdns[0].attributeCount, 2u);
}

TEST_F(X500NameTest, MalformedNamesAndEmptyParts)
{
    const char* bad[] = {
        "3080310F300D060355040A13064578616D706C650000",  // indefinite length
        "3011310F300D060355040A13064578616D706C65",      // outer length too long
        "300F310F300D060355040A13064578616D706C65FF",    // trailing byte
        "3011310F300D0403550403130645"
        "78616D706C6500",  // type not an OID
        "3011310F300D0603550403300645"
        "78616D706C6500",  // constructed value
        "3002"
        "3100",  // empty RDN
        "3010310E300C060355040A130645"
        "78616D706C",                                // inner overrun
        "3111310F300D060355040A13064578616D706C65",  // not a SEQUENCE
    };
    for (const char* hex : bad) {
        Bytes der = Hex(hex);
        EXPECT_EQ(TarnDecodeX500Name(name, der.data(), (uint32_t)der.size()), TN_ERROR_INVALID_ENCODING) << hex;
        // RDNs read before the error was found must be gone as well.
        EXPECT_EQ(name->rdnCount, 0u);
    }
    uint32_t length = 0;
    EXPECT_EQ(TarnEncodeX500Name(name, nullptr, 0, &length), TN_ERROR_INVALID_INPUT);  // no RDN
    Bytes empty = Hex("3000");
    // An empty SEQUENCE is accepted when decoding, yet the resulting name cannot be encoded,
    // because encoding needs at least one RDN.
    EXPECT_EQ(TarnDecodeX500Name(name, empty.data(), 2), 0);
    EXPECT_EQ(TarnEncodeX500Name(name, nullptr, 0, &length), TN_ERROR_INVALID_INPUT);
    name->rdns = nullptr;
    // This RDN lives on the stack and is attached by hand to get one without attributes.
    TarnX500Rdn rdn{};
    name->rdns = &rdn;
    name->rdnCount = 1;
    EXPECT_EQ(TarnEncodeX500Name(name, nullptr, 0, &length), TN_ERROR_INVALID_INPUT);  // RDN without attribute
    // Detached again before TearDown, which would otherwise pass the stack address to TnFree.
    name->rdns = nullptr;
    name->rdnCount = 0;
}

}  // namespace

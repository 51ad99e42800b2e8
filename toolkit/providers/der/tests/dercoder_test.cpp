// The coder framework: AlgorithmIdentifier, key-info wrappers and the searches over coder lists.
#include "providers/der/source/dercoder.h"
#include "dertestutil.h"
#include "tn/algorithm.h"
#include "tn/key.h"

namespace {

// Checks encoders, decoders and the coder search against DER written out as hex, so that a change
// of even one octet shows up. The encoders are called first without a buffer to get a size and
// then with one, and their output feeds the decoders. The search is given hand-built structures
// and a list of coders; what a coder was told is read back from the shared gLog. Structures
// returned by successful decodes are freed by the test.
TEST_F(LibCtxFixture, EncodeAlgIdSizingAndNullParameters)
{
    uint32_t length = 0;
    ASSERT_EQ(TN_ERROR_BUFFER_TOO_SMALL,
              TarnEncodeAlgId(ctx, kOid.data(), kOid.size(), nullptr, 0, 1, nullptr, 0, &length));
    // 2 octets of SEQUENCE header, 11 for the OID element (2 + 9) and 2 for the NULL make 15.
    EXPECT_EQ(15u, length);
    Bytes out(length);
    ASSERT_EQ(0, TarnEncodeAlgId(ctx, kOid.data(), kOid.size(), nullptr, 0, 1, out.data(), out.size(), &length));
    EXPECT_EQ("300D06092A864886F70D0101010500", ToHex(out));
    EXPECT_EQ(0, RunAsn1Parse(out));

    // Flag clear: the parameters are omitted; a given element is carried verbatim.
    ASSERT_EQ(0, TarnEncodeAlgId(ctx, kOid.data(), kOid.size(), nullptr, 0, 0, out.data(), out.size(), &length));
    // Only 13 of the 15 octets in out belong to this result, so the comparison is limited to
    // length.
    EXPECT_EQ("300B06092A864886F70D010101", ToHex(out.data(), length));
    Bytes params = Hex("0410000102030405060708090A0B0C0D0E0F");
    Bytes big(64);
    // The flag is still 1, but a given element takes the place of the NULL: 11 + 18 content octets
    // give the length 1D.
    ASSERT_EQ(0, TarnEncodeAlgId(ctx, kOid.data(), kOid.size(), params.data(), params.size(), 1, big.data(), big.size(),
                                 &length));
    big.resize(length);
    EXPECT_EQ("301D06092A864886F70D010101" + ToHex(params), ToHex(big));

    Asn1AlgorithmId* decoded = nullptr;
    ASSERT_EQ(0, TarnDecodeAlgIdCreate(ctx, big.data(), big.size(), &decoded));
    EXPECT_EQ(ToHex(kOid), ToHex(decoded->oid->data, decoded->oid->length));
    // The decoded parameters keep their own header, 0410, because the field holds a complete
    // element.
    EXPECT_EQ(ToHex(params), ToHex(decoded->params->data, decoded->params->length));
    Asn1AlgorithmId_free(decoded);
    Bytes notAlgId = Hex("0403010203");
    // An OCTET STRING stands where the outer SEQUENCE is required.
    EXPECT_EQ(TN_ERROR_UNKNOWN_BER, TarnDecodeAlgIdCreate(ctx, notAlgId.data(), notAlgId.size(), &decoded));
}

TEST_F(LibCtxFixture, AlgorithmFromBerReportsTheKindOfStructure)
{
    // The four inputs differ in their leading elements: an OID, a SEQUENCE followed by a BIT
    // STRING, an INTEGER followed by an OID, and an INTEGER followed by a SEQUENCE.
    Bytes algId = Hex("300B06092A864886F70D010101");
    Bytes spki = Hex("3012 300B06092A864886F70D010101 03030000FF");
    Bytes pkcs8 = Hex("3015 020100 300B06092A864886F70D010101 0403AABBCC");
    Bytes seqIntOid = Hex("300E 020100 06092A864886F70D010101");
    // The matching coder comes second, so the expected index 1 shows that the search went past a
    // coder that declined.
    TnDerCoder coders[] = {NeverCoder, FakeCoder};
    struct {
        const Bytes* ber;
        uint32_t kind;
    } cases[] = {{&algId, 2}, {&spki, 3}, {&seqIntOid, 4}, {&pkcs8, 5}};
    for (const auto& c : cases) {
        // Index starts at 9, which no entry of a two-coder list can have, so a value left
        // unwritten would fail the check.
        uint32_t algorithm = 0, index = 9;
        ASSERT_EQ(0, TarnGetAlgorithmFromBer(ctx, c.ber->data(), c.ber->size(), coders, 2, &algorithm, &index));
        EXPECT_EQ(77u, algorithm);
        EXPECT_EQ(1u, index);
        // The search returns only algorithm and index; the kind is visible only through what the
        // coder recorded.
        EXPECT_EQ(c.kind, gLog.lastKind);
    }
    uint32_t algorithm = 0, index = 0;
    TnDerCoder none[] = {NeverCoder};
    EXPECT_EQ(TN_ERROR_UNKNOWN_BER,
              TarnGetAlgorithmFromBer(ctx, algId.data(), algId.size(), none, 1, &algorithm, &index));
    // Without a match the outputs are still written: algorithm becomes 0xFFFF and index the number
    // of coders tried, here 1.
    EXPECT_EQ(0xFFFFu, algorithm);
    EXPECT_EQ(1u, index);
    // No list given and none in the library context.
    EXPECT_EQ(TN_ERROR_NO_DER_CODERS,
              TarnGetAlgorithmFromBer(ctx, algId.data(), algId.size(), nullptr, 0, &algorithm, &index));
    // A skipped element that does not fit.
    Bytes bad = Hex("3006 0405AABB 0601");
    // The OCTET STRING announces 5 octets but only 4 remain in the SEQUENCE.
    EXPECT_EQ(TN_ERROR_UNKNOWN_BER,
              TarnGetAlgorithmFromBer(ctx, bad.data(), bad.size(), coders, 2, &algorithm, &index));
}

TEST_F(LibCtxFixture, KeyInfoWrappersSizeExactlyAndParse)
{
    Bytes key = Hex("0102030405FE");  // last octet has low bits clear: still 0 unused bits
    Bytes params = Hex("0500");
    uint32_t length = 0;
    ASSERT_EQ(TN_ERROR_BUFFER_TOO_SMALL,
              TarnEncodePrivateKeyInfoDer(ctx, kOid.data(), kOid.size(), params.data(), params.size(), key.data(),
                                          key.size(), nullptr, 0, &length));
    // Allocated at exactly the reported size, so the second call also proves that the size is
    // enough.
    Bytes pki(length);
    uint32_t written = 0;
    ASSERT_EQ(0, TarnEncodePrivateKeyInfoDer(ctx, kOid.data(), kOid.size(), params.data(), params.size(), key.data(),
                                             key.size(), pki.data(), pki.size(), &written));
    EXPECT_EQ(length, written);
    // Content length 1A is 26: 3 for the version, 15 for the algorithm with its NULL, 8 for the
    // key element.
    EXPECT_EQ("301A020100300D06092A864886F70D01010105000406" + ToHex(key), ToHex(pki));
    EXPECT_EQ(0, RunAsn1Parse(pki));

    ASSERT_EQ(TN_ERROR_BUFFER_TOO_SMALL, TarnEncodeSubjectPublicKeyDer(ctx, kOid.data(), kOid.size(), nullptr, 0,
                                                                       key.data(), key.size(), nullptr, 0, &length));
    Bytes spki(length);
    ASSERT_EQ(0, TarnEncodeSubjectPublicKeyDer(ctx, kOid.data(), kOid.size(), nullptr, 0, key.data(), key.size(),
                                               spki.data(), spki.size(), &written));
    // The BIT STRING length is 7 for a 6-octet key, since the 00 count of unused bits comes first.
    // With no parameters the algorithm takes 13 octets, and 13 + 9 gives 16 hex.
    EXPECT_EQ("3016300B06092A864886F70D010101030700" + ToHex(key), ToHex(spki));
    EXPECT_EQ(0, RunAsn1Parse(spki));

    Asn1PrivateKeyInfo* info = nullptr;
    // The null last argument switches off the fallback to the IBE key form.
    ASSERT_EQ(0, TarnDecodePriKeyInfoCreate(ctx, pki.data(), pki.size(), &info, nullptr));
    EXPECT_EQ(ToHex(key), ToHex(ASN1_STRING_get0_data(info->encodedKey), ASN1_STRING_length(info->encodedKey)));
    Asn1PrivateKeyInfo_free(info);
    Asn1SubjectPublicKey* pub = nullptr;
    ASSERT_EQ(0, TarnDecodeSubjPubKeyCreate(ctx, spki.data(), spki.size(), &pub));
    Asn1SubjectPublicKey_free(pub);
    // Each wrapper goes to the other's decoder: one begins with a SEQUENCE where the version
    // INTEGER is due, the other the reverse. The pointers freed above are overwritten by the
    // decoders, not read.
    EXPECT_EQ(TN_ERROR_UNKNOWN_BER, TarnDecodePriKeyInfoCreate(ctx, spki.data(), spki.size(), &info, nullptr));
    EXPECT_EQ(TN_ERROR_UNKNOWN_BER, TarnDecodeSubjPubKeyCreate(ctx, pki.data(), pki.size(), &pub));
}

}  // namespace

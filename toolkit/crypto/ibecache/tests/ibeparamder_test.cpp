// The DER forms of identity-based parameters, written and read back through parameter objects.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "../../../providers/der/tests/dertestutil.h"
#include "crypto/algorithms/ibe/ops/ibeobj.h"
#include "crypto/api/paramobj.h"
#include "fakescheme.h"
#include "providers/der/algorithms/ibeder.h"
#include "tn/der.h"
#include "tn/mpint.h"
#include "tn/parameter.h"

namespace {

// Keeps the coordinate octets that Get points into, so a Pt must outlive the info records made
// from it.
struct Pt {
    Bytes x, y;
    explicit Pt(unsigned long yv) { fakescheme::PointFromY(yv, &x, &y); }
    TnIBEPoint Get() { return {0, {x.data(), (uint32_t)x.size()}, {y.data(), (uint32_t)y.size()}}; }
};

// Adds the OpenSSL math context to the shared library context fixture, as setting points needs
// arithmetic modulo p. The tests make an object from raw parameters, encode it with a coder, and
// read the DER back into a fresh object through TnParameterParamBer. Encoding that object again
// and comparing octets shows that nothing was lost on the way.
class IbeParamDerTest : public LibCtxFixture {
protected:
    void SetUp() override
    {
        LibCtxFixture::SetUp();
        ASSERT_EQ(0, TnCreateMpIntCtx(ctx, TnMpIntImplOpenSSL, nullptr, &mp));
        ASSERT_EQ(0, TnSetLibCtxParam(ctx, TnLibCtxParamMpCtx, mp));
        p = fakescheme::P();
        q = fakescheme::Q();
    }
    void TearDown() override
    {
        // The math context was created on the library context, so it goes first, before the base
        // class takes the library context down.
        TnDestroyMpIntCtx(&mp);
        LibCtxFixture::TearDown();
    }
    TnParameterObject* Make(TnParamFunction param, void* info)
    {
        TnParameterObject* obj = nullptr;
        EXPECT_EQ(0, TnCreateParameterObject(ctx, nullptr, nullptr, &obj));
        EXPECT_EQ(0, TnSetParameterParam(obj, param, info));
        return obj;
    }
    // Encodes in two calls: the first has no buffer and must answer that it is too small while
    // giving the length, the second fills a buffer of that size. Any other first answer means a
    // refusal and yields an empty vector, with the code in status if the caller asked for it.
    Bytes Encode(TnDerCoder coder, TnParameterObject* obj, int* status = nullptr)
    {
        uint32_t length = 0;
        int s = TnDerEncodeAlgId(ctx, coder, obj, nullptr, 0, &length);
        if (status) *status = s;
        if (s != TN_ERROR_BUFFER_TOO_SMALL) return {};
        Bytes out(length);
        EXPECT_EQ(0, TnDerEncodeAlgId(ctx, coder, obj, out.data(), out.size(), &length));
        return out;
    }
    TnMpIntCtx* mp = nullptr;
    Bytes p, q;
    // The points are built with the fixture object, before SetUp runs, because they need only the
    // fake scheme and no library context.
    Pt base{5}, pub{7}, beta{17}, gamma{19};
};

TEST_F(IbeParamDerTest, BfFormsRoundTripByteForByte)
{
    TnBFType1IBEParamsInfo info{{p.data(), (uint32_t)p.size()}, {q.data(), (uint32_t)q.size()}, base.Get(), pub.Get()};
    TnParameterObject* obj = Make(TnParameterParamBFType1IBEParams, &info);
    Bytes toolkit = Encode(TnDerCoderBFType1IBEParams, obj);
    Bytes ietf = Encode(TnDerCoderBFType1IBEParamsIETF, obj);
    ASSERT_FALSE(toolkit.empty());
    ASSERT_FALSE(ietf.empty());
    EXPECT_NE(toolkit, ietf);  // each form keeps its own encoding
    EXPECT_EQ(toolkit, Encode(TnDerCoderBFType1IBEParams, obj));
    EXPECT_EQ(0, RunAsn1Parse(toolkit));
    EXPECT_EQ(0, RunAsn1Parse(ietf));
    // The OID inside, the prime-field OID, coefficients 0 and 1, uncompressed points.
    std::string hex = ToHex(toolkit);
    // Tag 06, length 0B and the 11 octets of the identifier.
    EXPECT_NE(std::string::npos, hex.find("060B6086480186FD1E01010101"));
    EXPECT_NE(std::string::npos, hex.find("06072A8648CE3D0101"));
    // 0x15 is 21, the width of p: the coefficient 1 is written at full width as 20 zero octets and
    // 01.
    EXPECT_NE(std::string::npos, hex.find("0415" + std::string(40, '0') + "01"));
    // 0x2B is 43, the form octet 04 followed by x and y with 21 octets each.
    EXPECT_NE(std::string::npos, hex.find("042B04" + ToHex(pub.x) + ToHex(pub.y)));

    // Both coders are offered for both encodings, so the right one must be picked from the data.
    // The object read back must then give both forms again, whichever form it came from.
    TnDerCoder coders[] = {TnDerCoderBFType1IBEParamsIETF, TnDerCoderBFType1IBEParams};
    for (const Bytes* der : {&toolkit, &ietf}) {
        TnBerInfo ber{coders, 2, der->data(), (uint32_t)der->size()};
        TnParameterObject* back = nullptr;
        ASSERT_EQ(0, TnCreateParameterObject(ctx, nullptr, nullptr, &back));
        ASSERT_EQ(0, TnSetParameterParam(back, TnParameterParamBer, &ber));
        EXPECT_EQ(toolkit, Encode(TnDerCoderBFType1IBEParams, back));
        EXPECT_EQ(ietf, Encode(TnDerCoderBFType1IBEParamsIETF, back));
        TnDestroyParameterObject(&back);
    }
    int status = 0;
    // The object holds BF parameters, so the BB coder has to refuse to write it. The two calls
    // below ask the coders the same question directly, without encoding anything.
    Encode(TnDerCoderBBType1IBEParams, obj, &status);
    EXPECT_EQ(TN_ERROR_INVALID_PARAM_OBJ, status);
    EXPECT_EQ(0, TnDerCoderBFType1IBEParams(nullptr, obj, TN_DER_CODER_IS_MINE));
    EXPECT_EQ(TN_ERROR_UNKNOWN_BER, TnDerCoderBBType1IBEParams(nullptr, obj, TN_DER_CODER_IS_MINE));

    // Another last arc of the inner OID parses but is not this form.
    Bytes wrongOid = toolkit;
    // The search counts hex digits, two per octet, so halving the position gives the octet offset
    // of the tag. The identifier's last octet is then at + 12: one tag, one length and ten octets
    // come before it.
    size_t at = ToHex(wrongOid).find("060B6086480186FD1E01010101") / 2;
    wrongOid[at + 12] = 0x02;
    TnBerInfo ber{coders, 2, wrongOid.data(), (uint32_t)wrongOid.size()};
    TnParameterObject* back = nullptr;
    ASSERT_EQ(0, TnCreateParameterObject(ctx, nullptr, nullptr, &back));
    EXPECT_EQ(TN_ERROR_UNKNOWN_BER, TnSetParameterParam(back, TnParameterParamBer, &ber));
    // A type of 0 means that the failed set left the object empty, not half filled.
    EXPECT_EQ(0u, back->paramType);
    TnDestroyParameterObject(&back);
    TnDestroyParameterObject(&obj);
}

// Decodes the toolkit BF form, lets `change` alter its curve description, and encodes it again.
Bytes Altered(const Bytes& der, void (*change)(Asn1EcParameters*))
{
    // d2i moves the pointer it is given past what it has read, so it gets a copy of the start
    // address.
    const unsigned char* cursor = der.data();
    Asn1IBEParams* s = d2i_Asn1IBEParams(nullptr, &cursor, der.size());
    if (!s) return {};
    // Decoded points carry no coordinate size: set them again so they can be written.
    for (Asn1EcPoint* pt : {s->pubPoint, s->ecParams->basePoint}) {
        // The coordinates are copied out first, because the setter is about to overwrite the very
        // point they come from.
        Bytes x(pt->x, pt->x + pt->xLength), y(pt->y, pt->y + pt->yLength);
        TarnAsn1EcPointSet(pt, 0, pt->xLength, x.data(), x.size(), y.data(), y.size());
    }
    change(s->ecParams);
    // With a null output pointer i2d allocates the buffer itself, which is why it is given back
    // with OPENSSL_free. On failure the length is not positive and the result is empty, which the
    // caller checks for.
    unsigned char* out = nullptr;
    int length = i2d_Asn1IBEParams(s, &out);
    Asn1IBEParams_free(s);
    Bytes result(out, out + std::max(length, 0));
    OPENSSL_free(out);
    return result;
}

void SetLast(ASN1_OCTET_STRING* value, unsigned char last)
{
    // Works on a copy and writes it back at the same length, so that just the value changes and
    // not the field width. A coefficient of 20 zero octets and 01 becomes 20 zero octets and 02
    // for last = 2. An empty string is left alone.
    Bytes v(ASN1_STRING_get0_data(value), ASN1_STRING_get0_data(value) + ASN1_STRING_length(value));
    if (v.empty()) return;
    v.back() = last;
    ASN1_OCTET_STRING_set(value, v.data(), static_cast<int>(v.size()));
}

TEST_F(IbeParamDerTest, AnotherCurveIsRefused)
{
    TnBFType1IBEParamsInfo info{{p.data(), (uint32_t)p.size()}, {q.data(), (uint32_t)q.size()}, base.Get(), pub.Get()};
    TnParameterObject* obj = Make(TnParameterParamBFType1IBEParams, &info);
    const Bytes good = Encode(TnDerCoderBFType1IBEParams, obj);
    TnDestroyParameterObject(&obj);
    // Each row makes one change to a good encoding. The first changes nothing and must be
    // accepted, which shows that decoding and encoding again does not itself cause the refusals in
    // the other rows.
    struct Case {
        const char* name;
        void (*change)(Asn1EcParameters*);
    } cases[] = {
        {"unchanged", [](Asn1EcParameters*) {}},
        {"version 2", [](Asn1EcParameters* ec) { ASN1_INTEGER_set(ec->version, 2); }},
        {"characteristic-two field",
         [](Asn1EcParameters* ec) {
             // Differs from the prime-field identifier 2A8648CE3D0101 only in its last octet, so
             // the whole identifier has to be compared.
             static const unsigned char kChar2[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x01, 0x02};
             TarnAsn1StringSetData(ec->fieldId->oid, kChar2, sizeof kChar2);
         }},
        {"y^2 = x^3 + 5x + 7",
         [](Asn1EcParameters* ec) {
             SetLast(ec->curve->coeffA, 5);
             SetLast(ec->curve->coeffB, 7);
         }},
        {"b = 2", [](Asn1EcParameters* ec) { SetLast(ec->curve->coeffB, 2); }},
        {"negative p",
         [](Asn1EcParameters* ec) {
             // Only the sign changes and the magnitude stays that of p, so a reader that looks at
             // the octets alone would miss it. The BIGNUM is newly allocated by the conversion and
             // has to be freed here.
             BIGNUM* bn = ASN1_INTEGER_to_BN(ec->fieldId->prime, nullptr);
             BN_set_negative(bn, 1);
             BN_to_ASN1_INTEGER(bn, ec->fieldId->prime);
             BN_free(bn);
         }},
        {"negative q",
         [](Asn1EcParameters* ec) {
             BIGNUM* bn = ASN1_INTEGER_to_BN(ec->subprime, nullptr);
             BN_set_negative(bn, 1);
             BN_to_ASN1_INTEGER(bn, ec->subprime);
             BN_free(bn);
         }},
    };
    TnDerCoder coders[] = {TnDerCoderBFType1IBEParams};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes der = Altered(good, c.change);
        ASSERT_FALSE(der.empty());
        TnBerInfo ber{coders, 1, der.data(), (uint32_t)der.size()};
        TnParameterObject* back = nullptr;
        ASSERT_EQ(0, TnCreateParameterObject(ctx, nullptr, nullptr, &back));
        int status = TnSetParameterParam(back, TnParameterParamBer, &ber);
        if (std::string(c.name) == "unchanged") {
            EXPECT_EQ(0, status);
        } else {
            // The scheme identifier is still the right one, so the coder takes the data as its own
            // and then refuses the curve. That is a different error from the unknown identifier in
            // the round trip test.
            EXPECT_EQ(TN_ERROR_INVALID_PARAMS, status);
            EXPECT_EQ(0u, back->paramType);
        }
        TnDestroyParameterObject(&back);
    }
}

TEST_F(IbeParamDerTest, BbFormAndOidMatching)
{
    Pt alpha{13};
    TnBBType1IBEParamsInfo info{{p.data(), (uint32_t)p.size()},
                                {q.data(), (uint32_t)q.size()},
                                base.Get(),
                                alpha.Get(),
                                beta.Get(),
                                gamma.Get()};
    TnParameterObject* obj = Make(TnParameterParamBBType1IBEParams, &info);
    Bytes bb = Encode(TnDerCoderBBType1IBEParams, obj);
    ASSERT_FALSE(bb.empty());
    EXPECT_EQ(0, RunAsn1Parse(bb));
    // Both BF coders are offered along with the BB coder, so the BB data must be turned down by
    // them and reach the one that can read it.
    TnDerCoder coders[] = {TnDerCoderBFType1IBEParamsIETF, TnDerCoderBFType1IBEParams, TnDerCoderBBType1IBEParams};
    TnBerInfo ber{coders, 3, bb.data(), (uint32_t)bb.size()};
    TnParameterObject* back = nullptr;
    ASSERT_EQ(0, TnCreateParameterObject(ctx, nullptr, nullptr, &back));
    ASSERT_EQ(0, TnSetParameterParam(back, TnParameterParamBer, &ber));
    EXPECT_EQ(bb, Encode(TnDerCoderBBType1IBEParams, back));
    TnDestroyParameterObject(&back);
    TnDestroyParameterObject(&obj);

    // Pairs the identifier's last octet with the number the BB coder must report. 2, 3 and 4 give
    // 41, 42 and 43, while 9, which has no number of its own, gives 41 like 2.
    struct {
        unsigned char last;
        uint32_t number;
    } arcs[] = {{2, 41}, {3, 42}, {4, 43}, {9, 41}};
    for (auto& a : arcs) {
        Bytes oid(kOidIbeParamsBB, kOidIbeParamsBB + 11);
        oid[10] = a.last;
        uint32_t number = 0;
        TnDerCoderMatchInfo m{ctx, oid.data(), 11, 2, &number, nullptr, nullptr};
        // Matching an identifier works from the match record alone, so no parameter object is
        // passed.
        ASSERT_EQ(0, TnDerCoderBBType1IBEParams(&m, nullptr, TN_DER_CODER_MATCH_OID));
        EXPECT_EQ(a.number, number);
    }
    Bytes bf = Hex("6086480186FD1E01010101"), ietfOid = Hex("6086480186FD1E01020801");
    uint32_t number = 0;
    TnDerCoderMatchInfo m1{ctx, bf.data(), 11, 2, &number, nullptr, nullptr};
    EXPECT_EQ(0, TnDerCoderBFType1IBEParams(&m1, nullptr, TN_DER_CODER_MATCH_OID));
    EXPECT_EQ(33u, number);
    // The toolkit and IETF forms describe the same parameters under different identifiers, and
    // each coder must accept its own and refuse the other's. Otherwise the order of the coder list
    // would decide how data is read.
    EXPECT_EQ(TN_ERROR_UNKNOWN_BER, TnDerCoderBFType1IBEParamsIETF(&m1, nullptr, TN_DER_CODER_MATCH_OID));
    TnDerCoderMatchInfo m2{ctx, ietfOid.data(), 11, 2, &number, nullptr, nullptr};
    EXPECT_EQ(0, TnDerCoderBFType1IBEParamsIETF(&m2, nullptr, TN_DER_CODER_MATCH_OID));
    EXPECT_EQ(33u, number);
}

}  // namespace

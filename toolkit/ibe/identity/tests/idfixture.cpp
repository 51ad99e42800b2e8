/*
 * Builds the objects the identity and district tests work on: an OpenSSL-backed MP-integer
 * context, toy parameter sets, districts and e-mail identities. Each new object is put in a
 * fixture vector before it is configured, and TearDown destroys the vectors, so tests must not
 * free what the builders return. Builders report failures with EXPECT and carry on, so a broken
 * step shows up as a test failure rather than as a null check in the caller.
 */
#include "idfixture.h"

#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "kribetesting.h"
#include "tn/ibe.h"

namespace kt = kribetesting;

namespace {

// Borrows the bytes of b without copying, so b must outlive the item.
TnItem Item(const Bytes& b)
{
    return {const_cast<unsigned char*>(b.data()), static_cast<uint32_t>(b.size())};
}

TnIBEPoint Compressed(const Bytes& c)
{
    // The compressed point travels whole in the first item, and the second stays empty.
    return {0, Item(c), {nullptr, 0}};
}

}  // namespace

void IdentityFixture::SetUp()
{
    FrameTest::SetUp();
    ASSERT_EQ(TnCreateMpIntCtx(lib, TnMpIntImplOpenSSL, nullptr, &mp), 0);
    ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamMpCtx, mp), 0);
}

void IdentityFixture::TearDown()
{
    // The loops take references because destroying needs the address of the vector slot itself.
    // Objects go before the MP context they were created with, and the base fixture goes last.
    for (TnIdentityObject*& i : identities) EXPECT_EQ(TnDestroyIdentityObject(&i), 0);
    for (TnDistrictObject*& d : districts) EXPECT_EQ(TnDestroyDistrictObject(&d), 0);
    for (TnParameterObject*& p : params) EXPECT_EQ(TnDestroyParameterObject(&p), 0);
    TnDestroyMpIntCtx(&mp);
    FrameTest::TearDown();
}

TnParameterObject* IdentityFixture::ToyBfParams()
{
    const kt::BfParams& set = kt::ToyBf();
    // These are named locals because info only points into them. They must live until the set call
    // below has returned.
    Bytes p = kt::FromHex(set.p), q = kt::FromHex(set.q), base = kt::FromHex(set.P), pub = kt::FromHex(set.Ppub);
    TnBFType1IBEParamsInfo info{Item(p), Item(q), Compressed(base), Compressed(pub)};
    TnParameterObject* o = nullptr;
    EXPECT_EQ(TnCreateParameterObject(lib, nullptr, nullptr, &o), 0);
    params.push_back(o);
    EXPECT_EQ(TnSetParameterParam(o, TnParameterParamBFType1IBEParams, &info), 0);
    return o;
}

TnParameterObject* IdentityFixture::ToyBbParams()
{
    const kt::BbParams& set = kt::ToyBb();
    Bytes p = kt::FromHex(set.p), q = kt::FromHex(set.q), base = kt::FromHex(set.P), a = kt::FromHex(set.P1),
          b = kt::FromHex(set.P2), c = kt::FromHex(set.P3);
    TnBBType1IBEParamsInfo info{Item(p), Item(q), Compressed(base), Compressed(a), Compressed(b), Compressed(c)};
    TnParameterObject* o = nullptr;
    EXPECT_EQ(TnCreateParameterObject(lib, nullptr, nullptr, &o), 0);
    params.push_back(o);
    EXPECT_EQ(TnSetParameterParam(o, TnParameterParamBBType1IBEParams, &info), 0);
    return o;
}

TnDistrictObject* IdentityFixture::NewDistrict(const std::string& qualifiedName, bool bf, bool bb)
{
    TnDistrictObject* d = nullptr;
    EXPECT_EQ(TnCreateDistrictObject(lib, TnDistrictImplMpCtx, mp, &d), 0);
    districts.push_back(d);
    EXPECT_EQ(TnSetDistrictParam(d, TnDistrictParamQualifiedName, const_cast<char*>(qualifiedName.c_str())), 0);
    EXPECT_EQ(TarnDistrictAddSupportedSchema(d, kTarnEmailSchemaOid, sizeof kTarnEmailSchemaOid), 0);
    if (bf) {
        // BF goes in before BB, and the parameter choice test relies on that order.
        EXPECT_EQ(TarnDistrictAddParameterSet(d, ToyBfParams()), 0);
    }
    if (bb) {
        EXPECT_EQ(TarnDistrictAddParameterSet(d, ToyBbParams()), 0);
    }
    return d;
}

TnIdentityObject* IdentityFixture::NewIdentity()
{
    TnIdentityObject* i = nullptr;
    EXPECT_EQ(TnCreateIdentityObject(lib, TnIdentityImplMpCtx, mp, &i), 0);
    identities.push_back(i);
    return i;
}

TnIdentityObject* IdentityFixture::Email(const std::string& address, const TnTime& time, TnDistrictObject* district)
{
    TnIdentityObject* i = NewIdentity();
    TnEmailIdentityInfo info{address.c_str(), time};
    EXPECT_EQ(TnSetIdentityParam(i, TnIdentityParam822Email, &info), 0);
    if (district) {
        EXPECT_EQ(TnSetIdentityParam(i, TnIdentityParamDistrict, district), 0);
    }
    return i;
}

Bytes IdentityFixture::Encode(TnIdentityObject* identity, uint32_t flags)
{
    uint32_t length = 0;
    // The sizing call has no buffer, so the expected outcome is the too-small status together with
    // the needed length.
    int first = TnEncodeIdentity(identity, flags, nullptr, nullptr, nullptr, nullptr, 0, &length);
    EXPECT_EQ(first, TN_ERROR_BUFFER_TOO_SMALL);
    // With any other status the length cannot be used, so the caller gets an empty result.
    if (first != TN_ERROR_BUFFER_TOO_SMALL) return {};
    Bytes out(length);
    EXPECT_EQ(TnEncodeIdentity(identity, flags, nullptr, nullptr, nullptr, out.data(), length, &length), 0);
    // The second call reports the length written, and the result is trimmed to it.
    out.resize(length);
    return out;
}

// Identity objects: the e-mail Params and their refusals, common name, key-period time, district,
// key-request attributes, cloning and the choice of the district parameter set.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "idfixture.h"

namespace {

class IdentityTest : public IdentityFixture {};

// Noon on a Wednesday inside a weekly key period. Weeks counted from 2002-01-06 put the start of
// that period at 2024-01-07 00:00, which is why later tests expect day 7 after encoding.
const TnTime kJan10{2024, 1, 10, 12, 0, 0};

TEST_F(IdentityTest, AddressKeepsItsCaseAndGivesALowerCaseCommonName)
{
    TnIdentityObject* id = Email("Alice.Smith@Example.COM", kJan10);
    TnIdentityCommonName* cn = nullptr;
    ASSERT_EQ(TnGetIdentityParam(id, TnIdentityParamCommonName, &cn), 0);
    // The string is built from name and length, so the check does not rely on a terminating zero.
    EXPECT_EQ(std::string(cn->name, cn->length), "alice.smith@example.com");
    TnEmailValidityInfo* email = nullptr;
    ASSERT_EQ(TnGetIdentityParam(id, TnIdentityParam822Email, &email), 0);
    EXPECT_STREQ(email->address, "Alice.Smith@Example.COM");
    // Email sets just the address and the time, so these are the default validity values: 604800
    // seconds is 7 * 24 * 3600, one week, counted from 2002-01-06.
    EXPECT_EQ(email->period, 604800u);
    EXPECT_EQ(email->segments, 7u);
    EXPECT_EQ(email->validityBase.year, 2002);
    EXPECT_EQ(email->validityBase.day, 6);

    const char *address = nullptr, *domain = nullptr;
    uint32_t addressLength = 0, domainLength = 0;
    ASSERT_EQ(TarnGetEmailAddressParts(id, &address, &addressLength, &domain, &domainLength), 0);
    // The parts come from the lower-case form: the address was given with Example.COM.
    EXPECT_EQ(std::string(domain, domainLength), "example.com");
    // 23 is the whole address: 11 characters before the @, the @ itself and 11 for the domain.
    EXPECT_EQ(addressLength, 23u);
}

TEST_F(IdentityTest, EmailRefusalsLeaveNoSchema)
{
    const TnTime base{2002, 1, 6, 0, 0, 0};
    // The rows pin the accepted range from both sides. The period must be a nonzero multiple of a
    // nonzero segment count: 52 / 52 passes, while 604800 / 53 leaves a remainder and 7 / 8 is
    // below one. A time equal to the base passes and one second earlier fails. Impossible dates
    // such as February 30 or all zeros, a base in 1969, and an address that is empty or lacks a
    // domain are refused too.
    struct Case {
        const char* address;
        TnTime time;
        TnTime base;
        uint32_t period, segments;
        int status;
    } cases[] = {
        {"a@b", kJan10, base, 52, 52, 0},
        {"a@b", kJan10, base, 604800, 53, TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"a@b", kJan10, base, 7, 8, TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"a@b", kJan10, base, 0, 1, TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"a@b", kJan10, base, 7, 0, TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"a@b", {2002, 1, 5, 23, 59, 59}, base, 604800, 7, TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"a@b", {2002, 1, 6, 0, 0, 0}, base, 604800, 7, 0},
        {"a@b", {0, 0, 0, 0, 0, 0}, base, 604800, 7, TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"a@b", {2024, 2, 30, 0, 0, 0}, base, 604800, 7, TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"a@b", kJan10, {1969, 12, 31, 0, 0, 0}, 604800, 7, TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"no-domain", kJan10, base, 604800, 7, TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"", kJan10, base, 604800, 7, TN_ERROR_INVALID_ASSOCIATED_INFO},
    };
    for (const Case& c : cases) {
        // A new identity for each row keeps an accepted address from answering the common name
        // query of a later row.
        TnIdentityObject* id = NewIdentity();
        TnEmailValidityInfo info{c.address, c.time, c.base, c.period, c.segments};
        EXPECT_EQ(TnSetIdentityParam(id, TnIdentityParam822EmailValidity, &info), c.status) << c.address;
        TnIdentityCommonName* cn = nullptr;
        // The common name is derived from the stored address, so asking for it shows whether the
        // set took effect: a refused set must leave nothing to derive it from.
        EXPECT_EQ(TnGetIdentityParam(id, TnIdentityParamCommonName, &cn),
                  c.status ? TN_ERROR_GET_INFO_UNAVAILABLE : TN_SUCCESS);
        if (c.status) {
            EXPECT_EQ(TarnIsIdentityObjectEmpty(id), 0);
        }
    }
    TnIdentityObject* id = NewIdentity();
    // Two different refusals: the e-mail Param can be set but needs its info, while the common
    // name cannot be set at all and fails as an invalid set.
    EXPECT_EQ(TnSetIdentityParam(id, TnIdentityParam822Email, nullptr), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(TnSetIdentityParam(id, TnIdentityParamCommonName, nullptr), TN_ERROR_INVALID_SET);
}

TEST_F(IdentityTest, TimeOnlyAfterEncodingAndDistrictOnlyOnce)
{
    TnDistrictObject* district = NewDistrict("example.com#1");
    TnIdentityObject* id = Email("alice@example.com", kJan10);
    TnTime* t = nullptr;
    // The time Param means the start of the key period, which is worked out by encoding, so it is
    // unavailable although Email has already supplied a time.
    EXPECT_EQ(TnGetIdentityParam(id, TnIdentityParamTime, &t), TN_ERROR_GET_INFO_UNAVAILABLE);
    TnDistrictObject* got = nullptr;
    EXPECT_EQ(TnGetIdentityParam(id, TnIdentityParamDistrict, &got), TN_ERROR_GET_INFO_UNAVAILABLE);
    ASSERT_EQ(TnSetIdentityParam(id, TnIdentityParamDistrict, district), 0);
    // The second set fails even with the same district, so an identity cannot be moved to another
    // district once it has one.
    EXPECT_EQ(TnSetIdentityParam(id, TnIdentityParamDistrict, district), TN_ERROR_INVALID_SET);
    ASSERT_EQ(TnGetIdentityParam(id, TnIdentityParamDistrict, &got), 0);
    EXPECT_NE(got, district);  // the identity holds its own clone
    // Encoding is the step that makes the time available. 2024-01-10 12:00 then reads back as
    // 2024-01-07 00:00.
    Encode(id, TN_IDENTITY_ENCODING_V2);
    ASSERT_EQ(TnGetIdentityParam(id, TnIdentityParamTime, &t), 0);
    EXPECT_EQ(t->year, 2024);
    EXPECT_EQ(t->day, 7);
    // The e-mail get now reads back the start of the key period.
    TnEmailValidityInfo* email = nullptr;
    ASSERT_EQ(TnGetIdentityParam(id, TnIdentityParam822Email, &email), 0);
    EXPECT_EQ(email->time.day, 7);
    EXPECT_EQ(email->time.hour, 0);

    TnDistrictObject* unnamed = nullptr;
    // This district never gets a qualified name, and an identity refuses such a district.
    ASSERT_EQ(TnCreateDistrictObject(lib, nullptr, nullptr, &unnamed), 0);
    districts.push_back(unnamed);
    TnIdentityObject* other = Email("bob@example.com", kJan10);
    EXPECT_EQ(TnSetIdentityParam(other, TnIdentityParamDistrict, unnamed), TN_ERROR_INVALID_ASSOCIATED_INFO);
    // Passing an identity where a district is expected is caught by the object check and gives the
    // same status as an unnamed district.
    EXPECT_EQ(TnSetIdentityParam(other, TnIdentityParamDistrict, other), TN_ERROR_INVALID_ASSOCIATED_INFO);
}

TEST_F(IdentityTest, CloneCarriesAttributesDistrictAndEncoding)
{
    TnDistrictObject* district = NewDistrict("example.com#1");
    TnIdentityObject* id = Email("alice@example.com", kJan10, district);
    const unsigned char brand[] = "acme";
    // The length 4 leaves out the terminating zero of the array.
    TarnKeyRequestAttrInfo a1{"brand", brand, 4};
    // An attribute may have no value, but it must have a name, as noName shows below.
    TarnKeyRequestAttrInfo a2{"locale", nullptr, 0};
    ASSERT_EQ(TnSetIdentityParam(id, TarnIdentityParamKeyRequestAttr, &a1), 0);
    ASSERT_EQ(TnSetIdentityParam(id, TarnIdentityParamKeyRequestAttr, &a2), 0);
    TarnKeyRequestAttrInfo noName{nullptr, brand, 4};
    EXPECT_EQ(TnSetIdentityParam(id, TarnIdentityParamKeyRequestAttr, &noName), TN_ERROR_INVALID_ASSOCIATED_INFO);
    void* out = nullptr;
    // Attributes can be set but not read through the Param interface, so the checks on the clone
    // look at its list directly.
    EXPECT_EQ(TnGetIdentityParam(id, TarnIdentityParamKeyRequestAttr, &out), TN_ERROR_INVALID_GET);
    Bytes encoding = Encode(id, TN_IDENTITY_ENCODING_V2);

    TnIdentityObject* copy = nullptr;
    ASSERT_EQ(TnCloneObject(id, &copy), 0);
    // The clone goes in right behind id, so the index size() - 2 below picks the source. TearDown
    // visits that slot again and still expects 0.
    identities.push_back(copy);
    ASSERT_NE(copy->attributes, nullptr);
    EXPECT_STREQ(copy->attributes->name, "brand");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(copy->attributes->value), copy->attributes->valueLength), "acme");
    // The list keeps the order in which the attributes were set.
    ASSERT_NE(copy->attributes->next, nullptr);
    EXPECT_STREQ(copy->attributes->next->name, "locale");
    EXPECT_EQ(copy->attributes->next->value, nullptr);
    EXPECT_EQ(copy->attributes->next->next, nullptr);
    int match = 0;
    TarnIdentityEncodingsMatch(id, copy, &match);
    EXPECT_EQ(match, 1);
    // The clone answers from its own cache, without its source.
    TnDestroyIdentityObject(&identities[identities.size() - 2]);
    // The expected bytes were taken from the source before it was destroyed.
    EXPECT_EQ(Encode(copy, TN_IDENTITY_ENCODING_V2), encoding);
    TnTime* t = nullptr;
    EXPECT_EQ(TnGetIdentityParam(copy, TnIdentityParamTime, &t), 0);

    TnIdentityObject* empty = NewIdentity();
    TnIdentityObject* none = nullptr;
    // An identity with nothing set has no content to clone and is refused.
    EXPECT_EQ(TnCloneObject(empty, &none), TN_ERROR_INVALID_ID_OBJ);
}

TEST_F(IdentityTest, ParameterSetChoice)
{
    // NewDistrict adds the BF set before the BB set, so params[0] is BF and params[1] is BB.
    TnDistrictObject* both = NewDistrict("example.com#1", true, true);
    TnIdentityObject* id = Email("alice@example.com", kJan10, both);
    TnParameterObject* chosen = nullptr;
    ASSERT_EQ(TarnGetIdAlgParams(id, &chosen), 0);
    // The comparison goes through id->district because the identity holds a clone, whose sets are
    // not those of both. With the selector untouched the first set is chosen.
    EXPECT_EQ(chosen, id->district->params[0]);
    id->selector = 2;
    ASSERT_EQ(TarnGetIdAlgParams(id, &chosen), 0);
    EXPECT_EQ(chosen, id->district->params[1]);
    // The choice is also recorded in the district, so the call changes state as well as returning
    // a pointer.
    EXPECT_EQ(id->district->currentParams, chosen);
    id->selector = 3;
    EXPECT_EQ(TarnGetIdAlgParams(id, &chosen), TN_ERROR_ALG_UNSUPPORTED_BY_DIST);

    TnDistrictObject* bfOnly = NewDistrict("example.com#1");
    TnIdentityObject* bb = Email("alice@example.com", kJan10, bfOnly);
    // Selector 2 worked above with a BB set present. Here the district has none, and the call
    // fails instead of falling back to BF.
    bb->selector = 2;
    EXPECT_EQ(TarnGetIdAlgParams(bb, &chosen), TN_ERROR_ALG_UNSUPPORTED_BY_DIST);
    // A district with no set at all gives a different status from one that lacks the wanted
    // algorithm.
    TnDistrictObject* noSets = NewDistrict("example.com#1", false, false);
    TnIdentityObject* bare = Email("alice@example.com", kJan10, noSets);
    EXPECT_EQ(TarnGetIdAlgParams(bare, &chosen), TN_ERROR_INVALID_ID_OBJ);
}

TEST_F(IdentityTest, CreationNeedsAnMpContext)
{
    TnLibCtx* bare = nullptr;
    // Unlike lib, which SetUp gives an MP context, this library context has none to fall back on.
    ASSERT_EQ(TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &bare), 0);
    TnIdentityObject* id = nullptr;
    EXPECT_EQ(TnCreateIdentityObject(bare, nullptr, nullptr, &id), TN_ERROR_INVALID_SET);
    EXPECT_EQ(id, nullptr);
    EXPECT_EQ(TnCreateIdentityObject(bare, TnIdentityImplMpCtx, nullptr, &id), TN_ERROR_INVALID_ASSOCIATED_INFO);
    // With the MP context passed explicitly, the same library context is enough.
    EXPECT_EQ(TnCreateIdentityObject(bare, TnIdentityImplMpCtx, mp, &id), 0);
    EXPECT_EQ(TnDestroyIdentityObject(&id), 0);
    // The basic implementation takes no associated info, so a non-null pointer is refused even
    // though it is a valid MP context.
    EXPECT_EQ(TnCreateIdentityObject(lib, TnIdentityImplBasic, mp, &id), TN_ERROR_INVALID_ASSOCIATED_INFO);
    TnDestroyLibCtx(&bare);
    // An object of another kind must be rejected before anything is released, since TearDown still
    // has to destroy mp.
    TnIdentityObject* wrong = reinterpret_cast<TnIdentityObject*>(mp);
    EXPECT_EQ(TnDestroyIdentityObject(&wrong), TN_ERROR_INVALID_ID_OBJ);
}

}  // namespace

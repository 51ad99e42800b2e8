// District objects: names, serial numbers, extensions (key server, supported algorithms), DSA
// parameters, clones, resets, and districts named by identity encodings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/api/paramobj.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "ibe/identity/tests/idfixture.h"
#include "tn/dsa.h"

namespace {

// Exercises district objects through the public get and set calls and through the provider's
// fillers, and looks into the fields where ownership or caching matters. Most tests start from a
// bare district, give it a qualified name, optionally add an extension, and read the derived value
// back. Refused input is checked twice over: for the exact status and for fields left unset. Order
// counts in several tests, because names can be set only once and derived values are cached.
class DistrictTest : public IdentityFixture {
protected:
    // A district with no implementation and no names, so each test decides what is set first. It
    // is recorded in the fixture's districts list.
    TnDistrictObject* Bare()
    {
        TnDistrictObject* d = nullptr;
        EXPECT_EQ(TnCreateDistrictObject(lib, nullptr, nullptr, &d), 0);
        districts.push_back(d);
        return d;
    }
    int SetQualified(TnDistrictObject* d, const char* name)
    {
        // The cast is needed because Params take a plain void pointer; the setter only reads the
        // text and duplicates it.
        return TnSetDistrictParam(d, TnDistrictParamQualifiedName, const_cast<char*>(name));
    }
    // Returns an empty string when the getter fails, since host then keeps its null. A test that
    // expects failure passes status to see the reason.
    std::string KeyServer(TnDistrictObject* d, int* status = nullptr)
    {
        const char* host = nullptr;
        int s = TnGetDistrictParam(d, TnDistrictParamKeyServer, &host);
        if (status) *status = s;
        return host ? host : "";
    }
};

const unsigned char kKeyServerOid[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x03, 0x02, 0x07};
const unsigned char kSupportedOid[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x03, 0x02, 0x0B};

TEST_F(DistrictTest, QualifiedNameGivesDomainAndSerial)
{
    TnDistrictObject* d = Bare();
    ASSERT_EQ(SetQualified(d, "x#12"), 0);
    const char* domain = nullptr;
    ASSERT_EQ(TnGetDistrictParam(d, TnDistrictParamDomainName, &domain), 0);
    EXPECT_STREQ(domain, "x");
    // The caller never set the domain name, so it must be marked as derived.
    EXPECT_EQ(d->domainDerived, 1u);
    uint32_t* serial = nullptr;
    ASSERT_EQ(TnGetDistrictParam(d, TnDistrictParamSerialNumber, &serial), 0);
    EXPECT_EQ(*serial, 12u);
    // Refused even though the value equals the derived one: once a qualified name exists, the
    // domain name is closed.
    EXPECT_EQ(TnSetDistrictParam(d, TnDistrictParamDomainName, const_cast<char*>("x")), TN_ERROR_INVALID_SET);
    EXPECT_EQ(SetQualified(d, "x#13"), TN_ERROR_INVALID_SET);
    // The serial number can only be read; the setter code is refused before the value is looked
    // at.
    EXPECT_EQ(TnSetDistrictParam(d, TnDistrictParamSerialNumber, serial), TN_ERROR_INVALID_SET);

    // A domain name first; the qualified name may follow and keeps the domain name.
    TnDistrictObject* named = Bare();
    ASSERT_EQ(TnSetDistrictParam(named, TnDistrictParamDomainName, const_cast<char*>("Example.com")), 0);
    const char* qualified = nullptr;
    EXPECT_EQ(TnGetDistrictParam(named, TnDistrictParamQualifiedName, &qualified), TN_ERROR_GET_INFO_UNAVAILABLE);
    // A domain name alone has no '#', so there is nothing to parse a serial from.
    EXPECT_EQ(TnGetDistrictParam(named, TnDistrictParamSerialNumber, &serial), TN_ERROR_GET_INFO_UNAVAILABLE);
    ASSERT_EQ(SetQualified(named, "example.com#3"), 0);
    ASSERT_EQ(TnGetDistrictParam(named, TnDistrictParamDomainName, &domain), 0);
    // The spelling set first survives, although the qualified name spells its domain in lower
    // case.
    EXPECT_STREQ(domain, "Example.com");
    EXPECT_EQ(named->domainDerived, 0u);

    TnDistrictObject* trailing = Bare();
    // No digits after the '#' is valid and reads as serial 0.
    ASSERT_EQ(SetQualified(trailing, "x#"), 0);
    ASSERT_EQ(TnGetDistrictParam(trailing, TnDistrictParamSerialNumber, &serial), 0);
    EXPECT_EQ(*serial, 0u);

    TnDistrictObject* largest = Bare();
    // The largest serial that fits in 32 bits. The leading zeros show that the limit is on the
    // value, not on the number of digits.
    ASSERT_EQ(SetQualified(largest, "x#0004294967295"), 0);
    ASSERT_EQ(TnGetDistrictParam(largest, TnDistrictParamSerialNumber, &serial), 0);
    EXPECT_EQ(*serial, 4294967295u);
}

TEST_F(DistrictTest, BadNamesAreRefusedAndChangeNothing)
{
    // Serials past 32 bits would wrap round to another parameter generation (x#4294967297 to 1).
    const char* bad[] = {"",
                         "x",
                         "#12",
                         "x#1a",
                         "x#-1",
                         "ex\tample#1",
                         "exam\x7Fple#1",
                         "a\nb#2",
                         "x#4294967296",
                         "x#4294967297",
                         "x#000000000004294967296"};
    // Each name breaks one rule: empty, no '#', nothing before it, a non-digit after it, a control
    // character, or a serial from 4294967296 up. A fresh district per name keeps an earlier result
    // from hiding a failure.
    for (const char* name : bad) {
        TnDistrictObject* d = Bare();
        EXPECT_EQ(SetQualified(d, name), TN_ERROR_INVALID_ASSOCIATED_INFO) << name;
        // Both names must still be null, which shows that validation finishes before anything is
        // stored.
        EXPECT_EQ(d->qualifiedName, nullptr);
        EXPECT_EQ(d->domainName, nullptr);
    }
    TnDistrictObject* d = Bare();
    EXPECT_EQ(SetQualified(d, nullptr), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(TnSetDistrictParam(d, TnDistrictParamDomainName, nullptr), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(TnSetDistrictParam(d, TnDistrictParamDomainName, const_cast<char*>("a\rb")),
              TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(TnSetDistrictParam(d, TnDistrictParamDomainName, const_cast<char*>("")),
              TN_ERROR_INVALID_ASSOCIATED_INFO);
    const char* out = nullptr;
    EXPECT_EQ(TnGetDistrictParam(d, TnDistrictParamDomainName, &out), TN_ERROR_GET_INFO_UNAVAILABLE);
    // With neither a name nor an extension, the error comes from the host derivation and is passed
    // on unchanged.
    EXPECT_EQ(TnGetDistrictParam(d, TnDistrictParamKeyServer, &out), TN_ERROR_INVALID_DIST_OBJ);
    // The null value does no harm, because a set on this read-only Param ends at the code check.
    EXPECT_EQ(TnSetDistrictParam(d, TnDistrictParamKeyServer, nullptr), TN_ERROR_INVALID_SET);
    // Calls the Param directly, with a code that is neither the get nor the set code.
    EXPECT_EQ(TnDistrictParamDomainName(d, nullptr, 641), TN_ERROR_INVALID_TYPE);
}

TEST_F(DistrictTest, KeyServerFromTheExtensionOrTheName)
{
    TnDistrictObject* d = Bare();
    ASSERT_EQ(SetQualified(d, "Example.COM#4"), 0);
    EXPECT_EQ(KeyServer(d), "keys.example.com");
    const char* first = d->keyServer;
    EXPECT_EQ(KeyServer(d), "keys.example.com");
    // The same pointer, not just the same text, proves the second call did not build the host
    // again.
    EXPECT_EQ(d->keyServer, first);  // cached

    TnDistrictObject* withExtension = Bare();
    ASSERT_EQ(SetQualified(withExtension, "example.com#4"), 0);
    // Tag 0x16, then length 0x18 = 24, the number of characters in the host and port. The
    // literal's own terminator is left out of the value by sizeof value - 1.
    const unsigned char value[] = "\x16\x18kserver.example.com:8443";
    ASSERT_EQ(TarnDistrictAddExtension(withExtension, kKeyServerOid, 11, 0, value, sizeof value - 1), 0);
    // The name alone would have given "keys.example.com", so this also shows that the extension
    // wins.
    EXPECT_EQ(KeyServer(withExtension), "kserver.example.com:8443");

    // Names that are not host names never become a host.
    struct Case {
        const char* qualified;
        // Null means no extension, so the host has to come from the qualified name; both sources
        // are expected to be refused alike.
        const char* extension;
    } bad[] = {
        {"exa mple.com#1", nullptr},  {"example..com#1", nullptr},   {"-example.com#1", nullptr},
        {"example.com.#1", nullptr},  {"exam/ple.com#1", nullptr},   {"ex@mple.com#1", nullptr},
        {"example.com#1", "a b.com"}, {"example.com#1", "a.com:0"},  {"example.com#1", "a.com:65536"},
        {"example.com#1", "a.com/x"}, {"example.com#1", "a.com:8x"}, {"example.com#1", "user@a.com"},
    };
    for (const Case& c : bad) {
        TnDistrictObject* b = Bare();
        ASSERT_EQ(SetQualified(b, c.qualified), 0);
        if (c.extension) {
            // Builds tag, a one-byte length and the text. One length byte is enough because the
            // texts are far shorter than 128 characters.
            std::string element = std::string("\x16", 1) + char(std::strlen(c.extension)) + c.extension;
            ASSERT_EQ(TarnDistrictAddExtension(b, kKeyServerOid, 11, 0,
                                               reinterpret_cast<const unsigned char*>(element.data()),
                                               (uint32_t)element.size()),
                      0);
        }
        int status = 0;
        EXPECT_EQ(KeyServer(b, &status), "");
        EXPECT_EQ(status, TN_ERROR_URL) << c.qualified << " " << (c.extension ? c.extension : "");
        // A refused host must not stay in the cache, or the next call would return it as valid.
        EXPECT_EQ(b->keyServer, nullptr);
    }
    // DNS allows at most 63 characters in a label, so 64 is the shortest label that is too long.
    std::string longLabel = std::string(64, 'a') + ".com#1";
    TnDistrictObject* b = Bare();
    ASSERT_EQ(SetQualified(b, longLabel.c_str()), 0);
    int status = 0;
    KeyServer(b, &status);
    EXPECT_EQ(status, TN_ERROR_URL);
    // An extension whose element overruns its value.
    TnDistrictObject* overrun = Bare();
    ASSERT_EQ(SetQualified(overrun, "example.com#1"), 0);
    // The length byte announces 16 content bytes but only 3 follow: 1 + 1 + 16 = 18 is more than
    // the 5 bytes of the value.
    const unsigned char shortValue[] = {0x16, 0x10, 'a', '.', 'b'};
    ASSERT_EQ(TarnDistrictAddExtension(overrun, kKeyServerOid, 11, 0, shortValue, sizeof shortValue), 0);
    KeyServer(overrun, &status);
    EXPECT_EQ(status, TN_ERROR_INVALID_ENCODING);
}

TEST_F(DistrictTest, SupportedAlgorithmMask)
{
    TnDistrictObject* d = NewDistrict("example.com#1");
    uint32_t* mask = nullptr;
    ASSERT_EQ(TnGetDistrictParam(d, TarnDistrictParamSupportedIBE, &mask), 0);
    // No extension, so the default applies.
    EXPECT_EQ(*mask, 1u);
    TnDistrictObject* e = NewDistrict("example.com#1");
    // SEQUENCE { OID ...1.1.2.6 (BF with SHA-256), OID 1.2.3, OID ...1.1.2.5 (BB) }
    Bytes value = Hex("301E 060B6086480186FD1E01010206 06022A03 060B6086480186FD1E01010205");
    ASSERT_EQ(TarnDistrictAddExtension(e, kSupportedOid, 11, 0, value.data(), (uint32_t)value.size()), 0);
    ASSERT_EQ(TnGetDistrictParam(e, TarnDistrictParamSupportedIBE, &mask), 0);
    // 2 for the first identifier plus 4 for the last; the unknown one between them adds nothing
    // and does not stop the walk.
    EXPECT_EQ(*mask, 6u);
    TnDistrictObject* broken = NewDistrict("example.com#1");
    // The sequence announces 0x20 = 32 content bytes and 13 follow, so decoding fails at the outer
    // element.
    Bytes bad = Hex("3020 060B6086480186FD1E01010206");
    ASSERT_EQ(TarnDistrictAddExtension(broken, kSupportedOid, 11, 0, bad.data(), (uint32_t)bad.size()), 0);
    EXPECT_EQ(TnGetDistrictParam(broken, TarnDistrictParamSupportedIBE, &mask), TN_ERROR_INVALID_ENCODING);
}

TEST_F(DistrictTest, ClonesOwnTheirListsAndResetKeepsNames)
{
    TnDistrictObject* d = NewDistrict("example.com#7", true, true);
    Bytes value = Hex("3000");
    // Marked critical so that the clone can be checked for carrying the flag along.
    ASSERT_EQ(TarnDistrictAddExtension(d, kSupportedOid, 11, 1, value.data(), 2), 0);
    ASSERT_EQ(TarnDistrictSetProviderText(d, "provider"), 0);
    ASSERT_EQ(TarnDistrictAddEncodedParameterSet(d, value.data(), 2, d->params[0]), 0);
    TnDistrictObject* copy = nullptr;
    ASSERT_EQ(TnCloneObject(d, &copy), 0);
    districts.push_back(copy);
    // Destroys the original, which sits just before the copy in the list. If the clone shared any
    // memory with it, the checks below would read freed data.
    TnDestroyDistrictObject(&districts[districts.size() - 2]);
    EXPECT_STREQ(copy->qualifiedName, "example.com#7");
    EXPECT_EQ(copy->paramCount, 2u);
    // The current set must be the clone's own first entry; a pointer copied as it stood would lead
    // into the destroyed original.
    EXPECT_EQ(copy->currentParams, copy->params[0]);
    EXPECT_EQ(copy->extensions.count, 1u);
    EXPECT_EQ(copy->extensions.entries[0].critical, 1u);
    EXPECT_EQ(copy->schemas.count, 1u);
    EXPECT_EQ(copy->encodedCount, 1u);
    EXPECT_STREQ(copy->providerText, "provider");
    // Also fills the key server cache, which gives the reset below something to clear.
    EXPECT_EQ(KeyServer(copy), "keys.example.com");
    TnIdentityObject* id = Email("alice@example.com", {2024, 1, 10, 0, 0, 0}, copy);
    EXPECT_EQ(Encode(id, TN_IDENTITY_ENCODING_V2).size(), 74u);

    // Mode 1 drops the lists, the parameters and the cached host but keeps the names.
    TarnResetDistrictObject(copy, 1);
    EXPECT_STREQ(copy->qualifiedName, "example.com#7");
    EXPECT_EQ(copy->paramCount, 0u);
    EXPECT_EQ(copy->currentParams, nullptr);
    EXPECT_EQ(copy->extensions.count, 0u);
    EXPECT_EQ(copy->keyServer, nullptr);
    // Any other mode releases the names as well.
    TarnResetDistrictObject(copy, 2);
    EXPECT_EQ(copy->qualifiedName, nullptr);
    EXPECT_EQ(copy->domainName, nullptr);
}

TEST_F(DistrictTest, DsaParametersForRequests)
{
    uint32_t source = 0;
    TnParameterObject* params = nullptr;
    // With neither an identity nor a district the built-in set is used, reported as source 2.
    ASSERT_EQ(TarnGetDsaParamsCreate(nullptr, nullptr, mp, &source, &params), 0);
    // The local variable hides the fixture's member of the same name, hence this->.
    this->params.push_back(params);
    EXPECT_EQ(source, 2u);
    TnDsaParamsInfo* builtIn = nullptr;
    ASSERT_EQ(TnGetParameterParam(params, TnParameterParamDSAParams, &builtIn), 0);
    EXPECT_EQ(builtIn->pLength, 128u);
    EXPECT_EQ(builtIn->qLength, 20u);

    TnDistrictObject* d = NewDistrict("example.com#1");
    TnDsaParamsInfo* none = nullptr;
    EXPECT_EQ(TnGetDistrictParam(d, TnDistrictParamDSAParams, &none), TN_ERROR_GET_INFO_UNAVAILABLE);
    // The test keeps its own copies in vectors, and own only points into them. The district stores
    // a copy in turn.
    Bytes p(builtIn->p, builtIn->p + 128), q(builtIn->q, builtIn->q + 20), g(builtIn->g, builtIn->g + builtIn->gLength);
    TnDsaParamsInfo own{p.data(), 128, q.data(), 20, g.data(), (uint32_t)g.size()};
    ASSERT_EQ(TarnDistrictSetDsaParams(d, &own), 0);
    TnParameterObject* fromDistrict = nullptr;
    ASSERT_EQ(TarnGetDsaParamsCreate(nullptr, d, mp, &source, &fromDistrict), 0);
    // Recorded before the variable is used again; each call returns a new object, and the next one
    // overwrites this pointer.
    this->params.push_back(fromDistrict);
    EXPECT_EQ(source, 1u);
    // An identity's district is a clone, and clones leave the DSA parameters to the provider.
    TnIdentityObject* id = Email("alice@example.com", {2024, 1, 10, 0, 0, 0}, d);
    ASSERT_EQ(TarnGetDsaParamsCreate(id, nullptr, mp, &source, &fromDistrict), 0);
    this->params.push_back(fromDistrict);
    EXPECT_EQ(source, 2u);
    // Set on the identity's own clone this time, so the same request now finds the parameters and
    // reports source 1.
    ASSERT_EQ(TarnDistrictSetDsaParams(id->district, &own), 0);
    ASSERT_EQ(TarnGetDsaParamsCreate(id, nullptr, mp, &source, &fromDistrict), 0);
    this->params.push_back(fromDistrict);
    EXPECT_EQ(source, 1u);
    TnDsaParamsInfo* got = nullptr;
    ASSERT_EQ(TnGetDistrictParam(d, TnDistrictParamDSAParams, &got), 0);
    // Reads back from the first district, which was filled separately from the clone.
    EXPECT_EQ(std::memcmp(got->q, q.data(), 20), 0);
}

TEST_F(DistrictTest, DistrictFromAnEncoding)
{
    Bytes v4 =
        Hex("30520C0B6578616D706C652E636F6D02010C060A6086480186FD1E0201013034060A6086480186FD1E02010104263024180F3230"
            "3234303130373030303030305A0C11616C696365406578616D706C652E636F6D");
    TnDistrictObject* d = nullptr;
    // With mp given, the district is created with the MpCtx implementation; its name comes
    // entirely from the encoding.
    ASSERT_EQ(TarnDistrictObjectFromId(lib, mp, v4.data(), (uint32_t)v4.size(), &d), 0);
    districts.push_back(d);
    EXPECT_STREQ(d->qualifiedName, "example.com#12");
    TnDistrictObject* none = nullptr;
    Bytes junk = Hex("3003020101");
    // The size query already fails, with something other than a too-small buffer, so the function
    // returns that status before allocating a name or creating a district.
    EXPECT_EQ(TarnDistrictObjectFromId(lib, nullptr, junk.data(), (uint32_t)junk.size(), &none),
              TN_ERROR_INVALID_ENCODING);
    // The output keeps the null it started with, because it is written only on success.
    EXPECT_EQ(none, nullptr);
}

}  // namespace

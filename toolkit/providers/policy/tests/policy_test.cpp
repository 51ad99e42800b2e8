// Policy contexts over the local policy: every information id, the brand cache, the strict-
// checking override rule, the version-3 fall-back reported in the context, and the trivial policy.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "crypto/api/tests/frame_fixture.h"
#include "providers/policy/policyctx.h"
#include "tn/district.h"
#include "tn/identity.h"
#include "tn/mpint.h"
#include "tn/policy.h"
#include "tn/time.h"

namespace {

// Exercises policy contexts end to end: Load turns a document body into ctx, replacing the one
// before, and Ask and AskNumber put questions to it through TarnPolicyGetInfo and free the
// answers. Identities and districts made as arguments are kept in vectors, so a test can create
// them inline and TearDown destroys them. The tests compare answers by value, treat success
// without a result as a case of its own, and check what creation and the Params return for bad
// input.
class PolicyTest : public FrameTest {
protected:
    void SetUp() override
    {
        FrameTest::SetUp();
        // The Email and District helpers hand this context to the Impl functions of the objects
        // they create.
        ASSERT_EQ(TnCreateMpIntCtx(lib, TnMpIntImplOpenSSL, nullptr, &mp), 0);
        ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamMpCtx, mp), 0);
    }
    void TearDown() override
    {
        // The order matters: objects created with mp go first, then the library lets go of mp, and
        // only then is mp destroyed. All of these calls need lib, so the base class tears down
        // last.
        TnDestroyPolicyCtx(&ctx);
        for (TnIdentityObject*& id : identities) TnDestroyIdentityObject(&id);
        for (TnDistrictObject*& d : districts) TnDestroyDistrictObject(&d);
        TnSetLibCtxParam(lib, TnLibCtxParamMpCtx, nullptr);
        TnDestroyMpIntCtx(&mp);
        FrameTest::TearDown();
    }

    void Load(const std::string& body, const char* version = "2")
    {
        TnDestroyPolicyCtx(&ctx);
        const std::string xml = std::string("<clientPolicy version=\"") + version + "\">" + body + "</clientPolicy>";
        // The local string dies when Load returns; policyText can still be compared later because
        // the Impl stored its own copy.
        ASSERT_EQ(TnCreatePolicyCtx(lib, TnPolicyImplXmlBuffer, const_cast<char*>(xml.c_str()), &ctx), 0);
    }

    TnIdentityObject* Email(const char* address)
    {
        TnIdentityObject* id = nullptr;
        // A fatal ASSERT cannot be used in a function that returns a value, so a failure here is
        // recorded and the test goes on.
        EXPECT_EQ(TnCreateIdentityObject(lib, TnIdentityImplMpCtx, mp, &id), 0);
        // The Param takes an address together with a time; the policy questions look at the
        // address only.
        TnTime now{};
        EXPECT_EQ(TnGetTime(lib, &now), 0);
        TnEmailIdentityInfo info{address, now};
        EXPECT_EQ(TnSetIdentityParam(id, TnIdentityParam822Email, &info), 0);
        identities.push_back(id);
        return id;
    }

    TnDistrictObject* District(const char* qualified)
    {
        TnDistrictObject* d = nullptr;
        EXPECT_EQ(TnCreateDistrictObject(lib, TnDistrictImplMpCtx, mp, &d), 0);
        EXPECT_EQ(TnSetDistrictParam(d, TnDistrictParamQualifiedName, const_cast<char*>(qualified)), 0);
        districts.push_back(d);
        return d;
    }

    // The answer to id as text ("(none)" without a result), or the status as "!n".
    std::string Ask(int id, void* argument = nullptr)
    {
        void* result = nullptr;
        int status = TarnPolicyGetInfo(ctx, id, argument, &result);
        // Nothing is freed on this path, because the local and the trivial policy leave the result
        // null when they fail.
        if (status != 0) return "!" + std::to_string(status);
        std::string out = "(none)";
        // Only for ids with a text answer: a number record read through this cast would yield a
        // bogus pointer. AskNumber is the counterpart for numbers.
        if (result) out = static_cast<TnPolicyText*>(result)->text;
        TarnPolicyFreeInfo(ctx, &result);
        return out;
    }
    int32_t AskNumber(int id, void* argument = nullptr)
    {
        void* result = nullptr;
        EXPECT_EQ(TarnPolicyGetInfo(ctx, id, argument, &result), 0) << id;
        // INT32_MIN stands for success without a result, a value that no check here expects.
        int32_t value = result ? static_cast<TnPolicyNumber*>(result)->value : INT32_MIN;
        TarnPolicyFreeInfo(ctx, &result);
        return value;
    }

    TnMpIntCtx* mp = nullptr;
    TnPolicyCtx* ctx = nullptr;
    std::vector<TnIdentityObject*> identities;
    std::vector<TnDistrictObject*> districts;
};

TEST_F(PolicyTest, TheLocalPolicyAnswersEveryId)
{
    // The document sets most elements and leaves some out, such as the brand and the body
    // template, so that one load shows both configured answers and what an absent element gives.
    Load(
        "<localDomains>example.com corp.test</localDomains>"
        "<provisionedUserList>*@prov.test</provisionedUserList>"
        "<provisionedUserDistrict>prov.district.test</provisionedUserDistrict>"
        "<parameterRefreshRate negative=\"60\" positive=\"120\"/>"
        "<trustedDistricts>*.trusted.test</trustedDistricts>"
        "<parameterAggressiveDistricts>fast.test</parameterAggressiveDistricts>"
        "<passwordCaching value=\"1\"/><decryptionSettings value=\"5\"/><ibeAlgorithm value=\"2\"/>"
        "<messageHeaderInternal>inside</messageHeaderInternal><messageFooter>foot</messageFooter>"
        "<qlr2Template>q2</qlr2Template><encryptRules>r</encryptRules><defaultQLN>https://q/</defaultQLN>"
        "<locale>fr</locale><keyPurgeTime value=\"86400\"/>");
    // The mixed-case address matches because the lookup works on its lower-case form, and the
    // answer is in lower case too.
    EXPECT_EQ(Ask(TN_POLICY_INFO_IDENTITY_LOCAL, Email("Ann@Example.com")), "example.com");
    EXPECT_EQ(Ask(TN_POLICY_INFO_IDENTITY_LOCAL, Email("ann@elsewhere.test")), "(none)");
    // The answer is the configured district, not the domain of the user's address.
    EXPECT_EQ(Ask(TN_POLICY_INFO_PROVISIONED_DISTRICT, Email("bob@prov.test")), "prov.district.test");
    EXPECT_EQ(Ask(TN_POLICY_INFO_PROVISIONED_DISTRICT, Email("bob@example.com")), "(none)");
    EXPECT_EQ(Ask(TN_POLICY_INFO_NONE), "(none)");
    // The document names no fall-through district, so this is a default.
    EXPECT_EQ(Ask(TN_POLICY_INFO_FALL_THROUGH), std::string("district.orvanta.com"));
    // The number after # is not part of the domain name, so fast.test#1 matches the list entry
    // fast.test.
    EXPECT_EQ(AskNumber(TN_POLICY_INFO_AGGRESSIVE, District("fast.test#1")), 1);
    EXPECT_EQ(AskNumber(TN_POLICY_INFO_AGGRESSIVE, District("slow.test#1")), 0);
    EXPECT_EQ(AskNumber(TN_POLICY_INFO_TRUSTED, District("a.trusted.test#2")), 1);
    EXPECT_EQ(AskNumber(TN_POLICY_INFO_TRUSTED, District("corp.test#2")), 1);  // local domains count as trusted
    EXPECT_EQ(AskNumber(TN_POLICY_INFO_TRUSTED, District("other.test#2")), 0);
    EXPECT_EQ(AskNumber(TN_POLICY_INFO_REFRESH_SHORT), 60);
    EXPECT_EQ(AskNumber(TN_POLICY_INFO_REFRESH_LONG), 120);
    EXPECT_EQ(AskNumber(TN_POLICY_INFO_STRICT), 0);
    // The document says 1 and the answer is -1; decryptionSettings, further down, goes from 5 to
    // 1.
    EXPECT_EQ(AskNumber(TN_POLICY_INFO_CREDENTIAL_CACHE), -1);
    // Two local domains are listed and only the first is the answer.
    EXPECT_EQ(Ask(TN_POLICY_INFO_LOCAL_DOMAIN), "example.com");
    int32_t internal = 1, external = 0;
    EXPECT_EQ(Ask(TN_POLICY_INFO_HEADER_FOOTER, &internal), "inside");
    EXPECT_EQ(Ask(TN_POLICY_INFO_HEADER_FOOTER, &external), "foot");
    // Without the argument the header or footer choice cannot be made, and status 34 is
    // TN_ERROR_INVALID_TYPE.
    EXPECT_EQ(Ask(TN_POLICY_INFO_HEADER_FOOTER), "!34");
    EXPECT_EQ(Ask(TN_POLICY_INFO_FOOTER), "foot");
    // The document has no reader template. Looking for one placeholder shows that a default came
    // back without fixing its full wording; the external header below is checked the same way.
    EXPECT_NE(Ask(TN_POLICY_INFO_QLR_TEMPLATE).find("$(FORM)"), std::string::npos);
    EXPECT_EQ(Ask(TN_POLICY_INFO_QLR_LOCATION), "https://q/");
    EXPECT_EQ(AskNumber(TN_POLICY_INFO_DECRYPT), 1);
    EXPECT_EQ(Ask(TN_POLICY_INFO_QLN2_TEMPLATE), "q2");
    EXPECT_EQ(Ask(TN_POLICY_INFO_BODY_TEMPLATE), "(none)");
    EXPECT_EQ(Ask(TN_POLICY_INFO_ENCRYPT_RULES), "r");
    EXPECT_EQ(AskNumber(TN_POLICY_INFO_IBE_ALGORITHM), 2);
    EXPECT_EQ(Ask(TN_POLICY_INFO_HEADER_INTERNAL), "inside");
    EXPECT_NE(Ask(TN_POLICY_INFO_HEADER_EXTERNAL).find("local administrator"), std::string::npos);
    EXPECT_EQ(Ask(TN_POLICY_INFO_BRAND), "(none)");
    EXPECT_EQ(Ask(TN_POLICY_INFO_LOCALE), "fr");
    EXPECT_EQ(AskNumber(TN_POLICY_INFO_KEY_PURGE_TIME), -1);  // below a week
    // None of these ids has a case in the switch, so each one ends in the default branch with 558,
    // TN_ERROR_POLICY_NOT_SUPPORTED.
    for (int id : {1301, 1536, 1538, 2000, 256, 0}) EXPECT_EQ(Ask(id), "!558") << id;

    // The limit itself counts as long enough, while the empty document after it shows that a
    // missing element also gives -1.
    Load("<keyPurgeTime value=\"604800\"/>");
    EXPECT_EQ(AskNumber(TN_POLICY_INFO_KEY_PURGE_TIME), 604800);
    Load("");
    EXPECT_EQ(AskNumber(TN_POLICY_INFO_KEY_PURGE_TIME), -1);
    EXPECT_EQ(AskNumber(TN_POLICY_INFO_CREDENTIAL_CACHE), 0);
    EXPECT_EQ(Ask(TN_POLICY_INFO_LOCAL_DOMAIN), "(none)");
}

TEST_F(PolicyTest, BrandIsCachedAndItsAbsenceIsNot)
{
    // The blanks around the name are expected to be gone from the answer.
    Load("<brand> Acme </brand>");
    const char* brand = nullptr;
    ASSERT_EQ(TnGetPolicyParam(ctx, TnPolicyParamBrand, &brand), 0);
    EXPECT_STREQ(brand, "Acme");
    const char* again = nullptr;
    ASSERT_EQ(TnGetPolicyParam(ctx, TnPolicyParamBrand, &again), 0);
    EXPECT_EQ(again, brand);  // the cached answer
    // The info is null as well, but the code is checked first, so the status speaks of the set and
    // not of the info.
    EXPECT_EQ(TnSetPolicyParam(ctx, TnPolicyParamBrand, nullptr), TN_ERROR_INVALID_SET);

    Load("");
    // Asking twice shows that the failure repeats and leaves no entry behind. The first round also
    // proves that brand, which still points into the context Load has destroyed, is overwritten
    // with null.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(TnGetPolicyParam(ctx, TnPolicyParamBrand, &brand), TN_ERROR_GET_INFO_UNAVAILABLE);
        EXPECT_EQ(brand, nullptr);
        EXPECT_EQ(ctx->brandResult, nullptr);
    }
    const char* locale = nullptr;
    EXPECT_EQ(TnGetPolicyParam(ctx, TnPolicyParamLocale, &locale), TN_ERROR_GET_INFO_UNAVAILABLE);
}

TEST_F(PolicyTest, StrictCheckingOverrideRule)
{
    // Each row gives the document's value, the value to set, the expected status and the strict
    // answer afterwards. A refused set leaves the full policy value, 2 or 3; an accepted one
    // leaves the override alone, so policy 3 set to 1 reports 1.
    struct {
        int policy;
        int32_t value;
        int status;
        int32_t reported;
    } cases[] = {
        {0, 1, 0, 1},                     // allowed: override to strict
        {2, 1, TN_ERROR_INVALID_SET, 2},  // not strict, no override
        {3, 0, TN_ERROR_INVALID_SET, 3},  // strict, no override
        {3, 1, 0, 1},                     // the same value is no change
        {1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // Every row gets a new context, so no override carries over from the row before.
        Load("<strictParameterChecking value=\"" + std::to_string(c.policy) + "\"/>");
        EXPECT_EQ(TnSetPolicyParam(ctx, TnPolicyParamStrictParamCheck, const_cast<int32_t*>(&c.value)), c.status)
            << c.policy << " " << c.value;
        EXPECT_EQ(AskNumber(TN_POLICY_INFO_STRICT), c.reported) << c.policy << " " << c.value;
    }
    // A policy that forbids overriding is judged by its own value on every set, not by an earlier
    // override: setting the same value first must not open the way to the other.
    for (const auto& [policy, same, other] : {std::tuple{3, 1, 0}, std::tuple{2, 0, 1}}) {
        Load("<strictParameterChecking value=\"" + std::to_string(policy) + "\"/>");
        int32_t value = same;
        EXPECT_EQ(TnSetPolicyParam(ctx, TnPolicyParamStrictParamCheck, &value), 0) << policy;
        value = other;
        // For policy 3 the override is now 1, whose bit 1 is clear. Judged by that, 0 would be
        // accepted; judged by the document's 3 it is refused, and the answer stays 1.
        EXPECT_EQ(TnSetPolicyParam(ctx, TnPolicyParamStrictParamCheck, &value), TN_ERROR_INVALID_SET) << policy;
        EXPECT_EQ(AskNumber(TN_POLICY_INFO_STRICT), same) << policy;
    }
    int32_t two = 2;
    // Values other than 0 and 1 are rejected before the policy is asked, so it does not matter
    // which document the loop loaded last.
    EXPECT_EQ(TnSetPolicyParam(ctx, TnPolicyParamStrictParamCheck, &two), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(TnSetPolicyParam(ctx, TnPolicyParamStrictParamCheck, nullptr), TN_ERROR_INVALID_ASSOCIATED_INFO);
    int32_t out = 0;
    EXPECT_EQ(TnGetPolicyParam(ctx, TnPolicyParamStrictParamCheck, &out), TN_ERROR_INVALID_GET);
}

TEST_F(PolicyTest, AMalformedDocumentFallsBackAndSaysSo)
{
    // Version 3 makes the parse fail, so the document's own 5 and 6 must not appear. The answers
    // are the defaults instead: one day and one week in seconds.
    Load("<brand>B</brand><parameterRefreshRate negative=\"5\" positive=\"6\"/>", "3");
    int32_t documentStatus = -1;
    ASSERT_EQ(TnGetPolicyParam(ctx, TnPolicyParamDocumentStatus, &documentStatus), 0);
    EXPECT_EQ(documentStatus, TN_ERROR_UNKNOWN_POLICY);
    EXPECT_EQ(AskNumber(TN_POLICY_INFO_REFRESH_SHORT), 86400);
    EXPECT_EQ(AskNumber(TN_POLICY_INFO_REFRESH_LONG), 604800);
    // The text is kept exactly as it was given, even though its values are not in use.
    EXPECT_STREQ(ctx->policyText,
                 "<clientPolicy version=\"3\"><brand>B</brand><parameterRefreshRate negative=\"5\" "
                 "positive=\"6\"/></clientPolicy>");

    Load("<brand>B</brand>", "2");
    ASSERT_EQ(TnGetPolicyParam(ctx, TnPolicyParamDocumentStatus, &documentStatus), 0);
    EXPECT_EQ(documentStatus, 0);

    TnPolicyCtx* none = nullptr;
    // Null info fails inside the Impl, when the object already exists, so this also covers the
    // release and the reset of the handle. The null Impl below is refused before an object is
    // made.
    EXPECT_EQ(TnCreatePolicyCtx(lib, TnPolicyImplXmlBuffer, nullptr, &none), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(TnCreatePolicyCtx(lib, nullptr, nullptr, &none), TN_ERROR_NO_IMPL);
}

TEST_F(PolicyTest, TheTrivialPolicy)
{
    // Stored in the fixture's ctx so that AskNumber and Ask work on it and TearDown destroys it.
    ASSERT_EQ(TnCreatePolicyCtx(lib, TarnPolicyDoNothing, nullptr, &ctx), 0);
    EXPECT_EQ(AskNumber(TN_POLICY_INFO_REFRESH_SHORT), 0);
    EXPECT_EQ(AskNumber(TN_POLICY_INFO_REFRESH_LONG), 0x7FFFFFFF);
    EXPECT_EQ(Ask(TN_POLICY_INFO_BRAND), "!558");
    TnPolicyCtx* other = nullptr;
    int info = 1;
    // The trivial policy takes no info, so any pointer is refused whatever it points to. The
    // failed creation leaves nothing in other to destroy.
    EXPECT_EQ(TnCreatePolicyCtx(lib, TarnPolicyDoNothing, &info, &other), TN_ERROR_INVALID_ASSOCIATED_INFO);
    // The context can stand as the library's default.
    ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamPolicyCtx, ctx), 0);
    // The default is cleared again before TearDown destroys ctx, so the library does not go on
    // naming a context that the test has given up.
    ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamPolicyCtx, nullptr), 0);
}

}  // namespace

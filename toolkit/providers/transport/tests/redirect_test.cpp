// Redirects on the downloads that are trusted for the host they come from (parameters, keys,
// policy), against the local district: followed while they stay on the host asked for, refused
// before anything is asked elsewhere when they leave it, and a refusal changes nothing.
#include <gtest/gtest.h>

#include <string>

#include "ibe/district/distobj.h"
#include "localdistrict.h"
#include "providers/policy/policyctx.h"
#include "providers/transport/secure/districtprov.h"
#include "providers/transport/secure/keydownload.h"
#include "providers/transport/secure/krserver.h"
#include "tn/policy.h"
#include "tn/status.h"

using namespace krdistrict;

namespace {

class DownloadRedirect : public LocalDistrictTest {
protected:
    void RedirectTo(District& d, const char* host)
    {
        Change(d, [host](DistrictSettings& s) { s.redirectTo = host; });
    }
};

TEST_F(DownloadRedirect, ParametersComeOnlyFromTheParameterServer)
{
    RedirectTo(alpha(), "params.alpha.test");
    TnDistrictObject* same = NewDistrict("alpha.test#1");
    uint32_t flags = 0;
    EXPECT_EQ(0, TarnDefaultDownloadParameters(transport, same, &flags));
    EXPECT_EQ(1u, same->paramCount);

    // The key server of the same district holds the same text, but it is not where parameters
    // are trusted from.
    RedirectTo(alpha(), "keys.alpha.test");
    TnDistrictObject* fresh = NewDistrict("alpha.test#1");
    EXPECT_EQ(TN_ERROR_UNKNOWN_DISTRICT, TarnDefaultDownloadParameters(transport, fresh, &flags));
    EXPECT_EQ(0u, fresh->paramCount);
    EXPECT_EQ(nullptr, fresh->providerText);
    const TnParameterObject* params = same->currentParams;
    const std::string text = same->providerText;
    EXPECT_EQ(TN_ERROR_UNKNOWN_DISTRICT, TarnDefaultDownloadParameters(transport, same, &flags));
    EXPECT_EQ(params, same->currentParams);
    EXPECT_TRUE(text == same->providerText);
}

TEST_F(DownloadRedirect, KeyRequestsStayOnTheKeyServer)
{
    TnDistrictObject* district = Downloaded("beta.ietf#1");
    TnIdentityObject* bob = NewIdentity("bob@beta.ietf", district);
    const std::string encoding = Encoding(bob);
    TarnQxServer* server = nullptr;
    ASSERT_EQ(0, mQxServerCreateObject(lib, mDoHTTP, nullptr, 0, 10000, &server));
    ASSERT_EQ(0, mQxServerSetRequest(server, 0, "keys.beta.ietf", "VIREZ/2.4.1.0", nullptr, 0,
                                     reinterpret_cast<const unsigned char*>(encoding.data()),
                                     static_cast<uint32_t>(encoding.size()), nullptr, 0));
    // The request and its body go along to the same host.
    RedirectTo(beta(), "keys.beta.ietf");
    EXPECT_EQ(0, mQxServerRequest(server, bob, nullptr, transport, TN_DOWNLOAD_PRIVATE_KEY));
    EXPECT_NE(nullptr, server->response.key);

    RedirectTo(beta(), "params.beta.ietf");
    EXPECT_EQ(TN_ERROR_UNKNOWN_DISTRICT, mQxServerRequest(server, bob, nullptr, transport, TN_DOWNLOAD_PRIVATE_KEY));
    EXPECT_EQ(nullptr, server->response.key);
    mQxServerDestroyObject(&server);
}

TEST_F(DownloadRedirect, APolicyIsTakenOnlyFromTheHostAskedFor)
{
    TnPolicyCtx* policy = nullptr;
    ASSERT_EQ(0, TnCreatePolicyCtx(lib, TnPolicyImplXmlBuffer, const_cast<char*>(""), &policy));
    const std::string before = policy->policyText ? policy->policyText : "";
    uint32_t flags = 7;
    RedirectTo(alpha(), "params.alpha.test");
    EXPECT_EQ(TN_ERROR_UNKNOWN_DISTRICT,
              TarnDefaultDownloadPolicy(transport, "https://keys.alpha.test/v1/policy", policy, &flags));
    EXPECT_EQ(0u, flags);
    EXPECT_EQ(before, policy->policyText ? policy->policyText : "");

    RedirectTo(alpha(), "keys.alpha.test");
    EXPECT_EQ(0, TarnDefaultDownloadPolicy(transport, "https://keys.alpha.test/v1/policy", policy, &flags));
    EXPECT_NE(std::string(policy->policyText).find("alpha.test"), std::string::npos);
    TnDestroyPolicyCtx(&policy);
}

}  // namespace

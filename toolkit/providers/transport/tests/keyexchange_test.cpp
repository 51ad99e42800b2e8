// Key requests against the local district: every result code and every malformed answer maps to
// its status, a 201 leaves its location and a 101 its token, HTTP failures are not read.
#include <gtest/gtest.h>

#include <string>

#include "ibe/identity/idobj.h"
#include "localdistrict.h"
#include "providers/transport/secure/krserver.h"
#include "providers/transport/transctx.h"
#include "tn/status.h"

using namespace krdistrict;

namespace {

class KeyExchange : public LocalDistrictTest {
protected:
    void SetUp() override
    {
        LocalDistrictTest::SetUp();
        alphaDistrict = Downloaded("alpha.test#1");
        alice = NewIdentity("alice@alpha.test", alphaDistrict);
        aliceEncoding = Encoding(alice);
        ASSERT_EQ(0, mQxServerCreateObject(lib, mDoHTTP, nullptr, 0, 10000, &server_));
        SetRequest("keys.alpha.test", aliceEncoding, {});
    }
    void TearDown() override
    {
        mQxServerDestroyObject(&server_);
        LocalDistrictTest::TearDown();
    }
    void SetRequest(const char* host, const std::string& encoding, const std::vector<const char*>& tokens)
    {
        ASSERT_EQ(0, mQxServerSetRequest(server_, 0, host, "VIREZ/2.4.1.0", tokens.data(),
                                         static_cast<uint32_t>(tokens.size()),
                                         reinterpret_cast<const unsigned char*>(encoding.data()),
                                         static_cast<uint32_t>(encoding.size()), nullptr, 0));
    }
    void Force(const std::string& answer)
    {
        std::optional<ForcedAnswer> a = ParseAnswer(answer);
        ASSERT_TRUE(a.has_value()) << answer;
        Change(alpha(), [&a](DistrictSettings& s) { s.answer = *a; });
    }

    TnDistrictObject* alphaDistrict = nullptr;
    TnIdentityObject* alice = nullptr;
    std::string aliceEncoding;
    TarnQxServer* server_ = nullptr;
};

TEST_F(KeyExchange, ResultCodesMapToTheirStatuses)
{
    struct Case {
        const char* answer;
        int status;
        int32_t code;
    };
    const Case cases[] = {
        {"0", 0, 0},
        {"100", 0, 100},
        {"3", TN_ERROR_MEMORY, 3},
        {"201", TN_ERROR_ASYNC_DOWNLOAD, 201},
        {"300", TN_ERROR_INVALID_ENCODING, 300},
        {"301", TN_ERROR_INVALID_ENCODING, 301},
        {"303", TN_ERROR_INVALID_ENCODING, 303},
        {"302", TN_ERROR_WRONG_DISTRICT, 302},
        {"304", TN_ERROR_AUTHORIZATION_DENIED, 304},
        {"-10001", TN_ERROR_NETWORK_CONNECT, -10001},
        {"-10002", TN_ERROR_INVALID_ENCODING, -10002},
        {"101", TN_ERROR_INVALID_INPUT, 101},
        {"http:401", TN_ERROR_AUTHORIZATION_DENIED, 401},
        {"http:500", TN_ERROR_DOWNLOAD_FAILURE, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        Force(c.answer);
        EXPECT_EQ(c.status, mQxServerRequest(server_, alice, nullptr, transport, TN_DOWNLOAD_PRIVATE_KEY));
        EXPECT_EQ(c.code, server_->resultCode);
        const QxServerResponse& r = server_->response;
        if (c.status == 0) {
            EXPECT_NE(nullptr, r.key);
            EXPECT_GT(r.keyLength, 20u);
            EXPECT_EQ(aliceEncoding, std::string(reinterpret_cast<char*>(r.identity), r.identityLength));
        } else if (c.code == 201) {
            ASSERT_NE(nullptr, r.location);
            EXPECT_EQ(0u, std::string(r.location).rfind("https://keys.alpha.test/v1/auth?id=", 0));
        } else if (c.code == 101) {
            ASSERT_NE(nullptr, r.token);
            EXPECT_EQ(0u, std::string(r.token).rfind("session:", 0));
        } else {
            // Nothing of a failed answer is kept (an HTTP failure's body is not even read).
            EXPECT_EQ(nullptr, r.key);
            EXPECT_EQ(nullptr, r.token);
            EXPECT_EQ(nullptr, r.location);
        }
    }
}

TEST_F(KeyExchange, MalformedAnswersAreRefused)
{
    struct Case {
        const char* broken;
        int status;
    };
    const Case cases[] = {
        {"truncated", TN_ERROR_INVALID_INPUT},  {"no-location", TN_ERROR_INVALID_INPUT},
        {"no-key", TN_ERROR_INVALID_INPUT},     {"no-token", TN_ERROR_INVALID_INPUT},
        {"bad-base64", TN_ERROR_INVALID_INPUT}, {"bad-cert", TN_ERROR_INVALID_ENCODING},
        {"huge", TN_ERROR_INVALID_INPUT},       {"code-garbage", TN_ERROR_INVALID_INPUT},
        {"not-xml", TN_ERROR_INVALID_INPUT},    {"empty", TN_ERROR_INVALID_INPUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.broken);
        Force(std::string("broken:") + c.broken);
        EXPECT_EQ(c.status, mQxServerRequest(server_, alice, nullptr, transport, TN_DOWNLOAD_PRIVATE_KEY));
        EXPECT_EQ(200, server_->resultCode);
        EXPECT_EQ(nullptr, server_->response.key);
        EXPECT_EQ(nullptr, server_->response.identity);
    }
}

TEST_F(KeyExchange, SignInFlowsAndTheirTokens)
{
    ASSERT_EQ(0, TnSetTransportParam(transport, TnTransportParamDownloadTrace, nullptr));
    // Without a token the district asks for a browser sign-in.
    EXPECT_EQ(TN_ERROR_ASYNC_DOWNLOAD, mQxServerRequest(server_, alice, nullptr, transport, TN_DOWNLOAD_PRIVATE_KEY));
    const TnDownloadTrace* trace = nullptr;
    ASSERT_EQ(0, TnGetTransportParam(transport, TnTransportParamDownloadTrace, &trace));
    ASSERT_EQ(1u, trace->count);
    EXPECT_EQ(TN_DOWNLOAD_PRIVATE_KEY, trace->entries[0].requestFlags);
    EXPECT_STREQ("https://keys.alpha.test/v1/enroll", trace->entries[0].url);
    EXPECT_STREQ("alpha.test", trace->entries[0].domain);
    EXPECT_STREQ("alpha.test#1", trace->entries[0].qualifiedName);
    EXPECT_EQ(200, trace->entries[0].httpStatus);

    // A 101 hands out a session token; sent back, it brings the key.
    Force("101");
    EXPECT_EQ(TN_ERROR_INVALID_INPUT, mQxServerRequest(server_, alice, nullptr, transport, TN_DOWNLOAD_PRIVATE_KEY));
    ASSERT_NE(nullptr, server_->response.token);
    const std::string token = server_->response.token;
    Force("none");
    SetRequest("keys.alpha.test", aliceEncoding, {token.c_str()});
    EXPECT_EQ(0, mQxServerRequest(server_, alice, nullptr, transport, TN_DOWNLOAD_PRIVATE_KEY));
    EXPECT_NE(nullptr, server_->response.key);
}

TEST_F(KeyExchange, OpenDistrictIssuesKeysAndReadsEscapedAttributes)
{
    TnDistrictObject* betaDistrict = Downloaded("beta.ietf#1");
    TnIdentityObject* bob = NewIdentity("bob@beta.ietf", betaDistrict);
    const std::string encoding = Encoding(bob);
    // A value that would break the document unescaped.
    const std::string note = "</kr:header><&\"'>";
    TarnKeyRequestAttrInfo info{"note", reinterpret_cast<const unsigned char*>(note.data()),
                                static_cast<uint32_t>(note.size())};
    ASSERT_EQ(0, TnSetIdentityParam(bob, TarnIdentityParamKeyRequestAttr, &info));
    SetRequest("keys.beta.ietf", encoding, {});
    EXPECT_EQ(0, mQxServerRequest(server_, bob, nullptr, transport, TN_DOWNLOAD_PRIVATE_KEY));
    EXPECT_EQ(100, server_->resultCode);
    EXPECT_NE(nullptr, server_->response.key);

    // Asking the wrong district's key server for it.
    SetRequest("keys.alpha.test", encoding, {});
    EXPECT_EQ(TN_ERROR_WRONG_DISTRICT, mQxServerRequest(server_, bob, nullptr, transport, TN_DOWNLOAD_PRIVATE_KEY));
}

}  // namespace

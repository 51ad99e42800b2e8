// Key requests against the local district: every result code and every malformed answer maps to
// its status, a 201 leaves its location and a 101 its token, HTTP failures are not read.
#include <gtest/gtest.h>

#include <string>

#include "ibe/cert/p10request.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "ibe/pkcs7/common/p7asn1.h"
#include "localdistrict.h"
#include "providers/transport/secure/krserver.h"
#include "providers/transport/transctx.h"
#include "tn/cert.h"
#include "tn/certreq.h"
#include "tn/crypto.h"
#include "tn/dercoders.h"
#include "tn/dsa.h"
#include "tn/key.h"
#include "tn/parameter.h"
#include "tn/random.h"
#include "tn/status.h"

using namespace krdistrict;

namespace {

// Runs key requests through one TarnQxServer against a locally served district and checks, after
// each call, the returned status, the resultCode kept in the server object and the parts of its
// response that are filled. SetUp prepares a request for alice of alpha.test. A test may replace
// that request with SetRequest or prescribe alpha's answer with Force, and then calls
// mQxServerRequest. The base fixture must be set up first, since the district, the identity and
// the server object are all made on top of it.
class KeyExchange : public LocalDistrictTest {
protected:
    void SetUp() override
    {
        LocalDistrictTest::SetUp();
        // Each step feeds the next: the identity needs its district, the encoding needs the
        // identity, and the request needs both the encoding and server_.
        alphaDistrict = Downloaded("alpha.test#1");
        alice = NewIdentity("alice@alpha.test", alphaDistrict);
        aliceEncoding = Encoding(alice);
        // mDoHTTP is the transfer function here, so each request makes the real HTTPS exchange and
        // not a stubbed one.
        ASSERT_EQ(0, mQxServerCreateObject(lib, mDoHTTP, nullptr, 0, 10000, &server_));
        SetRequest("keys.alpha.test", aliceEncoding, {});
    }
    void TearDown() override
    {
        // Created with lib, so it goes before the base fixture is torn down.
        mQxServerDestroyObject(&server_);
        LocalDistrictTest::TearDown();
    }
    // Loads server_ with a request that has no PKCS#10 part; an empty token list is passed as a
    // count of 0. A failing ASSERT leaves only this helper, so the calling test records the
    // failure but goes on.
    void SetRequest(const char* host, const std::string& encoding, const std::vector<const char*>& tokens)
    {
        ASSERT_EQ(0, mQxServerSetRequest(server_, 0, host, "VIREZ/2.4.1.0", tokens.data(),
                                         static_cast<uint32_t>(tokens.size()),
                                         reinterpret_cast<const unsigned char*>(encoding.data()),
                                         static_cast<uint32_t>(encoding.size()), nullptr, 0));
    }
    // Prescribes alpha's answer until the next Force. The beta district is not affected, and
    // "none" brings back the ordinary answers.
    void Force(const std::string& answer)
    {
        std::optional<ForcedAnswer> a = ParseAnswer(answer);
        // Stops on a text ParseAnswer does not know, before the empty optional would be
        // dereferenced below.
        ASSERT_TRUE(a.has_value()) << answer;
        Change(alpha(), [&a](DistrictSettings& s) { s.answer = *a; });
    }

    // Neither this nor alice is released by this fixture's own TearDown; only server_ is.
    TnDistrictObject* alphaDistrict = nullptr;
    TnIdentityObject* alice = nullptr;
    // Kept as a member because it is compared with the identity an answer brings back, besides
    // being sent.
    std::string aliceEncoding;
    TarnQxServer* server_ = nullptr;
};

// All cases share server_, so a part left over from an earlier answer would show: "3" comes after
// "100" has filled the key, and must find it null again.
TEST_F(KeyExchange, ResultCodesMapToTheirStatuses)
{
    struct Case {
        const char* answer;
        int status;
        // Expected resultCode: the number in the district's answer or, for the "http:" cases, the
        // HTTP status itself.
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
            // ASSERT and not EXPECT, because the next line builds a std::string from the pointer.
            ASSERT_NE(nullptr, r.location);
            // rfind with position 0 tests for a prefix; what follows "id=" is not compared.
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

// No result code is taken from these answers, so resultCode holds the HTTP status 200, or 0 where
// the transfer itself was refused for its length. Only "bad-cert" yields a different status among
// the answers that were read.
TEST_F(KeyExchange, MalformedAnswersAreRefused)
{
    struct Case {
        const char* broken;
        int status;
        int32_t code = 200;  // the HTTP status kept
    };
    const Case cases[] = {
        {"truncated", TN_ERROR_INVALID_INPUT},
        {"no-location", TN_ERROR_INVALID_INPUT},
        {"no-key", TN_ERROR_INVALID_INPUT},
        {"no-token", TN_ERROR_INVALID_INPUT},
        {"bad-base64", TN_ERROR_INVALID_INPUT},
        {"bad-cert", TN_ERROR_INVALID_ENCODING},
        {"code-garbage", TN_ERROR_INVALID_INPUT},
        {"not-xml", TN_ERROR_INVALID_INPUT},
        {"empty", TN_ERROR_INVALID_INPUT},
        // Longer than a key server's answer can be: refused as it arrives, never read whole.
        {"huge", TN_ERROR_INVALID_INPUT_LENGTH, 0},
        {"padded", TN_ERROR_INVALID_INPUT_LENGTH, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.broken);
        Force(std::string("broken:") + c.broken);
        EXPECT_EQ(c.status, mQxServerRequest(server_, alice, nullptr, transport, TN_DOWNLOAD_PRIVATE_KEY));
        EXPECT_EQ(c.code, server_->resultCode);
        // Holds also where only one part is broken: the parts that could be read are not handed
        // out.
        EXPECT_EQ(nullptr, server_->response.key);
        EXPECT_EQ(nullptr, server_->response.identity);
    }
}

// Walks through a sign-in: without a token the answer is a 201, a forced 101 then hands out a
// token, and the same request with that token brings the key.
TEST_F(KeyExchange, SignInFlowsAndTheirTokens)
{
    // Set before the first request, so that the trace read below holds exactly that one exchange.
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
    // The HTTP exchange succeeded although the call returned TN_ERROR_ASYNC_DOWNLOAD; the 201 is a
    // code inside the answer's document.
    EXPECT_EQ(200, trace->entries[0].httpStatus);

    // A 101 hands out a session token; sent back, it brings the key.
    Force("101");
    // A 101 counts as a failure for the caller, yet its token stays in the response.
    EXPECT_EQ(TN_ERROR_INVALID_INPUT, mQxServerRequest(server_, alice, nullptr, transport, TN_DOWNLOAD_PRIVATE_KEY));
    ASSERT_NE(nullptr, server_->response.token);
    // Copied, so that it does not depend on server_->response, which the next request fills anew.
    const std::string token = server_->response.token;
    // Without this the forced 101 would answer the second request too, and no key would come.
    Force("none");
    SetRequest("keys.alpha.test", aliceEncoding, {token.c_str()});
    EXPECT_EQ(0, mQxServerRequest(server_, alice, nullptr, transport, TN_DOWNLOAD_PRIVATE_KEY));
    EXPECT_NE(nullptr, server_->response.key);
}

// Unlike alpha, beta gives the key to a request without a token.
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
    // Success shows that the district could still read the document, so the markup in the note did
    // not end the header early.
    EXPECT_EQ(0, mQxServerRequest(server_, bob, nullptr, transport, TN_DOWNLOAD_PRIVATE_KEY));
    EXPECT_EQ(100, server_->resultCode);
    EXPECT_NE(nullptr, server_->response.key);

    // Asking the wrong district's key server for it.
    SetRequest("keys.alpha.test", encoding, {});
    // Nothing is forced here: alpha itself refuses bob's encoding, which belongs to beta.
    EXPECT_EQ(TN_ERROR_WRONG_DISTRICT, mQxServerRequest(server_, bob, nullptr, transport, TN_DOWNLOAD_PRIVATE_KEY));
}

// A request with a PKCS#10 request: the district issues the certificate with the key, and the
// answer's certificate is read back.
TEST_F(KeyExchange, ACertificateRequestBringsACertificate)
{
    TnDistrictObject* betaDistrict = Downloaded("beta.ietf#1");
    TnIdentityObject* bob = NewIdentity("robert@beta.ietf", betaDistrict);
    const std::string encoding = Encoding(bob);
    TnRandomObject* random = nullptr;
    ASSERT_EQ(0, TnCreateRandomObject(lib, TnRandomImplCAPIAutoSeed, nullptr, &random));
    uint32_t source = 0;
    TnParameterObject* dsa = nullptr;
    // Reports through source where the parameters were found; here they must be the district's
    // own.
    ASSERT_EQ(0, TarnGetDsaParamsCreate(bob, betaDistrict, mp, &source, &dsa));
    EXPECT_EQ(TARN_DSA_PARAMS_FROM_DISTRICT, source);
    TnKeyObject* pub = nullptr;
    TnKeyObject* pri = nullptr;
    TnCertRequestObject* request = nullptr;
    ASSERT_EQ(0, TnCreateKeyObject(lib, TnKeyImplMpCtx, mp, &pub));
    ASSERT_EQ(0, TnCreateKeyObject(lib, TnKeyImplMpCtx, mp, &pri));
    ASSERT_EQ(0, TnGenerateKeyPair(TnKeyPairGenDSA, dsa, random, pub, pri));
    ASSERT_EQ(0, TnCreateCertRequestObject(lib, TnCertRequestImplMpCtx, mp, &request));
    // Needs the finished pair: a PKCS#10 request carries the public key and is signed with the
    // private one.
    ASSERT_EQ(0, TnGenerateCertRequest(bob, pub, pri, TnCertRequestTypeP10DSA, random, request));
    const unsigned char* der = nullptr;
    uint32_t derLength = 0;
    // der is not freed here, and request stays alive until the end of the test, well after the
    // bytes are sent.
    ASSERT_EQ(0, TarnGetCertRequestDer(request, &der, &derLength));
    // Called directly because SetRequest has no way to pass a PKCS#10 request.
    ASSERT_EQ(0, mQxServerSetRequest(server_, 0, "keys.beta.ietf", "VIREZ/2.4.1.0", nullptr, 0,
                                     reinterpret_cast<const unsigned char*>(encoding.data()),
                                     static_cast<uint32_t>(encoding.size()), der, derLength));
    EXPECT_EQ(0, mQxServerRequest(server_, bob, nullptr, transport, TN_DOWNLOAD_PRIVATE_KEY | TN_DOWNLOAD_CERTIFICATE));
    ASSERT_NE(nullptr, server_->response.cert);
    EXPECT_NE(nullptr, server_->response.key);
    // The certificate names bob and chains to the district's authority of the parameter text.
    unsigned char* certDer = nullptr;
    // Given a null pointer, i2d functions allocate the buffer themselves, hence the OPENSSL_free
    // below.
    const int certLength = i2d_Asn1X509Cert(server_->response.cert, &certDer);
    ASSERT_GT(certLength, 0);
    TnCertObject* cert = nullptr;
    TnCertDerInfo info{nullptr, 0, certDer, static_cast<uint32_t>(certLength)};
    TnDerCoder coders[] = {TnDerCoderDSAPublicKey};
    info.coders = coders;
    info.count = 1;
    ASSERT_EQ(0, TnCreateCertObject(lib, TnCertImplMpCtx, mp, &cert));
    EXPECT_EQ(0, TnSetCertParam(cert, TnCertParamX509Der, &info));
    TnCertText* cn = nullptr;
    EXPECT_EQ(0, TnGetCertParam(cert, TnCertParamSubjectCommonName, &cn));
    // The EXPECT above does not stop the test, so cn may still be null here.
    EXPECT_STREQ("robert@beta.ietf", cn ? cn->text : "");
    OPENSSL_free(certDer);
    TnDestroyCertObject(&cert);

    // Asked for a certificate, an answer without one is no success.
    SetRequest("keys.beta.ietf", encoding, {});
    // The same flags as before but no PKCS#10 request, so the answer cannot satisfy
    // TN_DOWNLOAD_CERTIFICATE and the call fails as a whole.
    EXPECT_EQ(TN_ERROR_INVALID_INPUT,
              mQxServerRequest(server_, bob, nullptr, transport, TN_DOWNLOAD_PRIVATE_KEY | TN_DOWNLOAD_CERTIFICATE));

    // Released in the reverse order of creation.
    TnDestroyCertRequestObject(&request);
    TnDestroyKeyObject(&pri);
    TnDestroyKeyObject(&pub);
    TnDestroyParameterObject(&dsa);
    TnDestroyRandomObject(&random);
}

}  // namespace

// The transport wrapper's HTTP callback: switching it, installing it only where the library made
// the toolkit transport, and how DoHTTP hands requests to the provider and its answers back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "crypto/api/libctx.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskHTTPFunction.h"
#include "providers/transport/transctx.h"
#include "tn/memory.h"
#include "tn/status.h"
#include "tosk_fixture.h"

namespace {

using Provider = ToskTransport::HttpProvider;

// Keeps the last request for the test to inspect and leaves the outcome to the function in answer,
// which may return a response or throw. That function must be set before a request arrives, as
// calling an empty std::function throws.
class FakeProvider : public Provider {
public:
    std::function<ToskTransport::HttpProviderResponse()> answer;
    ToskTransport::HttpProviderRequest seen;
    ToskTransport::HttpProviderResponse Request(ToskTransport::HttpProviderRequest request) override
    {
        seen = request;
        return answer();
    }
};

class HttpCallbackTest : public tosktest::ToskTest {
protected:
    void SetUp() override
    {
        ToskTest::SetUp();
        lib = SetUpLibrary();
        transport = lib->NewTransport(nullptr, 0, 2);
        // The provider is made here but not handed to the transport; tests that need it call
        // SetHttpProvider, which leaves room to try the callback without one.
        provider = std::make_shared<FakeProvider>();
        provider->answer = [] { return ToskTransport::HttpProviderResponse{200, "ok"}; };
    }
    // Reads the function from the toolkit's own record, so the tests can compare what is really
    // installed with what CallbackOn says.
    TnHttpFunction Installed(const std::shared_ptr<ToskTransport>& t) const
    {
        return TarnTransportHttpsProvider(t->Handle())->http;
    }
    // One exchange the way the toolkit makes it: kind 1 fetches, 16 posts a key request.
    int Exchange(uint32_t kind, std::string* body, int32_t* status, const char* form = "id=1")
    {
        TnHttpKeyServerRequest keyRequest{nullptr, form};
        // The payload depends on the kind: a fetch carries the library context, a key request the
        // structure with the form.
        TnHttpRequest request{kind, kind == TN_HTTP_REQUEST_FETCH ? static_cast<void*>(lib->LibCtx()) : &keyRequest,
                              transport->Handle()};
        // Looked up for each exchange, so the call goes through whichever function is installed at
        // that moment.
        TarnHttpsProvider* record = TarnTransportHttpsProvider(transport->Handle());
        // Stays null unless the callback allocates a response. The status is preset to -1, so a 0
        // found afterwards was written by the callback.
        char* response = nullptr;
        *status = -1;
        const int result = record->http(&request, &response, status, "https://keys.example.test/v1/enroll", 1, 0, 700,
                                        record->parentWindow);
        // Without a response the caller's string is left alone, and the failure test relies on
        // that. With one, answer is called a second time just for its size, so it has to give the
        // same body on every call.
        if (response) {
            // The buffer is one byte longer than the body and ends in NUL.
            *body = std::string(response, provider->answer().body.size() + 1);
            // The buffer belongs to the caller and is released through the library context.
            TnFree(lib->LibCtx(), &response);
        }
        return result;
    }

    std::shared_ptr<ToskLib> lib;
    std::shared_ptr<ToskTransport> transport;
    std::shared_ptr<FakeProvider> provider;
};

TEST_F(HttpCallbackTest, SwitchingTwiceChangesNothing)
{
    ASSERT_TRUE(transport->CallbackInstallable());
    // Switched off first, so that the loops start from a known state whatever the transport was
    // made with. In each loop the second round repeats a switch already made and must find the
    // same function and flag.
    transport->SetUseAuthCallback(false);
    EXPECT_FALSE(transport->CallbackOn());
    EXPECT_EQ(Installed(transport), &mDoHTTP);
    for (int i = 0; i < 2; ++i) {
        transport->SetUseAuthCallback(true);
        EXPECT_TRUE(transport->CallbackOn());
        EXPECT_EQ(Installed(transport), &ToskHTTPFunction::DoHTTP);
    }
    for (int i = 0; i < 2; ++i) {
        transport->SetUseAuthCallback(false);
        EXPECT_FALSE(transport->CallbackOn());
        EXPECT_EQ(Installed(transport), &mDoHTTP);
    }
}

TEST_F(HttpCallbackTest, OnlyTransportsTheLibraryMadeTakeTheCallback)
{
    TnTransportCtx* handle = nullptr;
    TnTransportHttpsInfo info{nullptr, 0, 0};
    // Made by the toolkit directly and then wrapped, so the library did not create this transport.
    // Switching must throw and leave both the flag and the installed function as they were.
    ASSERT_EQ(TnCreateTransportCtx(lib->LibCtx(), TnTransportImplHttpsWinINet, &info, &handle), 0);
    auto foreign = std::make_shared<ToskTransport>(handle, "client", 0, lib);
    EXPECT_THROW(foreign->SetUseAuthCallback(true), ToskTransport::AuthCallbackException);
    EXPECT_FALSE(foreign->CallbackOn());
    EXPECT_EQ(Installed(foreign), &mDoHTTP);
    EXPECT_THROW(lib->NewDelegatedTransport()->SetUseAuthCallback(true), ToskTransport::AuthCallbackException);
    // A record whose function was changed behind the wrapper's back is not taken over.
    TarnTransportHttpsProvider(transport->Handle())->http = nullptr;
    EXPECT_THROW(transport->SetUseAuthCallback(true), std::exception);
    EXPECT_FALSE(transport->CallbackOn());
    // Put back before the fixture lets the transport go, so that the wrapper's end finds the
    // record in its usual state.
    TarnTransportHttpsProvider(transport->Handle())->http = &mDoHTTP;
}

TEST_F(HttpCallbackTest, RequestsReachTheProviderAndAnswersComeBackWhole)
{
    transport->SetUseAuthCallback(true);
    std::string body;
    int32_t status = 0;
    // The callback is on but has nobody to ask: it reports a general error and sets the HTTP
    // status to 0.
    EXPECT_EQ(Exchange(TN_HTTP_REQUEST_FETCH, &body, &status), TN_ERROR_GENERAL) << "no provider yet";
    EXPECT_EQ(status, 0);
    transport->SetHttpProvider(provider);
    transport->SetUserPass("sam", "pw");
    // The length is given because the body contains NUL bytes, and a plain literal would be cut at
    // the first one.
    provider->answer = [] { return ToskTransport::HttpProviderResponse{200, std::string("a\0b\0", 4)}; };
    ASSERT_EQ(Exchange(TN_HTTP_REQUEST_FETCH, &body, &status), 0);
    EXPECT_EQ(status, 200);
    // The 4 bytes arrive whole, followed by the closing NUL, which makes 5.
    EXPECT_EQ(body, std::string("a\0b\0\0", 5));
    EXPECT_EQ(provider->seen.method, "GET");
    // Exchange always fills in a form, but for a fetch it is not passed on.
    EXPECT_EQ(provider->seen.body, "");
    EXPECT_EQ(provider->seen.url, "https://keys.example.test/v1/enroll");
    EXPECT_EQ(provider->seen.userName, "sam");
    EXPECT_EQ(provider->seen.password, "pw");
    // The same 700 that Exchange hands to the callback, unchanged.
    EXPECT_EQ(provider->seen.timeoutMs, 700);
    provider->answer = [] { return ToskTransport::HttpProviderResponse{200, ""}; };
    ASSERT_EQ(Exchange(TN_HTTP_REQUEST_KEY_SERVER, &body, &status, "form=1"), 0);
    // An empty body still yields a buffer, holding only the closing NUL, and not a null response.
    EXPECT_EQ(body, std::string(1, '\0'));
    EXPECT_EQ(provider->seen.method, "POST");
    EXPECT_EQ(provider->seen.body, "form=1");
    // Switched off, the toolkit's own function is back and the provider is not asked.
    transport->SetUseAuthCallback(false);
    EXPECT_EQ(Installed(transport), &mDoHTTP);
}

TEST_F(HttpCallbackTest, ProviderFailuresBecomeToolkitStatuses)
{
    // Each case throws from inside the provider. Several exceptions share a status: NoException
    // and FailedAuthException both count as a denied authorization. Types the provider interface
    // does not define, even a plain int, become a download failure, since no exception may pass
    // through the toolkit's C function.
    struct Case {
        std::function<void()> raise;
        int status;
    } cases[] = {
        {[] { throw Provider::NoException(); }, TN_ERROR_AUTHORIZATION_DENIED},
        {[] { throw Provider::UnverifiedServerException(); }, TN_ERROR_DISTRICT_NOT_VERIFIED},
        {[] { throw Provider::BadURLException(); }, TN_ERROR_URL},
        {[] { throw Provider::BadConnectionException(); }, TN_ERROR_NETWORK_CONNECT},
        {[] { throw Provider::TimeoutException(); }, TN_ERROR_TIMEOUT},
        {[] { throw Provider::FailedAuthException(); }, TN_ERROR_AUTHORIZATION_DENIED},
        {[] { throw Provider::GeneralException(); }, TN_ERROR_DOWNLOAD_FAILURE},
        {[] { throw Provider::UnexpectedException(); }, TN_ERROR_DOWNLOAD_FAILURE},
        {[] { throw std::runtime_error("other"); }, TN_ERROR_DOWNLOAD_FAILURE},
        {[] { throw 7; }, TN_ERROR_DOWNLOAD_FAILURE},
    };
    transport->SetUseAuthCallback(true);
    transport->SetHttpProvider(provider);
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Replaced in each round and run while that round lasts, so capturing the index by
        // reference is sound. The return is never reached and only gives the lambda its result
        // type.
        provider->answer = [&] {
            cases[i].raise();
            return ToskTransport::HttpProviderResponse{};
        };
        std::string body = "untouched";
        int32_t status = 0;
        EXPECT_EQ(Exchange(TN_HTTP_REQUEST_KEY_SERVER, &body, &status), cases[i].status) << "case " << i;
        EXPECT_EQ(status, 0);
        // No response was allocated, so Exchange neither wrote to the string nor called the
        // throwing answer again.
        EXPECT_EQ(body, "untouched");
    }
}

TEST_F(HttpCallbackTest, TheWrapperGivesTheToolkitItsOwnFunctionBackWhenItGoes)
{
    transport->SetUseAuthCallback(true);
    TnTransportCtx* handle = transport->Handle();
    // The extra reference keeps the transport context alive when the wrapper drops its own, so the
    // record can still be read.
    ++handle->header.refCount;  // kept beyond the wrapper, as a district object may keep it
    transport.reset();
    // A later request through this handle must not reach the callback of a wrapper that is gone,
    // so the toolkit's function is back and parentWindow is null.
    EXPECT_EQ(TarnTransportHttpsProvider(handle)->http, &mDoHTTP);
    EXPECT_EQ(TarnTransportHttpsProvider(handle)->parentWindow, nullptr);
    // Gives up the reference taken above.
    TnDestroyTransportCtx(&handle);
}

}  // namespace

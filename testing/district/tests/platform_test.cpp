// The suite's own HTTPS stand-in reaches the local district through the two settings the server
// prints: KR_INET_EXTRA_CA (its authority) and KR_INET_CONNECT_TO (its hosts on loopback).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/inet.h"
#include "server.h"

namespace krdistrict {
namespace {

// Creates a Server, talks to it over HTTPS through WinINet calls and checks three answers: the
// parameter file, a key request and the policy. The test publishes the server's authority and host
// mapping as environment variables before the first Exchange, which opens a session, connection
// and request afresh on each call. Those three handles sit in Closers, destroyed in reverse order,
// so the request closes before the connection it came from.
struct Closer {
    HINTERNET h;
    ~Closer()
    {
        if (h) InternetCloseHandle(h);
    }
};

struct Answer {
    // Stays 0 when the request could not be sent, so the caller's check for 200 fails.
    DWORD status = 0;
    std::string body;
};

Answer Exchange(const char* host, const char* verb, const char* path, const std::string& body)
{
    Answer a;
    Closer session{InternetOpenA("district test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0)};
    Closer conn{InternetConnectA(session.h, host, 443, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0)};
    Closer req{HttpOpenRequestA(conn.h, verb, path, nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0)};
    const std::string headers = body.empty() ? "" : "Content-Type: application/x-www-form-urlencoded";
    if (!HttpSendRequestA(req.h, headers.empty() ? nullptr : headers.c_str(), static_cast<DWORD>(headers.size()),
                          body.empty() ? nullptr : const_cast<char*>(body.data()), static_cast<DWORD>(body.size())))
        return a;
    DWORD size = sizeof a.status;
    // HTTP_QUERY_FLAG_NUMBER stores the code as a DWORD instead of text.
    HttpQueryInfoA(req.h, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &a.status, &size, nullptr);
    char chunk[4096];
    DWORD got = 0;
    while (InternetReadFile(req.h, chunk, sizeof chunk, &got) && got > 0) a.body.append(chunk, got);
    return a;
}

TEST(DistrictThroughThePlatform, ParametersKeysAndPolicy)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "kr-district-platform-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
    const std::filesystem::path dir = tmpl;
    {
        ServerOptions options;
        options.stateDir = dir / "state";
        options.paramSource = ParamSource::kFixture;
        // Lives in the inner block so that it is destroyed before remove_all deletes its state
        // directory.
        Server server(options);
        DistrictSettings s;
        s.domain = "delta.test";
        server.AddDistrict(s);
        setenv("KR_PLATFORM_ROOT", (dir / "root").c_str(), 1);
        setenv("KR_INET_EXTRA_CA", server.caFile().c_str(), 1);
        setenv("KR_INET_CONNECT_TO", server.ConnectTo().c_str(), 1);
        for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);

        // %23 is an escaped '#', which written plainly would begin a URL fragment.
        Answer params = Exchange("params.delta.test", "GET", "/params/delta.test%231.pem", "");
        EXPECT_EQ(200u, params.status);
        EXPECT_EQ(0u, params.body.find("-----BEGIN PKCS7-----\n"));

        KeyRequest r;
        r.clientVersion = "ZIVEV/1.0";
        r.identity = EncodeIdentity(2, "delta.test", 1, "gina@delta.test", server.Now());
        Answer key = Exchange("keys.delta.test", "POST", "/v1/enroll", FormBody(BuildKeyRequestXml(r)));
        EXPECT_EQ(200u, key.status);
        // The request carries no token: HTTP itself succeeds with 200 while the 201 sits in the
        // response document.
        EXPECT_NE(std::string::npos, key.body.find(" code=\"201\" "));

        Answer policy = Exchange("keys.delta.test", "POST", "/v1/policy", "");
        EXPECT_EQ(200u, policy.status);
        EXPECT_EQ(0u, policy.body.find("<clientPolicy "));
        // The checks above are EXPECTs, so a failed one still reaches this cleanup.
        for (const char* v : {"KR_PLATFORM_ROOT", "KR_INET_EXTRA_CA", "KR_INET_CONNECT_TO"}) unsetenv(v);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace krdistrict

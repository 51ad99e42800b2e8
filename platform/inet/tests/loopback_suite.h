// A test suite whose requests go to loopback HTTPS servers: the authority and two server identities
// for "district.test" (valid and expired) are made once per suite, and each test trusts the
// authority, bypasses every proxy, and routes the names it uses to the server it starts.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tls_test_server.h"

namespace inettest {

template <class Base = ::testing::Test>
class LoopbackSuite : public Base {
protected:
    static void SetUpTestSuite()
    {
        Base::SetUpTestSuite();
        authority_ = new TestAuthority();
        good_ = authority_->Issue("district.test").release();
        expired_ = authority_->Issue("district.test", true).release();
    }
    static void TearDownTestSuite()
    {
        delete good_;
        delete expired_;
        delete authority_;
        Base::TearDownTestSuite();
    }
    void SetUp() override
    {
        Base::SetUp();
        setenv("KR_INET_EXTRA_CA", authority_->caFile().c_str(), 1);
        for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    }
    void TearDown() override
    {
        unsetenv("KR_INET_EXTRA_CA");
        unsetenv("KR_INET_CONNECT_TO");
        Base::TearDown();
    }

    // Every name the tests use is mapped to the loopback server, so nothing is ever looked up.
    static void RouteTo(int port)
    {
        const std::string p = std::to_string(port);
        const std::string map = "district.test:443=127.0.0.1:" + p + ",other.test:443=127.0.0.1:" + p +
                                ",district.test:8443=127.0.0.1:" + p;
        setenv("KR_INET_CONNECT_TO", map.c_str(), 1);
    }

    inline static TestAuthority* authority_ = nullptr;
    inline static KeyAndCert* good_ = nullptr;
    inline static KeyAndCert* expired_ = nullptr;
};

}  // namespace inettest

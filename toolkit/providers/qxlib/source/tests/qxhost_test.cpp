// Host names of district servers: only DNS host names become hosts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/api/tests/frame_fixture.h"
#include "providers/qxlib/source/qxhost.h"
#include "tn/memory.h"

namespace {

// Checks which strings count as a host name or a host with a port, and which server names are
// built from a district or a domain. The first test runs a table through the validator, then tries
// ports one by one. The second builds names through the fixture's lib, frees each result before
// the next call, and expects refused input to leave the host pointer null.
class QxHostTest : public FrameTest {};

TEST_F(QxHostTest, HostNameRules)
{
    const std::string label63(63, 'a'), label64(64, 'a');
    // Twenty-five rounds of ten characters end in a dot at 250, so "com" becomes the last label.
    // Adding "x" later gives 254 with all labels still short, so only the total length can refuse
    // it.
    std::string long253;
    while (long253.size() < 250) long253 += "abcdefghi.";
    long253 += "com";  // 253 characters
    ASSERT_EQ(long253.size(), 253u);
    struct Case {
        std::string name;
        int valid;
    } cases[] = {
        {"example.com", 1},
        {"a", 1},
        {"x-1.y2.Z", 1},
        {label63 + ".com", 1},
        {long253, 1},
        {"", 0},
        {label64 + ".com", 0},
        {long253 + "x", 0},
        {"a..b", 0},
        {".a", 0},
        {"a.", 0},
        {"-a.b", 0},
        {"a-.b", 0},
        {"a_b.c", 0},
        {"a b", 0},
        {"a/b", 0},
        {"a:1", 0},
        {"a@b", 0},
        {std::string("a\0b", 3), 0},
        {"\xC3\xA9.com", 0},
    };
    // The explicit size matters for "a\0b": read as a C string it would be the valid name "a".
    for (const Case& c : cases) EXPECT_EQ(qxIsValidHostName(c.name.data(), (uint32_t)c.name.size()), c.valid) << c.name;
    EXPECT_EQ(qxIsValidHostAndPort("a.b:443", 7), 1);
    EXPECT_EQ(qxIsValidHostAndPort("a.b:65535", 9), 1);
    EXPECT_EQ(qxIsValidHostAndPort("a.b:65536", 9), 0);
    EXPECT_EQ(qxIsValidHostAndPort("a.b:", 4), 0);
    // Port 80 is in range, but its leading zero is refused.
    EXPECT_EQ(qxIsValidHostAndPort("a.b:080", 7), 0);
    EXPECT_EQ(qxIsValidHostAndPort(":80", 3), 0);
}

TEST_F(QxHostTest, ServersOfADistrict)
{
    char* host = nullptr;
    ASSERT_EQ(qxDistrictToServer(lib, "Example.COM#12", &host), 0);
    EXPECT_STREQ(host, "keys.example.com");
    TnFree(lib, &host);
    ASSERT_EQ(qxDistrictToParameterServer(lib, "example.com#12", &host), 0);
    EXPECT_STREQ(host, "params.example.com");
    TnFree(lib, &host);
    // Unlike the district calls, this one keeps the capital letter of its input.
    ASSERT_EQ(qxDomainToParameterServer(lib, "Example.com", &host), 0);
    EXPECT_STREQ(host, "params.Example.com");
    TnFree(lib, &host);
    EXPECT_EQ(qxDistrictToServer(lib, "example.com", &host), TN_ERROR_INVALID_INPUT);
    // The '#' is present here, so the status comes from the characters before it, not from a
    // missing number.
    EXPECT_EQ(qxDistrictToServer(lib, "evil.com/x?#1", &host), TN_ERROR_URL);
    EXPECT_EQ(host, nullptr);
    EXPECT_EQ(qxDomainToParameterServer(lib, "evil.com@other", &host), TN_ERROR_URL);
    EXPECT_EQ(qxDomainToParameterServer(lib, "", &host), TN_ERROR_URL);
}

}  // namespace

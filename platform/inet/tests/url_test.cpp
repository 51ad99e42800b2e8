/*
 * Checks the URL cracking and canonicalising calls in their narrow and wide forms, without any
 * network. Cracking takes its orders from the length fields: a nonzero length with a null pointer
 * asks for a pointer into the URL, one with a buffer asks for a copy, and zero asks for nothing.
 * Canonicalising takes the buffer's capacity and gives back the text's length. Failing calls are
 * checked for the exact error code and, where a buffer was too small, for the size needed.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/inet.h"

namespace {

// Parts that point into the URL end where their length says, not at a NUL, so n must bound the
// copy. A null pointer shows up as "<null>" and not as an empty part.
std::string Part(const char* p, DWORD n)
{
    return p ? std::string(p, n) : std::string("<null>");
}

TEST(CrackUrlTest, SplitsIntoPointersIntoTheUrl)
{
    struct Case {
        const char* url;
        bool wantExtra;
        INTERNET_SCHEME scheme;
        const char *host, *user, *password, *path, *extra;
        INTERNET_PORT port;
    } cases[] = {
        {"https://user:pw@keys.example.com:8443/path/a?x=1#f", true, INTERNET_SCHEME_HTTPS, "keys.example.com", "user",
         "pw", "/path/a", "?x=1#f", 8443},
        // Without room for the extra information it stays in the path.
        {"https://keys.example.com/path?x=1", false, INTERNET_SCHEME_HTTPS, "keys.example.com", "", "", "/path?x=1", "",
         443},
        {"HTTP://host", true, INTERNET_SCHEME_HTTP, "host", "", "", "", "", 80},
        {"http://[::1]:8080/v6", true, INTERNET_SCHEME_HTTP, "::1", "", "", "/v6", "", 8080},
        {"file:///tmp/policy.xml", true, INTERNET_SCHEME_FILE, "", "", "", "/tmp/policy.xml", "", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.url);
        URL_COMPONENTSA uc{};
        uc.dwStructSize = sizeof uc;
        // The pointers are null here, so 1 is a request for a pointer, not a size.
        uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUserNameLength = uc.dwPasswordLength = uc.dwUrlPathLength = 1;
        uc.dwExtraInfoLength = c.wantExtra ? 1 : 0;
        ASSERT_TRUE(InternetCrackUrlA(c.url, 0, 0, &uc));
        EXPECT_EQ(uc.nScheme, c.scheme);
        EXPECT_EQ(uc.nPort, c.port);
        EXPECT_EQ(Part(uc.lpszHostName, uc.dwHostNameLength), c.host);
        // A URL without a user gives an empty part with a non-null pointer, hence "" and not
        // "<null>".
        EXPECT_EQ(Part(uc.lpszUserName, uc.dwUserNameLength), c.user);
        EXPECT_EQ(Part(uc.lpszPassword, uc.dwPasswordLength), c.password);
        EXPECT_EQ(Part(uc.lpszUrlPath, uc.dwUrlPathLength), c.path);
        if (c.wantExtra) {
            EXPECT_EQ(Part(uc.lpszExtraInfo, uc.dwExtraInfoLength), c.extra);
        }
        EXPECT_GE(uc.lpszHostName, c.url);  // pointers into the caller's text
    }
}

TEST(CrackUrlTest, RejectsMalformedUrls)
{
    // A space or an empty name spoils the scheme. With a known scheme, the URL fails for an empty
    // host, a missing "//", a port above 65535 or not all digits, or a bracket left open.
    struct Case {
        const char* url;
        DWORD error;
    } cases[] = {
        {"no scheme here", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"://host/", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"http://", ERROR_INTERNET_INVALID_URL},
        {"https:host/path", ERROR_INTERNET_INVALID_URL},
        {"http://host:99999/", ERROR_INTERNET_INVALID_URL},
        {"http://host:8a/", ERROR_INTERNET_INVALID_URL},
        {"http://[::1/", ERROR_INTERNET_INVALID_URL},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.url);
        URL_COMPONENTSA uc{};
        uc.dwStructSize = sizeof uc;
        uc.dwHostNameLength = 1;
        EXPECT_FALSE(InternetCrackUrlA(c.url, 0, 0, &uc));
        EXPECT_EQ(GetLastError(), c.error);
    }
    URL_COMPONENTSA bad{};
    // 12 is no accepted structure size, and that is refused before the URL, which is well formed,
    // is looked at.
    bad.dwStructSize = 12;
    EXPECT_FALSE(InternetCrackUrlA("http://h/", 0, 0, &bad));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(CrackUrlTest, CopiesIntoBuffersAndWideText)
{
    char host[8], path[64];
    URL_COMPONENTSA uc{};
    uc.dwStructSize = sizeof uc;
    uc.lpszHostName = host;
    uc.dwHostNameLength = sizeof host;
    uc.lpszUrlPath = path;
    uc.dwUrlPathLength = sizeof path;
    // "a-long-host" has 11 characters, but host holds 8 with the NUL.
    EXPECT_FALSE(InternetCrackUrlA("https://a-long-host/x", 0, 0, &uc));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(uc.dwHostNameLength, 12u);  // needed, with the NUL

    // The failed call left 12 in the length, more than host can hold, so it is set again.
    uc.dwHostNameLength = sizeof host;
    ASSERT_TRUE(InternetCrackUrlA("https://h/a%20b", 0, ICU_DECODE, &uc));
    EXPECT_STREQ(host, "h");
    EXPECT_EQ(uc.dwHostNameLength, 1u);
    EXPECT_STREQ(path, "/a b");

    const char16_t* wide = u"https://schl\u00fcssel.example/d\u00e9p?q";
    URL_COMPONENTSW w{};
    w.dwStructSize = sizeof w;
    w.dwHostNameLength = w.dwUrlPathLength = w.dwExtraInfoLength = 1;
    ASSERT_TRUE(InternetCrackUrlW(wide, 0, 0, &w));
    EXPECT_EQ(std::u16string(w.lpszHostName, w.dwHostNameLength), u"schl\u00fcssel.example");
    EXPECT_EQ(std::u16string(w.lpszUrlPath, w.dwUrlPathLength), u"/d\u00e9p");
    EXPECT_EQ(std::u16string(w.lpszExtraInfo, w.dwExtraInfoLength), u"?q");
}

TEST(CrackUrlTest, DecodingAnUnpairedSurrogateFails)
{
    // The path holds a lone high surrogate: decoding it cannot succeed with an empty path.
    const char16_t url[] = {u'h', u't', u't', u'p', u':', u'/', u'/', u'h', u'/', u'a', 0xD800, u'b', 0};
    char16_t path[32] = {};
    URL_COMPONENTSW w{};
    w.dwStructSize = sizeof w;
    w.lpszUrlPath = path;
    w.dwUrlPathLength = 32;
    // Cleared so that the code seen below must come from this call.
    SetLastError(0);
    EXPECT_FALSE(InternetCrackUrlW(url, 0, ICU_DECODE, &w));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    // Without decoding the text is handed over as it stands.
    w.dwUrlPathLength = 32;
    ASSERT_TRUE(InternetCrackUrlW(url, 0, 0, &w));
    EXPECT_EQ(std::u16string(path, w.dwUrlPathLength), std::u16string(url + 8));
}

TEST(CanonicalizeUrlTest, EscapesAndRemovesDotSegments)
{
    // A bare host name has no path to clean. Existing escapes such as %41 stay unless a flag
    // decodes them or escapes their percent sign; ICU_BROWSER_MODE leaves the query alone, and
    // ICU_NO_META keeps the dot segments.
    struct Case {
        const char* in;
        DWORD flags;
        const char* out;
    } cases[] = {
        {"keys.example.com", 0, "keys.example.com"},
        {"/a/./b/../c d", 0, "/a/c%20d"},
        {"/x/..", 0, "/"},
        {"https://h/a b?q=1 2", 0, "https://h/a%20b?q=1%202"},
        {"https://h/a b?q=1 2", ICU_BROWSER_MODE, "https://h/a%20b?q=1 2"},
        {"/q?a=<b>&c={d}|\"e\"", 0, "/q?a=%3Cb%3E&c=%7Bd%7D%7C%22e%22"},
        {"/%41", 0, "/%41"},
        {"/%41", ICU_DECODE, "/A"},
        {"/%41", ICU_ENCODE_PERCENT, "/%2541"},
        {"/a/../b c", ICU_NO_META | ICU_ENCODE_SPACES_ONLY, "/a/../b%20c"},
        {"/a b", ICU_NO_ENCODE, "/a b"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.in);
        char buf[128];
        DWORD len = sizeof buf;
        ASSERT_TRUE(InternetCanonicalizeUrlA(c.in, buf, &len, c.flags));
        EXPECT_STREQ(buf, c.out);
        EXPECT_EQ(len, std::string(c.out).size());
    }
}

TEST(CanonicalizeUrlTest, ReportsTheSizeNeeded)
{
    char16_t small[4];
    DWORD len = 4;
    EXPECT_FALSE(InternetCanonicalizeUrlW(u"/d\u00e9p", small, &len, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(len, 10u);  // "/d%C3%A9p" and the NUL
    std::u16string big(len, u'\0');
    // The length goes in as the capacity, 10, and comes back without the NUL as 9.
    ASSERT_TRUE(InternetCanonicalizeUrlW(u"/d\u00e9p", big.data(), &len, 0));
    EXPECT_EQ(std::u16string(big.c_str()), u"/d%C3%A9p");
    EXPECT_EQ(len, 9u);
}

}  // namespace

/*
 * Checks the helpers both token handlers share: placing an address in an answer page, filling the
 * resource table, turning a page into a data address, and deciding whether an address belongs to a
 * key server. The cases are mostly tables of input and expected result, run in a loop. They need
 * no browser, session or key store, since the host list is passed in directly.
 */
#include <gtest/gtest.h>

#include "tokenhandlers/TokenHandling.h"

namespace {

// The rows pair the same page with both values of the collapse flag where the two readings differ,
// so a change in scan order shows up in one of them.
TEST(AnswerPages, TheAddressTakesThePlaceOfTheFirstPercentSOnlyAndIsEscaped)
{
    struct Case {
        const char* page;
        const char* identity;
        bool collapse;
        const char* expected;
    };
    const Case cases[] = {
        {"for %s.", "bob@sign.test", false, "for bob@sign.test."},
        {"for %s and %s", "a@b", false, "for a@b and %s"},
        {"100%% for %s", "a@b", false, "100%% for a@b"},
        {"100%% for %s", "a@b", true, "100% for a@b"},
        {"%%s then %s", "a@b", true, "%s then a@b"},    // printf reads "%%" first
        {"%%s then %s", "a@b", false, "%a@b then %s"},  // the first "%s" as it stands
        {"no place", "a@b", true, "no place"},
        {"trailing %", "a@b", true, "trailing %"},
        {"%s", "%s%n%%", true, "%s%n%%"},  // the address is never read as a format
        {"<p>%s</p>", "<script>x</script>@b", false, "<p>&lt;script&gt;x&lt;/script&gt;@b</p>"},
        {"%s", "a\"'&b", false, "a&quot;'&amp;b"},
    };
    for (const Case& c : cases) {
        // The trace names the failing row, because the expectation itself sits on one line for the
        // whole table.
        SCOPED_TRACE(c.page);
        EXPECT_EQ(krtoken::PlaceIdentity(c.page, c.identity, c.collapse), c.expected);
    }
}

TEST(AnswerPages, BothPagesAreInTheModuleResources)
{
    // The test program's resources are filled by the module of the filter under test elsewhere;
    // here a table is filled and read directly.
    platform::ResourceTable table;
    krtoken::FillAnswerPages(table);
    ASSERT_EQ(table.data.size(), 2u);
    for (const auto& [key, bytes] : table.data) {
        const std::string page(bytes.begin(), bytes.end());
        EXPECT_NE(page.find("Orvanta Encryption"), std::string::npos);
        EXPECT_NE(page.find("You may close this window."), std::string::npos);
        // LoadHtml cuts a page at its first zero byte, so a zero stored in the table, even a
        // terminating one, would mean the bytes and the page differ.
        EXPECT_EQ(page.find('\0'), std::string::npos);
    }
}

// RFC 4648's vectors without their padding.
TEST(AnswerPages, TheFramesAddressCarriesThePageInUnpaddedBase64)
{
    // The lengths from 0 to 6 cover each remainder modulo 3, which decides how many characters the
    // last group gets: "f" gives two, "fo" three, "foo" four. The last vector's bits split into
    // 62, 63, 62, 63, so it proves that "+" and "/" are used and not the URL-safe characters.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
    };
    for (const auto& [page, encoded] : vectors) {
        EXPECT_EQ(krtoken::DataAddress(page), std::string("data:text/html;base64,") + encoded) << page;
    }
}

TEST(KeyServerAddress, OnlyHttpsAddressesOfAKnownKeyServerHost)
{
    // One host has no port and so stands for 443, which is why ":443" matches it and ":444" does
    // not. The other names 8443, so an address without a port fails against it.
    const std::vector<std::string> hosts = {"keys.sign.test", "keys.other.test:8443"};
    struct Case {
        const char* url;
        bool accepted;
    };
    // The refused rows put the known host where a prefix or substring comparison would accept it:
    // as the start of a longer name, in the path, and before an "@".
    const Case cases[] = {
        {"https://keys.sign.test/v1/auth", true},
        {"HTTPS://KEYS.Sign.Test/v1/auth?id=x", true},
        {"https://keys.sign.test:443/v1/auth", true},
        {"https://keys.sign.test", true},
        {"https://keys.other.test:8443/x", true},
        {"https://keys.other.test/x", false},  // another port
        {"http://keys.sign.test/v1/auth", false},
        {"https://keys.sign.test:444/v1/auth", false},
        {"https://keys.sign.test.evil.test/v1/auth", false},
        {"https://evil.test/keys.sign.test", false},
        {"https://keys.sign.test@evil.test/", false},
        {"https://evil.test@keys.sign.test/", false},  // user information is refused outright
        {"https://keys.sign.test:/v1", false},
        {"https://keys.sign.test:x443/v1", false},
        {"ftp://keys.sign.test/", false},
        {"", false},
        {"keys.sign.test", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(krtoken::IsKeyServerAddress(c.url, hosts), c.accepted);
    }
    // With no known hosts even a well-formed https address is refused, which is the result for a
    // user whose store is absent or unreadable.
    EXPECT_FALSE(krtoken::IsKeyServerAddress("https://keys.sign.test/", {}));
}

}  // namespace

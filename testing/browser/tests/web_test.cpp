/*
 * Checks the page and form helpers of web.h without a network. Pages come from seed files or short
 * literals, go through ReadPostForm or PageText, and are compared with the exact fields or text
 * expected; EncodeForm is checked on literal fields.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "web.h"

namespace {

// A seed that cannot be opened reads as an empty string, which then fails the checks on its
// content.
std::string Seed(const char* name)
{
    std::ifstream in(std::string(KR_BROWSER_SEEDS) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(BrowserForm, ReadsTheFieldsOfTheFirstPostForm)
{
    const auto form = krbrowser::ReadPostForm(Seed("sign_in.html"));
    ASSERT_TRUE(form);
    ASSERT_EQ(form->size(), 3u);
    EXPECT_EQ((*form)[0].type, "hidden");
    EXPECT_EQ((*form)[0].name, "id");
    EXPECT_EQ((*form)[0].value, "ME4wDAYKYIZIAYb9HgIBAQwLc2lnbi50ZXN0");
    EXPECT_EQ((*form)[1].type, "text");
    EXPECT_EQ((*form)[1].name, "user");
    EXPECT_EQ((*form)[2].type, "password");

    const auto odd = krbrowser::ReadPostForm(Seed("unquoted.html"));
    ASSERT_TRUE(odd);
    ASSERT_EQ(odd->size(), 2u);
    EXPECT_EQ((*odd)[0].value, "q\"\"");  // a quoted value with a reference in it
    EXPECT_EQ((*odd)[1].value, "c");      // an unquoted value ends at the blank

    // A form that is not a post form counts as no form, the same as a page without one.
    EXPECT_FALSE(krbrowser::ReadPostForm("<form method=get><input name=a></form>"));
    EXPECT_FALSE(krbrowser::ReadPostForm("no form at all"));
    EXPECT_FALSE(krbrowser::ReadPostForm(""));
}

// A page cut anywhere before the form's end tag is complete gives no form; cut after it, the
// same form as the whole page.
TEST(BrowserForm, APageCutBeforeTheFormEndsHasNoForm)
{
    const std::string page = Seed("sign_in.html");
    // 7 is the length of "</form>", so `whole` is the first cut that still holds the closing '>'.
    const std::size_t whole = page.find("</form>") + 7;
    const auto full = krbrowser::ReadPostForm(page);
    ASSERT_TRUE(full);
    for (std::size_t cut = 0; cut <= page.size(); ++cut) {
        const auto form = krbrowser::ReadPostForm(page.substr(0, cut));
        if (cut < whole) {
            EXPECT_FALSE(form) << cut;
        } else {
            // Asserted, not expected, because the next line dereferences the form.
            ASSERT_TRUE(form) << cut;
            EXPECT_EQ(form->size(), full->size()) << cut;
        }
    }
}

TEST(BrowserPage, TheTextAReaderSees)
{
    EXPECT_EQ(
        krbrowser::PageText(Seed("answer.html")),
        "Orvanta Encryption\nYour key for a&b@sign.test has been stored successfully.\nYou may close this window.");
    // Blanks and line ends in the source collapse to one blank, and the script's content is
    // dropped although it holds a '<'.
    EXPECT_EQ(krbrowser::PageText("a <b>bold</b>\n\n  text<script>x<y</script> end"), "a bold text end");
    EXPECT_EQ(krbrowser::PageText("cut <a href=\"x"), "cut");
    EXPECT_EQ(krbrowser::PageText(""), "");
}

TEST(BrowserForm, EncodesFieldsForAPost)
{
    EXPECT_EQ(krbrowser::EncodeForm({{"id", "a+b/c="}, {"user", "bob@sign.test"}, {"password", "p w&d"}}),
              "id=a%2Bb%2Fc%3D&user=bob%40sign.test&password=p%20w%26d");
}

}  // namespace

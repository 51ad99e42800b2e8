/*
 * Pins down KrBase's conversions between string kinds, its path and extension helpers, the two
 * HTML page builders, attribute quoting and URL splitting. Tests that need a folder or the
 * captured trace use PathsTest, whose temporary root is the base for expected paths; the quoting
 * and URL tests need no fixture. Wide paths are turned into UTF-8 where a narrow twin is checked
 * against the same table. Expected values are written out in full, so a change of a single blank
 * or newline in the output shows up.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "../../testing/base_fixture.h"
#include "baselib/KrBase.h"

namespace {

class PathsTest : public krbase::testing::BaseTest {
protected:
    // Gives the fixture's folder as UTF-16, so expected paths can be built by plain concatenation.
    std::u16string Root() const { return platform::U16(root().path().string()); }
};

TEST_F(PathsTest, BstrAndLists)
{
    // The length 3 is passed explicitly because a literal on its own would end at the embedded
    // NUL; the conversion back is still expected to stop there and give "a".
    platform::com::Bstr withNul(std::u16string_view(u"a\0b", 3));
    EXPECT_EQ(KrBase::WStringFromBSTR(withNul.Get()), u"a");
    EXPECT_EQ(KrBase::WStringFromBSTR(nullptr), u"");
    platform::com::Bstr text(u"caf\u00E9");
    // In the ANSI code page U+00E9 is the single byte E9, whereas the UTF-8 checks below expect
    // the two bytes C3 A9 for it.
    EXPECT_EQ(KrBase::AStringFromBSTR(text.Get()), "caf\xE9");
    EXPECT_EQ(KrBase::StringFromVector({'a', '\0', 'b'}), std::string("a\0b", 3));
    EXPECT_EQ(KrBase::WStringListFromA({"x", "\xE9"}), (std::list<std::u16string>{u"x", u"\u00E9"}));
    EXPECT_EQ(KrBase::UTF8StringListFromW({u"\u00E9"}), (std::list<std::string>{"\xC3\xA9"}));
    EXPECT_EQ(KrBase::WStringListFromUTF8({"\xC3\xA9"}), (std::list<std::u16string>{u"\u00E9"}));
    EXPECT_EQ(KrBase::AStringListFromW({u"\u00E9"}), (std::list<std::string>{"\xE9"}));
}

TEST_F(PathsTest, ExtensionsTakeTheLastDotOfTheWholePath)
{
    struct Case {
        std::u16string path, extension;
    };
    // The search does not stop at the last separator, so a dot in a folder name counts:
    // "/work.old/readme" gives "old/readme". The blank after "PDF" is dropped.
    for (const Case& c : std::vector<Case>{
             {u"/work.old/readme", u"old/readme"}, {u"report.PDF ", u"PDF"}, {u"noext", u""}, {u"a.tar.gz", u"gz"}}) {
        EXPECT_EQ(KrBase::ExtensionFromFilepath(c.path), c.extension);
        EXPECT_EQ(KrBase::ExtensionFromFilepathA(KrBase::UTF8StringFromW(c.path)),
                  KrBase::UTF8StringFromW(c.extension));
    }
    EXPECT_EQ(KrBase::LoweredExtensionFromFilepath(u"report.PDF "), u"pdf");
}

TEST_F(PathsTest, UnsafeExtensions)
{
    // The last two entries show that case does not matter to the lookup.
    for (const char16_t* unsafe :
         {u"ade", u"adp", u"bas", u"bat", u"chm", u"cmd", u"com", u"cpl", u"crt", u"exe", u"hlp",
          u"hta", u"inf", u"ins", u"isp", u"js",  u"jse", u"lnk", u"mda", u"mdb", u"mde", u"mdz",
          u"msc", u"msi", u"msp", u"mst", u"pcd", u"pif", u"reg", u"scr", u"sct", u"shs", u"url",
          u"vb",  u"vbe", u"vbs", u"wsc", u"wsf", u"wsh", u"EXE", u"Vbs"}) {
        EXPECT_TRUE(KrBase::IsUnsafeExtension(unsafe)) << platform::U8(unsafe);
    }
    // Near misses: prefixes, longer names, a leading dot, blanks and the empty extension.
    for (const char16_t* safe : {u"", u"pdf", u"txt", u"doc", u"v", u"ex", u"exe2", u"jsx", u".exe", u"exe ", u"vbx"}) {
        EXPECT_FALSE(KrBase::IsUnsafeExtension(safe)) << platform::U8(safe);
    }
    // Chains both helpers: the last dot of "invoice.pdf.Exe" yields "Exe", which is lowered to
    // "exe" before the lookup, so the inner ".pdf" has no influence.
    EXPECT_TRUE(KrBase::IsUnsafeExtension(KrBase::LoweredExtensionFromFilepath(u"/tmp/invoice.pdf.Exe")));
}

TEST_F(PathsTest, SplittingAndNormalising)
{
    std::u16string folder, name;
    KrBase::FolderAndFilenameFromFilepath(u"/tmp/x/a.txt", folder, name);
    // The folder keeps its trailing separator, which is what lets folder + name rebuild the path
    // further down.
    EXPECT_EQ(folder, u"/tmp/x/");
    EXPECT_EQ(name, u"a.txt");
    KrBase::FolderAndFilenameFromFilepath(u"", folder, name);
    EXPECT_EQ(folder, u"");
    EXPECT_EQ(name, u"");
    // No length limit on paths here.
    std::u16string deep = u"/tmp/" + std::u16string(300, u'd') + u"/file.txt";
    // The path has 5 + 300 + 9 = 314 characters, more than the 260 of MAX_PATH.
    KrBase::FolderAndFilenameFromFilepath(deep, folder, name);
    EXPECT_EQ(name, u"file.txt");
    EXPECT_EQ(folder + name, deep);

    EXPECT_EQ(KrBase::FilenameFromFilepath(u"/tmp/x/../y/b.doc"), u"b.doc");
    // Drops the trace of the earlier calls, so that the exact comparison below sees just the lines
    // of the next one.
    platform::logging::TakeCaptured();
    EXPECT_EQ(KrBase::FilenameFromFilepath(u"/tmp/x/"), u"");
    EXPECT_EQ(TraceLines("KrBase::FilenameFromFilepath"),
              (std::vector<std::string>{"5:entering...", "2:Failed to get full path", "5:exiting..."}));

    std::ofstream(root().path() / "exists.txt") << "x";
    EXPECT_EQ(KrBase::NormalizedFilepathFromFilepath(Root() + u"/exists.txt"), Root() + u"/exists.txt");
    // The test creates neither "sub" nor "missing.txt", so ".." has to be resolved without the
    // parts of the path existing.
    EXPECT_EQ(KrBase::NormalizedFilepathFromFilepath(Root() + u"/sub/../missing.txt"), Root() + u"/missing.txt");
    EXPECT_EQ(KrBase::NormalizedFilepathFromFilepath(u""), u"");
}

TEST_F(PathsTest, UserFoldersNeverEndInASeparator)
{
    for (const std::u16string& folder : {KrBase::GetLocalAppDataFolder(), KrBase::GetAppDataFolder(),
                                         KrBase::WStringFromA(KrBase::GetAppDataFolderA())}) {
        // Must stop the test here, since back() on an empty string is undefined.
        ASSERT_FALSE(folder.empty());
        EXPECT_NE(folder.back(), u'/');
        // Searching backwards from position 0 can match at 0 alone, which makes this a prefix
        // test: the folders must lie under the fixture's root.
        EXPECT_EQ(folder.rfind(Root(), 0), 0u);
    }
    EXPECT_NE(KrBase::GetLocalAppDataFolder(), KrBase::GetAppDataFolder());
}

TEST_F(PathsTest, HtmlPageEscapesTheText)
{
    const std::u16string expected =
        u"<html>\n<head><META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=iso-8859-2\"></head>\n"
        u"<body>\n<pre>\na&lt;b &amp; &quot;c&quot; &gt;\n</pre>\n</body>\n</html>\n";
    // Code page 28592 selects the iso-8859-2 charset, and the double quotes are escaped too. An
    // unknown number such as 4242 falls back to UTF-8.
    EXPECT_EQ(KrBase::HTMLFromText(u"a<b & \"c\" >", 28592), expected);
    std::u16string unknown = KrBase::HTMLFromText(u"x", 4242);
    EXPECT_NE(unknown.find(u"charset=UTF-8\"></head>"), std::u16string::npos);
}

TEST_F(PathsTest, MessageBodyPageShowsTheTextAsWritten)
{
    const std::u16string expected =
        u"<html>\n<head><META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=utf-8\"></head>\n"
        u"<body>\n<pre>\n&lt;script&gt;x&lt;/script&gt; &amp;amp; \"q\"\nline 2\n</pre>\n</body>\n</html>\n";
    // Unlike HTMLFromText, this one leaves double quotes alone. The "&amp;" already in the text
    // becomes "&amp;amp;", so a browser shows the five characters as they were written.
    EXPECT_EQ(KrBase::HtmlFromText(u"<script>x</script> &amp; \"q\"\nline 2", 65001), expected);
    EXPECT_NE(KrBase::HtmlFromText(u"", 4242).find(u"charset=UTF-8\"></head>\n<body>\n<pre>\n\n</pre>"),
              std::u16string::npos);
}

TEST(QuotedString, QuotesForAnAttributeLiteral)
{
    struct Case {
        std::string text, quoted;
    };
    // Single quotes are the default, and a text containing one gets double quotes instead. When
    // both kinds occur, double quotes enclose the text and the inner ones become &quot;.
    for (const Case& c : std::vector<Case>{{"plain", "'plain'"},
                                           {"it's", "\"it's\""},
                                           {"say \"hi\"", "'say \"hi\"'"},
                                           {"it's \"x\"", "\"it's &quot;x&quot;\""},
                                           {"a<b&c>", "'a&lt;b&amp;c&gt;'"}}) {
        EXPECT_EQ(KrBase::QuotedString(c.text), c.quoted) << c.text;
    }
}

TEST(SplitURL, OnlyHttpAndHttps)
{
    struct Case {
        std::string url;
        bool secure;
        std::string host, path;
    };
    // Repeated slashes collapse in the path but not behind the '?', a fragment is dropped, and a
    // missing path becomes "/". The scheme is matched without regard to case, while the host keeps
    // its case and its port.
    for (const Case& c : std::vector<Case>{
             {"https://server/a//b", true, "server", "/a/b"},
             {"http://server", false, "server", "/"},
             {"HTTPS://Server:8443/x", true, "Server:8443", "/x"},
             {"http://server?q=1", false, "server", "/?q=1"},
             {"https://server/p?u=http://x//y#frag", true, "server", "/p?u=http://x//y"},
             {"http://server#top", false, "server", "/"},
             {"ftp://server/x", false, "", ""},
             {"httpx://server/x", false, "", ""},
             {"http:/server", false, "", ""},
             {"", false, "", ""},
         }) {
        // Starting from the opposite flag and from "old" proves that the outputs are really
        // assigned: a refused URL must reset them to false and empty strings rather than leave
        // them as they were.
        bool secure = !c.secure;
        std::string host = "old", path = "old";
        KrBase::SplitURL(c.url, secure, host, path);
        EXPECT_EQ(secure, c.secure) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
    }
}

}  // namespace

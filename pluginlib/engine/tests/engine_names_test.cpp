// The names the engine recognises as protected files, and what it makes of names that come from
// inside protected content.
#include <gtest/gtest.h>

#include <string>

#include "baselib/KrBase.h"
#include "pluginlib/KrAttachmentDecryptor.h"

namespace {

TEST(EngineNames, ProtectedFileNames)
{
    const struct {
        const char16_t* name;
        bool wpx;
    } cases[] = {
        {u"plan.wpx", true},
        {u"PLAN.WPX", true},
        {u"plan.WpX", true},
        {u"plan_wpx.html", true},
        {u"PLAN_WPX.HTML", true},
        // Ends with the page ending although ".wpx" occurs inside: still the page form.
        {u"a.wpx_wpx.html", true},
        {u".wpx", true},
        {u"plan.wpx.txt", false},
        {u"plan.wpx ", false},
        {u"plan_wpx.htm", false},
        {u"plan_wpr.html", false},
        {u"plan_qln.html", false},
        {u"planwpx", false},
        {u"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsWPXFileName(c.name), c.wpx) << KrBase::UTF8StringFromW(c.name);
}

TEST(EngineNames, NamesFromInsideAreMadeSafe)
{
    const std::u16string longStem(300, u'x');
    const struct {
        std::u16string inside, safe;
    } cases[] = {
        {u"report.txt", u"report.txt"},
        {u"../../.bashrc", u".bashrc"},
        {u"..\\..\\Windows\\win.ini", u"win.ini"},
        {u"/etc/passwd", u"passwd"},
        {u"dir/", kDefaultFileName},
        {u"..", kDefaultFileName},
        {u".", kDefaultFileName},
        {u"", kDefaultFileName},
        {u"name. . .", u"name"},
        {u"a\r\nb\tc\x7f.txt", u"abc.txt"},
        {u"\x01\x02", kDefaultFileName},
        {u"con", u"_con"},
        {u"CON.txt", u"_CON.txt"},
        {u"nul .tar.gz", u"_nul .tar.gz"},
        {u"lpt9", u"_lpt9"},
        {u"com0", u"com0"},
        {u"console.log", u"console.log"},
        {u"lpt10", u"lpt10"},
        {longStem + u".pdf", std::u16string(kSafeFileNameLength - 4, u'x') + u".pdf"},
        {longStem, std::u16string(kSafeFileNameLength, u'x')},
        // A surrogate pair is never split at the cut.
        {std::u16string(kSafeFileNameLength - 1, u'y') + u"\xD83D\xDE00zz",
         std::u16string(kSafeFileNameLength - 1, u'y')},
        // A cut that ends in dots or blanks drops them as well.
        {std::u16string(kSafeFileNameLength - 1, u'z') + u". " + std::u16string(40, u'e'),
         std::u16string(kSafeFileNameLength - 1, u'z')},
        {std::u16string(kSafeFileNameLength + 5, u'.') + std::u16string(20, u'e'), kDefaultFileName},
        // A long extension goes with the rest.
        {longStem + u"." + std::u16string(40, u'e'), std::u16string(kSafeFileNameLength, u'x')},
        // A long name that a file name holds stays whole.
        {std::u16string(245, u'n') + u".txt", std::u16string(245, u'n') + u".txt"},
        // The bound is the file system's, in bytes: a name of two-byte characters is cut to fit.
        {std::u16string(200, u'\u00e4') + u".txt", std::u16string(125, u'\u00e4') + u".txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KrSafeFileName(c.inside), c.safe) << KrBase::UTF8StringFromW(c.inside);
        // What is safe stays as it is.
        EXPECT_EQ(KrSafeFileName(c.safe), c.safe) << KrBase::UTF8StringFromW(c.safe);
    }
}

}  // namespace

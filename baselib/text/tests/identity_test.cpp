/*
 * Checks how KrBase takes account names apart at '!' and puts them back together, and how strict
 * its two address checks are. LooksLikeEmailAddress is a rough shape test, while
 * IsValidEmailAddress applies character and quoting rules as well. The cases are independent
 * tables with no shared state, so a row can be added without touching the others.
 */
#include <gtest/gtest.h>

#include "baselib/KrBase.h"

namespace {

TEST(IdentityName, SplitAndJoin)
{
    struct Case {
        std::u16string name, account, district;
    };
    // The first '!' divides the name, so "acct!district!x" gives "acct" and "district!x". Without
    // a '!' both outputs become the INVALID_ placeholders, while a lone "!" gives two empty
    // strings.
    for (const Case& c : std::vector<Case>{{u"acct!district!x", u"acct", u"district!x"},
                                           {u"acct", u"INVALID_ACCOUNT_NAME", u"INVALID_DISTRICT_NAME"},
                                           {u"!", u"", u""}}) {
        std::u16string account, district;
        KrBase::SplitAccountAndDistrict(c.name, account, district);
        EXPECT_EQ(account, c.account);
        EXPECT_EQ(district, c.district);
    }
    EXPECT_EQ(KrBase::JoinAccountAndDistrict(u"", u"d"), u"!d");
    EXPECT_EQ(KrBase::JoinAccountAndDistrict(u"a", u"d"), u"a!d");
}

TEST(EmailAddress, LooksLike)
{
    // A dot has to follow the '@' and have something after it: "a@b." ends too early and "a.b@c"
    // has its dot on the wrong side.
    EXPECT_TRUE(KrBase::LooksLikeEmailAddress(u"a@b.c"));
    EXPECT_FALSE(KrBase::LooksLikeEmailAddress(u"a@b."));
    EXPECT_FALSE(KrBase::LooksLikeEmailAddress(u"a.b@c"));
    EXPECT_TRUE(KrBase::LooksLikeEmailAddress(u"a@.c"));
    EXPECT_FALSE(KrBase::LooksLikeEmailAddress(u"abc"));
}

TEST(EmailAddress, FullSyntax)
{
    struct Case {
        std::u16string address;
        bool valid;
    };
    // A dot may open the local part but not close it, and a blank needs both the quotes and a
    // backslash.
    for (const Case& c : std::vector<Case>{
             {u"a@b.c", true},        {u"a@bc", false},     {u"a@b.c.", false},     {u"a.@b.c", false},
             {u"a@b..c", false},      {u"a@.b.c", false},   {u"a b@c.d", false},    {u"a&b@c.d", false},
             {u"a@b@c.d", false},     {u".a@b.c", true},    {u"a..b@c.d", true},    {u"\"a\\ b\"@c.d", true},
             {u"\"a b\"@c.d", false}, {u"\"ab@c.d", false}, {u"\"a\".b@c.d", true}, {u"\"a\"x@c.d", false},
             {u"\u00E9@b.c", false},   // above 127 in the ANSI code page
             {u"\u4E2D@b.c", true},    // not representable: checked as the conversion's '?'
             {u"a\xD800@b.c", false},  // not text at all
             {u"abc", false},         {u"", false},         {u"a@", false},         {u"@b.c", false},
         }) {
        EXPECT_EQ(KrBase::IsValidEmailAddress(c.address), c.valid) << KrBase::UTF8StringFromW(c.address);
    }
}

}  // namespace

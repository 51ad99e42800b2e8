/*
 * Exercises the BSTR allocation, comparison and concatenation functions together with the owning
 * Bstr wrapper. Raw strings come from the Sys functions or as out parameters and are handed back
 * with SysFreeString, while a Bstr owns its string. Contents are mostly checked through views, so
 * the length counts as well as the characters.
 */
#include <gtest/gtest.h>

#include <climits>

#include "platform/com_bstr.h"

namespace {

using platform::com::Bstr;

TEST(Bstr, LengthPrefixKeepsEmbeddedNulsAndTerminates)
{
    const char16_t text[] = {u'a', 0, u'b'};
    BSTR b = SysAllocStringLen(text, 3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 3u);
    EXPECT_EQ(SysStringByteLen(b), 6u);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[3], 0);  // terminated after the length
    EXPECT_EQ(platform::com::BstrView(b), std::u16string_view(text, 3));
    SysFreeString(b);

    BSTR zeroed = SysAllocStringLen(nullptr, 4);
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(SysStringLen(zeroed), 4u);
    EXPECT_EQ(zeroed[0], 0);
    SysFreeString(zeroed);

    // The byte length is kept exactly, while the character length rounds down: 3 bytes hold one
    // whole 2-byte unit.
    BSTR odd = SysAllocStringByteLen("abc", 3);
    EXPECT_EQ(SysStringByteLen(odd), 3u);
    EXPECT_EQ(SysStringLen(odd), 1u);
    SysFreeString(odd);
}

TEST(Bstr, NullIsTheEmptyString)
{
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
    BSTR empty = SysAllocString(u"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    // A null BSTR and an allocated one of length zero are different pointers but must compare as
    // equal.
    EXPECT_EQ(VarBstrCmp(nullptr, empty, 0, 0), VARCMP_EQ);
    EXPECT_TRUE(platform::com::BstrEquals(nullptr, empty));
    BSTR joined = nullptr;
    ASSERT_EQ(VarBstrCat(nullptr, empty, &joined), S_OK);
    EXPECT_NE(joined, nullptr);
    EXPECT_EQ(SysStringLen(joined), 0u);
    SysFreeString(joined);
    SysFreeString(empty);
}

TEST(Bstr, OversizedRequestsFailWithoutAllocating)
{
    EXPECT_EQ(SysAllocStringLen(nullptr, UINT_MAX), nullptr);
    // 2147483647 characters take 4294967294 bytes, which still fits 32 bits, but not once the
    // length prefix and terminator are added.
    EXPECT_EQ(SysAllocStringLen(nullptr, UINT_MAX / 2), nullptr);
    EXPECT_EQ(SysAllocStringByteLen(nullptr, UINT_MAX), nullptr);
    BSTR keep = SysAllocString(u"keep");
    EXPECT_FALSE(SysReAllocStringLen(&keep, nullptr, UINT_MAX));
    EXPECT_EQ(platform::com::BstrView(keep), u"keep");  // unchanged on failure
    SysFreeString(keep);
}

TEST(Bstr, CompareConcatenateAndOwn)
{
    Bstr a(u"Alpha"), b(u"alpha");
    EXPECT_EQ(VarBstrCmp(a.Get(), b.Get(), 0, 0), VARCMP_LT);
    EXPECT_EQ(VarBstrCmp(a.Get(), b.Get(), 0, NORM_IGNORECASE), VARCMP_EQ);
    Bstr joined;
    ASSERT_EQ(VarBstrCat(a.Get(), b.Get(), &joined), S_OK);
    EXPECT_EQ(joined.View(), u"Alphaalpha");

    Bstr copy = joined;  // deep copy
    EXPECT_NE(copy.Get(), joined.Get());
    EXPECT_EQ(copy.View(), joined.View());
    BSTR out = nullptr;
    ASSERT_EQ(copy.CopyTo(&out), S_OK);
    EXPECT_EQ(platform::com::BstrView(out), u"Alphaalpha");
    // The call may move the string, so it takes the address of the pointer; only the new value is
    // left to free.
    ASSERT_TRUE(SysReAllocString(&out, u"again"));  // frees the old one
    EXPECT_EQ(platform::com::BstrView(out), u"again");
    SysFreeString(out);
}

}  // namespace

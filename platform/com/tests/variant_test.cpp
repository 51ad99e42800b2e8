/*
 * Checks VARIANT and SAFEARRAY handling, mainly who owns what after a copy, a conversion or a
 * clear. Small helpers build source values, and a reference-counted object that records its
 * destruction shows when the last reference goes. Conversions run from a table that covers
 * rounding, overflow and refused types. The array tests then cover bounds, locking, element copies
 * and arrays held inside a VARIANT.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/com_object.h"
#include "platform/com_variant.h"

namespace {

// Counts its references, to show who holds what.
struct ICounted : IUnknown {
protected:
    ~ICounted() = default;
};
}  // namespace
PLATFORM_DEFINE_IID(ICounted, IUnknown, "{2B5E1D70-1F6A-4B83-A0C4-8E37C1D6F250}");

namespace {

// The test for copying uses this object to see whether a VARIANT still holds a reference.
class Counted final : public platform::com::Object<Counted, ICounted> {
public:
    ~Counted() override { ++destroyed; }
    // Shared by all instances, so a test must set it to zero before it counts.
    static inline int destroyed = 0;
};

VARIANT I4(LONG v)
{
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_I4;
    x.lVal = v;
    return x;
}
VARIANT R8(double v)
{
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_R8;
    x.dblVal = v;
    return x;
}
VARIANT Bool(bool v)
{
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_BOOL;
    x.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
    return x;
}
// The result owns a new BSTR, so the caller must pass it to VariantClear.
VARIANT Text(const char16_t* s)
{
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_BSTR;
    x.bstrVal = SysAllocString(s);
    return x;
}

TEST(Variant, BoolIsMinusOne)
{
    EXPECT_EQ(VARIANT_TRUE, -1);
    // With all sixteen bits set, a bitwise NOT of true gives exactly false, which would not hold
    // for 1.
    EXPECT_EQ(static_cast<USHORT>(VARIANT_TRUE), 0xFFFF);
    VARIANT b = Bool(true), out;
    VariantInit(&out);
    ASSERT_EQ(VariantChangeType(&out, &b, 0, VT_I4), S_OK);
    EXPECT_EQ(out.lVal, -1);
}

TEST(Variant, CopyIsDeepAndClearReleases)
{
    VARIANT a = Text(u"text"), b;
    VariantInit(&b);
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    EXPECT_NE(a.bstrVal, b.bstrVal);
    EXPECT_EQ(platform::com::BstrView(b.bstrVal), u"text");
    VariantClear(&a);
    EXPECT_EQ(a.vt, VT_EMPTY);
    EXPECT_EQ(platform::com::BstrView(b.bstrVal), u"text");  // independent copy

    Counted::destroyed = 0;
    VARIANT unk;
    VariantInit(&unk);
    unk.vt = VT_UNKNOWN;
    // The new object's first reference belongs to unk, and clearing unk gives it back.
    ASSERT_EQ(Counted::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unk.punkVal)), S_OK);
    ASSERT_EQ(VariantCopy(&b, &unk), S_OK);  // frees b's BSTR, adds a reference
    EXPECT_EQ(b.vt, VT_UNKNOWN);
    VariantClear(&unk);
    // b still holds the second reference, so the object must be alive.
    EXPECT_EQ(Counted::destroyed, 0);
    VariantClear(&b);
    EXPECT_EQ(Counted::destroyed, 1);

    VARIANT bad;
    VariantInit(&bad);
    // An invalid type is reported by both clearing and copying.
    bad.vt = 0x7F;
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantCopy(&b, &bad), DISP_E_BADVARTYPE);
}

TEST(Variant, ChangeTypeConverts)
{
    // Halves round to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2. Range errors
    // are reported and not wrapped, as with 256 for VT_UI1, whose largest value is 255. Text must
    // be a number as a whole apart from surrounding spaces, so 12x is a type mismatch, while a
    // number that is too big is an overflow.
    struct Case {
        const char* label;
        VARIANT src;
        VARTYPE vt;
        USHORT flags;
        HRESULT hr;
        std::u16string text;  // the result as text, compared after converting to BSTR
    } cases[] = {
        {"i4 to bstr", I4(-42), VT_BSTR, 0, S_OK, u"-42"},
        {"bstr to i4", Text(u" 123 "), VT_I4, 0, S_OK, u"123"},
        {"bstr not a number", Text(u"12x"), VT_I4, 0, DISP_E_TYPEMISMATCH, u""},
        {"bstr empty", Text(u""), VT_I4, 0, DISP_E_TYPEMISMATCH, u""},
        {"bstr overflow i4", Text(u"4294967296"), VT_I4, 0, DISP_E_OVERFLOW, u""},
        {"r8 rounds half to even down", R8(2.5), VT_I4, 0, S_OK, u"2"},
        {"r8 rounds half to even up", R8(3.5), VT_I4, 0, S_OK, u"4"},
        {"r8 negative half", R8(-2.5), VT_I4, 0, S_OK, u"-2"},
        {"i4 to ui1 overflow", I4(256), VT_UI1, 0, DISP_E_OVERFLOW, u""},
        {"i4 to ui4 negative", I4(-1), VT_UI4, 0, DISP_E_OVERFLOW, u""},
        {"i4 to i2", I4(-32768), VT_I2, 0, S_OK, u"-32768"},
        {"bool to bstr", Bool(true), VT_BSTR, 0, S_OK, u"-1"},
        {"bool to alpha bstr", Bool(false), VT_BSTR, VARIANT_ALPHABOOL, S_OK, u"False"},
        {"bstr True to bool", Text(u"True"), VT_BOOL, 0, S_OK, u"-1"},
        {"bstr 0 to bool", Text(u"0"), VT_BOOL, 0, S_OK, u"0"},
        {"i4 to bool", I4(5), VT_BOOL, 0, S_OK, u"-1"},
        {"r8 to bstr", R8(1.5), VT_BSTR, 0, S_OK, u"1.5"},
        {"bstr to r8", Text(u"-0.25"), VT_R8, 0, S_OK, u"-0.25"},
        {"i4 to cy", I4(3), VT_CY, 0, S_OK, u"3"},
        {"r8 to r4 overflow", R8(1e300), VT_R4, 0, DISP_E_OVERFLOW, u""},
        {"i4 to unknown", I4(1), VT_UNKNOWN, 0, DISP_E_TYPEMISMATCH, u""},
    };
    for (auto& c : cases) {
        // A recognisable value, so that a failed conversion which touched the destination would
        // show.
        VARIANT out = I4(777);
        HRESULT hr = VariantChangeType(&out, &c.src, c.flags, c.vt);
        EXPECT_EQ(hr, c.hr) << c.label;
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(out.vt, c.vt) << c.label;
            VARIANT text;
            VariantInit(&text);
            // Turning the result into text lets one column check every target type; a true
            // VT_BOOL, for example, shows as -1.
            ASSERT_EQ(VariantChangeType(&text, &out, 0, VT_BSTR), S_OK) << c.label;
            EXPECT_EQ(platform::com::BstrView(text.bstrVal), c.text) << c.label;
            VariantClear(&text);
        } else {
            EXPECT_EQ(out.vt, VT_I4) << c.label;  // a failure leaves the destination alone
            EXPECT_EQ(out.lVal, 777) << c.label;
        }
        VariantClear(&out);
        // The table's text rows own BSTRs, which are freed here whether or not the conversion
        // succeeded.
        VariantClear(&c.src);
    }

    // In place, following a reference.
    LONG referent = 9;
    VARIANT ref;
    VariantInit(&ref);
    // The VARIANT only points to the number and does not own it, so it needs no clearing.
    ref.vt = VT_I4 | VT_BYREF;
    ref.plVal = &referent;
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
    EXPECT_EQ(platform::com::BstrView(out.bstrVal), u"9");
    // Source and destination are the same, so the text 9 must be read before its BSTR is freed.
    ASSERT_EQ(VariantChangeType(&out, &out, 0, VT_I4), S_OK);
    EXPECT_EQ(out.lVal, 9);
    VARIANT null;
    VariantInit(&null);
    null.vt = VT_NULL;
    // VT_NULL has no numeric value and is refused instead of becoming 0.
    EXPECT_EQ(VariantChangeType(&out, &null, 0, VT_I4), DISP_E_TYPEMISMATCH);
}

TEST(SafeArray, BstrVectorOwnsCopies)
{
    // Three elements from lower bound 1 give the valid indexes 1 to 3.
    SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 1, 3);
    ASSERT_NE(sa, nullptr);
    LONG lo = 0, hi = 0;
    EXPECT_EQ(SafeArrayGetLBound(sa, 1, &lo), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(sa, 1, &hi), S_OK);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 3);
    EXPECT_EQ(SafeArrayGetDim(sa), 1u);
    // Dimensions count from 1 and this array has one, so asking for the second fails.
    EXPECT_EQ(SafeArrayGetUBound(sa, 2, &hi), DISP_E_BADINDEX);
    VARTYPE vt = 0;
    EXPECT_EQ(SafeArrayGetVartype(sa, &vt), S_OK);
    EXPECT_EQ(vt, VT_BSTR);

    BSTR mine = SysAllocString(u"a@example.com");
    LONG i = 2;
    // For BSTR elements the string itself is passed, not the address of the variable that holds
    // it.
    ASSERT_EQ(SafeArrayPutElement(sa, &i, mine), S_OK);
    SysFreeString(mine);  // the array holds its own copy
    BSTR got = nullptr;
    // Reading returns a new copy too, which the caller must free.
    ASSERT_EQ(SafeArrayGetElement(sa, &i, &got), S_OK);
    EXPECT_EQ(platform::com::BstrView(got), u"a@example.com");
    SysFreeString(got);
    i = 1;
    ASSERT_EQ(SafeArrayGetElement(sa, &i, &got), S_OK);
    EXPECT_EQ(got, nullptr);  // never set

    // One below the lower bound, one above the upper bound, and a negative index.
    for (LONG bad : {0, 4, -1}) {
        EXPECT_EQ(SafeArrayGetElement(sa, &bad, &got), DISP_E_BADINDEX);
        EXPECT_EQ(SafeArrayPutElement(sa, &bad, got), DISP_E_BADINDEX);
    }

    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(sa, &copy), S_OK);
    void* data = nullptr;
    // Access locks the array, and until the matching unaccess call it cannot be destroyed.
    ASSERT_EQ(SafeArrayAccessData(sa, &data), S_OK);
    EXPECT_EQ(SafeArrayDestroy(sa), DISP_E_ARRAYISLOCKED);
    // The raw data counts from 0, so index 2 with lower bound 1 is data[1].
    EXPECT_EQ(platform::com::BstrView(static_cast<BSTR*>(data)[1]), u"a@example.com");
    ASSERT_EQ(SafeArrayUnaccessData(sa), S_OK);
    // There is no lock left to release.
    EXPECT_EQ(SafeArrayUnaccessData(sa), E_UNEXPECTED);
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
    i = 2;
    // The original is gone by now, so the text must come from the copy's own string.
    ASSERT_EQ(SafeArrayGetElement(copy, &i, &got), S_OK);
    EXPECT_EQ(platform::com::BstrView(got), u"a@example.com");
    SysFreeString(got);
    EXPECT_EQ(SafeArrayDestroy(copy), S_OK);

    EXPECT_EQ(SafeArrayCreate(VT_BSTR, 2, nullptr), nullptr);  // one dimension only
    SAFEARRAY* empty = SafeArrayCreateVector(VT_BSTR, 0, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SafeArrayGetUBound(empty, 1, &hi), S_OK);
    // The upper bound is lower bound plus count minus 1, here 0 + 0 - 1.
    EXPECT_EQ(hi, -1);
    SafeArrayDestroy(empty);
}

TEST(SafeArray, VariantElementsAndVariantsOfArrays)
{
    SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    ASSERT_NE(sa, nullptr);
    VARIANT v = Text(u"x");
    LONG i = 0;
    // For VT_VARIANT elements the address of the VARIANT is passed. The array copies the value,
    // text included, so v can be cleared and reused.
    ASSERT_EQ(SafeArrayPutElement(sa, &i, &v), S_OK);
    VariantClear(&v);
    v = I4(5);
    i = 1;
    ASSERT_EQ(SafeArrayPutElement(sa, &i, &v), S_OK);

    VARIANT holder;
    VariantInit(&holder);
    holder.vt = VT_ARRAY | VT_VARIANT;
    // The holder now owns the array, so sa must not be destroyed separately.
    holder.parray = sa;
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &holder), S_OK);
    // Copying a VARIANT that holds an array duplicates the array, which is why the copy can be
    // read after the holder is cleared.
    EXPECT_NE(copy.parray, sa);
    VariantClear(&holder);  // destroys sa and its BSTR
    VARIANT got;
    VariantInit(&got);
    i = 0;
    ASSERT_EQ(SafeArrayGetElement(copy.parray, &i, &got), S_OK);
    EXPECT_EQ(got.vt, VT_BSTR);
    EXPECT_EQ(platform::com::BstrView(got.bstrVal), u"x");
    VariantClear(&got);
    VariantClear(&copy);
}

}  // namespace

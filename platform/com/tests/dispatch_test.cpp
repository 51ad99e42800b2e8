/*
 * Checks late-bound calls from both sides: looking a member up by name, and invoking it with
 * arguments that need converting. Calculator describes its members in a table of name, id, allowed
 * call kinds and handler, and the dispatch macro answers IDispatch from that table. The tests
 * reach the handlers through InvokeByName, so name lookup, the check of the call kind and argument
 * coercion all happen on the way. A second, handwritten IDispatch shows how an object converts
 * through its default value.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/com_dispatch.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"

namespace {

using platform::com::ComPtr;

// A late-bound object: a read-write Name property and an Add method.
class Calculator final : public platform::com::Object<Calculator, IDispatch> {
    PLATFORM_DISPATCH_FROM_TABLE(Calculator, Table())

public:
    std::u16string name = u"calc";

private:
    static const platform::com::DispatchTable<Calculator>& Table()
    {
        // Built on the first call and shared by all instances, so the handlers capture nothing and
        // receive their object as a parameter.
        static const platform::com::DispatchTable<Calculator> table{
            {u"Name", 1, DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT,
             [](Calculator& self, WORD kind, DISPPARAMS* p, VARIANT* result) -> HRESULT {
                 // One entry serves both reading and writing the property, so the handler tells
                 // them apart by the call kind.
                 if (kind == DISPATCH_PROPERTYPUT) {
                     VARIANT v;
                     VariantInit(&v);
                     if (HRESULT hr = platform::com::GetArgument(p, 0, VT_BSTR, &v); FAILED(hr)) return hr;
                     // The text is copied into name before VariantClear frees the string that the
                     // view points into.
                     self.name = platform::com::BstrView(v.bstrVal);
                     VariantClear(&v);
                     return S_OK;
                 }
                 if (!result) return E_INVALIDARG;
                 result->vt = VT_BSTR;
                 // Passing the length keeps any embedded nuls. The new string belongs to the
                 // caller, who clears the result.
                 result->bstrVal = SysAllocStringLen(self.name.data(), static_cast<UINT>(self.name.size()));
                 return S_OK;
             }},
            {u"Add", 2, DISPATCH_METHOD,
             [](Calculator&, WORD, DISPPARAMS* p, VARIANT* result) -> HRESULT {
                 VARIANT a, b;
                 VariantInit(&a);
                 VariantInit(&b);
                 // Index 0 is the first argument as the caller wrote it, although DISPPARAMS
                 // stores arguments last to first. A failed conversion is returned unchanged, and
                 // integers own nothing that needs clearing.
                 if (HRESULT hr = platform::com::GetArgument(p, 0, VT_I4, &a); FAILED(hr)) return hr;
                 if (HRESULT hr = platform::com::GetArgument(p, 1, VT_I4, &b); FAILED(hr)) return hr;
                 if (result) {
                     result->vt = VT_I4;
                     // With 10 and 3 this gives 7; swapped arguments would give -7 and be noticed,
                     // where a real sum would hide the mistake.
                     result->lVal = a.lVal - b.lVal;  // order matters: first minus second
                 }
                 return S_OK;
             }},
        };
        return table;
    }
};

VARIANT I4(LONG v)
{
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_I4;
    x.lVal = v;
    return x;
}

TEST(Dispatch, NamesResolveWithoutCase)
{
    ComPtr<IDispatch> calc;
    ASSERT_EQ(Calculator::CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&calc)), S_OK);
    // Starts at a value other than the expected 0, so the check proves that the call wrote it.
    UINT infos = 7;
    ASSERT_EQ(calc->GetTypeInfoCount(&infos), S_OK);
    EXPECT_EQ(infos, 0u);
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"aDD")};
    ASSERT_EQ(calc->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 2);
    LPOLESTR unknown[] = {const_cast<LPOLESTR>(u"Subtract")};
    EXPECT_EQ(calc->GetIDsOfNames(IID_NULL, unknown, 1, 0, &id), DISP_E_UNKNOWNNAME);
    // The failed lookup overwrites the 2 left by the successful one, so a stale id cannot be
    // mistaken for an answer.
    EXPECT_EQ(id, DISPID_UNKNOWN);
}

TEST(Dispatch, LateBoundCallsCoerceArgumentsInOrder)
{
    ComPtr<IDispatch> calc;
    ASSERT_EQ(Calculator::CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&calc)), S_OK);
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"10");
    VARIANT result;
    ASSERT_EQ(platform::com::InvokeByName(calc.Get(), u"Add", DISPATCH_METHOD, {text, I4(3)}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 7);

    VARIANT name;
    VariantInit(&name);
    name.vt = VT_BSTR;
    name.bstrVal = SysAllocString(u"renamed");
    ASSERT_EQ(platform::com::InvokeByName(calc.Get(), u"name", DISPATCH_PROPERTYPUT, {name}, nullptr), S_OK);
    // Callers that cannot tell a method from a property read pass both flags; the entry allows
    // only the property kinds, so the read is chosen.
    ASSERT_EQ(platform::com::InvokeByName(calc.Get(), u"Name", DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, &result),
              S_OK);
    EXPECT_EQ(platform::com::BstrView(result.bstrVal), u"renamed");
    VariantClear(&result);

    // The first row has a valid name and kind but lacks argument 1, so the handler itself fails.
    // The next two name a real member with a kind its entry does not allow, and the last fails at
    // the name lookup.
    struct Case {
        const char16_t* member;
        WORD flags;
        std::vector<VARIANT> args;
        HRESULT hr;
    } cases[] = {
        {u"Add", DISPATCH_METHOD, {I4(1)}, DISP_E_PARAMNOTFOUND},
        {u"Add", DISPATCH_PROPERTYGET, {I4(1), I4(2)}, DISP_E_MEMBERNOTFOUND},
        {u"Name", DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND},
        {u"Nope", DISPATCH_METHOD, {}, DISP_E_UNKNOWNNAME},
    };
    for (auto& c : cases) {
        EXPECT_EQ(platform::com::InvokeByName(calc.Get(), c.member, c.flags, c.args, &result), c.hr);
        VariantClear(&result);
    }
    VARIANT notNumber;
    VariantInit(&notNumber);
    notNumber.vt = VT_BSTR;
    notNumber.bstrVal = SysAllocString(u"ten");
    // The string has no numeric reading, so GetArgument fails on argument 0 and its error comes
    // back through the handler.
    EXPECT_EQ(platform::com::InvokeByName(calc.Get(), u"Add", DISPATCH_METHOD, {notNumber, I4(1)}, &result),
              DISP_E_TYPEMISMATCH);
}

TEST(Dispatch, ObjectConvertsThroughItsValueProperty)
{
    // A value property answers conversions of the object itself.
    class Valued final : public platform::com::Object<Valued, IDispatch> {
    public:
        STDMETHODIMP GetTypeInfoCount(UINT* c) override { return *c = 0, S_OK; }
        STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
        STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
        STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override
        {
            // Only the default member is answered, and only when there is somewhere to put the
            // value.
            if (id != DISPID_VALUE || !result) return DISP_E_MEMBERNOTFOUND;
            result->vt = VT_I4;
            result->lVal = 41;
            return S_OK;
        }
    };
    VARIANT obj;
    VariantInit(&obj);
    obj.vt = VT_DISPATCH;
    // The object is created straight into the variant, which then holds its reference until
    // VariantClear releases it.
    ASSERT_EQ(Valued::CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&obj.pdispVal)), S_OK);
    VARIANT out;
    VariantInit(&out);
    // Two conversions take place: the object yields its value, the integer 41, which then becomes
    // the string "41".
    ASSERT_EQ(VariantChangeType(&out, &obj, 0, VT_BSTR), S_OK);
    EXPECT_EQ(platform::com::BstrView(out.bstrVal), u"41");
    VariantClear(&out);
    // The flag forbids asking the object for its value, which leaves nothing to convert to an
    // integer.
    EXPECT_EQ(VariantChangeType(&out, &obj, VARIANT_NOVALUEPROP, VT_I4), DISP_E_TYPEMISMATCH);
    VariantClear(&obj);
}

}  // namespace

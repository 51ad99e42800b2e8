// IDispatch and late binding.
//
// Objects implement IDispatch over a table of names (platform::com::DispatchTable): names are
// matched without regard to case, arguments arrive in DISPPARAMS in reverse order as COM passes
// them, and GetArgument coerces one of them to the type a member expects. Callers use
// InvokeByName for late-bound calls.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/com_base.h"
#include "platform/com_variant.h"

using DISPID = LONG;
using MEMBERID = DISPID;

#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
#define DISPID_PROPERTYPUT (-3)
#define DISPID_NEWENUM (-4)
#define DISPID_EVALUATE (-5)

#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8

#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_INVARIANT 0x007f

struct DISPPARAMS {
    VARIANTARG* rgvarg;         // arguments, last one first
    DISPID* rgdispidNamedArgs;  // ids of the named arguments (the first cNamedArgs of rgvarg)
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    PVOID pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

struct ITypeInfo;  // type information is not provided: GetTypeInfoCount answers 0

struct IDispatch : IUnknown {
    STDMETHOD(GetTypeInfoCount)(UINT* count) PURE;
    STDMETHOD(GetTypeInfo)(UINT index, LCID lcid, ITypeInfo** info) PURE;
    STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) PURE;
    STDMETHOD(Invoke)
    (DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
     UINT* argErr) PURE;

protected:
    ~IDispatch() = default;
};
using LPDISPATCH = IDispatch*;
PLATFORM_DEFINE_IID(IDispatch, IUnknown, "{00020400-0000-0000-C000-000000000046}");

namespace platform::com {

// One member of a dispatch table. `handler` runs the call for every kind in `kinds`
// (DISPATCH_METHOD | DISPATCH_PROPERTYGET ...) with the object, the kind asked, the arguments and
// the result slot (null when the caller wants none).
template <class T>
struct DispatchMember {
    const char16_t* name;
    DISPID id;
    WORD kinds;
    std::function<HRESULT(T& self, WORD kind, DISPPARAMS* params, VARIANT* result)> handler;
};

// Resolves names and dispatches calls for objects of type T.
template <class T>
class DispatchTable {
public:
    DispatchTable(std::initializer_list<DispatchMember<T>> members) : members_(members) {}

    // DISP_E_UNKNOWNNAME when any name is unknown (its id is DISPID_UNKNOWN, the others are filled);
    // names after the first are argument names, which the table does not know.
    HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids) const;
    // DISP_E_MEMBERNOTFOUND for an unknown id or a kind the member does not serve; DISP_E_NONAMEDARGS
    // for named arguments other than the put value; E_INVALIDARG for null parameters.
    HRESULT Invoke(T& self, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) const;

private:
    std::vector<DispatchMember<T>> members_;
};

// Argument `index` (0 = the first argument as written in the call) coerced to `vt` into `out`
// (which the caller clears). DISP_E_PARAMNOTFOUND when missing, DISP_E_TYPEMISMATCH or
// DISP_E_OVERFLOW when it cannot be converted. By-reference arguments are followed.
HRESULT GetArgument(const DISPPARAMS* params, UINT index, VARTYPE vt, VARIANT* out);

// Late-bound call: GetIDsOfNames then Invoke. `args` are in call order; a property put passes
// the value as the last argument, named DISPID_PROPERTYPUT.
HRESULT InvokeByName(IDispatch* target, const char16_t* name, WORD flags, std::vector<VARIANT> args, VARIANT* result);

// The members of an enumeration that a caller passes as a number, lowest and highest; each server
// gives the range of every enumeration its members take. An enumeration without a fixed type
// cannot hold every number: one outside it is refused before it is taken as one, and an
// enumeration without its range does not compile into a member.
template <class E>
struct EnumRange {
    static_assert(sizeof(E) == 0, "an enumeration a caller passes as a number needs its range");
};

// A caller's number as a member of the enumeration: E_INVALIDARG, *out untouched, when it names none.
template <class E>
HRESULT EnumFromNumber(LONG number, E* out)
{
    static_assert(std::is_enum_v<E>);
    if (number < EnumRange<E>::low || number > EnumRange<E>::high) return E_INVALIDARG;
    *out = static_cast<E>(number);
    return S_OK;
}

}  // namespace platform::com

// Implements the four IDispatch methods of a class from its table, inside the class body:
//   class Calculator : public platform::com::Object<Calculator, ICalculator> {
//     PLATFORM_DISPATCH_FROM_TABLE(Calculator, Table())
//     static const platform::com::DispatchTable<Calculator>& Table();
//   };
// No type information is offered (GetTypeInfoCount answers 0).
#define PLATFORM_DISPATCH_FROM_TABLE(Class, table)                                                                   \
public:                                                                                                              \
    STDMETHODIMP GetTypeInfoCount(UINT* count) override                                                              \
    {                                                                                                                \
        if (!count) return E_INVALIDARG;                                                                             \
        *count = 0;                                                                                                  \
        return S_OK;                                                                                                 \
    }                                                                                                                \
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override                                                  \
    {                                                                                                                \
        if (info) *info = nullptr;                                                                                   \
        return DISP_E_BADINDEX;                                                                                      \
    }                                                                                                                \
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override                      \
    {                                                                                                                \
        return (table).GetIDsOfNames(names, count, ids);                                                             \
    }                                                                                                                \
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*) \
        override                                                                                                     \
    {                                                                                                                \
        return (table).Invoke(static_cast<Class&>(*this), id, flags, params, result);                                \
    }

// The four IDispatch methods of an object reached only through its vtable (no names, no type
// information), inside the class body.
#define PLATFORM_DISPATCH_NONE                                                                         \
public:                                                                                                \
    STDMETHODIMP GetTypeInfoCount(UINT* count) override                                                \
    {                                                                                                  \
        if (!count) return E_INVALIDARG;                                                               \
        *count = 0;                                                                                    \
        return S_OK;                                                                                   \
    }                                                                                                  \
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override                                    \
    {                                                                                                  \
        if (info) *info = nullptr;                                                                     \
        return DISP_E_BADINDEX;                                                                        \
    }                                                                                                  \
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override                        \
    {                                                                                                  \
        return DISP_E_UNKNOWNNAME;                                                                     \
    }                                                                                                  \
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override \
    {                                                                                                  \
        return DISP_E_MEMBERNOTFOUND;                                                                  \
    }

namespace platform::com {

// ---------------------------------------------------------------------------------------------

template <class T>
HRESULT DispatchTable<T>::GetIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids) const
{
    if (!names || !ids || count == 0) return E_INVALIDARG;
    HRESULT hr = S_OK;
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (!names[0]) return DISP_E_UNKNOWNNAME;
    for (const auto& m : members_) {
        if (platform::EqualsNoCase(m.name, names[0])) {
            ids[0] = m.id;
            break;
        }
    }
    if (ids[0] == DISPID_UNKNOWN || count > 1) hr = DISP_E_UNKNOWNNAME;
    return hr;
}

template <class T>
HRESULT DispatchTable<T>::Invoke(T& self, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) const
{
    if (!params) return E_INVALIDARG;
    if (params->cArgs < params->cNamedArgs || (params->cArgs && !params->rgvarg)) return E_INVALIDARG;
    for (UINT i = 0; i < params->cNamedArgs; ++i) {
        if (!params->rgdispidNamedArgs || params->rgdispidNamedArgs[i] != DISPID_PROPERTYPUT) return DISP_E_NONAMEDARGS;
    }
    for (const auto& m : members_) {
        if (m.id != id) continue;
        // A property get may arrive as METHOD|PROPERTYGET (how script callers ask); serve what fits.
        WORD kinds = static_cast<WORD>(flags & m.kinds);
        if (!kinds) return DISP_E_MEMBERNOTFOUND;
        WORD kind = (kinds & DISPATCH_METHOD)        ? DISPATCH_METHOD
                    : (kinds & DISPATCH_PROPERTYGET) ? DISPATCH_PROPERTYGET
                    : (kinds & DISPATCH_PROPERTYPUT) ? DISPATCH_PROPERTYPUT
                                                     : DISPATCH_PROPERTYPUTREF;
        if (result) VariantInit(result);
        try {
            return m.handler(self, kind, params, result);
        } catch (...) {
            return DISP_E_EXCEPTION;
        }
    }
    return DISP_E_MEMBERNOTFOUND;
}

}  // namespace platform::com

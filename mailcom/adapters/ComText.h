// Texts between the engine's wide strings and BSTRs.
#pragma once

#include <new>
#include <string>

#include "platform/com_bstr.h"
#include "platform/com_dispatch.h"

namespace krcom2 {

// A BSTR copy up to the first NUL; an empty text gives an empty, non-null BSTR. Throws
// std::bad_alloc when memory runs out.
inline platform::com::Bstr ToBstr(const std::u16string& text)
{
    platform::com::Bstr b(text.c_str());
    if (!b.Get()) throw std::bad_alloc();
    return b;
}

// The text of a BSTR up to its first NUL; null reads as empty.
inline std::u16string FromBstr(BSTR b)
{
    return b ? std::u16string(b) : std::u16string();
}

// One text property of a dispatch table: a put hands its argument to `put` (a BSTR setter), a get
// returns what `get` (a BSTR* getter) gives, or frees it when the caller wants no result.
template <class Get, class Put>
HRESULT DispatchTextProperty(WORD kind, DISPPARAMS* params, VARIANT* result, Get&& get, Put&& put)
{
    if (kind == DISPATCH_PROPERTYPUT) {
        VARIANT v;
        VariantInit(&v);
        if (HRESULT hr = platform::com::GetArgument(params, 0, VT_BSTR, &v); FAILED(hr)) return hr;
        HRESULT hr = put(v.bstrVal);
        VariantClear(&v);
        return hr;
    }
    BSTR value = nullptr;
    get(&value);
    if (result) {
        result->vt = VT_BSTR;
        result->bstrVal = value;
    } else {
        SysFreeString(value);
    }
    return S_OK;
}

}  // namespace krcom2

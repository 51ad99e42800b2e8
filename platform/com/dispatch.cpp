/*
 * Serves both sides of IDispatch, reading converted arguments inside an Invoke implementation and
 * calling a member by name, and translates between natural argument order and the reversed order
 * of DISPPARAMS.
 */
#include "platform/com_dispatch.h"

#include <vector>

namespace platform::com {

HRESULT GetArgument(const DISPPARAMS* params, UINT index, VARTYPE vt, VARIANT* out)
{
    if (!params || !out) return E_INVALIDARG;
    if (index >= params->cArgs || !params->rgvarg) return DISP_E_PARAMNOTFOUND;
    // Arguments are stored last first: with 3 arguments, index 0 reads rgvarg[2].
    const VARIANT& arg = params->rgvarg[params->cArgs - 1 - index];
    return VariantChangeType(out, &arg, 0, vt);
}

HRESULT InvokeByName(IDispatch* target, const char16_t* name, WORD flags, std::vector<VARIANT> args, VARIANT* result)
{
    auto clear = [&] {
        // InvokeByName owns the values in args, so each return path clears them.
        for (auto& a : args) VariantClear(&a);
    };
    if (!target || !name) {
        clear();
        return E_INVALIDARG;
    }
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = target->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) {
        clear();
        return hr;
    }
    // A bitwise copy that shares strings and objects with args, so it must not be cleared as well.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID putId = DISPID_PROPERTYPUT;
    // A property put has to name its new value DISPID_PROPERTYPUT. That value is the last of args
    // and so lands in the first slot, where named arguments go.
    bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0 && !reversed.empty();
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), put ? &putId : nullptr,
                      static_cast<UINT>(reversed.size()), put ? 1u : 0u};
    if (result) VariantInit(result);
    UINT argErr = 0;
    hr = target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, nullptr, &argErr);
    clear();
    return hr;
}

}  // namespace platform::com

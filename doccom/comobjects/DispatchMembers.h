// Late-bound members of the server's dual interfaces, built over their vtable methods.
#pragma once

#include <type_traits>

#include "doccom/Manager.h"
#include "doccom/WPXScriptObjects.h"
#include "platform/com.h"
#include "platform/com_dispatch.h"

// The ranges of the enumerations that the server's scripts pass as numbers.
namespace platform::com {
// Builds dispatch table entries that let late-bound callers reach typed vtable methods. Each
// factory returns a DispatchMember whose handler captures a member function pointer, converts
// between VARIANT and the method's own type, and returns the HRESULT. Results leave through
// SetResult, which hands ownership to the caller; arguments come in through GetArgument as coerced
// copies that the handler releases after use. The EnumRange specializations give the lowest and
// highest enumerator for types whose values arrive as plain numbers.
template <>
struct EnumRange<CLEARFromWPXRunState> {
    static constexpr LONG low = cfwpxAccepting, high = cfwpxDecryptCancel;
};
template <>
struct EnumRange<WPXFromCLEARRunState> {
    static constexpr LONG low = wpxfcAccepting, high = wpxfcEncryptCancel;
};
template <>
struct EnumRange<WPXEncryptAccessListConstructorRunState> {
    static constexpr LONG low = ealcAccepting, high = ealcValidationDidError;
};
template <>
struct EnumRange<RunState> {
    static constexpr LONG low = runIdle, high = runCancelled;
};
}  // namespace platform::com

namespace krcom3 {

using platform::com::EnumFromNumber;

// Moves a result of the type a VARIANT of `vt` carries into `result` (or frees it when the caller
// wants none).
template <VARTYPE vt, class Value>
void SetResult(Value value, VARIANT* result)
{
    // The getter's result is owned here, so with nowhere to put it a string has to be freed and an
    // interface released, or it would leak.
    if (!result) {
        if constexpr (vt == VT_BSTR) SysFreeString(value);
        if constexpr (vt == VT_DISPATCH) {
            if (value) value->Release();
        }
        return;
    }
    // Overwrites the VARIANT without clearing it, so it must not hold anything that still needs
    // freeing. The if constexpr chain compiles just the branch for vt, as a pointer, for instance,
    // couldn't be converted in the LONG branch. Types not named in the chain, enumerations among
    // them, travel as a LONG.
    result->vt = vt;
    if constexpr (vt == VT_BSTR) {
        result->bstrVal = value;
    } else if constexpr (vt == VT_BOOL) {
        result->boolVal = value;
    } else if constexpr (vt == VT_DISPATCH) {
        result->pdispVal = value;
    } else if constexpr (vt == VT_I8) {
        result->llVal = value;
    } else {
        result->lVal = static_cast<LONG>(value);
    }
}

// A property get of no arguments.
template <class T, VARTYPE vt, class Value>
platform::com::DispatchMember<T> Getter(const char16_t* name, DISPID id, HRESULT (T::*get)(Value*))
{
    return {name, id, DISPATCH_PROPERTYGET, [get](T& self, WORD, DISPPARAMS*, VARIANT* result) -> HRESULT {
                // Starts zeroed or null, so the method never sees an indeterminate value. On
                // failure the result VARIANT is left untouched, and whatever the method stored in
                // value is not released here.
                Value value{};
                HRESULT hr = (self.*get)(&value);
                if (SUCCEEDED(hr)) SetResult<vt>(value, result);
                return hr;
            }};
}

// A property put of one value, coerced to `vt`.
template <class T, VARTYPE vt, class Value>
platform::com::DispatchMember<T> Putter(const char16_t* name, DISPID id, HRESULT (T::*put)(Value))
{
    return {name, id, DISPATCH_PROPERTYPUT, [put](T& self, WORD, DISPPARAMS* params, VARIANT*) -> HRESULT {
                VARIANT value;
                VariantInit(&value);
                // Coerces argument 0 into a local copy. A failed coercion returns at once, and the
                // method isn't called.
                if (HRESULT hr = platform::com::GetArgument(params, 0, vt, &value); FAILED(hr)) return hr;
                HRESULT hr;
                if constexpr (vt == VT_BSTR) {
                    // The method borrows the string or interface for the length of the call,
                    // because VariantClear below gives it up. A method that keeps it has to copy
                    // the string or add a reference.
                    hr = (self.*put)(value.bstrVal);
                } else if constexpr (vt == VT_DISPATCH) {
                    hr = (self.*put)(value.pdispVal);
                } else if constexpr (vt == VT_I8) {
                    hr = (self.*put)(value.llVal);
                } else if constexpr (std::is_enum_v<Value>) {
                    // The number has to pass EnumFromNumber before the method sees it; on failure,
                    // put is skipped and that HRESULT is returned.
                    Value member{};
                    hr = EnumFromNumber(value.lVal, &member);
                    if (SUCCEEDED(hr)) hr = (self.*put)(member);
                } else {
                    hr = (self.*put)(static_cast<Value>(value.lVal));
                }
                VariantClear(&value);
                return hr;
            }};
}

// A get and a put of one name.
template <class T, VARTYPE vt, class Value, class PutValue>
platform::com::DispatchMember<T> Property(const char16_t* name, DISPID id, HRESULT (T::*get)(Value*),
                                          HRESULT (T::*put)(PutValue))
{
    // Reuses the handlers of the two single-purpose factories and copies them into the combined
    // one, so the temporary entries can go. Value and PutValue are deduced separately, and both
    // directions share the one vt.
    auto getter = Getter<T, vt>(name, id, get).handler;
    auto putter = Putter<T, vt>(name, id, put).handler;
    return {name, id, DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT,
            [getter, putter](T& self, WORD kind, DISPPARAMS* params, VARIANT* result) -> HRESULT {
                return kind == DISPATCH_PROPERTYGET ? getter(self, kind, params, result)
                                                    : putter(self, kind, params, result);
            }};
}

// A property put of a stream: the argument is queried for IStream (none: a null stream).
template <class T>
platform::com::DispatchMember<T> StreamPutter(const char16_t* name, DISPID id, HRESULT (T::*put)(IStream*))
{
    return {name, id, DISPATCH_PROPERTYPUT, [put](T& self, WORD, DISPPARAMS* params, VARIANT*) -> HRESULT {
                VARIANT value;
                VariantInit(&value);
                if (HRESULT hr = platform::com::GetArgument(params, 0, VT_UNKNOWN, &value); FAILED(hr)) return hr;
                IStream* stream = nullptr;
                // QueryInterface adds a reference of its own, so the stream stays valid after
                // VariantClear drops the argument's. That reference is released after the call, so
                // a method that keeps the stream has to add one.
                if (value.punkVal) value.punkVal->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream));
                VariantClear(&value);
                HRESULT hr = (self.*put)(stream);
                if (stream) stream->Release();
                return hr;
            }};
}

// A method of a user name and a password; the coerced copy of the password is wiped.
template <class T>
platform::com::DispatchMember<T> CredentialsMethod(const char16_t* name, DISPID id, HRESULT (T::*set)(BSTR, BSTR))
{
    return {name, id, DISPATCH_METHOD, [set](T& self, WORD, DISPPARAMS* params, VARIANT*) -> HRESULT {
                VARIANT user, password;
                // Both are emptied before anything can fail: if the user name can't be coerced,
                // password is still VT_EMPTY, the wipe is skipped and both clears remain valid.
                VariantInit(&user);
                VariantInit(&password);
                HRESULT hr = platform::com::GetArgument(params, 0, VT_BSTR, &user);
                if (SUCCEEDED(hr)) hr = platform::com::GetArgument(params, 1, VT_BSTR, &password);
                // Failures don't return early, so the wipe and both clears run even when the
                // method reports an error.
                if (SUCCEEDED(hr)) hr = (self.*set)(user.bstrVal, password.bstrVal);
                if (password.vt == VT_BSTR && password.bstrVal) {
                    // Writes through volatile aren't dropped by the compiler, although the memory
                    // is freed right afterwards. SysStringLen gives the stored length, so
                    // characters after an embedded null are wiped too.
                    volatile char16_t* text = password.bstrVal;
                    for (UINT i = 0, n = SysStringLen(password.bstrVal); i < n; ++i) text[i] = 0;
                }
                VariantClear(&user);
                VariantClear(&password);
                return hr;
            }};
}

}  // namespace krcom3

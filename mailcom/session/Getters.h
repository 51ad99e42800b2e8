// The frame of the views' property getters: a null out-pointer is E_INVALIDARG and anything the
// store or the engine throws is E_FAIL, so no exception leaves through COM.
#pragma once

#include <type_traits>

#include "platform/core_types.h"

namespace krcom2 {

// `body` answers the HRESULT itself, or nothing for S_OK.
template <class Out, class Body>
HRESULT GuardedGet(Out* out, Body&& body)
{
    if (!out) return E_INVALIDARG;
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            return S_OK;
        } else {
            return body();
        }
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace krcom2

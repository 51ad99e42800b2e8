// The MIME filter's type library: the class TokenFilter and its default interface.
#pragma once

#include "platform/com_dispatch.h"

inline constexpr GUID LIBID_KRTOKENHANDLERLib = platform::MakeGuid("{E1F7FE22-7FA7-45C7-BD06-EF146D06E59A}");
inline constexpr CLSID CLSID_TokenFilter = platform::MakeGuid("{1F17617E-C296-4C16-89E3-E22C6C454645}");

// A dispatch interface with no members of its own.
struct ITokenFilter : IDispatch {
protected:
    ~ITokenFilter() = default;
};
PLATFORM_DEFINE_IID(ITokenFilter, IDispatch, "{AC265F8E-AF32-47AB-84AB-51C53E88B3A2}");

// GUIDs (class, interface and library ids) and their registry text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "platform/core_types.h"

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using FMTID = GUID;
using LPGUID = GUID*;
using LPIID = IID*;
using LPCLSID = CLSID*;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool operator==(const GUID& a, const GUID& b)
{
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b)
{
    return !(a == b);
}
inline bool operator<(const GUID& a, const GUID& b)
{
    return std::memcmp(&a, &b, sizeof(GUID)) < 0;
}
inline BOOL IsEqualGUID(REFGUID a, REFGUID b)
{
    return a == b;
}
inline BOOL IsEqualIID(REFIID a, REFIID b)
{
    return a == b;
}
inline BOOL IsEqualCLSID(REFCLSID a, REFCLSID b)
{
    return a == b;
}

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr IID IID_NULL = GUID_NULL;
inline constexpr CLSID CLSID_NULL = GUID_NULL;

// Writes the braced text form (38 characters and NUL) into `buffer`. Returns the number of
// characters written including the NUL, or 0 when `cchMax` is below 39 or `buffer` is null.
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cchMax);

// Parses the braced form (hex digits of either case, nothing before or after). IIDFromString
// answers E_INVALIDARG for malformed text, CLSIDFromString CO_E_CLASSSTRING; a null text gives
// GUID_NULL and S_OK for both. The output is left unchanged on failure.
HRESULT IIDFromString(LPCOLESTR text, LPIID out);
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID out);

namespace platform {

// Braced upper-case text form, as the registry stores class and interface ids.
std::u16string GuidToString(const GUID& guid);
std::string GuidToStringA(const GUID& guid);

// Strict parse of the braced form; false (output unchanged) on anything else.
bool GuidFromString(std::u16string_view text, GUID* out);
bool GuidFromString(std::string_view text, GUID* out);

// Compile-time GUID from its text without braces or with them, for constants written the way
// the registry shows them: constexpr CLSID kMyClass = platform::MakeGuid("{...}");
// A malformed literal fails the build (a constant expression cannot reach the throw).
constexpr GUID MakeGuid(std::string_view s)
{
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
        throw "malformed GUID literal";
    }
    auto hex = [](char c) -> unsigned {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
        throw "malformed GUID literal";
    };
    auto num = [&](std::size_t pos, std::size_t digits) -> std::uint32_t {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < digits; ++i) v = (v << 4) | hex(s[pos + i]);
        return v;
    };
    GUID g{};
    g.Data1 = num(0, 8);
    g.Data2 = static_cast<WORD>(num(9, 4));
    g.Data3 = static_cast<WORD>(num(14, 4));
    g.Data4[0] = static_cast<BYTE>(num(19, 2));
    g.Data4[1] = static_cast<BYTE>(num(21, 2));
    for (std::size_t i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<BYTE>(num(24 + 2 * i, 2));
    return g;
}

}  // namespace platform

template <>
struct std::hash<GUID> {
    std::size_t operator()(const GUID& g) const noexcept
    {
        std::uint64_t a = 0, b = 0;
        std::memcpy(&a, &g, 8);
        std::memcpy(&b, reinterpret_cast<const BYTE*>(&g) + 8, 8);
        return std::hash<std::uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ull));
    }
};

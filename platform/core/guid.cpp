/*
 * Converts GUIDs to and from the braced 38-character text form, and offers the COM entry points on
 * top of that. Parse and Format do the work: the platform functions and the COM functions check
 * their arguments, call one of the two and translate the result. Parse is a template, so narrow
 * and UTF-16 text follow the same rules, while Format builds narrow text that callers widen.
 */
#include "platform/core_guid.h"

#include "platform/core_errors.h"

namespace {

template <typename Ch>
int HexValue(Ch c)
{
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

template <typename Ch>
bool Parse(std::basic_string_view<Ch> s, GUID* out)
{
    // The size is tested first, so the fixed indexes below stay in range. Once the braces are cut
    // off, the dashes sit at 8, 13, 18 and 23.
    if (s.size() != 38 || s[0] != '{' || s[37] != '}') return false;
    s = s.substr(1, 36);
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
    // Reads a fixed run of hex digits, most significant first: "1F" gives 1, then 1 << 4 | 15 =
    // 31.
    auto num = [&](std::size_t pos, std::size_t digits, std::uint32_t* v) {
        *v = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            int h = HexValue(s[pos + i]);
            if (h < 0) return false;
            *v = (*v << 4) | static_cast<std::uint32_t>(h);
        }
        return true;
    };
    // Filled aside and copied out only at the end, so a failed parse leaves the caller's GUID as
    // it was.
    GUID g{};
    std::uint32_t v = 0;
    if (!num(0, 8, &v)) return false;
    g.Data1 = v;
    if (!num(9, 4, &v)) return false;
    g.Data2 = static_cast<WORD>(v);
    if (!num(14, 4, &v)) return false;
    g.Data3 = static_cast<WORD>(v);
    if (!num(19, 2, &v)) return false;
    g.Data4[0] = static_cast<BYTE>(v);
    if (!num(21, 2, &v)) return false;
    g.Data4[1] = static_cast<BYTE>(v);
    for (std::size_t i = 0; i < 6; ++i) {
        if (!num(24 + 2 * i, 2, &v)) return false;
        g.Data4[2 + i] = static_cast<BYTE>(v);
    }
    *out = g;
    return true;
}

std::string Format(const GUID& g)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string s = "{";
    auto put = [&](std::uint32_t v, int digits) {
        // Zero-padded, highest digit first: 0x2A over 4 digits gives "002A".
        for (int i = digits - 1; i >= 0; --i) s.push_back(kHex[(v >> (4 * i)) & 0xF]);
    };
    put(g.Data1, 8);
    s.push_back('-');
    put(g.Data2, 4);
    s.push_back('-');
    put(g.Data3, 4);
    s.push_back('-');
    put(g.Data4[0], 2);
    put(g.Data4[1], 2);
    s.push_back('-');
    for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
    s.push_back('}');
    return s;
}

}  // namespace

namespace platform {

std::string GuidToStringA(const GUID& guid)
{
    return Format(guid);
}

std::u16string GuidToString(const GUID& guid)
{
    // Format yields ASCII only, so widening character by character is exact.
    std::string a = Format(guid);
    return std::u16string(a.begin(), a.end());
}

bool GuidFromString(std::u16string_view text, GUID* out)
{
    return out && Parse(text, out);
}
bool GuidFromString(std::string_view text, GUID* out)
{
    return out && Parse(text, out);
}

}  // namespace platform

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cchMax)
{
    // 38 characters and the terminator; the count returned includes the terminator.
    if (!buffer || cchMax < 39) return 0;
    std::string a = Format(guid);
    for (std::size_t i = 0; i < a.size(); ++i) buffer[i] = static_cast<char16_t>(a[i]);
    buffer[a.size()] = 0;
    return static_cast<int>(a.size() + 1);
}

namespace {
HRESULT FromString(LPCOLESTR text, GUID* out, HRESULT bad)
{
    if (!out) return E_INVALIDARG;
    // Null text is no error: it stands for the null GUID. Text that is present but malformed gives
    // `bad`, which differs between the two callers.
    if (!text) {
        *out = GUID_NULL;
        return S_OK;
    }
    std::u16string_view s(text);
    return Parse(s, out) ? S_OK : bad;
}
}  // namespace

HRESULT IIDFromString(LPCOLESTR text, LPIID out)
{
    return FromString(text, out, E_INVALIDARG);
}
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID out)
{
    return FromString(text, out, CO_E_CLASSSTRING);
}

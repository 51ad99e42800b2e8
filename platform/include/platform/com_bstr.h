// BSTR: a length-prefixed UTF-16 string in COM's allocator.
//
// The 32-bit byte length sits before the characters and a NUL follows them, so a BSTR may hold
// embedded NULs and still be passed where a NUL-terminated text is expected. A null BSTR is the
// empty string wherever COM says so: SysStringLen(nullptr) is 0, and callees must accept a null
// BSTR argument as "". BSTRs are freed only with SysFreeString.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/core.h"

using BSTR = OLECHAR*;
using LPBSTR = BSTR*;

// Null when `text` is null or memory runs out.
BSTR SysAllocString(const OLECHAR* text);
// `length` characters from `text` (embedded NULs kept); a null `text` gives `length` zeroed
// characters. Null when the size overflows the 32-bit length prefix or memory runs out.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// `length` bytes (an odd count is allowed; the BSTR then holds half a character).
BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length);
// Replace *bstr with a copy of `text` (FALSE, *bstr unchanged, on failure).
INT SysReAllocString(BSTR* bstr, const OLECHAR* text);
INT SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT length);
void SysFreeString(BSTR bstr);
UINT SysStringLen(BSTR bstr);
UINT SysStringByteLen(BSTR bstr);

#define VARCMP_LT 0
#define VARCMP_EQ 1
#define VARCMP_GT 2
#define VARCMP_NULL 3
#define NORM_IGNORECASE 0x00000001
// Compares by characters (a null BSTR equals an empty one); NORM_IGNORECASE folds case.
HRESULT VarBstrCmp(BSTR left, BSTR right, LCID lcid, ULONG flags);
// Concatenation into a new BSTR (null operands count as empty).
HRESULT VarBstrCat(BSTR left, BSTR right, LPBSTR result);

namespace platform::com {

// The characters of a BSTR (null gives an empty view).
inline std::u16string_view BstrView(BSTR b)
{
    return std::u16string_view(b ? b : u"", SysStringLen(b));
}
// Null and empty compare equal.
inline bool BstrEquals(BSTR a, BSTR b)
{
    return BstrView(a) == BstrView(b);
}

// Owns one BSTR.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(std::u16string_view text) : b_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    explicit Bstr(const char16_t* text) : b_(SysAllocString(text)) {}
    Bstr(const Bstr& other)
        : b_(other.b_ ? SysAllocStringByteLen(reinterpret_cast<LPCSTR>(other.b_), SysStringByteLen(other.b_)) : nullptr)
    {
    }
    Bstr(Bstr&& other) noexcept : b_(std::exchange(other.b_, nullptr)) {}
    ~Bstr() { SysFreeString(b_); }
    Bstr& operator=(Bstr other) noexcept
    {
        std::swap(b_, other.b_);
        return *this;
    }

    BSTR Get() const { return b_; }
    UINT Length() const { return SysStringLen(b_); }
    std::u16string_view View() const { return BstrView(b_); }
    std::u16string Str() const { return std::u16string(View()); }

    // Frees what is held and gives the address for an out parameter.
    BSTR* operator&()
    {
        Reset();
        return &b_;
    }
    void Attach(BSTR b)
    {
        Reset();
        b_ = b;
    }
    BSTR Detach() { return std::exchange(b_, nullptr); }
    void Reset() { SysFreeString(std::exchange(b_, nullptr)); }
    // New copy for an out parameter; E_OUTOFMEMORY when it cannot be made.
    HRESULT CopyTo(BSTR* out) const
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!b_) return S_OK;
        *out = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(b_), SysStringByteLen(b_));
        return *out ? S_OK : E_OUTOFMEMORY;
    }

private:
    BSTR b_ = nullptr;
};

}  // namespace platform::com

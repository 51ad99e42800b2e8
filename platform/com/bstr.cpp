/*
 * Implements the BSTR functions on malloc and free. A BSTR points at its characters, while the
 * byte length sits in the four bytes just before them. The creating functions end in Allocate,
 * which writes that prefix, and freeing and measuring step back to it through Block, so a pointer
 * made elsewhere must not be passed in. Both accept null, which counts as length zero.
 */
#include "platform/com_bstr.h"

#include <cstdlib>
#include <cstring>

namespace {

// Layout: [DWORD byte length][bytes][two zero bytes]. The largest BSTR keeps its byte length
// and terminator within 32 bits.
constexpr UINT kMaxBytes = 0xFFFFFFFFu - sizeof(DWORD) - sizeof(OLECHAR) - 8;

BSTR Allocate(const void* bytes, UINT byteLength)
{
    if (byteLength > kMaxBytes) return nullptr;
    // Room for two zero characters, four bytes: after an odd byte length such as 3, the aligned
    // character at bytes 4 and 5 is still zero.
    std::size_t total = sizeof(DWORD) + static_cast<std::size_t>(byteLength) + 2 * sizeof(OLECHAR);
    auto* block = static_cast<unsigned char*>(std::malloc(total));
    if (!block) return nullptr;
    DWORD len = byteLength;
    std::memcpy(block, &len, sizeof len);
    unsigned char* data = block + sizeof(DWORD);
    if (bytes) {
        std::memcpy(data, bytes, byteLength);
    } else {
        std::memset(data, 0, byteLength);
    }
    std::memset(data + byteLength, 0, 2 * sizeof(OLECHAR));
    return reinterpret_cast<BSTR>(data);
}

unsigned char* Block(BSTR b)
{
    return reinterpret_cast<unsigned char*>(b) - sizeof(DWORD);
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text)
{
    if (!text) return nullptr;
    std::size_t n = platform::WideLength(text);
    if (n > kMaxBytes / sizeof(OLECHAR)) return nullptr;
    return Allocate(text, static_cast<UINT>(n * sizeof(OLECHAR)));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length)
{
    if (length > kMaxBytes / sizeof(OLECHAR)) return nullptr;
    return Allocate(text, length * static_cast<UINT>(sizeof(OLECHAR)));
}

BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length)
{
    return Allocate(bytes, length);
}

INT SysReAllocString(BSTR* bstr, const OLECHAR* text)
{
    if (!bstr) return FALSE;
    BSTR fresh = SysAllocString(text);
    // Null text is a valid request that leaves *bstr null; a null result for real text means
    // failure, and the old string stays.
    if (!fresh && text) return FALSE;
    SysFreeString(*bstr);
    *bstr = fresh;
    return TRUE;
}

INT SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT length)
{
    if (!bstr) return FALSE;
    BSTR fresh = SysAllocStringLen(text, length);
    if (!fresh) return FALSE;
    // The old string is freed after the copy, so text may point into it.
    SysFreeString(*bstr);
    *bstr = fresh;
    return TRUE;
}

void SysFreeString(BSTR bstr)
{
    if (bstr) std::free(Block(bstr));
}

UINT SysStringByteLen(BSTR bstr)
{
    if (!bstr) return 0;
    DWORD len;
    std::memcpy(&len, Block(bstr), sizeof len);
    return len;
}

UINT SysStringLen(BSTR bstr)
{
    // An odd trailing byte is dropped: 5 bytes count as 2 characters.
    return SysStringByteLen(bstr) / sizeof(OLECHAR);
}

HRESULT VarBstrCmp(BSTR left, BSTR right, LCID, ULONG flags)
{
    std::u16string_view a = platform::com::BstrView(left), b = platform::com::BstrView(right);
    int c = (flags & NORM_IGNORECASE) ? platform::CompareNoCase(a, b) : a.compare(b);
    return c < 0 ? VARCMP_LT : c > 0 ? VARCMP_GT : VARCMP_EQ;
}

HRESULT VarBstrCat(BSTR left, BSTR right, LPBSTR result)
{
    if (!result) return E_INVALIDARG;
    *result = nullptr;
    UINT a = SysStringByteLen(left), b = SysStringByteLen(right);
    // Written as a subtraction because a + b could wrap around in 32 bits.
    if (a > kMaxBytes - b) return E_OUTOFMEMORY;
    BSTR joined = Allocate(nullptr, a + b);
    if (!joined) return E_OUTOFMEMORY;
    if (a) std::memcpy(joined, left, a);
    if (b) std::memcpy(reinterpret_cast<unsigned char*>(joined) + a, right, b);
    *result = joined;
    return S_OK;
}

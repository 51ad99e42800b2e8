// Conversation indexes as the mail client builds them: a 22-byte header (a reserved byte, five
// bytes of time, a new GUID) for a new conversation, and the parent's index with one 5-byte child
// block for a reply or forward.
#include <cstring>

#include "platform/kernel_time.h"
#include "platform/mapi.h"

namespace {

constexpr ULONG kHeaderSize = 22;
constexpr ULONG kBlockSize = 5;

ULONGLONG Now()
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return platform::FileTimeToUInt64(now);
}

}  // namespace

SCODE ScCreateConversationIndex(ULONG parentSize, LPBYTE parent, ULONG* size, LPBYTE* index)
{
    if (!size || !index) return E_INVALIDARG;
    *size = 0;
    *index = nullptr;
    if (parentSize > 0 && (!parent || parentSize < kHeaderSize)) return E_INVALIDARG;
    const ULONG total = parentSize > 0 ? parentSize + kBlockSize : kHeaderSize;
    if (total < parentSize) return E_INVALIDARG;
    LPVOID block = nullptr;
    if (FAILED(MAPIAllocateBuffer(total, &block))) return E_OUTOFMEMORY;
    auto* out = static_cast<LPBYTE>(block);
    const ULONGLONG now = Now();
    if (parentSize == 0) {
        // The reserved byte, then bits 55..16 of the time, most significant first.
        out[0] = 0x01;
        for (int i = 0; i < 5; ++i) out[1 + i] = static_cast<BYTE>(now >> (48 - 8 * i));
        GUID guid{};
        if (FAILED(CoCreateGuid(&guid))) {
            MAPIFreeBuffer(block);
            return E_FAIL;
        }
        std::memcpy(out + 6, &guid, sizeof guid);
    } else {
        std::memcpy(out, parent, parentSize);
        // The header's time is the top six bytes of a file time; the block holds the time since.
        ULONGLONG then = 0;
        for (int i = 0; i < 6; ++i) then = (then << 8) | parent[i];
        then <<= 16;
        const ULONGLONG delta = now > then ? now - then : 0;
        ULONG code = 0;
        ULONG value = 0;
        if ((delta & 0xFFFF000000000000ull) == 0) {
            value = static_cast<ULONG>((delta >> 18) & 0x7FFFFFFFu);
        } else {
            code = 1;
            value = static_cast<ULONG>((delta >> 23) & 0x7FFFFFFFu);
        }
        const ULONG word = (code << 31) | value;
        LPBYTE tail = out + parentSize;
        for (int i = 0; i < 4; ++i) tail[i] = static_cast<BYTE>(word >> (24 - 8 * i));
        GUID guid{};
        CoCreateGuid(&guid);
        // A random nibble and a sequence count of 0.
        tail[4] = static_cast<BYTE>((guid.Data4[7] & 0x0F) << 4);
    }
    *size = total;
    *index = out;
    return S_OK;
}

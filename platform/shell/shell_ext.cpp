// Global memory blocks, storage media and the file manager's dropped-file lists.
#include "platform/shell_ext.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

// Emulates global memory handles over ordinary heap arrays and builds and reads dropped-file lists
// in them. A handle is the address of its block's bytes, and a shared map from handle to block,
// guarded by one mutex, decides which handles are live. Each call that takes a handle looks it up
// there under the lock. A drop list is one such block: a DROPFILES header followed by NUL-ended
// UTF-16 paths and a final extra NUL.
struct Block {
    std::unique_ptr<unsigned char[]> bytes;
    SIZE_T size = 0;
};

std::mutex g_blocksMutex;
std::unordered_map<HGLOBAL, Block>& Blocks()
{
    // The map is never deleted, so calls made while other statics are being destroyed still find
    // it intact.
    static auto* blocks = new std::unordered_map<HGLOBAL, Block>();
    return *blocks;
}

// The bytes of a live block, else null with ERROR_INVALID_HANDLE (the caller holds the lock).
Block* Live(HGLOBAL memory)
{
    auto it = Blocks().find(memory);
    if (it != Blocks().end()) return &it->second;
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT, SIZE_T bytes)
{
    Block block;
    // A block of 0 bytes still has an address of its own, as every handle must.
    block.bytes.reset(new (std::nothrow) unsigned char[bytes ? bytes : 1]());
    if (!block.bytes) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    block.size = bytes;
    // Read the address before the move empties block; moving the unique_ptr leaves the array where
    // it is, so the handle stays valid.
    HGLOBAL handle = block.bytes.get();
    std::lock_guard<std::mutex> lock(g_blocksMutex);
    Blocks().emplace(handle, std::move(block));
    return handle;
}

// The mutex is released on return, so the pointer is good only until GlobalFree erases the block.
LPVOID GlobalLock(HGLOBAL memory)
{
    std::lock_guard<std::mutex> lock(g_blocksMutex);
    Block* block = Live(memory);
    return block ? block->bytes.get() : nullptr;
}

BOOL GlobalUnlock(HGLOBAL memory)
{
    std::lock_guard<std::mutex> lock(g_blocksMutex);
    Live(memory);
    return FALSE;  // no lock count is kept: the block is always unlocked after the call
}

SIZE_T GlobalSize(HGLOBAL memory)
{
    std::lock_guard<std::mutex> lock(g_blocksMutex);
    Block* block = Live(memory);
    return block ? block->size : 0;
}

HGLOBAL GlobalFree(HGLOBAL memory)
{
    std::lock_guard<std::mutex> lock(g_blocksMutex);
    // Failure hands the same handle back, while success returns null.
    if (!Live(memory)) return memory;
    Blocks().erase(memory);
    return nullptr;
}

void ReleaseStgMedium(STGMEDIUM* medium)
{
    if (!medium) return;
    // A medium with pUnkForRelease leaves its memory to that object, so hGlobal is not freed here
    // as well.
    if (medium->pUnkForRelease) {
        medium->pUnkForRelease->Release();
    } else if (medium->tymed == TYMED_HGLOBAL && medium->hGlobal) {
        GlobalFree(medium->hGlobal);
    }
    medium->tymed = TYMED_NULL;
    medium->hGlobal = nullptr;
    medium->pUnkForRelease = nullptr;
}

UINT DragQueryFileW(HDROP drop, UINT index, LPWSTR buffer, UINT size)
{
    std::lock_guard<std::mutex> lock(g_blocksMutex);
    Block* block = Live(reinterpret_cast<HGLOBAL>(drop));
    if (!block || block->size < sizeof(DROPFILES)) return 0;
    DROPFILES header;
    std::memcpy(&header, block->bytes.get(), sizeof header);
    // Since pFiles is at most the block size, the subtraction below cannot wrap.
    if (!header.fWide || header.pFiles < sizeof(DROPFILES) || header.pFiles > block->size) return 0;
    // The paths as whole UTF-16 units up to the block's end; a list without its ending NUL is cut there.
    const SIZE_T units = (block->size - header.pFiles) / sizeof(char16_t);
    std::u16string list(units, u'\0');
    std::memcpy(list.data(), block->bytes.get() + header.pFiles, units * sizeof(char16_t));
    UINT count = 0;
    std::size_t at = 0;
    while (at < list.size() && list[at] != u'\0') {
        std::size_t end = list.find(u'\0', at);
        if (end == std::u16string::npos) end = list.size();
        if (count == index) {
            // The full length is returned even when the copy is cut: for a 5-unit path and size 4,
            // 3 units and a NUL are written and 5 is returned.
            const UINT length = static_cast<UINT>(end - at);
            if (buffer && size > 0) {
                const UINT copied = std::min<UINT>(length, size - 1);
                std::memcpy(buffer, list.data() + at, copied * sizeof(char16_t));
                buffer[copied] = 0;
            }
            return length;
        }
        ++count;
        at = end + 1;
    }
    return index == 0xFFFFFFFFu ? count : 0;
}

HGLOBAL platform::CreateFileDropList(const std::vector<std::u16string>& paths)
{
    std::u16string list;
    for (const std::u16string& p : paths) {
        list += p;
        list += u'\0';
    }
    list += u'\0';
    // Paths of 4 and 5 units give 4+1+5+1+1 = 12 units, so 24 bytes after the header.
    const SIZE_T bytes = sizeof(DROPFILES) + list.size() * sizeof(char16_t);
    HGLOBAL memory = GlobalAlloc(GHND, bytes);
    if (!memory) return nullptr;
    auto* data = static_cast<unsigned char*>(GlobalLock(memory));
    DROPFILES header{};
    header.pFiles = sizeof(DROPFILES);
    header.fWide = TRUE;
    std::memcpy(data, &header, sizeof header);
    std::memcpy(data + sizeof header, list.data(), list.size() * sizeof(char16_t));
    GlobalUnlock(memory);
    return memory;
}

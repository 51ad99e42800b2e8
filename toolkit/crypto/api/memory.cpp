// The memory provider: plain heap blocks with a small header holding the caller's flags and the
// block size, every block wiped (header included) before it is released.
#include <openssl/crypto.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "tn/memory.h"
#include "tn/status.h"

namespace {

// Header in front of every block. 16 bytes keep the caller's address 16-byte aligned.
struct BlockHeader {
    uint32_t flags;
    uint32_t reserved;
    uint64_t totalSize;  // header included
};
static_assert(sizeof(BlockHeader) == 16);

BlockHeader* HeaderOf(void* block)
{
    return reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(block) - sizeof(BlockHeader));
}

void* Allocate(size_t size, TnMemoryProvider* /*provider*/, uint32_t flags, const char* /*function*/, int /*line*/)
{
    if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    size_t total = size + sizeof(BlockHeader);
    auto* header = static_cast<BlockHeader*>(std::malloc(total));
    if (!header) return nullptr;
    header->flags = flags;
    header->reserved = 0;
    header->totalSize = total;
    return header + 1;
}

void Free(void* block, TnMemoryProvider* /*provider*/)
{
    if (!block) return;
    BlockHeader* header = HeaderOf(block);
    size_t total = static_cast<size_t>(header->totalSize);
    OPENSSL_cleanse(header, total);
    std::free(header);
}

void* Reallocate(void* block, size_t newSize, TnMemoryProvider* provider, const char* function, int line)
{
    if (!block) return Allocate(newSize, provider, TN_MEMORY_KEY_MATERIAL, function, line);
    BlockHeader* header = HeaderOf(block);
    size_t usable = static_cast<size_t>(header->totalSize) - sizeof(BlockHeader);
    if (usable >= newSize) return block;
    void* fresh = Allocate(newSize, provider, header->flags & TN_MEMORY_KEY_MATERIAL, function, line);
    if (!fresh) return nullptr;
    std::memcpy(fresh, block, usable);
    Free(block, provider);
    return fresh;
}

void SizeQuery(void* block, size_t* outSize, uint32_t* outFlags)
{
    size_t size = 0;
    uint32_t flags = 0;
    if (block) {
        BlockHeader* header = HeaderOf(block);
        size = static_cast<size_t>(header->totalSize) - sizeof(BlockHeader);
        flags = header->flags;
    }
    if (outSize) *outSize = size;
    if (outFlags) *outFlags = flags;
}

void Fill(void* block, int value, size_t length)
{
    if (block && length) std::memset(block, value, length);
}

void Copy(void* destination, const void* source, size_t length)
{
    if (destination && source && length) std::memmove(destination, source, length);
}

int Compare(const void* first, const void* second, size_t length)
{
    if (!first) return second ? -1 : 0;
    if (!second) return 1;
    int c = std::memcmp(first, second, length);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

size_t TextLength(const char* text)
{
    return text ? std::strlen(text) : 0;
}

int ToUpper(int c)
{
    return std::toupper(static_cast<unsigned char>(c));
}

int ToLower(int c)
{
    return (c >= 0 && c < 128) ? std::tolower(c) : c;
}

void DestroyProvider(TnMemoryProvider** provider)
{
    if (!provider || !*provider) return;
    OPENSSL_cleanse(*provider, sizeof(TnMemoryProvider));
    std::free(*provider);
    *provider = nullptr;
}

}  // namespace

int TnMemoryImplWin32(void* /*handleAddress*/, void* info, int code)
{
    auto* record = static_cast<TnMemoryImplInfo*>(info);
    if (code != TN_CODE_MEMORY_IMPL || !record) return TN_ERROR_INVALID_TYPE;
    auto* table = static_cast<TnMemoryProvider*>(std::calloc(1, sizeof(TnMemoryProvider)));
    if (!table) return TN_ERROR_MEMORY;
    table->mode = 1;
    if (record->reserved == 0 && record->memoryInfo) {
        uint32_t mode = *static_cast<const uint32_t*>(record->memoryInfo);
        if (mode > 1) {
            std::free(table);
            return TN_ERROR_INVALID_ASSOCIATED_INFO;
        }
        table->mode = mode;
    }
    table->allocate = Allocate;
    table->reallocate = Reallocate;
    table->sizeQuery = SizeQuery;
    table->free = Free;
    table->fill = Fill;
    table->copy = Copy;
    table->move = Copy;
    table->compare = Compare;
    table->textLength = TextLength;
    table->toUpper = ToUpper;
    table->toLower = ToLower;
    table->destroy = DestroyProvider;
    record->provider = table;
    return TN_SUCCESS;
}

// The memory provider: plain heap blocks with a small header holding the caller's flags and the
// block size, every block wiped (header included) before it is released. A block grown to 1 MiB
// or more becomes pages mapped for it alone, so that growing it further (a memory stream holding
// a whole archive, say) moves its pages instead of copying every byte into fresh memory, faulting
// that in and wiping the old block: the pages leave the old addresses with the bytes on them.
// Blocks allocated at their size stay heap blocks, which the heap reuses without new faults.
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "tn/memory.h"
#include "tn/status.h"

namespace {

// Header in front of every block. 16 bytes keep the caller's address 16-byte aligned.
struct BlockHeader {
    uint32_t flags;
    uint32_t mapped;     // 1 when the block is a mapping of its own
    uint64_t totalSize;  // header included; a mapping spans this rounded up to whole pages
};
static_assert(sizeof(BlockHeader) == 16);

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KR_MEMORY_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KR_MEMORY_UNDER_ASAN)
#define KR_MEMORY_UNDER_ASAN 1
#endif

// Under the address sanitizer every block stays a heap block, so that its bounds stay checked.
#ifdef KR_MEMORY_UNDER_ASAN
constexpr size_t kMappedFrom = SIZE_MAX;
#else
constexpr size_t kMappedFrom = size_t(1) << 20;
#endif

size_t MappingLength(size_t total)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (total + page - 1) / page * page;
}

BlockHeader* HeaderOf(void* block)
{
    return reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(block) - sizeof(BlockHeader));
}

void* AllocateBlock(size_t size, uint32_t flags, bool mapped)
{
    if (size > SIZE_MAX - sizeof(BlockHeader) - 4096) return nullptr;
    size_t total = size + sizeof(BlockHeader);
    BlockHeader* header = nullptr;
    if (mapped) {
        void* pages = mmap(nullptr, MappingLength(total), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) return nullptr;
        header = static_cast<BlockHeader*>(pages);
    } else {
        header = static_cast<BlockHeader*>(std::malloc(total));
        if (!header) return nullptr;
    }
    header->flags = flags;
    header->mapped = mapped ? 1 : 0;
    header->totalSize = total;
    return header + 1;
}

void* Allocate(size_t size, TnMemoryProvider* /*provider*/, uint32_t flags, const char* /*function*/, int /*line*/)
{
    return AllocateBlock(size, flags, false);
}

void Free(void* block, TnMemoryProvider* /*provider*/)
{
    if (!block) return;
    BlockHeader* header = HeaderOf(block);
    size_t total = static_cast<size_t>(header->totalSize);
    const bool mapped = header->mapped != 0;
    OPENSSL_cleanse(header, total);
    if (mapped)
        munmap(header, MappingLength(total));
    else
        std::free(header);
}

void* Reallocate(void* block, size_t newSize, TnMemoryProvider* provider, const char* function, int line)
{
    if (!block) return Allocate(newSize, provider, TN_MEMORY_KEY_MATERIAL, function, line);
    BlockHeader* header = HeaderOf(block);
    size_t usable = static_cast<size_t>(header->totalSize) - sizeof(BlockHeader);
    if (usable >= newSize) return block;
    if (header->mapped) {
        if (newSize > SIZE_MAX - sizeof(BlockHeader) - 4096) return nullptr;
        const size_t total = newSize + sizeof(BlockHeader);
        void* pages = mremap(header, MappingLength(header->totalSize), MappingLength(total), MREMAP_MAYMOVE);
        if (pages == MAP_FAILED) return nullptr;
        header = static_cast<BlockHeader*>(pages);
        header->totalSize = total;
        return header + 1;
    }
    void* fresh = AllocateBlock(newSize, header->flags, newSize >= kMappedFrom);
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

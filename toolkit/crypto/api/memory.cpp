// The memory provider: plain heap blocks with a small header holding the caller's flags and the
// block size, every block wiped (header included) before it is released. A block of 128 KiB or
// more, allocated at that size or grown to it, is pages mapped for it alone, so that growing it
// further (a memory stream holding a whole archive, say) moves its pages instead of copying every
// byte into fresh memory and wiping the old block: the pages leave the old addresses with the
// bytes on them. A fresh page costs a fault and its zeroing when first touched, far more here
// than copying it, so freed mappings are wiped and a few of them kept for the next large blocks,
// as the heap keeps small ones: reading one large message after another then touches no fresh
// memory. What is kept is bounded (kKeptBytes in at most kKeptMappings mappings).
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tn/memory.h"
#include "tn/status.h"

namespace {

// Header in front of every block. 16 bytes keep the caller's address 16-byte aligned.
struct BlockHeader {
    uint32_t flags;
    uint32_t mappedPages;  // the length of the block's own mapping in pages; 0 for a heap block
    uint64_t totalSize;    // header included; a mapping spans at least this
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
constexpr size_t kMappedFrom = size_t(128) << 10;
#endif

constexpr size_t kKeptMappings = 4;
constexpr size_t kKeptBytes = size_t(64) << 20;

size_t PageSize()
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

size_t MappingLength(size_t total)
{
    return (total + PageSize() - 1) / PageSize() * PageSize();
}

// Wiped mappings waiting for reuse. Never destroyed: blocks may be freed while the
// process exits.
struct KeptMappings {
    std::mutex lock;
    void* pages[kKeptMappings] = {};
    size_t lengths[kKeptMappings] = {};
    size_t count = 0;
    size_t bytes = 0;
};

KeptMappings& Kept()
{
    static KeptMappings* kept = new KeptMappings;
    return *kept;
}

// A mapping of at least `length` bytes: the smallest kept one that is large enough, else the
// largest kept one grown (only its new tail is fresh), else a fresh one.
void* TakeMapping(size_t length, size_t* taken)
{
    KeptMappings& kept = Kept();
    void* pages = nullptr;
    size_t have = 0;
    {
        std::lock_guard<std::mutex> guard(kept.lock);
        // Ranked by fitting first, then by the smaller of those that fit or the larger of those
        // that do not.
        auto better = [&](size_t a, size_t b) {
            const bool aFits = kept.lengths[a] >= length, bFits = kept.lengths[b] >= length;
            if (aFits != bFits) return aFits;
            return aFits ? kept.lengths[a] < kept.lengths[b] : kept.lengths[a] > kept.lengths[b];
        };
        size_t best = 0;
        for (size_t i = 1; i < kept.count; ++i)
            if (better(i, best)) best = i;
        if (kept.count > 0) {
            pages = kept.pages[best];
            have = kept.lengths[best];
            kept.bytes -= have;
            for (size_t i = best + 1; i < kept.count; ++i) {
                kept.pages[i - 1] = kept.pages[i];
                kept.lengths[i - 1] = kept.lengths[i];
            }
            --kept.count;
        }
    }
    if (pages && have < length) {
        void* grown = mremap(pages, have, length, MREMAP_MAYMOVE);
        if (grown == MAP_FAILED) {
            munmap(pages, have);
            pages = nullptr;
        } else {
            pages = grown;
            have = length;
        }
    }
    if (!pages) {
        pages = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) return nullptr;
        have = length;
    }
    *taken = have;
    return pages;
}

// Keeps a wiped mapping for reuse; beyond the bound the smallest go back, so that many small blocks
// never push out the large ones whose pages cost the most to fault in again. One too large to keep
// whole leaves its first pages in a few pieces the size of a middling block.
void KeepMapping(void* pages, size_t length)
{
    if (length > kKeptBytes) {
        auto* bytes = static_cast<unsigned char*>(pages);
        munmap(bytes + kKeptBytes, length - kKeptBytes);
        constexpr size_t piece = kKeptBytes / kKeptMappings;
        for (size_t at = 0; at < kKeptBytes; at += piece) KeepMapping(bytes + at, piece);
        return;
    }
    void* release[kKeptMappings + 1] = {};
    size_t releaseLengths[kKeptMappings + 1] = {};
    size_t released = 0;
    {
        KeptMappings& kept = Kept();
        std::lock_guard<std::mutex> guard(kept.lock);
        while (pages && (kept.count == kKeptMappings || kept.bytes + length > kKeptBytes)) {
            size_t smallest = 0;
            for (size_t i = 1; i < kept.count; ++i)
                if (kept.lengths[i] < kept.lengths[smallest]) smallest = i;
            if (kept.count == 0 || length <= kept.lengths[smallest]) {
                release[released] = pages;
                releaseLengths[released++] = length;
                pages = nullptr;
                break;
            }
            release[released] = kept.pages[smallest];
            releaseLengths[released++] = kept.lengths[smallest];
            kept.bytes -= kept.lengths[smallest];
            for (size_t i = smallest + 1; i < kept.count; ++i) {
                kept.pages[i - 1] = kept.pages[i];
                kept.lengths[i - 1] = kept.lengths[i];
            }
            --kept.count;
        }
        if (pages) {
            kept.pages[kept.count] = pages;
            kept.lengths[kept.count++] = length;
            kept.bytes += length;
        }
    }
    for (size_t i = 0; i < released; ++i) munmap(release[i], releaseLengths[i]);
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
    size_t length = 0;
    if (mapped) {
        if (MappingLength(total) / PageSize() > UINT32_MAX) return nullptr;
        header = static_cast<BlockHeader*>(TakeMapping(MappingLength(total), &length));
        if (!header) return nullptr;
    } else {
        header = static_cast<BlockHeader*>(std::malloc(total));
        if (!header) return nullptr;
    }
    header->flags = flags;
    header->mappedPages = static_cast<uint32_t>(length / PageSize());
    header->totalSize = total;
    return header + 1;
}

void* Allocate(size_t size, TnMemoryProvider* /*provider*/, uint32_t flags, const char* /*function*/, int /*line*/)
{
    return AllocateBlock(size, flags, size >= kMappedFrom);
}

void Free(void* block, TnMemoryProvider* /*provider*/)
{
    if (!block) return;
    BlockHeader* header = HeaderOf(block);
    const size_t total = static_cast<size_t>(header->totalSize);
    const size_t length = size_t(header->mappedPages) * PageSize();
    // Beyond the block's size a mapping holds only zeros: it was fresh there, or wiped.
    OPENSSL_cleanse(header, total);
    if (length)
        KeepMapping(header, length);
    else
        std::free(header);
}

void* Reallocate(void* block, size_t newSize, TnMemoryProvider* provider, const char* function, int line)
{
    if (!block) return Allocate(newSize, provider, TN_MEMORY_KEY_MATERIAL, function, line);
    BlockHeader* header = HeaderOf(block);
    size_t usable = static_cast<size_t>(header->totalSize) - sizeof(BlockHeader);
    if (usable >= newSize) return block;
    if (header->mappedPages) {
        if (newSize > SIZE_MAX - sizeof(BlockHeader) - 4096) return nullptr;
        const size_t total = newSize + sizeof(BlockHeader);
        const size_t length = size_t(header->mappedPages) * PageSize();
        const size_t needed = MappingLength(total);
        if (needed / PageSize() > UINT32_MAX) return nullptr;
        if (needed > length) {
            void* pages = mremap(header, length, needed, MREMAP_MAYMOVE);
            if (pages == MAP_FAILED) return nullptr;
            header = static_cast<BlockHeader*>(pages);
            header->mappedPages = static_cast<uint32_t>(needed / PageSize());
        }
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

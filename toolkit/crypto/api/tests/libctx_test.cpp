/*
 * Tests the library context: creating and destroying it, also from many threads at once, the
 * default objects it holds, and its memory functions. Most default tests use bare objects that
 * consist of a header alone, and follow the reference count in that header to see when the context
 * takes a reference and when it gives one back. The fixture supplies a context with an error
 * context installed, which its teardown destroys again, so a test that disturbs either must
 * restore it before it ends.
 */
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "crypto/api/libctx.h"
#include "crypto/api/object.h"
#include "frame_fixture.h"
#include "tn/status.h"

// Under the address sanitizer the memory provider hands out heap blocks only, never zeroed.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KR_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KR_TEST_UNDER_ASAN)
// Clang reports the sanitizer through __has_feature and GCC through this macro. The guard keeps a
// compiler that offers both from defining the name twice.
#define KR_TEST_UNDER_ASAN 1
#endif

namespace {

// A bare object of any kind, for the paths that only look at the header.
int DestroyBare(void* handleAddress)
{
    // A bare object has no members of its own, so the shared teardown is all it needs.
    return TarnDestroyObjectBase(handleAddress);
}

// The block is only as large as the header, so the result must not reach code that uses fields of
// the real type. The caller owns the one reference and has to release it.
void* MakeBare(TnLibCtx* lib, uint32_t kind)
{
    void* object = nullptr;
    EXPECT_EQ(TnCreateObject(lib, &object, sizeof(TarnObjectHeader), TN_TYPE_WORD(kind), DestroyBare), 0);
    return object;
}

// Reads the count without taking a reference, so somebody must still hold the object.
uint32_t RefCount(const void* object)
{
    return TarnHeader(object)->refCount;
}

using LibCtxTest = FrameTest;

// Eight threads with 50 rounds each make 400 contexts, with creation and destruction overlapping
// across the threads.
TEST(LibCtxCreate, ManyThreadsCreateAndDestroyAtOnce)
{
    std::vector<std::thread> threads;
    // One slot per thread: each thread writes only its own element and the totals are read after
    // the joins, so no lock is needed.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < 50; ++round) {
                TnLibCtx* lib = nullptr;
                TnErrorCtx* errors = nullptr;
                // The order matters, since the error context is created under the library context
                // and then installed in it. The chain stops at the first call that fails.
                if (TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &lib) != 0 ||
                    TnCreateErrorCtx(lib, TnErrorCtxImplBasic, nullptr, &errors) != 0 ||
                    TnSetLibCtxParam(lib, TnLibCtxParamErrorCtx, errors) != 0) {
                    ++failures[t];
                }
                void* block = nullptr;
                if (TnMalloc(lib, 64, 0, &block) != 0) ++failures[t];
                TnFree(lib, &block);
                // A failure on this thread lands in this thread's trail only.
                TnSetLibCtxParam(lib, nullptr, nullptr);
                TnDestroyErrorCtx(&errors);
                // Success also means that the handle was set to null.
                if (TnDestroyLibCtx(&lib) != 0 || lib) ++failures[t];
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(LibCtxCreate, ArgumentChecks)
{
    TnLibCtx* lib = nullptr;
    EXPECT_EQ(TnCreateLibCtx(nullptr, nullptr, TnThreadImplWin32Multi, nullptr, &lib), TN_ERROR_NULL_ARG);
    EXPECT_EQ(TnCreateLibCtx(TnMemoryImplWin32, nullptr, nullptr, nullptr, &lib), TN_ERROR_NULL_ARG);
    EXPECT_EQ(TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, nullptr), TN_ERROR_NULL_ARG);
    // Any non-null pointer will do as the occupied handle. The call must refuse it by its value
    // alone and leave it unchanged.
    auto* held = reinterpret_cast<TnLibCtx*>(&lib);
    TnLibCtx* occupied = held;
    EXPECT_EQ(TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &occupied),
              TN_ERROR_NON_NULL_ARG);
    EXPECT_EQ(occupied, held);
    // The internal entry point takes a leading word that the public one does not, and refuses this
    // value.
    EXPECT_EQ(TarnCreateLibCtx(0x14860700, TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &lib),
              TN_ERROR_INVALID_INPUT);
    // The memory provider reads its info as a mode: 2 is refused, while the 0 used further down is
    // accepted and shows up in the provider's mode field.
    uint32_t badMode = 2;
    EXPECT_EQ(TnCreateLibCtx(TnMemoryImplWin32, &badMode, TnThreadImplWin32Multi, nullptr, &lib),
              TN_ERROR_INVALID_ASSOCIATED_INFO);
    // This thread provider takes no info, so a non-null pointer is an error.
    int threadInfo = 1;
    EXPECT_EQ(TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, &threadInfo, &lib),
              TN_ERROR_INVALID_ASSOCIATED_INFO);
    // No failed call may leave anything in the handle. The successful create below depends on it,
    // because a non-null handle is refused.
    EXPECT_EQ(lib, nullptr);
    uint32_t mode = 0;
    ASSERT_EQ(TnCreateLibCtx(TnMemoryImplWin32, &mode, TnThreadImplWin32Multi, nullptr, &lib), 0);
    EXPECT_EQ(TarnHeader(lib)->typeWord, 0x14862800u);
    EXPECT_EQ(lib->memory->mode, 0u);
    EXPECT_EQ(TnDestroyLibCtx(&lib), 0);
}

// The counts are compared with the value at the start, so contexts that already exist in the
// process do not matter: plus 2 with both alive, plus 1 after the first destroy, then back.
TEST(LibCtxCreate, OpenSslUserCountFollowsContexts)
{
    int before = qxLockOpenSSLUserCount();
    TnLibCtx* a = nullptr;
    TnLibCtx* b = nullptr;
    ASSERT_EQ(TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &a), 0);
    ASSERT_EQ(TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &b), 0);
    EXPECT_EQ(qxLockOpenSSLUserCount(), before + 2);
    TnDestroyLibCtx(&a);
    EXPECT_EQ(qxLockOpenSSLUserCount(), before + 1);
    TnDestroyLibCtx(&b);
    EXPECT_EQ(qxLockOpenSSLUserCount(), before);
}

// Destroying nothing is a success, both for a null address and for a null handle. An object of
// another kind is refused and its handle stays as it was.
TEST_F(LibCtxTest, DestroyChecksItsArgument)
{
    TnLibCtx* none = nullptr;
    EXPECT_EQ(TnDestroyLibCtx(nullptr), 0);
    EXPECT_EQ(TnDestroyLibCtx(&none), 0);
    auto* notLib = reinterpret_cast<TnLibCtx*>(errors);
    EXPECT_EQ(TnDestroyLibCtx(&notLib), TN_ERROR_INVALID_LIB_CTX);
    EXPECT_EQ(notLib, reinterpret_cast<TnLibCtx*>(errors));
}

TEST_F(LibCtxTest, DefaultsAreSetOnceUntilCleared)
{
    void* storage = MakeBare(lib, TN_KIND_STORAGE_CTX);
    EXPECT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamStorageCtx, storage), 0);
    EXPECT_EQ(RefCount(storage), 2u);
    // Refused even for the very same object: what counts is that the id is taken, and a clear has
    // to come before the next set.
    EXPECT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamStorageCtx, storage), TN_ERROR_INVALID_LIB_CTX_PARAM);
    EXPECT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamStorageCtx, nullptr), 0);
    EXPECT_EQ(RefCount(storage), 1u);
    EXPECT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamStorageCtx, storage), 0);

    void* got = nullptr;
    // The get adds no reference. After the caller's release below the count is 1, which is the
    // context's own, so the pointer is good only as long as the context keeps the default.
    EXPECT_EQ(TnGetLibCtxParam(lib, TnLibCtxParamStorageCtx, &got), 0);
    EXPECT_EQ(got, storage);
    // The context keeps its own reference: the caller's handle may go.
    EXPECT_EQ(TnReleaseObjectReference(&storage), 0);
    EXPECT_EQ(RefCount(got), 1u);
}

TEST_F(LibCtxTest, SetRefusesWrongKindOrForeignObjects)
{
    void* random = MakeBare(lib, TN_KIND_RANDOM);
    // The kind must match the parameter, so a random object cannot become the storage default.
    EXPECT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamStorageCtx, random), TN_ERROR_INVALID_ASSOCIATED_INFO);

    TnLibCtx* other = nullptr;
    ASSERT_EQ(TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &other), 0);
    // This one has the right kind but was made under another library context, which is reason
    // enough to refuse it.
    void* foreign = MakeBare(other, TN_KIND_STORAGE_CTX);
    EXPECT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamStorageCtx, foreign), TN_ERROR_INVALID_ASSOCIATED_INFO);
    auto trail = Trail();
    ASSERT_FALSE(trail.empty());
    EXPECT_EQ(trail.front().status, TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(trail.front().file, "crypto/api/libctx");

    TnReleaseObjectReference(&foreign);
    TnDestroyLibCtx(&other);
    TnReleaseObjectReference(&random);
}

TEST_F(LibCtxTest, GetOfMissingDefaultLeavesSlotNull)
{
    // Starts as a non-null marker to show that a failed get clears the slot and does not leave an
    // old pointer in it.
    void* slot = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(TnGetLibCtxParam(lib, TnLibCtxParamRandomObj, &slot), TN_ERROR_GET_INFO_UNAVAILABLE);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(TnGetLibCtxParam(lib, TnLibCtxParamRandomObj, nullptr), TN_ERROR_NULL_ARG);
    EXPECT_EQ(TnSetLibCtxParam(nullptr, TnLibCtxParamRandomObj, nullptr), TN_ERROR_NULL_ARG);
    EXPECT_EQ(TnSetLibCtxParam(reinterpret_cast<TnLibCtx*>(errors), TnLibCtxParamRandomObj, nullptr),
              TN_ERROR_INVALID_LIB_CTX);
}

TEST_F(LibCtxTest, ReleasedIbeCacheLeavesMarkerEntry)
{
    void* cache = MakeBare(lib, TN_KIND_IBE_CACHE_CTX);
    ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamIBECacheCtx, cache), 0);
    ASSERT_EQ(RefCount(cache), 2u);
    ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamIBECacheCtx, nullptr), 0);
    EXPECT_EQ(RefCount(cache), 1u);
    EXPECT_EQ(TarnFindLibCtxInfo(lib, TN_LIBCTX_INFO_IBE_CACHE_CTX), nullptr);
    // The marker keeps the bare pointer without a reference: the remaining count of 1 is the
    // caller's. It can therefore outlive the object and serves only for comparing addresses here.
    EXPECT_EQ(TarnGetLibCtxInfo(lib, TN_LIBCTX_INFO_RELEASED_IBE_CACHE), cache);
    // A further clear of id 2 leaves the marker; clearing everything drops it without a release.
    ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamIBECacheCtx, nullptr), 0);
    EXPECT_EQ(TarnGetLibCtxInfo(lib, TN_LIBCTX_INFO_RELEASED_IBE_CACHE), cache);
    // The error context must survive the clear-all for the fixture: take a reference first.
    ASSERT_EQ(TnAcquireObjectReference(errors), 0);
    EXPECT_EQ(TarnClearLibCtxInfo(lib), 0);
    EXPECT_EQ(TarnGetLibCtxInfo(lib, TN_LIBCTX_INFO_RELEASED_IBE_CACHE), nullptr);
    EXPECT_EQ(RefCount(cache), 1u);
    TnReleaseObjectReference(&cache);
    // Installing the error context again adds a reference, and the release through a copied handle
    // gives back the one taken above. The counts are then as SetUp left them and the teardown
    // works as usual.
    EXPECT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamErrorCtx, errors), 0);
    TnErrorCtx* extra = errors;
    TnReleaseObjectReference(&extra);
}

// A replaced default is swapped for the new one in place: the context holds a reference on the new
// object only, installs one where none was set, and refuses what a set refuses, changing nothing.
TEST_F(LibCtxTest, ReplaceSwapsTheDefaultInPlaceAndRefusesWhatSetRefuses)
{
    // Two objects of the right kind to swap, and one of a wrong kind for the refusal.
    void* first = MakeBare(lib, TN_KIND_POLICY_CTX);
    void* second = MakeBare(lib, TN_KIND_POLICY_CTX);
    void* storage = MakeBare(lib, TN_KIND_STORAGE_CTX);
    void* slot = nullptr;
    ASSERT_EQ(TnReplaceLibCtxParam(lib, TnLibCtxParamPolicyCtx, first), 0);
    EXPECT_EQ(RefCount(first), 2u);
    ASSERT_EQ(TnGetLibCtxParam(lib, TnLibCtxParamPolicyCtx, &slot), 0);
    EXPECT_EQ(slot, first);
    ASSERT_EQ(TnReplaceLibCtxParam(lib, TnLibCtxParamPolicyCtx, second), 0);
    // The swap moves one reference: the old default falls from 2 to 1 and the new one rises from 1
    // to 2.
    EXPECT_EQ(RefCount(first), 1u);
    EXPECT_EQ(RefCount(second), 2u);
    // The slot still holds the first object here. Unlike the create calls, a get accepts a
    // non-null slot and overwrites it.
    ASSERT_EQ(TnGetLibCtxParam(lib, TnLibCtxParamPolicyCtx, &slot), 0);
    EXPECT_EQ(slot, second);
    // A set over it is still refused: the id holds one default.
    EXPECT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamPolicyCtx, first), TN_ERROR_INVALID_LIB_CTX_PARAM);
    EXPECT_EQ(RefCount(first), 1u);

    // Null is no way to clear through a replace: it is an error here, while a set takes it as a
    // clear. After the three refusals the second object must still be the default.
    EXPECT_EQ(TnReplaceLibCtxParam(lib, TnLibCtxParamPolicyCtx, storage), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(TnReplaceLibCtxParam(lib, TnLibCtxParamPolicyCtx, nullptr), TN_ERROR_NULL_ARG);
    EXPECT_EQ(TnReplaceLibCtxParam(nullptr, TnLibCtxParamPolicyCtx, first), TN_ERROR_NULL_ARG);
    ASSERT_EQ(TnGetLibCtxParam(lib, TnLibCtxParamPolicyCtx, &slot), 0);
    EXPECT_EQ(slot, second);
    EXPECT_EQ(RefCount(storage), 1u);

    // Cleared, the id takes a replacement as a first default again.
    ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamPolicyCtx, nullptr), 0);
    EXPECT_EQ(RefCount(second), 1u);
    ASSERT_EQ(TnReplaceLibCtxParam(lib, TnLibCtxParamPolicyCtx, first), 0);
    ASSERT_EQ(TnGetLibCtxParam(lib, TnLibCtxParamPolicyCtx, &slot), 0);
    EXPECT_EQ(slot, first);
    // Clearing first drops the context's reference, so the release that follows gives up the last
    // one.
    ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamPolicyCtx, nullptr), 0);
    TnReleaseObjectReference(&first);
    TnReleaseObjectReference(&second);
    TnReleaseObjectReference(&storage);
}

TEST_F(LibCtxTest, CheckSupportObjectsFillsDefaultsAndRefusesWrongKinds)
{
    void* storage = MakeBare(lib, TN_KIND_STORAGE_CTX);
    ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamStorageCtx, storage), 0);
    void* policy = nullptr;
    void* store = nullptr;
    void* random = nullptr;
    // A null address means that the caller does not want that object. Of the three asked for, only
    // the storage context has a default. The other two stay null and the call still succeeds, so
    // callers must check what they get.
    EXPECT_EQ(TarnCheckSupportObjects(lib, &policy, &store, nullptr, nullptr, nullptr, &random, nullptr, nullptr,
                                      nullptr, nullptr),
              0);
    EXPECT_EQ(policy, nullptr);
    EXPECT_EQ(store, storage);
    EXPECT_EQ(random, nullptr);
    // An object the caller already supplies is checked as well: a storage context in the transport
    // position gets that position's own error code.
    void* wrong = storage;
    EXPECT_EQ(TarnCheckSupportObjects(lib, nullptr, nullptr, &wrong, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr),
              TN_ERROR_INVALID_TRANSPORT_CTX);
    TnReleaseObjectReference(&storage);
}

TEST_F(LibCtxTest, MemoryFunctions)
{
    unsigned char* block = nullptr;
    ASSERT_EQ(TnMalloc(lib, 16, TN_MEMORY_KEY_MATERIAL, &block), 0);
    std::memcpy(block, "0123456789abcdef", 16);
    unsigned char* same = block;
    // Shrinking keeps the block where it is, while the 1000 bytes asked for next no longer fit and
    // move it.
    EXPECT_EQ(TnRealloc(lib, 4, 0, &block), 0);
    EXPECT_EQ(block, same);
    EXPECT_EQ(TnRealloc(lib, 1000, 0, &block), 0);
    EXPECT_NE(block, same);
    // All 16 bytes are compared although the block was cut to 4 in between, so the shrink must
    // leave the rest alone and the move must carry it along.
    EXPECT_EQ(std::memcmp(block, "0123456789abcdef", 16), 0);
    size_t size = 0;
    uint32_t flags = 0;
    lib->memory->sizeQuery(block, &size, &flags);
    // The provider reports the size that was asked for.
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(flags, TN_MEMORY_KEY_MATERIAL);  // the flag survives reallocation

    // Grown past 1 MiB and on (pages moved rather than copied), the bytes and the flag stay.
    for (size_t grown : {size_t(1) << 20, (size_t(5) << 20) + 3, size_t(9) << 20}) {
        ASSERT_EQ(TnRealloc(lib, grown, 0, &block), 0);
        // Writing the last byte shows that the whole new length is usable, and leaves a mark for
        // the check after the loop.
        block[grown - 1] = 0x5A;
        EXPECT_EQ(std::memcmp(block, "0123456789abcdef", 16), 0) << grown;
        lib->memory->sizeQuery(block, &size, &flags);
        EXPECT_EQ(size, grown);
        EXPECT_EQ(flags, TN_MEMORY_KEY_MATERIAL);
    }
    // The last byte of the second size, 5 MiB + 3, has index 5 MiB + 2. It was written in the
    // second pass and must survive the growth to 9 MiB.
    EXPECT_EQ(block[(size_t(5) << 20) + 2], 0x5A);
    TnFree(lib, &block);
    EXPECT_EQ(block, nullptr);
#ifndef KR_TEST_UNDER_ASAN
    // Large blocks given back are wiped and their pages serve the next ones: what the last held
    // never shows through.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(TnMalloc(lib, size_t(9) << 20, 0, &block), 0);
        EXPECT_EQ(std::count(block, block + (size_t(9) << 20), 0), size_t(9) << 20) << round;
        // Fills the block with a non-zero pattern so that bytes left over from this round would
        // show in the next round's count.
        std::memset(block, 0xA5, size_t(9) << 20);
        TnFree(lib, &block);
    }
#endif
    TnFree(lib, &block);  // null block: nothing happens
    TnFree(lib, static_cast<void**>(nullptr));

    // A failed allocation must replace this marker with null, so a caller never frees a stale
    // pointer.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(TnMalloc(nullptr, 1, 0, &out), TN_ERROR_NULL_ARG);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(TnMalloc(reinterpret_cast<TnLibCtx*>(errors), 1, 0, &out), TN_ERROR_INVALID_LIB_CTX);
    // The largest size there is must fail cleanly as out of memory, with no wrap-around to a small
    // block. The trail then holds that one entry and nothing from the two failures before it.
    EXPECT_EQ(TnMalloc(lib, SIZE_MAX, 0, &out), TN_ERROR_MEMORY);
    auto trail = Trail();
    ASSERT_EQ(trail.size(), 1u);
    EXPECT_EQ(trail[0].function, "TnMalloc");

    // The provider's compare and case operations.
    EXPECT_EQ(lib->memory->compare(nullptr, "a", 1), -1);
    EXPECT_EQ(lib->memory->compare("a", nullptr, 1), 1);
    EXPECT_EQ(lib->memory->compare(nullptr, nullptr, 1), 0);
    // Bytes compare as unsigned: 0x80 is 128 and beats 127, where a signed char would make it -128
    // and turn the result round.
    EXPECT_EQ(lib->memory->compare("\x80", "\x7f", 1), 1);
    // Only the ASCII letters have a lower case here; a byte above 0x7F comes back unchanged.
    EXPECT_EQ(lib->memory->toLower(0xC4), 0xC4);
    EXPECT_EQ(lib->memory->toLower('Q'), 'q');
    EXPECT_EQ(lib->memory->textLength(nullptr), 0u);
}

}  // namespace

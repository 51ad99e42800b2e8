// Random objects: a per-object lock and a usable flag around the Impl's seed and generate.
#include "crypto/random/random.h"
#include <atomic>

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "tn/memory.h"

// Wraps the seed and generate functions that an Impl installs with argument checks, a per-object
// lock and a usable flag. Creation makes the lock, runs the Impl and only then marks the object
// usable; a serious failure later clears the flag, and nothing here sets it again. The module also
// reads operating-system randomness, through a replaceable source, and uses it to build a seeded
// FIPS 186 generator for callers that have no random object.
static constexpr const char* kTarnModule = "crypto/api/random";

namespace {

// The Impl's data goes first, while the object and its lock still exist. Both the release function
// and the lock may be null when creation failed early.
int DestroyRandom(void* handleAddress)
{
    auto* random = *static_cast<TnRandomObject**>(handleAddress);
    if (random->implDataRelease) random->implDataRelease(random, random->implData);
    random->implData = nullptr;
    TnLibCtx* lib = TarnObjectLibCtx(random);
    if (random->lock && lib && lib->thread) lib->thread->destroyLock(lib->thread, &random->lock);
    return TarnDestroyObjectBase(handleAddress);
}

}  // namespace

namespace {
// Null means getrandom is used. It is atomic because the source is shared by the whole process and
// may be swapped while other threads read it.
std::atomic<TarnOsRandomSource> gOsRandomSource{nullptr};
}  // namespace

TarnOsRandomSource TarnSetOsRandomSource(TarnOsRandomSource source)
{
    return gOsRandomSource.exchange(source);
}

bool TarnOsRandomBytes(unsigned char* buf, uint32_t length, int* outErrno)
{
    // The pointer is loaded once, so the source tested is the source called even if another thread
    // replaces it in between.
    if (TarnOsRandomSource source = gOsRandomSource.load()) return source(buf, length, outErrno);
    uint32_t done = 0;
    while (done < length) {
        // getrandom may return fewer bytes than asked. For a length of 64 with 40 bytes delivered,
        // the next call asks for 24 at buf + 40. An interrupted call is simply repeated; other
        // errors end the loop with false, and buf may then be partly filled.
        const ssize_t n = getrandom(buf + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (outErrno) *outErrno = errno;
            return false;
        }
        done += uint32_t(n);
    }
    return true;
}

int TnCreateRandomObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnRandomObject** outRandom)
{
    TnLibCtx* logCtx = TarnIsLibCtx(libCtx) ? libCtx : nullptr;
    int status = TnCreateObject(libCtx, outRandom, sizeof(TnRandomObject), TN_TYPE_WORD(TN_KIND_RANDOM), DestroyRandom);
    if (status != 0) {
        TARN_LOG_APPEND(logCtx, nullptr, status);
        return status;
    }
    TnRandomObject* random = *outRandom;
    status = libCtx->thread->createLock(libCtx->thread, &random->lock);
    if (status != 0) {
        TnReleaseObjectReference(outRandom);
        *outRandom = nullptr;
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    // Raised once the lock exists; from here on reference counting goes through the toolkit lock,
    // which is separate from the object's own lock.
    random->header.typeWord |= TARN_OBJECT_THREAD_SAFE;
    if (impl) {
        status = impl(outRandom, info, TN_CODE_RANDOM_SET);
        if (status != 0) {
            TnReleaseObjectReference(outRandom);
            *outRandom = nullptr;
            TARN_LOG_APPEND(libCtx, nullptr, status);
            return status;
        }
    }
    // Set last, so seed and generate refuse the object while its Impl is still running.
    random->usable = 1;
    return 0;
}

int TnDestroyRandomObject(TnRandomObject** random)
{
    if (!random || !*random) return 0;
    if (!TarnIsKind(*random, TN_KIND_RANDOM)) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(*random) ? *random : nullptr, TN_ERROR_INVALID_RANDOM_OBJ);
        return TN_ERROR_INVALID_RANDOM_OBJ;
    }
    TnLibCtx* lib = TarnObjectLibCtx(*random);
    const int status = TnReleaseObjectReference(random);
    if (status != 0) {
        TARN_LOG_APPEND(lib, nullptr, status);
        return status;
    }
    *random = nullptr;
    return 0;
}

namespace {

// Runs one seed or generate under the object's lock; retires the object on failures other than
// those listed as harmless.
template <typename Op>
int Locked(TnRandomObject* random, Op op, int harmless1, int harmless2)
{
    // A failure to lock returns before the operation runs and leaves the object usable. An unlock
    // failure is reported only if the operation succeeded, but it then retires the object like a
    // failed operation.
    TnLibCtx* lib = TarnObjectLibCtx(random);
    TnThreadProvider* thread = lib->thread;
    int status = thread->lock(thread, random->lock);
    if (status != 0) return status;
    status = op();
    const int unlockStatus = thread->unlock(thread, random->lock);
    if (status == 0) status = unlockStatus;
    if (status != 0 && status != harmless1 && status != harmless2) random->usable = 0;
    return status;
}

}  // namespace

int TnSeedRandom(TnRandomObject* random, const unsigned char* seed, uint32_t length)
{
    if (!random) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (!TarnIsKind(random, TN_KIND_RANDOM)) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(random) ? random : nullptr, TN_ERROR_INVALID_RANDOM_OBJ);
        return TN_ERROR_INVALID_RANDOM_OBJ;
    }
    // A missing seed function also clears the flag, so a later generate call on the object fails
    // too.
    if (!random->usable || !random->seed) {
        random->usable = 0;
        TARN_LOG_ORIGIN(nullptr, random, TN_ERROR_INVALID_RANDOM_OBJ);
        return TN_ERROR_INVALID_RANDOM_OBJ;
    }
    // Too little seed is harmless: the object stays usable and can be seeded again.
    const int status = Locked(
        random, [&] { return random->seed(random, seed, length); }, TN_ERROR_INSUFFICIENT_SEED, -1);
    if (status != 0) TARN_LOG_APPEND(nullptr, random, status);
    return status;
}

int TnGenerateRandomBytes(TnRandomObject* random, unsigned char* output, uint32_t length)
{
    // Comes before the object checks, so asking for 0 bytes succeeds even with a null or retired
    // object.
    if (length == 0) return 0;
    if (!random || !output) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(random) ? random : nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (!TarnIsKind(random, TN_KIND_RANDOM)) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(random) ? random : nullptr, TN_ERROR_INVALID_RANDOM_OBJ);
        return TN_ERROR_INVALID_RANDOM_OBJ;
    }
    if (!random->usable || !random->generate) {
        random->usable = 0;
        TARN_LOG_ORIGIN(nullptr, random, TN_ERROR_INVALID_RANDOM_OBJ);
        return TN_ERROR_INVALID_RANDOM_OBJ;
    }
    // Besides too little seed, a null-argument status from the generator leaves the object usable.
    const int status = Locked(
        random, [&] { return random->generate(random, output, length); }, TN_ERROR_INSUFFICIENT_SEED,
        TN_ERROR_NULL_ARG);
    if (status != 0) TARN_LOG_APPEND(nullptr, random, status);
    return status;
}

// On success the caller owns the new object and must destroy it; on failure *outRandom is not
// written.
int TarnBuildWeakSeedRandom(TnLibCtx* libCtx, TnRandomObject** outRandom)
{
    if (!outRandom) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // One buffer serves two purposes: bytes 0 to 31 go to the Impl through the info structure and
    // bytes 32 to 63 are the seed, so the two values do not overlap.
    auto* buffer = static_cast<unsigned char*>(TARN_ALLOC_ZERO(libCtx, 64, TN_MEMORY_KEY_MATERIAL));
    if (!buffer) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    int err = 0;
    int status = 0;
    if (!TarnOsRandomBytes(buffer, 64, &err)) {
        status = TN_ERROR_INSUFFICIENT_SEED;
        TARN_LOG_FULL(libCtx, nullptr, status, err, TN_LOG_ORIGIN | TN_LOG_SYSTEM_CODE,
                      "no operating-system randomness");
    } else {
        TnRandomObject* random = nullptr;
        TnFips186Info info{buffer, 32, nullptr, 0, nullptr, TN_FIPS186_PRNG_X_GEN | TN_FIPS186_PRNG_DISCARD_FIRST};
        status = TnCreateRandomObject(libCtx, TnRandomImplFips186Prng, &info, &random);
        if (status == 0) status = TnSeedRandom(random, buffer + 32, 32);
        if (status == 0) {
            *outRandom = random;
        } else {
            // The local handle is null if creation itself failed, which the destroy function
            // accepts; otherwise this discards a generator that could not be seeded.
            TnDestroyRandomObject(&random);
            TARN_LOG_APPEND(libCtx, nullptr, status);
        }
    }
    // Reached on success and failure alike, so the seed buffer is given back on each path after
    // allocation.
    void* block = buffer;
    TnFree(libCtx, &block);
    return status;
}

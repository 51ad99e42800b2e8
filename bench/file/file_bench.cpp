// The file layer: a 100 MB section copy between streams (memory and file) beside `cp` of the
// same bytes from file to file, interleaved over repetitions with the ratio and its spread printed
// at the end, and read/write lock acquire and release, uncontended and between two processes.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/anchored.h"
#include "platform/core_testroot.h"
#include "providers/file/filelock.h"
#include "tn/file.h"
#include "tn/libctx.h"
#include "tn/stream.h"

// Times the toolkit's section copy against a spawned cp, and its read/write locks against nothing
// and against a second process. One lazily built World supplies the library context and scratch
// directory to each benchmark. Inputs are prepared before the timed loops, while targets and path
// locks are made and destroyed inside them, so their set-up and teardown count in the results. The
// two file copies read the same source.bin and write separate targets. The contended lock
// benchmark forks a child that builds its own context and meets the parent only through a lock
// name and a shared stop flag.
extern char** environ;

namespace {

constexpr TnStreamSize kCopyBytes = 100u * 1024 * 1024;

// The file context is created from the library context and then registered in it, so the
// constructor's order is fixed and the destructor takes them down in reverse. As root is a member,
// the directory under it is still there while the destructor body runs.
struct World {
    World()
    {
        TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &lib);
        TnCreateFileCtx(lib, TnFileImplWin32, nullptr, &files);
        TnSetLibCtxParam(lib, TnLibCtxParamFileCtx, files);
        dir = root.path() / "bench";
        std::filesystem::create_directories(dir);
    }
    ~World()
    {
        TnDestroyFileCtx(&files);
        TnDestroyLibCtx(&lib);
    }
    platform::testing::ScopedPlatformRoot root;
    std::filesystem::path dir;
    TnLibCtx* lib = nullptr;
    TnFileCtx* files = nullptr;
};

World& TheWorld()
{
    static World world;
    return world;
}

// The shifted term keeps the bytes from repeating every 256: byte 0 is 0, while byte 4096 is 1,
// since 4096 * 131 is a multiple of 256 and 4096 >> 12 adds 1.
std::vector<unsigned char> Pattern()
{
    std::vector<unsigned char> data(kCopyBytes);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 + (i >> 12));
    return data;
}

// Starts with no buffer and size 0, unlike the streams in BM_SectionCopyFlat. The caller owns the
// result and destroys it.
TnStreamObject* MemoryStream(TnLibCtx* lib)
{
    TnStreamObject* s = nullptr;
    TnStreamImplMemoryInfo info{nullptr, 0, TN_STREAM_OPEN_READ_WRITE, TN_STREAM_FREE_BUFFER | TN_STREAM_OPEN_ON_USE};
    TnCreateStreamObject(lib, TnStreamImplMemory, &info, &s);
    return s;
}

TnStreamObject* FileStream(TnLibCtx* lib, const std::string& name)
{
    TnStreamObject* s = nullptr;
    // The info carries a pointer into name, not a copy; callers keep their strings alive until the
    // stream is destroyed.
    TnStreamImplFileInfo info{nullptr, name.c_str(), TN_STREAM_OPEN_DEFAULT, TN_STREAM_OPEN_ON_USE};
    TnCreateStreamObject(lib, TnStreamImplFile, &info, &s);
    return s;
}

// Copies the whole test size from source to target; a refused or short copy fails the run.
void CopyWhole(benchmark::State& state, TnStreamObject* source, TnStreamObject* target)
{
    TnStreamSize copied = 0;
    // The count is checked as well as the status, so a copy that ends early without an error still
    // fails. Marking the error does not leave the caller's function, so its streams are still
    // destroyed.
    if (TnStreamCopySection(source, 0, kCopyBytes, target, &copied) != 0 || copied != kCopyBytes)
        state.SkipWithError("copy failed");
}

void BM_SectionCopyMemory(benchmark::State& state)
{
    World& w = TheWorld();
    std::vector<unsigned char> data = Pattern();
    TnStreamObject* source = MemoryStream(w.lib);
    TnStreamWrite(source, data.data(), kCopyBytes);
    TnStreamClose(source);
    for (auto _ : state) {
        TnStreamObject* target = MemoryStream(w.lib);
        CopyWhole(state, source, target);
        TnDestroyStreamObject(&target);
    }
    TnDestroyStreamObject(&source);
    // The cast keeps the product in 64 bits: 41 iterations already make 4,299,161,600 bytes, more
    // than 32 bits hold.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCopyBytes);
}
BENCHMARK(BM_SectionCopyMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same copy into a stream over a caller's buffer of the full size: flat memory, no growth.
void BM_SectionCopyFlat(benchmark::State& state)
{
    World& w = TheWorld();
    std::vector<unsigned char> data = Pattern();
    // Zero-filled here, so its memory is already touched before timing starts. Both vectors keep
    // ownership of their buffers, as neither stream is given TN_STREAM_FREE_BUFFER, and both
    // outlive the streams.
    std::vector<unsigned char> out(kCopyBytes);
    TnStreamObject* source = nullptr;
    TnStreamImplMemoryInfo in{data.data(), kCopyBytes, TN_STREAM_OPEN_READ, TN_STREAM_OPEN_ON_USE};
    TnCreateStreamObject(w.lib, TnStreamImplMemory, &in, &source);
    for (auto _ : state) {
        TnStreamObject* target = nullptr;
        TnStreamImplMemoryInfo info{out.data(), kCopyBytes, TN_STREAM_OPEN_READ_WRITE, TN_STREAM_OPEN_ON_USE};
        TnCreateStreamObject(w.lib, TnStreamImplMemory, &info, &target);
        CopyWhole(state, source, target);
        TnDestroyStreamObject(&target);
    }
    TnDestroyStreamObject(&source);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCopyBytes);
}
BENCHMARK(BM_SectionCopyFlat)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string SourceFile()
{
    World& w = TheWorld();
    std::string name = (w.dir / "source.bin").string();
    // Whichever file benchmark runs first writes the file; later calls take it as it is, by name
    // alone. The temporary ofstream closes at the end of its statement, so the data is flushed
    // before the name is returned.
    if (!std::filesystem::exists(name)) {
        std::vector<unsigned char> data = Pattern();
        std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), kCopyBytes);
    }
    return name;
}

void BM_SectionCopyFile(benchmark::State& state)
{
    World& w = TheWorld();
    std::string from = SourceFile();
    std::string to = (w.dir / "copy.bin").string();
    for (auto _ : state) {
        TnStreamObject* source = FileStream(w.lib, from);
        TnStreamObject* target = FileStream(w.lib, to);
        CopyWhole(state, source, target);
        TnDestroyStreamObject(&source);
        TnDestroyStreamObject(&target);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCopyBytes);
}
// The part before the slash is the side's name that main passes to RunAnchored. Real time is used
// so that waiting on the disk counts.
BENCHMARK(BM_SectionCopyFile)->Name("toolkit/file-copy")->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes copied by cp(1) between the same files: the anchor.
void BM_CpSameFile(benchmark::State& state)
{
    World& w = TheWorld();
    std::string from = SourceFile();
    std::string to = (w.dir / "cp.bin").string();
    for (auto _ : state) {
        std::vector<char*> argv = {const_cast<char*>("cp"), from.data(), to.data(), nullptr};
        pid_t pid = 0;
        int status = 0;
        // The wait happens only if the spawn succeeded, and a nonzero status covers both a failing
        // exit and death by a signal. Starting and reaping the process is part of the measured
        // time.
        if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) < 0 ||
            status != 0)
            state.SkipWithError("cp failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCopyBytes);
}
// Real time is essential here: the copying is done in the child, so this process's own CPU time
// would show almost none of it.
BENCHMARK(BM_CpSameFile)->Name("cp/file-copy")->Unit(benchmark::kMillisecond)->UseRealTime();

// Acquire and release with nobody else about: arg 0 process-local, 1 cross-process.
void BM_LockUncontended(benchmark::State& state)
{
    World& w = TheWorld();
    TarnReadWriteLock* lock = nullptr;
    TarnReadWriteLockCreate(&lock, "bench-uncontended", static_cast<uint32_t>(state.range(0)), w.lib);
    for (auto _ : state) {
        TarnReadWriteLockAcquireWrite(lock, TN_TIMEOUT_INFINITE);
        TarnReadWriteLockRelease(lock);
    }
    TarnReadWriteLockDestroy(&lock, w.lib);
}
BENCHMARK(BM_LockUncontended)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A file lock taken for reading through the path table (create, acquire, release, destroy), as
// the locking provider does for each open.
void BM_FileLockPath(benchmark::State& state)
{
    World& w = TheWorld();
    // The path table is set up once outside the loop and cleaned up only after each iteration has
    // released and destroyed its lock.
    TarnFileLockInitialize(1, w.lib);
    std::string path = (w.dir / "locked.bin").string();
    for (auto _ : state) {
        TarnFileLock lock = 0;
        TarnFileLockCreate(&lock, path.c_str(), w.lib);
        TarnFileLockAcquireRead(lock, TN_TIMEOUT_INFINITE);
        TarnFileLockRelease(lock);
        TarnFileLockDestroy(&lock, w.lib);
    }
    TarnFileLockCleanup(w.lib);
}
BENCHMARK(BM_FileLockPath)->Unit(benchmark::kMicrosecond);

// Two processes take the same cross-process lock for writing in turn as fast as they can; the
// time is this process's acquire and release.
void BM_LockBetweenProcesses(benchmark::State& state)
{
    World& w = TheWorld();
    // A shared mapping lets the child see the parent's later write; an ordinary variable would be
    // duplicated by fork. The volatile access makes the child read it again on each turn.
    auto* stop = static_cast<volatile int*>(
        mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    *stop = 0;
    pid_t child = fork();
    if (child == 0) {
        TnLibCtx* lib = nullptr;
        TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &lib);
        TarnReadWriteLock* lock = nullptr;
        TarnReadWriteLockCreate(&lock, "bench-contended", TARN_LOCK_CROSS_PROCESS, lib);
        // The flag is looked at only between a release and the next acquire, so the child never
        // stops while holding the lock.
        while (!*stop) {
            TarnReadWriteLockAcquireWrite(lock, TN_TIMEOUT_INFINITE);
            TarnReadWriteLockRelease(lock);
        }
        // Leaves without running static destructors, so the child does not tear down the World it
        // inherited.
        _exit(0);
    }
    TarnReadWriteLock* lock = nullptr;
    TarnReadWriteLockCreate(&lock, "bench-contended", TARN_LOCK_CROSS_PROCESS, w.lib);
    // Gives the child time to create its lock and start looping, so the timed turns meet
    // contention.
    usleep(50000);
    for (auto _ : state) {
        TarnReadWriteLockAcquireWrite(lock, TN_TIMEOUT_INFINITE);
        TarnReadWriteLockRelease(lock);
    }
    *stop = 1;
    // The child is reaped before the lock and the mapping go, as it reads the flag until it exits.
    waitpid(child, nullptr, 0);
    TarnReadWriteLockDestroy(&lock, w.lib);
    munmap(const_cast<int*>(stop), sizeof(int));
}
BENCHMARK(BM_LockBetweenProcesses)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    return krbench::RunAnchored(argc, argv, "toolkit", "cp", 5);
}

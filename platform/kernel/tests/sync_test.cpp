// Mutexes, events, semaphores, shared memory and waits, in one process and across processes.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "kernel_test_util.h"
#include "platform/kernel_holders.h"
#include "platform/kernel_time.h"
#include "platform/ui.h"

using namespace kerneltest;

namespace {

class SyncTest : public platform::testing::PlatformRootTest {};

TEST_F(SyncTest, MutexOwnershipAndRecursion)
{
    HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursive
    std::thread([&] {
        EXPECT_EQ(WaitForSingleObject(m, 20), WAIT_TIMEOUT);
        EXPECT_FALSE(ReleaseMutex(m));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    }).join();
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
    // The owner thread ended without releasing: the next taker learns it was abandoned.
    EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(CloseHandle(m));
}

TEST_F(SyncTest, EventsResetManuallyOrAutomatically)
{
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(manual, 10), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
    // A waiter blocked on an event is woken by a set from another thread.
    std::thread setter([&] {
        Sleep(30);
        SetEvent(automatic);
    });
    EXPECT_EQ(WaitForSingleObject(automatic, 5000), WAIT_OBJECT_0);
    setter.join();
    EXPECT_FALSE(SetEvent(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(ReleaseMutex(manual));  // wrong kind
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(manual);
    CloseHandle(automatic);
}

TEST_F(SyncTest, SemaphoreCounts)
{
    struct Bad {
        LONG initial, maximum;
    } bad[] = {{0, 0}, {-1, 3}, {4, 3}};
    for (const auto& b : bad) {
        EXPECT_EQ(CreateSemaphoreW(nullptr, b.initial, b.maximum, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    HANDLE s = CreateSemaphoreW(nullptr, 1, 3, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
    EXPECT_EQ(previous, 0);
    EXPECT_FALSE(ReleaseSemaphore(s, 2, &previous));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
    EXPECT_TRUE(ReleaseSemaphore(s, 1, &previous));
    EXPECT_EQ(previous, 2);
    CloseHandle(s);
}

TEST_F(SyncTest, WaitForMultipleAnyAndAll)
{
    HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE b = CreateSemaphoreW(nullptr, 1, 1, nullptr);
    HANDLE both[] = {a, b};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10), WAIT_TIMEOUT);
    ReleaseSemaphore(b, 1, nullptr);
    // Wait-all takes nothing while one object is not ready.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    ReleaseSemaphore(b, 1, nullptr);
    SetEvent(a);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    HANDLE twice[] = {a, a};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WaitForMultipleObjects(0, both, FALSE, 0), WAIT_FAILED);
    HANDLE bogus[] = {a, reinterpret_cast<HANDLE>(0x7ffc)};
    EXPECT_EQ(WaitForMultipleObjects(2, bogus, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(a);
    CloseHandle(b);
}

TEST_F(SyncTest, NamedObjectsShareOneNameSpace)
{
    HANDLE m = CreateMutexW(nullptr, FALSE, u"Local\\kr-test");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE again = CreateMutexW(nullptr, TRUE, u"kr-test");  // a bare name is the local name space
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // The initial-owner request was ignored for the existing mutex: another thread can take it.
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"kr-test"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    HANDLE global = CreateMutexW(nullptr, FALSE, u"Global\\kr-test");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << "Global and Local are separate";
    HANDLE opened = OpenMutexW(SYNCHRONIZE, FALSE, u"kr-test");
    EXPECT_NE(opened, nullptr);
    CloseHandle(opened);
    CloseHandle(again);
    CloseHandle(m);
    CloseHandle(global);
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"kr-test"), nullptr) << "gone with its last handle";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(SyncTest, BadNamesAreRefused)
{
    std::u16string tooLong(MAX_PATH + 1, u'x');
    struct Case {
        std::u16string name;
        DWORD error;
    } cases[] = {
        {u"Global\\", ERROR_BAD_PATHNAME},
        {u"a\\b", ERROR_BAD_PATHNAME},
        {u"Session\\1\\x", ERROR_BAD_PATHNAME},
        {tooLong, ERROR_FILENAME_EXCED_RANGE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CreateMutexW(nullptr, FALSE, c.name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Names that look like paths stay names: nothing escapes the object folder.
    HANDLE dots = CreateEventW(nullptr, TRUE, FALSE, u"../../escape");
    ASSERT_NE(dots, nullptr);
    EXPECT_FALSE(std::filesystem::exists(root().path() / "escape"));
    EXPECT_NE(OpenEventW(SYNCHRONIZE, FALSE, u"../../escape"), nullptr);
    CloseHandle(dots);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"never-made"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(SyncTest, MutexOfAKilledProcessDisappears)
{
    Child child([] { return CreateMutexW(nullptr, TRUE, u"Global\\kr-child-mutex") != nullptr ? 0 : 1; }, true);
    ASSERT_EQ(child.result(), 0);
    HANDLE seen = CreateMutexW(nullptr, FALSE, u"Global\\kr-child-mutex");
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(seen);
    child.Kill();
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\kr-child-mutex"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    HANDLE fresh = CreateMutexW(nullptr, TRUE, u"Global\\kr-child-mutex");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(ReleaseMutex(fresh));
    CloseHandle(fresh);
}

TEST_F(SyncTest, MutexOwnedByAKilledProcessIsAbandoned)
{
    HANDLE mine = CreateMutexW(nullptr, FALSE, u"kr-owned");
    ASSERT_NE(mine, nullptr);
    Child child(
        [] {
            HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, u"kr-owned");
            return m != nullptr && WaitForSingleObject(m, 1000) == WAIT_OBJECT_0 ? 0 : 1;
        },
        true);
    ASSERT_EQ(child.result(), 0);
    EXPECT_EQ(WaitForSingleObject(mine, 20), WAIT_TIMEOUT);
    child.Kill();
    EXPECT_EQ(WaitForSingleObject(mine, 5000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mine));
    CloseHandle(mine);
}

TEST_F(SyncTest, EventSetInAnotherProcessWakesAWaiter)
{
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"kr-wake");
    ASSERT_NE(event, nullptr);
    std::atomic<DWORD> result{0xDEAD};
    std::atomic<ULONGLONG> wokeAt{0};
    std::thread waiter([&] {
        result = WaitForSingleObject(event, 10000);
        wokeAt = GetTickCount64();
    });
    Sleep(50);  // the waiter is asleep in the wait
    ULONGLONG setAt = GetTickCount64();
    Child child(
        [] {
            HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"kr-wake");
            return e != nullptr && SetEvent(e) ? 0 : 1;
        },
        false);
    EXPECT_EQ(child.result(), 0);
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
    EXPECT_LT(wokeAt.load() - setAt, 5000u);
    EXPECT_EQ(child.Wait(), 0);
    CloseHandle(event);
}

TEST_F(SyncTest, NamedSharedMemoryAcrossProcesses)
{
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, u"Local\\kr-shared");
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view[0], 0) << "new shared memory is zeroed";
    Child child(
        [] {
            // A second creation with another size finds the existing block.
            HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"Local\\kr-shared");
            if (m == nullptr || GetLastError() != ERROR_ALREADY_EXISTS) return 1;
            auto* v = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 100));
            if (v == nullptr) return 2;
            std::strcpy(v, "from child");
            return 0;
        },
        false);
    ASSERT_EQ(child.result(), 0);
    EXPECT_STREQ(view, "from child");
    EXPECT_EQ(child.Wait(), 0);  // its hold ends with it
    // A view outlives its mapping handle and keeps the block alive.
    CloseHandle(mapping);
    HANDLE reopened = OpenFileMappingW(FILE_MAP_READ, FALSE, u"Local\\kr-shared");
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(MapViewOfFile(reopened, FILE_MAP_READ, 0, 1, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MAPPED_ALIGNMENT));
    EXPECT_EQ(MapViewOfFile(reopened, FILE_MAP_READ, 0, 0, 5000), nullptr) << "past the end";
    CloseHandle(reopened);
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_FALSE(UnmapViewOfFile(view));
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u"Local\\kr-shared"), nullptr);
    EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(SyncTest, NamedMutexExcludesAcrossProcesses)
{
    // Several processes increment one shared counter under one named mutex, with a pause between
    // reading and writing it, so that any hole in the exclusion loses increments.
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, u"kr-counter");
    ASSERT_NE(mapping, nullptr);
    auto* counter = static_cast<volatile int*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(counter, nullptr);
    constexpr int kProcesses = 4, kRounds = 100;
    auto body = [] {
        HANDLE m = CreateMutexW(nullptr, FALSE, u"kr-counter-lock");
        HANDLE map = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, u"kr-counter");
        auto* c = static_cast<volatile int*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        if (m == nullptr || c == nullptr) return 1;
        for (int i = 0; i < kRounds; ++i) {
            if (WaitForSingleObject(m, 10000) != WAIT_OBJECT_0) return 2;
            int v = *c;
            if (i % 10 == 0) Sleep(1);
            *c = v + 1;
            ReleaseMutex(m);
        }
        return 0;
    };
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < kProcesses; ++i) children.push_back(std::make_unique<Child>(body, false));
    for (auto& c : children) {
        EXPECT_EQ(c->result(), 0);
        EXPECT_EQ(c->Wait(), 0);
    }
    EXPECT_EQ(*counter, kProcesses * kRounds);
    UnmapViewOfFile(const_cast<int*>(counter));
    CloseHandle(mapping);
}

// A process of the user stopped (Ctrl-Z, a debugger) while it holds a guard that every process
// takes for a moment (the share record of a file it opens, the name space of named objects, the
// tables of registered messages, of global atoms and of hooks, the state of a named object) holds
// up no other for good: the file is in use, the name's creation, the message's registration and
// the atom's addition fail after a while, a window is made without looking at the hooks, and a
// wait on the object (of any time-out, on one object, any or all of several, with messages), a
// release or a set fails after a while with ERROR_TIMEOUT, a short wait timing out first. Once it
// is gone, each goes on as ever. The calls run at once, each on a thread of a child that a watchdog
// ends after 20 s.
TEST_F(SyncTest, AStoppedProcessHoldingAGuardHoldsUpNoOther)
{
    const std::filesystem::path file = root().path() / "shared.txt";
    WriteAll(file, "x");
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    std::filesystem::path runtime;
    ASSERT_EQ(platform::GetPlatformFolder(platform::PlatformArea::Runtime, &runtime), ERROR_SUCCESS);
    char share[64];
    std::snprintf(share, sizeof share, "%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    // A first use of each makes its folder and table; the objects are opened before the name space
    // is held, and the children use the handles they inherit.
    HANDLE first = CreateFileW(W(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(RegisterWindowMessageW(u"kr-first"), 0u);
    const ATOM atom = GlobalAddAtomW(u"kr-first");
    ASSERT_NE(atom, 0);
    WriteAll(runtime / "ui" / "hooks", "");
    struct Object {
        const char16_t* name;
        HANDLE handle;
    } objects[] = {
        {u"kr-wait", CreateMutexW(nullptr, FALSE, u"kr-wait")},
        {u"kr-release", CreateMutexW(nullptr, FALSE, u"kr-release")},
        {u"kr-set", CreateEventW(nullptr, FALSE, FALSE, u"kr-set")},
        {u"kr-any", CreateMutexW(nullptr, FALSE, u"kr-any")},
        {u"kr-any-event", CreateEventW(nullptr, FALSE, FALSE, u"kr-any-event")},
        {u"kr-all", CreateMutexW(nullptr, FALSE, u"kr-all")},
        {u"kr-all-event", CreateEventW(nullptr, TRUE, TRUE, u"kr-all-event")},
        {u"kr-messages", CreateSemaphoreW(nullptr, 1, 1, u"kr-messages")},
    };
    for (const Object& o : objects) ASSERT_NE(o.handle, nullptr);
    auto handle = [&](std::u16string_view name) {
        for (const Object& o : objects)
            if (name == o.name) return o.handle;
        return HANDLE(nullptr);
    };
    enum Kind { kByte, kWholeFile, kState };
    struct Guard {
        std::filesystem::path file;
        Kind kind;
        off_t byte;  // a byte-range lock's
    };
    std::vector<Guard> guards = {
        {runtime / "kernel" / "share" / share, kByte, 8}, {runtime / "kernel" / "objects" / ".lock", kByte, 0},
        {runtime / "ui" / "messages", kWholeFile, 0},     {runtime / "kernel" / "atoms", kWholeFile, 0},
        {runtime / "ui" / "hooks", kWholeFile, 0},
    };
    // A named object's state is the first page of its file, its guard a process-shared mutex at
    // byte 8 of it.
    for (const Object& o : objects)
        guards.push_back({runtime / "kernel" / "objects" / ("l_" + platform::U8(o.name)), kState, 0});
    auto hold = [&] {
        for (const Guard& guard : guards) {
            const int fd = ::open(guard.file.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) return 1;
            if (guard.kind == kState) {
                void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (page == MAP_FAILED ||
                    pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(page) + 8)) != 0)
                    return 1;
                continue;
            }
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = guard.byte;
            lock.l_len = 1;
            if ((guard.kind == kWholeFile ? ::flock(fd, LOCK_EX) : ::fcntl(fd, F_OFD_SETLK, &lock)) != 0) return 1;
        }
        return 0;
    };
    // What each call did: 0 for one that failed as it must while the guard is held, 1 for one that
    // went on, -1 for one that did not end.
    auto timedOut = [](bool failed) { return failed && GetLastError() == ERROR_TIMEOUT ? 0 : 1; };
    const std::vector<std::function<int()>> calls = {
        [&] {
            HANDLE h = CreateFileW(W(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            return h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION ? 0 : 1;
        },
        [&] { return timedOut(CreateMutexW(nullptr, FALSE, u"kr-second") == nullptr); },
        [] { return RegisterWindowMessageW(u"kr-second") == 0 ? 0 : 1; },
        [&] { return timedOut(GlobalAddAtomW(u"kr-second") == 0); },
        [] {
            return CreateWindowExW(0, u"STATIC", u"made", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr) ? 1 : 0;
        },
        [&] { return timedOut(WaitForSingleObject(handle(u"kr-wait"), INFINITE) == WAIT_FAILED); },
        [&] {
            const HANDLE mutex = handle(u"kr-release");
            const DWORD r = WaitForSingleObject(mutex, 0);
            if (r == WAIT_OBJECT_0) return ReleaseMutex(mutex) ? 1 : 2;
            return r == WAIT_TIMEOUT ? timedOut(!ReleaseMutex(mutex)) : 3;
        },
        [&] { return timedOut(!SetEvent(handle(u"kr-set"))); },
        [&] {
            const HANDLE any[] = {handle(u"kr-any-event"), handle(u"kr-any")};
            const DWORD r = WaitForMultipleObjects(2, any, FALSE, INFINITE);
            return r == WAIT_OBJECT_0 + 1 ? 1 : timedOut(r == WAIT_FAILED);
        },
        [&] {
            const HANDLE all[] = {handle(u"kr-all"), handle(u"kr-all-event")};
            return timedOut(WaitForMultipleObjects(2, all, TRUE, INFINITE) == WAIT_FAILED);
        },
        [&] {
            const HANDLE one = handle(u"kr-messages");
            return timedOut(MsgWaitForMultipleObjects(1, &one, FALSE, INFINITE, QS_ALLINPUT) == WAIT_FAILED);
        },
    };
    // All calls at once, each on a thread of one child, which tells each result as it comes.
    auto run = [&] {
        std::vector<int> ends(calls.size(), -1);
        int results[2];
        if (::pipe(results) != 0) return ends;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(results[0]);
            std::vector<std::thread> threads;
            for (size_t i = 0; i < calls.size(); ++i) {
                threads.emplace_back([&, i] {
                    const char told[2] = {static_cast<char>(i), static_cast<char>(calls[i]())};
                    (void)!::write(results[1], told, 2);
                });
            }
            for (auto& t : threads) t.join();
            ::_exit(0);
        }
        ::close(results[1]);
        size_t left = pid > 0 ? calls.size() : 0;
        for (int waited = 0; left > 0 && waited < 2000; ++waited) {
            pollfd p{results[0], POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            char told[2];
            if (::read(results[0], told, 2) != 2) break;
            ends[static_cast<size_t>(told[0])] = told[1];
            --left;
        }
        ::close(results[0]);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        return ends;
    };
    const char* what = "open, name, message, atom, window, wait, release, set, any, all, with messages";
    {
        Child holder(hold, true);
        ASSERT_EQ(holder.result(), 0);
        ASSERT_EQ(::kill(holder.pid(), SIGSTOP), 0);
        EXPECT_EQ(run(), (std::vector<int>{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0})) << what;
    }
    EXPECT_EQ(run(), std::vector<int>(calls.size(), 1)) << what;
    CloseHandle(first);
    for (const Object& o : objects) CloseHandle(o.handle);
    GlobalDeleteAtom(atom);
}

// Such a stopped holder costs another process one bounded wait per guard, however often it meets
// it: each call below is made twelve times in a row (one thread per kind of call, in a child that
// a watchdog ends after 40 s, where twelve waits of 5 s would take a minute) and fails each time as
// it must; once the holder has gone, the same process's next calls go on as ever.
TEST_F(SyncTest, AStoppedHolderCostsOneWaitPerGuardHoweverOftenItIsMet)
{
    const std::filesystem::path file = root().path() / "shared.txt";
    WriteAll(file, "x");
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    std::filesystem::path runtime;
    ASSERT_EQ(platform::GetPlatformFolder(platform::PlatformArea::Runtime, &runtime), ERROR_SUCCESS);
    char share[64];
    std::snprintf(share, sizeof share, "%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    HANDLE first = CreateFileW(W(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(RegisterWindowMessageW(u"kr-first"), 0u);
    const ATOM atom = GlobalAddAtomW(u"kr-first");
    ASSERT_NE(atom, 0);
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, u"kr-often-wait");
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"kr-often-set");
    ASSERT_NE(mutex, nullptr);
    ASSERT_NE(event, nullptr);
    const auto objects = runtime / "kernel" / "objects";
    const std::vector<std::pair<std::filesystem::path, int>> bytes = {{runtime / "kernel" / "share" / share, 8},
                                                                      {objects / ".lock", 0}};
    const std::vector<std::filesystem::path> tables = {runtime / "ui" / "messages", runtime / "kernel" / "atoms"};
    const std::vector<std::filesystem::path> states = {objects / "l_kr-often-wait", objects / "l_kr-often-set"};
    auto hold = [&] {
        for (const auto& [path, byte] : bytes) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = byte;
            lock.l_len = 1;
            if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &lock) != 0) return 1;
        }
        for (const auto& path : tables) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
        }
        for (const auto& path : states) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            void* page = fd < 0 ? MAP_FAILED : ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (page == MAP_FAILED ||
                pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(page) + 8)) != 0)
                return 1;
        }
        return 0;
    };
    // Each call answers whether it went on (true) or failed as it must while its guard is held.
    std::atomic<int> names{0};
    auto fresh = [&](const char* prefix) { return platform::U16(prefix + std::to_string(++names)); };
    const std::vector<std::function<bool()>> calls = {
        [&] {
            HANDLE h = CreateFileW(W(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) return GetLastError() != ERROR_SHARING_VIOLATION;
            CloseHandle(h);
            return true;
        },
        [&] {
            HANDLE h = CreateMutexW(nullptr, FALSE, fresh("kr-name-").c_str());
            if (!h) return GetLastError() != ERROR_TIMEOUT;
            CloseHandle(h);
            return true;
        },
        [&] { return RegisterWindowMessageW(fresh("kr-message-").c_str()) != 0 || GetLastError() != ERROR_TIMEOUT; },
        [&] { return GlobalAddAtomW(fresh("kr-atom-").c_str()) != 0 || GetLastError() != ERROR_TIMEOUT; },
        [&] {
            const DWORD r = WaitForSingleObject(mutex, INFINITE);
            if (r == WAIT_OBJECT_0) ReleaseMutex(mutex);
            return r != WAIT_FAILED || GetLastError() != ERROR_TIMEOUT;
        },
        [&] { return SetEvent(event) || GetLastError() != ERROR_TIMEOUT; },
    };
    constexpr int kTimes = 12;
    // The child makes every call kTimes on a thread of its own and tells how many went on, then,
    // once told the holder has gone, makes each once more and tells whether it went on.
    int results[2], gone[2];
    ASSERT_EQ(::pipe(results), 0);
    ASSERT_EQ(::pipe(gone), 0);
    Child holder(hold, true);
    ASSERT_EQ(holder.result(), 0);
    ASSERT_EQ(::kill(holder.pid(), SIGSTOP), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(results[0]);
        ::close(gone[1]);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < calls.size(); ++i) {
            threads.emplace_back([&, i] {
                char wentOn = 0;
                for (int n = 0; n < kTimes; ++n) wentOn = static_cast<char>(wentOn + (calls[i]() ? 1 : 0));
                const char told[2] = {static_cast<char>(i), wentOn};
                (void)!::write(results[1], told, 2);
            });
        }
        for (auto& t : threads) t.join();
        char c;
        if (::read(gone[0], &c, 1) != 1) ::_exit(1);
        for (size_t i = 0; i < calls.size(); ++i) {
            const char told[2] = {static_cast<char>(i), static_cast<char>(calls[i]() ? 1 : 0)};
            (void)!::write(results[1], told, 2);
        }
        ::_exit(0);
    }
    ::close(results[1]);
    ::close(gone[0]);
    auto collect = [&](int seconds) {
        std::vector<int> told(calls.size(), -1);
        size_t left = pid > 0 ? calls.size() : 0;
        for (int waited = 0; left > 0 && waited < seconds * 100; ++waited) {
            pollfd p{results[0], POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            char c[2];
            if (::read(results[0], c, 2) != 2) break;
            told[static_cast<size_t>(c[0])] = c[1];
            --left;
        }
        return told;
    };
    const char* what = "open, name, message, atom, wait, set";
    // -1 for a thread that had not ended when the watchdog did.
    EXPECT_EQ(collect(40), std::vector<int>(calls.size(), 0)) << what << ": calls that went on of " << kTimes;
    holder.Kill();
    (void)!::write(gone[1], "g", 1);
    EXPECT_EQ(collect(40), std::vector<int>(calls.size(), 1)) << what << ": went on once the holder had gone";
    ::close(results[0]);
    ::close(gone[1]);
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    CloseHandle(first);
    CloseHandle(mutex);
    CloseHandle(event);
    GlobalDeleteAtom(atom);
}

// A holder that is live (busy, not stopped) is waited for the whole bound every time: after one
// wait for each guard ran out on a holder that kept it (a table's lock, a file's share record, a
// named object's state), later holds of 60 to 300 ms are waited for and each call goes on, as in a
// process that never met the long hold. The holder takes and lets go of its locks when told.
TEST_F(SyncTest, ALiveHolderIsWaitedForItsWholeBoundAfterAWaitRanOut)
{
    const std::filesystem::path file = root().path() / "busy.txt";
    WriteAll(file, "x");
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    std::filesystem::path runtime;
    ASSERT_EQ(platform::GetPlatformFolder(platform::PlatformArea::Runtime, &runtime), ERROR_SUCCESS);
    char share[64];
    std::snprintf(share, sizeof share, "%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    HANDLE first = CreateFileW(W(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(RegisterWindowMessageW(u"kr-busy-first"), 0u);
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"kr-busy-set");
    ASSERT_NE(event, nullptr);
    const std::filesystem::path guard = runtime / "kernel" / "share" / share;
    const std::filesystem::path table = runtime / "ui" / "messages";
    const std::filesystem::path state = runtime / "kernel" / "objects" / "l_kr-busy-set";
    std::atomic<int> names{0};
    const std::vector<std::function<bool()>> calls = {
        [&] {
            HANDLE h = CreateFileW(W(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) return false;
            CloseHandle(h);
            return true;
        },
        [&] { return RegisterWindowMessageW(platform::U16("kr-busy-" + std::to_string(++names)).c_str()) != 0; },
        [&] { return SetEvent(event) != FALSE; },
    };
    // Each call once, all at once; what each answered (1: went on).
    auto callAll = [&] {
        std::vector<int> went(calls.size(), 0);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < calls.size(); ++i) threads.emplace_back([&, i] { went[i] = calls[i]() ? 1 : 0; });
        for (auto& t : threads) t.join();
        return went;
    };
    // The holder, told by a byte: 'h' holds every guard (answering 'h'), 'r' lets go of them
    // (answering 'r'), a digit holds them for that many times 60 ms past its answer 'h', 'q' ends it.
    int orders[2], answers[2];
    ASSERT_EQ(::pipe(orders), 0);
    ASSERT_EQ(::pipe(answers), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int g = ::open(guard.c_str(), O_RDWR | O_CLOEXEC);
        const int t = ::open(table.c_str(), O_RDWR | O_CLOEXEC);
        const int s = ::open(state.c_str(), O_RDWR | O_CLOEXEC);
        void* page = s < 0 ? MAP_FAILED : ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0);
        if (g < 0 || t < 0 || page == MAP_FAILED) ::_exit(1);
        auto* mutex = reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(page) + 8);
        auto lockGuard = [&](short type) {
            struct flock lock {};
            lock.l_type = type;
            lock.l_whence = SEEK_SET;
            lock.l_start = 8;
            lock.l_len = 1;
            return ::fcntl(g, F_OFD_SETLKW, &lock) == 0;
        };
        auto hold = [&] { return lockGuard(F_WRLCK) && ::flock(t, LOCK_EX) == 0 && pthread_mutex_lock(mutex) == 0; };
        auto release = [&] {
            pthread_mutex_unlock(mutex);
            ::flock(t, LOCK_UN);
            lockGuard(F_UNLCK);
        };
        for (char order; ::read(orders[0], &order, 1) == 1 && order != 'q';) {
            if (order == 'r') {
                release();
                (void)!::write(answers[1], "r", 1);
                continue;
            }
            if (!hold()) ::_exit(1);
            (void)!::write(answers[1], "h", 1);
            if (order >= '0' && order <= '9') {
                ::poll(nullptr, 0, (order - '0') * 60);
                release();
            }
        }
        ::_exit(0);
    }
    auto tell = [&](char order) {
        if (::write(orders[1], &order, 1) != 1) return '\0';
        pollfd p{answers[0], POLLIN, 0};
        char answer = 0;
        return ::poll(&p, 1, 30000) == 1 && ::read(answers[0], &answer, 1) == 1 ? answer : '\0';
    };
    ASSERT_EQ(tell('h'), 'h');
    EXPECT_EQ(callAll(), std::vector<int>(calls.size(), 0)) << "open, message, set: went on while held for long";
    ASSERT_EQ(tell('r'), 'r');
    // Later holds of 60 to 300 ms, each waited for.
    for (char times : {'1', '3', '5'}) {
        ASSERT_EQ(tell(times), 'h');
        EXPECT_EQ(callAll(), std::vector<int>(calls.size(), 1))
            << "open, message, set: held " << (times - '0') * 60 << " ms";
    }
    (void)!::write(orders[1], "q", 1);
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {orders[0], orders[1], answers[0], answers[1]}) ::close(fd);
    CloseHandle(first);
    CloseHandle(event);
}

// Holders are given up on only while every one of them is seen stopped: at the look after a wait
// ran out, and at every later look at the record, whichever of them is the one that runs; and the
// record stands for a minute at most, however long they stay stopped.
TEST_F(SyncTest, HoldersAreGivenUpOnOnlyWhileEveryOneIsSeenStopped)
{
    auto idle = [] {
        const pid_t pid = ::fork();
        if (pid == 0)
            for (;;) ::pause();
        return pid;
    };
    // Waits (10 s at most) until `pid` is seen stopped or running, as asked.
    auto seen = [](pid_t pid, bool stopped) {
        for (int i = 0; i < 1000 && platform::ProcessStopped(pid) != stopped; ++i) Sleep(10);
        return platform::ProcessStopped(pid) == stopped;
    };
    const pid_t a = idle(), b = idle();
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    const platform::HolderFinder ab = [&] { return std::vector<int>{a, b}; };
    const platform::HolderFinder ba = [&] { return std::vector<int>{b, a}; };
    const std::string first = "holders-test-ab", second = "holders-test-ba";

    ::kill(a, SIGSTOP);
    ASSERT_TRUE(seen(a, true));
    EXPECT_FALSE(platform::HolderStopped(first, ab)) << "the second of two runs";
    EXPECT_FALSE(platform::HolderStopped(second, ba)) << "the first of two runs";
    for (const std::string& r : {first, second}) {
        EXPECT_FALSE(platform::HolderSeenStopped(r)) << r;
        EXPECT_EQ(platform::HolderWaitAllowance(r), platform::kHolderWaitMilliseconds) << r;
    }

    ::kill(b, SIGSTOP);
    ASSERT_TRUE(seen(b, true));
    EXPECT_TRUE(platform::HolderStopped(first, ab));
    EXPECT_TRUE(platform::HolderStopped(second, ba));
    for (const std::string& r : {first, second}) {
        EXPECT_TRUE(platform::HolderSeenStopped(r)) << r;
        EXPECT_EQ(platform::HolderWaitAllowance(r), 0) << r;
    }
    ::kill(b, SIGCONT);
    ASSERT_TRUE(seen(b, false));
    EXPECT_FALSE(platform::HolderSeenStopped(first)) << "the second of two went on";
    EXPECT_FALSE(platform::HolderSeenStopped(second)) << "the first of two went on";

    // Both stopped for good: the record goes after a minute all the same.
    ::kill(b, SIGSTOP);
    ASSERT_TRUE(seen(b, true));
    ASSERT_TRUE(platform::HolderStopped(first, ab));
    platform::AdvanceClock(platform::kStoppedHolderRecordMilliseconds - 2000);
    EXPECT_TRUE(platform::HolderSeenStopped(first));
    platform::AdvanceClock(4000);
    EXPECT_FALSE(platform::HolderSeenStopped(first)) << "recorded for over a minute";
    EXPECT_EQ(platform::HolderWaitAllowance(first), platform::kHolderWaitMilliseconds);
    platform::ResetClock();

    for (pid_t pid : {a, b}) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

TEST_F(SyncTest, FileMappingShowsTheFile)
{
    std::filesystem::path path = root().path() / "mapped";
    WriteAll(path, "0123456789");
    HANDLE file = CreateFileW(W(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(mapping, nullptr);
    CloseHandle(file);
    const char* view = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::string(view, 10), "0123456789");
    EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    // A copy view may be written; the file does not change.
    char* copy = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_COPY, 0, 0, 0));
    ASSERT_NE(copy, nullptr);
    copy[0] = 'X';
    EXPECT_EQ(view[0], '0');
    UnmapViewOfFile(copy);
    EXPECT_EQ(ReadAll(path), "0123456789");
    UnmapViewOfFile(view);
    CloseHandle(mapping);
}

}  // namespace

namespace {

class AtomTest : public platform::testing::PlatformRootTest {};

TEST_F(AtomTest, GlobalAtomsCountReferencesAndOutliveTheirCreator)
{
    // A child adds the name twice and ends: the atom stays, with both references.
    Child child([] { return GlobalAddAtomA("Kr-Atom") != 0 && GlobalAddAtomA("kr-atom") != 0 ? 0 : 1; }, false);
    ASSERT_EQ(child.Wait(), 0);
    WORD atom = GlobalFindAtomA("KR-ATOM");  // names compare without regard to case
    ASSERT_GE(atom, MAXINTATOM);
    EXPECT_EQ(GlobalAddAtomW(u"kr-atom"), atom);
    WCHAR name[8];
    EXPECT_EQ(GlobalGetAtomNameW(atom, name, 8), 7u);
    EXPECT_EQ(std::u16string(name), u"Kr-Atom");
    EXPECT_EQ(GlobalDeleteAtom(atom), 0);
    EXPECT_EQ(GlobalDeleteAtom(atom), 0);
    EXPECT_EQ(GlobalFindAtomA("kr-atom"), atom);
    EXPECT_EQ(GlobalDeleteAtom(atom), 0);
    EXPECT_EQ(GlobalFindAtomA("kr-atom"), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GlobalDeleteAtom(atom), atom);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The next name takes the freed number again.
    EXPECT_EQ(GlobalAddAtomA("other"), atom);
}

TEST_F(AtomTest, IntegerAtomsAndBadNames)
{
    EXPECT_EQ(GlobalAddAtomW(MAKEINTATOM(42)), 42);
    EXPECT_EQ(GlobalAddAtomA("#42"), 42);
    EXPECT_EQ(GlobalFindAtomW(u"#42"), 42);
    EXPECT_EQ(GlobalDeleteAtom(42), 0);
    const std::u16string tooLong(256, u'x');
    for (LPCWSTR bad : {static_cast<LPCWSTR>(nullptr), u"", u"#0", u"#49152", u"two\nlines", tooLong.c_str()}) {
        EXPECT_EQ(GlobalAddAtomW(bad), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_NE(GlobalAddAtomW(std::u16string(255, u'x').c_str()), 0);
}

TEST_F(AtomTest, LocalAtomsAreTheProcessesOwn)
{
    WORD local = AddAtomW(u"kr-local");
    ASSERT_GE(local, MAXINTATOM);
    EXPECT_EQ(AddAtomW(u"KR-LOCAL"), local);
    EXPECT_EQ(GlobalFindAtomW(u"kr-local"), 0);
    EXPECT_EQ(FindAtomW(u"kr-local"), local);
    EXPECT_EQ(DeleteAtom(local), 0);
    EXPECT_EQ(FindAtomW(u"kr-local"), local);
    EXPECT_EQ(DeleteAtom(local), 0);
    EXPECT_EQ(FindAtomW(u"kr-local"), 0);
    EXPECT_EQ(DeleteAtom(local), local);
}

}  // namespace

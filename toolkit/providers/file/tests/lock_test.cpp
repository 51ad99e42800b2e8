// Read/write locks, the path table and the locking file provider: within one process (threads)
// and between processes (a helper program spawned several times).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "providers/file/filectx.h"
#include "providers/file/filelock.h"
#include "providers/file/tests/file_fixture.h"

// Checks that locks on paths exclude each other between contexts, threads and processes, and that
// a dead holder's locks come back. `Helper` runs a second program that opens files through its own
// locking context and reports each event as a time-stamped line; the tests read those lines to
// learn who held a file and when. `LockTest` adds a locking context to the fixture and looks into
// the shared path table for reference counts and waiters. Order matters throughout: a test first
// waits for "ready" from a holder, then for a waiter to be counted, before it makes the next move.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// One run of the helper program with its stdout on a pipe.
class Helper {
public:
    // Starts the helper with its stdout and stdin on two pipes. On failure `pid_` stays or becomes
    // -1 and no exception is thrown; the test notices when its first Expect returns -1.
    Helper(char mode, uint32_t timeout, long holdMs, const std::vector<std::string>& paths)
    {
        // The helper program is looked up beside the running test binary, so the working directory
        // does not matter.
        std::string exe = (fs::read_symlink("/proc/self/exe").parent_path() / "toolkit_filelock_helper").string();
        std::vector<std::string> args = {exe, std::string(1, mode), std::to_string(timeout), std::to_string(holdMs)};
        args.insert(args.end(), paths.begin(), paths.end());
        std::vector<char*> argv;
        // argv points into the strings of `args`, which therefore must not change or go away
        // before the spawn.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        int control[2];
        // Close-on-exec keeps these ends out of every helper started later. One that inherited the
        // write end of another's control pipe would keep that stdin open, and Let would not end
        // the hold. The dup2 actions below make copies on 0 and 1 that do survive the exec.
        if (pipe2(fds, O_CLOEXEC) != 0 || pipe2(control, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, control[0], 0);
        if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The child has its own copies. If this one stayed open, reading the pipe would never
        // report its end after the helper exits.
        close(fds[1]);
        close(control[0]);
        fd_ = fds[0];
        control_ = control[1];
    }
    // Killing comes first because a helper with a hold of -1 never ends by itself, and Reap would
    // wait for ever.
    ~Helper()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Reap();
        }
        if (fd_ >= 0) close(fd_);
        Let();
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // The next line whose first word is `word`, as its number, or -1 after the time limit.
    long long Expect(const std::string& word, int timeoutMs = 10000)
    {
        // One deadline for the whole call, so unrelated lines do not extend the wait.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t nl;
            // Lines already received are used up before polling. A line that is passed over is not
            // looked at again by a later call, so events have to be asked for in the order they
            // are printed.
            while ((nl = buffer_.find('\n')) != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                lines_.push_back(line);
                // The added space makes it match a whole word. The number is the last field: for
                // "open 0 123" the result is 123, the time stamp, not the status.
                if (line.rfind(word + " ", 0) == 0) return std::stoll(line.substr(line.rfind(' ') + 1));
            }
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) return -1;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) return -1;
            char buf[256];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return -1;
            // A read may end in the middle of a line; the rest waits in `buffer_` for its newline.
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    // The status of the next "open" line.
    int OpenStatus()
    {
        long long at = Expect("open");
        if (at < 0) return -1;
        // Expect stores a line before it returns, so the last one is the match. After the five
        // characters of "open ", stoi reads "0 123" as far as the space and gives 0.
        const std::string& line = lines_.back();
        return std::stoi(line.substr(5));
    }
    // Sends the signal without waiting for the process, which stays a zombie until Reap.
    // KilledHolderIsRecovered depends on that.
    void Kill() { kill(pid_, SIGKILL); }
    // Ends a hold of -2 (the helper closes its files when its stdin closes).
    void Let()
    {
        if (control_ >= 0) close(control_);
        control_ = -1;
    }
    // Returns the raw wait status. Clearing `pid_` keeps the destructor from signalling a number
    // the system may have given to another process.
    int Reap()
    {
        int status = 0;
        if (pid_ > 0) waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int control_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
};

// Adds a locking context with a time-out of 10 seconds to the fixture. Opens that need another
// time-out go through Open, which records them in `opened_` until CloseAll.
class LockTest : public FileTest {
protected:
    void SetUp() override
    {
        FileTest::SetUp();
        TnFileImplInfoLocking info{TnFileImplWin32, nullptr, 1, 10000};
        ASSERT_EQ(TnCreateFileCtx(lib, TnFileImplLocking, &info, &locking), 0);
    }
    void TearDown() override
    {
        // Goes before the base class, which destroys the library context this one was created in.
        EXPECT_EQ(TnDestroyFileCtx(&locking), 0);
        FileTest::TearDown();
    }
    // Opens through the locking context with a time-out of its own.
    int Open(const std::string& path, uint32_t mode, uint32_t timeout, TarnFileHandle* h)
    {
        // The time-out is fixed when a context is created, so each open gets a context of its own.
        // It has to outlive the handle and is kept with it; after a failed open it is destroyed at
        // once.
        TnFileImplInfoLocking info{TnFileImplWin32, nullptr, 1, timeout};
        TnFileCtx* ctx = nullptr;
        EXPECT_EQ(TnCreateFileCtx(lib, TnFileImplLocking, &info, &ctx), 0);
        int status = ctx->OpenFile(ctx, h, path.c_str(), mode, 0600);
        if (status == 0)
            opened_.push_back({ctx, *h});
        else
            TnDestroyFileCtx(&ctx);
        return status;
    }
    // Closes each handle through the context that opened it, then destroys that context. A test
    // that used Open calls this before it ends, as TearDown does not.
    void CloseAll()
    {
        for (auto& [ctx, h] : opened_) {
            EXPECT_EQ(ctx->CloseFile(ctx, &h), 0);
            EXPECT_EQ(TnDestroyFileCtx(&ctx), 0);
        }
        opened_.clear();
    }
    // Goes through the table for a slot in use with this path, ignoring letter case as the table
    // does. 0 means that no slot holds the path.
    int32_t RefCount(const std::string& path)
    {
        for (int slot = 0; slot < TN_MAX_FILE_LOCKS; ++slot) {
            int32_t refs = 0;
            char text[600];
            if (TarnFileLockPeekSlot(slot, &refs, text, sizeof text) == 0 && refs > 0 &&
                strcasecmp(text, path.c_str()) == 0)
                return refs;
        }
        return 0;
    }

    // Waits until the path's lock has at least the given numbers of waiting readers and writers.
    bool WaitForWaiters(const std::string& path, int32_t readers, int32_t writers)
    {
        // A path that is not in the table yet gives false at once, without waiting. Callers
        // therefore make sure first that some holder has the file open.
        int slot = -1;
        for (int i = 0; i < TN_MAX_FILE_LOCKS && slot < 0; ++i) {
            int32_t refs = 0;
            char text[600];
            if (TarnFileLockPeekSlot(i, &refs, text, sizeof text) == 0 && refs > 0 && path == text) slot = i;
        }
        if (slot < 0) return false;
        TarnReadWriteLock* rw = nullptr;
        // A lock of this name opened across processes is the one the table uses for that slot, so
        // its waiters can be counted from here.
        std::string name = "FileLock_" + std::to_string(slot);
        if (TarnReadWriteLockCreate(&rw, name.c_str(), TARN_LOCK_CROSS_PROCESS, lib) != 0) return false;
        bool seen = false;
        // Up to 2000 rounds of 5 ms, about 10 seconds.
        for (int i = 0; i < 2000 && !seen; ++i) {
            int32_t r = 0, w = 0;
            seen = TarnReadWriteLockCheckWaiting(rw, &r, &w) == 0 && r >= readers && w >= writers;
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        TarnReadWriteLockDestroy(&rw, lib);
        return seen;
    }

    TnFileCtx* locking = nullptr;
    std::vector<std::pair<TnFileCtx*, TarnFileHandle>> opened_;
};

// Two readers share a path; a writer that asks waits for both; a reader that arrives while the
// writer waits waits too, and goes only after the writer has finished.
TEST_F(LockTest, WritersGoFirstBetweenProcesses)
{
    std::string p = Path("shared");
    WriteAll(p, "x");
    // A hold of -2 lets the test decide when each reader closes.
    Helper readerA('r', 10000, -2, {p});
    Helper readerB('r', 10000, -2, {p});
    ASSERT_GT(readerA.Expect("ready"), 0);
    ASSERT_GT(readerB.Expect("ready"), 0);
    Helper writer('w', 20000, 300, {p});
    // The late reader may start only once the writer is known to be queued; otherwise it could
    // simply join the two readers.
    ASSERT_TRUE(WaitForWaiters(p, 0, 1));
    Helper lateReader('r', 20000, 0, {p});
    ASSERT_TRUE(WaitForWaiters(p, 1, 1));
    // One reader leaves 100 ms before the other, so a writer let in too early would show a time
    // before B's "closing".
    readerA.Let();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    readerB.Let();

    long long aClosing = readerA.Expect("closing");
    long long bClosing = readerB.Expect("closing");
    // The status is read before "ready", because Expect would otherwise skip past the "open" line.
    ASSERT_EQ(writer.OpenStatus(), 0);
    long long writerIn = writer.Expect("ready");
    long long writerClosing = writer.Expect("closing");
    ASSERT_EQ(lateReader.OpenStatus(), 0);
    long long lateIn = lateReader.Expect("ready");
    // The stamps come from the monotonic clock, which all processes share. "closing" is printed
    // before the files are closed, so whoever was waiting must show a later time.
    EXPECT_GT(writerIn, aClosing);
    EXPECT_GT(writerIn, bClosing);
    EXPECT_GT(lateIn, writerClosing);
}

// Eight paths held by another process and eight held here fill the 16 slots of the table.
TEST_F(LockTest, TableFullAndLongPath)
{
    std::vector<std::string> theirs;
    for (int i = 0; i < 8; ++i) theirs.push_back(Path("theirs" + std::to_string(i)));
    Helper holder('w', 1000, -1, theirs);
    ASSERT_GT(holder.Expect("ready"), 0);
    std::vector<TarnFileHandle> mine(8, nullptr);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(Open(Path("mine" + std::to_string(i)), TN_FILE_MODE_CREATE, 1000, &mine[i]), 0);

    // A 17th distinct path is refused and changes nothing; a path already in the table is fine.
    TarnFileHandle extra = nullptr;
    EXPECT_EQ(locking->OpenFile(locking, &extra, Path("seventeenth").c_str(), TN_FILE_MODE_CREATE, 0600),
              TN_ERROR_FILE_LOCK_TABLE_FULL);
    EXPECT_FALSE(fs::exists(Path("seventeenth")));
    EXPECT_EQ(RefCount(Path("seventeenth")), 0);
    EXPECT_EQ(RefCount(Path("theirs3")), 1);

    // 513 characters with the slash, one too many. Cut to 512 below, the path passes the length
    // check and fails only because the table is full.
    std::string longPath = "/" + std::string(512, 'a');
    EXPECT_EQ(locking->OpenFile(locking, &extra, longPath.c_str(), TN_FILE_MODE_READ, 0), TN_ERROR_FILE_LOCK);
    // Starts at 7 to show that a failed create resets the lock to 0.
    TarnFileLock lock = 7;
    EXPECT_EQ(TarnFileLockCreate(&lock, longPath.c_str(), lib), TN_ERROR_FILE_LOCK);
    EXPECT_EQ(lock, 0);
    EXPECT_EQ(TarnFileLockCreate(&lock, longPath.substr(1).c_str(), lib), TN_ERROR_FILE_LOCK_TABLE_FULL);

    // Once the other process has gone, its slots come back when the table is full.
    holder.Kill();
    // Waits until the process is really gone before the next open has to find a free slot.
    holder.Reap();
    extra = nullptr;
    EXPECT_EQ(Open(Path("seventeenth"), TN_FILE_MODE_CREATE, 1000, &extra), 0);
    EXPECT_EQ(RefCount(Path("theirs3")), 0);
    CloseAll();
    for (int i = 0; i < TN_MAX_FILE_LOCKS; ++i) {
        int32_t refs = -1;
        // The text buffer may be null when only the count is wanted.
        EXPECT_EQ(TarnFileLockPeekSlot(i, &refs, nullptr, 0), 0);
        EXPECT_EQ(refs, 0);
    }
}

// A wait that runs out gives its status and leaves the reference count as it was; paths that
// differ only in letter case share one lock.
TEST_F(LockTest, TimeoutAndLetterCase)
{
    std::string p = Path("Data.Bin");
    WriteAll(p, "x");
    Helper holder('w', 1000, -1, {p});
    ASSERT_GT(holder.Expect("ready"), 0);
    EXPECT_EQ(RefCount(p), 1);
    TarnFileHandle h = nullptr;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Open(Path("DATA.bin"), TN_FILE_MODE_READ, 300, &h), TN_ERROR_TIMEOUT);
    auto waited = std::chrono::steady_clock::now() - start;
    // The limit is 300 ms; 10 ms are allowed for differences between clocks.
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    EXPECT_EQ(RefCount(p), 1);
    // A time-out of 0 tries once and does not wait.
    EXPECT_EQ(Open(Path("data.bin"), TN_FILE_MODE_READ, 0, &h), TN_ERROR_TIMEOUT);
    EXPECT_EQ(h, nullptr);
    // A different path gets through even with no waiting, so the held lock covers its own path
    // only.
    EXPECT_EQ(Open(Path("other"), TN_FILE_MODE_CREATE, 0, &h), 0);
    CloseAll();
}

// A holder killed with SIGKILL (left unreaped, so still a zombie) gives its lock back.
TEST_F(LockTest, KilledHolderIsRecovered)
{
    std::string p = Path("store");
    WriteAll(p, "x");
    Helper holder('w', 1000, -1, {p});
    ASSERT_GT(holder.Expect("ready"), 0);
    Helper queued('w', 20000, 0, {p});  // a waiter of another process, killed while it waits
    ASSERT_TRUE(WaitForWaiters(p, 0, 1));
    // The queued writer dies before the holder; the other way round it could be given the lock in
    // between.
    queued.Kill();
    holder.Kill();
    TarnFileHandle h = nullptr;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Open(p, TN_FILE_MODE_READ_WRITE, 5000, &h), 0);
    // Well under the 5 seconds allowed: the dead holder is noticed during the wait, not only when
    // it runs out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    CloseAll();
    h = nullptr;
    // Writers go first, so a dead writer still counted as waiting would make this read fail at
    // once.
    EXPECT_EQ(Open(p, TN_FILE_MODE_READ, 0, &h), 0);  // no queued writer left behind
    CloseAll();
}

// Runs the same steps on a lock private to the process and on a cross-process one; both must count
// holders and favour writers alike.
TEST_F(LockTest, ReadWriteLockWithinProcess)
{
    for (uint32_t flags : {0u, TARN_LOCK_CROSS_PROCESS}) {
        TarnReadWriteLock* rw = nullptr;
        ASSERT_EQ(TarnReadWriteLockCreate(&rw, "unit", flags, lib), 0);
        int32_t readers = 0, writer = 0;
        ASSERT_EQ(TarnReadWriteLockAcquireRead(rw, 0), 0);
        ASSERT_EQ(TarnReadWriteLockAcquireRead(rw, 0), 0);
        EXPECT_EQ(TarnReadWriteLockCheckAcquired(rw, &readers, &writer), 0);
        EXPECT_EQ(readers, 2);
        EXPECT_EQ(writer, 0);
        // This thread holds two reads, so the write cannot succeed. It must also stop counting as
        // a waiter.
        EXPECT_EQ(TarnReadWriteLockAcquireWrite(rw, 50), TN_ERROR_TIMEOUT);

        // Each thread takes the next number once it has the lock: the writer must get 1 and the
        // reader, who asked later, 2.
        std::atomic<int> order{0};
        int writerAt = 0, readerAt = 0;
        std::thread w([&] {
            EXPECT_EQ(TarnReadWriteLockAcquireWrite(rw, 5000), 0);
            writerAt = ++order;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(TarnReadWriteLockRelease(rw), 0);
        });
        // Gives the writer time to queue before the reader asks.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::thread r([&] {
            EXPECT_EQ(TarnReadWriteLockAcquireRead(rw, 5000), 0);
            readerAt = ++order;
            EXPECT_EQ(TarnReadWriteLockRelease(rw), 0);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Each of the two reads needs its own release; the writer gets in only after the second.
        EXPECT_EQ(TarnReadWriteLockRelease(rw), 0);
        EXPECT_EQ(TarnReadWriteLockRelease(rw), 0);
        w.join();
        r.join();
        EXPECT_EQ(writerAt, 1);
        EXPECT_EQ(readerAt, 2);
        EXPECT_EQ(TarnReadWriteLockCheckAcquired(rw, &readers, &writer), 0);
        EXPECT_EQ(readers + writer, 0);
        EXPECT_EQ(TarnReadWriteLockDestroy(&rw, lib), 0);
        EXPECT_EQ(rw, nullptr);
    }
    TarnReadWriteLock* rw = nullptr;
    EXPECT_EQ(TarnReadWriteLockCreate(&rw, nullptr, 0, lib), TN_ERROR_NULL_ARG);
    EXPECT_EQ(TarnReadWriteLockCreate(&rw, "x", 0, nullptr), TN_ERROR_INVALID_LIB_CTX);
    // 0 and 17 lie just outside the valid lock numbers, as the table has 16 slots.
    EXPECT_EQ(TarnFileLockAcquireRead(0, 0), TN_ERROR_INVALID_FILE_LOCK);
    EXPECT_EQ(TarnFileLockAcquireWrite(17, 0), TN_ERROR_INVALID_FILE_LOCK);
    TarnFileLock bad = 17;
    EXPECT_EQ(TarnFileLockDestroy(&bad, lib), TN_ERROR_INVALID_FILE_LOCK);
}

TEST_F(LockTest, LockingProviderOperations)
{
    std::string p = Path("f");
    TarnFileHandle h = nullptr;
    ASSERT_EQ(locking->OpenFile(locking, &h, p.c_str(), TN_FILE_MODE_CREATE, 0600), 0);
    TarnFileHandle again = h;
    // The set handle is refused straight away. Waiting for the lock would not help, since `h`
    // holds the write lock on the same path.
    EXPECT_EQ(locking->OpenFile(locking, &again, p.c_str(), TN_FILE_MODE_READ, 0), TN_ERROR_FILE_HANDLE_NOT_NULL);
    EXPECT_EQ(locking->WriteFile(locking, h, "abcdef", 6), 0);
    // From position 1, a read of 8 finds the 5 bytes "bcdef" and leaves the position at 6.
    EXPECT_EQ(locking->SeekFile(locking, h, 1, 0, TN_FILE_SEEK_BEGIN), 0);
    char buf[8];
    uint32_t got = 0;
    EXPECT_EQ(locking->ReadFile(locking, h, 8, buf, &got), 0);
    EXPECT_EQ(std::string(buf, got), "bcdef");
    TarnFileInt pos = 0, size = 0;
    EXPECT_EQ(locking->TellFile(locking, h, &pos), 0);
    EXPECT_EQ(pos, 6u);
    EXPECT_EQ(locking->ReadFile(locking, nullptr, 8, buf, &got), TN_ERROR_FILE_INVALID_HANDLE);

    // With a handle the size query takes no lock, so it works while this handle holds the write
    // lock; by name it needs a read lock and waits.
    EXPECT_EQ(locking->GetFileSize(locking, h, nullptr, &size), 0);
    EXPECT_EQ(size, 6u);
    // A second context that waits only 50 ms. The lock belongs to the open handle, not to the
    // process, so this context is kept out as well.
    TnFileImplInfoLocking quick{TnFileImplWin32, nullptr, 1, 50};
    TnFileCtx* impatient = nullptr;
    ASSERT_EQ(TnCreateFileCtx(lib, TnFileImplLocking, &quick, &impatient), 0);
    EXPECT_EQ(impatient->GetFileSize(impatient, nullptr, p.c_str(), &size), TN_ERROR_TIMEOUT);
    EXPECT_EQ(impatient->DeleteFile(impatient, nullptr, p.c_str()), TN_ERROR_TIMEOUT);
    EXPECT_TRUE(fs::exists(p));

    // Deleting through the handle closes it and deletes under its own lock.
    EXPECT_EQ(locking->DeleteFile(locking, &h, p.c_str()), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(RefCount(p), 0);

    WriteAll(p, "123");
    // The same calls succeed now that no handle holds the path.
    EXPECT_EQ(impatient->GetFileSize(impatient, nullptr, p.c_str(), &size), 0);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(impatient->DeleteFile(impatient, nullptr, p.c_str()), 0);

    // Temporary files: read-locked by prefix, gone after close.
    ASSERT_EQ(locking->OpenFile(locking, &h, "tn_", TN_FILE_MODE_TEMPORARY, 0600), 0);
    EXPECT_FALSE(fs::is_empty(TempDir()));
    EXPECT_EQ(locking->CloseFile(locking, &h), 0);
    EXPECT_TRUE(fs::is_empty(TempDir()));

    EXPECT_EQ(locking->CreateDirectories(locking, Path("d1/d2/").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(Path("d1/d2")));
    uint32_t sepLen = 0;
    EXPECT_EQ(locking->GetDirectorySeparator(locking, nullptr, 0, &sepLen), TN_ERROR_BUFFER_TOO_SMALL);

    TnFileCtx* clone = nullptr;
    ASSERT_EQ(TnCloneObject(locking, &clone), 0);
    EXPECT_EQ(clone->OpenFile(clone, &h, p.c_str(), TN_FILE_MODE_CREATE, 0600), 0);
    EXPECT_EQ(clone->CloseFile(clone, &h), 0);
    EXPECT_EQ(TnDestroyFileCtx(&clone), 0);
    EXPECT_EQ(TnDestroyFileCtx(&impatient), 0);

    TnFileCtx* ctx = nullptr;
    // Unlike the platform provider, this one cannot do without its info: it needs a base provider,
    // and a flag of 2 is refused where 1 is accepted. Each failure leaves `ctx` null.
    TnFileImplInfoLocking noBase{nullptr, nullptr, 0, 0};
    EXPECT_EQ(TnCreateFileCtx(lib, TnFileImplLocking, &noBase, &ctx), TN_ERROR_INVALID_ASSOCIATED_INFO);
    TnFileImplInfoLocking badFlag{TnFileImplWin32, nullptr, 2, 0};
    EXPECT_EQ(TnCreateFileCtx(lib, TnFileImplLocking, &badFlag, &ctx), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(TnCreateFileCtx(lib, TnFileImplLocking, nullptr, &ctx), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(ctx, nullptr);
}

}  // namespace

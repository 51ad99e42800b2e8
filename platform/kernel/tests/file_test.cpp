// Files: dispositions, I/O, share modes in and across processes, attributes, names, moves,
// copies, folders, listings and temporary names.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "kernel_test_util.h"
#include "platform/file_identity.h"
#include "platform/kernel_file_users.h"
#include "platform/kernel_holders.h"
#include "platform/logging.h"

using namespace kerneltest;

namespace {

// The folders synced through fsync, recorded by the wrapper below (inode numbers).
std::mutex syncedLock;
// Guarded by syncedLock. Entries pile up over the whole run, from whichever code calls fsync, so a
// test that asks about one particular call empties the list just before making it.
std::vector<ino_t> syncedFolders;

}  // namespace

// Stands in front of the C library's fsync to see which folders the platform syncs.
extern "C" __attribute__((visibility("default"))) int fsync(int fd)
{
    using Real = int (*)(int);
    // RTLD_NEXT finds the definition that comes after this one in the search order, which is the C
    // library's. Calling fsync by name here would come back into this wrapper without end. The
    // static is set once, on the first call.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fsync"));
    struct stat st;
    // The descriptor itself is asked, so no path is needed. Plain files, and descriptors that
    // fstat refuses, go unrecorded but are still synced below.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        // The lock covers the list alone and is released at the end of this block, before the real
        // sync, so a slow disk does not hold up another thread that records a folder.
        std::lock_guard<std::mutex> hold(syncedLock);
        syncedFolders.push_back(st.st_ino);
    }
    // The real call runs in every case, and its result is handed back as it is, so the platform
    // under test sees genuine successes and failures.
    return real(fd);
}

namespace {

// Compares inode numbers, not path text, so it does not matter how the platform spelled the folder
// when it opened it. It answers for the time since the list was last cleared and says nothing of
// order. A folder that cannot be looked up counts as not synced.
bool FolderWasSynced(const std::filesystem::path& folder)
{
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) return false;
    std::lock_guard<std::mutex> hold(syncedLock);
    return std::find(syncedFolders.begin(), syncedFolders.end(), st.st_ino) != syncedFolders.end();
}

// Gives each test a folder "files" of its own below the platform root. Tests use two routes to it:
// P() paths for the standard library and POSIX calls that prepare and check the disk, and WP()
// names for the calls under test, so that an expectation does not rest on the code it judges.
class FileTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        // This override replaces the base's set-up, so the base's has to be called by hand, and
        // before root() is used for the folder.
        PlatformRootTest::SetUp();
        dir_ = root().path() / "files";
        std::filesystem::create_directories(dir_);
    }
    std::filesystem::path P(const std::string& name) const { return dir_ / name; }
    std::u16string WP(const std::string& name) const { return W(P(name)); }
    // Hands back whatever CreateFileW gave, INVALID_HANDLE_VALUE included, and asserts nothing, so
    // that refusals can be tested through it too. The caller reads GetLastError() straight
    // afterwards and closes the handle. The default disposition creates the file where it is
    // missing.
    HANDLE Open(const std::string& name, DWORD access, DWORD share, DWORD disposition = OPEN_ALWAYS, DWORD flags = 0)
    {
        return CreateFileW(WP(name).c_str(), access, share, nullptr, disposition, flags, nullptr);
    }
    // Names alone, one level deep, without "." and "..". A dangling link is listed as well, since
    // the iterator reads the folder's entries and does not need to follow them. Being a set, it
    // can be compared with an expected set whatever order the disk gives.
    std::set<std::string> Listing() const
    {
        std::set<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(dir_)) names.insert(e.path().filename().string());
        return names;
    }
    std::filesystem::path dir_;
};

TEST_F(FileTest, DispositionsFollowTheSystemTable)
{
    // One row for each disposition with the file absent and present. lastError is checked on
    // success too: CREATE_ALWAYS and OPEN_ALWAYS over an existing file succeed and still report
    // ERROR_ALREADY_EXISTS, which is how a caller learns that the file was there. "old" in
    // contentAfter means the open must not have truncated.
    struct Case {
        DWORD disposition;
        bool exists;
        bool succeeds;
        DWORD lastError;
        const char* contentAfter;  // null: no file
    } cases[] = {
        {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
        {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << " exists " << c.exists);
        // The row before may have left "f" behind, so each row starts by removing it and writes it
        // again only where the row wants it to exist.
        std::filesystem::remove(P("f"));
        if (c.exists) WriteAll(P("f"), "old");
        // A value that no row expects. Rows with ERROR_SUCCESS therefore prove that a successful
        // open resets the last error, and does not merely leave it alone.
        SetLastError(12345);
        HANDLE h = Open("f", GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.succeeds);
        EXPECT_EQ(GetLastError(), c.lastError);
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h));
        }
        if (c.contentAfter) {
            EXPECT_EQ(ReadAll(P("f")), c.contentAfter);
        } else {
            EXPECT_FALSE(std::filesystem::exists(P("f")));
        }
    }
    // A missing folder on the way is told apart from a missing last name: the table expects
    // ERROR_FILE_NOT_FOUND for the latter, this expects ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(Open("missing-dir/f", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // 9 is none of the five dispositions. The last row left "f" in place, so the refusal can come
    // from the number alone and not from a missing file.
    EXPECT_EQ(Open("f", GENERIC_READ, 0, 9), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// One handle is led through the whole sequence, and each step depends on the position the last one
// left: write 11 bytes, seek to 6, read 5 to reach the end, go back to 6, then 5, and cut there.
// Moving a step changes the numbers expected after it.
TEST_F(FileTest, ReadWriteSeekAndSize)
{
    HANDLE h = Open("data", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
    EXPECT_EQ(n, 11u);
    // Starts non-zero so that the 0 expected below shows the call really wrote the high word.
    DWORD high = 7;
    EXPECT_EQ(GetFileSize(h, &high), 11u);
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
    char buf[16] = {};
    // The buffer has room for 16 bytes and 5 remain after offset 6. A short read is a success: n
    // becomes 5 and the position moves to 11, the end, which the next read relies on.
    ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "world");
    // At the end a read succeeds with nothing read.
    ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
    EXPECT_EQ(n, 0u);
    // Distances are signed and counted from the chosen origin: 11 - 5 gives 6, and one back from
    // there gives 5.
    EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_END), 6u);
    EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_CURRENT), 5u);
    // Before the start: refused, position unchanged.
    EXPECT_EQ(SetFilePointer(h, -100, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    LARGE_INTEGER zero{}, pos{};
    // Moving by zero from the current place is the way to ask for the position. It must still be
    // 5, which proves the refused seek moved nothing.
    ASSERT_TRUE(SetFilePointerEx(h, zero, &pos, FILE_CURRENT));
    EXPECT_EQ(pos.QuadPart, 5);
    // The file is cut at the current position, not at a length passed in, so the size becomes 5
    // and "hello" is what remains.
    ASSERT_TRUE(SetEndOfFile(h));
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 5);
    // A 64-bit offset through the high word.
    LONG hi = 1;
    // The offset asked for is 1 * 2^32 + 0. The low half comes back as the result and the high
    // half in hi. This lies far past the end, yet seeking alone does not lengthen the file: its
    // content is read back below as five bytes.
    EXPECT_EQ(SetFilePointer(h, 0, &hi, FILE_BEGIN), 0u);
    EXPECT_EQ(hi, 1);
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(ReadAll(P("data")), "hello");
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // A closed value is not handed out again at once, so a stale handle fails instead of reaching
    // another object.
    HANDLE next = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(next, h);
    // Nothing is asked to be read and no buffer is given, so the closed handle is the one thing
    // left to refuse.
    EXPECT_FALSE(ReadFile(h, nullptr, 0, &n, nullptr));
    CloseHandle(next);
}

// Opened without following a link as the last component, the handle is the very file the name
// holds, and what it tells of that file (its names, size, identity) is read from the open file.
TEST_F(FileTest, AnOpenThatFollowsNoLinkJudgesTheFileItOpened)
{
    WriteAll(P("target"), "target");
    std::filesystem::create_symlink(P("target"), P("link"));
    std::filesystem::create_symlink(P("nowhere"), P("dangling"));
    for (const char* name : {"link", "dangling"}) {
        // The dispositions that create or truncate are included on purpose: followed through the
        // link they would empty "target", or create "nowhere" for the dangling link. The two
        // checks after the loops show that neither happened.
        for (DWORD disposition : {OPEN_EXISTING, OPEN_ALWAYS, CREATE_ALWAYS, TRUNCATE_EXISTING}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(disposition));
            EXPECT_EQ(Open(name, GENERIC_WRITE, 0, disposition, FILE_FLAG_OPEN_REPARSE_POINT), INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME));
        }
    }
    EXPECT_EQ(ReadAll(P("target")), "target");
    EXPECT_FALSE(std::filesystem::exists(P("nowhere")));

    // The same flag on a name that is a plain file is no obstacle: the open succeeds and the
    // handle can be questioned.
    HANDLE h = Open("target", GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.nNumberOfLinks, 1u);
    EXPECT_EQ(info.nFileSizeLow, 6u);
    EXPECT_EQ(info.nFileSizeHigh, 0u);
    struct stat st {};
    ASSERT_EQ(::stat(P("target").c_str(), &st), 0);
    // The index comes in two 32-bit halves. The high one is widened before the shift, because
    // shifting a 32-bit value by 32 is undefined in C++. Put together they must equal the inode
    // number that stat gives.
    EXPECT_EQ((static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, st.st_ino);
    // A name added, then the file's first name taken by another file: the handle tells of the
    // file it opened as it is now.
    std::filesystem::create_hard_link(P("target"), P("snapshot"));
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.nNumberOfLinks, 2u);
    WriteAll(P("other"), "other file");
    // The rename takes the name "target" from the opened file, which keeps the name "snapshot", so
    // its link count falls from 2 to 1. The size stays 6, where an answer looked up by name would
    // give the 10 bytes of "other file".
    std::filesystem::rename(P("other"), P("target"));
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.nNumberOfLinks, 1u);
    EXPECT_EQ(info.nFileSizeLow, 6u);
    EXPECT_FALSE(GetFileInformationByHandle(h, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(h);
    EXPECT_FALSE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// What a handle may do is fixed by the access it was opened with, not by what the file's mode
// would allow: a read handle refuses writes, and an append handle refuses reads.
TEST_F(FileTest, AccessIsEnforcedPerHandle)
{
    WriteAll(P("f"), "abc");
    HANDLE r = Open("f", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    ASSERT_NE(r, INVALID_HANDLE_VALUE);
    DWORD n;
    EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(r);
    HANDLE w = Open("f", FILE_APPEND_DATA, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    char c;
    EXPECT_FALSE(ReadFile(w, &c, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Moves to the start on purpose. With append access the write must ignore this and give
    // "abcd"; a write that honoured the position would give "dbc".
    SetFilePointer(w, 0, nullptr, FILE_BEGIN);
    EXPECT_TRUE(WriteFile(w, "d", 1, &n, nullptr));  // append-only access writes at the end
    CloseHandle(w);
    EXPECT_EQ(ReadAll(P("f")), "abcd");
}

// Two opens get along when each one's access is allowed by the other's share mode, so the check
// runs both ways. A row can fail because the first handle refuses the second's access, or because
// the second does not share what the first already holds.
TEST_F(FileTest, ShareModesBetweenHandlesOfOneProcess)
{
    WriteAll(P("f"), "x");
    // For example GENERIC_READ | GENERIC_WRITE sharing read, followed by GENERIC_READ sharing
    // read, fails although the first allows readers: the second does not allow the first's
    // writing. Adding FILE_SHARE_WRITE to the second makes it pass, as the row after it shows.
    struct Case {
        DWORD access1, share1, access2, share2;
        bool secondOpens;
    } cases[] = {
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ, false},       // first refuses writers
        {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_WRITE, 0, false},  // second refuses the reader
        {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {GENERIC_WRITE, 0, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
        {GENERIC_READ, FILE_SHARE_READ, DELETE, FILE_SHARE_READ, false},
        {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, DELETE, FILE_SHARE_READ, true},
        {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ,
         false},  // second refuses the writer
        {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {FILE_READ_ATTRIBUTES, 0, GENERIC_READ | GENERIC_WRITE, 0, true},  // no data access takes no share
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.access1 << "/" << c.share1 << " then " << c.access2 << "/"
                                        << c.share2);
        HANDLE first = Open("f", c.access1, c.share1, OPEN_EXISTING);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        HANDLE second = Open("f", c.access2, c.share2, OPEN_EXISTING);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.secondOpens);
        if (second == INVALID_HANDLE_VALUE) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        } else {
            CloseHandle(second);
        }
        CloseHandle(first);
        // Closing released both shares.
        HANDLE exclusive = Open("f", GENERIC_READ | GENERIC_WRITE | DELETE, 0, OPEN_EXISTING);
        // Read, write and delete access with no sharing would clash with any share left over from
        // the two handles, so this open succeeds only if nothing was left. It also makes sure that
        // a row cannot influence the next one.
        EXPECT_NE(exclusive, INVALID_HANDLE_VALUE);
        CloseHandle(exclusive);
    }
}

// CREATE_ALWAYS empties an existing file, so the share check has to be settled before the
// truncation. Truncating as part of the open and checking afterwards would return the right error
// with the content already gone.
TEST_F(FileTest, RefusedCreateAlwaysLeavesTheContent)
{
    WriteAll(P("f"), "precious");
    HANDLE holder = Open("f", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open("f", GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(ReadAll(P("f")), "precious");
    CloseHandle(holder);
}

// Share modes have to hold between processes as well, for opens and for deletes. The child opens
// with no sharing and does not close its handle, so the refusals here can come only from a handle
// that this process does not own.
TEST_F(FileTest, ExclusiveOpenInAnotherProcessIsASharingViolation)
{
    WriteAll(P("f"), "x");
    std::u16string path = WP("f");
    Child child(
        [&] {
            HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            return h == INVALID_HANDLE_VALUE ? 1 : 0;
        },
        true);
    // A result of 0 tells that the child's exclusive handle is open. Without waiting for it, the
    // open below could get there first and succeed.
    ASSERT_EQ(child.result(), 0);
    EXPECT_EQ(Open("f", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // The holder's share dies with it.
    child.Kill();
    // The child had no chance to close its handle before it was killed, so this exclusive open
    // succeeds only if the share ended with the process and no stale record of it remains.
    HANDLE h = Open("f", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

// The processes that have a file open are told by any of its names, with the name each opened it
// by, its program and arguments, and whether it is stopped; this process is not among them.
TEST_F(FileTest, TheProcessesHoldingAFileAreToldByAnyOfItsNames)
{
    WriteAll(P("doc"), "x");
    std::filesystem::create_hard_link(P("doc"), P("other"));
    const std::u16string path = WP("doc");
    // Nobody has the file open yet, so a hard link on its own must not make a holder.
    EXPECT_TRUE(platform::ProcessesHoldingFile(WP("other")).empty());
    // Kept open through the whole test, so that each lookup that follows also proves this process
    // is left out of the answer.
    HANDLE own = Open("doc", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    EXPECT_TRUE(platform::ProcessesHoldingFile(path).empty());
    Child child(
        [&] {
            HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            return h == INVALID_HANDLE_VALUE ? 1 : 0;
        },
        true);
    ASSERT_EQ(child.result(), 0);
    // The same holder is looked at running and then stopped. Both passes ask by the name "other"
    // although the child opened "doc": the file has to be matched by what it is, while openedAs
    // must still give the name the child used.
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped" : "running");
        if (stopped) ::kill(child.pid(), SIGSTOP);
        // Declared outside the polling loop so that the checks after it judge the last look taken.
        // The loop gives up after 500 looks 10 ms apart, about 5 seconds, and then the checks fail
        // with the state as it was found.
        std::vector<platform::FileHolder> holders;
        // The state a stop sets is the kernel's once the signal is taken: looked at until it shows.
        for (int i = 0; i < 500; ++i) {
            holders = platform::ProcessesHoldingFile(WP("other"));
            if (holders.size() == 1 && holders[0].stopped == stopped) break;
            ::usleep(10000);
        }
        // Has to stop the test on failure, as the lines below index the first element.
        ASSERT_EQ(holders.size(), 1u);
        EXPECT_EQ(holders[0].processId, static_cast<DWORD>(child.pid()));
        EXPECT_EQ(holders[0].openedAs, path);
        EXPECT_EQ(holders[0].stopped, stopped);
        EXPECT_FALSE(holders[0].program.empty());
        EXPECT_FALSE(holders[0].arguments.empty());
    }
    ::kill(child.pid(), SIGCONT);
    CloseHandle(own);
}

// A FUSE pass-through of `source` at `mnt`, served by a bindfs in the foreground (a process of
// the test's own, so that it can be stopped as a server that hangs is); skipped where none can be.
class FuseServer {
public:
    // Failure is not reported by exception: wherever something is missing, mounted_ stays false
    // and the test is expected to ask mounted() and skip. Once the server has been started, the
    // destructor ends it, whether or not the mount ever appeared.
    FuseServer(const std::filesystem::path& source, const std::filesystem::path& mnt) : mnt_(mnt)
    {
        std::string bindfs;
        // The first folder that has the program wins, as the search stops looking once bindfs is
        // no longer empty.
        for (const char* folder : {"/usr/bin/", "/bin/"}) {
            if (bindfs.empty() && ::access((std::string(folder) + "bindfs").c_str(), X_OK) == 0)
                bindfs = std::string(folder) + "bindfs";
        }
        // Mounting needs the superuser, the program and the FUSE device. Returning here leaves
        // pid_ at -1, so the destructor has nothing to stop.
        if (::geteuid() != 0 || bindfs.empty() || ::access("/dev/fuse", R_OK | W_OK) != 0) return;
        std::filesystem::create_directories(source);
        std::filesystem::create_directories(mnt);
        // Attributes never cached, so that every look at a file there asks the server.
        std::vector<std::string> argv = {bindfs,          "-f",        "-o", "attr_timeout=0,entry_timeout=0",
                                         source.string(), mnt.string()};
        // posix_spawn wants a null-terminated array of writable pointers. They point into the
        // strings of argv, so argv must outlive the call and must not change between here and
        // there. The "-f" among them keeps the server in the foreground, which makes pid_ the
        // server itself and not a parent that exits.
        std::vector<char*> args;
        for (std::string& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        // After a failed spawn the content of pid_ is not to be relied on, so it is set back to
        // the value that means no server.
        if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
        // Waits for the mount to appear, at most 500 looks 20 ms apart, about 10 seconds. A
        // successful statfs is not enough: until the mount is up the call answers for the file
        // system beneath the folder, so the type is compared as well.
        for (int look = 0; look < 500 && !mounted_; ++look) {
            struct statfs sf;
            mounted_ = ::statfs(mnt.c_str(), &sf) == 0 && static_cast<unsigned long long>(sf.f_type) == 0x65735546;
            if (!mounted_) ::usleep(20000);
        }
    }
    ~FuseServer()
    {
        // Without this check a pid_ of -1 would reach kill(), where it means every process that
        // may be signalled.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        // The server was woken just before, because a stopped one could leave the unmount waiting.
        // The lazy unmount runs only if the plain one fails, for instance because a file on the
        // mount is still open.
        if (mounted_) Run({"/bin/umount", mnt_.string()}) || Run({"/bin/umount", "-l", mnt_.string()});
        ::kill(pid_, SIGTERM);
        // Reaps the server so that no zombie stays behind; a wait broken off by a signal is taken
        // up again.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    }
    bool mounted() const { return mounted_; }
    pid_t pid() const { return pid_; }

private:
    // Runs a program to its end and tells whether it exited normally with status 0; a failed spawn
    // or a death by signal counts as false. The program needs its full path, since posix_spawn
    // does not search PATH. Taking argv by value gives the call strings of its own to point into.
    static bool Run(std::vector<std::string> argv)
    {
        std::vector<char*> args;
        for (std::string& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::filesystem::path mnt_;
    // -1 means that no server was started, and the destructor then leaves everything alone.
    pid_t pid_ = -1;
    bool mounted_ = false;
};

TEST_F(FileTest, HoldersAreFoundWithoutAskingAMountThatDoesNotAnswer)
{
    // Declared before both children, so it is destroyed after them, and the mount is taken down
    // last.
    FuseServer fuse(P("fuse-source"), P("fuse"));
    if (!fuse.mounted()) GTEST_SKIP() << "no FUSE pass-through (bindfs, as the superuser) here";
    WriteAll(P("fuse") / "far.txt", "far");
    WriteAll(P("doc"), "x");
    const std::u16string far = W(P("fuse") / "far.txt"), doc = WP("doc");
    // One process holds a file on the FUSE mount, another the local document under an
    // open-file-description lock.
    Child farHolder(
        [&] {
            HANDLE h = CreateFileW(far.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            return h == INVALID_HANDLE_VALUE ? 1 : 0;
        },
        true);
    ASSERT_EQ(farHolder.result(), 0);
    Child docHolder(
        [&] {
            // Left open on purpose: an open-file-description lock belongs to this open file and
            // ends when its last descriptor is closed. The kernel does not report a process as the
            // owner of such a lock, which makes it the harder case for FileLockHolders.
            const int fd = ::open(P("doc").c_str(), O_RDONLY | O_CLOEXEC);
            // The zeroed structure matters: start 0 with length 0 covers the whole file, and
            // F_OFD_SETLK demands that l_pid be 0.
            struct flock lock {};
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            return fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : 1;
        },
        true);
    ASSERT_EQ(docHolder.result(), 0);
    const int docPid = docHolder.pid();
    const std::string docPath = P("doc").string();
    // Every outcome has its own number, so a failed check tells which look went wrong: 2 for the
    // holder of "doc", 3 for the holder of its lock, 4 for a file that somebody is said to hold
    // although nobody does. 0 means that all three were right.
    auto lookups = [&] {
        const auto holders = platform::ProcessesHoldingFile(doc);
        if (holders.size() != 1 || holders[0].processId != static_cast<DWORD>(docPid) || holders[0].openedAs != doc)
            return 2;
        const auto lockers = platform::FileLockHolders(docPath, 0, 0);
        if (std::find(lockers.begin(), lockers.end(), docPid) == lockers.end()) return 3;
        return platform::ProcessesHoldingFile(WP("nobody-holds")).empty() ? 0 : 4;
    };
    // The same looks are taken first with the server running. A failure after it is stopped can
    // then be put down to the silent mount and not to lookups that were wrong to begin with.
    ASSERT_EQ(EndsWithin(60, lookups), 0) << "while the mount answers";
    // The server stopped: its mount answers nothing, as a stale sshfs or NFS mount does.
    ::kill(fuse.pid(), SIGSTOP);
    // Only expected, not asserted, so that the server is woken again on the next line even when
    // this fails.
    EXPECT_EQ(EndsWithin(20, lookups), 0) << "a look for a local file waited on the mount that does not answer";
    ::kill(fuse.pid(), SIGCONT);
}

// Deleting a name asks for the same consent as opening with DELETE access: every open handle must
// share it. The read-only attribute refuses a delete as well, although on a POSIX system the
// permission to remove a name comes from the folder and not from the file.
TEST_F(FileTest, DeleteHonoursShareDeleteAndReadOnly)
{
    WriteAll(P("f"), "x");
    HANDLE noDelete = Open("f", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_FALSE(DeleteFileW(WP("f").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(noDelete);
    HANDLE shareDelete = Open("f", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
    // With delete shared, the name goes while the handle is still open. The second delete, made
    // once the handle is closed, finds nothing.
    EXPECT_TRUE(DeleteFileW(WP("f").c_str()));
    CloseHandle(shareDelete);
    EXPECT_FALSE(DeleteFileW(WP("f").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    WriteAll(P("ro"), "x");
    ASSERT_TRUE(SetFileAttributesW(WP("ro").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(DeleteFileW(WP("ro").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(std::filesystem::exists(P("ro")));
    // DeleteFileW is for files; a folder is refused with ERROR_ACCESS_DENIED, and RemoveDirectoryW
    // is the call for it.
    EXPECT_FALSE(DeleteFileW(dir_.u16string().c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(FileTest, ReadOnlyAttributeIsTheWriteBits)
{
    WriteAll(P("f"), "keep");
    EXPECT_EQ(GetFileAttributesW(WP("f").c_str()), FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(SetFileAttributesW(WP("f").c_str(), FILE_ATTRIBUTE_READONLY));
    // All three write bits have to be gone, not just the owner's. The mask leaves the read and
    // execute bits out of the comparison.
    EXPECT_EQ(std::filesystem::status(P("f")).permissions() &
                  (std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                   std::filesystem::perms::others_write),
              std::filesystem::perms::none);
    EXPECT_TRUE(GetFileAttributesW(WP("f").c_str()) & FILE_ATTRIBUTE_READONLY);
    // The two dispositions that truncate must be refused before they touch the content, which is
    // checked after the loop. The mode bits do not stop the superuser, so when the tests run as
    // root the refusal has to be the platform's own.
    for (DWORD disposition : {OPEN_EXISTING, CREATE_ALWAYS, TRUNCATE_EXISTING}) {
        EXPECT_EQ(Open("f", GENERIC_WRITE, 0, disposition), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    EXPECT_EQ(ReadAll(P("f")), "keep");
    HANDLE r = Open("f", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_NE(r, INVALID_HANDLE_VALUE);
    CloseHandle(r);
    // Setting NORMAL takes the read-only mark away again, so the attribute can be set and cleared
    // any number of times through the same call.
    ASSERT_TRUE(SetFileAttributesW(WP("f").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(WP("f").c_str()), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(GetFileAttributesW(dir_.u16string().c_str()), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(WP("none").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW(WP("f").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, 4u);
    // The time counts 100 ns steps from 1601, so any present-day value needs the high half; 0
    // there would mean that the field was not filled in.
    EXPECT_NE(data.ftLastWriteTime.dwHighDateTime, 0u);
}

TEST_F(FileTest, InvalidNamesAreRefusedAndCreateNothing)
{
    // Characters that a POSIX file system would accept but the emulated one does not. The
    // backslash belongs to them: it is refused as part of a name and not taken for a separator.
    struct Case {
        std::u16string name;
        DWORD error;
    } cases[] = {
        {u"a*b", ERROR_INVALID_NAME},  {u"a?b", ERROR_INVALID_NAME},  {u"a<b", ERROR_INVALID_NAME},
        {u"a|b", ERROR_INVALID_NAME},  {u"a\"b", ERROR_INVALID_NAME}, {u"a\\b", ERROR_INVALID_NAME},
        {u"a\tb", ERROR_INVALID_NAME},
    };
    for (const auto& c : cases) {
        std::u16string path = W(dir_) + u"/" + c.name;
        SCOPED_TRACE(platform::U8(c.name));
        EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
        // Folders go through the same check of names as files, and must give the same error.
        EXPECT_FALSE(CreateDirectoryW(path.c_str(), nullptr));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(CreateFileW(u"", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // 0xD800 opens a surrogate pair that is not completed, so the name has no valid UTF-8 form.
    // OPEN_ALWAYS is used so that a lenient conversion would create a file, which the listing at
    // the end would show.
    const char16_t badUtf16[] = {u'a', 0xD800, 0};
    EXPECT_EQ(CreateFileW(badUtf16, GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    EXPECT_TRUE(Listing().empty());
}

// Deletion on close is tried for both ways a handle can end, an explicit CloseHandle and the exit
// of its process. The folder calls that follow build on one another: "d" is made, refused a second
// time, filled, emptied and removed, so their order matters.
TEST_F(FileTest, DeleteOnCloseAndFolders)
{
    HANDLE h = Open("temp", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(std::filesystem::exists(P("temp")));
    CloseHandle(h);
    EXPECT_FALSE(std::filesystem::exists(P("temp")));
    // Still open at a normal exit: removed all the same.
    std::u16string left = WP("left-open");
    Child exiting(
        [&] {
            HANDLE l =
                CreateFileW(left.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
            if (l == INVALID_HANDLE_VALUE) return 1;
            // The handle is deliberately not closed first. The exit code 0 proves that the child
            // got this far, as a failed open returns 1, so the file really existed and was removed
            // on the way out.
            ExitProcess(0);
        },
        false);
    EXPECT_EQ(exiting.Wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(P("left-open")));

    EXPECT_TRUE(CreateDirectoryW(WP("d").c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(WP("d").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(CreateDirectoryW(WP("x/y").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS; without it the answer is
    // ERROR_ACCESS_DENIED and not a missing file. The next open differs in that flag alone.
    EXPECT_EQ(Open("d", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE d = Open("d", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    EXPECT_NE(d, INVALID_HANDLE_VALUE);
    CloseHandle(d);
    WriteAll(P("d/inner"), "x");
    // Each refusal has its own error: a folder that is not empty, a file where a folder is wanted,
    // and, once the removal has worked, a name that is gone.
    EXPECT_FALSE(RemoveDirectoryW(WP("d").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_FALSE(RemoveDirectoryW(WP("d/inner").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    EXPECT_TRUE(DeleteFileW(WP("d/inner").c_str()));
    EXPECT_TRUE(RemoveDirectoryW(WP("d").c_str()));
    EXPECT_FALSE(RemoveDirectoryW(WP("d").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(FileTest, MoveReplacesOnlyWhenAsked)
{
    WriteAll(P("a"), "A");
    WriteAll(P("b"), "B");
    // Without the replace flag an existing target is an error, and the target's content must not
    // have been touched.
    EXPECT_FALSE(MoveFileExW(WP("a").c_str(), WP("b").c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(ReadAll(P("b")), "B");
    // A target held open without share-delete cannot be replaced.
    HANDLE holder = Open("b", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    // The replace flag does not override share modes: the holder shares reading only, so the
    // target may not be taken from under it. The same call succeeds as soon as the holder is
    // closed.
    EXPECT_FALSE(MoveFileExW(WP("a").c_str(), WP("b").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(holder);
    EXPECT_TRUE(MoveFileExW(WP("a").c_str(), WP("b").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(ReadAll(P("b")), "A");
    EXPECT_FALSE(std::filesystem::exists(P("a")));
    EXPECT_FALSE(MoveFileExW(WP("a").c_str(), WP("c").c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// The scripted failure hits the next move onto that destination only, and touches nothing.
TEST_F(FileTest, AScriptedMoveFailureHitsOnlyTheNextMoveOntoItsDestination)
{
    WriteAll(P("a"), "A");
    WriteAll(P("b"), "B");
    platform::kernel::testing::FailNextMoveTo(WP("b"), ERROR_DISK_FULL);
    // A move onto "c" goes through and does not use up the failure waiting for "b". The first move
    // onto "b" meets it, and the identical call after that succeeds.
    ASSERT_TRUE(MoveFileW(WP("a").c_str(), WP("c").c_str()));
    EXPECT_FALSE(MoveFileExW(WP("c").c_str(), WP("b").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(ReadAll(P("b")), "B");
    EXPECT_EQ(ReadAll(P("c")), "A");
    EXPECT_TRUE(MoveFileExW(WP("c").c_str(), WP("b").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(ReadAll(P("b")), "A");
    // A failure that has been set but cleared before its move came along has no effect.
    platform::kernel::testing::FailNextMoveTo(WP("c"), ERROR_DISK_FULL);
    platform::kernel::testing::ClearMoveFailures();
    EXPECT_TRUE(MoveFileW(WP("b").c_str(), WP("c").c_str()));
}

TEST_F(FileTest, AnUnreachableFolderRefusesOpensBelowItUntilItIsBack)
{
    std::filesystem::create_directories(P("share/sub"));
    std::filesystem::create_directories(P("share2"));
    WriteAll(P("share/sub/a"), "A");
    WriteAll(P("share2/b"), "B");
    // Opened before the folder is cut off, to show later that the cut concerns new opens and not
    // handles that already exist.
    HANDLE held = CreateFileW(WP("share/sub/a").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // Given with a trailing slash here and without one when it is lifted: both spellings must mean
    // the same folder.
    platform::kernel::testing::SetUnreachable(WP("share/"), true);
    // The folder itself, an existing file deeper down and a name not there yet. OPEN_ALWAYS would
    // create the last one if the check came after the open, which the test looks for below.
    for (const char* path : {"share", "share/sub/a", "share/new"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(CreateFileW(WP(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NETWORK_UNREACHABLE));
    }
    EXPECT_FALSE(std::filesystem::exists(P("share/new")));
    // A sibling whose name starts alike is another folder; a handle opened before still reads.
    HANDLE sibling = CreateFileW(WP("share2/b").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(sibling, INVALID_HANDLE_VALUE);
    CloseHandle(sibling);
    char byte = 0;
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(held, &byte, 1, &read, nullptr));
    EXPECT_EQ(byte, 'A');
    CloseHandle(held);
    platform::kernel::testing::SetUnreachable(WP("share"), false);
    HANDLE back = CreateFileW(WP("share/sub/a").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(back, INVALID_HANDLE_VALUE);
    CloseHandle(back);
}

// A write-through move is on disk when it returns: the folder that gained the name is synced,
// and so is the folder that lost it.
TEST_F(FileTest, WriteThroughMoveSyncsTheFolders)
{
    std::filesystem::create_directories(P("sub"));
    WriteAll(P("a"), "A");
    WriteAll(P("b"), "B");
    {
        // The inner block gives the lock back before the move. The move ends up in the fsync
        // wrapper, which takes the same mutex, and std::mutex cannot be taken twice by one thread,
        // so holding on to it would hang the test.
        std::lock_guard<std::mutex> hold(syncedLock);
        syncedFolders.clear();
    }
    ASSERT_TRUE(MoveFileExW(WP("a").c_str(), WP("b").c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(ReadAll(P("b")), "A");
    EXPECT_TRUE(FolderWasSynced(dir_));
    {
        // Cleared again because the first move already synced dir_. Left in the list, that entry
        // would satisfy the last check even if the second move had synced nothing but the folder
        // that gained the name.
        std::lock_guard<std::mutex> hold(syncedLock);
        syncedFolders.clear();
    }
    ASSERT_TRUE(MoveFileExW(WP("b").c_str(), WP("sub/b").c_str(), MOVEFILE_WRITE_THROUGH));
    EXPECT_TRUE(FolderWasSynced(P("sub")));
    EXPECT_TRUE(FolderWasSynced(dir_));
}

TEST_F(FileTest, MoveAcrossFileSystemsCopiesOnlyWhenAllowed)
{
    struct stat here, shm;
    // A rename cannot cross file systems, and the device numbers tell whether there are two here.
    // Where they are equal the case cannot be produced, so the test is skipped and not passed.
    if (::stat(dir_.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
        GTEST_SKIP() << "no second file system";
    }
    // A writable array and not a pointer to a literal, because mkdtemp writes the name it chose
    // over the X's.
    char tmpl[] = "/dev/shm/kr-move-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::filesystem::path other(tmpl);
    WriteAll(P("a"), "payload");
    std::u16string target = W(other / "a");
    EXPECT_FALSE(MoveFileExW(WP("a").c_str(), target.c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
    EXPECT_EQ(ReadAll(P("a")), "payload");
    // With copying allowed the result must look like a move: the content at the target and the
    // source gone.
    EXPECT_TRUE(MoveFileExW(WP("a").c_str(), target.c_str(), MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(ReadAll(other / "a"), "payload");
    EXPECT_FALSE(std::filesystem::exists(P("a")));
    // Without replace an existing target stays and so does the source.
    WriteAll(P("a"), "second");
    EXPECT_FALSE(MoveFileExW(WP("a").c_str(), target.c_str(), MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(ReadAll(other / "a"), "payload");
    EXPECT_EQ(ReadAll(P("a")), "second");
    // This folder lies outside the platform root, so the test clears it away itself.
    std::filesystem::remove_all(other);
}

TEST_F(FileTest, CopyKeepsTargetsItMayNotTouch)
{
    WriteAll(P("src"), "content");
    ::chmod(P("src").c_str(), 0640);
    EXPECT_TRUE(CopyFileW(WP("src").c_str(), WP("dst").c_str(), TRUE));
    EXPECT_EQ(ReadAll(P("dst")), "content");
    // The source was set to mode 0640 beforehand, so equality shows that the copy carries the
    // permissions over and does not just take the defaults of a new file.
    EXPECT_EQ(std::filesystem::status(P("dst")).permissions(), std::filesystem::status(P("src")).permissions());
    WriteAll(P("src"), "newer");
    // TRUE asks the copy to fail if the target exists. The source now says "newer", so a copy that
    // overwrote regardless could be seen in the target.
    EXPECT_FALSE(CopyFileW(WP("src").c_str(), WP("dst").c_str(), TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    HANDLE holder = Open("dst", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    // Overwriting is allowed now, but the holder does not share writing. The old "content" checked
    // afterwards shows that the refusal came before any truncation.
    EXPECT_FALSE(CopyFileW(WP("src").c_str(), WP("dst").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(holder);
    EXPECT_EQ(ReadAll(P("dst")), "content");
    EXPECT_TRUE(CopyFileW(WP("src").c_str(), WP("dst").c_str(), FALSE));
    EXPECT_EQ(ReadAll(P("dst")), "newer");
    // The source's shares count too: held exclusively it cannot be read, and "third" must not
    // appear, not even empty. The listing at the end checks that.
    HANDLE exclusive = Open("src", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    EXPECT_FALSE(CopyFileW(WP("src").c_str(), WP("third").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(exclusive);
    EXPECT_EQ(Listing(), (std::set<std::string>{"dst", "src"}));  // no temporary left behind
}

// A file put at a name a person chose replaces only the very file the person agreed to replace:
// nothing else that is there (one that appeared after the question, or one that took the agreed
// file's place under its name), within a file system (a rename) or across two (a copy). Where the
// agreed file is still there it is replaced; where nothing is, the file goes there.
TEST_F(FileTest, APlacementReplacesOnlyTheFileAgreedTo)
{
    struct stat here, shm;
    // False when there is just one file system. The rows that copy are then passed over, while
    // those that rename still run.
    const bool across = ::stat(dir_.c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev;
    std::filesystem::path other;
    if (across) {
        char tmpl[] = "/dev/shm/kr-place-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        other = tmpl;
    }
    // What is found at the target when the placement runs, compared with what the person was asked
    // about. Each kind is one row, and each row runs once as a rename and once as a copy.
    enum There { Nothing, Agreed, Appeared, ReplacedByAnother };
    struct Row {
        const char* what;
        There there;
        bool placed;  // the result took the name
    } rows[] = {
        {"nothing at the name", Nothing, true},
        {"the agreed file at the name", Agreed, true},
        {"a file appeared where nothing was when asked", Appeared, false},
        {"the agreed file replaced by another under its name", ReplacedByAnother, false},
    };
    for (const bool copy : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (copy ? ", copied across file systems" : ", renamed"));
            if (copy && !across) continue;
            const std::filesystem::path source = copy ? other / "result" : P("result");
            const std::filesystem::path target = P("chosen");
            std::filesystem::remove(target);
            WriteAll(source, "the result");
            platform::FileIdentity agreed{};
            // Stays null when the person agreed to no file. That holds for Nothing and for
            // Appeared: in the second a file is there, but nobody was asked about it, so it may
            // not be replaced.
            const platform::FileIdentity* replacing = nullptr;
            if (row.there != Nothing) {
                WriteAll(target, "the agreed file");
                ASSERT_TRUE(platform::GetFileIdentity(W(target).c_str(), &agreed));
                if (row.there != Appeared) replacing = &agreed;
            }
            if (row.there == Appeared) {
                replacing = nullptr;
            } else if (row.there == ReplacedByAnother) {
                // Another program's save: a new file renamed over the name.
                WriteAll(P("other.tmp"), "another's file");
                // Renaming a new file over the name changes which file is there while the name
                // stays the same. Writing into the existing file would have kept its identity, and
                // the row would not test what it says.
                std::filesystem::rename(P("other.tmp"), target);
            }
            // Read after the scene is complete, so a refused placement is compared with the very
            // content it found.
            const std::string before = row.there == Nothing ? "" : ReadAll(target);
            const BOOL placed =
                platform::MoveFileReplacingOnly(W(source).c_str(), W(target).c_str(), replacing, MOVEFILE_COPY_ALLOWED);
            EXPECT_EQ(placed != FALSE, row.placed);
            if (row.placed) {
                EXPECT_EQ(ReadAll(target), "the result");
                EXPECT_FALSE(std::filesystem::exists(source));
            } else {
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
                EXPECT_EQ(ReadAll(target), before);
                EXPECT_EQ(ReadAll(source), "the result");
                std::filesystem::remove(source);
            }
            // Holds for either outcome: the source has been moved away or was removed just above,
            // and for a copy it lay in the other folder. Any extra name here would be a leftover
            // of the placement's own work.
            EXPECT_EQ(Listing(), (std::set<std::string>{"chosen"})) << "nothing left beside it";
        }
    }
    if (across) std::filesystem::remove_all(other);
}

// Each step of a placement looks at the name it acts on in that step: what another program does
// between two steps (played by the step hook) is never undone, lost, or left where a caller would
// wipe its own source.
TEST_F(FileTest, APlacementLooksAgainAtEachStep)
{
    // The hook refers to variables of the loop by reference, and an ASSERT leaves the test early.
    // This object's destructor takes the hook away on every way out, so that a later test cannot
    // call into variables that are gone.
    struct Hook {
        ~Hook() { platform::kernel::testing::SetPlacementStepHook(nullptr); }
    } const clearHook;
    // Saves as many editors do: a new file renamed over the name, so the target gets another
    // identity each time and not just other text.
    auto saveOver = [&](const std::filesystem::path& name, const std::string& text) {
        WriteAll(P("save.tmp"), text);
        std::filesystem::rename(P("save.tmp"), name);
    };
    const std::filesystem::path source = P("result"), target = P("chosen");
    // In the last two rows two saves come in during one placement. Both survive, the newest at
    // "chosen" and the older at "chosen(1)", while no file keeps "the result" and the name
    // "result" is gone. That is why they expect ERROR_FILE_NOT_FOUND, which tells the caller that
    // its source no longer exists, where the first two rows expect ERROR_FILE_EXISTS and the
    // source intact.
    struct Row {
        const char* what;
        bool agreedThere;
        std::map<std::string, std::string> plays;  // step: what is saved over the target then
        BOOL placed;
        DWORD error;
        std::string atTarget;
        std::map<std::string, std::string> left;  // every name in the folder afterwards
    } rows[] = {
        {"a file saved where nothing was, just before the rename",
         false,
         {{"place", "another's"}},
         FALSE,
         ERROR_FILE_EXISTS,
         "another's",
         {{"chosen", "another's"}, {"result", "the result"}}},
        {"the agreed file replaced just before the exchange",
         true,
         {{"exchange", "another's"}},
         FALSE,
         ERROR_FILE_EXISTS,
         "another's",
         {{"chosen", "another's"}, {"result", "the result"}}},
        {"two saves around the exchange",
         true,
         {{"exchange", "older save"}, {"exchanged", "newest save"}},
         FALSE,
         ERROR_FILE_NOT_FOUND,
         "newest save",
         {{"chosen", "newest save"}, {"chosen(1)", "older save"}}},
        {"a save just before the swap back",
         true,
         {{"exchange", "older save"}, {"swap back", "newest save"}},
         FALSE,
         ERROR_FILE_NOT_FOUND,
         "newest save",
         {{"chosen", "newest save"}, {"chosen(1)", "older save"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A "chosen(1)" left by the row before would take the name that the next row expects to be
        // used, so every row starts with an empty folder.
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) std::filesystem::remove_all(entry.path());
        WriteAll(source, "the result");
        platform::FileIdentity agreed{};
        if (row.agreedThere) {
            WriteAll(target, "the agreed file");
            ASSERT_TRUE(platform::GetFileIdentity(W(target).c_str(), &agreed));
        }
        // Called with the name of each step. Steps that the row does not list pass without any
        // effect, so one hook serves every row.
        platform::kernel::testing::SetPlacementStepHook([&](const char* step, const std::string&) {
            if (auto it = row.plays.find(step); it != row.plays.end()) saveOver(target, it->second);
        });
        const BOOL placed = platform::MoveFileReplacingOnly(W(source).c_str(), W(target).c_str(),
                                                            row.agreedThere ? &agreed : nullptr, 0);
        // Fetched at once, since the calls that follow could change the last error.
        const DWORD error = GetLastError();
        platform::kernel::testing::SetPlacementStepHook(nullptr);
        EXPECT_EQ(placed, row.placed);
        if (!placed) {
            EXPECT_EQ(error, row.error);
        }
        // Compares every name together with its content in one go, so a lost save, a misplaced one
        // and a forgotten temporary all show up.
        std::map<std::string, std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            left[entry.path().filename().string()] = ReadAll(entry.path());
        EXPECT_EQ(left, row.left);
    }

    // The name the source had is taken again by another file just before it is let go: that file
    // is another program's, and stays.
    WriteAll(source, "the result");
    WriteAll(target, "the agreed file");
    platform::FileIdentity agreed{};
    ASSERT_TRUE(platform::GetFileIdentity(W(target).c_str(), &agreed));
    platform::kernel::testing::SetPlacementStepHook([&](const char* step, const std::string&) {
        if (std::string(step) == "let go") saveOver(source, "another's");
    });
    // The placement itself still counts as done: the target has the result, and what happened to
    // the old name afterwards does not turn success into failure.
    EXPECT_TRUE(platform::MoveFileReplacingOnly(W(source).c_str(), W(target).c_str(), &agreed, 0));
    platform::kernel::testing::SetPlacementStepHook(nullptr);
    EXPECT_EQ(ReadAll(target), "the result");
    EXPECT_EQ(ReadAll(source), "another's");
}

// A move of the name of an open file takes only that file: another one saved over the name since
// it was opened stays where it is.
TEST_F(FileTest, AMoveOfAnOpenFilesNameTakesOnlyThatFile)
{
    WriteAll(P("doc"), "the version opened");
    HANDLE opened = Open("doc", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    ASSERT_NE(opened, INVALID_HANDLE_VALUE);
    WriteAll(P("save.tmp"), "a newer save");
    // From here on the handle and the name "doc" belong to two different files: the handle keeps
    // the version opened, which no longer has a name.
    std::filesystem::rename(P("save.tmp"), P("doc"));
    // The replace flag covers the destination only. The mismatch between handle and source name is
    // refused with ERROR_FILE_INVALID, and neither name changes.
    EXPECT_FALSE(platform::MoveOpenFileEx(opened, WP("doc").c_str(), WP("aside").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_INVALID));
    EXPECT_EQ(ReadAll(P("doc")), "a newer save");
    EXPECT_FALSE(std::filesystem::exists(P("aside")));
    CloseHandle(opened);
    // Opened afresh, so the handle and the name agree again, and the very same move goes through.
    opened = Open("doc", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    EXPECT_TRUE(platform::MoveOpenFileEx(opened, WP("doc").c_str(), WP("aside").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(ReadAll(P("aside")), "a newer save");
    CloseHandle(opened);
}

// A name that is a relative link in another folder than the source's: what the person agreed to
// replace is the file it leads to from there, and Yes replaces the link (never what it leads to),
// as every other agreed name is replaced.
TEST_F(FileTest, APlacementReplacesARelativeLinkFromAnotherFolder)
{
    std::filesystem::create_directories(P("docs"));
    WriteAll(P("docs") / "report.txt", "what the link leads to");
    std::filesystem::create_symlink("report.txt", P("docs") / "link.txt");
    for (const bool copy : {false, true}) {
        SCOPED_TRACE(copy ? "copied" : "moved");
        // The pass before has replaced the link by a plain file, so the link is made anew. Its
        // text "report.txt" has a meaning only from within "docs"; resolved from the folder of the
        // source it would lead to nothing.
        std::filesystem::remove(P("docs") / "link.txt");
        std::filesystem::create_symlink("report.txt", P("docs") / "link.txt");
        WriteAll(P("result"), "the result");
        platform::FileIdentity agreed{};
        // Taken through the link, so it is the identity of docs/report.txt. The placement has to
        // resolve the link in the same way to recognise the agreed file, and then put the result
        // in place of the link.
        ASSERT_TRUE(platform::GetFileIdentity(WP("docs/link.txt").c_str(), &agreed));
        const BOOL placed =
            copy ? platform::CopyFileReplacingOnly(WP("result").c_str(), WP("docs/link.txt").c_str(), &agreed)
                 : platform::MoveFileReplacingOnly(WP("result").c_str(), WP("docs/link.txt").c_str(), &agreed,
                                                   MOVEFILE_WRITE_THROUGH);
        EXPECT_TRUE(placed) << GetLastError();
        EXPECT_FALSE(std::filesystem::is_symlink(P("docs") / "link.txt"));
        EXPECT_EQ(ReadAll(P("docs") / "link.txt"), "the result");
        EXPECT_EQ(ReadAll(P("docs") / "report.txt"), "what the link leads to");
        // The two calls differ here: a copy leaves its source where it was, a move takes it away.
        EXPECT_EQ(std::filesystem::exists(P("result")), copy);
    }
}

TEST_F(FileTest, ListingMatchesWildcardsWithoutCase)
{
    for (const char* name : {"b.TXT", "a.txt", "c.doc", "ab.txt"}) WriteAll(P(name), "x");
    std::filesystem::create_directory(P("sub.txt"));
    // Collects the names in the order in which the search gives them. An empty result stands for a
    // search that could not start, which is why the error cases further down call FindFirstFileW
    // directly.
    auto list = [&](const std::string& pattern) {
        std::vector<std::string> names;
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW(WP(pattern).c_str(), &data);
        if (h == INVALID_HANDLE_VALUE) return names;
        do {
            names.push_back(platform::U8(data.cFileName));
        } while (FindNextFileW(h, &data));
        // Checked before FindClose, which could change the last error. It tells a listing that was
        // complete from one that broke off.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
        EXPECT_TRUE(FindClose(h));
        return names;
    };
    // The expected order is sorted: "b.TXT" was created first and comes third. The folder
    // "sub.txt" matches like any file.
    EXPECT_EQ(list("*.txt"), (std::vector<std::string>{"a.txt", "ab.txt", "b.TXT", "sub.txt"}));
    // "?" stands for exactly one character, so "ab.txt" is left out.
    EXPECT_EQ(list("?.txt"), (std::vector<std::string>{"a.txt", "b.TXT"}));
    WriteAll(P("nodot"), "x");
    // Eight with "nodot" counted: ".", "..", "a.txt", "ab.txt", "b.TXT", "c.doc", "nodot" and
    // "sub.txt".
    EXPECT_EQ(list("*.*").size(), 8u) << "\"*.*\" matches names without a dot too";
    std::filesystem::remove(P("nodot"));
    EXPECT_EQ(list("*"), (std::vector<std::string>{".", "..", "a.txt", "ab.txt", "b.TXT", "c.doc", "sub.txt"}));
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(WP("sub.txt").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(CloseHandle(h));  // listings close with FindClose only
    FindClose(h);
    // A pattern that matches nothing in an existing folder and a folder that does not exist give
    // different errors.
    EXPECT_EQ(FindFirstFileW(WP("*.pdf").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(FindFirstFileW(WP("nodir/*").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// A symbolic link answers for itself, as the system's links do: it is listed and reported as a
// link (with the folder mark where it leads to a folder), and the call for its kind removes the
// link alone, never what it leads to: a folder's files, a read-only file, a file open without
// delete sharing and a held folder all stay as they were. A dangling link is listed and removed
// too, so that a folder holding one can still be emptied.
TEST_F(FileTest, ALinkIsListedAndRemovedAsItselfNeverThroughIt)
{
    namespace fs = std::filesystem;
    // Lies beside the test folder and not in it, so that the folder can end up empty while
    // everything the links lead to is still there to be checked.
    const fs::path theirs = root().path() / "theirs";
    fs::create_directories(theirs / "docs" / "sub");
    WriteAll(theirs / "docs" / "a.txt", "a");
    WriteAll(theirs / "docs" / "sub" / "b.txt", "b");
    WriteAll(theirs / "ro.txt", "ro");
    fs::permissions(theirs / "ro.txt", fs::perms::owner_read);
    WriteAll(theirs / "open.txt", "open");
    // Shares reading only. Deleting the target itself would be a sharing violation, so removing
    // the link "busy" succeeds only if the link is judged and not the file behind it.
    HANDLE open =
        CreateFileW(W(theirs / "open.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(open, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(platform::CreateHeldTemporaryFolder(W(theirs / "held").c_str()));
    fs::create_directory_symlink(theirs / "docs", P("folder"));
    fs::create_directory_symlink(theirs / "held", P("heldfolder"));
    fs::create_symlink(theirs / "ro.txt", P("readonly"));
    fs::create_symlink(theirs / "open.txt", P("busy"));
    fs::create_symlink(theirs / "gone", P("dangling"));

    // The whole listing is taken before any link is removed, and the entries are kept by name
    // because the loop below removes the links one after another.
    std::map<std::string, WIN32_FIND_DATAW> listed;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(WP("*").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    do {
        listed[platform::U8(data.cFileName)] = data;
    } while (FindNextFileW(find, &data));
    FindClose(find);

    constexpr DWORD kLink = FILE_ATTRIBUTE_REPARSE_POINT;
    // The attributes are a mixture: the link mark is the link's own, while the folder and
    // read-only marks come from what it leads to. A dangling link has nothing to add and shows the
    // link mark alone.
    struct Case {
        const char* name;
        DWORD attributes;  // listed and reported
        bool folder;       // RemoveDirectoryW's, else DeleteFileW's
        bool dangling;
    };
    const Case cases[] = {
        {"folder", kLink | FILE_ATTRIBUTE_DIRECTORY, true, false},
        {"heldfolder", kLink | FILE_ATTRIBUTE_DIRECTORY, true, false},
        {"readonly", kLink | FILE_ATTRIBUTE_READONLY, false, false},
        {"busy", kLink, false, false},
        {"dangling", kLink, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string link = WP(c.name);
        ASSERT_EQ(listed.count(c.name), 1u);
        EXPECT_EQ(listed[c.name].dwFileAttributes, c.attributes);
        EXPECT_EQ(listed[c.name].dwReserved0, IO_REPARSE_TAG_SYMLINK);
        // The two ways of asking part here: a dangling link appears in the listing, yet asking for
        // its attributes by name fails.
        EXPECT_EQ(GetFileAttributesW(link.c_str()), c.dangling ? INVALID_FILE_ATTRIBUTES : c.attributes);
        if (!c.dangling) {
            // The other kind's call refuses the link.
            EXPECT_FALSE(c.folder ? DeleteFileW(link.c_str()) : RemoveDirectoryW(link.c_str()));
            // The errors are those that a real folder or file would give: ERROR_ACCESS_DENIED for
            // DeleteFileW on a folder, ERROR_DIRECTORY for RemoveDirectoryW on a file.
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.folder ? ERROR_ACCESS_DENIED : ERROR_DIRECTORY));
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(P(c.name))));
        }
        EXPECT_TRUE(c.folder ? RemoveDirectoryW(link.c_str()) : DeleteFileW(link.c_str())) << GetLastError();
        // Asks about the link itself. A plain exists() follows it and would report the dangling
        // link as gone even while it was still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(P(c.name))));
    }
    CloseHandle(open);
    EXPECT_TRUE(Listing().empty());
    EXPECT_EQ(ReadAll(theirs / "docs" / "a.txt"), "a");
    EXPECT_EQ(ReadAll(theirs / "docs" / "sub" / "b.txt"), "b");
    EXPECT_EQ(ReadAll(theirs / "ro.txt"), "ro");
    // Making the file writable in order to get rid of its link would show here, as only the
    // owner's read bit may be set.
    EXPECT_EQ(fs::status(theirs / "ro.txt").permissions() & fs::perms::all, fs::perms::owner_read);
    EXPECT_EQ(ReadAll(theirs / "open.txt"), "open");
    EXPECT_TRUE(platform::IsHeldTemporaryFolder(W(theirs / "held").c_str()));
    EXPECT_TRUE(RemoveDirectoryW(W(theirs / "held").c_str()));
}

// A link is made with its text as given, whatever it leads to, and never over anything at its
// name, a link to nothing included.
TEST_F(FileTest, ALinkIsMadeWithItsTextAndNeverOverAName)
{
    namespace fs = std::filesystem;
    WriteAll(P("target.txt"), "target");
    WriteAll(P("taken.txt"), "taken");
    fs::create_symlink("nowhere", P("dangling"));
    ASSERT_TRUE(CreateSymbolicLinkW(WP("link").c_str(), u"target.txt", 0)) << GetLastError();
    EXPECT_EQ(fs::read_symlink(P("link")), "target.txt");
    EXPECT_EQ(ReadAll(P("link")), "target");
    // The target does not exist, and the text must be stored unchanged, neither resolved nor made
    // absolute.
    ASSERT_TRUE(CreateSymbolicLinkW(WP("ahead").c_str(), u"../later.txt", 0)) << GetLastError();
    EXPECT_EQ(fs::read_symlink(P("ahead")), "../later.txt");
    // A file, a link to nothing and a working link. For "dangling" a check that follows links
    // would find the name free, so the refusal has to look at the name itself.
    for (const char* name : {"taken.txt", "dangling", "link"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(CreateSymbolicLinkW(WP(name).c_str(), u"target.txt", 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    }
    EXPECT_EQ(ReadAll(P("taken.txt")), "taken");
    EXPECT_EQ(fs::read_symlink(P("dangling")), "nowhere");
    EXPECT_FALSE(CreateSymbolicLinkW(WP("no folder/link").c_str(), u"target.txt", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(FileTest, TemporaryNames)
{
    WCHAR temp[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, temp);
    ASSERT_GT(n, 0u);
    // Built from the returned length, which does not count the terminator, and copied before the
    // buffer is used again below.
    std::u16string tempPath(temp, n);
    EXPECT_EQ(tempPath.back(), u'/');
    EXPECT_EQ(tempPath.rfind(W(root().path()), 0), 0u) << "below the platform root";
    // When the buffer is too small the result is the size needed with the terminator, hence one
    // more than the length returned before.
    EXPECT_EQ(GetTempPathW(1, temp), n + 1) << "too small a buffer asks for the size";

    WCHAR name[MAX_PATH];
    UINT number = GetTempFileNameW(W(dir_).c_str(), u"AHA", 0, name);
    ASSERT_NE(number, 0u);
    std::string created = platform::U8(name);
    char expected[32];
    // The number returned is the one in the name, written in upper-case hexadecimal, so a caller
    // can form the name again from prefix and number.
    std::snprintf(expected, sizeof(expected), "AHA%X.tmp", number);
    EXPECT_EQ(std::filesystem::path(created).filename().string(), expected);
    EXPECT_TRUE(std::filesystem::exists(created)) << "unique 0 reserves the name";
    // Just the first three letters of the prefix are used: "KrTx" with 0x1F gives "KrT1F.tmp".
    // With a number given the call returns that same number and creates nothing.
    EXPECT_EQ(GetTempFileNameW(W(dir_).c_str(), u"KrTx", 0x1F, name), 0x1Fu);
    EXPECT_EQ(std::filesystem::path(platform::U8(name)).filename().string(), "KrT1F.tmp");
    EXPECT_FALSE(std::filesystem::exists(platform::U8(name))) << "a given number only forms the name";

    // A prefix with a separator or ".." could lead out of the folder, so it is refused with 0 and
    // no file is made.
    for (const char16_t* prefix : {u"../", u"a/b", u".."}) {
        EXPECT_EQ(GetTempFileNameW(W(dir_).c_str(), prefix, 0, name), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    }
    EXPECT_EQ(GetTempFileNameW(WP("missing").c_str(), u"AHA", 0, name), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    // The one file is the name reserved with number 0. None of the calls after it left anything.
    EXPECT_EQ(Listing().size(), 1u);
}

// Temporary files hold clear content: their folder is the user's alone, also when TMP names a
// folder others share. Where the folder TMP leads to is not the user's alone (another account made
// the user's folder there first, a link stands in its place, another account could replace it),
// the platform's own serves: the user's temporaries are still made, never there, the log names the
// folder refused and why, once, and what another account made is left as it was.
TEST_F(FileTest, TheTemporaryFolderIsTheUsersAlone)
{
    auto tempPath = [] {
        WCHAR temp[MAX_PATH];
        const DWORD n = GetTempPathW(MAX_PATH, temp);
        return n == 0 ? std::string() : platform::U8(std::u16string(temp, n));
    };
    // Uses lstat so that a link put in the folder's place is seen as a link and not as the folder
    // it leads to. The mask keeps the permission bits and the sticky bit and drops the file type.
    auto modeOf = [](const std::string& path) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return st.st_mode & 07777;
    };
    auto ownerOf = [](const std::string& path) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return st.st_uid;
    };
    auto names = [](const std::filesystem::path& folder) {
        std::set<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(folder)) found.insert(e.path().filename().string());
        return found;
    };
    const std::filesystem::path shared = dir_ / "shared";
    const std::filesystem::path own = dir_ / "own";
    std::filesystem::create_directories(shared);
    std::filesystem::create_directories(own);
    ::chmod(shared.c_str(), 01777);
    ::chmod(own.c_str(), 0700);
    const std::string uid = std::to_string(::geteuid());
    // The folder expected below a shared TMP: "kr-" and the effective user id, so each account
    // gets a name of its own there.
    const std::string mine = (shared / ("kr-" + uid)).string();
    const char* temp = getenv("TEMP");
    // Copied because the pointer from getenv may no longer be valid once the environment is
    // changed. After this the pointer itself is used only to tell whether TEMP was set.
    const std::string savedTemp = temp ? temp : "";
    // Taken out so that TMP alone decides in what follows; it is put back at the end.
    unsetenv("TEMP");

    setenv("TMP", shared.c_str(), 1);
    EXPECT_EQ(tempPath(), mine + "/");
    EXPECT_EQ(modeOf(mine), 0700u);
    // Opened to others since: closed again.
    ::chmod(mine.c_str(), 0755);
    EXPECT_EQ(tempPath(), mine + "/");
    EXPECT_EQ(modeOf(mine), 0700u);
    std::filesystem::remove(mine);

    setenv("TMP", own.c_str(), 1);
    // A TMP folder that is already the user's alone is used as it is, without a folder of its own
    // below it.
    EXPECT_EQ(tempPath(), own.string() + "/");
    unsetenv("TMP");
    // With neither variable set the platform's own folder is the answer. Every refused row below
    // has to come back to exactly this path.
    const std::string fallback = tempPath();
    ASSERT_FALSE(fallback.empty());
    EXPECT_EQ(modeOf(fallback.substr(0, fallback.size() - 1)), 0700u);

    // The functions refer to the paths above by reference, so those must outlive the rows. The
    // text in "why" is put together when the row is made, before the folder it speaks of exists.
    struct Refused {
        const char* what;
        std::filesystem::path tmp;          // what TMP names
        std::function<bool()> make;         // makes what is refused
        std::string why;                    // as the log gives it
        std::function<void()> leftAsItWas;  // checks what was refused is untouched
    };
    const std::filesystem::path open = dir_ / "open", others = dir_ / "others";
    std::vector<Refused> rows = {
        {"a link in place of the user's folder", shared, [&] { return ::symlink(own.c_str(), mine.c_str()) == 0; },
         mine + " is a link (its owner is " + uid + ", mode 0777)",
         [&] {
             EXPECT_TRUE(std::filesystem::is_symlink(mine));
             EXPECT_TRUE(names(own).empty());
         }},
        {"the user's folder opened to other accounts' writing", shared,
         [&] {
             // The mode is set with chmod after mkdir, because mkdir's own mode is cut down by the
             // umask. The folder is the user's own, but was writable by others and already holds a
             // link under a name a temporary could have, so closing it again would not be enough.
             return ::mkdir(mine.c_str(), 0700) == 0 && ::chmod(mine.c_str(), 0777) == 0 &&
                    ::symlink(own.c_str(), (mine + "/AHA1.tmp").c_str()) == 0;
         },
         mine + " has been open to other accounts' writing (mode 0777): what lies in it may be theirs",
         [&] {
             EXPECT_EQ(modeOf(mine), 0777u);
             EXPECT_EQ(names(mine), std::set<std::string>{"AHA1.tmp"});
         }},
        {"a shared folder others may write without the sticky bit", open,
         [&] { return std::filesystem::create_directory(open) && ::chmod(open.c_str(), 0777) == 0; },
         open.string() + " may be written by other accounts (mode 0777)", [&] { EXPECT_TRUE(names(open).empty()); }},
    };
    // Giving a folder to another account takes the superuser. Run by anyone else, these rows are
    // left out and the output says so.
    if (::geteuid() == 0) {
        rows.push_back({"the user's folder made first by another account", shared,
                        [&] {
                            return ::mkdir(mine.c_str(), 0700) == 0 && ::chmod(mine.c_str(), 0777) == 0 &&
                                   std::ofstream(mine + "/theirs.txt").put('x').good() &&
                                   ::chown((mine + "/theirs.txt").c_str(), 65534, 65534) == 0 &&
                                   ::chown(mine.c_str(), 65534, 65534) == 0;
                        },
                        mine + " is not the user's own (its owner is 65534, mode 0777)",
                        [&] {
                            EXPECT_EQ(ownerOf(mine), 65534u);
                            EXPECT_EQ(modeOf(mine), 0777u);
                            EXPECT_EQ(names(mine), std::set<std::string>{"theirs.txt"});
                        }});
        rows.push_back({"a shared folder of another account's", others,
                        [&] {
                            return std::filesystem::create_directory(others) && ::chmod(others.c_str(), 01777) == 0 &&
                                   ::chown(others.c_str(), 65534, 65534) == 0;
                        },
                        others.string() + " is another account's (its owner is 65534)",
                        [&] { EXPECT_TRUE(names(others).empty()); }});
    } else {
        std::cout << "[ SKIPPED ROW ] folders of another account's: only the superuser can make one here\n";
    }
    for (const Refused& row : rows) {
        SCOPED_TRACE(row.what);
        // Several rows use this same path, so what the row before put there has to go first. For a
        // link this removes the link and not the folder behind it.
        std::filesystem::remove_all(mine);
        ASSERT_TRUE(row.make());
        setenv("TMP", row.tmp.c_str(), 1);
        platform::logging::StartCapture();
        // Asked twice on purpose: both answers must be the platform's own folder, while the count
        // below allows the warning just once.
        EXPECT_EQ(tempPath(), fallback);
        EXPECT_EQ(tempPath(), fallback);
        WCHAR made[MAX_PATH];
        ASSERT_NE(GetTempFileNameW(platform::U16(fallback).c_str(), u"AHA", 0, made), 0u);
        EXPECT_EQ(platform::U8(made).rfind(fallback, 0), 0u);
        EXPECT_TRUE(DeleteFileW(made));
        // Given a text beforehand, so that finding it empty proves the call cleared it and did not
        // just leave it alone.
        std::u16string reason = u"unchanged";
        EXPECT_TRUE(platform::CanRecordTemporaries(&reason));
        EXPECT_EQ(reason, u"");
        const auto logged = platform::logging::TakeCaptured();
        platform::logging::StopCapture();
        // The whole sentence is compared. The platform's own folder appears in it without the
        // trailing slash that tempPath() returns, hence the last character is cut off.
        const std::string told = "The temporary folder that TMP names (" + row.tmp.string() +
                                 ") is not used: " + row.why + ". Temporaries are made in the platform's own, " +
                                 fallback.substr(0, fallback.size() - 1) + ".";
        EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                                [&](const platform::logging::Record& r) {
                                    return r.level == platform::logging::kWarn && r.text == told;
                                }),
                  1)
            << told;
        row.leftAsItWas();
    }
    std::filesystem::remove_all(mine);
    unsetenv("TMP");
    if (temp) setenv("TEMP", savedTemp.c_str(), 1);
}

// Reserved names do not follow from one another or from the clock: the next cannot be guessed.
TEST_F(FileTest, TemporaryNamesCannotBeGuessed)
{
    WCHAR name[MAX_PATH];
    std::vector<UINT> numbers;
    for (int i = 0; i < 8; ++i) {
        UINT number = GetTempFileNameW(W(dir_).c_str(), u"tn_", 0, name);
        ASSERT_NE(number, 0u);
        numbers.push_back(number);
        // Removed at once, so the next name cannot differ merely because the one before was still
        // taken.
        std::filesystem::remove(platform::U8(name));
    }
    int near = 0;
    for (size_t i = 1; i < numbers.size(); ++i) {
        // The distance is taken modulo 2^16, so wrapping round counts as close: from 0xFFF0 to 5
        // is 21. A small step back comes out just under 0x10000, from 100 to 90 as 65526, which
        // the second half of the test below catches.
        UINT gap = (numbers[i] - numbers[i - 1]) & 0xFFFFu;
        near += gap < 4096 || gap > 0x10000u - 4096;
    }
    // Eight numbers have seven gaps, and the test fails only if all seven are near. Evenly spread
    // numbers have a gap counted as near about one time in eight, so all seven by chance would be
    // about one run in two million.
    EXPECT_LT(near, 7) << "each name starts the search for the next one close by";
}

TEST_F(FileTest, FullPathNamesAreLexical)
{
    WCHAR buffer[MAX_PATH];
    LPWSTR part = nullptr;
    // Worked out on the text alone: ".." takes "b" away, "." falls out, and no folder of these
    // names has to exist. The part pointer leads into the same buffer, to the last name.
    DWORD n = GetFullPathNameW(u"/a/b/../c/./d.txt", MAX_PATH, buffer, &part);
    EXPECT_EQ(std::u16string(buffer, n), u"/a/c/d.txt");
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(std::u16string(part), u"d.txt");
    n = GetFullPathNameW(u"/a/b/", MAX_PATH, buffer, &part);
    EXPECT_EQ(std::u16string(buffer, n), u"/a/b/");
    // A path that ends in a slash has no file name, so the pointer must be reset to null; it still
    // held the value of the call before.
    EXPECT_EQ(part, nullptr);
    // Four characters and the terminator do not fit into 2, so the size needed, 5, is returned.
    EXPECT_EQ(GetFullPathNameW(u"/a/b", 2, buffer, nullptr), 5u);
    // Unlike the full path, the long path is looked up on the disk, so a name that does not exist
    // is an error.
    EXPECT_EQ(GetLongPathNameW(WP("nothing").c_str(), buffer, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace

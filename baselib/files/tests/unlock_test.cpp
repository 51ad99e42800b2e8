#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "../../testing/base_fixture.h"
#include "baselib/KrBase.h"
#include "platform/core_testleftovers.h"
#include "platform/kernel_testing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs `body` in a forked child: its exit status, or -1 when it has not ended within `seconds`.
int kt_EndsWithin(int seconds, const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    for (int waited = 0; pid > 0 && waited < seconds * 100; ++waited) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        ::poll(nullptr, 0, 10);
    }
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    return -1;
}

class UnlockTest : public krbase::testing::BaseTest {
protected:
    std::u16string MakeFile(const char* name)
    {
        std::ofstream(root().path() / name) << "data";
        return platform::U16((root().path() / name).string());
    }
};

TEST_F(UnlockTest, FreeFileReturnsAtOnce)
{
    std::u16string path = MakeFile("free.txt");
    EXPECT_EQ(KrBase::WaitForFileUnlock(path), static_cast<DWORD>(ERROR_SUCCESS));
    // Another handle that only reads and shares reading and writing does not stand in the way.
    HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(KrBase::WaitForFileUnlock(path), static_cast<DWORD>(ERROR_SUCCESS));
    CloseHandle(reader);
}

TEST_F(UnlockTest, ReturnsSoonAfterTheWriterLetsGo)
{
    std::u16string path = MakeFile("held.txt");
    HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    Clock::time_point released;
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        released = Clock::now();
        CloseHandle(writer);
    });
    DWORD result = KrBase::WaitForFileUnlock(path);
    Clock::time_point returned = Clock::now();
    holder.join();
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_GE(returned, released);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returned - released).count(), 600);
}

TEST_F(UnlockTest, GivesUpOnFilesThatCanNeverBeLocked)
{
    std::u16string readOnly = MakeFile("ro.txt");
    ASSERT_TRUE(SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
    struct Case {
        std::u16string path;
        DWORD status;
    };
    for (const Case& c : std::vector<Case>{
             {platform::U16((root().path() / "missing.txt").string()), ERROR_FILE_NOT_FOUND},
             {platform::U16((root().path() / "nofolder" / "x.txt").string()), ERROR_PATH_NOT_FOUND},
             {readOnly, ERROR_ACCESS_DENIED},
             {u"", ERROR_INVALID_PARAMETER},
         }) {
        EXPECT_EQ(KrBase::WaitForFileUnlock(c.path), c.status) << platform::U8(c.path);
    }
    EXPECT_EQ(FileUnLockCheckThreadProc(nullptr), 1u);
    // A file the user may not open at all (a test running as root can open anything).
    if (::geteuid() != 0) {
        std::u16string denied = MakeFile("denied.txt");
        fs::permissions(platform::U8(denied), fs::perms::none);
        EXPECT_EQ(KrBase::WaitForFileUnlock(denied), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    FileLocker locker(readOnly);
    EXPECT_FALSE(locker.Lock());
    EXPECT_FALSE(locker.Unlock());
}

// The guard of a document a command reads, changes and writes: a second guard of it is refused at
// once while the first is held, and readers that share writing are not; the holder replaces the
// file by renaming a new version over it, or removes it, under its own guard; and it learns when
// its name no longer leads to the file it holds.
TEST_F(UnlockTest, AGuardRefusesASecondAndLetsItsHolderReplaceOrRemoveTheFile)
{
    const std::u16string path = MakeFile("doc.wpx");
    FileLocker guard(path);
    ASSERT_TRUE(guard.Lock());
    EXPECT_TRUE(guard.StillNamed());
    FileLocker second(path);
    EXPECT_FALSE(second.Lock());
    EXPECT_EQ(second.LastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    CloseHandle(reader);

    const std::u16string next = MakeFile("next.tmp");
    EXPECT_TRUE(MoveFileExW(next.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(guard.StillNamed());
    guard.Unlock();
    ASSERT_TRUE(guard.Lock());
    EXPECT_TRUE(DeleteFileW(path.c_str()));
    EXPECT_FALSE(guard.StillNamed());
    guard.Unlock();
    EXPECT_FALSE(guard.Lock());
    EXPECT_EQ(guard.LastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// A guarded file is removed only while its name leads to it and it is as it was read: a new version
// put at the name (an editor's save renamed over it), a write in place, a rename away are left as
// they are, and so is what the name leads to; another name keeps the bytes unwritten.
TEST_F(UnlockTest, AGuardedFileIsRemovedOnlyWhileItIsWhatWasRead)
{
    using R = KrBase::HeldRemoval;
    const fs::path folder = root().path() / "held";
    const fs::path doc = folder / "doc.txt";
    struct Case {
        const char* what;
        std::function<void()> meanwhile;
        bool wipe;
        R outcome;
        std::set<std::string> left;  // the folder's names afterwards
        std::string named;           // what doc.txt holds afterwards, when it is there
    } cases[] = {
        {"as it was read", [] {}, true, R::kRemoved, {}, ""},
        {"as it was read, not wiped", [] {}, false, R::kRemoved, {}, ""},
        {"saved anew over its name",
         [&] {
             std::ofstream(folder / ".doc.txt.swp") << "the newer save";
             fs::rename(folder / ".doc.txt.swp", doc);
         },
         true,
         R::kNotNamed,
         {"doc.txt"},
         "the newer save"},
        {"written in place",
         [&] { std::ofstream(doc) << "written again"; },
         true,
         R::kChanged,
         {"doc.txt"},
         "written again"},
        {"renamed away", [&] { fs::rename(doc, folder / "kept.txt"); }, true, R::kNotNamed, {"kept.txt"}, ""},
        {"another name leads to it",
         [&] { fs::create_hard_link(doc, folder / "snapshot.txt"); },
         true,
         R::kOtherNames,
         {"snapshot.txt"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::ofstream(doc) << "the version read";
        const std::u16string path = platform::U16(doc.string());
        FileLocker guard(path);
        ASSERT_TRUE(guard.Lock());
        BY_HANDLE_FILE_INFORMATION read{};
        ASSERT_TRUE(GetFileInformationByHandle(guard.Handle(), &read));
        c.meanwhile();
        EXPECT_EQ(KrBase::RemoveHeldFile(path, guard, read, c.wipe), c.outcome);
        guard.Unlock();
        std::set<std::string> left;
        for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
        EXPECT_EQ(left, c.left);
        if (!c.named.empty()) {
            std::ifstream in(doc);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.named);
        }
        if (c.outcome == R::kOtherNames || std::string(c.what) == "renamed away") {
            std::ifstream in(folder / *c.left.begin());
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the version read");
        }
    }
}

// What a removal answers is what it did: a wipe that fails keeps the file under its name (not
// removed, as told); a delete refused after the wipe leaves no random bytes under the person's name
// (the file is gone, as told, its wiped remains a temporary a later start removes); a delete refused
// without a wipe gives the file its name back; a save that took the name as it was taken out goes
// back, or where the name has been taken again, beside it under a name of its own, never left
// under a temporary's.
TEST_F(UnlockTest, ARemovalTellsWhatItDid)
{
    using R = KrBase::HeldRemoval;
    namespace kt = platform::kernel::testing;
    const fs::path folder = root().path() / "told";
    const fs::path doc = folder / "doc.txt";
    const std::string read(4096, 'r');
    auto contents = [&] {
        std::map<std::string, std::string> left;
        for (const auto& entry : fs::directory_iterator(folder)) {
            std::ifstream in(entry.path(), std::ios::binary);
            left[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        return left;
    };
    struct Hook {
        ~Hook() { kt::SetPlacementStepHook(nullptr); }
    } const clearHook;
    // Another program makes the file taken out of its name read-only just before the delete, which
    // refuses it then (a rename does not).
    auto readOnlyOnDelete = [&](const char* step, const std::string&) {
        if (std::string(step) != "delete") return;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename().string().rfind("AHA", 0) == 0)
                fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        }
    };
    auto saveOver = [&](const std::string& text) {
        std::ofstream(folder / "save.tmp") << text;
        fs::rename(folder / "save.tmp", doc);
    };
    int moves = 0;
    struct Case {
        const char* what;
        bool wipe;
        std::function<void(const char*, const std::string&)> step;
        bool failNextGiveBack;
        R outcome;
        std::function<void(const std::map<std::string, std::string>&)> check;
    } cases[] = {
        {"a delete refused after the wipe", true, readOnlyOnDelete, false, R::kRemoved,
         [&](const std::map<std::string, std::string>& left) {
             EXPECT_EQ(left.count("doc.txt"), 0u) << "no random bytes under the person's name";
             ASSERT_EQ(left.size(), 1u);
             EXPECT_EQ(left.begin()->first.rfind("AHA", 0), 0u);
             EXPECT_EQ(left.begin()->second.size(), read.size());
             EXPECT_NE(left.begin()->second, read) << "wiped";
         }},
        {"a delete refused without a wipe", false, readOnlyOnDelete, false, R::kFailed,
         [&](const std::map<std::string, std::string>& left) {
             EXPECT_EQ(left, (std::map<std::string, std::string>{{"doc.txt", read}})) << "given its name back";
         }},
        {"a save as it was taken out", true,
         [&](const char* step, const std::string&) {
             if (std::string(step) == "move" && moves++ == 0) saveOver("the newer save");
         },
         false, R::kNotNamed,
         [&](const std::map<std::string, std::string>& left) {
             EXPECT_EQ(left, (std::map<std::string, std::string>{{"doc.txt", "the newer save"}}));
         }},
        {"a save as it was taken out, and the name taken again", true,
         [&](const char* step, const std::string&) {
             if (std::string(step) == "move" && moves++ == 0) saveOver("the newer save");
         },
         true, R::kNotNamed,
         [&](const std::map<std::string, std::string>& left) {
             EXPECT_EQ(left, (std::map<std::string, std::string>{{"doc(1).txt", "the newer save"}}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::ofstream(doc, std::ios::binary) << read;
        const std::u16string path = platform::U16(doc.string());
        FileLocker guard(path);
        ASSERT_TRUE(guard.Lock());
        BY_HANDLE_FILE_INFORMATION info{};
        ASSERT_TRUE(GetFileInformationByHandle(guard.Handle(), &info));
        moves = 0;
        // The name taken again by the time the save is given it back: played by a move that fails
        // as the name is found taken.
        if (c.failNextGiveBack) kt::FailNextMoveTo(path, ERROR_ALREADY_EXISTS);
        kt::SetPlacementStepHook(c.step);
        const R outcome = KrBase::RemoveHeldFile(path, guard, info, c.wipe);
        kt::SetPlacementStepHook(nullptr);
        kt::ClearMoveFailures();
        EXPECT_EQ(outcome, c.outcome);
        guard.Unlock();
        c.check(contents());
    }
}

// A wipe that fails after it began (a write error midway; played by a limit on the size a write
// may reach, which lets its first 128 KB be overwritten) removes nothing and tells what it did: the
// file keeps its name and size, partly overwritten, and both removals say so (kPartlyWiped, and
// `partlyWiped`). What is told is what the file holds: random bytes where the wipe came, the rest
// as it was.
TEST_F(UnlockTest, AWipeThatFailsKeepsTheFileUnderItsName)
{
    const fs::path folder = root().path() / "full";
    fs::create_directories(folder);
    const fs::path doc = folder / "doc.txt";
    const std::u16string path = platform::U16(doc.string());
    constexpr std::size_t kSize = 256 * 1024, kReached = 128 * 1024;
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "RemoveHeldFile" : "SecureDeleteFile");
        std::ofstream(doc, std::ios::binary | std::ios::trunc) << std::string(kSize, 'r');
        const int code = kt_EndsWithin(60, [&] {
            FileLocker guard(path);
            if (!guard.Lock()) return 10;
            BY_HANDLE_FILE_INFORMATION info{};
            if (!GetFileInformationByHandle(guard.Handle(), &info)) return 11;
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit {
                kReached, kReached
            };
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 12;
            if (held)
                return KrBase::RemoveHeldFile(path, guard, info, true) == KrBase::HeldRemoval::kPartlyWiped ? 0 : 1;
            guard.Unlock();
            bool otherNames = false, partlyWiped = false;
            const bool removed = KrBase::SecureDeleteFile(path, &otherNames, &partlyWiped);
            return !removed && !otherNames && partlyWiped ? 0 : 2;
        });
        EXPECT_EQ(code, 0) << "not told as partly overwritten";
        ASSERT_TRUE(fs::exists(doc)) << "not removed, as told";
        std::ifstream in(doc, std::ios::binary);
        const std::string content(std::istreambuf_iterator<char>(in), {});
        ASSERT_EQ(content.size(), kSize);
        EXPECT_LT(std::count(content.begin(), content.begin() + kReached, 'r'), 2048) << "the wipe did not begin";
        EXPECT_EQ(content.substr(kReached), std::string(kSize - kReached, 'r'))
            << "more was written than the limit lets";
        std::set<std::string> left;
        for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
        EXPECT_EQ(left, (std::set<std::string>{"doc.txt"}));
    }
}

// A wipe whose overwrite needs blocks the disk has not (holes of a sparse file on a full disk, as
// the blocks a copy shares on a copy-on-write disk) stops before its first write: the file keeps
// its name and every byte, and both removals fail with ERROR_DISK_FULL, never told as partly
// overwritten. (Only the superuser mounts the small disk.)
TEST_F(UnlockTest, AWipeWithoutRoomWritesNothing)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser mounts the small disk";
    const fs::path small = root().path() / "small";
    fs::create_directories(small);
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    const fs::path doc = small / "doc.txt";
    const std::u16string path = platform::U16(doc.string());
    // A page of text, then a hole of 4 MB, more than the disk holds.
    const std::string text(4096, 't');
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "RemoveHeldFile" : "SecureDeleteFile");
        std::ofstream(doc, std::ios::binary | std::ios::trunc) << text;
        fs::resize_file(doc, 4 << 20);
        DWORD error = ERROR_SUCCESS;
        bool partlyWiped = false;
        if (held) {
            FileLocker guard(path);
            ASSERT_TRUE(guard.Lock());
            BY_HANDLE_FILE_INFORMATION info{};
            ASSERT_TRUE(GetFileInformationByHandle(guard.Handle(), &info));
            EXPECT_EQ(KrBase::RemoveHeldFile(path, guard, info, true), KrBase::HeldRemoval::kFailed);
            error = GetLastError();
        } else {
            bool otherNames = false;
            EXPECT_FALSE(KrBase::SecureDeleteFile(path, &otherNames, &partlyWiped));
            error = GetLastError();
            EXPECT_FALSE(otherNames);
        }
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_DISK_FULL));
        EXPECT_FALSE(partlyWiped);
        std::ifstream in(doc, std::ios::binary);
        const std::string content(std::istreambuf_iterator<char>(in), {});
        ASSERT_EQ(content.size(), std::size_t{4} << 20);
        EXPECT_TRUE(content.substr(0, text.size()) == text) << "the wipe began";
        EXPECT_EQ(std::count(content.begin() + static_cast<std::ptrdiff_t>(text.size()), content.end(), '\0'),
                  static_cast<std::ptrdiff_t>(content.size() - text.size()));
        std::set<std::string> left;
        for (const auto& entry : fs::directory_iterator(small)) left.insert(entry.path().filename().string());
        EXPECT_EQ(left, (std::set<std::string>{"doc.txt"}));
    }
}

// On ext4 (a loop device), which overwrites in place: a sparse file whose holes the disk has not
// the room to fill is refused before its first write, and the refusal leaves the disk's free room
// as it was; one whose holes fit is wiped and gone. (Only the superuser mounts the disk.)
TEST_F(UnlockTest, ARefusedWipeLeavesTheFreeRoomAsItWas)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser mounts a disk on a loop device";
    const fs::path image = root().path() / "ext4.image", mnt = root().path() / "ext4";
    fs::create_directories(mnt);
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, 64 << 20);
    if (!platform::testing::RunQuietly({"mkfs.ext4", "-q", "-F", image.string()}))
        GTEST_SKIP() << "mkfs.ext4 cannot make a disk here";
    if (!platform::testing::RunQuietly({"mount", "-o", "loop", image.string(), mnt.string()}))
        GTEST_SKIP() << "this system cannot mount a disk on a loop device here";
    struct Unmount {
        fs::path at;
        ~Unmount()
        {
            if (::umount2(at.c_str(), 0) != 0) ::umount2(at.c_str(), MNT_DETACH);
        }
    } unmount{mnt};
    const std::string text(65536, 't');
    for (const bool fits : {false, true}) {
        SCOPED_TRACE(fits ? "holes the disk has room for" : "holes the disk has not room for");
        const fs::path doc = mnt / "doc.txt";
        std::ofstream(doc, std::ios::binary | std::ios::trunc) << text;
        fs::resize_file(doc, fits ? std::uintmax_t{16} << 20 : std::uintmax_t{1} << 30);
        ::sync();
        const std::uintmax_t before = fs::space(mnt).available;
        bool otherNames = false, partlyWiped = false;
        const bool removed = KrBase::SecureDeleteFile(platform::U16(doc.string()), &otherNames, &partlyWiped);
        const DWORD error = GetLastError();
        EXPECT_EQ(removed, fits);
        EXPECT_FALSE(partlyWiped);
        if (fits) {
            EXPECT_FALSE(fs::exists(doc));
            continue;
        }
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_DISK_FULL));
        ::sync();
        const std::uintmax_t after = fs::space(mnt).available;
        EXPECT_GE(after + (std::uintmax_t{64} << 10), before)
            << "the refusal took room: " << before << " free before, " << after << " after";
        std::ifstream in(doc, std::ios::binary);
        std::string start(text.size(), '\0');
        in.read(start.data(), static_cast<std::streamsize>(start.size()));
        EXPECT_TRUE(start == text) << "the wipe began";
        fs::remove(doc);
    }
}

// On btrfs (a loop device), which writes every change to new blocks and frees an extent (128 MiB
// at most) once all of it is written anew: a file larger than an extent is wiped with less room
// than its size, as an overwrite in place would be; one with less room than an extent is refused
// before its first write, the free room as it was. (Only the superuser mounts the disk.)
TEST_F(UnlockTest, OnBtrfsAWipeTakesTheRoomOfAnExtentNotOfTheFile)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser mounts a disk on a loop device";
    const fs::path image = root().path() / "btrfs.image", mnt = root().path() / "btrfs";
    fs::create_directories(mnt);
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, std::uintmax_t{400} << 20);
    if (!platform::testing::RunQuietly({"mkfs.btrfs", "-q", "-f", image.string()}))
        GTEST_SKIP() << "mkfs.btrfs cannot make a disk here";
    if (!platform::testing::RunQuietly({"mount", "-o", "loop", image.string(), mnt.string()}))
        GTEST_SKIP() << "this system cannot mount a disk on a loop device here";
    struct Unmount {
        fs::path at;
        ~Unmount()
        {
            if (::umount2(at.c_str(), 0) != 0) ::umount2(at.c_str(), MNT_DETACH);
        }
    } unmount{mnt};
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    const struct {
        std::uintmax_t size, room;
        bool wiped;
    } rows[] = {{std::uintmax_t{140} << 20, std::uintmax_t{132} << 20, true},
                {std::uintmax_t{24} << 20, std::uintmax_t{6} << 20, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.size >> 20) + " MiB with " + std::to_string(row.room >> 20) + " MiB free");
        const fs::path doc = mnt / "doc.bin", fill = mnt / "fill";
        {
            std::ofstream out(doc, std::ios::binary | std::ios::trunc);
            for (std::uintmax_t done = 0; done < row.size; done += block.size()) {
                block[0] = static_cast<char>(done >> 20);
                out << block;
            }
        }
        ::sync();
        const std::uintmax_t available = fs::space(mnt).available;
        ASSERT_GT(available, row.room);
        const int filler = ::open(fill.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(filler, 0);
        ASSERT_EQ(::posix_fallocate(filler, 0, static_cast<off_t>(available - row.room)), 0);
        ::close(filler);
        ::sync();
        const std::uintmax_t before = fs::space(mnt).available;
        bool otherNames = false, partlyWiped = false;
        const bool removed = KrBase::SecureDeleteFile(platform::U16(doc.string()), &otherNames, &partlyWiped);
        const DWORD error = GetLastError();
        EXPECT_EQ(removed, row.wiped) << "error " << error;
        EXPECT_FALSE(partlyWiped);
        if (!row.wiped) {
            EXPECT_EQ(error, static_cast<DWORD>(ERROR_DISK_FULL));
            ::sync();
            EXPECT_GE(fs::space(mnt).available + (std::uintmax_t{1} << 20), before) << "the refusal took room";
            std::ifstream in(doc, std::ios::binary);
            std::string start(block.size(), '\0');
            in.read(start.data(), static_cast<std::streamsize>(start.size()));
            block[0] = 0;
            EXPECT_TRUE(start == block) << "the wipe began";
        }
        fs::remove(doc);
        fs::remove(fill);
    }
}

// A folder where no temporary can be made for another cause than its file system (one made
// immutable): the file is neither wiped under its name nor removed, and the removal says so.
TEST_F(UnlockTest, NoTemporaryForAnotherCauseLeavesTheFileAsItWas)
{
    const fs::path folder = root().path() / "fixed";
    fs::create_directories(folder);
    const fs::path doc = folder / "doc.txt";
    std::ofstream(doc) << "the version read";
    const std::u16string path = platform::U16(doc.string());
    FileLocker guard(path);
    ASSERT_TRUE(guard.Lock());
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(guard.Handle(), &info));
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    int flags = 0;
    if (::ioctl(dir, FS_IOC_GETFLAGS, &flags) != 0 ||
        (flags |= FS_IMMUTABLE_FL, ::ioctl(dir, FS_IOC_SETFLAGS, &flags)) != 0) {
        ::close(dir);
        GTEST_SKIP() << "a folder cannot be made immutable here (the superuser, on a file system that keeps the flag)";
    }
    const KrBase::HeldRemoval outcome = KrBase::RemoveHeldFile(path, guard, info, true);
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(dir, FS_IOC_SETFLAGS, &flags);
    ::close(dir);
    guard.Unlock();
    EXPECT_EQ(outcome, KrBase::HeldRemoval::kFailed);
    std::ifstream in(doc);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the version read");
}

// Another holder renames its guarded new version over the name between a guard's opening of the
// file and its share's record (an edit's save while a second command starts): the guard is refused
// as in use, never left on the version replaced while the document's own guard is the holder's. A
// version renamed over the name with no guard (another program's save) is the one guarded.
TEST_F(UnlockTest, AGuardHoldsTheVersionItsNameLeadsToWhenItWasReplacedAsItOpened)
{
    namespace kt = platform::kernel::testing;
    const std::u16string path = MakeFile("saved.wpx");
    const std::u16string guarded = MakeFile("guarded.tmp");
    FileLocker holder(guarded);
    ASSERT_TRUE(holder.Lock());
    kt::WithinTheNextOpen(path, [&] {
        EXPECT_TRUE(MoveFileExW(guarded.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
        holder.Renamed(path);
    });
    FileLocker guard(path);
    EXPECT_FALSE(guard.Lock()) << "a second guard of the version the holder renamed over the name";
    EXPECT_EQ(guard.LastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(holder.StillNamed());
    holder.Unlock();

    const std::u16string unguarded = MakeFile("unguarded.tmp");
    kt::WithinTheNextOpen(
        path, [&] { EXPECT_TRUE(MoveFileExW(unguarded.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)); });
    ASSERT_TRUE(guard.Lock());
    EXPECT_TRUE(guard.StillNamed()) << "the guard holds the version replaced, not the one named";
    FileLocker second(path);
    EXPECT_FALSE(second.Lock());
    kt::ClearOpenActs();
}

}  // namespace

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "../../testing/base_fixture.h"
#include "baselib/KrBase.h"
#include "platform/kernel_testing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

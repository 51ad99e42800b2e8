// Temporaries of a process that died are wiped and removed by the next sweep; those of a living
// process (this one included) stay whole.
#include <sys/stat.h>

#include <cstdlib>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kernel_test_util.h"

namespace {

namespace fs = std::filesystem;
using kerneltest::Child;
using kerneltest::ReadAll;
using kerneltest::W;
using kerneltest::WriteAll;

const std::string kClear(200000, 'c');

fs::path TemporaryFolder()
{
    WCHAR temp[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, temp);
    return n == 0 ? fs::path() : fs::path(platform::U8(std::u16string(temp, n)));
}

// A new temporary in `folder` holding `content`, with a second name `witness` that keeps its
// bytes visible after a sweep; empty on failure.
std::string MakeTemporary(const fs::path& folder, const std::string& content, const fs::path& witness)
{
    WCHAR name[MAX_PATH];
    if (GetTempFileNameW(W(folder).c_str(), u"AHA", 0, name) == 0) return {};
    const std::string path = platform::U8(name);
    WriteAll(path, content);
    std::error_code ec;
    fs::create_hard_link(path, witness, ec);
    return ec ? std::string() : path;
}

// What one process leaves while it works: a clear temporary in the temporary folder, one beside a
// file of its own folder (the clear source taken out of its name before its wipe), and the folder
// of an opened file with the clear copy in it. Every witness goes in `mine`.
int MakeTemporaries(const fs::path& mine)
{
    fs::create_directories(mine);
    const fs::path temp = TemporaryFolder();
    if (MakeTemporary(temp, kClear, mine / "temporary").empty()) return 1;
    const fs::path source = mine / "report.docx";
    WriteAll(source, kClear);
    WCHAR beside[MAX_PATH];
    if (GetTempFileNameW(W(mine).c_str(), u"AHA", 0, beside) == 0) return 2;
    if (!MoveFileExW(W(source).c_str(), beside, MOVEFILE_REPLACE_EXISTING)) return 3;
    fs::create_hard_link(platform::U8(beside), mine / ".." / (mine.filename().string() + "-beside"));
    const std::string opened = MakeTemporary(temp, kClear, mine / "opened");
    if (opened.empty()) return 4;
    const std::string folder = opened.substr(0, opened.rfind('.')) + "DIR";
    if (!CreateDirectoryW(W(folder).c_str(), nullptr)) return 5;
    if (!MoveFileExW(W(opened).c_str(), W(folder + "/report.docx").c_str(), 0)) return 6;
    return 0;
}

// The folders one process holds for clear files of its own: one with a file and an inner folder,
// one made under a fixed name and renamed (as a folder another program saved into), one the
// process removed itself, and one whose name the test takes over once the process has gone.
int MakeFolders(const fs::path& mine)
{
    fs::create_directories(mine);
    const fs::path opened = mine / "oea1A.tmp";
    if (!platform::CreateHeldTemporaryFolder(W(opened).c_str())) return 1;
    WriteAll(opened / "report.docx", kClear);
    fs::create_hard_link(opened / "report.docx", mine / "witness");
    fs::create_directories(opened / "inner");
    WriteAll(opened / "inner" / "notes.txt", kClear);
    const fs::path saved = mine / "oeattdir";
    if (!platform::CreateHeldTemporaryFolder(W(saved).c_str())) return 2;
    WriteAll(saved / "figures.xls", kClear);
    if (!MoveFileExW(W(saved).c_str(), W(mine / "oea2B.tmp").c_str(), 0)) return 3;
    if (!platform::CreateHeldTemporaryFolder(W(mine / "gone").c_str())) return 4;
    if (!RemoveDirectoryW(W(mine / "gone").c_str())) return 5;
    if (!platform::CreateHeldTemporaryFolder(W(mine / "again").c_str())) return 6;
    if (platform::CreateHeldTemporaryFolder(W(mine / "again").c_str()) || GetLastError() != ERROR_ALREADY_EXISTS)
        return 7;
    return 0;
}

class TemporariesTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        // The root's own temporary folder, which no other program shares.
        for (const char* name : {"TMP", "TEMP"}) {
            if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
            ::unsetenv(name);
        }
        dir_ = root().path() / "files";
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
        PlatformRootTest::TearDown();
    }
    // Names in the temporary folder and in `folder` that share a file with a witness of `mine`.
    std::set<std::string> NamesOf(const fs::path& mine) const
    {
        std::set<ino_t> inodes;
        for (const auto& e : fs::directory_iterator(mine)) {
            struct stat st {};
            if (::lstat(e.path().c_str(), &st) == 0) inodes.insert(st.st_ino);
        }
        std::set<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(TemporaryFolder())) {
            struct stat st {};
            if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && inodes.count(st.st_ino)) {
                names.insert(e.path().string());
            }
        }
        for (const auto& e : fs::directory_iterator(mine)) {
            if (e.path().filename().string().rfind("AHA", 0) == 0) names.insert(e.path().string());
        }
        return names;
    }
    fs::path dir_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(TemporariesTest, ThoseOfADeadProcessAreWipedAndRemovedThoseInUseStay)
{
    Child dead([&] { return MakeTemporaries(dir_ / "dead"); }, true);
    ASSERT_EQ(dead.result(), 0);
    Child alive([&] { return MakeTemporaries(dir_ / "alive"); }, true);
    ASSERT_EQ(alive.result(), 0);
    ASSERT_EQ(MakeTemporaries(dir_ / "own"), 0);
    const std::set<std::string> deadNames = NamesOf(dir_ / "dead");
    ASSERT_EQ(deadNames.size(), 3u);
    const std::set<std::string> aliveNames = NamesOf(dir_ / "alive");
    const std::set<std::string> ownNames = NamesOf(dir_ / "own");
    ASSERT_EQ(aliveNames.size(), 3u);
    ASSERT_EQ(ownNames.size(), 3u);

    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 0u) << "every process still holds its own";
    dead.Kill();
    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 3u);

    for (const std::string& name : deadNames) EXPECT_FALSE(fs::exists(name)) << name;
    for (const char* witness : {"dead/temporary", "dead/opened", "dead-beside"}) {
        const std::string bytes = ReadAll(dir_ / witness);
        EXPECT_EQ(bytes.size(), kClear.size()) << witness;
        EXPECT_EQ(bytes.find("cccccccc"), std::string::npos) << witness << " was not overwritten";
    }
    for (const auto& [mine, names] : {std::pair{"alive", aliveNames}, std::pair{"own", ownNames}}) {
        EXPECT_EQ(NamesOf(dir_ / mine), names) << mine;
        EXPECT_EQ(ReadAll(dir_ / mine / "temporary"), kClear) << mine;
        EXPECT_EQ(ReadAll(dir_ / mine / "opened"), kClear) << mine;
    }
    // Whatever the dead process left of its own holding goes with its temporaries.
    for (const auto& e : fs::directory_iterator(TemporaryFolder())) {
        const std::string name = e.path().filename().string();
        EXPECT_NE(name.rfind("krstage-", 0), 0u) << name;
    }
}

TEST_F(TemporariesTest, HeldFoldersGoWithTheirProcessWhereverTheyWereMoved)
{
    Child dead([&] { return MakeFolders(dir_ / "dead"); }, true);
    ASSERT_EQ(dead.result(), 0);
    Child alive([&] { return MakeFolders(dir_ / "alive"); }, true);
    ASSERT_EQ(alive.result(), 0);
    ASSERT_EQ(MakeFolders(dir_ / "own"), 0);
    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 0u) << "every process still holds its own";
    dead.Kill();
    // A folder made again under a dead one's name is another folder: never taken for it.
    fs::remove_all(dir_ / "dead" / "again");
    fs::create_directories(dir_ / "dead" / "again");
    WriteAll(dir_ / "dead" / "again" / "new.txt", "keep");

    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 2u);
    EXPECT_FALSE(fs::exists(dir_ / "dead" / "oea1A.tmp"));
    EXPECT_FALSE(fs::exists(dir_ / "dead" / "oea2B.tmp"));
    const std::string wiped = ReadAll(dir_ / "dead" / "witness");
    EXPECT_EQ(wiped.size(), kClear.size());
    EXPECT_EQ(wiped.find("cccccccc"), std::string::npos) << "removed without being overwritten";
    EXPECT_EQ(ReadAll(dir_ / "dead" / "again" / "new.txt"), "keep");
    for (const char* mine : {"alive", "own"}) {
        EXPECT_EQ(ReadAll(dir_ / mine / "oea1A.tmp" / "inner" / "notes.txt"), kClear) << mine;
        EXPECT_EQ(ReadAll(dir_ / mine / "oea2B.tmp" / "figures.xls"), kClear) << mine;
        EXPECT_TRUE(fs::is_directory(dir_ / mine / "again")) << mine;
    }
    // The records left are those of the folders that living processes hold: three each.
    int records = 0;
    for (const auto& e : fs::directory_iterator(TemporaryFolder())) {
        records += e.path().filename().string().rfind("krhold-", 0) == 0;
    }
    EXPECT_EQ(records, 6);
}

// A record in the temporary folder that is not exactly as the suite writes it names nothing: a
// folder is taken only by a record that reads as its own would, and no zero byte ends a path early
// at a file or folder that is not the one recorded.
TEST_F(TemporariesTest, ARecordCutShortOrHoldingAStrayByteRemovesNothing)
{
    const fs::path folder = dir_ / "oea1A.tmp";
    Child dead([&] { return platform::CreateHeldTemporaryFolder(W(folder).c_str()) ? 0 : 1; }, true);
    ASSERT_EQ(dead.result(), 0);
    dead.Kill();
    WriteAll(folder / "report.docx", kClear);
    WriteAll(dir_ / "victim", kClear);
    fs::path record;
    for (const auto& e : fs::directory_iterator(TemporaryFolder()))
        if (e.path().filename().string().rfind("krhold-", 0) == 0) record = e.path();
    ASSERT_FALSE(record.empty());
    const std::string genuine = ReadAll(record);
    const size_t numbers = genuine.find('\n') + 1;
    const std::string head = genuine.substr(0, numbers), tail = genuine.substr(numbers);
    const std::string zero(1, '\0');
    const std::string crafted[] = {
        head + " " + tail,
        head + "0" + tail,
        head + "+" + tail,
        head + tail + "\n",
        head + tail + zero,
        head + tail.substr(0, tail.size() - 1),
        head.substr(0, head.size() - 2) + zero + "x/\n" + tail,
        (dir_ / "victim").string() + zero + "/AHA1.tmp",
        genuine + std::string(8192, ' '),
    };
    for (const std::string& text : crafted) {
        SCOPED_TRACE(text);
        WriteAll(record, text);
        EXPECT_EQ(platform::SweepAbandonedTemporaries(), 0u);
        EXPECT_TRUE(ReadAll(folder / "report.docx") == kClear);
        EXPECT_TRUE(ReadAll(dir_ / "victim") == kClear);
    }
    WriteAll(record, genuine);
    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 1u);
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(TemporariesTest, OnlyWhileTheyKeepATemporarysName)
{
    // Deleted, or moved to a name of the user's, a temporary is no longer held: a file moved out
    // of the temporary folder under another name is never swept, whoever dies.
    Child child(
        [&] {
            const fs::path temp = TemporaryFolder();
            WCHAR name[MAX_PATH];
            if (GetTempFileNameW(W(temp).c_str(), u"AHA", 0, name) == 0) return 1;
            WriteAll(platform::U8(name), "result");
            if (!MoveFileExW(name, W(dir_ / "result.txt").c_str(), 0)) return 2;
            if (GetTempFileNameW(W(temp).c_str(), u"AHA", 0, name) == 0) return 3;
            if (!DeleteFileW(name)) return 4;
            return 0;
        },
        true);
    ASSERT_EQ(child.result(), 0);
    child.Kill();
    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 0u);
    EXPECT_EQ(ReadAll(dir_ / "result.txt"), "result");

    // Not a temporary's form in the temporary folder: never touched.
    for (const char* name : {"AHA12345.tmp", "notes.tmp", "AHA1F.txt", "oea1F.tmp.d"}) {
        WriteAll(TemporaryFolder() / name, "keep");
    }
    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 0u);
    for (const char* name : {"AHA12345.tmp", "notes.tmp", "AHA1F.txt", "oea1F.tmp.d"}) {
        EXPECT_EQ(ReadAll(TemporaryFolder() / name), "keep") << name;
    }
}

}  // namespace

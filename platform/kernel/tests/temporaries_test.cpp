// Temporaries of a process that died are wiped and removed by the next sweep; those of a living
// process (this one included) stay whole; and nothing the suite did not make, or gave to its
// caller, is ever touched, whatever its name.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernel_test_util.h"
#include "platform/core_root.h"
#include "platform/core_testleftovers.h"
#include "platform/file_identity.h"
#include "platform/kernel_testing.h"
#include "platform/logging.h"

namespace {

// While set, the file system keeps no birth times, as ext4 with small inodes does.
std::atomic<bool> g_withoutBirthTimes{false};
// While not 0, the type every file system says it is (statfs), as one that cannot be mounted here.
std::atomic<unsigned long long> g_fileSystemType{0};
// While not 0, the process ends (as if killed) at that call of the stand-ins below, counted from
// when it was set: a maker stopped at each of its steps in turn.
std::atomic<int> g_endAtStep{0};
std::atomic<int> g_steps{0};

void Step()
{
    if (g_endAtStep != 0 && ++g_steps == g_endAtStep) ::_exit(99);
}

// What the system lacks of what a record's making may use, as a file system or a container may:
// files made with no name, the process's view of its descriptors for linking one, the superuser's
// power to link one by its descriptor, renames that refuse to replace, hard links. Set before a
// child is forked, it holds in the child too.
enum Lacks : unsigned {
    kNameless = 1,
    kProcLinks = 2,
    kDescriptorLinks = 4,
    kNoReplace = 8,
    kHardLinks = 16,
};
std::atomic<unsigned> g_lacks{0};
// The last call that gave a record (or another file) a name, as far as these stand-ins saw.
std::atomic<const char*> g_named{""};
// While set, the kernel gives no file system its UUID, as kernels before 6.5 give none. Set before a
// child is forked, it holds in the child too.
std::atomic<bool> g_withoutFsUuid{false};
struct FsUuidAnswer {
    unsigned char len;
    unsigned char uuid[16];
};
constexpr unsigned long kGetFsUuid = _IOR(0x15, 0, FsUuidAnswer);

}  // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...)
{
    using Real = int (*)(int, unsigned long, ...);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ioctl"));
    va_list more;
    va_start(more, request);
    void* argument = va_arg(more, void*);
    va_end(more);
    if (request == kGetFsUuid && g_withoutFsUuid) {
        errno = ENOTTY;
        return -1;
    }
    return real(fd, request, argument);
}

// Stands in front of the C library's statx, so that a test can play a file system without birth
// times.
extern "C" __attribute__((visibility("default"))) int statx(int dirFd, const char* path, int flags, unsigned mask,
                                                            struct statx* out)
{
    using Real = int (*)(int, const char*, int, unsigned, struct statx*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "statx"));
    Step();
    const int result = real(dirFd, path, flags, mask, out);
    if (result == 0 && g_withoutBirthTimes) {
        out->stx_mask &= ~STATX_BTIME;
        out->stx_btime = {};
    }
    return result;
}

// Stands in front of the C library's fstatfs, so that a test can play a file system of another type.
extern "C" __attribute__((visibility("default"))) int fstatfs(int fd, struct statfs* out)
{
    using Real = int (*)(int, struct statfs*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fstatfs"));
    Step();
    const int result = real(fd, out);
    if (result == 0 && g_fileSystemType != 0) out->f_type = static_cast<__fsword_t>(g_fileSystemType.load());
    return result;
}

extern "C" __attribute__((visibility("default"))) int openat(int dirFd, const char* path, int flags, ...)
{
    using Real = int (*)(int, const char*, int, ...);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "openat"));
    Step();
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list more;
        va_start(more, flags);
        mode = va_arg(more, mode_t);
        va_end(more);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE && (g_lacks & kNameless)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real(dirFd, path, flags, mode);
}

extern "C" __attribute__((visibility("default"))) int linkat(int fromDir, const char* from, int toDir, const char* to,
                                                             int flags)
{
    using Real = int (*)(int, const char*, int, const char*, int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "linkat"));
    Step();
    const bool proc = std::strncmp(from, "/proc/", 6) == 0, byDescriptor = (flags & AT_EMPTY_PATH) != 0;
    if ((g_lacks & kHardLinks) || (proc && (g_lacks & kProcLinks)) || (byDescriptor && (g_lacks & kDescriptorLinks))) {
        errno = (g_lacks & kHardLinks) ? EPERM : ENOENT;
        return -1;
    }
    const int result = real(fromDir, from, toDir, to, flags);
    if (result == 0) g_named = proc ? "a link through /proc" : byDescriptor ? "a link by descriptor" : "a link";
    return result;
}

extern "C" __attribute__((visibility("default"))) int renameat2(int fromDir, const char* from, int toDir,
                                                                const char* to, unsigned flags)
{
    using Real = int (*)(int, const char*, int, const char*, unsigned);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "renameat2"));
    Step();
    if (flags != 0 && (g_lacks & kNoReplace)) {
        errno = EINVAL;
        return -1;
    }
    const int result = real(fromDir, from, toDir, to, flags);
    if (result == 0 && (flags & RENAME_NOREPLACE)) g_named = "a rename that never replaces";
    return result;
}

extern "C" __attribute__((visibility("default"))) int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    using Real = int (*)(int, const char*, int, const char*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "renameat"));
    Step();
    const int result = real(fromDir, from, toDir, to);
    if (result == 0) g_named = "a rename";
    return result;
}

namespace {

namespace fs = std::filesystem;
using kerneltest::Child;
using kerneltest::EndsWithin;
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

fs::path RecordFolder()
{
    fs::path state;
    EXPECT_EQ(platform::GetPlatformFolder(platform::PlatformArea::State, &state), ERROR_SUCCESS);
    return state / "temporaries";
}

std::vector<std::string> RecordsWithPrefix(const std::string& prefix)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(RecordFolder(), ec)) {
        if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path().string());
    }
    return found;
}

// A new temporary in `folder` holding `content`; empty on failure.
std::string MakeTemporary(const fs::path& folder, const std::string& content)
{
    WCHAR name[MAX_PATH];
    if (GetTempFileNameW(W(folder).c_str(), u"AHA", 0, name) == 0) return {};
    const std::string path = platform::U8(name);
    WriteAll(path, content);
    return path;
}

// The clear files a child made, listed one a line in `mine`/paths: the test opens each before the
// sweep, and reads through that descriptor afterwards whether its bytes were overwritten.
class Witnesses {
public:
    explicit Witnesses(const fs::path& list)
    {
        std::string text = ReadAll(list), line;
        for (char c : text) {
            if (c != '\n') {
                line += c;
                continue;
            }
            witnesses_.emplace(line, std::make_unique<platform::testing::Witness>(line));
            line.clear();
        }
    }
    size_t size() const { return witnesses_.size(); }
    // Every file gone from its name, each byte of it overwritten.
    void ExpectWipedAndGone() const
    {
        for (const auto& [path, witness] : witnesses_) {
            EXPECT_FALSE(fs::exists(path)) << path;
            EXPECT_TRUE(witness->Overwritten(kClear.size(), 'c')) << path << " was removed without being overwritten";
        }
    }
    void ExpectWhole() const
    {
        for (const auto& [path, witness] : witnesses_) EXPECT_TRUE(ReadAll(path) == kClear) << path;
    }

private:
    std::map<std::string, std::unique_ptr<platform::testing::Witness>> witnesses_;
};

void Note(const fs::path& list, const std::string& path)
{
    WriteAll(list, ReadAll(list) + path + "\n");
}

// The lines of `list`, each ended by a line break.
std::vector<std::string> Lines(const fs::path& list)
{
    std::vector<std::string> lines;
    std::string line;
    for (char c : ReadAll(list)) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return lines;
}

// While it lives, this thread has none of the superuser's powers past a file's mode, so that a test
// run as root meets read-only files and folders as a user does. Nothing changes for a user.
class AsAUser {
public:
    AsAUser()
    {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct fewer[2] = {saved_[0], saved_[1]};
        for (int power : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_CHOWN})
            fewer[power / 32].effective &= ~(1u << (power % 32));
        set_ = ::syscall(SYS_capset, &header_, fewer) == 0;
    }
    ~AsAUser()
    {
        if (set_) ::syscall(SYS_capset, &header_, saved_);
    }
    AsAUser(const AsAUser&) = delete;
    AsAUser& operator=(const AsAUser&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool set_ = false;
};

// Makes objects by `make(k)` (k = 0, 1, ...; it returns the path of the one it made) until one
// has the inode `ino` of device `dev`, as the file system gives a freed inode to the next file or
// folder made there; that one's path, or empty when none did (the inode is still in use, or the
// file system gave it to someone else).
fs::path LandOn(dev_t dev, ino_t ino, const std::function<fs::path(int)>& make)
{
    constexpr int kTries = 64;
    for (int k = 0; k < kTries; ++k) {
        const fs::path made = make(k);
        struct stat st;
        if (!made.empty() && ::lstat(made.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) return made;
    }
    return {};
}

// The log lines written while it lives.
class CapturedLog {
public:
    CapturedLog() { platform::logging::StartCapture(); }
    ~CapturedLog() { platform::logging::StopCapture(); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;
    // Whether a line of `level` or worse holding `text` was written since the last look.
    bool Holds(platform::logging::Level level, const std::string& text)
    {
        for (const auto& line : platform::logging::TakeCaptured()) lines_.push_back(line);
        for (const auto& line : lines_) {
            if (line.level <= level && line.text.find(text) != std::string::npos) return true;
        }
        return false;
    }
    void Forget()
    {
        platform::logging::TakeCaptured();
        lines_.clear();
    }

private:
    std::vector<platform::logging::Record> lines_;
};

// What one process leaves while it works: a clear temporary in the temporary folder, one beside a
// file of its own folder (the clear source taken out of its name before its wipe), and the held
// folder of an opened file with the clear copy moved into it.
int MakeTemporaries(const fs::path& mine)
{
    fs::create_directories(mine);
    const fs::path list = mine / "paths";
    const fs::path temp = TemporaryFolder();
    const std::string temporary = MakeTemporary(temp, kClear);
    if (temporary.empty()) return 1;
    Note(list, temporary);
    const fs::path source = mine / "report.docx";
    WriteAll(source, kClear);
    WCHAR beside[MAX_PATH];
    if (GetTempFileNameW(W(mine).c_str(), u"AHA", 0, beside) == 0) return 2;
    if (!MoveFileExW(W(source).c_str(), beside, MOVEFILE_REPLACE_EXISTING)) return 3;
    Note(list, platform::U8(beside));
    const std::string opened = MakeTemporary(temp, kClear);
    if (opened.empty()) return 4;
    const std::string folder = opened.substr(0, opened.rfind('.')) + "DIR";
    if (!platform::CreateHeldTemporaryFolder(W(folder).c_str())) return 5;
    if (!MoveFileExW(W(opened).c_str(), W(folder + "/report.docx").c_str(), 0)) return 6;
    Note(list, folder + "/report.docx");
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
    Note(mine / "paths", (opened / "report.docx").string());
    fs::create_directories(opened / "inner");
    WriteAll(opened / "inner" / "notes.txt", kClear);
    const fs::path saved = mine / "oeattdir";
    if (!platform::CreateHeldTemporaryFolder(W(saved).c_str())) return 2;
    WriteAll(saved / "figures.xls", kClear);
    if (!MoveFileExW(W(saved).c_str(), W(mine / "oea2B.tmp").c_str(), 0)) return 3;
    Note(mine / "paths", (mine / "oea2B.tmp" / "figures.xls").string());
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
        for (const char* name : {"TMP", "TEMP"}) ::unsetenv(name);
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
        PlatformRootTest::TearDown();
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
    const Witnesses deadFiles(dir_ / "dead" / "paths"), aliveFiles(dir_ / "alive" / "paths"),
        ownFiles(dir_ / "own" / "paths");
    ASSERT_EQ(deadFiles.size(), 3u);
    ASSERT_EQ(aliveFiles.size(), 3u);
    ASSERT_EQ(ownFiles.size(), 3u);

    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 0u) << "every process still holds its own";
    dead.Kill();
    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 3u);

    deadFiles.ExpectWipedAndGone();
    aliveFiles.ExpectWhole();
    ownFiles.ExpectWhole();
    // Whatever the dead process left of its own holding goes with its temporaries.
    EXPECT_TRUE(RecordsWithPrefix("krstage-").empty());
    EXPECT_EQ(RecordsWithPrefix("krhold-").size(), 6u) << "three records for each living process";
}

TEST_F(TemporariesTest, HeldFoldersGoWithTheirProcessWhereverTheyWereRenamed)
{
    Child dead([&] { return MakeFolders(dir_ / "dead"); }, true);
    ASSERT_EQ(dead.result(), 0);
    Child alive([&] { return MakeFolders(dir_ / "alive"); }, true);
    ASSERT_EQ(alive.result(), 0);
    ASSERT_EQ(MakeFolders(dir_ / "own"), 0);
    const Witnesses deadFiles(dir_ / "dead" / "paths");
    ASSERT_EQ(deadFiles.size(), 2u);
    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 0u) << "every process still holds its own";
    dead.Kill();
    // A folder made again under a dead one's name is another folder: never taken for it.
    fs::remove_all(dir_ / "dead" / "again");
    fs::create_directories(dir_ / "dead" / "again");
    WriteAll(dir_ / "dead" / "again" / "new.txt", "keep");

    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 2u);
    EXPECT_FALSE(fs::exists(dir_ / "dead" / "oea1A.tmp"));
    EXPECT_FALSE(fs::exists(dir_ / "dead" / "oea2B.tmp"));
    deadFiles.ExpectWipedAndGone();
    EXPECT_EQ(ReadAll(dir_ / "dead" / "again" / "new.txt"), "keep");
    for (const char* mine : {"alive", "own"}) {
        EXPECT_EQ(ReadAll(dir_ / mine / "oea1A.tmp" / "inner" / "notes.txt"), kClear) << mine;
        EXPECT_EQ(ReadAll(dir_ / mine / "oea2B.tmp" / "figures.xls"), kClear) << mine;
        EXPECT_TRUE(fs::is_directory(dir_ / mine / "again")) << mine;
    }
    // The records left are those of the folders that living processes hold: three each.
    EXPECT_EQ(RecordsWithPrefix("krhold-").size(), 6u);
}

// A record that is not exactly as the suite writes it names nothing: a folder is taken only by a
// record that reads as its own would, and no zero byte ends a path early at a file or folder that
// is not the one recorded.
TEST_F(TemporariesTest, ARecordCutShortOrHoldingAStrayByteRemovesNothing)
{
    const fs::path folder = dir_ / "oea1A.tmp";
    Child dead([&] { return platform::CreateHeldTemporaryFolder(W(folder).c_str()) ? 0 : 1; }, true);
    ASSERT_EQ(dead.result(), 0);
    dead.Kill();
    WriteAll(folder / "report.docx", kClear);
    WriteAll(dir_ / "victim", kClear);
    const std::vector<std::string> records = RecordsWithPrefix("krhold-");
    ASSERT_EQ(records.size(), 1u);
    const fs::path record = records[0];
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
        (dir_ / "victim").string() + "\n" + tail,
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

// What is mounted in a killed process's held folder (a file or a folder of someone's bound there)
// is not the folder's: the sweep takes the rest, never wipes or removes through the mount, and
// lets the record go.
TEST_F(TemporariesTest, WhatIsMountedInAHeldFolderIsLeftWhole)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser mounts here";
    const fs::path folder = dir_ / "oeb2B.tmp";
    Child dead([&] { return platform::CreateHeldTemporaryFolder(W(folder).c_str()) ? 0 : 1; }, true);
    ASSERT_EQ(dead.result(), 0);
    dead.Kill();
    const fs::path file = dir_ / "someones.docx", tree = dir_ / "someones";
    WriteAll(file, kClear);
    fs::create_directories(tree / "deep");
    WriteAll(tree / "deep" / "kept.docx", kClear);
    WriteAll(folder / "report.docx", kClear);
    WriteAll(folder / "bound.docx", "");
    fs::create_directories(folder / "sub" / "bound");
    struct Mounts {
        std::vector<fs::path> points;
        ~Mounts()
        {
            for (const fs::path& p : points) ::umount2(p.c_str(), MNT_DETACH);
        }
    } mounts;
    for (const auto& [from, to] : {std::pair{file, folder / "bound.docx"}, std::pair{tree, folder / "sub" / "bound"}}) {
        ASSERT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        mounts.points.push_back(to);
    }
    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 0u);
    EXPECT_TRUE(ReadAll(file) == kClear);
    EXPECT_TRUE(ReadAll(tree / "deep" / "kept.docx") == kClear);
    EXPECT_FALSE(fs::exists(folder / "report.docx"));
    EXPECT_TRUE(RecordsWithPrefix("krhold-").empty());
}

// A temporary moved to a name its caller chose (a Save As, the final name of a new version, a
// copy), or a held folder moved out of its folder, is the caller's, whatever the name looks like:
// the process that made it dies, and the next sweep leaves it whole.
TEST_F(TemporariesTest, WhatIsMovedToANameItsCallerChoseIsTheCallers)
{
    const fs::path user = dir_ / "user";
    fs::create_directories(user);
    for (const char* name : {"A1.tmp", "log1.tmp", "AB12.tmp"}) {
        SCOPED_TRACE(name);
        const fs::path saved = user / (std::string("saved-") + name);
        fs::create_directories(saved);
        const fs::path replaced = user / (std::string("replaced-") + name);
        fs::create_directories(replaced);
        WriteAll(replaced / name, "the user's older file");
        const fs::path copied = user / (std::string("copied-") + name);
        fs::create_directories(copied);
        const fs::path committed = user / (std::string("committed-") + name);
        fs::create_directories(committed);
        Child child(
            [&] {
                // Save As: the temporary moved to the name typed.
                const std::string a = MakeTemporary(TemporaryFolder(), kClear);
                if (a.empty() || !MoveFileExW(W(a).c_str(), W(saved / name).c_str(), MOVEFILE_COPY_ALLOWED)) return 1;
                // Save As over a file of the user's.
                const std::string b = MakeTemporary(TemporaryFolder(), kClear);
                if (b.empty() || !MoveFileExW(W(b).c_str(), W(replaced / name).c_str(), MOVEFILE_REPLACE_EXISTING))
                    return 2;
                const std::string c = MakeTemporary(TemporaryFolder(), kClear);
                if (c.empty() || !CopyFileW(W(c).c_str(), W(copied / name).c_str(), TRUE)) return 3;
                // A new version written beside its target and moved over it.
                WCHAR beside[MAX_PATH];
                if (GetTempFileNameW(W(committed).c_str(), u"TFR", 0, beside) == 0) return 4;
                WriteAll(platform::U8(beside), kClear);
                if (!MoveFileExW(beside, W(committed / name).c_str(), MOVEFILE_REPLACE_EXISTING)) return 5;
                // A held folder moved out of its folder, and what the user put in it.
                const fs::path folder = TemporaryFolder() / (std::string("oea") + name);
                if (!platform::CreateHeldTemporaryFolder(W(folder).c_str())) return 6;
                if (!MoveFileExW(W(folder).c_str(), W(saved / "folder").c_str(), 0)) return 7;
                WriteAll(saved / "folder" / name, kClear);
                return 0;
            },
            true);
        ASSERT_EQ(child.result(), 0);
        std::error_code ec;
        fs::create_hard_link(saved / name, user / (std::string("link-") + name), ec);
        ASSERT_FALSE(ec);
        child.Kill();
        platform::SweepAbandonedTemporaries();
        for (const fs::path& kept : {saved / name, replaced / name, copied / name, committed / name,
                                     saved / "folder" / name, user / (std::string("link-") + name)}) {
            EXPECT_TRUE(ReadAll(kept) == kClear) << kept;
        }
    }
}

// A held folder that someone else removes keeps its inode while its process holds it: a child
// makes eight held folders and removes each behind the platform's back, then makes the user's files
// next to it until one would land on the folder's inode, as the file system gives a freed inode to
// the next file made (it cannot: none must land), and saves over that file (or the first made). The
// save is the user's like any other: whole after the child is killed and the sweep has run.
TEST_F(TemporariesTest, AFolderRemovedBehindThePlatformsBackLeavesNothingHeldForTheNextFileMade)
{
    const fs::path user = dir_ / "user";
    fs::create_directories(user);
    constexpr int kTries = 8;
    Child dead(
        [&] {
            int landed = 0;
            for (int i = 0; i < kTries; ++i) {
                const fs::path folder = dir_ / ("oea" + std::to_string(i) + ".tmp");
                if (!platform::CreateHeldTemporaryFolder(W(folder).c_str())) return 1;
                struct stat st;
                if (::stat(folder.c_str(), &st) != 0 || ::rmdir(folder.c_str()) != 0) return 2;
                fs::path mine = LandOn(st.st_dev, st.st_ino, [&](int k) {
                    const fs::path made = user / ("report" + std::to_string(i) + "-" + std::to_string(k) + ".txt");
                    WriteAll(made, "the user's older text");
                    return made;
                });
                landed += mine.empty() ? 0 : 1;
                if (mine.empty()) mine = user / ("report" + std::to_string(i) + "-0.txt");
                Note(dir_ / "saved", mine.string());
                const std::string saved = MakeTemporary(TemporaryFolder(), kClear);
                if (saved.empty() || !MoveFileExW(W(saved).c_str(), W(mine).c_str(), MOVEFILE_REPLACE_EXISTING))
                    return 3;
            }
            return landed == 0 ? 0 : 10 + landed;
        },
        true);
    EXPECT_EQ(dead.result(), 0) << "10 and more: that many files landed on a held folder's inode";
    dead.Kill();
    platform::SweepAbandonedTemporaries();
    const std::vector<std::string> saved = Lines(dir_ / "saved");
    EXPECT_EQ(saved.size(), static_cast<size_t>(kTries));
    for (const std::string& mine : saved) EXPECT_TRUE(ReadAll(mine) == kClear) << mine;
}

// A private temporary folder of the user's own is taken as it is, with the user's files in it:
// the sweep takes only what a dead process of the suite made there.
TEST_F(TemporariesTest, NothingTheSuiteDidNotMakeIsTouched)
{
    const fs::path own = dir_ / "tmp";
    fs::create_directories(own);
    fs::permissions(own, fs::perms::owner_all);
    ::setenv("TMP", own.c_str(), 1);
    ::setenv("TEMP", own.c_str(), 1);
    ASSERT_EQ(TemporaryFolder(), own / "");
    const std::vector<fs::path> users = {own / "BEEF.tmp",
                                         own / "log1.tmp",
                                         own / "notes.tmp",
                                         own / "AHA1F.tmp",
                                         own / "krstage-0123",
                                         own / "CADIR" / "file.txt",
                                         own / "A1DIR/inner/deep.txt",
                                         own / "2024DIR" / "tax.pdf"};
    for (const fs::path& path : users) {
        fs::create_directories(path.parent_path());
        WriteAll(path, "the user's");
    }
    fs::create_directories(own / "Projects");
    Child dead([&] { return MakeTemporaries(dir_ / "dead"); }, true);
    ASSERT_EQ(dead.result(), 0);
    const Witnesses deadFiles(dir_ / "dead" / "paths");
    dead.Kill();
    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 3u);
    deadFiles.ExpectWipedAndGone();
    for (const fs::path& path : users) EXPECT_EQ(ReadAll(path), "the user's") << path;
    EXPECT_TRUE(fs::is_directory(own / "Projects"));
}

// The wipe zeroes a file through every name it has: a temporary that another name leads to (a copy
// finished by linking it to its final name, killed before the temporary's name went; a link the
// user made) loses only the suite's name.
TEST_F(TemporariesTest, ASweepNeverWritesThroughAnotherName)
{
    Child dead(
        [&] {
            WCHAR name[MAX_PATH];
            if (GetTempFileNameW(W(dir_).c_str(), u"KrC", 0, name) == 0) return 1;
            WriteAll(platform::U8(name), kClear);
            if (::link(platform::U8(name).c_str(), (dir_ / "finished.docx").c_str()) != 0) return 2;
            WriteAll(dir_ / "temporary", platform::U8(name));
            return 0;
        },
        true);
    ASSERT_EQ(dead.result(), 0);
    dead.Kill();
    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 1u);
    EXPECT_FALSE(fs::exists(ReadAll(dir_ / "temporary")));
    EXPECT_TRUE(ReadAll(dir_ / "finished.docx") == kClear);
}

// A record names one file or folder for good. A name the suite's temporary had once, used again by
// the user, is never taken for it. On a file system without birth times a record tells its folder
// by the handle the file system gives it (on ext4, its inode and the inode's generation): the
// killed holder's very folder is taken whole, the file the user put into it too, while a folder the
// user made again where one was removed, on its freed inode when the file system gives it back
// (tried a bounded number of times; said when it never does), is not. Every record that names
// nothing goes.
TEST_F(TemporariesTest, ANameUsedAgainIsNeverTakenForAnAbandonedTemporary)
{
    // Moved away by a rename that bypasses the platform, then ended normally.
    const fs::path target = dir_ / "report.docx";
    Child renamed(
        [&] {
            const std::string beside = MakeTemporary(dir_, kClear);
            if (beside.empty() || ::rename(beside.c_str(), target.c_str()) != 0) return 1;
            WriteAll(dir_ / "temporary", beside);
            return 0;
        },
        false);
    ASSERT_EQ(renamed.Wait(), 0);
    const fs::path reused = ReadAll(dir_ / "temporary");
    WriteAll(reused, "the user's");

    // Folders on a file system that keeps no birth times.
    const fs::path killed = dir_ / "oea3C.tmp", again = dir_ / "oea4D.tmp";
    Child noBirth(
        [&] {
            g_withoutBirthTimes = true;
            return platform::CreateHeldTemporaryFolder(W(killed).c_str()) &&
                           platform::CreateHeldTemporaryFolder(W(again).c_str())
                       ? 0
                       : 1;
        },
        true);
    ASSERT_EQ(noBirth.result(), 0);
    noBirth.Kill();
    WriteAll(killed / "mine.txt", kClear);
    const platform::testing::Witness put((killed / "mine.txt").string());
    const fs::path aside = dir_ / "aside";
    fs::create_directories(aside);
    struct stat old;
    ASSERT_EQ(::stat(again.c_str(), &old), 0);
    fs::remove_all(again);
    const bool landed = !LandOn(old.st_dev, old.st_ino, [&](int k) {
                             if (k > 0) fs::rename(again, aside / std::to_string(k));
                             fs::create_directory(again);
                             return again;
                         }).empty();
    if (!landed) {
        std::cout << "[   NOTE   ] the file system did not give the freed inode back: a folder made again on it "
                     "is not tried this run\n";
    }
    WriteAll(again / "mine.txt", "the user's");

    g_withoutBirthTimes = true;
    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 1u);
    g_withoutBirthTimes = false;
    EXPECT_EQ(ReadAll(reused), "the user's");
    EXPECT_TRUE(ReadAll(target) == kClear);
    EXPECT_FALSE(fs::exists(killed)) << "the killed holder's folder is known by its handle";
    EXPECT_TRUE(put.Overwritten(kClear.size(), 'c'));
    EXPECT_EQ(ReadAll(again / "mine.txt"), "the user's");
    EXPECT_TRUE(RecordsWithPrefix("krhold-").empty()) << "a record that names nothing goes";
}

// A program removes by path only a folder that IsHeldTemporaryFolder says it made and holds: the
// very folder, under its name or one it was renamed to in its folder; never a link to it, a folder
// made again under its name (made again until one would land on the held folder's inode, as the
// next folder made takes a freed one: none can while it is held), one it gave up, or any folder
// where the file system keeps no birth time to tell one from another.
TEST_F(TemporariesTest, AHeldFolderIsKnownByWhatItIsNeverByItsName)
{
    auto held = [](const fs::path& path) { return platform::IsHeldTemporaryFolder(W(path).c_str()) != FALSE; };
    const fs::path made = dir_ / "oea1.tmp";
    ASSERT_TRUE(platform::CreateHeldTemporaryFolder(W(made).c_str()));
    EXPECT_TRUE(held(made));
    fs::create_directory_symlink(made, dir_ / "link");
    EXPECT_FALSE(held(dir_ / "link"));

    // Renamed in its folder: held under its new name only.
    const fs::path renamed = dir_ / "oea2.tmp";
    ASSERT_TRUE(MoveFileExW(W(made).c_str(), W(renamed).c_str(), 0));
    EXPECT_TRUE(held(renamed));
    fs::create_directory(made);
    EXPECT_FALSE(held(made));

    // Removed by someone else, and made again under its name until one would land on the freed
    // inode, as the file system gives a freed inode to the next folder made: none lands while the
    // folder is held, and whatever is made there is not the folder held. Eight such folders, so
    // that the file system has the chance to give a freed inode back, also while other programs
    // make files at the same time.
    const fs::path aside = dir_ / "aside";
    fs::create_directory(aside);
    for (int i = 0; i < 8; ++i) {
        const fs::path folder = i == 0 ? renamed : dir_ / ("oeaR" + std::to_string(i) + ".tmp");
        if (i > 0) {
            ASSERT_TRUE(platform::CreateHeldTemporaryFolder(W(folder).c_str()));
        }
        struct stat before {};
        ASSERT_EQ(::stat(folder.c_str(), &before), 0);
        fs::remove(folder);
        const fs::path landed = LandOn(before.st_dev, before.st_ino, [&](int k) {
            if (k > 0) fs::rename(folder, aside / (std::to_string(i) + "-" + std::to_string(k)));
            fs::create_directory(folder);
            return folder;
        });
        EXPECT_TRUE(landed.empty()) << folder << ": a folder made again took the held folder's inode";
        EXPECT_FALSE(held(folder)) << folder;
    }
    // A folder of ours made there again is ours.
    fs::remove(renamed);
    ASSERT_TRUE(platform::CreateHeldTemporaryFolder(W(renamed).c_str()));
    EXPECT_TRUE(held(renamed));

    // Given up: removed by RemoveDirectoryW and made again, moved into another folder.
    const fs::path removed = dir_ / "oea3.tmp", moved = dir_ / "oea4.tmp";
    ASSERT_TRUE(platform::CreateHeldTemporaryFolder(W(removed).c_str()));
    ASSERT_TRUE(RemoveDirectoryW(W(removed).c_str()));
    fs::create_directory(removed);
    EXPECT_FALSE(held(removed));
    ASSERT_TRUE(platform::CreateHeldTemporaryFolder(W(moved).c_str()));
    fs::create_directory(dir_ / "inner");
    ASSERT_TRUE(MoveFileExW(W(moved).c_str(), W(dir_ / "inner" / "oea4.tmp").c_str(), 0));
    EXPECT_FALSE(held(dir_ / "inner" / "oea4.tmp"));

    // Known by what it is while it is held, also where the file system keeps no birth time.
    const fs::path noBirth = dir_ / "oea5.tmp";
    g_withoutBirthTimes = true;
    ASSERT_TRUE(platform::CreateHeldTemporaryFolder(W(noBirth).c_str()));
    EXPECT_TRUE(held(noBirth));
    ASSERT_TRUE(RemoveDirectoryW(W(noBirth).c_str()));
    fs::create_directory(noBirth);
    EXPECT_FALSE(held(noBirth));
    g_withoutBirthTimes = false;

    WriteAll(dir_ / "file", "a file");
    EXPECT_FALSE(held(dir_ / "file"));
    EXPECT_FALSE(held(dir_ / "missing"));
}

// A file from another file system moved onto a temporary's name (copied, then renamed over it) is
// held under that name like the temporary it replaced, and goes with its process.
TEST_F(TemporariesTest, ACopyFromAnotherFileSystemOntoATemporaryIsHeld)
{
    struct stat shm, here;
    const fs::path other = "/dev/shm";
    if (::stat(other.c_str(), &shm) != 0 || ::stat(dir_.c_str(), &here) != 0 || shm.st_dev == here.st_dev ||
        ::access(other.c_str(), W_OK) != 0) {
        GTEST_SKIP() << "no second file system to move from";
    }
    const fs::path source = other / ("kr-temporaries-test-" + std::to_string(::getpid()));
    WriteAll(source, kClear);
    Child dead(
        [&] {
            const std::string temporary = MakeTemporary(dir_, "");
            if (temporary.empty()) return 1;
            if (!MoveFileExW(W(source).c_str(), W(temporary).c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
                return 2;
            Note(dir_ / "paths", temporary);
            return 0;
        },
        true);
    ASSERT_EQ(dead.result(), 0);
    const Witnesses moved(dir_ / "paths");
    dead.Kill();
    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 1u);
    moved.ExpectWipedAndGone();
    fs::remove(source);
}

// Whether a record names `path`, a file or (ending in "/") a folder.
bool Recorded(const std::string& path)
{
    for (const std::string& record : RecordsWithPrefix("krhold-")) {
        const std::string text = ReadAll(record);
        if (text.rfind(path + "\n", 0) == 0) return true;
    }
    return false;
}

// What one process makes while sweeps run, `rounds` times: a clear temporary, a held folder with a
// clear file, and a clear source moved onto a temporary's name (as a source is taken out of its
// name before its wipe), each recorded as soon as it is made; all but those of the last `keep`
// rounds are given up again, so that the records stay few and the sweeps quick. The clear paths
// kept are listed in `mine`/paths; 0, or the step that failed.
int MakeWhileSwept(const fs::path& mine, int rounds, int keep)
{
    const std::string clear(64, 'c');
    fs::create_directories(mine);
    std::string list;
    for (int i = 0; i < rounds; ++i) {
        const std::string temporary = MakeTemporary(mine, clear);
        if (temporary.empty()) return 1;
        const fs::path held = mine / ("held" + std::to_string(i));
        if (!platform::CreateHeldTemporaryFolder(W(held).c_str())) return 2;
        WriteAll(held / "clear.txt", clear);
        const fs::path source = mine / ("source" + std::to_string(i));
        WriteAll(source, clear);
        const std::string onto = MakeTemporary(mine, "");
        if (onto.empty() || !MoveFileExW(W(source).c_str(), W(onto).c_str(), MOVEFILE_REPLACE_EXISTING)) return 3;
        if (!Recorded(temporary) || !Recorded(held.string() + "/") || !Recorded(onto)) return 4;
        if (i >= rounds - keep) {
            list += temporary + "\n" + (held / "clear.txt").string() + "\n" + onto + "\n";
        } else if (!DeleteFileW(W(temporary).c_str()) || !DeleteFileW(W(held / "clear.txt").c_str()) ||
                   !RemoveDirectoryW(W(held).c_str()) || !DeleteFileW(W(onto).c_str())) {
            return 5;
        }
    }
    WriteAll(mine / "paths", list);
    return 0;
}

// A sweep never meets a record between its making and its lock: with sweeps running back to back
// on two threads, processes make temporaries, held folders and moves onto temporaries' names, and
// this process makes some beside the sweeps. Each is recorded as soon as it is made; once the
// makers are killed, the next sweep leaves nothing of what they kept, and what this living process
// kept is whole and recorded.
TEST_F(TemporariesTest, WhatIsMadeWhileSweepsRunIsRecordedAndGoesWithItsProcess)
{
    constexpr int kMakers = 3, kRounds = 300, kKeep = 10;
    int go[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    // Forked before any thread of the test starts.
    std::vector<pid_t> makers;
    for (int m = 0; m < kMakers; ++m) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(go[1]);
            ::close(done[0]);
            char c = 0;
            const char rc = ::read(go[0], &c, 1) == 1
                                ? static_cast<char>(MakeWhileSwept(dir_ / std::to_string(m), kRounds, kKeep))
                                : 9;
            (void)!::write(done[1], &rc, 1);
            for (;;) ::pause();
        }
        ASSERT_GT(pid, 0);
        makers.push_back(pid);
    }
    ::close(go[0]);
    ::close(done[1]);
    std::atomic<bool> stop{false};
    std::vector<std::thread> sweepers;
    for (int i = 0; i < 2; ++i) {
        sweepers.emplace_back([&] {
            while (!stop) platform::SweepAbandonedTemporaries();
        });
    }
    ASSERT_EQ(::write(go[1], std::string(kMakers, 'g').data(), kMakers), kMakers);
    const int own = MakeWhileSwept(dir_ / "own", kRounds, kKeep);
    std::string results;
    for (char c = 0; results.size() < kMakers && ::read(done[0], &c, 1) == 1;) results += c;
    stop = true;
    for (std::thread& sweeper : sweepers) sweeper.join();
    for (pid_t pid : makers) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(go[1]);
    ::close(done[0]);
    EXPECT_EQ(own, 0);
    EXPECT_EQ(results, std::string(kMakers, '\0')) << "each maker's failed step, 0 for none";

    platform::SweepAbandonedTemporaries();
    for (int m = 0; m < kMakers; ++m) {
        const std::vector<std::string> kept = Lines(dir_ / std::to_string(m) / "paths");
        EXPECT_EQ(kept.size(), 3u * kKeep);
        for (const std::string& path : kept) EXPECT_FALSE(fs::exists(path)) << path;
    }
    const std::vector<std::string> mine = Lines(dir_ / "own" / "paths");
    ASSERT_EQ(mine.size(), 3u * kKeep);
    for (const std::string& path : mine) EXPECT_EQ(ReadAll(path), std::string(64, 'c')) << path;
    EXPECT_EQ(RecordsWithPrefix("krhold-").size(), 3u * kKeep) << "one record for each kept by this process";
    // Given up as a program does: nothing of this process is held after the test.
    for (size_t i = 0; i + 2 < mine.size(); i += 3) {
        EXPECT_TRUE(DeleteFileW(W(mine[i]).c_str()));
        EXPECT_TRUE(DeleteFileW(W(mine[i + 1]).c_str()));
        EXPECT_TRUE(RemoveDirectoryW(W(fs::path(mine[i + 1]).parent_path()).c_str()));
        EXPECT_TRUE(DeleteFileW(W(mine[i + 2]).c_str()));
    }
    EXPECT_TRUE(RecordsWithPrefix("krhold-").empty());
}

// The system as it is again when a test that played one lacking something ends, however it ends.
class Lacking {
public:
    explicit Lacking(unsigned lacks) { g_lacks = lacks; }
    ~Lacking() { g_lacks = 0; }
    Lacking(const Lacking&) = delete;
    Lacking& operator=(const Lacking&) = delete;
};

// However the system lets a record be made (with no name, then linked through /proc or by its
// descriptor; else under a staged name put in place by a rename that never replaces, by a second
// name, or by a rename to a name that nothing has), the record is there, held, as soon as the
// temporary is made; a killed process's temporaries are swept and a living one's stay; and nothing
// staged is left behind.
TEST_F(TemporariesTest, EveryWayOfMakingARecordGoesWithItsProcess)
{
    const char* const staged = "a rename that never replaces";
    struct Row {
        unsigned lacks;
        const char* named;  // how the record of a temporary made here is named
    } const rows[] = {
        {0, "a link through /proc"},
        {kProcLinks, ::geteuid() == 0 ? "a link by descriptor" : staged},
        {kProcLinks | kDescriptorLinks, staged},
        {kNameless, staged},
        {kNameless | kNoReplace, "a link"},
        {kNameless | kNoReplace | kHardLinks, "a rename"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.named + std::string(", lacking ") + std::to_string(row.lacks));
        const Lacking lacking(row.lacks);
        const fs::path mine = dir_ / std::to_string(&row - rows);
        Child dead([&] { return MakeTemporaries(mine / "dead"); }, true);
        ASSERT_EQ(dead.result(), 0);
        Child alive([&] { return MakeTemporaries(mine / "alive"); }, true);
        ASSERT_EQ(alive.result(), 0);
        const Witnesses deadFiles(mine / "dead" / "paths"), aliveFiles(mine / "alive" / "paths");
        g_named = "";
        const std::string own = MakeTemporary(mine, "");
        ASSERT_FALSE(own.empty());
        EXPECT_STREQ(g_named.load(), row.named);
        EXPECT_TRUE(Recorded(own));
        EXPECT_TRUE(DeleteFileW(W(own).c_str()));

        EXPECT_EQ(platform::SweepAbandonedTemporaries(), 0u) << "every process still holds its own";
        dead.Kill();
        EXPECT_EQ(platform::SweepAbandonedTemporaries(), 3u);
        deadFiles.ExpectWipedAndGone();
        aliveFiles.ExpectWhole();
        EXPECT_EQ(RecordsWithPrefix("krhold-").size(), 3u);
        EXPECT_TRUE(RecordsWithPrefix("krstage-").empty());
        alive.Kill();
        EXPECT_EQ(platform::SweepAbandonedTemporaries(), 3u);
        aliveFiles.ExpectWipedAndGone();
        EXPECT_TRUE(RecordsWithPrefix("krhold-").empty());
    }
}

// Makes and gives up temporaries, held folders and moves onto temporaries' names in `mine` until
// it is killed.
[[noreturn]] void MakeForever(const fs::path& mine)
{
    fs::create_directories(mine);
    const std::string clear(64, 'c');
    for (unsigned i = 0;; ++i) {
        const std::string temporary = MakeTemporary(mine, clear);
        const fs::path held = mine / ("held" + std::to_string(i));
        const bool folder = platform::CreateHeldTemporaryFolder(W(held).c_str());
        if (folder) WriteAll(held / "clear.txt", clear);
        const fs::path source = mine / ("source" + std::to_string(i));
        WriteAll(source, clear);
        const std::string onto = MakeTemporary(mine, "");
        if (!onto.empty()) MoveFileExW(W(source).c_str(), W(onto).c_str(), MOVEFILE_REPLACE_EXISTING);
        if (!temporary.empty()) DeleteFileW(W(temporary).c_str());
        if (folder) {
            DeleteFileW(W(held / "clear.txt").c_str());
            RemoveDirectoryW(W(held).c_str());
        }
        if (!onto.empty()) DeleteFileW(W(onto).c_str());
        ::unlink(source.c_str());
    }
}

// A process of the user stopped wherever it is (Ctrl-Z, a debugger) holds up no other: a maker of
// temporaries and a sweeper, both at work, are stopped together at 20 random moments; each time
// another process sweeps and makes a temporary, and ends within 20 s. With records made with no
// name and under staged names. Once the two are killed, the next sweep leaves no clear temporary
// and no record of theirs.
TEST_F(TemporariesTest, AStoppedMakerOrSweepHoldsUpNoOtherProcess)
{
    std::random_device seed;
    const unsigned seedValue = seed();
    std::mt19937 random(seedValue);
    SCOPED_TRACE("seed " + std::to_string(seedValue));
    for (const unsigned lacks : {0u, unsigned{kNameless}}) {
        SCOPED_TRACE(lacks ? "staged records" : "records made with no name");
        const Lacking lacking(lacks);
        const fs::path mine = dir_ / std::to_string(lacks);
        fs::create_directories(mine);
        const pid_t maker = ::fork();
        if (maker == 0) MakeForever(mine / "maker");
        const pid_t sweeper = ::fork();
        if (sweeper == 0) {
            for (;;) platform::SweepAbandonedTemporaries();
        }
        ASSERT_GT(maker, 0);
        ASSERT_GT(sweeper, 0);
        for (int stop = 0; stop < 20; ++stop) {
            ::poll(nullptr, 0, static_cast<int>(random() % 40));
            ::kill(maker, SIGSTOP);
            ::kill(sweeper, SIGSTOP);
            int status = 0;
            ASSERT_EQ(::waitpid(maker, &status, WUNTRACED), maker);
            ASSERT_EQ(::waitpid(sweeper, &status, WUNTRACED), sweeper);
            // The temporary is deleted, or left to the last sweep: its name's inode may be one
            // that the stopped maker was deleting, whose file is in use until it goes on.
            EXPECT_EQ(EndsWithin(20,
                                 [&] {
                                     platform::SweepAbandonedTemporaries();
                                     const std::string made = MakeTemporary(mine, kClear);
                                     const bool recorded = !made.empty() && Recorded(made);
                                     if (recorded) DeleteFileW(W(made).c_str());
                                     return recorded ? 0 : 1;
                                 }),
                      0)
                << "stop " << stop;
            ::kill(maker, SIGCONT);
            ::kill(sweeper, SIGCONT);
        }
        for (const pid_t pid : {maker, sweeper}) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        platform::SweepAbandonedTemporaries();
        // A source not yet moved onto a temporary's name is the user's file.
        for (const auto& entry : fs::recursive_directory_iterator(mine / "maker")) {
            if (entry.is_regular_file() && entry.path().filename().string().rfind("source", 0) != 0) {
                EXPECT_EQ(ReadAll(entry.path()).find('c'), std::string::npos) << entry.path();
            }
        }
        EXPECT_TRUE(RecordsWithPrefix("krhold-").empty());
        EXPECT_TRUE(RecordsWithPrefix("krstage-").empty());
    }
}

// A temporary opened to be deleted when its handle closes (or at the process's exit) whose name was
// taken over by a link to it (the file moved aside by a raw rename, a link put at its name): the
// delete judges what the name is now, so the link is never taken for the file. The file keeps its
// bytes and its record, and once it is back under its name and its process has gone, the sweep
// wipes and removes it.
TEST_F(TemporariesTest, ALinkAtADeleteOnCloseTemporarysNameNeverReleasesItsRecord)
{
    for (const bool atExit : {false, true}) {
        SCOPED_TRACE(atExit ? "at the process's exit" : "at the handle's close");
        const fs::path mine = dir_ / (atExit ? "exit" : "close"), aside = mine / "aside";
        fs::create_directories(mine);
        Child holder(
            [&] {
                const std::string made = MakeTemporary(TemporaryFolder(), kClear);
                if (made.empty()) return 1;
                Note(mine / "paths", made);
                HANDLE file = CreateFileW(W(made).c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
                if (file == INVALID_HANDLE_VALUE) return 2;
                if (::rename(made.c_str(), aside.c_str()) != 0 || ::symlink(aside.c_str(), made.c_str()) != 0) return 3;
                if (atExit) ExitProcess(0);
                return CloseHandle(file) ? 0 : 4;
            },
            !atExit);
        if (atExit) {
            EXPECT_EQ(holder.Wait(), 0);
        } else {
            ASSERT_EQ(holder.result(), 0);
        }
        const std::vector<std::string> made = Lines(mine / "paths");
        ASSERT_EQ(made.size(), 1u);
        EXPECT_TRUE(ReadAll(aside) == kClear) << "the file the link leads to is whole";
        // The link is left or removed; the temporary goes back under its name.
        struct stat st;
        if (::lstat(made[0].c_str(), &st) == 0) {
            ASSERT_TRUE(S_ISLNK(st.st_mode));
            ASSERT_EQ(::unlink(made[0].c_str()), 0);
        }
        ASSERT_EQ(::rename(aside.c_str(), made[0].c_str()), 0);
        const Witnesses clear(mine / "paths");
        if (!atExit) {
            EXPECT_EQ(platform::SweepAbandonedTemporaries(), 0u) << "its process still holds it";
            EXPECT_TRUE(ReadAll(made[0]) == kClear);
            holder.Kill();
        }
        EXPECT_EQ(platform::SweepAbandonedTemporaries(), 1u);
        clear.ExpectWipedAndGone();
    }
}

// A link to a held temporary is moved, or replaced by a move or a copy, as the link it is: the
// temporary under its own name keeps its record, and the sweep after its process died takes it;
// what was moved or copied onto the link's name is the caller's and stays.
TEST_F(TemporariesTest, ALinkToATemporaryIsMovedOrReplacedAsItself)
{
    struct Row {
        const char* what;
        std::function<bool(const fs::path& link, const fs::path& mine)> act;
        bool kept;  // the user's file ends at the link's name
    } const rows[] = {
        {"the link moved",
         [](const fs::path& link, const fs::path& mine) {
             return MoveFileExW(W(link).c_str(), W(mine / "moved").c_str(), 0) != FALSE;
         },
         false},
        {"a file moved onto the link",
         [](const fs::path& link, const fs::path& mine) {
             return MoveFileExW(W(mine / "source.txt").c_str(), W(link).c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
         },
         true},
        {"a file copied onto the link",
         [](const fs::path& link, const fs::path& mine) {
             return CopyFileW(W(mine / "source.txt").c_str(), W(link).c_str(), FALSE) != FALSE;
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path mine = dir_ / std::to_string(&row - rows), link = mine / "link";
        fs::create_directories(mine);
        WriteAll(mine / "source.txt", "the user's");
        Child holder(
            [&] {
                const std::string made = MakeTemporary(TemporaryFolder(), kClear);
                if (made.empty()) return 1;
                Note(mine / "paths", made);
                if (::symlink(made.c_str(), link.c_str()) != 0) return 2;
                return row.act(link, mine) ? 0 : 3;
            },
            true);
        ASSERT_EQ(holder.result(), 0);
        const Witnesses clear(mine / "paths");
        ASSERT_EQ(clear.size(), 1u);
        holder.Kill();
        EXPECT_EQ(platform::SweepAbandonedTemporaries(), 1u);
        clear.ExpectWipedAndGone();
        if (row.kept) {
            EXPECT_EQ(ReadAll(link), "the user's");
        }
    }
}

// A records folder that is not exactly the user's own private folder is mended or refused, never
// silently passed by. The user's own with another mode (a backup restored, a recursive chmod) is
// put back to 0700, said in the log, and what a killed process made is still swept. A link (even to
// a private folder of the user's) or a file there is refused with its reason in the log: no
// temporary or held folder is made, no clear source is moved onto a temporary's name, and the
// sweep answers that it could not look.
TEST_F(TemporariesTest, ARecordsFolderNotExactlyRightIsMendedOrRefused)
{
    const fs::path records = RecordFolder();
    platform::SweepAbandonedTemporaries();
    ASSERT_TRUE(fs::is_directory(records));
    CapturedLog log;
    for (const fs::perms mode : {fs::perms(0750), fs::perms(0500), fs::perms(0777)}) {
        SCOPED_TRACE(static_cast<int>(mode));
        fs::permissions(records, mode);
        log.Forget();
        Child dead([&] { return MakeTemporaries(dir_ / "dead" / std::to_string(static_cast<int>(mode))); }, true);
        ASSERT_EQ(dead.result(), 0);
        const Witnesses made(dir_ / "dead" / std::to_string(static_cast<int>(mode)) / "paths");
        dead.Kill();
        fs::permissions(records, mode);
        EXPECT_EQ(platform::SweepAbandonedTemporaries(), 3u);
        made.ExpectWipedAndGone();
        EXPECT_EQ(fs::status(records).permissions(), fs::perms::owner_all);
        EXPECT_TRUE(log.Holds(platform::logging::kWarn, "put back to 0700"));
    }
    // Asked at a program's start, the same: put right, and temporaries may be made.
    fs::permissions(records, fs::perms(0750));
    std::u16string reason = u"stale";
    EXPECT_TRUE(platform::CanRecordTemporaries(&reason));
    EXPECT_EQ(reason, u"");
    EXPECT_EQ(fs::status(records).permissions(), fs::perms::owner_all);

    const fs::path elsewhere = dir_ / "elsewhere";
    struct Broken {
        const char* what;
        std::function<void()> make;
        const char* why;
    } const broken[] = {
        {"a link to a private folder of the user's", [&] { fs::create_directory_symlink(elsewhere, records); },
         "is a link"},
        {"a file", [&] { WriteAll(records, "not a folder"); }, "is not a folder"},
    };
    const fs::path mine = dir_ / "mine";
    fs::create_directories(mine);
    for (const Broken& row : broken) {
        SCOPED_TRACE(row.what);
        const std::string temporary = MakeTemporary(mine, "");
        ASSERT_FALSE(temporary.empty());
        WriteAll(mine / "source.txt", kClear);
        // The records of what this process holds are set aside, and put back after.
        fs::rename(records, elsewhere);
        const size_t aside = std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator());
        row.make();
        log.Forget();

        WCHAR name[MAX_PATH];
        EXPECT_EQ(GetTempFileNameW(W(mine).c_str(), u"AHA", 0, name), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_FALSE(platform::CreateHeldTemporaryFolder(W(mine / "held").c_str()));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_FALSE(MoveFileExW(W(mine / "source.txt").c_str(), W(temporary).c_str(), MOVEFILE_REPLACE_EXISTING));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_TRUE(ReadAll(mine / "source.txt") == kClear);
        EXPECT_EQ(ReadAll(temporary), "");
        std::set<std::string> there;
        for (const auto& entry : fs::directory_iterator(mine)) there.insert(entry.path().string());
        EXPECT_EQ(there, (std::set<std::string>{temporary, (mine / "source.txt").string()}))
            << "nothing made that no sweep could find";
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(platform::SweepAbandonedTemporaries(), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_TRUE(log.Holds(platform::logging::kError, row.why));
        // A program's start is told the very reason the log holds.
        log.Forget();
        EXPECT_FALSE(platform::CanRecordTemporaries(&reason));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        const std::string told =
            "Temporaries are refused: the records folder " + records.string() + " " + row.why + ".";
        EXPECT_EQ(platform::U8(reason), told);
        EXPECT_TRUE(log.Holds(platform::logging::kError, told));
        EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), aside)
            << "nothing written through the link";

        fs::remove(records);
        fs::rename(elsewhere, records);
        EXPECT_TRUE(DeleteFileW(W(temporary).c_str()));
        fs::remove(mine / "source.txt");
    }
}

// An earlier version made a record empty and unlocked, under its guard of the records folder, and
// locked it a moment later: a sweep leaves an empty record while that guard is held (looking, never
// waiting), and takes it once it is not. A staged file that is not locked names nothing and goes.
TEST_F(TemporariesTest, ARecordAnEarlierVersionIsMakingIsLeftTillItsGuardIsFree)
{
    const fs::path records = RecordFolder();
    platform::SweepAbandonedTemporaries();
    const fs::path empty = records / "krhold-00000000000000a1", staged = records / "krstage-00000000000000a2";
    WriteAll(empty, "");
    WriteAll(staged, "");
    Child earlier(
        [&] {
            const int fd = ::open((records / "guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            lock.l_len = 1;
            return fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : 1;
        },
        true);
    ASSERT_EQ(earlier.result(), 0);
    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 0u);
    EXPECT_TRUE(fs::exists(empty));
    EXPECT_FALSE(fs::exists(staged));
    earlier.Kill();
    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 0u);
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_TRUE(fs::exists(records / "guard")) << "left as it was, unused";
}

// What lies in the records folder is checked as the folder is. After a recursive chmod that took
// every write bit (the folder 0500, an earlier version's guard and the records 0400), with only
// the records at 0400, and with a guard that is a folder: a program's start is told temporaries
// may be made, the sweep puts the user's own records right (said in the log) and takes a killed
// process's temporary while a living one's stays, and a temporary is made and recorded after. All
// without the superuser's powers, as a user meets modes. Where no record can be made (a records
// folder on a file system mounted read-only), the start is told why.
TEST_F(TemporariesTest, WhatLiesInTheRecordsFolderIsPutRightAsTheFolderIs)
{
    const fs::path records = RecordFolder();
    platform::SweepAbandonedTemporaries();
    CapturedLog log;
    const auto withoutWrite = [](const fs::path& path) {
        fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    };
    struct Row {
        const char* what;
        std::function<void()> make;
        bool mended;  // records had their mode put right
    } const rows[] = {
        {"chmod -R a-w",
         [&] {
             WriteAll(records / "guard", "");
             for (const auto& entry : fs::directory_iterator(records)) withoutWrite(entry.path());
             withoutWrite(records);
         },
         true},
        {"only the records 0400",
         [&] {
             for (const std::string& record : RecordsWithPrefix("krhold-")) fs::permissions(record, fs::perms(0400));
         },
         true},
        {"a guard that is a folder", [&] { fs::create_directories(records / "guard" / "inner"); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path mine = dir_ / std::to_string(&row - rows);
        fs::create_directories(mine);
        platform::testing::HeldInChild dead([&] { return MakeTemporary(mine, kClear); }),
            alive([&] { return MakeTemporary(mine, kClear); });
        ASSERT_FALSE(dead.path().empty());
        ASSERT_FALSE(alive.path().empty());
        const platform::testing::Witness clear(dead.path());
        dead.Kill();
        row.make();
        log.Forget();
        {
            AsAUser asAUser;
            std::u16string reason = u"stale";
            EXPECT_TRUE(platform::CanRecordTemporaries(&reason));
            EXPECT_EQ(reason, u"");
            EXPECT_EQ(fs::status(records).permissions(), fs::perms::owner_all);
            EXPECT_EQ(platform::SweepAbandonedTemporaries(), 1u);
            EXPECT_FALSE(fs::exists(dead.path()));
            EXPECT_TRUE(clear.Overwritten(kClear.size(), 'c'));
            EXPECT_TRUE(ReadAll(alive.path()) == kClear);
            EXPECT_EQ(log.Holds(platform::logging::kWarn, "it was put back to 0600"), row.mended);
            const std::string made = MakeTemporary(mine, "");
            ASSERT_FALSE(made.empty()) << GetLastError();
            EXPECT_TRUE(Recorded(made));
            EXPECT_TRUE(DeleteFileW(W(made).c_str()));
        }
        alive.Kill();
        EXPECT_EQ(platform::SweepAbandonedTemporaries(), 1u);
        fs::remove_all(records / "guard");
    }

    if (::geteuid() != 0) {
        std::cout << "[ SKIPPED ROW ] a records folder on a file system mounted read-only: only the superuser mounts\n";
        return;
    }
    ASSERT_EQ(::mount(records.c_str(), records.c_str(), nullptr, MS_BIND, nullptr), 0);
    const int remounted = ::mount(nullptr, records.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
    std::u16string reason;
    const BOOL can = platform::CanRecordTemporaries(&reason);
    ::umount2(records.c_str(), MNT_DETACH);
    ASSERT_EQ(remounted, 0);
    EXPECT_FALSE(can);
    EXPECT_EQ(platform::U8(reason), "Temporaries are refused: no record can be made in the records folder " +
                                        records.string() + " (Read-only file system).");
}

// No record or folder that another account owns is ever followed: a records folder that is
// another's refuses temporaries; a record that is another's is left unread, its temporary whole
// (once it is the user's again, the sweep takes it); and a killed process's held folder holding
// another account's file is taken but for that file, and its record goes, with a line in the log,
// rather than being kept for good.
TEST_F(TemporariesTest, WhatAnotherAccountOwnsIsNeverFollowedNorKeptForGood)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give a file to another account here";
    constexpr uid_t kOther = 65534;
    const fs::path records = RecordFolder();
    platform::SweepAbandonedTemporaries();
    CapturedLog log;

    ASSERT_EQ(::chown(records.c_str(), kOther, kOther), 0);
    WCHAR name[MAX_PATH];
    EXPECT_EQ(GetTempFileNameW(W(dir_).c_str(), u"AHA", 0, name), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 0u);
    EXPECT_TRUE(log.Holds(platform::logging::kError, "is not the user's own"));
    std::u16string reason;
    EXPECT_FALSE(platform::CanRecordTemporaries(&reason));
    EXPECT_EQ(platform::U8(reason), "Temporaries are refused: the records folder " + records.string() +
                                        " is not the user's own (its owner is 65534).");
    EXPECT_TRUE(fs::is_empty(dir_)) << "nothing made that no sweep could find";
    ASSERT_EQ(::chown(records.c_str(), 0, 0), 0);

    Child dead([&] { return MakeTemporary(dir_, kClear).empty() ? 1 : 0; }, true);
    ASSERT_EQ(dead.result(), 0);
    dead.Kill();
    const std::vector<std::string> made = RecordsWithPrefix("krhold-");
    ASSERT_EQ(made.size(), 1u);
    const std::string temporary = ReadAll(made[0]).substr(0, ReadAll(made[0]).find('\n'));
    ASSERT_EQ(::chown(made[0].c_str(), kOther, kOther), 0);
    log.Forget();
    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 0u);
    EXPECT_TRUE(ReadAll(temporary) == kClear);
    EXPECT_TRUE(fs::exists(made[0]));
    EXPECT_TRUE(log.Holds(platform::logging::kWarn, "not the user's own"));
    ASSERT_EQ(::chown(made[0].c_str(), 0, 0), 0);
    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 1u);
    EXPECT_FALSE(fs::exists(temporary));

    const fs::path folder = dir_ / "oea1A.tmp";
    Child holder(
        [&] {
            if (!platform::CreateHeldTemporaryFolder(W(folder).c_str())) return 1;
            WriteAll(folder / "mine.txt", kClear);
            WriteAll(folder / "theirs.txt", "another account's");
            return 0;
        },
        true);
    ASSERT_EQ(holder.result(), 0);
    holder.Kill();
    ASSERT_EQ(::chown((folder / "theirs.txt").c_str(), kOther, kOther), 0);
    const platform::testing::Witness mine((folder / "mine.txt").string());
    log.Forget();
    {
        AsAUser user;
        EXPECT_EQ(platform::SweepAbandonedTemporaries(), 0u);
    }
    EXPECT_FALSE(fs::exists(folder / "mine.txt"));
    EXPECT_TRUE(mine.Overwritten(kClear.size(), 'c'));
    EXPECT_EQ(ReadAll(folder / "theirs.txt"), "another account's");
    EXPECT_TRUE(RecordsWithPrefix("krhold-").empty()) << "no record kept for good";
    EXPECT_TRUE(log.Holds(platform::logging::kWarn, folder.string()));
}

// A killed process's held folder is taken whole: a read-only clear file, a tree 20 levels deep, a
// read-only folder and one that cannot even be listed, each with clear content, are all wiped and
// gone. What the user linked there (a folder, a read-only file, a second name of one) loses only
// the link: the user's files keep their bytes and their modes. A held folder that can never be
// taken whole (a second name of a user's file that no one may open: its mode is the user's) loses
// all else, and its record goes with a line in the log rather than being kept for good.
TEST_F(TemporariesTest, AHeldFolderIsSweptWholeHoweverDeepAndWhateverItsModes)
{
    const fs::path folder = dir_ / "oea1A.tmp", user = dir_ / "user", partly = dir_ / "oea2B.tmp";
    fs::create_directories(user / "docs" / "sub");
    WriteAll(user / "docs" / "a.txt", "the user's");
    WriteAll(user / "docs" / "sub" / "b.txt", "the user's");
    WriteAll(user / "report.txt", "the user's");
    WriteAll(user / "shared.txt", "the user's");
    for (const char* file : {"docs/a.txt", "report.txt", "shared.txt"}) fs::permissions(user / file, fs::perms(0400));
    fs::path deep = folder / "deep";
    for (int level = 1; level <= 20; ++level) deep /= std::to_string(level);
    Child dead(
        [&] {
            if (!platform::CreateHeldTemporaryFolder(W(folder).c_str())) return 1;
            const fs::path paths = dir_ / "paths";
            fs::create_directories(deep);
            fs::create_directories(folder / "readonly");
            fs::create_directories(folder / "sealed");
            for (const fs::path& clear :
                 {folder / "attachment.txt", deep / "deep.txt", deep.parent_path().parent_path() / "halfway.txt",
                  folder / "readonly" / "inner.txt", folder / "sealed" / "inner.txt"}) {
                WriteAll(clear, kClear);
                Note(paths, clear.string());
            }
            if (!platform::CreateHeldTemporaryFolder(W(partly).c_str())) return 2;
            WriteAll(partly / "attachment.txt", kClear);
            Note(paths, (partly / "attachment.txt").string());
            return 0;
        },
        true);
    ASSERT_EQ(dead.result(), 0);
    const Witnesses clear(dir_ / "paths");
    ASSERT_EQ(clear.size(), 6u);
    WriteAll(user / "locked.txt", "the user's");
    fs::permissions(user / "locked.txt", fs::perms::none);
    fs::create_hard_link(user / "locked.txt", partly / "locked.txt");
    fs::create_directory_symlink(user / "docs", folder / "docs");
    fs::create_symlink(user / "report.txt", folder / "report.txt");
    fs::create_hard_link(user / "shared.txt", folder / "shared.txt");
    fs::permissions(folder / "attachment.txt", fs::perms(0400));
    fs::permissions(folder / "readonly", fs::perms(0500));
    fs::permissions(folder / "sealed", fs::perms::none);
    dead.Kill();
    CapturedLog log;
    {
        AsAUser asAUser;
        EXPECT_EQ(platform::SweepAbandonedTemporaries(), 1u);
    }
    EXPECT_FALSE(fs::exists(folder));
    clear.ExpectWipedAndGone();
    for (const char* file : {"docs/a.txt", "docs/sub/b.txt", "report.txt", "shared.txt"})
        EXPECT_EQ(ReadAll(user / file), "the user's") << file;
    for (const char* file : {"docs/a.txt", "report.txt", "shared.txt"})
        EXPECT_EQ(fs::status(user / file).permissions(), fs::perms(0400)) << file;
    EXPECT_EQ(fs::status(user / "locked.txt").permissions(), fs::perms::none);
    EXPECT_EQ(fs::hard_link_count(user / "locked.txt"), 2u);
    EXPECT_TRUE(RecordsWithPrefix("krhold-").empty()) << "a record kept for good";
    EXPECT_TRUE(log.Holds(platform::logging::kWarn, partly.string()));
}

bool RunProgram(std::vector<std::string> argv)
{
    return platform::testing::RunQuietly(std::move(argv));
}

// A file system of its own, mounted at `folder`/mnt while the test wants it (the superuser only):
// made by `make` in an image below `folder` and mounted through a loop device, as a removable drive
// is, or (`make` empty) one of `type` that needs no device (tmpfs, ramfs). Unmounted however the
// test ends, lazily where it is still busy, its loop device freed with it (mount sets it to go
// with the mount). Its image, mount point and loop device are its own, so tests may run at once.
class TestFileSystem {
public:
    TestFileSystem(const fs::path& folder, std::vector<std::string> make, std::string type = {},
                   std::uintmax_t size = 8 << 20)
        : image_(folder / "image"), mountPoint_(folder / "mnt"), type_(std::move(type))
    {
        fs::create_directories(folder);
        if (make.empty()) return;
        std::ofstream(image_, std::ios::binary).close();
        fs::resize_file(image_, size);
        make.push_back(image_.string());
        const std::string program = make[0];
        if (!RunProgram(std::move(make))) unfit_ = program + " could not make a file system here";
    }
    ~TestFileSystem()
    {
        if (mounted_ && !Unmount()) RunProgram({"umount", "-l", mountPoint_.string()});
        SetFree();
    }
    TestFileSystem(const TestFileSystem&) = delete;
    TestFileSystem& operator=(const TestFileSystem&) = delete;

    const fs::path& path() const { return mountPoint_; }
    // Mounts it (read-only, or on another loop device than the last): empty, or why it cannot be.
    std::string Mount(bool readOnly = false, bool anotherDevice = false)
    {
        if (!unfit_.empty()) return unfit_;
        fs::create_directories(mountPoint_);
        if (anotherDevice && lastDevice_ != 0) SetAside(lastDevice_);
        std::vector<std::string> mount = {"mount"};
        if (!type_.empty()) {
            mount.insert(mount.end(), {"-t", type_, "-o", readOnly ? "ro" : "rw", type_});
        } else {
            mount.insert(mount.end(), {"-o", readOnly ? "loop,ro" : "loop,rw", image_.string()});
        }
        mount.push_back(mountPoint_.string());
        mounted_ = RunProgram(mount);
        SetFree();
        struct stat st;
        if (!mounted_ || ::stat(mountPoint_.c_str(), &st) != 0) return "this system cannot mount " + Kind() + " here";
        lastDevice_ = st.st_dev;
        return {};
    }
    bool Unmount()
    {
        if (mounted_ && RunProgram({"umount", mountPoint_.string()})) mounted_ = false;
        return !mounted_;
    }
    dev_t device() const { return lastDevice_; }
    // Whether any byte of the image, read while it is not mounted, still holds `bytes`.
    bool ImageHolds(const std::string& bytes) const
    {
        std::ifstream in(image_, std::ios::binary);
        std::string image(fs::file_size(image_), '\0');
        in.read(image.data(), static_cast<std::streamsize>(image.size()));
        return std::string_view(image).find(bytes) != std::string_view::npos;
    }

private:
    std::string Kind() const { return type_.empty() ? "a file system on a loop device" : type_; }
    // Takes the loop device `device` for a blank image, so that the next mount goes to another one.
    void SetAside(dev_t device)
    {
        char link[PATH_MAX] = {};
        const std::string sys = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
        if (::readlink(sys.c_str(), link, sizeof link - 1) <= 0) return;
        const std::string loop = "/dev/" + fs::path(link).filename().string(), blank = image_.string() + ".aside";
        std::ofstream(blank, std::ios::binary).close();
        fs::resize_file(blank, 1 << 20);
        // Recorded first: a test killed while it holds the device leaves it for the next root to free.
        asideRecord_.emplace("loop", loop, blank);
        if (RunProgram({"losetup", loop, blank})) {
            aside_ = loop;
        } else {
            asideRecord_.reset();
        }
    }
    void SetFree()
    {
        if (!aside_.empty()) RunProgram({"losetup", "-d", aside_});
        aside_.clear();
        asideRecord_.reset();
    }

    fs::path image_, mountPoint_;
    std::string type_, unfit_, aside_;
    std::optional<platform::testing::LeftoverRecord> asideRecord_;
    bool mounted_ = false;
    dev_t lastDevice_ = 0;
};

// Clear content that nothing else on a test's file system holds, and a piece of it that is found
// in any block where some of it is left.
const std::string kStick = [] {
    std::string text;
    while (text.size() < 65536) text += "clear words of a stopped program, ";
    return text;
}();
const std::string kStickPiece = kStick.substr(0, 70);

// What a program stopped while it worked on `folder` leaves there: a clear source moved onto a
// temporary's name beside it before its wipe, and a held folder with a clear file. Their paths go
// to `list`, one a line; 0, or the step that failed.
int LeaveClearContent(const fs::path& folder, const fs::path& list)
{
    fs::create_directories(folder);
    const fs::path source = folder / "report.docx";
    WriteAll(source, kStick);
    WCHAR beside[MAX_PATH];
    if (GetTempFileNameW(W(folder).c_str(), u"AHA", 0, beside) == 0) return 1;
    if (!MoveFileExW(W(source).c_str(), beside, MOVEFILE_REPLACE_EXISTING)) return 2;
    Note(list, platform::U8(beside));
    const fs::path held = folder / "oea1A.tmp";
    if (!platform::CreateHeldTemporaryFolder(W(held).c_str())) return 3;
    WriteAll(held / "attachment.txt", kStick);
    Note(list, held.string());
    return 0;
}

// Where the file system keeps no birth time (ext4 made with 128-byte inodes, as NFSv3 and many
// FUSE file systems keep none either), what a killed program left in the temporary folder is still
// known by its handle and swept, and no clear byte of it is left on the file system. Where the file
// system keeps neither a birth time nor a handle (ramfs), no temporary is made there, and a
// program's start is told why.
TEST_F(TemporariesTest, WhereNoBirthTimeIsKeptTemporariesAreSweptOrNeverMade)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can mount a file system here";
    CapturedLog log;
    {
        TestFileSystem ext4(dir_ / "ext4", {"mkfs.ext4", "-q", "-F", "-I", "128"});
        if (const std::string why = ext4.Mount(); !why.empty()) GTEST_SKIP() << why;
        const fs::path temp = ext4.path() / "tmp";
        fs::create_directory(temp);
        fs::permissions(temp, fs::perms::owner_all);
        struct statx sx {};
        ASSERT_EQ(::statx(AT_FDCWD, temp.c_str(), 0, STATX_BTIME, &sx), 0);
        ASSERT_FALSE(sx.stx_mask & STATX_BTIME) << "this ext4 keeps birth times";
        ::setenv("TMP", temp.c_str(), 1);
        std::u16string reason;
        EXPECT_TRUE(platform::CanRecordTemporaries(&reason)) << platform::U8(reason);
        Child killed([&] { return LeaveClearContent(TemporaryFolder(), dir_ / "paths"); }, true);
        ASSERT_EQ(killed.result(), 0);
        killed.Kill();
        EXPECT_EQ(platform::SweepAbandonedTemporaries(), 2u);
        for (const std::string& path : Lines(dir_ / "paths")) EXPECT_FALSE(fs::exists(path)) << path;
        EXPECT_TRUE(RecordsWithPrefix("krhold-").empty());
        ASSERT_TRUE(ext4.Unmount());
        EXPECT_FALSE(ext4.ImageHolds(kStickPiece)) << "clear content left on the file system";
    }
    TestFileSystem ram(dir_ / "ram", {}, "ramfs");
    if (const std::string why = ram.Mount(); !why.empty()) GTEST_SKIP() << why;
    const fs::path temp = ram.path() / "tmp";
    fs::create_directory(temp);
    fs::permissions(temp, fs::perms::owner_all);
    ::setenv("TMP", temp.c_str(), 1);
    log.Forget();
    std::u16string reason;
    EXPECT_FALSE(platform::CanRecordTemporaries(&reason));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_SYSTEM_LIMITATION));
    const std::string told = "Temporaries are refused: the temporary folder " + (temp / "").string() +
                             " is on a file system that keeps neither a birth time nor a handle";
    EXPECT_EQ(platform::U8(reason).rfind(told, 0), 0u) << platform::U8(reason);
    EXPECT_TRUE(log.Holds(platform::logging::kError, told));
    // The file system is the cause, told apart from a folder the user may not write: whether a
    // temporary is asked for, a held folder, or a copy or move into a folder there (with TMP
    // elsewhere), which writes under a temporary's name first.
    ::unsetenv("TMP");
    WriteAll(dir_ / "report.docx", kClear);
    WCHAR name[MAX_PATH];
    EXPECT_EQ(GetTempFileNameW(W(temp).c_str(), u"AHA", 0, name), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_SYSTEM_LIMITATION));
    EXPECT_FALSE(platform::CreateHeldTemporaryFolder(W(temp / "held").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_SYSTEM_LIMITATION));
    EXPECT_TRUE(log.Holds(platform::logging::kError, "Temporaries are refused in " + temp.string()));
    EXPECT_TRUE(fs::is_empty(temp)) << "nothing made that no sweep could know";
    // A copy or a move there (with TMP elsewhere) is written under its own name, never under a
    // temporary's: made only where nothing is, and a file already there is kept.
    EXPECT_TRUE(CopyFileW(W(dir_ / "report.docx").c_str(), W(temp / "report.docx").c_str(), TRUE));
    EXPECT_TRUE(ReadAll(temp / "report.docx") == kClear);
    EXPECT_FALSE(MoveFileExW(W(dir_ / "report.docx").c_str(), W(temp / "report.docx").c_str(), MOVEFILE_COPY_ALLOWED));
    EXPECT_TRUE(ReadAll(dir_ / "report.docx") == kClear);
    fs::remove(temp / "report.docx");
    EXPECT_TRUE(MoveFileExW(W(dir_ / "report.docx").c_str(), W(temp / "report.docx").c_str(), MOVEFILE_COPY_ALLOWED));
    EXPECT_TRUE(ReadAll(temp / "report.docx") == kClear);
    EXPECT_FALSE(fs::exists(dir_ / "report.docx"));
    EXPECT_EQ(std::distance(fs::directory_iterator(temp), fs::directory_iterator()), 1);
    EXPECT_TRUE(RecordsWithPrefix("krhold-").empty());
}

// A record is kept while what it names cannot be judged or taken: a removable drive holding what a
// killed program left (a clear source moved onto a temporary's name before its wipe, a held folder
// with a clear file) is unmounted, its mount point left empty or removed, or mounted read-only at
// the next sweep: nothing is taken, the records stay and the log says why. Back, read-write and on
// another loop device (so on another device number), the next sweep takes all of it, and no byte of
// the clear content is left on the drive. A tmpfs keeps nothing once unmounted: its records go.
TEST_F(TemporariesTest, ARecordIsKeptUntilWhatItNamesCanBeJudged)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can mount a file system here";
    auto unmounted = [](TestFileSystem& drive) { ASSERT_TRUE(drive.Unmount()); };
    auto readOnly = [](TestFileSystem& drive) {
        ASSERT_TRUE(drive.Unmount());
        ASSERT_EQ(drive.Mount(true), "");
    };
    struct Away {
        const char* what;
        const char* inodes;  // their size: 128 bytes keep no birth time
        std::function<void(TestFileSystem&)> away;
    } const rows[] = {
        {"unmounted", "256", unmounted},
        {"unmounted, its mount point removed, without birth times", "128",
         [](TestFileSystem& drive) {
             ASSERT_TRUE(drive.Unmount());
             fs::remove(drive.path());
         }},
        {"mounted read-only", "256", readOnly},
        {"mounted read-only, without birth times", "128", readOnly},
    };
    CapturedLog log;
    int row = 0;
    for (const Away& away : rows) {
        SCOPED_TRACE(away.what);
        const fs::path here = dir_ / std::to_string(++row);
        TestFileSystem drive(here, {"mkfs.ext4", "-q", "-F", "-I", away.inodes});
        if (const std::string why = drive.Mount(); !why.empty()) GTEST_SKIP() << why;
        const dev_t first = drive.device();
        Child killed([&] { return LeaveClearContent(drive.path() / "docs", here / "paths"); }, true);
        ASSERT_EQ(killed.result(), 0);
        killed.Kill();
        const std::vector<std::string> left = Lines(here / "paths");
        ASSERT_EQ(left.size(), 2u);
        away.away(drive);
        log.Forget();
        EXPECT_EQ(platform::SweepAbandonedTemporaries(), 0u);
        EXPECT_EQ(RecordsWithPrefix("krhold-").size(), 2u) << "a record went while its object was away";
        for (const std::string& path : left) EXPECT_TRUE(log.Holds(platform::logging::kWarn, path)) << path;
        EXPECT_TRUE(log.Holds(platform::logging::kWarn, "kept for a later sweep"));

        ASSERT_TRUE(drive.Unmount());
        ASSERT_EQ(drive.Mount(false, true), "");
        if (drive.device() == first) std::cout << "[   NOTE   ] the drive came back on the same device\n";
        EXPECT_EQ(platform::SweepAbandonedTemporaries(), 2u);
        for (const std::string& path : left) EXPECT_FALSE(fs::exists(path)) << path;
        EXPECT_TRUE(RecordsWithPrefix("krhold-").empty());
        ASSERT_TRUE(drive.Unmount());
        EXPECT_FALSE(drive.ImageHolds(kStickPiece)) << "clear content left on the drive";
    }

    TestFileSystem memory(dir_ / "memory", {}, "tmpfs");
    if (const std::string why = memory.Mount(); !why.empty()) GTEST_SKIP() << why;
    Child killed([&] { return LeaveClearContent(memory.path() / "docs", dir_ / "memory" / "paths"); }, true);
    ASSERT_EQ(killed.result(), 0);
    killed.Kill();
    ASSERT_TRUE(memory.Unmount());
    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 0u);
    EXPECT_TRUE(RecordsWithPrefix("krhold-").empty()) << "kept for a tmpfs that is gone";
}

// Without the superuser: a record whose folder was removed from a file system that is there goes,
// and one whose object cannot be reached now is kept, said in the log, and its temporary taken once
// it can be reached again: its folder's folder refuses to be looked in (the folder cannot be
// opened), or its folder itself does (the folder opens, the object in it does not).
TEST_F(TemporariesTest, ARecordWhoseFolderIsGoneGoesOneOutOfReachWaits)
{
    Child killed(
        [&] {
            return LeaveClearContent(dir_ / "gone" / "docs", dir_ / "gone.paths") != 0 ||
                           LeaveClearContent(dir_ / "shut" / "docs", dir_ / "out.paths") != 0 ||
                           LeaveClearContent(dir_ / "unsearchable" / "docs", dir_ / "out.paths") != 0
                       ? 1
                       : 0;
        },
        true);
    ASSERT_EQ(killed.result(), 0);
    killed.Kill();
    const std::vector<std::string> out = Lines(dir_ / "out.paths");
    ASSERT_EQ(out.size(), 4u);
    const platform::testing::Witness shut(out[0]), unsearchable(out[2]);
    fs::remove_all(dir_ / "gone");
    fs::permissions(dir_ / "shut", fs::perms::none);
    fs::permissions(dir_ / "unsearchable" / "docs", fs::perms::owner_read | fs::perms::owner_write);
    CapturedLog log;
    {
        AsAUser user;
        EXPECT_EQ(platform::SweepAbandonedTemporaries(), 0u);
    }
    fs::permissions(dir_ / "shut", fs::perms::owner_all);
    fs::permissions(dir_ / "unsearchable" / "docs", fs::perms::owner_all);
    EXPECT_EQ(RecordsWithPrefix("krhold-").size(), 4u) << "only the records of what cannot be reached stay";
    for (const std::string& path : out) EXPECT_TRUE(log.Holds(platform::logging::kWarn, path)) << path;
    EXPECT_TRUE(log.Holds(platform::logging::kWarn, "it cannot be reached now"));
    EXPECT_TRUE(ReadAll(out[0]) == kStick);
    EXPECT_TRUE(ReadAll(out[2]) == kStick);
    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 4u);
    for (const std::string& path : out) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(shut.Overwritten(kStick.size(), kStick[0]));
    EXPECT_TRUE(unsearchable.Overwritten(kStick.size(), kStick[0]));
    EXPECT_TRUE(RecordsWithPrefix("krhold-").empty());
}

// A record an earlier version wrote ends at the birth time and names the file system by its device
// alone: with a birth time it is judged as that version judged it, and its temporary is wiped and
// gone; without one ("0 0", a file system that keeps none) nothing tells its object from a file
// made later on its inode, so that file is left whole, and its record goes with a line in the log.
TEST_F(TemporariesTest, ARecordOfAnEarlierVersionIsReadAsItWasMeant)
{
    Child dead(
        [&] {
            for (int i = 0; i < 2; ++i) {
                const std::string made = MakeTemporary(dir_, kClear);
                if (made.empty()) return 1;
                Note(dir_ / "paths", made);
            }
            return 0;
        },
        true);
    ASSERT_EQ(dead.result(), 0);
    dead.Kill();
    const std::vector<std::string> made = Lines(dir_ / "paths");
    ASSERT_EQ(made.size(), 2u);
    const platform::testing::Witness born(made[0]);
    for (const std::string& record : RecordsWithPrefix("krhold-")) {
        std::string text = ReadAll(record);
        const bool first = text.rfind(made[0] + "\n", 0) == 0;
        // The path and the first four numbers: device, inode, birth seconds and nanoseconds.
        size_t end = text.rfind('\n');
        for (int word = 0; word < 4; ++word) end = text.find(' ', end + 1);
        text.resize(end);
        if (!first) text = text.substr(0, text.rfind(' ', text.rfind(' ') - 1)) + " 0 0";
        WriteAll(record, text);
    }
    CapturedLog log;
    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 1u);
    EXPECT_FALSE(fs::exists(made[0]));
    EXPECT_TRUE(born.Overwritten(kClear.size(), 'c'));
    EXPECT_TRUE(ReadAll(made[1]) == kClear);
    EXPECT_TRUE(log.Holds(platform::logging::kWarn, made[1]));
    EXPECT_TRUE(RecordsWithPrefix("krhold-").empty());
}

// A maker ended at any step of making a temporary (its file, its identity, its record, the names
// they get) leaves nothing that the next sweep does not take: no empty file under a temporary's
// name that no record names, no record. Each step in turn, until a maker gets through; that one's
// temporary goes with its process too.
TEST_F(TemporariesTest, AMakerEndedAtAnyStepLeavesNothingUnswept)
{
    constexpr int kMostSteps = 200;
    int step = 1;
    for (; step <= kMostSteps; ++step) {
        SCOPED_TRACE(step);
        const fs::path folder = dir_ / std::to_string(step);
        fs::create_directories(folder);
        Child maker(
            [&] {
                g_steps = 0;
                g_endAtStep = step;
                WCHAR name[MAX_PATH];
                const UINT made = GetTempFileNameW(W(folder).c_str(), u"AHA", 0, name);
                g_endAtStep = 0;
                return made != 0 ? 0 : 1;
            },
            true);
        const int result = maker.result();
        maker.Kill();
        platform::SweepAbandonedTemporaries();
        EXPECT_TRUE(fs::is_empty(folder)) << "left by a maker ended at step " << step;
        EXPECT_TRUE(RecordsWithPrefix("krhold-").empty());
        EXPECT_TRUE(RecordsWithPrefix("krstage-").empty());
        if (result == 0) break;
        ASSERT_EQ(result, -1) << "the maker failed rather than ended";
    }
    EXPECT_LE(step, kMostSteps) << "no maker got through";
}

// A file system that names its files afresh (FUSE, whose server hands out node numbers anew; a
// share mounted with noserverino) gives nothing a sweep could know a file by: no temporary is made
// there, told as the file system's fault, and a record an earlier version made there judges
// nothing: its object is left as it is, however well its numbers fit what is there now.
TEST_F(TemporariesTest, WhereFilesAreNamedAfreshNothingIsMadeNorJudged)
{
    constexpr std::uint64_t kFuse = 0x65735546, kCifs = 0xFF534D42, kSmb2 = 0xFE534D42, kExt4 = 0xEF53;
    const struct {
        std::uint64_t type;
        const char* options;
        bool afresh;
    } kinds[] = {
        {kFuse, "rw,user_id=0,group_id=0", true},
        {kFuse, "", true},
        {kCifs, "rw,vers=3.1.1,noserverino,cache=strict", true},
        {kSmb2, "rw,noserverino", true},
        {kCifs, "rw,vers=3.1.1,serverino,cache=strict", false},
        {kCifs, "rw,noserverinos", false},
        {kCifs, "", false},
        {kExt4, "rw,noserverino", false},
        {0x58465342, "rw,relatime", false},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(std::to_string(kind.type) + " " + kind.options);
        const std::string why = platform::kernel::testing::NamesFilesAfresh(kind.type, kind.options);
        EXPECT_EQ(!why.empty(), kind.afresh) << why;
        if (kind.afresh) {
            EXPECT_EQ(why.rfind("names its files afresh", 0), 0u) << why;
        }
    }
    // The mount table as the kernel writes it: the options of the mount asked for, after its
    // type and source; a table cut short or a line of another shape tells nothing.
    const std::string table =
        "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
        "61 28 0:52 / /mnt/share rw,relatime shared:1 - cifs //host/share "
        "rw,vers=3.1.1,noserverino\n"
        "62 28 0:53 / /mnt/a\\040b rw master:2 - fuse.bindfs /src rw,user_id=0\n";
    const struct {
        std::string table;
        std::uint64_t id;
        const char* options;  // null: none to be had
    } tables[] = {
        {table, 61, "rw,vers=3.1.1,noserverino"},
        {table, 62, "rw,user_id=0"},
        {table, 22, "rw"},
        {table, 63, nullptr},
        {table.substr(0, table.size() - 1), 62, nullptr},
        {"61 28 0:52 / /mnt/share rw - cifs //host/share\n", 61, nullptr},
        {"61 28 0:52 / /mnt/share rw - cifs //host/share rw extra\n", 61, nullptr},
        {"61 28 0:52 / /mnt/share rw - cifs //host/share \n", 61, nullptr},
        {"+61 28 0:52 / /m rw - cifs s rw\n", 61, nullptr},
    };
    for (const auto& row : tables) {
        SCOPED_TRACE(row.table);
        std::string options;
        const bool read = platform::kernel::testing::SuperOptionsIn(row.table, row.id, &options);
        EXPECT_EQ(read, row.options != nullptr);
        if (read && row.options) {
            EXPECT_EQ(options, row.options);
        }
    }

    // A record an earlier version made on FUSE, whose numbers are those of the file at its name now.
    Child dead([&] { return MakeTemporary(dir_, kClear).empty() ? 1 : 0; }, true);
    ASSERT_EQ(dead.result(), 0);
    dead.Kill();
    const std::vector<std::string> records = RecordsWithPrefix("krhold-");
    ASSERT_EQ(records.size(), 1u);
    std::string text = ReadAll(records[0]);
    const std::string path = text.substr(0, text.find('\n'));
    std::vector<std::string> words;
    std::string numbers = text.substr(text.find('\n') + 1);
    for (size_t from = 0; from <= numbers.size();) {
        const size_t space = std::min(numbers.find(' ', from), numbers.size());
        words.push_back(numbers.substr(from, space - from));
        from = space + 1;
    }
    ASSERT_EQ(words.size(), 8u) << numbers;
    // FUSE gives no file-system id: the device tells, as it does for this file.
    words[4] = "0";
    words[5] = std::to_string(kFuse);
    words[7] = "-";
    text = path + "\n";
    for (size_t i = 0; i < words.size(); ++i) text += (i ? " " : "") + words[i];
    WriteAll(records[0], text);
    CapturedLog log;
    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 0u);
    EXPECT_TRUE(ReadAll(path) == kClear) << "a file taken by numbers handed out afresh";
    EXPECT_TRUE(log.Holds(platform::logging::kWarn, "names its files afresh"));
    EXPECT_TRUE(log.Holds(platform::logging::kWarn, path));
    EXPECT_TRUE(RecordsWithPrefix("krhold-").empty());
}

// A FUSE pass-through of `source` at `mnt` (with `options`, none when empty), served in the
// foreground by a bindfs this test starts, so that its end waits for the server; `unfit()` says why
// none could be mounted here.
class PassThrough {
public:
    PassThrough(const fs::path& source, const fs::path& mnt, const std::string& options) : mnt_(mnt)
    {
        if (::geteuid() != 0) {
            unfit_ = "only the superuser can mount a file system here";
            return;
        }
        std::string bindfs;
        for (const char* folder : {"/usr/bin/", "/bin/"}) {
            if (bindfs.empty() && ::access((std::string(folder) + "bindfs").c_str(), X_OK) == 0)
                bindfs = std::string(folder) + "bindfs";
        }
        if (bindfs.empty() || ::access("/dev/fuse", R_OK | W_OK) != 0) {
            unfit_ = "no FUSE pass-through here";
            return;
        }
        fs::create_directories(mnt);
        std::vector<std::string> argv = {bindfs, "-f"};
        if (!options.empty()) argv.insert(argv.end(), {"-o", options});
        argv.insert(argv.end(), {source.string(), mnt.string()});
        std::vector<char*> args;
        for (std::string& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        if (::posix_spawn(&server_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            server_ = -1;
            unfit_ = "bindfs could not be started";
            return;
        }
        bool mounted = false;
        for (int look = 0; look < 500 && !mounted; ++look) {
            struct statfs sf;
            mounted = ::statfs(mnt.c_str(), &sf) == 0 && static_cast<unsigned long long>(sf.f_type) == 0x65735546;
            if (!mounted) ::usleep(20000);
        }
        if (!mounted) unfit_ = "bindfs could not mount here";
    }
    ~PassThrough()
    {
        if (server_ < 0) return;
        ::kill(server_, SIGCONT);
        RunProgram({"umount", mnt_.string()}) || RunProgram({"umount", "-l", mnt_.string()});
        ::kill(server_, SIGTERM);
        while (::waitpid(server_, nullptr, 0) < 0 && errno == EINTR) {}
    }
    PassThrough(const PassThrough&) = delete;
    PassThrough& operator=(const PassThrough&) = delete;
    const std::string& unfit() const { return unfit_; }
    pid_t server() const { return server_; }

private:
    fs::path mnt_;
    pid_t server_ = -1;
    std::string unfit_;
};

// A FUSE pass-through mounted here: the temporary folder there is refused at a program's start,
// and no temporary, held folder or copy is made in a folder there, each told as the file system's
// fault.
TEST_F(TemporariesTest, OnAFuseMountNoTemporaryIsMade)
{
    const fs::path source = dir_ / "source", mnt = dir_ / "mnt";
    fs::create_directories(source / "tmp");
    fs::create_directories(source / "docs");
    fs::permissions(source / "tmp", fs::perms::owner_all);
    const PassThrough drive(source, mnt, "");
    if (!drive.unfit().empty()) GTEST_SKIP() << drive.unfit();
    CapturedLog log;
    ::setenv("TMP", (mnt / "tmp").c_str(), 1);
    std::u16string reason;
    EXPECT_FALSE(platform::CanRecordTemporaries(&reason));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_SYSTEM_LIMITATION));
    EXPECT_NE(platform::U8(reason).find("is on a file system that names its files afresh (FUSE"), std::string::npos)
        << platform::U8(reason);
    ::unsetenv("TMP");
    WriteAll(dir_ / "report.docx", kClear);
    WCHAR name[MAX_PATH];
    EXPECT_EQ(GetTempFileNameW(W(mnt / "docs").c_str(), u"AHA", 0, name), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_SYSTEM_LIMITATION));
    EXPECT_FALSE(platform::CreateHeldTemporaryFolder(W(mnt / "docs" / "held").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_SYSTEM_LIMITATION));
    EXPECT_TRUE(log.Holds(platform::logging::kError, "Temporaries are refused in " + (mnt / "docs").string()));
    EXPECT_TRUE(fs::is_empty(source / "docs")) << "nothing made that no sweep could know";
    // A file moved there from another file system is written under its own name, never under a
    // temporary's: made only where nothing is, and a file already there is kept.
    EXPECT_TRUE(
        MoveFileExW(W(dir_ / "report.docx").c_str(), W(mnt / "docs" / "report.docx").c_str(), MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(ReadAll(source / "docs" / "report.docx"), kClear);
    EXPECT_FALSE(fs::exists(dir_ / "report.docx"));
    WriteAll(dir_ / "other.docx", "another");
    EXPECT_FALSE(
        MoveFileExW(W(dir_ / "other.docx").c_str(), W(mnt / "docs" / "report.docx").c_str(), MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(ReadAll(source / "docs" / "report.docx"), kClear);
    EXPECT_EQ(fs::directory_iterator(source / "docs")->path().filename(), "report.docx");
    EXPECT_EQ(std::distance(fs::directory_iterator(source / "docs"), fs::directory_iterator()), 1);
    EXPECT_TRUE(RecordsWithPrefix("krhold-").empty());
}

// The names in `folder`.
std::set<std::string> NamesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// A start never waits on a FUSE drive whose server is stopped (as on a share that does not
// answer): the unfinished file a gone writer left there is swept on a thread of its own, its record
// kept, and a sweep once the server answers again wipes and removes it.
TEST_F(TemporariesTest, AStartNeverWaitsOnADriveThatDoesNotAnswer)
{
    const fs::path source = dir_ / "source", mnt = dir_ / "mnt";
    fs::create_directories(source / "docs");
    // Nothing kept by the kernel: every look at the drive asks its server.
    const PassThrough drive(source, mnt, "attr_timeout=0,entry_timeout=0");
    if (!drive.unfit().empty()) GTEST_SKIP() << drive.unfit();
    const pid_t server = drive.server();
    // A writer that made its unfinished file there, wrote into it and went.
    Child writer(
        [&] {
            std::u16string made;
            if (!platform::CreateUnfinishedFile(W(mnt / "docs" / "report.txt").c_str(), &made)) return 0;
            std::ofstream(platform::U8(made), std::ios::binary) << kClear;
            return 1;
        },
        false);
    ASSERT_EQ(writer.result(), 1);
    writer.Wait();
    ASSERT_EQ(NamesIn(source / "docs").size(), 1u);
    const fs::path left = source / "docs" / *NamesIn(source / "docs").begin();
    ASSERT_TRUE(left.string().ends_with(".unfinished")) << left;
    ASSERT_EQ(RecordsWithPrefix("krhold-").size(), 1u);

    ::kill(server, SIGSTOP);
    // In a child of its own, so that a start held by the drive fails the test rather than hangs it.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t start = ::fork();
    if (start == 0) {
        ::close(fds[0]);
        platform::SweepAbandonedTemporariesInPassing();
        const char done = 1;
        (void)!::write(fds[1], &done, 1);
        ::_exit(0);
    }
    ::close(fds[1]);
    struct pollfd ended {
        fds[0], POLLIN, 0
    };
    int ready;
    do ready = ::poll(&ended, 1, 20000);
    while (ready < 0 && errno == EINTR);
    ::close(fds[0]);
    EXPECT_EQ(ready, 1) << "the start waited on the drive whose server is stopped";
    // Its sweep of the drive may still wait there: the process ends all the same.
    ::kill(start, SIGKILL);
    bool reaped = false;
    for (int look = 0; look < 2000 && !reaped; ++look) {
        reaped = ::waitpid(start, nullptr, WNOHANG) == start;
        if (!reaped) ::usleep(10000);
    }
    EXPECT_TRUE(reaped) << "a start held by a stopped drive could not be ended";
    ::kill(server, SIGCONT);
    if (!reaped) ::waitpid(start, nullptr, 0);
    EXPECT_TRUE(fs::exists(left)) << "swept while its drive did not answer";
    EXPECT_EQ(RecordsWithPrefix("krhold-").size(), 1u) << "its record kept for a later sweep";
    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 1u);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(RecordsWithPrefix("krhold-").empty());
}

// What a process ending with its side sweep still at work looks at once its end has begun.
struct EndingSweep {
    pid_t server = -1;
    std::string left;
    int report = -1;
} g_ending;

// Run at the end of a process whose side sweep a stopped drive holds, after what its end takes down
// first: lets the drive answer, waits (bounded) for that sweep to take what it came for, and
// reports 1 when it told nothing meanwhile, 2 when it told, 0 when it took nothing in time.
void ReportWhatAnEndingSweepTold()
{
    ::kill(g_ending.server, SIGCONT);
    bool swept = false;
    for (int look = 0; look < 3000 && !swept; ++look) {
        swept = !fs::exists(g_ending.left) && RecordsWithPrefix("krhold-").empty();
        if (!swept) ::usleep(10000);
    }
    bool told = false;
    for (const auto& line : platform::logging::TakeCaptured())
        told = told || line.text.find("An unfinished file a stopped program left") != std::string::npos;
    const char report = !swept ? 0 : told ? 2 : 1;
    (void)!::write(g_ending.report, &report, 1);
}

// A start's side sweep, held by a drive that does not answer, may still run while its process
// ends: once that end has begun it tells nothing (the log reads its settings from stores the end
// takes down), and what it takes is taken all the same.
TEST_F(TemporariesTest, ASideSweepTellsNothingOnceItsProcessEnds)
{
    const fs::path source = dir_ / "source", mnt = dir_ / "mnt";
    fs::create_directories(source / "docs");
    const PassThrough drive(source, mnt, "attr_timeout=0,entry_timeout=0");
    if (!drive.unfit().empty()) GTEST_SKIP() << drive.unfit();
    Child writer(
        [&] {
            std::u16string made;
            return platform::CreateUnfinishedFile(W(mnt / "docs" / "report.txt").c_str(), &made) ? 1 : 0;
        },
        false);
    ASSERT_EQ(writer.result(), 1);
    writer.Wait();
    ASSERT_EQ(NamesIn(source / "docs").size(), 1u);
    ASSERT_EQ(RecordsWithPrefix("krhold-").size(), 1u);
    g_ending.server = drive.server();
    g_ending.left = (source / "docs" / *NamesIn(source / "docs").begin()).string();

    ::kill(drive.server(), SIGSTOP);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t start = ::fork();
    if (start == 0) {
        ::close(fds[0]);
        g_ending.report = fds[1];
        platform::logging::StartCapture();
        // Registered before the sweep starts, so run after what the sweep registers for the end.
        std::atexit(ReportWhatAnEndingSweepTold);
        platform::SweepAbandonedTemporariesInPassing();
        std::exit(0);
    }
    ::close(fds[1]);
    struct pollfd ended {
        fds[0], POLLIN, 0
    };
    int ready;
    do ready = ::poll(&ended, 1, 60000);
    while (ready < 0 && errno == EINTR);
    char report = -1;
    if (ready == 1 && ::read(fds[0], &report, 1) != 1) report = -1;
    ::close(fds[0]);
    ::kill(start, SIGKILL);
    while (::waitpid(start, nullptr, 0) < 0 && errno == EINTR) {}
    EXPECT_EQ(report, 1) << "0: nothing swept in time; 2: told after the end began; -1: no report";
}

// Where no recorded temporary can be made (a file system that names its files afresh, played
// here), a copy is written beside its target under a name that says it is unfinished and put in
// place only when whole: a copy that fails for want of room, or a writer killed midway, leaves the
// name holding what it held (the very file agreed to, or nothing), and a start wipes and removes
// what the killed writer left, only that.
TEST_F(TemporariesTest, WhereNoTemporaryCanBeMadeACopyTakesItsNameOnlyWhole)
{
    const fs::path docs = dir_ / "docs";
    fs::create_directories(docs);
    const std::string big(1 << 20, 'c');
    WriteAll(dir_ / "big.txt", big);
    WriteAll(docs / "report.txt", "the person's report");
    platform::FileIdentity agreed;
    ASSERT_TRUE(platform::GetFileIdentity(W(docs / "report.txt").c_str(), &agreed));
    g_fileSystemType = 0x65735546;
    struct Back {
        ~Back() { g_fileSystemType = 0; }
    } back;
    // Too little room (a file-size limit plays the full drive): the copy fails, every name kept.
    const struct {
        const char* what;
        const char* target;
        bool killed;
    } rows[] = {
        {"over the agreed file, failing for room", "report.txt", false},
        {"over the agreed file, killed midway", "report.txt", true},
        {"at a new name, failing for room", "new.txt", false},
        {"at a new name, killed midway", "new.txt", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Child writer(
            [&] {
                struct rlimit none {
                    0, 0
                }, room{64 * 1024, 64 * 1024};
                ::setrlimit(RLIMIT_CORE, &none);
                ::signal(SIGXFSZ, row.killed ? SIG_DFL : SIG_IGN);
                ::setrlimit(RLIMIT_FSIZE, &room);
                const bool copied =
                    platform::CopyFileReplacingOnly(W(dir_ / "big.txt").c_str(), W(docs / row.target).c_str(),
                                                    std::string(row.target) == "report.txt" ? &agreed : nullptr);
                return copied ? 1 : GetLastError() == ERROR_SUCCESS ? 2 : 0;
            },
            false);
        if (!row.killed) {
            EXPECT_EQ(writer.result(), 0) << "the copy told as failed";
        }
        writer.Wait();
        EXPECT_EQ(ReadAll(docs / "report.txt"), "the person's report");
        EXPECT_FALSE(fs::exists(docs / "new.txt"));
        std::set<std::string> names = NamesIn(docs);
        names.erase("report.txt");
        if (!row.killed) {
            EXPECT_TRUE(names.empty()) << "what a failed copy wrote is removed";
        } else {
            ASSERT_EQ(names.size(), 1u) << "the killed writer's unfinished file";
            const std::string left = *names.begin();
            EXPECT_EQ(left.rfind(std::string(row.target) + ".", 0), 0u) << left;
            EXPECT_TRUE(left.ends_with(".unfinished")) << left;
            EXPECT_EQ(platform::SweepAbandonedTemporaries(), 1u);
        }
        EXPECT_EQ(NamesIn(docs), std::set<std::string>{"report.txt"});
        EXPECT_TRUE(RecordsWithPrefix("krhold-").empty());
    }
    // With room, the agreed file is replaced whole, and nothing else stays.
    WriteAll(dir_ / "small.txt", "a newer report");
    EXPECT_TRUE(
        platform::CopyFileReplacingOnly(W(dir_ / "small.txt").c_str(), W(docs / "report.txt").c_str(), &agreed));
    EXPECT_EQ(ReadAll(docs / "report.txt"), "a newer report");
    EXPECT_EQ(NamesIn(docs), std::set<std::string>{"report.txt"});
    EXPECT_TRUE(RecordsWithPrefix("krhold-").empty());
}

// A start takes of unfinished files only those that a gone writer recorded before it made them:
// one of a living process stays, as does a file of the same form that no record names, and one
// whose name another file took after its writer's end is that file's (a link is never followed).
TEST_F(TemporariesTest, AStartTakesOnlyTheUnfinishedFilesAGoneWriterRecorded)
{
    const fs::path docs = dir_ / "docs";
    fs::create_directories(docs);
    Child gone(
        [&] {
            std::u16string made;
            if (!platform::CreateUnfinishedFile(W(docs / "doc.txt").c_str(), &made)) return 1;
            WriteAll(platform::U8(made), "clear words");
            Note(dir_ / "gone", platform::U8(made));
            return 0;
        },
        true);
    ASSERT_EQ(gone.result(), 0);
    Child linked(
        [&] {
            std::u16string made;
            if (!platform::CreateUnfinishedFile(W(docs / "doc.txt").c_str(), &made)) return 1;
            Note(dir_ / "linked", platform::U8(made));
            return 0;
        },
        true);
    ASSERT_EQ(linked.result(), 0);
    std::u16string mine;
    ASSERT_TRUE(platform::CreateUnfinishedFile(W(docs / "doc.txt").c_str(), &mine));
    WriteAll(platform::U8(mine), "mine, still being written");
    const fs::path unrecorded = docs / "doc.txt.0123456789abcdef.unfinished";
    WriteAll(unrecorded, "someone's");
    const std::string left = Lines(dir_ / "gone").at(0), relinked = Lines(dir_ / "linked").at(0);
    EXPECT_EQ(fs::path(left).parent_path(), docs);
    // Opened before the sweep, so that what becomes of its bytes can be read afterwards.
    const int witness = ::open(left.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(witness, 0);
    WriteAll(dir_ / "elsewhere.txt", "another file");
    fs::remove(relinked);
    fs::create_symlink(dir_ / "elsewhere.txt", relinked);

    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 0u) << "their writers live";
    gone.Kill();
    linked.Kill();
    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 1u);
    EXPECT_FALSE(fs::exists(left));
    char bytes[16] = {};
    EXPECT_EQ(::pread(witness, bytes, sizeof bytes, 0), 11);
    EXPECT_EQ(std::string(bytes, 11), std::string(11, '\0')) << "wiped before it went";
    ::close(witness);
    EXPECT_EQ(ReadAll(platform::U8(mine)), "mine, still being written");
    EXPECT_EQ(ReadAll(unrecorded), "someone's");
    EXPECT_TRUE(fs::is_symlink(relinked));
    EXPECT_EQ(ReadAll(dir_ / "elsewhere.txt"), "another file");
    EXPECT_EQ(RecordsWithPrefix("krhold-").size(), 1u) << "only this process's own record stays";
    EXPECT_TRUE(DeleteFileW(mine.c_str()));
    EXPECT_TRUE(RecordsWithPrefix("krhold-").empty());
}

// A file system is known by what it keeps across devices: its UUID where the record and the file
// system have one (xfs takes its id from its device number, so a drive back on another device has
// another id), else its id, else its device; the records of the versions before as they were
// meant. Numbers that do not read as a record's name nothing.
TEST(TemporaryRecords, AFileSystemIsKnownByWhatItKeepsAcrossDevices)
{
    constexpr std::uint64_t kXfs = 0x58465342, kExt4 = 0xEF53;
    const std::string uuid = "4ef43bd4227843a3a70eabcc4451fb16", other = "661145ee9c6e4b85b5039ef7571961d7";
    // dev 7:1 is 1793; fsid 0x70100000000 (xfs: its device); the ext4 id from its UUID.
    const std::string xfs = "1793 131 1700000000 5 7700164673536 " + std::to_string(kXfs) + " - " + uuid;
    const std::string ext4 = "1792 12 1700000000 5 1863324114468116427 " + std::to_string(kExt4) + " - ";
    const struct {
        const char* what;
        std::string numbers;
        std::uint64_t type, fsid, dev;
        std::string uuid;
        int named;
    } rows[] = {
        {"xfs back on another device", xfs, kXfs, 7705465225216, 1794, uuid, 1},
        {"xfs where it was", xfs, kXfs, 7700164673536, 1793, uuid, 1},
        {"xfs whose UUID is not had now: its id decides", xfs, kXfs, 7705465225216, 1794, "", 0},
        {"another xfs on the same device", xfs, kXfs, 7700164673536, 1793, other, 1},
        {"another xfs on another device", xfs, kXfs, 7705465225216, 1794, other, 0},
        {"the same UUID on a file system of another type", xfs, kExt4, 7705465225216, 1794, uuid, 0},
        {"ext4 with its UUID on another device", ext4 + other, kExt4, 1863324114468116427, 1800, other, 1},
        {"ext4 recorded without a UUID", ext4 + "-", kExt4, 1863324114468116427, 1800, other, 1},
        {"a record of the version before: its id", ext4.substr(0, ext4.size() - 1), kExt4, 1863324114468116427, 1800,
         other, 1},
        {"a record of the version before on xfs", xfs.substr(0, xfs.rfind(' ')), kXfs, 7705465225216, 1794, uuid, 0},
        {"no id now: the device", xfs, kXfs, 0, 1793, "", 1},
        {"an earlier version's record: the device", "1793 131 1700000000 5", kXfs, 7700164673536, 1794, uuid, 0},
        {"an earlier version's record where it was", "1793 131 1700000000 5", kXfs, 1, 1793, "", 1},
        {"a UUID in capitals", ext4 + "4EF43BD4227843A3A70EABCC4451FB16", kExt4, 1, 1792, "", -1},
        {"a UUID with dashes", ext4 + "4ef43bd4-2278-43a3-a70e-abcc4451fb16", kExt4, 1, 1792, "", -1},
        {"a UUID of zeros", ext4 + "0000", kExt4, 1, 1792, "", -1},
        {"no UUID word", ext4, kExt4, 1, 1792, "", -1},
        {"a word after the UUID", xfs + " 1", kXfs, 1, 1793, uuid, -1},
        {"a UUID not hexadecimal", ext4 + "4ef43bd4g", kExt4, 1, 1792, "", -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.what) + ": " + row.numbers);
        EXPECT_EQ(platform::kernel::testing::RecordNamesFileSystem(row.numbers, row.type, row.fsid, row.dev, row.uuid),
                  row.named);
    }
}

// The UUID of a block device where the kernel gives none of its file system: what the links of
// /dev/disk/by-uuid say of it, in a record's digits; a link of another device, one leading to no
// block device or one whose name is no UUID tells nothing.
TEST(TemporaryRecords, ABlockDevicesUuidIsReadFromTheLinksNamedByIt)
{
    std::string device;
    struct stat st {};
    for (const auto& entry : fs::directory_iterator("/dev")) {
        if (::stat(entry.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            device = entry.path().string();
            break;
        }
    }
    if (device.empty()) GTEST_SKIP() << "no block device here to lead a link to";
    const fs::path links = fs::temp_directory_path() / ("kr-uuid-links-" + std::to_string(::getpid()));
    fs::remove_all(links);
    fs::create_directories(links);
    fs::create_symlink("/dev/null", links / "1111-2222");
    fs::create_symlink(links / "nowhere", links / "3333-4444");
    EXPECT_EQ(platform::kernel::testing::UuidOfDevice(links.string(), st.st_rdev), "");
    fs::create_symlink(device, links / "1A2B-3C4D");
    EXPECT_EQ(platform::kernel::testing::UuidOfDevice(links.string(), st.st_rdev), "1a2b3c4d");
    EXPECT_EQ(platform::kernel::testing::UuidOfDevice(links.string(), st.st_rdev + 1), "");
    fs::remove(links / "1A2B-3C4D");
    fs::create_symlink(device, links / "label\\x20of a disk");
    EXPECT_EQ(platform::kernel::testing::UuidOfDevice(links.string(), st.st_rdev), "");
    fs::remove_all(links);
}

// An xfs drive holding what a killed program left comes back on another loop device (another device
// number, and so another file-system id): the next sweep knows it by its UUID and takes all of it.
TEST_F(TemporariesTest, AnXfsDriveBackOnAnotherDeviceIsStillItself)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can mount a file system here";
    // The smallest xfs that its tools make.
    TestFileSystem drive(dir_ / "xfs", {"mkfs.xfs", "-q", "-f"}, {}, std::uintmax_t{300} << 20);
    if (const std::string why = drive.Mount(); !why.empty()) GTEST_SKIP() << why;
    const dev_t first = drive.device();
    Child killed([&] { return LeaveClearContent(drive.path() / "docs", dir_ / "paths"); }, true);
    ASSERT_EQ(killed.result(), 0);
    killed.Kill();
    const std::vector<std::string> left = Lines(dir_ / "paths");
    ASSERT_EQ(left.size(), 2u);
    ASSERT_TRUE(drive.Unmount());
    ASSERT_EQ(drive.Mount(false, true), "");
    if (drive.device() == first) GTEST_SKIP() << "the drive came back on the same device";
    CapturedLog log;
    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 2u);
    for (const std::string& path : left) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_FALSE(log.Holds(platform::logging::kWarn, "not mounted"));
    EXPECT_TRUE(RecordsWithPrefix("krhold-").empty());
}

// The name of the loop device numbered `dev` ("/dev/loop3"); empty where it has none.
std::string LoopDeviceOf(dev_t dev)
{
    char link[PATH_MAX] = {};
    const std::string sys = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    if (::readlink(sys.c_str(), link, sizeof link - 1) <= 0) return {};
    return "/dev/" + fs::path(link).filename().string();
}

// The unfinished file a gone writer left on a drive is judged only on that drive, known by its
// file system's UUID: another drive mounted at its folder, even from the very device it was on,
// keeps the record (said once in the log, not at every sweep), and the drive itself mounted again
// from another device is the drive, whose sweep takes the file.
TEST_F(TemporariesTest, AnUnfinishedFilesDriveIsKnownByWhatItIsNotWhereItIsMountedFrom)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can mount a file system here";
    TestFileSystem drive(dir_ / "a", {"mkfs.ext4", "-q", "-F"});
    if (const std::string why = drive.Mount(); !why.empty()) GTEST_SKIP() << why;
    fs::create_directories(drive.path() / "docs");
    Child writer(
        [&] {
            std::u16string made;
            if (!platform::CreateUnfinishedFile(W(drive.path() / "docs" / "report.txt").c_str(), &made)) return 0;
            std::ofstream(platform::U8(made), std::ios::binary) << kClear;
            return 1;
        },
        false);
    ASSERT_EQ(writer.result(), 1);
    writer.Wait();
    ASSERT_EQ(NamesIn(drive.path() / "docs").size(), 1u);
    const std::string name = *NamesIn(drive.path() / "docs").begin();
    ASSERT_TRUE(name.ends_with(".unfinished")) << name;
    ASSERT_EQ(RecordsWithPrefix("krhold-").size(), 1u);
    const std::string device = LoopDeviceOf(drive.device());
    ASSERT_TRUE(drive.Unmount());

    {
        SCOPED_TRACE("another drive at its folder, from the device it was on");
        const fs::path other = dir_ / "b.image";
        std::ofstream(other, std::ios::binary).close();
        fs::resize_file(other, 8 << 20);
        ASSERT_TRUE(RunProgram({"mkfs.ext4", "-q", "-F", other.string()}));
        // The device the drive was on, where it is free still; any other where it is not.
        const bool same = !device.empty() && RunProgram({"losetup", device, other.string()});
        if (same) {
            ASSERT_TRUE(RunProgram({"mount", device, drive.path().string()}));
        } else {
            ASSERT_TRUE(RunProgram({"mount", "-o", "loop", other.string(), drive.path().string()}));
        }
        struct Unmount {
            fs::path at;
            std::string device;
            ~Unmount()
            {
                if (!RunProgram({"umount", at.string()})) RunProgram({"umount", "-l", at.string()});
                if (!device.empty()) RunProgram({"losetup", "-d", device});
            }
        } unmount{drive.path(), same ? device : std::string()};
        CapturedLog log;
        for (int sweep = 0; sweep < 3; ++sweep) EXPECT_EQ(platform::SweepAbandonedTemporaries(), 0u);
        EXPECT_EQ(RecordsWithPrefix("krhold-").size(), 1u) << "its record dropped for another drive's sake";
        std::size_t told = 0;
        for (const auto& line : platform::logging::TakeCaptured())
            told += line.text.find(name) != std::string::npos ? 1 : 0;
        EXPECT_EQ(told, 1u) << "the drive away said at every sweep, or never";
    }
    {
        SCOPED_TRACE("the drive itself, from another device");
        ASSERT_EQ(drive.Mount(false, true), "");
        EXPECT_EQ(platform::SweepAbandonedTemporaries(), 1u);
        EXPECT_TRUE(NamesIn(drive.path() / "docs").empty());
        EXPECT_TRUE(RecordsWithPrefix("krhold-").empty());
        ASSERT_TRUE(drive.Unmount());
        EXPECT_FALSE(drive.ImageHolds(kClear.substr(0, 64))) << "its clear bytes are left on the drive";
    }
}

// The link that /dev/disk/by-uuid holds for the file system `uuid` (as a device manager spells it),
// led to a block device: where a device manager keeps the folder, its own link, waited for; where
// none does, one made here as it would make it, removed again at the end with the folders made for
// it (when nothing else is left in them).
class DeviceLinkByUuid {
public:
    explicit DeviceLinkByUuid(const std::string& uuid) : link_(fs::path(kFolder) / uuid) {}
    ~DeviceLinkByUuid()
    {
        if (made_) ::unlink(link_.c_str());
        for (auto folder = madeFolders_.rbegin(); folder != madeFolders_.rend(); ++folder) ::rmdir(folder->c_str());
    }
    DeviceLinkByUuid(const DeviceLinkByUuid&) = delete;
    DeviceLinkByUuid& operator=(const DeviceLinkByUuid&) = delete;

    // Leads the link to the block device numbered `dev`: false when it cannot be made to within 30 s.
    bool LeadTo(dev_t dev)
    {
        char name[PATH_MAX] = {};
        const std::string sys = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
        if (::readlink(sys.c_str(), name, sizeof name - 1) <= 0) return false;
        const std::string device = "/dev/" + fs::path(name).filename().string();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            struct stat st;
            if (::stat(link_.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev) return true;
            struct stat own;
            const bool someoneElses = !made_ && ::lstat(link_.c_str(), &own) == 0;
            if (!someoneElses) MakeLink(device);
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    static constexpr const char* kFolder = "/dev/disk/by-uuid";

    void MakeLink(const std::string& device)
    {
        for (const char* folder : {"/dev/disk", kFolder}) {
            if (::mkdir(folder, 0755) == 0) madeFolders_.push_back(folder);
        }
        const fs::path next = link_.string() + ".kr-" + std::to_string(::getpid());
        ::unlink(next.c_str());
        if (::symlink(device.c_str(), next.c_str()) != 0) return;
        if (::rename(next.c_str(), link_.c_str()) == 0) {
            made_ = true;
        } else {
            ::unlink(next.c_str());
        }
    }

    fs::path link_;
    bool made_ = false;
    std::vector<fs::path> madeFolders_;
};

// A new random UUID as a device manager names its link ("4ef43bd4-2278-43a3-a70e-abcc4451fb16").
std::string NewUuid()
{
    std::random_device random;
    std::string text;
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
        text += kHex[random() & 0xF];
    }
    return text;
}

// Where the kernel gives no file system its UUID (before 6.5), the UUID that /dev/disk/by-uuid
// names the drive's block device by stands for it: an xfs drive holding what a killed program left
// comes back on another loop device (another id), and the next sweep still knows it and takes all.
TEST_F(TemporariesTest, AnXfsDriveBackOnAnotherDeviceIsKnownByItsDevicesUuidWhereTheKernelGivesNone)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can mount a file system here";
    const std::string uuid = NewUuid();
    TestFileSystem drive(dir_ / "xfs", {"mkfs.xfs", "-q", "-f", "-m", "uuid=" + uuid}, {}, std::uintmax_t{300} << 20);
    if (const std::string why = drive.Mount(); !why.empty()) GTEST_SKIP() << why;
    const dev_t first = drive.device();
    DeviceLinkByUuid link(uuid);
    ASSERT_TRUE(link.LeadTo(first));
    struct Restore {
        ~Restore() { g_withoutFsUuid = false; }
    } restore;
    g_withoutFsUuid = true;
    Child killed([&] { return LeaveClearContent(drive.path() / "docs", dir_ / "paths"); }, true);
    ASSERT_EQ(killed.result(), 0);
    killed.Kill();
    const std::vector<std::string> left = Lines(dir_ / "paths");
    ASSERT_EQ(left.size(), 2u);
    ASSERT_TRUE(drive.Unmount());
    ASSERT_EQ(drive.Mount(false, true), "");
    if (drive.device() == first) GTEST_SKIP() << "the drive came back on the same device";
    ASSERT_TRUE(link.LeadTo(drive.device()));
    CapturedLog log;
    EXPECT_EQ(platform::SweepAbandonedTemporaries(), 2u);
    for (const std::string& path : left) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_FALSE(log.Holds(platform::logging::kWarn, "not mounted"));
    EXPECT_TRUE(RecordsWithPrefix("krhold-").empty());
}

// What an overwrite cannot reach: copy-on-write and log-structured file systems write new blocks,
// flash memory may keep the old ones; a wipe that runs there (the sweep's, on a file system that
// says it is btrfs) still overwrites and removes, and says in the log what it could not reach.
TEST_F(TemporariesTest, AWipeSaysWhatItsOverwriteCannotReach)
{
    const struct {
        std::uint64_t type;
        int rotational;
        const char* cause;  // empty: reached
    } kinds[] = {
        {0x9123683E, 1, "btrfs writes every change to new blocks (copy-on-write)"},
        {0x2FC12FC1, -1, "ZFS writes every change to new blocks"},
        {0xCA451A4E, 1, "bcachefs writes every change to new blocks"},
        {0xF2F52010, 0, "(log-structured)"},
        {0x3434, 1, "(log-structured)"},
        {0xEF53, 0, "it lies on flash memory"},
        {0x58465342, 0, "it lies on flash memory"},
        {0xEF53, 1, ""},
        {0xEF53, -1, ""},
        {0x01021994, -1, ""},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(std::to_string(kind.type) + " " + std::to_string(kind.rotational));
        const std::string cause = platform::kernel::testing::OverwriteMisses(kind.type, kind.rotational);
        if (*kind.cause == 0) {
            EXPECT_EQ(cause, "");
        } else {
            EXPECT_NE(cause.find(kind.cause), std::string::npos) << cause;
        }
    }
    g_fileSystemType = 0x9123683E;
    Child dead([&] { return MakeTemporary(dir_, kClear).empty() ? 1 : 0; }, true);
    ASSERT_EQ(dead.result(), 0);
    dead.Kill();
    CapturedLog log;
    const size_t swept = platform::SweepAbandonedTemporaries();
    g_fileSystemType = 0;
    EXPECT_EQ(swept, 1u);
    EXPECT_TRUE(log.Holds(platform::logging::kWarn, "A wipe cannot reach the bytes it overwrites in " + dir_.string()));
    EXPECT_TRUE(log.Holds(platform::logging::kWarn, "btrfs writes every change to new blocks"));
    EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace

// A process that writes its clear temporaries and then waits to be ended: its standard error goes
// to a pipe the test reads, and it holds a temporary of `size` bytes in `folder` (its path in
// `made`), a held folder with a clear file in it beside it (`heldFolder`), or an unfinished file of
// `size` bytes (on a drive where no temporary can be made).
class Ended {
public:
    enum class What { kTemporary, kHeldFolder, kUnfinished };
    Ended(What what, const fs::path& folder, std::size_t size)
    {
        int err[2], ready[2];
        if (::pipe(err) != 0 || ::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(err[0]);
            ::close(ready[0]);
            ::dup2(err[1], STDERR_FILENO);
            std::string path;
            std::u16string made;
            if (what == What::kHeldFolder) {
                path = (folder / "oea7F.tmp").string();
                if (platform::CreateHeldTemporaryFolder(W(path).c_str())) WriteAll(fs::path(path) / "doc.txt", kClear);
            } else if (what == What::kUnfinished) {
                if (platform::CreateUnfinishedFile(W(folder / "report.txt").c_str(), &made)) path = platform::U8(made);
            } else {
                WCHAR name[MAX_PATH];
                if (GetTempFileNameW(W(folder).c_str(), u"AHA", 0, name) != 0) path = platform::U8(name);
            }
            if (what != What::kHeldFolder && !path.empty()) {
                const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
                const std::string block(1 << 20, 'c');
                for (std::size_t done = 0; fd >= 0 && done < size; done += block.size())
                    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) path.clear();
                if (fd >= 0) ::close(fd);
            }
            path += '\n';
            (void)!::write(ready[1], path.data(), path.size());
            for (;;) ::pause();
        }
        ::close(err[1]);
        ::close(ready[1]);
        err_ = err[0];
        std::string line;
        char c;
        while (::read(ready[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(ready[0]);
        made_ = line;
    }
    ~Ended()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0) ::close(err_);
    }
    Ended(const Ended&) = delete;
    Ended& operator=(const Ended&) = delete;
    const std::string& made() const { return made_; }
    void Signal(int signal) const { ::kill(pid_, signal); }
    // Whether the process said on its standard error, within `ms`, that it removes `what`.
    bool Says(const std::string& what, int ms)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (said_.find("Interrupted: removing " + what) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now()).count();
            struct pollfd in {
                err_, POLLIN, 0
            };
            if (left <= 0 || ::poll(&in, 1, static_cast<int>(left)) != 1) return false;
            char buffer[4096];
            const ssize_t n = ::read(err_, buffer, sizeof buffer);
            if (n <= 0) return false;
            said_.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    // The signal that ended the process within `ms`; 0 when it did not end in that time (killed
    // then).
    int EndsWithin(int ms)
    {
        int status = 0;
        for (int waited = 0; waited < ms; waited += 10) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            ::usleep(10000);
        }
        return 0;
    }

private:
    pid_t pid_ = -1;
    int err_ = -1;
    std::string made_, said_;
};

// An interrupt of a process that holds a large clear temporary is answered at once: a line says
// what it removes within a moment, and it ends within a few seconds, however large the file (its
// overwrite goes on for a moment at most); a termination sent meanwhile ends it at once. The
// temporary and its record are gone.
TEST_F(TemporariesTest, AnInterruptIsAnsweredAtOnceWhateverTheTemporarysSize)
{
    for (const int further : {0, SIGTERM}) {
        SCOPED_TRACE(further ? "a termination after the interrupt" : "an interrupt");
        Ended process(Ended::What::kTemporary, dir_, std::size_t{512} << 20);
        ASSERT_FALSE(process.made().empty());
        const auto start = std::chrono::steady_clock::now();
        process.Signal(SIGINT);
        EXPECT_TRUE(process.Says(process.made(), 1000)) << "nothing said of what it removes";
        if (further) process.Signal(further);
        const int ended = process.EndsWithin(further ? 1000 : 4000);
        EXPECT_EQ(ended, further ? further : SIGINT)
            << "ended after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
            << " ms (0: not in time)";
        EXPECT_FALSE(fs::exists(process.made()));
        EXPECT_TRUE(RecordsWithPrefix("krhold-").empty());
    }
}

// An interrupt of a process whose unfinished file lies on a drive that stops answering (a FUSE
// server held still) ends it all the same, within a few seconds.
TEST_F(TemporariesTest, AnInterruptEndsAProcessWhoseDriveDoesNotAnswer)
{
    const fs::path source = dir_ / "source", mnt = dir_ / "mnt";
    fs::create_directories(source / "docs");
    const PassThrough drive(source, mnt, "attr_timeout=0,entry_timeout=0");
    if (!drive.unfit().empty()) GTEST_SKIP() << drive.unfit();
    Ended process(Ended::What::kUnfinished, mnt / "docs", std::size_t{1} << 20);
    ASSERT_FALSE(process.made().empty());
    ::kill(drive.server(), SIGSTOP);
    process.Signal(SIGINT);
    EXPECT_NE(process.EndsWithin(8000), 0) << "held by the drive that does not answer";
    ::kill(drive.server(), SIGCONT);
}

// An interrupt removes the held folders of its process with what is in them (the clear copy a
// command opens for a person), not only its temporaries, and says so.
TEST_F(TemporariesTest, AnInterruptRemovesTheHeldFoldersOfItsProcess)
{
    Ended process(Ended::What::kHeldFolder, dir_, 0);
    ASSERT_FALSE(process.made().empty());
    ASSERT_TRUE(fs::exists(fs::path(process.made()) / "doc.txt"));
    const int witness = ::open((fs::path(process.made()) / "doc.txt").c_str(), O_RDONLY | O_CLOEXEC);
    process.Signal(SIGINT);
    EXPECT_TRUE(process.Says(process.made(), 1000));
    EXPECT_EQ(process.EndsWithin(4000), SIGINT);
    EXPECT_FALSE(fs::exists(process.made())) << "the held folder is left to a later sweep";
    EXPECT_TRUE(RecordsWithPrefix("krhold-").empty());
    std::string bytes(kClear.size(), '\0');
    EXPECT_EQ(::pread(witness, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(bytes.find('c'), std::string::npos) << "the clear file's bytes were not overwritten";
    ::close(witness);
}

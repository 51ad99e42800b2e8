#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <utility>

#include "../../testing/base_fixture.h"
#include "baselib/KrBase.h"
#include "baselib/KrBaseFile.h"
#include "baselib/KrPlace.h"
#include "platform/com_ptr.h"
#include "platform/kernel.h"
#include "platform/kernel_testing.h"
#include "platform/logging.h"
#include "platform/ui_driver.h"

namespace {

// While not 0, the type every file system says it is (statfs), as one that cannot be mounted here.
std::atomic<unsigned long long> g_fileSystemType{0};
// Run once at the next statfs: what another program does at that moment (as a command makes the
// name it takes a file out of its name onto).
std::function<void()> g_atNextStatfs;

}  // namespace

// Stands in front of the C library's fstatfs, so that a test can play a file system of another type.
extern "C" __attribute__((visibility("default"))) int fstatfs(int fd, struct statfs* out)
{
    using Real = int (*)(int, struct statfs*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fstatfs"));
    if (g_atNextStatfs) std::exchange(g_atNextStatfs, nullptr)();
    const int result = real(fd, out);
    if (result == 0 && g_fileSystemType != 0) out->f_type = static_cast<__fsword_t>(g_fileSystemType.load());
    return result;
}

namespace {

namespace fs = std::filesystem;

std::u16string W(const fs::path& p)
{
    return platform::U16(p.string());
}

std::string Read(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Write(const fs::path& p, const std::string& content)
{
    std::ofstream(p, std::ios::binary) << content;
}

class FilesTest : public krbase::testing::BaseTest {
protected:
    fs::path Dir() const { return root().path(); }
};

TEST(UnsafeExtensions, ListAndCase)
{
    struct Case {
        std::u16string extension;
        bool unsafe;
    };
    for (const Case& c : std::vector<Case>{
             {u"EXE", true}, {u"jS", true}, {u"wsh", true}, {u"exe ", false}, {u"pdf", false}, {u"", false}}) {
        EXPECT_EQ(KrBase::IsUnsafeFileExtension(c.extension), c.unsafe) << KrBase::UTF8StringFromW(c.extension);
    }
}

TEST_F(FilesTest, TemporaryNamesAndFolders)
{
    std::u16string temp = KrBase::GetTempFilepath();
    ASSERT_FALSE(temp.empty());
    EXPECT_TRUE(fs::exists(platform::U8(temp)));
    EXPECT_EQ(KrBase::FilenameFromFilepath(temp).substr(0, 3), u"AHA");
    std::string narrow = KrBase::GetTempFilepathA(Dir().string());
    ASSERT_FALSE(narrow.empty());
    EXPECT_EQ(fs::path(narrow).filename().string().substr(0, 3), "KrT");
    EXPECT_EQ(fs::path(narrow).parent_path(), Dir());

    fs::create_directories(Dir() / "a.b");
    Write(Dir() / "plainfile", "x");
    struct Case {
        std::u16string path, folder;
    };
    for (const Case& c : std::vector<Case>{
             {W(Dir() / "AHA1F.tmp"), W(Dir() / "AHA1FDIR") + u"/"},
             {W(Dir() / "nodot"), W(Dir() / "nodotDIR") + u"/"},
             {W(Dir() / "a.b" / "file"), W(Dir() / "aDIR") + u"/"},  // the folder's dot counts
             {W(Dir() / "plainfile" / "x.tmp"), u""},                // cannot be created
             {W(Dir() / "AHA1F.tmp"), u""},  // taken: never someone else's folder with its content
         }) {
        std::u16string folder = KrBase::CreateTempDirectory(c.path);
        EXPECT_EQ(folder, c.folder);
        if (!folder.empty()) {
            EXPECT_TRUE(fs::is_directory(platform::U8(folder)));
        }
    }
}

TEST_F(FilesTest, TimesSizesAttributes)
{
    std::u16string missing = W(Dir() / "missing");
    SYSTEMTIME t = KrBase::GetFileModifiedTime(missing);
    EXPECT_EQ(t.wYear, 1601);
    EXPECT_EQ(t.wMonth, 1);
    EXPECT_EQ(t.wDay, 1);
    EXPECT_EQ(t.wHour + t.wMinute + t.wSecond, 0);
    EXPECT_TRUE(KrBase::IsFileReadOnly(missing));
    EXPECT_EQ(KrBase::FileSizeFromFilepath(missing), 0u);
    EXPECT_FALSE(KrBase::FileIsReadable(missing));
    EXPECT_EQ(KrBase::CheckFileNetworkAccess(missing), std::make_pair(false, std::u16string()));

    fs::path file = Dir() / "f.txt";
    Write(file, "12345");
    EXPECT_TRUE(KrBase::FileIsReadable(W(file)));
    EXPECT_EQ(KrBase::FileSizeFromFilepath(W(file)), 5u);
    EXPECT_GE(KrBase::GetFileModifiedTime(W(file)).wYear, 2000);
    EXPECT_FALSE(KrBase::IsFileReadOnly(W(file)));
    Write(Dir() / "g.txt", "");
    KrBase::SetReadOnlyAttribute(W(file), W(Dir() / "g.txt"));
    EXPECT_TRUE(KrBase::IsFileReadOnly(W(Dir() / "g.txt")));
    EXPECT_TRUE(KrBase::IsDirectory(W(Dir()).c_str()));
    EXPECT_FALSE(KrBase::IsDirectory(W(file).c_str()));
    EXPECT_FALSE(KrBase::IsDirectory(nullptr));
}

TEST_F(FilesTest, SizesBeyond32Bits)
{
    fs::path big = Dir() / "sparse.bin";
    {
        std::ofstream(big, std::ios::binary).put('x');
    }
    fs::resize_file(big, (std::uint64_t{1} << 32) + 3);  // sparse: no data blocks
    EXPECT_EQ(KrBase::FileSizeFromFilepath(W(big)), (std::uint64_t{1} << 32) + 3);
}

TEST_F(FilesTest, SecureDeleteOverwritesBeforeRemoving)
{
    // A descriptor opened beforehand still reads the file once its name is gone, so what the
    // deletion wrote can be seen afterwards.
    fs::create_directories(Dir() / "work");
    // The wipe's bytes are random, so one of them may equal the byte it replaced: the file's
    // modification time, set long past beforehand, tells an overwrite from none whatever bytes it
    // wrote, and the content of a larger file that it was not left as it was.
    constexpr time_t kLongPast = 1000000000;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100000}}) {
        fs::path file = Dir() / "work" / "secret.doc";
        const std::string clear(size, 's');
        Write(file, clear);
        const struct timespec times[2] = {{0, UTIME_OMIT}, {kLongPast, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        const platform::testing::Witness witness(file.string());
        bool otherNames = true;
        ASSERT_TRUE(KrBase::SecureDeleteFile(W(file), &otherNames)) << size;
        EXPECT_FALSE(otherNames);
        EXPECT_TRUE(fs::is_empty(Dir() / "work")) << size;  // neither the name nor a renamed copy is left
        std::string after = witness.Bytes();
        ASSERT_EQ(after.size(), size);
        struct stat st {};
        ASSERT_TRUE(witness.Status(&st));
        if (size > 0) {
            EXPECT_NE(st.st_mtim.tv_sec, kLongPast) << size << ": not overwritten";
        }
        if (size > 1) {
            EXPECT_NE(after, clear) << size;
        }
    }
}

// On a copy-on-write file system (one that says it is btrfs) a secure delete still overwrites and
// removes the file, and the log names the person's file and what the overwrite could not reach.
TEST_F(FilesTest, ASecureDeleteSaysWhatItsOverwriteCannotReach)
{
    fs::create_directories(Dir() / "work");
    const fs::path file = Dir() / "work" / "secret.doc";
    Write(file, std::string(4096, 's'));
    const platform::testing::Witness witness(file.string());
    platform::logging::StartCapture();
    g_fileSystemType = 0x9123683E;
    const bool deleted = KrBase::SecureDeleteFile(W(file));
    g_fileSystemType = 0;
    const std::vector<platform::logging::Record> lines = platform::logging::TakeCaptured();
    platform::logging::StopCapture();
    EXPECT_TRUE(deleted);
    EXPECT_TRUE(fs::is_empty(Dir() / "work"));
    EXPECT_NE(witness.Bytes(), std::string(4096, 's'));
    bool told = false;
    for (const auto& line : lines) {
        told = told || (line.text.find("The wipe of " + file.string() +
                                       " cannot reach the bytes it overwrites: btrfs") != std::string::npos &&
                        line.level <= platform::logging::kWarn);
    }
    EXPECT_TRUE(told);
}

// A file that another name also leads to (a snapshot or a backup made with hard links shares its
// bytes) is someone's under that name: each helper that wipes removes at most the name it was
// given, never writes the bytes, and tells its caller that the clear content is still there. The
// same file with one name is wiped and removed.
TEST_F(FilesTest, AFileThatAnotherNameLeadsToIsNeverOverwritten)
{
    struct Helper {
        const char* name;
        std::function<bool(const fs::path& file, bool* otherNames)> run;
        bool nameGoes;
        bool tells;         // sets its `otherNames`
        bool answerShared;  // the answer for the file with another name (with one name: true)
    } helpers[] = {
        {"SecureDeleteFile", [](const fs::path& f, bool* o) { return KrBase::SecureDeleteFile(W(f), o); }, true, true,
         false},
        {"OverwriteFileWithRandomData",
         [](const fs::path& f, bool* o) { return KrBase::OverwriteFileWithRandomData(W(f), o); }, false, true, false},
        {"DeletePath, secure", [](const fs::path& f, bool*) { return KrBase::DeletePath(W(f), true); }, true, false,
         false},
        // The folder goes all the same: what stays is the other name's.
        {"RemoveDirectoryTree, secure",
         [](const fs::path& f, bool*) { return KrBase::RemoveDirectoryTree(W(f.parent_path()), true); }, true, false,
         true},
        {"TempFileList, secure",
         [](const fs::path& f, bool*) {
             KrBase::TempFileList list(true);
             list.Add(W(f));
             return true;
         },
         true, false, true},
    };
    const std::string clear(4096, 's');
    const fs::path file = Dir() / "work" / "secret.doc";
    const fs::path snapshot = Dir() / "snapshot" / "secret.doc";
    for (const Helper& helper : helpers) {
        for (const bool shared : {false, true}) {
            SCOPED_TRACE(std::string(helper.name) + (shared ? ", another name" : ", one name"));
            fs::remove_all(Dir() / "work");
            fs::remove_all(Dir() / "snapshot");
            fs::create_directories(Dir() / "work");
            fs::create_directories(Dir() / "snapshot");
            Write(file, clear);
            if (shared) fs::create_hard_link(file, snapshot);
            const platform::testing::Witness witness(file.string());
            bool otherNames = !shared;
            EXPECT_EQ(helper.run(file, &otherNames), shared ? helper.answerShared : true);
            EXPECT_EQ(fs::exists(file), !helper.nameGoes);
            if (helper.tells) {
                EXPECT_EQ(otherNames, shared);
            }
            const std::string after = witness.Bytes();
            if (shared) {
                EXPECT_EQ(after, clear) << "the other name's bytes were written";
                EXPECT_EQ(Read(snapshot), clear);
            } else {
                EXPECT_EQ(after.size(), clear.size());
                EXPECT_NE(after, clear) << "not wiped";
            }
        }
    }
    // A link in the name's place is never written through, nor told as another name.
    Write(Dir() / "snapshot" / "target.doc", clear);
    fs::create_symlink(Dir() / "snapshot" / "target.doc", Dir() / "link.doc");
    bool otherNames = true;
    EXPECT_FALSE(KrBase::OverwriteFileWithRandomData(W(Dir() / "link.doc"), &otherNames));
    EXPECT_FALSE(otherNames);
    EXPECT_EQ(Read(Dir() / "snapshot" / "target.doc"), clear);
    // A link given to the secure delete is a name of what it leads to: the link goes, the content
    // stays whole, and the answer says it is not gone.
    otherNames = false;
    EXPECT_FALSE(KrBase::SecureDeleteFile(W(Dir() / "link.doc"), &otherNames));
    EXPECT_TRUE(otherNames);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(Dir() / "link.doc")));
    EXPECT_EQ(Read(Dir() / "snapshot" / "target.doc"), clear);
}

// A path a person names that is a link stands for the document at the end of its links; anything
// else stands for itself; a link to nothing, or round in a loop, is told by its own text.
TEST_F(FilesTest, ANamedLinkResolvesToTheDocumentItLeadsTo)
{
    fs::create_directories(Dir() / "real");
    fs::create_directories(Dir() / "docs");
    Write(Dir() / "real" / "plan.txt", "plan");
    fs::create_symlink("../real/plan.txt", Dir() / "docs" / "plan.txt");
    fs::create_symlink("plan.txt", Dir() / "docs" / "again.txt");
    fs::create_symlink("../real/gone.txt", Dir() / "docs" / "gone.txt");
    fs::create_symlink("loop2", Dir() / "docs" / "loop1");
    fs::create_symlink("loop1", Dir() / "docs" / "loop2");
    fs::create_directory_symlink(Dir() / "real", Dir() / "linked");
    const std::string real = fs::canonical(Dir() / "real" / "plan.txt").string();
    struct Case {
        fs::path named;
        KrBase::NamedPath kind;
        std::string document;
    } cases[] = {
        {Dir() / "docs" / "plan.txt", KrBase::NamedPath::kLinked, real},
        {Dir() / "docs" / "again.txt", KrBase::NamedPath::kLinked, real},
        {Dir() / "docs" / "gone.txt", KrBase::NamedPath::kBrokenLink, "../real/gone.txt"},
        {Dir() / "docs" / "loop1", KrBase::NamedPath::kBrokenLink, "loop2"},
        // Only the last component: a linked folder leads to the same folder whatever is written.
        {Dir() / "linked" / "plan.txt", KrBase::NamedPath::kNotALink, (Dir() / "linked" / "plan.txt").string()},
        {Dir() / "real" / "plan.txt", KrBase::NamedPath::kNotALink, (Dir() / "real" / "plan.txt").string()},
        {Dir() / "real" / "missing.txt", KrBase::NamedPath::kNotALink, (Dir() / "real" / "missing.txt").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named.string());
        std::u16string document;
        EXPECT_EQ(KrBase::ResolveNamedPath(W(c.named), document), c.kind);
        EXPECT_EQ(KrBase::UTF8StringFromW(document), c.document);
    }
}

// A wipe cut short, the process killed in the middle of the overwrite, leaves no file under the
// name: the user never finds a damaged file that looks whole. What it left beside is held by
// nobody once the process is gone, and the next sweep wipes and removes it.
TEST_F(FilesTest, AWipeCutShortLeavesNoDamagedFileUnderItsName)
{
    fs::create_directories(Dir() / "work");
    const fs::path file = Dir() / "work" / "secret.doc";
    const std::string clear(3 << 20, 's');
    // Also where no temporary can be made (a file system that names its files afresh, played):
    // taken out of its name all the same, onto one that says it is unfinished.
    struct Back {
        ~Back() { g_fileSystemType = 0; }
    } back;
    for (const bool fuse : {false, true})
        for (std::uint64_t killAfter : {std::uint64_t{1}, std::uint64_t{2} << 20}) {
            SCOPED_TRACE(fuse ? "where no temporary can be made" : "on an ordinary drive");
            g_fileSystemType = fuse ? 0x65735546 : 0;
            Write(file, clear);
            const pid_t child = ::fork();
            if (child == 0) {
                platform::kernel::testing::KillAfterWriting(W(Dir() / "work"), killAfter);
                KrBase::SecureDeleteFile(W(file));
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the wipe ran to its end";
            if (fs::exists(file)) {
                EXPECT_EQ(Read(file), clear) << "a damaged file under the source's name, killed after " << killAfter;
            }
            // The sweep itself, as a start runs it (where no temporary can be made, on its own thread).
            platform::SweepAbandonedTemporaries();
            const std::size_t left = std::distance(fs::directory_iterator(Dir() / "work"), fs::directory_iterator());
            EXPECT_EQ(left, fs::exists(file) ? 1u : 0u) << "the half-wiped temporary stays";
            fs::remove(file);
        }
}

// A guarded file written in place by another program after it was looked at, as the removal makes
// the name it takes the file out of its name onto, is given its name back unwiped and told as
// changed: on an ordinary drive, and where no temporary can be made (there onto a name that says it
// is unfinished).
TEST_F(FilesTest, AFileWrittenInPlaceAsItIsTakenAsideKeepsItsName)
{
    struct Back {
        ~Back()
        {
            g_fileSystemType = 0;
            g_atNextStatfs = nullptr;
        }
    } back;
    const fs::path folder = Dir() / "held";
    const fs::path doc = folder / "doc.txt";
    for (const bool fuse : {false, true}) {
        SCOPED_TRACE(fuse ? "where no temporary can be made" : "on an ordinary drive");
        fs::remove_all(folder);
        fs::create_directories(folder);
        Write(doc, "the version read");
        const std::u16string path = W(doc);
        FileLocker guard(path);
        ASSERT_TRUE(guard.Lock());
        BY_HANDLE_FILE_INFORMATION read{};
        ASSERT_TRUE(GetFileInformationByHandle(guard.Handle(), &read));
        g_fileSystemType = fuse ? 0x65735546 : 0;
        g_atNextStatfs = [&] { Write(doc, "the newer save, written in place"); };
        EXPECT_EQ(KrBase::RemoveHeldFile(path, guard, read, true), KrBase::HeldRemoval::kChanged);
        g_fileSystemType = 0;
        guard.Unlock();
        EXPECT_EQ(Read(doc), "the newer save, written in place");
        std::set<std::string> left;
        for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
        EXPECT_EQ(left, std::set<std::string>{"doc.txt"});
    }
}

TEST_F(FilesTest, SecureDeleteStopsAtAReadOnlyFile)
{
    fs::path file = Dir() / "ro.txt";
    Write(file, "keep");
    ASSERT_TRUE(SetFileAttributesW(W(file).c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(KrBase::SecureDeleteFile(W(file)));
    EXPECT_EQ(Read(file), "keep");
}

TEST_F(FilesTest, SecureDeleteOfAFileBeyond4GiB)
{
    fs::path big = Dir() / "big.bin";
    const std::uint64_t size = (std::uint64_t{1} << 32) + 4096;
    // Wiping fills every byte of the sparse file, so the disk must hold it whole.
    if (fs::space(Dir()).available < size + (std::uint64_t{1} << 30)) {
        GTEST_SKIP() << "not enough free disk space for a 4 GiB wipe";
    }
    {
        std::ofstream(big, std::ios::binary).put('\0');
    }
    fs::resize_file(big, size);
    const platform::testing::Witness witness(big.string());
    ASSERT_TRUE(KrBase::SecureDeleteFile(W(big)));
    EXPECT_FALSE(fs::exists(big));
    // The tail past 4 GiB was written too.
    const std::string tail = witness.Bytes(static_cast<off_t>(size - 4096), 4096);
    ASSERT_EQ(tail.size(), 4096u);
    EXPECT_NE(tail, std::string(4096, '\0'));
}

TEST_F(FilesTest, FolderTreesNeverFollowLinks)
{
    fs::path tree = Dir() / "tree";
    fs::path outside = Dir() / "outside";
    fs::create_directories(tree / "sub" / "deeper");
    fs::create_directories(outside);
    Write(outside / "precious.txt", "precious");
    Write(tree / "a.txt", "a");
    Write(tree / "sub" / "deeper" / "b.txt", "b");
    Write(tree / "sub" / "ro.txt", "r");
    SetFileAttributesW(W(tree / "sub" / "ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    fs::create_directory_symlink(outside, tree / "sub" / "folderlink");
    fs::create_symlink(outside / "precious.txt", tree / "filelink");
    // A hard link is a link too: its other name's bytes are never written.
    Write(outside / "shared.txt", "shared");
    fs::create_hard_link(outside / "shared.txt", tree / "sub" / "shared.txt");

    for (bool secure : {false, true}) {
        std::unique_ptr<platform::testing::Witness> witness;
        if (secure) {
            fs::create_directories(tree / "sub");
            Write(tree / "a.txt", std::string(64, '\0'));
            witness = std::make_unique<platform::testing::Witness>((tree / "a.txt").string());
            fs::create_directory_symlink(outside, tree / "folderlink");
            fs::create_hard_link(outside / "shared.txt", tree / "sub" / "shared.txt");
        }
        EXPECT_TRUE(KrBase::RemoveDirectoryTree(W(tree), secure)) << secure;
        EXPECT_FALSE(fs::exists(tree));
        EXPECT_EQ(Read(outside / "precious.txt"), "precious");
        EXPECT_EQ(Read(outside / "shared.txt"), "shared");
        if (secure) {
            EXPECT_NE(witness->Bytes(), std::string(64, '\0'));
        }
    }
    // A link given as the folder itself: only the link goes.
    fs::create_directory_symlink(outside, Dir() / "link");
    EXPECT_FALSE(KrBase::DeleteDirectoryContents(W(Dir() / "link")));
    EXPECT_TRUE(KrBase::DeletePath(W(Dir() / "link"), true));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Dir() / "link")));
    EXPECT_EQ(Read(outside / "precious.txt"), "precious");
    EXPECT_FALSE(KrBase::DeleteDirectoryContents(W(Dir() / "nothing")));
}

TEST_F(FilesTest, TempFileListCleansUpAtItsEnd)
{
    fs::path kept = Dir() / "kept.txt";
    fs::path once = Dir() / "once.txt";
    fs::path folder = Dir() / "folder";
    Write(kept, "k");
    Write(once, "o");
    fs::create_directories(folder / "inner");
    Write(folder / "inner" / "secret.txt", std::string(32, '\0'));
    const platform::testing::Witness witness((folder / "inner" / "secret.txt").string());
    {
        KrBase::TempFileList list(true);
        list.Add(W(once));
        list.Add(W(once));
        list.Add(W(kept));
        list.Add(W(folder));
        list.Add(u"");
        list.Remove(W(kept));
        EXPECT_EQ(list.Paths().size(), 2u);
    }
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(once));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_NE(witness.Bytes(), std::string(32, '\0'));  // folder contents are wiped too
}

// A result put at a name a person chose where a file is that the person did not agree to replace
// (any file, where none was agreed to; another, where the one agreed to was replaced under its
// name) is asked about ("Confirm Save As"): No keeps both as they were, Yes replaces that very file.
TEST_F(FilesTest, AFileAtAChosenNameIsReplacedOnlyWhenAgreedTo)
{
    auto driver = std::make_shared<platform::ui::ScriptedDriver>();
    std::vector<std::u16string> asked;
    int answer = IDNO;
    driver->Rule(platform::ui::Match::MessageBox(), [&](const platform::ui::WindowView& view) {
        asked.push_back(view.caption);
        // A question asked over and over is answered No at last, so that the test ends.
        if (view.caption == u"Confirm Save As") {
            platform::ui::PressId(view.hwnd, asked.size() > 8 ? IDNO : answer);
        } else {
            platform::ui::PressId(view.hwnd, IDOK);
        }
    });
    platform::ui::SetDriver(driver);
    const fs::path result = Dir() / "result", chosen = Dir() / "chosen";
    Write(result, "the result");
    Write(chosen, "someone's file");
    EXPECT_EQ(KrPlace::AtChosenName(nullptr, W(result), W(chosen), nullptr), static_cast<DWORD>(ERROR_CANCELLED));
    EXPECT_EQ(Read(chosen), "someone's file");
    platform::FileIdentity agreed{};
    ASSERT_TRUE(platform::GetFileIdentity(W(chosen).c_str(), &agreed));
    Write(Dir() / "newer", "a newer file");
    fs::rename(Dir() / "newer", chosen);
    EXPECT_EQ(KrPlace::AtChosenName(nullptr, W(result), W(chosen), &agreed), static_cast<DWORD>(ERROR_CANCELLED));
    EXPECT_EQ(Read(chosen), "a newer file");
    EXPECT_EQ(Read(result), "the result");
    answer = IDYES;
    EXPECT_EQ(KrPlace::AtChosenName(nullptr, W(result), W(chosen), &agreed), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(Read(chosen), "the result");
    EXPECT_FALSE(fs::exists(result));
    EXPECT_EQ(asked, (std::vector<std::u16string>(3, u"Confirm Save As")));
    // The very file agreed to is replaced without a question.
    Write(result, "the next result");
    ASSERT_TRUE(platform::GetFileIdentity(W(chosen).c_str(), &agreed));
    EXPECT_EQ(KrPlace::AtChosenName(nullptr, W(result), W(chosen), &agreed), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(Read(chosen), "the next result");
    EXPECT_EQ(asked.size(), 3u);

    // A folder at the name (one made there after Save As took the name) is never replaced: the
    // person is told once, and Save As may ask again.
    asked.clear();
    const fs::path folder = Dir() / "folder";
    fs::create_directories(folder);
    Write(result, "a result for a folder's name");
    EXPECT_EQ(KrPlace::AtChosenName(nullptr, W(result), W(folder), nullptr), static_cast<DWORD>(ERROR_CANCELLED));
    EXPECT_EQ(asked, std::vector<std::u16string>{u"Save As"});
    EXPECT_TRUE(fs::is_directory(folder) && fs::is_empty(folder));
    EXPECT_EQ(Read(result), "a result for a folder's name");
    platform::ui::ResetDriver();
}

TEST_F(FilesTest, MovesAndStreams)
{
    Write(Dir() / "src.txt", "source");
    Write(Dir() / "dst.txt", "destination");
    EXPECT_EQ(KrBase::MoveFileWithCopyFallback(W(Dir() / "src.txt"), W(Dir() / "dst.txt"), false), 0);
    EXPECT_EQ(Read(Dir() / "src.txt"), "source");
    EXPECT_NE(KrBase::MoveFileWithCopyFallback(W(Dir() / "src.txt"), W(Dir() / "dst.txt"), true), 0);
    EXPECT_EQ(Read(Dir() / "dst.txt"), "source");
    EXPECT_TRUE(KrBase::MoveFilesWithShell(W(Dir() / "dst.txt"), W(Dir() / "moved" / "dst.txt")));
    EXPECT_EQ(Read(Dir() / "moved" / "dst.txt"), "source");

    platform::com::ComPtr<IStream> empty, full, target;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &empty), S_OK);
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &full), S_OK);
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &target), S_OK);
    ULONG n = 0;
    target->Write("old contents", 12, &n);
    EXPECT_EQ(KrBase::CopyIStreamToIStream(empty.Get(), target.Get()), S_OK);
    STATSTG stat{};
    target->Stat(&stat, STATFLAG_NONAME);
    EXPECT_EQ(stat.cbSize.QuadPart, 0u);
    full->Write("payload", 7, &n);
    EXPECT_EQ(KrBase::CopyIStreamToIStream(full.Get(), target.Get()), S_OK);
    KrBase::RewindStream(target.Get());
    char buffer[16];
    target->Read(buffer, sizeof buffer, &n);
    EXPECT_EQ(std::string(buffer, n), "payload");
    EXPECT_THROW(KrBase::RewindStream(nullptr), std::exception);
}

TEST_F(FilesTest, MovesAcrossFileSystemsCopyThenWipe)
{
    std::error_code ec;
    fs::path other = fs::path("/dev/shm") / ("kr-baselib-" + std::to_string(::getpid()));
    struct stat a {
    }, b{};
    if (!fs::create_directories(other, ec) || ::stat(other.c_str(), &a) != 0 || ::stat(Dir().c_str(), &b) != 0 ||
        a.st_dev == b.st_dev) {
        fs::remove_all(other, ec);
        GTEST_SKIP() << "no second file system here";
    }
    Write(Dir() / "src.txt", "source");
    Write(other / "dst.txt", "present");
    EXPECT_EQ(KrBase::MoveFileWithCopyFallback(W(Dir() / "src.txt"), W(other / "dst.txt"), false), 0);
    EXPECT_EQ(Read(Dir() / "src.txt"), "source");
    EXPECT_EQ(Read(other / "dst.txt"), "present");
    {
        const platform::testing::Witness witness((Dir() / "src.txt").string());
        EXPECT_NE(KrBase::MoveFileWithCopyFallback(W(Dir() / "src.txt"), W(other / "dst.txt"), true), 0);
        EXPECT_EQ(Read(other / "dst.txt"), "source");
        EXPECT_FALSE(fs::exists(Dir() / "src.txt"));
        EXPECT_NE(witness.Bytes(), "source");  // the source was wiped, not only unlinked
    }
    // A source that another name leads to is moved, and loses only the name it was moved from.
    Write(Dir() / "linked.txt", "linked");
    fs::create_hard_link(Dir() / "linked.txt", Dir() / "snapshot.txt");
    EXPECT_NE(KrBase::MoveFileWithCopyFallback(W(Dir() / "linked.txt"), W(other / "linked.txt"), false), 0);
    EXPECT_EQ(Read(other / "linked.txt"), "linked");
    EXPECT_FALSE(fs::exists(Dir() / "linked.txt"));
    EXPECT_EQ(Read(Dir() / "snapshot.txt"), "linked");

    // A source that cannot be wiped (another handle keeps it from being written) does not undo a
    // copy that succeeded.
    Write(Dir() / "held.txt", "held");
    HANDLE holder = CreateFileW(W(Dir() / "held.txt").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_NE(KrBase::MoveFileWithCopyFallback(W(Dir() / "held.txt"), W(other / "held.txt"), true), 0);
    EXPECT_EQ(Read(other / "held.txt"), "held");
    EXPECT_FALSE(fs::exists(Dir() / "held.txt"));
    CloseHandle(holder);
    fs::remove_all(other, ec);
}

// Each call that writes a file its caller keeps under a final name, used here with a name such as a
// temporary of the suite takes outside the temporary folder: the file is the caller's, whole after
// the program that wrote it has ended and the next start has swept what programs left behind. The
// edit of a protected file writes the new version beside the file and renames it over it.
TEST_F(FilesTest, AFileWrittenUnderATemporarysNameIsKeptAfterItsProgramEnds)
{
    const std::string content = "kept by the user";
    struct Route {
        const char* what;
        std::function<bool(const fs::path&)> write;
    } routes[] = {
        {"a temporary moved to it (Save As)",
         [&](const fs::path& target) {
             const std::u16string temporary = KrBase::GetTempFilepath();
             Write(platform::U8(temporary), content);
             return KrBase::MoveFileWithCopyFallback(temporary, W(target), true) != 0;
         }},
        {"a new version beside it renamed over it (an edit saved back)",
         [&](const fs::path& target) {
             Write(target, "the version before");
             char16_t beside[MAX_PATH];
             if (GetTempFileNameW(W(target.parent_path()).c_str(), u"AHA", 0, beside) == 0) return false;
             Write(platform::U8(beside), content);
             return MoveFileExW(beside, W(target).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
         }},
        {"a copy",
         [&](const fs::path& target) {
             Write(target.parent_path() / "source.txt", content);
             return CopyFileW(W(target.parent_path() / "source.txt").c_str(), W(target).c_str(), TRUE) != FALSE;
         }},
        {"a record file committed",
         [&](const fs::path& target) {
             KrBaseTempFile out(W(target));
             out.Open();
             out.WriteString(content);
             return out.Commit() == S_OK;
         }},
    };
    for (const Route& route : routes) {
        for (const char* name : {"A1.tmp", "log1.tmp"}) {
            SCOPED_TRACE(std::string(route.what) + ": " + name);
            const fs::path folder = Dir() / "kept";
            fs::remove_all(folder);
            fs::create_directories(folder);
            const fs::path target = folder / name;
            const pid_t child = ::fork();
            if (child == 0) ::_exit(route.write(target) ? 0 : 1);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not written";
            ASSERT_EQ(Read(target), content);
            KrBase::RemoveAbandonedTempFiles();
            EXPECT_EQ(Read(target), content);
        }
    }
}

TEST_F(FilesTest, PdfSwitchesUserOverridesMachine)
{
    const std::u16string key = u"Software\\Orvanta\\Leafvane";
    EXPECT_FALSE(KrBase::IsWPXPDFReaderDisabled());
    KrBase::SetMachineRegistryDword(key, u"DisableWPXPDFReader", 1);
    EXPECT_TRUE(KrBase::IsWPXPDFReaderDisabled());
    KrBase::SetUserRegistryDword(key, u"DisableWPXPDFReader", 0);
    EXPECT_FALSE(KrBase::IsWPXPDFReaderDisabled());
    KrBase::SetUserRegistryDword(key, u"DisableWPXPDFWriter", 1);
    EXPECT_TRUE(KrBase::IsWPXPDFWriterDisabled());
}

}  // namespace

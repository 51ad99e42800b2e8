/*
 * Checks which copy of a small test library LoadResourceLibrary picks, and that the installation
 * folder is read from the machine setting. The loader test walks a table: each row gets fresh
 * folders, places its copies, points KR_LIBRARY_PATH at one folder, makes another the working
 * folder and then calls the loader. The path of the loaded module and the text with id 1 show what
 * was loaded. Environment and working folder belong to the whole process, so the fixture saves
 * them before a test and restores them afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "../../testing/base_fixture.h"
#include "baselib/KrBase.h"
#include "baselib/KrResourceLibrary.h"
#include "platform/core_string.h"
#include "platform/resources.h"
#include "platform/ui_driver.h"

namespace fs = std::filesystem;

namespace {

void FillOwnResources(platform::ResourceTable& t)
{
    // Uses the same id as the library's text, so loading string 1 shows which of the two answered.
    t.String(1, u"built into the module");
}
PLATFORM_RESOURCES(FillOwnResources)

constexpr char16_t kLibrary[] = u"KrLoaderTestRes.dll";
// The copies on disk carry this name while the loader is asked for the .dll one, so a library is
// found only if the platform layer maps the one to the other.
constexpr char kLibraryFile[] = "KrLoaderTestRes.so";

fs::path Fixture()
{
    // Found from the running executable and not from the working folder, which the test changes.
    return fs::read_symlink("/proc/self/exe").parent_path() / "baselib-test-modules" / kLibraryFile;
}

std::string FileOf(HMODULE module)
{
    char16_t path[4096] = {};
    DWORD n = GetModuleFileNameW(module, path, 4096);
    // Made canonical like the result of Copy, so that a symbolic link in the path cannot make two
    // names of one file compare unequal.
    return fs::weakly_canonical(platform::U8(std::u16string(path, n))).string();
}

// Each case places copies of the library, names a folder, and says which copy must be loaded.
struct Place {
    bool onSearchPath = false;  // a copy in a folder of KR_LIBRARY_PATH
    bool inFolder = false;      // a copy in the folder the caller names
    bool inWorkingFolder = false;
};
// Plain and TrailingSeparator name the same folder, with and without a final slash. Relative names
// "res", which exists under the working folder.
enum class FolderForm { None, Plain, TrailingSeparator, Relative };
enum class Expect { Nothing, SearchPathCopy, FolderCopy };

struct Case {
    const char* what;
    Place place;
    FolderForm folder;
    Expect expect;
};

const Case kCases[] = {
    {"search path wins over the folder", {true, true, false}, FolderForm::Plain, Expect::SearchPathCopy},
    {"search path alone", {true, false, false}, FolderForm::None, Expect::SearchPathCopy},
    {"folder on the second attempt", {false, true, false}, FolderForm::Plain, Expect::FolderCopy},
    {"folder ending in a separator", {false, true, false}, FolderForm::TrailingSeparator, Expect::FolderCopy},
    {"nowhere, no folder", {false, false, false}, FolderForm::None, Expect::Nothing},
    {"nowhere, an empty folder named", {false, false, false}, FolderForm::Plain, Expect::Nothing},
    {"only in the working folder", {false, false, true}, FolderForm::None, Expect::Nothing},
    {"a relative folder under the working folder", {false, false, true}, FolderForm::Relative, Expect::Nothing},
};

class ResourceLibraryLoader : public krbase::testing::BaseTest {
protected:
    void SetUp() override
    {
        BaseTest::SetUp();
        // Copied into a string because the pointer from getenv may not survive a later setenv. An
        // empty optional means the variable was not set, which TearDown restores differently from
        // an empty value.
        if (const char* old = std::getenv("KR_LIBRARY_PATH")) oldPath_ = old;
        oldCwd_ = fs::current_path();
        // Records what would be shown to the user, so the test can require at its end that nothing
        // was.
        driver_ = std::make_shared<platform::ui::ScriptedDriver>();
        platform::ui::SetDriver(driver_);
    }
    void TearDown() override
    {
        fs::current_path(oldCwd_);
        if (oldPath_) {
            ::setenv("KR_LIBRARY_PATH", oldPath_->c_str(), 1);
        } else {
            ::unsetenv("KR_LIBRARY_PATH");
        }
        platform::ui::ResetDriver();
        BaseTest::TearDown();
    }

    fs::path Copy(const fs::path& folder)
    {
        fs::create_directories(folder);
        fs::copy_file(Fixture(), folder / kLibraryFile, fs::copy_options::overwrite_existing);
        return fs::weakly_canonical(folder / kLibraryFile);
    }

    std::optional<std::string> oldPath_;
    fs::path oldCwd_;
    std::shared_ptr<platform::ui::ScriptedDriver> driver_;
};

TEST_F(ResourceLibraryLoader, FindsTheLibraryWhereTheSystemWouldAndNeverInTheWorkingFolder)
{
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // A folder per row, "case0", "case1" and so on, keeps a copy placed for one row from being
        // found by another.
        const fs::path base = root().path() / ("case" + std::to_string(n++));
        const fs::path searchFolder = base / "search", namedFolder = base / "installed", working = base / "cwd";
        fs::create_directories(searchFolder);
        fs::create_directories(namedFolder);
        fs::create_directories(working / "res");
        fs::path searchCopy, folderCopy;
        if (c.place.onSearchPath) searchCopy = Copy(searchFolder);
        if (c.place.inFolder) folderCopy = Copy(namedFolder);
        if (c.place.inWorkingFolder) {
            Copy(working);
            // Both places get a copy, so a loader that looked in the working folder would find one
            // by the bare name as well as through "res", and the row would fail.
            Copy(working / "res");
        }
        ::setenv("KR_LIBRARY_PATH", searchFolder.c_str(), 1);
        fs::current_path(working);

        std::u16string folder;
        switch (c.folder) {
            case FolderForm::None:
                break;
            case FolderForm::Plain:
                folder = platform::U16(namedFolder.string());
                break;
            case FolderForm::TrailingSeparator:
                folder = platform::U16(namedFolder.string() + "/");
                break;
            case FolderForm::Relative:
                folder = u"res";
                break;
        }

        HMODULE module = LoadResourceLibrary(kLibrary, folder);
        // The module's texts come from the library when one was loaded, else from its own.
        platform::ModuleResources resources(GetModuleHandleW(nullptr));
        if (module) resources.AddResourceInstance(module);
        switch (c.expect) {
            case Expect::Nothing:
                EXPECT_EQ(module, nullptr);
                EXPECT_EQ(resources.LoadString(1), u"built into the module");
                break;
            case Expect::SearchPathCopy:
                // Stops the test here, as FileOf needs a loaded module.
                ASSERT_NE(module, nullptr);
                EXPECT_EQ(FileOf(module), searchCopy.string());
                EXPECT_EQ(resources.LoadString(1), u"from the resource library");
                break;
            case Expect::FolderCopy:
                ASSERT_NE(module, nullptr);
                EXPECT_EQ(FileOf(module), folderCopy.string());
                EXPECT_EQ(resources.LoadString(1), u"from the resource library");
                break;
        }
        if (module) {
            // Unloaded before the next row, where a library still in memory could answer for the
            // same name.
            EXPECT_TRUE(FreeLibrary(module));
        }
    }
    // A missing library is never the user's concern.
    EXPECT_TRUE(driver_->Transcript().empty());
}

TEST_F(ResourceLibraryLoader, InstallFolderComesFromTheMachineSetting)
{
    // A value that was never set reads as an empty string.
    EXPECT_EQ(ResourcesInstallDir(), u"");
    KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"HubvaneResourcesInstallDir", u"/opt/kr/res");
    EXPECT_EQ(ResourcesInstallDir(), u"/opt/kr/res");
    // The value was stored for the machine, so the user's settings must not show it.
    EXPECT_EQ(KrBase::GetUserRegistryString(u"Software\\Orvanta", u"HubvaneResourcesInstallDir", 1024), u"");
    // Longer than the limit: no folder rather than a cut one.
    KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"HubvaneResourcesInstallDir",
                                     u"/" + std::u16string(1100, u'x'));
    // The slash and 1100 letters make 1101 characters, above the limit of 1024 that
    // ResourcesInstallDir passes.
    EXPECT_EQ(ResourcesInstallDir(), u"");
}

}  // namespace

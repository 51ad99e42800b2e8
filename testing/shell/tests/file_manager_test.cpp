// The suite's shell extensions as the file manager drives them: found through their registration,
// each reached through its shim and forwarded to the real implementation library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "file_manager.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "shell/ShellShims.h"
#include "shell/compound_fixture.h"

namespace {

namespace fs = std::filesystem;
using platform::com::ComPtr;

const std::u16string kFiler2 = u"/opt/Orvanta/KrFiler2";

fs::path Beside(const char* name)
{
    return fs::read_symlink("/proc/self/exe").parent_path() / name;
}

std::u16string Wide(const fs::path& path)
{
    return KrBase::WStringFromUTF8(path.string());
}

HRESULT RunRegistration(const char* library)
{
    HMODULE module = LoadLibraryW(Wide(Beside(library)).c_str());
    if (!module) return E_FAIL;
    auto run = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
    const HRESULT hr = run ? run() : E_FAIL;
    FreeLibrary(module);
    return hr;
}

class FileManagerTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        // What the installer leaves behind: the servers, the container's icon handler, the hooks.
        for (const char* server :
             {"KrHookQPTShim.so", "KrContextMenuShim.so", "WPXShellHookShim.so", "DeskvaneIconOverlay.so"}) {
            ASSERT_EQ(RunRegistration(server), S_OK) << server;
        }
        const std::u16string menuShim = platform::GuidToString(shell::kMenuHandlerShimClsid);
        KrBase::SetMachineRegistryString(u"Software\\Classes\\.pdf", u"", u"wpxpdf");
        KrBase::SetMachineRegistryString(u"Software\\Classes\\wpxpdf\\Shellex\\IconHandler", u"", menuShim);
        KrBase::SetMachineRegistryString(u"Software\\Classes\\wpxpdf\\DefaultIcon", u"", u"/opt/reader.exe,-2");
        KrBase::SetMachineRegistryString(u"Software\\Classes\\.docx", u"", u"Word.Document.12");
        KrBase::SetMachineRegistryString(u"Software\\Classes\\Word.Document.12\\DefaultIcon", u"", u"/opt/word.exe,1");
        for (const GUID& hook : {shell::kKrHookClsid, shell::kWPXShellExecuteHookClsid}) {
            KrBase::SetMachineRegistryString(platform::kShellExecuteHooksKey, platform::GuidToString(hook), u"");
        }
        KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"filer2Path", kFiler2);
        KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"PostvaneInstallDirectory", Wide(Beside("postvane")));
        KrBase::SetUserRegistryDword(u"Software\\Orvanta\\Postvane", u"EnableGlassvane", 1);
        KrBase::SetMachineRegistryDword(u"SOFTWARE\\Orvanta\\InstalledComponents", u"LeafvaneFeature", 1);
        platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
        platform::ClearLaunchJournal();
    }
    void TearDown() override
    {
        platform::ClearLaunchJournalModeSetting();
        PlatformRootTest::TearDown();
    }
    std::u16string Put(const std::string& name, const std::string& bytes)
    {
        std::ofstream(root().path() / name, std::ios::binary) << bytes;
        return Wide(root().path() / name);
    }
};

// One row per file: what its right-click menu offers, the icon its type's handler gives, whether
// the overlay marks it, and what the hooks do with a request to open it.
TEST_F(FileManagerTest, ExtensionsAnswerForEachKindOfFile)
{
    struct Case {
        const char* name;
        std::u16string path;
        int menuCode;              // the ids the context menu claims; 0 for no menu
        const char16_t* iconFile;  // null: the type has no icon handler
        int iconIndex;
        HRESULT overlay;
        HRESULT executed;
        std::vector<std::u16string> launched;  // the argument vector the hooks start, if any
    };
    const std::u16string wrapper = Put("letter_wpx.html", "<html>");
    fs::create_directory(root().path() / "folder");
    const std::vector<Case> cases{
        {"protected file", Put("report.wpx", "protected"), 8, nullptr, 0, S_FALSE, S_FALSE, {}},
        {"plain file", Put("notes.txt", "text"), 8, nullptr, 0, S_FALSE, S_FALSE, {}},
        {"container of a docx",
         Put("word.pdf", "%Orvanta:1.0:docx\r\n%PDF-1.4\r\n"),
         8,
         u"/opt/word.exe",
         1,
         S_OK,
         S_FALSE,
         {}},
        {"plain PDF", Put("plain.pdf", "%PDF-1.4\r\n"), 8, u"/opt/reader.exe", -2, S_FALSE, S_FALSE, {}},
        {"protected Office document",
         shelltest::WriteCompoundFile(root().path() / "secret.docx", "ICE0rest"),
         6,
         nullptr,
         0,
         S_OK,
         S_OK,
         {}},  // stopped with a box: no Office 2007 to open it
        {"wrapper attachment", wrapper, 8, nullptr, 0, S_FALSE, S_OK, {kFiler2, u"open", wrapper}},
        {"folder", Wide(root().path() / "folder"), 0, nullptr, 0, S_FALSE, S_FALSE, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shellhost::FileManager manager;
        const HRESULT menu = manager.RightClick({c.path}, 100, 200);
        EXPECT_EQ(HRESULT_CODE(menu), c.menuCode);
        EXPECT_EQ(GetMenuItemCount(manager.menu()), c.menuCode ? 3 : 0);

        shellhost::FileManager::Icon icon;
        const HRESULT iconAnswer = manager.IconOf(c.path, icon);
        if (c.iconFile) {
            EXPECT_EQ(iconAnswer, S_OK);
            EXPECT_EQ(icon.file, c.iconFile);
            EXPECT_EQ(icon.index, c.iconIndex);
            EXPECT_EQ(icon.flags, static_cast<UINT>(GIL_DONTCACHE));
        } else {
            EXPECT_EQ(iconAnswer, E_NOINTERFACE);
        }

        EXPECT_EQ(manager.OverlaysOf(c.path.c_str()), std::vector<HRESULT>{c.overlay});

        platform::ClearLaunchJournal();
        SHELLEXECUTEINFOW request{};
        request.cbSize = sizeof request;
        request.lpVerb = u"open";
        request.lpFile = c.path.c_str();
        request.nShow = SW_SHOWNORMAL;
        EXPECT_EQ(manager.Execute(request), c.executed);
        const auto launches = platform::ReadLaunchJournal();
        ASSERT_EQ(launches.size(), c.launched.empty() ? 0u : 1u);
        if (!c.launched.empty()) {
            EXPECT_EQ(launches[0].argv, c.launched);
        }
    }
}

// The menu as the file manager uses it: a range too short for the ids claimed gets nothing, two
// files get nothing even right after one, and the first entry of a protected file, chosen by its
// offset, starts KrFiler2 on it.
TEST_F(FileManagerTest, MenuIsBuiltInTheRangeGivenAndInvokedByOffset)
{
    const std::u16string wpx = Put("my \"quarterly\" report.wpx", "protected");
    shellhost::FileManager manager;
    struct Step {
        std::vector<std::u16string> selection;
        UINT lastId;
        int code;
    };
    for (const Step& s : {Step{{wpx}, 106, 0}, Step{{wpx}, 107, 8}, Step{{wpx, wpx}, 200, 0}}) {
        SCOPED_TRACE(s.lastId);
        EXPECT_EQ(HRESULT_CODE(manager.RightClick(s.selection, 100, s.lastId)), s.code);
        EXPECT_EQ(GetMenuItemCount(manager.menu()), s.code ? 3 : 0);
    }
    ASSERT_EQ(HRESULT_CODE(manager.RightClick({wpx}, 100, 200)), 8);
    EXPECT_EQ(GetMenuItemID(manager.menu(), 1), static_cast<UINT>(-1));  // the submenu item
    platform::ClearLaunchJournal();
    EXPECT_EQ(manager.Choose(0), S_OK);
    const auto launches = platform::ReadLaunchJournal();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].argv, (std::vector<std::u16string>{kFiler2, u"open", wpx}));
}

// Without the implementation library the context-menu shim refuses the selection it takes with
// the library. The library lies beside every test program, so the check runs in a copy of this
// program in a folder of its own, beside copies of the servers only.
TEST_F(FileManagerTest, ContextMenuWithoutItsImplementationRefusesTheSelection)
{
    const std::u16string file = Put("notes.txt", "text");
    shellhost::FileManager manager;  // for its COM apartment
    ComPtr<IShellExtInit> init;
    ASSERT_EQ(CoCreateInstance(shell::kMenuHandlerShimClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IShellExtInit,
                               reinterpret_cast<void**>(&init)),
              S_OK);
    const bool alone = std::getenv("KR_SHELL_SERVERS_ALONE") != nullptr;
    ASSERT_EQ(fs::exists(Beside("KrContextMenuImpl.so")), !alone);
    EXPECT_EQ(init->Initialize(nullptr, shellhost::SelectionOf({file}).Get(), nullptr), alone ? E_INVALIDARG : S_OK);
    init = nullptr;
    if (alone) return;

    const fs::path folder = root().path() / "alone";
    fs::create_directories(folder);
    for (const char* server :
         {"KrHookQPTShim.so", "KrContextMenuShim.so", "WPXShellHookShim.so", "DeskvaneIconOverlay.so"}) {
        fs::copy_file(Beside(server), folder / server);
    }
    fs::copy_file("/proc/self/exe", folder / "servers_alone");
    setenv("KR_SHELL_SERVERS_ALONE", "1", 1);
    HANDLE child = platform::SpawnProcess(
        {Wide(folder / "servers_alone"),
         u"--gtest_filter=FileManagerTest.ContextMenuWithoutItsImplementationRefusesTheSelection"},
        u"");
    unsetenv("KR_SHELL_SERVERS_ALONE");
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(WaitForSingleObject(child, 60000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(child, &code);
    if (code == STILL_ACTIVE) TerminateProcess(child, 1);
    CloseHandle(child);
    EXPECT_EQ(code, 0u);
}

}  // namespace

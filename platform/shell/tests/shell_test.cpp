// Known folders, environment strings, associations, ShellExecute and the browser launch.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "platform/com_base.h"
#include "platform/com_object.h"
#include "platform/core_testroot_gtest.h"
#include "platform/shell.h"

namespace {

using platform::U16;
using platform::U8;

// Fixture for launches, folders and associations. Each test gets its own root, and the journal
// mode makes launches show up as records that the test reads back; tests that need a real process
// switch the mode to Off themselves.
class ShellTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        platform::SetLaunchJournalMode(platform::LaunchJournalMode::Shell);
    }
    void TearDown() override
    {
        // Both settings are held outside the fixture, so they are cleared here for the tests that
        // follow, even when this test never set protected mode.
        platform::ClearLaunchJournalModeSetting();
        platform::ClearProtectedModeSetting();
        PlatformRootTest::TearDown();
    }
    // Sets the default (or named) string value of HKCU\Software\Classes\<key>.
    void SetClass(const std::u16string& key, const std::u16string& value, LPCWSTR name = nullptr, DWORD type = REG_SZ)
    {
        HKEY k = nullptr;
        // RegCreateKeyExW also makes missing parent keys, so a deep key such as
        // KrDoc.1\shell\view\command needs just one call.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (u"Software\\Classes\\" + key).c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        // A null name writes the key's default value. The size is in bytes with the terminator:
        // "KrDoc.1" has 7 characters and gives 16.
        ASSERT_EQ(RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    }
    // Returns a path below the test root. The stream closes within its statement, so the file is
    // complete when the path is handed back.
    std::filesystem::path MakeFile(const std::string& name)
    {
        auto p = root().path() / name;
        std::ofstream(p) << "x";
        return p;
    }
    // ShellExecuteW returns a number dressed as a handle: above 32 means success, and lower values
    // are error codes such as SE_ERR_NOASSOC.
    INT_PTR Shell(LPCWSTR verb, const std::u16string& file, LPCWSTR params = nullptr)
    {
        return reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, verb, file.c_str(), params, nullptr, SW_SHOWNORMAL));
    }
};

TEST_F(ShellTest, KnownFoldersLiveBelowTheRoot)
{
    WCHAR path[MAX_PATH];
    struct Case {
        // The value -1 marks a folder that is asked for by its id alone; the loop then skips the
        // older call.
        int csidl;
        const KNOWNFOLDERID* id;
        const char* tail;
    } cases[] = {
        {CSIDL_APPDATA, &FOLDERID_RoamingAppData, "AppData/Roaming"},
        {CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, &FOLDERID_LocalAppData, "AppData/Local"},
        {-1, &FOLDERID_LocalAppDataLow, "AppData/LocalLow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        // The call allocates the path and the caller frees it with CoTaskMemFree, which is why it
        // is copied into text first.
        PWSTR known = nullptr;
        ASSERT_EQ(SHGetKnownFolderPath(*c.id, KF_FLAG_CREATE, nullptr, &known), S_OK);
        std::string text = U8(known);
        CoTaskMemFree(known);
        // Searching backwards from position 0 can match just at the start, so this tests for a
        // prefix.
        EXPECT_EQ(text.rfind(root().path().string(), 0), 0u);
        // Compares the end of the path. For "AppData/Local" the last 13 characters are taken, so a
        // path ending in "LocalLow" would not pass for it.
        EXPECT_EQ(text.substr(text.size() - std::string(c.tail).size()), c.tail);
        EXPECT_TRUE(std::filesystem::is_directory(text));
        if (c.csidl != -1) {
            ASSERT_EQ(SHGetFolderPathW(nullptr, c.csidl, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
            EXPECT_EQ(U8(path), text);
        }
    }
    // The documents folder has a path below the root; a folder the stand-in does not keep has none.
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, 0, path), S_OK);
    EXPECT_EQ(U8(path).rfind(root().path().string(), 0), 0u);
    EXPECT_EQ(std::filesystem::path(U8(path)).filename(), "Documents");
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x0027, nullptr, 0, path), E_INVALIDARG);
    // Starts as a non-null value, so the null expected below proves that a failing call still
    // writes the output.
    PWSTR none = reinterpret_cast<PWSTR>(1);
    EXPECT_EQ(SHGetKnownFolderPath(GUID_NULL, 0, nullptr, &none), E_INVALIDARG);
    EXPECT_EQ(none, nullptr);
}

TEST_F(ShellTest, ProtectedModeGivesTheLowFolder)
{
    // Starts as TRUE so that the FALSE below must have been written by the call.
    BOOL on = TRUE;
    EXPECT_EQ(IEIsProtectedModeProcess(&on), S_OK);
    EXPECT_FALSE(on);
    LPWSTR path = nullptr;
    // Outside protected mode there is no writable folder to give: the call fails and the path
    // stays null.
    EXPECT_EQ(IEGetWriteableFolderPath(FOLDERID_LocalAppDataLow, &path), E_NOTIMPL);
    EXPECT_EQ(path, nullptr);
    platform::SetProtectedMode(true);
    EXPECT_EQ(IEIsProtectedModeProcess(&on), S_OK);
    EXPECT_TRUE(on);
    // In protected mode the answer is the same folder that SHGetKnownFolderPath gives. The two
    // strings are separate allocations, so both are freed.
    ASSERT_EQ(IEGetWriteableFolderPath(FOLDERID_LocalAppDataLow, &path), S_OK);
    PWSTR low = nullptr;
    SHGetKnownFolderPath(FOLDERID_LocalAppDataLow, 0, nullptr, &low);
    EXPECT_EQ(std::u16string(path), std::u16string(low));
    CoTaskMemFree(path);
    CoTaskMemFree(low);
    // Protected mode is still on here, so the refusal is due to the folder asked for.
    EXPECT_EQ(IEGetWriteableFolderPath(FOLDERID_RoamingAppData, &path), E_INVALIDARG);
}

TEST_F(ShellTest, EnvironmentStringsExpand)
{
    ::setenv("KR_SHELL_VAR", "value", 1);
    ::unsetenv("APPDATA");
    // APPDATA was removed from the environment just before, so the row using %APPDATA% can expand
    // only if the known folder stands in for the variable.
    PWSTR appData = nullptr;
    SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &appData);
    std::u16string roaming(appData);
    CoTaskMemFree(appData);
    // Names match without regard to case. An unknown name keeps its percent signs, and a lone "%"
    // or an empty "%%" is copied as it is.
    struct Case {
        std::u16string in, out;
    } cases[] = {
        {u"%KR_SHELL_VAR%/x", u"value/x"},
        {u"%kr_shell_var%", u"value"},
        {u"%KR_NOT_SET% and %KR_SHELL_VAR%", u"%KR_NOT_SET% and value"},
        {u"100% sure", u"100% sure"},
        {u"%%", u"%%"},
        {u"%APPDATA%\\Orvanta", roaming + u"\\Orvanta"},
        {u"", u""},
    };
    for (const auto& c : cases) {
        WCHAR buffer[1024];
        // The result counts the terminating null: "value/x" gives 8 and the empty string gives 1.
        DWORD n = ExpandEnvironmentStringsW(c.in.c_str(), buffer, 1024);
        EXPECT_EQ(n, c.out.size() + 1) << U8(c.in);
        EXPECT_EQ(std::u16string(buffer), c.out);
    }
    WCHAR small[3] = {u'z', u'z', u'z'};
    // "value" needs 6 places and the buffer has 3, so the call returns the size needed and leaves
    // the buffer untouched.
    EXPECT_EQ(ExpandEnvironmentStringsW(u"%KR_SHELL_VAR%", small, 3), 6u);
    EXPECT_EQ(small[0], u'z') << "nothing written into a short buffer";
    ::unsetenv("KR_SHELL_VAR");
}

TEST_F(ShellTest, DocumentsOpenThroughTheirAssociation)
{
    // The lookup runs from the extension to its class, then to the verb, then to the verb's
    // command. The file below ends in ".KDOC", so the extension must match without regard to case.
    SetClass(u".kdoc", u"KrDoc.1");
    // The default value of the shell key names the verb to use when the caller gives none, which
    // makes "view" the default here.
    SetClass(u"KrDoc.1\\shell", u"view");
    SetClass(u"KrDoc.1\\shell\\view\\command", u"\"/opt/kr viewer\" --view \"%1\"");
    // %1 is the file, %2 the first parameter and %* the whole parameter list.
    SetClass(u"KrDoc.1\\shell\\print\\command", u"/opt/printer %1 --copies=%2 %*");
    // This command is expanded through the environment because of its value type. It has no %1, so
    // the file is expected as an added last argument.
    SetClass(u"KrDoc.1\\shell\\edit\\command", u"%KR_EDITOR_DIR%/editor", nullptr, REG_EXPAND_SZ);
    ::setenv("KR_EDITOR_DIR", "/opt/ed", 1);
    // A name that a shell would read as commands stays one argument.
    std::u16string doc = U16(MakeFile("a b;$(id) `x`.KDOC").string());
    EXPECT_GT(Shell(nullptr, doc), 32);
    EXPECT_GT(Shell(u"print", doc, u"3 \"tray 2\""), 32);
    EXPECT_GT(Shell(u"edit", doc), 32);
    auto records = platform::ReadLaunchJournal();
    ASSERT_EQ(records.size(), 3u);
    // Shell() calls ShellExecuteW, yet the record names ShellExecuteExW, through which the request
    // passes.
    EXPECT_EQ(records[0].source, u"ShellExecuteExW");
    EXPECT_EQ(records[0].file, doc);
    EXPECT_EQ(records[0].argv, (std::vector<std::u16string>{u"/opt/kr viewer", u"--view", doc}));
    EXPECT_EQ(records[1].verb, u"print");
    // The parameters 3 "tray 2" split into "3" and "tray 2". %2 becomes the first of them, giving
    // --copies=3, and %* adds both as separate arguments. The unquoted %1 still yields one
    // argument in spite of the spaces in the file name.
    EXPECT_EQ(records[1].argv, (std::vector<std::u16string>{u"/opt/printer", doc, u"--copies=3", u"3", u"tray 2"}));
    EXPECT_EQ(records[2].argv, (std::vector<std::u16string>{u"/opt/ed/editor", doc}));
    ::unsetenv("KR_EDITOR_DIR");

    std::vector<std::u16string> argv;
    // An empty verb resolves like a null one, to the default "view".
    EXPECT_EQ(platform::ResolveShellCommand(doc, u"", u"", &argv), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(argv.front(), u"/opt/kr viewer");
    WCHAR program[MAX_PATH];
    SetClass(u"KrDoc.1\\shell\\open\\command", u"/opt/opener \"%1\"");
    // With an open command now registered, its program is the one reported, although the default
    // verb is still "view".
    EXPECT_GT(reinterpret_cast<INT_PTR>(FindExecutableW(doc.c_str(), nullptr, program)), 32);
    EXPECT_EQ(std::u16string(program), u"/opt/opener");
}

TEST_F(ShellTest, LaunchFailuresAndRefusals)
{
    SetClass(u".kdoc", u"KrDoc.1");
    SetClass(u"KrDoc.1\\shell\\open\\command", u"/opt/viewer \"%1\"");
    SetClass(u"KrDoc.1\\shell\\print\\command", u"/opt/printer \"%1\"");
    std::u16string doc = U16(MakeFile("d.kdoc").string());
    std::u16string other = U16(MakeFile("d.unknown").string());
    // Each row pairs the code returned by ShellExecuteW with the value expected from GetLastError.
    struct Case {
        LPCWSTR verb;
        std::u16string file;
        INT_PTR result;
        DWORD error;
    } cases[] = {
        {u"open", other, SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION},
        {u"edit", doc, SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION},
        {u"open\\..\\print", doc, SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION},  // a verb is one key name
        {u"open", U16((root().path() / "missing.kdoc").string()), SE_ERR_FNF, ERROR_FILE_NOT_FOUND},
        {u"open", u"javascript:alert(1)", SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION},  // not a registered scheme
        {u"open", u"", SE_ERR_FNF, ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(c.file) + " / " + U8(c.verb));
        EXPECT_EQ(Shell(c.verb, c.file), c.result);
        // Read right after the launch, before other calls can replace the thread's last error.
        EXPECT_EQ(GetLastError(), c.error);
    }
    // None of the refused requests may leave a record.
    EXPECT_TRUE(platform::ReadLaunchJournal().empty());

    SHELLEXECUTEINFOW info{};
    // With this flag the class comes from lpClass and the file's extension is not consulted, so
    // "d.unknown" can be opened without an association of its own.
    info.fMask = SEE_MASK_CLASSNAME;
    // A class given as a key path is refused. The plain class name below works with the same file.
    info.lpClass = u"KrDoc.1\\shell";
    info.lpFile = other.c_str();
    EXPECT_FALSE(ShellExecuteExW(&info));
    info.lpClass = u"KrDoc.1";
    EXPECT_TRUE(ShellExecuteExW(&info));
    ASSERT_EQ(platform::ReadLaunchJournal().size(), 1u);
    EXPECT_EQ(platform::ReadLaunchJournal()[0].argv.front(), u"/opt/viewer");
}

TEST_F(ShellTest, ProgramsAndUrlSchemes)
{
    // The file is not a document with an association but the program itself, so it becomes the
    // first argument, followed by the parameters split at unquoted spaces.
    EXPECT_GT(Shell(u"runas", u"KrManager2.exe", u"safelist \"two words\""), 32);
    // What marks the class as a URL scheme is the value named "URL Protocol". The class "nourl"
    // below has a command but lacks this value and is refused.
    SetClass(u"kr-proto", u"URL:kr", u"URL Protocol");
    SetClass(u"kr-proto\\shell\\open\\command", u"/opt/handler -u \"%1\"");
    EXPECT_GT(Shell(nullptr, u"kr-proto://x?y z"), 32);
    SetClass(u"nourl\\shell\\open\\command", u"/opt/handler %1");
    EXPECT_EQ(Shell(nullptr, u"nourl:abc"), SE_ERR_NOASSOC) << "a scheme needs the URL Protocol mark";
    auto records = platform::ReadLaunchJournal();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].argv, (std::vector<std::u16string>{u"KrManager2.exe", u"safelist", u"two words"}));
    // The URL contains a space and still arrives as one argument.
    EXPECT_EQ(records[1].argv, (std::vector<std::u16string>{u"/opt/handler", u"-u", u"kr-proto://x?y z"}));
}

TEST_F(ShellTest, BrowserOpensOnlyWebUrls)
{
    // Asked before .htm has a class: even an acceptable URL fails, which shows that the browser is
    // found through that association.
    EXPECT_EQ(platform::OpenUrlInBrowser(u"https://keys.example/auth"), static_cast<DWORD>(ERROR_NO_ASSOCIATION));
    SetClass(u".htm", u"KrBrowserHTML");
    SetClass(u"KrBrowserHTML\\shell\\open\\command", u"\"/opt/browser/bin\" -new \"%1\"");
    // Schemes other than http and https are denied, while text without a scheme, without a host,
    // or with a space or line break is an invalid parameter. The scheme is compared without regard
    // to case.
    struct Case {
        std::u16string url;
        DWORD error;
    } cases[] = {
        {u"https://keys.example/auth?a=1&b=\"2\"", ERROR_SUCCESS},
        {u"HTTP://keys.example/", ERROR_SUCCESS},
        {u"file:///etc/passwd", ERROR_ACCESS_DENIED},
        {u"javascript:alert(1)", ERROR_ACCESS_DENIED},
        {u"mailto:someone@example.com", ERROR_ACCESS_DENIED},
        {u"https://", ERROR_INVALID_PARAMETER},
        {u"https:///path", ERROR_INVALID_PARAMETER},
        {u"https://a.example/ --new-window", ERROR_INVALID_PARAMETER},
        {u"https://a.example/\n", ERROR_INVALID_PARAMETER},
        {u"keys.example", ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::OpenUrlInBrowser(c.url), c.error) << U8(c.url);
    }
    auto records = platform::ReadLaunchJournal();
    // Of the ten rows just the two that succeed are recorded.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].source, u"OpenUrlInBrowser");
    // The quotes inside the URL survive although the command puts %1 in quotes too, so a URL
    // cannot break out into further arguments.
    EXPECT_EQ(records[0].argv,
              (std::vector<std::u16string>{u"/opt/browser/bin", u"-new", u"https://keys.example/auth?a=1&b=\"2\""}));
    // The URL is passed on as written; its scheme is not turned into lower case.
    EXPECT_EQ(records[1].argv.back(), u"HTTP://keys.example/");
}

TEST_F(ShellTest, RealLaunchStartsTheAssociatedProgram)
{
    // With the journal off a real process is started. TearDown clears the setting.
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::Off);
    auto copy = root().path() / "copied";
    SetClass(u".kcopy", u"KrCopy");
    // The program copies the document to a second path, so that file's existence proves both that
    // the program ran and that %1 was filled in.
    SetClass(u"KrCopy\\shell\\open\\command", u"/bin/cp \"%1\" \"" + U16(copy.string()) + u"\"");
    std::u16string doc = U16(MakeFile("source.kcopy").string());
    SHELLEXECUTEINFOW info{};
    // Asks for the process handle, which the caller then has to close.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = doc.c_str();
    ASSERT_TRUE(ShellExecuteExW(&info));
    ASSERT_NE(info.hProcess, nullptr);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
    // Starts at 1 so that a failing GetExitCodeProcess cannot pass for a successful exit.
    DWORD code = 1;
    GetExitCodeProcess(info.hProcess, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(info.hProcess);
    EXPECT_TRUE(std::filesystem::exists(copy));
    // A real start has to find the program, so an unknown name fails here, while the journal mode
    // accepts a program name that no test created.
    EXPECT_EQ(Shell(nullptr, u"kr-no-such-program.exe"), SE_ERR_FNF);
}

// A registered program is given the terminal (and what a program of the suite started on it needs:
// the person's mode) only when its registration says it runs on a terminal; any other gets nothing of
// it, and so neither does what it starts in turn.
TEST_F(ShellTest, ARegisteredProgramIsLentTheTerminalOnlyWhenItsRegistrationSaysSo)
{
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::Off);
    ::setenv("KR_TERMINAL_MODE", "0:0:0:0:0:00", 1);
    struct Row {
        const char16_t* value;  // the registration's "Terminal", null for none
        bool lent;
    };
    for (const Row& row : {Row{nullptr, false}, Row{u"true", true}, Row{u"1", true}, Row{u"false", false}}) {
        SCOPED_TRACE(row.value ? U8(row.value) : std::string("none"));
        const auto seen = root().path() / "environment";
        // Removes the output of the previous row, so that the check below cannot read an old
        // environment.
        std::filesystem::remove(seen);
        SetClass(u".kterm", u"KrTerm");
        // The double quotes make the script a single argument for sh, and the single quotes inside
        // it keep the output path one word.
        SetClass(u"KrTerm\\shell\\open\\command", u"/bin/sh -c \"env > '" + U16(seen.string()) + u"'\"");
        if (row.value) {
            // The mark is a named value on the verb's key, the parent of the command key.
            SetClass(u"KrTerm\\shell\\open", row.value, platform::kRunsOnTerminalValue);
        } else {
            // Registry values last from one row to the next, so a row without a mark deletes the
            // value instead of relying on its place in the list.
            HKEY k = nullptr;
            if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Classes\\KrTerm\\shell\\open", 0, KEY_ALL_ACCESS, &k) ==
                ERROR_SUCCESS) {
                RegDeleteValueW(k, platform::kRunsOnTerminalValue);
                RegCloseKey(k);
            }
        }
        std::u16string doc = U16(MakeFile("a.kterm").string());
        SHELLEXECUTEINFOW info{};
        info.fMask = SEE_MASK_NOCLOSEPROCESS;
        info.lpFile = doc.c_str();
        ASSERT_TRUE(ShellExecuteExW(&info));
        ASSERT_NE(info.hProcess, nullptr);
        // The environment file is read only after the program has ended; otherwise it might be
        // missing or incomplete.
        EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
        CloseHandle(info.hProcess);
        std::ifstream in(seen);
        const std::string env{std::istreambuf_iterator<char>(in), {}};
        // Checks for the variable's name with its equals sign; the whole environment is printed on
        // a mismatch.
        EXPECT_EQ(env.find("KR_TERMINAL_MODE=") != std::string::npos, row.lent) << env;
    }
    ::unsetenv("KR_TERMINAL_MODE");
}

TEST_F(ShellTest, CreateDirectoryTree)
{
    std::u16string deep = U16((root().path() / "a/b/c").string());
    // The missing parents a and a/b are made along with c.
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, deep.c_str(), nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(std::filesystem::is_directory(root().path() / "a/b/c"));
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, deep.c_str(), nullptr), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, u"relative/dir", nullptr), ERROR_BAD_PATHNAME);
    // A plain file stands where a parent folder is needed, so the call must fail; the exact code
    // is left open.
    std::u16string blocked = U16(MakeFile("file").string()) + u"/sub";
    EXPECT_NE(SHCreateDirectoryExW(nullptr, blocked.c_str(), nullptr), ERROR_SUCCESS);
    // A plain file at the target itself has its own code, distinct from the one for an existing
    // folder.
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, U16(MakeFile("plain").string()).c_str(), nullptr), ERROR_FILE_EXISTS);
}

}  // namespace

namespace {

// Fixture for file operations. The helpers take names relative to the test root, so a test can
// describe trees briefly and cannot reach outside the root by a plain name.
class FileOperationTest : public platform::testing::PlatformRootTest {
protected:
    std::filesystem::path P(const std::string& name) { return root().path() / name; }
    // Creates missing parent folders first, because opening a file for writing does not.
    void Make(const std::string& name, const std::string& text = "x")
    {
        std::filesystem::create_directories(P(name).parent_path());
        std::ofstream(P(name)) << text;
    }
    // A missing file reads as an empty string, so comparing with non-empty text also checks that
    // the file exists.
    std::string Read(const std::string& name)
    {
        std::ifstream in(P(name));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Builds the lists that SHFileOperationW reads and returns its code, where 0 means success.
    // The call runs to its end here, so the local strings live long enough for the pointers in op.
    int Op(UINT func, const std::vector<std::string>& from, const std::string& to, WORD flags)
    {
        std::u16string fromList, toList;
        for (const auto& f : from) {
            // Every path ends with a null and one more null ends the list, so {"a", "b"} becomes
            // a, null, b, null, null. Without the last null the reader would run on past the
            // buffer.
            fromList += U16(P(f).string());
            fromList.push_back(0);
        }
        fromList.push_back(0);
        if (!to.empty()) toList = U16(P(to).string());
        toList.push_back(0);
        toList.push_back(0);
        SHFILEOPSTRUCTW op{};
        op.wFunc = func;
        op.pFrom = fromList.c_str();
        op.pTo = toList.c_str();
        op.fFlags = flags;
        return SHFileOperationW(&op);
    }
};

TEST_F(FileOperationTest, MoveReplacesOnlyWithoutConfirmation)
{
    Make("new/clientPolicy.xml", "new");
    Make("policy/clientPolicy.xml", "old");
    // Without FOF_NOCONFIRMATION an existing target is an error and keeps its old text.
    EXPECT_EQ(Op(FO_MOVE, {"new/clientPolicy.xml"}, "policy/clientPolicy.xml", 0), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(Read("policy/clientPolicy.xml"), "old");
    EXPECT_EQ(Op(FO_MOVE, {"new/clientPolicy.xml"}, "policy/clientPolicy.xml", FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR),
              0);
    EXPECT_EQ(Read("policy/clientPolicy.xml"), "new");
    EXPECT_FALSE(std::filesystem::exists(P("new/clientPolicy.xml")));
    // Into an existing folder, and into a missing one only when allowed to make it.
    Make("a.txt", "A");
    // The target is an existing folder, so the file goes into it under its own name.
    EXPECT_EQ(Op(FO_MOVE, {"a.txt"}, "policy", FOF_NOCONFIRMATION), 0);
    EXPECT_EQ(Read("policy/a.txt"), "A");
    // The folder "made" does not exist. Creating it needs FOF_NOCONFIRMMKDIR, which the next call
    // adds.
    EXPECT_EQ(Op(FO_COPY, {"policy/a.txt"}, "made/b.txt", 0), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(Op(FO_COPY, {"policy/a.txt"}, "made/b.txt", FOF_NOCONFIRMMKDIR), 0);
    EXPECT_EQ(Read("made/b.txt"), "A");
    EXPECT_EQ(Read("policy/a.txt"), "A");
    EXPECT_EQ(Op(FO_MOVE, {"missing"}, "policy", FOF_NOCONFIRMATION), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileOperationTest, FoldersCopyRenameAndDelete)
{
    Make("tree/one.txt", "1");
    Make("tree/sub/two.txt", "2");
    // The target does not exist yet, so it becomes the copy itself: the file ends up at
    // copy/sub/two.txt and not at copy/tree/sub/two.txt.
    EXPECT_EQ(Op(FO_COPY, {"tree"}, "copy", FOF_NOCONFIRMMKDIR), 0);
    EXPECT_EQ(Read("copy/sub/two.txt"), "2");
    EXPECT_EQ(Op(FO_RENAME, {"copy"}, "renamed", 0), 0);
    EXPECT_TRUE(std::filesystem::exists(P("renamed/one.txt")));
    // A file that its owner may only read must not stop the deletion of the tree around it.
    std::filesystem::permissions(P("renamed/sub/two.txt"), std::filesystem::perms::owner_read);
    // One call deletes a folder and a single file; tree/sub, which was not named, has to remain.
    EXPECT_EQ(Op(FO_DELETE, {"renamed", "tree/one.txt"}, "", 0), 0);
    EXPECT_FALSE(std::filesystem::exists(P("renamed")));
    EXPECT_FALSE(std::filesystem::exists(P("tree/one.txt")));
    EXPECT_TRUE(std::filesystem::exists(P("tree/sub/two.txt")));
}

// Deleting a tree, and a move or rename that replaces a folder, take a link in it, or the link
// named, as the link it is: what it leads to stays whole, and a read-only file behind a link keeps
// its mode.
TEST_F(FileOperationTest, RemovalsTakeALinkAsALinkNeverWhatItLeadsTo)
{
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::function<int()> act;       // after the links are made
        std::vector<const char*> gone;  // what the operation removed or moved away
    };
    // The link holds an absolute path, so it leads to the same folder wherever it is placed. The
    // lambda outlives the cases that capture it by reference.
    auto folderLink = [this](const char* at) { fs::create_directory_symlink(P("theirs/docs"), P(at)); };
    const std::vector<Case> cases = {
        {"a tree holding links to a folder, to a read-only file and to nothing",
         [&] {
             Make("tree/own.txt");
             folderLink("tree/docs");
             fs::create_symlink(P("theirs/ro.txt"), P("tree/ro"));
             // A link whose target does not exist must be removed like the others and must not
             // make the operation fail.
             fs::create_symlink(P("theirs/nothing"), P("tree/dangling"));
             return Op(FO_DELETE, {"tree"}, "", 0);
         },
         {"tree"}},
        {"a link to a folder deleted by its name",
         [&] {
             folderLink("link");
             return Op(FO_DELETE, {"link"}, "", 0);
         },
         {"link"}},
        {"a folder moved into a folder where a link to a folder bears its name",
         [&] {
             fs::create_directories(P("into"));
             // The target already has an entry with the moved folder's name, and that entry is a
             // link. Following it would put new.txt into theirs/docs.
             folderLink("into/moved");
             Make("moved/new.txt");
             return Op(FO_MOVE, {"moved"}, "into", FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR);
         },
         {"moved"}},
        {"a folder renamed onto a link to a folder",
         [&] {
             folderLink("link");
             Make("renamed/new.txt");
             return Op(FO_RENAME, {"renamed"}, "link", FOF_NOCONFIRMATION);
         },
         {"renamed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built again for each case because the end of the loop removes everything, and always
        // before act() makes links into it.
        Make("theirs/docs/a.txt", "a");
        Make("theirs/docs/sub/b.txt", "b");
        Make("theirs/ro.txt", "ro");
        fs::permissions(P("theirs/ro.txt"), fs::perms::owner_read);
        EXPECT_EQ(c.act(), 0);
        // symlink_status looks at the entry itself. Following the link would report a dangling one
        // as absent even if it had been left behind.
        for (const char* name : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(P(name)))) << name;
        std::set<std::string> docs;
        for (const auto& e : fs::recursive_directory_iterator(P("theirs/docs")))
            docs.insert(fs::relative(e.path(), P("theirs/docs")).string());
        // The exact set catches both losses and additions, such as a new.txt written through a
        // link.
        EXPECT_EQ(docs, (std::set<std::string>{"a.txt", "sub", "sub/b.txt"}));
        EXPECT_EQ(Read("theirs/docs/a.txt"), "a");
        EXPECT_EQ(Read("theirs/docs/sub/b.txt"), "b");
        EXPECT_EQ(Read("theirs/ro.txt"), "ro");
        EXPECT_EQ(fs::status(P("theirs/ro.txt")).permissions() & fs::perms::all, fs::perms::owner_read);
        fs::permissions(P("theirs/ro.txt"), fs::perms::owner_all);
        // Names that a case did not make are simply absent for remove_all. The clearing matters
        // because two cases create "link", and making it a second time would throw.
        for (const char* name : {"theirs", "tree", "link", "into", "moved", "renamed"}) fs::remove_all(P(name));
    }
}

}  // namespace

namespace {

// A hook that handles requests for one file and passes every other on.
class FakeHook : public platform::com::Object<FakeHook, IShellExecuteHookW> {
public:
    // Static because COM creates the hook through its factory, so a test has no instance to
    // configure.
    static inline std::u16string handles;
    static inline int calls = 0;
    STDMETHODIMP Execute(SHELLEXECUTEINFOW* info) override
    {
        ++calls;
        // S_FALSE passes the request on. The null check comes first because comparing a string
        // with a null pointer is undefined.
        if (info->lpFile == nullptr || handles != info->lpFile) return S_FALSE;
        // The hook sets the result that the caller finds in hInstApp; S_OK then ends the handling
        // of the request.
        info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(SE_ERR_LAUNCHED));
        return S_OK;
    }
};

constexpr CLSID kFakeHook = platform::MakeGuid("{6B1E0A52-2F3C-4C8B-9E77-0D1A2B3C4D5E}");

// Makes FakeHook known in both places that a launch needs: as a running class object in COM, and
// by its class id in the list of execute hooks.
class HookTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        platform::SetLaunchJournalMode(platform::LaunchJournalMode::Shell);
        // COM must be initialised on this thread before a class object can be registered.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        IClassFactory* factory = nullptr;
        ASSERT_EQ(
            platform::com::GetClassFactory<FakeHook>(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
        ASSERT_EQ(CoRegisterClassObject(kFakeHook, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_), S_OK);
        // The registration holds its own reference to the factory, so the local one is given up.
        factory->Release();
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, platform::kShellExecuteHooksKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        std::u16string name = platform::GuidToString(kFakeHook);
        std::u16string text = u"test hook";
        // The class id is the name of the value; its text is just a description.
        RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
        // A listed class that cannot be created is skipped.
        std::u16string missing = u"{00000000-1111-2222-3333-444444444444}";
        RegSetValueExW(key, missing.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
        RegCloseKey(key);
        // The counter is static and would otherwise carry over from one test to the next.
        FakeHook::calls = 0;
    }
    void TearDown() override
    {
        // The class object is revoked while COM is still initialised.
        CoRevokeClassObject(cookie_);
        CoUninitialize();
        platform::ClearLaunchJournalModeSetting();
        PlatformRootTest::TearDown();
    }
    DWORD cookie_ = 0;
};

TEST_F(HookTest, HooksSeeRequestsFirst)
{
    FakeHook::handles = u"mailto:someone@example.com";
    SHELLEXECUTEINFOW info{};
    info.lpFile = u"mailto:someone@example.com";
    EXPECT_TRUE(ShellExecuteExW(&info));
    EXPECT_EQ(reinterpret_cast<INT_PTR>(info.hInstApp), SE_ERR_LAUNCHED);
    // Exactly one call shows that the hook was asked once for the request.
    EXPECT_EQ(FakeHook::calls, 1);
    EXPECT_TRUE(platform::ReadLaunchJournal().empty()) << "handled by the hook, not launched";
    // Passed on: the associations decide.
    info.lpFile = u"mailto:other@example.com";
    // The same structure is used again, so hInstApp still holds the hook's answer until this call
    // replaces it. No mailto class is registered in this root, hence SE_ERR_NOASSOC.
    EXPECT_FALSE(ShellExecuteExW(&info));
    EXPECT_EQ(reinterpret_cast<INT_PTR>(info.hInstApp), SE_ERR_NOASSOC);
    // The hook was asked about this request too, before the associations were.
    EXPECT_EQ(FakeHook::calls, 2);
}

}  // namespace

/*
 * Tests the icon functions of KrBase against a registry, a file system and shell windows that each
 * test fills itself. The fixture points TMP to a folder of its own and puts the variable and the
 * reported system version back afterwards. A recording overlay handler and a listening window
 * write what they observe into globals, since the shell and the window system call them and not
 * the test. Most tests run a table of cases, and each case first clears what the one before left
 * behind where that would matter.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "../../testing/base_fixture.h"
#include "baselib/KrBase.h"
#include "platform/com_object.h"
#include "platform/com_testing.h"
#include "platform/core_string.h"

namespace fs = std::filesystem;

namespace {

using platform::U16;
using platform::U8;

// Global because the shell creates the handler and the test never holds the object. SetUp empties
// it for each test.
std::vector<std::u16string> g_asked;

// An overlay handler that records the items the shell asks it about.
class RecordingHandler : public platform::com::Object<RecordingHandler, IShellIconOverlayIdentifier> {
public:
    STDMETHODIMP IsMemberOf(LPCWSTR path, DWORD) override
    {
        g_asked.emplace_back(path);
        // Says that the item doesn't carry this overlay; being asked is all the test needs.
        return S_FALSE;
    }
    STDMETHODIMP GetOverlayInfo(LPWSTR, int, int*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP GetPriority(int* priority) override
    {
        *priority = 0;
        return S_OK;
    }
};

constexpr CLSID kHandler = platform::MakeGuid("{6C1F4D2B-2E3F-4D4C-8B21-000000000001}");
// No class is supplied for this id in these tests, so a handler registered with it can't be
// loaded.
constexpr CLSID kUnregistered = platform::MakeGuid("{6C1F4D2B-2E3F-4D4C-8B21-000000000002}");
constexpr char16_t kMetrics[] = u"Control Panel\\Desktop\\WindowMetrics";

// Creates the key when needed and writes one text value. A failed ASSERT leaves only this helper,
// not the test that called it.
void SetString(HKEY root, const std::u16string& key, const std::u16string& name, const std::u16string& value)
{
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    // The size is in bytes and includes the ending NUL: "32" is written as 6 bytes.
    ASSERT_EQ(RegSetValueExW(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

// Enters a handler the way the shell looks them up: a subkey of the overlay identifiers key
// holding the class id as text.
void RegisterOverlay(const std::u16string& name, const CLSID& clsid)
{
    SetString(HKEY_LOCAL_MACHINE, std::u16string(platform::kShellIconOverlayIdentifiersKey) + u"\\" + name, u"",
              platform::GuidToString(clsid));
}

// Keeps a missing value (nullopt) apart from an empty one, because RefreshShellIconCache must not
// turn the first into the second.
std::optional<std::u16string> IconSize()
{
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kMetrics, 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
    char16_t buffer[64] = {};
    // Holds back two bytes of the zeroed buffer, so the text ends in a NUL even if the stored data
    // has none.
    DWORD size = sizeof buffer - 2, type = 0;
    LSTATUS status = RegQueryValueExW(k, u"Shell Icon Size", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(k);
    if (status != ERROR_SUCCESS) return std::nullopt;
    return std::u16string(buffer);
}

std::vector<std::string> g_seen;  // the size each WM_SETTINGCHANGE found, "-" when missing

// Runs while RefreshShellIconCache is still inside its broadcast, so it reads the size exactly as
// other programs would find it at that moment. Filtering on wParam keeps other setting changes out
// of the record.
LRESULT CALLBACK SettingsProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_SETTINGCHANGE && wParam == SPI_SETNONCLIENTMETRICS) {
        auto size = IconSize();
        g_seen.push_back(size ? U8(*size) : "-");
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Gives each test an empty temporary folder, because PrimeShellIconOverlays creates its probe file
// wherever GetTempPathW points.
class ShellIconsTest : public krbase::testing::BaseTest {
protected:
    void SetUp() override
    {
        BaseTest::SetUp();
        g_asked.clear();
        temp_ = root().path() / "temp";
        fs::create_directories(temp_);
        // A temporary folder others may enter would get a private one inside it.
        fs::permissions(temp_, fs::perms::owner_all, fs::perm_options::replace);
        // Stays nullopt when TMP was not set, so TearDown removes the variable again instead of
        // leaving an empty one.
        if (const char* old = std::getenv("TMP")) oldTmp_ = old;
        ::setenv("TMP", temp_.c_str(), 1);
    }
    void TearDown() override
    {
        if (oldTmp_)
            ::setenv("TMP", oldTmp_->c_str(), 1);
        else
            ::unsetenv("TMP");
        // The reported version and the recorded notifications belong to the process, not to the
        // fixture, and would otherwise reach later tests.
        platform::ClearReportedVersion();
        platform::ClearShellChangeNotifications();
        BaseTest::TearDown();
    }
    fs::path temp_;
    std::optional<std::string> oldTmp_;
};

// The listener must see two broadcasts, the first with the size lowered by one and the second with
// the old size back.
TEST_F(ShellIconsTest, RefreshShellIconCacheChangesTheSizeAndBack)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &SettingsProc;
    wc.lpszClassName = u"KrSettingsListener";
    RegisterClassExW(&wc);
    // An ordinary top-level window without a parent, since HWND_BROADCAST does not reach child or
    // message-only windows.
    HWND listener =
        CreateWindowExW(0, u"KrSettingsListener", u"", WS_OVERLAPPED, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(listener, nullptr);
    // Each row has the value before the call and what the two broadcasts found. "0" passes through
    // "-1", which shows that negative sizes are written like others, while "32px" is no number and
    // stays as it is in both.
    struct {
        std::optional<std::u16string> before;
        std::vector<std::string> seen;
    } cases[] = {
        {u"32", {"31", "32"}},
        {u"0", {"-1", "0"}},
        {u"-5", {"-6", "-5"}},
        // Missing or not a number: announced, never written.
        {std::nullopt, {"-", "-"}},
        {u"large", {"large", "large"}},
        {u"", {"", ""}},
        {u"32px", {"32px", "32px"}},
    };
    for (const auto& c : cases) {
        // Removes the value of the previous row; without this the row with a missing value would
        // find "-5" still there.
        RegDeleteTreeW(HKEY_CURRENT_USER, kMetrics);
        if (c.before) SetString(HKEY_CURRENT_USER, kMetrics, u"Shell Icon Size", *c.before);
        g_seen.clear();
        EXPECT_TRUE(KrBase::RefreshShellIconCache());
        EXPECT_EQ(g_seen, c.seen) << (c.before ? U8(*c.before) : "missing");
        // Whatever was announced in between, the value must end as it began, and a missing one
        // must still be missing.
        EXPECT_EQ(IconSize(), c.before);
    }
    DestroyWindow(listener);
}

// With temp0.lnk already taken, the probe has to move on to temp1.lnk, let the handler be asked
// about it and delete it again.
TEST_F(ShellIconsTest, PrimeShellIconOverlaysAsksAboutANewFileAndRemovesIt)
{
    // Supplies the class for kHandler while this object lives, so the shell can create it from the
    // id registered below.
    platform::com::testing::ScopedClassOverride<RecordingHandler> handler(kHandler);
    RegisterOverlay(u"KrRecording", kHandler);
    std::ofstream(temp_ / "temp0.lnk") << "someone else's";
    SHFILEINFOW info{};
    auto small =
        reinterpret_cast<HIMAGELIST>(SHGetFileInfoW(u"/", 0, &info, sizeof info, SHGFI_SYSICONINDEX | SHGFI_SMALLICON));
    ASSERT_NE(small, nullptr);

    // The same image list as a direct query gives, so the probe doesn't change the result.
    EXPECT_EQ(KrBase::PrimeShellIconOverlays(), small);
    ASSERT_EQ(g_asked.size(), 1u);
    EXPECT_EQ(g_asked[0], U16((temp_ / "temp1.lnk").string()));
    std::ifstream in(temp_ / "temp0.lnk");
    // The file that was there first must be neither emptied nor replaced.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(temp_)) left.push_back(e.path().filename().string());
    // Only the older file remains: temp1.lnk went when the ProbeFile did.
    EXPECT_EQ(left, std::vector<std::string>{"temp0.lnk"});
}

// Fills both registry roots with classes that each take a different way through the lookup, then
// checks the location text, the icon loaded from it and the trace.
TEST_F(ShellIconsTest, IconLookups)
{
    const std::u16string cls = u"Software\\Classes\\";
    const fs::path iconFile = root().path() / "icons.dll";
    std::ofstream(iconFile) << "icons";
    ::setenv("KR_TEST_ICONS", root().path().c_str(), 1);
    // Per-user classes first in HKCR; the machine's own classes below HKLM.
    SetString(HKEY_CURRENT_USER, cls + u".pdf", u"", u"AcroExch.Document");
    // The quotes around the path are expected to be gone in the result, as DefaultIconForProgId
    // strips them.
    SetString(HKEY_CURRENT_USER, cls + u"AcroExch.Document\\DefaultIcon", u"", u"\"/opt/reader/reader.exe\",1");
    SetString(HKEY_LOCAL_MACHINE, cls + u".exe", u"", u"exefile");
    SetString(HKEY_LOCAL_MACHINE, cls + u"exefile\\DefaultIcon", u"", u"%1");
    SetString(HKEY_LOCAL_MACHINE, cls + u".htm", u"", u"htmlfile");
    SetString(HKEY_LOCAL_MACHINE, cls + u"htmlfile\\DefaultIcon", u"", u"\"%1\"");
    SetString(HKEY_LOCAL_MACHINE, cls + u".bat", u"", u"batfile");
    SetString(HKEY_LOCAL_MACHINE, cls + u"batfile\\DefaultIcon", u"", u"%1,0");
    // The user's "%1" hides the machine's entry in the merged view, so the icon is found only by
    // reading HKEY_LOCAL_MACHINE directly.
    SetString(HKEY_CURRENT_USER, cls + u".img", u"", u"imgfile");
    SetString(HKEY_CURRENT_USER, cls + u"imgfile\\DefaultIcon", u"", u"%1");
    SetString(HKEY_LOCAL_MACHINE, cls + u"imgfile\\DefaultIcon", u"", u"\"/usr/share/img.ico\",0");
    SetString(HKEY_LOCAL_MACHINE, cls + u".txt", u"", u"txtfile");
    SetString(HKEY_LOCAL_MACHINE, cls + u"txtfile\\DefaultIcon", u"", u"/opt/notepad.exe,0");
    // The user's own choice for .txt must win over the class txtfile registered just above.
    SetString(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.txt", u"Progid",
              u"KrEditor.txt");
    // The one row that ends in a real icon: the variable expands to the folder of icons.dll, and
    // the negative index survives the space before it.
    SetString(HKEY_LOCAL_MACHINE, cls + u"KrEditor.txt\\DefaultIcon", u"", u"%KR_TEST_ICONS%/icons.dll, -154");
    SetString(HKEY_LOCAL_MACHINE, cls + u".doc", u"", u"Word.Document");
    SetString(HKEY_LOCAL_MACHINE, cls + u"Word.Document\\CurVer", u"", u"Word.Document.8");
    SetString(HKEY_LOCAL_MACHINE, cls + u"Word.Document.8\\DefaultIcon", u"", u"/opt/word.exe,1");
    // A class with neither DefaultIcon nor CurVer, so the lookup runs through every step and
    // returns its log.
    SetString(HKEY_LOCAL_MACHINE, cls + u".odd", u"", u"OddClass");
    SetString(HKEY_LOCAL_MACHINE, cls + u"OddClass\\Shell", u"", u"open");

    // The opening of the log that both failing rows share: "xyz" ends right after it, while "odd"
    // has a class and adds three more steps.
    const std::u16string start = u"<LOG>\nGetting progid\nprogid not found in HKCU; checking HKCR\n";
    struct {
        std::u16string extension;
        std::u16string expected;
        std::u16string icon;  // IconName of IconForExtension, empty for null
    } cases[] = {
        {u"pdf", u"/opt/reader/reader.exe,1", u""},
        {u"PDF", u"/opt/reader/reader.exe,1", u""},
        {u"exe", u"%WINDIR%\\System32\\shell32.dll,2", u""},
        {u"htm", u"C:\\Program Files\\Internet Explorer\\iexplore.exe,1", u""},
        {u"bat", u"%WINDIR%\\System32\\shell32.dll,54", u""},
        {u"img", u"\"/usr/share/img.ico\",0", u""},
        {u"txt", u"%KR_TEST_ICONS%/icons.dll, -154", U16(iconFile.string()) + u",-154"},
        {u"doc", u"/opt/word.exe,1", u""},
        {u"xyz", start + u"<ENDLOG>\n", u""},
        {u"odd", start + u"progid = OddClass\nGetting defaultIconForProgID\ngetting curProgId\n<ENDLOG>\n", u""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KrBase::GetDefaultIconForExtension(c.extension), c.expected) << U8(c.extension);
        HICON icon = KrBase::IconForExtension(nullptr, c.extension);
        EXPECT_EQ(platform::ui::IconName(icon), c.icon) << U8(c.extension);
        if (icon) DestroyIcon(icon);
    }
    EXPECT_EQ(KrBase::DefaultIconForProgId(u"NoSuchClass"), u"");
    // Empties the captured lines of the loop above, so that the comparison sees a single lookup.
    platform::logging::TakeCaptured();
    KrBase::GetDefaultIconForExtension(u"doc");
    // The 5 in front of each line is the level the lookup hands to its KrScopeLogger. The class
    // Word.Document has no icon, so the trace shows the detour over CurVer to Word.Document.8.
    EXPECT_EQ(
        TraceLines("KrBase::GetDefaultIconForExtension"),
        (std::vector<std::string>{"5:entering...", "5:Getting progid", "5:progid not found in HKCU; checking HKCR",
                                  "5:progid = Word.Document", "5:Getting defaultIconForProgID", "5:getting curProgId",
                                  "5:curProgId = Word.Document.8", "5:defaultIcon = /opt/word.exe,1", "5:exiting..."}));
    ::unsetenv("KR_TEST_ICONS");
}

// Covers trimmed blanks, signs, trailing junk and missing parts of a location, then the expansion
// of variables.
TEST_F(ShellIconsTest, IconLocationFromString)
{
    struct {
        std::u16string text;
        std::u16string path;
        int index;
    } cases[] = {
        {u"C:\\Windows\\x.dll, -154", u"C:\\Windows\\x.dll", -154},
        {u"/usr/lib/x.dll", u"/usr/lib/x.dll", 0},
        {u" /a/b.exe ,2,junk", u"/a/b.exe", 2},
        {u"/a,\t-7\r\n", u"/a", -7},
        {u"/a,12abc", u"/a", 12},
        {u"/a,+3", u"/a", 3},
        {u"/a,abc", u"/a", 0},
        {u"/a,", u"/a", 0},
        {u",5", u"", 5},
        {u"", u"", 0},
    };
    for (const auto& c : cases) {
        // Values that no row expects, so an output left untouched would show up, even for the
        // empty text.
        std::u16string path = u"old";
        int index = 99;
        KrBase::IconLocationFromString(c.text, path, index);
        EXPECT_EQ(path, c.path) << U8(c.text);
        EXPECT_EQ(index, c.index) << U8(c.text);
    }
    ::setenv("KR_TEST_FOLDER", "/opt/kr", 1);
    EXPECT_EQ(KrBase::ExpandEnvironmentStrings(u"%KR_TEST_FOLDER%/x.dll,1"), u"/opt/kr/x.dll,1");
    // A variable that isn't set stays in the text with its percent signs.
    EXPECT_EQ(KrBase::ExpandEnvironmentStrings(u"%KR_NOT_SET_ANYWHERE%/x"), u"%KR_NOT_SET_ANYWHERE%/x");
    ::unsetenv("KR_TEST_FOLDER");
}

// Checks the result bits, which files are left and that the shell is notified, for each reason to
// delete or not to delete.
TEST_F(ShellIconsTest, PurgeThumbnailCache)
{
    const fs::path cache = fs::path(U8(KrBase::GetLocalAppDataFolder())) / "Microsoft" / "Windows" / "Explorer";
    const std::vector<std::string> names = {"thumbcache_32.db",   "thumbcache_96.db",  "thumbcache_256.db",
                                            "thumbcache_1024.db", "thumbcache_idx.db", "thumbcache_sr.db"};
    // The "one missing" row leaves out names[2], and the failed delete gives 0x1 although no file
    // remains. "One locked" holds names[4], so just that one is left. Version 5 keeps all six even
    // with purge set, because the check asks for more than 5.
    struct {
        const char* what;
        DWORD major;
        bool purge;
        int missing;  // index of a file not there, -1 none
        int locked;   // index of a file held open by another, -1 none
        bool badHandler;
        int expected;
        std::vector<bool> left;
    } cases[] = {
        {"all deleted", 6, true, -1, -1, false, 0, {false, false, false, false, false, false}},
        {"one missing", 6, true, 2, -1, false, 0x1, {false, false, false, false, false, false}},
        {"one locked", 10, true, -1, 4, false, 0x1, {false, false, false, false, true, false}},
        {"no purge", 6, false, -1, -1, false, 0, {true, true, true, true, true, true}},
        {"version 5", 5, true, -1, -1, false, 0, {true, true, true, true, true, true}},
        {"handler not loaded", 6, false, -1, -1, true, 0x10, {true, true, true, true, true, true}},
    };
    for (const auto& c : cases) {
        fs::create_directories(cache);
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (static_cast<int>(i) != c.missing) std::ofstream(cache / names[i]) << "cache";
        }
        // Clears handlers registered before, so 0x10 can come only from the row that registers a
        // bad one.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, platform::kShellIconOverlayIdentifiersKey);
        if (c.badHandler) RegisterOverlay(u"KrUnregistered", kUnregistered);
        HANDLE held = INVALID_HANDLE_VALUE;
        if (c.locked >= 0) {
            // Opened without FILE_SHARE_DELETE, which makes DeleteFileW fail while the handle is
            // open.
            held = CreateFileW(U16((cache / names[c.locked]).string()).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
        }
        platform::SetReportedVersion(c.major, 0);
        platform::ClearShellChangeNotifications();

        EXPECT_EQ(KrBase::PurgeThumbnailCache(c.purge), c.expected) << c.what;
        // Closed before the folder is removed, as the lock is needed only during the call.
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(fs::exists(cache / names[i]), c.left[i]) << c.what << " " << names[i];
        }
        auto changes = platform::ShellChangeNotifications();
        // Exactly one notification in every row, including those that delete nothing or report an
        // error.
        ASSERT_EQ(changes.size(), 1u) << c.what;
        EXPECT_EQ(changes[0].eventId, SHCNE_ASSOCCHANGED);
        EXPECT_EQ(changes[0].flags, SHCNF_IDLIST);
        EXPECT_FALSE(changes[0].item1 || changes[0].item2);
        fs::remove_all(cache);
    }
}

}  // namespace

// Shell items and folders, icon-overlay handlers, the system image lists, icons of files and the
// record of change notifications.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/com_testing.h"
#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"
#include "platform/shell.h"
#include "platform/ui.h"

namespace {

using platform::U16;
using platform::com::ComPtr;

// Log of the paths that overlay handlers were asked about, in call order. Both Handler
// instantiations write to it, and SetUp empties it so that its first entry belongs to the running
// test.
std::vector<std::u16string> g_asked;

// An overlay handler that claims the files whose names end in `Suffix`.
template <char16_t Suffix>
class Handler : public platform::com::Object<Handler<Suffix>, IShellIconOverlayIdentifier> {
public:
    STDMETHODIMP IsMemberOf(LPCWSTR path, DWORD) override
    {
        // The path must not be null, since the string is built by reading up to its terminator.
        std::u16string p(path);
        g_asked.push_back(p);
        // The empty check comes first because back() on an empty string is undefined. For a path
        // ending in "a.txt", Handler<u't'> answers S_OK and Handler<u'x'> answers S_FALSE.
        return !p.empty() && p.back() == Suffix ? S_OK : S_FALSE;
    }
    // The tests look at overlay index numbers and not at icons, so no icon location is supplied.
    STDMETHODIMP GetOverlayInfo(LPWSTR, int, int*, DWORD*) override { return E_NOTIMPL; }
    // Both handlers report the same priority, so priority cannot explain the order that the test
    // expects.
    STDMETHODIMP GetPriority(int* priority) override
    {
        *priority = 0;
        return S_OK;
    }
};

constexpr CLSID kFirst = platform::MakeGuid("{5B0E3C1A-1D2E-4C3B-9A10-000000000001}");
constexpr CLSID kSecond = platform::MakeGuid("{5B0E3C1A-1D2E-4C3B-9A10-000000000002}");
// No class override is made for this id, so a handler registered under it cannot be created.
constexpr CLSID kMissing = platform::MakeGuid("{5B0E3C1A-1D2E-4C3B-9A10-000000000003}");

// Adds one handler as a subkey whose default value is the class id. The subkey name matters beyond
// being a label, because the handlers are ranked by it.
void RegisterOverlay(const std::u16string& name, const std::u16string& clsid)
{
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                              (std::u16string(platform::kShellIconOverlayIdentifiersKey) + u"\\" + name).c_str(), 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminating null: a text of 38 characters gives (38 +
    // 1) * 2 = 78.
    RegSetValueExW(k, u"", 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid.c_str()),
                   static_cast<DWORD>((clsid.size() + 1) * 2));
    RegCloseKey(k);
}

class ShellItemsTest : public platform::testing::PlatformRootTest {
protected:
    // The base SetUp has to run first because root() supplies the folder used here. COM is
    // initialised before the test bodies create shell objects.
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        g_asked.clear();
        folder_ = root().path() / "items";
        std::filesystem::create_directories(folder_);
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before a test reads the folder.
        std::ofstream(folder_ / "a.txt") << "a";
        std::ofstream(folder_ / "b.wpx") << "b";
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp, so COM is closed while the test root still exists.
        CoUninitialize();
        PlatformRootTest::TearDown();
    }
    std::filesystem::path folder_;
};

TEST_F(ShellItemsTest, FoldersItemsAndOverlays)
{
    // The overrides last as long as these objects, so they stay in scope for the whole test,
    // including the reload calls at its end.
    platform::com::testing::ScopedClassOverride<Handler<u't'>> first(kFirst);
    platform::com::testing::ScopedClassOverride<Handler<u'x'>> second(kSecond);
    // Taken in name order; a handler that cannot be created keeps its place.
    RegisterOverlay(u"2 Second", platform::GuidToString(kSecond));
    // Written after "2 Second" but sorting before it, so the indexes expected below show that the
    // names decide and not the order of registration.
    RegisterOverlay(u"1 First", platform::GuidToString(kFirst));
    RegisterOverlay(u"0 Missing", platform::GuidToString(kMissing));

    ComPtr<IShellFolder> desktop;
    ComPtr<IMalloc> allocator;
    ASSERT_EQ(SHGetDesktopFolder(&desktop), S_OK);
    ASSERT_EQ(SHGetMalloc(&allocator), S_OK);
    // ParseDisplayName takes a writable string, hence a named variable and data() instead of a
    // literal.
    std::u16string name = U16(folder_.string()) + u"/";
    PIDLIST_RELATIVE folderItem = nullptr;
    ASSERT_EQ(desktop->ParseDisplayName(nullptr, nullptr, name.data(), nullptr, &folderItem, nullptr), S_OK);
    ComPtr<IShellFolder> folder;
    ASSERT_EQ(desktop->BindToObject(folderItem, nullptr, IID_IShellFolder, reinterpret_cast<void**>(&folder)), S_OK);
    ComPtr<IShellIconOverlay> overlay;
    ASSERT_EQ(folder->QueryInterface(IID_IShellIconOverlay, reinterpret_cast<void**>(&overlay)), S_OK);

    // Sorted by name, the handlers are "0 Missing", "1 First" and "2 Second", and the expected
    // index is the position counted from one. "a.txt" ends in t, which First claims, giving 2;
    // "b.wpx" ends in x, which Second claims, giving 3. If the missing handler lost its place,
    // these would be 1 and 2.
    struct {
        std::u16string file;
        HRESULT result;
        int index;
    } cases[] = {{u"a.txt", S_OK, 2}, {u"b.wpx", S_OK, 3}};
    for (const auto& c : cases) {
        std::u16string file = c.file;
        PIDLIST_RELATIVE item = nullptr;
        ASSERT_EQ(folder->ParseDisplayName(nullptr, nullptr, file.data(), nullptr, &item, nullptr), S_OK);
        // Starts at a value that no case expects, so a call that leaves it unwritten is noticed.
        int index = -1;
        EXPECT_EQ(overlay->GetOverlayIndex(item, &index), c.result);
        EXPECT_EQ(index, c.index);
        // A file is no folder to bind to.
        ComPtr<IShellFolder> none;
        EXPECT_EQ(folder->BindToObject(item, nullptr, IID_IShellFolder, reinterpret_cast<void**>(&none)), E_INVALIDARG);
        // The parsed item belongs to the caller and goes back through the shell's allocator.
        allocator->Free(item);
    }
    // The item was parsed from the bare name "a.txt", yet the handler must receive the full path,
    // with a single separator although the folder was named with a trailing slash.
    EXPECT_EQ(g_asked.front(), U16((folder_ / "a.txt").string()));
    allocator->Free(folderItem);

    std::u16string missing = u"missing.txt";
    PIDLIST_RELATIVE item = nullptr;
    EXPECT_EQ(folder->ParseDisplayName(nullptr, nullptr, missing.data(), nullptr, &item, nullptr),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // A failed parse leaves the item null, so there is nothing to free here.
    EXPECT_EQ(item, nullptr);

    // The handler that could not be created is tried again and its error is returned. Once its key
    // is deleted below, nothing is left to fail and the same call gives S_OK.
    EXPECT_EQ(SHLoadNonloadedIconOverlayIdentifiers(), REGDB_E_CLASSNOTREG);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE,
                   (std::u16string(platform::kShellIconOverlayIdentifiersKey) + u"\\0 Missing").c_str());
    EXPECT_EQ(SHLoadNonloadedIconOverlayIdentifiers(), S_OK);
}

TEST_F(ShellItemsTest, ImageListsIconsAndNotifications)
{
    SHFILEINFOW info{};
    // With SHGFI_SYSICONINDEX the return value is the handle of a system image list. The small and
    // large lists must differ, and asking again must give the same handle.
    DWORD_PTR small = SHGetFileInfoW(u"/", 0, &info, sizeof info, SHGFI_SYSICONINDEX | SHGFI_SMALLICON);
    DWORD_PTR large = SHGetFileInfoW(u"/", 0, &info, sizeof info, SHGFI_SYSICONINDEX);
    EXPECT_NE(small, 0u);
    EXPECT_NE(large, 0u);
    EXPECT_NE(small, large);
    EXPECT_EQ(SHGetFileInfoW(u"/", 0, &info, sizeof info, SHGFI_SYSICONINDEX | SHGFI_SMALLICON), small);
    EXPECT_EQ(SHGetFileInfoW(u"/no/such/path", 0, &info, sizeof info, SHGFI_SYSICONINDEX), 0u);

    std::u16string file = U16((folder_ / "a.txt").string());
    // A negative index names an icon by resource id instead of by position. The parameter is
    // unsigned, so -154 travels as 4294967142 and must come back as "-154" in the icon's name.
    HICON icon = ExtractIconW(nullptr, file.c_str(), static_cast<UINT>(-154));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(platform::ui::IconName(icon), file + u",-154");
    EXPECT_TRUE(DestroyIcon(icon));
    EXPECT_EQ(ExtractIconW(nullptr, u"/no/such/file.dll", 0), nullptr);

    // The record outlives a single call, so it is emptied first to make the count of two below
    // exact.
    platform::ClearShellChangeNotifications();
    int item = 0;
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    // Gives a first item and no second one, to show that the record tells the two apart.
    SHChangeNotify(1, 2, &item, nullptr);
    auto changes = platform::ShellChangeNotifications();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].eventId, SHCNE_ASSOCCHANGED);
    EXPECT_EQ(changes[0].flags, SHCNF_IDLIST);
    EXPECT_FALSE(changes[0].item1);
    EXPECT_TRUE(changes[1].item1);
    EXPECT_FALSE(changes[1].item2);
    platform::ClearShellChangeNotifications();
    EXPECT_TRUE(platform::ShellChangeNotifications().empty());
}

}  // namespace

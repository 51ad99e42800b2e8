// Resource tables, string loading with the system's buffer rules, resource instances.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/resources.h"
#include "platform/ui.h"

namespace {

// Ids 100 and 101 share one string block, which the block test reads byte by byte. Id 15008 is
// also defined in the library with another text, so a look-up of it shows which instance answered.
void FillProgram(platform::ResourceTable& t)
{
    t.String(100, u"Hello");
    t.String(101, u"caf\u00e9 \u20ac");
    t.String(15008, u"Program caption");
    t.Data(u"GIF", 226, {'G', 'I', 'F', '8', '9', 'a'});
    t.Icon(204, u"application icon");
}

}  // namespace

PLATFORM_RESOURCES(FillProgram)

namespace {

TEST(Resources, LoadStringFollowsTheBufferRules)
{
    HINSTANCE self = GetModuleHandleW(nullptr);
    char16_t buf[16];
    EXPECT_EQ(LoadStringW(self, 100, buf, 16), 5);
    EXPECT_EQ(std::u16string(buf), u"Hello");
    EXPECT_EQ(LoadStringW(nullptr, 100, buf, 16), 5);  // null: the running program
    // A short buffer takes size - 1 characters and the terminator.
    EXPECT_EQ(LoadStringW(self, 100, buf, 3), 2);
    EXPECT_EQ(std::u16string(buf), u"He");
    // Size 1 leaves room for the terminator alone. The buffer still held "He" from the call
    // before, so the zero at its start proves that this call wrote it.
    EXPECT_EQ(LoadStringW(self, 100, buf, 1), 0);
    EXPECT_EQ(buf[0], 0);
    // Size 0: a read-only pointer to the string, which is not terminated there.
    LPCWSTR direct = nullptr;
    // With size 0 the buffer argument is the address of a pointer variable, hence the cast. The
    // returned 5 is the only length the caller gets, so the text is compared by count below.
    EXPECT_EQ(LoadStringW(self, 100, reinterpret_cast<LPWSTR>(&direct), 0), 5);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(std::u16string(direct, 5), u"Hello");
    // Missing strings.
    buf[0] = u'x';
    EXPECT_EQ(LoadStringW(self, 999, buf, 16), 0);
    // The 'x' put there first shows that a failed look-up still empties the buffer.
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_EQ(LoadStringW(self, 100, nullptr, 16), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // The A form counts bytes of the ANSI code page and never cuts a character.
    char narrow[16];
    // Each of the six characters takes one byte in the code page: "caf", 0xE9, a space and 0x80.
    EXPECT_EQ(LoadStringA(self, 101, narrow, 16), 6);
    EXPECT_STREQ(narrow, "caf\xe9 \x80");
    EXPECT_EQ(LoadStringA(self, 101, narrow, 4), 3);
    EXPECT_STREQ(narrow, "caf");
    EXPECT_EQ(LoadStringA(self, 101, narrow, 0), 0);
}

TEST(Resources, FindResourceGivesDataStringBlocksAndErrors)
{
    HINSTANCE self = GetModuleHandleW(nullptr);
    HRSRC gif = FindResourceW(self, MAKEINTRESOURCEW(226), u"GIF");
    ASSERT_NE(gif, nullptr);
    EXPECT_EQ(FindResourceW(self, MAKEINTRESOURCEW(226), u"gif"), gif);  // type names ignore case
    EXPECT_EQ(SizeofResource(self, gif), 6u);
    EXPECT_EQ(std::memcmp(LockResource(LoadResource(self, gif)), "GIF89a", 6), 0);
    // A name of '#' and decimal digits stands for the integer id, so this finds the same resource
    // as MAKEINTRESOURCEW(226).
    EXPECT_EQ(FindResourceW(self, u"#226", u"GIF"), gif);

    // String 100..101 live in block 7 (ids 96..111), laid out as length-prefixed UTF-16.
    HRSRC block = FindResourceW(self, MAKEINTRESOURCEW(7), RT_STRING);
    ASSERT_NE(block, nullptr);
    auto* units = static_cast<const BYTE*>(LockResource(LoadResource(self, block)));
    // Ids 96..99 are empty: four zero lengths, then "Hello".
    for (int i = 0; i < 8; ++i) EXPECT_EQ(units[i], 0);
    // The pointer counts bytes, two per UTF-16 unit, low byte first. The four empty lengths fill
    // bytes 0 to 7, so the length of id 100 is at 8 and its first letter at 10.
    EXPECT_EQ(units[8], 5);
    EXPECT_EQ(units[10], 'H');

    EXPECT_EQ(FindResourceW(self, MAKEINTRESOURCEW(227), u"GIF"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_EQ(FindResourceW(self, MAKEINTRESOURCEW(1), u"PNG"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
    // This value is neither a module nor a resource handle: the calls must answer null or 0
    // instead of following it as a pointer.
    HMODULE bogus = reinterpret_cast<HMODULE>(static_cast<ULONG_PTR>(0x1234));
    EXPECT_EQ(FindResourceW(bogus, MAKEINTRESOURCEW(226), u"GIF"), nullptr);
    EXPECT_EQ(SizeofResource(self, reinterpret_cast<HRSRC>(bogus)), 0u);
    EXPECT_EQ(LoadResource(self, reinterpret_cast<HRSRC>(bogus)), nullptr);
    EXPECT_EQ(LoadStringW(bogus, 100, reinterpret_cast<LPWSTR>(&bogus), 0), 0);

    HICON icon = LoadIconW(self, MAKEINTRESOURCEW(204));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(platform::ui::IconName(icon), u"application icon");
    EXPECT_EQ(platform::ui::IconName(LoadIconW(nullptr, IDI_WARNING)), u"warning");
    EXPECT_TRUE(DestroyIcon(icon));
}

TEST(Resources, ALibraryLoadedByNameReplacesTheModulesTexts)
{
    platform::ModuleResources module(GetModuleHandleW(nullptr));
    EXPECT_EQ(module.LoadString(15008), u"Program caption");
    EXPECT_EQ(module.LoadString(15042), u"");

    HMODULE library = LoadLibraryExW(u"platform_resources_testlib.so", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(library, nullptr);
    char16_t buf[64];
    // "Library caption" has 7 + 1 + 7 = 15 characters; the terminator is not counted.
    EXPECT_EQ(LoadStringW(library, 15008, buf, 64), 15);
    module.AddResourceInstance(library);
    EXPECT_EQ(module.GetResourceInstance(), library);
    EXPECT_EQ(module.LoadString(15008), u"Library caption");
    EXPECT_EQ(module.LoadString(100), u"Hello");  // falls back to the module itself
    EXPECT_EQ(module.FindDialogInstance(15015), library);
    EXPECT_EQ(module.FindDialogInstance(15003), nullptr);

    // The exchange used around a dialog run, and its restoration.
    HINSTANCE previous = module.SetResourceInstance(GetModuleHandleW(nullptr));
    EXPECT_EQ(previous, library);
    EXPECT_EQ(module.LoadString(15008), u"Program caption");
    module.SetResourceInstance(previous);
    EXPECT_EQ(module.LoadString(15008), u"Library caption");

    // Taken out before FreeLibrary, so that the module does not go on looking in a freed library.
    // The second removal finds nothing and says so.
    EXPECT_TRUE(module.RemoveResourceInstance(library));
    EXPECT_FALSE(module.RemoveResourceInstance(library));
    FreeLibrary(library);
    EXPECT_EQ(module.LoadString(15008), u"Program caption");
}

}  // namespace

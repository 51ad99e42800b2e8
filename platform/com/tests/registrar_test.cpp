/*
 * Runs registration scripts through UpdateRegistryFromScript and reads the outcome back with plain
 * registry calls. The register, replace and unregister tests share one script and one set of
 * replacements from the fixture, and the last argument selects registering (true) or unregistering
 * (false). The fixture's readers turn a failed lookup into a visible result instead of stopping
 * the test. The last test feeds short malformed scripts and checks that they leave nothing behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com_registrar.h"
#include "platform/core_testroot_gtest.h"
#include "platform/registry.h"

namespace {

using platform::com::UpdateRegistryFromScript;

// A value after a key's name becomes that key's default value, while val writes a named one. The
// letters s, d and b select REG_SZ, REG_DWORD and REG_BINARY. NoRemove keys outlive
// unregistration, and a ForceRemove key is emptied before it is written. The class id here must
// stay equal to the one in kClass.
constexpr char16_t kScript[] =
    uR"(
HKCR
{
  NoRemove AppID
  {
    '%APPID%' = s 'KrTest'
    'KrTest.DLL'
    {
      val AppID = s '%APPID%'
    }
  }
  KrTest.Widget.1 = s 'Widget Class'
  {
    CLSID = s '{6A0C3E52-2F7B-4C1D-9E0A-5B8F1D2C3A40}'
  }
  NoRemove CLSID
  {
    ForceRemove {6A0C3E52-2F7B-4C1D-9E0A-5B8F1D2C3A40} = s 'Widget Class'
    {
      ProgID = s 'KrTest.Widget.1'
      'Programmable'
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Apartment'
      }
      val Flags = d 0x10
      val Blob = b 00FF10
    }
  }
}
HKCU
{
  NoRemove Software
  {
    NoRemove Orvanta
    {
      val Installed = d 1
    }
  }
}
)";

class Registrar : public platform::testing::PlatformRootTest {
protected:
    // Any failure to open counts as absence, so a key that exists but cannot be read also gives
    // false.
    bool Exists(HKEY root, const char16_t* path)
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        RegCloseKey(key);
        return true;
    }
    // Returns a marker such as <no key> on failure, so that a failed comparison shows which step
    // went wrong. A null name reads the key's default value.
    std::u16string Text(HKEY root, const char16_t* path, const char16_t* name)
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return u"<no key>";
        // Text that does not fit in 512 units makes the query fail and is reported as <no value>.
        WCHAR buf[512];
        DWORD size = sizeof buf, type = 0;
        LSTATUS e = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
        RegCloseKey(key);
        if (e != ERROR_SUCCESS) return u"<no value>";
        if (type != REG_SZ) return u"<not text>";
        // The size is in bytes and counts the terminating null: KrTest takes 14 bytes, and 14 / 2
        // - 1 gives 6 characters. This relies on the text being stored with its terminator.
        return std::u16string(buf, size / 2 - 1);
    }
    // Gives an empty vector for a missing key, a missing value or data longer than 64 bytes. If
    // the key does not open, *type keeps its earlier content.
    std::vector<BYTE> Bytes(HKEY root, const char16_t* path, const char16_t* name, DWORD* type)
    {
        HKEY key = nullptr;
        std::vector<BYTE> data(64);
        DWORD size = 64;
        if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
        // A failed query may still have changed size, so it is set to zero to make the resize
        // below return nothing.
        if (RegQueryValueExW(key, name, nullptr, type, data.data(), &size) != ERROR_SUCCESS) size = 0;
        RegCloseKey(key);
        data.resize(size);
        return data;
    }
    // Names are given without the percent signs that surround them in the script.
    const platform::com::RegistrarReplacements kReplacements{
        {u"APPID", u"{EF995EA0-0088-4F03-8C39-C58C0AC7E34D}"},
        {u"MODULE", u"/opt/kr/it's here/libwidget.so"},  // a quote in a value stays text
    };
    // Relative to HKEY_CLASSES_ROOT; the tests append subkey names to it.
    const char16_t* kClass = u"CLSID\\{6A0C3E52-2F7B-4C1D-9E0A-5B8F1D2C3A40}";
};

TEST_F(Registrar, RegistersKeysValuesAndReplacements)
{
    ASSERT_EQ(UpdateRegistryFromScript(kScript, kReplacements, true), S_OK);
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, kClass, nullptr), u"Widget Class");
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, (std::u16string(kClass) + u"\\InprocServer32").c_str(), nullptr),
              u"/opt/kr/it's here/libwidget.so");
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, (std::u16string(kClass) + u"\\InprocServer32").c_str(), u"ThreadingModel"),
              u"Apartment");
    // This key has no value in the script, so its existence is all there is to check.
    EXPECT_TRUE(Exists(HKEY_CLASSES_ROOT, (std::u16string(kClass) + u"\\Programmable").c_str()));
    // The replacement works in a key's name here, and in a value's text on the next line.
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, u"AppID\\{EF995EA0-0088-4F03-8C39-C58C0AC7E34D}", nullptr), u"KrTest");
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, u"AppID\\KrTest.DLL", u"AppID"), u"{EF995EA0-0088-4F03-8C39-C58C0AC7E34D}");
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, u"KrTest.Widget.1\\CLSID", nullptr), u"{6A0C3E52-2F7B-4C1D-9E0A-5B8F1D2C3A40}");
    DWORD type = 0;
    // A REG_DWORD is stored with its lowest byte first, so 0x10 reads back as 10 00 00 00.
    EXPECT_EQ(Bytes(HKEY_CLASSES_ROOT, kClass, u"Flags", &type), (std::vector<BYTE>{0x10, 0, 0, 0}));
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    // Binary data keeps the written order, two hex digits to a byte: 00FF10 gives three bytes.
    EXPECT_EQ(Bytes(HKEY_CLASSES_ROOT, kClass, u"Blob", &type), (std::vector<BYTE>{0x00, 0xFF, 0x10}));
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(Bytes(HKEY_CURRENT_USER, u"Software\\Orvanta", u"Installed", &type), (std::vector<BYTE>{1, 0, 0, 0}));
}

TEST_F(Registrar, ForceRemoveReplacesTheKeyWhole)
{
    HKEY stale = nullptr;
    // Puts a subkey under the class that the script does not mention; it can only disappear if the
    // whole key is removed first.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (std::u16string(kClass) + u"\\Stale").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &stale, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(stale);
    HKEY other = nullptr;
    // A neighbour under the NoRemove key CLSID shows that the removal stops at the key marked
    // ForceRemove.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{00000000-0000-0000-0000-000000000001}", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &other, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(other);
    ASSERT_EQ(UpdateRegistryFromScript(kScript, kReplacements, true), S_OK);
    EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, (std::u16string(kClass) + u"\\Stale").c_str()));
    EXPECT_TRUE(Exists(HKEY_CLASSES_ROOT, u"CLSID\\{00000000-0000-0000-0000-000000000001}"));
}

TEST_F(Registrar, UnregistrationKeepsNoRemoveKeys)
{
    ASSERT_EQ(UpdateRegistryFromScript(kScript, kReplacements, true), S_OK);
    HKEY other = nullptr;
    // A subkey the script does not know stands for data that others keep under a shared key.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Orvanta\\Keep", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &other, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(other);
    ASSERT_EQ(UpdateRegistryFromScript(kScript, kReplacements, false), S_OK);
    // Keys without NoRemove go together with their subkeys, while the shared parents checked below
    // stay.
    EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, kClass));
    EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, u"KrTest.Widget.1"));
    EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, u"AppID\\KrTest.DLL"));
    EXPECT_TRUE(Exists(HKEY_CLASSES_ROOT, u"CLSID"));
    EXPECT_TRUE(Exists(HKEY_CLASSES_ROOT, u"AppID"));
    EXPECT_TRUE(Exists(HKEY_CURRENT_USER, u"Software\\Orvanta\\Keep"));
    DWORD type = 0;
    EXPECT_TRUE(Bytes(HKEY_CURRENT_USER, u"Software\\Orvanta", u"Installed", &type).empty());  // its value went
    // Unregistering again finds nothing to remove and still succeeds.
    EXPECT_EQ(UpdateRegistryFromScript(kScript, kReplacements, false), S_OK);
}

// Syntax errors give DISP_E_EXCEPTION, and a well-formed reference to an unknown replacement gives
// E_INVALIDARG. 4294967296 is one more than a DWORD can hold, and b 0 has half a byte. The last
// row is valid up to its second block, so First would appear if writing began before the whole
// script had been checked.
TEST_F(Registrar, BadScriptsChangeNothing)
{
    struct Case {
        const char16_t* script;
        HRESULT hr;
    } cases[] = {
        {u"HKCR { Key = s 'unterminated }", DISP_E_EXCEPTION},
        {u"HKCR { Key = s 'x' ", DISP_E_EXCEPTION},   // no closing brace
        {u"HKXX { Key }", DISP_E_EXCEPTION},          // unknown root
        {u"HKCR { Key = q 'x' }", DISP_E_EXCEPTION},  // unknown value type
        {u"HKCR { Key = d 'notanumber' }", DISP_E_EXCEPTION},
        {u"HKCR { Key = d 4294967296 }", DISP_E_EXCEPTION},
        {u"HKCR { Key = b 0 }", DISP_E_EXCEPTION},
        {u"HKCR { val Name = s 'x' }", DISP_E_EXCEPTION},  // a value needs a key
        {u"HKCR { 'a\\b' }", DISP_E_EXCEPTION},            // one key per name
        {u"HKCR { Key = s '%UNKNOWN%' }", E_INVALIDARG},
        {u"HKCR { Key = s '%OPEN' }", DISP_E_EXCEPTION},
        {u"HKCR { First = s 'written?' } HKCR { Second = s '%UNKNOWN%' }", E_INVALIDARG},
    };
    // The script's text goes into the failure message, since the rows have no labels.
    for (const auto& c : cases) {
        EXPECT_EQ(UpdateRegistryFromScript(c.script, kReplacements, true), c.hr) << platform::U8(c.script);
    }
    // Checked once after the loop: a key left by an earlier row would still be there.
    EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, u"Key"));
    EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, u"First"));
}

}  // namespace

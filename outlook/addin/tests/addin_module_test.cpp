// The add-in's module as a host meets it (registration, unloading, its resource library), its
// globals' error file, the signature dialog, the settings and the client options.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "outlook/ClientOptions.h"
#include "outlook/KrGlobals.h"
#include "outlook/KrOutlookModule.h"
#include "outlook/KrSettings.h"
#include "outlook/KrUtils.h"
#include "outlook/SignatureDlg.h"
#include "platform/com_testing_gtest.h"
#include "platform/registry.h"
#include "platform/ui_driver.h"

namespace {

namespace fs = std::filesystem;

fs::path BesideTests(const char* name)
{
    return platform::testing::BesideTestProgram(name);
}

// The test paths are narrow strings, while the registry and loader calls used here take UTF-16, so
// paths pass through this before they are written, loaded or compared.
std::u16string Wide(const std::string& s)
{
    return platform::U16(s);
}

// A registry value of a type, its bytes; nullopt when missing or of another type.
std::optional<std::vector<BYTE>> Value(HKEY root, const std::u16string& key, const char16_t* name, DWORD wanted)
{
    // Every failure ends as nullopt, so a caller cannot tell a missing key from a missing value or
    // a value of the wrong type. Tests that care about absence compare with std::nullopt.
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return std::nullopt;
    std::vector<BYTE> data(4096);
    // On entry size tells the call how much room there is; on return it holds the bytes really
    // stored. A value longer than 4096 bytes fails the query and so reads as nullopt.
    DWORD size = static_cast<DWORD>(data.size()), type = 0;
    LSTATUS status = RegQueryValueExW(opened, name, nullptr, &type, data.data(), &size);
    // Closed before the status is looked at, so that the early return below does not leave the key
    // open.
    RegCloseKey(opened);
    if (status != ERROR_SUCCESS || type != wanted) return std::nullopt;
    // Trims the buffer to the stored bytes. Text and Number both rely on the vector's size being
    // the value's size.
    data.resize(size);
    return data;
}
// Reads a REG_SZ value; a null name means the key's default value. The bytes are taken as two-byte
// units and cut at the first null: u"both" stored with its terminator is 10 bytes, 5 units, and
// comes back as 4. Without a terminator find gives npos and the whole text stays.
std::optional<std::u16string> Text(HKEY root, const std::u16string& key, const char16_t* name)
{
    auto data = Value(root, key, name, REG_SZ);
    if (!data) return std::nullopt;
    std::u16string text(reinterpret_cast<const char16_t*>(data->data()), data->size() / 2);
    return text.substr(0, text.find(u'\0'));
}
// Reads a REG_DWORD that is exactly four bytes long; any other size counts as missing. The copy
// through memcpy avoids reading a DWORD through a pointer to bytes.
std::optional<DWORD> Number(HKEY root, const std::u16string& key, const char16_t* name)
{
    auto data = Value(root, key, name, REG_DWORD);
    if (!data || data->size() != sizeof(DWORD)) return std::nullopt;
    DWORD value;
    std::memcpy(&value, data->data(), sizeof value);
    return value;
}
// Writes under HKEY_CURRENT_USER, creating the key when it is not there. The size is in bytes and
// includes a string's terminator. A failed ASSERT_EQ leaves only this helper: the test is marked
// as failed but its caller runs on.
void SetValue(const std::u16string& key, const char16_t* name, DWORD type, const void* data, DWORD size)
{
    HKEY opened = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &opened, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(opened, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(opened);
}
// Any failure to open the key counts as absence, and a key without values still counts as present.
bool KeyExists(HKEY root, const std::u16string& key)
{
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
    RegCloseKey(opened);
    return true;
}

// Names the library under test to the base fixture, which supplies path_ and CallExport. Tests
// that load the library themselves use the same path_, so both ways reach one file.
class AddinModule : public platform::testing::InprocServerTest {
protected:
    AddinModule() : InprocServerTest("KrOutlook.so") {}
};

// Registers through the library's own export, checks each key a host would look up, then
// unregisters and checks that the keys are gone. Both exports must answer S_OK, as the key checks
// mean nothing after a failed call.
TEST_F(AddinModule, RegistersItsFourClassesAndTheWordAddinAndRemovesThem)
{
    ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
    struct Class {
        const char16_t* name;
        const char16_t* clsid;
        const char16_t* threading;
        // Whether the class also has the CurVer, TypeLib and Programmable keys. For a class
        // without them the test demands that they are absent, not merely that they are ignored.
        bool extras;
    };
    const Class classes[] = {
        {u"InspectorWrap", u"{848CD818-4401-40EC-AED3-F26326C1C344}", u"both", false},
        {u"ApplicationWrap", u"{D2362AF0-92CD-409B-AF4E-E3E828996026}", u"both", false},
        {u"WordWrap", u"{A7FAB56F-5DEF-4DA5-8DBF-5512A5C39888}", u"Apartment", true},
        {u"ExplorerWrap", u"{131250A7-5688-43C4-A0E8-1C0E578D9461}", u"Apartment", true},
    };
    const std::u16string libid = u"{C88D63B4-D1A3-4DFE-85C6-A6727537FC07}";
    for (const auto& c : classes) {
        // For WordWrap this gives KrOutlook.WordWrap.1 as the versioned ProgID and
        // KrOutlook.WordWrap as the independent one; both must lead to the same CLSID.
        std::u16string name = c.name, progId = u"KrOutlook." + name + u".1", independent = u"KrOutlook." + name;
        std::u16string key = u"CLSID\\" + std::u16string(c.clsid);
        SCOPED_TRACE(platform::U8(name));
        EXPECT_EQ(Text(HKEY_CLASSES_ROOT, progId, nullptr), name + u" Class");
        EXPECT_EQ(Text(HKEY_CLASSES_ROOT, progId + u"\\CLSID", nullptr), c.clsid);
        EXPECT_EQ(Text(HKEY_CLASSES_ROOT, independent + u"\\CLSID", nullptr), c.clsid);
        EXPECT_EQ(Text(HKEY_CLASSES_ROOT, key, nullptr), name + u" Class");
        EXPECT_EQ(Text(HKEY_CLASSES_ROOT, key + u"\\ProgID", nullptr), progId);
        EXPECT_EQ(Text(HKEY_CLASSES_ROOT, key + u"\\VersionIndependentProgID", nullptr), independent);
        // The registered server path must be the very file whose export was called, since COM
        // loads the library from this value.
        EXPECT_EQ(Text(HKEY_CLASSES_ROOT, key + u"\\InprocServer32", nullptr), Wide(path_));
        EXPECT_EQ(Text(HKEY_CLASSES_ROOT, key + u"\\InprocServer32", u"ThreadingModel"), c.threading);
        // Comparing with std::nullopt makes this a check in both directions: with extras the value
        // must match, without them it must be missing.
        EXPECT_EQ(Text(HKEY_CLASSES_ROOT, independent + u"\\CurVer", nullptr),
                  c.extras ? std::optional<std::u16string>(progId) : std::nullopt);
        EXPECT_EQ(Text(HKEY_CLASSES_ROOT, key + u"\\TypeLib", nullptr),
                  c.extras ? std::optional<std::u16string>(libid) : std::nullopt);
        EXPECT_EQ(KeyExists(HKEY_CLASSES_ROOT, key + u"\\Programmable"), c.extras);
    }
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, u"TypeLib\\" + libid + u"\\1.0", nullptr), u"KrOutlook 1.0 Type Library");
    const std::u16string addin = u"Software\\Microsoft\\Office\\Word\\Addins\\KrOutlook.WordWrap";
    EXPECT_EQ(Number(HKEY_LOCAL_MACHINE, addin, u"LoadBehavior"), 3u);
    EXPECT_EQ(Number(HKEY_LOCAL_MACHINE, addin, u"CommandLineSafe"), 1u);
    // The two texts are compared with each other, so a change of the wording does not need a
    // change here.
    EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, addin, u"FriendlyName"), Text(HKEY_LOCAL_MACHINE, addin, u"Description"));

    ASSERT_EQ(CallExport("DllUnregisterServer"), S_OK);
    for (const auto& c : classes) {
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID\\" + std::u16string(c.clsid)));
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"KrOutlook." + std::u16string(c.name)));
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"KrOutlook." + std::u16string(c.name) + u".1"));
    }
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"TypeLib\\" + libid));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, addin));
    // The parent key is shared by all Word add-ins, so unregistering may remove only this add-in's
    // own subkey.
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Office\\Word\\Addins"));
}

// Walks the lock count up and down by hand: a held class object, a server lock, then neither.
// After each step DllCanUnloadNow must answer S_FALSE while something is held and S_OK once
// nothing is.
TEST_F(AddinModule, CanUnloadFollowsTheLockCount)
{
    HMODULE library = LoadLibraryW(Wide(path_).c_str());
    ASSERT_NE(library, nullptr);
    auto canUnload = reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, "DllCanUnloadNow"));
    auto getClassObject =
        reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(GetProcAddress(library, "DllGetClassObject"));
    ASSERT_TRUE(canUnload && getClassObject);
    // This first entry also attaches the module; attaching alone must not count as a use.
    EXPECT_EQ(canUnload(), S_OK);
    IClassFactory* factory = nullptr;
    // Starts as a non-null value, so that finding nullptr after the refused call proves that the
    // call itself cleared the pointer.
    void* none = reinterpret_cast<void*>(1);
    // A class the add-in does not serve.
    EXPECT_EQ(getClassObject(platform::MakeGuid("{6A1D2C3B-0E4F-4A5B-9C8D-7E6F5A4B3C2D}"), IID_IClassFactory, &none),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(none, nullptr);
    if (getClassObject(CLSID_ApplicationWrap, IID_IClassFactory, reinterpret_cast<void**>(&factory)) == S_OK) {
        // Only the factory reference is held at this point, and it alone must keep the library
        // loaded.
        EXPECT_EQ(canUnload(), S_FALSE);
        ASSERT_EQ(factory->LockServer(TRUE), S_OK);
        // With the factory gone the server lock is the only thing left, so the S_FALSE that
        // follows comes from LockServer and not from a living object.
        factory->Release();
        EXPECT_EQ(canUnload(), S_FALSE);
        HRESULT (*again)(REFCLSID, REFIID, void**) = getClassObject;
        // The first factory was released, so a second one is needed to undo the lock. The lock
        // belongs to the server and not to the factory that set it.
        ASSERT_EQ(again(CLSID_ApplicationWrap, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
        ASSERT_EQ(factory->LockServer(FALSE), S_OK);
        factory->Release();
    }
    EXPECT_EQ(canUnload(), S_OK);
    FreeLibrary(library);
}

// Puts the resource library first on the search path and then in the registered install folder,
// and expects it to be loaded only in the second case.
TEST_F(AddinModule, ResourceLibraryComesOnlyFromTheInstallFolderByFullPath)
{
    std::string folder = BesideTests("outlook-test-resources").string();
    // Each call loads and frees the add-in again, so that the module attaches afresh and looks for
    // its resource library under the settings of that moment. The assertions in it return from the
    // lambda only.
    auto loadAndCheck = [&](bool expectLoaded) {
        HMODULE library = LoadLibraryW(Wide(path_).c_str());
        ASSERT_NE(library, nullptr);
        auto canUnload = reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, "DllCanUnloadNow"));
        ASSERT_EQ(canUnload(), S_OK);  // the first entry attaches the module
        // GetModuleHandleW neither loads the library nor adds a reference, so the check does not
        // disturb what it observes.
        EXPECT_EQ(GetModuleHandleW(u"KrOutlookRes.so") != nullptr, expectLoaded);
        FreeLibrary(library);
        EXPECT_EQ(GetModuleHandleW(u"KrOutlookRes.so"), nullptr);  // freed with the module
    };
    // A library of that name on the search path is never taken.
    ::setenv("KR_LIBRARY_PATH", folder.c_str(), 1);
    loadAndCheck(false);
    ::unsetenv("KR_LIBRARY_PATH");
    // Set only after the search path variable is removed, so a successful load can come from the
    // install folder alone.
    KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"HubvaneResourcesInstallDir", Wide(folder));
    loadAndCheck(true);
}

// The module of the static library: its own texts until a resource library stands in front.
TEST_F(AddinModule, TextsOfTheResourceLibraryWinOverTheModulesOwn)
{
    // Read before the module attaches, which fixes the text that must come back after Detach.
    EXPECT_EQ(LoadResourceString(125), "Orvanta Postvane");
    KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"HubvaneResourcesInstallDir",
                                     Wide(BesideTests("outlook-test-resources").string()));
    KrOutlookModule& module = KrOutlookModule::Instance();
    module.Attach();
    ASSERT_NE(module.ResourceLibrary(), nullptr);
    // String 125 now comes from the resource library, while 180 below still reads as the add-in's
    // usual text.
    EXPECT_EQ(LoadResourceString(125), "Title from the resource library");
    EXPECT_EQ(LoadResourceString(180), "Orvanta Postvane cannot be started.  Unsupported Outlook version.");
    // Detach has to give back the module's own texts. This also keeps the resource library from
    // standing in front in tests that run later in the same process.
    module.Detach();
    EXPECT_EQ(LoadResourceString(125), "Orvanta Postvane");
}

// ---------------------------------------------------------------------------------------------
// The error file

std::string ReadAll(const fs::path& path)
{
    // Binary mode keeps the bytes as written, so offsets and line feeds can be checked exactly. A
    // file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(AddinModule, PrintMessageWritesOneRecordAndNothingWithoutAFile)
{
    // A local object and not gGlobals, so the open file and the three version texts end with this
    // test.
    KrGlobals globals;
    EXPECT_EQ(globals.PrintMessage("Nowhere", "%s", "lost"), 0);  // no file: nothing, no failure
    globals.m_productText = "Orvanta Postvane 4.6.3.1";
    globals.m_builtForText = "Outlook 2003";
    globals.m_windowsText = "Linux";
    fs::path file = root().path() / "qxdebug.txt";
    ASSERT_TRUE(globals.OpenErrorFile(file.string()));
    // The argument holds percent signs on purpose. It must be inserted once as plain data; if the
    // finished message were used as a format again, its %s and %n would be taken as directives
    // with no arguments behind them.
    EXPECT_EQ(globals.PrintMessage("OnNewInspector", "0x%x: (%s)", 0x80004005u, "100% of %s and %n"), 0);
    // The file is read while it is still open for writing, so PrintMessage must have flushed its
    // record by the time it returns.
    std::string text = ReadAll(file);
    std::string head = "----- Error Begin: OnNewInspector -----\n";
    ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
    // The search starts behind the head line, so the line feed it finds is the one that ends the
    // time text.
    std::size_t timeEnd = text.find('\n', head.size());
    ASSERT_NE(timeEnd, std::string::npos);
    // A ctime text such as "Thu Jan  1 00:00:00 1970" has 24 characters before its line feed. The
    // time itself changes with each run, so only its length is checked.
    EXPECT_EQ(timeEnd - head.size(), 24u) << "ctime's text";
    // ctime's text ends in a line feed of its own, so a blank line follows it.
    EXPECT_EQ(text.substr(timeEnd + 1),
              "\n0x80004005: (100% of %s and %n)\n\n<Orvanta Postvane 4.6.3.1>\n<Outlook 2003>\n<Linux>\n"
              "-----  Error End: OnNewInspector  -----\n\n");
    // A long message is cut at 1,023 bytes; the record still closes.
    globals.PrintMessage("Long", "%s", std::string(5000, 'x').c_str());
    text = ReadAll(file);
    // The first check finds 1,023 characters right before the closing part, but a longer run would
    // satisfy it as well. The second one, which rules out 1,024 in a row, sets the upper bound.
    EXPECT_NE(text.find(std::string(1023, 'x') + "\n\n<"), std::string::npos);
    EXPECT_EQ(text.find(std::string(1024, 'x')), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The signature dialog

class SignatureDialog : public AddinModule {
protected:
    // The driver goes in after the base set-up and comes out before the base tear-down, so no
    // dialog of a test can wait for a person.
    void SetUp() override
    {
        AddinModule::SetUp();
        driver_ = std::make_shared<platform::ui::ScriptedDriver>();
        platform::ui::SetDriver(driver_);
    }
    void TearDown() override
    {
        platform::ui::ResetDriver();
        AddinModule::TearDown();
    }
    // Shows the dialog, reads what it shows and closes it with OK.
    platform::ui::WindowView Show(CSignatureDlg& dialog)
    {
        platform::ui::WindowView seen;
        // The answer is queued before DoModal because DoModal returns only when the dialog has
        // closed. The lambda may hold seen by reference, as it runs while Show is still waiting.
        driver_->Queue(platform::ui::Match::Template(133), [&seen](const platform::ui::WindowView& view) {
            // The view is copied so that the caption and the control texts can be checked after
            // the window is gone.
            seen = view;
            platform::ui::PressId(view.hwnd, IDOK);
        });
        EXPECT_EQ(dialog.DoModal(nullptr), IDOK);
        return seen;
    }
    std::shared_ptr<platform::ui::ScriptedDriver> driver_;
};

// Checks a valid signature: signer and district are set into fixed sentences, and the signature
// message appears without a prefix.
TEST_F(SignatureDialog, ShowsSignerDistrictAndValidity)
{
    CSignatureDlg dialog;
    // The percent sign must reach the caption unchanged, so the subject may not be used as a
    // format string.
    dialog.m_subject = "Budget 100%";
    dialog.m_signer = "alice@example.test";
    dialog.m_district = "example.test";
    dialog.m_signatureMessage = "Valid signature.";
    dialog.m_valid = true;
    platform::ui::WindowView view = Show(dialog);
    EXPECT_EQ(view.caption, u"Orvanta Postvane - 'Budget 100%'");
    // Control gives a null pointer for a missing control, so this has to hold before the texts are
    // read below.
    ASSERT_TRUE(view.Control(225) && view.Control(226) && view.Control(230));
    EXPECT_EQ(view.Control(225)->text, u"Signed by alice@example.test");
    EXPECT_EQ(view.Control(226)->text, u"Authenticated by example.test");
    EXPECT_EQ(view.Control(230)->text, u"Valid signature.");
}

// Neither m_subject nor m_valid is set, so the dialog must start out as not valid. The caption
// then has no quoted subject and ends in the space after the product name, and the message gets
// the prefix "Invalid Signature."
TEST_F(SignatureDialog, EmptySubjectAndInvalidSignature)
{
    CSignatureDlg dialog;
    dialog.m_signer = "mallory@example.test";
    dialog.m_district = "example.test";
    dialog.m_signatureMessage = "The message was changed.";
    platform::ui::WindowView view = Show(dialog);
    EXPECT_EQ(view.caption, u"Orvanta Postvane ");
    ASSERT_TRUE(view.Control(230));
    EXPECT_EQ(view.Control(230)->text, u"Invalid Signature.  The message was changed.");
}

// ---------------------------------------------------------------------------------------------
// Settings and client options

const std::u16string kSettingsKey = u"Software\\Orvanta\\KrOutlook";
// The settings whose default is 0. PRadio is left out because its default is 1 and it is checked
// on its own.
const char16_t* const kSwitches[] = {
    u"ReminderCheck",   u"ExistsAttachCheck",      u"SaveAttachCheck",    u"PaneAttach2000Check",       u"MixedCheck",
    u"ReaderHTMLCheck", u"OfflineReceiverCheck",   u"OfflineSenderCheck", u"ConfirmRTFConversionCheck", u"VCFCheck",
    u"DistroCheck",     u"BCCSupportWarningCheck", u"RulesEncryptNoShow", u"ConversationEncryptNoShow"};

void SetNumber(const char16_t* name, DWORD value)
{
    SetValue(kSettingsKey, name, REG_DWORD, &value, sizeof value);
}

// With nothing stored, loading and then saving must write out the full set of defaults. Reading
// them back from the registry covers both steps at once.
TEST_F(AddinModule, EmptySettingsKeyGivesTheDefaults)
{
    // These tests run without a plug-in. Usable then answers false, while
    // SecureConversationsEnabled at the end of the test throws, so a caller must ask Usable first
    // or catch OlComError.
    ASSERT_FALSE(AddinPlugin());
    EXPECT_FALSE(ClientOptions::Usable());
    InitGlobalSettings();
    SaveGlobalSettings();
    EXPECT_EQ(Number(HKEY_CURRENT_USER, kSettingsKey, u"PRadio"), 1u);
    for (const char16_t* name : kSwitches) EXPECT_EQ(Number(HKEY_CURRENT_USER, kSettingsKey, name), 0u);
    EXPECT_THROW(SecureConversationsEnabled(), OlComError);
}

// Stores values in and out of range, loads them, and checks the settings first in memory and then
// in the registry after saving.
TEST_F(AddinModule, SettingsKeepZeroOrOneAndReplaceTheRest)
{
    // A stored PRadio of 0 still comes out as 1, unlike the switches, for which 0 is kept.
    SetNumber(u"PRadio", 0);
    // 5 is neither 0 nor 1, so the switch falls back to 0. The same holds for 0xFFFFFFFF below,
    // the largest value a DWORD can have.
    SetNumber(u"ReminderCheck", 5);
    SetNumber(u"VCFCheck", 1);
    SetNumber(u"ConversationEncryptNoShow", 0xFFFFFFFFu);
    // A string under a switch's name. With its terminator u"1" takes 4 bytes, the size of a DWORD,
    // so only the type tells the two apart.
    SetValue(kSettingsKey, u"DistroCheck", REG_SZ, u"1", 4);
    InitGlobalSettings();
    EXPECT_EQ(gGlobals.m_settings.PRadio, 1u);
    EXPECT_EQ(gGlobals.m_settings.ReminderCheck, 0u);
    EXPECT_EQ(gGlobals.m_settings.VCFCheck, 1u);
    EXPECT_EQ(gGlobals.m_settings.DistroCheck, 0u);
    SaveGlobalSettings();
    EXPECT_EQ(Number(HKEY_CURRENT_USER, kSettingsKey, u"PRadio"), 1u);
    EXPECT_EQ(Number(HKEY_CURRENT_USER, kSettingsKey, u"ReminderCheck"), 0u);
    EXPECT_EQ(Number(HKEY_CURRENT_USER, kSettingsKey, u"VCFCheck"), 1u);
    EXPECT_EQ(Number(HKEY_CURRENT_USER, kSettingsKey, u"ConversationEncryptNoShow"), 0u);
    // Number accepts REG_DWORD alone, so this also shows that saving replaced the string with a
    // value of the right type.
    EXPECT_EQ(Number(HKEY_CURRENT_USER, kSettingsKey, u"DistroCheck"), 0u);
    // gGlobals lives as long as the process, so the settings are put back for the tests that
    // follow.
    gGlobals.m_settings = KrSettings{};
}

}  // namespace

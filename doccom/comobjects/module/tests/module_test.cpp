// The KrCOM3 library as a host meets it: registration of its classes, activation by CLSID and
// ProgID, unloading, and where its texts come from.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "baselib/KrBase.h"
#include "doccom/IBEDocBody.h"
#include "doccom/IBEIdentity.h"
#include "doccom/IBEStorage.h"
#include "doccom/KrCOM3Lib.h"
#include "doccom/KrCOM3Module.h"
#include "doccom/KrCOM3Resources.h"
#include "platform/com_testing_gtest.h"
#include "platform/kernel_testing.h"
#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;
using platform::com::ComPtr;

// Drives the KrCOM3 library through its exports and through COM, with the registry as the ground
// where the two meet. The fixture calls the registration exports, and the tests then read the
// resulting keys back as text or activate classes from them, so DllRegisterServer has to run
// before any activation here. One table of names and CLSIDs feeds both the check that keys appear
// and the check that they go. The resource tests load the library, or attach its module, anew for
// each configured folder. The last test skips registration and works on the module object linked
// into this program.
std::u16string Wide(const std::string& s)
{
    return KrBase::WStringFromUTF8(s);
}

// A key's value under HKEY_CLASSES_ROOT (name null: the default value), or none when the key or
// value is missing.
std::optional<std::u16string> ClassesValue(const std::u16string& key, const char16_t* name = nullptr)
{
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
    char16_t buffer[1024] = {};
    // One character is held back from the size, 2046 of the 2048 bytes, so the zeroed last unit
    // ends the string even when the stored value has no terminator. A longer value makes the query
    // fail and reads as none.
    DWORD size = sizeof buffer - sizeof(char16_t);
    DWORD type = 0;
    LSTATUS status = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(k);
    // The status is looked at only after the key is closed, so neither outcome leaks the handle. A
    // value that exists but is empty gives an empty string, not none.
    if (status != ERROR_SUCCESS) return std::nullopt;
    return std::u16string(buffer);
}

bool ClassesKeyExists(const std::u16string& key)
{
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

struct ClassCase {
    const char16_t* name;
    const char16_t* clsid;
};
// Each name is the stem of several registered texts: IBEWeek stands for "IBEWeek Class",
// "KrCOM3.IBEWeek.1" and "KrCOM3.IBEWeek". The CLSIDs are compared as text, so braces and upper
// case have to match what GuidToString writes.
const ClassCase kClasses[] = {
    {u"IBEStorage", u"{A04C496F-4C9B-46B5-AC71-5A8C510B1004}"},
    {u"IBEWeek", u"{9C293641-5CA6-4BCE-9342-B9062CC42D98}"},
    {u"StoredIBEWeek", u"{26015865-7CD3-4746-8D01-24EBBE8D223B}"},
    {u"StoredIBEEnrollment", u"{875779DA-943D-495F-8DBA-66814686B75C}"},
    {u"IBEStorageItem", u"{13C2EC46-2F62-41FB-A21D-A18555AD24C0}"},
    {u"OrvantaIBEStorage", u"{DB356CD1-4D2A-4E09-A9B6-1A97F1E78FE1}"},
    {u"IBEIdentityRequest", u"{8714F577-EAFC-410C-8354-197FB700A8EA}"},
    {u"IBEIdentity", u"{3AEF5AD8-AF59-4B32-B612-65163A0814F6}"},
    {u"StoredIBEDistrict", u"{7A337309-5E9C-4CFE-BDF2-756420348E45}"},
    {u"Manager", u"{409E053D-E8C3-41ED-953E-916A65E29BB4}"},
    {u"IBEDocHeaderWriter", u"{5175E794-E96C-4E3E-BAD3-86BD16BD313E}"},
    {u"IBEDocHeaderReader", u"{2408286C-F615-401C-9806-F1E5A0EB250D}"},
    {u"IBEDocUser", u"{40E5A16C-4156-466C-BD1A-4B3ECAB19C26}"},
    {u"IBEDocAccessList", u"{ED7479C8-ABCC-45CB-B755-CCDC7041EF11}"},
    {u"IBEDocBodyWriter", u"{33814F2A-6E35-49EE-A308-7D693038E8F6}"},
    {u"IBEDocBodyReader", u"{835F8D8D-AAE0-4835-8CFA-FCBB480FEB7C}"},
    {u"WPXEncryptAccessList", u"{AA270833-EB91-407F-94EA-D1E662419C48}"},
    {u"WPXEncryptAccessListConstructor", u"{09730F7D-DB0C-4D49-9BEA-57CAC0C97436}"},
    {u"WPXFromCLEAR", u"{EBADBAD1-3CE5-4482-B1F6-E020F5165253}"},
    {u"CLEARFromWPX", u"{32A8D254-7555-4123-865B-D08A52F53E3B}"},
    {u"CLEARFromWPXAccessList", u"{971A9BC9-4500-40A5-82BC-A025A1494F95}"},
    {u"RefreshAndValidateClientPolicy", u"{246498B9-1765-46D4-9DBE-94C590091EE9}"},
};
const std::u16string kAppId = u"{F76AE84E-7EBC-4097-8468-3823F7F3C678}";
const std::u16string kLibId = u"{BC46A99E-9197-440E-97A5-47FA963EEC36}";

// A ProgID may have at most 39 characters. "KrCOM3." (7), the constructor's name (31) and ".1" (2)
// would make 40, so that one loses its last letter. Its version-independent form has 38 and keeps
// the full name.
std::u16string ProgIdOf(const std::u16string& name)
{
    return name == u"WPXEncryptAccessListConstructor" ? u"KrCOM3.WPXEncryptAccessListConstructo.1"
                                                      : u"KrCOM3." + name + u".1";
}

class KrCOM3Server : public platform::testing::InprocServerTest {
protected:
    // The file name picks the library under test; CallExport and path_ of the base class then
    // refer to it.
    KrCOM3Server() : InprocServerTest("KrCOM3.so") {}
};

// Its own suite, so that the server's first class in the test's process is this test's.
using KrCOM3ServerStart = KrCOM3Server;

// Clear content that a host of the server killed on the way left in a temporary is gone once the
// server serves its first class in a process; a living host's stays.
TEST_F(KrCOM3ServerStart, TheFirstClassServedSweepsWhatAKilledHostLeft)
{
    ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
    // The holders have to exist before the activation below, since the sweep happens when the
    // first class is served. Created later, the killed host's leftovers would stay and the test
    // would fail.
    const platform::testing::KilledAndLivingHolders held;
    ASSERT_TRUE(held.Ready());
    ComPtr<IUnknown> converter;
    ASSERT_EQ(CoCreateInstance(CLSID_WPXFromCLEAR, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&converter)), S_OK);
    EXPECT_TRUE(held.KilledOnesGone());
    EXPECT_TRUE(held.LivingOneKept());
}

TEST_F(KrCOM3Server, RegistersEveryClassWithItsProgIdsAndRemovesThemKeepingTheParents)
{
    // A locale set by the test itself makes the comparisons after both exports meaningful: one
    // that changed the thread's locale without putting it back would show.
    SetThreadLocale(0x0407);
    ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
    EXPECT_EQ(GetThreadLocale(), 0x0407u);  // the caller's locale is back
    // The AppID is registered in both directions, from the GUID to the name and from the module's
    // file name to the GUID.
    EXPECT_EQ(ClassesValue(u"AppID\\" + kAppId), u"KrCOM3");
    EXPECT_EQ(ClassesValue(u"AppID\\KrCOM3.DLL", u"AppID"), kAppId);
    EXPECT_EQ(ClassesValue(u"TypeLib\\" + kLibId + u"\\1.0"), u"KrCOM3 1.0 Type Library");
    // Every row is followed both ways: from the CLSID key to its two ProgIDs, and from each ProgID
    // back to the CLSID, first in the raw keys and then through CLSIDFromProgID as a host would do
    // it.
    for (const auto& c : kClasses) {
        const std::u16string name = c.name, clsid = c.clsid, key = u"CLSID\\" + clsid;
        const std::u16string progId = ProgIdOf(name), independent = u"KrCOM3." + name;
        SCOPED_TRACE(KrBase::UTF8StringFromW(name));
        EXPECT_EQ(ClassesValue(key), name + u" Class");
        EXPECT_EQ(ClassesValue(key + u"\\InprocServer32"), Wide(path_));
        EXPECT_EQ(ClassesValue(key + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
        EXPECT_EQ(ClassesValue(key + u"\\ProgID"), progId);
        EXPECT_EQ(ClassesValue(key + u"\\VersionIndependentProgID"), independent);
        EXPECT_EQ(ClassesValue(key, u"AppID"), kAppId);
        EXPECT_EQ(ClassesValue(key + u"\\TypeLib"), kLibId);
        EXPECT_TRUE(ClassesKeyExists(key + u"\\Programmable"));
        EXPECT_EQ(ClassesValue(progId), name + u" Class");
        EXPECT_EQ(ClassesValue(progId + u"\\CLSID"), clsid);
        EXPECT_EQ(ClassesValue(independent + u"\\CLSID"), clsid);
        EXPECT_EQ(ClassesValue(independent + u"\\CurVer"), progId);
        CLSID resolved{};
        EXPECT_EQ(CLSIDFromProgID(progId.c_str(), &resolved), S_OK);
        EXPECT_EQ(platform::GuidToString(resolved), clsid);
        EXPECT_EQ(CLSIDFromProgID(independent.c_str(), &resolved), S_OK);
        EXPECT_EQ(platform::GuidToString(resolved), clsid);
    }
    // The constructor's versioned ProgID is registered only in its shortened form.
    CLSID none{};
    EXPECT_NE(CLSIDFromProgID(u"KrCOM3.WPXEncryptAccessListConstructor.1", &none), S_OK);

    // Removal is tested in the same test as registration because the missing keys below prove
    // something only after the same keys were seen to exist.
    ASSERT_EQ(CallExport("DllUnregisterServer"), S_OK);
    EXPECT_EQ(GetThreadLocale(), 0x0407u);
    // These parent keys are shared with every other COM server on the machine, so only the
    // library's own subkeys may go.
    EXPECT_TRUE(ClassesKeyExists(u"AppID"));
    EXPECT_TRUE(ClassesKeyExists(u"CLSID"));
    EXPECT_FALSE(ClassesKeyExists(u"AppID\\" + kAppId));
    EXPECT_FALSE(ClassesKeyExists(u"AppID\\KrCOM3.DLL"));
    EXPECT_FALSE(ClassesKeyExists(u"TypeLib\\" + kLibId));
    EXPECT_FALSE(ClassesKeyExists(u"Interface\\{5D143F53-4B3E-4890-8795-A9EE28F32070}"));
    for (const auto& c : kClasses) {
        SCOPED_TRACE(KrBase::UTF8StringFromW(c.name));
        EXPECT_FALSE(ClassesKeyExists(std::u16string(u"CLSID\\") + c.clsid));
        EXPECT_FALSE(ClassesKeyExists(ProgIdOf(c.name)));
        EXPECT_FALSE(ClassesKeyExists(u"KrCOM3." + std::u16string(c.name)));
    }
}

TEST_F(KrCOM3Server, ServesItsClassesByClsidAndProgIdAndUnloadsWhenNothingIsLeft)
{
    ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
    ComPtr<IIBEStorage> storage;
    ASSERT_EQ(CoCreateInstance(CLSID_OrvantaIBEStorage, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&storage)), S_OK);
    ComPtr<IOrvantaIBEStorage> own;
    // A second interface of the same object, not a second object. It holds its own reference,
    // which matters for the unloading below.
    EXPECT_EQ(storage.As(&own), S_OK);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"KrCOM3.OrvantaIBEStorage.1", &clsid), S_OK);
    ComPtr<IIBEStorage> second;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&second)), S_OK);

    ComPtr<IIBEIdentity> identity;
    ASSERT_EQ(CoCreateInstance(CLSID_IBEIdentity, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&identity)), S_OK);
    ASSERT_EQ(CLSIDFromProgID(u"KrCOM3.IBEIdentity", &clsid), S_OK);
    ComPtr<IIBEIdentity> byName;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&byName)), S_OK);
    LONG first = -1, next = -1;
    ASSERT_EQ(identity->get_Id(&first), S_OK);
    ASSERT_EQ(byName->get_Id(&next), S_OK);
    // Consecutive ids show that the activation by CLSID and the one by ProgID reach the same
    // counter in one loaded library. Another identity created between the two could break the
    // equality.
    EXPECT_EQ(next, first + 1);

    ComPtr<IIBEDocBodyWriter> writer;
    ASSERT_EQ(CoCreateInstance(CLSID_IBEDocBodyWriter, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&writer)), S_OK);
    ASSERT_EQ(CLSIDFromProgID(u"KrCOM3.IBEDocBodyWriter.1", &clsid), S_OK);
    ComPtr<IIBEDocBodyWriter> writerByName;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&writerByName)), S_OK);
    ASSERT_EQ(CLSIDFromProgID(u"KrCOM3.IBEDocBodyReader", &clsid), S_OK);
    ComPtr<IIBEDocBodyReader> reader;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&reader)), S_OK);

    // Registered classes whose objects other objects hand out have no class object.
    for (const CLSID* notHere : {&CLSID_WPXEncryptAccessList, &CLSID_CLEARFromWPXAccessList}) {
        ComPtr<IUnknown> object;
        // Both classes are in kClasses and thus registered, so the refusal comes from the library
        // itself. An unregistered class would fail earlier, with REGDB_E_CLASSNOTREG.
        EXPECT_EQ(CoCreateInstance(*notHere, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&object)),
                  CLASS_E_CLASSNOTAVAILABLE);
    }

    HMODULE library = GetModuleHandleW(u"KrCOM3.so");
    ASSERT_NE(library, nullptr);
    // The pointer leads into the library's code, so it may be called only while the library is
    // loaded, which ends with CoFreeUnusedLibraries below.
    auto canUnload = reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, "DllCanUnloadNow"));
    ASSERT_NE(canUnload, nullptr);
    EXPECT_EQ(canUnload(), S_FALSE);
    // The references go in steps to show that any single object keeps the library in use: after
    // this group reader and byName are left, then byName alone, and only its release turns the
    // answer to S_OK.
    storage = nullptr;
    own = nullptr;
    second = nullptr;
    identity = nullptr;
    writer = nullptr;
    writerByName = nullptr;
    EXPECT_EQ(canUnload(), S_FALSE);
    reader = nullptr;
    EXPECT_EQ(canUnload(), S_FALSE);
    byName = nullptr;
    EXPECT_EQ(canUnload(), S_OK);
    CoFreeUnusedLibraries();
    EXPECT_EQ(platform::com::LoadedServerCount(), 0u);
}

TEST_F(KrCOM3Server, ResourceLibraryComesOnlyFromTheConfiguredFolderByFullPath)
{
    ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
    const std::string folder = platform::testing::BesideTestProgram("doccom-module-resources").string();
    // Each call loads the server by activating a class, looks for the resource library while the
    // object lives, and then unloads both. Without the unloading the next call would meet the
    // library already loaded and its new setting would go untested.
    auto loadAndCheck = [&](bool expectLoaded) {
        ComPtr<IIBEWeek> week;
        ASSERT_EQ(CoCreateInstance(CLSID_IBEWeek, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&week)), S_OK);
        EXPECT_EQ(GetModuleHandleW(u"KrCom3Res.so") != nullptr, expectLoaded);
        week = nullptr;
        // Frees the server only because week was released on the line before; a living object
        // would keep it loaded.
        CoFreeUnusedLibraries();
        EXPECT_EQ(platform::com::LoadedServerCount(), 0u);
        EXPECT_EQ(GetModuleHandleW(u"KrCom3Res.so"), nullptr);  // freed with the server
    };
    // A library of that name on the search path is never taken.
    ::setenv("KR_LIBRARY_PATH", folder.c_str(), 1);
    loadAndCheck(false);
    ::unsetenv("KR_LIBRARY_PATH");
    // Nor one that a relative folder names under the working folder.
    const fs::path working = fs::current_path();
    // With the working folder moved beside the test program, the relative name does lead to the
    // existing resource folder. So the library is refused because the path is relative, not
    // because nothing is there.
    fs::current_path(platform::testing::BesideTestProgram("."));
    KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"HubvaneResourcesInstallDir", u"doccom-module-resources");
    loadAndCheck(false);
    // Put back before the last case, so that the full path set next is the only way to the
    // library.
    fs::current_path(working);
    KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"HubvaneResourcesInstallDir", Wide(folder));
    loadAndCheck(true);
}

// The module of the static library in this program: its own English texts without a resource
// library, the installed library's texts in front of them with one.
TEST(KrCOM3ServerModule, TextsComeFromTheResourceLibraryWhenInstalledElseFromItsOwnTable)
{
    platform::testing::ScopedPlatformRoot root;
    CKrCOM3Module& module = CKrCOM3Module::Instance();
    // The module object is shared by the whole program and may already be attached. Detaching and
    // attaching again makes it look for the resource library under the registry of this test.
    module.Detach();
    module.Attach();
    EXPECT_EQ(module.ResourceLibrary(), nullptr);
    EXPECT_EQ(KrCOM3Resources().LoadString(IDS_GENERAL_ERROR_TITLE), u"General Error");
    EXPECT_EQ(KrCOM3Resources().LoadString(IDS_UNRESOLVED_ENTRIES_TITLE), u"Unresolved Address Book Entry Warning");

    // The folder is looked up on attaching, so the setting has to be written between Detach and
    // Attach to take effect.
    module.Detach();
    KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"HubvaneResourcesInstallDir",
                                     Wide(platform::testing::BesideTestProgram("doccom-module-resources").string()));
    module.Attach();
    EXPECT_NE(module.ResourceLibrary(), nullptr);
    EXPECT_EQ(KrCOM3Resources().LoadString(IDS_GENERAL_ERROR_TITLE), u"Allgemeiner Fehler");
    // The installed library holds just two texts, and this title is not among them, so the lookup
    // falls through to the module's own table: replacement works text by text, not table by table.
    EXPECT_EQ(KrCOM3Resources().LoadString(IDS_UNEXPECTED_ERROR_TITLE), u"Unexpected Error");
    module.Detach();
    // Detaching takes the installed texts away again; the same id gives the English text once
    // more.
    EXPECT_EQ(KrCOM3Resources().LoadString(IDS_GENERAL_ERROR_TITLE), u"General Error");

    // Starts as a non-null value so that the null found at the end proves the failing call cleared
    // it.
    void* out = reinterpret_cast<void*>(1);
    // The class is one the module does not serve, yet the answer is E_POINTER: the missing result
    // pointer is noticed ahead of the unknown class.
    EXPECT_EQ(module.GetClassObject(CLSID_WPXEncryptAccessList, IID_IClassFactory, nullptr), E_POINTER);
    EXPECT_EQ(module.GetClassObject(CLSID_WPXEncryptAccessList, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
}

}  // namespace

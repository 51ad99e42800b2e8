// The icon-overlay handler as the file manager uses it: registered, created by its class, asked
// IsMemberOf for the files it shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "platform/com.h"
#include "platform/com_ptr.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"
#include "platform/ole.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/shell_ext.h"
#include "shell/DeskvaneIconOverlay.h"
#include "shell/compound_fixture.h"

namespace {

namespace fs = std::filesystem;
using platform::com::ComPtr;

// The handler is tested through COM, as a shell would use it: each test registers the library in a
// fresh test root, creates the class by its id and asks the resulting object. The tests cover
// which files are members, what icon location and priority are reported, whether the handler's
// second interface gives the same answers, and which registry values appear and disappear. SetUp
// depends on its order, since the class can be created only after COM is initialised and the
// registration has run. TearDown undoes this in reverse, starting with the interface pointer.
const std::u16string kOverlayKey = std::u16string(platform::kShellIconOverlayIdentifiersKey) + u"\\DeskvaneIconOverlay";

// The path is built from the running program's real location, so the working directory does not
// matter. The tests also compare it with the path the handler reports and the one it registers.
std::u16string LibraryPath()
{
    return KrBase::WStringFromUTF8(
        (fs::read_symlink("/proc/self/exe").parent_path() / "DeskvaneIconOverlay.so").string());
}

// Calls one of the library's registration entries by name. A library that does not load and an
// entry that is not found both give E_FAIL, so a caller expecting S_OK notices either.
HRESULT RunRegistration(const char* entry)
{
    HMODULE module = LoadLibraryW(LibraryPath().c_str());
    if (!module) return E_FAIL;
    auto run = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, entry));
    // The call has to finish before FreeLibrary, because run points into the library.
    const HRESULT hr = run ? run() : E_FAIL;
    FreeLibrary(module);
    return hr;
}

// The result of the read is ignored, so a missing key or value comes back as an empty string. The
// removal test relies on this.
std::u16string Read(HKEY root, const std::u16string& key, const std::u16string& name = u"")
{
    std::u16string value;
    KrBase::ReadRegistryString(value, root, key, name, 1024);
    return value;
}

// Tells a missing key from one whose default value is empty, which Read cannot do.
bool KeyExists(HKEY root, const std::u16string& key)
{
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
    RegCloseKey(opened);
    return true;
}

class IconOverlayTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        // SUCCEEDED also accepts S_FALSE, which means that COM was already initialised on this
        // thread and still calls for a matching CoUninitialize. The apartment suits the handler's
        // "Apartment" threading model, so the object is created directly on this thread.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        // Has to come before CoCreateInstance, which finds the library through the keys written
        // here.
        ASSERT_EQ(RunRegistration("DllRegisterServer"), S_OK);
        ASSERT_EQ(CoCreateInstance(shell::kIconOverlayClsid, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IShellIconOverlayIdentifier, reinterpret_cast<void**>(&overlay)),
                  S_OK);
    }
    void TearDown() override
    {
        // Released first: the library cannot report itself unloadable while the object lives, and
        // the pointer must not be used after CoUninitialize.
        overlay = nullptr;
        CoFreeUnusedLibraries();
        CoUninitialize();
        PlatformRootTest::TearDown();
    }
    std::u16string Path(const std::string& name) const
    {
        return KrBase::WStringFromUTF8((root().path() / name).string());
    }
    // A compound file whose "EncryptedPackage" stream holds these bytes.
    std::u16string Compound(const std::string& name, const std::string& package)
    {
        return shelltest::WriteCompoundFile(root().path() / name, package);
    }

    ComPtr<IShellIconOverlayIdentifier> overlay;
};

TEST_F(IconOverlayTest, ProtectedOfficeDocumentsAndContainersAreMembers)
{
    // Kept apart from the table below, because this file is later held open by another handle.
    const std::u16string held = Compound("held.docx", "ICE0 protected");
    std::ofstream(root().path() / "plain.docx") << "PK\3\4 an ordinary package";
    // The two PDF files differ only in the line ahead of the PDF header, so that line alone makes
    // the container a member.
    std::ofstream(root().path() / "container.pdf") << "%Orvanta:1.0:docx\r\n%PDF-1.4\r\n";
    std::ofstream(root().path() / "plain.pdf") << "%PDF-1.4\r\n";
    struct Case {
        const char* name;
        std::u16string path;
        HRESULT expected;
    };
    // The xlam and xml files hold the same marked package, so their different results come from
    // the handler's extension list alone. The name in capitals shows that the extension is lowered
    // before it is compared. The 20 given for password.docx keeps the zeros inside the literal
    // from ending the string early.
    const std::vector<Case> cases{
        {"marked DOCX in capitals", Compound("SECRET.DOCX", "ICE0 protected"), S_OK},
        {"marked xlam", Compound("addin.xlam", "ICE0 protected"), S_FALSE},
        {"marked xml", Compound("data.xml", "ICE0 protected"), S_OK},
        {"another marker", Compound("password.docx", std::string("\x10\0\0\0\0\0\0\0office's own", 20)), S_FALSE},
        {"short package", Compound("short.docx", "ICE"), S_FALSE},
        {"ordinary package", Path("plain.docx"), S_FALSE},
        {"container", Path("container.pdf"), S_OK},
        {"plain PDF", Path("plain.pdf"), S_FALSE},
        {"missing", Path("missing.docx"), S_FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(overlay->IsMemberOf(c.path.c_str(), 0), c.expected);
    }
    EXPECT_EQ(overlay->IsMemberOf(nullptr, 0), S_FALSE);

    // Open in its editor, which lets others only read: the handler still reads it, with priority.
    HANDLE editor = CreateFileW(held.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    // Fatal, since without the open editor the sharing checks below would prove nothing.
    ASSERT_NE(editor, INVALID_HANDLE_VALUE);
    ComPtr<IStorage> denied;
    // Shows that the file really is held: a reader that denies writing to others cannot be let in
    // while the editor has write access. The handler's success below therefore needs a more
    // tolerant way of opening.
    EXPECT_EQ(StgOpenStorageEx(held.c_str(), STGM_READ | STGM_SHARE_DENY_WRITE, STGFMT_STORAGE, 0, nullptr, nullptr,
                               IID_IStorage, reinterpret_cast<void**>(&denied)),
              STG_E_SHAREVIOLATION);
    EXPECT_EQ(overlay->IsMemberOf(held.c_str(), 0), S_OK);
    CloseHandle(editor);
}

TEST_F(IconOverlayTest, OverlayIsTheModulesFirstIconWithTheHighestPriority)
{
    WCHAR file[1024] = {};
    // The starting values here and below differ from the expected ones, so an output that the
    // handler leaves untouched is noticed.
    int index = 7;
    DWORD flags = 0;
    EXPECT_EQ(overlay->GetOverlayInfo(file, 1024, &index, &flags), S_OK);
    EXPECT_EQ(std::u16string(file), LibraryPath());
    EXPECT_EQ(index, 0);
    // ISIOI_ICONFILE is 1 and ISIOI_ICONINDEX is 2, so both together make 3.
    EXPECT_EQ(flags, 3u);
    // Room for four characters and the terminator, to check that a long path is cut off and still
    // ends properly.
    WCHAR small[5] = {};
    EXPECT_EQ(overlay->GetOverlayInfo(small, 5, &index, &flags), S_OK);
    EXPECT_EQ(std::u16string(small), LibraryPath().substr(0, 4));
    int priority = 9;
    EXPECT_EQ(overlay->GetPriority(&priority), S_OK);
    EXPECT_EQ(priority, 0);
}

// The handler's own dual interface is the same object as the identifier and answers as it does.
TEST_F(IconOverlayTest, OwnDualInterfaceAnswersAsTheIdentifier)
{
    ComPtr<IDeskvaneIconOverlayHandler> own;
    ASSERT_EQ(overlay->QueryInterface(IID_IDeskvaneIconOverlayHandler, reinterpret_cast<void**>(&own)), S_OK);
    ComPtr<IUnknown> fromOwn, fromOverlay;
    ComPtr<IShellIconOverlayIdentifier> back;
    ASSERT_EQ(own->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&fromOwn)), S_OK);
    ASSERT_EQ(overlay->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&fromOverlay)), S_OK);
    // COM's identity rule: asking for IUnknown through whichever interface must give the same
    // pointer for one object.
    EXPECT_EQ(fromOwn.Get(), fromOverlay.Get());
    ASSERT_EQ(own->QueryInterface(IID_IShellIconOverlayIdentifier, reinterpret_cast<void**>(&back)), S_OK);
    // Going to the other interface and back must end at the pointer it started from.
    EXPECT_EQ(back.Get(), overlay.Get());
    ComPtr<IDispatch> script;
    ASSERT_EQ(overlay->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&script)), S_OK);
    // The handler's own interface derives from IDispatch, so a script host that asks for IDispatch
    // must get that very base and not a separate one.
    EXPECT_EQ(script.Get(), static_cast<IDispatch*>(own.Get()));

    const std::u16string marked = Compound("marked.docx", "ICE0 protected");
    const std::u16string plain = Compound("plain.docx", "not ours");
    // The loop checks only that both interfaces agree. The line after it pins down the actual
    // answer, since both could agree on a wrong one.
    for (const char16_t* path : {marked.c_str(), plain.c_str(), static_cast<const char16_t*>(nullptr)}) {
        EXPECT_EQ(own->IsMemberOf(path, 0), overlay->IsMemberOf(path, 0));
    }
    EXPECT_EQ(own->IsMemberOf(marked.c_str(), 0), S_OK);
    WCHAR ownFile[1024] = {}, overlayFile[1024] = {};
    // Each pair starts with different values, such as 7 and 8 for the index, so outputs that
    // neither call writes would not compare equal.
    int ownIndex = 7, overlayIndex = 8, ownPriority = 9, overlayPriority = 10;
    DWORD ownFlags = 0, overlayFlags = 4;
    EXPECT_EQ(own->GetOverlayInfo(ownFile, 1024, &ownIndex, &ownFlags), S_OK);
    EXPECT_EQ(overlay->GetOverlayInfo(overlayFile, 1024, &overlayIndex, &overlayFlags), S_OK);
    EXPECT_EQ(std::u16string(ownFile), std::u16string(overlayFile));
    EXPECT_EQ(std::u16string(ownFile), LibraryPath());
    EXPECT_EQ(ownIndex, overlayIndex);
    EXPECT_EQ(ownFlags, overlayFlags);
    EXPECT_EQ(own->GetPriority(&ownPriority), S_OK);
    EXPECT_EQ(overlay->GetPriority(&overlayPriority), S_OK);
    EXPECT_EQ(ownPriority, overlayPriority);
}

// One table of values is checked twice: each must be present after SetUp has registered the
// library, and each must read as empty after removal. A value added to the scripts needs only one
// new row to be covered in both directions.
TEST_F(IconOverlayTest, RegistrationAndRemoval)
{
    const std::u16string clsid = platform::GuidToString(shell::kIconOverlayClsid);
    const std::u16string classKey = u"CLSID\\" + clsid;
    const std::u16string ownInterface = u"Interface\\" + platform::GuidToString(IID_IDeskvaneIconOverlayHandler);
    struct Value {
        HKEY root;
        std::u16string key;
        std::u16string name;
        std::u16string value;
    };
    // An empty name stands for the key's default value. The ProxyStubClsid32 entry is the system's
    // own type-library marshaler, so the dual interface needs no proxy library of its own.
    const std::vector<Value> values{
        {HKEY_LOCAL_MACHINE, kOverlayKey, u"", clsid},
        {HKEY_CLASSES_ROOT, classKey, u"", u"DeskvaneIconOverlayHandler Class"},
        {HKEY_CLASSES_ROOT, classKey + u"\\InprocServer32", u"", LibraryPath()},
        {HKEY_CLASSES_ROOT, classKey + u"\\InprocServer32", u"ThreadingModel", u"Apartment"},
        {HKEY_CLASSES_ROOT, classKey + u"\\ProgID", u"", u"DeskvaneIconOverlay.DeskvaneI.1"},
        {HKEY_CLASSES_ROOT, classKey + u"\\VersionIndependentProgID", u"", u"DeskvaneIconOverlay.DeskvaneIco"},
        {HKEY_CLASSES_ROOT, classKey + u"\\TypeLib", u"", shell::kIconOverlayTypeLibrary},
        {HKEY_CLASSES_ROOT, ownInterface, u"", u"IDeskvaneIconOverlayHandler"},
        {HKEY_CLASSES_ROOT, ownInterface + u"\\ProxyStubClsid32", u"", u"{00020424-0000-0000-C000-000000000046}"},
        {HKEY_CLASSES_ROOT, ownInterface + u"\\TypeLib", u"", shell::kIconOverlayTypeLibrary},
        {HKEY_CLASSES_ROOT, ownInterface + u"\\TypeLib", u"Version", u"1.0"},
        {HKEY_CLASSES_ROOT, classKey, u"AppID", shell::kIconOverlayAppId},
        {HKEY_CLASSES_ROOT, u"DeskvaneIconOverlay.DeskvaneI.1\\CLSID", u"", clsid},
        {HKEY_CLASSES_ROOT, u"DeskvaneIconOverlay.DeskvaneIco\\CurVer", u"", u"DeskvaneIconOverlay.DeskvaneI.1"},
        {HKEY_CLASSES_ROOT, u"AppID\\" + std::u16string(shell::kIconOverlayAppId), u"", u"DeskvaneIconOverlay"},
        {HKEY_CLASSES_ROOT, u"AppID\\DeskvaneIconOverlay.DLL", u"AppID", shell::kIconOverlayAppId},
    };
    for (const Value& v : values) {
        EXPECT_EQ(Read(v.root, v.key, v.name), v.value) << KrBase::UTF8StringFromW(v.key + u" " + v.name);
    }
    // The handler is let go before its class is unregistered. TearDown then only sets a null
    // pointer to null again.
    overlay = nullptr;
    ASSERT_EQ(RunRegistration("DllUnregisterServer"), S_OK);
    for (const Value& v : values) {
        EXPECT_EQ(Read(v.root, v.key, v.name), u"") << KrBase::UTF8StringFromW(v.key + u" " + v.name);
    }
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kOverlayKey));
    // Removal may take only the handler's own keys: the parents hold entries of other programs and
    // have to survive.
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, platform::kShellIconOverlayIdentifiersKey));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID"));
}

}  // namespace

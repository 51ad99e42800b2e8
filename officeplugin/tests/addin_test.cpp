// The Office add-in in the Office host stand-in: registration and connection, the encryption
// provider, document sessions, the ribbon button and the application events, with a manager that
// the test plays and the document server's real body writer and reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "doccom/IBEDocBody.h"
#include "officeplugin/Connect.h"
#include "officeplugin/DocSession.h"
#include "platform/com_testing.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/ui_dialogs.h"
#include "platform/ui_driver.h"
#include "platform/ui_picture.h"
#include "testing/OfficeHost.h"
#include "testing/ScriptedManager.h"

namespace {

namespace fs = std::filesystem;
using deskvane::CConnect;
using deskvane::DocSession;
using deskvane::DocSessionController;
using officehost::HostApplication;
using officehost::Kind;
using platform::com::Bstr;
using platform::com::ComPtr;

constexpr const char16_t* kOurs = u"{356A8248-D958-4B56-A1D8-41E30E8D6F47}";
constexpr const char16_t* kOther = u"{00000000-1111-2222-3333-444444444444}";
constexpr const char16_t* kComponents = u"SOFTWARE\\Orvanta\\InstalledComponents";

using FakeList = officehost::ScriptedAccessList;
using FakeManager = officehost::ScriptedManager;
// A reference to the one script that the fake manager answers from. Tests steer the manager by
// changing its fields between provider calls, and a changed field stays in force until the test or
// the fixture puts it back.
officehost::ManagerScript& g_manager = officehost::Script();

// Rewinds first, so the result is the whole stream wherever the code under test left the position,
// including bytes a test wrote ahead of the provider. Reading ends at the first failure or at a
// read of zero bytes, and the position is then at the end.
std::vector<unsigned char> Bytes(IStream* stream)
{
    std::vector<unsigned char> bytes;
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    unsigned char buffer[4096];
    ULONG got = 0;
    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    return bytes;
}

ComPtr<IStream> NewStream()
{
    ComPtr<IStream> stream;
    // The null handle makes the stream allocate its own growing memory, and TRUE lets the last
    // release free it.
    CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    return stream;
}

// Wraps a window handle as the parent object the provider takes. Window(nullptr) is a real object
// that reports a null window, which the tests expect to be refused, whereas a null parent object
// is accepted and means the desktop.
ComPtr<IUnknown> Window(HWND window)
{
    ComPtr<officehost::HostOleWindow> object;
    object.Attach(new officehost::HostOleWindow(window));
    // Attach adopts the pointer without counting it, so this supplies the reference that `object`
    // gives back when it goes. The returned ComPtr holds one of its own.
    object->AddRef();
    return ComPtr<IUnknown>(static_cast<IOleWindow*>(object.Get()));
}

class AddinTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        // The base class comes first because it sets up the root that the registry and file checks
        // work in, and COM must be initialised before the class overrides below are put in place.
        PlatformRootTest::SetUp();
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        // The script outlives a single test, so it starts from a fresh value here. Only the list
        // has to be supplied: without one the manager would appear to report a cancelled dialog.
        g_manager = officehost::ManagerScript{};
        g_manager.list = FakeList::Make();
        // While this override lives, creating CLSID_Manager yields the fake manager. The body
        // writer and reader are overridden with their real classes, so encryption and decryption
        // run in the test process without a registered server.
        manager_.emplace(CLSID_Manager);
        writer_.emplace(CLSID_IBEDocBodyWriter);
        reader_.emplace(CLSID_IBEDocBodyReader);
    }
    void TearDown() override
    {
        // Disconnection runs while the host, the add-in, the script and the overrides still exist,
        // because it ends the event connections and makes the add-in call its manager once more,
        // with a null logger. The null test covers tests that never call Start.
        if (host) host->DisconnectAll();
        host = nullptr;
        addin = nullptr;
        // Assigning an empty script drops its reference to the list while COM is still
        // initialised.
        g_manager = officehost::ManagerScript{};
        // The overrides are emptied by hand in reverse order. Left to the fixture's destructor
        // they would go only after CoUninitialize, which runs in this function.
        reader_.reset();
        writer_.reset();
        manager_.reset();
        CoUninitialize();
        PlatformRootTest::TearDown();
    }

    // The add-in connected to a host of `kind` with one document open.
    void Start(Kind kind, const std::u16string& provider = kOurs, const std::u16string& name = u"/docs/report.docx")
    {
        host = HostApplication::Make(kind);
        // The document is opened before the add-in connects, so the first question about the
        // button already finds it. An empty name starts the host with no document.
        if (!name.empty()) host->Open(name, provider);
        ComPtr<IUnknown> object;
        // The cast below takes this IUnknown for an IDeskvaneRibbon, which holds only while that
        // interface stands first in CConnect's base list. Reordering the list would make `addin`
        // point into the wrong part of the object.
        ASSERT_EQ(CConnect::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)), S_OK);
        // The object's IUnknown is its first interface.
        addin = ComPtr<CConnect>(static_cast<CConnect*>(reinterpret_cast<IDeskvaneRibbon*>(object.Get())));
        ASSERT_EQ(host->Connect(object.Get()), S_OK);
    }
    EncryptionProvider* Provider() { return static_cast<EncryptionProvider*>(addin.Get()); }
    // A session through NewSession (the document must be ours and the button enabled).
    LONG NewSessionId()
    {
        // Handles count up from 0, so -1 cannot be mistaken for a session if the call writes
        // nothing.
        LONG id = -1;
        EXPECT_EQ(Provider()->NewSession(host->window.Get(), &id), S_OK);
        return id;
    }

    ComPtr<HostApplication> host;
    ComPtr<CConnect> addin;

private:
    std::optional<platform::com::testing::ScopedClassOverride<FakeManager>> manager_;
    std::optional<platform::com::testing::ScopedClassOverride<CIBEDocBodyWriter>> writer_;
    std::optional<platform::com::testing::ScopedClassOverride<CIBEDocBodyReader>> reader_;
};

// Reads a text value, by default the key's unnamed one. Callers take empty text to mean absent, so
// a missing value and a present but empty one look the same here; use KeyExists where the key
// itself matters.
std::u16string Read(HKEY root, const std::u16string& key, const std::u16string& name = u"")
{
    std::u16string value;
    KrBase::ReadRegistryString(value, root, key, name, 1024);
    return value;
}

// Needed beside Read, which cannot tell a key without values, such as Programmable, from a missing
// key. The opened handle is closed at once.
bool KeyExists(HKEY root, const std::u16string& key)
{
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
    RegCloseKey(opened);
    return true;
}

// Resolves the running test program through /proc and expects the add-in library in the same
// folder. Registration must write this same text to InprocServer32, so the path has to be the
// resolved one.
std::u16string LibraryPath()
{
    return KrBase::WStringFromUTF8((fs::read_symlink("/proc/self/exe").parent_path() / "DeskvaneDocs.so").string());
}

// Calls a parameterless export of the real library instead of linking to the code behind it,
// because registration derives the path it writes from the module that its code lives in. A
// library that does not load and an export that is missing both give E_FAIL.
HRESULT RunEntry(const char* entry)
{
    HMODULE module = LoadLibraryW(LibraryPath().c_str());
    if (!module) return E_FAIL;
    auto run = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, entry));
    const HRESULT hr = run ? run() : E_FAIL;
    // The module is freed only after the call has returned, since the function's code lies in it.
    FreeLibrary(module);
    return hr;
}

// ---------------------------------------------------------------------------------------------
// Registration and connection
// ---------------------------------------------------------------------------------------------
TEST_F(AddinTest, RegistrationWritesItsKeysAndRemovesThemKeepingTheParents)
{
    ASSERT_EQ(RunEntry("DllRegisterServer"), S_OK);
    const std::u16string classKey = std::u16string(u"CLSID\\") + kOurs;
    const std::u16string office = u"Software\\Microsoft\\Office\\";
    // One expected text value. An empty `name` stands for the key's default value, and the same
    // table serves twice: for the values after registration and for their absence after removal.
    struct Value {
        HKEY root;
        std::u16string key;
        std::u16string name;
        std::u16string value;
    };
    std::vector<Value> values{
        {HKEY_CLASSES_ROOT, u"DeskvaneDocs.Connect.1", u"", u"Connect Class"},
        {HKEY_CLASSES_ROOT, u"DeskvaneDocs.Connect.1\\CLSID", u"", kOurs},
        {HKEY_CLASSES_ROOT, u"DeskvaneDocs.Connect", u"", u"Connect Class"},
        {HKEY_CLASSES_ROOT, u"DeskvaneDocs.Connect\\CLSID", u"", kOurs},
        {HKEY_CLASSES_ROOT, u"DeskvaneDocs.Connect\\CurVer", u"", u"DeskvaneDocs.Connect.1"},
        {HKEY_CLASSES_ROOT, classKey, u"", u"Connect Class"},
        {HKEY_CLASSES_ROOT, classKey + u"\\ProgID", u"", u"DeskvaneDocs.Connect.1"},
        {HKEY_CLASSES_ROOT, classKey + u"\\VersionIndependentProgID", u"", u"DeskvaneDocs.Connect"},
        {HKEY_CLASSES_ROOT, classKey + u"\\InprocServer32", u"", LibraryPath()},
        {HKEY_CLASSES_ROOT, classKey + u"\\InprocServer32", u"ThreadingModel", u"Apartment"},
        {HKEY_CLASSES_ROOT, classKey + u"\\TypeLib", u"", u"{8F8DE626-78EB-49DB-9934-D8284D454828}"},
        {HKEY_CURRENT_USER, office + u"12.0\\Common\\Security", u"OpenXMLEncryption", kOurs},
    };
    // The three applications differ only in one part of the key. These entries go to the machine's
    // hive, while the encryption provider value in the table above belongs to the current user.
    for (const char16_t* app : {u"Excel", u"PowerPoint", u"Word"}) {
        const std::u16string key = office + app + u"\\AddIns\\DeskvaneDocs.Connect";
        values.push_back({HKEY_LOCAL_MACHINE, key, u"Description", u"ZUV services for Office 2007"});
        values.push_back({HKEY_LOCAL_MACHINE, key, u"FriendlyName", u"Orvanta Leafvane for Office 2007"});
        // LoadBehavior is a number, so it is checked apart from the text table. The default of 0
        // makes a missing value fail the comparison, and 3 is the setting that has Office load an
        // add-in at startup.
        EXPECT_EQ(KrBase::GetMachineRegistryDword(key, u"LoadBehavior", 0), 3u);
    }
    for (const Value& v : values) {
        EXPECT_EQ(Read(v.root, v.key, v.name), v.value) << KrBase::UTF8StringFromW(v.key + u" " + v.name);
    }
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, classKey + u"\\Programmable"));

    ASSERT_EQ(RunEntry("DllUnregisterServer"), S_OK);
    for (const Value& v : values) {
        EXPECT_EQ(Read(v.root, v.key, v.name), u"") << KrBase::UTF8StringFromW(v.key + u" " + v.name);
    }
    // Only the provider value goes from this key. The key is shared with Office's other security
    // settings and has to survive.
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, office + u"12.0\\Common\\Security"));
    for (const char16_t* app : {u"Excel", u"PowerPoint", u"Word"}) {
        // The add-in's own key must vanish as a whole, while the AddIns key above it, which other
        // add-ins share, must remain.
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, office + app + u"\\AddIns\\DeskvaneDocs.Connect"));
        EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, office + app + u"\\AddIns"));
    }
}

TEST_F(AddinTest, HostLoadsTheRegisteredAddInAndItsRibbon)
{
    // The host finds add-ins through the registry, so here, unlike in Start, registration has to
    // come first and the library's class factory creates the object.
    ASSERT_EQ(RunEntry("DllRegisterServer"), S_OK);
    host = HostApplication::Make(Kind::kWord);
    host->Open(u"/docs/a.docx", kOurs);
    EXPECT_EQ(host->LoadRegisteredAddIns(), 1);
    EXPECT_NE(host->lastRibbonXml.find(u"getEnabled=\"Protect_GetEnabled\""), std::u16string::npos);
    // A backward search from position 0 can match only at the start, so a result of 0 proves that
    // the text begins with the element and that no byte-order mark or white space precedes it.
    EXPECT_EQ(host->lastRibbonXml.rfind(u"<customUI", 0), 0u);
    EXPECT_TRUE(host->lastEnabled);
    EXPECT_EQ(host->ConnectedSinks(), 1);
    host->DisconnectAll();
    EXPECT_EQ(host->ConnectedSinks(), 0);
    // Kept away from LoadBehavior 3, the add-in is not loaded.
    KrBase::SetMachineRegistryDword(u"Software\\Microsoft\\Office\\Word\\AddIns\\DeskvaneDocs.Connect", u"LoadBehavior",
                                    2);
    EXPECT_EQ(host->LoadRegisteredAddIns(), 0);
}

TEST_F(AddinTest, ConnectionKeepsOnlyTheHostsApplicationAndSink)
{
    // The columns give which application pointer must be set and how many event sinks must be
    // connected. A host that is none of the three still connects successfully, but with no pointer
    // and no sink.
    const struct {
        Kind kind;
        bool excel, word, powerPoint;
        int sinks;
    } cases[] = {
        {Kind::kExcel, true, false, false, 1},
        {Kind::kWord, false, true, false, 1},
        {Kind::kPowerPoint, false, false, true, 1},
        {Kind::kOther, false, false, false, 0},
    };
    for (const auto& c : cases) {
        Start(c.kind);
        EXPECT_EQ(addin->HasExcel(), c.excel);
        EXPECT_EQ(addin->HasWord(), c.word);
        EXPECT_EQ(addin->HasPowerPoint(), c.powerPoint);
        EXPECT_EQ(host->ConnectedSinks(), c.sinks);
        // Without an application pointer there is no document to ask for its provider, so the
        // button has to stay disabled even though the open document names ours.
        if (c.kind == Kind::kOther) {
            EXPECT_FALSE(host->AskEnabled());
        }
        // Each round disconnects before the next Start replaces `host` and `addin`, so no sink
        // stays linked to the earlier host.
        host->DisconnectAll();
    }
}

TEST_F(AddinTest, ConnectionRegistersTheProviderUnlessReaderOnly)
{
    const std::u16string key = u"Software\\Microsoft\\Office\\12.0\\Common\\Security";
    // The value is withheld only when the reader is installed (1) and the full feature is absent
    // or 0. With neither value present, as in {-1, -1}, the provider is still registered, so an
    // installation without this key counts as a full one.
    const struct {
        int feature;  // -1: absent
        int reader;
        bool written;
    } cases[] = {{1, -1, true}, {1, 1, true}, {-1, 1, false}, {0, 1, false}, {-1, -1, true}, {-1, 0, true}};
    for (const auto& c : cases) {
        // The preset text makes both outcomes visible: a full installation must overwrite it, and
        // a reader-only one must remove it. Without it, removing the value and doing nothing would
        // look alike.
        KrBase::SetUserRegistryString(key, u"OpenXMLEncryption", u"stale");
        // Values from the row before would otherwise remain and spoil the rows where -1 means
        // absent.
        KrBase::DeleteMachineRegistryKeyTree(u"SOFTWARE\\Orvanta", u"InstalledComponents");
        if (c.feature >= 0) KrBase::SetMachineRegistryDword(kComponents, u"LeafvaneFeature", c.feature);
        if (c.reader >= 0) KrBase::SetMachineRegistryDword(kComponents, u"LeafvaneReaderFeature", c.reader);
        Start(Kind::kWord);
        EXPECT_EQ(Read(HKEY_CURRENT_USER, key, u"OpenXMLEncryption"), c.written ? kOurs : u"")
            << c.feature << " " << c.reader;
        host->DisconnectAll();
        // Disconnection leaves the value as it is.
        EXPECT_EQ(Read(HKEY_CURRENT_USER, key, u"OpenXMLEncryption"), c.written ? kOurs : u"");
    }
}

TEST_F(AddinTest, DisconnectionEmptiesSessionsButKeepsTheNextIdAndManagerIsMadeOnce)
{
    Start(Kind::kWord);
    const LONG first = NewSessionId();
    const LONG second = NewSessionId();
    EXPECT_EQ(second, first + 1);
    // Two sessions but one creation: the manager is kept after first use and is handed a logger
    // exactly once.
    EXPECT_EQ(g_manager.created, 1);
    ASSERT_EQ(g_manager.loggers.size(), 1u);
    EXPECT_EQ(addin->LiveSessionCount(), 2u);
    host->DisconnectAll();
    EXPECT_EQ(addin->LiveSessionCount(), 0u);
    EXPECT_EQ(addin->Session(first), nullptr);
    // The counter survives disconnection, so a handle the host kept from the earlier connection
    // cannot come to name a new session. If the first two ids were 0 and 1, the next one is 2
    // before and after reconnecting.
    EXPECT_EQ(addin->NextSessionId(), second + 1);
    // The manager was handed a null logger before it went.
    ASSERT_EQ(g_manager.loggers.size(), 2u);
    EXPECT_FALSE(g_manager.loggers[1]);
    // The same object is connected again, which shows that disconnection leaves it usable and not
    // merely emptied.
    ASSERT_EQ(host->Connect(static_cast<IDeskvaneRibbon*>(addin.Get())), S_OK);
    EXPECT_EQ(NewSessionId(), second + 1);
}

TEST_F(AddinTest, HostProgramLoadsTheAddInInItsOwnProcess)
{
    ASSERT_EQ(RunEntry("DllRegisterServer"), S_OK);
    const fs::path dir = fs::path(root().path());
    {
        std::ofstream(dir / "package.bin", std::ios::binary) << "PK package";
    }
    const std::u16string program =
        KrBase::WStringFromUTF8((fs::read_symlink("/proc/self/exe").parent_path() / "kr-officehost").string());
    // Runs the host program with the given arguments and returns its exit code. Failures of the
    // harness get codes of their own, -1 when the process does not start and 254 when it is killed
    // after 60 seconds, so they cannot pass for the program's expected 4, 5 or 1.
    const auto run = [&](std::vector<std::u16string> argv) {
        argv.insert(argv.begin(), program);
        HANDLE process = platform::SpawnProcess(argv, u"");
        if (!process) return -1;
        DWORD code = 255;
        if (WaitForSingleObject(process, 60000) != WAIT_OBJECT_0) {
            // The code 9 given to the killed process is not what the caller sees, because `code`
            // is set to 254 and the process is not asked again.
            TerminateProcess(process, 9);
            code = 254;
        } else {
            GetExitCodeProcess(process, &code);
        }
        CloseHandle(process);
        return static_cast<int>(code);
    };
    const std::u16string package = KrBase::WStringFromUTF8((dir / "package.bin").string());
    const std::u16string file = KrBase::WStringFromUTF8((dir / "out.docx").string());
    // The add-in loads and its button is enabled; no document server is registered in this root,
    // so the provider cannot start a session and nothing is saved.
    EXPECT_EQ(run({u"word", u"encrypt", package, file}), 4);
    EXPECT_FALSE(fs::exists(dir / "out.docx"));
    // The failed run above left no file, so this one has nothing to open. The codes 4, 5 and 1
    // tell apart the failed save, the failed open and the application name that the program does
    // not take.
    EXPECT_EQ(run({u"word", u"open", file, package}), 5);
    EXPECT_EQ(run({u"calc", u"open", file, package}), 1);
}

// ---------------------------------------------------------------------------------------------
// Provider
// ---------------------------------------------------------------------------------------------
TEST_F(AddinTest, ProviderDetails)
{
    Start(Kind::kWord);
    // `vt` selects which of the last two columns counts: `text` for VT_BSTR, `number` otherwise.
    // The rows with E_INVALIDARG expect the 77 that the loop puts in beforehand.
    const struct {
        LONG type;
        HRESULT hr;
        VARTYPE vt;
        std::u16string text;
        LONG number;
    } cases[] = {
        {0, S_OK, VT_BSTR, u"https://www.orvanta.com/leafvane/reader", 0},
        {1, S_OK, VT_BSTR, u"AES-256", 0},
        {2, S_OK, VT_I2, u"", -1},
        {3, S_OK, VT_I4, u"", 16},
        {4, S_OK, VT_I4, u"", 1},
        {5, E_INVALIDARG, VT_I4, u"", 77},
        {-1, E_INVALIDARG, VT_I4, u"", 77},
    };
    for (const auto& c : cases) {
        VARIANT v;
        VariantInit(&v);
        // A known content goes in first, so that a refused detail can be seen to leave the
        // caller's variant as it was: type 5 must return E_INVALIDARG with VT_I4 and 77 still in
        // place.
        v.vt = VT_I4;
        v.lVal = 77;
        EXPECT_EQ(Provider()->GetProviderDetail(c.type, &v), c.hr) << c.type;
        // This one is an assertion that stops the test, because the checks after it read the
        // member of the variant's union that the type selects. Reading bstrVal from a variant
        // holding a number would follow a meaningless pointer.
        ASSERT_EQ(v.vt, c.vt) << c.type;
        if (c.vt == VT_BSTR) {
            EXPECT_EQ(platform::com::BstrView(v.bstrVal), c.text);
        }
        if (c.vt == VT_I2) {
            EXPECT_EQ(v.iVal, c.number);
        }
        if (c.vt == VT_I4) {
            EXPECT_EQ(v.lVal, c.number);
        }
        VariantClear(&v);
    }
    EXPECT_EQ(Provider()->GetProviderDetail(0, nullptr), E_INVALIDARG);
    // A machine setting takes the place of the built-in address for detail 0. It is read at the
    // call, as the add-in is already connected when the value is written.
    KrBase::SetMachineRegistryString(u"Software\\Orvanta\\Leafvane", u"AboutLVReaderURL", u"https://example.test/r");
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(Provider()->GetProviderDetail(0, &v), S_OK);
    EXPECT_EQ(platform::com::BstrView(v.bstrVal), u"https://example.test/r");
    VariantClear(&v);
}

TEST_F(AddinTest, NewSessionChecksAndIdConsumption)
{
    Start(Kind::kWord, kOther);  // another provider owns the document
    LONG id = 5;
    EXPECT_EQ(Provider()->NewSession(host->window.Get(), nullptr), E_INVALIDARG);
    // The parent object exists but has no window. The handle is expected to be -1 even so, which
    // shows that the output is reset before the window is examined.
    EXPECT_EQ(Provider()->NewSession(Window(nullptr).Get(), &id), E_INVALIDARG);
    EXPECT_EQ(id, -1);
    id = 5;
    // The arguments are good now, so the refusal comes from the document's foreign provider and is
    // E_ABORT instead of E_INVALIDARG.
    EXPECT_EQ(Provider()->NewSession(host->window.Get(), &id), E_ABORT);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(addin->NextSessionId(), 0);  // failed checks take no id

    host->CloseAll();
    host->Open(u"/docs/mine.docx", kOurs);  // fires DocumentOpen, which refreshes the button
    ASSERT_TRUE(host->lastEnabled);
    // Failures after the id was taken: a failing manager, a cancelled dialog.
    g_manager.hr = E_FAIL;
    EXPECT_EQ(Provider()->NewSession(host->window.Get(), &id), E_ABORT);
    g_manager.hr = S_OK;
    // Success without a list is how the manager reports a cancelled dialog. The list is held here
    // meanwhile so that the last call can succeed with it again.
    ComPtr<FakeList> list = g_manager.list;
    g_manager.list = nullptr;
    EXPECT_EQ(Provider()->NewSession(host->window.Get(), &id), E_ABORT);
    EXPECT_EQ(id, -1);
    g_manager.list = list;
    // A null parent object means the desktop window.
    EXPECT_EQ(Provider()->NewSession(nullptr, &id), S_OK);
    // The failing manager used up id 0 and the cancelled dialog id 1, so the first session that
    // succeeds gets 2. Ids are taken before the manager is asked and are not handed back.
    EXPECT_EQ(id, 2);
    EXPECT_EQ(addin->LiveSessionCount(), 1u);
}

TEST_F(AddinTest, EndedAndUnknownHandlesAreRefused)
{
    Start(Kind::kWord);
    const LONG id = NewSessionId();
    EXPECT_EQ(Provider()->EndSession(id + 100), E_INVALIDARG);
    EXPECT_EQ(Provider()->EndSession(id), S_OK);
    EXPECT_EQ(Provider()->EndSession(id), E_INVALIDARG);
    ComPtr<IStream> a = NewStream();
    ComPtr<IStream> b = NewStream();
    LONG size = 0;
    // Starts as true so that the false expected below proves ShowSettings resets the answer even
    // when it refuses the handle. A stale true would tell the host to remove the protection.
    VARIANT_BOOL remove = VARIANT_TRUE;
    Bstr name(u"EncryptedPackage");
    // Three kinds of dead handle: one that was live and has ended, one not yet given out, and the
    // -1 that failed calls hand back.
    for (LONG handle : {id, id + 100, -1}) {
        EXPECT_EQ(Provider()->Save(handle, a.Get(), &size), E_INVALIDARG);
        EXPECT_EQ(Provider()->EncryptStream(handle, name.Get(), a.Get(), b.Get()), E_INVALIDARG);
        EXPECT_EQ(Provider()->DecryptStream(handle, name.Get(), a.Get(), b.Get()), E_INVALIDARG);
        EXPECT_EQ(Provider()->ShowSettings(handle, host->window.Get(), VARIANT_FALSE, &remove), E_INVALIDARG);
        EXPECT_EQ(remove, VARIANT_FALSE);
        LONG clone = 9;
        EXPECT_EQ(Provider()->CloneSession(handle, &clone), E_INVALIDARG);
    }
    // The handle is checked before any output is made: the refused Save and DecryptStream calls
    // have left stream `a` empty.
    EXPECT_EQ(Bytes(a.Get()).size(), 0u);
    // Argument errors of a live session.
    const LONG live = NewSessionId();
    EXPECT_EQ(Provider()->Save(live, nullptr, &size), E_INVALIDARG);
    EXPECT_EQ(Provider()->Save(live, a.Get(), nullptr), E_INVALIDARG);
    // A valid COM object that offers no IStream must be refused like a null pointer, as Save
    // receives its stream as a bare IUnknown.
    EXPECT_EQ(Provider()->Save(live, static_cast<IDeskvaneRibbon*>(addin.Get()), &size), E_INVALIDARG);
    EXPECT_EQ(Provider()->EncryptStream(live, name.Get(), nullptr, b.Get()), E_INVALIDARG);
    EXPECT_EQ(Provider()->EncryptStream(live, name.Get(), a.Get(), nullptr), E_INVALIDARG);
    EXPECT_EQ(Provider()->DecryptStream(live, name.Get(), a.Get(), nullptr), E_INVALIDARG);
    EXPECT_EQ(Provider()->DecryptStream(live, name.Get(), nullptr, b.Get()), E_INVALIDARG);
    EXPECT_EQ(Provider()->ShowSettings(live, host->window.Get(), VARIANT_FALSE, nullptr), E_INVALIDARG);
    EXPECT_EQ(Provider()->CloneSession(live, nullptr), E_INVALIDARG);
}

TEST_F(AddinTest, SaveWritesTheCountedHeader)
{
    Start(Kind::kWord);
    // The shortest header, one with characters outside ASCII, and one long enough that the count
    // needs more than its lowest byte: 3000 characters make 6002 bytes.
    for (const std::u16string& header :
         {std::u16string(u"x"), std::u16string(u"<header>\u00e9\u4e2d</header>"), std::u16string(3000, u'h')}) {
        g_manager.list->encoding = header;
        const LONG id = NewSessionId();
        ComPtr<IStream> data = NewStream();
        data->Write("ab", 2, nullptr);  // Office's stream need not start at 0
        LONG size = 0;
        ASSERT_EQ(Provider()->Save(id, data.Get(), &size), S_OK);
        const std::vector<unsigned char> bytes = Bytes(data.Get());
        const std::size_t n = header.size();
        // The reported size covers the count, the text and its terminating zero, but not the two
        // bytes already in the stream. For "x" that is 4 + 2 + 2 = 8, the stream holds 10 bytes,
        // and the count itself says 4.
        EXPECT_EQ(static_cast<std::size_t>(size), 4 + 2 * n + 2);
        ASSERT_EQ(bytes.size(), 2 + 4 + 2 * n + 2);
        // Reassembles the little-endian count that starts after the two leading bytes. The top
        // byte is widened to unsigned before its shift, because shifting it as an int could run
        // into the sign bit.
        const std::uint32_t count =
            bytes[2] | bytes[3] << 8 | bytes[4] << 16 | static_cast<std::uint32_t>(bytes[5]) << 24;
        EXPECT_EQ(count, 2 * n + 2);
        for (std::size_t i = 0; i < n; ++i) {
            // Text begins at offset 6, behind the two leading bytes and the four of the count,
            // with the low byte of each character first.
            EXPECT_EQ(bytes[6 + 2 * i] | bytes[7 + 2 * i] << 8, header[i]);
        }
        EXPECT_EQ(bytes[6 + 2 * n], 0);
        EXPECT_EQ(bytes[7 + 2 * n], 0);
    }
}

TEST_F(AddinTest, SaveRefusesAMissingOrEmptyHeaderAndWritesNothing)
{
    Start(Kind::kWord);
    // The empty optional makes the list give no header at all, and the second case gives one of
    // length zero. Both must fail, as a saved document without its access header could not be
    // unlocked again.
    for (const std::optional<std::u16string>& header :
         {std::optional<std::u16string>(), std::optional<std::u16string>(u"")}) {
        g_manager.list->encoding = header;
        const LONG id = NewSessionId();
        ComPtr<IStream> data = NewStream();
        LONG size = 7;
        EXPECT_EQ(Provider()->Save(id, data.Get(), &size), E_FAIL);
        // On failure the caller's size stays at 7. WriteHeader does report 0 in this case, so Save
        // must not pass that number on.
        EXPECT_EQ(size, 7);
        EXPECT_TRUE(Bytes(data.Get()).empty());
    }
}

TEST_F(AddinTest, AuthenticateMapsTheUserTypeAndHandsTheDataOn)
{
    Start(Kind::kWord, kOther);  // opening makes no document-is-ours test
    // User type 1 is the owner and 3 an editor. Anything else, the unknown type 0 included, falls
    // to the viewer's mask, so an unexpected type grants the least.
    const struct {
        LONG type;
        ULONG mask;
    } cases[] = {{1, 127}, {3, 15}, {2, 1}, {0, 1}};
    // Well-formed encryption data for the text "ab": a count of 6, made up of two characters of
    // two bytes each and a two-byte zero, followed by those bytes.
    const std::vector<unsigned char> data = {6, 0, 0, 0, 'a', 0, 'b', 0, 0, 0};
    for (const auto& c : cases) {
        g_manager.list->userType = c.type;
        HostApplication::Opened opened = host->OpenProtected(data, {});
        // The package is no body stream: the session opens, the decryption fails.
        EXPECT_EQ(opened.mask, c.mask);
        EXPECT_GE(opened.session, 0);
        // The manager must receive the stream's content byte for byte, with the leading count
        // still in front.
        EXPECT_EQ(g_manager.authenticatedData, data);
    }
    ULONG mask = 9;
    LONG id = 9;
    EXPECT_EQ(Provider()->Authenticate(host->window.Get(), nullptr, nullptr, &id), E_INVALIDARG);
    EXPECT_EQ(Provider()->Authenticate(host->window.Get(), nullptr, &mask, nullptr), E_INVALIDARG);
    // The mask has gone from 9 to 0 although the call was refused for its null handle pointer, so
    // a host that ignores the error is left without permissions.
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(Provider()->Authenticate(Window(nullptr).Get(), nullptr, &mask, &id), E_INVALIDARG);
    EXPECT_EQ(id, -1);
    // The script now plays the cancelled dialog. The handle comes back as -1, yet one id has been
    // used up, just as with NewSession.
    g_manager.list = nullptr;  // the user cancelled: no session
    const LONG before = addin->NextSessionId();
    EXPECT_EQ(Provider()->Authenticate(host->window.Get(), nullptr, &mask, &id), E_ABORT);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(addin->NextSessionId(), before + 1);
}

TEST_F(AddinTest, ShowSettingsOutcomes)
{
    Start(Kind::kWord);
    const LONG id = NewSessionId();
    // Starts as true, so each false below shows that the call itself wrote the answer.
    VARIANT_BOOL remove = VARIANT_TRUE;
    // Closed without change.
    EXPECT_EQ(Provider()->ShowSettings(id, host->window.Get(), VARIANT_TRUE, &remove), E_ABORT);
    EXPECT_EQ(remove, VARIANT_FALSE);
    // Closing the editor without a change is reported as E_ABORT but does not end the session. The
    // calls below go on using the same handle.
    EXPECT_NE(addin->Session(id), nullptr);
    // Changed.
    g_manager.modified = VARIANT_TRUE;
    EXPECT_EQ(Provider()->ShowSettings(id, host->window.Get(), VARIANT_FALSE, &remove), S_OK);
    EXPECT_EQ(remove, VARIANT_FALSE);
    // A failing editor.
    g_manager.hr = E_FAIL;
    EXPECT_EQ(Provider()->ShowSettings(id, host->window.Get(), VARIANT_FALSE, &remove), E_ABORT);
    g_manager.hr = S_OK;
    EXPECT_EQ(Provider()->ShowSettings(id, Window(nullptr).Get(), VARIANT_FALSE, &remove), E_INVALIDARG);
    // Removal ends the handle.
    g_manager.remove = VARIANT_TRUE;
    // The earlier `modified` is still set in the script, so the editor reports a change and a
    // removal together, and the removal has to win.
    EXPECT_EQ(Provider()->ShowSettings(id, host->window.Get(), VARIANT_FALSE, &remove), S_OK);
    EXPECT_EQ(remove, VARIANT_TRUE);
    // The handle is refused because ShowSettings has already dropped the session. A host must not
    // end it a second time.
    EXPECT_EQ(Provider()->EndSession(id), E_INVALIDARG);
}

TEST_F(AddinTest, CloneHoldsTheListsClone)
{
    Start(Kind::kWord);
    const LONG id = NewSessionId();
    LONG clone = -5;
    ASSERT_EQ(Provider()->CloneSession(id, &clone), S_OK);
    EXPECT_EQ(clone, id + 1);
    ASSERT_TRUE(g_manager.list->lastClone);
    // The session's raw pointer is compared with the fake's, so the fake is cast to the same
    // interface: two interfaces of one object can have different addresses.
    EXPECT_EQ(addin->Session(clone)->GetAccessList().Get(),
              static_cast<IIBEDocAccessList*>(g_manager.list->lastClone.Get()));
    EXPECT_NE(addin->Session(clone)->GetAccessList().Get(), static_cast<IIBEDocAccessList*>(g_manager.list.Get()));
    // Ids so far: the session has id and its clone id + 1. The failing clone takes id + 2 without
    // storing a session, which leaves id + 3 as the next one.
    g_manager.list->cloneFails = true;
    EXPECT_EQ(Provider()->CloneSession(id, &clone), E_FAIL);
    EXPECT_EQ(clone, -1);
    EXPECT_EQ(addin->NextSessionId(), id + 3);  // the failed clone still took its id
}

TEST_F(AddinTest, StreamsRoundTripThroughTheBodyWriterAndReader)
{
    Start(Kind::kWord);
    // The length is no multiple of 16 (771 blocks and 9 bytes over), so the round trip also covers
    // a partly filled last block and the exact length after decryption.
    std::vector<unsigned char> package(12345);
    // As 7 is odd, i * 7 cut to a byte runs through all 256 values before it repeats, so a lost,
    // doubled or displaced piece shows up in the comparison.
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<unsigned char>(i * 7);
    host->Open(u"/docs/big.docx", kOurs)->package = package;
    host->Click();
    // The click does not encrypt by itself. It has the host run its own encrypt command, which
    // then calls back into the provider, and `lastEncrypt` holds how that ended.
    ASSERT_EQ(host->executed, std::vector<std::u16string>{u"FileDocumentEncrypt"});
    ASSERT_EQ(host->lastEncrypt, S_OK);
    // The lambda's ComPtr gives its reference back on return, so this pointer is only borrowed. It
    // stays good as long as the host keeps the document open.
    officehost::HostDocument* document = static_cast<officehost::HostDocument*>([&] {
        ComPtr<OfficeDocument> d;
        static_cast<WordApplication*>(host.Get())->get_ActiveDocument(&d);
        return d.Get();
    }());
    // Guards the read of the first four bytes below, which would run past the end of a shorter
    // package.
    ASSERT_GE(document->encryptedPackage.size(), 12u);
    EXPECT_EQ(std::string(document->encryptedPackage.begin(), document->encryptedPackage.begin() + 4), "ICE0");
    // The encrypted stream is handed over at its end; decryption starts from its beginning.
    HostApplication::Opened opened = host->OpenProtected(document->encryptionData, document->encryptedPackage);
    ASSERT_EQ(opened.hr, S_OK);
    EXPECT_EQ(opened.package, package);
    // No content key: no body.
    g_manager.list->key.reset();
    const LONG id = NewSessionId();
    ComPtr<IStream> a = NewStream();
    ComPtr<IStream> b = NewStream();
    Bstr name(u"EncryptedPackage");
    // The session itself is live, so the missing key gives E_ABORT, while a dead handle or a
    // missing stream gives E_INVALIDARG.
    EXPECT_EQ(Provider()->EncryptStream(id, name.Get(), a.Get(), b.Get()), E_ABORT);
    EXPECT_EQ(Provider()->DecryptStream(id, name.Get(), a.Get(), b.Get()), E_ABORT);
}

TEST_F(AddinTest, SavedDocumentIsACompoundFileWithBothStreams)
{
    Start(Kind::kWord);
    host->Open(u"/docs/c.docx", kOurs)->package = {'P', 'K', 3, 4};
    host->Click();
    ASSERT_EQ(host->lastEncrypt, S_OK);
    const std::u16string path = KrBase::WStringFromUTF8((fs::path(root().path()) / "c.docx").string());
    // The file on disk is all that links the two halves: what OpenProtected gets below was read
    // back from it and not taken from the host's memory.
    ASSERT_EQ(host->SaveCompoundFile(path), S_OK);
    std::vector<unsigned char> data;
    std::vector<unsigned char> sealed;
    ASSERT_EQ(HostApplication::LoadCompoundFile(path, data, sealed), S_OK);
    HostApplication::Opened opened = host->OpenProtected(data, sealed);
    ASSERT_EQ(opened.hr, S_OK);
    EXPECT_EQ(opened.package, (std::vector<unsigned char>{'P', 'K', 3, 4}));
}

// ---------------------------------------------------------------------------------------------
// Sessions
// ---------------------------------------------------------------------------------------------
TEST_F(AddinTest, SessionHeaderMaskKeyAndEditorWithoutList)
{
    ComPtr<FakeList> list = FakeList::Make();
    list->encoding = u"0123456789";
    // Tests the session directly, with neither an add-in nor a manager. Its list is the fake,
    // whose header can be changed under the same session.
    DocSession session(3, ComPtr<IIBEDocAccessList>(list.Get()));
    ComPtr<IStream> stream = NewStream();
    LONG written = 0;
    ASSERT_TRUE(session.WriteHeader(stream.Get(), written));
    // Ten characters give 4 bytes of count, 20 of text and 2 for the terminating zero, 26
    // together. The count leaves out its own four bytes, hence the 22 in the first byte.
    EXPECT_EQ(written, 26);
    const std::vector<unsigned char> bytes = Bytes(stream.Get());
    ASSERT_EQ(bytes.size(), 26u);
    EXPECT_EQ(bytes[0], 22);
    list->encoding.reset();
    ComPtr<IStream> empty = NewStream();
    EXPECT_FALSE(session.WriteHeader(empty.Get(), written));
    // `written` still held 26 from the call before, so the 0 shows that a failing WriteHeader
    // resets it.
    EXPECT_EQ(written, 0);
    EXPECT_TRUE(Bytes(empty.Get()).empty());

    DocSession bare(4, nullptr);
    EXPECT_EQ(bare.PermissionsMask(), 1u);
    EXPECT_EQ(bare.ContentKey().Get(), nullptr);
    EXPECT_NE(bare.Clone(5), nullptr);
    // A session without list is a valid state: its clone exists and has no list either. An empty
    // clone pointer is kept for a list whose Clone fails.
    EXPECT_EQ(bare.Clone(5)->GetAccessList(), nullptr);

    platform::com::testing::ScopedClassOverride<FakeManager> manager(CLSID_Manager);
    ComPtr<IManager> created;
    ASSERT_EQ(CoCreateInstance(CLSID_Manager, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&created)), S_OK);
    DocSessionController controller(created);
    // Written out instead of using a throw macro because the message is checked as well as the
    // type. The manager is a working one, so the failure can only come from the session's missing
    // list.
    try {
        controller.ShowSessionEditor(nullptr, bare);
        FAIL() << "no exception";
    } catch (const DocSessionController::UnexpectedException& e) {
        EXPECT_STREQ(e.what(), "AccessList is null");
    }
}

// ---------------------------------------------------------------------------------------------
// Ribbon and events
// ---------------------------------------------------------------------------------------------
TEST_F(AddinTest, CustomUiOnlyForTheThreeApplications)
{
    Start(Kind::kWord);
    // Ribbon ids are compared exactly: the Word id in lower case gets no XML. Office may ask for
    // ribbons the add-in does not serve, so an unknown id is answered with S_OK and a null text,
    // not with an error.
    const struct {
        const char16_t* id;
        bool xml;
    } cases[] = {
        {u"Microsoft.Word.Document", true},           {u"Microsoft.Excel.Workbook", true},
        {u"Microsoft.PowerPoint.Presentation", true}, {u"Microsoft.word.document", false},
        {u"Microsoft.Outlook.Explorer", false},       {u"", false},
    };
    for (const auto& c : cases) {
        Bstr id(c.id);
        // A junk pointer, so that the null expected for unknown ids has to be written by the call.
        BSTR xml = reinterpret_cast<BSTR>(1);
        EXPECT_EQ(static_cast<IRibbonExtensibility*>(addin.Get())->GetCustomUI(id.Get(), &xml), S_OK);
        EXPECT_EQ(xml != nullptr, c.xml) << KrBase::UTF8StringFromW(c.id);
        if (xml) {
            // The host obtained its copy when it connected in Start, and a later request must
            // yield the same text.
            EXPECT_EQ(platform::com::BstrView(xml), host->lastRibbonXml);
        }
        SysFreeString(xml);
    }
}

TEST_F(AddinTest, ResourceLibraryStandsInFrontWithTheSameXml)
{
    Start(Kind::kExcel);
    Bstr id(u"Microsoft.Excel.Workbook");
    Bstr own;
    ASSERT_EQ(static_cast<IRibbonExtensibility*>(addin.Get())->GetCustomUI(id.Get(), &own), S_OK);
    const fs::path file = fs::read_symlink("/proc/self/exe").parent_path() / "DeskvaneDocsRes.so";
    HMODULE library = LoadLibraryW(KrBase::WStringFromUTF8(file.string()).c_str());
    ASSERT_NE(library, nullptr);
    // The library's copy carries a byte-order mark; the text handed to Office is the same.
    HRSRC resource = FindResourceW(library, MAKEINTRESOURCEW(deskvane::kRibbonXml), u"XML");
    ASSERT_NE(resource, nullptr);
    // 0xEF is the first byte of the UTF-8 byte-order mark. This check keeps the comparison
    // meaningful, since without the mark in the library's copy the test could not show that it is
    // stripped.
    EXPECT_EQ(static_cast<const unsigned char*>(LockResource(LoadResource(library, resource)))[0], 0xEF);
    deskvane::SetResourceModule(library);
    Bstr fromLibrary;
    EXPECT_EQ(static_cast<IRibbonExtensibility*>(addin.Get())->GetCustomUI(id.Get(), &fromLibrary), S_OK);
    // The module is reset before the library is freed, and both happen before any assertion that
    // can leave the test. Otherwise a failure would leave later tests with the handle of an
    // unloaded library.
    deskvane::SetResourceModule(nullptr);
    FreeLibrary(library);
    ASSERT_NE(own.Get(), nullptr);
    EXPECT_EQ(fromLibrary.View(), own.View());
    EXPECT_EQ(own.View().substr(0, 9), u"<customUI");
}

TEST_F(AddinTest, ButtonImagesAsPictures)
{
    Start(Kind::kWord);
    // The connected add-in must hold a GDI+ token by now. The token belongs to the object's
    // lifetime and not to the connection, as the end of the test shows.
    EXPECT_GE(platform::ui::GdiplusTokenCount(), 1);
    // The count is compared again after the loop, so a bitmap that is left over from building or
    // releasing a picture makes the test fail.
    const int bitmaps = platform::ui::LiveBitmapCount();
    const struct {
        const char16_t* id;
        bool picture;
    } cases[] = {{u"KrButtonDeskvaneProtect", true}, {u"KrButtonDeskvaneUnprotect", true}, {u"KrGroupOrvanta", false}};
    for (const auto& c : cases) {
        ComPtr<officehost::HostControl> control;
        control.Attach(new officehost::HostControl(c.id, nullptr));
        control->AddRef();
        // A junk pointer again: for the group's id the call succeeds and has to write null itself.
        IPictureDisp* picture = reinterpret_cast<IPictureDisp*>(1);
        EXPECT_EQ(addin->GetRibbonImage(static_cast<IRibbonControl*>(control.Get()), &picture), S_OK);
        ASSERT_EQ(picture != nullptr, c.picture);
        if (picture) {
            LONG width = 0, height = 0;
            picture->get_Width(&width);
            picture->get_Height(&height);
            EXPECT_EQ(width, 32);
            EXPECT_EQ(height, 32);
            // The caller owns the returned picture. Without this release its bitmap would still
            // count as live after the loop.
            picture->Release();
        }
    }
    EXPECT_EQ(platform::ui::LiveBitmapCount(), bitmaps);
    IPictureDisp* picture = nullptr;
    EXPECT_EQ(addin->GetRibbonImage(nullptr, &picture), E_INVALIDARG);
    // The ribbon object is a valid IDispatch but not a ribbon control, so it has no id to choose a
    // picture by and is refused like null.
    EXPECT_EQ(addin->GetRibbonImage(static_cast<IDispatch*>(host->ribbon.Get()), &picture), E_INVALIDARG);
    // The object ends GDI+ when it goes.
    const int tokens = platform::ui::GdiplusTokenCount();
    host->DisconnectAll();
    // The host let go of the object in DisconnectAll, and this drops the test's reference, so the
    // destructor runs here and the token count can be compared on the next line.
    addin = nullptr;
    EXPECT_EQ(platform::ui::GdiplusTokenCount(), tokens - 1);
}

TEST_F(AddinTest, ButtonEnabledOnlyForOurTopLevelDocument)
{
    // An embedded document is recognised by its name, and each application has its own wording:
    // "Worksheet in report.docx" disables the button in Excel but not in Word, where only
    // "Document in" counts.
    const struct {
        Kind kind;
        const char16_t* provider;
        const char16_t* name;
        bool closeAll;
        bool cellEditing;
        bool enabled;
    } cases[] = {
        {Kind::kWord, kOurs, u"/d/a.docx", false, false, true},
        {Kind::kWord, kOther, u"/d/a.docx", false, false, false},
        {Kind::kWord, u"", u"/d/a.docx", false, false, false},
        {Kind::kWord, kOurs, u"Document in report.docx", false, false, false},
        {Kind::kWord, kOurs, u"Worksheet in report.docx", false, false, true},
        {Kind::kWord, kOurs, u"/d/a.docx", true, false, false},
        {Kind::kExcel, kOurs, u"/d/a.xlsx", false, false, true},
        {Kind::kExcel, kOurs, u"Worksheet in report.docx", false, false, false},
        {Kind::kExcel, kOurs, u"/d/a.xlsx", false, true, false},
        {Kind::kExcel, kOurs, u"/d/a.xlsx", true, false, false},
        {Kind::kPowerPoint, kOurs, u"/d/a.pptx", false, false, true},
        {Kind::kPowerPoint, kOurs, u"Presentation in x.docx", false, false, false},
        {Kind::kPowerPoint, kOther, u"/d/a.pptx", false, false, false},
    };
    for (const auto& c : cases) {
        Start(c.kind, c.provider, c.name);
        if (c.closeAll) host->CloseAll();
        // Set directly instead of through an event, so that this column does not depend on the
        // event sink.
        addin->SetCellEditing(c.cellEditing);
        EXPECT_EQ(host->AskEnabled(), c.enabled) << KrBase::UTF8StringFromW(c.name);
        // The flag follows the whole answer and not just the provider test: for the Excel row in
        // cell editing it is false although the provider is ours.
        EXPECT_EQ(addin->DocumentIsOurs(), c.enabled);
        host->DisconnectAll();
    }
}

TEST_F(AddinTest, ClickRunsTheEncryptCommandOrExplains)
{
    auto driver = std::make_shared<platform::ui::ScriptedDriver>();
    // The driver is shared by the whole process, so the test has to end with ResetDriver.
    // Otherwise the next test would meet this script.
    platform::ui::SetDriver(driver);
    // Not fit: only an invalidation.
    Start(Kind::kWord, kOther);
    // Connecting may already have invalidated the ribbon, so the click is measured as a
    // difference.
    int before = host->ribbon->invalidations;
    host->Click();
    EXPECT_EQ(host->ribbon->invalidations, before + 1);
    EXPECT_TRUE(host->executed.empty());
    host->DisconnectAll();

    // Reader-only installation: Excel explains, Word and PowerPoint encrypt.
    KrBase::SetMachineRegistryDword(kComponents, u"LeafvaneReaderFeature", 1);
    // The answer is queued before the click because the message box is modal: Click returns only
    // once it has been closed.
    driver->Queue(platform::ui::Match::MessageBox(), platform::ui::ScriptedDriver::PressButton(IDOK));
    Start(Kind::kExcel, kOurs, u"/d/a.xlsx");
    host->Click();
    EXPECT_TRUE(host->executed.empty());
    bool shown = false;
    // The transcript is searched for the product name as proof that the box appeared. An empty
    // `executed` alone would also fit a click that did nothing.
    for (const std::string& line : driver->Transcript())
        shown = shown || line.find("Orvanta Deskvane") != std::string::npos;
    EXPECT_TRUE(shown);
    host->DisconnectAll();
    for (Kind kind : {Kind::kWord, Kind::kPowerPoint}) {
        Start(kind);
        host->Click();
        EXPECT_EQ(host->executed, std::vector<std::u16string>{u"FileDocumentEncrypt"});
        host->DisconnectAll();
    }

    // Command bars reached through the ribbon control's window when the application has none.
    KrBase::DeleteMachineRegistryKeyTree(u"SOFTWARE\\Orvanta", u"InstalledComponents");
    Start(Kind::kWord);
    // Takes away the direct way to the command bars, so the click has to reach them through the
    // window that the ribbon control names as its context.
    host->applicationCommandBars = false;
    host->Click();
    EXPECT_EQ(host->executed, std::vector<std::u16string>{u"FileDocumentEncrypt"});
    ComPtr<officehost::HostControl> bare;
    bare.Attach(new officehost::HostControl(u"KrButtonDeskvaneProtect", nullptr));
    bare->AddRef();
    host->Click(static_cast<IRibbonControl*>(bare.Get()));  // no context: nothing happens
    // Still the one entry from the click before: with no command bars on the application and no
    // context on the control, the click must end quietly.
    EXPECT_EQ(host->executed.size(), 1u);
    platform::ui::ResetDriver();
}

TEST_F(AddinTest, EventsInvalidateAndTrackCellEditing)
{
    namespace ev = office_events;
    // Each row gives the ribbon invalidations one event must cause and the cell-editing state
    // after it, 0 or 1, or -1 where the event must leave it alone. Only Excel's events touch that
    // state, and of them only the double-click sets it.
    const struct {
        Kind kind;
        DISPID id;
        int invalidations;
        int cellEditing;  // -1: unchanged
    } cases[] = {
        {Kind::kExcel, ev::kExcelSheetSelectionChange, 1, 0},
        {Kind::kExcel, ev::kExcelSheetBeforeDoubleClick, 1, 1},
        {Kind::kExcel, ev::kExcelSheetDeactivate, 1, 0},
        {Kind::kExcel, ev::kExcelSheetChange, 1, 0},
        {Kind::kExcel, ev::kExcelNewWorkbook, 1, -1},
        {Kind::kExcel, ev::kExcelWorkbookOpen, 1, -1},
        {Kind::kExcel, ev::kExcelWorkbookDeactivate, 1, 0},
        {Kind::kExcel, ev::kExcelWindowActivate, 1, 0},
        {Kind::kExcel, ev::kExcelWindowDeactivate, 1, 0},
        {Kind::kExcel, 0x618, 0, -1},
        {Kind::kWord, ev::kWordDocumentOpen, 1, -1},
        {Kind::kWord, ev::kWordNewDocument, 1, -1},
        {Kind::kWord, ev::kWordWindowActivate, 1, -1},
        {Kind::kWord, ev::kWordWindowDeactivate, 1, -1},
        {Kind::kWord, ev::kWordWindowSelectionChange, 1, -1},
        {Kind::kWord, 3, 0, -1},
        {Kind::kPowerPoint, ev::kPowerPointWindowSelectionChange, 1, -1},
        {Kind::kPowerPoint, ev::kPowerPointWindowActivate, 1, -1},
        {Kind::kPowerPoint, ev::kPowerPointWindowDeactivate, 1, -1},
        {Kind::kPowerPoint, ev::kPowerPointAfterNewPresentation, 1, -1},
        {Kind::kPowerPoint, ev::kPowerPointAfterPresentationOpen, 1, -1},
        {Kind::kPowerPoint, 0x7D2, 0, -1},
    };
    for (const auto& c : cases) {
        // Both starting values are needed: from false alone, an event that clears the state and
        // one that leaves it alone would give the same result.
        for (bool startEditing : {false, true}) {
            Start(c.kind);
            addin->SetCellEditing(startEditing);
            const int before = host->ribbon->invalidations;
            // The 1 counts the sink that was called, not one that acted: ids the add-in does not
            // handle reach it too and must change nothing.
            EXPECT_EQ(host->Fire(c.id), 1);
            EXPECT_EQ(host->ribbon->invalidations - before, c.invalidations) << std::hex << c.id;
            EXPECT_EQ(addin->CellEditing(), c.cellEditing < 0 ? startEditing : c.cellEditing == 1) << std::hex << c.id;
            host->DisconnectAll();
        }
    }
    // Excel: a double-click disables the button until the cell changes.
    Start(Kind::kExcel, kOurs, u"/d/a.xlsx");
    // The state is read from `lastEnabled` without asking again, which shows that the event's
    // invalidation made the host query the button anew.
    host->Fire(ev::kExcelSheetBeforeDoubleClick);
    EXPECT_FALSE(host->lastEnabled);
    host->Fire(ev::kExcelSheetChange);
    EXPECT_TRUE(host->lastEnabled);
}

TEST_F(AddinTest, TestingInterface)
{
    Start(Kind::kWord);
    ITesting* testing = static_cast<ITesting*>(addin.Get());
    BSTR text = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(testing->get_ProtectPath(&text), S_OK);
    // A path that was not set reads as a null text. After put_ProtectPath(nullptr) below it reads
    // as an empty text that is not null, so the two states stay distinguishable.
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(testing->get_ProtectPath(nullptr), E_INVALIDARG);
    Bstr path(u"welcome:identity");
    EXPECT_EQ(testing->put_ProtectPath(path.Get()), S_OK);
    EXPECT_EQ(testing->get_ProtectPath(&text), S_OK);
    EXPECT_EQ(platform::com::BstrView(text), u"welcome:identity");
    // Each successful get hands the caller a text of its own, which has to be freed before the
    // variable is used again.
    SysFreeString(text);
    EXPECT_EQ(testing->put_ProtectPath(nullptr), S_OK);
    EXPECT_EQ(testing->get_ProtectPath(&text), S_OK);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 0u);
    SysFreeString(text);
    EXPECT_EQ(testing->get_AuthPath(&text), E_NOTIMPL);
    EXPECT_EQ(testing->put_AuthPath(path.Get()), E_NOTIMPL);
    EXPECT_EQ(testing->get_ChangePath(&text), E_NOTIMPL);
    EXPECT_EQ(testing->put_ChangePath(path.Get()), E_NOTIMPL);
    EXPECT_EQ(testing->get_LastUIPage(nullptr), E_INVALIDARG);
    EXPECT_EQ(testing->get_LastUIPage(&text), S_OK);
    EXPECT_EQ(text, nullptr);

    IIBEStorage* storage = reinterpret_cast<IIBEStorage*>(1);
    EXPECT_EQ(testing->get_Storage(nullptr), E_INVALIDARG);
    EXPECT_EQ(testing->get_Storage(&storage), S_OK);
    // No storage can be created here, and the getter reports that as success with a null pointer.
    // Callers must test the pointer and not only the result.
    EXPECT_EQ(storage, nullptr);
    EXPECT_EQ(testing->put_Storage(nullptr), E_INVALIDARG);
    // An object without the storage interface is accepted with S_OK but does not become the
    // storage, as the null from the next get shows. Only a null argument is an error.
    EXPECT_EQ(testing->put_Storage(static_cast<IDeskvaneRibbon*>(addin.Get())), S_OK);  // no IIBEStorage
    EXPECT_EQ(testing->get_Storage(&storage), S_OK);
    EXPECT_EQ(storage, nullptr);

    Bstr name(u"never");
    EXPECT_EQ(testing->get_TestFlag(name.Get(), &text), S_OK);
    // A flag that was not set reads as an empty text and not as null, unlike the paths above, so
    // callers need no null test after a success.
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 0u);
    SysFreeString(text);
    EXPECT_EQ(testing->get_TestFlag(nullptr, &text), E_INVALIDARG);
    EXPECT_EQ(testing->get_TestFlag(name.Get(), nullptr), E_INVALIDARG);
    EXPECT_EQ(testing->put_TestFlag(nullptr, name.Get()), E_INVALIDARG);
    EXPECT_EQ(testing->put_TestFlag(name.Get(), nullptr), E_INVALIDARG);
    Bstr value(u"v");
    EXPECT_EQ(testing->put_TestFlag(name.Get(), value.Get()), S_OK);
    EXPECT_EQ(testing->get_TestFlag(name.Get(), &text), S_OK);
    EXPECT_EQ(platform::com::BstrView(text), u"v");
    SysFreeString(text);

    // Member pointers run one check over both setters. Each setter is a shorthand for a named test
    // flag that get_TestFlag can read, spelled with a small first letter unlike the method's name.
    const struct {
        HRESULT (ITesting::*put)(VARIANT_BOOL);
        const char16_t* flag;
    } flags[] = {{&ITesting::put_ExitOnEnterProtectEnterIdentityPage, u"exitOnEnterProtectEnterIdentityPage"},
                 {&ITesting::put_NextOnEnterProtectWelcomePage, u"nextOnEnterProtectWelcomePage"}};
    for (const auto& f : flags) {
        Bstr flag(f.flag);
        // True comes first, so the false that follows also proves that a second put replaces the
        // stored text.
        for (VARIANT_BOOL v : {VARIANT_TRUE, VARIANT_FALSE}) {
            EXPECT_EQ((testing->*f.put)(v), S_OK);
            EXPECT_EQ(testing->get_TestFlag(flag.Get(), &text), S_OK);
            EXPECT_EQ(platform::com::BstrView(text), v == VARIANT_TRUE ? u"true" : u"false");
            SysFreeString(text);
        }
    }
}

}  // namespace

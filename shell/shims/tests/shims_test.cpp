// The shims as the shell uses them: registered, created by class, each call handed on to the
// implementation library they find on first use.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "platform/com.h"
#include "platform/com_errorinfo.h"
#include "platform/com_persist.h"
#include "platform/com_ptr.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/shell_ext.h"
#include "platform/ui.h"
#include "shell/ShellShims.h"

namespace {

namespace fs = std::filesystem;
using platform::com::ComPtr;

// The path is taken from the running executable, so the libraries are found next to the test
// program whatever the working directory is.
fs::path Beside(const char* name)
{
    return fs::read_symlink("/proc/self/exe").parent_path() / name;
}

// Loads the library only for the length of one call to `entry`, as a registration tool would.
// E_FAIL stands both for a library that does not load and for an export that is not there, and the
// entry must have run before FreeLibrary, which may unmap its code.
HRESULT RunRegistration(const char* library, const char* entry)
{
    HMODULE module = LoadLibraryW(KrBase::WStringFromUTF8(Beside(library).string()).c_str());
    if (!module) return E_FAIL;
    auto run = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, entry));
    const HRESULT hr = run ? run() : E_FAIL;
    FreeLibrary(module);
    return hr;
}

// The outcome of the read is dropped and only the string is returned, so an absent key and an
// empty value both come back as an empty string. The checks made after unregistration rely on
// this.
std::u16string Read(const std::u16string& key, const std::u16string& name = u"")
{
    std::u16string value;
    KrBase::ReadRegistryString(value, HKEY_CLASSES_ROOT, key, name, 1024);
    return value;
}

bool Loaded(const char16_t* library)
{
    // GetModuleHandleW takes no reference on the library, so asking does not itself keep it loaded
    // and disturb the lifetime checks.
    return GetModuleHandleW(library) != nullptr;
}

// Each test starts with COM initialised and all three shims registered, and creates its objects
// through CoCreateInstance, so the registered keys are exercised as well as the classes.
class ShimsTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        // The base is set up first because the registration below writes to the registry, and it
        // is torn down last for the same reason.
        PlatformRootTest::SetUp();
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        for (const char* shim : {"KrHookQPTShim.so", "KrContextMenuShim.so", "WPXShellHookShim.so"}) {
            ASSERT_EQ(RunRegistration(shim, "DllRegisterServer"), S_OK) << shim;
        }
    }
    void TearDown() override
    {
        // By now the test's own object pointers are gone, so the servers can agree to be unloaded.
        // This has to come before CoUninitialize, while COM is still usable on this thread.
        CoFreeUnusedLibraries();
        CoUninitialize();
        PlatformRootTest::TearDown();
    }
    // `iid` must be the id of `I`: the pointer is written through a void** cast, and the compiler
    // cannot notice a mismatch.
    template <class I>
    ComPtr<I> Create(const GUID& clsid, REFIID iid)
    {
        ComPtr<I> object;
        // EXPECT is used because the ASSERT macros need a function that returns void. A failed
        // creation therefore comes back as a null pointer, which the caller has to check before
        // using it.
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(&object)), S_OK);
        return object;
    }
};

// Takes the servers one at a time: first every expected key is read, then the server is
// unregistered and its keys must be gone. The later servers are read after the earlier ones were
// removed, so this also shows that a removal leaves its neighbours' keys under CLSID, TypeLib and
// Interface alone.
TEST_F(ShimsTest, RegistrationsOfTheThreeServers)
{
    struct Server {
        const char* library;
        GUID clsid;
        std::u16string description, progId, independentProgId, threading;
        std::vector<std::u16string> keys;  // further keys that hold the CLSID as default value
        std::u16string typeLibrary, typeLibraryDescription;
        GUID dualInterface;
        std::u16string dualInterfaceName;
    };
    const std::vector<Server> servers{
        {"KrHookQPTShim.so",
         shell::kKrHookClsid,
         u"KrHook Class",
         u"KrHookQPTShim.KrHook.1",
         u"KrHookQPTShim.KrHook",
         u"Both",
         {},
         shell::kKrHookTypeLibrary,
         u"KrHookQPTShim 1.0 Type Library",
         IID_IKrHook,
         u"IKrHook"},
        {"KrContextMenuShim.so",
         shell::kMenuHandlerShimClsid,
         u"MenuHandlerShim Class",
         u"KrContextMenuShim.MenuHandlerShim.1",
         u"KrContextMenuShim.MenuHandlerShim",
         u"Apartment",
         {u"*\\shellex\\ContextMenuHandlers\\OrvantaShellExt",
          u"lnkfile\\shellex\\ContextMenuHandlers\\OrvantaShellExt"},
         u"{83D9833A-81F6-492F-BA44-2E24EA88457B}",
         u"KrContextMenuShim 1.0 Type Library",
         IID_IMenuHandlerShim,
         u"IMenuHandlerShim"},
        {"WPXShellHookShim.so",
         shell::kWPXShellExecuteHookClsid,
         u"WPXShellExecuteHookObj Class",
         u"WPXShellHookShim.WPXShellExecuteHookO.1",
         u"WPXShellHookShim.WPXShellExecuteHookObj",
         u"Apartment",
         {u"AppID\\WPXShellHookShim.DLL"},
         u"{C6C6EF02-F1CC-4598-BBA0-035E63B6BFC0}",
         u"WPXShellHookShim 1.0 Type Library",
         IID_IWPXShellExecuteHookObj,
         u"IWPXShellExecuteHookObj"},
    };
    for (const Server& s : servers) {
        SCOPED_TRACE(s.library);
        const std::u16string clsid = platform::GuidToString(s.clsid);
        const std::u16string classKey = u"CLSID\\" + clsid;
        EXPECT_EQ(Read(classKey), s.description);
        // The expected path is worked out here from the test program's folder, while the
        // registered one comes from the %MODULE% replacement, so the two must be spelled alike.
        EXPECT_EQ(Read(classKey + u"\\InprocServer32"), KrBase::WStringFromUTF8(Beside(s.library).string()));
        EXPECT_EQ(Read(classKey + u"\\InprocServer32", u"ThreadingModel"), s.threading);
        EXPECT_EQ(Read(classKey + u"\\ProgID"), s.progId);
        EXPECT_EQ(Read(s.progId + u"\\CLSID"), clsid);
        EXPECT_EQ(Read(s.independentProgId + u"\\CLSID"), clsid);
        for (const std::u16string& key : s.keys) {
            // rfind with position 0 tests for a prefix. AppID\WPXShellHookShim.DLL matches, so its
            // value named AppID is read; the shellex keys do not match, and their default value is
            // read.
            EXPECT_EQ(Read(key, key.rfind(u"AppID", 0) == 0 ? u"AppID" : u""), clsid) << KrBase::UTF8StringFromW(key);
        }
        const std::u16string library = u"TypeLib\\" + s.typeLibrary + u"\\1.0";
        const std::u16string dual = u"Interface\\" + platform::GuidToString(s.dualInterface);
        EXPECT_EQ(Read(classKey + u"\\TypeLib"), s.typeLibrary);
        EXPECT_EQ(Read(library), s.typeLibraryDescription);
        EXPECT_EQ(Read(library + u"\\0\\win32"), KrBase::WStringFromUTF8(Beside(s.library).string()));
        EXPECT_EQ(Read(dual), s.dualInterfaceName);
        EXPECT_EQ(Read(dual + u"\\ProxyStubClsid32"), u"{00020424-0000-0000-C000-000000000046}");
        EXPECT_EQ(Read(dual + u"\\TypeLib"), s.typeLibrary);
        EXPECT_EQ(Read(dual + u"\\TypeLib", u"Version"), u"1.0");
        // The registered entry is used for removal too, so the scripts run in reverse through the
        // same code as at registration. Going on after a failure would only add misleading errors
        // below, hence ASSERT.
        ASSERT_EQ(RunRegistration(s.library, "DllUnregisterServer"), S_OK);
        EXPECT_EQ(Read(classKey + u"\\InprocServer32"), u"");
        EXPECT_EQ(Read(s.progId + u"\\CLSID"), u"");
        EXPECT_EQ(Read(library), u"");
        EXPECT_EQ(Read(dual), u"");
        for (const std::u16string& key : s.keys) EXPECT_EQ(Read(key), u"") << KrBase::UTF8StringFromW(key);
    }
    EXPECT_EQ(Read(u"*\\shellex\\ContextMenuHandlers\\OrvantaShellExt"), u"");
}

// What a script host sees of each server: created from its ProgID as IDispatch, which is the
// server's dual interface; it offers no members and no type information, and the shell's
// interfaces lead back to the same dispatch object. Only KrHook tells which of its interfaces
// set error information: its dual interface.
TEST_F(ShimsTest, ScriptHostReachesEachServerThroughItsDualInterface)
{
    struct Server {
        const char16_t* progId;
        GUID dual;
        GUID shellInterface;
        // Whether the server answers for ISupportErrorInfo at all.
        bool errorInfo;
    };
    for (const Server& s : {Server{u"KrHookQPTShim.KrHook", IID_IKrHook, IID_IShellExecuteHookW, true},
                            Server{u"KrContextMenuShim.MenuHandlerShim", IID_IMenuHandlerShim, IID_IContextMenu, false},
                            Server{u"WPXShellHookShim.WPXShellExecuteHookObj", IID_IWPXShellExecuteHookObj,
                                   IID_IShellExecuteHookW, false}}) {
        SCOPED_TRACE(KrBase::UTF8StringFromW(s.progId));
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(s.progId, &clsid), S_OK);
        ComPtr<IDispatch> script = Create<IDispatch>(clsid, IID_IDispatch);
        ASSERT_TRUE(script);
        // Starts at 7 so that the zero checked below can only have been written by the call.
        UINT count = 7;
        EXPECT_EQ(script->GetTypeInfoCount(&count), S_OK);
        EXPECT_EQ(count, 0u);
        VARIANT result;
        VariantInit(&result);
        // The object may well have an Execute method on its shell interface, but the dispatch side
        // does not know the name, so the lookup by name already fails.
        EXPECT_EQ(platform::com::InvokeByName(script.Get(), u"Execute", DISPATCH_METHOD, {}, &result),
                  DISP_E_UNKNOWNNAME);
        // Calling by number skips the name lookup and reaches Invoke itself, which must refuse
        // even the default member.
        EXPECT_EQ(script->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, nullptr, &result,
                                 nullptr, nullptr),
                  DISP_E_MEMBERNOTFOUND);

        ComPtr<IDispatch> dual;
        ASSERT_EQ(script->QueryInterface(s.dual, reinterpret_cast<void**>(&dual)), S_OK);
        // The dual interface adds no methods to IDispatch, so one pointer can serve as both, and
        // the same address is expected.
        EXPECT_EQ(dual.Get(), script.Get());
        ComPtr<IUnknown> shellSide, back;
        ASSERT_EQ(script->QueryInterface(s.shellInterface, reinterpret_cast<void**>(&shellSide)), S_OK);
        // `back` is declared as IUnknown but receives an IDispatch pointer, which is valid because
        // IDispatch derives from IUnknown. The comparison below is thus between two IDispatch
        // addresses, not between the objects' IUnknown identities.
        ASSERT_EQ(shellSide->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&back)), S_OK);
        EXPECT_EQ(back.Get(), static_cast<IUnknown*>(script.Get()));

        ComPtr<ISupportErrorInfo> errors;
        const HRESULT found = script->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&errors));
        // For a server without error information the refusal is the whole check; `errors` stays
        // null and must not be used.
        if (!s.errorInfo) {
            EXPECT_EQ(found, E_NOINTERFACE);
            continue;
        }
        ASSERT_EQ(found, S_OK);
        EXPECT_EQ(errors->InterfaceSupportsErrorInfo(s.dual), S_OK);
        EXPECT_EQ(errors->InterfaceSupportsErrorInfo(IID_IShellExecuteHookW), S_FALSE);
        // IDispatch is refused although it shares its pointer with the dual interface: the answer
        // goes by the interface id asked about, not by the address.
        EXPECT_EQ(errors->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    }
}

// The hook's implementation, installed in the Postvane folder and not on the search path, is
// found there and reached through its export of ordinal 2; without it every request goes on to
// the shell.
TEST_F(ShimsTest, KrHookForwardsToTheImplementationItFinds)
{
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
    KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"filer2Path", u"/opt/Orvanta/KrFiler2");
    KrBase::SetUserRegistryDword(u"Software\\Orvanta\\Postvane", u"EnableGlassvane", 1);
    for (const bool installed : {false, true}) {
        SCOPED_TRACE(installed);
        // The folder is set before the hook is created and used, so that the first request of each
        // pass already sees it. The name no-such-folder stands for an implementation that is not
        // installed.
        KrBase::SetMachineRegistryString(
            u"Software\\Orvanta", u"PostvaneInstallDirectory",
            KrBase::WStringFromUTF8(Beside(installed ? "postvane" : "no-such-folder").string()));
        // Created anew in each pass: an object keeps the library it has loaded, so one hook
        // carried over from pass to pass could not show both outcomes.
        ComPtr<IShellExecuteHookW> hook = Create<IShellExecuteHookW>(shell::kKrHookClsid, IID_IShellExecuteHookW);
        ASSERT_TRUE(hook);
        struct Case {
            const char16_t* file;
            bool taken;  // by the implementation, when there is one
        };
        for (const Case& c : {Case{u"/tmp/a_wpx.html", true}, Case{u"/tmp/notes.txt", false}}) {
            SHELLEXECUTEINFOW info{};
            info.cbSize = sizeof info;
            info.lpFile = c.file;
            // The condition groups as (installed && c.taken). Of the four combinations only
            // a_wpx.html with the implementation installed gives S_OK; the other three give
            // S_FALSE.
            EXPECT_EQ(hook->Execute(&info), installed && c.taken ? S_OK : S_FALSE);
            // Tells a request the implementation declined from one that never reached it, since
            // both return S_FALSE. With the implementation present hInstApp is 33 even for
            // notes.txt; without it the field keeps the zero it was initialised with.
            EXPECT_EQ(reinterpret_cast<ULONG_PTR>(info.hInstApp), installed ? 33u : 0u);
        }
    }
    platform::ClearLaunchJournalModeSetting();
}

TEST_F(ShimsTest, ContextMenuShimForwardsEveryCall)
{
    // All the other interfaces are queried from this one object, so a path given through
    // IPersistFile is the one that IExtractIconW later works on.
    ComPtr<IShellExtInit> init = Create<IShellExtInit>(shell::kMenuHandlerShimClsid, IID_IShellExtInit);
    ASSERT_TRUE(init);
    ComPtr<IContextMenu3> menu3;
    ASSERT_EQ(init->QueryInterface(IID_IContextMenu3, reinterpret_cast<void**>(&menu3)), S_OK);
    ComPtr<IContextMenu> menu;
    ASSERT_EQ(init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&menu)), S_OK);
    ComPtr<IPersistFile> persist;
    ASSERT_EQ(init->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist)), S_OK);
    ComPtr<IExtractIconW> icon;
    ASSERT_EQ(init->QueryInterface(IID_IExtractIconW, reinterpret_cast<void**>(&icon)), S_OK);

    // Without a data object the implementation refuses; with nothing selected no menu is offered.
    EXPECT_EQ(init->Initialize(nullptr, nullptr, nullptr), E_INVALIDARG);
    HMENU popup = CreatePopupMenu();
    // QueryContextMenu reports the number of command ids it used in the code part of its result,
    // so plain S_OK means none; the item count below confirms it from the menu's side.
    EXPECT_EQ(menu->QueryContextMenu(popup, 0, 1, 100, CMF_NORMAL), S_OK);
    EXPECT_EQ(GetMenuItemCount(popup), 0);
    DestroyMenu(popup);
    char text[64] = {};
    EXPECT_EQ(menu->GetCommandString(0, GCS_VERBA, nullptr, text, sizeof text), E_INVALIDARG);
    // The height goes in as 10 and is expected to come out as 16, which shows that the structure
    // itself was passed through and filled in.
    MEASUREITEMSTRUCT measure{ODT_MENU, 0, 1, 10, 10, 0};
    LRESULT result = 0;
    EXPECT_EQ(menu3->HandleMenuMsg2(WM_MEASUREITEM, 0, reinterpret_cast<LPARAM>(&measure), &result), S_OK);
    // The result began as 0, so the 1 must have come through the forwarded pointer.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(menu3->HandleMenuMsg(WM_MEASUREITEM, 0, reinterpret_cast<LPARAM>(&measure)), S_OK);
    EXPECT_EQ(measure.itemHeight, 16u);

    // An icon request before any Load passes an empty path: the PDF icon.
    KrBase::SetMachineRegistryString(u"Software\\Classes\\.pdf", u"", u"Reader.Document");
    KrBase::SetMachineRegistryString(u"Software\\Classes\\Reader.Document\\DefaultIcon", u"", u"/opt/reader.exe,3");
    // Joins path and index in the form DefaultIcon uses, so /opt/reader.exe with index 3 compares
    // directly with the registered string. The index starts at -1, which none of the expected
    // strings contains.
    const auto location = [&] {
        WCHAR file[260] = {};
        int index = -1;
        UINT flags = 0;
        EXPECT_EQ(icon->GetIconLocation(0, file, 260, &index, &flags), S_OK);
        return std::u16string(file) + u"," + KrBase::WStringFromUTF8(std::to_string(index));
    };
    EXPECT_EQ(location(), u"/opt/reader.exe,3");
    const fs::path container = root().path() / "word.pdf";
    // The name ends in .pdf, but the first line names docx. The icon expected after loading is the
    // one registered for .docx, so the content must win over the extension.
    std::ofstream(container) << "%Orvanta:1.0:docx\r\n%PDF-1.4\r\n";
    KrBase::SetMachineRegistryString(u"Software\\Classes\\.docx", u"", u"Word.Document.12");
    KrBase::SetMachineRegistryString(u"Software\\Classes\\Word.Document.12\\DefaultIcon", u"", u"/opt/word.exe,1");
    EXPECT_EQ(persist->Load(KrBase::WStringFromUTF8(container.string()).c_str(), 0), S_OK);
    EXPECT_EQ(location(), u"/opt/word.exe,1");
    EXPECT_EQ(persist->Load(nullptr, 0), S_OK);  // keeps the path
    EXPECT_EQ(location(), u"/opt/word.exe,1");
    // S_FALSE tells the caller to extract the icon itself from the location it was given.
    EXPECT_EQ(icon->Extract(u"/opt/word.exe", 1, nullptr, nullptr, 16), S_FALSE);
    EXPECT_EQ(persist->IsDirty(), E_NOTIMPL);
}

// The implementation library stays loaded while any shim object holds it.
TEST_F(ShimsTest, ImplementationGoesWithTheLastObjectThatHoldsIt)
{
    // A library still loaded from elsewhere would make every check below meaningless, so the test
    // stops here if it finds one.
    ASSERT_FALSE(Loaded(u"KrContextMenuImpl.so"));
    ComPtr<IShellExtInit> first = Create<IShellExtInit>(shell::kMenuHandlerShimClsid, IID_IShellExtInit);
    ComPtr<IShellExtInit> second = Create<IShellExtInit>(shell::kMenuHandlerShimClsid, IID_IShellExtInit);
    EXPECT_FALSE(Loaded(u"KrContextMenuImpl.so"));  // not before first use
    // Only the forwarding matters here, because it loads the library. The call itself is refused
    // for want of a data object, so its result is not looked at.
    first->Initialize(nullptr, nullptr, nullptr);
    second->Initialize(nullptr, nullptr, nullptr);
    EXPECT_TRUE(Loaded(u"KrContextMenuImpl.so"));
    // Releasing the object destroys its ImplementationLibrary, which frees one reference. The
    // second object took its own with its own load, so the library stays.
    first = nullptr;
    EXPECT_TRUE(Loaded(u"KrContextMenuImpl.so"));
    second = nullptr;
    // The last reference went with the second object; no call to CoFreeUnusedLibraries is needed,
    // because the shim and not COM loaded this library.
    EXPECT_FALSE(Loaded(u"KrContextMenuImpl.so"));

    // The Office-file hook with a null request loads nothing.
    ComPtr<IShellExecuteHookW> hook =
        Create<IShellExecuteHookW>(shell::kWPXShellExecuteHookClsid, IID_IShellExecuteHookW);
    ASSERT_TRUE(hook);
    // The shim returns before it reaches its Load call, so the next check finds nothing loaded.
    EXPECT_EQ(hook->Execute(nullptr), S_FALSE);
    // The shim asks for WPXShellHookImpl.dll, whereas the loaded module is looked up here under
    // its .so name.
    EXPECT_FALSE(Loaded(u"WPXShellHookImpl.so"));
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.lpFile = u"/tmp/notes.txt";
    EXPECT_EQ(hook->Execute(&info), S_FALSE);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(info.hInstApp), 33u);
    // This check is what proves the forwarding: the shim by itself also returns S_FALSE with 33
    // when it finds no implementation, so the two checks above would pass without one.
    EXPECT_TRUE(Loaded(u"WPXShellHookImpl.so"));
    hook = nullptr;
    EXPECT_FALSE(Loaded(u"WPXShellHookImpl.so"));
}

}  // namespace

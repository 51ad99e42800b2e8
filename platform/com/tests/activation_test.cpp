/*
 * Exercises COM activation from thread initialisation to the unloading of server libraries.
 * Classes are reached in two ways: through an InprocServer32 entry in the registry, written by the
 * server's own DllRegisterServer or by the tests, or through fakes placed in the class table.
 * CoCreateInstance then has to find the right one, and LoadedServerCount shows whether a library
 * is held. Tests that touch the registry or create objects successfully share a fixture that sets
 * up a test root and initialises COM; the initialisation and GUID tests run without it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/com_stream.h"
#include "platform/com_testing.h"
#include "platform/core_testroot_gtest.h"
#include "platform/registry.h"
#include "platform/windows.h"  // every module together: their headers must not clash
#include "test_server_api.h"

namespace {

using platform::com::ComPtr;

// Brings up the test root first and COM second, and takes them down in the opposite order. Objects
// held in a test's local ComPtrs are released when its body ends, before TearDown runs.
class Activation : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        // S_OK and not S_FALSE: a test that left the thread initialised makes the next one fail
        // here.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    }
    void TearDown() override
    {
        CoUninitialize();
        // Lets go of servers a test has finished with while the test root still stands.
        CoFreeUnusedLibraries();
        PlatformRootTest::TearDown();
    }
    // Writes HKCR\CLSID\{clsid}\InprocServer32 = path.
    void RegisterPath(REFCLSID clsid, const std::u16string& path)
    {
        HKEY key = nullptr;
        std::u16string sub = u"CLSID\\" + platform::GuidToString(clsid) + u"\\InprocServer32";
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_CLASSES_ROOT, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
        // The null name selects the key's default value. The size is in bytes and includes the
        // terminator, so a path of 10 characters is stored as 22 bytes.
        ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                 static_cast<DWORD>((path.size() + 1) * 2)),
                  0);
        RegCloseKey(key);
    }
};

// A stand-in class object that tests put in the class table.
class FakeWidget final : public platform::com::Object<FakeWidget, ITestWidget> {
public:
    // Multiplies, so 2 and 3 give 6 where the real server gives 5.
    STDMETHODIMP Add(LONG a, LONG b, LONG* sum) override { return *sum = a * b, S_OK; }
    STDMETHODIMP Describe(BSTR* text) override { return *text = SysAllocString(u"fake"), S_OK; }
};

// Differs from FakeWidget in its text, so a test can tell which of two registrations for the same
// class served the call.
class SecondFake final : public platform::com::Object<SecondFake, ITestWidget> {
public:
    STDMETHODIMP Add(LONG, LONG, LONG* sum) override { return *sum = 0, S_OK; }
    STDMETHODIMP Describe(BSTR* text) override { return *text = SysAllocString(u"second"), S_OK; }
};

// Owns the BSTR that the widget returns: the text is copied into a string before the BSTR is
// freed.
std::u16string Describe(ITestWidget* w)
{
    BSTR b = nullptr;
    EXPECT_EQ(w->Describe(&b), S_OK);
    std::u16string s(platform::com::BstrView(b));
    SysFreeString(b);
    return s;
}

// Uses no fixture, because the first check needs a thread on which COM is not yet initialised.
TEST(ComInit, CountsPerThreadAndRefusesAChangedModel)
{
    // Starts as a non-null junk value, so the null check below proves that the failing call
    // cleared it.
    ITestWidget* w = reinterpret_cast<ITestWidget*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&w)), CO_E_NOTINITIALIZED);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    // A refused call adds nothing to the count. The two successful calls before it, S_OK and
    // S_FALSE, are balanced by exactly two CoUninitialize calls.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);  // all undone: a new model is fine
    EXPECT_EQ(OleInitialize(nullptr), RPC_E_CHANGED_MODE);           // OLE needs the single-threaded model
    CoUninitialize();
    EXPECT_EQ(OleInitialize(nullptr), S_OK);
    OleUninitialize();
}

// Follows one server through its whole life: registration, creation by CLSID, the things that keep
// its library loaded, unloading and unregistration.
TEST_F(Activation, ServerRegistersIsCreatedByClsidAndUnloadsWhenReleased)
{
    // Register the server as an installer would: load it and call its DllRegisterServer.
    HMODULE lib = LoadLibraryW(u"platform_com_testserver.so");
    ASSERT_NE(lib, nullptr) << GetLastError();
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(lib, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    FreeLibrary(lib);
    // With the library gone from the process, the creation below has to load it again from what
    // the registration says.
    ASSERT_EQ(GetModuleHandleW(u"platform_com_testserver.so"), nullptr);

    // The registration names the library by its absolute path, and the ProgIDs lead to the class.
    CLSID byProgId{};
    ASSERT_EQ(CLSIDFromProgID(kTestWidgetProgId, &byProgId), S_OK);
    EXPECT_EQ(byProgId, CLSID_TestWidget);
    ASSERT_EQ(CLSIDFromProgID(kTestWidgetVersionIndependentProgId, &byProgId), S_OK);
    EXPECT_EQ(byProgId, CLSID_TestWidget);
    LPOLESTR progId = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(CLSID_TestWidget, &progId), S_OK);
    EXPECT_EQ(std::u16string(progId), kTestWidgetProgId);
    CoTaskMemFree(progId);

    ComPtr<ITestWidget> widget;
    ASSERT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&widget)), S_OK);
    LONG sum = 0;
    ASSERT_EQ(widget->Add(2, 3, &sum), S_OK);
    EXPECT_EQ(sum, 5);
    EXPECT_EQ(Describe(widget.Get()), u"widget");
    EXPECT_EQ(platform::com::LoadedServerCount(), 1u);

    // Alive object: the server stays.
    CoFreeUnusedLibraries();
    EXPECT_EQ(platform::com::LoadedServerCount(), 1u);
    EXPECT_NE(GetModuleHandleW(u"platform_com_testserver.so"), nullptr);
    // A lock through the class object keeps it too.
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_TestWidget, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(&factory)), S_OK);
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    // Drops the only widget, so from here the library is kept by the factory and its lock alone.
    widget = nullptr;
    CoFreeUnusedLibraries();
    EXPECT_EQ(platform::com::LoadedServerCount(), 1u);
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    CoFreeUnusedLibraries();
    EXPECT_EQ(platform::com::LoadedServerCount(), 1u);  // a held class object keeps its library
    // The last hold on the server. Only now may CoFreeUnusedLibraries unload it, bringing the
    // count from 1 to 0.
    factory = nullptr;

    CoFreeUnusedLibraries();
    EXPECT_EQ(platform::com::LoadedServerCount(), 0u);
    EXPECT_EQ(GetModuleHandleW(u"platform_com_testserver.so"), nullptr);

    // Unregistration removes the class and its ProgIDs.
    lib = LoadLibraryW(u"platform_com_testserver.so");
    ASSERT_NE(lib, nullptr);
    ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(lib, "DllUnregisterServer"))(), S_OK);
    FreeLibrary(lib);
    // Both lookups fail once the keys are gone, each with its own code: one for an unregistered
    // class, the other for an unknown ProgID.
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&widget)), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CLSIDFromProgID(kTestWidgetProgId, &byProgId), CO_E_CLASSSTRING);
}

TEST_F(Activation, ServerPathMayUseEnvironmentVariables)
{
    HMODULE lib = LoadLibraryW(u"platform_com_testserver.so");
    ASSERT_NE(lib, nullptr);
    WCHAR path[4096];
    // Loads the server only to learn its absolute path, which is then split into a directory for
    // the variable and a file name for the registry value.
    DWORD n = GetModuleFileNameW(lib, path, 4096);
    FreeLibrary(lib);
    std::filesystem::path full(platform::U8(std::u16string(path, n)));
    setenv("KR_TEST_SERVER_DIR", full.parent_path().c_str(), 1);
    HKEY key = nullptr;
    std::u16string sub = u"CLSID\\" + platform::GuidToString(CLSID_TestWidget) + u"\\InprocServer32";
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    std::u16string value = u"%KR_TEST_SERVER_DIR%/" + platform::U16(full.filename().string());
    // REG_EXPAND_SZ marks the value as holding variables to expand. RegisterPath writes REG_SZ, so
    // the key is written by hand here.
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * 2)),
              0);
    RegCloseKey(key);
    ComPtr<ITestWidget> widget;
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&widget)), S_OK);
    // Removed only after the creation, which needs the variable to resolve the path.
    unsetenv("KR_TEST_SERVER_DIR");
}

// Makes the server's widget part of an outer object and checks that callers see one object with
// one identity.
TEST_F(Activation, AggregatedObjectDelegatesItsIdentity)
{
    HMODULE lib = LoadLibraryW(u"platform_com_testserver.so");
    ASSERT_NE(lib, nullptr);
    ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(lib, "DllRegisterServer"))(), S_OK);
    FreeLibrary(lib);

    // An outer object that exposes the server's widget as its own.
    struct IOuter : IUnknown {
    protected:
        ~IOuter() = default;
    };
    // Holds the widget's inner IUnknown and hands out its ITestWidget when asked. The inner
    // pointer is owned here and released in the destructor, so the widget lives as long as the
    // outer object.
    class Outer final : public platform::com::Object<Outer, IUnknown> {
    public:
        ~Outer() override
        {
            if (inner) inner->Release();
        }
        IUnknown* inner = nullptr;

    protected:
        IUnknown* FindInterface(REFIID iid) override
        {
            void* p = nullptr;
            // inner is null until the aggregated creation below fills it in, and until then
            // ITestWidget is reported as not found.
            if (iid == IID_ITestWidget && inner && SUCCEEDED(inner->QueryInterface(iid, &p))) {
                // The inner object's QueryInterface added a reference through us; the caller adds its own.
                static_cast<IUnknown*>(p)->Release();
                return static_cast<IUnknown*>(p);
            }
            return nullptr;
        }
    };
    ComPtr<IUnknown> outer;
    ASSERT_EQ(Outer::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&outer)), S_OK);
    // A plain pointer that holds no reference, valid while the outer object lives. It is needed to
    // reach the inner field.
    Outer* impl = static_cast<Outer*>(outer.Get());

    // Aggregation must ask for IUnknown.
    ITestWidget* direct = nullptr;
    // The outer object needs the widget's own IUnknown to control its lifetime, so a request for
    // another interface together with an outer object is refused.
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, outer.Get(), CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&direct)),
              CLASS_E_NOAGGREGATION);
    ASSERT_EQ(CoCreateInstance(CLSID_TestWidget, outer.Get(), CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&impl->inner)),
              S_OK);

    ComPtr<ITestWidget> widget;
    // The query goes to the outer object, whose FindInterface passes it on to the inner widget.
    // The text differs from the plain "widget" of an object created alone.
    ASSERT_EQ(outer.As(&widget), S_OK);
    EXPECT_EQ(Describe(widget.Get()), u"aggregated widget");
    // Identity: the widget's IUnknown is the outer object's.
    ComPtr<IUnknown> identity;
    ASSERT_EQ(widget.As(&identity), S_OK);
    EXPECT_EQ(identity.Get(), outer.Get());
    // The widget's references count on the outer object, so identity and widget must be dropped as
    // well before the outer object can be destroyed and the library become unused.
    identity = nullptr;
    widget = nullptr;
    outer = nullptr;  // releases the inner object with it
    CoFreeUnusedLibraries();
    EXPECT_EQ(platform::com::LoadedServerCount(), 0u);
}

// Nothing is registered for the class in the registry here, so each successful creation has to
// come from the class table.
TEST_F(Activation, ClassTableServesFakesAndRevokes)
{
    ComPtr<IClassFactory> fakeFactory;
    ASSERT_EQ(platform::com::GetClassFactory<FakeWidget>(nullptr, IID_PPV_ARGS(&fakeFactory)), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(
        CoRegisterClassObject(CLSID_TestWidget, fakeFactory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
        S_OK);

    ComPtr<ITestWidget> w;
    ASSERT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&w)), S_OK);
    EXPECT_EQ(Describe(w.Get()), u"fake");
    EXPECT_EQ(platform::com::LoadedServerCount(), 0u);  // nothing was loaded

    ComPtr<IStream> wrong;
    // The class is found but its object lacks IStream, which gives a different error from a class
    // that is not registered.
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&wrong)), E_NOINTERFACE);
    // The fake is registered for in-process use only, so asking for a local server alone does not
    // find it.
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&w)), REGDB_E_CLASSNOTREG);

    {
        // A later registration hides the earlier one until it is revoked.
        platform::com::testing::ScopedClassOverride<SecondFake> again(CLSID_TestWidget);
        ASSERT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&w)), S_OK);
        EXPECT_EQ(Describe(w.Get()), u"second");
    }
    // The override ended with the block above, which uncovers the earlier registration.
    ASSERT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&w)), S_OK);
    EXPECT_EQ(Describe(w.Get()), u"fake");  // the first serves again

    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    // A cookie is good for one revocation; the second attempt is refused.
    EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
    // The test still holds the factory and a widget, yet the class is no longer found: the table
    // entry decides, not living objects.
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&w)), REGDB_E_CLASSNOTREG);
}

// Covers four unusable server entries, namely a relative path, a missing file, a library without
// the entry point and a file that is no library, and checks that none stays loaded.
TEST_F(Activation, BadRegistrationsFailCleanly)
{
    CLSID relative = platform::MakeGuid("{00000000-0000-0000-0000-0000000000A1}");
    CLSID missing = platform::MakeGuid("{00000000-0000-0000-0000-0000000000A2}");
    CLSID noEntry = platform::MakeGuid("{00000000-0000-0000-0000-0000000000A3}");
    CLSID notLibrary = platform::MakeGuid("{00000000-0000-0000-0000-0000000000A4}");
    // Other tests load this library by the same bare name, so what fails here is the relative path
    // in the registration, not the library.
    RegisterPath(relative, u"platform_com_testserver.so");
    RegisterPath(missing, u"/nonexistent/server.so");
    // A real library without DllGetClassObject.
    std::u16string loader;
    {
        // If this library cannot be loaded, loader stays empty and both the registration and the
        // check of this case are skipped.
        HMODULE lib = LoadLibraryW(u"platform_core_testlib.so");
        if (lib) {
            WCHAR path[4096];
            DWORD n = GetModuleFileNameW(lib, path, 4096);
            loader.assign(path, n);
            FreeLibrary(lib);
        }
    }
    if (!loader.empty()) RegisterPath(noEntry, loader);
    // The file exists under an absolute path but holds plain text, so loading it is what has to
    // fail.
    std::filesystem::path text = root().path() / "not-a-library.so";
    {
        FILE* f = fopen(text.c_str(), "w");
        fputs("text", f);
        fclose(f);
    }
    RegisterPath(notLibrary, platform::U16(text.string()));

    ComPtr<IUnknown> u;
    EXPECT_EQ(CoCreateInstance(relative, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&u)), CO_E_DLLNOTFOUND);
    EXPECT_EQ(CoCreateInstance(missing, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&u)), CO_E_DLLNOTFOUND);
    EXPECT_EQ(CoCreateInstance(notLibrary, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&u)), CO_E_DLLNOTFOUND);
    if (!loader.empty()) {
        // The library loads but offers no class objects, which is reported differently from one
        // that cannot be loaded.
        EXPECT_EQ(CoCreateInstance(noEntry, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&u)), CO_E_ERRORINDLL);
    }
    EXPECT_EQ(platform::com::LoadedServerCount(), 0u);
    EXPECT_EQ(CLSIDFromProgID(u"No.Such.Class", nullptr), E_INVALIDARG);
    CLSID c;
    EXPECT_EQ(CLSIDFromProgID(u"No.Such.Class", &c), CO_E_CLASSSTRING);
    // Text that opens like a CLSID but is malformed gives the same error as an unknown ProgID.
    EXPECT_EQ(CLSIDFromProgID(u"{bad", &c), CO_E_CLASSSTRING);
}

TEST(ComGuid, CreatesVersionFourGuidsAndTaskText)
{
    GUID a{}, b{};
    ASSERT_EQ(CoCreateGuid(&a), S_OK);
    ASSERT_EQ(CoCreateGuid(&b), S_OK);
    EXPECT_NE(a, b);
    // The version is the top four bits of Data3: 0x4ABC shifted right by 12 gives 4.
    EXPECT_EQ(a.Data3 >> 12, 4);
    // The top two bits of this byte are the variant and must be 10 in binary: 0xA7 masked with
    // 0xC0 gives 0x80.
    EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(a, &text), S_OK);
    GUID back{};
    // Parsing the text must give back the same GUID. The text is task memory that the caller
    // frees.
    EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_EQ(back, a);
    CoTaskMemFree(text);
}

}  // namespace

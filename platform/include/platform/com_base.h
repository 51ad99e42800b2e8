// COM basics: interface declarations, IUnknown, IClassFactory, task memory and the activation
// functions (CoInitialize, CoCreateInstance, CoGetClassObject, CoRegisterClassObject,
// CoFreeUnusedLibraries).
//
// Activation: CoCreateInstance first asks the process's class table (classes registered with
// CoRegisterClassObject, which is also how tests put fakes in place of real servers), then the
// registry: HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 names the server library by its
// absolute path; the library is loaded once, asked for the class object through its exported
// DllGetClassObject, and freed by CoFreeUnusedLibraries once its DllCanUnloadNow answers S_OK.
// Activation needs CoInitialize(Ex) on the calling thread (CO_E_NOTINITIALIZED otherwise).
#pragma once

#include <type_traits>

#include "platform/core.h"

// ---------------------------------------------------------------------------------------------
// Declaring interfaces
// ---------------------------------------------------------------------------------------------
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT STDAPICALLTYPE
#define STDAPI_(type) extern "C" type STDAPICALLTYPE
#define PURE = 0

namespace platform {

// The id of an interface type and its direct base, declared once per interface with
// PLATFORM_DEFINE_IID. IidOf<T>() is what IID_PPV_ARGS and the smart pointer use.
template <class T>
struct InterfaceTraits;

template <class T>
constexpr const IID& IidOf()
{
    return InterfaceTraits<std::remove_cv_t<T>>::iid;
}

}  // namespace platform

// Declares IID_<Interface> and ties it to the type. `Base` is the interface it derives from
// (void for IUnknown). Use at global scope after the interface's declaration.
#define PLATFORM_DEFINE_IID(Interface, Base, text)                   \
    inline constexpr IID IID_##Interface = platform::MakeGuid(text); \
    template <>                                                      \
    struct platform::InterfaceTraits<Interface> {                    \
        static constexpr const IID& iid = IID_##Interface;           \
        using base = Base;                                           \
    }

#define __uuidof(Type) (platform::IidOf<Type>())
#define IID_PPV_ARGS(pp) \
    platform::IidOf<std::remove_pointer_t<std::remove_reference_t<decltype(*(pp))>>>(), reinterpret_cast<void**>(pp)

// ---------------------------------------------------------------------------------------------
// IUnknown and IClassFactory
// ---------------------------------------------------------------------------------------------
struct IUnknown {
    STDMETHOD(QueryInterface)(REFIID iid, void** object) PURE;
    STDMETHOD_(ULONG, AddRef)() PURE;
    STDMETHOD_(ULONG, Release)() PURE;

protected:
    ~IUnknown() = default;  // objects delete themselves in Release, never through an interface
};
using LPUNKNOWN = IUnknown*;
PLATFORM_DEFINE_IID(IUnknown, void, "{00000000-0000-0000-C000-000000000046}");

struct IClassFactory : IUnknown {
    STDMETHOD(CreateInstance)(IUnknown* outer, REFIID iid, void** object) PURE;
    STDMETHOD(LockServer)(BOOL lock) PURE;

protected:
    ~IClassFactory() = default;
};
using LPCLASSFACTORY = IClassFactory*;
PLATFORM_DEFINE_IID(IClassFactory, IUnknown, "{00000001-0000-0000-C000-000000000046}");

// ---------------------------------------------------------------------------------------------
// Initialisation, activation, task memory
// ---------------------------------------------------------------------------------------------
#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_MULTITHREADED 0x0
#define COINIT_DISABLE_OLE1DDE 0x4
#define COINIT_SPEED_OVER_MEMORY 0x8

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

#define REGCLS_SINGLEUSE 0
#define REGCLS_MULTIPLEUSE 1
#define REGCLS_MULTI_SEPARATE 2
#define REGCLS_SUSPENDED 4

// Per-thread counting: the first call on a thread answers S_OK, later ones S_FALSE; asking for
// the other threading model than the thread already has answers RPC_E_CHANGED_MODE (not
// counted). Every successful call must be paired with CoUninitialize.
HRESULT CoInitialize(LPVOID reserved);
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();
// COM initialisation in the single-threaded model, counted with the same rules; paired with
// OleUninitialize.
HRESULT OleInitialize(LPVOID reserved);
void OleUninitialize();

// REGDB_E_CLASSNOTREG: no class object and no registry entry; CO_E_DLLNOTFOUND: the library named
// by InprocServer32 is missing, relative or not loadable; CO_E_ERRORINDLL: it has no
// DllGetClassObject; otherwise whatever the class object answers (CLASS_E_NOAGGREGATION...).
// Only in-process contexts are served: a context without CLSCTX_INPROC_SERVER or
// CLSCTX_INPROC_HANDLER gives REGDB_E_CLASSNOTREG. The platform serves
// CLSID_StdGlobalInterfaceTable itself (com_marshal.h). *object is set to null on every failure.
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID iid, LPVOID* object);
HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, LPVOID serverInfo, REFIID iid, LPVOID* object);

// The process's class table. The registered object is held (AddRef) until revoked; the cookie
// identifies the registration. Registering a CLSID again hides the earlier registration until
// the later one is revoked.
HRESULT CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN classObject, DWORD clsContext, DWORD flags, LPDWORD cookie);
HRESULT CoRevokeClassObject(DWORD cookie);

// Unloads every server library loaded by activation whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();
void CoFreeUnusedLibrariesEx(DWORD unloadDelay, DWORD reserved);

LPVOID CoTaskMemAlloc(SIZE_T size);
LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size);
void CoTaskMemFree(LPVOID block);

// New random (version 4) GUID.
HRESULT CoCreateGuid(GUID* guid);
// Braced text of a GUID in task memory (CoTaskMemFree).
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
HRESULT StringFromIID(REFIID iid, LPOLESTR* text);
// ProgID ("Server.Class.1") <-> CLSID through HKEY_CLASSES_ROOT\<ProgID>\CLSID and
// HKEY_CLASSES_ROOT\CLSID\{clsid}\ProgID. A braced GUID text is also accepted by CLSIDFromProgID.
HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid);
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId);

// Signatures of the exports of an in-process server library.
using LPFNGETCLASSOBJECT = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
using LPFNCANUNLOADNOW = HRESULT (*)();

namespace platform::com {

// Number of server libraries that activation currently holds loaded (for tests of unloading).
std::size_t LoadedServerCount();

}  // namespace platform::com

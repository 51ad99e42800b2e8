// COM initialisation, the class table, activation of in-process servers and task memory.
#include <sys/random.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com_base.h"
#include "platform/com_ptr.h"
#include "platform/registry.h"
#include "platform/shell.h"

namespace platform::com::detail {
HRESULT BuiltinClassObject(REFCLSID clsid, REFIID iid, void** out);
void EnterApartment(bool singleThreaded);
void LeaveApartment();
}  // namespace platform::com::detail

namespace {

// Per-thread initialisation: how often, and with which model.
thread_local int t_initCount = 0;
// Meaningful only while the count is above zero; the next first initialisation overwrites it.
thread_local DWORD t_model = 0;

// Each entry owns one reference to its class object, taken on registration and given back on
// revocation.
struct Registration {
    DWORD cookie;
    CLSID clsid;
    IUnknown* object;
};

// In the cached entries `getClassObject` is never null. `canUnloadNow` may be, and such a library
// stays loaded.
struct Server {
    HMODULE module = nullptr;
    LPFNGETCLASSOBJECT getClassObject = nullptr;
    LPFNCANUNLOADNOW canUnloadNow = nullptr;
};

// One lock for the class table and the loaded servers. It is recursive because a server's
// class object may itself activate other classes while it is held.
std::recursive_mutex& Mutex()
{
    static auto* m = new std::recursive_mutex();
    return *m;
}
// Never destroyed: objects and libraries may outlive static destruction at exit.
std::vector<Registration>& Table()
{
    static auto* t = new std::vector<Registration>();
    return *t;
}
// Keyed by library path, not by class, so classes served by the same library share one entry and
// one module handle.
std::map<std::u16string, Server>& Servers()
{
    static auto* s = new std::map<std::u16string, Server>();
    return *s;
}
// Guarded by Mutex(). Starting at 1 keeps 0 from being the first cookie.
DWORD g_nextCookie = 1;

// Reads the default value of HKCR\<path> as text (REG_SZ or REG_EXPAND_SZ).
LSTATUS ReadClassesText(const std::u16string& path, std::u16string* out)
{
    HKEY key = nullptr;
    if (LSTATUS e = RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, &key)) return e;
    DWORD type = 0, size = 0;
    LSTATUS e = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size);
    std::u16string text;
    if (e == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) e = ERROR_INVALID_DATA;
    if (e == ERROR_SUCCESS) {
        // `size` is in bytes. "ab" stored with its terminator takes 6: the buffer gets 4 units, is
        // cut back to 3, and loses the stored null below, leaving 2. Values stored without a
        // terminator work as well.
        text.resize(size / 2 + 1);
        e = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
        text.resize(size / 2);
        while (!text.empty() && text.back() == 0) text.pop_back();
    }
    RegCloseKey(key);
    if (e == ERROR_SUCCESS && type == REG_EXPAND_SZ) {
        // Paths may be written with environment variables (%ProgramFiles%...).
        DWORD need = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
        std::u16string expanded(need, u'\0');
        // `need` counts the terminating null, which the resize below removes. A different count on
        // the second call means the expansion no longer fits what was measured, so the value is
        // rejected.
        if (need == 0 || ExpandEnvironmentStringsW(text.c_str(), expanded.data(), need) != need)
            return ERROR_INVALID_DATA;
        expanded.resize(need - 1);
        text = std::move(expanded);
    }
    // The caller's string is written only on success.
    if (e == ERROR_SUCCESS) *out = std::move(text);
    return e;
}

// The server library of a class, loaded on first use and kept until CoFreeUnusedLibraries.
HRESULT LoadServer(REFCLSID clsid, Server* out)
{
    // The caller must hold Mutex(), because the server map is read and changed here without
    // locking.
    std::u16string path;
    LSTATUS e = ReadClassesText(u"CLSID\\" + platform::GuidToString(clsid) + u"\\InprocServer32", &path);
    if (e != ERROR_SUCCESS) return REGDB_E_CLASSNOTREG;
    // Only absolute paths are accepted. An embedded null would end the path early for
    // LoadLibraryW, so the library loaded would differ from the one named by the cache key.
    if (path.empty() || path[0] != u'/' || path.find(u'\0') != std::u16string::npos) return CO_E_DLLNOTFOUND;
    auto it = Servers().find(path);
    if (it != Servers().end()) {
        *out = it->second;
        return S_OK;
    }
    Server server;
    server.module = LoadLibraryW(path.c_str());
    if (!server.module) return CO_E_DLLNOTFOUND;
    server.getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(server.module, "DllGetClassObject"));
    server.canUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(server.module, "DllCanUnloadNow"));
    if (!server.getClassObject) {
        FreeLibrary(server.module);
        return CO_E_ERRORINDLL;
    }
    // Cached only after the entry point was found, so a library that fails the check above is
    // freed and leaves no entry.
    Servers()[path] = server;
    *out = server;
    return S_OK;
}

// Looks in three places in order: objects registered at run time, the built-in classes, then the
// library named in the registry. A registration therefore overrides the other two for its class.
HRESULT ClassObject(REFCLSID clsid, DWORD context, REFIID iid, void** out)
{
    if (!(context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER))) return REGDB_E_CLASSNOTREG;
    // Held through the calls into the server, so that CoFreeUnusedLibraries on another thread
    // cannot unload the library between the lookup and the call.
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    // Searched from the back: of several registrations for one class the newest wins, and revoking
    // it uncovers the one before.
    for (auto it = Table().rbegin(); it != Table().rend(); ++it) {
        if (it->clsid == clsid) return it->object->QueryInterface(iid, out);
    }
    // REGDB_E_CLASSNOTREG means "not a built-in class" and lets the search go on. Any other
    // result, failures included, is final.
    if (HRESULT hr = platform::com::detail::BuiltinClassObject(clsid, iid, out); hr != REGDB_E_CLASSNOTREG) return hr;
    Server server;
    if (HRESULT hr = LoadServer(clsid, &server); FAILED(hr)) return hr;
    return server.getClassObject(clsid, iid, out);
}

}  // namespace

HRESULT CoInitialize(LPVOID reserved)
{
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

HRESULT CoInitializeEx(LPVOID, DWORD coInit)
{
    // Only this bit counts, the other flags are ignored: the model is either
    // COINIT_APARTMENTTHREADED or 0.
    DWORD model = coInit & COINIT_APARTMENTTHREADED;
    // A refused call is not counted and must not be matched by CoUninitialize. A repeat that
    // answers S_FALSE is counted and needs its own.
    if (t_initCount > 0 && model != t_model) return RPC_E_CHANGED_MODE;
    t_model = model;
    if (t_initCount++ > 0) return S_FALSE;
    platform::com::detail::EnterApartment(model == COINIT_APARTMENTTHREADED);
    return S_OK;
}

void CoUninitialize()
{
    // Surplus calls do nothing; the apartment ends when the last counted initialisation is undone.
    if (t_initCount > 0 && --t_initCount == 0) platform::com::detail::LeaveApartment();
}

HRESULT OleInitialize(LPVOID reserved)
{
    // Shares the counter with CoInitializeEx, so it fails with RPC_E_CHANGED_MODE on a thread
    // already initialised as multithreaded.
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}
void OleUninitialize()
{
    CoUninitialize();
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID, REFIID iid, LPVOID* object)
{
    if (!object) return E_INVALIDARG;
    *object = nullptr;
    if (t_initCount == 0) return CO_E_NOTINITIALIZED;
    HRESULT hr = ClassObject(clsid, context, iid, object);
    if (FAILED(hr)) *object = nullptr;
    return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* object)
{
    if (!object) return E_POINTER;
    *object = nullptr;
    // An aggregating outer object needs the inner object's own IUnknown to control its lifetime,
    // so no other interface may be asked for.
    if (outer && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    if (t_initCount == 0) return CO_E_NOTINITIALIZED;
    platform::com::ComPtr<IClassFactory> factory;
    HRESULT hr = ClassObject(clsid, context, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    // Guards against a class object that reports success but hands out no pointer.
    if (!factory) return E_UNEXPECTED;
    hr = factory->CreateInstance(outer, iid, object);
    if (FAILED(hr)) *object = nullptr;
    return hr;
}

HRESULT CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN classObject, DWORD, DWORD, LPDWORD cookie)
{
    if (!classObject || !cookie) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    // The table's own reference; CoRevokeClassObject releases it. The context and flags arguments
    // have no effect.
    classObject->AddRef();
    *cookie = g_nextCookie++;
    Table().push_back({*cookie, clsid, classObject});
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie)
{
    // The reference is carried out of the locked block and released afterwards, so the object's
    // destructor does not run under the table's lock. An unknown or already revoked cookie leaves
    // this null.
    IUnknown* released = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(Mutex());
        auto& table = Table();
        for (auto it = table.begin(); it != table.end(); ++it) {
            if (it->cookie == cookie) {
                released = it->object;
                table.erase(it);
                break;
            }
        }
    }
    if (!released) return E_INVALIDARG;
    released->Release();
    return S_OK;
}

void CoFreeUnusedLibraries()
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    auto& servers = Servers();
    for (auto it = servers.begin(); it != servers.end();) {
        // The entry goes together with the library, since its function pointers would dangle. The
        // next activation loads the library again.
        if (it->second.canUnloadNow && it->second.canUnloadNow() == S_OK) {
            FreeLibrary(it->second.module);
            it = servers.erase(it);
        } else {
            ++it;
        }
    }
}

void CoFreeUnusedLibrariesEx(DWORD, DWORD)
{
    // Both arguments, the unload delay among them, are ignored.
    CoFreeUnusedLibraries();
}

LPVOID CoTaskMemAlloc(SIZE_T size)
{
    // A request for zero bytes still gets a block, so null can only mean that memory ran out.
    return std::malloc(size ? size : 1);
}
LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size)
{
    // Size 0 is raised to 1 because realloc with zero may free the block. A null block makes this
    // a plain allocation.
    return std::realloc(block, size ? size : 1);
}
void CoTaskMemFree(LPVOID block)
{
    std::free(block);
}

HRESULT CoCreateGuid(GUID* guid)
{
    if (!guid) return E_INVALIDARG;
    BYTE bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may deliver fewer bytes than asked for, so the loop fills the rest. On failure
        // the caller's GUID is untouched.
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) return E_FAIL;
        got += static_cast<std::size_t>(n);
    }
    std::memcpy(guid, bytes, sizeof bytes);
    // Marks the GUID as version 4, random: the top four bits of Data3 become 4, so 0xABCD turns
    // into 0x4BCD. The next line sets the variant bits to binary 10, so 0xFF turns into 0xBF.
    guid->Data3 = static_cast<WORD>((guid->Data3 & 0x0FFF) | 0x4000);
    guid->Data4[0] = static_cast<BYTE>((guid->Data4[0] & 0x3F) | 0x80);
    return S_OK;
}

namespace {
// The copy includes the terminating null: two characters take (2 + 1) * 2 = 6 bytes. The caller
// owns the block and frees it with CoTaskMemFree.
HRESULT TaskText(const std::u16string& text, LPOLESTR* out)
{
    auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
    if (!p) return E_OUTOFMEMORY;
    std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(OLECHAR));
    *out = p;
    return S_OK;
}
}  // namespace

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text)
{
    if (!text) return E_INVALIDARG;
    return TaskText(platform::GuidToString(clsid), text);
}

HRESULT StringFromIID(REFIID iid, LPOLESTR* text)
{
    return StringFromCLSID(iid, text);
}

HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid)
{
    if (!progId || !clsid) return E_INVALIDARG;
    // Text in braces is parsed as a CLSID directly, without a registry lookup.
    if (progId[0] == u'{') return CLSIDFromString(progId, clsid);
    std::u16string name(progId);
    // A backslash would make the name reach into a deeper key instead of naming one directly under
    // HKEY_CLASSES_ROOT.
    if (name.empty() || name.find(u'\\') != std::u16string::npos || !platform::IsValidUtf16(name))
        return CO_E_CLASSSTRING;
    std::u16string text;
    if (ReadClassesText(name + u"\\CLSID", &text) != ERROR_SUCCESS) return CO_E_CLASSSTRING;
    // Parsed into a local, so the caller's CLSID keeps its value if the registry text is
    // malformed.
    CLSID found;
    if (!platform::GuidFromString(std::u16string_view(text), &found)) return CO_E_CLASSSTRING;
    *clsid = found;
    return S_OK;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId)
{
    if (!progId) return E_INVALIDARG;
    *progId = nullptr;
    std::u16string text;
    if (ReadClassesText(u"CLSID\\" + platform::GuidToString(clsid) + u"\\ProgID", &text) != ERROR_SUCCESS) {
        return REGDB_E_CLASSNOTREG;
    }
    return TaskText(text, progId);
}

namespace platform::com {

std::size_t LoadedServerCount()
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    // Counts distinct library paths; built-in classes and objects registered at run time do not
    // appear here.
    return Servers().size();
}

}  // namespace platform::com

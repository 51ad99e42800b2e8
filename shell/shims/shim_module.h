// What the three shim servers share: their exports, their object count, and loading the
// implementation library that an object forwards to.
#pragma once

#include <string>

#include "baselib/KrResourceLibrary.h"
#include "platform/com_object.h"
#include "platform/com_registrar.h"
#include "platform/core_library.h"

#define KR_SHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace shell {

// The implementation library one shim object forwards to: loaded on first use, freed with the
// object, so that the library's state lives as long as some object holds it.
class ImplementationLibrary {
public:
    ImplementationLibrary() = default;
    ~ImplementationLibrary()
    {
        if (module_) FreeLibrary(module_);
    }
    ImplementationLibrary(const ImplementationLibrary&) = delete;
    ImplementationLibrary& operator=(const ImplementationLibrary&) = delete;

    HMODULE Get() const { return module_; }
    // Loads `name` by bare name unless loaded; then, when `folder` is not empty, from that folder.
    HMODULE Load(const std::u16string& name, const std::u16string& folder = std::u16string())
    {
        if (module_) return module_;
        module_ = LoadLibraryW(name.c_str());
        if (!module_ && !folder.empty()) module_ = LoadLibraryW((folder + u"/" + name).c_str());
        return module_;
    }
    template <class F>
    F Find(LPCSTR name) const
    {
        return module_ ? reinterpret_cast<F>(GetProcAddress(module_, name)) : nullptr;
    }

private:
    HMODULE module_ = nullptr;
};

// A shim's resource library, loaded at process attach and freed at detach.
class ShimResources {
public:
    void Attach(const char16_t* name) { library_ = LoadResourceLibrary(name, ResourcesInstallDir()); }
    void Detach()
    {
        if (library_) FreeLibrary(library_);
        library_ = nullptr;
    }

private:
    HMODULE library_ = nullptr;
};

// DllGetClassObject of a server of the one class T.
template <class T>
HRESULT ClassObject(const GUID& served, REFCLSID clsid, REFIID iid, void** object, platform::com::ServerModule* objects)
{
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != served) return CLASS_E_CLASSNOTAVAILABLE;
    return platform::com::GetClassFactory<T>(objects, iid, object);
}

// Registers (or removes) a server's scripts, with %MODULE%, %MODULEDIR% and %APPID% replaced;
// removal runs them in the opposite order.
HRESULT RunShimScripts(const void* moduleAddress, const std::u16string& appId,
                       std::initializer_list<std::u16string> scripts, bool doRegister);

// The type-library keys of a server.
std::u16string TypeLibraryScript(const std::u16string& libraryId, const std::u16string& description);
// The keys of a server's dual interface `iid` named `name`, in its type library `libraryId` and
// reached through the standard dispatch proxy.
std::u16string DualInterfaceScript(const std::u16string& libraryId, REFIID iid, const std::u16string& name);

}  // namespace shell

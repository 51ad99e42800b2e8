// The MIME filter's module: its objects and locks, its resources (with the resource library in
// front of them once loaded), its class object and its registration.
#pragma once

#include <mutex>
#include <string>

#include "platform/com_object.h"
#include "platform/resources.h"

class TokenFilterModule {
public:
    static TokenFilterModule& Instance();

    // Process attach: the resources of `self` (null: the running program) serve the module, and
    // the resource library "KrTokenHandlerRes" is put in front of them unless one is loaded.
    void Attach(HINSTANCE self);
    // Process detach: frees the resource library.
    void Detach();

    platform::com::ServerModule& Objects() { return objects_; }
    platform::ModuleResources& Resources() { return resources_; }
    HMODULE ResourceLibrary() const { return resourceLibrary_; }

    HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** out);
    HRESULT CanUnloadNow() const { return objects_.CanUnloadNow(); }
    HRESULT RegisterServer();
    HRESULT UnregisterServer();

private:
    TokenFilterModule() = default;
    HRESULT RunScript(UINT id, bool doRegister);

    std::mutex mutex_;
    platform::com::ServerModule objects_;
    platform::ModuleResources resources_;
    HMODULE resourceLibrary_ = nullptr;
};

// The path of the library the filter's code is in (the program when linked into it).
std::u16string TokenFilterModulePath();

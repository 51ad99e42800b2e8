// The add-in's module: its live-object count, resources (the resource library in front of the
// module's own), class objects and registration. One per library; the exports call into it.
#pragma once

#include <mutex>
#include <string>

#include "platform/com.h"
#include "platform/resources.h"

// The add-in's type library and the classes it registers.
inline constexpr GUID LIBID_KrOUTLOOKLib = platform::MakeGuid("{C88D63B4-D1A3-4DFE-85C6-A6727537FC07}");
inline constexpr CLSID CLSID_InspectorWrap = platform::MakeGuid("{848CD818-4401-40EC-AED3-F26326C1C344}");
inline constexpr CLSID CLSID_ApplicationWrap = platform::MakeGuid("{D2362AF0-92CD-409B-AF4E-E3E828996026}");
inline constexpr CLSID CLSID_WordWrap = platform::MakeGuid("{A7FAB56F-5DEF-4DA5-8DBF-5512A5C39888}");
inline constexpr CLSID CLSID_ExplorerWrap = platform::MakeGuid("{131250A7-5688-43C4-A0E8-1C0E578D9461}");

class KrOutlookModule {
public:
    static KrOutlookModule& Instance();

    platform::com::ServerModule& Objects() { return objects_; }
    // Where strings and dialogs are looked up: the resource library in front of the module.
    platform::ModuleResources& Resources() { return resources_; }
    HINSTANCE ResourceInstance() const { return resources_.GetResourceInstance(); }

    // Process attach: loads "KrOutlookRes.dll" by its full path only, from the folder named by
    // HKLM "Software\Orvanta" HubvaneResourcesInstallDir, else from the module's own folder, and
    // reads the subject indicator's switch. Runs once.
    void Attach();
    // Process detach: frees the resource library.
    void Detach();
    HMODULE ResourceLibrary() const { return resourceLibrary_; }

    HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** out);
    HRESULT CanUnloadNow() const { return objects_.CanUnloadNow(); }
    HRESULT RegisterServer();
    HRESULT UnregisterServer();

private:
    KrOutlookModule();
    ~KrOutlookModule() { Detach(); }

    platform::com::ServerModule objects_;
    platform::ModuleResources resources_;
    std::once_flag attached_;
    HMODULE resourceLibrary_ = nullptr;
};

// The module's own path (absolute), for registration.
std::u16string KrOutlookModulePath();

// The mail COM server's module: its live-object count, resource instances, class objects and
// registration. One per library; the four exports of the shared library call into it.
#pragma once

#include <mutex>
#include <string>

#include "mailcom/KrCOM2Lib.h"
#include "platform/com.h"
#include "platform/resources.h"

class CKrCOM2Module {
public:
    static CKrCOM2Module& Instance();

    // Counts every live object of the server and every LockServer lock.
    platform::com::ServerModule& Objects() { return objects_; }
    // Where dialogs and strings are looked up: the resource library in front of the server itself.
    platform::ModuleResources& Resources() { return resources_; }
    std::u16string LoadString(UINT id) const { return resources_.LoadString(id); }

    // The process's Global Interface Table, asked for on first use and kept.
    IGlobalInterfaceTable* GlobalInterfaceTable();
    // The registered key-store message, 0 when it could not be registered.
    UINT KeyStoreRefreshMessage();

    // Process attach: loads the resource library "KrCom2Res" by its full path only, from the
    // folder named by HKLM "Software\Orvanta" HubvaneResourcesInstallDir, else from the server's
    // own folder; never by its bare name through the search path. Runs once.
    void Attach();
    // Process detach: takes the proxies back and frees the resource library.
    void Detach();
    HMODULE ResourceLibrary() const { return resourceLibrary_; }

    HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** out);
    HRESULT CanUnloadNow() const { return objects_.CanUnloadNow(); }
    HRESULT RegisterServer();
    HRESULT UnregisterServer();

private:
    CKrCOM2Module();
    ~CKrCOM2Module() { Detach(); }

    platform::com::ServerModule objects_;
    platform::ModuleResources resources_;
    std::once_flag attached_;
    HMODULE resourceLibrary_ = nullptr;
    std::mutex mutex_;  // class objects and the Global Interface Table
    IGlobalInterfaceTable* git_ = nullptr;
    UINT keyStoreMessage_ = 0;
    bool keyStoreMessageAsked_ = false;
};

// The proxies through which the server's interfaces cross apartments (its proxy and stub part).
// Registered by the module on attach; idempotent.
void RegisterKrCOM2Proxies();
// Takes them back (on unload), where they are still this library's.
void RevokeKrCOM2Proxies();

// The module path of the server (absolute), for registration.
std::u16string KrCOM2ModulePath();

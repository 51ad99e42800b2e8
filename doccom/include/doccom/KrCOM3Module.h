// The document COM server's module: its live-object count, its resource library, its class table
// and its registration. One per library; the four exports of the KrCOM3 shared library call into
// it, and every object of the server counts itself in Objects().
#pragma once

#include <mutex>
#include <string>

#include "doccom/KrCOM3Lib.h"
#include "platform/com.h"
#include "platform/resources.h"

class CKrCOM3Module {
public:
    static CKrCOM3Module& Instance();

    // Counts every live object of the server, every live class object and every LockServer lock.
    platform::com::ServerModule& Objects() { return objects_; }

    // Process attach: loads the resource library "KrCom3Res" by its full path only, from the
    // folder named by HKLM "Software\Orvanta" HubvaneResourcesInstallDir, and puts it in front of
    // the server's own resources; never by its bare name through the search path. Without it the
    // server's own table serves. Runs once until Detach.
    void Attach();
    // Process detach: frees the resource library.
    void Detach();
    HMODULE ResourceLibrary() const;

    HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** out);
    HRESULT CanUnloadNow() const { return objects_.CanUnloadNow(); }
    HRESULT RegisterServer();
    HRESULT UnregisterServer();

private:
    CKrCOM3Module();
    ~CKrCOM3Module() { Detach(); }

    platform::com::ServerModule objects_;
    mutable std::mutex mutex_;
    bool attached_ = false;
    HMODULE resourceLibrary_ = nullptr;
};

// The absolute path of the server library (the program when the server is linked into it).
std::u16string KrCOM3ModulePath();

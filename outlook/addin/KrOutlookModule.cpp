/*
 * Connects the add-in's library to COM and prepares the process it is loaded into. GetClassObject
 * picks a class factory by class identifier and gives each one the same objects_ member. Attach
 * runs its set-up once, choosing the source of the resources before the signature dialog is
 * installed; Detach takes back only the resource library. Registration and removal walk the same
 * list of class scripts and finish with the type library.
 */
#include "outlook/KrOutlookModule.h"

#include <utility>

#include "KrOutlookResources.h"
#include "baselib/KrBase.h"
#include "outlook/ApplicationWrap.h"
#include "outlook/EncryptedMessageIndicator.h"
#include "outlook/ExplorerWrap.h"
#include "outlook/InspectorWrap.h"
#include "outlook/RestoreManager.h"
#include "outlook/SignatureDlg.h"
#include "outlook/WordWrap.h"

namespace {

// The library this code is in, or the program when it is linked into the program itself.
HMODULE OwnModule()
{
    return platform::ModuleOfAddress(reinterpret_cast<const void*>(&krol::FillResources));
}

// Runs one script with %MODULE% and %MODULEDIR% filled in: a module "/opt/kr/addin.dll" gives the
// folder "/opt/kr". Scripts are always read from the own module, so a replacement resource library
// does not affect registration.
HRESULT RunScript(UINT id, bool doRegister)
{
    std::u16string module = KrOutlookModulePath();
    std::u16string folder = module.substr(0, module.rfind(u'/'));
    platform::com::RegistrarReplacements replacements = {{u"MODULE", module}, {u"MODULEDIR", folder}};
    return platform::com::UpdateRegistryFromResource(OwnModule(), id, replacements, doRegister);
}

}  // namespace

std::u16string KrOutlookModulePath()
{
    return platform::com::ModulePathOf(reinterpret_cast<const void*>(&krol::FillResources));
}

KrOutlookModule& KrOutlookModule::Instance()
{
    // Unloading only follows DllCanUnloadNow's S_OK, when no object is left to use it.
    static KrOutlookModule module;
    return module;
}

KrOutlookModule::KrOutlookModule() : resources_(OwnModule()) {}

void KrOutlookModule::Attach()
{
    // Later calls do nothing, even after Detach, so a released resource library is not loaded a
    // second time.
    std::call_once(attached_, [this] {
        std::u16string folder =
            KrBase::GetMachineRegistryString(u"Software\\Orvanta", u"HubvaneResourcesInstallDir", 1024);
        if (folder.empty()) {
            std::u16string module = KrOutlookModulePath();
            auto slash = module.rfind(u'/');
            if (slash != std::u16string::npos) folder = module.substr(0, slash);
        }
        // By full path only: a bare name would take the first library of that name on the
        // search path into the mail client and the word processor.
        HMODULE library = folder.empty() ? nullptr : KrBase::LoadLibraryFromFolder(u"KrOutlookRes.dll", folder);
        // A missing library is no error: resources_ then keeps the own module it got in the
        // constructor.
        if (library) {
            resourceLibrary_ = library;
            resources_.SetResourceInstance(library);
        }
        EncryptedMessageIndicator::Initialize();
        InstallSignatureDialog();
        RestoreManager::Install();
    });
}

void KrOutlookModule::Detach()
{
    // The member is emptied first, so a second Detach finds nothing to free. The resources must
    // let go of the library before FreeLibrary, or lookups would use a handle that is gone.
    if (HMODULE library = std::exchange(resourceLibrary_, nullptr)) {
        resources_.SetResourceInstance(nullptr);
        FreeLibrary(library);
    }
}

HRESULT KrOutlookModule::GetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    if (clsid == CLSID_ApplicationWrap) return platform::com::GetClassFactory<ApplicationWrap>(&objects_, iid, out);
    if (clsid == CLSID_InspectorWrap) return platform::com::GetClassFactory<InspectorWrap>(&objects_, iid, out);
    if (clsid == CLSID_ExplorerWrap) return platform::com::GetClassFactory<ExplorerWrap>(&objects_, iid, out);
    if (clsid == CLSID_WordWrap) return platform::com::GetClassFactory<WordWrap>(&objects_, iid, out);
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT KrOutlookModule::RegisterServer()
{
    for (UINT script : krol::ClassScripts()) {
        if (HRESULT hr = RunScript(script, true); FAILED(hr)) return hr;
    }
    return RunScript(krol::kTypeLibraryScript, true);
}

HRESULT KrOutlookModule::UnregisterServer()
{
    // Unlike registration, removal goes on after a failure, so one bad entry does not keep the
    // others registered. The first failure is the one returned.
    HRESULT first = S_OK;
    for (UINT script : krol::ClassScripts()) {
        HRESULT hr = RunScript(script, false);
        if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    }
    HRESULT hr = RunScript(krol::kTypeLibraryScript, false);
    return FAILED(hr) && SUCCEEDED(first) ? hr : first;
}

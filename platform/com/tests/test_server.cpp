// A small in-process server: one aggregatable class, registered by DllRegisterServer.
#include "platform/com_object.h"
#include "test_server_api.h"

namespace {

// Shared by the widgets, the class factory and DllCanUnloadNow, so the unload answer comes from
// the same object they were given.
platform::com::ServerModule g_module;

class Widget final : public platform::com::Object<Widget, ITestWidget> {
public:
    Widget() : Object(&g_module) {}
    STDMETHODIMP Add(LONG a, LONG b, LONG* sum) override
    {
        if (!sum) return E_POINTER;
        *sum = a + b;
        return S_OK;
    }
    STDMETHODIMP Describe(BSTR* text) override
    {
        // Reports whether the widget was created inside an outer object, which lets a caller see
        // the aggregation.
        if (!text) return E_POINTER;
        *text = SysAllocString(IsAggregated() ? u"aggregated widget" : u"widget");
        return *text ? S_OK : E_OUTOFMEMORY;
    }
};

// Both registering and unregistering use this one description, so they name the same keys. The
// function passes its own address to find the path of the library it lives in.
platform::com::InprocServerRegistration Registration()
{
    return {
        CLSID_TestWidget, u"Widget Class",   platform::com::ModulePathOf(reinterpret_cast<const void*>(&Registration)),
        u"Apartment",     kTestWidgetProgId, kTestWidgetVersionIndependentProgId};
}

}  // namespace

// Keeps the entry points unmangled and visible, so they can be looked up by name.
#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    // The output is already null here, so an unknown class leaves no stale pointer.
    if (clsid != CLSID_TestWidget) return CLASS_E_CLASSNOTAVAILABLE;
    return platform::com::GetClassFactory<Widget>(&g_module, iid, out);
}

EXPORT HRESULT DllCanUnloadNow()
{
    return g_module.CanUnloadNow();
}
EXPORT HRESULT DllRegisterServer()
{
    return platform::com::RegisterInprocServer(Registration());
}
EXPORT HRESULT DllUnregisterServer()
{
    return platform::com::UnregisterInprocServer(Registration());
}

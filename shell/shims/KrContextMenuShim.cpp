// KrContextMenuShim: the context-menu and icon handler that hands every call to KrContextMenuImpl.
#include <string>

#include "platform/com_persist.h"
#include "platform/shell_ext.h"
#include "shell/KrContextMenuImpl.h"
#include "shell/ShellShims.h"
#include "shim_module.h"

namespace {

// A thin COM object stands between the shell and KrContextMenuImpl.dll: nearly every menu and icon
// call is passed to the exported function of the matching name. Find loads that library on first
// use and looks the function up again on each call, so a missing library turns into an error code
// for the shell. The object itself keeps only the library and the path given to Load, which
// GetIconLocation passes on. The exported entry points create the object, report whether the
// library may be unloaded and write or remove its registry keys.
shell::ShimResources g_resources;
platform::com::ServerModule g_objects;

class MenuHandlerShim final : public platform::com::Object<MenuHandlerShim, IShellExtInit, IContextMenu3, IPersistFile,
                                                           IExtractIconW, IMenuHandlerShim> {
public:
    MenuHandlerShim() : Object(&g_objects) {}

    PLATFORM_DISPATCH_NONE

    // IShellExtInit
    STDMETHODIMP Initialize(LPCITEMIDLIST folder, IDataObject* data, HKEY progIdKey) override
    {
        const auto f = Find<shell::FnInitialize>("fnInitialize");
        // Nothing that identifies this object is passed on, so whatever the later menu calls need
        // from here has to be remembered by the implementation.
        return f ? f(folder, data, progIdKey) : E_INVALIDARG;
    }
    // IContextMenu
    STDMETHODIMP QueryContextMenu(HMENU menu, UINT index, UINT firstId, UINT lastId, UINT flags) override
    {
        const auto f = Find<shell::FnQueryContextMenu>("fnQueryContextMenu");
        // On success the result carries the number of command ids used, counted from firstId, so
        // it must be returned unchanged.
        return f ? f(menu, index, firstId, lastId, flags) : E_INVALIDARG;
    }
    STDMETHODIMP InvokeCommand(CMINVOKECOMMANDINFO* info) override
    {
        const auto f = Find<shell::FnInvokeCommand>("fnInvokeCommand");
        return f ? f(info) : E_INVALIDARG;
    }
    STDMETHODIMP GetCommandString(UINT_PTR command, UINT type, UINT* reserved, LPSTR name, UINT size) override
    {
        const auto f = Find<shell::FnGetCommandString>("fnGetCommandString");
        // For the Unicode request types name really points to wide characters and size counts
        // characters, so the buffer is handed on untouched.
        return f ? f(command, type, reserved, name, size) : E_INVALIDARG;
    }
    // IContextMenu2, IContextMenu3
    STDMETHODIMP HandleMenuMsg(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        const auto f = Find<shell::FnHandleMenuMsg>("fnHandleMenuMsg");
        return f ? f(message, wParam, lParam) : E_INVALIDARG;
    }
    STDMETHODIMP HandleMenuMsg2(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override
    {
        const auto f = Find<shell::FnHandleMenuMsg2>("fnHandleMenuMsg2");
        return f ? f(message, wParam, lParam, result) : E_INVALIDARG;
    }
    // IPersistFile: only the path of the file whose icon is asked for next.
    STDMETHODIMP GetClassID(CLSID*) override { return E_NOTIMPL; }
    STDMETHODIMP IsDirty() override { return E_NOTIMPL; }
    STDMETHODIMP Load(LPCOLESTR fileName, DWORD) override
    {
        // The shell calls this before GetIconLocation. A null name keeps the earlier path and
        // still succeeds.
        if (fileName) path_ = fileName;
        return S_OK;
    }
    STDMETHODIMP Save(LPCOLESTR, BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP SaveCompleted(LPCOLESTR) override { return E_NOTIMPL; }
    STDMETHODIMP GetCurFile(LPOLESTR*) override { return E_NOTIMPL; }
    // IExtractIconW
    STDMETHODIMP GetIconLocation(UINT flags, LPWSTR iconFile, UINT size, int* index, UINT* outFlags) override
    {
        const auto f = Find<shell::FnGetIconLocation>("fnGetIconLocation");
        // S_FALSE instead of an error makes the shell fall back to a default icon. The path is
        // empty if Load has not been called, and the pointer is good only until the next Load
        // changes path_.
        return f ? f(flags, iconFile, size, index, outFlags, path_.c_str()) : S_FALSE;
    }
    // The shell extracts the icon from the location itself.
    STDMETHODIMP Extract(LPCWSTR, UINT, HICON*, HICON*, UINT) override { return S_FALSE; }

private:
    // Loads the library when this object has none yet (a failed load is tried again next time).
    template <class F>
    F Find(LPCSTR name)
    {
        // The result is not checked here: a failed load shows up as a null function, which the
        // callers test for.
        library_.Load(u"KrContextMenuImpl.dll");
        return library_.Find<F>(name);
    }

    shell::ImplementationLibrary library_;
    // Set by Load and read by GetIconLocation, the only state passed from one call to another in
    // this object.
    std::u16string path_;
};

std::u16string ClassScript()
{
    const std::u16string clsid = platform::GuidToString(shell::kMenuHandlerShimClsid);
    std::u16string handlers = u"HKCR\n{\n";
    // Two passes: "*" covers all files and "lnkfile" covers shortcuts. The first yields
    // HKCR\*\shellex\ContextMenuHandlers with the handler's sub-key, whose default value is the
    // class id.
    for (const char16_t* type : {u"*", u"lnkfile"}) {
        // The parents are marked NoRemove since other handlers live under them; only the handler's
        // own sub-key is removed.
        handlers += std::u16string(u"  NoRemove '") + type +
                    u"'\n  {\n    NoRemove shellex\n    {\n      NoRemove ContextMenuHandlers\n      {\n"
                    u"        ForceRemove " +
                    shell::kContextMenuHandlerName + u" = s '" + clsid + u"'\n      }\n    }\n  }\n";
    }
    handlers += u"}\n";
    return platform::com::ClassRegistrationScript({shell::kMenuHandlerShimClsid, u"MenuHandlerShim Class",
                                                   u"KrContextMenuShim.MenuHandlerShim.1",
                                                   u"KrContextMenuShim.MenuHandlerShim", u"Apartment", true,
                                                   shell::kMenuHandlerShimTypeLibrary, true, false}) +
           handlers;
}

HRESULT RunScripts(bool doRegister)
{
    // The class script already contains the menu handler keys, so they come and go together with
    // the class.
    return shell::RunShimScripts(
        reinterpret_cast<const void*>(&ClassScript), u"",
        {ClassScript(),
         shell::TypeLibraryScript(shell::kMenuHandlerShimTypeLibrary, u"KrContextMenuShim 1.0 Type Library"),
         shell::DualInterfaceScript(shell::kMenuHandlerShimTypeLibrary, IID_IMenuHandlerShim, u"IMenuHandlerShim")},
        doRegister);
}

}  // namespace

KR_SHIM_EXPORT BOOL DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    // Attach and Detach are paired over the library's life, and the result stays TRUE whatever
    // Attach does.
    if (reason == DLL_PROCESS_ATTACH) g_resources.Attach(u"KrContextMenuShimRes.dll");
    if (reason == DLL_PROCESS_DETACH) g_resources.Detach();
    return TRUE;
}

KR_SHIM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object)
{
    return shell::ClassObject<MenuHandlerShim>(shell::kMenuHandlerShimClsid, clsid, iid, object, &g_objects);
}

KR_SHIM_EXPORT HRESULT DllCanUnloadNow()
{
    // A live menu object holds the library in memory through g_objects, which its constructor
    // passes to the base class.
    return g_objects.CanUnloadNow();
}

KR_SHIM_EXPORT HRESULT DllRegisterServer()
{
    return RunScripts(true);
}

KR_SHIM_EXPORT HRESULT DllUnregisterServer()
{
    return RunScripts(false);
}

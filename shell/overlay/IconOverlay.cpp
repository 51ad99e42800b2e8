// The icon-overlay handler: protected Office documents and PDF containers get the suite's overlay.
#include <algorithm>
#include <array>
#include <string>

#include "baselib/KrBase.h"
#include "baselib/KrFileTools.h"
#include "baselib/KrResourceLibrary.h"
#include "platform/com_object.h"
#include "platform/com_registrar.h"
#include "platform/resources.h"
#include "platform/shell.h"
#include "platform/shell_ext.h"
#include "shell/DeskvaneIconOverlay.h"
#include "shell/ProtectedOfficeFile.h"
#include "shim_module.h"

// An in-process COM server tells the shell which files carry the overlay and where its icon is
// found. DllGetClassObject hands out handlers tied to g_objects, which DllCanUnloadNow asks
// whether the library may go. IsMemberOf judges a file by its extension and its marking, then as a
// PDF container, while GetOverlayInfo names this module's own file through the handle that DllMain
// stored. Registration and removal run the same scripts, so the two stay in step.
#define KR_OVERLAY_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

HMODULE g_module = nullptr;
HMODULE g_resourceLibrary = nullptr;
platform::com::ServerModule g_objects;

void FillResources(platform::ResourceTable& t)
{
    t.Icon(static_cast<int>(shell::kOverlayIcon), u"protected overlay");
}

// The overlay's own list of Office 2007 types: it holds "xml" and leaves out the add-ins.
bool IsOverlaidOfficeExtension(const std::u16string& extension)
{
    // Entries are lower case without the dot and are compared exactly, so the caller has to lower
    // the extension first. The size must match the number of entries: a larger one would leave
    // null pointers for the comparison to read.
    static constexpr std::array<const char16_t*, 16> kExtensions = {
        u"docx", u"docm", u"dotx", u"dotm", u"xml",  u"xlsx", u"xlsm", u"xlsb",
        u"xltx", u"xltm", u"pptx", u"pptm", u"potx", u"potm", u"ppsx", u"ppsm"};
    return std::any_of(kExtensions.begin(), kExtensions.end(), [&](const char16_t* e) { return extension == e; });
}

std::u16string LoweredExtension(const std::u16string& path)
{
    // The last dot of the whole path counts: "SECRET.DOCX" gives "docx", while a dotless file in a
    // folder "a.b" gives "b\" and the file name, which matches no entry.
    const std::size_t dot = path.rfind(u'.');
    return dot == std::u16string::npos ? std::u16string() : KrBase::LoweredString(path.substr(dot + 1));
}

// Each method below serves both the shell's identifier and the handler's own dual interface.
class IconOverlayHandler final
    : public platform::com::Object<IconOverlayHandler, IShellIconOverlayIdentifier, IDeskvaneIconOverlayHandler> {
public:
    IconOverlayHandler() : Object(&g_objects) {}

    PLATFORM_DISPATCH_NONE

    STDMETHODIMP IsMemberOf(LPCWSTR path, DWORD) override
    {
        if (!path) return S_FALSE;
        try {
            const std::u16string file = path;
            // The extension is tested first, so the marking is looked up only for listed types. A
            // listed file without the mark still goes on to the PDF check.
            if (IsOverlaidOfficeExtension(LoweredExtension(file)) &&
                shell::MarkingOfOfficeFile(file) == shell::OfficeFileMarking::kMarked) {
                return S_OK;
            }
            return KrFileTools::FilePathIsKrPDF(file, false) ? S_OK : S_FALSE;
        } catch (...) {
            // An exception must not cross the COM boundary into the shell; a file that cannot be
            // judged gets no overlay.
            return S_FALSE;
        }
    }
    STDMETHODIMP GetOverlayInfo(LPWSTR iconFile, int size, int* index, DWORD* flags) override
    {
        if (iconFile && size > 0) {
            // Leaves an empty string for the caller if the module's name cannot be read.
            iconFile[0] = 0;
            GetModuleFileNameW(g_module, iconFile, static_cast<DWORD>(size));
            // Keeps a name that was cut off terminated: a size of 5 yields four characters and the
            // zero.
            iconFile[size - 1] = 0;
        }
        // Index 0 is the first icon in the file, and FillResources puts in just one. An icon added
        // ahead of it would change the overlay.
        if (index) *index = 0;
        if (flags) *flags = ISIOI_ICONFILE | ISIOI_ICONINDEX;
        return S_OK;
    }
    STDMETHODIMP GetPriority(int* priority) override
    {
        // Zero is the highest priority when several overlay handlers claim the same file.
        if (priority) *priority = 0;
        return S_OK;
    }
};

std::u16string ClassScript()
{
    platform::com::ClassScriptEntry entry{shell::kIconOverlayClsid,
                                          u"DeskvaneIconOverlayHandler Class",
                                          shell::kIconOverlayProgId,
                                          shell::kIconOverlayVersionIndependentProgId,
                                          u"Apartment",
                                          true,
                                          shell::kIconOverlayTypeLibrary};
    const std::u16string clsid = platform::GuidToString(shell::kIconOverlayClsid);
    // The parent keys are marked NoRemove because other programs share them. Only the handler's
    // own sub-key has ForceRemove, so removal takes that key and leaves the list of overlay
    // identifiers in place. Its default value is the class id, by which the shell creates the
    // handler.
    return platform::com::ClassRegistrationScript(entry) +
           shell::TypeLibraryScript(shell::kIconOverlayTypeLibrary, u"DeskvaneIconOverlay 1.0 Type Library") +
           shell::DualInterfaceScript(shell::kIconOverlayTypeLibrary, IID_IDeskvaneIconOverlayHandler,
                                      u"IDeskvaneIconOverlayHandler") +
           u"HKLM\n{\n  NoRemove SOFTWARE\n  {\n  NoRemove Microsoft\n  {\n  NoRemove Windows\n  {\n"
           u"  NoRemove CurrentVersion\n  {\n  NoRemove Explorer\n  {\n  NoRemove ShellIconOverlayIdentifiers\n  {\n"
           u"    ForceRemove " +
           shell::kIconOverlayName + u" = s '" + clsid + u"'\n  }\n  }\n  }\n  }\n  }\n  }\n}\n";
}

HRESULT RunScripts(bool doRegister)
{
    // One list of scripts serves both directions, so a key added here is also covered on removal.
    return shell::RunShimScripts(reinterpret_cast<const void*>(&FillResources), shell::kIconOverlayAppId,
                                 {platform::com::AppIdRegistrationScript(shell::kIconOverlayName), ClassScript()},
                                 doRegister);
}

}  // namespace

PLATFORM_RESOURCES(FillResources)

KR_OVERLAY_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        // GetOverlayInfo depends on this handle to name the library's file and not that of the
        // host process.
        g_module = static_cast<HMODULE>(instance);
        g_resourceLibrary = LoadResourceLibrary(u"DeskvaneIconOverlayRes.dll", ResourcesInstallDir());
    } else if (reason == DLL_PROCESS_DETACH) {
        // The handle is null when the resource library could not be loaded, which does not stop
        // the handler from loading.
        if (g_resourceLibrary) FreeLibrary(g_resourceLibrary);
        g_resourceLibrary = nullptr;
    }
    return TRUE;
}

KR_OVERLAY_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object)
{
    return shell::ClassObject<IconOverlayHandler>(shell::kIconOverlayClsid, clsid, iid, object, &g_objects);
}

KR_OVERLAY_EXPORT HRESULT DllCanUnloadNow()
{
    // COM may unload the library after S_OK, so each handler has to be constructed with g_objects,
    // or its code could vanish under a live object.
    return g_objects.CanUnloadNow();
}

KR_OVERLAY_EXPORT HRESULT DllRegisterServer()
{
    return RunScripts(true);
}

KR_OVERLAY_EXPORT HRESULT DllUnregisterServer()
{
    return RunScripts(false);
}

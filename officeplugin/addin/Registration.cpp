// The add-in's registration: its class and type library, Office's add-in keys of the three
// applications, and the current user's Open XML encryption provider.
#include "officeplugin/Registration.h"

#include "officeplugin/Connect.h"
#include "platform/com_object.h"
#include "platform/com_registrar.h"
#include "platform/core_message.h"

namespace deskvane {

namespace {

// The script fragment for one application, to stand inside the Office key. It closes each brace it
// opens, so fragments can be joined in a row. NoRemove keeps keys shared with other add-ins when
// unregistering, while ForceRemove clears the add-in's own key.
std::u16string AddInKey(const char16_t* application)
{
    return std::u16string(u"    NoRemove ") + application +
           u"\n    {\n      NoRemove AddIns\n      {\n        ForceRemove 'DeskvaneDocs.Connect'\n        {\n"
           u"          val Description = s 'ZUV services for Office 2007'\n"
           u"          val FriendlyName = s 'Orvanta Leafvane for Office 2007'\n"
           u"          val LoadBehavior = d 3\n        }\n      }\n    }\n";
}

}  // namespace

// Joins the class entry, the type library, the user's provider setting and three add-in fragments.
// RunRegistration fills in the MODULE placeholders. The provider value is the same CLSID text that
// ProviderIsOurs compares with.
std::u16string RegistrationScript()
{
    platform::com::ClassScriptEntry entry{
        CLSID_Connect, u"Connect Class", kConnectProgId, kConnectVersionIndependentProgId, u"Apartment",
        true,          kTypeLibrary};
    entry.appId = false;
    return platform::com::ClassRegistrationScript(entry) + u"HKCR\n{\n  NoRemove TypeLib\n  {\n    ForceRemove '" +
           kTypeLibrary +
           u"'\n    {\n      '1.0' = s 'DeskvaneDocs 1.0 Type Library'\n      {\n"
           u"        '0'\n        {\n          win32 = s '%MODULE%'\n        }\n"
           u"        FLAGS = s '0'\n        HELPDIR = s '%MODULEDIR%'\n      }\n    }\n  }\n}\n"
           u"HKCU\n{\n  NoRemove Software\n  {\n  NoRemove Microsoft\n  {\n  NoRemove Office\n  {\n"
           u"  NoRemove '12.0'\n  {\n  NoRemove Common\n  {\n  NoRemove Security\n  {\n"
           u"    val OpenXMLEncryption = s '" +
           kConnectClsidText +
           u"'\n  }\n  }\n  }\n  }\n  }\n  }\n}\n"
           u"HKLM\n{\n  NoRemove Software\n  {\n  NoRemove Microsoft\n  {\n  NoRemove Office\n  {\n" +
           AddInKey(u"Excel") + AddInKey(u"PowerPoint") + AddInKey(u"Word") + u"  }\n  }\n  }\n}\n";
}

// Runs the same script for registering and unregistering, so both act on the same keys.
HRESULT RunRegistration(const std::u16string& modulePath, bool doRegister)
{
    // Cuts at the last slash: "/a/b/addin.dll" gives "/a/b".
    const std::u16string folder = modulePath.substr(0, modulePath.rfind(u'/'));
    const LCID previous = GetThreadLocale();
    // Changed only for the registry update and put back before either return, so a failed update
    // leaves the thread's locale as it was.
    SetThreadLocale(LOCALE_SYSTEM_DEFAULT);
    const HRESULT hr = platform::com::UpdateRegistryFromScript(
        RegistrationScript(), {{u"MODULE", modulePath}, {u"MODULEDIR", folder}}, doRegister);
    SetThreadLocale(previous);
    if (doRegister) return hr;
    // Unregistering reduces any success code, such as S_FALSE, to S_OK; registering passes the
    // code on as it is.
    return FAILED(hr) ? hr : S_OK;
}

}  // namespace deskvane

/*
 * Applies a shim server's registry scripts and builds the two scripts that describe its type
 * library and dual interface. The builders only return text, in which %MODULE% and %MODULEDIR% may
 * still stand; RunShimScripts works out their values from an address inside the server and passes
 * them to the registrar with each script.
 */
#include "shim_module.h"

#include <vector>

namespace shell {

namespace {

// The standard proxy of dispatch and dual interfaces.
constexpr char16_t kDispatchProxy[] = u"{00020424-0000-0000-C000-000000000046}";

}  // namespace

HRESULT RunShimScripts(const void* moduleAddress, const std::u16string& appId,
                       std::initializer_list<std::u16string> scripts, bool doRegister)
{
    const std::u16string module = platform::com::ModulePathOf(moduleAddress);
    // A module at /opt/a/shim.so gives /opt/a; a path without a slash is kept whole, since substr
    // then runs to the end.
    const std::u16string folder = module.substr(0, module.rfind(u'/'));
    const platform::com::RegistrarReplacements replacements = {
        {u"MODULE", module}, {u"MODULEDIR", folder}, {u"APPID", appId}};
    std::vector<std::u16string> ordered(scripts);
    if (!doRegister) ordered.assign(std::rbegin(scripts), std::rend(scripts));
    HRESULT result = S_OK;
    for (const std::u16string& script : ordered) {
        const HRESULT hr = platform::com::UpdateRegistryFromScript(script, replacements, doRegister);
        if (FAILED(hr)) {
            // Registration stops at the first failure and leaves the earlier scripts applied.
            // Removal goes on through the rest and reports the first failure.
            if (doRegister) return hr;
            if (SUCCEEDED(result)) result = hr;
        }
    }
    return result;
}

std::u16string TypeLibraryScript(const std::u16string& libraryId, const std::u16string& description)
{
    // Both arguments go between single quotes unescaped, so neither may contain one.
    return u"HKCR\n{\n  NoRemove TypeLib\n  {\n    ForceRemove '" + libraryId + u"'\n    {\n      '1.0' = s '" +
           description +
           u"'\n      {\n        '0'\n        {\n          win32 = s '%MODULE%'\n        }\n"
           u"        FLAGS = s '0'\n        HELPDIR = s '%MODULEDIR%'\n      }\n    }\n  }\n}\n";
}

std::u16string DualInterfaceScript(const std::u16string& libraryId, REFIID iid, const std::u16string& name)
{
    return u"HKCR\n{\n  NoRemove Interface\n  {\n    ForceRemove '" + platform::GuidToString(iid) + u"' = s '" + name +
           u"'\n    {\n      ProxyStubClsid32 = s '" + kDispatchProxy + u"'\n      TypeLib = s '" + libraryId +
           u"'\n      {\n        val Version = s '1.0'\n      }\n    }\n  }\n}\n";
}

}  // namespace shell

// Which document programs the machine has, from the machine-wide registry alone.
#include <cstdlib>

#include "baselib/KrBase.h"
#include "baselib/KrFileTools.h"

namespace {

constexpr DWORD kNameLength = 512;
constexpr int kValueLength = 512;
constexpr char16_t kOfficeKey[] = u"Software\\Microsoft\\Office";

// The install path of `application` under the first Office version for which `accept` holds.
template <class Accept>
bool AnyOfficeInstallPath(const std::u16string& application, Accept accept)
{
    for (const std::u16string& version : KrBase::EnumRegistrySubkeys(kOfficeKey, kNameLength)) {
        if (version.find(u'.') == std::u16string::npos) continue;  // application or shared settings
        std::u16string key = std::u16string(kOfficeKey) + u"\\" + version + u"\\" + application + u"\\InstallRoot";
        std::u16string path = KrBase::GetMachineRegistryString(key, u"Path", kValueLength);
        if (!path.empty() && accept(path)) return true;
    }
    return false;
}

}  // namespace

namespace KrFileTools {

bool IsAcrobatProductInstalled(const std::u16string& product)
{
    std::u16string productKey = u"Software\\Adobe\\" + product;
    for (const std::u16string& version : KrBase::EnumRegistrySubkeys(productKey, kNameLength)) {
        if (!KrBase::GetMachineRegistryString(productKey + u"\\" + version + u"\\InstallPath", u"", kValueLength)
                 .empty()) {
            return true;
        }
    }
    return false;
}

bool IsOfficeAppInstalled(const std::u16string& application)
{
    return AnyOfficeInstallPath(application, [](const std::u16string&) { return true; });
}

bool IsWord2007Installed()
{
    return AnyOfficeInstallPath(
        u"Word", [](const std::u16string& path) { return path.find(u"Office12") != std::u16string::npos; });
}

int GetWordMajorVersion()
{
    static const std::u16string kPrefix = u"Word.Application.";
    std::u16string value =
        KrBase::GetMachineRegistryString(u"SOFTWARE\\Classes\\Word.Application\\CurVer", u"", kValueLength);
    if (value.size() <= kPrefix.size()) return 0;
    std::size_t at = value.find(kPrefix);
    if (at == std::u16string::npos) return 0;
    // Digits up to the first other character, as the standard conversion reads them.
    long long number = 0;
    for (std::size_t i = at + kPrefix.size(); i < value.size() && value[i] >= u'0' && value[i] <= u'9'; ++i) {
        number = number * 10 + (value[i] - u'0');
        if (number > 0x7FFFFFFF) return 0;
    }
    return static_cast<int>(number);
}

}  // namespace KrFileTools

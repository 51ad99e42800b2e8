/*
 * Builds the requestor id of a component: installed features read from the machine registry choose
 * a prefix, and the component id and its version follow.
 */
#include "baselib/KrBase.h"
#include "baselib/KrFileTools.h"
#include "pluginlib/KrSharedToskLib.h"

namespace {

bool Installed(const char16_t* feature)
{
    // A missing value reads as 0, so it counts as not installed.
    return KrBase::GetMachineRegistryDword(u"Software\\Orvanta\\InstalledComponents", feature, 0) == 1;
}

}  // namespace

bool IsPostvaneOLComponentInstalled()
{
    return Installed(u"PostvaneOLFeature");
}

bool IsPostvaneOEComponentInstalled()
{
    return Installed(u"PostvaneOEFeature");
}

bool IsLeafvaneReaderOnlyInstalled()
{
    return IsLeafvaneComponentInstalled();
}

namespace {

std::u16string ComponentIdPrefixFromInstalledFeatures(const std::u16string& componentId)
{
    // Decided by the id alone, before installed features are considered.
    if (componentId.find(u"KRCOMCL") != std::u16string::npos) return u"KRFCL_";
    const bool readerOnly = IsLeafvaneReaderOnlyInstalled();
    if (IsPostvaneOLComponentInstalled() || IsPostvaneOEComponentInstalled()) return readerOnly ? u"KRMRE_" : u"KRMFI_";
    return readerOnly ? u"KRFRE_" : u"KRFFI_";
}

}  // namespace

std::u16string BuildKeyRequestorId(const std::u16string& componentId)
{
    const size_t slash = componentId.find(u'/');
    // "APP/1.2" gives version "1.2"; without a slash the whole id serves as version.
    const std::u16string version = slash == std::u16string::npos ? componentId : componentId.substr(slash + 1);
    return ComponentIdPrefixFromInstalledFeatures(componentId) + componentId + u" TCOM/" + version;
}

#include "baselib/KrBase.h"
#include "pluginlib/KrSharedToskLib.h"

namespace {

bool Installed(const char16_t* feature)
{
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

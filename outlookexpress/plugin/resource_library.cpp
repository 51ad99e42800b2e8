// KrOutlookExpressRes.dll: the resource-only library that may stand in front of the plug-in's texts.
#include "plugin_resources.h"

namespace {
void FillResources(platform::ResourceTable& t)
{
    kroe::FillKrOutlookExpressResources(t);
}
}  // namespace
PLATFORM_RESOURCES(FillResources)

// OEPluginBinaryRes.dll: the resource-only library that may stand in front of the launcher's own
// resources.
#include "launcher_resources.h"

PLATFORM_RESOURCES(FillLauncherResources)

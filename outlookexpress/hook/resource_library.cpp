// KrHookRes.dll: the resource-only library that may stand in front of the hook library's texts.
#include "hook_resources.h"

PLATFORM_RESOURCES(FillKrHookResources)

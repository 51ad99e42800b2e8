// The hook library's own texts; KrHookRes.dll, when installed, holds the same ids.
#include "hook_resources.h"

PLATFORM_RESOURCES(FillKrHookResources)

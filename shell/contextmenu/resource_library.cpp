// KrContextMenuImplRes.dll: the resource-only library that may stand in front of the context-menu
// library's texts.
#include "context_menu_resources.h"

PLATFORM_RESOURCES(FillKrContextMenuImplResources)

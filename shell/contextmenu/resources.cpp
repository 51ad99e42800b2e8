// The context-menu library's own texts; KrContextMenuImplRes.dll, when installed, holds the same ids.
#include "context_menu_resources.h"

PLATFORM_RESOURCES(FillKrContextMenuImplResources)

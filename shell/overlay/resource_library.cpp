// DeskvaneIconOverlayRes.dll: the resource-only library that may stand in front of the overlay
// handler's resources (the overlay icon itself always comes from the handler's own file).
#include "platform/resources.h"
#include "shell/DeskvaneIconOverlay.h"

namespace {
void FillDeskvaneIconOverlayResources(platform::ResourceTable& t)
{
    t.Icon(static_cast<int>(shell::kOverlayIcon), u"protected overlay");
}
}  // namespace

PLATFORM_RESOURCES(FillDeskvaneIconOverlayResources)

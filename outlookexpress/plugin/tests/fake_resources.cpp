// A resource library of the plug-in's name with texts of its own, for the tests that check which
// library the plug-in takes its texts from.
#include "platform/resources.h"

namespace {
void FillResources(platform::ResourceTable& t)
{
    t.String(18, u"Elsewhere");
    t.String(207, u"Texts of a library from elsewhere.");
}
}  // namespace
PLATFORM_RESOURCES(FillResources)

// A resource-only library for the loader tests: its one text tells that it came from a library.
#include "platform/resources.h"

namespace {
void Fill(platform::ResourceTable& t)
{
    t.String(1, u"from the resource library");
}
}  // namespace
PLATFORM_RESOURCES(Fill)

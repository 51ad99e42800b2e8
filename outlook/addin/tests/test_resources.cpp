// A resource library standing in for "KrOutlookRes": its title tells where texts came from.
#include "platform/resources.h"

namespace {
void Fill(platform::ResourceTable& t)
{
    t.String(125, u"Title from the resource library");
}
}  // namespace
PLATFORM_RESOURCES(Fill)

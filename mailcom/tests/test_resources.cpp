// A resource library standing in for "KrCom2Res": its project name tells where texts came from.
#include "platform/resources.h"

namespace {
void Fill(platform::ResourceTable& t)
{
    t.String(100, u"KrCOM2 from the resource library");
}
}  // namespace
PLATFORM_RESOURCES(Fill)

// A resource library standing in for the handlers' "...Res" libraries: pages and texts that tell
// they came from the library.
#include <cstring>

#include "platform/resources.h"

namespace {
std::vector<BYTE> Bytes(const char* text)
{
    return std::vector<BYTE>(text, text + std::strlen(text));
}

void Fill(platform::ResourceTable& t)
{
    t.Data(platform::ResourceId::From(RT_HTML), 218, Bytes("<p>stored for %s at 100%%</p>"));
    t.Data(platform::ResourceId::From(RT_HTML), 219, Bytes("<p>not stored</p>"));
    t.String(115, u"Library: stored for %s.");
    t.String(116, u"Library: not stored.");
    t.String(119, u"Library title");
}
}  // namespace
PLATFORM_RESOURCES(Fill)

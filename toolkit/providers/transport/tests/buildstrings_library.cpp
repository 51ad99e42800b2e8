// A stand-in for the build-strings module: the two texts the client policy falls back on.
#include "platform/resources.h"

namespace {

void Fill(platform::ResourceTable& t)
{
    t.String(10001, u"Header from the build strings: caf\u00e9");
    t.String(10002, u"Footer from the build strings\r\n");
}

}  // namespace

PLATFORM_RESOURCES(Fill)

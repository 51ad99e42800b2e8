// An installed resource library of the server: it replaces the texts it holds.
#include "platform/resources.h"

namespace {

void Fill(platform::ResourceTable& t)
{
    t.String(101, u"Allgemeiner Fehler");
    t.String(102, u"Ein Fehler ist aufgetreten.");
}

}  // namespace

PLATFORM_RESOURCES(Fill)

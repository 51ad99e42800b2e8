// A resource library that replaces some of the document server's texts and holds no dialog and no
// picture: dialogs made from it fail, texts come from it first.
#include "platform/resources.h"

namespace {

void Fill(platform::ResourceTable& t)
{
    t.String(160, u"Bitte warten");
    t.String(161, u"Wird abgebrochen...");
}

}  // namespace

PLATFORM_RESOURCES(Fill)

// The word processor's envelope library as the add-in reads it: its Send command's caption.
#include "platform/resources.h"

namespace {
void Fill(platform::ResourceTable& t)
{
    t.String(773, u"&Send");
}
}  // namespace
PLATFORM_RESOURCES(Fill)

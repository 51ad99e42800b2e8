// KrPluginResources: the resource-only library of the mail server's interactive user object, its
// texts and its identity and password dialogs. The server loads it as data from beside itself (or
// from where KrPluginResourcesDllPath names); a library put there in its place changes them.
#include "user/PluginResources.h"

namespace {
void FillResources(platform::ResourceTable& t)
{
    krcom2::FillPluginResources(t);
}
}  // namespace
PLATFORM_RESOURCES(FillResources)

// The three entry points of the npkrth plug-in library; nothing else is exported.
#include "PluginModule.h"

#define NPKRTH_EXPORT extern "C" __attribute__((visibility("default")))

NPKRTH_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* functions)
{
    return npkrth::GetEntryPoints(functions);
}

NPKRTH_EXPORT NPError NP_Initialize(NPNetscapeFuncs* browser)
{
    return npkrth::Initialize(browser);
}

NPKRTH_EXPORT NPError NP_Shutdown()
{
    return npkrth::Shutdown();
}

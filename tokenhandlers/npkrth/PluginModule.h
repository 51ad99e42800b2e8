// The plug-in's module: the browser's functions, the resources (the resource library when one
// is loaded, else the module's own) and the plug-in's start and end.
#pragma once

#include <string>

#include "platform/core.h"
#include "platform/npapi.h"

namespace npkrth {

// The browser's table as the browser gave it (what it did not fill is null).
const NPNetscapeFuncs& Browser();

// NP_GetEntryPoints, NP_Initialize and NP_Shutdown.
NPError GetEntryPoints(NPPluginFuncs* functions);
NPError Initialize(const NPNetscapeFuncs* browser);
NPError Shutdown();

// The narrow string `id` of the resource library when one is loaded, else of the module; the
// default when it is missing or empty there.
std::string LoadText(UINT id, const char* fallback);
// The HTML resource `id`, from the same place; empty when it is missing there.
std::string LoadPage(UINT id);

}  // namespace npkrth

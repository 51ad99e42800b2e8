// Where the plug-in's texts come from: the resource library when one was loaded, else the module
// that holds the plug-in's code.
#pragma once

#include <string>

#include "platform/core.h"
#include "plugin_resources.h"

namespace kroe {

HINSTANCE ResourceModule();
// Installs the module the texts are read from (null: the module of the plug-in's code).
void SetResourceModule(HINSTANCE module);
// The text of `id` (at most `limit` characters), empty when it is missing.
std::u16string LoadText(UINT id, int limit = 1024);

}  // namespace kroe

// The resource library of an Outlook Express deliverable (the hook library, the launcher).
#pragma once

#include <string>

#include "platform/core.h"

namespace outlookexpress {

// Loads the resource-only library `fileName` by full path: from the folder named by
// HubvaneResourcesInstallDir when that is an absolute folder, then from the folder of `module`
// (the deliverable itself; null: the running program). Never by bare name through the search
// path, where a library of that name in another folder would stand in. Null when neither holds
// it; the caller's own resources then serve.
HMODULE LoadOEResourceLibrary(const std::u16string& fileName, HMODULE module);

// The folder of `module` (null: the running program), empty when it cannot be found.
std::u16string ModuleFolder(HMODULE module);

}  // namespace outlookexpress

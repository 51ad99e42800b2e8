// The resource-library loader that each deliverable's start-up code calls.
//
// A deliverable keeps its texts, dialogs and pages in its own resources; a resource-only library
// named after it with "Res.dll" appended ("KrTokenHandlerRes.dll") may stand in front of them.
// The caller makes a loaded library its module's resource instance (platform::ModuleResources)
// and frees it when the module unloads; when none is loaded the module's own resources serve and
// nothing is reported to the user.
#pragma once

#include <string>

#include "platform/core.h"

// Loads `fileName` by its bare name through the system's search path (the program's folder and
// KR_LIBRARY_PATH, never the working folder); when that fails and `folder` is not empty, loads
// folder + "/" + fileName (the separator is always put in; a folder that already ends in one
// resolves the same). A relative folder is refused, as it would name a place under the working
// folder. Returns the module (the caller frees it), or null when both attempts failed.
HMODULE LoadResourceLibrary(const std::u16string& fileName, const std::u16string& folder);

// The folder the callers pass: the REG_SZ value HubvaneResourcesInstallDir under HKLM
// "Software\Orvanta", at most 1,024 characters; empty when the key or the value is missing.
std::u16string ResourcesInstallDir();

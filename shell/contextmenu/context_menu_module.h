// What the parts of the context-menu library share: its module, the resources its texts come
// from, and the module state's start and end.
#pragma once

#include <string>

#include "platform/core.h"

#define KR_SHELL_EXPORT __attribute__((visibility("default")))

namespace shell {

// The resource library when it was loaded, else this library.
HMODULE ResourceModule();
// The folder this library was loaded from, without a trailing separator; empty when unknown.
std::u16string ModuleFolder();
// Made when the library is loaded: the verb table (its texts from the resources) and no selection.
void BuildVerbTable();
void ClearModuleState();

}  // namespace shell

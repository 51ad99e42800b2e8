// What the parts of the context-menu library share: its module, the resources its texts come
// from, and the module state's start and end.
#pragma once

#include <algorithm>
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

// Copies a text into a caller's buffer of `size` characters, cut to fit, always ended by a NUL.
template <class Char>
void CopyToBuffer(const std::basic_string<Char>& text, Char* buffer, std::size_t size)
{
    if (!buffer || size == 0) return;
    const std::size_t copied = std::min(text.size(), size - 1);
    std::copy_n(text.data(), copied, buffer);
    buffer[copied] = 0;
}

}  // namespace shell

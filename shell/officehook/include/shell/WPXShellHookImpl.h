// WPXShellHookImpl: the shell-execute hook for protected Office documents. Its shim loads the
// library by name and hands every request to fnExecute: S_OK (hInstApp 33) when the hook told the
// user that the document needs Office 2007 and the shell must not open it, S_FALSE otherwise.
#pragma once

#include "platform/shell.h"

namespace shell {

using FnExecute = LONG (*)(SHELLEXECUTEINFOW* info);

// The string table's texts.
inline constexpr UINT kOffice2007RequiredText = 102;
inline constexpr UINT kOffice2007RequiredCaption = 103;

}  // namespace shell

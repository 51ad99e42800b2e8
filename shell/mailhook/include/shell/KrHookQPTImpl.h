// KrHookQPTImpl: the shell-execute hook that routes Outlook Express, mail links and message files
// through the Outlook Express launcher and opens browser-readable wrapper attachments in KrFiler2.
// Its shim finds fnExecuteW by ordinal 2 (fnExecute, the 8-bit entry, is ordinal 1). S_OK (hInstApp
// 33): the hook carried the request out; S_FALSE: the shell goes on as usual.
#pragma once

#include "platform/shell_ext.h"

namespace shell {

using FnExecuteW = LONG (*)(SHELLEXECUTEINFOW* info);
using FnExecuteA = LONG (*)(SHELLEXECUTEINFOA* info);

// Parameters that keep a request away from the hook (compared without regard to case), for callers
// that want the shell's own handling.
inline constexpr char16_t kPassThroughMarker[] = u"6F1B2C3D-4E5F-4A7B-8C9D-0E1F2A3B4C5D";

// The most UTF-16 units of launch arguments the launcher takes; longer ones are left to the shell.
inline constexpr std::size_t kMaxLaunchArguments = 1023;

}  // namespace shell

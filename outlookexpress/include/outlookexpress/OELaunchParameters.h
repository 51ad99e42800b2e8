// OELaunchParameters: the start request a running Outlook Express launcher accepts, as sender and
// launcher both write and read it.
//
// WM_COPYDATA sent to the launcher's window (class "KROECLASS", title "KROE"):
//   wParam  kOELaunchGuard
//   COPYDATASTRUCT::dwData  kOELaunchDataGuard
//   COPYDATASTRUCT::cbData  the length of the text in bytes (twice its UTF-16 code units)
//   COPYDATASTRUCT::lpData  the arguments for Outlook Express as UTF-16 text, no terminator: one
//                           argument, "/mailurl:" followed by a mail link or "/eml:" followed by
//                           a message file
// then the registered message kStartAndHookOEMessage posted to the same window starts Outlook
// Express with them. Any other wParam or dwData makes the WM_COPYDATA an ordinary one.
#pragma once

#include <cstdint>

namespace outlookexpress {

inline constexpr std::uint32_t kOELaunchGuard = 0x4B524F45u;      // "KROE"
inline constexpr std::uint32_t kOELaunchDataGuard = 0x4F454C50u;  // "OELP"

// The launcher's window.
inline constexpr char16_t kLauncherClass[] = u"KROECLASS";
inline constexpr char16_t kLauncherTitle[] = u"KROE";

// Registered window messages of the launcher.
inline constexpr char16_t kStartAndHookOEMessage[] = u"OrvantaStartAndHookOECustomMsg";
inline constexpr char16_t kHookDetachMessage[] = u"OrvantaKrHookDetachCustomMsg";

// Window classes of Outlook Express that the hook library and the launcher look for.
inline constexpr char16_t kOEMainWindowClass[] = u"Outlook Express Browser Class";
inline constexpr char16_t kOENoteWindowClass[] = u"ATH_Note";

}  // namespace outlookexpress

// The three servers the shell loads, and the names they register under. Each forwards every call
// to its implementation library, found on first use.
#pragma once

#include "platform/com_dispatch.h"
#include "platform/core_guid.h"

// Each server's own dual interface: a dispatch interface with no members of its own, which a
// script host reaches through IDispatch. Their ids and KrHookQPTShim's type-library id are this
// suite's own, fixed so that every installation registers the same keys.
struct IKrHook : IDispatch {
protected:
    ~IKrHook() = default;
};
PLATFORM_DEFINE_IID(IKrHook, IDispatch, "{41CDA005-961A-43D9-AE30-CC2134DB6544}");
struct IMenuHandlerShim : IDispatch {
protected:
    ~IMenuHandlerShim() = default;
};
PLATFORM_DEFINE_IID(IMenuHandlerShim, IDispatch, "{18CE74E4-4E64-43EE-A6E4-19348543241F}");
struct IWPXShellExecuteHookObj : IDispatch {
protected:
    ~IWPXShellExecuteHookObj() = default;
};
PLATFORM_DEFINE_IID(IWPXShellExecuteHookObj, IDispatch, "{482CB9A5-79CB-4A86-8B17-28C44047B4CC}");

namespace shell {

// KrHookQPTShim: a shell-execute hook forwarding to KrHookQPTImpl's export of ordinal 2.
// {8E18BB3C-EF56-4294-8DFF-FED6F11ACDBE}
inline constexpr GUID kKrHookClsid = {0x8E18BB3C, 0xEF56, 0x4294, {0x8D, 0xFF, 0xFE, 0xD6, 0xF1, 0x1A, 0xCD, 0xBE}};
inline constexpr char16_t kKrHookTypeLibrary[] = u"{51ABD592-4D0A-4F30-A007-6E669DB199B5}";
// KrContextMenuShim: the context-menu and icon handler forwarding to KrContextMenuImpl.
// {D9DDECC5-D9B8-4722-BD87-5884BE9BAA31}
inline constexpr GUID kMenuHandlerShimClsid = {
    0xD9DDECC5, 0xD9B8, 0x4722, {0xBD, 0x87, 0x58, 0x84, 0xBE, 0x9B, 0xAA, 0x31}};
inline constexpr char16_t kMenuHandlerShimTypeLibrary[] = u"{83D9833A-81F6-492F-BA44-2E24EA88457B}";
// WPXShellHookShim: a shell-execute hook forwarding to WPXShellHookImpl.
// {3F5D957F-979C-4733-9EAE-93791A8E2131}
inline constexpr GUID kWPXShellExecuteHookClsid = {
    0x3F5D957F, 0x979C, 0x4733, {0x9E, 0xAE, 0x93, 0x79, 0x1A, 0x8E, 0x21, 0x31}};
inline constexpr char16_t kWPXShellHookTypeLibrary[] = u"{C6C6EF02-F1CC-4598-BBA0-035E63B6BFC0}";

// The context-menu handlers' entry under every file type and under shortcuts.
inline constexpr char16_t kContextMenuHandlerName[] = u"OrvantaShellExt";

}  // namespace shell

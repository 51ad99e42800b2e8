// Shell services of the platform layer: known folders, environment-string expansion, file and URL
// associations, launching documents and programs with a verb, and opening a URL in the browser.
//
// Folders live below the platform's data area (platform/core_root.h), so a test that sets
// KR_PLATFORM_ROOT gets folders of its own:
//   application data          <data>/AppData/Roaming
//   local application data    <data>/AppData/Local
//   low-integrity local data  <data>/AppData/LocalLow
//   temporary files           GetTempPathW (platform/kernel.h)
// They are created (mode 0700) when asked for, as the system's always exist.
//
// Associations are read from HKEY_CLASSES_ROOT (platform/registry.h) as the system lays them out:
//   .ext                  default value: the program id of the type
//   <progid>\shell        default value: the default verb (else "open")
//   <progid>\shell\<verb>\command   default value: the command template
//   <scheme>              with a value "URL Protocol": a URL scheme, its verbs below it likewise
// A command template is split into an argument vector by the system's argument rules
// (platform::SplitCommandLine) before anything is put into it, and every placeholder is replaced
// inside one argument: "%1" and "%L" by the file or URL, "%*" (a whole argument) by all
// parameters, "%2".."%9" by single parameters, "%%" by "%". Without "%1" or "%L" the file is
// appended as its own argument; parameters that no placeholder consumed are appended split by the
// argument rules. The vector is started with posix_spawn: no shell ever reads a command line, so
// a file name or URL cannot add arguments or commands.
//
// Launch journal: with platform::GetLaunchJournalMode() other than Off (platform/kernel.h), the
// functions here record the vector they would start in the journal and start nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/com_base.h"
#include "platform/core.h"
#include "platform/kernel.h"
#include "platform/registry.h"

#ifndef ERROR_NO_ASSOCIATION
#define ERROR_NO_ASSOCIATION 1155
#endif

// Window handles are only passed through here (no window is ever shown).
struct HWND__;
using HWND = HWND__*;

#ifndef SW_HIDE
#define SW_HIDE 0
#endif
#ifndef SW_SHOWNORMAL
#define SW_SHOWNORMAL 1
#endif
#ifndef SW_SHOW
#define SW_SHOW 5
#endif

// ---------------------------------------------------------------------------------------------
// Known folders
// ---------------------------------------------------------------------------------------------
#define CSIDL_PERSONAL 0x0005
#define CSIDL_APPDATA 0x001A
#define CSIDL_LOCAL_APPDATA 0x001C
#define CSIDL_FLAG_CREATE 0x8000
#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

// `path` receives MAX_PATH characters at most, without a trailing '/'. E_INVALIDARG for other
// folders, HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW) when the path does not fit, the root
// resolver's error as an HRESULT otherwise.
HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path);
BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int folder, BOOL create);

using KNOWNFOLDERID = GUID;
using REFKNOWNFOLDERID = const GUID&;
inline constexpr KNOWNFOLDERID FOLDERID_RoamingAppData = platform::MakeGuid("{3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}");
inline constexpr KNOWNFOLDERID FOLDERID_LocalAppData = platform::MakeGuid("{F1B32785-6FBA-4FCF-9D55-7B8E7F157091}");
inline constexpr KNOWNFOLDERID FOLDERID_LocalAppDataLow = platform::MakeGuid("{A520A1A4-1780-4FF6-BD18-167343C5AF16}");
#define KF_FLAG_CREATE 0x00008000u

extern "C" {
// The path in task memory (CoTaskMemFree), without a trailing '/'; null and E_INVALIDARG for an
// unknown folder id. C linkage, so that it can also be found by name at run time.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path);

// These three are also found at run time: GetProcAddress(LoadLibraryW(u"shell32.dll"),
// "SHGetKnownFolderPath") and the two browser functions in "ieframe.dll".
// The browser's protected mode. A process is in protected mode when platform::SetProtectedMode
// said so, else when the environment variable KR_BROWSER_PROTECTED_MODE is "1".
// IEIsProtectedModeProcess: S_OK with *result TRUE or FALSE.
// IEGetWriteableFolderPath: in protected mode, FOLDERID_LocalAppDataLow gives its path in task
// memory (other ids E_INVALIDARG); outside protected mode E_NOTIMPL, as a browser without
// protected mode answers.
HRESULT IEIsProtectedModeProcess(BOOL* result);
HRESULT IEGetWriteableFolderPath(REFGUID folder, LPWSTR* path);
}

// ---------------------------------------------------------------------------------------------
// Environment strings
// ---------------------------------------------------------------------------------------------
// Replaces each %NAME% whose variable is defined (names without regard to ASCII case); others stay
// as written. APPDATA, LOCALAPPDATA, TEMP, TMP and USERPROFILE fall back to the folders above (and
// the user's home) when the environment lacks them. Returns the characters needed including the
// NUL; the expansion is written only when `size` is at least that. 0 on bad input.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);

// ---------------------------------------------------------------------------------------------
// Launching
// ---------------------------------------------------------------------------------------------
#define SEE_MASK_DEFAULT 0x00000000u
#define SEE_MASK_CLASSNAME 0x00000001u
#define SEE_MASK_IDLIST 0x00000004u
#define SEE_MASK_NOCLOSEPROCESS 0x00000040u
#define SEE_MASK_FLAG_NO_UI 0x00000400u
#define SEE_MASK_UNICODE 0x00004000u
#define SEE_MASK_NOASYNC 0x00000100u
#define SEE_MASK_ASYNCOK 0x00100000u

// Results (hInstApp, ShellExecuteW) at or below 32 are errors.
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_DDETIMEOUT 28
#define SE_ERR_NOASSOC 31
#define SE_ERR_LAUNCHED 42  // the value this layer gives for a successful launch

// cbSize is not checked: the structure's layout here is not the system's.
struct SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;        // null or empty: the type's default verb
    LPCWSTR lpFile;        // document, program or URL
    LPCWSTR lpParameters;  // extra arguments, split by the argument rules
    LPCWSTR lpDirectory;   // working folder of the new process
    int nShow;
    HINSTANCE hInstApp;  // out: > 32 on success, else an SE_ERR_ value
    void* lpIDList;      // the item (SEE_MASK_IDLIST) for hooks; ShellExecuteExW opens none
    LPCWSTR lpClass;     // with SEE_MASK_CLASSNAME: the program id or scheme to use
    HKEY hkeyClass;
    DWORD dwHotKey;
    HANDLE hIcon;
    HANDLE hProcess;  // out, with SEE_MASK_NOCLOSEPROCESS: the new process (null if journaled)
};
using LPSHELLEXECUTEINFOW = SHELLEXECUTEINFOW*;

// Shell-execute hooks: the in-process classes listed as value names (braced CLSIDs) under
// HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Explorer\ShellExecuteHooks
// are created in turn (CoCreateInstance) and offered each request before it is resolved. A hook
// that answers S_OK has handled it: ShellExecuteExW then succeeds when the hook left hInstApp
// above 32 and fails otherwise; S_FALSE or any failure passes the request on. Hooks that cannot be
// created are skipped. A request made from inside a hook reaches the hooks again, down to a depth
// of four, after which only the associations are consulted.
struct IShellExecuteHookW : public IUnknown {
    STDMETHOD(Execute)(SHELLEXECUTEINFOW* info) PURE;
};
PLATFORM_DEFINE_IID(IShellExecuteHookW, IUnknown, "{000214FB-0000-0000-C000-000000000046}");
namespace platform {
inline constexpr char16_t kShellExecuteHooksKey[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellExecuteHooks";
}  // namespace platform

// Resolves and starts (or journals). A file that does not exist gives SE_ERR_FNF; a document
// without a command for the verb SE_ERR_NOASSOC (ERROR_NO_ASSOCIATION); a URL whose scheme is not
// registered with "URL Protocol" SE_ERR_NOASSOC. A program (an ".exe" name, or an executable file
// without extension) is started itself with the parameters; its verbs "open" and "runas" both
// start it (nothing is elevated here). A verb or class holding '\' is refused (SE_ERR_NOASSOC), so
// a caller's text cannot reach other registry keys. The verb "openas" on an existing document is
// the shell's Open With dialog: "rundll32.exe" "shell32.dll," "OpenAs_RunDLL" and the full path.
BOOL ShellExecuteExW(LPSHELLEXECUTEINFOW info);
HINSTANCE ShellExecuteW(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, int show);
// Narrow texts are in the ANSI code page.
HINSTANCE ShellExecuteA(HWND owner, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory, int show);
// The program of the file's "open" command, into `result` (MAX_PATH). > 32 on success,
// SE_ERR_NOASSOC, SE_ERR_FNF.
HINSTANCE FindExecutableW(LPCWSTR file, LPCWSTR directory, LPWSTR result);

// Creates the folder and every missing parent (mode 0700). ERROR_SUCCESS, ERROR_ALREADY_EXISTS
// (the folder was there), ERROR_FILE_EXISTS (a file is in the way), ERROR_BAD_PATHNAME (a
// relative path), or the creation's error.
int SHCreateDirectoryExW(HWND owner, LPCWSTR path, const SECURITY_ATTRIBUTES* security);
// File operations on lists of names, each list a run of NUL-terminated paths ended by an empty one.
//   FO_MOVE, FO_COPY: each source goes into `pTo` when that is an existing folder, else `pTo` is
//     its new name (one source only). Files move with MOVEFILE_COPY_ALLOWED; folders move within
//     one file system and are copied with everything below them.
//   FO_DELETE: files and folders with everything below them (nothing goes to a recycle bin).
//   FO_RENAME: one source, `pTo` its new name in any folder.
// Flags: FOF_NOCONFIRMATION replaces existing targets (without it an existing target is an error:
// there is nobody to ask); FOF_NOCONFIRMMKDIR creates a missing destination folder (without it
// ERROR_PATH_NOT_FOUND); FOF_SILENT, FOF_NOERRORUI and FOF_ALLOWUNDO are accepted and ignored;
// FOF_MULTIDESTFILES is refused (ERROR_NOT_SUPPORTED). Returns 0 or the first Win32 error; the
// operation stops at the first failure.
#define FO_MOVE 0x0001u
#define FO_COPY 0x0002u
#define FO_DELETE 0x0003u
#define FO_RENAME 0x0004u
#define FOF_MULTIDESTFILES 0x0001u
#define FOF_SILENT 0x0004u
#define FOF_RENAMEONCOLLISION 0x0008u
#define FOF_NOCONFIRMATION 0x0010u
#define FOF_ALLOWUNDO 0x0040u
#define FOF_NOCONFIRMMKDIR 0x0200u
#define FOF_NOERRORUI 0x0400u
using FILEOP_FLAGS = WORD;
struct SHFILEOPSTRUCTW {
    HWND hwnd;
    UINT wFunc;
    LPCWSTR pFrom;
    LPCWSTR pTo;
    FILEOP_FLAGS fFlags;
    BOOL fAnyOperationsAborted;
    LPVOID hNameMappings;
    LPCWSTR lpszProgressTitle;
};
using LPSHFILEOPSTRUCTW = SHFILEOPSTRUCTW*;
int SHFileOperationW(LPSHFILEOPSTRUCTW operation);

// Nothing watches the shell's views here: each notification is recorded for the process
// (platform::ShellChangeNotifications below) and nothing else happens.
void SHChangeNotify(LONG eventId, UINT flags, LPCVOID item1, LPCVOID item2);
#define SHCNE_ASSOCCHANGED 0x08000000L
#define SHCNF_IDLIST 0x0000u

// ---------------------------------------------------------------------------------------------
// Shell items, folders, the system image lists and icon overlays
// ---------------------------------------------------------------------------------------------
// An item list names one existing file or folder by its full path; it is a block of the shell
// allocator (SHGetMalloc, task memory), freed by its owner through the allocator.
struct _ITEMIDLIST;
using ITEMIDLIST = _ITEMIDLIST;
using LPITEMIDLIST = ITEMIDLIST*;
using LPCITEMIDLIST = const ITEMIDLIST*;
using PIDLIST_RELATIVE = ITEMIDLIST*;
using PCUIDLIST_RELATIVE = const ITEMIDLIST*;
using PCUITEMID_CHILD = const ITEMIDLIST*;

struct IBindCtx;

struct IMalloc : public IUnknown {
    STDMETHOD_(void*, Alloc)(SIZE_T size) PURE;
    STDMETHOD_(void*, Realloc)(void* block, SIZE_T size) PURE;
    STDMETHOD_(void, Free)(void* block) PURE;
    STDMETHOD_(SIZE_T, GetSize)(void* block) PURE;
    STDMETHOD_(int, DidAlloc)(void* block) PURE;
    STDMETHOD_(void, HeapMinimize)() PURE;
};
PLATFORM_DEFINE_IID(IMalloc, IUnknown, "{00000002-0000-0000-C000-000000000046}");

// A folder of the file system. ParseDisplayName takes a name relative to the folder, or a full
// path; the item must exist (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) otherwise). BindToObject
// gives the folder an item list names (IID_IShellFolder only; E_INVALIDARG for a file).
// Folders also answer IShellIconOverlay.
struct IShellFolder : public IUnknown {
    STDMETHOD(ParseDisplayName)
    (HWND owner, IBindCtx* bindContext, LPWSTR displayName, ULONG* eaten, PIDLIST_RELATIVE* itemList,
     ULONG* attributes) PURE;
    STDMETHOD(BindToObject)(PCUIDLIST_RELATIVE itemList, IBindCtx* bindContext, REFIID iid, void** out) PURE;
};
PLATFORM_DEFINE_IID(IShellFolder, IUnknown, "{000214E6-0000-0000-C000-000000000046}");

// What an icon-overlay handler implements. Handlers are registered as sub-keys of
// HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Explorer\ShellIconOverlayIdentifiers
// whose default value is the handler's braced CLSID; the shell takes them in sub-key name order.
struct IShellIconOverlayIdentifier : public IUnknown {
    STDMETHOD(IsMemberOf)(LPCWSTR path, DWORD attributes) PURE;
    STDMETHOD(GetOverlayInfo)(LPWSTR iconFile, int size, int* index, DWORD* flags) PURE;
    STDMETHOD(GetPriority)(int* priority) PURE;
};
PLATFORM_DEFINE_IID(IShellIconOverlayIdentifier, IUnknown, "{0C6C4200-C589-11D0-999A-00C04FD655E1}");
namespace platform {
inline constexpr char16_t kShellIconOverlayIdentifiersKey[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers";
}  // namespace platform

// GetOverlayIndex asks each registered handler in turn whether the item is one of its own
// (IsMemberOf with the item's path): the first that answers S_OK gives the overlay, whose index is
// the handler's position in the list, from 1. S_FALSE when none claims the item; handlers that
// cannot be created are skipped.
struct IShellIconOverlay : public IUnknown {
    STDMETHOD(GetOverlayIndex)(PCUITEMID_CHILD item, int* index) PURE;
};
PLATFORM_DEFINE_IID(IShellIconOverlay, IUnknown, "{7D688A70-C613-11D0-999B-00C04FD655E1}");

// The folder of the file-system root.
HRESULT SHGetDesktopFolder(IShellFolder** folder);
HRESULT SHGetMalloc(IMalloc** allocator);
// Creates every registered overlay handler once: S_OK when each could be created (or none is
// registered), otherwise the failure of the first that could not.
HRESULT SHLoadNonloadedIconOverlayIdentifiers();

struct _IMAGELIST;
using HIMAGELIST = _IMAGELIST*;
struct HICON__;
struct SHFILEINFOW {
    HICON__* hIcon;
    int iIcon;
    DWORD dwAttributes;
    WCHAR szDisplayName[MAX_PATH];
    WCHAR szTypeName[80];
};
#define SHGFI_LARGEICON 0x000000000u
#define SHGFI_SMALLICON 0x000000001u
#define SHGFI_SYSICONINDEX 0x000004000u
#define SHGFI_USEFILEATTRIBUTES 0x000000010u
#define SHGFI_DISPLAYNAME 0x000000200u
#define SHGFI_PIDL 0x000000008u
#define SHGFI_TYPENAME 0x000000400u
#define SHGFI_ICON 0x000000100u
// With SHGFI_PIDL and any of SHGFI_DISPLAYNAME and SHGFI_TYPENAME: `path` is an item list. The
// Start menu's e-mail entry (platform::NewStartMenuEmailItem) is named with string 7025 of
// "explorer.exe" and typed with string 9407 of "shell32.dll", the shell's own tables; an item of
// a file or folder that exists gets its display name as below and an empty type name (the
// stand-in keeps no type descriptions); the result 1, else 0.
// With SHGFI_DISPLAYNAME | SHGFI_USEFILEATTRIBUTES: the name the file manager shows for the path,
// without touching the file: its last part, without the extension while extensions are hidden
// (SHGetSettings); the result 1.
// With SHGFI_USEFILEATTRIBUTES and SHGFI_SYSICONINDEX or SHGFI_ICON (with any of SHGFI_DISPLAYNAME
// and SHGFI_SMALLICON), without touching the file: the display name as above, the index 0 in iIcon,
// the application icon in hIcon (SHGFI_ICON; a system icon, which DestroyIcon leaves alone) and the
// system image list as the result (SHGFI_SYSICONINDEX; else 1).
// With SHGFI_SYSICONINDEX: the system image list of small (SHGFI_SMALLICON) or large icons as the
// result, and the item's index in it (always 0 here) in iIcon. 0 for a path that does not exist
// and for other flags.
DWORD_PTR SHGetFileInfoW(LPCWSTR path, DWORD attributes, SHFILEINFOW* info, UINT size, UINT flags);
namespace platform {
// The item list of the Start menu's e-mail entry, as the shell hands it to a shell-execute hook
// (SEE_MASK_IDLIST with an empty file); freed with CoTaskMemFree.
LPITEMIDLIST NewStartMenuEmailItem();
}  // namespace platform

// The shell's folder browser: a modal dialog "Browse For Folder" owned by hwndOwner and answered
// through the UI driver as any other: the title as its text (id stc1), the folder's path typed
// into the edit (id edt1), OK (IDOK) and Cancel (IDCANCEL). OK takes a path that names an existing
// folder, else the dialog stays open after a box that says why (no such folder; a file). Returns
// the folder's item list (freed with CoTaskMemFree, read with SHGetPathFromIDListW), null on
// Cancel; pszDisplayName, when given, receives the folder's last part (MAX_PATH characters).
// Browse callbacks and a root are not supported.
#define BIF_RETURNONLYFSDIRS 0x00000001u
#define BIF_EDITBOX 0x00000010u
struct BROWSEINFOW {
    HWND hwndOwner;
    LPCITEMIDLIST pidlRoot;
    LPWSTR pszDisplayName;
    LPCWSTR lpszTitle;
    UINT ulFlags;
    void* lpfn;
    LONG_PTR lParam;
    int iImage;
};
LPITEMIDLIST SHBrowseForFolderW(BROWSEINFOW* info);
// The path of an item list of a file-system item into `path` (MAX_PATH characters); FALSE for a
// null list or one that names no file-system path.
BOOL SHGetPathFromIDListW(LPCITEMIDLIST list, LPWSTR path);

// The file manager's settings. Only the show-extensions setting is kept: the DWORD "HideFileExt"
// under HKEY_CURRENT_USER "Software\Microsoft\Windows\CurrentVersion\Explorer\Advanced"
// (missing or 0: extensions are shown).
struct SHELLFLAGSTATE {
    BOOL fShowExtensions;
};
#define SSF_SHOWEXTENSIONS 0x00000002u
void SHGetSettings(SHELLFLAGSTATE* state, DWORD mask);

// ---------------------------------------------------------------------------------------------
// The notification area
// ---------------------------------------------------------------------------------------------
#define NIM_ADD 0x00000000u
#define NIM_MODIFY 0x00000001u
#define NIM_DELETE 0x00000002u
#define NIF_MESSAGE 0x00000001u
#define NIF_ICON 0x00000002u
#define NIF_TIP 0x00000004u
struct NOTIFYICONDATAW {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON__* hIcon;
    WCHAR szTip[128];
};
using PNOTIFYICONDATAW = NOTIFYICONDATAW*;
// The icons live in one table of the session (below the platform root), keyed by window and id:
// NIM_ADD fails for a key already there, NIM_MODIFY and NIM_DELETE for one that is not. Nothing is
// drawn; platform::NotifyIcons reads the table and platform::ClickNotifyIcon plays a person's
// click, which reaches the window as its callback message (wParam the id, lParam the mouse
// message), as the taskbar sends it.
BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data);

namespace platform {

// One icon of the notification area.
struct NotifyIconView {
    HWND hwnd = nullptr;
    UINT id = 0;
    UINT callbackMessage = 0;
    DWORD processId = 0;
    std::u16string icon;  // platform::ui::IconName of the icon
    std::u16string tip;
};
// The icons of windows that exist, in the order added.
std::vector<NotifyIconView> NotifyIcons();
// Posts the icon's callback message with `mouseMessage` (WM_LBUTTONDBLCLK, WM_RBUTTONUP...); false
// when there is no such icon.
bool ClickNotifyIcon(HWND hwnd, UINT id, UINT mouseMessage);
// The taskbar starts again (Explorer restarted): the tray is empty and "TaskbarCreated" is posted
// to every top-level window of the session.
void RestartTaskbar();

// The notifications SHChangeNotify received in this process, oldest first, and their reset.
struct ShellChange {
    LONG eventId = 0;
    UINT flags = 0;
    bool item1 = false;  // whether an item was given
    bool item2 = false;
};
std::vector<ShellChange> ShellChangeNotifications();
void ClearShellChangeNotifications();

// Protected mode of this process (see IEIsProtectedModeProcess); Clear returns to the environment.
void SetProtectedMode(bool on);
void ClearProtectedModeSetting();

// The value of a command's verb key (<program id>\shell\<verb>) saying that its program runs on the
// terminal it is started on ("true" or "1"), as a desktop entry's key of the same name does: started
// while a program holds the terminal, it is lent it in the person's mode. A command without it is a
// program of its own windows: started with its standard input off the terminal and nothing of a lend,
// while the program that started it keeps the terminal. A program named itself (not through a
// registration) is started as the suite starts its own programs (StartTerminal::Lent).
inline constexpr char16_t kRunsOnTerminalValue[] = u"Terminal";

// Opens an http or https URL in the user's browser: the program of the "open" command of the
// type of ".htm" (HKCR\.htm -> program id -> shell\open\command), else of the "http" scheme,
// started with the URL as one argument, and lent the terminal as its registration says
// (kRunsOnTerminalValue). Returns ERROR_SUCCESS; ERROR_ACCESS_DENIED for any other
// scheme; ERROR_INVALID_PARAMETER for a URL without host or holding blanks or control
// characters; ERROR_NO_ASSOCIATION when no browser is registered; a launch error otherwise.
// Journaled (source "OpenUrlInBrowser") in place of the launch when the journal is on.
DWORD OpenUrlInBrowser(std::u16string_view url);
// The same, with the browser's process in `process` (the caller closes it; null when journaled or
// not started), for a caller that must wait for the browser to end.
DWORD OpenUrlInBrowser(std::u16string_view url, HANDLE* process);

// The argument vector an association gives for `file` and `verb` (empty verb: the default verb),
// without launching: what ShellExecuteExW would start. ERROR_NO_ASSOCIATION when there is none.
DWORD ResolveShellCommand(std::u16string_view file, std::u16string_view verb, std::u16string_view parameters,
                          std::vector<std::u16string>* argv);

}  // namespace platform

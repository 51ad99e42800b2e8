// What the file manager hands its extensions: global memory blocks, the data object of a
// selection with its list of dropped files, the context-menu and icon-extraction interfaces with
// their flags, and the owner-drawn menu items.
//
// A global memory block is a handle of this process (GlobalAlloc ... GlobalFree); a file list
// (CF_HDROP) is such a block holding a DROPFILES header and the UTF-16 paths, each ended by a NUL,
// the list ended by one more NUL. platform::CreateFileDropList makes one, as the file manager
// does for a selection.
#pragma once

#include <string>
#include <vector>

#include "platform/com_base.h"
#include "platform/com_stream.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/ui.h"

// ---------------------------------------------------------------------------------------------
// Global memory
// ---------------------------------------------------------------------------------------------
#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)

// Null with ERROR_NOT_ENOUGH_MEMORY when the block cannot be had.
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
// The block's bytes, or null with ERROR_INVALID_HANDLE for a handle that is not a live block.
LPVOID GlobalLock(HGLOBAL memory);
BOOL GlobalUnlock(HGLOBAL memory);
SIZE_T GlobalSize(HGLOBAL memory);  // 0 for a bad handle
// Null when freed; the handle itself when it was not a live block.
HGLOBAL GlobalFree(HGLOBAL memory);

// ---------------------------------------------------------------------------------------------
// Data objects
// ---------------------------------------------------------------------------------------------
using CLIPFORMAT = WORD;
#define CF_HDROP 15

#define DV_E_FORMATETC static_cast<HRESULT>(0x80040064L)

#define DVASPECT_CONTENT 1u
#define TYMED_NULL 0u
#define TYMED_HGLOBAL 1u

struct DVTARGETDEVICE;
struct IEnumFORMATETC;
struct IEnumSTATDATA;
struct IAdviseSink;

struct FORMATETC {
    CLIPFORMAT cfFormat;
    DVTARGETDEVICE* ptd;
    DWORD dwAspect;
    LONG lindex;
    DWORD tymed;
};

struct STGMEDIUM {
    DWORD tymed;
    union {
        HGLOBAL hGlobal;
        IStream* pstm;
    };
    IUnknown* pUnkForRelease;
};
using LPSTGMEDIUM = STGMEDIUM*;

struct IDataObject : IUnknown {
    STDMETHOD(GetData)(FORMATETC* format, STGMEDIUM* medium) PURE;
    STDMETHOD(GetDataHere)(FORMATETC* format, STGMEDIUM* medium) PURE;
    STDMETHOD(QueryGetData)(FORMATETC* format) PURE;
    STDMETHOD(GetCanonicalFormatEtc)(FORMATETC* in, FORMATETC* out) PURE;
    STDMETHOD(SetData)(FORMATETC* format, STGMEDIUM* medium, BOOL release) PURE;
    STDMETHOD(EnumFormatEtc)(DWORD direction, IEnumFORMATETC** formats) PURE;
    STDMETHOD(DAdvise)(FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* connection) PURE;
    STDMETHOD(DUnadvise)(DWORD connection) PURE;
    STDMETHOD(EnumDAdvise)(IEnumSTATDATA** advises) PURE;

protected:
    ~IDataObject() = default;
};
PLATFORM_DEFINE_IID(IDataObject, IUnknown, "{0000010E-0000-0000-C000-000000000046}");

// Releases what the medium holds: pUnkForRelease when set, else the global block it owns.
void ReleaseStgMedium(STGMEDIUM* medium);

// ---------------------------------------------------------------------------------------------
// Dropped-file lists
// ---------------------------------------------------------------------------------------------
using HDROP = struct HDROP__*;

struct DROPFILES {
    DWORD pFiles;  // offset of the file list from the start of the block
    POINT pt;
    BOOL fNC;
    BOOL fWide;
};

// index 0xFFFFFFFF: the number of files. Otherwise the length of the index-th path (without the
// NUL), copied into buffer (cut to size - 1 characters and ended by a NUL) when a buffer is given;
// 0 for a bad handle or index.
UINT DragQueryFileW(HDROP drop, UINT index, LPWSTR buffer, UINT size);

namespace platform {

// A CF_HDROP block holding `paths` (the caller frees it with GlobalFree, or ReleaseStgMedium).
HGLOBAL CreateFileDropList(const std::vector<std::u16string>& paths);

}  // namespace platform

// ---------------------------------------------------------------------------------------------
// Shell items: the item attributes SHGetFileInfoW reports with SHGFI_ATTRIBUTES
// ---------------------------------------------------------------------------------------------
#define SHGFI_ATTRIBUTES 0x000000800u
#define SFGAO_LINK 0x00010000u
#define SFGAO_STREAM 0x00400000u
#define SFGAO_FILESYSTEM 0x40000000u
#define SFGAO_FOLDER 0x20000000u

// The 8-bit request of a shell-execute hook (texts in the ANSI code page).
struct SHELLEXECUTEINFOA {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCSTR lpVerb;
    LPCSTR lpFile;
    LPCSTR lpParameters;
    LPCSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void* lpIDList;
    LPCSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    HANDLE hIcon;
    HANDLE hProcess;
};
using LPSHELLEXECUTEINFOA = SHELLEXECUTEINFOA*;

// ---------------------------------------------------------------------------------------------
// Context menus
// ---------------------------------------------------------------------------------------------
#define CMF_NORMAL 0x00000000u
#define CMF_DEFAULTONLY 0x00000001u
#define CMF_VERBSONLY 0x00000002u
#define CMF_EXPLORE 0x00000004u

#define GCS_VERBA 0x00000000u
#define GCS_HELPTEXTA 0x00000001u
#define GCS_VALIDATEA 0x00000002u
#define GCS_VERBW 0x00000004u
#define GCS_HELPTEXTW 0x00000005u
#define GCS_VALIDATEW 0x00000006u
#define GCS_UNICODE 0x00000004u

struct CMINVOKECOMMANDINFO {
    DWORD cbSize;
    DWORD fMask;
    HWND hwnd;
    LPCSTR lpVerb;  // a command offset in the low word (high word 0), or a verb text
    LPCSTR lpParameters;
    LPCSTR lpDirectory;
    int nShow;
    DWORD dwHotKey;
    HANDLE hIcon;
};
using LPCMINVOKECOMMANDINFO = CMINVOKECOMMANDINFO*;

struct IShellExtInit : IUnknown {
    STDMETHOD(Initialize)(LPCITEMIDLIST folder, IDataObject* data, HKEY progIdKey) PURE;

protected:
    ~IShellExtInit() = default;
};
PLATFORM_DEFINE_IID(IShellExtInit, IUnknown, "{000214E8-0000-0000-C000-000000000046}");

struct IContextMenu : IUnknown {
    STDMETHOD(QueryContextMenu)(HMENU menu, UINT index, UINT firstId, UINT lastId, UINT flags) PURE;
    STDMETHOD(InvokeCommand)(CMINVOKECOMMANDINFO* info) PURE;
    STDMETHOD(GetCommandString)(UINT_PTR command, UINT type, UINT* reserved, LPSTR name, UINT size) PURE;

protected:
    ~IContextMenu() = default;
};
PLATFORM_DEFINE_IID(IContextMenu, IUnknown, "{000214E4-0000-0000-C000-000000000046}");

struct IContextMenu2 : IContextMenu {
    STDMETHOD(HandleMenuMsg)(UINT message, WPARAM wParam, LPARAM lParam) PURE;

protected:
    ~IContextMenu2() = default;
};
PLATFORM_DEFINE_IID(IContextMenu2, IContextMenu, "{000214F4-0000-0000-C000-000000000046}");

struct IContextMenu3 : IContextMenu2 {
    STDMETHOD(HandleMenuMsg2)(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) PURE;

protected:
    ~IContextMenu3() = default;
};
PLATFORM_DEFINE_IID(IContextMenu3, IContextMenu2, "{BCFCE0A0-EC17-11D0-8D10-00A0C90F2719}");

// Owner-drawn menu items: MEASUREITEMSTRUCT and DRAWITEMSTRUCT (platform/ui_menus.h).

// What IShellIconOverlayIdentifier::GetOverlayInfo filled in (platform/shell.h).
#define ISIOI_ICONFILE 0x00000001u
#define ISIOI_ICONINDEX 0x00000002u

// ---------------------------------------------------------------------------------------------
// Icon extraction
// ---------------------------------------------------------------------------------------------
#define GIL_OPENICON 0x0001u
#define GIL_FORSHELL 0x0002u
#define GIL_SIMULATEDOC 0x0001u
#define GIL_PERINSTANCE 0x0002u
#define GIL_PERCLASS 0x0004u
#define GIL_NOTFILENAME 0x0008u
#define GIL_DONTCACHE 0x0010u

struct IExtractIconW : IUnknown {
    STDMETHOD(GetIconLocation)(UINT flags, LPWSTR iconFile, UINT size, int* index, UINT* outFlags) PURE;
    STDMETHOD(Extract)(LPCWSTR iconFile, UINT index, HICON* large, HICON* small, UINT sizes) PURE;

protected:
    ~IExtractIconW() = default;
};
PLATFORM_DEFINE_IID(IExtractIconW, IUnknown, "{000214FA-0000-0000-C000-000000000046}");

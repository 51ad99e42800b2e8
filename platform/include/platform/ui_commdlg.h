// The common save-as dialog (GetSaveFileNameW). Included by platform/ui.h.
//
// The dialog is a modal dialog of class "#32770" owned by hwndOwner, so the UI driver answers it
// as any other: the file name edit (id edt1), the file type list (id cmb1, one item per filter
// pair) and the Save / Open (IDOK) and Cancel buttons. OK takes the typed name: a name holding
// "*" or "?" is a pattern and keeps the dialog open; a relative name is taken in lpstrInitialDir
// (else the current directory); a name without extension gets "." and lpstrDefExt when one is
// given; with OFN_OVERWRITEPROMPT an existing file is confirmed in a Yes/No box ("Confirm Save
// As"), and No keeps the dialog open. A name that can stand for no file keeps it open after a box
// (captioned as the dialog) that says why: a folder (as typed, or with the default extension), a
// name in a folder that does not exist or under a file, and with OFN_FILEMUSTEXIST a missing file.
// Nothing is drawn, so hook procedures and custom templates are not supported (the flags are
// ignored).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/ui.h"

using LPOFNHOOKPROC = UINT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

struct OPENFILENAMEW {
    DWORD lStructSize;
    HWND hwndOwner;
    HINSTANCE hInstance;
    LPCWSTR lpstrFilter;  // pairs of description and pattern, each NUL-terminated, a second NUL at the end
    LPWSTR lpstrCustomFilter;
    DWORD nMaxCustFilter;
    DWORD nFilterIndex;  // 1-based; 0 picks the first
    LPWSTR lpstrFile;    // in: the initial name; out: the chosen path
    DWORD nMaxFile;
    LPWSTR lpstrFileTitle;
    DWORD nMaxFileTitle;
    LPCWSTR lpstrInitialDir;
    LPCWSTR lpstrTitle;
    DWORD Flags;
    WORD nFileOffset;
    WORD nFileExtension;
    LPCWSTR lpstrDefExt;
    LPARAM lCustData;
    LPOFNHOOKPROC lpfnHook;
    LPCWSTR lpTemplateName;
    void* pvReserved;
    DWORD dwReserved;
    DWORD FlagsEx;
};
using LPOPENFILENAMEW = OPENFILENAMEW*;

// The 8-bit form: texts in the ANSI code page, nMaxFile and the offsets counted in bytes.
struct OPENFILENAMEA {
    DWORD lStructSize;
    HWND hwndOwner;
    HINSTANCE hInstance;
    LPCSTR lpstrFilter;
    LPSTR lpstrCustomFilter;
    DWORD nMaxCustFilter;
    DWORD nFilterIndex;
    LPSTR lpstrFile;
    DWORD nMaxFile;
    LPSTR lpstrFileTitle;
    DWORD nMaxFileTitle;
    LPCSTR lpstrInitialDir;
    LPCSTR lpstrTitle;
    DWORD Flags;
    WORD nFileOffset;
    WORD nFileExtension;
    LPCSTR lpstrDefExt;
    LPARAM lCustData;
    LPOFNHOOKPROC lpfnHook;
    LPCSTR lpTemplateName;
    void* pvReserved;
    DWORD dwReserved;
    DWORD FlagsEx;
};
using LPOPENFILENAMEA = OPENFILENAMEA*;

#define OFN_READONLY 0x00000001u
#define OFN_OVERWRITEPROMPT 0x00000002u
#define OFN_HIDEREADONLY 0x00000004u
#define OFN_SHOWHELP 0x00000010u
#define OFN_NOCHANGEDIR 0x00000008u
#define OFN_ENABLEHOOK 0x00000020u
#define OFN_PATHMUSTEXIST 0x00000800u
#define OFN_FILEMUSTEXIST 0x00001000u
#define OFN_EXPLORER 0x00080000u
#define OFN_ENABLESIZING 0x00800000u

// Notifications of a hooked dialog (WM_NOTIFY codes).
#define CDN_FIRST (0U - 601U)
#define CDN_INITDONE (CDN_FIRST - 0x0000U)
#define CDN_SELCHANGE (CDN_FIRST - 0x0001U)
#define CDN_FOLDERCHANGE (CDN_FIRST - 0x0002U)
#define CDN_SHAREVIOLATION (CDN_FIRST - 0x0003U)
#define CDN_HELP (CDN_FIRST - 0x0004U)
#define CDN_FILEOK (CDN_FIRST - 0x0005U)
#define CDN_TYPECHANGE (CDN_FIRST - 0x0006U)

// Control ids of the file dialog.
#define edt1 0x0480
#define cmb1 0x0470
#define stc1 0x0440
#define stc2 0x0441
#define stc3 0x0442
#define stc4 0x0443

#define CDERR_STRUCTSIZE 0x0001u
#define CDERR_INITIALIZATION 0x0002u
#define FNERR_INVALIDFILENAME 0x3002u
#define FNERR_BUFFERTOOSMALL 0x3003u

// TRUE with the chosen path in lpstrFile (nFilterIndex, nFileOffset and nFileExtension set);
// FALSE when cancelled (CommDlgExtendedError 0) or failed (its code).
BOOL GetSaveFileNameW(LPOPENFILENAMEW ofn);
// The same dialog over 8-bit texts (a path that the ANSI code page cannot hold fails with
// FNERR_INVALIDFILENAME; one longer than nMaxFile bytes with FNERR_BUFFERTOOSMALL).
BOOL GetSaveFileNameA(LPOPENFILENAMEA ofn);
// The calling thread's error of its last file dialog.
DWORD CommDlgExtendedError();

namespace platform::ui {

// What a save-as dialog was asked to show and how it ended, for tests.
struct FileDialogRecord {
    std::u16string title;
    std::vector<std::pair<std::u16string, std::u16string>> filters;  // description, pattern
    DWORD filterIndex = 0;                                           // as given
    std::u16string defaultExtension;
    DWORD flags = 0;
    std::u16string initialFile;
    bool accepted = false;
    std::u16string chosen;   // the path handed back
    DWORD chosenFilter = 0;  // the 1-based filter index handed back
};

// The file dialogs of the process so far, oldest first; Clear empties the list.
std::vector<FileDialogRecord> FileDialogRecords();
void ClearFileDialogRecords();

}  // namespace platform::ui

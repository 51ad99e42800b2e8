// The common save-as dialog: a modal dialog with a file name edit and a file type list, answered
// through the UI driver like every other dialog.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "platform/com_base.h"
#include "platform/file_identity.h"
#include "platform/shell.h"
#include "platform/ui.h"
#include "ui/internal.h"

namespace {

// Runs a modal save-as dialog and a folder browser, and hands the typed path back through the
// caller's structures. Both save entry points end in RunSaveDialog, which shows the dialog; its
// procedure asks FileDialog::Accept to judge the typed name and closes on OK once that gives a
// path. The error code and the replace answer are kept per thread, so they must be read on the
// thread that ran the dialog, before its next one. The dialog records are shared by all threads
// under a mutex. The folder browser returns its path in an allocated block that
// SHGetPathFromIDListW reads back.
thread_local DWORD t_lastError = 0;
// The file the person agreed to replace in this thread's last save dialog, if any.
thread_local bool t_replaces = false;
// Holds a meaningful value only while t_replaces is true; a new dialog resets the flag and leaves
// this as it was.
thread_local platform::FileIdentity t_replaced;

// The birth time is compared too, because a file system may give a deleted file's inode number to
// a new file, which would otherwise pass for the old one.
bool SameIdentity(const platform::FileIdentity& a, const platform::FileIdentity& b)
{
    return a.device == b.device && a.inode == b.inode && a.birthSeconds == b.birthSeconds &&
           a.birthNanoseconds == b.birthNanoseconds;
}

// Guards the list behind Records(); the thread_local values above need no lock.
std::mutex g_recordsMutex;
// Hands out a reference to the one shared list, so a caller must hold g_recordsMutex for as long
// as it uses the result.
std::vector<platform::ui::FileDialogRecord>& Records()
{
    static std::vector<platform::ui::FileDialogRecord> records;
    return records;
}

// Splits a list of NUL-terminated description and pattern pairs that ends with an empty text.
// "Text\0*.txt\0\0" gives one pair: p moves 5 past "Text", then 6 past "*.txt", and stops at the
// last NUL. A null filter gives no pairs.
std::vector<std::pair<std::u16string, std::u16string>> ParseFilter(LPCWSTR filter)
{
    std::vector<std::pair<std::u16string, std::u16string>> pairs;
    if (!filter) return pairs;
    const char16_t* p = filter;
    while (*p) {
        std::u16string description(p);
        p += description.size() + 1;
        if (!*p) break;  // a description without pattern ends the list
        std::u16string pattern(p);
        p += pattern.size() + 1;
        pairs.emplace_back(std::move(description), std::move(pattern));
    }
    return pairs;
}

// Index of the first character after the last slash: 3 for "/a/b.txt", 0 without a slash, and the
// path's size when it ends in a slash.
std::size_t FileNameStart(const std::u16string& path)
{
    auto slash = path.rfind(u'/');
    return slash == std::u16string::npos ? 0 : slash + 1;
}

struct FileDialog {
    // The caller's structure, borrowed while the modal dialog runs; Accept and Folder read their
    // settings from it.
    OPENFILENAMEW* ofn;
    platform::ui::FileDialogRecord record;
    std::u16string chosen;
    // The combo box's zero-based index, or negative when nothing is selected; RunSaveDialog turns
    // it into the one-based nFilterIndex.
    int chosenFilter = 0;
    bool replaces = false;
    // Identity of the file the person agreed to replace; set together with replaces.
    platform::FileIdentity replaced;

    // The folder a bare name goes into: the initial folder, else the current one.
    std::u16string Folder() const
    {
        std::u16string folder;
        if (ofn->lpstrInitialDir && *ofn->lpstrInitialDir) {
            folder = ofn->lpstrInitialDir;
        } else {
            // If the current directory can't be read, the folder stays empty and a bare name stays
            // relative.
            WCHAR current[4096] = {};
            if (GetCurrentDirectoryW(4096, current)) folder = current;
        }
        // Accept appends the name directly, so the folder must end in a slash: "/home/a" becomes
        // "/home/a/".
        if (!folder.empty() && folder.back() != u'/') folder += u'/';
        return folder;
    }

    // Why the dialog stays open, told over it; the dialog then asks again.
    std::u16string Refuse(HWND dialog, const std::u16string& text) const
    {
        // The empty result lets Accept return this call directly, and FileDialogProc takes an
        // empty path as "keep the dialog open".
        MessageBoxW(dialog, text.c_str(), record.title.c_str(), MB_OK | MB_ICONWARNING);
        return {};
    }

    // The path the typed name stands for, or empty when the dialog stays open. A name that can
    // stand for no file (a folder, a name in a folder that is not there) is refused here, with its
    // reason, as the system's own dialog refuses it before it returns: the program is never handed
    // a path that only fails later, and the person types again.
    std::u16string Accept(HWND dialog)
    {
        WCHAR buffer[4096] = {};
        GetDlgItemTextW(dialog, edt1, buffer, 4096);
        std::u16string name(buffer);
        // An empty name or one with a wildcard keeps the dialog open without a message.
        if (name.empty() || name.find_first_of(u"*?") != std::u16string::npos) return {};
        std::u16string path = name;
        if (path.front() != u'/') path = Folder() + path;
        // A path whose attributes can't be read counts as no folder here, so a new name passes on
        // to the later checks.
        const auto isFolder = [](const std::u16string& p) {
            const DWORD attributes = GetFileAttributesW(p.c_str());
            return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
        };
        // A folder is refused as typed, before the default extension would make another name of it.
        if (isFolder(path)) return Refuse(dialog, name + u" is a folder, not a file.\nType the name of a file.");
        // Catches a name that ends in a slash but is no existing folder. For "/a/new/" the last
        // other character is at 5, and 6 differs from the size 7, so "/a/new" is reported as
        // missing. A path made only of slashes is reported as "/".
        const std::size_t named = path.find_last_not_of(u'/');
        if (named == std::u16string::npos || named + 1 != path.size()) {
            return Refuse(dialog, u"There is no folder " +
                                      path.substr(0, named == std::u16string::npos ? 1 : named + 1) +
                                      u".\nCheck the path and type it again.");
        }
        // The dot is looked for only in the file name, so "/v1.2/notes" with the extension "txt"
        // becomes "/v1.2/notes.txt". A name that already has a dot, even as its last character, is
        // left alone.
        if (ofn->lpstrDefExt && *ofn->lpstrDefExt && path.find(u'.', FileNameStart(path)) == std::u16string::npos) {
            path += u'.';
            path += ofn->lpstrDefExt;
        }
        // Asked again because the added extension makes a different name: "notes" may be free
        // while "notes.txt" is a folder.
        if (isFolder(path)) {
            return Refuse(dialog,
                          path.substr(FileNameStart(path)) + u" is a folder, not a file.\nType the name of a file.");
        }
        const std::size_t start = FileNameStart(path);
        // The folder is cut without its trailing slash, "/home/a" for "/home/a/notes", except that
        // a file directly under the root keeps "/" as its folder.
        const std::u16string folder = start <= 1 ? std::u16string(u"/") : path.substr(0, start - 1);
        if (const DWORD attributes = GetFileAttributesW(folder.c_str()); attributes == INVALID_FILE_ATTRIBUTES) {
            // Read at once, before another call can overwrite it.
            const DWORD error = GetLastError();
            // Only a folder reported as not there is refused; after another error, such as denied
            // access, the name goes on to the checks below.
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                return Refuse(dialog, u"There is no folder " + folder + u".\nCheck the path and type it again.");
        } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return Refuse(dialog, folder + u" is a file, not a folder.\nCheck the path and type it again.");
        }
        const bool exists = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
        if ((ofn->Flags & OFN_FILEMUSTEXIST) && !exists)
            return Refuse(dialog, path.substr(start) + u" does not exist.\nCheck the name and type it again.");
        replaces = false;
        // The person agrees to replace the file that was there when asked: kept by its identity,
        // so that what takes the name later is never replaced on that answer.
        platform::FileIdentity asked;
        // Asks again for as long as the file changes while the question is open. If file A is
        // asked about and file B has its name by the time of the Yes, the identities differ, and
        // the next round reads B's identity and asks about B. Without OFN_OVERWRITEPROMPT, or when
        // no identity can be read, nothing is asked and replaces stays false.
        while ((ofn->Flags & OFN_OVERWRITEPROMPT) && exists && platform::GetFileIdentity(path.c_str(), &asked)) {
            const std::u16string text =
                path.substr(FileNameStart(path)) + u" already exists.\nDo you want to replace it?";
            // Any answer but Yes returns to the open dialog, where the typed name is still in the
            // edit.
            if (MessageBoxW(dialog, text.c_str(), u"Confirm Save As", MB_YESNO | MB_ICONWARNING) != IDYES) return {};
            platform::FileIdentity now;
            // The file went away during the question, so the path is accepted as a new name and no
            // replacement is noted.
            if (!platform::GetFileIdentity(path.c_str(), &now)) break;
            if (SameIdentity(now, asked)) {
                replaces = true;
                replaced = asked;
                break;
            }
        }
        return path;
    }
};

// Keeps the FileDialog pointer in DWLP_USER between messages. OK closes the dialog only when
// Accept returns a path; Cancel closes it at once.
INT_PTR CALLBACK FileDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
        case WM_INITDIALOG: {
            SetWindowLongPtrW(dialog, DWLP_USER, lParam);
            auto* d = reinterpret_cast<FileDialog*>(lParam);
            // Entries are added in filter order, so the combo box index is also the index into
            // record.filters.
            for (const auto& [description, pattern] : d->record.filters) {
                SendDlgItemMessageW(dialog, cmb1, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(description.c_str()));
            }
            // nFilterIndex counts from one: 3 selects entry 2. Zero, or a number past the end of
            // the list, selects the first entry.
            DWORD index = d->ofn->nFilterIndex ? d->ofn->nFilterIndex - 1 : 0;
            if (index >= d->record.filters.size()) index = 0;
            SendDlgItemMessageW(dialog, cmb1, CB_SETCURSEL, index, 0);
            SetDlgItemTextW(dialog, edt1, d->record.initialFile.c_str());
            // Where the name goes is shown, as the folder box of a save dialog shows it.
            SetDlgItemTextW(dialog, stc4, (u"Save in: " + d->Folder()).c_str());
            return TRUE;
        }
        case WM_COMMAND: {
            auto* d = reinterpret_cast<FileDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
            // Controls can send commands before WM_INITDIALOG has stored the pointer.
            if (!d) return FALSE;
            if (LOWORD(wParam) == IDOK) {
                std::u16string path = d->Accept(dialog);
                if (path.empty()) return TRUE;
                d->chosen = std::move(path);
                // Read here because the combo box is gone once the modal call has returned to
                // RunSaveDialog.
                d->chosenFilter = static_cast<int>(SendDlgItemMessageW(dialog, cmb1, CB_GETCURSEL, 0, 0));
                EndDialog(dialog, IDOK);
                return TRUE;
            }
            if (LOWORD(wParam) == IDCANCEL) {
                EndDialog(dialog, IDCANCEL);
                return TRUE;
            }
            return FALSE;
        }
        default:
            return FALSE;
    }
}

// Checks the structure, shows the dialog and writes the result back only when a path was accepted
// and fits. A cancel returns FALSE with t_lastError still 0, which is how a caller tells it from a
// failure.
BOOL RunSaveDialog(LPOPENFILENAMEW ofn)
{
    t_lastError = 0;
    // Accepts the shorter, older form of the structure that ends before pvReserved; nothing from
    // that field on may be read or written here.
    if (!ofn || ofn->lStructSize < offsetof(OPENFILENAMEW, pvReserved)) {
        t_lastError = CDERR_STRUCTSIZE;
        return FALSE;
    }
    if (!ofn->lpstrFile || ofn->nMaxFile == 0) {
        t_lastError = CDERR_INITIALIZATION;
        return FALSE;
    }
    t_replaces = false;
    // Lives on this stack frame, which is enough because the dialog is modal and ends before the
    // function returns.
    FileDialog d{ofn, {}, {}, 0, false, {}};
    d.record.title = ofn->lpstrTitle ? ofn->lpstrTitle : u"Save As";
    d.record.filters = ParseFilter(ofn->lpstrFilter);
    d.record.filterIndex = ofn->nFilterIndex;
    d.record.defaultExtension = ofn->lpstrDefExt ? ofn->lpstrDefExt : u"";
    d.record.flags = ofn->Flags;
    // The search stops at nMaxFile, so a buffer without a terminator is not read past its end.
    d.record.initialFile.assign(ofn->lpstrFile,
                                std::find(ofn->lpstrFile, ofn->lpstrFile + ofn->nMaxFile, u'\0') - ofn->lpstrFile);

    platform::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
    t.caption = d.record.title;
    t.cx = 280;
    t.cy = 70;
    t.fontFace = u"MS Shell Dlg";
    t.fontSize = 8;
    // The order matters: a label's hotkey moves the focus to the control after it, so each label
    // stands right before its field. The name edit is the first tab stop and so gets the focus
    // when the dialog opens.
    t.items = {
        {u"STATIC", u"Save in:", stc4, SS_LEFT, 0, 7, 0, 260, 8},
        {u"STATIC", u"File &name:", stc3, SS_LEFT, 0, 7, 9, 60, 8},
        {u"EDIT", u"", edt1, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 70, 7, 140, 12},
        {u"STATIC", u"Save as &type:", stc2, SS_LEFT, 0, 7, 27, 60, 8},
        {u"COMBOBOX", u"", cmb1, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0, 70, 25, 140, 60},
        {u"BUTTON", u"&Save", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 220, 7, 50, 14},
        {u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 220, 25, 50, 14},
    };
    const INT_PTR result =
        DialogBoxIndirectParamW(nullptr, &t, ofn->hwndOwner, &FileDialogProc, reinterpret_cast<LPARAM>(&d));
    BOOL accepted = FALSE;
    if (result == IDOK) {
        // The terminator needs room too: a path of 10 characters needs nMaxFile of at least 11.
        // When it doesn't fit, the caller's buffer stays unchanged.
        if (d.chosen.size() + 1 > ofn->nMaxFile) {
            t_lastError = FNERR_BUFFERTOOSMALL;
        } else {
            std::copy(d.chosen.begin(), d.chosen.end(), ofn->lpstrFile);
            ofn->lpstrFile[d.chosen.size()] = u'\0';
            const std::size_t start = FileNameStart(d.chosen);
            const std::size_t dot = d.chosen.rfind(u'.');
            ofn->nFileOffset = static_cast<WORD>(start);
            // The extension offset points past the last dot of the file name: 5 for "/a/b.txt". In
            // "/v1.2/notes" the dot at 3 lies before the name at 6, so the offset is the path's
            // length, 11.
            ofn->nFileExtension =
                static_cast<WORD>(dot == std::u16string::npos || dot < start ? d.chosen.size() : dot + 1);
            ofn->nFilterIndex = d.chosenFilter >= 0 ? static_cast<DWORD>(d.chosenFilter) + 1 : 0;
            if (ofn->lpstrFileTitle && ofn->nMaxFileTitle) {
                const std::u16string title = d.chosen.substr(start);
                // A long title is cut to fit rather than refused; one place is kept for the
                // terminator.
                const std::size_t n = std::min<std::size_t>(title.size(), ofn->nMaxFileTitle - 1);
                std::copy(title.begin(), title.begin() + static_cast<std::ptrdiff_t>(n), ofn->lpstrFileTitle);
                ofn->lpstrFileTitle[n] = u'\0';
            }
            accepted = TRUE;
            t_replaces = d.replaces;
            t_replaced = d.replaced;
            d.record.accepted = true;
            d.record.chosen = d.chosen;
            d.record.chosenFilter = ofn->nFilterIndex;
        }
    } else if (result < 0) {
        // A negative result means the dialog could not be shown, unlike a cancel.
        t_lastError = CDERR_INITIALIZATION;
    }
    {
        std::lock_guard<std::mutex> lock(g_recordsMutex);
        // Cancelled and failed runs are recorded as well. The record is moved away, so this must
        // stay after its last use.
        Records().push_back(std::move(d.record));
    }
    return accepted;
}

// The path in the ANSI code page; false when a character has no form there.
bool ToAnsiExact(std::u16string_view text, std::string* out)
{
    out->clear();
    // WideCharToMultiByte treats a length of zero as an error, so empty text is answered first.
    if (text.empty()) return true;
    BOOL usedDefault = FALSE;
    int n = WideCharToMultiByte(0, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, &usedDefault);
    // A substituted character would make the path name a different file, so the conversion fails
    // instead.
    if (n <= 0 || usedDefault) return false;
    out->assign(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(0, 0, text.data(), static_cast<int>(text.size()), out->data(), n, nullptr, nullptr);
    return true;
}

// A list of NUL-terminated texts ended by an empty one, made wide.
std::u16string WideList(LPCSTR list)
{
    std::u16string out;
    if (!list) return out;
    while (*list) {
        std::string item(list);
        out += platform::ui::detail::FromAnsi(item.c_str());
        out += u'\0';
        // Steps by the item's length in bytes, which can differ from its length once made wide.
        list += item.size() + 1;
    }
    out += u'\0';
    return out;
}

// Cuts text that is too long and always terminates it. The size must be at least 1, since size - 1
// would wrap at zero; both uses check that first.
void CopyOut(const std::string& text, LPSTR buffer, DWORD size)
{
    const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    buffer[n] = '\0';
}

}  // namespace

BOOL GetSaveFileNameW(LPOPENFILENAMEW ofn)
{
    return RunSaveDialog(ofn);
}

// Converts the 8-bit structure to a wide one, runs the same dialog and converts the answer back.
// The checks are repeated here because the fields are read before RunSaveDialog sees them.
BOOL GetSaveFileNameA(LPOPENFILENAMEA ofn)
{
    using platform::ui::detail::FromAnsi;
    t_lastError = 0;
    if (!ofn || ofn->lStructSize < offsetof(OPENFILENAMEA, pvReserved)) {
        t_lastError = CDERR_STRUCTSIZE;
        return FALSE;
    }
    if (!ofn->lpstrFile || ofn->nMaxFile == 0) {
        t_lastError = CDERR_INITIALIZATION;
        return FALSE;
    }
    const std::string initial(ofn->lpstrFile, std::find(ofn->lpstrFile, ofn->lpstrFile + ofn->nMaxFile, '\0'));
    // These wide strings are named locals because w only points into them; they must live until
    // RunSaveDialog returns.
    const std::u16string filter = WideList(ofn->lpstrFilter);
    const std::u16string initialDir = ofn->lpstrInitialDir ? FromAnsi(ofn->lpstrInitialDir) : std::u16string();
    const std::u16string title = ofn->lpstrTitle ? FromAnsi(ofn->lpstrTitle) : std::u16string();
    const std::u16string defExt = ofn->lpstrDefExt ? FromAnsi(ofn->lpstrDefExt) : std::u16string();
    // The wide dialog gets room enough for any path; the 8-bit buffer's size is checked after.
    std::u16string file = FromAnsi(initial.c_str());
    // Padding with NULs keeps the initial name terminated, and taking the larger size keeps a very
    // long one whole.
    file.resize(std::max<std::size_t>(file.size() + 1, 32768), u'\0');

    OPENFILENAMEW w{};
    w.lStructSize = sizeof(w);
    w.hwndOwner = ofn->hwndOwner;
    w.hInstance = ofn->hInstance;
    w.lpstrFilter = ofn->lpstrFilter ? filter.c_str() : nullptr;
    w.nFilterIndex = ofn->nFilterIndex;
    w.lpstrFile = file.data();
    w.nMaxFile = static_cast<DWORD>(file.size());
    w.lpstrInitialDir = ofn->lpstrInitialDir ? initialDir.c_str() : nullptr;
    // Null is passed on as null: RunSaveDialog then uses "Save As", while an empty string would
    // give an empty title.
    w.lpstrTitle = ofn->lpstrTitle ? title.c_str() : nullptr;
    w.Flags = ofn->Flags;
    w.lpstrDefExt = ofn->lpstrDefExt ? defExt.c_str() : nullptr;
    w.lCustData = ofn->lCustData;
    if (!RunSaveDialog(&w)) return FALSE;

    const std::u16string chosen(w.lpstrFile);
    std::string path;
    if (!ToAnsiExact(chosen, &path)) {
        t_lastError = FNERR_INVALIDFILENAME;
        return FALSE;
    }
    // Counted in bytes, which can be more than the number of wide characters.
    if (path.size() + 1 > ofn->nMaxFile) {
        t_lastError = FNERR_BUFFERTOOSMALL;
        return FALSE;
    }
    CopyOut(path, ofn->lpstrFile, ofn->nMaxFile);
    // The offsets are worked out again on the 8-bit path, because those in w count wide
    // characters.
    const std::size_t start = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    const std::size_t dot = path.rfind('.');
    ofn->nFileOffset = static_cast<WORD>(start);
    ofn->nFileExtension = static_cast<WORD>(dot == std::string::npos || dot < start ? path.size() : dot + 1);
    ofn->nFilterIndex = w.nFilterIndex;
    if (ofn->lpstrFileTitle && ofn->nMaxFileTitle) CopyOut(path.substr(start), ofn->lpstrFileTitle, ofn->nMaxFileTitle);
    return TRUE;
}

DWORD CommDlgExtendedError()
{
    return t_lastError;
}

namespace platform::ui {

// Returns a copy made under the lock, so the caller can go through it while other threads add
// records.
std::vector<FileDialogRecord> FileDialogRecords()
{
    std::lock_guard<std::mutex> lock(g_recordsMutex);
    return Records();
}

void ClearFileDialogRecords()
{
    std::lock_guard<std::mutex> lock(g_recordsMutex);
    Records().clear();
}

// Tells whether the person agreed to replace a file and, if asked, which one. On FALSE the
// identity is left untouched; a null pointer asks for the answer alone.
BOOL SaveDialogReplaces(platform::FileIdentity* identity)
{
    if (!t_replaces) return FALSE;
    if (identity) *identity = t_replaced;
    return TRUE;
}

}  // namespace platform::ui

// ---------------------------------------------------------------------------------------------
// The folder browser
// ---------------------------------------------------------------------------------------------
namespace {

struct FolderBrowser {
    std::u16string chosen;
};

// Works like FileDialogProc: the pointer is kept in DWLP_USER, and OK closes the dialog only for
// an existing folder.
INT_PTR CALLBACK FolderBrowserProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        return TRUE;
    }
    if (message != WM_COMMAND) return FALSE;
    auto* d = reinterpret_cast<FolderBrowser*>(GetWindowLongPtrW(dialog, DWLP_USER));
    if (!d) return FALSE;
    if (LOWORD(wParam) == IDOK) {
        WCHAR buffer[4096] = {};
        GetDlgItemTextW(dialog, edt1, buffer, 4096);
        // Trailing slashes are dropped next, "/home/a//" to "/home/a", so that the text after the
        // last slash is the folder's name. A lone "/" is kept.
        std::u16string path(buffer);
        while (path.size() > 1 && path.back() == u'/') path.pop_back();
        if (path.empty()) return TRUE;
        // A path that is no folder is refused with its reason, and the browser asks again.
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            const std::u16string text = attributes == INVALID_FILE_ATTRIBUTES
                                            ? u"There is no folder " + path + u".\nCheck the path and type it again."
                                            : path + u" is a file, not a folder.\nType the path of a folder.";
            MessageBoxW(dialog, text.c_str(), u"Browse For Folder", MB_OK | MB_ICONWARNING);
            return TRUE;
        }
        d->chosen = std::move(path);
        EndDialog(dialog, IDOK);
        return TRUE;
    }
    if (LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

// The returned block holds the path itself as NUL-terminated wide text, not a real item list, so
// it suits SHGetPathFromIDListW below and not code that walks item lists. The caller owns it and
// frees it with CoTaskMemFree. Null stands for a cancel, a dialog that failed or a lack of memory.
LPITEMIDLIST SHBrowseForFolderW(BROWSEINFOW* info)
{
    if (!info) return nullptr;
    FolderBrowser browser;
    platform::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
    t.caption = u"Browse For Folder";
    t.cx = 260;
    t.cy = 70;
    t.fontFace = u"MS Shell Dlg";
    t.fontSize = 8;
    t.items = {
        {u"STATIC", info->lpszTitle ? info->lpszTitle : u"", stc1, SS_LEFT, 0, 7, 7, 240, 16},
        {u"EDIT", u"", edt1, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 7, 27, 240, 12},
        {u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 140, 47, 50, 14},
        {u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 197, 47, 50, 14},
    };
    if (DialogBoxIndirectParamW(nullptr, &t, info->hwndOwner, &FolderBrowserProc, reinterpret_cast<LPARAM>(&browser)) !=
        IDOK)
        return nullptr;
    if (info->pszDisplayName) {
        // "/home/a" gives "a", and "/" gives an empty name. Without a slash, npos + 1 wraps to 0
        // and the whole text is taken.
        std::u16string last = browser.chosen.substr(browser.chosen.rfind(u'/') + 1);
        // The caller's pszDisplayName must have room for MAX_PATH characters.
        std::size_t n = std::min<std::size_t>(last.size(), MAX_PATH - 1);
        std::copy_n(last.begin(), n, info->pszDisplayName);
        info->pszDisplayName[n] = u'\0';
    }
    // Includes the terminator, which SHGetPathFromIDListW needs to find the end.
    std::size_t bytes = (browser.chosen.size() + 1) * sizeof(char16_t);
    void* block = CoTaskMemAlloc(bytes);
    if (!block) return nullptr;
    std::memcpy(block, browser.chosen.c_str(), bytes);
    return static_cast<LPITEMIDLIST>(block);
}

// Reads back the text stored by SHBrowseForFolderW, so the list must come from there.
BOOL SHGetPathFromIDListW(LPCITEMIDLIST list, LPWSTR path)
{
    if (!list || !path) return FALSE;
    std::u16string text(reinterpret_cast<const char16_t*>(list));
    // Only absolute paths pass, and they must leave room for the terminator in a MAX_PATH buffer.
    // On FALSE nothing is written to path.
    if (text.empty() || text.front() != u'/' || text.size() >= MAX_PATH) return FALSE;
    std::copy(text.begin(), text.end(), path);
    path[text.size()] = u'\0';
    return TRUE;
}

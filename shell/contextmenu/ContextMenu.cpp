// The context menu for the single selected file: its kind, the entries for that kind, and the
// start of KrFiler2 with the chosen verb.
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "baselib/KrFileTools.h"
#include "baselib/KrResourceLibrary.h"
#include "context_menu_module.h"
#include "doccom/OleTools.h"
#include "platform/kernel.h"
#include "shell/KrContextMenuImpl.h"
#include "shell/ProtectedOfficeFile.h"

namespace shell {
namespace {

// One line of the submenu. The text is held as UTF-8 and turned back into UTF-16 when the menu is
// filled; a separator has no text, no verb and help id 0.
struct VerbEntry {
    std::string text;     // the menu text, 8-bit
    std::u16string verb;  // handed to KrFiler2
    UINT help = 0;        // the help text's string id
    bool separator = false;
};

// The values index State::table, so their order must match kTable in BuildVerbTable. kSeparator
// has to stay last before kRows, because its entry is appended after the others.
enum Row {
    kEncryptToSelf,
    kEncryptAndEmail,
    kEncryptWithAccessList,
    kOpenDecryptedCopy,
    kOpenInWord,
    kOpenInExcel,
    kOpenInPowerPoint,
    kOpenInAcrobat,
    kOpenInOffice2007,
    kRemoveEncryption,
    kManageAccessList,
    kViewAccessList,
    kHelp,
    kSeparator,
    kRows
};

// Carries one selection from call to call: fnInitialize sets kind and paths, fnQueryContextMenu
// turns them into entries, verbs and submenuOffset, and the help and invoke calls look these up by
// command offset. The next selection replaces it.
struct State {
    std::vector<VerbEntry> table;  // by row, built when the library is loaded
    int kind = kNoSelection;
    // Holds at most one path, since fnInitialize stores only a single selected file. Empty means
    // that no menu is offered.
    std::vector<std::u16string> paths;
    std::vector<VerbEntry> entries;
    std::map<UINT, std::u16string> verbs;  // command offset to verb
    // 0xFFFF stands for no submenu inserted.
    UINT submenuOffset = 0xFFFF;
};

// Goes with the library when it is unloaded.
State& Module()
{
    static State state;
    return state;
}

// Forgets the selection and the menu made for it, but keeps the table, which does not depend on
// the selection, and the submenu's offset.
void ClearSelection()
{
    State& s = Module();
    s.kind = kNoSelection;
    s.paths.clear();
    s.entries.clear();
    s.verbs.clear();
}

// A missing string gives an empty text. One that does not fit is cut to 2047 characters, because
// LoadStringW keeps room for the terminator.
std::u16string LoadText(UINT id)
{
    WCHAR buffer[2048] = {};
    const int n = LoadStringW(ResourceModule(), id, buffer, 2048);
    return n > 0 ? std::u16string(buffer, static_cast<std::size_t>(n)) : std::u16string();
}

bool EndsWith(const std::u16string& text, const std::u16string& end)
{
    // The size test must come first: with a text shorter than the ending the subtraction would
    // wrap round to a huge position.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Kinds 8, 1 and 0 of a path with an Office 2007 extension.
int CompoundFileKind(const std::u16string& path)
{
    // An ordinary Office 2007 document is a package, not a compound file, so the first case is the
    // usual one. A compound file without the marker is treated like any other file.
    switch (MarkingOfOfficeFile(path)) {
        case OfficeFileMarking::kNotACompoundFile:
            return kOffice2007Document;
        case OfficeFileMarking::kMarked:
            return kEncryptedOfficeDocument;
        default:
            return kOtherFile;
    }
}

// The kind follows from the extension recorded in the container, not from the file's own name.
// When the matching application is not installed, the container falls back to the kind whose first
// entry opens a decrypted copy.
int ContainerKind(const std::u16string& path)
{
    // Compared exactly: a container of a "DOC" is not offered to Word.
    const std::u16string inner = KrFileTools::RecordedExtensionFromKrPDF(path);
    if (inner == u"doc")
        return OleTools::IsOfficeApplicationInstalled(u"Word") ? kContainerOfDoc : kContainerWithoutApplication;
    if (inner == u"xls")
        return OleTools::IsOfficeApplicationInstalled(u"Excel") ? kContainerOfXls : kContainerWithoutApplication;
    if (inner == u"ppt") {
        return OleTools::IsOfficeApplicationInstalled(u"PowerPoint") ? kContainerOfPpt : kContainerWithoutApplication;
    }
    if (inner == u"pdf") {
        // Either of the two products is enough to offer Acrobat.
        return OleTools::IsAdobeProductInstalled(u"Acrobat Reader") ||
                       OleTools::IsAdobeProductInstalled(u"Adobe Acrobat")
                   ? kContainerOfPdf
                   : kContainerWithoutApplication;
    }
    return kContainerWithoutApplication;
}

// The first match wins. The path is lowered for the first test, so ".WPX" counts as well; it is
// trimmed only to test the extension, and the file itself is examined under the path as given.
int FileKind(const std::u16string& path)
{
    if (EndsWith(KrBase::LoweredString(path), u".wpx")) return kProtectedFile;
    if (HasOffice2007Extension(KrBase::TrimString(path, u" \t\r\n"))) return CompoundFileKind(path);
    if (KrFileTools::FilePathIsKrPDF(path, false)) return ContainerKind(path);
    return kOtherFile;
}

// Lists the entries for a kind in menu order. Without the full component the rows that encrypt,
// remove encryption or manage access are left out. A kind not named here gives no rows, and so no
// menu.
std::vector<Row> RowsFor(int kind, bool readerOnly)
{
    // The row passed in comes first and thereby becomes the default item, since fnQueryContextMenu
    // marks position 0.
    const auto containerRows = [&](Row first) {
        return readerOnly ? std::vector<Row>{first, kViewAccessList, kSeparator, kHelp}
                          : std::vector<Row>{first, kRemoveEncryption, kManageAccessList, kSeparator, kHelp};
    };
    switch (kind) {
        case kOtherFile:
        case kOffice2007Document:
            return readerOnly
                       ? std::vector<Row>{kHelp}
                       : std::vector<Row>{kEncryptToSelf, kEncryptAndEmail, kEncryptWithAccessList, kSeparator, kHelp};
        case kProtectedFile:
        case kContainerWithoutApplication:
            return containerRows(kOpenDecryptedCopy);
        case kContainerOfPdf:
            return containerRows(kOpenInAcrobat);
        case kContainerOfDoc:
        case kContainerOfXls:
        case kContainerOfPpt: {
            const Row open = kind == kContainerOfDoc   ? kOpenInWord
                             : kind == kContainerOfXls ? kOpenInExcel
                                                       : kOpenInPowerPoint;
            // These containers offer two ways to open, the Office application before Acrobat. For
            // a "doc" container with the full set that makes six rows: Word, Acrobat, remove,
            // manage, separator, help.
            std::vector<Row> rows = containerRows(kOpenInAcrobat);
            rows.insert(rows.begin(), open);
            return rows;
        }
        case kEncryptedOfficeDocument:
            return {kOpenInOffice2007, kSeparator, kHelp};
        default:
            return {};
    }
}

// KrFiler2 at filer2Path, else the one beside this library: never looked for in the working
// folder or PATH.
std::u16string Filer2Program()
{
    std::u16string program = KrBase::GetMachineRegistryString(u"Software\\Orvanta", u"filer2Path", 512);
    if (!program.empty()) return program;
    const std::u16string folder = ModuleFolder();
    // An unknown folder gives an empty result, which StartFiler2 reports as file not found instead
    // of trying a bare name.
    return folder.empty() ? std::u16string() : folder + u"/KrFiler2";
}

// Starts KrFiler2 with the verb and every selected path, each one argument; the error code, or 0.
DWORD StartFiler2(const std::u16string& verb, const std::vector<std::u16string>& paths)
{
    const std::u16string program = Filer2Program();
    if (program.empty()) return ERROR_FILE_NOT_FOUND;
    std::vector<std::u16string> argv{program, verb};
    argv.insert(argv.end(), paths.begin(), paths.end());
    // Not const, because CreateProcessW may write into the command line it is given.
    std::u16string commandLine = platform::JoinCommandLine(argv);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The program is named apart from the command line, so Windows neither searches for it nor has
    // to guess where a path with blanks ends.
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        nullptr, nullptr, &startup, &process)) {
        // Read at once, before another call can change it. A 0 is replaced, because the caller
        // takes 0 as success.
        const DWORD error = GetLastError();
        return error ? error : ERROR_FILE_NOT_FOUND;
    }
    // Closing the handles does not end the process; KrFiler2 runs on and is not waited for.
    if (process.hThread) CloseHandle(process.hThread);
    if (process.hProcess) CloseHandle(process.hProcess);
    return 0;
}

}  // namespace

// Loads the menu texts into the module's table. It must have run before fnQueryContextMenu, which
// indexes the table without checking its size.
void BuildVerbTable()
{
    struct Row {
        UINT text;
        const char16_t* verb;
        UINT help;
    };
    // The order is that of the outer enum Row: kHelp, for example, has the value 12 and is the
    // thirteenth entry. An entry too many does not compile, but one too few would leave a zeroed
    // one at the end.
    static const Row kTable[kRows - 1] = {{17, u"encrypttoself", 10},
                                          {26, u"encryptandemail", 11},
                                          {18, u"encrypt", 11},
                                          {38, u"open", 8},
                                          {27, u"open", 8},
                                          {28, u"open", 8},
                                          {29, u"open", 8},
                                          {30, u"open", 8},
                                          {35, u"openoffice07", 8},
                                          {31, u"removeencryption", 8},
                                          {20, u"modifyleafvane", 8},
                                          {33, u"viewaccesslist", 8},
                                          {25, u"help", 8}};
    State& s = Module();
    s.table.clear();
    for (const Row& r : kTable) s.table.push_back({KrBase::UTF8StringFromW(LoadText(r.text)), r.verb, r.help, false});
    // Lands at index 13, the value of kSeparator.
    s.table.push_back({std::string(), std::u16string(), 0, true});
    ClearSelection();
}

// Also forgets the submenu's offset, which ClearSelection leaves alone.
void ClearModuleState()
{
    ClearSelection();
    Module().submenuOffset = 0xFFFF;
}

}  // namespace shell

using namespace shell;

// Takes the selection from the shell as a file drop list, classifies a single file and stores it
// for the later calls. A selection that gets no menu still returns S_OK, after the previous one
// has been cleared.
extern "C" KR_SHELL_EXPORT HRESULT fnInitialize(LPCITEMIDLIST, IDataObject* data, HKEY)
{
    FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    if (!data || FAILED(data->GetData(&format, &medium))) return E_INVALIDARG;
    // Frees the medium on every return from here on, early ones included.
    struct Release {
        STGMEDIUM* medium;
        ~Release() { ReleaseStgMedium(medium); }
    } release{&medium};
    auto drop = static_cast<HDROP>(GlobalLock(medium.hGlobal));
    if (!drop) return E_INVALIDARG;
    // The index 0xFFFFFFFF asks for the number of files instead of a name.
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0);
    std::u16string path;
    if (count == 1) {
        // Without a buffer the call gives the length, not counting the terminator. For "/a/b.doc"
        // that is 8: the string grows to 9 to hold the terminator, then shrinks to the 8
        // characters copied.
        const UINT length = DragQueryFileW(drop, 0, nullptr, 0);
        path.resize(length + 1);
        path.resize(DragQueryFileW(drop, 0, path.data(), length + 1));
    }
    // The path has been copied by now, so the memory can be unlocked before the guard releases it.
    GlobalUnlock(medium.hGlobal);
    if (count == 0) return E_INVALIDARG;
    ClearSelection();
    // Several files offer nothing; a name that cannot be read neither.
    if (count > 1 || path.empty()) return S_OK;
    SHFILEINFOW info{};
    // A folder that is also a stream, as an archive shown like a folder can be, still counts as a
    // file. If the attributes cannot be read, the path is classified as a file too.
    if (SHGetFileInfoW(path.c_str(), 0, &info, sizeof info, SHGFI_ATTRIBUTES) &&
        ((info.dwAttributes & SFGAO_LINK) ||
         ((info.dwAttributes & SFGAO_FOLDER) && !(info.dwAttributes & SFGAO_STREAM)))) {
        // The paths stay empty, and that is what keeps the menu away from links and folders.
        Module().kind = kLinkOrFolder;
        return S_OK;
    }
    Module().kind = FileKind(path);
    Module().paths.push_back(path);
    return S_OK;
}

// Builds the submenu for the stored selection and inserts it between two separators. Each way out
// without a menu returns S_OK with code 0, which tells the shell that no command ids were taken.
extern "C" KR_SHELL_EXPORT HRESULT fnQueryContextMenu(HMENU menu, UINT index, UINT firstId, UINT lastId, UINT flags)
{
    State& s = Module();
    if ((flags & (CMF_DEFAULTONLY | CMF_VERBSONLY)) || lastId < firstId || s.paths.empty()) return S_OK;
    const bool readerOnly = IsLeafvaneComponentInstalled();
    std::vector<VerbEntry> entries;
    for (int row : RowsFor(s.kind, readerOnly)) entries.push_back(s.table[static_cast<std::size_t>(row)]);
    const UINT n = static_cast<UINT>(entries.size());
    // The menu takes the entries' ids, the submenu item's one after a gap, and claims n + 3: it is
    // offered only when the shell's range holds them all.
    if (n == 0 || lastId - firstId + 1 < n + 3) return S_OK;
    HMENU popup = CreatePopupMenu();
    if (!popup) return S_OK;
    s.submenuOffset = 0xFFFF;
    s.entries = entries;
    s.verbs.clear();
    // For use only while the popup belongs to this function. Once it is inserted, the parent menu
    // owns and destroys it.
    const auto fail = [&] {
        DestroyMenu(popup);
        s.verbs.clear();
        return S_OK;
    };
    for (UINT i = 0; i < n; ++i) {
        const VerbEntry& e = entries[i];
        const BOOL added = e.separator
                               ? AppendMenuW(popup, MF_SEPARATOR, 0, nullptr)
                               : AppendMenuW(popup, MF_STRING, firstId + i, KrBase::WStringFromUTF8(e.text).c_str());
        if (!added) return fail();
        // TRUE makes the 0 a position, not a command id.
        if (i == 0 && !SetMenuDefaultItem(popup, 0, TRUE)) return fail();
        // The key is the offset from firstId, the same number the shell later hands to
        // fnInvokeCommand.
        s.verbs[i] = e.verb;
    }
    std::u16string caption = LoadText(readerOnly ? 34 : 6);
    MENUITEMINFOW item{};
    item.cbSize = sizeof item;
    item.fMask = MIIM_TYPE | MIIM_SUBMENU | MIIM_ID;
    item.fType = MFT_STRING;
    item.dwTypeData = caption.data();
    item.hSubMenu = popup;
    // With five entries and firstId 100, the entries have the range 100 to 104, the submenu item
    // gets 106, and 8 ids are claimed, 100 to 107.
    item.wID = firstId + n + 1;
    if (!InsertMenuW(menu, index, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr)) return fail();
    if (!InsertMenuItemW(menu, index + 1, TRUE, &item)) {
        // Takes the leading separator out again, so the shell's menu is left as it was found.
        DeleteMenu(menu, index, MF_BYPOSITION);
        return fail();
    }
    InsertMenuW(menu, index + 2, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
    // Must agree with wID above, less firstId, for fnGetCommandString to recognise the submenu
    // item.
    s.submenuOffset = n + 1;
    // The code part tells the shell how many ids are used up, so that the next handler's ids start
    // behind them.
    return MAKE_HRESULT(SEVERITY_SUCCESS, 0, n + 3);
}

extern "C" KR_SHELL_EXPORT HRESULT fnGetCommandString(UINT_PTR command, UINT type, UINT*, LPSTR buffer, UINT size)
{
    // An exception must not leave through this C interface into the shell, so it becomes an error
    // code.
    try {
        // Help texts only: verb and validate requests, 8-bit or wide, are not served.
        if ((type & ~GCS_UNICODE) != GCS_HELPTEXTA || !buffer || size == 0) return E_INVALIDARG;
        State& s = Module();
        UINT id = 0;
        // The submenu item has no entry of its own and is tested first; other offsets must lie
        // inside the entries and not be a separator.
        if (command == s.submenuOffset) {
            id = 7;
        } else if (command < s.entries.size() && !s.entries[command].separator) {
            id = s.entries[command].help;
        } else {
            return E_INVALIDARG;
        }
        const std::u16string text = LoadText(id);
        if (text.empty()) return E_INVALIDARG;
        // The shell passes the same pointer type for both forms; with GCS_UNICODE it really points
        // to wide characters.
        if (type & GCS_UNICODE) {
            CopyToBuffer(text, reinterpret_cast<LPWSTR>(buffer), size);
        } else {
            CopyToBuffer(KrBase::AStringFromW(text), buffer, size);
        }
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

extern "C" KR_SHELL_EXPORT HRESULT fnInvokeCommand(CMINVOKECOMMANDINFO* info)
{
    try {
        // A value above 16 bits is a pointer to a verb's name rather than a command offset; calls
        // by name are refused.
        if (!info || (reinterpret_cast<ULONG_PTR>(info->lpVerb) >> 16) != 0) return E_INVALIDARG;
        const UINT offset = static_cast<UINT>(reinterpret_cast<ULONG_PTR>(info->lpVerb) & 0xFFFF);
        State& s = Module();
        const auto found = s.verbs.find(offset);
        const std::u16string verb = found == s.verbs.end() ? std::u16string() : found->second;
        // A failed start is reported to the user in a message box, and the shell still gets S_OK.
        if (const DWORD error = StartFiler2(verb, s.paths)) {
            MessageBoxW(info->hwnd, KrBase::SystemErrorMessage(error).c_str(), u"", MB_ICONERROR);
        }
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

// Answers the drawing and measuring messages for menu items. The result becomes 1 when a message
// was handled and stays 0 otherwise; the return value is S_OK either way.
extern "C" KR_SHELL_EXPORT HRESULT fnHandleMenuMsg2(UINT message, WPARAM, LPARAM lParam, LRESULT* result)
{
    LRESULT own = 0;
    // A caller may pass no result; the local variable then takes its place, so the code below can
    // write without checking.
    if (!result) result = &own;
    *result = 0;
    if (message == WM_DRAWITEM) {
        auto* draw = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
        if (draw && draw->CtlType == ODT_MENU) {
            // Drawing is not part of this platform: the icon is loaded and given back as drawn.
            if (HICON icon = LoadIconW(ResourceModule(), MAKEINTRESOURCEW(109))) DestroyIcon(icon);
            *result = 1;
        }
    } else if (message == WM_MEASUREITEM) {
        if (auto* measure = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam)) {
            // Adds 2 to the width and raises the height to at least 16: a height of 12 becomes 16,
            // one of 20 stays.
            measure->itemWidth += 2;
            if (measure->itemHeight < 16) measure->itemHeight = 16;
            *result = 1;
        }
    }
    return S_OK;
}

// The older form of the message call has no result to give back, so the one from fnHandleMenuMsg2
// is dropped.
extern "C" KR_SHELL_EXPORT HRESULT fnHandleMenuMsg(UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    return fnHandleMenuMsg2(message, wParam, lParam, &result);
}

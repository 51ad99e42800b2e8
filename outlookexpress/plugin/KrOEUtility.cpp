/*
 * Holds the plug-in's shared services: the server session, the attached-window count, the
 * attachment insertions under way, and helpers for files, sizes, HTML and help. Initialize starts
 * COM, then logging, then the session, and UnInitialize takes them down, session first; the
 * destructor runs it too. An insertion is registered for a note by a PendingInsertion object,
 * taken once by the code that fills the dialog, and removed when that object goes out of scope.
 * The insertion table has its own mutex; the other fields are not locked here. The menu helpers
 * start the manager program and the help viewer.
 */
#include "KrOEUtility.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "KrOEResources.h"
#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "outlookexpress/OEResourceLibrary.h"
#include "platform/com.h"
#include "platform/com_bstr.h"
#include "platform/com_stream.h"
#include "platform/core_library.h"
#include "platform/core_string.h"
#include "platform/html.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/ui_dialogs.h"
#include "platform/ui_paint.h"

namespace {

constexpr char kChannel[] = "KROE.KrOEUtility";
constexpr char kMenuChannel[] = "KROE.KrPluginUI";

void Log(const char* channel, int level, const char* function, const std::string& text)
{
    KrScopeLogger trace(channel, function, 5);
    trace.WriteAt(level, text);
}

void Log(int level, const char* function, const std::string& text)
{
    Log(kChannel, level, function, text);
}

// A REG_SZ value of at most `limit` characters, or nothing.
bool ReadString(HKEY root, const std::u16string& key, const std::u16string& name, int limit, std::u16string& value)
{
    return KrBase::ReadRegistryString(value, root, key, name, limit);
}

// "1,234,567": the digits with a comma every three from the right.
std::u16string Grouped(DWORD value)
{
    std::u16string digits = platform::U16(std::to_string(value));
    std::u16string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // The test counts the digits still to come. For 1234567 it is true at i = 1 (six left) and
        // i = 4 (three left), giving 1,234,567; i > 0 keeps 123 from starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += u',';
        out += digits[i];
    }
    return out;
}

// " (whole.hundredths UNIT)" for a size of at least one unit.
std::u16string WithUnit(DWORD size, DWORD unit, const char16_t* name)
{
    // For 1536 bytes in KB, whole is 1 and the remainder 512, and 512 * 100 / 1024 gives 50: "
    // (1.50 KB)". The product is computed in 64 bits because a remainder near one GB times 100
    // does not fit in 32.
    DWORD whole = size / unit;
    // The first two decimals, cut (not rounded) as the printed quotient shows them.
    auto hundredths = static_cast<unsigned>((static_cast<unsigned long long>(size % unit) * 100) / unit);
    char buffer[8];
    // The padding matters: 1075 bytes leave 4 hundredths, which must read 1.04 and not 1.4.
    std::snprintf(buffer, sizeof buffer, "%02u", hundredths);
    return u" (" + Grouped(whole) + u"." + platform::U16(buffer) + u" " + name + u")";
}

// ASCII white space only, so a trim never touches a character beyond ASCII.
std::u16string Trimmed(const std::u16string& text)
{
    return KrBase::TrimString(text, u" \t\r\n\v\f");
}

}  // namespace

KrOEUtility::KrOEUtility()
{
    std::u16string current;
    if (!ReadString(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Outlook Express\\Version Info", u"Current", 1024,
                    current)) {
        Log(2, "KrOEUtility::KrOEUtility", "KrOEUtility: Failed to read Outlook Express version from the registry");
        return;
    }
    productText_ = u"Outlook Express " + current;
    // Version 5.5 is treated as 6: "5.50" has a 5 at index 2 and gives 6, while "5.00" gives 5.
    // The length test protects that index. With another first digit oeVersion_ keeps its initial
    // value.
    if (!current.empty() && current[0] == u'5') {
        oeVersion_ = current.size() > 2 && current[2] == u'5' ? 6 : 5;
    } else if (!current.empty() && current[0] == u'6') {
        oeVersion_ = 6;
    }
    OSVERSIONINFOW info{};
    if (GetVersionExW(&info)) windowsVersion_ = static_cast<int>(info.dwMajorVersion);
}

KrOEUtility::~KrOEUtility()
{
    UnInitialize();
}

bool KrOEUtility::Initialize(const std::string& applicationName, HWND parent)
{
    applicationName_ = applicationName.substr(0, 99);
    // Only a successful CoInitialize is recorded, because only that one may be balanced by
    // CoUninitialize. A failure does not stop the start; the creation below then decides.
    if (!comInitialized_) comInitialized_ = SUCCEEDED(CoInitialize(nullptr));
    platform::com::ComPtr<IPlugin> plugin;
    HRESULT hr =
        CoCreateInstance(CLSID_Plugin, nullptr, CLSCTX_INPROC_SERVER, IID_IPlugin, reinterpret_cast<void**>(&plugin));
    if (FAILED(hr) || !plugin) {
        Log(1, "KrOEUtility::Initialize", "FAILED TO CONSTRUCT A PLUGIN STARTED");
    } else {
        platform::com::Bstr component(kKrOEComponentId);
        plugin->put_ComponentID(component.Get());
        platform::com::ComPtr<IKrLogging> logging;
        // Without a logging wrapper the pointer stays null, and the plug-in object is set up with
        // a null logger.
        if (KrLoggingWrapper* wrapper = KrLoggingManager::Module().Wrapper()) logging = wrapper->Interface();
        hr = plugin->SetupKrLogging(logging.Get());
        if (SUCCEEDED(hr)) hr = plugin->BeginSession(static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(parent)));
        if (SUCCEEDED(hr)) {
            // Kept only after BeginSession succeeded, so UnInitialize never ends a session that
            // did not begin.
            plugin_ = plugin;
            return true;
        }
        Log(1, "KrOEUtility::Initialize",
            FormatString("Starting the session failed: 0x%08x", static_cast<unsigned>(hr)));
    }
    DisplayKrErrorMessage();
    UnInitialize();
    return false;
}

// The order is fixed: the session ends while the object is still held, and the object is released
// before COM goes away. The two tests let a repeated call skip what is already gone, though
// KrLog_Uninitialize runs each time. COM counts its initialisations per thread, so this belongs on
// the thread that ran Initialize.
int KrOEUtility::UnInitialize()
{
    if (plugin_) {
        plugin_->EndSession();
        plugin_.Reset();
    }
    if (comInitialized_) {
        CoUninitialize();
        comInitialized_ = false;
    }
    KrLog_Uninitialize();
    return 0;
}

// No lock is taken here; the caller holds the state mutex.
void KrOEUtility::AddAttachWindowCount()
{
    ++attachCount_;
    Log(4, "KrOEUtility::AddAttachWindowCount", FormatString("Attached window count: %d", attachCount_));
}

void KrOEUtility::SubtractAttachWindowCount()
{
    // Stops at zero, so an unmatched detach cannot make the count negative.
    if (attachCount_ > 0) --attachCount_;
    Log(4, "KrOEUtility::SubtractAttachWindowCount", FormatString("Attached window count: %d", attachCount_));
}

// Registers the files for the note as long as this object lives. A nested insertion for the same
// note puts the outer one aside: with "a" pending, a second object makes "b" pending, and "a"
// returns when the second is destroyed. The objects must therefore end in reverse order of
// creation, and the utility must outlive them. The mutex is held only inside the constructor and
// the destructor, not in between.
KrOEUtility::PendingInsertion::PendingInsertion(KrOEUtility& utility, HWND note, std::u16string files)
    : utility_(utility), note_(note)
{
    std::lock_guard<std::mutex> lock(utility_.insertionsMutex_);
    auto found = utility_.insertions_.find(note_);
    if (found != utility_.insertions_.end()) {
        hadPrevious_ = true;
        previousFiles_ = std::move(found->second.files);
    }
    utility_.insertions_[note_] = Insertion{std::move(files), false};
}

KrOEUtility::PendingInsertion::~PendingInsertion()
{
    std::lock_guard<std::mutex> lock(utility_.insertionsMutex_);
    if (hadPrevious_) {
        // The outer files come back with the guard off, so they can be taken again.
        utility_.insertions_[note_] = Insertion{std::move(previousFiles_), false};
    } else {
        utility_.insertions_.erase(note_);
    }
}

bool KrOEUtility::IsInsertPending(HWND note) const
{
    std::lock_guard<std::mutex> lock(insertionsMutex_);
    auto found = insertions_.find(note);
    // An insertion already taken is no longer pending, though its entry remains until its owner is
    // destroyed.
    return found != insertions_.end() && !found->second.guard;
}

// Test and guard happen under one lock, so of two callers only one gets the files. The list is
// copied, not moved, which lets it be taken again after ReleaseInsertGuard. On false, `files` is
// left as it was.
bool KrOEUtility::TakePendingAttachments(HWND note, std::u16string& files)
{
    std::lock_guard<std::mutex> lock(insertionsMutex_);
    auto found = insertions_.find(note);
    if (found == insertions_.end() || found->second.guard) return false;
    found->second.guard = true;
    files = found->second.files;
    return true;
}

void KrOEUtility::ReleaseInsertGuard(HWND note)
{
    std::lock_guard<std::mutex> lock(insertionsMutex_);
    auto found = insertions_.find(note);
    // The entry may already be gone if its owner ended first; then there is nothing to release.
    if (found != insertions_.end()) found->second.guard = false;
}

bool KrOEUtility::IsInsertInProgress() const
{
    std::lock_guard<std::mutex> lock(insertionsMutex_);
    // Counts guarded entries too and looks at all notes, unlike IsInsertPending.
    return !insertions_.empty();
}

bool KrOEUtility::KrGetFileSize(const std::u16string& path, DWORD& size)
{
    // Sharing both reading and writing lets a file be measured while another program has it open.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        Log(2, "KrOEUtility::KrGetFileSize",
            FormatString("CreateFile failed: %lu", static_cast<unsigned long>(GetLastError())));
        return false;
    }
    size = ::GetFileSize(file, nullptr);
    CloseHandle(file);
    return true;
}

bool KrOEUtility::DoesFileExist(const std::u16string& path)
{
    if (path.empty()) return false;
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    // A path the Windows call does not find is tried once more as a UTF-8 path through the POSIX
    // call. Directories count as existing in both tests.
    return access(platform::U8(path).c_str(), F_OK) == 0;
}

bool KrOEUtility::DoesDirExist(const std::u16string& path)
{
    if (path.empty()) return false;
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        Log(2, "KrOEUtility::DoesDirExist",
            FormatString("GetFileAttributes failed: %lu", static_cast<unsigned long>(GetLastError())));
        return false;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Picks the largest unit that gives at least 1. Because decimals are cut, 1048575 bytes read "
// (1,023.99 KB)" and never 1,024 KB. The leading blank lets the text be appended straight to a
// file name.
std::u16string KrOEUtility::FormatFileSize(DWORD size)
{
    std::u16string text;
    if (size < 1024) {
        text = u" (" + Grouped(size) + u" bytes)";
    } else if (size < 1048576) {
        text = WithUnit(size, 1024, u"KB");
    } else if (size < 1073741824) {
        text = WithUnit(size, 1048576, u"MB");
    } else {
        text = WithUnit(size, 1073741824, u"GB");
    }
    // Whole sizes lose their decimals: 2048 bytes become " (2 KB)".
    KrBase::ReplaceAll(text, u".00", u"");
    return text;
}

bool KrOEUtility::GetDimensionsOfTextInPixels(HWND window, const std::u16string& text, SIZE& size)
{
    if (!window || !IsWindow(window)) return false;
    HDC dc = GetDC(window);
    if (!dc) return false;
    auto font = reinterpret_cast<HGDIOBJ>(SendMessageW(window, WM_GETFONT, 0, 0));
    // A null font means the window uses the system font, so the context keeps its default one.
    HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
    BOOL ok = GetTextExtentPointW(dc, text.c_str(), static_cast<int>(text.size()), &size);
    // The window's font must be out of the context before the context is given back.
    if (font) SelectObject(dc, old);
    ReleaseDC(window, dc);
    return ok != FALSE;
}

// Compares without regard to case and only as a prefix, so "report.doc" matches "Report.doc (12
// KB)". An empty text matches as soon as the array has an element.
bool KrOEUtility::FindStringInArray(const std::u16string& text, const std::vector<std::u16string>& array)
{
    std::u16string wanted = KrBase::LoweredString(text);
    for (const auto& element : array) {
        if (KrBase::LoweredString(element).compare(0, wanted.size(), wanted) == 0) return true;
    }
    return false;
}

void KrOEUtility::AppendStringToArrayMembers(std::vector<std::u16string>& array, const std::u16string& suffix)
{
    for (auto& element : array) element += suffix;
}

void KrOEUtility::RemoveFileSizeFromAttachmentName(std::u16string& name, double& size)
{
    std::size_t open = name.rfind(u'(');
    if (open != std::u16string::npos) {
        std::size_t close = name.find(u')', open);
        std::u16string inside = name.substr(open + 1, close == std::u16string::npos ? close : close - open - 1);
        if (!inside.empty()) {
            size = std::strtod(platform::U8(inside).c_str(), nullptr);
            name = name.substr(0, open > 0 ? open - 1 : 0);
        }
    }
    name = Trimmed(name);
}

void KrOEUtility::RemoveFileSizeFromAttachmentName(std::vector<std::u16string>& names)
{
    for (auto& name : names) {
        // Searches from the right, so in "plan (a).txt (3 KB)" only the size is cut. Names without
        // a parenthesis are left untouched, blanks included.
        std::size_t open = name.rfind(u'(');
        if (open == std::u16string::npos) continue;
        name = Trimmed(name.substr(0, open > 0 ? open - 1 : 0));
    }
}

void KrOEUtility::OpenFile(const std::u16string& path, HWND owner)
{
    std::u16string extension = KrBase::LoweredExtensionFromFilepath(path);
    // Checked before the shell sees the path: a file with such an extension is never started here,
    // only reported.
    if (KrBase::IsUnsafeExtension(extension)) {
        ShowFileopenExecutableFileWarning(owner, KrBase::FilenameFromFilepath(path), extension);
        return;
    }
    SmartShellExecuteW(path, u"open");
}

void KrOEUtility::ShowFileopenExecutableFileWarning(HWND owner, const std::u16string& fileName,
                                                    const std::u16string& extension)
{
    std::u16string text = kroe::LoadText(kroe::IDS_UNSAFE_FILE);
    // The resource text is the format, so a translation must keep the file name before the
    // extension.
    std::u16string message = platform::FormatW(text.c_str(), fileName.c_str(), extension.c_str());
    std::u16string caption = kroe::LoadText(kroe::IDS_PRODUCT);
    MessageBoxW(owner, message.c_str(), caption.c_str(), MB_OK | MB_ICONERROR);
}

bool KrOEUtility::SmartShellExecuteW(const std::u16string& path, const std::u16string& verb)
{
    // ShellExecuteW returns a number disguised as a handle; values above 32 mean success.
    auto result =
        reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, verb.c_str(), path.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result == SE_ERR_NOASSOC) {
        // Windows asks which program to use. The path is quoted as one argument, so that blanks or
        // quotes in it can never add arguments of their own.
        std::u16string parameters = u"shell32.dll, OpenAs_RunDLL " + platform::QuoteArgument(path);
        result = reinterpret_cast<INT_PTR>(
            ShellExecuteW(nullptr, u"open", u"rundll32.exe", parameters.c_str(), nullptr, SW_SHOWNORMAL));
    }
    if (result <= 32)
        Log(2, "KrOEUtility::SmartShellExecuteW", FormatString("ShellExecute failed: %ld", static_cast<long>(result)));
    return result > 32;
}

// Reads SpellCheckOnSend of the identity used last, whose ID forms part of the key. `value`
// changes only on true, so a caller can preset a default.
bool KrOEUtility::ReadOEOptionFromReg(DWORD& value)
{
    std::u16string user;
    if (!ReadString(HKEY_CURRENT_USER, u"Identities", u"Last User ID", 50, user)) return false;
    std::u16string key = u"Identities\\" + user + u"\\Software\\Microsoft\\Outlook Express\\5.0";
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    DWORD type = 0, data = 0, size = sizeof data;
    LONG rc = RegQueryValueExW(handle, u"SpellCheckOnSend", nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    RegCloseKey(handle);
    // A value of another type or length is refused, as `data` would not hold a proper number.
    if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof data) return false;
    value = data;
    return true;
}

// Lets the HTML engine do the conversion: the markup is written into a fresh document and the
// body's innerText is read back. COM must be initialised on the calling thread. `text` is assigned
// only on success.
HRESULT convertHTMLtoPlainW(const char16_t* html, std::u16string& text)
{
    if (!html) return E_INVALIDARG;
    platform::com::ComPtr<IHTMLDocument2> document;
    HRESULT hr = CoCreateInstance(CLSID_HTMLDocument, nullptr, CLSCTX_INPROC_SERVER, IID_IHTMLDocument2,
                                  reinterpret_cast<void**>(&document));
    if (FAILED(hr)) return hr;
    if (!document) return E_FAIL;
    // The document's write method takes an array of variants, so the single string is wrapped in
    // one.
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    if (!array) return E_OUTOFMEMORY;
    VARIANT* slot = nullptr;
    hr = SafeArrayAccessData(array, reinterpret_cast<void**>(&slot));
    if (SUCCEEDED(hr)) {
        slot->vt = VT_BSTR;
        slot->bstrVal = SysAllocString(html);
        // Unlocked before use, because a locked array cannot be destroyed.
        SafeArrayUnaccessData(array);
        hr = document->write(array);
    }
    // Also frees the string in the variant, so it needs no release of its own, and runs whether or
    // not the write succeeded.
    SafeArrayDestroy(array);
    if (FAILED(hr)) return hr;
    platform::com::ComPtr<IHTMLElement> body;
    hr = document->get_body(&body);
    if (FAILED(hr)) return hr;
    if (!body) return E_FAIL;
    platform::com::Bstr inner;
    hr = body->get_innerText(&inner);
    if (FAILED(hr)) return hr;
    text = inner.Str();
    return S_OK;
}

// The caller owns the returned string. HTML without text gives an empty string and S_OK, not null.
HRESULT KrOEUtility::WrapconvertHTMLtoPlainW(const char16_t* html, BSTR* text)
{
    if (!html || !text) return E_INVALIDARG;
    std::u16string plain;
    HRESULT hr = convertHTMLtoPlainW(html, plain);
    if (FAILED(hr)) return hr;
    *text = SysAllocStringLen(plain.data(), static_cast<UINT>(plain.size()));
    return *text ? S_OK : E_OUTOFMEMORY;
}

bool KrOEUtility::WriteStreamToFile(const std::u16string& path, IStream* stream)
{
    if (!stream || path.empty()) return false;
    platform::com::ComPtr<IStream> file;
    // STGM_CREATE replaces an existing file, so the old content is lost even if the copy then
    // fails.
    if (FAILED(SHCreateStreamOnFileW(path.c_str(), STGM_CREATE | STGM_READWRITE, &file)) || !file) return false;
    // The copy reports failure by throwing; it is turned into false here so that no exception
    // reaches the caller.
    try {
        KrBase::CopyIStreamToIStream(stream, file.Get());
    } catch (const std::exception&) {
        Log(2, "KrOEUtility::WriteStreamToFile", "WriteStreamToFile: Some exception thrown");
        return false;
    }
    return true;
}

void KrOEUtility::DisplayKrErrorMessage()
{
    std::u16string text = kroe::LoadText(kroe::IDS_CANNOT_START);
    std::u16string caption = kroe::LoadText(kroe::IDS_PRODUCT);
    MessageBoxW(nullptr, text.c_str(), caption.c_str(),
                MB_OK | MB_TOPMOST | MB_SETFOREGROUND | MB_TASKMODAL | MB_ICONERROR);
}

// Differs from the message above in its caption, which names Outlook Express, and in its warning
// icon.
void KrOEUtility::DisplayOEWarning(UINT stringId)
{
    std::u16string text = kroe::LoadText(stringId);
    std::u16string caption = kroe::LoadText(kroe::IDS_OUTLOOK_EXPRESS);
    MessageBoxW(nullptr, text.c_str(), caption.c_str(),
                MB_OK | MB_TOPMOST | MB_SETFOREGROUND | MB_TASKMODAL | MB_ICONWARNING);
}

// Only these two results are logged; others, success included, pass silently.
void KrOEUtility::StringSafeError(HRESULT result, const char* sourceFile, int line)
{
    if (result == HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)) {
        Log(2, "KrOEUtility::StringSafeError",
            FormatString("StringSafeError: line# %d in file %s STRING error: insufficient buffer space", line,
                         sourceFile));
    } else if (result == E_INVALIDARG) {
        Log(2, "KrOEUtility::StringSafeError",
            FormatString("StringSafeError: line# %d in file %s STRING error: invalid parameter", line, sourceFile));
    }
}

HRESULT KrMenuHandler::InvokeKrManager(const std::string& mode)
{
    // Without an installed path the manager program is the one beside the plug-in library.
    std::u16string folder =
        outlookexpress::ModuleFolder(platform::ModuleOfAddress(reinterpret_cast<const void*>(&convertHTMLtoPlainW)));
    std::u16string path = folder + u"/KrManager2";
    std::u16string installed;
    if (ReadString(HKEY_LOCAL_MACHINE, u"Software\\Orvanta\\", u"manager2Path", 260, installed) && !installed.empty())
        path = installed;
    // Path and mode go to the narrow ShellExecuteA, with the mode as the program's command line.
    std::string narrow = KrBase::AStringFromW(path);
    auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteA(nullptr, nullptr, narrow.c_str(), mode.c_str(), nullptr, SW_SHOWNORMAL));
    Log(kMenuChannel, result > 32 ? 4 : 2, "KrMenuHandler::InvokeKrManager",
        FormatString("ShellExecute of the manager returned %ld", static_cast<long>(result)));
    return result > 32 ? S_OK : E_FAIL;
}

// Tries the resources folder first, then two older registry places. A help address is the file,
// "::/" and a topic.
HRESULT KrMenuHandler::ShowHelp(HWND owner)
{
    std::u16string folder = KrBase::GetMachineRegistryString(u"Software\\Orvanta", u"HubvaneResourcesInstallDir", 1024);
    std::u16string help;
    if (!folder.empty()) {
        help = folder + u"/Orvanta_Postvane_Help.chm" + u"::/Welcome.htm";
    } else {
        folder = KrBase::GetMachineRegistryString(u"SOFTWARE\\Microsoft\\Windows\\Help", u"Orvanta_Encryption_Help.chm",
                                                  512);
        if (folder.empty())
            folder = KrBase::GetMachineRegistryString(u"SOFTWARE\\Orvanta\\KrKit", u"Install Directory", 512);
        // Joined without a separator, so the folder value must end with one. This file holds the
        // help as an inner .chm, hence two "::" parts; the search below stops at the first and so
        // yields the outer file.
        help = folder + u"Orvanta_Encryption_Help.chm" + u"::/Orvanta_Postvane_Help.chm" + u"::/Welcome.htm";
    }
    if (KrBase::LaunchHtmlHelpInFolder(help, folder)) return S_OK;
    // The viewer did not start (its reason is logged): the person is told where the help is, the
    // file being the text up to its first topic ("::/"), or that it is not on this computer.
    const std::u16string file = help.substr(0, help.find(u"::"));
    const DWORD attributes = GetFileAttributesW(file.c_str());
    const bool there = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    std::u16string text = kroe::LoadText(there ? kroe::IDS_HELP_VIEWER_MISSING : kroe::IDS_HELP_FILE_MISSING);
    // A plain replacement rather than formatting, so a text without %s is shown as it stands.
    KrBase::ReplaceAll(text, u"%s", file);
    const std::u16string caption = kroe::LoadText(kroe::IDS_HELP_NOT_SHOWN_TITLE);
    Log(kMenuChannel, 2, "KrMenuHandler::ShowHelp",
        "ShowHelp: the help viewer could not be started; the help file " + KrBase::UTF8StringFromW(file) +
            (there ? " is there" : " is not there"));
    // The owner may have been closed meanwhile; the message then appears without one.
    MessageBoxW(owner && IsWindow(owner) ? owner : nullptr, text.c_str(), caption.c_str(),
                MB_OK | MB_ICONINFORMATION | MB_TASKMODAL);
    return E_FAIL;
}

// Program entry, the command line, the verb dispatch with the open procedure, the hidden main
// frame that answers the quit message, and the relaunch after a server fault.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "baselib/KrBase.h"
#include "baselib/KrFileTools.h"
#include "baselib/KrLogging.h"
#include "baselib/KrResourceLibrary.h"
#include "doccom/Manager.h"
#include "krfiler2/KrFiler2.h"
#include "platform/com.h"
#include "platform/com_ptr.h"
#include "platform/core_ending.h"
#include "platform/kernel.h"
#include "platform/resources.h"
#include "platform/shell.h"
#include "platform/ui.h"

namespace krfiler2 {

namespace {

constexpr int kValueLength = 512;
constexpr char16_t kTrimSet[] = u" \t\n\r";
constexpr char16_t kFrameClass[] = u"KrFiler2MainFrame";

void Log(const char* logger, KrClassLog::Level level, const std::string& text)
{
    const KrClassLog log(logger);
    log(level, text);
}
void RunLog(KrClassLog::Level level, const std::string& text)
{
    Log("KrFiler2.Run", level, text);
}
void MainLog(KrClassLog::Level level, const std::string& text)
{
    Log("KrFiler2.tWinMain", level, text);
}

std::string Utf8(const std::u16string& text)
{
    return KrBase::UTF8StringFromW(text);
}

platform::ModuleResources& Resources()
{
    static platform::ModuleResources resources(GetModuleHandleW(nullptr));
    return resources;
}

std::u16string Text(UINT id)
{
    return Resources().LoadString(id);
}

UINT QuitMessage()
{
    static const UINT message = RegisterWindowMessageW(kQuitMessageName);
    return message;
}

// The parent window of every manager command: the desktop, as the signed 64-bit handle.
LONGLONG DesktopArgument()
{
    return static_cast<LONGLONG>(static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(GetDesktopWindow())));
}

// A box of the program's own. Where none can be shown (no window can be made, as where the
// platform has no folder for its runtime files) its text goes to the standard error stream, so
// that the person still reads it.
void ShowBox(const std::u16string& text, const std::u16string& caption, UINT style)
{
    if (MessageBoxW(GetDesktopWindow(), text.c_str(), caption.c_str(), style) != 0) return;
    const std::string line = Utf8(caption) + ": " + Utf8(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void ShowUsage()
{
    ShowBox(Text(IDS_USAGE), Text(IDS_USAGE_CAPTION), MB_OK | MB_ICONINFORMATION);
}

// The usage in place of a command that was not given or is not known: said so above it, a failure.
void ShowUsageForVerb(const std::u16string& verb)
{
    std::u16string text = Text(verb.empty() ? IDS_NO_VERB : IDS_UNKNOWN_VERB);
    KrBase::ReplaceAll(text, u"%s", verb);
    ShowBox(text + u"\n\n" + Text(IDS_USAGE), Text(IDS_USAGE_CAPTION), MB_OK | MB_ICONERROR);
}

// An error box of the program's own: the text with every "%s" replaced by `value`, inserted as
// it is (never a format string), and `more` below it.
void ShowError(UINT text, const std::u16string& value, const std::u16string& more = {})
{
    std::u16string message = Text(text);
    KrBase::ReplaceAll(message, u"%s", value);
    if (!more.empty()) message += u"\n\n" + more;
    ShowBox(message, Text(IDS_USAGE_CAPTION), MB_OK | MB_ICONERROR);
}

// A document whose application did not start or did not open it: told, and a failure.
int NotOpened(const std::u16string& path)
{
    RunLog(KrClassLog::kError, "The application did not open " + Utf8(path));
    ShowError(IDS_NOT_OPENED, path);
    return KRFILER_FAILED;
}

// The exit code of a manager command's outcome.
int ExitCodeOf(HRESULT outcome)
{
    if (outcome == KR_S_CLEAR_FILE_REMAINS) return KRFILER_CLEAR_FILE_REMAINS;
    if (outcome == KR_S_EMAIL_NOT_MADE) return KRFILER_EMAIL_NOT_MADE;
    if (SUCCEEDED(outcome)) return 0;
    if (outcome == KR_E_NOT_DONE_HERE) return KRFILER_NOT_DONE_HERE;
    return outcome == KR_E_COMMAND_CANCELLED ? KRFILER_CANCELLED : KRFILER_FAILED;
}

bool IsReadableFile(const std::u16string& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

// The document with its type's default verb; without one, the user picks a program. False when
// nothing was started.
bool LaunchDocument(const std::u16string& path)
{
    return KrBase::OpenFileWithShell(path);
}

// The text after the path's last '.', lower-cased; a '.' in a folder name counts.
std::u16string LowerCaseExtensionFromFilepath(const std::u16string& path)
{
    return KrBase::LoweredExtensionFromFilepath(path);
}

// Launches an Office 2007 document with its default verb when Office 12 or later is there; tells
// the user that it is needed otherwise (and fails).
int LaunchOffice2007Document(const std::u16string& path)
{
    if (KrFileTools::GetWordMajorVersion() < 12) {
        ShowBox(Text(IDS_OFFICE2007_REQUIRED), Text(IDS_OFFICE2007_REQUIRED_CAPTION), MB_OK | MB_ICONWARNING);
        return KRFILER_FAILED;
    }
    RunLog(KrClassLog::kInfo, "Launching file in Office 2007");
    return LaunchDocument(path) ? 0 : NotOpened(path);
}

// A plain PDF goes to the reader the registration displaced, else to the machine's .pdf command,
// never back to this program; without either the user picks a program with the system's Open
// With. A reader that did not start, or an Open With that could not (no program here offers it),
// is told, and a failure.
int RedirectPlainPdf(const std::u16string& path)
{
    RunLog(KrClassLog::kInfo, "File is not a WPXPDF");
    std::u16string command = KrBase::GetUserRegistryString(kLeafvaneKey, u"PDFOpenCommand", kValueLength);
    if (command.empty()) command = KrBase::GetPDFOpenCommand();
    if (NamesThisProgram(command)) command.clear();
    if (command.empty()) {
        RunLog(KrClassLog::kError, "PDF has no open command.");
        if (KrBase::LaunchOpenAsCommand(path)) return 0;
        RunLog(KrClassLog::kError, "The Open With dialog could not be started for " + Utf8(path));
        ShowError(IDS_NO_PROGRAM_OPENS, path);
        return KRFILER_FAILED;
    }
    RunLog(KrClassLog::kInfo, "Redirect to: " + Utf8(command));
    return KrBase::LaunchOpenCommand(command, path, 0) ? 0 : NotOpened(path);
}

int OpenProcedure(const CommandLine& line, IManager* manager, LONGLONG parent, BSTR source)
{
    RunLog(KrClassLog::kInfo, "Command: Open");
    const std::u16string path = KrBase::WStringFromBSTR(source);
    const std::u16string extension = LowerCaseExtensionFromFilepath(path);
    if (extension == u"pdf") {
        if (!KrFileTools::FilePathIsKrPDF(path, false)) return RedirectPlainPdf(path);
        const HRESULT outcome = manager->OpenLeafvane(parent, source);
        if (outcome == RPC_E_SERVERFAULT && line.verb != u"open_norepeat") {
            RunLog(KrClassLog::kError, "OpenLeafvane() returned RPC_E_SERVERFAULT");
            return KRFILER_DOVERB_SERVERFAULT;
        }
        // A fault no new process tries again: the content's application failed for good.
        return outcome == RPC_E_SERVERFAULT ? NotOpened(path) : ExitCodeOf(outcome);
    }
    if (HasOffice2007Extension(path)) {
        if (KrFileTools::IsEncryptedOfficeDocument(path)) return LaunchOffice2007Document(path);
        return LaunchDocument(path) ? 0 : NotOpened(path);
    }
    const HRESULT outcome = manager->OpenLeafvane(parent, source);
    return outcome == RPC_E_SERVERFAULT ? NotOpened(path) : ExitCodeOf(outcome);
}

// What a command does with its path: reads the file, or only needs one named (the help, which
// opens whatever the path is).
enum class PathUse { File, Named };

// The text that names what is wrong with a path, 0 when it is a file, or when what is wrong is
// for the command to tell (it cannot be read, say).
UINT PathProblem(const std::u16string& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return 0;
        // A name given in bytes that are not text reaches the program with those bytes replaced,
        // so it leads nowhere: the person is told why, not that the file is missing.
        if (path.find(u'\uFFFD') != std::u16string::npos) return IDS_PATH_NOT_TEXT;
        std::u16string target;
        return KrBase::ResolveNamedPath(path, target) == KrBase::NamedPath::kBrokenLink ? IDS_LINK_LEADS_NOWHERE
                                                                                        : IDS_PATH_NOT_FOUND;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? IDS_PATH_IS_FOLDER : 0;
}

// How bad an exit code's outcome is, so that a command on several files ends with the worst of
// theirs: done, handed to a new process, done but for the e-mail, done but the clear file remains,
// cancelled, not done here, failed.
int Badness(int code)
{
    switch (code) {
        case 0:
            return 0;
        case KRFILER_DOVERB_SERVERFAULT:
            return 1;
        case KRFILER_EMAIL_NOT_MADE:
            return 2;
        case KRFILER_CLEAR_FILE_REMAINS:
            return 3;
        case KRFILER_CANCELLED:
            return 4;
        case KRFILER_NOT_DONE_HERE:
            return 5;
        default:
            return 6;
    }
}

// The paths of this run whose open must be made again by a fresh process (a server fault).
std::vector<std::u16string>& PathsToOpenAgain()
{
    static std::vector<std::u16string> paths;
    return paths;
}

// What an exit code says of one file, in the line that ends a command on several files.
std::u16string OutcomeWord(int code)
{
    switch (code) {
        case KRFILER_DOVERB_SERVERFAULT:
            return u"to be opened by a new process";
        case KRFILER_CANCELLED:
            return u"cancelled";
        case KRFILER_CLEAR_FILE_REMAINS:
            return u"protected, but the clear file remains";
        case KRFILER_EMAIL_NOT_MADE:
            return u"protected, but no e-mail made";
        case KRFILER_NOT_DONE_HERE:
            return u"not changed here";
        default:
            return u"failed";
    }
}

// After a command on several files, the files that were not done, each with its outcome, in one
// line on the standard error stream: the exit status gives only the worst of them. Nothing when
// every file was done.
void TellFilesNotDone(const std::u16string& verb, const std::vector<std::pair<std::u16string, int>>& outcomes)
{
    std::u16string list;
    std::size_t notDone = 0;
    for (const auto& [path, code] : outcomes) {
        if (code == 0) continue;
        list += (notDone++ ? u", '" : u"'") + path + u"' (" + OutcomeWord(code) + u")";
    }
    if (notDone == 0) return;
    std::u16string text = Text(IDS_FILES_NOT_DONE);
    KrBase::ReplaceAll(text, u"%verb", verb);
    KrBase::ReplaceAll(text, u"%done", KrBase::WStringFromUTF8(std::to_string(outcomes.size() - notDone)));
    KrBase::ReplaceAll(text, u"%count", KrBase::WStringFromUTF8(std::to_string(outcomes.size())));
    KrBase::ReplaceAll(text, u"%list", list);
    RunLog(KrClassLog::kInfo, Utf8(text));
    const std::string line = Utf8(Text(IDS_USAGE_CAPTION)) + ": " + Utf8(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The line an interrupt tells of the files of the command line after the one at hand, which it
// leaves undone; written before it is armed, read in the signal handler.
std::string g_undoneLine;

int TellUndoneAtEnd(int, int)
{
    for (std::size_t at = 0; at < g_undoneLine.size();) {
        const ssize_t n = ::write(STDERR_FILENO, g_undoneLine.data() + at, g_undoneLine.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    // Files left undone: the process ends as the interrupt ends it, whatever the one at hand came to.
    return -1;
}

// While a command works on one of several files, an interrupt names those after it, which it leaves
// undone; nothing once the last is at hand.
void ArmUndone(const std::u16string& verb, const std::vector<std::u16string>& paths, std::size_t at)
{
    platform::SetEndingRest(nullptr);
    if (at + 1 >= paths.size()) return;
    std::u16string list;
    for (std::size_t i = at + 1; i < paths.size(); ++i) list += (i > at + 1 ? u", '" : u"'") + paths[i] + u"'";
    std::u16string text = Text(IDS_FILES_UNDONE);
    KrBase::ReplaceAll(text, u"%verb", verb);
    KrBase::ReplaceAll(text, u"%list", list);
    g_undoneLine = "\n" + Utf8(Text(IDS_USAGE_CAPTION)) + ": " + Utf8(text) + "\n";
    platform::SetEndingRest(&TellUndoneAtEnd);
}

// The manager command of a file verb, on each path of the command line in turn, each with its own
// dialogs and outcome; the exit code is the worst of theirs. A stop (no manager, no logging
// controller) is thrown as its text, which Run logs; no path, a missing path or a folder is told
// (a missing path or a folder counts as that file's failure, and the next path is done). A
// command on several files ends by naming those that were not done.
using ManagerCall = std::function<int(IManager*, LONGLONG, BSTR)>;
int RunManagerCommand(const CommandLine& line, const ManagerCall& call, PathUse use = PathUse::File)
{
    // A command's clear temporaries would fail to be made, or outlive a crash where no sweep finds
    // them: the person is told why before any command starts, not left with its bare failure.
    std::u16string refused;
    if (!platform::CanRecordTemporaries(&refused)) {
        RunLog(KrClassLog::kError, "No command is run: " + Utf8(refused));
        ShowError(IDS_TEMPORARIES_REFUSED, refused);
        return KRFILER_FAILED;
    }
    platform::com::ComPtr<IManager> manager;
    if (FAILED(CoCreateInstance(CLSID_Manager, nullptr, CLSCTX_ALL, IID_IManager,
                                reinterpret_cast<void**>(manager.GetAddressOf()))) ||
        !manager) {
        throw std::runtime_error("Failed to create Manager object.");
    }
    platform::com::ComPtr<IKrLogging> logging;
    if (KrLoggingWrapper* wrapper = KrLoggingManager::Module().Wrapper()) logging = wrapper->Interface();
    if (!logging) throw std::runtime_error("Failed to retrieve log controller.");
    manager->SetLogger(logging.Get());
    std::vector<std::u16string> paths;
    for (const std::u16string& path : line.paths)
        if (!path.empty()) paths.push_back(path);
    if (paths.empty()) {
        RunLog(KrClassLog::kError, "Empty sourcepath.");
        ShowError(IDS_NO_PATH, line.verb, Text(IDS_USAGE));
        return KRFILER_FAILED;
    }
    std::vector<std::pair<std::u16string, int>> outcomes;
    int worst = 0;
    for (std::size_t at = 0; at < paths.size(); ++at) {
        const std::u16string& path = paths[at];
        ArmUndone(line.verb, paths, at);
        RunLog(KrClassLog::kDebug, "Sourcepath: " + Utf8(path));
        int code = 0;
        if (const UINT problem = use == PathUse::File ? PathProblem(path) : 0) {
            RunLog(KrClassLog::kError, problem == IDS_PATH_IS_FOLDER       ? "Sourcepath is a folder."
                                       : problem == IDS_LINK_LEADS_NOWHERE ? "Sourcepath is a link that leads nowhere."
                                       : problem == IDS_PATH_NOT_TEXT      ? "Sourcepath is not text."
                                                                           : "Sourcepath not found.");
            ShowError(problem, path);
            code = KRFILER_FAILED;
        } else {
            platform::com::Bstr source(path);
            code = call(manager.Get(), DesktopArgument(), source.Get());
        }
        if (code == KRFILER_DOVERB_SERVERFAULT) PathsToOpenAgain().push_back(path);
        outcomes.emplace_back(path, code);
        if (Badness(code) > Badness(worst)) worst = code;
    }
    platform::SetEndingRest(nullptr);
    if (outcomes.size() > 1) TellFilesNotDone(line.verb, outcomes);
    return worst;
}

// A method of IManager that takes the window and the path only.
using PathMethod = HRESULT (STDMETHODCALLTYPE IManager::*)(LONGLONG, BSTR);
ManagerCall Call(PathMethod method)
{
    return [method](IManager* manager, LONGLONG parent, BSTR source) {
        return ExitCodeOf((manager->*method)(parent, source));
    };
}

int FileCommand(const CommandLine& line, const ManagerCall& call, PathUse use = PathUse::File)
{
    RunLog(KrClassLog::kInfo, "Performing WPX command");
    // The .pdf handler is a side step of the command: a registration that failed is logged and
    // tried again at the next run, and the command goes on.
    RegisterWPXPdf(false);
    return RunManagerCommand(line, call, use);
}

int OfficeCommand(const CommandLine& line, PathMethod method)
{
    RunLog(KrClassLog::kInfo, "Performing OOXML command");
    return RunManagerCommand(line, Call(method));
}

int Dispatch(CommandLine line)
{
    for (;;) {
        const std::u16string& verb = line.verb;
        if (verb == u"quit") {
            PostMessageW(HWND_BROADCAST, QuitMessage(), 0, 0);
            RunLog(KrClassLog::kInfo, "quit command passed in.");
            return 0;
        }
        if (verb == u"usage") {
            ShowUsage();
            return 0;
        }
        if (verb == u"register") return RegisterWPXPdf(false) ? 0 : KRFILER_FAILED;
        if (verb == u"forceregister") return RegisterWPXPdf(true) ? 0 : KRFILER_FAILED;
        if (verb == u"unregister") return UnregisterWPXPdf() ? 0 : KRFILER_FAILED;
        if (verb == u"encrypttoself") return FileCommand(line, Call(&IManager::CreateLeafvane));
        if (verb == u"encrypt" || verb == u"encryptandemail") {
            const VARIANT_BOOL email = verb == u"encryptandemail" ? VARIANT_TRUE : VARIANT_FALSE;
            return FileCommand(line, [email](IManager* manager, LONGLONG parent, BSTR source) {
                return ExitCodeOf(manager->CreateLeafvaneAndShare(parent, source, email));
            });
        }
        if (verb == u"open" || verb == u"open_norepeat") {
            return FileCommand(line, [&line](IManager* manager, LONGLONG parent, BSTR source) {
                return OpenProcedure(line, manager, parent, source);
            });
        }
        if (verb == u"decrypt" || verb == u"removeencryption") {
            const VARIANT_BOOL copy = verb == u"decrypt" ? VARIANT_TRUE : VARIANT_FALSE;
            return FileCommand(line, [copy](IManager* manager, LONGLONG parent, BSTR source) {
                return ExitCodeOf(manager->ExtractLeafvane(parent, source, copy));
            });
        }
        if (verb == u"modifyleafvane") return FileCommand(line, Call(&IManager::ModifyLeafvane));
        if (verb == u"viewaccesslist") return FileCommand(line, Call(&IManager::ViewAccessList));
        if (verb == u"openoffice07") {
            return FileCommand(line, [](IManager*, LONGLONG, BSTR source) {
                return LaunchOffice2007Document(KrBase::WStringFromBSTR(source));
            });
        }
        if (verb == u"help") return FileCommand(line, Call(&IManager::ShowHelp), PathUse::Named);
        if (verb == u"encryptofficedocument") return OfficeCommand(line, &IManager::EncryptOfficeDocument);
        if (verb == u"encryptofficedocumentandshare")
            return OfficeCommand(line, &IManager::EncryptOfficeDocumentAndShare);
        if (verb == u"decryptofficedocument") return OfficeCommand(line, &IManager::RemoveOfficeDocumentEncryption);
        if (verb == u"modifyofficedocument") return OfficeCommand(line, &IManager::ModifyOfficeDocumentEncryption);

        if (line.paths.empty() && IsReadableFile(verb)) {
            RunLog(KrClassLog::kInfo,
                   "no command specified, but a valid filepath specificed, so we should default to open command for "
                   "the filepath");
            line.paths.push_back(verb);
            line.verb = u"open";
            continue;
        }
        RunLog(KrClassLog::kInfo, "un-defined command passed in. Calling ShowUsage");
        ShowUsageForVerb(verb);
        return KRFILER_FAILED;
    }
}

// ---------------------------------------------------------------------------------------------
// The hidden main frame
// ---------------------------------------------------------------------------------------------

// The hidden top-level frame of a run: no user interface of its own, only the quit message.
class CMainFrame {
public:
    CMainFrame() = default;
    ~CMainFrame()
    {
        if (window_) DestroyWindow(window_);
    }
    CMainFrame(const CMainFrame&) = delete;
    CMainFrame& operator=(const CMainFrame&) = delete;

    // Creates the frame hidden; false when it cannot be made.
    bool Create()
    {
        static const ATOM registered = [] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof(wc);
            wc.lpfnWndProc = &WindowProc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = kFrameClass;
            return RegisterClassExW(&wc);
        }();
        if (!registered) return false;
        window_ = CreateWindowExW(0, kFrameClass, Text(IDS_APP_TITLE).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
        if (window_) ShowWindow(window_, SW_HIDE);
        return window_ != nullptr;
    }

private:
    static BOOL CALLBACK SendCloseDialogs(HWND window, LPARAM frame)
    {
        if (window != reinterpret_cast<HWND>(frame)) SendMessageW(window, KrBase::GetCloseDialogsMessage(), 0, 0);
        return TRUE;
    }

    // The quit message ends the pending command the way the document services end their dialogs:
    // each open dialog of this process cancels, and an editing host closes through its own path, so
    // that nothing is cut short with unsaved work. The command then returns and Run ends normally.
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message != 0 && message == QuitMessage()) {
            Log("KrFiler2.CMainFrame", KrClassLog::kInfo, "Quit message received: ending the pending command.");
            EnumWindows(&SendCloseDialogs, reinterpret_cast<LPARAM>(window));
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    HWND window_ = nullptr;
};

// Starts the program in filer2Path once more with "open_norepeat" and the paths whose open met a
// server fault, as they were parsed, so that what the paths hold never changes what is started.
// False when no program was started (none is named, or it cannot run).
bool Relaunch(const std::vector<std::u16string>& paths)
{
    MainLog(KrClassLog::kInfo, "Run returned KRFILER_DOVERB_SERVERFAULT.");
    std::vector<std::u16string> arguments{u"open_norepeat"};
    arguments.insert(arguments.end(), paths.begin(), paths.end());
    const std::u16string parameters = platform::JoinCommandLine(arguments);
    MainLog(KrClassLog::kInfo, "New command arguments: " + Utf8(parameters));
    const std::u16string program = KrBase::GetMachineRegistryString(kOrvantaKey, u"filer2Path", kValueLength);
    if (program.empty()) {
        MainLog(KrClassLog::kError, "Couldn't locate krfiler2 to rerun");
        return false;
    }
    MainLog(KrClassLog::kInfo, "Found KrFiler2.exe Path: " + Utf8(program));
    if (KrBase::LaunchCommandUsingShell(program, parameters, u"open", false, false)) return true;
    MainLog(KrClassLog::kError, "KrFiler2 could not be started again");
    return false;
}

// The program's own resources: what serves when the resource library KrFiler2Res is missing.
void FillResources(platform::ResourceTable& t)
{
    t.String(IDS_APP_TITLE, u"KrFiler2")
        .String(IDS_USAGE_CAPTION, u"Orvanta Leafvane")
        .String(IDS_USAGE,
                u"Usage:\tKrFiler2.exe <command> [options] filename [filename]\nCommands:\n\tusage\n\topen\n\t"
                u"encrypttoself\n\tencrypt\n\tdecrypt\n\tregister\nEach file named is done in turn.\nExit status "
                u"(the worst of the files'): 0 done, 1 failed, 2 to be opened again by a new process, 3 cancelled, "
                u"4 protected but the clear file remains, 5 protected but no e-mail made, 6 not done here (Office "
                u"documents are changed inside Word, Excel and PowerPoint)")
        .String(IDS_OFFICE2007_REQUIRED,
                u"Office 2007 is required in order to decrypt this file.  If you do not have Office 2007, please "
                u"contact the creator of this document and ask them for an encrypted Office 2003 version of this "
                u"document")
        .String(IDS_OFFICE2007_REQUIRED_CAPTION, u"Office 2007 Required")
        .String(IDS_NO_VERB, u"No command was given.")
        .String(IDS_UNKNOWN_VERB, u"'%s' is not a command of KrFiler2.")
        .String(IDS_FILES_NOT_DONE, u"%verb: %done of %count files done; not done: %list.")
        .String(IDS_FILES_UNDONE, u"%verb: interrupted; not done: %list.")
        .String(IDS_NO_PROGRAM_OPENS,
                u"'%s' could not be opened: it is not protected, and no program here opens files of its type (the "
                u"system's Open With could not be started).  Install a program for this type of file and try "
                u"again.")
        .String(IDS_PATH_NOT_FOUND, u"'%s' does not exist.  Check the name and the folder of the file and try again.")
        .String(IDS_PATH_IS_FOLDER, u"'%s' is a folder.  Choose a file in it and try again.")
        .String(IDS_LINK_LEADS_NOWHERE,
                u"'%s' is a link to a file that does not exist, so nothing was read or written through it.  Check "
                u"where the link leads and try again.")
        .String(IDS_NO_PATH, u"No file was given to the command '%s'.")
        .String(IDS_PATH_NOT_TEXT,
                u"'%s' cannot be worked on: its name is not UTF-8 text (\uFFFD stands for the bytes that are not), "
                u"and this program names files only by text.  Rename the file and try again.")
        .String(IDS_NOT_OPENED,
                u"'%s' could not be opened: its application did not start or did not open it.  Make sure the "
                u"application for this type of file is installed and try again.")
        .String(IDS_TEMPORARIES_REFUSED,
                u"%s\n\nNo command was run: it could leave clear content where no later start removes it.  Make "
                u"that folder a private folder of your own, not a link, and try again.")
        .String(IDS_FOLDERS_MISSING,
                u"%s\n\nNo command was run: the program keeps its settings, keys, logs and temporary files in "
                u"these folders.  Give it a home folder of your own that it can write (HOME), or name the folders "
                u"with the XDG variables or KR_PLATFORM_ROOT, and try again.");
}

}  // namespace

PLATFORM_RESOURCES(FillResources)

CommandLine ParseCommandLine(const std::u16string& commandLine)
{
    CommandLine line;
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(commandLine.c_str(), &count);
    for (int i = 1; argv && i < count; ++i) {
        const std::u16string argument = KrBase::TrimString(argv[i], kTrimSet);
        if (i == 1) {
            line.verb = argument;
        } else if (!argument.empty() && argument.front() == u'-') {
            line.options.insert(argument);
        } else if (std::find(line.paths.begin(), line.paths.end(), argument) == line.paths.end()) {
            line.paths.push_back(argument);
        }
    }
    if (argv) LocalFree(argv);
    return line;
}

int Run(const std::u16string& commandLine)
{
    RunLog(KrClassLog::kInfo, "Command line: " + Utf8(commandLine));
    const CommandLine line = ParseCommandLine(commandLine);
    PathsToOpenAgain().clear();
    int result = 0;
    {
        CMainFrame frame;
        if (!frame.Create()) {
            RunLog(KrClassLog::kError, "Main Frame window creation Failed...");
            return KRFILER_FAILED;
        }
        try {
            result = Dispatch(line);
        } catch (const std::exception& e) {
            RunLog(KrClassLog::kError, e.what());
            result = KRFILER_FAILED;
        }
        RunLog(KrClassLog::kDebug, "Removing message loop");
        RunLog(KrClassLog::kDebug, "Destroying MainFrame Wnd");
    }
    return result;
}

int Filer2Main(const std::u16string& commandLine)
{
    KrLog_Initialize(u"KrFiler2");
    MainLog(KrClassLog::kDebug, "CoInitialize");
    const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    QuitMessage();
    MainLog(KrClassLog::kDebug, "Load the resource module");
    // The resource library is looked for by its bare name only; without it the program's own
    // resources serve.
    HMODULE resources = LoadResourceLibrary(u"KrFiler2Res.dll", u"");
    if (resources) Resources().AddResourceInstance(resources);
    // Every verb keeps its settings, logs or windows in the platform's folders: where one cannot be
    // had, the person is told why, not left with a bare failure or none.
    int result = KRFILER_FAILED;
    std::u16string missing;
    if (platform::CheckPlatformFolders(&missing) != ERROR_SUCCESS) {
        MainLog(KrClassLog::kError, "No command is run: " + Utf8(missing));
        ShowError(IDS_FOLDERS_MISSING, missing);
    } else {
        // Every verb's start wipes what a stopped program of the suite left, the usage's too.
        KrBase::RemoveAbandonedTempFilesOnce();
        MainLog(KrClassLog::kDebug, "Run");
        result = Run(commandLine);
        // A new process that cannot be started opens nothing: each file is told as not opened.
        if (!PathsToOpenAgain().empty() && !Relaunch(PathsToOpenAgain())) {
            for (const std::u16string& path : PathsToOpenAgain()) NotOpened(path);
            result = KRFILER_FAILED;
        }
    }
    if (resources) {
        Resources().RemoveResourceInstance(resources);
        FreeLibrary(resources);
    }
    if (SUCCEEDED(apartment)) CoUninitialize();
    KrLog_Uninitialize();
    return result;
}

}  // namespace krfiler2

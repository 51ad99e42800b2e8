// Program entry, the single instance, the start modes, the hidden main window with its tray icon
// and menu, and the help launch.
#include <cstdio>
#include <mutex>

#include "ManagerWindows.h"
#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "baselib/KrResourceLibrary.h"
#include "platform/com.h"
#include "platform/kernel.h"
#include "platform/shell.h"
#include "platform/ui_driver.h"

namespace krmanager {

namespace {

struct AppState {
    std::mutex mutex;
    platform::com::ComPtr<IPlugin> plugin;
    int startMode = kModeSilent;
    bool wizardSkipped = false;  // the start's wizard was not shown: an identity exists
    // This start is the first run, its marker not written yet: it is written once the first setup is
    // done (see ChooseStartMode).
    bool firstRunPending = false;
    UINT refreshKeysMessage = 0;
    UINT showMessage = 0;
    UINT quitMessage = 0;
    UINT taskbarCreated = 0;
    HMODULE resourceLibrary = nullptr;
};

AppState& App()
{
    static AppState* app = new AppState();
    return *app;
}

HINSTANCE ProgramModule()
{
    return GetModuleHandleW(nullptr);
}

void LogError(const char* function, const char* text)
{
    KrScopeLogger trace("KrManager2", function, 2);
    trace.Write(text);
}

void LogInfo(const char* function, const std::string& text)
{
    KrScopeLogger trace("KrManager2", function, 4);
    trace.Write(text);
}

// Trace and debug lines that show whether the logging levels of the program work.
void LogLevelProbe()
{
    try {
        KrScopeLogger trace("KrManager2", "KrManager2.KrLogDummyLog");
        trace.Write("KrLogDummyLogStatements:: Entering... ");
        trace.WriteAt(5, "KrLogDummyLogStatements:: In the middle of the action");
        trace.WriteAt(5, "KrLogDummyLogStatements:: Still in the middle of action");
        trace.Write("KrLogDummyLogStatements:: Exiting...");
    } catch (...) {
        LogError("KrManager2.KrLogDummyLog", "KrLogDummyLogStatements:: Error");
    }
}

// A user who has never chosen a message storage mode gets the machine's default.
void InitMessageStorageMode()
{
    const DWORD user = KrBase::GetUserRegistryDword(kUserKey, u"MessageStorageMode", 0);
    if (user != 0) {
        LogInfo("KrManager2.Run", FormatString("User specific storage mode option exists and is set to %u", user));
        return;
    }
    const DWORD machine = KrBase::GetMachineRegistryDword(kMachineKey, u"MessageStorageMode", 0);
    LogInfo("KrManager2.Run", FormatString("Initializing user specific storage mode option to %u", machine));
    KrBase::SetUserRegistryDword(kUserKey, u"MessageStorageMode", machine);
}

void LoadResources()
{
    AppState& app = App();
    if (app.resourceLibrary) return;
    app.resourceLibrary = LoadResourceLibrary(u"KrManager2Res.dll", ResourcesInstallDir());
}

void FreeResources()
{
    AppState& app = App();
    if (app.resourceLibrary) FreeLibrary(app.resourceLibrary);
    app.resourceLibrary = nullptr;
}

// Told before the manager has a window: a box of its own, or, where none can be shown (no window
// can be made, as where the platform has no folder for its runtime files), the standard error
// stream, so that the person still reads it.
void TellAtStart(UINT textId, const std::u16string& value)
{
    std::u16string text = LoadText(textId);
    KrBase::ReplaceAll(text, u"%s", value);
    if (MessageWithCaption(GetDesktopWindow(), text, MB_OK | MB_ICONERROR) != 0) return;
    const std::string line =
        KrBase::UTF8StringFromW(LoadText(kCaptionId)) + ": " + KrBase::UTF8StringFromW(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// What a start that shows nothing did, or why it did nothing, in a line on the standard error
// stream (a box would be one more window to answer where the person asked for none).
void SayAtStart(UINT textId)
{
    const std::string line =
        KrBase::UTF8StringFromW(LoadText(kCaptionId)) + ": " + KrBase::UTF8StringFromW(LoadText(textId)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// A start without its session: logged, told, and ended with a failure (nothing of the manager
// works without the session, and a caller must not take the start for one that worked).
int NoSession(const char* logged, const char16_t* told)
{
    LogError("KrManager2.Run", logged);
    TellAtStart(kNoSessionId, told);
    return 1;
}

int Run(int mode)
{
    InitMessageStorageMode();
    platform::com::ComPtr<IPlugin> plugin;
    if (FAILED(CoCreateInstance(CLSID_Plugin, nullptr, CLSCTX_ALL, IID_IPlugin, reinterpret_cast<void**>(&plugin))))
        return NoSession("IPlugin create instance failed returning", u"the mail server cannot be created");
    {
        platform::com::Bstr component(kComponentId);
        plugin->put_ComponentID(component.Get());
        platform::com::ComPtr<IKrLogging> logging;
        if (KrLoggingWrapper* wrapper = KrLoggingManager::Module().Wrapper()) logging = wrapper->Interface();
        plugin->SetupKrLogging(logging.Get());
    }
    if (FAILED(plugin->BeginSession(HandleArg(GetDesktopWindow()))))
        return NoSession("IPlugin->BeginSession failed", u"the mail server's session does not begin");
    {
        std::lock_guard<std::mutex> lock(App().mutex);
        App().plugin = plugin;
        App().refreshKeysMessage = 0;
    }
    auto release = [] {
        std::lock_guard<std::mutex> lock(App().mutex);
        App().plugin = nullptr;
    };
    int code = 0;
    {
        CMainDlg main;
        LONG count = 0;
        if (FAILED(plugin->get_UserIdentityCount(&count))) {
            release();
            return NoSession("IPlugin->get_UserIdentityCount Failed", u"the mail server's session has no identities");
        }
        // A user who already has an identity gets no automatic wizard, and is told so: where
        // nobody can reach the icon, the manager then ends without having done what was asked.
        App().wizardSkipped = count > 0 && mode == kModeWizard;
        if (App().wizardSkipped) {
            mode = kModeSilent;
            // The first setup needs nothing more: the user has an identity.
            MarkFirstRunDone();
            SayAtStart(kIdentityExistsId);
        }
        App().startMode = mode;
        if (!main.Create(nullptr, 129)) {
            release();
            return NoSession("Launching Main Dialog Failed", u"its main window cannot be made");
        }
        ShowWindow(main.hwnd(), SW_HIDE);
        MSG msg;
        for (;;) {
            BOOL got = GetMessageW(&msg, nullptr, 0, 0);
            if (got == 0 || got == -1) break;
            if (IsWindow(main.hwnd()) && IsDialogMessageW(main.hwnd(), &msg)) continue;
            HWND sheet = main.sheet().hwnd();
            if (sheet && IsWindow(sheet) && IsDialogMessageW(sheet, &msg)) continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        code = msg.message == WM_QUIT ? static_cast<int>(msg.wParam) : 0;
        if (IsWindow(main.hwnd())) DestroyWindow(main.hwnd());
    }
    // An enrolment still running (its wizard closed) would go on using the network and the store
    // while the process's clean-up takes them down.
    StopLeftEnrolments([] {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) continue;  // already ending
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    });
    // The support page starts the file program's registration on a thread of its own.
    KrBase::WaitForAsynchronousLaunches();
    release();
    return code;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Process-wide state and helpers
// ---------------------------------------------------------------------------------------------
UINT ShowMessage()
{
    return App().showMessage;
}

UINT QuitMessage()
{
    return App().quitMessage;
}

platform::com::ComPtr<IPlugin> Session()
{
    std::lock_guard<std::mutex> lock(App().mutex);
    return App().plugin;
}

void SetSession(platform::com::ComPtr<IPlugin> plugin)
{
    std::lock_guard<std::mutex> lock(App().mutex);
    App().plugin = std::move(plugin);
}

HINSTANCE ResourceInstance()
{
    AppState& app = App();
    return app.resourceLibrary ? app.resourceLibrary : ProgramModule();
}

std::u16string LoadText(UINT id)
{
    const WCHAR* text = nullptr;
    int n = LoadStringW(ResourceInstance(), id, reinterpret_cast<LPWSTR>(&text), 0);
    if (n <= 0 && ResourceInstance() != ProgramModule())
        n = LoadStringW(ProgramModule(), id, reinterpret_cast<LPWSTR>(&text), 0);
    return n > 0 ? std::u16string(text, static_cast<std::size_t>(n)) : std::u16string();
}

LONGLONG HandleArg(HWND hwnd)
{
    return static_cast<LONGLONG>(static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(hwnd)));
}

int MessageWithCaption(HWND owner, const std::u16string& text, UINT style)
{
    return MessageBoxW(owner, text.c_str(), LoadText(kCaptionId).c_str(), style);
}

int MessageText(HWND owner, UINT textId, UINT style)
{
    return MessageWithCaption(owner, LoadText(textId), style);
}

std::u16string ItemText(HWND dialog, int id)
{
    HWND item = GetDlgItem(dialog, id);
    if (!item) return {};
    std::u16string text(static_cast<std::size_t>(GetWindowTextLengthW(item)) + 1, u'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(item, text.data(), static_cast<int>(text.size()))));
    return text;
}

// ---------------------------------------------------------------------------------------------
// Entry
// ---------------------------------------------------------------------------------------------
int ChooseStartMode(const std::set<std::u16string>& words)
{
    auto has = [&](const char16_t* word) { return words.count(word) != 0; };
    if (has(u"silent")) return kModeSilent;
    if (has(u"support")) return kModeSupport;
    if (has(u"about")) return kModeAbout;
    if (has(u"enrollments")) return kModeIdentities;
    if (has(u"newenrollment")) return kModeWizard;
    if (has(u"safelist")) return kModeSafeList;
    const bool ran = KrBase::GetMachineRegistryDword(kMachineKey, u"run", 0) >= 1 ||
                     KrBase::GetUserRegistryDword(kUserKey, u"run", 0) >= 1;
    App().firstRunPending = false;
    if (ran) return has(u"startup") || has(u"postinstall") ? kModeSilent : kModeIdentities;
    // The first run. Where the person reaches the notification area its marker is written now: the
    // wizard opens once, and the manager stays in reach. On a terminal the manager lives only while
    // its window does, and a first start whose wizard added no identity is still a first start: the
    // marker is written once an identity is there, never undone later, so that a start cut short
    // (an interrupt, the terminal closed, a kill) leaves the next start showing the wizard again.
    App().firstRunPending = true;
    if (platform::ui::PersonReachesNotificationArea()) MarkFirstRunDone();
    return kModeWizard;
}

void MarkFirstRunDone()
{
    if (!App().firstRunPending) return;
    App().firstRunPending = false;
    KrBase::SetUserRegistryDword(kUserKey, u"run", 1);
}

namespace {

// With the one-instance lock taken: hands the words to the instance that runs, or runs this one.
int StartOrHandOver(const std::vector<std::u16string>& args, bool running, KrScopeLogger& trace)
{
    AppState& app = App();
    int exitCode = 0;
    const std::set<std::u16string> words(args.begin(), args.end());
    auto has = [&](const char16_t* word) { return words.count(word) != 0; };
    // Clear content that a program of the suite left in temporaries when it was killed: wiped at
    // every start, one that only hands its words over included.
    KrBase::RemoveAbandonedTempFiles();
    if (has(u"quit")) {
        if (running) PostMessageW(HWND_BROADCAST, app.quitMessage, 0, 0);
    } else if (running) {
        WPARAM mode = kModeIdentities;
        bool post = true;
        if (has(u"enrollments")) {
            mode = kModeIdentities;
        } else if (has(u"support")) {
            mode = kModeSupport;
        } else if (has(u"about")) {
            mode = kModeAbout;
        } else if (has(u"startup") || has(u"postinstall") || has(u"silent")) {
            post = false;
        } else if (has(u"newenrollment")) {
            mode = kModeWizard;
        } else if (has(u"safelist")) {
            mode = kModeSafeList;
        }
        if (post) {
            // The running manager shows what was asked, where it runs: this one did nothing itself.
            PostMessageW(HWND_BROADCAST, app.showMessage, mode, 0);
            LoadResources();
            SayAtStart(kHandedOverId);
            exitCode = 1;
        }
    } else {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        LoadResources();
        std::u16string refused;
        if (!platform::CanRecordTemporaries(&refused)) {
            // What the manager opens (a decrypted message, the support archive) could not be
            // made, or would outlive a crash where no sweep finds it: the person is told why.
            trace.WriteAt(2, "The manager does not start: " + KrBase::UTF8StringFromW(refused));
            TellAtStart(kTemporariesRefusedId, refused);
            exitCode = 1;
        } else {
            DefWindowProcW(nullptr, 0, 0, 0);
            InitCommonControls();
            const int mode = ChooseStartMode(words);
            LogLevelProbe();
            exitCode = Run(mode);
        }
        CoUninitialize();
    }
    return exitCode;
}

}  // namespace

void KeepResources();

int ManagerMain(const std::vector<std::u16string>& args)
{
    KeepResources();
    AppState& app = App();
    app.showMessage = RegisterWindowMessageW(kInstanceName);
    app.quitMessage = RegisterWindowMessageW(kQuitMessageName);
    app.taskbarCreated = RegisterWindowMessageW(u"TaskbarCreated");
    KrLog_Initialize(u"KrManager2");
    int exitCode = 0;
    {
        KrScopeLogger trace("KrManager2", "KrManager2.tWinMain");
        // The one instance, its windows and its session all live in the platform's folders: where
        // one cannot be had the person is told why, and every way out passes the log's shut-down
        // below, which must come before the thread's COM goes with its end.
        std::u16string missing;
        HANDLE mutex = nullptr;
        if (platform::CheckPlatformFolders(&missing) != ERROR_SUCCESS) {
            trace.WriteAt(2, "The manager does not start: " + KrBase::UTF8StringFromW(missing));
            TellAtStart(kFoldersMissingId, missing);
            exitCode = 1;
        } else if (!(mutex = CreateMutexW(nullptr, TRUE, kInstanceName))) {
            const DWORD error = GetLastError();
            trace.WriteAt(
                2, FormatString("Unable to create mutex (error %lu). exiting.", static_cast<unsigned long>(error)));
            TellAtStart(kNoInstanceLockId, KrBase::WStringFromUTF8(std::to_string(error)));
            exitCode = 1;
        } else {
            const bool running = GetLastError() == ERROR_ALREADY_EXISTS;
            exitCode = StartOrHandOver(args, running, trace);
            CloseHandle(mutex);
        }
    }
    KrLog_Uninitialize();
    FreeResources();
    return exitCode;
}

// ---------------------------------------------------------------------------------------------
// Help
// ---------------------------------------------------------------------------------------------
HelpLaunch HelpPath()
{
    HelpLaunch help;
    const std::u16string resources = KrBase::GetMachineRegistryString(kOrvantaKey, u"HubvaneResourcesInstallDir", 1024);
    if (!resources.empty()) {
        help.folder = resources;
        help.parameters = resources + u"/Orvanta_Encryption_Help.chm::/Welcome.htm";
        return help;
    }
    help.folder =
        KrBase::GetMachineRegistryString(u"SOFTWARE\\Microsoft\\Windows\\Help", u"Orvanta_Encryption_Help.chm", 512);
    if (help.folder.empty())
        help.folder = KrBase::GetMachineRegistryString(u"SOFTWARE\\Orvanta\\KrKit", u"Install Directory", 512);
    help.parameters = help.folder +
                      u"/Orvanta_Encryption_Help.chm::/Orvanta_Client_Manager_Help.chm::/"
                      u"Using_the_Orvanta_Client_Manager.htm";
    return help;
}

// ---------------------------------------------------------------------------------------------
// The hidden main window
// ---------------------------------------------------------------------------------------------
CMainDlg::CMainDlg() : sheet_(nullptr) {}

void CMainDlg::AddTrayIcon()
{
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = hwnd_;
    nid.uID = 0;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = WM_USER;
    nid.hIcon = static_cast<HICON>(
        LoadImageW(ResourceInstance(), MAKEINTRESOURCEW(128), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_DEFAULTCOLOR));
    const std::u16string tip = u"Orvanta Encryption Manager";
    tip.copy(nid.szTip, std::min<std::size_t>(tip.size(), 63));
    Shell_NotifyIconW(NIM_ADD, &nid);
}

void CMainDlg::RemoveTrayIcon()
{
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = hwnd_;
    nid.uID = 0;
    Shell_NotifyIconW(NIM_DELETE, &nid);
}

void CMainDlg::CloseAndQuit(int code)
{
    RemoveTrayIcon();
    DestroyWindow(hwnd_);
    PostQuitMessage(code);
}

bool CMainDlg::SheetShown() const
{
    const HWND sheet = sheet_.hwnd();
    return sheet && IsWindow(sheet) && IsWindowVisible(sheet);
}

void CMainDlg::ShowSheetPage(int index)
{
    if (index < 0) return;
    sheet_.ShowPage(index, index == sheet_.identities);
    if (!trayReached_ && !SheetShown()) PostMessageW(hwnd_, kWindowClosed, 1, 0);
}

bool CMainDlg::WaitServing(HANDLE process)
{
    // The sheet may open or close while the process runs: its window is looked up at each message.
    return krmanager::WaitServing(process, [this] { return sheet_.hwnd(); });
}

void CMainDlg::RunWizard(bool firstSetup)
{
    // The browser that Launch started signs the person in on the same terminal: the manager ends
    // after it, never under it.
    const EnrolmentEnd end =
        RunEnrolment(hwnd_, firstSetup, !trayReached_, [this](HANDLE browser) { return WaitServing(browser); });
    // The first run is done once its setup added an identity; one whose setup added nothing is not:
    // the next start without a word shows the wizard again, not an empty sheet.
    if (end == EnrolmentEnd::kAdded) MarkFirstRunDone();
    if (trayReached_ || end == EnrolmentEnd::kQuit) return;
    // Done when the store holds one more identity (the wizard's own, or the browser's sign-in).
    const int code = end == EnrolmentEnd::kAdded ? 0 : end == EnrolmentEnd::kCancelled ? 3 : 1;
    PostMessageW(hwnd_, kWindowClosed, static_cast<WPARAM>(code), 0);
}

void CMainDlg::TrayMenu()
{
    HMENU menu = LoadMenuW(ResourceInstance(), MAKEINTRESOURCEW(131));
    if (!menu) return;
    HMENU popup = GetSubMenu(menu, 0);
    SetForegroundWindow(hwnd_);
    POINT pt{};  // nothing is drawn: the menu opens where the driver answers it
    const UINT command = static_cast<UINT>(
        TrackPopupMenu(popup, TPM_LEFTALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD, pt.x, pt.y, 0, hwnd_, nullptr));
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    DestroyMenu(menu);
    switch (command) {
        case kTrayAbout:
            ShowSheetPage(sheet_.about);
            break;
        case kTraySupport:
            ShowSheetPage(sheet_.support);
            break;
        case kTrayHelp: {
            const HelpLaunch help = HelpPath();
            if (KrBase::LaunchHtmlHelpInFolder(help.parameters, help.folder)) break;
            // The viewer did not start (logged): where the help is, or that it is not here.
            const std::u16string file = help.parameters.substr(0, help.parameters.find(u"::"));
            const DWORD attributes = GetFileAttributesW(file.c_str());
            const bool there = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
            std::u16string text = LoadText(there ? kHelpViewerMissingId : kHelpFileMissingId);
            KrBase::ReplaceAll(text, u"%s", file);
            MessageWithCaption(hwnd_, text, MB_OK | MB_ICONINFORMATION);
            break;
        }
        case kTrayManager:
            ShowSheetPage(sheet_.identities);
            break;
        case kTrayQuit:
            CloseAndQuit(1);
            break;
        default:
            break;
    }
}

INT_PTR CMainDlg::Handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    AppState& app = App();
    switch (message) {
        case WM_INITDIALOG: {
            sheet_.SetOwner(hwnd_);
            trayReached_ = platform::ui::PersonReachesNotificationArea();
            HICON icon = LoadIconW(ResourceInstance(), MAKEINTRESOURCEW(128));
            SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
            SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
            AddTrayIcon();
            static const UINT posts[] = {0, 0, WM_APP, WM_APP + 1, WM_APP + 2, WM_APP + 3, WM_APP + 4};
            if (app.startMode >= kModeIdentities && app.startMode <= kModeSafeList) {
                PostMessageW(hwnd_, posts[app.startMode], 0, 0);
            } else if (!trayReached_) {
                // Only the icon would stay, and nobody can click it: nothing to wait for. A wizard
                // that was asked for and not shown is not done.
                PostMessageW(hwnd_, kWindowClosed, app.wizardSkipped ? 1 : 0, 0);
            }
            return TRUE;
        }
        case kWindowClosed:
            if (!trayReached_ && !SheetShown()) CloseAndQuit(static_cast<int>(wParam));
            return TRUE;
        case WM_USER:
            if (lParam == WM_LBUTTONDBLCLK) {
                SetActiveWindow(hwnd_);
                ShowSheetPage(sheet_.identities);
            } else if (lParam == WM_RBUTTONUP) {
                TrayMenu();
            }
            return TRUE;
        case WM_APP:
            SetActiveWindow(hwnd_);
            ShowSheetPage(sheet_.identities);
            return TRUE;
        case WM_APP + 1:
            SetActiveWindow(hwnd_);
            RunWizard(true);
            return TRUE;
        case WM_APP + 2:
            SetActiveWindow(hwnd_);
            ShowSheetPage(sheet_.support);
            return TRUE;
        case WM_APP + 3:
            SetActiveWindow(hwnd_);
            ShowSheetPage(sheet_.about);
            return TRUE;
        case WM_APP + 4:
            SetActiveWindow(hwnd_);
            ShowSheetPage(sheet_.safeList);
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wParam) == 57664) {
                PostMessageW(hwnd_, WM_APP + 3, 0, 0);
            } else if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                CloseAndQuit(LOWORD(wParam));
            }
            return TRUE;
        default:
            break;
    }
    if (message < 0xC000) return FALSE;
    // Registered messages.
    if (message == app.quitMessage) {
        CloseAndQuit(1);
        return TRUE;
    }
    if (message == app.showMessage) {
        switch (wParam) {
            case kModeIdentities:
                ShowSheetPage(sheet_.identities);
                break;
            case kModeWizard:
                RunWizard(false);
                break;
            case kModeSupport:
                ShowSheetPage(sheet_.support);
                break;
            case kModeAbout:
                ShowSheetPage(sheet_.about);
                break;
            case kModeSafeList:
                ShowSheetPage(sheet_.safeList);
                break;
            default:
                break;
        }
        return TRUE;
    }
    if (app.refreshKeysMessage == 0) {
        LONG id = 0;
        if (auto plugin = Session()) plugin->get_RefreshKeysMessageID(&id);
        app.refreshKeysMessage = static_cast<UINT>(id);
    }
    if (app.refreshKeysMessage != 0 && message == app.refreshKeysMessage) {
        if (auto plugin = Session()) plugin->RefreshStorage();
        sheet_.RefillIdentities();
        return TRUE;
    }
    if (message == app.taskbarCreated) {
        AddTrayIcon();
        return TRUE;
    }
    return FALSE;
}

// ---------------------------------------------------------------------------------------------
// Dialog and page objects
// ---------------------------------------------------------------------------------------------
INT_PTR Dialog::DoModal(HWND owner, UINT templateId)
{
    return DialogBoxParamW(ResourceInstance(), MAKEINTRESOURCEW(templateId), owner, &Proc,
                           reinterpret_cast<LPARAM>(this));
}

HWND Dialog::Create(HWND owner, UINT templateId)
{
    return CreateDialogParamW(ResourceInstance(), MAKEINTRESOURCEW(templateId), owner, &Proc,
                              reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK Dialog::Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    Dialog* self = nullptr;
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<Dialog*>(lParam);
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        self->hwnd_ = hwnd;
    } else {
        self = reinterpret_cast<Dialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    }
    if (!self) return FALSE;
    if (message == WM_NCDESTROY) {
        self->hwnd_ = nullptr;
        SetWindowLongPtrW(hwnd, DWLP_USER, 0);
        return FALSE;
    }
    return self->Handle(message, wParam, lParam);
}

PROPSHEETPAGEW Page::Describe(UINT templateId, DWORD flags)
{
    PROPSHEETPAGEW p{};
    p.dwSize = sizeof(p);
    p.dwFlags = flags;
    p.hInstance = ResourceInstance();
    p.pszTemplate = MAKEINTRESOURCEW(templateId);
    p.pfnDlgProc = &Proc;
    p.lParam = reinterpret_cast<LPARAM>(this);
    return p;
}

INT_PTR CALLBACK Page::Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    Page* self = nullptr;
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<Page*>(reinterpret_cast<PROPSHEETPAGEW*>(lParam)->lParam);
        SetWindowLongPtrW(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
        self->hwnd_ = hwnd;
    } else {
        self = reinterpret_cast<Page*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    }
    if (!self) return FALSE;
    if (message == WM_NCDESTROY) {
        self->hwnd_ = nullptr;
        SetWindowLongPtrW(hwnd, DWLP_USER, 0);
        return FALSE;
    }
    if (message == WM_NOTIFY) {
        auto* nm = reinterpret_cast<NMHDR*>(lParam);
        if (nm && nm->hwndFrom == GetParent(hwnd) && nm->idFrom == 0) {
            SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, self->OnSheetNotify(nm->code));
            return TRUE;
        }
    }
    return self->Handle(message, wParam, lParam);
}

}  // namespace krmanager

/*
 * Attaches the plug-in to Outlook Express windows and steers their messages. AttachOEWindow starts
 * logging and the mail session on the first main or note window, then picks a branch by window
 * class, which subclasses the window or deals with a dialog. Two window properties link a window
 * to the plug-in: kOldProcProperty keeps the replaced procedure for KrPassOn, and
 * kAttachedGUIProperty the handler for KrHandlerOf. The toolbar and rebar procedures at the end
 * use both, and let the encryption controller decide whether a send goes ahead. ReleaseHandler
 * takes one window's handler down, ReleaseGUI all of them.
 */
#include "KrOEPlugin.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <utility>

#include "KrEncryptionController.h"
#include "KrGUIHandler.h"
#include "KrOEPluginUser.h"
#include "KrOEUtility.h"
#include "KrPluginUI.h"
#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "platform/core_debug.h"
#include "platform/core_string.h"
#include "platform/kernel.h"
#include "platform/shell.h"
#include "platform/ui_controls.h"

namespace kroe {
namespace {

constexpr char kChannel[] = "KROE.KrOutlookExpress";
constexpr char16_t kMainClass[] = u"Outlook Express Browser Class";
constexpr char16_t kNoteClass[] = u"ATH_Note";
constexpr char16_t kDialogClass[] = u"#32770";
constexpr std::size_t kPathLimit = 1024;

void Log(int level, const char* function, const std::string& text)
{
    KrScopeLogger trace(kChannel, function, 5);
    trace.WriteAt(level, text);
}

// Process-wide state, all of it under g_mutex. The handlers are deleted outside the lock.
std::mutex g_mutex;
// Signalled whenever g_initializing falls back to false, whether the start worked, failed or
// threw.
std::condition_variable g_initialized;
// Turned off when the session start reports failure and not turned on again here, so later
// attaches return 0.
bool g_enabled = true;
bool g_initializing = false;
bool g_initializedFlag = false;
// The window that is told to close when the first attach throws.
HWND g_launcher = nullptr;
// Shared, so that a caller who copied the pointer under the lock can go on using the utility after
// letting the lock go.
std::shared_ptr<KrOEUtility> g_utility;
std::unique_ptr<KrPluginUI> g_pluginUI;
// Owns the handlers; the window properties hold bare pointers into it.
std::list<std::unique_ptr<KrGUIHandler>> g_handlers;
// True while a save dialog provoked by the plug-in is still to be filled in; AttachDialog clears
// it when that has worked.
bool g_saveAttachmentsRequested = false;
bool g_attachmentsSaved = false;

// A null window or a failed call gives an empty string, which equals none of the class names
// above.
std::u16string ClassOf(HWND window)
{
    char16_t buffer[kPathLimit];
    int n = window ? GetClassNameW(window, buffer, static_cast<int>(kPathLimit)) : 0;
    return std::u16string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// "<the user's temporary folder>/commondebug.txt"; empty when there is none or it does not fit. The
// folder is the one the platform keeps to the user: a fixed name in a shared one (a %temp% of /tmp,
// or the current folder) is one another account could put a link at, which the file's creation
// would follow.
std::u16string DebugFilePath()
{
    char16_t buffer[kPathLimit];
    DWORD n = GetTempPathW(kPathLimit, buffer);
    // For a buffer that is too small, GetTempPathW returns the length it needs, so a value at or
    // above the limit means that the buffer holds no usable path.
    if (n == 0 || n >= kPathLimit) return {};
    std::u16string folder(buffer, n);
    // "/tmp/" becomes "/tmp", so that the join below does not double the slash; a lone "/" is left
    // whole.
    if (folder.size() > 1 && folder.back() == u'/') folder.pop_back();
    std::u16string path = folder + u"/commondebug.txt";
    // The limit includes the closing NUL: a path of 1023 units still fits, one of 1024 does not.
    if (path.size() >= kPathLimit) {
        KrOEUtility::StringSafeError(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), "KrOutlookExpress", 235);
        return {};
    }
    OutputDebugStringW(path.c_str());
    return path;
}

void StartLogging()
{
    KrLog_Initialize(u"KROE");
    {
        KrScopeLogger dummy("KROE.KrLogDummyLog", "KrLogDummyLogStatements", 5);
        dummy.WriteAt(4, "KrLogDummyLogStatements:: Entering... ");
        dummy.WriteAt(4, "KrLogDummyLogStatements:: In the middle of the action");
        dummy.WriteAt(4, "KrLogDummyLogStatements:: Still in the middle of action");
        dummy.WriteAt(4, "KrLogDummyLogStatements:: Exiting...");
    }
    for (const char* channel :
         {"KROE.KrOutlookExpress", "KROE.TempFilesHandler", "KROE.WindowProcedures", "KROE.WndUtils"})
        KrLoggingManager::Module().GetLogger(channel);
}

// Starts the mail session once per process; the user has seen the error box when it fails.
int InitializeKrCOM(const std::string& applicationName, HWND window, const std::shared_ptr<KrOEUtility>& utility)
{
    try {
        // Held locally until both Initialize calls have succeeded, so a failed start destroys it
        // and PluginUI() never hands out a half-built one. The utility goes first, because the
        // user interface is given it.
        auto ui = std::make_unique<KrPluginUI>();
        if (!utility->Initialize(applicationName, window)) {
            Log(1, "InitializeKrCOM", "InitializeKrCOM: KrCOM initialization failed");
            return 0;
        }
        if (!ui->Initialize(applicationName, utility)) {
            Log(1, "InitializeKrCOM", "InitializeKrCOM: KrPluginUI::Initialize failed");
            return 0;
        }
        std::lock_guard<std::mutex> lock(g_mutex);
        g_pluginUI = std::move(ui);
        return 1;
    } catch (...) {
        Log(1, "InitializeKrCOM", "InitializeKrCOM: Failed to initialize KrCOM");
        return 0;
    }
}

// The first attach of a main or note window: logging, utility, debug file and session. Runs
// without the lock (the session start shows dialogs); other threads wait for its outcome.
bool FirstAttach(HWND window, const std::u16string& debugPath)
{
    // Once in a process, as this runs: decrypted attachments that a plug-in killed on the way left
    // in its folders go before this one writes any.
    KrBase::RemoveAbandonedTempFiles();
    StartLogging();
    std::shared_ptr<KrOEUtility> utility;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // A start that threw can have left a utility behind; the next attempt uses it again.
        if (!g_utility) g_utility = std::make_shared<KrOEUtility>();
        utility = g_utility;
        utility->DebugPath() = debugPath;
    }
    if (!InitializeKrCOM("OutlookExpress", window, utility)) return false;
    HANDLE file =
        CreateFileW(debugPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CREATE_ALWAYS has already emptied or created the file, so the handle is closed at once.
    // Failing to create it does not fail the start.
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return true;
}

int AttachMain(HWND window)
{
    std::shared_ptr<KrOEUtility> utility;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Not null here: AttachOEWindow calls this only after a successful start, which has set
        // g_utility.
        utility = g_utility;
        utility->AddAttachWindowCount();
    }
    if (!GetPropW(window, kOldProcProperty)) KrSubclassWindow(window, &MainWndProc, nullptr);
    if (!GetPropW(window, kAttachedGUIProperty)) {
        // CreateHandler sets the property tested above, so attaching the same window again makes
        // no second handler.
        KrGUIHandler* handler = CreateHandler(window);
        handler->CreateMainWindowGUI(window, MAIN_WIN_TYPE);
    }
    return 1;
}

int AttachNote(HWND window)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_utility->AddAttachWindowCount();
    }
    // The note's procedure creates the handler when the window gets WM_CREATE.
    if (!GetPropW(window, kOldProcProperty)) {
        // The old procedure is saved before the swap, as ComposeWndProc can be called as soon as
        // it is installed. Without the test above, a second attach would save ComposeWndProc as
        // its own predecessor, and passing a message on would recurse without end.
        SetPropW(window, kOldProcProperty, reinterpret_cast<HANDLE>(GetWindowLongPtrW(window, GWLP_WNDPROC)));
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ComposeWndProc));
    }
    return 1;
}

// Looks for the handler on the dialog's parent, since the dialog has none of its own. The tests
// run in order and the first match ends the search; 1 means the dialog was dealt with.
int AttachDialog(HWND window)
{
    KrGUIHandler* handler = KrHandlerOf(GetParent(window));
    if (!handler) {
        Log(2, "AttachOEWindow", "AttachOEWindow: No GUI object associated");
        return 0;
    }
    // Only the dialogs the plug-in provoked itself are filled in; the user's are left alone.
    if (IsSaveAttachmentsRequested() && handler->IsSaveAttachmentsWindow(window)) {
        // The request is dropped only when the dialog was handled; otherwise it stays set for the
        // next matching dialog.
        if (handler->HandleSaveAttachmentsWindow(window)) {
            SetSaveAttachmentsRequested(false);
            SetAttachmentsSaved(true);
        }
        return 1;
    }
    if (handler->IsSpellChkWndAfterEncryption(window)) {
        SendMessageW(window, WM_CLOSE, 0, 0);
        return 1;
    }
    if (handler->IsSpellHaltWarningAfterEncryption(window)) {
        handler->SuppressOEWarning(window);
        if (auto utility = Utility()) utility->spellChecked = 0;
        return 1;
    }
    if (handler->IsSendPicWarningAfterEncryption(window)) {
        handler->SuppressOEWarning(window);
        return 1;
    }
    return handler->HandleInsertAttachmentWindow(window) ? 1 : 0;
}

}  // namespace

// Lends the lock to other files. It is not recursive: whoever holds it must not call Utility(),
// PluginUI() or the flag functions below, which lock it themselves.
std::mutex& StateMutex()
{
    return g_mutex;
}

// One thread runs the start while others wait and then look at the state afresh: a failed start
// turns them away, and one that threw lets the next main or note window try again. Before the
// start, windows of other classes get 0; after it, an unknown class gets 1 and is left as it is.
int AttachOEWindow(HWND window, HWND launcher)
{
    std::u16string cls;
    try {
        std::u16string debugPath;
        {
            std::unique_lock<std::mutex> lock(g_mutex);
            if (!g_enabled) return 0;
            g_launcher = launcher;
        }
        debugPath = DebugFilePath();
        if (debugPath.empty()) return 0;
        cls = ClassOf(window);
        std::unique_lock<std::mutex> lock(g_mutex);
        g_initialized.wait(lock, [] { return !g_initializing; });
        // Tested again, because the start this thread waited for may have turned the plug-in off.
        if (!g_enabled) return 0;
        if (!g_initializedFlag) {
            if (cls != kMainClass && cls != kNoteClass) return 0;
            // Set before the lock is released, so that no second thread can begin a start of its
            // own.
            g_initializing = true;
            // FirstAttach locks g_mutex itself and would deadlock if it were still held here.
            lock.unlock();
            bool started = false;
            try {
                started = FirstAttach(window, debugPath);
            } catch (...) {
                // The flag must fall and the waiters must wake on this path too, or they would
                // block for good.
                lock.lock();
                g_initializing = false;
                g_initialized.notify_all();
                // Copied under the lock, since another thread's attach can replace g_launcher.
                HWND to = g_launcher;
                lock.unlock();
                Log(1, "AttachOEWindow", "AttachOEWindow: Some exception thrown");
                PostMessageW(to, WM_DESTROY, 0, 0);
                PostMessageW(to, WM_CLOSE, 0, 0);
                return 0;
            }
            lock.lock();
            g_initializing = false;
            if (started) {
                g_initializedFlag = true;
            } else {
                g_enabled = false;
                Log(1, "AttachOEWindow", "AttachOEWindow: COM initialization failed");
            }
            g_initialized.notify_all();
            if (!started) return 0;
        }
        // The branches below take g_mutex themselves.
        lock.unlock();
        if (cls == kMainClass) return AttachMain(window);
        if (cls == kNoteClass) return AttachNote(window);
        if (cls == kDialogClass) return AttachDialog(window);
        return 1;
    } catch (...) {
        Log(1, "AttachOEWindow", "AttachOEWindow: Some exception caught");
        return 0;
    }
}

void DetachOEWindow(HWND window)
{
    try {
        if (KrGUIHandler* handler = KrHandlerOf(window)) ReleaseHandler(handler);
    } catch (...) {
    }
}

// The list owns the new handler and the window gets only a bare pointer, so the handler must live
// until ReleaseHandler or ReleaseGUI takes it out.
KrGUIHandler* CreateHandler(HWND window)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    auto handler = std::make_unique<KrGUIHandler>(g_utility, g_pluginUI.get(), window);
    KrGUIHandler* raw = handler.get();
    g_handlers.push_back(std::move(handler));
    lock.unlock();
    SetPropW(window, kAttachedGUIProperty, raw);
    return raw;
}

void ReleaseHandler(KrGUIHandler* handler)
{
    handler->DestroyWindow();
    // These two carry the handler and the utility out of the locked block, so that the destructor
    // and UnInitialize run without g_mutex and can call functions that take it.
    std::unique_ptr<KrGUIHandler> owned;
    std::shared_ptr<KrOEUtility> ending;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it =
            std::find_if(g_handlers.begin(), g_handlers.end(), [handler](const auto& h) { return h.get() == handler; });
        if (it == g_handlers.end()) return;  // released by another path already
        owned = std::move(*it);
        g_handlers.erase(it);
        if (g_utility) {
            g_utility->SubtractAttachWindowCount();
            // With a count of 2, the first release leaves 1 and the session running; the second
            // reaches 0 and ends it. g_utility itself stays set.
            if (g_utility->GetAttachWindowCount() == 0) ending = g_utility;
        }
    }
    // The handler goes before the session ends, as it was built with this utility.
    owned.reset();
    if (ending) ending->UnInitialize();
}

// Takes down all handlers at once. Unlike ReleaseHandler, it neither lowers the window count nor
// ends the session.
void ReleaseGUI()
{
    std::list<std::unique_ptr<KrGUIHandler>> handlers;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Swapping empties the shared list in one step, so ReleaseHandler no longer finds these
        // handlers and cannot delete one a second time.
        handlers.swap(g_handlers);
    }
    try {
        for (auto& handler : handlers) {
            if (HWND menuBar = handler->MenuBar()) {
                auto count = SendMessageW(menuBar, TB_BUTTONCOUNT, 0, 0);
                // Button indexes start at 0: of 8 buttons, number 7 is deleted, the last one.
                if (count > 0) SendMessageW(menuBar, TB_DELETEBUTTON, static_cast<WPARAM>(count - 1), 0);
            }
            if (handler->IsComposeWrite() && handler->Toolbar())
                SendMessageW(handler->Toolbar(), TB_DELETEBUTTON, 1, 0);
            for (HWND window :
                 {handler->MenuBar(), handler->Rebar(), handler->Toolbar(), handler->MessageList(), handler->Explorer(),
                  handler->MimeEditServer(), handler->MessageView(), handler->AttachedWindow(), handler->Envelope(),
                  handler->InfoWindow(), handler->PaperClip(), handler->SignerWindow()}) {
                // A handler need not have all of these windows, and some may be destroyed already.
                if (!window || !IsWindow(window)) continue;
                if (HANDLE old = GetPropW(window, kOldProcProperty)) {
                    // Done before the handler is deleted: a plug-in procedure still in place could
                    // fetch the dead pointer from the window's property.
                    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(old));
                    RemovePropW(window, kAttachedGUIProperty);
                }
            }
            handler->DestroyWindow();
            handler.reset();
        }
    } catch (...) {
        Log(2, "ReleaseGUI", "ReleaseGUI: Some exception caught");
    }
}

std::shared_ptr<KrOEUtility> Utility()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_utility;
}

// Null until the session start has succeeded. The pointer is borrowed; g_pluginUI keeps the
// object.
KrPluginUI* PluginUI()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_pluginUI.get();
}

bool IsSaveAttachmentsRequested()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_saveAttachmentsRequested;
}

void SetSaveAttachmentsRequested(bool requested)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_saveAttachmentsRequested = requested;
}

void SetAttachmentsSaved(bool saved)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_attachmentsSaved = saved;
}

// Reads and clears the flag under one lock, so a finished save is reported to a single caller.
bool TakeAttachmentsSaved()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return std::exchange(g_attachmentsSaved, false);
}

HRESULT CreatePluginUser(KrGUIHandler* handler, IUnknown** user)
{
    if (!user) return E_POINTER;
    *user = nullptr;
    platform::com::ComPtr<COEPluginUser> object;
    HRESULT hr = COEPluginUser::CreateInstance(nullptr, IID_IPluginUser, reinterpret_cast<void**>(&object));
    // Success without an object is turned into E_FAIL, so S_OK means that *user is set.
    if (FAILED(hr) || !object) return FAILED(hr) ? hr : E_FAIL;
    // The handler is set before the object leaves; Detach then passes the reference to the caller,
    // who has to release it.
    object->SetHandler(handler);
    *user = static_cast<IPluginUser*>(object.Detach());
    return S_OK;
}

// False means that the send must stop; RebarProc acts on the same answer.
bool CheckInsecureSend(KrGUIHandler* handler)
{
    return KrEncryptionController(Utility(), handler).ProcessInsecureSend();
}

}  // namespace kroe

namespace {

constexpr char kProcChannel[] = "KROE.WindowProcedures";

void ProcLog(int level, const char* function, const std::string& text)
{
    KrScopeLogger trace(kProcChannel, function, 5);
    trace.WriteAt(level, text);
}

LRESULT PassOn(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return KrPassOn(hwnd, message, wParam, lParam);
}

}  // namespace

// CallWindowProcW is required here, since the value saved from GetWindowLongPtrW may be a handle
// that only it can resolve, not a callable address. A window without a saved procedure gets the
// default handling.
LRESULT KrPassOn(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto old = reinterpret_cast<WNDPROC>(GetPropW(hwnd, kOldProcProperty));
    return old ? CallWindowProcW(old, hwnd, message, wParam, lParam) : DefWindowProcW(hwnd, message, wParam, lParam);
}

bool KrSubclassWindow(HWND window, WNDPROC procedure, KrGUIHandler* handler)
{
    if (!window || !IsWindow(window)) return false;
    // Only the first call saves the procedure. On a repeat the current one may already be the
    // plug-in's, and saving it would make KrPassOn call back into it endlessly.
    if (!GetPropW(window, kOldProcProperty))
        SetPropW(window, kOldProcProperty, reinterpret_cast<HANDLE>(GetWindowLongPtrW(window, GWLP_WNDPROC)));
    // Both properties are in place before the swap below, because the new procedure may need them
    // for its first message. A null handler leaves an earlier one in place.
    if (handler) SetPropW(window, kAttachedGUIProperty, handler);
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(procedure));
    return true;
}

KrGUIHandler* KrHandlerOf(HWND window)
{
    return window ? static_cast<KrGUIHandler*>(GetPropW(window, kAttachedGUIProperty)) : nullptr;
}

// Holds back one message for one button; the 0 it returns is how TB_SETSTATE reports that no state
// was set.
LRESULT CALLBACK ToolbarProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Outlook Express would grey Send Secure along with its own buttons: the plug-in's state stays.
    if (message == TB_SETSTATE && static_cast<int>(wParam) == kSendSecureCommand && GetPropW(hwnd, kOldProcProperty))
        return 0;
    return PassOn(hwnd, message, wParam, lParam);
}

LRESULT CALLBACK RebarProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!GetPropW(hwnd, kOldProcProperty)) ProcLog(2, "RebarProc", "RebarProc: OLDPROC null");
    KrGUIHandler* handler = KrHandlerOf(hwnd);
    if (handler && message == WM_COMMAND) {
        int command = LOWORD(wParam);
        if (command == kSendSecureCommand) {
            KrEncryptionController controller(kroe::Utility(), handler);
            // The ordinary send is set off only after the secure processing has succeeded. The
            // button's command ends here either way, as Outlook Express does not know it.
            if (controller.ProcessSecureSend()) controller.SimulateSendAction();
            return 0;
        }
        // The toolbar's Send; the plug-in's own Send carries its marker and goes through.
        if (command == kOESendCommand && lParam != kPluginSendMarker) {
            bool send = KrEncryptionController(kroe::Utility(), handler).ProcessInsecureSend();
            if (!send) {
                ProcLog(4, "RebarProc", "RebarProc: ProcessInsecureSend returned false. Aborting sending of mail...");
                // Returning without PassOn is what stops the mail: the rebar's former procedure
                // never sees the command.
                return 0;
            }
        }
    }
    return PassOn(hwnd, message, wParam, lParam);
}

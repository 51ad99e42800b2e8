/*
 * Gives the session its prompt objects, its ways to open a page or start a program, and the dialog
 * shown during long work. SpinnerDialog runs a modal loop whose timer polls the caller's
 * `finished` function, while Cancel is recorded in a flag the worker can read. ProgressUI puts
 * such a dialog on its own thread, so the caller keeps working and later ends it with Stop. Since
 * End and Cancelled may be called from another thread than the dialog's, the window handle and
 * flags they share are atomics.
 */
#include "session/SessionParts.h"

#include "adapters/ComText.h"
#include "module/KrCOM2Module.h"
#include "platform/kernel.h"
#include "platform/shell.h"
#include "platform/ui.h"
#include "user/KrUserImpl.h"

namespace krcom2 {

namespace {

constexpr int kTextControl = 213;
constexpr UINT_PTR kTimerId = 77;
constexpr UINT kTickMs = 120;

// The text is filled in at WM_INITDIALOG, so one template serves every dialog. Positions are
// dialog units: the button at 75 with width 50 leaves 75 to its right and so sits centred in 200.
platform::DialogTemplate SpinnerTemplate()
{
    platform::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER;
    t.cx = 200;
    t.cy = 60;
    t.items.push_back({u"STATIC", u"", kTextControl, SS_LEFT, 0, 10, 10, 180, 20});
    t.items.push_back({u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 75, 38, 50, 14});
    return t;
}

}  // namespace

std::shared_ptr<KrUser> NewServerUser(const std::u16string& resourceLibraryPath)
{
    return std::make_shared<KrUserImpl>(resourceLibraryPath);
}

// The caption is set through IDefaultPluginUser and the window through IPluginUser, so the same
// object is queried for its second interface. That reference keeps it alive once `created` is
// released.
platform::com::ComPtr<IPluginUser> CreateDefaultPluginUser(HWND window, const std::u16string& caption)
{
    platform::com::ComPtr<IDefaultPluginUser> created;
    if (FAILED(CoCreateInstance(CLSID_DefaultPluginUser, nullptr, CLSCTX_INPROC_SERVER, IID_IDefaultPluginUser,
                                reinterpret_cast<void**>(&created))) ||
        !created) {
        return {};
    }
    created->put_Caption(ToBstr(caption).Get());
    platform::com::ComPtr<IPluginUser> user;
    if (FAILED(created->QueryInterface(IID_IPluginUser, reinterpret_cast<void**>(&user))) || !user) return {};
    user->put_ParentHwnd(static_cast<LONGLONG>(static_cast<LONG>(reinterpret_cast<ULONG_PTR>(window))));
    return user;
}

bool OpenSignInPage(const std::u16string& address)
{
    constexpr std::u16string_view kScheme = u"https:";
    // Refuses a bare "https:" and also keeps the loop below within the address.
    if (address.size() <= kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        char16_t c = address[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != kScheme[i]) return false;
    }
    for (char16_t c : address) {
        // Covers the blank and the control characters below it, DEL, both quotes, and the control
        // range 0x80 to 0x9f.
        if (c <= 0x20 || c == 0x7f || c == u'"' || c == u'\'' || (c >= 0x80 && c <= 0x9f)) return false;
    }
    return platform::OpenUrlInBrowser(address) == ERROR_SUCCESS;
}

bool StartProgram(const std::u16string& path, const std::u16string& argument)
{
    // CreateProcessW may write into its command line buffer, so this string must stay a modifiable
    // local.
    std::u16string commandLine = platform::JoinCommandLine({path, argument});
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // Detached: a background program outlives its starter and must not hold the starter's streams.
    if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS, nullptr, nullptr, &startup, &process)) {
        return false;
    }
    // Closing the handles does not end the program; it only gives up this process's hold on it.
    if (process.hThread) CloseHandle(process.hThread);
    if (process.hProcess) CloseHandle(process.hProcess);
    return true;
}

std::u16string ServerFolder()
{
    std::u16string module = KrCOM2ModulePath();
    if (module.empty()) {
        // Linked into the program itself.
        WCHAR program[4096] = {};
        DWORD n = GetModuleFileNameW(nullptr, program, 4096);
        // A result of 4096 means the path was cut off, so it is not used and the folder stays
        // empty.
        if (n > 0 && n < 4096) module.assign(program, n);
    }
    auto slash = module.rfind(u'/');
    // The slash is kept so that a file name can be appended directly: "/opt/a/lib.so" gives
    // "/opt/a/".
    return slash == std::u16string::npos ? std::u16string() : module.substr(0, slash + 1);
}

std::u16string ServerString(UINT id, const char16_t* builtIn)
{
    std::u16string text = CKrCOM2Module::Instance().LoadString(id);
    return text.empty() ? std::u16string(builtIn) : text;
}

// ---------------------------------------------------------------------------------------------
// SpinnerDialog
// ---------------------------------------------------------------------------------------------
INT_PTR SpinnerDialog::Run(HWND owner, bool cancelCloses, std::function<void()> started, std::function<bool()> finished,
                           std::u16string cancellingText)
{
    // Proc reads these fields as soon as the dialog exists, so they are set before it is created.
    cancelCloses_ = cancelCloses;
    started_ = std::move(started);
    finished_ = std::move(finished);
    cancellingText_ = std::move(cancellingText);
    static const platform::DialogTemplate kTemplate = SpinnerTemplate();
    // An owner destroyed meanwhile would make the dialog fail to open; without one it still shows.
    if (owner && !IsWindow(owner)) owner = nullptr;
    INT_PTR result =
        DialogBoxIndirectParamW(nullptr, &kTemplate, owner, &SpinnerDialog::Proc, reinterpret_cast<LPARAM>(this));
    // From here a late End only sets its flag and no longer touches a destroyed window.
    window_.store(nullptr);
    return result;
}

void SpinnerDialog::End()
{
    // The flag is set before the window is read, while WM_INITDIALOG stores the window before it
    // reads the flag. Whichever side runs first, at least one of them sees the other, so an early
    // End is not lost.
    endRequested_.store(true);
    if (HWND window = window_.load()) EndDialog(window, IDOK);
}

INT_PTR CALLBACK SpinnerDialog::Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Null for messages that arrive before WM_INITDIALOG has stored the pointer, hence the tests
    // of `self` below.
    auto* self = reinterpret_cast<SpinnerDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
        case WM_INITDIALOG: {
            self = reinterpret_cast<SpinnerDialog*>(lParam);
            SetWindowLongPtrW(dialog, DWLP_USER, lParam);
            SetWindowTextW(dialog, self->caption_.c_str());
            SetDlgItemTextW(dialog, kTextControl, self->text_.c_str());
            SetTimer(dialog, kTimerId, kTickMs, nullptr);
            // Stored before `started` runs, so that work which finishes at once can already end
            // the dialog.
            self->window_.store(dialog);
            if (self->started_) self->started_();
            // An end asked for before the window was known is carried out now.
            if (self->endRequested_.load()) EndDialog(dialog, IDOK);
            return TRUE;
        }
        case WM_TIMER:
            if (self && wParam == kTimerId && self->finished_ && self->finished_()) {
                KillTimer(dialog, kTimerId);
                EndDialog(dialog, IDOK);
            }
            return TRUE;
        case WM_COMMAND:
            if (self && LOWORD(wParam) == IDCANCEL) {
                self->cancelled_.store(true);
                if (self->cancelCloses_) {
                    KillTimer(dialog, kTimerId);
                    EndDialog(dialog, IDCANCEL);
                } else {
                    // The dialog stays up until the work notices the flag and stops; the disabled
                    // button shows that the request was taken.
                    SetDlgItemTextW(dialog, kTextControl, self->cancellingText_.c_str());
                    EnableWindow(GetDlgItem(dialog, IDCANCEL), FALSE);
                }
            }
            return TRUE;
        default:
            return FALSE;
    }
}

// ---------------------------------------------------------------------------------------------
// ProgressUI
// ---------------------------------------------------------------------------------------------
void ProgressUI::Start(HWND parent, const std::u16string& caption, const std::u16string& text)
{
    dialog_ = std::make_unique<SpinnerDialog>(caption, text);
    SpinnerDialog* dialog = dialog_.get();
    std::u16string cancelling = ServerString(162, u"Cancelling...");
    // The thread uses this object and the dialog by plain pointer, so both must outlive it; Stop,
    // also called by the destructor, joins it first.
    thread_ = std::thread([this, dialog, parent, cancelling] {
        dialog->Run(
            parent, false, nullptr, [this] { return stopping_.load(); }, cancelling);
    });
}

void ProgressUI::Stop()
{
    // Makes Stop harmless before any Start and when the destructor repeats it.
    if (!thread_.joinable()) return;
    stopping_.store(true);
    // Closes the dialog without waiting for the next tick. The dialog object is kept after the
    // join, so IsCancelled still answers.
    dialog_->End();
    thread_.join();
}

}  // namespace krcom2

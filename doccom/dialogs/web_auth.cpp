// The browser sign-in dialogs of the document server.
#include "doccom/WebBrowserAuthController.h"

#include <tuple>
#include <utility>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "doccom/KrCOM3Resources.h"
#include "platform/ui_driver.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/ToskIdentity.h"

namespace {

// Small and large window icons from the server's icon group, freed by FreeServerIcons when the
// window goes.
void SetServerIcons(HWND window)
{
    HINSTANCE resources = KrCOM3Resources().GetResourceInstance();
    for (auto [which, cx, cy] :
         {std::tuple{ICON_SMALL, SM_CXSMICON, SM_CYSMICON}, std::tuple{ICON_BIG, SM_CXICON, SM_CYICON}}) {
        // The sizes come from the system metrics for the small and the big icon. Loaded without
        // LR_SHARED, the handles belong to this code and have to be destroyed by it.
        auto icon = static_cast<HICON>(LoadImageW(resources, MAKEINTRESOURCEW(IDI_KRCOM3), IMAGE_ICON,
                                                  GetSystemMetrics(cx), GetSystemMetrics(cy), LR_LOADMAP3DCOLORS));
        // If loading fails the window keeps its default icon, and FreeServerIcons later finds
        // nothing for that size.
        if (icon) SendMessageW(window, WM_SETICON, which, reinterpret_cast<LPARAM>(icon));
    }
}

// Setting a null icon returns the previous one, so the window lets go of each handle before it is
// destroyed. This needs a live window, hence the calls from WM_DESTROY.
void FreeServerIcons(HWND window)
{
    for (WPARAM which : {ICON_SMALL, ICON_BIG}) {
        auto icon = reinterpret_cast<HICON>(SendMessageW(window, WM_SETICON, which, 0));
        if (icon) DestroyIcon(icon);
    }
}

// The range test comes first, so ordinary messages never cause a lookup of the registered id.
bool IsCloseDialogsMessage(UINT message)
{
    // Registered messages are counted from 0xC000; the close-dialogs message is one of them.
    return message >= 0xC000 && message == KrBase::GetCloseDialogsMessage();
}

}  // namespace

WebBrowserAuthController::WebBrowserAuthController(HWND owner, std::u16string redirectUrl,
                                                   std::shared_ptr<KrStored> store,
                                                   std::shared_ptr<ToskIdentity> identity)
    : owner_(owner), redirectUrl_(std::move(redirectUrl)), store_(std::move(store)), identity_(std::move(identity))
{
}

// Runs the two dialogs in turn: the first asks whether to start, the second opens the page and
// waits for the key. Unless the first ends with IDOK, the second is never created and no page is
// opened.
bool WebBrowserAuthController::Run()
{
    KrScopeLogger trace("KrCOM3", "KrCOM3.WebBrowserAuthController.Run");
    CWebBrowserAuthCommenceDialog commence;
    if (commence.DoModal(owner_) != IDOK) return false;
    CWebBrowserAuthFinishDialog finish(store_, identity_, redirectUrl_);
    return finish.DoModal(owner_) != IDCANCEL;
}

bool WebBrowserAuthController::IsOpenableAddress(const std::u16string& url)
{
    // The address comes from the key server's answer: anything but a web page over TLS (a file, a
    // program, another scheme) must not reach the shell.
    static constexpr std::u16string_view kScheme = u"https://";
    // The bare scheme, 8 characters, is refused too, which also guarantees that url[8] exists for
    // the check after the loop.
    if (url.size() <= kScheme.size()) return false;
    for (size_t i = 0; i < kScheme.size(); ++i) {
        char16_t c = url[i];
        // Folds ASCII letters only, so the result does not depend on the locale.
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != kScheme[i]) return false;
    }
    if (url[kScheme.size()] == u'/') return false;
    // Refuses control characters, the space, line and paragraph separators, and the no-break and
    // ideographic spaces. Other non-ASCII characters pass.
    for (char16_t c : url) {
        if (c <= 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x00A0 ||
            c == 0x3000)
            return false;
    }
    return true;
}

// Hands this object to DialogProc through the init parameter. The call is modal, so the object
// outlives the window.
INT_PTR CWebBrowserAuthCommenceDialog::DoModal(HWND owner)
{
    KrScopeLogger trace("KrCOM3", "KrCOM3.CWebBrowserAuthCommenceDialog.DoModal");
    return DialogBoxParamW(KrCOM3Resources().GetResourceInstance(), MAKEINTRESOURCEW(IDD_WEBAUTH_COMMENCE), owner,
                           &CWebBrowserAuthCommenceDialog::DialogProc, reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CWebBrowserAuthCommenceDialog::DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
        case WM_INITDIALOG:
            SetWindowLongPtrW(dialog, DWLP_USER, lParam);
            reinterpret_cast<CWebBrowserAuthCommenceDialog*>(lParam)->window_ = dialog;
            SetServerIcons(dialog);
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                EndDialog(dialog, LOWORD(wParam));
                return TRUE;
            }
            return FALSE;
        case WM_DESTROY:
            FreeServerIcons(dialog);
            return FALSE;
        default:
            if (IsCloseDialogsMessage(message)) {
                // Ends like Cancel, so Run() returns false without showing the second dialog.
                EndDialog(dialog, IDCANCEL);
                return TRUE;
            }
            return FALSE;
    }
}

// The address is the dialog's own copy, because OnTick clears it once the page has been opened.
CWebBrowserAuthFinishDialog::CWebBrowserAuthFinishDialog(std::shared_ptr<KrStored> store,
                                                         std::shared_ptr<ToskIdentity> identity,
                                                         std::u16string redirectUrl)
    : store_(std::move(store)), identity_(std::move(identity)), redirectUrl_(std::move(redirectUrl))
{
}

INT_PTR CWebBrowserAuthFinishDialog::DoModal(HWND owner)
{
    KrScopeLogger trace("KrCOM3", "KrCOM3.CWebBrowserAuthFinishDialog.DoModal");
    return DialogBoxParamW(KrCOM3Resources().GetResourceInstance(), MAKEINTRESOURCEW(IDD_WEBAUTH_FINISH), owner,
                           &CWebBrowserAuthFinishDialog::DialogProc, reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CWebBrowserAuthFinishDialog::DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Handled ahead of the lookup below, since DWLP_USER is empty until this message stores the
    // object. Messages arriving earlier find null and get default handling.
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        auto* self = reinterpret_cast<CWebBrowserAuthFinishDialog*>(lParam);
        self->window_ = dialog;
        SetServerIcons(dialog);
        // Only the person ends this wait (Proceed once signed in, or Cancel): with nobody left to
        // answer, it ends as cancelled.
        SetPropW(dialog, platform::ui::ConsoleDriver::kWaitsForAPersonProp, reinterpret_cast<HANDLE>(1));
        // Proceed stays disabled until OnTick finds the key in the store.
        EnableWindow(GetDlgItem(dialog, IDC_WEBAUTH_PROCEED), FALSE);
        // With an address, the first tick opens the page, outside of WM_INITDIALOG. Without one
        // there is nothing to open, and polling starts at its normal pace.
        SetTimer(dialog, kTimerId, self->redirectUrl_.empty() ? kPollMs : kFirstTickMs, nullptr);
        return TRUE;
    }
    auto* self = reinterpret_cast<CWebBrowserAuthFinishDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
    if (!self) return FALSE;
    switch (message) {
        case WM_TIMER:
            if (wParam != kTimerId) return FALSE;
            self->OnTick();
            return TRUE;
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDC_WEBAUTH_PROCEED:
                // Both ids end the dialog with IDOK, so the caller has a single success value to
                // deal with.
                case IDOK:
                    EndDialog(dialog, IDOK);
                    return TRUE;
                case IDCANCEL:
                    EndDialog(dialog, IDCANCEL);
                    return TRUE;
                default:
                    return FALSE;
            }
        case WM_DESTROY:
            // The timer, icons and property are all tied to the window handle, so they are
            // released while it is still valid.
            KillTimer(dialog, kTimerId);
            FreeServerIcons(dialog);
            RemovePropW(dialog, platform::ui::ConsoleDriver::kWaitsForAPersonProp);
            return FALSE;
        default:
            if (IsCloseDialogsMessage(message)) {
                EndDialog(dialog, IDCANCEL);
                return TRUE;
            }
            return FALSE;
    }
}

// Works as a one-shot timer: it is stopped on entry and set again only if the key is still
// awaited. The message box below runs its own message loop, and a timer left running could
// re-enter this method from there. A tick that opens the page goes on to poll the store at once.
void CWebBrowserAuthFinishDialog::OnTick()
{
    KillTimer(window_, kTimerId);
    if (!redirectUrl_.empty()) {
        // The address is checked before the shell is called; a refused address and a failed launch
        // are then reported alike. ShellExecute signals success with a value above 32.
        const bool opened = WebBrowserAuthController::IsOpenableAddress(redirectUrl_) &&
                            KrBase::ShellExecuteFile(window_, redirectUrl_, u"") > 32;
        if (!opened) {
            KrScopeLogger("KrCOM3", "KrCOM3.CWebBrowserAuthFinishDialog.OnTick")
                .WriteAt(2, "The sign-in page could not be opened");
            MessageBoxW(window_, KrCOM3Resources().LoadString(IDS_BROWSER_NOT_OPENED).c_str(),
                        KrCOM3Resources().LoadString(IDS_WEB_BROWSER_ERROR).c_str(), MB_OK | MB_ICONWARNING);
            EndDialog(window_, IDCANCEL);
            return;
        }
        // The empty string marks the page as opened, so later ticks only poll.
        redirectUrl_.clear();
    }
    bool arrived = false;
    try {
        // With no store or no identity this stays false, and polling goes on until the dialog is
        // ended.
        arrived = store_ && identity_ && store_->HaveDecryptionKeyForIdentity(*identity_);
    } catch (...) {
        // A store that cannot answer now may answer at the next tick.
    }
    if (arrived) {
        // Returning without a new timer ends the polling; the dialog stays open until the person
        // answers it.
        EnableWindow(GetDlgItem(window_, IDC_WEBAUTH_PROCEED), TRUE);
        return;
    }
    SetTimer(window_, kTimerId, kPollMs, nullptr);
}

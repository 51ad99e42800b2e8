// The wait dialog of the document server.
#include "doccom/CProgressDialog.h"

#include <utility>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "doccom/KrCOM3Resources.h"

// Shows a modal wait dialog while a worker runs and turns the way the worker ended into the
// dialog's result. DoModal passes this object through the creation parameter to the static dialog
// procedure, which keeps the raw pointer in the window and forwards messages to OnMessage.
// Initialisation fills the window and sets the timer before it starts the worker; after that the
// timer polls the worker for its end. Cancelling is only a request, so the window stays up until a
// tick sees the worker finished. The worker pointer may be null.
CProgressDialog::CProgressDialog(std::u16string caption, std::u16string message, KrWorkerBase* worker)
    : caption_(std::move(caption)), message_(std::move(message)), worker_(worker)
{
}

CProgressDialog::~CProgressDialog()
{
    // The worker was given the dialog's window and may still be running if the dialog ended early,
    // so it is joined before the members go. It is not deleted here.
    if (worker_) {
        worker_->CancelAndJoin();
        worker_ = nullptr;
    }
    picture_.Stop();
    if (smallIcon_) DestroyIcon(smallIcon_);
    if (bigIcon_) DestroyIcon(bigIcon_);
}

INT_PTR CProgressDialog::DoModal(HWND parent)
{
    KrScopeLogger trace("KrCOM3", "KrCOM3.CProgressDialog.DoModal");
    INT_PTR code = DialogBoxParamW(KrCOM3Resources().GetResourceInstance(), MAKEINTRESOURCEW(IDD_PROGRESS), parent,
                                   &CProgressDialog::DialogProc, reinterpret_cast<LPARAM>(this));
    // Other codes are 0, which OnInitDialog uses when the worker does not start, and -1, which
    // Windows returns when the dialog cannot be created.
    if (code != IDOK && code != IDCANCEL)
        trace.WriteAt(2, FormatString("The wait dialog ended with %ld", static_cast<long>(code)));
    return code;
}

INT_PTR CALLBACK CProgressDialog::DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Windows sends some messages, such as WM_SETFONT, before this one. The stored pointer is
    // still null then, and they get the default handling.
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        reinterpret_cast<CProgressDialog*>(lParam)->window_ = dialog;
    }
    auto* self = reinterpret_cast<CProgressDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
    return self ? self->OnMessage(message, wParam, lParam) : FALSE;
}

INT_PTR CProgressDialog::OnMessage(UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
        case WM_INITDIALOG:
            OnInitDialog();
            return TRUE;
        case WM_TIMER:
            if (wParam != kTimerId) return FALSE;
            OnTimer();
            return TRUE;
        case WM_COMMAND:
            // Only the buttons' own commands (notification code 0).
            if (HIWORD(wParam) != 0) return FALSE;
            if (LOWORD(wParam) == IDCANCEL) {
                OnCancel();
                return TRUE;
            }
            if (LOWORD(wParam) == IDOK) {
                EndDialog(window_, IDOK);
                return TRUE;
            }
            return FALSE;
        // The object outlives its window, so the timer and the animation stop here, while the
        // window handle is still valid.
        case WM_DESTROY:
            KillTimer(window_, kTimerId);
            picture_.Stop();
            return FALSE;
        default:
            // Registered messages are counted from 0xC000; the close-dialogs message is one of them.
            if (message >= 0xC000 && message == KrBase::GetCloseDialogsMessage()) {
                OnCancel();
                return TRUE;
            }
            return FALSE;
    }
}

void CProgressDialog::OnInitDialog()
{
    if (!caption_.empty()) SetWindowTextW(window_, caption_.c_str());
    if (!message_.empty()) SetDlgItemTextW(window_, IDC_STATIC, message_.c_str());

    HINSTANCE resources = KrCOM3Resources().GetResourceInstance();
    // Icons loaded without LR_SHARED belong to the caller. The window only borrows them, so they
    // are kept until the destructor.
    smallIcon_ = static_cast<HICON>(LoadImageW(resources, MAKEINTRESOURCEW(IDI_KRCOM3), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                               LR_LOADMAP3DCOLORS));
    bigIcon_ =
        static_cast<HICON>(LoadImageW(resources, MAKEINTRESOURCEW(IDI_KRCOM3), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                      GetSystemMetrics(SM_CYICON), LR_LOADMAP3DCOLORS));
    if (smallIcon_) SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));
    if (bigIcon_) SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon_));

    SetTimer(window_, kTimerId, kTimerPeriodMs, nullptr);

    // A missing or unreadable animation leaves the still bitmap in place.
    if (HWND picture = GetDlgItem(window_, IDC_PROGRESS_PICTURE)) {
        if (picture_.Attach(picture) &&
            picture_.Load(resources, MAKEINTRESOURCEW(IDR_PROGRESS_ANIMATION), KRCOM3_GIF_TYPE)) {
            picture_.Draw();
        }
    }

    // Anything the task shows is owned by this dialog. A worker that cannot start would never
    // finish: the dialog ends at once, as one that could not open, and nothing leaves the dialog
    // procedure.
    if (!worker_) return;
    try {
        worker_->Start(window_);
    } catch (const std::exception& e) {
        KrScopeLogger("KrCOM3", "KrCOM3.CProgressDialog.OnInitDialog")
            .WriteAt(2, std::string("The worker did not start: ") + e.what());
        // 0 differs from both IDOK (1) and IDCANCEL (2), so the caller can tell a failed start
        // from a finished or cancelled task.
        EndDialog(window_, 0);
    }
}

// Stops the timer during the check and sets it again only if the worker is still busy, so no
// further tick is due once the dialog is ending.
void CProgressDialog::OnTimer()
{
    KillTimer(window_, kTimerId);
    if (worker_ && worker_->IsFinished()) {
        EndDialog(window_, worker_->WasCancelled() ? IDCANCEL : IDOK);
        return;
    }
    SetTimer(window_, kTimerId, kTimerPeriodMs, nullptr);
}

// Returns without waiting or closing: the changed text tells the user that the request was taken,
// and OnTimer later ends the dialog.
void CProgressDialog::OnCancel()
{
    if (worker_) worker_->RequestCancel();
    SetDlgItemTextW(window_, IDC_STATIC, KrCOM3Resources().LoadString(IDS_CANCELLING).c_str());
}

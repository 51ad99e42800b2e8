/*
 * Shows the mail server's questions and messages to the user, with texts and dialogs taken from a
 * resource library. The constructor loads the library as data and adds it to the module's resource
 * instances; the destructor takes it out again. Texts pass through Format, which loads a string by
 * id and fills in its numbered places, and message boxes go through ShowMessageBox, which adds the
 * caption. The two dialogs run modally, and their procedures leave the answer in a struct on the
 * caller's stack. If a library was named but did not load, the first text or dialog asked for
 * brings up one warning.
 */
#include "user/KrUserImpl.h"

#include <openssl/crypto.h>

#include <new>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "module/KrCOM2Module.h"
#include "platform/core_message.h"
#include "platform/ui.h"
#include "user/PluginResources.h"

namespace {

constexpr UINT kIdentityDialog = krcom2::kPluginIdentityDialog;
constexpr UINT kIdentityWithDistrict = krcom2::kPluginIdentityWithDistrict;
constexpr UINT kIdentityAccountOnly = krcom2::kPluginIdentityAccountOnly;
constexpr UINT kPendingEnrollment = krcom2::kPluginPendingEnrollment;
constexpr UINT kCaption = krcom2::kPluginCaption;
constexpr UINT kNoPolicy = krcom2::kPluginNoPolicy;
constexpr UINT kInvalidPolicy = krcom2::kPluginInvalidPolicy;
constexpr UINT kPolicyResetFailed = krcom2::kPluginPolicyResetFailed;
constexpr UINT kPasswordDialog = krcom2::kPluginPasswordDialog;
constexpr UINT kAuthentic = krcom2::kPluginAuthentic;
constexpr UINT kUnverifiable = krcom2::kPluginUnverifiable;
constexpr UINT kAttachmentInsecure = krcom2::kPluginAttachmentInsecure;
constexpr UINT kVersionTooAdvanced = krcom2::kPluginVersionTooAdvanced;
constexpr UINT kNotAuthorized = krcom2::kPluginNotAuthorized;
constexpr UINT kDecryptionFailed = krcom2::kPluginDecryptionFailed;
constexpr UINT kInvalidSecureObject = krcom2::kPluginInvalidSecureObject;
constexpr UINT kFraudulent = krcom2::kPluginFraudulent;
constexpr UINT kNetworkConnectError = krcom2::kPluginNetworkConnectError;
constexpr int kIdentityList = krcom2::kPluginIdentityList;
constexpr int kPasswordEdit = krcom2::kPluginPasswordEdit;

// The library's dialogs run with the library as the module's resource instance, put back after
// the run whatever happens.
class ResourceInstanceSwap {
public:
    // The call that sets the new instance also hands back the old one, which the destructor needs.
    // The object must therefore live exactly as long as the dialog runs.
    explicit ResourceInstanceSwap(HINSTANCE library)
        : previous_(CKrCOM2Module::Instance().Resources().SetResourceInstance(library))
    {
    }
    ~ResourceInstanceSwap() { CKrCOM2Module::Instance().Resources().SetResourceInstance(previous_); }

private:
    HINSTANCE previous_;
};

struct IdentityRun {
    std::vector<std::u16string> texts;
    // An index into texts; -1 means that nothing was chosen.
    int result = -1;
};

INT_PTR CALLBACK IdentityProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    // WM_INITDIALOG is the one message that carries the pointer, so it is stored with the window
    // for the later ones. Messages that arrive earlier find null and are left to the default
    // handling.
    if (message == WM_INITDIALOG) SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    auto* run = reinterpret_cast<IdentityRun*>(GetWindowLongPtrW(dialog, DWLP_USER));
    if (!run) return FALSE;
    switch (message) {
        case WM_INITDIALOG:
            // The chosen row number is later used as an index into texts, so the list box must
            // keep the order of insertion; a sorting style in the template would break that link.
            for (const auto& t : run->texts)
                SendDlgItemMessageW(dialog, kIdentityList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(t.c_str()));
            // The first row is selected at the start, so OK gives an answer without a click.
            SendDlgItemMessageW(dialog, kIdentityList, LB_SETCURSEL, 0, 0);
            SetWindowPos(dialog, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wParam) == kIdentityList && HIWORD(wParam) == LBN_DBLCLK) {
                // A double click is replayed as OK, so the selection is read and checked in one
                // place.
                SendMessageW(dialog, WM_COMMAND, IDOK, 0);
                return TRUE;
            }
            if (LOWORD(wParam) == IDOK) {
                LRESULT selected = SendDlgItemMessageW(dialog, kIdentityList, LB_GETCURSEL, 0, 0);
                // LB_GETCURSEL gives a negative value when no row is selected. The result is then
                // -1, which PickIdentityIndex treats like a cancelled dialog.
                run->result = selected >= 0 && static_cast<std::size_t>(selected) < run->texts.size()
                                  ? static_cast<int>(selected)
                                  : -1;
                EndDialog(dialog, IDOK);
                return TRUE;
            }
            if (LOWORD(wParam) == IDCANCEL) {
                run->result = -1;
                EndDialog(dialog, IDCANCEL);
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

struct PasswordRun {
    std::u16string text;
    ~PasswordRun()
    {
        // OPENSSL_cleanse is used because a plain memset just before the memory is released may be
        // removed by the optimiser. It runs on every way out of PickPassword, exceptions included.
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size() * sizeof(char16_t));
    }
};

INT_PTR CALLBACK PasswordProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    auto* run = reinterpret_cast<PasswordRun*>(GetWindowLongPtrW(dialog, DWLP_USER));
    if (!run) return FALSE;
    HWND edit = GetDlgItem(dialog, kPasswordEdit);
    switch (message) {
        case WM_INITDIALOG:
            // OK is available only while the field holds text. The same line under EN_CHANGE keeps
            // this up to date as the user types.
            EnableWindow(GetDlgItem(dialog, IDOK), GetWindowTextLengthW(edit) > 0);
            SetFocus(edit);
            // FALSE tells the dialog manager to leave the focus where SetFocus put it; TRUE would
            // let it choose the control itself.
            return FALSE;
        case WM_COMMAND:
            if (LOWORD(wParam) == kPasswordEdit && HIWORD(wParam) == EN_CHANGE) {
                EnableWindow(GetDlgItem(dialog, IDOK), GetWindowTextLengthW(edit) > 0);
                return TRUE;
            }
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                int n = GetWindowTextLengthW(edit);
                // Room is made for the terminating zero that GetWindowTextW writes. For "abc" the
                // buffer has 4 characters, the call returns 3 and the resize drops the zero.
                run->text.assign(static_cast<std::size_t>(n) + 1, u'\0');
                n = GetWindowTextW(edit, run->text.data(), n + 1);
                run->text.resize(static_cast<std::size_t>(n > 0 ? n : 0));
                // The edit control keeps its own copy of the text, so it is emptied before the
                // dialog closes.
                SetWindowTextW(edit, u"");
                // The button's id becomes the return value of DialogBoxParamW, by which
                // PickPassword tells OK from Cancel.
                EndDialog(dialog, LOWORD(wParam));
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

}  // namespace

KrUserImpl::KrUserImpl(std::u16string libraryPath) : libraryPath_(std::move(libraryPath))
{
    // Loaded as a data file, the library serves for its resources only and none of its code is
    // run.
    library_ = LoadLibraryExW(libraryPath_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!library_) {
        // The error is read at once, before another call can replace it. TellMissingLibrary uses
        // it later for the reason it shows.
        loadError_ = GetLastError();
        if (libraryPath_.empty()) return;
        static const KrClassLog log("KrCOM2.KrUserImpl");
        log(KrClassLog::kError, "KrUserImpl: cannot load the resource library " +
                                    KrBase::UTF8StringFromW(libraryPath_) + " (error " + std::to_string(loadError_) +
                                    "); the server's own texts are used");
        return;
    }
    // registered_ records this step, so the destructor removes only what was added.
    CKrCOM2Module::Instance().Resources().AddResourceInstance(library_);
    registered_ = true;
}

KrUserImpl::~KrUserImpl()
{
    // The module must forget the library before it is freed; otherwise a later lookup would search
    // memory that is no longer mapped.
    if (registered_) CKrCOM2Module::Instance().Resources().RemoveResourceInstance(library_);
    if (library_) FreeLibrary(library_);
}

std::u16string KrUserImpl::Format(UINT id, std::initializer_list<std::u16string> inserts)
{
    // The library's text, else the server's own: never a blank where a text is due.
    TellMissingLibrary();
    std::u16string text = CKrCOM2Module::Instance().LoadString(id);
    std::vector<std::u16string> values(inserts);
    std::u16string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only % with a digit from 1 to 9 is a place for an insert, and one digit is read, so %10
        // is the first insert followed by 0. A place without a matching insert vanishes. Inserted
        // text is not searched again: an address that contains %1 appears as it is.
        if (text[i] == u'%' && i + 1 < text.size() && text[i + 1] >= u'1' && text[i + 1] <= u'9') {
            std::size_t n = static_cast<std::size_t>(text[i + 1] - u'1');
            if (n < values.size()) out += values[n];
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

HINSTANCE KrUserImpl::DialogSource(UINT id)
{
    TellMissingLibrary();
    // The library stands in front of the server's own templates.
    const HINSTANCE found = CKrCOM2Module::Instance().Resources().FindDialogInstance(static_cast<int>(id));
    return found ? found : library_;
}

// The box is opened with MessageBoxW and not with ShowMessageBox, because the latter throws when
// no box can be shown, and that would end the operation that only wanted a text.
void KrUserImpl::TellMissingLibrary()
{
    // No path given: the server's own texts are meant (the enrolment's user without a session).
    if (library_ || missingTold_ || libraryPath_.empty()) return;
    // This must be set before Caption is called below: Caption goes through Format, which comes
    // back here, and without the flag the calls would never end.
    missingTold_ = true;
    std::u16string reason;
    LPWSTR system = nullptr;
    // The system allocates the buffer and stores its address in system, hence the cast and the
    // LocalFree. Inserts are ignored because there are no arguments to fill them with.
    if (FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, loadError_, 0, reinterpret_cast<LPWSTR>(&system), 0, nullptr) &&
        system) {
        reason = system;
        LocalFree(system);
        // System messages end in a line break, which would split the sentence, since the reason
        // stands inside parentheses.
        while (!reason.empty() && (reason.back() == u'\n' || reason.back() == u'\r' || reason.back() == u' '))
            reason.pop_back();
    }
    if (reason.empty()) reason = u"error " + KrBase::WStringFromUTF8(std::to_string(loadError_));
    const std::u16string text = u"The mail server's texts and dialogs cannot be loaded from " + libraryPath_ + u" (" +
                                reason +
                                u").\n\nIts own English texts are shown instead.  Installing the suite again puts the "
                                u"library back.";
    const std::u16string caption = Caption();
    // Told, not asked: whatever the box answers, the question that needed the text goes on.
    MessageBoxW(parent_, text.c_str(), caption.c_str(), MB_OK | MB_ICONWARNING);
}

std::u16string KrUserImpl::IdentityDisplayText(const std::u16string& account, const std::u16string& district)
{
    // An empty district needs its own text: Format would drop the insert but leave the words
    // around it.
    if (district.empty()) return Format(kIdentityAccountOnly, {account});
    return Format(kIdentityWithDistrict, {account, district});
}

std::u16string KrUserImpl::Caption()
{
    // Every box shown through ShowMessageBox needs a caption, so running out of memory here gives
    // a fixed one and the message itself can still appear.
    try {
        return Format(kCaption);
    } catch (const std::bad_alloc&) {
        return u"Default Caption";
    }
}

void KrUserImpl::NotifyNoPolicy()
{
    ShowError(Format(kNoPolicy));
}

void KrUserImpl::NotifyInvalidPolicy()
{
    ShowError(Format(kInvalidPolicy));
}

void KrUserImpl::NotifyPolicyResetFailed()
{
    ShowError(Format(kPolicyResetFailed));
}

void KrUserImpl::NotifyInvalidUserIdentity()
{
    ShowError(u"Please enter a valid email.");
}

void KrUserImpl::NotifyExistingUserIdentity()
{
    ShowError(u"You have already enrolled that e-mail address.");
}

void KrUserImpl::NotifyNetworkConnectError()
{
    std::u16string text;
    // If memory runs out while the text is built, a short fixed text is shown, so the user still
    // hears of the failure.
    try {
        text = Format(kNetworkConnectError);
    } catch (const std::bad_alloc&) {
        text = u"ERROR_NETWORK_CONNECT";
    }
    ShowError(text);
}

std::u16string KrUserImpl::AttachmentInsecureText()
{
    return Format(kAttachmentInsecure);
}

std::u16string KrUserImpl::AttachmentVersionTooAdvancedText()
{
    return Format(kVersionTooAdvanced);
}

std::u16string KrUserImpl::NotAuthorizedText(const std::u16string& account, const std::u16string& district)
{
    return Format(kNotAuthorized, {account, district});
}

std::u16string KrUserImpl::DecryptionFailedText()
{
    return Format(kDecryptionFailed);
}

std::u16string KrUserImpl::InvalidSecureObjectText()
{
    return Format(kInvalidSecureObject);
}

bool KrUserImpl::PickIdentityIndex(const KrStringList& texts, int& index)
{
    // Set first, so that the caller finds -1 whenever the function returns false.
    index = -1;
    IdentityRun run;
    run.texts.assign(texts.begin(), texts.end());
    INT_PTR ended;
    {
        HINSTANCE source = DialogSource(kIdentityDialog);
        // The inner block ends the swap as soon as the dialog has closed. run lies outside it and
        // stays alive through the modal call, as the pointer handed to IdentityProc requires.
        ResourceInstanceSwap swap(source);
        ended = DialogBoxParamW(source, MAKEINTRESOURCEW(kIdentityDialog), parent_, &IdentityProc,
                                reinterpret_cast<LPARAM>(&run));
    }
    // DialogBoxParamW returns 0 or -1 when it cannot show the dialog, so a failed dialog counts as
    // no choice, just like Cancel or OK without a selection.
    if (ended != IDOK || run.result == -1) return false;
    index = run.result;
    return true;
}

bool KrUserImpl::ConfirmPendingEnrollment(const std::u16string& address, const std::u16string& district)
{
    // Only OK confirms. If the box cannot be shown, the result is not false: ShowMessageBox throws
    // instead.
    int pressed =
        ShowMessageBox(parent_, Format(kPendingEnrollment, {address, district}), MB_OKCANCEL | MB_ICONWARNING);
    return pressed == IDOK;
}

std::u16string KrUserImpl::AuthenticMessageText(const std::u16string& sender)
{
    // No exception leaves this function or the two that follow; an empty string tells the caller
    // that the text could not be built.
    try {
        return Format(kAuthentic, {sender});
    } catch (...) {
        return {};
    }
}

std::u16string KrUserImpl::FraudulentMessageText(const std::u16string& sender)
{
    try {
        // The sender is passed twice, so the text can name it at both %1 and %2.
        return Format(kFraudulent, {sender, sender});
    } catch (...) {
        return {};
    }
}

std::u16string KrUserImpl::UnverifiableMessageText(const std::u16string& sender)
{
    try {
        return Format(kUnverifiable, {sender, sender});
    } catch (...) {
        return {};
    }
}

void KrUserImpl::NotifySignatureUnverifiable(const std::u16string& text)
{
    ShowMessageBox(parent_, text, MB_OK | MB_ICONWARNING);
}

void KrUserImpl::NotifySignatureFraudulent(const std::u16string& text)
{
    ShowError(text);
}

std::u16string KrUserImpl::PickPassword(const std::u16string&)
{
    PasswordRun run;
    INT_PTR ended;
    {
        HINSTANCE source = DialogSource(kPasswordDialog);
        ResourceInstanceSwap swap(source);
        // Without a parent the thread's active window becomes the owner, so the modal dialog still
        // blocks the window the user was working in.
        ended = DialogBoxParamW(source, MAKEINTRESOURCEW(kPasswordDialog), parent_ ? parent_ : GetActiveWindow(),
                                &PasswordProc, reinterpret_cast<LPARAM>(&run));
    }
    // The field was read on Cancel too, but that text is dropped here and wiped with run. An empty
    // result stands for a cancelled or failed dialog.
    if (ended != IDOK) return {};
    // The caller gets a copy, made before the destructor of run wipes the original.
    return run.text;
}

void KrUserImpl::ShowError(const std::u16string& text)
{
    // This can throw KrUserCancelledException through ShowMessageBox, and so can the notify
    // functions that end here.
    ShowMessageBox(parent_, text, MB_OK | MB_ICONERROR);
}

int KrUserImpl::ShowMessageBox(HWND owner, const std::u16string& text, UINT style)
{
    std::u16string caption = Caption();
    // MessageBoxW returns 0 only when it fails; each button has an id other than zero.
    int pressed = MessageBoxW(owner, text.c_str(), caption.c_str(), style);
    // A box nobody could see is taken as the user cancelling.
    if (pressed == 0) throw KrUserCancelledException();
    return pressed;
}

#include "user/KrUserImpl.h"

#include <openssl/crypto.h>

#include <new>
#include <vector>

#include "module/KrCOM2Module.h"
#include "platform/ui.h"

namespace {

constexpr UINT kIdentityDialog = 15003;
constexpr UINT kIdentityWithDistrict = 15004;
constexpr UINT kIdentityAccountOnly = 15006;
constexpr UINT kPendingEnrollment = 15007;
constexpr UINT kCaption = 15008;
constexpr UINT kNoPolicy = 15011;
constexpr UINT kInvalidPolicy = 15012;
constexpr UINT kPolicyResetFailed = 15014;
constexpr UINT kPasswordDialog = 15015;
constexpr UINT kAuthentic = 15025;
constexpr UINT kUnverifiable = 15029;
constexpr UINT kAttachmentInsecure = 15032;
constexpr UINT kVersionTooAdvanced = 15033;
constexpr UINT kNotAuthorized = 15034;
constexpr UINT kDecryptionFailed = 15035;
constexpr UINT kInvalidSecureObject = 15036;
constexpr UINT kFraudulent = 15041;
constexpr UINT kNetworkConnectError = 15042;
constexpr int kIdentityList = 16001;
constexpr int kPasswordEdit = 16009;

// The library's dialogs run with the library as the module's resource instance, put back after
// the run whatever happens.
class ResourceInstanceSwap {
public:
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
    int result = -1;
};

INT_PTR CALLBACK IdentityProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    auto* run = reinterpret_cast<IdentityRun*>(GetWindowLongPtrW(dialog, DWLP_USER));
    if (!run) return FALSE;
    switch (message) {
        case WM_INITDIALOG:
            for (const auto& t : run->texts)
                SendDlgItemMessageW(dialog, kIdentityList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(t.c_str()));
            SendDlgItemMessageW(dialog, kIdentityList, LB_SETCURSEL, 0, 0);
            SetWindowPos(dialog, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wParam) == kIdentityList && HIWORD(wParam) == LBN_DBLCLK) {
                SendMessageW(dialog, WM_COMMAND, IDOK, 0);
                return TRUE;
            }
            if (LOWORD(wParam) == IDOK) {
                LRESULT selected = SendDlgItemMessageW(dialog, kIdentityList, LB_GETCURSEL, 0, 0);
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
            EnableWindow(GetDlgItem(dialog, IDOK), GetWindowTextLengthW(edit) > 0);
            SetFocus(edit);
            return FALSE;
        case WM_COMMAND:
            if (LOWORD(wParam) == kPasswordEdit && HIWORD(wParam) == EN_CHANGE) {
                EnableWindow(GetDlgItem(dialog, IDOK), GetWindowTextLengthW(edit) > 0);
                return TRUE;
            }
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                int n = GetWindowTextLengthW(edit);
                run->text.assign(static_cast<std::size_t>(n) + 1, u'\0');
                n = GetWindowTextW(edit, run->text.data(), n + 1);
                run->text.resize(static_cast<std::size_t>(n > 0 ? n : 0));
                SetWindowTextW(edit, u"");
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
    library_ = LoadLibraryExW(libraryPath_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!library_) {
        loadError_ = GetLastError();
        return;
    }
    CKrCOM2Module::Instance().Resources().AddResourceInstance(library_);
    registered_ = true;
}

KrUserImpl::~KrUserImpl()
{
    if (registered_) CKrCOM2Module::Instance().Resources().RemoveResourceInstance(library_);
    if (library_) FreeLibrary(library_);
}

std::u16string KrUserImpl::Format(UINT id, std::initializer_list<std::u16string> inserts)
{
    // Only the library's texts: the server's own table never answers these numbers.
    if (!library_) return {};
    std::u16string text = CKrCOM2Module::Instance().LoadString(id);
    std::vector<std::u16string> values(inserts);
    std::u16string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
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

std::u16string KrUserImpl::IdentityDisplayText(const std::u16string& account, const std::u16string& district)
{
    if (district.empty()) return Format(kIdentityAccountOnly, {account});
    return Format(kIdentityWithDistrict, {account, district});
}

std::u16string KrUserImpl::Caption()
{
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
    index = -1;
    if (!library_) return false;
    IdentityRun run;
    run.texts.assign(texts.begin(), texts.end());
    INT_PTR ended;
    {
        ResourceInstanceSwap swap(library_);
        ended = DialogBoxParamW(library_, MAKEINTRESOURCEW(kIdentityDialog), parent_, &IdentityProc,
                                reinterpret_cast<LPARAM>(&run));
    }
    if (ended != IDOK || run.result == -1) return false;
    index = run.result;
    return true;
}

bool KrUserImpl::ConfirmPendingEnrollment(const std::u16string& address, const std::u16string& district)
{
    int pressed =
        ShowMessageBox(parent_, Format(kPendingEnrollment, {address, district}), MB_OKCANCEL | MB_ICONWARNING);
    return pressed == IDOK;
}

std::u16string KrUserImpl::AuthenticMessageText(const std::u16string& sender)
{
    try {
        return Format(kAuthentic, {sender});
    } catch (...) {
        return {};
    }
}

std::u16string KrUserImpl::FraudulentMessageText(const std::u16string& sender)
{
    try {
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
    if (!library_) return {};
    PasswordRun run;
    INT_PTR ended;
    {
        ResourceInstanceSwap swap(library_);
        ended = DialogBoxParamW(library_, MAKEINTRESOURCEW(kPasswordDialog), parent_ ? parent_ : GetActiveWindow(),
                                &PasswordProc, reinterpret_cast<LPARAM>(&run));
    }
    if (ended != IDOK) return {};
    return run.text;
}

void KrUserImpl::ShowError(const std::u16string& text)
{
    ShowMessageBox(parent_, text, MB_OK | MB_ICONERROR);
}

int KrUserImpl::ShowMessageBox(HWND owner, const std::u16string& text, UINT style)
{
    std::u16string caption = Caption();
    int pressed = MessageBoxW(owner, text.c_str(), caption.c_str(), style);
    // A box nobody could see is taken as the user cancelling.
    if (pressed == 0) throw KrUserCancelledException();
    return pressed;
}

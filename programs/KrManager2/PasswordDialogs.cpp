// The local password dialogs of the Options page: set, change and remove the store's password.
#include <openssl/crypto.h>

#include "ManagerWindows.h"
#include "platform/com.h"

namespace krmanager {

namespace {

// Asks for the local password, checks what was typed and passes it to the session, which accepts
// or refuses the change. In PasswordDialog, Evaluate enables OK once the needed fields hold text,
// and closing the dialog copies the controls into members. Set and change then run an outcome
// function over those members before CallSetPassword; remove goes by the chosen radio button
// instead. Typed text is wiped before a result message opens, since such a box can stay up for
// long. After an accepted change the page's buttons are refreshed first, then the person is told.
constexpr int kOldEdit = 1016;
constexpr int kNewEdit = 1017;
constexpr int kConfirmEdit = 1018;
constexpr int kRemoveAndDelete = 1014;
constexpr int kRemoveOnly = 1015;

void Wipe(std::u16string& text)
{
    // clear() only resets the length and leaves the characters in the buffer, and a plain memset
    // here could be optimised away. Cleansing must come first, while size() still gives the
    // length: 8 characters are 16 bytes.
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size() * sizeof(char16_t));
    text.clear();
}

// A password handed to the session, wiped once the call has returned.
class SecretBstr {
public:
    explicit SecretBstr(const std::u16string& text) : b_(text) {}
    ~SecretBstr()
    {
        if (b_.Get()) OPENSSL_cleanse(b_.Get(), b_.Length() * sizeof(char16_t));
    }
    SecretBstr(const SecretBstr&) = delete;
    SecretBstr& operator=(const SecretBstr&) = delete;
    BSTR Get() const { return b_.Get(); }

private:
    platform::com::Bstr b_;
};

class PasswordDialog final : public Dialog {
public:
    enum Kind { kSet, kChange, kRemove };
    explicit PasswordDialog(Kind kind) : kind_(kind) {}
    // Covers the ways out that do not call WipeAll themselves, such as Cancel, which copies the
    // fields too.
    ~PasswordDialog() override { WipeAll(); }

    void WipeAll()
    {
        Wipe(oldPassword);
        Wipe(newPassword);
        Wipe(confirmation);
    }

    std::u16string oldPassword, newPassword, confirmation;
    int radio = kRemoveOnly;

protected:
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM) override
    {
        switch (message) {
            case WM_INITDIALOG:
                if (kind_ == kRemove) {
                    CheckRadioButton(hwnd_, kRemoveAndDelete, kRemoveOnly, kRemoveOnly);
                    SetFocus(GetDlgItem(hwnd_, kOldEdit));
                }
                Evaluate();
                // FALSE keeps the focus just set on the old password field; TRUE lets the dialog
                // manager focus the first control that takes it.
                return kind_ == kRemove ? FALSE : TRUE;
            case WM_COMMAND: {
                const int id = LOWORD(wParam);
                if (id == IDOK || id == IDCANCEL) {
                    oldPassword = ItemText(hwnd_, kOldEdit);
                    newPassword = ItemText(hwnd_, kNewEdit);
                    confirmation = ItemText(hwnd_, kConfirmEdit);
                    // The set and change dialogs have no radio buttons, so both tests fail there
                    // and radio ends as 0.
                    if (IsDlgButtonChecked(hwnd_, kRemoveAndDelete) == BST_CHECKED) {
                        radio = kRemoveAndDelete;
                    } else if (IsDlgButtonChecked(hwnd_, kRemoveOnly) == BST_CHECKED) {
                        radio = kRemoveOnly;
                    } else {
                        radio = 0;
                    }
                    EndDialog(hwnd_, id);
                    return TRUE;
                }
                // An auto radio button has already switched when its click arrives, so Evaluate
                // reads the new choice.
                if (HIWORD(wParam) == EN_CHANGE || id == kRemoveAndDelete || id == kRemoveOnly) {
                    Evaluate();
                    return TRUE;
                }
                return FALSE;
            }
            default:
                return FALSE;
        }
    }

private:
    bool Filled(int id) const { return GetWindowTextLengthW(GetDlgItem(hwnd_, id)) > 0; }

    void Evaluate()
    {
        bool ok = false;
        switch (kind_) {
            case kSet:
                ok = Filled(kNewEdit) && Filled(kConfirmEdit);
                break;
            case kChange:
                ok = Filled(kOldEdit) && Filled(kNewEdit) && Filled(kConfirmEdit);
                break;
            case kRemove:
                // Deleting all keys needs no old password, so that choice greys the field and
                // allows OK even when it is empty. Switching back enables the field, and OK
                // depends on its text again.
                if (IsDlgButtonChecked(hwnd_, kRemoveOnly) == BST_CHECKED) {
                    EnableWindow(GetDlgItem(hwnd_, kOldEdit), TRUE);
                    ok = Filled(kOldEdit);
                } else if (IsDlgButtonChecked(hwnd_, kRemoveAndDelete) == BST_CHECKED) {
                    EnableWindow(GetDlgItem(hwnd_, kOldEdit), FALSE);
                    ok = true;
                }
                break;
        }
        EnableWindow(GetDlgItem(hwnd_, IDOK), ok);
    }

    Kind kind_;
};

void ShowOutcome(HWND owner, PasswordOutcome outcome)
{
    // Indexed by outcome, so the order must follow PasswordOutcome from kOldBlank to kSameAsOld:
    // kMismatch has to land on 184, the text for passwords that do not match.
    static const UINT texts[] = {181, 182, 184, 185};
    if (outcome >= kOldBlank && outcome <= kSameAsOld) MessageText(owner, texts[outcome], MB_ICONERROR);
}

// The store's answer: true when it took the change.
bool CallSetPassword(HWND owner, const std::u16string& oldPassword, const std::u16string& newPassword)
{
    auto plugin = Session();
    if (!plugin) return false;
    // These locals are destroyed after the return value is worked out, so both copies are wiped
    // once the call is over, whether it succeeded or not.
    SecretBstr oldText(oldPassword), newText(newPassword);
    LONG accepted = 0;
    return SUCCEEDED(plugin->SetPassword(HandleArg(owner), oldText.Get(), newText.Get(), &accepted)) && accepted;
}

}  // namespace

PasswordOutcome SetPasswordOutcome(const std::u16string& password, const std::u16string& confirmation)
{
    // Only two empty fields count as blank: "abc" with an empty confirmation passes this test and
    // ends as kMismatch.
    if (password.empty() && confirmation.empty()) return kNewBlank;
    return password == confirmation ? kValid : kMismatch;
}

PasswordOutcome ChangePasswordOutcome(const std::u16string& oldPassword, const std::u16string& password,
                                      const std::u16string& confirmation)
{
    // The order picks the message when several faults apply: old "a", new "a", confirmation "b"
    // gives kMismatch, while "a" in all three gives kSameAsOld.
    if (oldPassword.empty()) return kOldBlank;
    if (password.empty() && confirmation.empty()) return kNewBlank;
    if (password != confirmation) return kMismatch;
    if (password == oldPassword) return kSameAsOld;
    return kValid;
}

void RunSetPassword(HWND owner, CPasswordPage& page)
{
    if (auto plugin = Session()) {
        platform::com::ComPtr<IPluginPolicy> policy;
        LONG prefetch = 0;
        // The warning appears only when the policy can be read and has prefetch on; if a call
        // fails, the dialog opens without it.
        if (SUCCEEDED(plugin->get_Policy(&policy)) && policy &&
            SUCCEEDED(policy->get_AutoKeyPrefetchEnabled(&prefetch)) && prefetch &&
            MessageText(owner, 186, MB_ICONWARNING | MB_YESNO) != IDYES)
            return;
    }
    PasswordDialog dialog(PasswordDialog::kSet);
    if (dialog.DoModal(owner, 174) != IDOK) return;
    const PasswordOutcome outcome = SetPasswordOutcome(dialog.newPassword, dialog.confirmation);
    if (outcome != kValid) {
        dialog.WipeAll();
        ShowOutcome(owner, outcome);
        return;
    }
    const bool accepted = CallSetPassword(owner, u"", dialog.newPassword);
    dialog.WipeAll();
    if (accepted) {
        page.UpdatePasswordButtons();
        MessageText(owner, 143, MB_ICONINFORMATION);
    } else {
        MessageText(owner, 140, MB_ICONERROR);
    }
}

void RunChangePassword(HWND owner, CPasswordPage& page)
{
    PasswordDialog dialog(PasswordDialog::kChange);
    if (dialog.DoModal(owner, 15017) != IDOK) return;
    const PasswordOutcome outcome = ChangePasswordOutcome(dialog.oldPassword, dialog.newPassword, dialog.confirmation);
    if (outcome != kValid) {
        dialog.WipeAll();
        ShowOutcome(owner, outcome);
        return;
    }
    const bool accepted = CallSetPassword(owner, dialog.oldPassword, dialog.newPassword);
    dialog.WipeAll();
    if (accepted) {
        page.UpdatePasswordButtons();
        MessageText(owner, 144, MB_ICONINFORMATION);
    } else {
        MessageText(owner, 141, MB_ICONERROR);
    }
}

void RunRemovePassword(HWND owner, CPasswordPage& page)
{
    PasswordDialog dialog(PasswordDialog::kRemove);
    if (dialog.DoModal(owner, 175) != IDOK) return;
    if (dialog.radio == kRemoveOnly) {
        const bool accepted = CallSetPassword(owner, dialog.oldPassword, u"");
        dialog.WipeAll();
        if (accepted) {
            page.UpdatePasswordButtons();
            MessageText(owner, 145, MB_ICONINFORMATION);
        } else {
            MessageText(owner, 142, MB_ICONERROR);
        }
    } else if (dialog.radio == kRemoveAndDelete) {
        dialog.WipeAll();
        // This path uses none of the typed text, so it is wiped before the question; any answer
        // but Yes leaves the store as it was.
        if (MessageText(owner, 166, MB_ICONWARNING | MB_YESNO) != IDYES) return;
        if (CallSetPassword(owner, u"", u"")) {
            page.UpdatePasswordButtons();
            MessageText(owner, 179, MB_ICONINFORMATION);
        } else {
            MessageText(owner, 180, MB_ICONERROR);
        }
    }
}

}  // namespace krmanager

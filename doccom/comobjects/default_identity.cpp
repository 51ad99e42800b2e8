// The default identity controller and its dialog.
#include "doccom/DefaultIdentityController.h"

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/ToskIdentityController.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/ToskIdentity.h"

namespace {

using C = ToskIdentityController;

// Finds the identity a command works under by default and leaves it in identity_.
// GetDefaultIdentity takes the address from the stored default name and has ToskIdentityController
// look up its identity. When nothing usable is stored, or the address has no key or district, it
// opens a modal dialog instead. That dialog runs the same kind of lookup on the typed address and
// stays open after a failure so that another can be tried. Both paths write the default through
// StoreDefault, and a failed write does not cost the command its identity. A false result comes
// with cancelled_ set when the person backed out.
const std::u16string kBlanks = u" \t\n\r";

// Writes the store's default for the identity found for `address` (which must be set). One that
// cannot be written (the settings held by another program) leaves the command its identity all
// the same: the person is told what was not saved, by whom, and how to go on; false then.
bool StoreDefault(HWND owner, const std::shared_ptr<KrStored>& store, const std::shared_ptr<ToskIdentity>& identity,
                  const std::u16string& address)
{
    if (store->SetDefaultEnrollment(address, KrBase::WStringFromA(identity->DistrictName()))) return true;
    KrScopeLogger trace("KrCOM3", "KrCOM3.DefaultIdentityController.StoreDefault");
    trace.WriteAt(2, "The default identity could not be saved; the command goes on with it");
    GlobalTools::ShowRecordNotSaved(owner, GlobalTools::UserStore::settings, IDS_WHAT_DEFAULT_IDENTITY, address);
    return false;
}

}  // namespace

DefaultIdentityController::DefaultIdentityController(HWND parent, std::shared_ptr<ToskLib> library,
                                                     std::shared_ptr<KrStored> store)
    : library_(std::move(library)), store_(std::move(store)), parent_(parent)
{
}

bool DefaultIdentityController::GetDefaultIdentity()
{
    KrScopeLogger trace("KrCOM3", "KrCOM3.DefaultIdentityController.GetDefaultIdentity");
    // The store is dereferenced just below and passed on to the dialog, so a null one has to end
    // the call here.
    if (!store_) {
        GlobalTools::ShowUnexpectedError(parent_);
        return false;
    }
    const std::u16string name = store_->GetDefaultEnrollmentName();
    // Fewer than two characters leave no room for an address and the '!' behind it, so an empty or
    // one-character name counts as no default at all.
    if (name.size() < 2) return RunSelectDefaultIdentityDialog();
    // The first '!' parts the address from the district name. For "abc!D1" it is found at 3 and
    // the address becomes "abc"; the "D1" part plays no role in the lookup and only matters in the
    // comparison further down.
    const std::size_t bang = name.find(u'!');
    if (bang == std::u16string::npos) return false;
    const std::u16string address = name.substr(0, bang);
    try {
        std::shared_ptr<ToskIdentity> identity = C().GetUserIdentity(parent_, library_, store_, address);
        // Throwing puts a null result on the same road as the other failures, so nothing below
        // dereferences it.
        if (!identity) throw C::UnexpectedException();
        // A default stored as it is needs no write (nor a word that one could not be made).
        if (name != address + u"!" + KrBase::WStringFromA(identity->DistrictName()))
            StoreDefault(parent_, store_, identity, address);
        // Moved last because StoreDefault still reads the identity, and done whether or not that
        // write succeeded.
        identity_ = std::move(identity);
        return true;
    } catch (const C::NoKeyForIdentityException&) {
        // The dialog runs inside the handler, so an exception leaving it would not be caught by
        // the handlers that follow here.
        return RunSelectDefaultIdentityDialog();
    } catch (const C::NoDistrictException& e) {
        // The remembered address has no district any more: the user is told and may choose
        // another address.
        trace.WriteAt(2, "The stored default identity has no district");
        GlobalTools::ShowNoDistrictForUserError(parent_, e.emailAddress);
        return RunSelectDefaultIdentityDialog();
    } catch (const C::UserException&) {
        // Counted as a cancellation, just like a dismissed dialog, and therefore without a
        // message.
        cancelled_ = true;
        return false;
    } catch (const C::NetworkException&) {
        // This handler and those after it show one message and fall through to the shared return
        // at the end, with cancelled_ left untouched.
        GlobalTools::ShowNetworkRequiredWarning(parent_);
    } catch (const C::KeyServerUnreachableException&) {
        // The key server does not answer: told as such, never as an unexpected error.
        GlobalTools::ShowKeyServerNotReachedError(parent_);
    } catch (const C::MissingParameterException&) {
        GlobalTools::ShowUnreachableServerWarning(parent_);
    } catch (const C::UntrustedDistrictException&) {
        GlobalTools::ShowUntrustedKeyServerWarning(parent_);
    } catch (...) {
        GlobalTools::ShowUnexpectedError(parent_);
    }
    return false;
}

bool DefaultIdentityController::RunSelectDefaultIdentityDialog()
{
    KrScopeLogger trace("KrCOM3", "KrCOM3.DefaultIdentityController.RunSelectDefaultIdentityDialog");
    CSelectDefaultIdentityDialog dialog(library_, store_);
    // Any result but IDOK counts as cancelled, including the -1 of a dialog that could not be
    // created.
    if (dialog.DoModal(parent_) != IDOK) {
        cancelled_ = true;
        return false;
    }
    identity_ = dialog.Identity();
    // The store is read back only if the dialog reports a successful save. After a failed save the
    // person has already been told, and a name that is still empty is then no error.
    if (!identity_ || (dialog.DefaultSaved() && store_->GetDefaultEnrollmentName().size() < 2)) {
        identity_.reset();
        GlobalTools::ShowUnexpectedError(parent_);
        return false;
    }
    return true;
}

CSelectDefaultIdentityDialog::CSelectDefaultIdentityDialog(std::shared_ptr<ToskLib> library,
                                                           std::shared_ptr<KrStored> store)
    : library_(std::move(library)), store_(std::move(store))
{
}

INT_PTR CSelectDefaultIdentityDialog::DoModal(HWND owner)
{
    // The object travels as the dialog's init parameter. Passing a bare pointer works because the
    // call returns only after the dialog has closed, so the object outlives the window.
    return RunServerDialog(IDD_SELECT_DEFAULT_IDENTITY, owner, &CSelectDefaultIdentityDialog::DialogProc, this);
}

INT_PTR CALLBACK CSelectDefaultIdentityDialog::DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = DialogObject(dialog, message, lParam, &CSelectDefaultIdentityDialog::window_);
    // Some messages, such as WM_SETFONT, arrive before WM_INITDIALOG has brought the object; FALSE
    // leaves them to the default handling.
    if (!self) return FALSE;
    switch (message) {
        case WM_INITDIALOG:
            self->icons_.Set(dialog);
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK) {
                self->OnOK();
                return TRUE;
            }
            if (LOWORD(wParam) == IDCANCEL) {
                EndDialog(dialog, IDCANCEL);
                return TRUE;
            }
            return FALSE;
        default:
            return EndDialogOnCloseDialogsMessage(dialog, message) ? TRUE : FALSE;
    }
}

void CSelectDefaultIdentityDialog::OnOK()
{
    KrScopeLogger trace("KrCOM3", "KrCOM3.CSelectDefaultIdentityDialog.OnOK");
    HWND edit = GetDlgItem(window_, IDC_DEFAULT_IDENTITY_EDIT);
    // One extra character makes room for the terminating zero that GetWindowTextW writes. Five
    // typed characters need a buffer of six; the call returns 5 and the resize cuts the zero off
    // again.
    std::u16string typed(static_cast<std::size_t>(GetWindowTextLengthW(edit)) + 1, u'\0');
    typed.resize(static_cast<std::size_t>(GetWindowTextW(edit, typed.data(), static_cast<int>(typed.size()))));
    const std::u16string address = KrBase::TrimString(typed, kBlanks);
    if (!KrBase::IsValidEmailAddress(address)) {
        ShowRetryPrompt(IDS_INVALID_EMAIL_ADDRESS, IDS_RESELECT_DEFAULT_IDENTITY, address);
        return;
    }
    try {
        std::shared_ptr<ToskIdentity> identity = C().GetUserIdentityWithProgress(window_, library_, store_, address);
        if (!identity) throw C::UnexpectedException();
        // Must come before the move below, which empties the local pointer. The result only sets
        // the flag that RunSelectDefaultIdentityDialog asks for; the dialog closes with IDOK
        // either way.
        defaultSaved_ = StoreDefault(window_, store_, identity, address);
        identity_ = std::move(identity);
        EndDialog(window_, IDOK);
        return;
    } catch (const C::NoDistrictException&) {
        ShowRetryPrompt(IDS_NOT_AUTHORIZED_TO_ENROLL, IDS_RESELECT_DEFAULT_IDENTITY, address);
    } catch (const C::NoKeyForIdentityException&) {
        ShowRetryPrompt(IDS_NOT_AUTHORIZED_TO_ENROLL, IDS_RESELECT_DEFAULT_IDENTITY, address);
    } catch (const C::UserException&) {
    } catch (const C::NetworkException&) {
        GlobalTools::ShowNetworkRequiredWarning(window_);
    } catch (const C::KeyServerUnreachableException&) {
        GlobalTools::ShowKeyServerNotReachedError(window_);
    } catch (const C::MissingParameterException&) {
        GlobalTools::ShowUnreachableServerWarning(window_);
    } catch (const C::UntrustedDistrictException&) {
        GlobalTools::ShowUntrustedKeyServerWarning(window_);
    } catch (...) {
        GlobalTools::ShowUnexpectedError(window_);
        return;
    }
    // Reached after the handled failures, including a UserException, which shows no message. The
    // dialog stays open with the text selected, so the next typing replaces it.
    SelectTypedText();
}

void CSelectDefaultIdentityDialog::SelectTypedText()
{
    HWND edit = GetDlgItem(window_, IDC_DEFAULT_IDENTITY_EDIT);
    SetFocus(edit);
    SendMessageW(edit, EM_SETSEL, 0, -1);
    SendMessageW(edit, EM_SCROLLCARET, 0, 0);
}

// Turns the open dialog itself into the error message by changing its caption and static text,
// with the address put in for "%s". The field is emptied and focused for the next attempt.
void CSelectDefaultIdentityDialog::ShowRetryPrompt(UINT textId, UINT captionId, const std::u16string& address)
{
    SetWindowTextW(window_, GlobalTools::LoadResourceString(captionId).c_str());
    std::u16string text = GlobalTools::LoadResourceString(textId);
    KrBase::ReplaceAll(text, u"%s", address);
    SetDlgItemTextW(window_, IDC_STATIC, text.c_str());
    HWND edit = GetDlgItem(window_, IDC_DEFAULT_IDENTITY_EDIT);
    SetWindowTextW(edit, u"");
    SetFocus(edit);
}

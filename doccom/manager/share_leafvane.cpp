// Protecting a file for people the user names: the checks and the preparation of the sender, then
// the access-list dialog, which writes the file and can mail it.
#include <filesystem>
#include <system_error>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "command_frame.h"
#include "doccom/CLocalPasswordDialog.h"
#include "doccom/CSelectLeafvaneOptionsDialog.h"
#include "doccom/DefaultIdentityController.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/Manager.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/ToskLib.h"

namespace {

// The command's own limit; the dialog's save applies the tighter one of the protected-file format.
constexpr std::uintmax_t kMaxShareSourceSize = 2147483648;

}  // namespace

CManager::SenderState CManager::PrepareSender(const KrClassLog& log, HWND owner, const char* logger,
                                              std::shared_ptr<ToskLib>& library, std::shared_ptr<KrStored>& store,
                                              std::shared_ptr<ToskIdentity>& sender)
{
    library = GlobalTools::NewToskLibForClient();
    if (!library) {
        log(KrClassLog::kError, "Failed to create ToskLib.");
        return SenderState::unexpected;
    }
    log(KrClassLog::kDebug, "ToskLib created");
    store = GlobalTools::OpenLocalKeyStore(library);
    if (!store) {
        log(KrClassLog::kError, "Failed to create KrStored.");
        return SenderState::unexpected;
    }
    log(KrClassLog::kDebug, "KrStored created");
    log(KrClassLog::kDebug, "Checking if storage is unlocked and prompting for password if necessary");
    if (!PromptForLocalPasswordIfLocked(owner, store)) {
        log(KrClassLog::kError, "Could not unlock storage.  User may have cancelled operation.");
        return SenderState::cancelled;
    }
    log(KrClassLog::kDebug, "Storage is unlocked");
    log(KrClassLog::kDebug, "Retrieving client policy");
    if (!RefreshAndValidateClientPolicyOrShowError(library, store, owner, logger)) return SenderState::silent;
    log(KrClassLog::kDebug, "Client policy is present");
    log(KrClassLog::kDebug, "Checking for default identity and keys");
    DefaultIdentityController defaults(owner, library, store);
    if (!defaults.GetDefaultIdentity()) {
        log(KrClassLog::kError, "Default identity could not be determined.  User may have canceled operation");
        return defaults.Cancelled() ? SenderState::cancelled : SenderState::silent;
    }
    sender = defaults.GetIdentity();
    if (!sender) {
        log(KrClassLog::kError, "Error retrieving the ToskIdentity for the default identity");
        return SenderState::unexpected;
    }
    log(KrClassLog::kDebug, "Default identity retrieved");
    return SenderState::ready;
}

HRESULT CManager::CreateLeafvaneAndShareChecked(HWND owner, const std::u16string& source, bool email)
{
    constexpr const char* kLogger = "KrCOM3.CManager.CreateLeafvaneAndShare";
    const KrClassLog log(kLogger);
    // A link is read through; the dialog tells, once the file is written, that what it led to stays.
    if (std::u16string document; !GlobalTools::ResolveNamedDocument(owner, source, document)) return E_FAIL;
    std::error_code sizeError;
    const std::uintmax_t size = std::filesystem::file_size(KrBase::UTF8StringFromW(source), sizeError);
    if (sizeError) {
        log(KrClassLog::kError, "Unexpected Error occured while trying to determine source file size");
        GlobalTools::ShowUnexpectedError(owner);
        return E_FAIL;
    }
    if (size > kMaxShareSourceSize) {
        log(KrClassLog::kDebug, "Source file exceeds 2GB limit");
        GlobalTools::ShowFileTooLargeError(owner, source);
        return E_FAIL;
    }
    // A name that no file call here takes would be told as read-only below: it is told as what it is.
    if (GlobalTools::ShowIfNameUnusable(owner, source, IDS_NAME_UNUSABLE)) {
        log(KrClassLog::kError, "Source file's name holds a character no file call takes");
        return E_FAIL;
    }
    if (KrBase::IsFileReadOnly(source)) {
        log(KrClassLog::kError, "Source file is read-only and cannot be encrypted");
        GlobalTools::ShowReadOnlyFileError(owner, source);
        return E_FAIL;
    }
    log(KrClassLog::kDebug, "Finished checking inputs");

    std::shared_ptr<ToskLib> library;
    std::shared_ptr<KrStored> store;
    std::shared_ptr<ToskIdentity> sender;
    switch (PrepareSender(log, owner, kLogger, library, store, sender)) {
        case SenderState::ready:
            break;
        case SenderState::cancelled:
            log(KrClassLog::kDebug, "Exiting method prematurely");
            return KR_E_COMMAND_CANCELLED;
        case SenderState::silent:
            log(KrClassLog::kDebug, "Exiting method prematurely");
            return E_FAIL;
        case SenderState::unexpected:
            log(KrClassLog::kError, "Exception caught.  Showing unexpected error message");
            GlobalTools::ShowUnexpectedError(owner);
            return E_FAIL;
    }

    const std::u16string destination = GlobalTools::GetProtectedFilepathForSource(source);
    CSelectLeafvaneOptionsDialog dialog(library, store, sender, {}, true, email, KrBase::FilenameFromFilepath(source),
                                        source, destination);
    // The dialog ends with IDOK only once the file is written (and handed to the mail program).
    const INT_PTR ended = dialog.DoModal(owner);
    // A clear file left behind outweighs an e-mail not made: both were told.
    if (ended == IDOK && dialog.ClearSourceRemains()) return KR_S_CLEAR_FILE_REMAINS;
    if (ended == IDOK && dialog.EmailNotMade()) return KR_S_EMAIL_NOT_MADE;
    return krmanager::OutcomeOfDialog(ended);
}

// Changing who may open a protected file: the file decrypted into a clear copy behind the wait
// dialog, then the access-list dialog in its modify mode, which protects the copy again for the
// edited list and writes it over the file.
#include <exception>
#include <string>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "command_frame.h"
#include "doccom/CSelectLeafvaneOptionsDialog.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/KrWorkerController.h"
#include "doccom/Manager.h"

namespace {

constexpr const char16_t* kModifyOperation = u"manage users";

}  // namespace

HRESULT CManager::ModifyLeafvaneChecked(HWND owner, const std::u16string& named)
{
    const KrClassLog log("KrCOM3.CManager.ModifyLeafvane");
    // A link stands for the document it leads to: that one is read, and its new version written
    // beside it and renamed over it, the link left a link.
    // A name that no file call here takes would be told as unwritable below.
    if (GlobalTools::ShowIfNameUnusable(owner, named, IDS_NAME_UNUSABLE_DOCUMENT)) {
        log(KrClassLog::kError, "The document's name holds a character no file call takes");
        return E_FAIL;
    }
    std::u16string source;
    if (!GlobalTools::ResolveNamedDocument(owner, named, source)) return E_FAIL;
    // Held from the reading to the save: a second command on the file (another change of its users,
    // a removal of its protection, an edit) is refused meanwhile, as in use, so that no change
    // written in between is undone by this save.
    FileLocker guard(source);
    if (!guard.Lock()) {
        log(KrClassLog::kError, "The file cannot be locked: error " + std::to_string(guard.LastError()));
        GlobalTools::ShowDocumentGuardError(owner, kModifyOperation, source, guard.LastError());
        return E_FAIL;
    }
    // The file as it is before a byte of it is read: a save finds it so, or leaves it.
    BY_HANDLE_FILE_INFORMATION read{};
    if (!GetFileInformationByHandle(guard.Handle(), &read)) {
        log(KrClassLog::kError, "The locked file cannot be looked at");
        GlobalTools::ShowUnexpectedError(owner);
        return E_FAIL;
    }
    // The clear copy goes when the command ends, whatever the dialog did: wiped, as it is clear.
    KrBase::TempFileList clearList(true);
    const std::u16string clearCopy = KrBase::GetTempFilepath();
    if (clearCopy.empty()) {
        log(KrClassLog::kError, "Failed to acquire temporary filepath");
        GlobalTools::ShowUnexpectedError(owner);
        return E_FAIL;
    }
    clearList.Add(clearCopy);

    log(KrClassLog::kDebug, "Beginning WPX decryption");
    using Controller = KrWorkerController<ExtractWPXResult, std::exception>;
    ExtractWPXResult result;
    try {
        Controller controller(owner, GlobalTools::LoadResourceString(IDS_PLEASE_WAIT),
                              GlobalTools::LoadResourceString(IDS_LOADING_USER_DATA),
                              ExtractWPXTask(source, clearCopy));
        result = controller.Execute();
    } catch (const Controller::UserException&) {
        log(KrClassLog::kDebug, "User cancelled the wpx decryption");
        return KR_E_COMMAND_CANCELLED;
    } catch (...) {
        log(KrClassLog::kError, "Unexpected error occured during wpx decryption");
        GlobalTools::ShowUnexpectedError(owner);
        return E_FAIL;
    }
    if (!result.ok) {
        log(KrClassLog::kError, "WPX decrption failed, but no error occured.  Exiting");
        return result.cancelled ? KR_E_COMMAND_CANCELLED : E_FAIL;
    }
    log(KrClassLog::kDebug, "WPX decryption finished successfully.  Showing 'Manage Users' dialog");
    CSelectLeafvaneOptionsDialog dialog(result.library, result.store, result.decryptor, result.accessList, false, false,
                                        result.contentFilename, clearCopy, source);
    dialog.GuardDocument(&guard, read);
    return krmanager::OutcomeOfDialog(dialog.DoModal(owner));
}

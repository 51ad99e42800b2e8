#include <exception>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "doccom/CCenterFileDialog.h"
#include "doccom/GlobalTools.h"
#include "doccom/Manager.h"

HRESULT CManager::MoveFileOrDeleteAndShowError(const std::u16string& source, const std::u16string& sourceFolder,
                                               const std::u16string& destinationName, HWND owner, bool secureDelete)
{
    KrClassLog log("KrCOM3.CManager.MoveFileOrDeleteAndShowError");
    log(KrClassLog::kInfo, "Entering");
    HRESULT outcome = E_FAIL;
    {
        // Whatever happens below, the source is gone when this list goes; after a move there is
        // nothing left to delete.
        KrBase::TempFileList temporary(secureDelete);
        try {
            log(KrClassLog::kDebug, "Source filepath: " + KrBase::UTF8StringFromW(source));
            log(KrClassLog::kDebug, "Destination filename: " + KrBase::UTF8StringFromW(destinationName));
            temporary.Add(source);
            log(KrClassLog::kDebug, "Acquiring destination filepath.");
            static const char16_t kFilter[] = u"All Files(*.*)\0*.*\0";
            // The copy is proposed beside the protected file it came from, not wherever the process
            // happens to run.
            CCenterFileDialog dialog(destinationName, nullptr, kFilter, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                                     sourceFolder);
            if (dialog.DoModal(owner) != IDOK) {
                log(KrClassLog::kDebug, "User cancelled request for destination filepath.");
                outcome = KR_E_COMMAND_CANCELLED;
            } else {
                const std::u16string destination = dialog.Path();
                log(KrClassLog::kDebug, "Destination filepath: " + KrBase::UTF8StringFromW(destination));
                log(KrClassLog::kDebug, "Moving source file to destination.");
                if (!KrBase::MoveFileWithCopyFallback(source, destination, true)) {
                    const DWORD error = GetLastError();
                    log(KrClassLog::kError, "Move failed.");
                    GlobalTools::ShowMoveFileErrors(owner, error, destination);
                } else {
                    outcome = S_OK;
                    log(KrClassLog::kDebug, "Move accomplished.");
                    log(KrClassLog::kDebug,
                        "Match the File attributes of the decrypted file to match the original encrypted file.");
                }
            }
        } catch (const std::exception&) {
            log(KrClassLog::kError, "Unexpected exception.");
            GlobalTools::ShowUnexpectedError(owner);
        }
        log(KrClassLog::kInfo, "Exiting");
    }
    return outcome;
}

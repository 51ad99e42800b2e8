#include <exception>
#include <string>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "command_frame.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/KrWorkerController.h"
#include "doccom/Manager.h"
#include "platform/kernel.h"

namespace {

constexpr const char16_t* kRemoveOperation = u"remove encryption";

}  // namespace

STDMETHODIMP CManager::ExtractLeafvane(LONGLONG ParentHwnd, BSTR SourcePath, VARIANT_BOOL DecryptCopy)
{
    const krmanager::FileCommandLog log("KrCOM3.CManager.ExtractLeafvane");
    HWND owner = nullptr;
    std::u16string source;
    if (HRESULT hr = log.CheckArguments(ParentHwnd, SourcePath, owner, source); FAILED(hr)) return hr;
    try {
        // Only an explicit VARIANT_FALSE removes the protection: any other value (a C++ true is 1)
        // makes a copy and leaves the protected file alone.
        return ExtractLeafvaneChecked(owner, source, DecryptCopy == VARIANT_FALSE);
    } catch (...) {
        log(KrClassLog::kError, "Unexpected exception.");
        GlobalTools::ShowUnexpectedError(owner);
        return E_FAIL;
    }
}

HRESULT CManager::ExtractLeafvaneChecked(HWND owner, const std::u16string& source, bool removeEncryption)
{
    const KrClassLog log("KrCOM3.CManager.ExtractLeafvane");
    if (removeEncryption) {
        if (KrBase::IsFileReadOnly(source)) {
            log(KrClassLog::kError, "Source file is read-only so we cannot remove encryption");
            GlobalTools::ShowMessage(owner, IDS_READ_ONLY_REMOVE_ENCRYPTION, IDS_READ_ONLY_FILE_TITLE,
                                     MB_OK | MB_ICONERROR, &source);
            return E_FAIL;
        }
        FileLocker locker(source);
        if (!locker.Lock()) {
            log(KrClassLog::kError, "Source file is locked so we cannot remove encryption");
            GlobalTools::ShowLockedFileError(owner, kRemoveOperation, source);
            return E_FAIL;
        }
    }

    // The clear content: wiped, not just deleted, unless it was moved into place.
    KrBase::TempFileList clearList(true);
    std::u16string temporary;
    ExtractWPXResult result;
    if (!krmanager::ExtractToClearTemporary(owner, source, log, clearList, temporary, result))
        return result.cancelled ? KR_E_COMMAND_CANCELLED : E_FAIL;

    std::u16string folder, fileName;
    KrBase::FolderAndFilenameFromFilepath(source, folder, fileName);
    if (!removeEncryption) return MoveFileOrDeleteAndShowError(temporary, folder, result.contentFilename, owner, true);

    std::u16string destination = folder + result.contentFilename;
    log(KrClassLog::kDebug, "Default destination path: " + KrBase::UTF8StringFromW(destination));
    log(KrClassLog::kDebug, "Moving source file to destination.");
    // Never over a file: the protected file itself may hold the content's name, and a file that
    // appears between the name search and the move is someone's.
    DWORD error = ERROR_SUCCESS;
    if (!GlobalTools::MoveToFreeFilepath(temporary, destination, error, true)) {
        log(KrClassLog::kError, "Move failed.");
        GlobalTools::ShowMoveFileErrors(owner, error, destination);
        return E_FAIL;
    }
    log(KrClassLog::kDebug,
        "Checked if default path is available and selected: " + KrBase::UTF8StringFromW(destination));
    log(KrClassLog::kDebug, "Move accomplished.");
    log(KrClassLog::kDebug, "Match the File attributes of the decrypted file to match the original encrypted file.");
    const DWORD attributes = GetFileAttributesW(source.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
        SetFileAttributesW(destination.c_str(),
                           attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    DeleteFileW(source.c_str());
    return S_OK;
}

namespace krmanager {

bool ExtractToClearTemporary(HWND owner, const std::u16string& source, const KrClassLog& log,
                             KrBase::TempFileList& clearList, std::u16string& temporary, ExtractWPXResult& result)
{
    log(KrClassLog::kDebug, "Acquiring temporary filepath");
    temporary = KrBase::GetTempFilepath();
    if (temporary.empty()) {
        log(KrClassLog::kError, "Failed to aquire temporary filepath");
        GlobalTools::ShowUnexpectedError(owner);
        return false;
    }
    log(KrClassLog::kDebug, "Temporary filepath acquired: " + KrBase::UTF8StringFromW(temporary));
    clearList.Add(temporary);

    log(KrClassLog::kDebug, "Extracting to temporary filepath");
    using Controller = KrWorkerController<ExtractWPXResult, std::exception>;
    try {
        Controller controller(owner, GlobalTools::LoadResourceString(IDS_PLEASE_WAIT),
                              GlobalTools::LoadResourceString(IDS_EXTRACTING_FILE),
                              CManager::ExtractWPXTask(source, temporary));
        result = controller.Execute();
    } catch (const Controller::UserException&) {
        log(KrClassLog::kDebug, "User cancelled");
        result.cancelled = true;
        return false;
    } catch (...) {
        log(KrClassLog::kError, "Unexpected error");
        GlobalTools::ShowUnexpectedError(owner);
        return false;
    }
    if (!result.ok) {
        log(KrClassLog::kError, "Extraction to temporary filepath failed.");
        return false;
    }
    log(KrClassLog::kDebug, "Extraction to temporary filepath succeeded.");
    log(KrClassLog::kDebug, "Content filename: " + KrBase::UTF8StringFromW(result.contentFilename));
    return true;
}

}  // namespace krmanager

#include <exception>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "doccom/CCenterFileDialog.h"
#include "doccom/GlobalTools.h"
#include "doccom/Manager.h"
#include "platform/com_ptr.h"
#include "platform/com_stream.h"
#include "platform/kernel.h"

namespace {

const char16_t kDecryptedCopyFilter[] = u"All Files(*.*)\0*.*\0";

// The Win32 code behind a failed stream call, for the box that tells it.
DWORD StreamFailureCode(HRESULT hr)
{
    return HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : ERROR_WRITE_FAULT;
}

// Writes `content` whole into a new file beside `destination` and renames it over that name:
// ERROR_SUCCESS, or the reason it could not (the file there, if any, as it was, and nothing of
// the content left beside it).
DWORD WriteStreamBesideAndRename(IStream* content, const std::u16string& destination)
{
    if (!content) return ERROR_INVALID_PARAMETER;
    const std::size_t slash = destination.rfind(u'/');
    const std::u16string folder = slash == std::u16string::npos ? u"." : destination.substr(0, slash == 0 ? 1 : slash);
    char16_t beside[MAX_PATH];
    if (GetTempFileNameW(folder.c_str(), u"AHA", 0, beside) == 0) return GetLastError();
    // The clear bytes beside the file are wiped unless they have become the file.
    KrBase::TempFileList list(true);
    list.Add(beside);
    {
        platform::com::ComPtr<IStream> file;
        HRESULT hr = SHCreateStreamOnFileEx(beside, STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE,
                                            FILE_ATTRIBUTE_NORMAL, TRUE, nullptr, &file);
        if (FAILED(hr) || !file) return FAILED(hr) ? StreamFailureCode(hr) : ERROR_WRITE_FAULT;
        LARGE_INTEGER zero{};
        ULARGE_INTEGER size{};
        hr = content->Seek(zero, STREAM_SEEK_END, &size);
        if (SUCCEEDED(hr)) hr = content->Seek(zero, STREAM_SEEK_SET, nullptr);
        ULARGE_INTEGER read{}, written{};
        if (SUCCEEDED(hr)) hr = content->CopyTo(file.Get(), size, &read, &written);
        if (SUCCEEDED(hr) && written.QuadPart != size.QuadPart) hr = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
        if (SUCCEEDED(hr)) hr = file->Commit(STGC_DEFAULT);
        if (FAILED(hr)) return StreamFailureCode(hr);
    }
    if (!MoveFileExW(beside, destination.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return GetLastError();
    list.Remove(beside);
    return ERROR_SUCCESS;
}

}  // namespace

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
            // The copy is proposed beside the protected file it came from, not wherever the process
            // happens to run.
            CCenterFileDialog dialog(destinationName, nullptr, kDecryptedCopyFilter,
                                     OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, sourceFolder);
            if (dialog.DoModal(owner) != IDOK) {
                log(KrClassLog::kDebug, "User cancelled request for destination filepath.");
                outcome = KR_E_COMMAND_CANCELLED;
            } else if (std::u16string destination;
                       GlobalTools::ResolveNamedDocument(owner, dialog.Path(), destination)) {
                // A link chosen stands for the file it leads to, which the copy replaces.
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

HRESULT CManager::SaveStreamOrShowError(IStream* content, const std::u16string& sourceFolder,
                                        const std::u16string& destinationName, HWND owner)
{
    KrClassLog log("KrCOM3.CManager.SaveStreamOrShowError");
    log(KrClassLog::kInfo, "Entering");
    HRESULT outcome = E_FAIL;
    try {
        log(KrClassLog::kDebug, "Destination filename: " + KrBase::UTF8StringFromW(destinationName));
        CCenterFileDialog dialog(destinationName, nullptr, kDecryptedCopyFilter, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                                 sourceFolder);
        if (dialog.DoModal(owner) != IDOK) {
            log(KrClassLog::kDebug, "User cancelled request for destination filepath.");
            outcome = KR_E_COMMAND_CANCELLED;
        } else if (std::u16string destination; GlobalTools::ResolveNamedDocument(owner, dialog.Path(), destination)) {
            // A link chosen stands for the file it leads to, which the copy replaces.
            log(KrClassLog::kDebug, "Destination filepath: " + KrBase::UTF8StringFromW(destination));
            const DWORD error = WriteStreamBesideAndRename(content, destination);
            if (error != ERROR_SUCCESS) {
                log(KrClassLog::kError, "Write failed: " + std::to_string(error));
                GlobalTools::ShowMoveFileErrors(owner, error, destination);
            } else {
                outcome = S_OK;
                log(KrClassLog::kDebug, "Write accomplished.");
            }
        }
    } catch (const std::exception&) {
        log(KrClassLog::kError, "Unexpected exception.");
        GlobalTools::ShowUnexpectedError(owner);
    }
    log(KrClassLog::kInfo, "Exiting");
    return outcome;
}

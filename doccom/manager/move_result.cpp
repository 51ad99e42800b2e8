#include <exception>
#include <functional>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "baselib/KrPlace.h"
#include "doccom/CCenterFileDialog.h"
#include "doccom/GlobalTools.h"
#include "doccom/Manager.h"
#include "platform/com_ptr.h"
#include "platform/com_stream.h"
#include "platform/file_identity.h"
#include "platform/kernel.h"

namespace {

const char16_t kDecryptedCopyFilter[] = u"All Files(*.*)\0*.*\0";

// The Win32 code behind a failed stream call, for the box that tells it.
DWORD StreamFailureCode(HRESULT hr)
{
    return HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : ERROR_WRITE_FAULT;
}

// Writes `content` whole into the new temporary `temporary` (wiped with `list` unless it becomes
// the person's file): ERROR_SUCCESS with its path in `written`, or the reason it could not.
DWORD WriteStreamToTemporary(IStream* content, KrBase::TempFileList& list, const std::u16string& temporary,
                             std::u16string& written)
{
    if (!content) return ERROR_INVALID_PARAMETER;
    if (temporary.empty()) return GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_WRITE_FAULT;
    list.Add(temporary);
    written = temporary;
    platform::com::ComPtr<IStream> file;
    HRESULT hr = SHCreateStreamOnFileEx(written.c_str(), STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE,
                                        FILE_ATTRIBUTE_NORMAL, TRUE, nullptr, &file);
    if (FAILED(hr) || !file) return FAILED(hr) ? StreamFailureCode(hr) : ERROR_WRITE_FAULT;
    LARGE_INTEGER zero{};
    ULARGE_INTEGER size{};
    hr = content->Seek(zero, STREAM_SEEK_END, &size);
    if (SUCCEEDED(hr)) hr = content->Seek(zero, STREAM_SEEK_SET, nullptr);
    ULARGE_INTEGER read{}, copied{};
    if (SUCCEEDED(hr)) hr = content->CopyTo(file.Get(), size, &read, &copied);
    if (SUCCEEDED(hr) && copied.QuadPart != size.QuadPart) hr = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    if (SUCCEEDED(hr)) hr = file->Commit(STGC_DEFAULT);
    return FAILED(hr) ? StreamFailureCode(hr) : ERROR_SUCCESS;
}

// Asks for the name of the clear copy (Save As, beside the protected file) and puts there the file
// `sourceFor` gives for that name, never over a file the person did not agree to replace: a file that appeared at the
// name after the question, or took the place of the one agreed to, is asked about again, and a No comes back to Save
// As. S_OK, KR_E_COMMAND_CANCELLED, or E_FAIL once the reason was told.
HRESULT PutChosenCopy(HWND owner, const std::function<DWORD(const std::u16string&, std::u16string&)>& sourceFor,
                      const std::u16string& sourceFolder, const std::u16string& destinationName, bool secureDelete,
                      const KrClassLog& log)
{
    for (;;) {
        log(KrClassLog::kDebug, "Acquiring destination filepath.");
        // The copy is proposed beside the protected file it came from, not wherever the process
        // happens to run.
        CCenterFileDialog dialog(destinationName, nullptr, kDecryptedCopyFilter, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                                 sourceFolder);
        if (dialog.DoModal(owner) != IDOK) {
            log(KrClassLog::kDebug, "User cancelled request for destination filepath.");
            return KR_E_COMMAND_CANCELLED;
        }
        // A link chosen stands for the file it leads to, which the copy replaces.
        std::u16string destination;
        if (!GlobalTools::ResolveNamedDocument(owner, dialog.Path(), destination)) return E_FAIL;
        log(KrClassLog::kDebug, "Destination filepath: " + KrBase::UTF8StringFromW(destination));
        log(KrClassLog::kDebug, "Moving source file to destination.");
        std::u16string source;
        DWORD error = sourceFor(destination, source);
        if (error == ERROR_SUCCESS)
            error = KrPlace::AtChosenName(owner, source, destination, dialog.Replaces(), false, secureDelete);
        if (error == ERROR_CANCELLED) {
            log(KrClassLog::kDebug, "A file the person did not agree to replace is at the name: asked again.");
            continue;
        }
        if (error != ERROR_SUCCESS) {
            log(KrClassLog::kError, "Move failed.");
            GlobalTools::ShowMoveFileErrors(owner, error, destination);
            return E_FAIL;
        }
        log(KrClassLog::kDebug, "Move accomplished.");
        log(KrClassLog::kDebug,
            "Match the File attributes of the decrypted file to match the original encrypted file.");
        return S_OK;
    }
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
            const auto given = [&](const std::u16string&, std::u16string& path) {
                path = source;
                return static_cast<DWORD>(ERROR_SUCCESS);
            };
            outcome = PutChosenCopy(owner, given, sourceFolder, destinationName, secureDelete, log);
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
        // The clear bytes are written in the user's own temporary folder, where a sweep knows them,
        // and put at the chosen name as the last step (where the file system there keeps no
        // temporary, written under that name itself). Where that folder has no room, they are
        // written beside the chosen name, as a temporary there.
        KrBase::TempFileList list(true);
        std::u16string written;
        const auto write = [&](const std::u16string& destination, std::u16string& path) {
            DWORD error = ERROR_SUCCESS;
            if (written.empty()) {
                error = WriteStreamToTemporary(content, list, KrBase::GetTempFilepath(), written);
                if (error != ERROR_SUCCESS) {
                    const std::size_t slash = destination.rfind(u'/');
                    const std::u16string folder =
                        slash == std::u16string::npos ? u"." : destination.substr(0, slash == 0 ? 1 : slash);
                    std::u16string beside;
                    error = platform::TempFileName(folder.c_str(), u"AHA", 0, &beside) != 0
                                ? WriteStreamToTemporary(content, list, beside, written)
                                : error;
                }
            }
            if (error != ERROR_SUCCESS) {
                log(KrClassLog::kError, "Write failed: " + std::to_string(error));
                written.clear();
            }
            path = written;
            return error;
        };
        outcome = PutChosenCopy(owner, write, sourceFolder, destinationName, true, log);
    } catch (const std::exception&) {
        log(KrClassLog::kError, "Unexpected exception.");
        GlobalTools::ShowUnexpectedError(owner);
    }
    log(KrClassLog::kInfo, "Exiting");
    return outcome;
}

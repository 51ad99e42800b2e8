#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "command_frame.h"
#include "doccom/COpenLeafvaneDialog.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/Manager.h"
#include "doccom/OleTools.h"
#include "platform/kernel.h"
#include "platform/kernel_file_users.h"
#include "platform/ui.h"

namespace {

constexpr const char* kLogger = "KrCOM3.CManager.OpenLeafvane";
// How long each other process is given to bring its edit of the document to the front.
constexpr UINT kFrontAnswerMs = 2000;

// The open-file mutex for as long as the command runs: whoever holds it last closes it, so a
// process that edited a file does not keep it "already open" after the edit.
class OpenFileMutex {
public:
    explicit OpenFileMutex(HANDLE handle) : handle_(handle) {}
    ~OpenFileMutex() { Close(); }
    OpenFileMutex(const OpenFileMutex&) = delete;
    OpenFileMutex& operator=(const OpenFileMutex&) = delete;

    HANDLE Get() const { return handle_; }
    // Hands the handle to the editing host, which closes or returns it.
    HANDLE Lend() { return std::exchange(handle_, nullptr); }
    void Return(HANDLE handle)
    {
        Close();
        handle_ = handle;
    }
    // True when there was a handle and it is closed now; `error` is the system's code otherwise.
    bool Close(DWORD* error = nullptr)
    {
        if (!handle_) return false;
        const BOOL closed = CloseHandle(std::exchange(handle_, nullptr));
        if (!closed && error) *error = GetLastError();
        return closed != FALSE;
    }

private:
    HANDLE handle_;
};

// The suite's own edit that has the document `path` open, through any of its names; null when
// none does.
// A copy: the list it is found in is a temporary of the caller's.
std::optional<platform::FileHolder> EditOf(const std::vector<platform::FileHolder>& holders)
{
    for (const platform::FileHolder& h : holders)
        if (h.program == GlobalTools::kSuiteCommandProgram && h.arguments.size() > 1 &&
            GlobalTools::IsEditVerb(h.arguments[1]))
            return h;
    return std::nullopt;
}

// Brings the edit named `name` to the front; each process is waited for only so long, as it may be
// stopped or hung.
void BringToFront(const std::u16string& name)
{
    if (const UINT front = RegisterWindowMessageW(name.c_str()))
        SendMessageTimeoutW(HWND_BROADCAST, front, 0, 0, SMTO_ABORTIFHUNG, kFrontAnswerMs, nullptr);
}

}  // namespace

STDMETHODIMP CManager::OpenLeafvane(LONGLONG ParentHwnd, BSTR SourcePath)
{
    const KrClassLog log(kLogger);
    log(KrClassLog::kDebug, "Called");
    // This command alone takes the whole 64 bits for the window test and accepts an empty path.
    if (ParentHwnd == 0) {
        log(KrClassLog::kError, "NULL ParentHwnd.");
        return E_INVALIDARG;
    }
    if (!SourcePath) {
        log(KrClassLog::kError, "SourcePath is NULL");
        return E_INVALIDARG;
    }
    const HWND owner = OwnerWindow(ParentHwnd);
    try {
        return OpenLeafvaneChecked(owner, KrBase::WStringFromBSTR(SourcePath));
    } catch (...) {
        // No exception leaves a COM method; the command's lists and the mutex are gone already.
        log(KrClassLog::kError, "Unexpected exception.");
        GlobalTools::ShowUnexpectedError(owner);
        return E_FAIL;
    }
}

HRESULT CManager::OpenLeafvaneChecked(HWND owner, const std::u16string& named)
{
    const KrClassLog log(kLogger);
    // A link stands for the document it leads to: that one is opened, and every save writes the
    // edit beside it and renames it over it, the link left a link.
    // A name that no file call here takes would be told as unwritable below.
    if (GlobalTools::ShowIfNameUnusable(owner, named, IDS_NAME_UNUSABLE_DOCUMENT)) {
        log(KrClassLog::kError, "The document's name holds a character no file call takes");
        return E_FAIL;
    }
    std::u16string source;
    if (!GlobalTools::ResolveNamedDocument(owner, named, source)) return E_FAIL;
    const std::u16string name = GlobalTools::GetOpenFileMutexName(source);
    if (name.empty()) {
        log(KrClassLog::kError, "Failed to name the open file");
        GlobalTools::ShowUnexpectedError(owner);
        return E_FAIL;
    }
    OpenFileMutex mutex(CreateMutexW(nullptr, FALSE, name.c_str()));
    // Without it another process could open the same file for editing at once, and one save would
    // undo the other's: the open waits for nobody (a process that holds the names of named objects
    // may be stopped), and refuses.
    if (!mutex.Get()) {
        log(KrClassLog::kError, "Failed to create the open file mutex, error " + std::to_string(GetLastError()));
        GlobalTools::ShowLockedFileError(owner, u"open", source);
        return E_FAIL;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        // An edit that is stopped comes to no front: the user is told how to bring it back.
        const std::optional<platform::FileHolder> edit = EditOf(platform::ProcessesHoldingFile(source));
        if (edit && edit->stopped) {
            log(KrClassLog::kError, "The file is open for editing in a process that is stopped");
            GlobalTools::ShowDocumentHeldError(owner, u"open", source);
            return E_FAIL;
        }
        log(KrClassLog::kDebug, "File already open in OLE; moving to front");
        // The editing process's answer is not needed, and it may be stopped or hung: each process
        // is waited for only so long, never for good.
        BringToFront(name);
        return S_OK;
    }

    // Held from the reading until the edit ends, and over every version a save writes: a change of
    // the file's users or a removal of its protection is refused meanwhile, as in use, so that
    // neither is undone by a save of the edit, nor the edit written again beside a removed file.
    // A file this user may only read is opened all the same: its edit is saved under another name.
    auto guard = std::make_unique<FileLocker>(source);
    if (!guard->Lock()) {
        const DWORD error = guard->LastError();
        log(KrClassLog::kDebug, "The file cannot be locked: error " + std::to_string(error));
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
            // The document's edit may have been opened through another of its names (a hard link),
            // which names its edit otherwise: that edit comes to the front, as for the same name.
            const std::optional<platform::FileHolder> edit = EditOf(platform::ProcessesHoldingFile(source));
            if (edit && !edit->stopped && !edit->openedAs.empty()) {
                const std::u16string editName = GlobalTools::GetOpenFileMutexName(edit->openedAs);
                if (!editName.empty() && editName != name) {
                    log(KrClassLog::kDebug, "File already open in OLE under another of its names; moving to front");
                    BringToFront(editName);
                    return S_OK;
                }
            }
        }
        if (error != ERROR_ACCESS_DENIED && error != ERROR_WRITE_PROTECT) {
            GlobalTools::ShowDocumentGuardError(owner, u"open", source, error);
            return E_FAIL;
        }
    }

    // Every clear trace: the temporary file, then the per-open folder with the copy in it; all
    // wiped when the command ends, whatever the outcome.
    KrBase::TempFileList clearList(true);
    std::u16string temporary;
    ExtractWPXResult result;
    if (!krmanager::ExtractToClearTemporary(owner, source, log, clearList, temporary, result))
        return result.cancelled ? KR_E_COMMAND_CANCELLED : E_FAIL;

    std::u16string folder, fileName;
    KrBase::FolderAndFilenameFromFilepath(source, folder, fileName);
    bool inPlace = true;
    if (OleTools::IsFileTypeSupportedForOLE(result.contentFilename)) {
        inPlace = true;
    } else if (OleTools::IsPdfEditableWithAcrobat(result.contentFilename)) {
        inPlace = false;
    } else {
        log(KrClassLog::kDebug, "Content file type is not supported for editing.  Extracting instead.");
        // Said first: a Save As alone would leave the person wondering why the document did not open.
        GlobalTools::ShowMessage(owner, IDS_CANNOT_EDIT_HERE, IDS_CANNOT_EDIT_HERE_TITLE, MB_OK | MB_ICONINFORMATION,
                                 &result.contentFilename);
        return MoveFileOrDeleteAndShowError(temporary, folder, result.contentFilename, owner, true);
    }

    // The content's application shows the content's own name, so the copy takes it, alone in a
    // folder of its own.
    const std::u16string openFolder = KrBase::CreateTempDirectory(temporary);
    if (openFolder.empty()) {
        log(KrClassLog::kError, "Failed to rename temporary file with new extension.");
        return E_FAIL;
    }
    clearList.Add(openFolder);
    const std::u16string clearCopy = openFolder + COpenLeafvaneDialog::SafeContentFileName(result.contentFilename);
    if (!KrBase::MoveFileWithCopyFallback(temporary, clearCopy, false)) {
        log(KrClassLog::kError, "Failed to rename temporary file with new extension.");
        return E_FAIL;
    }
    log(KrClassLog::kDebug, "Temporary file was renamed with content file's extension.");

    platform::com::ComPtr<COpenLeafvaneDialog> host;
    try {
        host = COpenLeafvaneDialog::Create();
    } catch (const std::exception&) {
        log(KrClassLog::kError, "Failed to create the editing host");
        return E_FAIL;
    }
    COpenLeafvaneDialog::Session session;
    session.originalPath = source;
    session.clearCopyPath = clearCopy;
    session.contentFileName = result.contentFilename;
    session.library = result.library;
    session.store = result.store;
    session.decryptor = result.decryptor;
    session.accessList = result.accessList;
    session.openFileMutex = mutex.Lend();
    session.fileLock = std::move(guard);
    session.useOle = inPlace;
    session.parent = owner;
    host->SetSession(std::move(session));

    // Nobody else writes the protected file while the host may write it back.
    const INT_PTR outcome = host->DoModal(GetActiveWindow());
    host->FileLock().Unlock();
    mutex.Return(host->TakeOpenFileMutex());

    HRESULT hr = S_OK;
    if (outcome == IDRETRY) {
        log(KrClassLog::kDebug, "DoModal returned IDRETRY");
        // Closed before the answer, so that the relaunched program can take the file.
        DWORD error = ERROR_SUCCESS;
        if (mutex.Close(&error)) {
            log(KrClassLog::kDebug, "Mutex closed");
        } else if (error != ERROR_SUCCESS) {
            log(KrClassLog::kError, "CloseHandle error: " + KrBase::UTF8StringFromW(KrBase::SystemErrorMessage(error)));
        }
        hr = RPC_E_SERVERFAULT;
    } else if (outcome == IDCANCEL) {
        log(KrClassLog::kDebug, "Unable to perform Open/Edit/Save. Unknown Error. Trying Save Decrypted Copy As.");
        // An edit the host still holds is offered from memory: the clear copy does not hold it.
        // Either way the copy offered is then the edit's only one, so a save that is cancelled or
        // fails is told as an edit lost, and answered as the failure it is.
        const platform::com::ComPtr<IStream> held = host->TakeUnsavedEdit();
        hr = held ? SaveStreamOrShowError(held.Get(), folder, result.contentFilename, owner)
                  : MoveFileOrDeleteAndShowError(clearCopy, folder, result.contentFilename, owner, true);
        if (FAILED(hr) && host->EndedWithUnsavedEdit()) {
            log(KrClassLog::kError, "The edit was not saved.");
            GlobalTools::ShowEditNotSavedError(owner, host->OriginalPath());
        }
    } else if (outcome == IDABORT) {
        // The content's application did not open the document, or an edit was lost (the host
        // told the user): a failure, not a done edit. An edit that could not be written back but
        // can still be saved elsewhere ends as IDCANCEL.
        log(KrClassLog::kError, "The editing host ended without opening the document or keeping its edit");
        hr = E_FAIL;
    } else if (outcome == -1) {
        log(KrClassLog::kError, "The editing host could not run");
        GlobalTools::ShowUnexpectedError(owner);
        hr = E_FAIL;
    }
    host.Reset();
    return hr;
}

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "command_frame.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/KrWorkerController.h"
#include "doccom/Manager.h"
#include "platform/file_identity.h"
#include "platform/kernel.h"

namespace {

constexpr const char16_t* kRemoveOperation = u"remove encryption";
// The names tried for the new link while it is made aside.
constexpr int kLastAside = 9999;

std::filesystem::path Native(const std::u16string& path)
{
    return std::filesystem::path(KrBase::UTF8StringFromW(path));
}

std::u16string Wide(const std::filesystem::path& path)
{
    return KrBase::WStringFromUTF8(path.string());
}

// Removing the protection renamed the document that the link `link` led to (`document`, now gone
// for its clear form `clearFile`): the link follows it, as the document's own name did. A link
// named as the clear file, in the link's folder (the first free name, or the link's own), leads to
// the clear file, written as the old one was (a relative text stays relative where the link led
// straight to the document), and takes the old one's place. A link beside the document keeps its
// own name: the clear file's is the clear file's there. ERROR_SUCCESS with the new link's path in
// `made`; otherwise the reason and the name that could not be made, the old link as it was.
DWORD RelinkToClearFile(const std::u16string& link, const std::u16string& document, const std::u16string& clearFile,
                        std::u16string& made)
{
    namespace fs = std::filesystem;
    const fs::path linkPath = Native(link);
    const fs::path folder = linkPath.parent_path().empty() ? fs::path(".") : linkPath.parent_path();
    const fs::path clear = Native(clearFile);
    made = link;
    std::error_code ec;
    const fs::path text = fs::read_symlink(linkPath, ec);
    if (ec) return ERROR_FILE_NOT_FOUND;
    fs::path newText = clear;
    const fs::path hop = text.is_absolute() ? text : folder / text;
    const bool direct =
        !fs::is_symlink(fs::symlink_status(hop, ec)) && !ec && fs::equivalent(hop, Native(document), ec);
    if (direct && !ec) newText = text.parent_path() / clear.filename();
    const std::u16string target = Wide(newText);

    // Made aside first, then moved to its name in one step: to the link's own name over the old
    // one, to any other only where nothing is.
    const std::string name = clear.filename().string();
    std::u16string aside;
    for (int n = 1; aside.empty() && n <= kLastAside; ++n) {
        const std::u16string candidate = Wide(folder / (".krlink" + std::to_string(n)));
        if (CreateSymbolicLinkW(candidate.c_str(), target.c_str(), 0)) {
            aside = candidate;
        } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
            return GetLastError();
        }
    }
    if (aside.empty()) return ERROR_ALREADY_EXISTS;
    const fs::path clearNamed = folder / name;
    std::error_code besideError;
    const bool besideDocument = !fs::is_symlink(fs::symlink_status(clearNamed, besideError)) && !besideError &&
                                fs::equivalent(clearNamed, clear, besideError) && !besideError;
    DWORD error = ERROR_ALREADY_EXISTS;
    if (name == linkPath.filename().string() || besideDocument) {
        error = MoveFileExW(aside.c_str(), link.c_str(), MOVEFILE_REPLACE_EXISTING) ? ERROR_SUCCESS : GetLastError();
    } else {
        made = Wide(folder / name);
        if (GlobalTools::MoveToFreeFilepath(aside, made, error)) error = ERROR_SUCCESS;
        // Only the old link goes: it is one still, and what it leads to is the protected document,
        // which the command removes itself.
        if (error == ERROR_SUCCESS && fs::is_symlink(fs::symlink_status(linkPath, ec))) fs::remove(linkPath, ec);
    }
    // The link made aside, never what it leads to.
    if (error != ERROR_SUCCESS) DeleteFileW(aside.c_str());
    return error;
}

// The file `path` holds itself, looked at without asking anything of its shares.
bool InformationOf(const std::u16string& path, BY_HANDLE_FILE_INFORMATION& info)
{
    HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool ok = GetFileInformationByHandle(file, &info) != FALSE;
    CloseHandle(file);
    return ok;
}

// The protected file `source` stays (`removed` tells why, `error` the system's code): the removal
// is not done. The clear file `clearFile` written for it (as `made` found it) is taken back
// (wiped) where nothing else changed, so that there is no clear copy beside the protected file
// that the user was not told of; where it cannot be (a link was made to lead to it, or it was
// changed meanwhile) the user is told where it is. E_FAIL, the user told.
HRESULT RemovalNotDone(HWND owner, bool relinked, const std::u16string& source, const std::u16string& clearFile,
                       const BY_HANDLE_FILE_INFORMATION* made, KrBase::HeldRemoval removed, DWORD error)
{
    KrBase::HeldRemoval takeBack = KrBase::HeldRemoval::kFailed;
    DWORD takeBackError = ERROR_SUCCESS;
    if (!relinked && made) {
        FileLocker clear(clearFile);
        BY_HANDLE_FILE_INFORMATION now{};
        if (clear.Lock() && GetFileInformationByHandle(clear.Handle(), &now) &&
            now.dwVolumeSerialNumber == made->dwVolumeSerialNumber && now.nFileIndexHigh == made->nFileIndexHigh &&
            now.nFileIndexLow == made->nFileIndexLow) {
            takeBack = KrBase::RemoveHeldFile(clearFile, clear, *made, true);
            takeBackError = GetLastError();
        }
    }
    if (removed == KrBase::HeldRemoval::kFailed) {
        GlobalTools::ShowDocumentGuardError(owner, kRemoveOperation, source, error);
    } else if (removed == KrBase::HeldRemoval::kChanged &&
               (KrBase::IsFileReadOnly(source) ||
                platform::WhyFileCannotBeChanged(source.c_str()) == platform::ChangeRefusal::kImmutable)) {
        // Made read-only or immutable meanwhile (which a change of the file's times tells too): it
        // stays for that reason, which is what the person must know, not that it was replaced.
        GlobalTools::ShowDocumentGuardError(owner, kRemoveOperation, source, ERROR_ACCESS_DENIED);
    } else {
        GlobalTools::ShowFileGoneError(owner, source);
    }
    if (takeBack == KrBase::HeldRemoval::kPartlyWiped) {
        // Neither the decrypted content nor gone: the content is whole in the protected file only.
        GlobalTools::ShowPartlyWiped(owner, IDS_CLEAR_COPY_PARTLY_WIPED, IDS_PROTECTED_NOT_REMOVED_TITLE, clearFile,
                                     source, takeBackError);
    } else if (takeBack != KrBase::HeldRemoval::kRemoved) {
        GlobalTools::ShowMessage(owner, IDS_CLEAR_COPY_KEPT, IDS_PROTECTED_NOT_REMOVED_TITLE, MB_OK | MB_ICONWARNING,
                                 &clearFile);
    }
    return E_FAIL;
}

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

HRESULT CManager::ExtractLeafvaneChecked(HWND owner, const std::u16string& named, bool removeEncryption)
{
    const KrClassLog log("KrCOM3.CManager.ExtractLeafvane");
    // A link stands for the document it leads to: removing the protection replaces that document
    // by its clear form beside it, and the link follows it. A copy is only read, through the link.
    // A name that no file call here takes would be told as read-only or unopenable below.
    if (GlobalTools::ShowIfNameUnusable(owner, named, IDS_NAME_UNUSABLE_DOCUMENT)) {
        log(KrClassLog::kError, "The document's name holds a character no file call takes");
        return E_FAIL;
    }
    std::u16string source = named;
    if (removeEncryption && !GlobalTools::ResolveNamedDocument(owner, named, source)) return E_FAIL;
    // Held from the reading to the removal of the protected file: a second command on it (another
    // removal, a change of its users, an edit) is refused meanwhile, as in use, so that there is
    // one clear file and no change written in between is lost.
    FileLocker locker(source);
    if (removeEncryption) {
        if (KrBase::IsFileReadOnly(source)) {
            log(KrClassLog::kError, "Source file is read-only so we cannot remove encryption");
            GlobalTools::ShowMessage(owner, IDS_READ_ONLY_REMOVE_ENCRYPTION, IDS_READ_ONLY_FILE_TITLE,
                                     MB_OK | MB_ICONERROR, &source);
            return E_FAIL;
        }
        if (!locker.Lock()) {
            log(KrClassLog::kError, "Source file cannot be locked so we cannot remove encryption: error " +
                                        std::to_string(locker.LastError()));
            GlobalTools::ShowDocumentGuardError(owner, kRemoveOperation, source, locker.LastError());
            return E_FAIL;
        }
    }
    BY_HANDLE_FILE_INFORMATION read{};
    if (removeEncryption && !GetFileInformationByHandle(locker.Handle(), &read)) {
        log(KrClassLog::kError, "The held source file cannot be looked at");
        GlobalTools::ShowFileUnopenableError(owner, source);
        return E_FAIL;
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

    // Another program may have removed or replaced the file while it was read: what is at its name
    // now is not the file read, and is left alone.
    if (!locker.StillNamed()) {
        log(KrClassLog::kError, "The protected file was removed or replaced while it was read.");
        GlobalTools::ShowFileGoneError(owner, source);
        return E_FAIL;
    }
    // Held from here to its removal with the right to remove it: a program that has it open and
    // lets no one remove it (a decrypt reading it) is told now, before the clear file is written,
    // and none can open it so in between.
    const HANDLE removal = CreateFileW(source.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (removal == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        log(KrClassLog::kError, "The protected file cannot be removed: error " + std::to_string(error));
        GlobalTools::ShowDocumentGuardError(owner, kRemoveOperation, source, error);
        return E_FAIL;
    }
    struct CloseOnExit {
        HANDLE handle;
        ~CloseOnExit() { CloseHandle(handle); }
    } closeRemoval{removal};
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
    // The clear file as it was made, named a moment ago: only that file is taken back should the
    // protected one stay.
    BY_HANDLE_FILE_INFORMATION made{};
    const bool madeKnown = InformationOf(destination, made);
    if (source != named) {
        std::u16string link;
        if (const DWORD relinked = RelinkToClearFile(named, source, destination, link); relinked != ERROR_SUCCESS) {
            // The protected document stays as it was, and its clear form, made here a moment ago,
            // goes with the command's other clear traces.
            log(KrClassLog::kError, "The link could not be made to lead to the clear file; nothing is changed.");
            clearList.Add(destination);
            GlobalTools::ShowMoveFileErrors(owner, relinked, link);
            return E_FAIL;
        }
        log(KrClassLog::kDebug, "The link now leads to the clear file: " + KrBase::UTF8StringFromW(link));
    }
    log(KrClassLog::kDebug, "Move accomplished.");
    log(KrClassLog::kDebug, "Match the File attributes of the decrypted file to match the original encrypted file.");
    // Taken while the protected file is still there; given to the clear file only once that has gone.
    const DWORD attributes = GetFileAttributesW(source.c_str());
    // The protected file goes only while its name leads to the file read, as it was read: success
    // is told only once it is gone.
    const KrBase::HeldRemoval removed = KrBase::RemoveHeldFile(source, locker, read, false);
    const DWORD removeError = GetLastError();
    if (removed != KrBase::HeldRemoval::kRemoved) {
        log(KrClassLog::kError, "The protected file could not be removed: outcome " +
                                    std::to_string(static_cast<int>(removed)) + ", error " +
                                    std::to_string(removeError));
        locker.Unlock();
        return RemovalNotDone(owner, source != named, source, destination, madeKnown ? &made : nullptr, removed,
                              removeError);
    }
    if (attributes != INVALID_FILE_ATTRIBUTES)
        SetFileAttributesW(destination.c_str(),
                           attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    GlobalTools::TellWrittenUnderAnotherName(IDS_CLEAR_FILE_WRITTEN_AS, folder + result.contentFilename, destination);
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

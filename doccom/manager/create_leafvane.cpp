/*
 * Turns a clear file into a protected one beside it and then has the clear file removed.
 * CreateLeafvane checks the arguments and stops exceptions at the COM boundary;
 * CreateLeafvaneChecked does the work in an order that leaves the removal of the source to its
 * last line, so an earlier failure does not cost the user the document. The encryption itself is
 * CreateWPX, run by a worker controller on two streams that the checked method opened, with a
 * shared flag carrying a cancel back. The result is built in temporary files, optionally wrapped
 * in a PDF, and moved to its final name once complete.
 */
#include <cerrno>
#include <exception>
#include <filesystem>
#include <list>
#include <memory>
#include <system_error>

#include "baselib/KrBase.h"
#include "baselib/KrBasePDF.h"
#include "baselib/KrLogging.h"
#include "command_frame.h"
#include "doccom/CLocalPasswordDialog.h"
#include "doccom/ClearSourceGuard.h"
#include "doccom/DefaultIdentityController.h"
#include "doccom/GlobalTools.h"
#include "doccom/IStreamDevices.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/KrWPXFromClear.h"
#include "doccom/KrWorkerController.h"
#include "doccom/Manager.h"
#include "platform/com_stream.h"
#include "platform/kernel.h"
#include "pluginlib/KrEngine.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskLib.h"

namespace {

// The bound is inclusive: a source of 2048000000 bytes is taken, one of 2048000001 is refused. It
// also lies below 4294967295, which CreateWPX relies on when it narrows the length to 32 bits.
constexpr std::uint64_t kMaxSourceSize = 2048000000;
// The lower-cased extension of the file name alone: a dot in a folder name is no extension.
std::u16string LowerCaseExtensionFromFilepath(const std::u16string& path)
{
    // For "/v1.2/notes.TXT" the last slash is at index 5, so "notes.TXT" is examined; for
    // "/v1.2/notes" it is "notes", which has no dot. A path without a slash is taken whole.
    const std::size_t slash = path.rfind(u'/');
    return KrBase::LoweredExtensionFromFilepath(slash == std::u16string::npos ? path : path.substr(slash + 1));
}

// The full path of the file a stream writes; empty when it does not say.
std::u16string WrittenPath(IStream* stream)
{
    STATSTG stat{};
    if (!stream || FAILED(stream->Stat(&stat, STATFLAG_DEFAULT)) || !stat.pwcsName) return {};
    std::u16string path = stat.pwcsName;
    // STATFLAG_DEFAULT makes Stat allocate the name and hand it to the caller, so it is freed here
    // once it has been copied.
    CoTaskMemFree(stat.pwcsName);
    return path;
}

}  // namespace

// On success destination holds the name really used, which can differ from the one passed in; the
// caller must go on with that one.
bool CManager::MoveToFreeName(const std::u16string& temporary, std::u16string& destination, DWORD& error)
{
    return GlobalTools::MoveToFreeFilepath(temporary, destination, error);
}

// Runs inside the worker's task. True means that the whole protected stream was written and
// flushed. On false, cancelled tells the two endings apart: it is set to true for a cancel and
// left untouched for a failure, so the caller must start it at false. The caller adds no box of
// its own after false.
bool CManager::CreateWPX(const std::u16string& sourcePath, IStream* clear, IStream* wpx, HWND window, bool& cancelled)
{
    KrClassLog log("KrCOM3.CManager.CreateWPX");
    log(KrClassLog::kInfo, "Entering");
    std::shared_ptr<ToskLib> library;
    std::shared_ptr<KrStored> store;
    std::shared_ptr<ToskIdentity> sender;
    switch (PrepareSender(log, window, "KrCOM3.CManager.CreateWPX", library, store, sender)) {
        case SenderState::ready:
            break;
        case SenderState::cancelled:
            cancelled = true;
            return false;
        case SenderState::silent:
            return false;
        case SenderState::unexpected:
            GlobalTools::ShowUnexpectedError(window);
            return false;
    }

    // Taken before the first read, as the state against which the handlers below ask whether the
    // source has changed. STATFLAG_NONAME leaves no name to free. The throw lies outside the try
    // block, so it ends the task and is told by CreateLeafvaneChecked.
    STATSTG stat{};
    if (FAILED(clear->Stat(&stat, STATFLAG_NONAME))) throw std::runtime_error("Stat of the clear stream failed");
    try {
        IStreamInput input(clear);
        IStreamOutput output(wpx);
        // A write that sets badbit now throws at once and ends the conversion, instead of letting
        // it run on over a broken output.
        output.exceptions(std::ios_base::badbit);
        // The protected file records the clear file's name without its folder.
        const std::size_t slash = sourcePath.rfind(u'/');
        const std::u16string fileName = slash == std::u16string::npos ? sourcePath : sourcePath.substr(slash + 1);
        KrWPXFromClear conversion(sender, store, {}, &input, static_cast<uint32_t>(stat.cbSize.QuadPart), fileName,
                                  &output, u"", u"");
        log(KrClassLog::kDebug, "Carrying out WPX encryption");
        conversion.Run(true);
        // Data still buffered may fail only now, so the flush belongs inside the try block, where
        // a full disk can still be told. The test after it catches a failbit, for which the
        // exception mask does not throw.
        output.flush();
        if (!output) throw std::runtime_error("WPX stream write failed");
    } catch (const KrUserCancelledException&) {
        log(KrClassLog::kDebug, "User canceled during WPX encryption");
        cancelled = true;
        return false;
    } catch (const ToskException&) {
        log(KrClassLog::kError, "ToskException occured during WPX encryption");
        // True means the user has been told that the source changed, so the general box is skipped
        // and one failure gives one message.
        if (GlobalTools::ShowIfSourceChanged(window, clear, stat, sourcePath)) return false;
        GlobalTools::ShowUnexpectedError(window);
        return false;
    } catch (...) {
        // Read before anything else in the handler, because logging or a stream call could
        // overwrite the thread's last error, on which the disk-space test below depends.
        const DWORD error = GetLastError();
        if (GlobalTools::ShowIfSourceChanged(window, clear, stat, sourcePath)) return false;
        // A disk without room for the protected file is told as such, as the move into place tells
        // it where the temporary folder lies on another disk.
        if (GlobalTools::FailedForSpace(error, WrittenPath(wpx), stat.cbSize.QuadPart)) {
            log(KrClassLog::kError, "The disk of the temporary files is full");
            GlobalTools::ShowTemporariesFullError(window, WrittenPath(wpx),
                                                  GlobalTools::GetProtectedFilepathForSource(sourcePath));
            return false;
        }
        log(KrClassLog::kError, "Unexpected error occured during WPX encryption");
        GlobalTools::ShowUnexpectedError(window);
        return false;
    }
    log(KrClassLog::kDebug, "WPX encryption completed successfully");
    log(KrClassLog::kInfo, "Exiting");
    return true;
}

STDMETHODIMP CManager::CreateLeafvane(LONGLONG ParentHwnd, BSTR SourcePath)
{
    const krmanager::FileCommandLog log("KrCOM3.CManager.CreateLeafvane");
    HWND owner = nullptr;
    std::u16string source;
    if (HRESULT hr = log.CheckArguments(ParentHwnd, SourcePath, owner, source); FAILED(hr)) return hr;
    try {
        return CreateLeafvaneChecked(owner, source);
    } catch (...) {
        // No exception leaves a COM method.
        log(KrClassLog::kError, "Unexpected exception.");
        GlobalTools::ShowUnexpectedError(owner);
        return E_FAIL;
    }
}

// Gives S_OK when the protected file is written and the clear one removed, KR_S_CLEAR_FILE_REMAINS
// when it is written but the removal did not succeed, KR_E_COMMAND_CANCELLED for a cancel, and
// E_FAIL otherwise. The checks on size, name and attributes come first, before a temporary file is
// made or the user has to wait.
HRESULT CManager::CreateLeafvaneChecked(HWND owner, const std::u16string& source)
{
    const KrClassLog log("KrCOM3.CManager.CreateLeafvane");
    // A link's content is read through it and protected beside it, but it is another name's: it
    // is never wiped, only the link goes, and the user is told where the clear content stays.
    std::u16string linkedTo;
    if (!GlobalTools::ResolveNamedDocument(owner, source, linkedTo)) return E_FAIL;
    // From here on an empty linkedTo means that source is not a link; the interrupt notice and the
    // final removal both go by that.
    if (linkedTo == source) linkedTo.clear();

    std::error_code sizeError;
    // The error_code overload reports a missing or unreadable file through sizeError instead of
    // throwing. It follows a link, so the size is that of the content to be encrypted.
    const std::uintmax_t size = std::filesystem::file_size(KrBase::UTF8StringFromW(source), sizeError);
    if (sizeError) {
        log(KrClassLog::kError, "Unexpected Error occured while trying to determine source file size");
        GlobalTools::ShowUnexpectedError(owner);
        return E_FAIL;
    }
    if (size > kMaxSourceSize) {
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

    log(KrClassLog::kDebug, "Opening SourcePath");
    // Held from the reading to the removal: another command of the suite is refused meanwhile, and
    // the clear file is removed only while it is what was read (an editor may save it anew).
    ClearSourceGuard guard(source);
    platform::com::ComPtr<IStream> clear;
    if (!guard.Open(owner, clear)) return E_FAIL;
    log(KrClassLog::kDebug, "SourcePath opened");

    log(KrClassLog::kDebug, "Acquiring temporary filepath");
    // Declared before the wpx stream, so on an early return the stream is released first and the
    // list goes after it.
    KrBase::TempFileList wpxList(false);
    const std::u16string wpxPath = KrBase::GetTempFilepath();
    if (wpxPath.empty()) {
        log(KrClassLog::kError, "Failed to acquire temporary filepath");
        GlobalTools::ShowUnexpectedError(owner);
        return E_FAIL;
    }
    log(KrClassLog::kDebug, "Temporary filepath acquired: " + KrBase::UTF8StringFromW(wpxPath));
    wpxList.Add(wpxPath);

    log(KrClassLog::kDebug, "Creating temporary file stream");
    platform::com::ComPtr<IStream> wpx;
    // Success is judged by the pointer, which stays null when the file cannot be created.
    SHCreateStreamOnFileEx(wpxPath.c_str(), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, FILE_ATTRIBUTE_NORMAL,
                           TRUE, nullptr, wpx.GetAddressOf());
    if (!wpx) {
        log(KrClassLog::kError, "Failed to create temporary file stream");
        GlobalTools::ShowUnexpectedError(owner);
        return E_FAIL;
    }
    log(KrClassLog::kDebug, "Temporary file stream created");

    const bool container = GlobalTools::IsWPXPDFWriterEnabled();
    log(KrClassLog::kDebug,
        container ? "User Settings dictate creation of WPXPDF" : "User Settings dictate creation of .wpx");

    log(KrClassLog::kDebug, "Encrypting sourcepath to create a .wpx in the wpxTemporaryPath");
    using Controller = KrWorkerController<bool, std::exception>;
    bool written = false;
    // Set by the worker, read once it has ended.
    auto cancelled = std::make_shared<bool>(false);
    {
        // The task holds its own references to the streams; it goes with this scope, so that the
        // clear file is closed when the wipe comes.
        Controller controller(owner, GlobalTools::LoadResourceString(IDS_PLEASE_WAIT),
                              GlobalTools::LoadResourceString(IDS_ENCRYPTING_FILE),
                              [this, source, clear, wpx, cancelled](HWND window) {
                                  // The captured ComPtrs keep both streams alive while the raw
                                  // pointers are in use. Boxes shown during the encryption belong
                                  // to the window the controller passes in, not to owner.
                                  return CreateWPX(source, clear.Get(), wpx.Get(), window, *cancelled);
                              });
        try {
            // A cancel can arrive in two ways: as UserException from the controller, or as a false
            // result with the shared flag set by CreateWPX. Both end as KR_E_COMMAND_CANCELLED.
            written = controller.Execute();
        } catch (const Controller::UserException&) {
            log(KrClassLog::kDebug, "User cancelled the encryption operation");
            return KR_E_COMMAND_CANCELLED;
        } catch (const Controller::UnexpectedException&) {
            log(KrClassLog::kError, "An unexpected error occured and encryption has terminated");
            GlobalTools::ShowUnexpectedError(owner);
            return E_FAIL;
        } catch (...) {
            // Whatever else ends the worker is told too: the user would otherwise see nothing happen.
            log(KrClassLog::kError,
                "Exception caught.  Deleting file at wpxTemporaryPath and showing an unexpected error message");
            GlobalTools::ShowUnexpectedError(owner);
            return E_FAIL;
        }
    }
    if (!written) {
        log(KrClassLog::kError, "The encryption operation did not terminate successfully");
        return *cancelled ? KR_E_COMMAND_CANCELLED : E_FAIL;
    }
    log(KrClassLog::kDebug, ".wpx has been successfully created");
    // The stream was opened with STGM_SHARE_EXCLUSIVE, so it must be closed before the file is
    // read by path for the container or moved.
    wpx.Reset();

    KrBase::TempFileList containerList(false);
    std::u16string result = wpxPath;
    if (container) {
        log(KrClassLog::kDebug, "Creating the WPXPDF in a temporary file");
        const std::u16string containerPath = KrBase::GetTempFilepath();
        // Listed before it is written, so that a container left half done by an exception is
        // covered too.
        containerList.Add(containerPath);
        try {
            KrBasePDF::WriteContainer(GlobalTools::GetReadMeSetting(), containerPath, wpxPath, u"EncryptedData.wpx",
                                      LowerCaseExtensionFromFilepath(source));
        } catch (...) {
            // Taken before the log line, for the same reason as in CreateWPX. The room needed is
            // judged by the size of the .wpx that was to be embedded.
            const DWORD error = GetLastError();
            log(KrClassLog::kError, "An exception occured while embedding the wpx inside a pdf");
            if (GlobalTools::FailedForSpace(error, containerPath, KrBase::FileSizeFromFilepath(wpxPath))) {
                GlobalTools::ShowTemporariesFullError(owner, containerPath,
                                                      GlobalTools::GetProtectedFilepathForSource(source));
            } else {
                GlobalTools::ShowUnexpectedError(owner);
            }
            return E_FAIL;
        }
        result = containerPath;
    }

    // The default name is kept apart because the move may change destination; comparing the two
    // afterwards shows whether the user must be told of another name.
    const std::u16string wanted = GlobalTools::GetProtectedFilepathForSource(source);
    std::u16string destination = wanted;
    log(KrClassLog::kDebug, "Default destination path: " + KrBase::UTF8StringFromW(destination));
    log(KrClassLog::kDebug, "Moving temporary encrypted file to destination path");
    DWORD error = ERROR_SUCCESS;
    if (!MoveToFreeName(result, destination, error)) {
        log(KrClassLog::kError, "Move failed.");
        GlobalTools::ShowMoveFileErrors(owner, error, destination);
        return E_FAIL;
    }
    log(KrClassLog::kDebug,
        "Checked if default path is available and selected: " + KrBase::UTF8StringFromW(destination));
    log(KrClassLog::kDebug, "Temporary encrypted file moved to permanent destination.");
    // The work is done from here, but for the clear file's removal: an interrupt says so.
    const ProtectDoneOnInterrupt done(source, destination, !linkedTo.empty());
    GlobalTools::TellWrittenUnderAnotherName(IDS_PROTECTED_FILE_WRITTEN_AS, wanted, destination);
    log(KrClassLog::kDebug, "Match the File attributes of the encrypted file to match the clear-Text file.");
    // Read while the source still exists, so this must come before the removal. Three bits are
    // carried over: hidden plus archive, 0x22, masked with 0x7 gives 0x2, hidden alone.
    // INVALID_FILE_ATTRIBUTES has all bits set and would turn on all three, hence the test. A
    // failure here does not stop the command.
    const DWORD attributes = GetFileAttributesW(source.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
        SetFileAttributesW(destination.c_str(),
                           attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));

    log(KrClassLog::kDebug, "Securely Delete (Wipe) the source file.");
    // The task's reference went with the controller's scope; this gives up the method's own, so
    // that it does not hold the file open during the wipe.
    clear.Reset();
    return guard.Remove(owner, linkedTo, destination) ? S_OK : KR_S_CLEAR_FILE_REMAINS;
}

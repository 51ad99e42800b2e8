#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "baselib/KrBasePDF.h"
#include "baselib/KrLogging.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/KrThreadCancel.h"
#include "doccom/Manager.h"
#include "platform/com_ptr.h"
#include "platform/com_stream.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/KrToskGlobal.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskReader.h"
#include "protected_input.h"
#include "tn/status.h"

namespace {

using platform::com::ComPtr;

// The reads of the body: clear output is written as soon as the reader gives it, so nothing
// larger than one piece is held.
constexpr ULONG kBodyPiece = 2048;
// The transport's flags of the document side's readers.
constexpr uint32_t kTransportFlags = 5;
// The text search's answer when it could not write what it found.
constexpr int kUnpackWriteFailed = 8;

// How an extraction ends early: told already (or cancelled), to be told as unexpected, or as a
// disk without room for what it writes.
struct Silent {};
struct Unexpected {};
struct DiskFull {};

void WriteAll(IStream* output, const unsigned char* bytes, uint32_t count)
{
    if (count == 0) return;
    ULONG written = 0;
    const HRESULT hr = output->Write(bytes, count, &written);
    if (hr == HRESULT_FROM_WIN32(ERROR_DISK_FULL) || hr == HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL)) throw DiskFull();
    if (FAILED(hr) || written != count) throw Unexpected();
}

// A copy of the input's protected data into `temporary` failed: for want of room there, or not.
bool UnpackFailedForSpace(const std::u16string& input, const std::u16string& temporary)
{
    const DWORD error = GetLastError();
    return GlobalTools::FailedForSpace(error, temporary, KrBase::FileSizeFromFilepath(input));
}

// Where the protected data of the input lies: the input itself, or a temporary file on `working`
// into which it was unpacked from an archive or a container (then `container` is set).
std::u16string LocateProtectedData(const std::u16string& input, KrBase::TempFileList& working, HWND window,
                                   const KrClassLog& log, bool& container)
{
    container = false;
    const std::u16string extension = KrBase::LoweredExtensionFromFilepath(input);
    if (extension == u"zip") {
        if (KrBase::GetZipArchiveComment(input).find(krmanager::kMarkerTag) == std::u16string::npos) return input;
        const std::u16string temporary = KrBase::GetTempFilepath();
        if (temporary.empty()) {
            log(KrClassLog::kError, "Could not create temporary wpx file for zip extraction");
            throw Unexpected();
        }
        working.Add(temporary);
        if (!KrBase::ExtractZipEntryToFile(input, krmanager::kEmbeddedName, temporary)) {
            log(KrClassLog::kError, "Could not extract encrypted data from zip file to temporary wpx file.");
            if (UnpackFailedForSpace(input, temporary)) throw DiskFull();
            throw Unexpected();
        }
        return temporary;
    }
    if (extension != u"pdf") return input;

    log(KrClassLog::kDebug, "Decrypting wpxpdf file");
    const std::u16string marker = KrBasePDF::GetPDFOrvantaComment(input);
    const bool marked = marker.find(krmanager::kMarkerTag) != std::u16string::npos;
    if (marked && !krmanager::IsSupportedContainerMarker(marker)) {
        log(KrClassLog::kError, "Input wpxpdf file is of a non-supported version");
        GlobalTools::ShowMessage(window, IDS_UNSUPPORTED_FORMAT, IDS_UNSUPPORTED_FORMAT_TITLE, MB_OK | MB_ICONERROR);
        throw Silent();
    }
    int error = 0;
    HRESULT hr = S_OK;
    bool found = KrBasePDF::IsEncryptedDataAttachmentInPDF(input, &error, &hr);
    if (!found) {
        log(KrClassLog::kDebug, "Encrypted data atttachment not found");
        log(KrClassLog::kDebug, "Searching using a backup method");
        error = 0;
        hr = S_OK;
        found = KrBasePDF::IsEncryptedDataAttachmentInPDF2(input, &hr, &error);
        if (!found) {
            log(KrClassLog::kDebug, "Encrypted data atttachment not found with the backup method");
            log(KrClassLog::kDebug,
                FormatString("KrBasePDF::IsEncryptedDataAttachmentInPDF2() returned error = %d", error));
            log(KrClassLog::kDebug, FormatString("KrBasePDF::IsEncryptedDataAttachmentInPDF2() returned hr = %u",
                                                 static_cast<unsigned>(hr)));
        }
    }
    // A PDF with nothing of a container goes to the reader as it is, which tells what it is.
    if (!marked && !found) return input;

    const std::u16string temporary = KrBase::GetTempFilepath();
    if (temporary.empty()) {
        log(KrClassLog::kError, "Could not create temporary wpx file for pdf attachment extraction");
        throw Unexpected();
    }
    working.Add(temporary);
    try {
        KrBasePDF::InflateStreamObject(input, temporary);
    } catch (...) {
        log(KrClassLog::kError, "Could not extract encrypted data from pdf file to temporary wpx file.");
        log(KrClassLog::kDebug, "Try to extract it irrespective of the PDF file format");
        if (const int failed = KrBasePDF::ExtractEncryptedDataAttachment(input, temporary); failed != 0) {
            // Its write into the temporary failed: a disk without room says nothing of the file.
            if (failed == kUnpackWriteFailed && UnpackFailedForSpace(input, temporary)) throw DiskFull();
            log(KrClassLog::kError,
                FormatString("Could not extract encrypted data from pdf file to temporary wpx file. error %d", failed));
            log(KrClassLog::kError, "Assuming file is damaged. Showing an error to the user.");
            GlobalTools::ShowInvalidLeafvaneError(window, input);
            throw Silent();
        }
    }
    container = true;
    return temporary;
}

// Steps from the library on: read the header, choose the identity, decrypt the body into the
// clear file, name the content.
void Decrypt(const std::u16string& source, const std::u16string& wpxInput, bool fromContainer,
             const std::u16string& clearPath, HWND window, ExtractWPXResult& result, const KrClassLog& log)
{
    log(KrClassLog::kDebug, "Acquiring KrLib.");
    result.library = GlobalTools::NewToskLibForClient();
    if (!result.library) {
        log(KrClassLog::kError, "Failed to create ToskLib.");
        throw Unexpected();
    }
    log(KrClassLog::kDebug, "KrLib acquired.");
    if (fromContainer && !krmanager::MatchesContainerChecksum(result.library->LibCtx(), source, wpxInput)) {
        log(KrClassLog::kError, "The embedded file does not match the container's checksum.");
        GlobalTools::ShowInvalidLeafvaneError(window, source);
        throw Silent();
    }
    log(KrClassLog::kDebug, "Acquiring KrStored.");
    result.store = GlobalTools::OpenLocalKeyStore(result.library);
    if (!result.store) {
        log(KrClassLog::kError, "Failed to create KrStored.");
        throw Unexpected();
    }
    log(KrClassLog::kDebug, "KrStored acquired.");
    if (!RefreshAndValidateClientPolicyOrShowError(result.library, result.store, window, "KrCOM3.CManager.ExtractWPX"))
        throw Silent();

    ComPtr<IStream> input;
    if (FAILED(SHCreateStreamOnFileEx(wpxInput.c_str(), STGM_READ, FILE_ATTRIBUTE_NORMAL, FALSE, nullptr,
                                      input.GetAddressOf())) ||
        !input) {
        log(KrClassLog::kError, "Unable to open input file: " + KrBase::UTF8StringFromW(wpxInput));
        GlobalTools::ShowFileUnopenableError(window, source);
        throw Silent();
    }

    KrIdentityManagerImpl identities;
    identities.SetStored(result.store);
    identities.RefreshStored();

    std::shared_ptr<ToskFileReader> reader = result.library->NewFileReader();
    std::shared_ptr<ToskTransport> transport = result.library->NewTransport(
        window, static_cast<uint32_t>(result.store->GetParamDownloadTransportTimeout()), kTransportFlags);
    if (!reader || !transport) {
        log(KrClassLog::kError, "Failed to create the reader or its transport.");
        throw Unexpected();
    }
    transport->SetUserPass("", "");
    reader->SetTransport(transport);
    StartReading(*reader);

    log(KrClassLog::kDebug, "Beginning read of wpx data");
    if (!krmanager::FeedHeaderUntilRecipientChoice(*reader, input.Get())) {
        // A file cut before its recipient list is damaged, not nothing.
        log(KrClassLog::kError, "The input ends before its recipient list.");
        GlobalTools::ShowInvalidLeafvaneError(window, source);
        throw Silent();
    }
    if (!CManager::ChooseDecryptionIdentity(*reader, result.library, result.store, window, source, result))
        throw Silent();

    log(KrClassLog::kDebug, "Creating output file");
    ComPtr<IStream> output;
    if (FAILED(SHCreateStreamOnFileEx(clearPath.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                      FILE_ATTRIBUTE_NORMAL, TRUE, nullptr, output.GetAddressOf())) ||
        !output) {
        log(KrClassLog::kError, "Error occured while creating output file: " + KrBase::UTF8StringFromW(clearPath));
        throw Unexpected();
    }

    log(KrClassLog::kDebug, "UpdateReaderUntilDone: Feed data into reader as 2048 bytes chucks");
    std::vector<unsigned char> piece(kBodyPiece);
    for (;;) {
        if (IsThreadCancelRequested()) {
            log(KrClassLog::kDebug, "User cancelled during the body.");
            result.cancelled = true;
            throw Silent();
        }
        ULONG got = 0;
        if (FAILED(input->Read(piece.data(), kBodyPiece, &got))) throw Unexpected();
        if (got == 0) break;
        for (uint32_t offset = 0; offset < got;) {
            uint32_t consumed = 0;
            const uint32_t produced = reader->Update(piece.data() + offset, got - offset, &consumed);
            WriteAll(output.Get(), reader->Output(), produced);
            if (consumed == 0 && produced == 0) throw Unexpected();
            offset += consumed;
        }
    }
    uint32_t length = 0;
    const unsigned char* last = reader->ReadFinal(&length);
    WriteAll(output.Get(), last, length);
    output.Reset();
    // The clear bytes came out before the signature could be checked: a file that does not hold
    // what its signer signed is damaged, and what it gave is wiped with the failure.
    if (!reader->ContentIntact()) {
        log(KrClassLog::kError, "The content does not match its signature: the file is damaged.");
        GlobalTools::ShowInvalidLeafvaneError(window, source);
        throw Silent();
    }

    result.contentFilename = krmanager::ContentFilename(reader->FileName(), source);
    log(KrClassLog::kDebug, "Content filename: " + KrBase::UTF8StringFromW(result.contentFilename));
}

}  // namespace

ExtractWPXResult CManager::ExtractWPX(const std::u16string& encryptedFilePath, const std::u16string& clearPath,
                                      HWND window)
{
    const KrClassLog log("KrCOM3.CManager.ExtractWPX");
    log(KrClassLog::kInfo, "Entering");
    log(KrClassLog::kDebug, "encryptedFilePath: " + KrBase::UTF8StringFromW(encryptedFilePath));
    log(KrClassLog::kDebug, "clearPath: " + KrBase::UTF8StringFromW(clearPath));
    ExtractWPXResult result;
    if (encryptedFilePath.empty() || clearPath.empty()) {
        log(KrClassLog::kError, "Empty encryptedFilePath or empty clearPath");
        log(KrClassLog::kInfo, "Leaving");
        return result;
    }
    // Its reads open it by name more than once: a document replaced between them is told so, not
    // as damaged.
    const GlobalTools::ReadingDocument reading(encryptedFilePath);
    try {
        // The protected data unpacked from a wrapper; it is no clear content.
        KrBase::TempFileList working(false);
        bool fromContainer = false;
        const std::u16string wpxInput = LocateProtectedData(encryptedFilePath, working, window, log, fromContainer);
        Decrypt(encryptedFilePath, wpxInput, fromContainer, clearPath, window, result, log);
        result.ok = true;
        log(KrClassLog::kDebug, "ExtractWPX completed successfully.");
    } catch (const Silent&) {
    } catch (const DiskFull&) {
        // Where the temporary folder lies on another disk than the document, that folder is what
        // is full, not the place the clear file would go.
        log(KrClassLog::kError, "The disk of the temporary files is full.");
        GlobalTools::ShowExtractTemporariesFullError(window, clearPath, encryptedFilePath);
    } catch (const ToskException& e) {
        if (e.Code() != TN_ERROR_UNSUPPORTED) log(KrClassLog::kError, FormatString("ToskException: %d", e.Code()));
        GlobalTools::ShowInvalidLeafvaneError(window, encryptedFilePath);
    } catch (...) {
        log(KrClassLog::kError, "Unexpected error during the extraction.");
        GlobalTools::ShowUnexpectedError(window);
    }
    // Whatever was written of the clear content goes with a failure.
    if (!result.ok) KrBase::SecureDeleteFile(clearPath);
    log(KrClassLog::kInfo, "Leaving");
    return result;
}

std::function<ExtractWPXResult(HWND)> CManager::ExtractWPXTask(std::u16string encryptedFilePath,
                                                               std::u16string clearPath)
{
    return [encryptedFilePath = std::move(encryptedFilePath), clearPath = std::move(clearPath)](HWND window) {
        return ExtractWPX(encryptedFilePath, clearPath, window);
    };
}

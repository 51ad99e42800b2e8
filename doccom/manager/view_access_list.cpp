/*
 * Shows who can open a protected file by reading only as far into it as its recipient list. A PDF
 * container is first checked for its marker, then the start of the protected data inside it is
 * extracted to a temporary file; any other file is read where it is. A reader is fed from that
 * input, and the names it yields are put back in file order and handed to a dialog. If the
 * extracted start turns out too short for the header, the whole protected file is extracted and
 * read once more with a new reader.
 */
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "baselib/KrBasePDF.h"
#include "baselib/KrLogging.h"
#include "command_frame.h"
#include "doccom/CViewAccessListDialog.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/Manager.h"
#include "platform/com_ptr.h"
#include "platform/com_stream.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/KrToskGlobal.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskReader.h"
#include "protected_input.h"
#include "tn/status.h"

namespace {

constexpr uint32_t kTransportFlags = 5;
// How much of a container's protected file is taken out for its header: the whole file only when
// the header turns out to be longer.
constexpr std::uint64_t kHeaderPrefix = 1 << 20;

}  // namespace

// The COM entry point: it checks the arguments and turns any exception that escapes
// ViewAccessListChecked into a message and E_FAIL, so that none crosses the interface to the
// caller.
STDMETHODIMP CManager::ViewAccessList(LONGLONG ParentHwnd, BSTR SourcePath)
{
    const krmanager::FileCommandLog log("KrCOM3.CManager.ViewAccessList", "Leaving");
    HWND owner = nullptr;
    std::u16string source;
    if (HRESULT hr = log.CheckArguments(ParentHwnd, SourcePath, owner, source); FAILED(hr)) return hr;
    try {
        return ViewAccessListChecked(owner, source);
    } catch (...) {
        log(KrClassLog::kError, "Unexpected exception.");
        GlobalTools::ShowUnexpectedError(owner);
        return E_FAIL;
    }
}

// Each E_FAIL returned from here follows a message to the user, so the caller need not show
// another. A ToskException raised while reading is handled here; other exceptions are left to
// ViewAccessList.
HRESULT CManager::ViewAccessListChecked(HWND owner, const std::u16string& source)
{
    const KrClassLog log("KrCOM3.CManager.ViewAccessList");
    // A name that no file call here takes would be told as in use below.
    if (GlobalTools::ShowIfNameUnusable(owner, source, IDS_NAME_UNUSABLE_DOCUMENT)) {
        log(KrClassLog::kError, "The document's name holds a character no file call takes");
        return E_FAIL;
    }
    // Protected data only: nothing clear is ever written here.
    KrBase::TempFileList temporaries(false);
    // Stays equal to source unless the input is a container. The first readHeader call below
    // relies on that difference to know whether the input may be cut.
    std::u16string wpxPath = source;
    if (KrBase::LoweredExtensionFromFilepath(source) == u"pdf") {
        log(KrClassLog::kDebug, "Input file is wpxpdf, need to extract wpx to temp");
        std::u16string marker = KrBasePDF::GetPDFOrvantaComment(source);
        // The second lookup runs only when the first finds nothing. Its return code is just
        // logged; whether the file is accepted depends on the marker text alone.
        if (marker.empty()) {
            const int code = KrBasePDF::GetPDFOrvantaComment2(source, marker);
            log(KrClassLog::kDebug, FormatString("KrBasePDF::GetPDFOrvantaComment2() returned %d", code));
        }
        // The tag is tested before the version, so that a PDF without our marker is told as
        // invalid and only a marked one can be told as an unsupported format.
        if (marker.find(krmanager::kMarkerTag) == std::u16string::npos) {
            log(KrClassLog::kError, "No comment present in wpxpdf, must be damaged");
            GlobalTools::ShowInvalidLeafvaneError(owner, source);
            return E_FAIL;
        }
        if (!krmanager::IsSupportedContainerMarker(marker)) {
            log(KrClassLog::kError, "Input wpxpdf file is of a non-supported version");
            GlobalTools::ShowMessage(owner, IDS_UNSUPPORTED_FORMAT, IDS_UNSUPPORTED_FORMAT_TITLE, MB_OK | MB_ICONERROR);
            return E_FAIL;
        }
        wpxPath = KrBase::GetTempFilepath();
        if (wpxPath.empty()) {
            log(KrClassLog::kError, "Could not create temporary wpx file for pdf attachment extraction");
            GlobalTools::ShowUnexpectedError(owner);
            return E_FAIL;
        }
        // Listed before the extraction starts, so a file left half written by a throw is covered
        // too.
        temporaries.Add(wpxPath);
        try {
            KrBasePDF::InflateStreamObject(source, wpxPath, kHeaderPrefix);
        } catch (...) {
            log(KrClassLog::kError, "Could not extract encrypted data from pdf file to temporary wpx file.");
            GlobalTools::ShowInvalidLeafvaneError(owner, source);
            return E_FAIL;
        }
        log(KrClassLog::kDebug, "Path to wpx file is: " + KrBase::UTF8StringFromW(wpxPath));
    }

    log(KrClassLog::kDebug, "Acquiring ToskLib");
    const std::shared_ptr<ToskLib> library = GlobalTools::NewToskLibForClient();
    if (!library) {
        log(KrClassLog::kError, "Failed to create ToskLib");
        GlobalTools::ShowUnexpectedError(owner);
        return E_FAIL;
    }
    log(KrClassLog::kDebug, "Acquiring KrStored");
    const std::shared_ptr<KrStored> store = GlobalTools::OpenLocalKeyStore(library);
    if (!store) {
        log(KrClassLog::kError, "Failed to create KrStored");
        GlobalTools::ShowUnexpectedError(owner);
        return E_FAIL;
    }

    // Feeds a new reader from the start of the WPX input until it has the recipient list. Tells
    // the user when the input cannot be read or ends first, unless `mayBeCut` and it stops at the part taken out: the
    // input may be only the beginning of a container's protected file, and nothing is told.
    enum class Header { kRead, kTold, kCutShort };
    // Declared outside the lambda because FillSlate needs it after the reading. Each readHeader
    // call replaces it, so a second pass carries over nothing from the first.
    std::shared_ptr<ToskFileReader> reader;
    auto readHeader = [&](bool mayBeCut) -> Header {
        platform::com::ComPtr<IStream> input;
        if (FAILED(SHCreateStreamOnFileEx(wpxPath.c_str(), STGM_READ, FILE_ATTRIBUTE_NORMAL, FALSE, nullptr,
                                          input.GetAddressOf())) ||
            !input) {
            log(KrClassLog::kError, "Failed to open wpxFilePath");
            GlobalTools::ShowFileUnopenableError(owner, wpxPath);
            return Header::kTold;
        }
        reader = library->NewFileReader();
        if (!reader) {
            log(KrClassLog::kError, "Null pReader");
            GlobalTools::ShowUnexpectedError(owner);
            return Header::kTold;
        }
        const std::shared_ptr<ToskTransport> transport = library->NewTransport(
            owner, static_cast<uint32_t>(store->GetParamDownloadTransportTimeout()), kTransportFlags);
        if (!transport) {
            log(KrClassLog::kError, "Null pTransport");
            GlobalTools::ShowUnexpectedError(owner);
            return Header::kTold;
        }
        transport->SetUserPass("", "");
        reader->SetTransport(transport);
        StartReading(*reader);
        log(KrClassLog::kDebug, "Beginning read of wpx data");
        if (krmanager::FeedHeaderUntilRecipientChoice(*reader, input.Get())) return Header::kRead;
        // A size of exactly 1048576 bytes means the extraction may have stopped at its limit. A
        // smaller file, say 300000 bytes, was extracted whole and really does end early. A
        // protected file of exactly that limit also lands here, which costs one more extraction
        // before the second pass tells the user.
        if (mayBeCut && KrBase::FileSizeFromFilepath(wpxPath) == kHeaderPrefix) return Header::kCutShort;
        log(KrClassLog::kError, "The input ends before its recipient list.");
        GlobalTools::ShowInvalidLeafvaneError(owner, wpxPath);
        return Header::kTold;
    };

    std::vector<std::u16string> addresses;
    try {
        Header header = readHeader(wpxPath != source);
        if (header == Header::kCutShort) {
            // A header longer than the part taken out: all of the protected file, once.
            log(KrClassLog::kDebug, "The header goes on past the part taken out; taking out all of it");
            try {
                // Without a limit this time, into the same temporary file, so wpxPath and its
                // entry in the temporaries stay valid.
                KrBasePDF::InflateStreamObject(source, wpxPath);
            } catch (...) {
                log(KrClassLog::kError, "Could not extract encrypted data from pdf file to temporary wpx file.");
                GlobalTools::ShowInvalidLeafvaneError(owner, source);
                return E_FAIL;
            }
            // With false, an input that still ends early is told to the user instead of asking for
            // another extraction.
            header = readHeader(false);
        }
        if (header != Header::kRead) return E_FAIL;
        ToskIdentitySlate slate;
        reader->FillSlate(slate);
        // The slate is sorted by name; the list shows the file's own order.
        const auto count = static_cast<uint32_t>(slate.Identities().size());
        // Maps a recipient's place in the file to its index in the slate. If sorted entries 0, 1
        // and 2 have list indexes 2, 0 and 1, the map holds 0→1, 1→2, 2→0, and walking it visits
        // entries 1, 2, 0.
        std::map<uint32_t, uint32_t> bySlot;
        for (uint32_t i = 0; i < count; ++i) {
            // ChosenListIndex answers for the chosen entry only, so each one is chosen in turn.
            // The slate is local, and the choice left on it at the end is not used.
            slate.SetChosen(i);
            bySlot.emplace(slate.ChosenListIndex(), i);
        }
        for (const auto& [slot, i] : bySlot) {
            // One entry that cannot be turned into an identity fails the whole command, so the
            // user never sees a list with a recipient silently left out.
            const std::string encoding = slate.EncodingAt(i);
            if (encoding.empty()) {
                log(KrClassLog::kError, "Identity encoding is empty");
                GlobalTools::ShowUnexpectedError(owner);
                return E_FAIL;
            }
            const std::shared_ptr<ToskIdentity> identity = library->NewIdentityFromEncoding(encoding);
            if (!identity) {
                log(KrClassLog::kError, "NULL pToskIdentity");
                GlobalTools::ShowUnexpectedError(owner);
                return E_FAIL;
            }
            addresses.push_back(KrBase::WStringFromUTF8(identity->CommonName()));
        }
    } catch (const ToskException& e) {
        log(KrClassLog::kError, FormatString("ToskException: %d", e.Code()));
        GlobalTools::ShowInvalidLeafvaneError(owner, wpxPath);
        return E_FAIL;
    }

    log(KrClassLog::kDebug, "Showing 'View Access List' dialog");
    // Named after source, since wpxPath may be a temporary name the user has never seen.
    CViewAccessListDialog dialog(KrBase::FilenameFromFilepath(source), std::move(addresses));
    // The dialog's result is ignored: however it is closed, the command has done its work.
    dialog.DoModal(owner);
    return S_OK;
}

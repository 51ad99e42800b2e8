// File-type tests: PDF containers, Office 2007 documents and those the suite protected.
#include "baselib/KrFileTools.h"

#include <array>

#include "baselib/KrBase.h"
#include "baselib/KrBasePDF.h"
#include "baselib/KrLogging.h"
#include "platform/com_ptr.h"
#include "platform/core_debug.h"
#include "platform/ole.h"

namespace {

constexpr char16_t kLeafvaneKey[] = u"Software\\Orvanta\\Leafvane";
constexpr char16_t kComponentsKey[] = u"SOFTWARE\\Orvanta\\InstalledComponents";

// The container test; `comment` gets the marker text it read, when it got that far.
bool IsKrPDF(const std::u16string& path, bool minimalCheckDefault, std::u16string* comment)
{
    KrScopeLogger trace("KrBaseLib", "KrFileTools::FilePathIsKrPDF", 4);
    auto log = [&](const std::string& text) { trace.WriteAt(5, text); };

    // The caller's default holds unless the registry says 0 or 1. The user's value is read first
    // and the machine's only when that read gives -1, so a user value of 2 hides the machine's
    // setting and still leaves the default in force.
    bool minimal = minimalCheckDefault;
    DWORD setting = KrBase::GetUserRegistryDword(kLeafvaneKey, u"WPXPDFMinimalCheck", static_cast<DWORD>(-1));
    if (setting == static_cast<DWORD>(-1)) {
        setting = KrBase::GetMachineRegistryDword(kLeafvaneKey, u"WPXPDFMinimalCheck", static_cast<DWORD>(-1));
    }
    if (setting == 1) {
        minimal = true;
        log("WPXPDF minimal check enabled in Registry");
    } else if (setting == 0) {
        minimal = false;
        log("WPXPDF minimal check disabled in Registry");
    }

    // Both name and reader checks come before the file's content is looked at. Leaving here keeps
    // `*comment` as the caller passed it.
    if (KrBase::LoweredExtensionFromFilepath(path) != u"pdf") {
        log("Extension is not pdf");
        return false;
    }
    if (KrBase::IsWPXPDFReaderDisabled()) {
        log("WPXPDF Reader is disabled");
        return false;
    }
    *comment = KrBasePDF::GetPDFOrvantaComment(path);
    // The marker may stand anywhere in the text, not just at its start.
    if (comment->find(u"Orvanta:") != std::u16string::npos) {
        log("Orvanta: comment found");
        return true;
    }
    log("Orvanta: comment not found");
    // A minimal check ends with the marker text. Only the full check goes on to the two attachment
    // searches below.
    if (minimal) return false;

    log("Checking for encrypted data attachment");
    // Both searches write to this pair, so the first one's values must be logged before the second
    // call. The two functions take the pointers in opposite order.
    int error = 0;
    HRESULT hr = S_OK;
    if (KrBasePDF::IsEncryptedDataAttachmentInPDF(path, &error, &hr)) {
        log("Encrypted data attachment found");
        return true;
    }
    log("Encrypted data attachment not found");
    log(FormatString("IsEncryptedDataAttachmentInPDF() returned error %d", error));
    log(FormatString("IsEncryptedDataAttachmentInPDF() returned HRESULT 0x%X", static_cast<unsigned>(hr)));

    log("Re-checking for encrypted data attachment irrespective of the PDF file format");
    if (KrBasePDF::IsEncryptedDataAttachmentInPDF2(path, &hr, &error)) {
        log("Encrypted data attachment found");
        return true;
    }
    log("Encrypted data attachment not found");
    log(FormatString("IsEncryptedDataAttachmentInPDF2() returned error %d", error));
    log(FormatString("IsEncryptedDataAttachmentInPDF2() returned HRESULT 0x%X", static_cast<unsigned>(hr)));
    return false;
}

// The extension field of the marker text `comment` (the metadata's text when it is empty).
std::u16string RecordedExtensionFromComment(const std::u16string& path, std::u16string comment)
{
    // Text that is already there is used as it stands; the second read is made only for an empty
    // one.
    if (comment.empty()) {
        int error = KrBasePDF::GetPDFOrvantaComment2(path, comment);
        // An error is only reported to the debugger. Control still goes on to the split, with
        // whatever `comment` holds by then.
        if (error >= 1) {
            OutputDebugStringW(
                (u"KrFileTools::FileExtensionFromKrPDF() - KrBasePDF::GetPDFOrvantaComment2() returned the following "
                 u"comment >>" +
                 comment)
                    .c_str());
            char text[512];
            std::snprintf(text, sizeof text, "KrBasePDF::GetPDFOrvantaComment2() returned error %d", error);
            OutputDebugStringA(text);
        }
    }
    std::list<std::u16string> pieces = KrBase::SplitString(comment, u":", u" \t\r\n");
    // This guard keeps `std::next` from stepping past the end of the list. Pieces "Orvanta", "1",
    // "docx" give "docx"; two pieces give an empty result.
    if (pieces.size() < 3) return {};
    return *std::next(pieces.begin(), 2);
}

}  // namespace

namespace KrFileTools {

bool FilePathIsKrPDF(const std::u16string& path, bool minimalCheckDefault)
{
    std::u16string comment;
    return IsKrPDF(path, minimalCheckDefault, &comment);
}

bool FilePathIsKrPDFWithExtension(const std::u16string& path, bool minimalCheckDefault,
                                  std::u16string* recordedExtension)
{
    // The test passed the extension and reader checks that GetPDFOrvantaComment makes, so the
    // marker text it read is the one RecordedExtensionFromKrPDF would read again.
    std::u16string comment;
    // On false, `*recordedExtension` is left untouched, so the caller must not read a result from
    // it.
    if (!IsKrPDF(path, minimalCheckDefault, &comment)) return false;
    // A null pointer is accepted and skips the extraction. The extension keeps the case it was
    // recorded in, unlike that of FileExtensionFromKrPDF.
    if (recordedExtension) *recordedExtension = RecordedExtensionFromComment(path, std::move(comment));
    return true;
}

std::u16string RecordedExtensionFromKrPDF(const std::u16string& path)
{
    // Makes no test of whether the file is protected; a text with fewer than three fields simply
    // gives an empty string.
    return RecordedExtensionFromComment(path, KrBasePDF::GetPDFOrvantaComment(path));
}

std::u16string FileExtensionFromKrPDF(const std::u16string& path)
{
    return KrBase::LoweredString(RecordedExtensionFromKrPDF(path));
}

bool IsProtectedOfficeDocument(const std::u16string& path)
{
    platform::com::ComPtr<IStorage> storage;
    // An ordinary docx is a zip package and not a compound file, so it fails here. So does a
    // missing file or one open elsewhere for writing: false does not prove that the document is
    // unprotected.
    if (FAILED(StgOpenStorageEx(path.c_str(), STGM_READ | STGM_SHARE_DENY_WRITE, STGFMT_STORAGE, 0, nullptr, nullptr,
                                IID_IStorage, reinterpret_cast<void**>(&storage))) ||
        !storage) {
        return false;
    }
    platform::com::ComPtr<IStream> stream;
    // Streams inside a compound file have to be opened with exclusive sharing, whatever mode the
    // storage has. Documents encrypted by Office itself carry this stream too, hence the look at
    // its first bytes.
    if (FAILED(storage->OpenStream(u"EncryptedPackage", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream)) ||
        !stream) {
        return false;
    }
    char start[4] = {};
    ULONG got = 0;
    // A stream shorter than four bytes can be read without a failure code, so the count is checked
    // as well.
    if (FAILED(stream->Read(start, sizeof start, &got)) || got < sizeof start) return false;
    // The length is given because `start` has no terminating null.
    return std::string(start, 4) == "ICE0";
}

bool IsEncryptedOfficeDocument(const std::u16string& path)
{
    // Gives the same answer as the test above, so encryption without the "ICE0" start counts as
    // false here too.
    return IsProtectedOfficeDocument(path);
}

// Expects the extension without its dot, in any case: "DOCX" matches, ".docx" does not.
bool IsOffice2007Extension(const std::u16string& extension)
{
    // The size must equal the number of entries. A larger one would leave null pointers at the end
    // for the loop to compare against.
    static constexpr std::array<const char16_t*, 17> kExtensions = {
        u"docx", u"docm", u"dotx", u"dotm", u"xlsx", u"xlsm", u"xltx", u"xltm", u"xlsb",
        u"xlam", u"pptx", u"pptm", u"potx", u"potm", u"ppam", u"ppsx", u"ppsm"};
    std::u16string lowered = KrBase::LoweredString(extension);
    for (const char16_t* candidate : kExtensions) {
        if (lowered == candidate) return true;
    }
    return false;
}

}  // namespace KrFileTools

bool IsLeafvaneComponentInstalled()
{
    // This value wins: with both set to 1 the answer is false. A missing value reads as 0.
    if (KrBase::GetMachineRegistryDword(kComponentsKey, u"LeafvaneFeature", 0) == 1) return false;
    return KrBase::GetMachineRegistryDword(kComponentsKey, u"LeafvaneReaderFeature", 0) == 1;
}

bool HasOffice2007Extension(const std::u16string& path)
{
    // Only the text after the last dot counts: "a.b.DOCX" gives "DOCX" and true, while a trailing
    // dot gives an empty extension and false. A dot in a folder name does no harm, as
    // "docx\readme" matches no entry.
    const std::size_t dot = path.rfind(u'.');
    return dot != std::u16string::npos && KrFileTools::IsOffice2007Extension(path.substr(dot + 1));
}

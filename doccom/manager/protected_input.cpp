#include "protected_input.h"

#include <array>
#include <list>
#include <stdexcept>
#include <vector>

#include "baselib/KrBase.h"
#include "baselib/KrBasePDF.h"
#include "platform/com_ptr.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskReader.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/status.h"
#include "tn/symmetric.h"

namespace krmanager {

namespace {

// Small pieces, so that the reader stops as soon as it has the recipient list and the body is
// never read here.
constexpr ULONG kHeaderPiece = 29;
// The longest file name the file system takes, in bytes of its encoding.
constexpr std::size_t kMaxNameBytes = 255;
// The reads of a file whose checksum is taken.
constexpr ULONG kChecksumPiece = 64 * 1024;

using platform::com::ComPtr;

bool IsDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

// The characters the format's rule removes from a recorded name.
bool IsRemovedByRule(char16_t c)
{
    static constexpr std::u16string_view kRemoved = u"\t\n\r?[]/\\=+<>:;\"*|";
    return kRemoved.find(c) != std::u16string_view::npos;
}

bool IsControl(char16_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// A name that may be created as it is in a folder.
bool IsUsableName(const std::u16string& name)
{
    if (name.empty() || name == u"." || name == u"..") return false;
    const char16_t last = name.back();
    if (last == u'.' || last == u' ') return false;
    return KrBase::UTF8StringFromW(name).size() <= kMaxNameBytes;
}

}  // namespace

bool IsSupportedContainerMarker(const std::u16string& marker)
{
    const std::list<std::u16string> parts = KrBase::SplitString(marker, u":", u" \t\n\r");
    if (parts.size() < 2) return false;
    const std::u16string& version = *std::next(parts.begin());
    std::size_t i = 0;
    unsigned long value = 0;
    for (; i < version.size() && IsDigit(version[i]); ++i) {
        value = value * 10 + static_cast<unsigned long>(version[i] - u'0');
        if (value > 1) return false;
    }
    if (i == 0) return false;
    if (i == version.size()) return true;
    // "1.0" as the writer puts it: a fraction of digits only.
    if (version[i] != u'.' || i + 1 == version.size()) return false;
    for (++i; i < version.size(); ++i)
        if (!IsDigit(version[i])) return false;
    return true;
}

bool FeedHeaderUntilRecipientChoice(ToskFileReader& reader, IStream* input)
{
    std::array<unsigned char, kHeaderPiece> piece{};
    for (;;) {
        ULONG got = 0;
        // A stream that claims more than the piece holds would have the reader look past it: its
        // read fails as any other.
        if (FAILED(input->Read(piece.data(), kHeaderPiece, &got)) || got == 0 || got > kHeaderPiece) return false;
        uint32_t consumed = 0;
        try {
            reader.Update(piece.data(), got, &consumed);
        } catch (const ToskException& e) {
            if (e.Code() != TN_ERROR_CHOOSE_RECIPIENT) throw;
            // The body starts where the reader stopped.
            const ULONG rest = got - std::min<ULONG>(consumed, got);
            LARGE_INTEGER back{};
            back.QuadPart = -static_cast<LONGLONG>(rest);
            if (rest != 0 && FAILED(input->Seek(back, STREAM_SEEK_CUR, nullptr)))
                throw std::runtime_error("the input cannot be positioned back");
            return true;
        }
    }
}

bool MatchesContainerChecksum(TnLibCtx* library, const std::u16string& container, const std::u16string& embedded)
{
    std::array<unsigned char, 16> stated{};
    switch (KrBasePDF::ReadEmbeddedFileChecksum(container, stated)) {
        case KrBasePDF::StatedChecksum::kNone:
            return true;
        case KrBasePDF::StatedChecksum::kMalformed:
            return false;
        case KrBasePDF::StatedChecksum::kFound:
            break;
    }
    ComPtr<IStream> input;
    if (FAILED(SHCreateStreamOnFileEx(embedded.c_str(), STGM_READ, FILE_ATTRIBUTE_NORMAL, FALSE, nullptr,
                                      input.GetAddressOf())) ||
        !input) {
        return false;
    }
    TnAlgorithmObject* md5 = nullptr;
    struct Release {
        TnAlgorithmObject*& digest;
        ~Release() { TnDestroyAlgorithmObject(&digest); }
    } release{md5};
    if (TnCreateAlgorithmObject(library, TnAlgorithmImplMD5, nullptr, &md5) != 0 || TnDigestInit(md5) != 0)
        return false;
    std::vector<unsigned char> piece(kChecksumPiece);
    for (;;) {
        ULONG got = 0;
        if (FAILED(input->Read(piece.data(), kChecksumPiece, &got))) return false;
        if (got == 0) break;
        if (TnDigestUpdate(md5, piece.data(), got) != 0) return false;
    }
    std::array<unsigned char, 16> digest{};
    uint32_t length = 0;
    if (TnDigestFinal(md5, nullptr, 0, digest.data(), static_cast<uint32_t>(digest.size()), &length) != 0 ||
        length != digest.size())
        return false;
    return digest == stated;
}

std::u16string ContentFilename(const std::string& recorded, const std::u16string& sourcePath)
{
    std::u16string name;
    for (char16_t c : KrBase::WStringFromUTF8(recorded))
        if (!IsRemovedByRule(c) && !IsControl(c)) name.push_back(c);
    if (IsUsableName(name)) return name;
    std::u16string fallback = sourcePath;
    if (fallback.size() >= 4) {
        const std::u16string tail = fallback.substr(fallback.size() - 4);
        if (tail == u".wpx" || tail == u".pdf") fallback.resize(fallback.size() - 4);
    }
    fallback += u".txt";
    return KrBase::FilenameFromFilepath(fallback);
}

}  // namespace krmanager

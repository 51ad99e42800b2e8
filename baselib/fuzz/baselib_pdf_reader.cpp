// The PDF container's reader on arbitrary file contents: the checks answer with false, empty or
// an error number and never throw; the primitives throw only the container's own exceptions; the
// raw scan and the extraction agree with a byte-by-byte reading of the same rules.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "baselib/KrBase.h"
#include "baselib/KrBasePDF.h"
#include "fuzz_folder.h"
#include "krfuzz.h"

namespace {

std::string Read(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The protected data by the rules of the raw scan, found the slow way from `from` on: [start, end)
// or false.
bool ReferenceScan(const std::string& data, std::size_t from, std::size_t& start, std::size_t& end)
{
    for (;;) {
        std::size_t version = data.find("version: ", from);
        if (version == std::string::npos || version < 8) return false;
        std::size_t keyword = data.find("stream", version - 8);
        if (keyword == std::string::npos) return false;
        if (keyword < version) {
            std::size_t close = data.find("endstream", version);
            if (close == std::string::npos) return false;
            start = version;
            end = close - 2;
            return true;
        }
        from = version + 9;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const std::filesystem::path file = KrFuzzFolder() / "input.pdf";
    const std::string data(reinterpret_cast<const char*>(bytes), size);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    const std::u16string path = KrBase::WStringFromUTF8(file.string());
    const std::u16string extracted = KrBase::WStringFromUTF8((KrFuzzFolder() / "extracted.bin").string());
    try {
        int error = -1;
        HRESULT hr = E_FAIL;
        bool found = KrBasePDF::IsEncryptedDataAttachmentInPDF(path, &error, &hr);
        KR_FUZZ_CHECK(found == (error == 0) && error >= 0 && error <= 27);
        KrBasePDF::GetPDFOrvantaComment(path);
        std::u16string comment;
        int commentError = KrBasePDF::GetPDFOrvantaComment2(path, comment);
        KR_FUZZ_CHECK(commentError >= 0 && commentError <= 12 && (commentError == 0 || comment.empty()));

        // The raw scan begins where the cross-reference walk leads, or at the start without one.
        std::size_t from = 0;
        try {
            from = static_cast<std::size_t>(KrBasePDF::FindEmbeddedFileOffset(path));
        } catch (const KrBasePDF::AnyException&) {
            from = 0;
        }
        std::size_t start = 0, end = 0;
        bool expected = ReferenceScan(data, from, start, end);
        found = KrBasePDF::IsEncryptedDataAttachmentInPDF2(path, &hr, &error);
        KR_FUZZ_CHECK(found == expected && found == (error == 0));
        std::filesystem::remove(KrFuzzFolder() / "extracted.bin");
        int result = KrBasePDF::ExtractEncryptedDataAttachment(path, extracted);
        KR_FUZZ_CHECK((result == 0) == (expected && end >= start));
        if (result == 0) KR_FUZZ_CHECK(Read(KrFuzzFolder() / "extracted.bin") == data.substr(start, end - start));
        // The stated checksum is read without throwing, and found only where its marker stands.
        std::array<unsigned char, 16> md5{};
        const KrBasePDF::StatedChecksum stated = KrBasePDF::ReadEmbeddedFileChecksum(path, md5);
        KR_FUZZ_CHECK(stated == KrBasePDF::StatedChecksum::kNone || data.find("/CheckSum") != std::string::npos);
    } catch (...) {
        KR_FUZZ_CHECK(!"a check threw");
    }
    try {
        KrBasePDF::InflateStreamObject(path, extracted);
    } catch (const KrBasePDF::AnyException&) {
    }
    std::unique_ptr<KrBasePDF::InputStream> stream = KrBasePDF::InputStream::Open(path);
    KR_FUZZ_CHECK(stream != nullptr);
    for (std::int64_t object = 0; object < 4; ++object) {
        try {
            std::int64_t offset = KrBasePDF::FindObjectOffset(*stream, object);
            KR_FUZZ_CHECK(offset >= 0);
        } catch (const KrBasePDF::UnexpectedException&) {
        }
    }
    try {
        KrBasePDF::ReadFileID(path);
    } catch (const KrBasePDF::UnexpectedException&) {
    }
    return 0;
}

// Zip-wrapped protected files on arbitrary archive bytes: the comment and the entry copy, checked
// against minizip's own reading of the same file and zlib's CRC.
#include <minizip/unzip.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "baselib/KrBase.h"
#include "fuzz_folder.h"
#include "krfuzz.h"

namespace {

// What minizip records for the entry, read through its own file functions.
bool RecordedEntry(const std::filesystem::path& archive, uLong& crc, ZPOS64_T& size)
{
    unzFile file = unzOpen64(archive.c_str());
    if (!file) return false;
    bool found = unzLocateFile(file, "EncryptedData.wpx", 1) == UNZ_OK;
    unz_file_info64 info{};
    found = found && unzGetCurrentFileInfo64(file, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK;
    crc = info.crc;
    size = info.uncompressed_size;
    unzClose(file);
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::filesystem::path archive = KrFuzzFolder() / "wrapped.zip";
    const std::filesystem::path output = KrFuzzFolder() / "EncryptedData.wpx";
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const std::u16string archivePath = KrBase::WStringFromUTF8(archive.string());
    const std::u16string outputPath = KrBase::WStringFromUTF8(output.string());
    std::filesystem::remove(output);

    std::u16string comment = KrBase::GetZipArchiveComment(archivePath);
    KR_FUZZ_CHECK(comment.size() <= 256);
    bool extracted = KrBase::ExtractZipEntryToFile(archivePath, u"EncryptedData.wpx", outputPath);
    if (extracted) {
        std::ifstream in(output, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        uLong crc = 0;
        ZPOS64_T declared = 0;
        KR_FUZZ_CHECK(RecordedEntry(archive, crc, declared));
        KR_FUZZ_CHECK(bytes.size() == declared);
        KR_FUZZ_CHECK(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())) == crc);
    } else {
        KR_FUZZ_CHECK(!std::filesystem::exists(output));
    }
    // Nothing keeps the archive open afterwards.
    KR_FUZZ_CHECK(DeleteFileW(archivePath.c_str()));
    return 0;
}

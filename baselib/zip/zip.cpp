// Protected files wrapped in zip archives: the archive's comment and one entry copied out. minizip
// reads the archive through file functions of our own over Win32 file handles.
#include <minizip/unzip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "baselib/KrBase.h"
#include "platform/com_ptr.h"

namespace {

constexpr uLong kCommentBytes = 256;
constexpr uLong kNameBuffer = 255;
constexpr std::size_t kCopyPiece = 64 * 1024;

using ZipFile = KrBase::ZipFileHandle;

ZipFile* AsFile(voidpf stream)
{
    return static_cast<ZipFile*>(stream);
}

voidpf ZCALLBACK OpenZip(voidpf opaque, const void* filename, int mode)
{
    return KrBase::OpenZipFileW(opaque, static_cast<const char*>(filename), mode);
}

uLong ZCALLBACK ReadZip(voidpf, voidpf stream, void* buffer, uLong size)
{
    ZipFile* file = AsFile(stream);
    DWORD read = 0;
    if (!ReadFile(file->file, buffer, static_cast<DWORD>(size), &read, nullptr)) {
        file->lastError = GetLastError();
        return 0;
    }
    return read;
}

uLong ZCALLBACK WriteZip(voidpf, voidpf stream, const void* buffer, uLong size)
{
    ZipFile* file = AsFile(stream);
    DWORD written = 0;
    if (!WriteFile(file->file, buffer, static_cast<DWORD>(size), &written, nullptr)) {
        file->lastError = GetLastError();
        return 0;
    }
    return written;
}

ZPOS64_T ZCALLBACK TellZip(voidpf, voidpf stream)
{
    ZipFile* file = AsFile(stream);
    LARGE_INTEGER zero{}, position{};
    if (!SetFilePointerEx(file->file, zero, &position, FILE_CURRENT)) {
        file->lastError = GetLastError();
        return static_cast<ZPOS64_T>(-1);
    }
    return static_cast<ZPOS64_T>(position.QuadPart);
}

long ZCALLBACK SeekZip(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    ZipFile* file = AsFile(stream);
    DWORD method = 0;
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_CUR:
            method = FILE_CURRENT;
            break;
        case ZLIB_FILEFUNC_SEEK_END:
            method = FILE_END;
            break;
        case ZLIB_FILEFUNC_SEEK_SET:
            method = FILE_BEGIN;
            break;
        default:
            return -1;
    }
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file->file, distance, nullptr, method)) {
        file->lastError = GetLastError();
        return -1;
    }
    return 0;
}

int ZCALLBACK CloseZip(voidpf, voidpf stream)
{
    std::unique_ptr<ZipFile> file(AsFile(stream));
    return CloseHandle(file->file) ? 0 : -1;
}

int ZCALLBACK ErrorZip(voidpf, voidpf stream)
{
    return static_cast<int>(AsFile(stream)->lastError);
}

// The reader takes the last end-of-central-directory signature in the file's tail for the start of
// that record and reads on past the end of a file that stops inside the record or its comment,
// answering with fields of 0. A file cut there is refused before the reader sees it.
bool EndRecordIsWhole(const std::u16string& path)
{
    constexpr std::size_t kRecord = 22, kMaxComment = 0xFFFF;
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == nullptr || file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    bool ok = GetFileSizeEx(file, &size) != FALSE;
    std::size_t tailSize = ok ? static_cast<std::size_t>(std::min<LONGLONG>(size.QuadPart, kRecord + kMaxComment)) : 0;
    std::string tail(tailSize, '\0');
    if (ok) {
        LARGE_INTEGER start{};
        start.QuadPart = size.QuadPart - static_cast<LONGLONG>(tailSize);
        DWORD read = 0;
        ok = SetFilePointerEx(file, start, nullptr, FILE_BEGIN) &&
             ReadFile(file, tail.data(), static_cast<DWORD>(tailSize), &read, nullptr) && read == tailSize;
    }
    CloseHandle(file);
    if (!ok) return false;
    std::size_t at = tail.rfind("PK\x05\x06");
    if (at == std::string::npos || tail.size() - at < kRecord) return false;
    std::size_t commentLength = static_cast<unsigned char>(tail[at + 20]) |
                                (static_cast<std::size_t>(static_cast<unsigned char>(tail[at + 21])) << 8);
    return tail.size() - at - kRecord >= commentLength;
}

// An archive opened through the functions above, closed when it goes.
class Archive {
public:
    explicit Archive(const std::u16string& path)
    {
        zlib_filefunc64_def functions{&OpenZip, &ReadZip, &WriteZip, &TellZip, &SeekZip, &CloseZip, &ErrorZip, nullptr};
        std::string utf8 = KrBase::UTF8StringFromW(path);
        if (path.empty() || utf8.empty() || !EndRecordIsWhole(path)) return;
        file_ = unzOpen2_64(utf8.c_str(), &functions);
    }
    ~Archive()
    {
        if (file_) unzClose(file_);
    }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
    unzFile get() const { return file_; }

private:
    unzFile file_ = nullptr;
};

// Moves to the entry named exactly `name` (every byte, letter case included).
bool FindEntry(unzFile archive, const std::string& name, unz_file_info64& info)
{
    for (int status = unzGoToFirstFile(archive); status == UNZ_OK; status = unzGoToNextFile(archive)) {
        char buffer[kNameBuffer + 1] = {};
        if (unzGetCurrentFileInfo64(archive, &info, buffer, kNameBuffer, nullptr, 0, nullptr, 0) != UNZ_OK) {
            return false;
        }
        if (info.size_filename == name.size() && info.size_filename < kNameBuffer &&
            std::memcmp(buffer, name.data(), name.size()) == 0) {
            return true;
        }
    }
    return false;
}

// Copies the current entry into the stream in pieces. True only when every byte the archive
// declares arrived, each write took all of its piece and the entry's CRC matched.
bool CopyEntry(unzFile archive, const unz_file_info64& info, IStream* output)
{
    if (unzOpenCurrentFile(archive) != UNZ_OK) return false;
    std::vector<char> piece(kCopyPiece);
    ZPOS64_T total = 0;
    bool ok = true;
    for (;;) {
        int read = unzReadCurrentFile(archive, piece.data(), static_cast<unsigned>(piece.size()));
        if (read < 0) {
            ok = false;
            break;
        }
        if (read == 0) break;
        total += static_cast<ZPOS64_T>(read);
        if (total > info.uncompressed_size) {
            ok = false;
            break;
        }
        ULONG written = 0;
        if (FAILED(output->Write(piece.data(), static_cast<ULONG>(read), &written)) ||
            written != static_cast<ULONG>(read)) {
            ok = false;
            break;
        }
    }
    // Reports the CRC mismatch once the whole entry has been read.
    int closed = unzCloseCurrentFile(archive);
    return ok && closed == UNZ_OK && total == info.uncompressed_size;
}

}  // namespace

void* KrBase::OpenZipFileW(void*, const char* fileName, int mode)
{
    if (!fileName) return nullptr;
    DWORD access = 0, sharing = 0, disposition = 0;
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
        // A reader shares writing, as the document's other readers do: the command that reads an
        // archive it is about to replace holds the archive's guard, which has it open for writing.
        access = GENERIC_READ;
        sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
        disposition = OPEN_EXISTING;
    } else if (mode & ZLIB_FILEFUNC_MODE_EXISTING) {
        access = GENERIC_READ | GENERIC_WRITE;
        disposition = OPEN_EXISTING;
    } else if (mode & ZLIB_FILEFUNC_MODE_CREATE) {
        access = GENERIC_READ | GENERIC_WRITE;
        disposition = CREATE_ALWAYS;
    } else {
        return nullptr;
    }
    std::u16string path = WStringFromUTF8(fileName);
    HANDLE handle = CreateFileW(path.c_str(), access, sharing, nullptr, disposition, 0, nullptr);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    try {
        auto file = std::make_unique<ZipFile>();
        file->file = handle;
        return file.release();
    } catch (...) {
        CloseHandle(handle);
        return nullptr;
    }
}

std::u16string KrBase::GetZipArchiveComment(const std::u16string& archivePath)
{
    Archive archive(archivePath);
    if (!archive.get()) return {};
    char comment[kCommentBytes] = {};
    int read = unzGetGlobalComment(archive.get(), comment, kCommentBytes);
    if (read < 0) return {};
    return WStringFromA(std::string(comment, static_cast<std::size_t>(read)));
}

bool KrBase::ExtractZipEntryToFile(const std::u16string& archivePath, const std::u16string& entryName,
                                   const std::u16string& outputPath)
{
    if (archivePath.empty() || entryName.empty()) return false;
    Archive archive(archivePath);
    if (!archive.get()) return false;
    unz_file_info64 info{};
    if (!FindEntry(archive.get(), AStringFromW(entryName), info)) return false;

    platform::com::ComPtr<IStream> output;
    if (FAILED(SHCreateStreamOnFileEx(outputPath.c_str(), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE,
                                      FILE_ATTRIBUTE_NORMAL, TRUE, nullptr, &output)) ||
        !output) {
        return false;
    }
    bool copied = CopyEntry(archive.get(), info, output.Get());
    output.Reset();
    // A partial copy is no protected file: nothing of it may be mistaken for one.
    if (!copied) DeleteFileW(outputPath.c_str());
    return copied;
}

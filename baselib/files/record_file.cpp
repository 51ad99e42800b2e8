// Record files and the conversion of the AD group cache.
#include <new>
#include <vector>

#include "baselib/KrBase.h"
#include "baselib/KrBaseFile.h"
#include "baselib/KrLogging.h"
#include "platform/file_identity.h"

namespace {

// Reads and writes files built from 32-bit counts and strings, and uses that to turn a narrow-text
// AD group cache into a UTF-16 one. The record calls go through ReadExactly and WriteExactly,
// which either move the whole count or throw KrBaseFileException by way of Fail, so callers check
// no return values; Commit answers with an HRESULT instead. The calls share one handle, its file
// position and the last status and byte counts, so records must be read in the order they were
// written. A writer fills a temporary beside the target, and the target stays as it was until
// Commit renames the temporary over it.
HRESULT StatusFromLastError()
{
    return HRESULT_FROM_WIN32(GetLastError());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// KrBaseFileException
// ---------------------------------------------------------------------------------------------

std::u16string KrBaseFileException::ReasonText() const
{
    switch (reason) {
        case kFileIo:
            return u"File IO";
        case kMemoryAllocation:
            return u"Memory Allocation Failure";
        default:
            return u"Unknown";
    }
}

std::u16string KrBaseFileException::GetMessage() const
{
    std::u16string text = FormatStringW(
        u"File error, Name:(%s) Reason:(%s)Method:(%s) Bytes Requested(%d) Bytes Returned(%d) HRESULT:(%x)",
        fileName.c_str(), ReasonText().c_str(), method.c_str(), bytesRequested, bytesReturned,
        static_cast<unsigned>(status));
    // The message is capped at 1023 UTF-16 units, so a very long path can push the later fields,
    // the HRESULT last of all, out of the text.
    if (text.size() > 1023) text.resize(1023);
    return text;
}

// ---------------------------------------------------------------------------------------------
// KrBaseRecordFile
// ---------------------------------------------------------------------------------------------

KrBaseRecordFile::~KrBaseRecordFile()
{
    CloseHandleIfOpen();
}

void KrBaseRecordFile::CloseHandleIfOpen()
{
    // A null handle_ is what "not open" means throughout: the open calls test for
    // INVALID_HANDLE_VALUE before they store a handle, and clearing it below lets this run again
    // without closing twice.
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
}

void KrBaseRecordFile::SetStatusFromLastError()
{
    // Must come straight after the failing call, since a later Win32 call may replace the thread's
    // last error.
    status_ = StatusFromLastError();
}

void KrBaseRecordFile::Fail(const char16_t* method, std::int32_t requested, std::int32_t returned, std::int32_t reason,
                            bool fileNotFound) const
{
    // Throws in every case, so code after a call to Fail is not reached. The exception takes
    // status_ as it stands, which is why callers set it first.
    throw KrBaseFileException(status_, requested, returned, Step(method), path_, reason, fileNotFound);
}

// Measures from the current file position to the end. -1 means it could not be told, while 0 means
// the position is at or past the end.
std::int64_t KrBaseRecordFile::Remaining() const
{
    LARGE_INTEGER zero{}, position{}, size{};
    if (!handle_ || !SetFilePointerEx(handle_, zero, &position, FILE_CURRENT) || !GetFileSizeEx(handle_, &size)) {
        return -1;
    }
    return size.QuadPart > position.QuadPart ? size.QuadPart - position.QuadPart : 0;
}

void KrBaseRecordFile::ReadExactly(void* buffer, DWORD length, const char16_t* method)
{
    bytesRead_ = 0;
    // A zero count succeeds without looking at the handle and leaves status_ alone; an empty
    // string's null data pointer is therefore never passed on.
    if (length == 0) return;
    BOOL ok = handle_ && ReadFile(handle_, buffer, length, &bytesRead_, nullptr);
    if (!ok) {
        SetStatusFromLastError();
        // With no handle no system call was made, so the last error belongs to something else and
        // E_HANDLE replaces it.
        if (!handle_) status_ = E_HANDLE;
    } else {
        status_ = S_OK;
    }
    // ReadFile succeeds at the end of a file with fewer bytes than asked. That is a failure here
    // too: asking for 4 with 3 left throws with status S_OK, 4 requested and 3 returned.
    if (!ok || bytesRead_ < length) {
        Fail(method, static_cast<std::int32_t>(length), static_cast<std::int32_t>(bytesRead_));
    }
}

void KrBaseRecordFile::WriteExactly(const void* buffer, DWORD length, const char16_t* method)
{
    bytesWritten_ = 0;
    if (length == 0) return;
    BOOL ok = handle_ && WriteFile(handle_, buffer, length, &bytesWritten_, nullptr);
    if (!ok) {
        SetStatusFromLastError();
        if (!handle_) status_ = E_HANDLE;
    } else {
        status_ = S_OK;
    }
    if (!ok || bytesWritten_ < length) {
        Fail(method, static_cast<std::int32_t>(length), static_cast<std::int32_t>(bytesWritten_));
    }
}

// A length read from the file is never trusted with memory: one beyond what the file still holds
// is the short read it would become, reported before anything is reserved for it.
void KrBaseRecordFile::RefuseBeyondEnd(std::int32_t length, const char16_t* method)
{
    std::int64_t remaining = Remaining();
    // When the rest cannot be measured the check steps aside and the read that follows reports the
    // trouble.
    if (remaining < 0 || length <= remaining) return;
    // What is left is really read, so the exception carries the same counts as a short read: a
    // length of 1000 with 10 bytes left reports 1000 requested and 10 returned. As remaining is
    // below a 32-bit length here, the casts lose nothing.
    std::vector<char> rest(static_cast<std::size_t>(remaining));
    bytesRead_ = 0;
    if (remaining > 0 && !ReadFile(handle_, rest.data(), static_cast<DWORD>(remaining), &bytesRead_, nullptr)) {
        SetStatusFromLastError();
    } else {
        status_ = S_OK;
    }
    Fail(method, length, static_cast<std::int32_t>(bytesRead_));
}

void KrBaseRecordFile::ReadLong(std::int32_t& value)
{
    value = 0;
    unsigned char bytes[4] = {};
    ReadExactly(bytes, 4, u"ReadLong");
    // Puts the value together low byte first, whatever the machine's own order: bytes 10 27 00 00
    // give 0x2710, which is 10000, and four FF bytes give -1.
    value = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
        (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24));
}

void KrBaseRecordFile::WriteLong(std::int32_t value)
{
    auto v = static_cast<std::uint32_t>(value);
    const unsigned char bytes[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                    static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    WriteExactly(bytes, 4, u"WriteLong");
}

void KrBaseRecordFile::ReadString(std::string& text, std::int32_t length)
{
    bytesRead_ = 0;
    if (length < 0) {
        status_ = E_INVALIDARG;
        Fail(u"ReadString", length, 0);
    }
    RefuseBeyondEnd(length, u"ReadString");
    std::vector<char> buffer;
    try {
        // The extra zero byte ends the text even if the file holds none. Widening before adding 1
        // keeps the largest 32-bit length from overflowing.
        buffer.assign(static_cast<std::size_t>(length) + 1, '\0');
    } catch (const std::bad_alloc&) {
        Fail(u"ReadString", 0, 0, KrBaseFileException::kMemoryAllocation);
    }
    ReadExactly(buffer.data(), static_cast<DWORD>(length), u"ReadString");
    // Copies up to the first zero byte, so the text can be shorter than length if the record holds
    // a terminator or padding.
    text.assign(buffer.data());
}

void KrBaseRecordFile::WriteString(const std::string& text)
{
    // Writes the bare bytes, with neither a length nor a terminator; a reader needs the length, so
    // the caller has to write it first.
    WriteExactly(text.data(), static_cast<DWORD>(text.size()), u"WriteString");
}

void KrBaseRecordFile::ReadStringW(std::u16string& text, std::int32_t length)
{
    bytesRead_ = 0;
    if (length < 0) {
        status_ = E_INVALIDARG;
        Fail(u"ReadStringW", length, 0);
    }
    RefuseBeyondEnd(length, u"ReadStringW");
    std::vector<unsigned char> buffer;
    try {
        // Length counts bytes, not characters. The two spare zero bytes form the ending unit: a
        // length of 4 makes a buffer of 6, read as two characters and a zero unit.
        buffer.assign(static_cast<std::size_t>(length) + 2, 0);
    } catch (const std::bad_alloc&) {
        Fail(u"ReadStringW", 0, 0, KrBaseFileException::kMemoryAllocation);
    }
    ReadExactly(buffer.data(), static_cast<DWORD>(length), u"ReadStringW");
    text.clear();
    for (std::size_t i = 0; i + 1 < buffer.size(); i += 2) {
        auto unit = static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8));
        if (unit == 0) break;
        text.push_back(unit);
    }
}

void KrBaseRecordFile::WriteStringW(const std::u16string& text)
{
    std::vector<unsigned char> bytes(text.size() * 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Low byte first, matching ReadStringW: "A" becomes 41 00.
        bytes[2 * i] = static_cast<unsigned char>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<unsigned char>(text[i] >> 8);
    }
    WriteExactly(bytes.data(), static_cast<DWORD>(bytes.size()), u"WriteStringW");
}

void KrBaseRecordFile::SetUnicode()
{
    // The UTF-16 little-endian byte order mark that IsUnicode looks for at offset 0, so this has
    // to be the first write after Open.
    const unsigned char marker[2] = {0xFF, 0xFE};
    WriteExactly(marker, 2, u"SetUnicode");
}

// ---------------------------------------------------------------------------------------------
// KrBaseSimpleFile
// ---------------------------------------------------------------------------------------------

void KrBaseSimpleFile::Open()
{
    // Opening again starts a fresh handle at offset 0, whatever was read before.
    CloseHandleIfOpen();
    HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        SetStatusFromLastError();
        // Only a missing file sets the flag; a missing folder in the path gives
        // ERROR_PATH_NOT_FOUND, which does not.
        Fail(u"Open", 0, 0, KrBaseFileException::kFileIo, status_ == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    }
    handle_ = h;
    status_ = S_OK;
}

bool KrBaseSimpleFile::IsUnicode()
{
    CloseHandleIfOpen();
    HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        SetStatusFromLastError();
        Fail(u"IsUnicode (File::Create)", 0, 0);
    }
    handle_ = h;
    status_ = S_OK;
    unsigned char word[2] = {};
    bytesRead_ = 0;
    BOOL ok = ReadFile(handle_, word, 2, &bytesRead_, nullptr);
    // Taken before the handle is closed, as closing may change the last error.
    if (!ok) SetStatusFromLastError();
    DWORD read = bytesRead_;
    CloseHandleIfOpen();
    if (!ok && read < 2) Fail(u"IsUnicode (File::Read)", 2, static_cast<std::int32_t>(read));
    // A file of 0 or 1 bytes counts as not Unicode. A cache holding just the terminator -1 starts
    // FF FF, so it is not mistaken for a marked file.
    return read == 2 && word[0] == 0xFF && word[1] == 0xFE;
}

// ---------------------------------------------------------------------------------------------
// KrBaseTempFile
// ---------------------------------------------------------------------------------------------

KrBaseTempFile::~KrBaseTempFile()
{
    // A handle still open means Commit was not reached, so the unfinished temporary is removed.
    // Commit clears the handle, and nothing is deleted here after it.
    if (handle_) {
        CloseHandleIfOpen();
        DeleteFileW(tempPath_.c_str());
    }
}

void KrBaseTempFile::Open()
{
    // Beside the target, so that the commit is one rename on one file system.
    std::u16string folder, name;
    KrBase::FolderAndFilenameFromFilepath(path_, folder, name);
    std::u16string tempName;
    if (folder.empty() || platform::TempFileName(folder.c_str(), u"TFR", 0, &tempName) == 0) {
        SetStatusFromLastError();
        Fail(u"Open", 0, 0);
    }
    HANDLE h = CreateFileW(tempName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        SetStatusFromLastError();
        DeleteFileW(tempName.c_str());
        Fail(u"Open", 0, 0);
    }
    CloseHandleIfOpen();
    // The members change only once the file is open, so the destructor has a handle and a name
    // that belong together.
    handle_ = h;
    tempPath_ = tempName;
    status_ = S_OK;
}

HRESULT KrBaseTempFile::Commit()
{
    if (!handle_) return E_HANDLE;
    // The temporary was opened without sharing, so it must be closed before it can be renamed.
    CloseHandleIfOpen();
    if (!MoveFileExW(tempPath_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        // The error is saved before the deletion can change it. The deletion has to happen here
        // because the handle is already closed and the destructor will skip it.
        status_ = StatusFromLastError();
        DeleteFileW(tempPath_.c_str());
        return status_;
    }
    status_ = S_OK;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// The AD group cache
// ---------------------------------------------------------------------------------------------

namespace {

// The conversion under the name its caller traces it by.
bool ConvertGroupCache(const std::u16string& path, const char* name)
{
    KrScopeLogger trace("KrBaseLib", name, 5);
    bool success = true;
    KrBaseSimpleFile reader(path);
    KrBaseTempFile writer(path);
    try {
        // A file that already carries the marker is left alone and counts as success, so
        // converting twice does no harm. The check closes its own handle; Open then starts again
        // at the first byte.
        if (!reader.IsUnicode()) {
            reader.Open();
            writer.Open();
            writer.SetUnicode();
            auto copyText = [&] {
                std::int32_t length = 0;
                std::string text;
                reader.ReadLong(length);
                reader.ReadString(text, length);
                std::u16string wide = KrBase::WStringFromA(text);
                // Empty narrow text is valid and is written with length 0. An empty result from
                // text that was not empty means the conversion failed, and going on would lose a
                // name.
                if (!text.empty() && wide.empty()) {
                    throw KrBaseFileException(HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION), length, 0,
                                              KrBase::WStringFromUTF8(name), path, KrBaseFileException::kFileIo);
                }
                // The new length is in bytes and comes from the converted text, not from the
                // length read: "abc" goes in with 3 and out with 6.
                writer.WriteLong(static_cast<std::int32_t>(wide.size() * 2));
                writer.WriteStringW(wide);
            };
            for (;;) {
                std::int32_t members = 0;
                reader.ReadLong(members);
                // Written before the test below, so the negative count that ends the list reaches
                // the new file as well.
                writer.WriteLong(members);
                if (members < 0) break;
                // Each record has one string of its own before its members: a count of 2 copies
                // three strings, and a count of 0 copies one.
                copyText();
                for (std::int32_t i = 0; i < members; ++i) copyText();
            }
            // The reader shares its file for reading only, so its handle must be closed before the
            // rename can replace that file.
            reader.Close();
            HRESULT committed = writer.Commit();
            if (FAILED(committed)) {
                throw KrBaseFileException(committed, 0, 0, u"KrBaseTempFile::Commit", path,
                                          KrBaseFileException::kFileIo);
            }
        }
    } catch (const KrBaseFileException& e) {
        // The target is still the old file at this point. The writer lives outside the try block,
        // so an uncommitted temporary is deleted when the function returns.
        success = false;
        trace.WriteWideAt(e.fileNotFound ? 3 : 2,
                          u"Exception in " + KrBase::WStringFromUTF8(name) + u" " + e.GetMessage());
    } catch (...) {
        success = false;
        trace.WriteAt(2, std::string("Unandled exception in ") + name);
    }
    return success;
}

}  // namespace

bool KrBase::ConvertADGroupCacheToUnicode(const std::u16string& path)
{
    return ConvertGroupCache(path, "KrBase::ConvertADGroupCacheToUnicode");
}

bool KrBase::UpgradeADGroupCacheToUnicode(const std::u16string& path)
{
    // Does the same work as ConvertADGroupCacheToUnicode; only the name in the trace and the error
    // text differs.
    return ConvertGroupCache(path, "KrBase::UpgradeADGroupCacheToUnicode");
}

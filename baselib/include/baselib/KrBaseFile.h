// Record files: 32-bit little-endian lengths and counts, 8-bit and UTF-16 strings, and an
// optional FF FE marker at the start that says the strings are UTF-16.
//
// KrBaseSimpleFile reads an existing file in place; KrBaseTempFile writes a new file beside its
// target and, on Commit, renames it over the target in one step, so that a half-written file
// never replaces a good one. Every failed step throws KrBaseFileException.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core.h"
#include "platform/kernel.h"

class KrBaseFileException {
public:
    enum Reason : std::int32_t { kFileIo = 0, kMemoryAllocation = 1 };

    KrBaseFileException(HRESULT status, std::int32_t requested, std::int32_t returned, std::u16string method,
                        std::u16string fileName, std::int32_t reason, bool fileNotFound = false)
        : status(status),
          bytesRequested(requested),
          bytesReturned(returned),
          method(std::move(method)),
          fileName(std::move(fileName)),
          reason(reason),
          fileNotFound(fileNotFound)
    {
    }

    // "File error, Name:(...) Reason:(...)Method:(...) Bytes Requested(n) Bytes Returned(n) HRESULT:(x)"
    std::u16string GetMessage() const;
    // "File IO", "Memory Allocation Failure" or "Unknown".
    std::u16string ReasonText() const;

    HRESULT status;
    std::int32_t bytesRequested;
    std::int32_t bytesReturned;
    std::u16string method;
    std::u16string fileName;
    std::int32_t reason;
    bool fileNotFound;
};

// Shared reading and writing of records over one handle.
class KrBaseRecordFile {
public:
    KrBaseRecordFile(const KrBaseRecordFile&) = delete;
    KrBaseRecordFile& operator=(const KrBaseRecordFile&) = delete;

    void ReadLong(std::int32_t& value);
    void WriteLong(std::int32_t value);
    // Reads `length` bytes; the text ends at the first zero byte among them. A length beyond
    // what the file still holds fails as a short read without reserving memory for it.
    void ReadString(std::string& text, std::int32_t length);
    void WriteString(const std::string& text);
    void ReadStringW(std::u16string& text, std::int32_t length);
    void WriteStringW(const std::u16string& text);
    void SetUnicode();

    HRESULT Status() const { return status_; }
    DWORD BytesRead() const { return bytesRead_; }
    DWORD BytesWritten() const { return bytesWritten_; }

protected:
    KrBaseRecordFile(std::u16string path, const char16_t* className) : path_(std::move(path)), className_(className) {}
    ~KrBaseRecordFile();
    void CloseHandleIfOpen();
    [[noreturn]] void Fail(const char16_t* method, std::int32_t requested, std::int32_t returned,
                           std::int32_t reason = KrBaseFileException::kFileIo, bool fileNotFound = false) const;
    std::u16string Step(const char16_t* method) const { return className_ + std::u16string(u"::") + method; }
    void SetStatusFromLastError();
    // Bytes left from the current position to the end, or -1 when unknown.
    std::int64_t Remaining() const;
    void ReadExactly(void* buffer, DWORD length, const char16_t* method);
    void WriteExactly(const void* buffer, DWORD length, const char16_t* method);
    void RefuseBeyondEnd(std::int32_t length, const char16_t* method);

    std::u16string path_;  // the name exceptions carry
    const char16_t* className_;
    HANDLE handle_ = nullptr;
    HRESULT status_ = S_OK;
    DWORD bytesRead_ = 0;
    DWORD bytesWritten_ = 0;
};

class KrBaseSimpleFile : public KrBaseRecordFile {
public:
    explicit KrBaseSimpleFile(std::u16string path) : KrBaseRecordFile(std::move(path), u"KrBaseSimpleFile") {}
    // Opens the existing file for reading; the file-not-found flag tells a missing file apart.
    void Open();
    // Whether the file starts with FF FE; the file is closed afterwards.
    bool IsUnicode();
    void Close() { CloseHandleIfOpen(); }
};

class KrBaseTempFile : public KrBaseRecordFile {
public:
    explicit KrBaseTempFile(std::u16string targetPath) : KrBaseRecordFile(std::move(targetPath), u"KrBaseTempFile") {}
    // Removes the temporary file when it was not committed.
    ~KrBaseTempFile();
    // Creates the temporary file (prefix "TFR", beside the target) for writing.
    void Open();
    // Closes the temporary file and renames it over the target in one step: S_OK, or the failure
    // status with the target unchanged and the temporary file removed.
    HRESULT Commit();
    const std::u16string& TemporaryPath() const { return tempPath_; }

private:
    std::u16string tempPath_;
};

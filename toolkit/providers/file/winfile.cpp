// The platform file provider: each operation maps onto the platform's file API. A handle is a
// one-word holder of the platform handle, allocated through the library context.
#include <cstring>
#include <string>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "platform/core.h"
#include "platform/file_identity.h"
#include "platform/kernel.h"
#include "providers/file/filectx.h"

#ifndef ERROR_INVALID_DRIVE
// Fallback for platform headers that leave this code undefined, so that the switch in OpenFailure
// still compiles.
#define ERROR_INVALID_DRIVE 15
#endif

static constexpr const char* kTarnModule = "providers/file/winfile";

namespace {

// What a TarnFileHandle points to. Win32OpenFile allocates it and Win32CloseFile frees it, both
// with the context's libCtx; a null handle inside marks a holder with nothing open.
struct Win32Holder {
    HANDLE handle;
};

// The one separator used both for splitting paths in Win32CreateDirectories and for the answer of
// Win32GetDirectorySeparator, so callers build paths that this code can split again.
constexpr char kSeparator = '/';
// How long a rename waits for readers that hold the file being replaced: 200 x 10 ms.
constexpr int kRenameAttempts = 200;
constexpr DWORD kRenamePauseMs = 10;

// Both values must be refused: CreateFileW reports failure as INVALID_HANDLE_VALUE, while a
// zero-allocated or closed holder contains null.
bool IsValid(HANDLE h)
{
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// Turns the opaque handle back into its holder, or gives null when the pointer is null or the
// handle inside isn't usable, so callers need just one test. It can't recognise a pointer to
// memory that was already freed.
Win32Holder* Holder(TarnFileHandle handle)
{
    auto* holder = static_cast<Win32Holder*>(handle);
    return holder && IsValid(holder->handle) ? holder : nullptr;
}

// Logs a failed platform call under the operation's name with the platform's error code.
void LogSystem(TnFileCtx* ctx, int status, DWORD error, const char* function, int line, const char* text)
{
    TarnLogErrorFromContext(nullptr, ctx, status, static_cast<int>(error), TN_LOG_ORIGIN | TN_LOG_SYSTEM_CODE,
                            kTarnModule, function, line, text);
}

// The open handle an operation works on; a missing context or handle is logged under the
// operation's name.
int OpenHolder(TnFileCtx* ctx, TarnFileHandle handle, Win32Holder** holder, const char* function, int line)
{
    int status = TN_SUCCESS;
    if (!ctx) {
        status = TN_ERROR_INVALID_FILE_CTX;
    } else if (!(*holder = Holder(handle))) {
        status = TN_ERROR_FILE_INVALID_HANDLE;
    }
    if (status != TN_SUCCESS)
        TarnLogErrorFromContext(nullptr, ctx, status, 0, TN_LOG_ORIGIN, kTarnModule, function, line, nullptr);
    return status;
}

// SetFilePointer, with its failure told apart from a position whose low word is all ones.
int MovePointer(TnFileCtx* ctx, HANDLE h, LONG distance, LONG* high, DWORD method, DWORD* low, const char* function,
                int line)
{
    // A result of 0xFFFFFFFF is ambiguous: it is the failure value and also the low word of a real
    // position such as 4294967295. Clearing the last error first means that a nonzero error
    // afterwards belongs to this call and not to an older one.
    SetLastError(0);
    *low = SetFilePointer(h, distance, high, method);
    DWORD error = GetLastError();
    if (*low == INVALID_SET_FILE_POINTER && error != 0) {
        LogSystem(ctx, TN_ERROR_FILE_POINTER, error, function, line, "System function SetFilePointer failed");
        return TN_ERROR_FILE_POINTER;
    }
    return TN_SUCCESS;
}

// Separates "there is no such file" from "the file is there but can't be opened", so callers can
// treat absence as an ordinary case. A missing folder, drive or malformed name counts as absence;
// a sharing violation or denied access becomes TN_ERROR_FILE_OPEN.
int OpenFailure(DWORD error)
{
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_INVALID_NAME:
            return TN_ERROR_FILE_DOES_NOT_EXIST;
        default:
            return TN_ERROR_FILE_OPEN;
    }
}

// Reserves a fresh name in the user's temporary folder from the prefix (the file is created
// empty so the name stays ours).
int GetTemporaryFileName(TnFileCtx* ctx, const char16_t* prefix, std::u16string& name)
{
    TnLibCtx* lib = ctx->header.libCtx;
    // With a zero-sized buffer the call returns the needed size including the terminator. For an
    // eight-character folder it gives 9, so the allocation below holds 10 characters.
    DWORD length = GetTempPathW(0, nullptr);
    if (length == 0) {
        LogSystem(ctx, TN_ERROR_TEMP_FILE, GetLastError(), __func__, __LINE__, "System function GetTempPathW failed");
        return TN_ERROR_TEMP_FILE;
    }
    auto* folder = static_cast<char16_t*>(TARN_ALLOC(lib, sizeof(char16_t) * (length + 1), 0));
    if (!folder) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    int status = TN_SUCCESS;
    DWORD got = GetTempPathW(length + 1, folder);
    // On success the count excludes the terminator, so the eight-character folder gives 8 against
    // a length of 9. A larger count than length means the folder setting grew between the two
    // calls and the buffer may not hold it.
    if (got == 0 || got > length) {
        LogSystem(ctx, TN_ERROR_TEMP_FILE, GetLastError(), __func__, __LINE__, "System function GetTempPathW failed");
        status = TN_ERROR_TEMP_FILE;
    } else if (platform::TempFileName(folder, prefix, 0, &name) == 0) {
        LogSystem(ctx, TN_ERROR_TEMP_FILE, GetLastError(), __func__, __LINE__,
                  "System function GetTempFileNameW failed");
        status = TN_ERROR_TEMP_FILE;
    }
    // The folder is needed just to build the name, so it is released on success and failure alike;
    // the result lives in the caller's string.
    TnFree(lib, &folder);
    return status;
}

// On success *handleVar receives a new holder that the caller must give back through
// Win32CloseFile; on failure it is left untouched. In temporary mode the name isn't a path but the
// prefix from which GetTemporaryFileName makes one.
int Win32OpenFile(TnFileCtx* ctx, TarnFileHandle* handleVar, const char* name, uint32_t mode, uint32_t /*permissions*/)
{
    if (!ctx) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_FILE_CTX);
        return TN_ERROR_INVALID_FILE_CTX;
    }
    TnLibCtx* lib = ctx->header.libCtx;
    if (!name || !handleVar) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // These defaults describe read-write mode: the file must exist, and a share mode of 0 keeps
    // every other open out until this handle is closed. The cases below change only what differs.
    DWORD access = GENERIC_READ | GENERIC_WRITE;
    DWORD share = 0;
    DWORD disposition = OPEN_EXISTING;
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    switch (mode) {
        case TN_FILE_MODE_READ:
            access = GENERIC_READ;
            // Several readers can hold the file together, but nobody can open it for writing or
            // deletion meanwhile. This is what makes Win32RenameFile wait when its target is being
            // read.
            share = FILE_SHARE_READ;
            break;
        case TN_FILE_MODE_READ_WRITE:
            break;
        case TN_FILE_MODE_CREATE:
            disposition = CREATE_ALWAYS;
            break;
        case TN_FILE_MODE_TEMPORARY:
            // GetTemporaryFileName has already created the empty file, so the disposition must
            // accept an existing one; CREATE_NEW would fail here.
            disposition = CREATE_ALWAYS;
            // The platform removes the file when its last handle closes, so no explicit delete is
            // needed, even if the process ends early.
            attributes = FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE;
            break;
        default:
            TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_FILE_MODE_UNKNOWN);
            return TN_ERROR_FILE_MODE_UNKNOWN;
    }
    char16_t* wide = nullptr;
    int status = TarnConvertMultiByteToWideAlloc(name, CP_UTF8, &wide, lib);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, ctx, status);
        return status;
    }
    // The holder is allocated before the file is opened, so running out of memory can't leave an
    // open platform handle or a newly created file behind.
    auto* holder = static_cast<Win32Holder*>(TARN_ALLOC_ZERO(lib, sizeof(Win32Holder), 0));
    if (!holder) {
        TnFree(lib, &wide);
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    const char16_t* path = wide;
    // As deep as the temporary folder lies: paths have no length limit here.
    std::u16string temporary;
    // The string is declared outside this block because path points into it until CreateFileW has
    // run, and the failure branch needs the name again.
    if (mode == TN_FILE_MODE_TEMPORARY) {
        status = GetTemporaryFileName(ctx, wide, temporary);
        path = temporary.c_str();
    }
    if (status == TN_SUCCESS) {
        HANDLE h = CreateFileW(path, access, share, nullptr, disposition, attributes, nullptr);
        if (!IsValid(h)) {
            // Read at once, before the logging and the DeleteFileW call below can replace it.
            DWORD error = GetLastError();
            status = OpenFailure(error);
            LogSystem(ctx, status, error, "Win32OpenFile", __LINE__, "System function CreateFileW failed");
            // The reserved name of a temporary file must not outlive the failure.
            if (mode == TN_FILE_MODE_TEMPORARY) DeleteFileW(temporary.c_str());
        } else {
            holder->handle = h;
        }
    } else {
        TARN_LOG_APPEND(nullptr, ctx, status);
    }
    // Released only now because path may still point into this buffer during CreateFileW.
    TnFree(lib, &wide);
    if (status != TN_SUCCESS) {
        // The holder has no open handle on this path, so freeing its memory is enough.
        TnFree(lib, &holder);
        return status;
    }
    *handleVar = holder;
    return TN_SUCCESS;
}

// Closing is repeatable: success sets the caller's variable to null, and a null variable counts as
// already closed. If CloseHandle fails, the holder and the variable stay as they were.
int Win32CloseFile(TnFileCtx* ctx, TarnFileHandle* handleVar)
{
    if (!ctx) {
        TARN_LOG_NAMED(nullptr, nullptr, TN_ERROR_INVALID_FILE_CTX, TN_LOG_ORIGIN, "FileClose");
        return TN_ERROR_INVALID_FILE_CTX;
    }
    if (!handleVar || !*handleVar) return TN_SUCCESS;
    Win32Holder* holder = Holder(*handleVar);
    if (!holder) {
        TARN_LOG_NAMED(nullptr, ctx, TN_ERROR_FILE_INVALID_HANDLE, TN_LOG_ORIGIN, "FileClose");
        return TN_ERROR_FILE_INVALID_HANDLE;
    }
    if (!CloseHandle(holder->handle)) {
        LogSystem(ctx, TN_ERROR_FILE_CLOSE, GetLastError(), "FileClose", __LINE__,
                  "System function CloseHandle failed");
        return TN_ERROR_FILE_CLOSE;
    }
    holder->handle = nullptr;
    TnFree(ctx->header.libCtx, &holder);
    *handleVar = nullptr;
    return TN_SUCCESS;
}

// Works from an open handle or, when that is missing or unusable, from a name, which it opens for
// reading just for this query. A usable handle wins, and the name is then ignored. The size is
// written only on success.
int Win32GetFileSize(TnFileCtx* ctx, TarnFileHandle handle, const char* name, TarnFileInt* size)
{
    if (!ctx) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_FILE_CTX);
        return TN_ERROR_INVALID_FILE_CTX;
    }
    if (!size) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    Win32Holder* holder = Holder(handle);
    HANDLE h = holder ? holder->handle : nullptr;
    // Stays null when the caller's own handle is used, which is how the end of the function knows
    // whether there is something to close.
    TarnFileHandle opened = nullptr;
    if (!h) {
        if (!name) {
            TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_FILE_INVALID_HANDLE);
            return TN_ERROR_FILE_INVALID_HANDLE;
        }
        int status = Win32OpenFile(ctx, &opened, name, TN_FILE_MODE_READ, 0);
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, ctx, status);
            return status;
        }
        h = static_cast<Win32Holder*>(opened)->handle;
    }
    DWORD high = 0;
    // Same ambiguity as in MovePointer: a file of 4294967295 bytes has a low word equal to
    // INVALID_FILE_SIZE, so only a nonzero error after this reset proves failure. Otherwise the
    // halves are joined: high 1 and low 5 give 4294967301.
    SetLastError(0);
    DWORD low = ::GetFileSize(h, &high);
    DWORD error = GetLastError();
    int status = TN_SUCCESS;
    if (low == INVALID_FILE_SIZE && error != 0) {
        status = TN_ERROR_FILE_INVALID_SIZE;
        LogSystem(ctx, status, error, __func__, __LINE__, "System function GetFileSize failed");
    } else {
        *size = (static_cast<TarnFileInt>(high) << 32) | low;
    }
    // Closes only the handle opened here, never the caller's. The returned status is that of the
    // size query, whatever the close reports.
    if (opened) Win32CloseFile(ctx, &opened);
    return status;
}

// A read may deliver less than asked and still succeed. With 10 bytes left and want at 16, the
// first call returns success with *read at 10, and the next returns TN_ERROR_FILE_END_OF_FILE with
// *read at 0. That status isn't logged.
int Win32ReadFile(TnFileCtx* ctx, TarnFileHandle handle, uint32_t want, void* buffer, uint32_t* read)
{
    Win32Holder* holder = nullptr;
    int checked = OpenHolder(ctx, handle, &holder, __func__, __LINE__);
    if (checked != TN_SUCCESS) return checked;
    if (!read || (want && !buffer)) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    *read = 0;
    // Must come before the read: a zero-byte request gets zero bytes back and would otherwise be
    // reported as the end of the file.
    if (want == 0) return TN_SUCCESS;
    DWORD got = 0;
    if (!::ReadFile(holder->handle, buffer, want, &got, nullptr)) {
        LogSystem(ctx, TN_ERROR_FILE_READ, GetLastError(), __func__, __LINE__, "System function ReadFile failed");
        return TN_ERROR_FILE_READ;
    }
    *read = got;
    // The end of the file is a normal outcome that the stream layer turns into its own status.
    if (got == 0) return TN_ERROR_FILE_END_OF_FILE;
    return TN_SUCCESS;
}

// All or nothing from the caller's view: anything short of length is an error, though the bytes
// already written stay in the file. The buffer must be non-null even when length is 0.
int Win32WriteFile(TnFileCtx* ctx, TarnFileHandle handle, const void* buffer, uint32_t length)
{
    Win32Holder* holder = nullptr;
    int checked = OpenHolder(ctx, handle, &holder, __func__, __LINE__);
    if (checked != TN_SUCCESS) return checked;
    if (!buffer) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    DWORD written = 0;
    if (!::WriteFile(holder->handle, buffer, length, &written, nullptr)) {
        LogSystem(ctx, TN_ERROR_FILE_WRITE, GetLastError(), __func__, __LINE__, "System function WriteFile failed");
        return TN_ERROR_FILE_WRITE;
    }
    // The platform call can succeed with fewer bytes than asked, so its return value alone doesn't
    // prove that the data was written. There is no system error to report here, hence the 0.
    if (written != length) {
        TARN_LOG_FULL(nullptr, ctx, TN_ERROR_FILE_WRITE, 0, TN_LOG_ORIGIN, "short write");
        return TN_ERROR_FILE_WRITE;
    }
    return TN_SUCCESS;
}

// The offset is one signed 64-bit number split in two words. To move 16 bytes back, pass
// offsetHigh -1 and offsetLow 0xFFFFFFF0; a high word of 0 with that same low word would move
// almost 4 GB forward.
int Win32SeekFile(TnFileCtx* ctx, TarnFileHandle handle, uint32_t offsetLow, int32_t offsetHigh, uint32_t origin)
{
    Win32Holder* holder = nullptr;
    int checked = OpenHolder(ctx, handle, &holder, __func__, __LINE__);
    if (checked != TN_SUCCESS) return checked;
    DWORD method;
    switch (origin) {
        case TN_FILE_SEEK_BEGIN:
            method = FILE_BEGIN;
            break;
        case TN_FILE_SEEK_END:
            method = FILE_END;
            break;
        case TN_FILE_SEEK_CURRENT:
            method = FILE_CURRENT;
            break;
        default:
            TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_FILE_MOVE_METHOD);
            return TN_ERROR_FILE_MOVE_METHOD;
    }
    // SetFilePointer writes the high word of the new position back through this pointer, so it
    // needs a variable of its own. Passing the pointer also makes the platform read the low word
    // as unsigned.
    LONG high = offsetHigh;
    DWORD low = 0;
    return MovePointer(ctx, holder->handle, static_cast<LONG>(offsetLow), &high, method, &low, __func__, __LINE__);
}

int Win32TellFile(TnFileCtx* ctx, TarnFileHandle handle, TarnFileInt* position)
{
    Win32Holder* holder = nullptr;
    int checked = OpenHolder(ctx, handle, &holder, __func__, __LINE__);
    if (checked != TN_SUCCESS) return checked;
    if (!position) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    LONG high = 0;
    DWORD low = 0;
    // Moving by zero from the current place leaves the pointer where it is and returns its
    // position. The high word is then widened as unsigned so that no sign bits spread: high 2 and
    // low 16 give 8589934608.
    int status = MovePointer(ctx, holder->handle, 0, &high, FILE_CURRENT, &low, __func__, __LINE__);
    if (status != TN_SUCCESS) return status;
    *position = (static_cast<TarnFileInt>(static_cast<uint32_t>(high)) << 32) | low;
    return TN_SUCCESS;
}

// Deletes by name; handleVar is optional and lets the caller hand over its open handle to the same
// file. If closing that handle fails, the file isn't deleted.
int Win32DeleteFile(TnFileCtx* ctx, TarnFileHandle* handleVar, const char* name)
{
    if (!ctx) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_FILE_CTX);
        return TN_ERROR_INVALID_FILE_CTX;
    }
    if (!name) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (handleVar) {
        // The close must come first, since handles from Win32OpenFile don't share deletion and
        // would make DeleteFileW fail. It goes through the context's table, so whatever CloseFile
        // is installed there gets used.
        int status = ctx->CloseFile(ctx, handleVar);
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, ctx, status);
            return status;
        }
    }
    TnLibCtx* lib = ctx->header.libCtx;
    char16_t* wide = nullptr;
    int status = TarnConvertMultiByteToWideAlloc(name, CP_UTF8, &wide, lib);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, ctx, status);
        return status;
    }
    if (!DeleteFileW(wide)) {
        status = TN_ERROR_FILE_DELETE;
        LogSystem(ctx, status, GetLastError(), __func__, __LINE__, "System function DeleteFileW failed");
    }
    TnFree(lib, &wide);
    return status;
}

// Creates every folder named before a separator: the last component is a file name unless the
// path ends with a separator.
int Win32CreateDirectories(TnFileCtx* ctx, const char* path)
{
    if (!ctx) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_FILE_CTX);
        return TN_ERROR_INVALID_FILE_CTX;
    }
    if (!path) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    TnLibCtx* lib = ctx->header.libCtx;
    char16_t* wide = nullptr;
    int status = TarnConvertMultiByteToWideAlloc(path, CP_UTF8, &wide, lib);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, ctx, status);
        return status;
    }
    // A leading separator names the root, which can't be created, and cutting the path there would
    // leave an empty name.
    size_t start = wide[0] == kSeparator ? 1 : 0;
    // Each pass ends the string at a separator, creates that prefix and restores the separator, so
    // parents come before children. "a/b/c.txt" creates "a" and then "a/b"; "a/b/" creates the
    // same two. The second of two adjacent separators is skipped because its prefix was already
    // handled.
    for (size_t i = start; wide[i] != 0; ++i) {
        if (wide[i] != kSeparator || i == 0 || wide[i - 1] == kSeparator) continue;
        wide[i] = 0;
        BOOL made = CreateDirectoryW(wide, nullptr);
        DWORD error = made ? 0 : GetLastError();
        wide[i] = kSeparator;
        // An existing folder is the usual case for the upper levels, and another thread may create
        // one at the same moment, so this error doesn't stop the walk. Any other error does, and
        // folders made so far remain.
        if (!made && error != ERROR_ALREADY_EXISTS) {
            status = TN_ERROR_FILE_CREATE_DIR;
            LogSystem(ctx, status, error, __func__, __LINE__, "System function CreateDirectoryW failed");
            break;
        }
    }
    TnFree(lib, &wide);
    return status;
}

int Win32GetDirectorySeparator(TnFileCtx* ctx, char* buffer, uint32_t bufferLength, uint32_t* separatorLength)
{
    if (!ctx) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_FILE_CTX);
        return TN_ERROR_INVALID_FILE_CTX;
    }
    // Set before the size check, so a caller with a zero-length buffer still learns how much room
    // is needed. The length counts the single character; no terminator is written.
    if (separatorLength) *separatorLength = 1;
    if (bufferLength < 1) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_BUFFER_TOO_SMALL);
        return TN_ERROR_BUFFER_TOO_SMALL;
    }
    if (buffer) buffer[0] = kSeparator;
    return TN_SUCCESS;
}

// Forces data the system still buffers for this file out to the device. A failure is reported as a
// write error because earlier writes that succeeded may not have reached the disk.
int Win32FlushFile(TnFileCtx* ctx, TarnFileHandle handle)
{
    Win32Holder* holder = nullptr;
    int checked = OpenHolder(ctx, handle, &holder, __func__, __LINE__);
    if (checked != TN_SUCCESS) return checked;
    if (!FlushFileBuffers(holder->handle)) {
        LogSystem(ctx, TN_ERROR_FILE_WRITE, GetLastError(), __func__, __LINE__,
                  "System function FlushFileBuffers failed");
        return TN_ERROR_FILE_WRITE;
    }
    return TN_SUCCESS;
}

// Counts the hard links to the open file: 1 for an ordinary file, 2 once a second name has been
// linked to it.
int Win32CountFileNames(TnFileCtx* ctx, TarnFileHandle handle, uint32_t* names)
{
    Win32Holder* holder = nullptr;
    int checked = OpenHolder(ctx, handle, &holder, __func__, __LINE__);
    if (checked != TN_SUCCESS) return checked;
    if (!names) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(holder->handle, &info)) {
        LogSystem(ctx, TN_ERROR_FILE_ATTRIBUTES, GetLastError(), __func__, __LINE__,
                  "System function GetFileInformationByHandle failed");
        return TN_ERROR_FILE_ATTRIBUTES;
    }
    *names = info.nNumberOfLinks;
    return TN_SUCCESS;
}

// Sets only the last-write time of an existing file. SystemTimeToFileTime takes the fields as UTC,
// and milliseconds stay 0.
int Win32SetFileWriteTime(TnFileCtx* ctx, const char* name, const TnTime* time)
{
    if (!ctx) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_FILE_CTX);
        return TN_ERROR_INVALID_FILE_CTX;
    }
    if (!name || !time) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(time->year);
    st.wMonth = static_cast<WORD>(time->month);
    st.wDay = static_cast<WORD>(time->day);
    st.wHour = static_cast<WORD>(time->hour);
    st.wMinute = static_cast<WORD>(time->minute);
    st.wSecond = static_cast<WORD>(time->second);
    FILETIME written{};
    // Converted before the file is opened, so an impossible date such as month 13 is refused
    // without touching the file.
    if (!SystemTimeToFileTime(&st, &written)) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_INVALID_PARAMS);
        return TN_ERROR_INVALID_PARAMS;
    }
    TnLibCtx* lib = ctx->header.libCtx;
    char16_t* wide = nullptr;
    int status = TarnConvertMultiByteToWideAlloc(name, CP_UTF8, &wide, lib);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, ctx, status);
        return status;
    }
    HANDLE file = CreateFileW(wide, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    TnFree(lib, &wide);
    if (file == INVALID_HANDLE_VALUE) {
        status = TN_ERROR_FILE_OPEN;
        LogSystem(ctx, status, GetLastError(), __func__, __LINE__, "System function CreateFileW failed");
        return status;
    }
    // The two null arguments leave the creation and last-access times unchanged.
    if (!SetFileTime(file, nullptr, nullptr, &written)) {
        status = TN_ERROR_FILE_WRITE;
        LogSystem(ctx, status, GetLastError(), __func__, __LINE__, "System function SetFileTime failed");
    }
    CloseHandle(file);
    return status;
}

// Replaces an existing target and, because of the write-through flag, returns only after the move
// has reached the disk. Copying isn't permitted by the flags, so a move to another volume fails.
int Win32RenameFile(TnFileCtx* ctx, const char* from, const char* to)
{
    if (!ctx) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_FILE_CTX);
        return TN_ERROR_INVALID_FILE_CTX;
    }
    if (!from || !to) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    TnLibCtx* lib = ctx->header.libCtx;
    char16_t* wideFrom = nullptr;
    char16_t* wideTo = nullptr;
    int status = TarnConvertMultiByteToWideAlloc(from, CP_UTF8, &wideFrom, lib);
    // The second conversion runs only if the first worked. Both pointers start as null, so the
    // shared cleanup at the end has a defined value for each whichever step failed.
    if (status == TN_SUCCESS) status = TarnConvertMultiByteToWideAlloc(to, CP_UTF8, &wideTo, lib);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, ctx, status);
    } else if (!MoveFileExW(wideFrom, wideTo, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // Readers of this context open without sharing deletion, so a file being replaced while
        // another thread reads it refuses the rename for as long as that read lasts: store entries
        // are read whole and closed at once, so try again for a while before failing the write.
        DWORD error = GetLastError();
        // Only a sharing violation is retried; any other error ends the loop at once, as does
        // ERROR_SUCCESS. With the first try above, that makes at most 201 attempts and about two
        // seconds of sleeping, during which the calling thread is blocked.
        for (int attempt = 0; error == ERROR_SHARING_VIOLATION && attempt < kRenameAttempts; ++attempt) {
            Sleep(kRenamePauseMs);
            error = MoveFileExW(wideFrom, wideTo, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? ERROR_SUCCESS
                                                                                                      : GetLastError();
        }
        if (error != ERROR_SUCCESS) {
            status = TN_ERROR_FILE_RENAME;
            LogSystem(ctx, status, error, __func__, __LINE__, "System function MoveFileExW failed");
        }
    }
    TnFree(lib, &wideFrom);
    TnFree(lib, &wideTo);
    return status;
}

// Nothing to release: the provider keeps no state in the context, and each open file's state lives
// in its own holder, which Win32CloseFile frees.
void Win32LocalDestroy(TnFileCtx* /*ctx*/) {}

}  // namespace

// Installs this provider in a file context. handleAddress is the address of the context pointer,
// not the context itself; TN_CODE_FILE_CTX_SET is the only accepted code, and info must be null
// because there is nothing to configure.
int TnFileImplWin32(void* handleAddress, void* info, int code)
{
    if (code != TN_CODE_FILE_CTX_SET) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_TYPE);
        return TN_ERROR_INVALID_TYPE;
    }
    TnFileCtx* ctx = handleAddress ? *static_cast<TnFileCtx**>(handleAddress) : nullptr;
    if (!ctx) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_FILE_CTX);
        return TN_ERROR_INVALID_FILE_CTX;
    }
    if (info) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    ctx->localData = nullptr;
    ctx->localDestroy = Win32LocalDestroy;
    ctx->OpenFile = Win32OpenFile;
    ctx->CloseFile = Win32CloseFile;
    ctx->GetFileSize = Win32GetFileSize;
    ctx->ReadFile = Win32ReadFile;
    ctx->WriteFile = Win32WriteFile;
    ctx->SeekFile = Win32SeekFile;
    ctx->TellFile = Win32TellFile;
    ctx->DeleteFile = Win32DeleteFile;
    ctx->CreateDirectories = Win32CreateDirectories;
    ctx->GetDirectorySeparator = Win32GetDirectorySeparator;
    ctx->FlushFile = Win32FlushFile;
    ctx->RenameFile = Win32RenameFile;
    ctx->SetFileWriteTime = Win32SetFileWriteTime;
    ctx->CountFileNames = Win32CountFileNames;
    // Done last, so the context is marked as configured only when every operation above is in
    // place; the error returns leave the table unchanged.
    TarnSetConfigured(ctx);
    return TN_SUCCESS;
}

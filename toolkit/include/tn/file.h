// File contexts and the toolkit's file functions.
//
// A file context is the toolkit's only road to the file system: a toolkit object whose behaviour
// is a table of file operations filled in by an Impl. TnFileImplWin32 maps them onto the
// platform's file API; TnFileImplLocking wraps another file context and holds a per-path
// read/write lock (shared for reading, exclusive for writing and deleting) for as long as a file
// is open, inside one process or across every process of the user. File names are UTF-8.
#ifndef TN_FILE_H
#define TN_FILE_H

#include <cstdint>

#include "tn/object.h"

struct TnFileCtx;
struct TnFileHandle;

// A provider's file handle (opaque; owned by the provider until its CloseFile).
typedef void* TarnFileHandle;
// A 64-bit size or position.
typedef uint64_t TarnFileInt;

// Open modes of a file context's OpenFile.
#define TN_FILE_MODE_READ 0xC01u        // read, others may read, must exist
#define TN_FILE_MODE_READ_WRITE 0xC02u  // read and write, no sharing, must exist
#define TN_FILE_MODE_CREATE 0xC03u      // read and write, no sharing, created or truncated
// Read and write, no sharing; the name is the prefix of a new file in the user's temporary
// folder, which is removed when the handle is closed (or the process ends).
#define TN_FILE_MODE_TEMPORARY 0xC04u

// Seek origins of SeekFile.
#define TN_FILE_SEEK_BEGIN 0xC0Au
#define TN_FILE_SEEK_END 0xC0Bu
#define TN_FILE_SEEK_CURRENT 0xC0Cu

#define TARN_FILE_CTX_SET_TYPE_FLAG TN_CODE_FILE_CTX_SET

// Lock time-outs, in milliseconds.
#define TN_TIMEOUT_INFINITE 0xFFFFFFFFu

// Impl info of TnFileImplLocking. The context keeps its own copy.
struct TnFileImplInfoLocking {
    TnImplFunction baseImpl;  // the file context to wrap (normally TnFileImplWin32)
    void* baseInfo;
    uint32_t crossProcess;  // 0: locks shared by the threads of this process; 1: by all processes
    uint32_t timeout;       // milliseconds to wait for a path's lock, or TN_TIMEOUT_INFINITE
};

// Creates a file context (thread-safe reference count) and applies the Impl with code 384.
// TN_ERROR_NO_IMPL without an Impl; a failing Impl destroys the object and returns its status.
int TnCreateFileCtx(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnFileCtx** outCtx);
// Releases one reference and clears *ctx. Null accepted; another kind TN_ERROR_INVALID_FILE_CTX.
int TnDestroyFileCtx(TnFileCtx** ctx);
// A new context with the same Impl and info (a locking context gets a base context of its own).
int TarnCloneFileCtx(void* ctx, void* newHandleAddress);

// The platform file provider. The info must be null.
int TnFileImplWin32(void* handleAddress, void* info, int code);
// The locking provider over another provider (info: TnFileImplInfoLocking, required). A lock wait
// that times out gives TN_ERROR_TIMEOUT and nothing is opened or deleted.
int TnFileImplLocking(void* handleAddress, void* info, int code);

// Mode codes of TnOpenFile.
#define TN_OPEN_FILE_READ 1
#define TN_OPEN_FILE_READ_WRITE 2
#define TN_OPEN_FILE_CREATE 4

// Opens a file through fileCtx, or the library context's default file context when null
// (TN_ERROR_NO_FILE_CTX when it has none). Mode 1 reads, 2 reads and writes, 4 creates or
// truncates; a missing file opened with mode 2 is created. *handle must be null
// (TN_ERROR_NON_NULL_ARG). permissions: POSIX mode bits for a created file (0 or 0600).
int TnOpenFile(TnLibCtx* libCtx, TnFileCtx* fileCtx, const char* fileName, int mode, uint32_t permissions,
               TnFileHandle** handle);
// Closes the file and clears *handle; a null address or empty variable does nothing. A failing
// close keeps the handle.
int TnCloseFile(TnFileHandle** handle);
// Writes length bytes at the file's position (nothing when data is null).
int TnWriteFile(TnFileHandle* handle, const void* data, uint32_t length);
// Deletes a file; a null name does nothing.
int TnDeleteFile(TnLibCtx* libCtx, TnFileCtx* fileCtx, const char* fileName);

// Text conversion between UTF-8 (code page 65001) and UTF-16. A null text succeeds and leaves
// *out alone; the result is terminated and freed by the caller with TnFree. Ill-formed text gives
// TN_ERROR_UNICODE_TRANSLATION.
int TarnConvertMultiByteToWideAlloc(const char* text, uint32_t codePage, char16_t** out, TnLibCtx* libCtx);
int TarnConvertWideToMultiByteAlloc(const char16_t* text, uint32_t codePage, char** out, TnLibCtx* libCtx);

#endif  // TN_FILE_H

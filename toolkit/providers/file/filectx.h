// Internal view of file contexts: the operation table every provider fills in. Components that
// read or write files (storage, streams, the zip buffer) call these through the context.
#ifndef TARN_PROVIDERS_FILE_FILECTX_H
#define TARN_PROVIDERS_FILE_FILECTX_H

#include "crypto/api/object.h"
#include "tn/file.h"
#include "tn/time.h"

struct TnFileCtx {
    TarnObjectHeader header;
    TnImplFunction impl;  // kept for cloning
    void* implInfo;
    void* localData;
    void (*localDestroy)(TnFileCtx* ctx);
    int (*OpenFile)(TnFileCtx* ctx, TarnFileHandle* handle, const char* name, uint32_t mode, uint32_t permissions);
    int (*CloseFile)(TnFileCtx* ctx, TarnFileHandle* handle);
    // handle may be null, then the named file is measured.
    int (*GetFileSize)(TnFileCtx* ctx, TarnFileHandle handle, const char* name, TarnFileInt* size);
    // Sets *read; at the end of the file with want > 0 gives TN_ERROR_FILE_END_OF_FILE and 0.
    int (*ReadFile)(TnFileCtx* ctx, TarnFileHandle handle, uint32_t want, void* buffer, uint32_t* read);
    int (*WriteFile)(TnFileCtx* ctx, TarnFileHandle handle, const void* buffer, uint32_t length);
    int (*SeekFile)(TnFileCtx* ctx, TarnFileHandle handle, uint32_t offsetLow, int32_t offsetHigh, uint32_t origin);
    int (*TellFile)(TnFileCtx* ctx, TarnFileHandle handle, TarnFileInt* position);
    // With a handle address the handle is closed (and cleared) first.
    int (*DeleteFile)(TnFileCtx* ctx, TarnFileHandle* handle, const char* name);
    int (*CreateDirectories)(TnFileCtx* ctx, const char* path);
    int (*GetDirectorySeparator)(TnFileCtx* ctx, char* buffer, uint32_t bufferLength, uint32_t* separatorLength);
    // Pushes what was written through the handle to the disk.
    int (*FlushFile)(TnFileCtx* ctx, TarnFileHandle handle);
    // Renames a closed file, replacing the target atomically when it exists (same folder).
    int (*RenameFile)(TnFileCtx* ctx, const char* from, const char* to);
    // Sets a closed file's last-write time (UTC). Optional: null where the context cannot.
    int (*SetFileWriteTime)(TnFileCtx* ctx, const char* name, const TnTime* time);
    // The names (hard links) that lead to the open file now. Optional: null where the context
    // cannot tell.
    int (*CountFileNames)(TnFileCtx* ctx, TarnFileHandle handle, uint32_t* names);
};

// The context to use: the given one, else the library context's default. TN_ERROR_NO_FILE_CTX
// when there is none, TN_ERROR_INVALID_FILE_CTX for another kind. Does not log.
int TarnResolveFileCtx(TnLibCtx* libCtx, TnFileCtx* given, TnFileCtx** out);

#endif  // TARN_PROVIDERS_FILE_FILECTX_H

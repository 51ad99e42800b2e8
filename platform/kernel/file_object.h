// The object behind a file handle.
#pragma once

#include "kernel/internal.h"

namespace platform::kernel {

class FileObject : public KernelObject {
public:
    FileObject() : KernelObject(Kind::File) {}
    ~FileObject() override;

    int fd = -1;
    std::string path;  // as opened; used for delete-on-close
    dev_t dev = 0;
    ino_t ino = 0;
    bool canRead = false;
    bool canWrite = false;
    bool appendOnly = false;
    bool isDirectory = false;
    bool deleteOnClose = false;
    ShareLock share;  // released after the descriptor is closed (member order: destroyed first)
};

// The file behind a handle; null with ERROR_INVALID_HANDLE.
std::shared_ptr<FileObject> LookupFile(HANDLE handle);
// Read / write / delete bits of an access mask.
unsigned AccessBits(DWORD desiredAccess);
// CreateFileW on an already checked UTF-8 path; `created` (may be null) receives the object.
HANDLE OpenFileObject(const std::string& path, DWORD desiredAccess, DWORD shareMode, DWORD disposition, DWORD flags,
                      std::shared_ptr<FileObject>* created);

}  // namespace platform::kernel

// Structured storage (compound files): StgOpenStorageEx opens a compound file for reading (streamed
// from the file) or for reading and writing (held apart from the file and written back whole on
// Commit and when the last reference to the root goes), StgCreateStorageEx and
// StgCreateDocfileOnILockBytes create one, and the storages' streams and sub-storages are created,
// opened, copied and enumerated as the system does. StgCreateDocfile without a name makes a
// private temporary storage whose streams can be created, written and read back; it is gone when
// released.
#pragma once

#include "platform/com_stream.h"

#define STGFMT_STORAGE 0
#define STGFMT_FILE 3
#define STGFMT_ANY 4
#define STGFMT_DOCFILE 5

using SNB = LPOLESTR*;
struct STGOPTIONS;
using PSECURITY_DESCRIPTOR = void*;

struct IStorage : IUnknown {
    // Creates a stream of this storage (read-write, STGM_SHARE_EXCLUSIVE). STGM_CREATE replaces an
    // existing one, which otherwise gives STG_E_FILEALREADYEXISTS. Storages opened for reading
    // answer STG_E_ACCESSDENIED.
    STDMETHOD(CreateStream)(LPCOLESTR name, DWORD mode, DWORD reserved1, DWORD reserved2, IStream** stream) PURE;
    // Opens a stream of this storage by name (compared as the compound file stores it). The mode
    // must ask for read access only and for exclusive sharing (STGM_SHARE_EXCLUSIVE), as the
    // system requires of elements. STG_E_FILENOTFOUND when there is no such stream.
    STDMETHOD(OpenStream)(LPCOLESTR name, void* reserved1, DWORD mode, DWORD reserved2, IStream** stream) PURE;
    // Creates a sub-storage (STGM_CREATE replaces an element of that name).
    STDMETHOD(CreateStorage)
    (LPCOLESTR name, DWORD mode, DWORD reserved1, DWORD reserved2, IStorage** storage) PURE;
    STDMETHOD(OpenStorage)
    (LPCOLESTR name, IStorage* priority, DWORD mode, SNB exclude, DWORD reserved, IStorage** storage) PURE;
    // Copies every element (and the class) into `destination`, replacing elements of equal names;
    // exclusions are not supported (STG_E_INVALIDPARAMETER).
    STDMETHOD(CopyTo)(DWORD excludeCount, const IID* exclude, SNB excludeNames, IStorage* destination) PURE;
    // Writes a root storage opened for writing to its file or byte array; S_OK elsewhere.
    STDMETHOD(Commit)(DWORD flags) PURE;
    STDMETHOD(SetClass)(REFCLSID clsid) PURE;
    STDMETHOD(Stat)(STATSTG* stat, DWORD flags) PURE;

protected:
    ~IStorage() = default;
};
using LPSTORAGE = IStorage*;
PLATFORM_DEFINE_IID(IStorage, IUnknown, "{0000000B-0000-0000-C000-000000000046}");

struct ILockBytes : IUnknown {
    STDMETHOD(ReadAt)(ULARGE_INTEGER offset, void* buffer, ULONG size, ULONG* read) PURE;
    STDMETHOD(WriteAt)(ULARGE_INTEGER offset, const void* buffer, ULONG size, ULONG* written) PURE;
    STDMETHOD(Flush)() PURE;
    STDMETHOD(SetSize)(ULARGE_INTEGER size) PURE;
    STDMETHOD(LockRegion)(ULARGE_INTEGER offset, ULARGE_INTEGER size, DWORD lockType) PURE;
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER offset, ULARGE_INTEGER size, DWORD lockType) PURE;
    STDMETHOD(Stat)(STATSTG* stat, DWORD flags) PURE;

protected:
    ~ILockBytes() = default;
};
PLATFORM_DEFINE_IID(ILockBytes, IUnknown, "{0000000A-0000-0000-C000-000000000046}");

// Opens a compound file for reading. `format` STGFMT_STORAGE, STGFMT_DOCFILE or STGFMT_ANY;
// `attributes` 0; `options` and `security` null; `iid` IID_IStorage. The file is held open with
// the share mode of `mode` (STGM_SHARE_DENY_WRITE: others may only read) until the storage goes.
// STG_E_FILENOTFOUND for a missing file, STG_E_FILEALREADYEXISTS for a file that is not a
// compound file, STG_E_SHAREVIOLATION when another handle's share mode forbids it. With
// STGM_READWRITE the file is read at once (streams above 1 MB into unnamed 0600 files of the
// temporary folder, the others into memory) and written back over the held handle: the new file
// is made whole in such a temporary file first, so a save that fails leaves the file as it was.
HRESULT StgOpenStorageEx(const WCHAR* name, DWORD mode, DWORD format, DWORD attributes, STGOPTIONS* options,
                         PSECURITY_DESCRIPTOR security, REFIID iid, void** storage);

// A temporary storage: `name` must be null (STG_E_INVALIDNAME otherwise) and `mode` read-write
// with STGM_SHARE_EXCLUSIVE (STGM_CREATE and STGM_DELETEONRELEASE are accepted; the storage is
// always deleted on release), else STG_E_INVALIDFLAG. The bytes of its streams are kept in files
// of a private folder below the temporary folder (mode 0700), never in memory; releasing the
// storage removes the folder, and streams still held keep working until they are released.
// STG_E_MEDIUMFULL when the folder cannot be made.
HRESULT StgCreateDocfile(const WCHAR* name, DWORD mode, DWORD reserved, IStorage** storage);

// Creates a compound file. A null `name` makes one that is never written (STGM_DELETEONRELEASE
// required; its large streams go to temporary files as above); a named one is made at once
// (STGM_CREATE replaces an existing file, which otherwise gives STG_E_FILEALREADYEXISTS), is held
// with the share mode of `mode` and is removed on release with STGM_DELETEONRELEASE. `format`
// STGFMT_STORAGE or STGFMT_DOCFILE; `iid` IID_IStorage.
HRESULT StgCreateStorageEx(const WCHAR* name, DWORD mode, DWORD format, DWORD attributes, STGOPTIONS* options,
                           PSECURITY_DESCRIPTOR security, REFIID iid, void** storage);

// S_OK for a file that starts with the compound-file signature, S_FALSE for another file,
// STG_E_FILENOTFOUND when it cannot be read.
HRESULT StgIsStorageFile(const WCHAR* name);

// A byte array in memory. Only a null `global` is supported; the memory always goes with the
// array.
HRESULT CreateILockBytesOnHGlobal(HGLOBAL global, BOOL deleteOnRelease, ILockBytes** bytes);
// A new compound file in `bytes` (written there on Commit and on the root's last release). Storages
// over a byte array keep every stream in memory.
HRESULT StgCreateDocfileOnILockBytes(ILockBytes* bytes, DWORD mode, DWORD reserved, IStorage** storage);
// The compound file held in `bytes`; STGM_READWRITE writes changes back there.
HRESULT StgOpenStorageOnILockBytes(ILockBytes* bytes, IStorage* priority, DWORD mode, SNB exclude, DWORD reserved,
                                   IStorage** storage);

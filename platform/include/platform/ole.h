// Structured storage (compound files): StgOpenStorageEx opens a compound file for reading, its
// IStorage opens the streams and sub-storages inside it, and those streams are read through
// IStream; writing such a file is not supported (a mode asking for write access gives
// STG_E_ACCESSDENIED). StgCreateDocfile without a name makes a private temporary storage whose
// streams can be created, written and read back; it is gone when released.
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
    STDMETHOD(OpenStorage)
    (LPCOLESTR name, IStorage* priority, DWORD mode, SNB exclude, DWORD reserved, IStorage** storage) PURE;
    STDMETHOD(Stat)(STATSTG* stat, DWORD flags) PURE;

protected:
    ~IStorage() = default;
};
using LPSTORAGE = IStorage*;
PLATFORM_DEFINE_IID(IStorage, IUnknown, "{0000000B-0000-0000-C000-000000000046}");

// Opens a compound file for reading. `format` STGFMT_STORAGE, STGFMT_DOCFILE or STGFMT_ANY;
// `attributes` 0; `options` and `security` null; `iid` IID_IStorage. The file is held open with
// the share mode of `mode` (STGM_SHARE_DENY_WRITE: others may only read) until the storage goes.
// STG_E_FILENOTFOUND for a missing file, STG_E_FILEALREADYEXISTS for a file that is not a
// compound file, STG_E_ACCESSDENIED for write access, STG_E_SHAREVIOLATION when another handle's
// share mode forbids it.
HRESULT StgOpenStorageEx(const WCHAR* name, DWORD mode, DWORD format, DWORD attributes, STGOPTIONS* options,
                         PSECURITY_DESCRIPTOR security, REFIID iid, void** storage);

// A temporary storage: `name` must be null (STG_E_INVALIDNAME otherwise) and `mode` read-write
// with STGM_SHARE_EXCLUSIVE (STGM_CREATE and STGM_DELETEONRELEASE are accepted; the storage is
// always deleted on release), else STG_E_INVALIDFLAG. The bytes of its streams are kept in files
// of a private folder below the temporary folder (mode 0700), never in memory; releasing the
// storage removes the folder, and streams still held keep working until they are released.
// STG_E_MEDIUMFULL when the folder cannot be made.
HRESULT StgCreateDocfile(const WCHAR* name, DWORD mode, DWORD reserved, IStorage** storage);

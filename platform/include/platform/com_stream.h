// Streams: ISequentialStream, IStream, a stream over memory (CreateStreamOnHGlobal) and a stream
// over a file (SHCreateStreamOnFileEx).
#pragma once

#include "platform/com_base.h"
#include "platform/kernel.h"

using HGLOBAL = void*;

#define STGM_DIRECT 0x00000000
#define STGM_TRANSACTED 0x00010000
#define STGM_SIMPLE 0x08000000
#define STGM_READ 0x00000000
#define STGM_WRITE 0x00000001
#define STGM_READWRITE 0x00000002
#define STGM_SHARE_DENY_NONE 0x00000040
#define STGM_SHARE_DENY_READ 0x00000030
#define STGM_SHARE_DENY_WRITE 0x00000020
#define STGM_SHARE_EXCLUSIVE 0x00000010
#define STGM_PRIORITY 0x00040000
#define STGM_DELETEONRELEASE 0x04000000
#define STGM_NOSCRATCH 0x00100000
#define STGM_CREATE 0x00001000
#define STGM_CONVERT 0x00020000
#define STGM_FAILIFTHERE 0x00000000
#define STGM_NOSNAPSHOT 0x00200000
#define STGM_DIRECT_SWMR 0x00400000

#define STREAM_SEEK_SET 0
#define STREAM_SEEK_CUR 1
#define STREAM_SEEK_END 2

#define STATFLAG_DEFAULT 0
#define STATFLAG_NONAME 1
#define STATFLAG_NOOPEN 2

#define STGTY_STORAGE 1
#define STGTY_STREAM 2
#define STGTY_LOCKBYTES 3
#define STGTY_PROPERTY 4

#define STGC_DEFAULT 0
#define STGC_OVERWRITE 1
#define STGC_ONLYIFCURRENT 2

// No region lock types (LockRegion's LOCK_*): nothing locks a region here, and glibc's <fcntl.h>
// has a LOCK_WRITE of its own that they would clash with.

struct STATSTG {
    LPOLESTR pwcsName;  // task memory (CoTaskMemFree) unless STATFLAG_NONAME
    DWORD type;
    ULARGE_INTEGER cbSize;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode;
    DWORD grfLocksSupported;
    CLSID clsid;
    DWORD grfStateBits;
    DWORD reserved;
};

struct ISequentialStream : IUnknown {
    // Reads up to `size` bytes; fewer (even 0) at the end of the stream, still S_OK.
    STDMETHOD(Read)(void* buffer, ULONG size, ULONG* read) PURE;
    STDMETHOD(Write)(const void* buffer, ULONG size, ULONG* written) PURE;

protected:
    ~ISequentialStream() = default;
};
PLATFORM_DEFINE_IID(ISequentialStream, IUnknown, "{0C733A30-2A1C-11CE-ADE5-00AA0044773D}");

struct IStream : ISequentialStream {
    // STG_E_INVALIDFUNCTION for a position before the start; positions after the end are allowed
    // (a later write fills the gap with zeros).
    STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) PURE;
    STDMETHOD(SetSize)(ULARGE_INTEGER size) PURE;
    STDMETHOD(CopyTo)(IStream* target, ULARGE_INTEGER size, ULARGE_INTEGER* read, ULARGE_INTEGER* written) PURE;
    STDMETHOD(Commit)(DWORD flags) PURE;
    STDMETHOD(Revert)() PURE;
    STDMETHOD(LockRegion)(ULARGE_INTEGER offset, ULARGE_INTEGER size, DWORD lockType) PURE;
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER offset, ULARGE_INTEGER size, DWORD lockType) PURE;
    STDMETHOD(Stat)(STATSTG* stat, DWORD flags) PURE;
    STDMETHOD(Clone)(IStream** clone) PURE;

protected:
    ~IStream() = default;
};
using LPSTREAM = IStream*;
PLATFORM_DEFINE_IID(IStream, ISequentialStream, "{0000000C-0000-0000-C000-000000000046}");

// A growable stream in memory. Only a null `global` is supported (a new, empty block owned by the
// stream); a non-null one gives E_INVALIDARG. `deleteOnRelease` is accepted and has no further
// meaning, since the memory always goes with the stream. Clones share the bytes and have their
// own position.
HRESULT CreateStreamOnHGlobal(HGLOBAL global, BOOL deleteOnRelease, LPSTREAM* stream);

// A stream over a file, opened through CreateFileW with the access and share mode of `mode`
// (STGM_READ/WRITE/READWRITE, STGM_SHARE_*; no share flag shares reading and writing), so other
// handles' share modes apply. STGM_CREATE
// makes or truncates the file; without it, `create` makes a new file and fails on an existing one
// (STGM_FAILIFTHERE), and no `create` opens an existing file. STGM_DELETEONRELEASE removes the
// file when the last reference goes. Failures are the Win32 error as an HRESULT
// (HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), ...(ERROR_FILE_NOT_FOUND), ...). Clone is not
// supported (E_NOTIMPL); Stat names the file's full path unless STATFLAG_NONAME.
HRESULT SHCreateStreamOnFileEx(LPCWSTR file, DWORD mode, DWORD attributes, BOOL create, IStream* templ,
                               IStream** stream);
HRESULT SHCreateStreamOnFileW(LPCWSTR file, DWORD mode, IStream** stream);

// Kernel services of the platform layer: files with share modes, folders and listings, named and
// unnamed synchronisation objects, shared memory, waits, processes, environment and time.
//
// Semantics follow the system interfaces the upper layers call; the departures a Linux host forces
// are stated where each function is declared. All state that outlives a process (names of kernel
// objects, share-mode records) lives below the platform root (platform/core_root.h), so each test
// that sets KR_PLATFORM_ROOT sees a world of its own.
//
// Handles: one table per process. Every handle is closed with CloseHandle except listing handles
// (FindClose). A handle value is never reused while it is open.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core.h"
#include "platform/kernel_time.h"

// Error codes that only the kernel functions report.
#ifndef ERROR_NOT_SAME_DEVICE
#define ERROR_NOT_SAME_DEVICE 17
#endif
#ifndef ERROR_BAD_EXE_FORMAT
#define ERROR_BAD_EXE_FORMAT 193
#endif
#ifndef ERROR_FILE_TOO_LARGE
#define ERROR_FILE_TOO_LARGE 223
#endif
#ifndef ERROR_CANT_RESOLVE_FILENAME
#define ERROR_CANT_RESOLVE_FILENAME 1921
#endif
#ifndef ERROR_FILE_SYSTEM_LIMITATION
#define ERROR_FILE_SYSTEM_LIMITATION 665
#endif
#ifndef ERROR_TOO_MANY_POSTS
#define ERROR_TOO_MANY_POSTS 298
#endif
#ifndef ERROR_FILE_INVALID
#define ERROR_FILE_INVALID 1006
#endif
#ifndef ERROR_MAPPED_ALIGNMENT
#define ERROR_MAPPED_ALIGNMENT 1132
#endif
#ifndef ERROR_REQUEST_ABORTED
#define ERROR_REQUEST_ABORTED 1235
#endif

// ---------------------------------------------------------------------------------------------
// Common structures
// ---------------------------------------------------------------------------------------------
struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;  // ignored: objects are private to the user
    BOOL bInheritHandle;          // ignored: handles are never inherited by new processes
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Overlapped I/O is not supported; every function taking one requires null.
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

#define INFINITE 0xFFFFFFFFu

// ---------------------------------------------------------------------------------------------
// Access rights, share modes, dispositions, attributes
// ---------------------------------------------------------------------------------------------
// Spelled exactly as the registry header spells the ones it shares, so both may be included.
#ifndef DELETE
#define DELETE 0x00010000L
#endif
#ifndef READ_CONTROL
#define READ_CONTROL 0x00020000L
#endif
#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u

#define FILE_READ_DATA 0x0001u
#define FILE_LIST_DIRECTORY 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_ADD_FILE 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_EA 0x0008u
#define FILE_WRITE_EA 0x0010u
#define FILE_EXECUTE 0x0020u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FFu)

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000u
// The reparse tag that find data carries (dwReserved0) for a symbolic link.
#define IO_REPARSE_TAG_SYMLINK 0xA000000Cu
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

#define COPY_FILE_FAIL_IF_EXISTS 0x00000001u

// ---------------------------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------------------------
// Paths are native ('/' separated). A name holding a control character or one of < > " | ? * or
// '\' is refused with ERROR_INVALID_NAME; an empty path gives ERROR_PATH_NOT_FOUND.
//
// Share modes are enforced between all handles of the file, in this process and in every other
// process of the user (records below the platform root, held with open-file-description locks, so
// a process that dies releases its share at once). An open whose access conflicts with another
// handle's share mode, or whose share mode refuses an access another handle holds, fails with
// ERROR_SHARING_VIOLATION before anything is created or truncated. Read access is GENERIC_READ,
// FILE_READ_DATA or an execute right; write access GENERIC_WRITE, FILE_WRITE_DATA or FILE_APPEND_DATA; delete access
// DELETE (also implied by FILE_FLAG_DELETE_ON_CLOSE). Deleting, moving or replacing a file is
// checked as a delete access. A process stopped (or hung) in the moment it checks its own open of
// the file makes the file in use: after about 5 s, ERROR_SHARING_VIOLATION, never a wait for good.
//
// A created file gets mode 0600 (user only), like a file in the user's profile.
// The read-only attribute is the absence of every write permission bit; it is honoured by this
// layer even where the process could write regardless (running as root): opening for write,
// truncating, deleting or replacing a read-only file gives ERROR_ACCESS_DENIED.
// Opening a folder needs FILE_FLAG_BACKUP_SEMANTICS (else ERROR_ACCESS_DENIED); such a handle
// can only be closed. FILE_FLAG_DELETE_ON_CLOSE removes the file when its handle is closed, or
// when the process exits normally with the handle still open (a killed process leaves it).
// FILE_FLAG_OPEN_REPARSE_POINT never follows a symbolic link as the last component: the handle is
// the very file the name holds, and a link there is refused (ERROR_CANT_RESOLVE_FILENAME), as its
// target is not the file named.
// Last error on success: ERROR_ALREADY_EXISTS when CREATE_ALWAYS or OPEN_ALWAYS found the file,
// else 0. Failures: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_FILE_EXISTS (CREATE_NEW),
// ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_INVALID_NAME, ERROR_INVALID_PARAMETER
// (bad disposition, overlapped flag, TRUNCATE_EXISTING without write access).
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// Any handle of this table (file, synchronisation object, mapping, process, thread).
// ERROR_INVALID_HANDLE for anything else (listing handles close with FindClose).
BOOL CloseHandle(HANDLE handle);

// Reads at the handle's position; at the end of the file succeeds with 0 bytes read.
// ERROR_ACCESS_DENIED without read access; `overlapped` must be null.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
// Writes at the handle's position (at the end for append-only access).
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped);
// Returns the low 32 bits of the new position; with `distanceHigh` the offset is 64-bit and the
// high half comes back there. Failure returns INVALID_SET_FILE_POINTER with a non-zero last error
// (ERROR_NEGATIVE_SEEK before the start, ERROR_INVALID_PARAMETER for a bad method); a success
// whose low half happens to be all ones sets the last error to 0.
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD moveMethod);
// Low 32 bits of the size, high half in `sizeHigh`; INVALID_FILE_SIZE with a non-zero last error
// on failure.
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
// Cuts or extends the file to the handle's position. Needs write access.
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);
BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite);
struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;  // the status-change time, as in WIN32_FILE_ATTRIBUTE_DATA
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;  // the low 32 bits of the device number
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;  // the names (hard links) that lead to the file
    DWORD nFileIndexHigh;  // the inode number
    DWORD nFileIndexLow;
};
using LPBY_HANDLE_FILE_INFORMATION = BY_HANDLE_FILE_INFORMATION*;
// What the handle's file is now, read from the open file itself (not again by its name).
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
// Null arguments leave that time alone; the creation time cannot be set here and is ignored.
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);

// ---------------------------------------------------------------------------------------------
// Attributes, names
// ---------------------------------------------------------------------------------------------
// READONLY: no write bit; DIRECTORY; HIDDEN: the name starts with '.', or set explicitly; SYSTEM,
// ARCHIVE, TEMPORARY, NOT_CONTENT_INDEXED: kept in an extended attribute where the file system
// supports one (silently dropped where it does not); NORMAL when none applies. A symbolic link as
// the last component answers with what it leads to, marked REPARSE_POINT (a dangling one gives
// ERROR_FILE_NOT_FOUND).
DWORD GetFileAttributesW(LPCWSTR fileName);
// READONLY clears every write bit; without it the owner's write bit is set (group and others are
// left as they are). DIRECTORY and NORMAL in the request are ignored as the system does.
BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes);

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0, GetFileExMaxInfoLevel = 1 };
struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;  // the status-change time: Linux keeps no creation time everywhere
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
};
using LPWIN32_FILE_ATTRIBUTE_DATA = WIN32_FILE_ATTRIBUTE_DATA*;
BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS level, LPVOID info);

// Lexical full path: relative paths are joined to the current folder and "." and ".." resolved
// without touching the file system. Returns the length without NUL, or the size needed including
// the NUL when `bufferLength` is too small. `filePart` (may be null) receives the start of the
// last component, or null when the path ends in '/'.
DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart);
// Without short names the long form is the path itself, returned only when the file exists
// (ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND otherwise). Sizes as GetFullPathNameW.
DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength);
DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer);
BOOL SetCurrentDirectoryW(LPCWSTR pathName);

// ---------------------------------------------------------------------------------------------
// Deleting, moving, copying; folders
// ---------------------------------------------------------------------------------------------
// ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED (a folder or a read-only file),
// ERROR_SHARING_VIOLATION (open without FILE_SHARE_DELETE). A symbolic link is removed itself,
// never what it leads to (a link to a folder gives ERROR_ACCESS_DENIED: RemoveDirectoryW's).
BOOL DeleteFileW(LPCWSTR fileName);
// Renames a file or folder. Without MOVEFILE_REPLACE_EXISTING an existing target gives
// ERROR_ALREADY_EXISTS; a target folder always does. Between file systems a file is copied and the
// source deleted when MOVEFILE_COPY_ALLOWED is given, otherwise ERROR_NOT_SAME_DEVICE (a folder
// always gives ERROR_NOT_SAME_DEVICE there). The source, and a target being replaced, are checked
// as delete accesses against open handles; a read-only target is not replaced (ERROR_ACCESS_DENIED).
BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);
BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName);

#define SYMBOLIC_LINK_FLAG_DIRECTORY 0x1u
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2u
// Makes a symbolic link at `symlinkFileName` whose text is `targetFileName` as given (a relative
// text is taken from the link's folder when followed); what it leads to need not exist, and the
// flags change nothing here. Anything already at the name, a dangling link included, gives
// ERROR_ALREADY_EXISTS and stays as it is.
BOOLEAN CreateSymbolicLinkW(LPCWSTR symlinkFileName, LPCWSTR targetFileName, DWORD flags);

// Copies contents, permission bits and the last-write time. The source is opened for reading
// sharing read; the target opened for writing sharing nothing, so an open handle on either side
// that forbids this gives ERROR_SHARING_VIOLATION. With failIfExists an existing target gives
// ERROR_FILE_EXISTS; a read-only target gives ERROR_ACCESS_DENIED. The target is written under a
// temporary name beside it and renamed at the end, so a failed copy leaves no partial file.
BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists);
using LPPROGRESS_ROUTINE = DWORD (*)(LARGE_INTEGER totalFileSize, LARGE_INTEGER totalBytesTransferred,
                                     LARGE_INTEGER streamSize, LARGE_INTEGER streamBytesTransferred, DWORD streamNumber,
                                     DWORD callbackReason, HANDLE sourceFile, HANDLE destinationFile, LPVOID data);
// The progress routine is not called; a cancel flag that is set before the copy gives
// ERROR_REQUEST_ABORTED. COPY_FILE_FAIL_IF_EXISTS as failIfExists above.
BOOL CopyFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, LPPROGRESS_ROUTINE progress, LPVOID data, LPBOOL cancel,
                 DWORD copyFlags);

// Mode 0700. ERROR_ALREADY_EXISTS, ERROR_PATH_NOT_FOUND (missing parent).
BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES security);
// ERROR_DIR_NOT_EMPTY, ERROR_DIRECTORY (not a folder), ERROR_FILE_NOT_FOUND. A symbolic link to a
// folder (or a dangling one) is removed itself, whatever the folder holds; a link to a file gives
// ERROR_DIRECTORY.
BOOL RemoveDirectoryW(LPCWSTR pathName);

// ---------------------------------------------------------------------------------------------
// Listing
// ---------------------------------------------------------------------------------------------
struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];  // always empty: there are no short names
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;
// The last component of `fileName` may hold the wildcards '*' and '?', matched without regard to
// ASCII letter case; the listing includes "." and ".." when the pattern matches them, as the
// system's does. Entries are returned in name order. A symbolic link is listed as one:
// REPARSE_POINT with dwReserved0 IO_REPARSE_TAG_SYMLINK, beside the attributes, times and size of
// what it leads to (DIRECTORY for a link to a folder), or alone where it leads nowhere; whoever
// removes a tree removes such an entry as a link and never lists what it leads to. INVALID_HANDLE_VALUE with
// ERROR_FILE_NOT_FOUND (nothing matches), ERROR_PATH_NOT_FOUND (no such folder).
HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData);
// FALSE with ERROR_NO_MORE_FILES at the end.
BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findData);
BOOL FindClose(HANDLE findFile);

// ---------------------------------------------------------------------------------------------
// Temporary files
// ---------------------------------------------------------------------------------------------
// The temporary folder, ending in '/': where the environment variable TMP, else TEMP, names an
// existing folder (the first that does), the user's own folder there: the folder itself (its
// path without links) when it is private to the user, else "kr-<uid>" in it (a shared folder such
// as /tmp; made 0700 where missing, closed again where others could only read it). Never a folder
// another account can read, replace or link into: where that folder is another account's (made
// first), a link, one others could write (what is in it may be theirs), or lies where another
// account could replace it (a folder on its path is another account's, or others may write one
// without the sticky bit), "tmp" below the platform's cache area (created, mode 0700) serves
// instead, and the log says so once, naming the folder refused and why (its owner). Without TMP
// or TEMP, that same folder. Returns the length without NUL, or the size needed including it when
// the buffer is too small; 0 on failure.
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);
// Name: folder + up to three characters of `prefix` + the unique number in upper-case hex (low
// 16 bits) + ".tmp", into `tempFileName` (MAX_PATH characters). With unique 0 a number is chosen
// and the empty file created (mode 0600) so that the name is reserved; otherwise the name is only
// formed. Returns the number used, 0 on failure: ERROR_DIRECTORY (no such folder),
// ERROR_INVALID_NAME (a prefix holding a separator or "."), ERROR_BUFFER_OVERFLOW (the name does
// not fit MAX_PATH), ERROR_FILE_EXISTS (every number taken), ERROR_ACCESS_DENIED (the file
// could not be recorded for the sweep below, as the records folder is a link or another
// account's: the log says why, and no file is left), ERROR_FILE_SYSTEM_LIMITATION (the folder's
// file system could not tell the file again, below: the log says why, and no file is left). The
// file is made with no name and named once it is held and recorded, where the file system can.
UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefix, UINT unique, LPWSTR tempFileName);
// The same with texts in the ANSI code page (MAX_PATH bytes for the name).
DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer);
UINT GetTempFileNameA(LPCSTR pathName, LPCSTR prefix, UINT unique, LPSTR tempFileName);

// ---------------------------------------------------------------------------------------------
// Synchronisation objects
// ---------------------------------------------------------------------------------------------
// Named objects are visible to every process of the user. A name may start with "Global\" or
// "Local\" (two separate name spaces, as on the system; a bare name is "Local\"); any other '\',
// an empty name after the prefix or a name longer than MAX_PATH gives ERROR_BAD_PATHNAME
// (ERROR_FILENAME_EXCED_RANGE for the length). Names are case-sensitive. An object lives while
// any process holds a handle to it and is gone as soon as the last holder closes it or dies,
// also by SIGKILL. Mutexes, events, semaphores and mappings share one name space: opening or
// creating a name that belongs to another kind gives ERROR_INVALID_HANDLE.
// Create*: on success the last error is ERROR_ALREADY_EXISTS when the name existed (the handle
// then refers to the existing object and the initial state arguments are ignored), else 0.
// Open*: ERROR_FILE_NOT_FOUND when no such object exists. The access arguments are ignored. A
// process stopped (or hung) in the moment it creates or drops a name holds up no other for good:
// after about 5 s, Create* and Open* fail with ERROR_TIMEOUT. Nor does one stopped in the moment
// it changes or looks at an object: after about 5 s, ReleaseMutex (the mutex stays owned),
// SetEvent, ResetEvent and ReleaseSemaphore fail with ERROR_TIMEOUT and change nothing, and the
// waits below fail as they say.
#define MUTEX_ALL_ACCESS 0x1F0001u
#define MUTEX_MODIFY_STATE 0x0001u
#define EVENT_ALL_ACCESS 0x1F0003u
#define EVENT_MODIFY_STATE 0x0002u
#define SEMAPHORE_ALL_ACCESS 0x1F0003u
#define SEMAPHORE_MODIFY_STATE 0x0002u

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCWSTR name);
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCSTR name);
HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
// ERROR_NOT_OWNER when the calling thread does not own the mutex.
BOOL ReleaseMutex(HANDLE mutex);

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCWSTR name);
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCSTR name);
HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// ERROR_INVALID_PARAMETER when maximum < 1 or initial is outside 0..maximum.
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES security, LONG initialCount, LONG maximumCount, LPCWSTR name);
HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES security, LONG initialCount, LONG maximumCount, LPCSTR name);
HANDLE OpenSemaphoreW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
HANDLE OpenSemaphoreA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
// ERROR_TOO_MANY_POSTS (count unchanged) when the count would pass the maximum.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount);

// ---------------------------------------------------------------------------------------------
// Waiting
// ---------------------------------------------------------------------------------------------
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

// Waits on a mutex, event, semaphore, process or thread handle. A mutex whose owner thread or
// process ended without releasing it is handed over with WAIT_ABANDONED. WAIT_FAILED with
// ERROR_INVALID_HANDLE for other handles. An object whose state another process keeps out of
// sight for about 5 s in a row (one stopped or hung in the moment it changes it) fails the wait
// with WAIT_FAILED and ERROR_TIMEOUT, whatever the time-out, INFINITE too; WAIT_TIMEOUT when the
// time-out comes first.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// With waitAll FALSE: the lowest index that is signalled; with TRUE all objects are taken at once
// (none is consumed unless all can be). ERROR_INVALID_PARAMETER for a count of 0 or above
// MAXIMUM_WAIT_OBJECTS, and for one object given twice to a wait for all. While several objects
// are waited on, the wait looks at them every few milliseconds. Out of sight as above.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// ---------------------------------------------------------------------------------------------
// Waitable timers
// ---------------------------------------------------------------------------------------------
// A timer belongs to the process that made it; a name is accepted and not shared. Its times are
// counted in timer seconds, which last KR_TIMER_SECOND_US microseconds (default one second) so
// that tests can run many periods quickly.
#define TIMER_ALL_ACCESS 0x1F0003u
using PTIMERAPCROUTINE = void (*)(LPVOID argument, DWORD timerLowValue, DWORD timerHighValue);

HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES security, BOOL manualReset, LPCWSTR name);
// `dueTime` in 100-nanosecond units, negative for a time relative to now (an absolute time is
// refused with ERROR_NOT_SUPPORTED); `period` in milliseconds, 0 for a single signal. A completion
// routine and resuming from suspend are not supported (ERROR_NOT_SUPPORTED).
BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG period, PTIMERAPCROUTINE completion,
                      LPVOID argument, BOOL resume);
BOOL CancelWaitableTimer(HANDLE timer);

// ---------------------------------------------------------------------------------------------
// Atoms
// ---------------------------------------------------------------------------------------------
// Atoms stand for short names (1 to 255 characters, compared without regard to case). String
// atoms are numbered from 0xC000; an integer atom (MAKEINTATOM(n) or the text "#n", n from 1 to
// 0xBFFF) is its own number and is never stored.
// The global table is one per user, kept in a file of the runtime area under a file lock, so
// every process of the user sees it and an atom outlives the process that added it (until it is
// deleted as many times as it was added, or the runtime area is cleared). Each add of an
// existing name raises its reference count; each delete lowers it.
// The local table (AddAtomW ...) is the calling process's own.
// Add/Find answer 0 on failure: ERROR_INVALID_PARAMETER for a null, empty, too long or
// ill-formed name (or one holding a line break), ERROR_FILE_NOT_FOUND when Find knows no such
// name, ERROR_NOT_ENOUGH_MEMORY when the table is full. Delete answers 0 on success and the atom
// itself with ERROR_INVALID_HANDLE for an atom that is not in the table.
#ifndef MAKEINTATOM
#define MAKEINTATOM(i) (reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#endif
#define MAXINTATOM 0xC000

WORD GlobalAddAtomW(LPCWSTR name);
WORD GlobalAddAtomA(LPCSTR name);
WORD GlobalFindAtomW(LPCWSTR name);
WORD GlobalFindAtomA(LPCSTR name);
WORD GlobalDeleteAtom(WORD atom);
// The name into `buffer` (size in characters with the NUL; a longer name is cut); the length
// copied, 0 on failure.
UINT GlobalGetAtomNameW(WORD atom, LPWSTR buffer, int size);

WORD AddAtomW(LPCWSTR name);
WORD FindAtomW(LPCWSTR name);
WORD DeleteAtom(WORD atom);

// ---------------------------------------------------------------------------------------------
// Shared memory
// ---------------------------------------------------------------------------------------------
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define FILE_MAP_COPY 0x0001u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0xF001Fu

// With INVALID_HANDLE_VALUE the mapping is memory of the given size, filled with zeros, shared
// by name with other processes (a size of 0 gives ERROR_INVALID_PARAMETER). With a file handle the
// mapping shows that file (size 0: its current size; a larger size extends it); such a mapping
// cannot be named here (ERROR_NOT_SUPPORTED). An existing name keeps its size.
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name);
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name);
HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
// Offsets must be multiples of the page size (ERROR_MAPPED_ALIGNMENT); 0 bytes maps to the end;
// a view past the end of the mapping gives ERROR_ACCESS_DENIED, as does a writable view of a
// read-only mapping.
// A view stays valid after its mapping handle is closed, until UnmapViewOfFile.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID baseAddress);
BOOL FlushViewOfFile(LPCVOID baseAddress, SIZE_T bytes);

// ---------------------------------------------------------------------------------------------
// Processes
// ---------------------------------------------------------------------------------------------
struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;
struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

#define CREATE_SUSPENDED 0x00000004u
#define DETACHED_PROCESS 0x00000008u
#define CREATE_NEW_CONSOLE 0x00000010u
#define NORMAL_PRIORITY_CLASS 0x00000020u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define CREATE_NO_WINDOW 0x08000000u
#define STILL_ACTIVE 259u

// The command line is split into an argument vector by the system's argument rules
// (CommandLineToArgvW) and started with posix_spawn: no shell ever sees it. The program is
// `applicationName` when given, else the first argument; a name without '/' is searched in PATH.
// A program named "x.exe" that does not exist is tried as "x" (programs of this suite carry no
// extension here). `environment` is a block of NUL-terminated "NAME=value" texts ended by an
// empty one (UTF-16 with CREATE_UNICODE_ENVIRONMENT, else in the ANSI code page); null inherits
// ours. `currentDirectory` null keeps ours. No handle is inherited; startup info is ignored.
// CREATE_SUSPENDED is refused with ERROR_NOT_SUPPORTED.
// Failures: ERROR_FILE_NOT_FOUND (no such program), ERROR_ACCESS_DENIED (not executable),
// ERROR_DIRECTORY (bad current directory), ERROR_INVALID_PARAMETER (empty command).
// The thread handle stands for the process's main thread: it is signalled when the process ends.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);
// The same with texts in the ANSI code page (the environment block too unless
// CREATE_UNICODE_ENVIRONMENT); the startup information is ignored.
struct STARTUPINFOA;
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCSTR currentDirectory, STARTUPINFOA* startupInfo,
                    LPPROCESS_INFORMATION processInformation);
// STILL_ACTIVE while the process runs. A process ended by a signal reports 128 + the signal
// number, except after TerminateProcess, which reports the code given there.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
// Sends SIGKILL; the exit code becomes `exitCode`. Succeeds also when the process has already
// ended (its code then stays what it was).
BOOL TerminateProcess(HANDLE process, UINT exitCode);
DWORD GetProcessId(HANDLE process);

// Running processes: a snapshot lists this user's processes of this platform root (those whose
// program can be read and whose KR_PLATFORM_ROOT is ours) with their program's file name; OpenProcess gives a handle to
// one of them by id, which TerminateProcess ends and the waits wait on (a process not started here is never reaped
// here).
#define TH32CS_SNAPPROCESS 0x00000002u
#define PROCESS_TERMINATE 0x0001u
#define PROCESS_VM_READ 0x0010u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
struct PROCESSENTRY32W {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    WCHAR szExeFile[MAX_PATH];
};
using LPPROCESSENTRY32W = PROCESSENTRY32W*;
// INVALID_HANDLE_VALUE with ERROR_NOT_SUPPORTED for anything but TH32CS_SNAPPROCESS.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
// FALSE with ERROR_NO_MORE_FILES after the last process.
BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry);
BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry);
// Null with ERROR_INVALID_PARAMETER for a process that does not run or is not this user's.
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId);
// The full path of the process's program; *size in: the buffer's characters, out: those written.
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name, PDWORD size);
// Waits until the process's main thread first waits for messages with an empty queue (the window
// manager records it below the platform root): 0 then, WAIT_TIMEOUT when `milliseconds` pass
// first, WAIT_FAILED when the process ends without having been idle or for a bad handle.
DWORD WaitForInputIdle(HANDLE process, DWORD milliseconds);
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
[[noreturn]] void ExitProcess(UINT exitCode);

// The system's argument rules: arguments separated by blanks or tabs; "..." groups; 2n
// backslashes before '"' give n backslashes and a quote toggle, 2n+1 give n backslashes and a
// literal '"'; backslashes elsewhere are literal; "" inside a quoted run gives a literal '"'. The
// first argument (the program) ends at the first blank outside quotes, quotes removed, with no
// backslash processing. An empty line gives the running program's path as the only argument.
// The result is one block freed with LocalFree; null with ERROR_INVALID_PARAMETER for a null
// count pointer.
LPWSTR* CommandLineToArgvW(LPCWSTR cmdLine, int* numArgs);
// This process's command line, rebuilt from its arguments with the quoting that
// CommandLineToArgvW reads back to the same vector; an argument that is not UTF-8 comes with each
// maximal ill-formed subpart as U+FFFD. The text lives as long as the process.
LPWSTR GetCommandLineW();

using HLOCAL = void*;
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Returns null on success (as the system does).
HLOCAL LocalFree(HLOCAL memory);

// ---------------------------------------------------------------------------------------------
// System version
// ---------------------------------------------------------------------------------------------
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2
struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};
using LPOSVERSIONINFOW = OSVERSIONINFOW*;
// The version this layer stands in for: 6.1, build 7601, the NT platform, unless
// platform::SetReportedVersion or the environment variable KR_WINDOWS_VERSION ("major.minor")
// says otherwise (code that behaves differently on older systems can so be tested). The size
// field is not checked (the structure's layout here is not the system's); null gives
// ERROR_INVALID_PARAMETER.
BOOL GetVersionExW(LPOSVERSIONINFOW info);

// ---------------------------------------------------------------------------------------------
// Environment
// ---------------------------------------------------------------------------------------------
// Names are matched exactly first, then without regard to ASCII case, as the system's variables
// are case-insensitive. Returns the length without NUL, or the size needed including the NUL when
// the buffer is too small; 0 with ERROR_ENVVAR_NOT_FOUND when undefined.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
// A null value removes the variable. Names holding '=' give ERROR_INVALID_PARAMETER.
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);

namespace platform {

// ---------------------------------------------------------------------------------------------
// Launch journal
// ---------------------------------------------------------------------------------------------
// Instead of starting programs, launches can be written to a journal that tests read back. The
// mode is the in-process setting when one was made, else the environment variable
// KR_LAUNCH_JOURNAL: "shell" journals the shell's launches (ShellExecute*, opening a URL in the
// browser) and starts nothing for them; "all" or "1" also journals CreateProcessW, whose process
// handle then stands for a process that has already ended with code 0 (process id 0); anything
// else, or unset, starts programs for real and journals nothing.
// The journal is the file "launches.jsonl" in the folder "shell" of the platform's state area:
// one JSON object per line with the members "source", "verb", "file", "directory" (texts) and
// "argv" (array of texts).
enum class LaunchJournalMode { Off, Shell, All };
void SetLaunchJournalMode(LaunchJournalMode mode);
void ClearLaunchJournalModeSetting();  // back to KR_LAUNCH_JOURNAL
LaunchJournalMode GetLaunchJournalMode();

struct LaunchRecord {
    std::u16string source;             // "CreateProcessW", "ShellExecuteExW", "OpenUrlInBrowser", ...
    std::u16string verb;               // the shell verb; empty for CreateProcessW
    std::u16string file;               // the file, URL or program the caller named
    std::u16string directory;          // working folder, empty when not given
    std::vector<std::u16string> argv;  // the argument vector that would have been started
};
// Appends one record (the file and its folder are created, mode 0600/0700).
DWORD AppendLaunchRecord(const LaunchRecord& record);
// Every record so far, oldest first; an absent journal gives none. Lines that cannot be read are
// skipped.
std::vector<LaunchRecord> ReadLaunchJournal();
// Removes the journal.
void ClearLaunchJournal();

// How a program started while this process holds its terminal gets the terminal.
enum class StartTerminal {
    // It reads on the terminal (a program of the suite, which gives a lend back at its start unless it
    // reads on the terminal; a program registered as one that runs on a terminal): it is lent the
    // terminal, in the person's mode (one of the suite that asks on it: with the echo off until it
    // asks), until it ends or gives it back (TerminalLending).
    Lent,
    // It does not: its standard input is not the terminal, its environment holds nothing of a lend,
    // and this process keeps the terminal (its windows answer) while it runs.
    Withheld,
};

// Starts `argv` (argv[0] resolved as CreateProcessW does) without any command-line text, the
// way the shell functions launch; `directory` empty keeps ours. Never journals. Returns a process
// handle (the caller closes it), else null with the last error set.
HANDLE SpawnProcess(const std::vector<std::u16string>& argv, const std::u16string& directory,
                    StartTerminal terminal = StartTerminal::Lent);

// The version GetVersionExW reports; ClearReportedVersion returns to KR_WINDOWS_VERSION or 6.1.
void SetReportedVersion(DWORD major, DWORD minor);
void ClearReportedVersion();

// The kernel's start time of a process or thread (clock ticks since boot), 0 when it does not
// exist: with the id it names one process or thread for good, as ids are reused.
std::uint64_t StartTimeOf(DWORD id);
// Records that this process's main thread waits for input (WaitForInputIdle); the window manager
// calls it.
void MarkInputIdle();

// Temporaries: every file GetTempFileNameW makes is held by its process, and named by a record in
// a folder of the platform's state that only the suite writes, while it is the suite's: under the
// name GetTempFileNameW gave it, or after a move onto another such name that the process holds
// (so is the file moved there). A file deleted, or moved to any other name (its caller's choice),
// is no longer held. The holding goes with the process, however it ends. A record is whole and
// held before any sweep may look at it, and no maker or sweep ever waits for a lock that another
// process holds (a process can be stopped). The records folder must be the user's own folder and not
// a link: a mode other than 0700 is put right (said in the log); otherwise nothing is made that
// it would have to name (a temporary, a held folder, a move onto a held temporary's name fail with
// ERROR_ACCESS_DENIED) and the log says why. The same, with ERROR_FILE_SYSTEM_LIMITATION, where the
// object's file system keeps neither a birth time nor a handle for it (ramfs), by which a sweep
// could know it from what is made later under its name, or names its files afresh (FUSE; a share
// mounted with noserverino), so that none of its numbers tells a file again.
// Wipes (overwrites) and removes the temporaries and held folders (below) whose records no living
// process holds, each only while its path still leads to the very file or folder recorded (the
// same inode of the same file system, known by its UUID, else its id, where it has one, so also
// when it comes back on another device; the same birth time, or where the file system keeps none, the same handle); a
// file that another link leads to loses only that name, unwiped. A record stays, said in the log,
// while its object cannot be judged or taken now: its folder cannot be reached, or is missing and
// the file system it was on is not mounted (unless that keeps nothing once unmounted, as tmpfs), or
// that file system is read-only. A held folder is taken whole however deep, never through a link, a
// read-only file or folder of the user's own in it having its mode put right first; what can never
// be taken (another account's file, a file or folder mounted in it) is left and its record
// removed, with a line in the log. Records that are not the user's own are never read (said in the
// log); a record of the user's own that cannot be opened for want of its mode's bits has them put
// right, said in the log. Nothing else is touched, whatever its name or folder. Returns how many
// were removed; 0 with the last error ERROR_ACCESS_DENIED when the records folder is refused (the
// log says why).
std::size_t SweepAbandonedTemporaries();
// The same for a program's start or a command, which must not wait on a file system that does not
// answer: records whose object lies on a local drive or in memory are swept before it returns; the
// others (a network share, FUSE, an unfinished file's folder) on a thread of its own that the
// caller never waits for, one such at a time in a process. A record whose sweep a stopped server
// holds, or the process's end cuts short, stays for a later sweep. Returns how many were removed
// before it returned.
std::size_t SweepAbandonedTemporariesInPassing();
// Whether temporaries can be made here: the records folder (above) is had, made where it is
// missing, and is the user's own folder and not a link; a mode other than 0700 is put right (said
// in the log), as any temporary made would; and a record can be made in it (tried as one is made,
// leaving nothing). TRUE then, with `reason` (may be null) emptied. FALSE with the last error
// ERROR_ACCESS_DENIED when temporaries are refused, `reason` set to the very text the log was
// given, as "Temporaries are refused: the records folder <path> is a link." or "Temporaries are
// refused: no record can be made in the records folder <path> (Read-only file system)."; with
// ERROR_FILE_SYSTEM_LIMITATION when the temporary folder (GetTempPathW) is on a file system that
// keeps neither a birth time nor a handle for what it holds, or names its files afresh,
// "Temporaries are refused: the temporary folder <path> is on a file system that ...". A
// program calls it at its start and tells the person the reason, rather than run a command whose
// temporaries would fail to be made (or be made where no sweep finds them).
BOOL CanRecordTemporaries(std::u16string* reason);
// What an overwrite of the file open as `file` cannot reach: the cause as a text ("btrfs writes
// every change to new blocks (copy-on-write), ..."; "it lies on flash memory ...") where it lies on
// a copy-on-write or log-structured file system (btrfs, ZFS, bcachefs, f2fs, nilfs2) or on a device
// that reports no spinning disk, whose old blocks keep the bytes overwritten. Empty where an
// overwrite reaches them as far as the system tells, or `file` is not a file's handle. A wipe still
// overwrites there (it leaves no clear byte under the file's name); its caller says in the log what
// it could not reach.
std::u16string WhatAnOverwriteCannotReach(HANDLE file);
// Creates the folder `path` (0700, as CreateDirectoryW) held by this process as a temporary of
// the suite until RemoveDirectoryW removes it: a held record names it, and follows it when
// MoveFileExW renames it within its folder (moved into another folder, it is no longer held).
// Once its process has gone, a sweep removes it with everything in it (files wiped first) unless
// something in it is held. FALSE with the last error of CreateDirectoryW (ERROR_ALREADY_EXISTS
// when the name is taken), or ERROR_ACCESS_DENIED or ERROR_FILE_SYSTEM_LIMITATION when it could not
// be recorded (as for GetTempFileNameW; no folder is left).
BOOL CreateHeldTemporaryFolder(LPCWSTR path);
// TRUE when `path` itself (not a link to it) is a folder that this process made by
// CreateHeldTemporaryFolder and still holds, under that name or one MoveFileExW gave it in its
// folder: the very folder made (its inode stays its own while it is held, whoever removes it),
// never one made later under its name. FALSE otherwise (with the last error set only for a path
// that cannot be a file name). A program removes by path only a folder of which this says TRUE.
BOOL IsHeldTemporaryFolder(LPCWSTR path);

// Splits by the rules of CommandLineToArgvW (the first argument by the program-name rule).
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);
// Quotes one argument so that SplitCommandLine reads it back unchanged (as a later argument).
std::u16string QuoteArgument(std::u16string_view argument);
// Joins a vector into one command line that SplitCommandLine reads back to the same vector.
std::u16string JoinCommandLine(const std::vector<std::u16string>& arguments);

}  // namespace platform

namespace platform::kernel::testing {

// The next MoveFileExW (or MoveFileW) whose destination is `destination` fails with `error`
// before touching anything; later moves there succeed again. Several may be queued.
void FailNextMoveTo(const std::u16string& destination, DWORD error);
void ClearMoveFailures();
// Called at each step of a placement that takes a name only where nothing is, or replaces only
// the file agreed to, with the name the step acts on (the target's; the source's for "let go") (MoveFileReplacingOnly,
// CopyFileReplacingOnly, a move or copy that keeps what is there), with the step's name: "place" (before the rename
// that takes a free name), "exchange" (before the two names are swapped), "exchanged" (after), "let go" (before the
// name taken out is removed), "swap back" (before another program's file gets its name back); and of every move that
// replaces and every delete, "move" (before the rename) and "delete" (before the file is looked at): a test plays there
// what another program does in that moment. Null: none.
void SetPlacementStepHook(std::function<void(const char* step, const std::string& name)> hook);

// `folder` stands for a network share whose connection is lost (true) or back (false): CreateFileW
// of the folder or anything below it fails with ERROR_NETWORK_UNREACHABLE. Handles already open and
// every other call are not affected.
void SetUnreachable(const std::u16string& folder, bool unreachable);

// The process kills itself (SIGKILL) once WriteFile has written `bytes` in all to files below
// `folder` (as the handles were opened): a crash in the middle of a write, for tests that run it
// in a child process.
void KillAfterWriting(const std::u16string& folder, std::uint64_t bytes);

// The decisions about file systems that temporaries and wipes take, given what the system would say,
// so that those a test cannot mount are tried all the same.
// Whether a record's numbers (the line after its path) name the file system that is now of statfs
// `type` and id `fsid`, on device `dev`, with the UUID `uuid` (lower-case hexadecimal digits; empty
// where none is had): 1 yes, 0 no, -1 when they do not read as a record's.
int RecordNamesFileSystem(std::string_view numbers, std::uint64_t type, std::uint64_t fsid, std::uint64_t dev,
                          const std::string& uuid);
// Why no temporary is made on a file system of statfs `type` mounted with the super options
// `options` (it names its files afresh); empty where it names them for good.
std::string NamesFilesAfresh(std::uint64_t type, std::string_view options);
// The super options of the mount numbered `id` in `table`, the text of /proc/self/mountinfo; false
// where the table is cut short or that mount's line does not read as one.
bool SuperOptionsIn(std::string_view table, std::uint64_t id, std::string* options);
// The UUID that the links in the folder `links` (named by UUIDs, as /dev/disk/by-uuid) give the
// block device `dev`, in a record's digits; empty where none leads to it.
std::string UuidOfDevice(const std::string& links, std::uint64_t dev);
// What an overwrite on a file system of statfs `type`, on a device that spins (`rotational` 1),
// does not (0) or does not say (-1), cannot reach; empty where it reaches the bytes it overwrites.
std::string OverwriteMisses(std::uint64_t type, int rotational);

}  // namespace platform::kernel::testing

// The very file a name leads to, and putting a file at a name without replacing another: what a
// person agreed to replace in a save dialog is that file, never what its name leads to later.
#pragma once

#include "platform/kernel.h"

namespace platform {

// The very file a name leads to, known again only as that file: its device and inode, with its
// birth time where its file system keeps one, so that an inode freed and given to a file made
// later is another file.
struct FileIdentity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long long birthSeconds = -1;  // -1 where the file system keeps no birth time
    long long birthNanoseconds = 0;
};
// The identity of the file `path` leads to now (links followed). FALSE with the last error of
// GetFileAttributesW where nothing is there.
BOOL GetFileIdentity(LPCWSTR path, FileIdentity* identity);
// The identity of the file the open handle `file` is open on, whatever names lead to it now.
BOOL GetFileIdentityByHandle(HANDLE file, FileIdentity* identity);
// Puts `from` at `to` as MoveFileExW does (MOVEFILE_COPY_ALLOWED and MOVEFILE_WRITE_THROUGH as
// there), but never over a file other than the one `replacing` names: where nothing is at `to` it
// goes there only while nothing is (a rename that refuses an existing name, else a second name
// and the first let go, else a look just before the rename where the file system has neither);
// where a file is, it is replaced only when `replacing` is given and `to` itself (not through a
// link) is still that very file, the look and the replacement one step where the file system can
// swap two names. Otherwise FALSE with ERROR_FILE_EXISTS, both names as they were. Across file
// systems the copy is written beside `to` and put in place by the same rule; in a folder where no
// temporary can be made (FUSE), beside it under a name that says it is unfinished
// (CreateUnfinishedFile), put in place by the same rule only when whole.
BOOL MoveFileReplacingOnly(LPCWSTR from, LPCWSTR to, const FileIdentity* replacing, DWORD flags);
// MoveFileExW of the name `from` (without MOVEFILE_COPY_ALLOWED) only while it is the very file
// `file` is open on: FALSE with ERROR_FILE_INVALID where another file is at the name (put there
// meanwhile), so that neither that file nor a record of it as a temporary lands at `to`.
BOOL MoveOpenFileEx(HANDLE file, LPCWSTR from, LPCWSTR to, DWORD flags);
// CopyFileW by the same rule. (CopyFileW itself, and a move across file systems, into a folder
// where no temporary can be made write the target the same way, beside it under a name that says
// it is unfinished, put over the very file found there when replacing; what a failed copy wrote
// is removed, wiped, and what a killed one left is removed by a later start.)
BOOL CopyFileReplacingOnly(LPCWSTR from, LPCWSTR to, const FileIdentity* replacing);
// Where no temporary can be made beside `path` (GetTempFileNameW fails there with
// ERROR_FILE_SYSTEM_LIMITATION: a file system that names its files afresh), a new empty file (0600)
// beside it whose name says it is unfinished, "<name>.<16 hex digits>.unfinished", made only where
// nothing is. A record made before it names it by that name, held by this process: once the
// process has gone, a start (SweepAbandonedTemporaries) wipes and removes whatever plain file of
// the user's own is then at that name, and nothing else; while the drive the record names is away
// (its folder missing, or lying on another file system), the record waits for it. An interrupt, a
// hang-up or a termination of the process removes and wipes it before the process ends (see
// platform::AddEndingStep). A file that MoveFileExW puts onto it is
// held by that record; a move elsewhere, or DeleteFileW, ends the holding. TRUE with its path in
// `*made`; FALSE with the last error set.
BOOL CreateUnfinishedFile(LPCWSTR path, std::u16string* made);
// GetTempFileNameW with no bound on the name but the file system's own: a folder as deep as a path
// here may go (paths have no 260-character limit). The name in `*tempFileName`; the same returns
// and errors, but for ERROR_BUFFER_OVERFLOW, which never comes: a name longer than the system
// takes is ERROR_FILENAME_EXCED_RANGE, with no file made.
UINT TempFileName(LPCWSTR pathName, LPCWSTR prefix, UINT unique, std::u16string* tempFileName);
// What overwriting an open regular file in place takes of its disk's free room, in bytes: blocks
// that another file shares (a copy that shares them, as `cp` makes on xfs and btrfs; a snapshot),
// which the overwrite writes anew and leaves to the other; parts that hold no block yet (a sparse
// file's holes); and what a file system that writes every change to new blocks holds twice as it
// goes: on btrfs, unless the file is marked to be overwritten in place, its longest extent (128 MiB
// at most: btrfs frees an extent only once all of it is written anew), on nilfs2 (which keeps
// every block until its cleaner runs) the whole of it. `available` is the free room now (on those
// file systems, once what they have taken for data not yet written out is counted off).
struct OverwriteRoom {
    unsigned long long shared = 0;
    unsigned long long holes = 0;
    unsigned long long rewritten = 0;
    unsigned long long available = 0;
};
// Measures `file` so. TRUE; FALSE with the last error set where its file system cannot be asked.
BOOL MeasureOverwriteRoom(HANDLE file, OverwriteRoom* room);
// Makes sure, as far as the system tells, that an overwrite in place of every byte of the open
// regular file `file` does not run out of room midway, before a wipe writes the first: where what
// it takes (MeasureOverwriteRoom) is more than the disk's free room, FALSE with ERROR_DISK_FULL;
// otherwise its holes are filled (all or none: a fill that fails gives back what it took, so the
// disk's free room is as it was), FALSE with ERROR_DISK_FULL where that fails for want of room, or
// another error of the system that says writes there fail. A file that needs nothing (written,
// unshared, on a file system that overwrites in place), an empty one, and one the system cannot
// map or fill (tmpfs, FUSE without the call) are TRUE with nothing done: the overwrite itself tells
// what fails. Blocks a copy shares are not made the file's own first: the overwrite writes them
// anew, which takes the same room (xfs's own call for it takes up to twice as much).
BOOL ReserveOverwrite(HANDLE file);

// Why this account may not change the file `path` leads to (links followed), which it may still
// be able to read: what a person must know to see why it stays. kNone where nothing here stops a
// change, or it cannot be told (the name leads nowhere).
enum class ChangeRefusal {
    kNone,
    kImmutable,        // marked immutable or append-only: no account may change or remove it
    kAnotherAccounts,  // its mode lets this account read it but not write it
};
ChangeRefusal WhyFileCannotBeChanged(LPCWSTR path);

}  // namespace platform

namespace platform::ui {

// The file that the last save dialog (GetSaveFileNameW) of this thread asked to replace and the
// person agreed to, as it was when asked (the very file, not what its name leads to later): TRUE
// with its identity; FALSE where the dialog asked about none (the name chosen led to nothing) or
// was not accepted. A file that took the name while the question was shown is asked about again.
BOOL SaveDialogReplaces(platform::FileIdentity* identity);

}  // namespace platform::ui

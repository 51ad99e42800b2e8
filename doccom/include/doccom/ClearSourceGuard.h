// The clear file that a protecting command reads and, once the protected file is written,
// removes: held under the document's guard from the reading to the removal, so that another
// command of the suite is refused meanwhile and the removal takes only the file whose bytes were
// protected.
#pragma once

#include <string>

#include "baselib/KrBase.h"
#include "platform/com.h"
#include "platform/com_ptr.h"
#include "platform/ui.h"

// From the moment a protect's protected file is in its place until the clear file's removal has
// ended, an interrupt (a hang-up, a termination) no longer ends the command unsaid: as the process
// ends, a line says what was done, and it exits with the status that outcome has where the program
// tells it (0 done: no name leads to the clear file any more, its bytes wiped as the process ends;
// 4 the clear content still under a name), not as the signal ends it. `clearStays`: its content stays whatever
// the removal does (a link's). One at a time; the last made holds until it goes.
class ProtectDoneOnInterrupt {
public:
    ProtectDoneOnInterrupt(const std::u16string& clearFile, const std::u16string& protectedFile, bool clearStays);
    ~ProtectDoneOnInterrupt();
    ProtectDoneOnInterrupt(const ProtectDoneOnInterrupt&) = delete;
    ProtectDoneOnInterrupt& operator=(const ProtectDoneOnInterrupt&) = delete;
};

class ClearSourceGuard {
public:
    explicit ClearSourceGuard(std::u16string source) : source_(source), guard_(std::move(source)) {}
    ClearSourceGuard(const ClearSourceGuard&) = delete;
    ClearSourceGuard& operator=(const ClearSourceGuard&) = delete;

    // Takes the guard and opens `clear` on the file it holds, for reading from its start (a file
    // made read-only meanwhile, another account's or one marked immutable is read while no one may
    // write it, and kept). False, the user told why, when it cannot: in use by another program or
    // command, removed, unreadable...
    bool Open(HWND owner, platform::com::ComPtr<IStream>& clear);
    // The protected file is written: wipes and removes the clear file while its name still leads
    // to the file read and it is as it was read (`linkedTo`: the file the link `source` led to, of
    // which only the link goes). True when it is gone; otherwise the user was told, under "Clear
    // File Not Removed", why it is still there (changed or saved anew meanwhile, renamed, another
    // name leading to it, not removable), and nothing of it nor of what its name leads to now was
    // touched, but for a wipe that failed after it began: then the box says the file is partly
    // overwritten and its content whole in `protectedFile`. The guard is let go either way.
    bool Remove(HWND owner, const std::u16string& linkedTo, const std::u16string& protectedFile);

private:
    std::u16string source_;
    FileLocker guard_;
    BY_HANDLE_FILE_INFORMATION read_{};
    // Read without the guard, which a file this account may not change refuses: kept, never
    // removed by its name, and told with this warning, which says why.
    UINT keptText_ = 0;
};

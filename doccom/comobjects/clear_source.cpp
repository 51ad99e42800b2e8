// The protecting commands' clear source: read and removed under one guard.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "baselib/KrLogging.h"
#include "doccom/ClearSourceGuard.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"
#include "platform/com_stream.h"
#include "platform/core_ending.h"
#include "platform/file_identity.h"

namespace {

constexpr const char16_t* kEncryptOperation = u"encrypt";

void ShowNotRemoved(HWND owner, UINT text, const std::u16string& source)
{
    GlobalTools::ShowMessage(owner, text, IDS_SOURCE_NOT_REMOVED_TITLE, MB_OK | MB_ICONWARNING, &source);
}

// The warning that tells why a file the guard could not take for writing stays, where it is one
// this account may not change; 0 where it is not (the refusal has another cause, told as such).
UINT KeptText(const std::u16string& source)
{
    if (KrBase::IsFileReadOnly(source)) return IDS_SOURCE_NOT_REMOVED;
    switch (platform::WhyFileCannotBeChanged(source.c_str())) {
        case platform::ChangeRefusal::kImmutable:
            return IDS_SOURCE_IMMUTABLE;
        case platform::ChangeRefusal::kAnotherAccounts:
            return IDS_SOURCE_NOT_YOURS;
        case platform::ChangeRefusal::kNone:
            break;
    }
    return 0;
}

// The statuses with which the program that runs a protect tells its outcomes: done, and the
// protected file written but the clear file still there.
constexpr int kStatusDone = 0;
constexpr int kStatusClearFileRemains = 4;

// What an interrupt tells once the protected file is in its place. Written before it is armed;
// read in the signal handler.
struct EndingReport {
    std::string clearFile;    // the name the clear file had
    int clearFd = -1;         // the clear file itself, open for reading, whatever its names
    bool clearStays = false;  // its content stays whatever the removal does (a link's, another name's)
    std::string done;
    std::string remains;
};
EndingReport g_report;

void WriteAll(const std::string& line)
{
    for (std::size_t at = 0; at < line.size();) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + at, line.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
    }
}

// Whether the clear file is gone is told by the file itself, not by its name: the removal under way
// takes it out of its name first, and it is gone once no name leads to it (the steps that ran
// before this removed, and wiped, what the removal held under another name). Still named anywhere
// (under its own name, or beside it under a temporary's that no step took): not removed.
int TellProtectDoneAtEnd(int)
{
    struct stat st;
    const bool gone =
        !g_report.clearStays && g_report.clearFd >= 0 && ::fstat(g_report.clearFd, &st) == 0 && st.st_nlink == 0;
    WriteAll(gone ? g_report.done : g_report.remains);
    return gone ? kStatusDone : kStatusClearFileRemains;
}

// The text of `id` with "%s" the clear file and "%p" the protected file, in one pass (a name holding
// either is put in as it is), on a line of its own: the interrupt may come while a prompt is shown.
std::string EndingLine(UINT id, const std::u16string& clearFile, const std::u16string& protectedFile)
{
    const std::u16string format = GlobalTools::LoadResourceString(id);
    std::u16string text;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == u'%' && i + 1 < format.size() && (format[i + 1] == u's' || format[i + 1] == u'p')) {
            text += format[++i] == u's' ? clearFile : protectedFile;
        } else {
            text += format[i];
        }
    }
    return "\n" + KrBase::UTF8StringFromW(text) + "\n";
}

}  // namespace

ProtectDoneOnInterrupt::ProtectDoneOnInterrupt(const std::u16string& clearFile, const std::u16string& protectedFile,
                                               bool clearStays)
{
    platform::SetEndingOutcome(nullptr);
    if (g_report.clearFd >= 0) ::close(g_report.clearFd);
    g_report.clearFile = KrBase::UTF8StringFromW(clearFile);
    g_report.clearFd = ::open(g_report.clearFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    g_report.clearStays = clearStays || g_report.clearFd < 0 ||
                          (::fstat(g_report.clearFd, &st) == 0 && (!S_ISREG(st.st_mode) || st.st_nlink > 1));
    g_report.done = EndingLine(IDS_INTERRUPTED_AFTER_PROTECT, clearFile, protectedFile);
    g_report.remains = EndingLine(IDS_INTERRUPTED_CLEAR_FILE_REMAINS, clearFile, protectedFile);
    platform::SetEndingOutcome(&TellProtectDoneAtEnd);
}

ProtectDoneOnInterrupt::~ProtectDoneOnInterrupt()
{
    platform::SetEndingOutcome(nullptr);
    if (g_report.clearFd >= 0) ::close(g_report.clearFd);
    g_report.clearFd = -1;
}

namespace {
}  // namespace

bool ClearSourceGuard::Open(HWND owner, platform::com::ComPtr<IStream>& clear)
{
    const KrClassLog log("KrCOM3.ClearSourceGuard");
    if (!guard_.Lock() && guard_.LastError() == ERROR_ACCESS_DENIED && (keptText_ = KeptText(source_)) != 0) {
        // A file this account may read but not change (made read-only after the command's checks,
        // another account's, marked immutable) is protected all the same, as before, read while no
        // one may write it; it cannot be wiped, which the user is told at the end with the reason.
        log(KrClassLog::kDebug, "The source file cannot be changed: it is read unguarded and kept");
        if (FAILED(SHCreateStreamOnFileEx(source_.c_str(), STGM_READ | STGM_SHARE_DENY_WRITE, FILE_ATTRIBUTE_NORMAL,
                                          FALSE, nullptr, clear.GetAddressOf())) ||
            !clear) {
            log(KrClassLog::kError, "Failed to open SourcePath");
            GlobalTools::ShowFileInUseError(owner, source_);
            return false;
        }
        return true;
    }
    if (!guard_.Held()) {
        const DWORD error = guard_.LastError();
        log(KrClassLog::kError, "The source file cannot be held: error " + std::to_string(error));
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
            GlobalTools::ShowFileInUseError(owner, source_);
        } else {
            GlobalTools::ShowDocumentGuardError(owner, kEncryptOperation, source_, error);
        }
        return false;
    }
    if (!GetFileInformationByHandle(guard_.Handle(), &read_)) {
        log(KrClassLog::kError, "The held source file cannot be looked at");
        GlobalTools::ShowFileUnopenableError(owner, source_);
        return false;
    }
    // Read beside the guard's own handle, which leaves reading to others: the stream takes no
    // share the guard keeps from them.
    if (FAILED(SHCreateStreamOnFileEx(source_.c_str(), STGM_READ | STGM_SHARE_DENY_NONE, FILE_ATTRIBUTE_NORMAL, FALSE,
                                      nullptr, clear.GetAddressOf())) ||
        !clear) {
        log(KrClassLog::kError, "Failed to open SourcePath");
        GlobalTools::ShowFileUnopenableError(owner, source_);
        return false;
    }
    // The stream is on the file held unless the name led elsewhere while it was opened.
    if (!guard_.StillNamed()) {
        log(KrClassLog::kError, "The source file was removed or replaced while it was opened.");
        clear.Reset();
        GlobalTools::ShowFileGoneError(owner, source_);
        return false;
    }
    return true;
}

bool ClearSourceGuard::Remove(HWND owner, const std::u16string& linkedTo, const std::u16string& protectedFile)
{
    const KrClassLog log("KrCOM3.ClearSourceGuard");
    if (keptText_ != 0) {
        log(KrClassLog::kError, "The source file that cannot be changed is not removed.");
        ShowNotRemoved(owner, keptText_, source_);
        return false;
    }
    if (!linkedTo.empty()) {
        guard_.Unlock();
        // A link's content is another name's: only the link goes, while it is one. A file put in
        // its place meanwhile (an editor's save) is someone's new version, left as it is.
        std::u16string leadsTo;
        if (KrBase::ResolveNamedPath(source_, leadsTo) == KrBase::NamedPath::kNotALink) {
            log(KrClassLog::kError, "The link was replaced by a file while it was encrypted; it is kept.");
            ShowNotRemoved(owner, GlobalTools::FileGone(source_) ? IDS_SOURCE_NOT_REMOVED : IDS_SOURCE_CHANGED,
                           source_);
            return false;
        }
        bool otherNames = false;
        if (KrBase::SecureDeleteFile(source_, &otherNames) || otherNames) {
            GlobalTools::ShowClearSourceRemains(owner, source_, linkedTo);
            return false;
        }
        ShowNotRemoved(owner, IDS_SOURCE_NOT_REMOVED, source_);
        return false;
    }
    const KrBase::HeldRemoval outcome = KrBase::RemoveHeldFile(source_, guard_, read_, true);
    const DWORD error = GetLastError();
    guard_.Unlock();
    switch (outcome) {
        case KrBase::HeldRemoval::kRemoved:
            return true;
        case KrBase::HeldRemoval::kOtherNames:
            // Its name is gone, its bytes are someone's under another name: the user must know the
            // clear content is still there.
            log(KrClassLog::kError, "Another name leads to the source file; only its name was removed.");
            GlobalTools::ShowClearSourceRemains(owner, source_, {});
            return false;
        case KrBase::HeldRemoval::kChanged:
        case KrBase::HeldRemoval::kNotNamed:
            if (GlobalTools::FileGone(source_)) {
                log(KrClassLog::kError, "The source file was renamed or removed meanwhile; it is not removed.");
                ShowNotRemoved(owner, IDS_SOURCE_NOT_REMOVED, source_);
            } else {
                // What is there now was not protected: both stay, and the user is told which.
                log(KrClassLog::kError,
                    "The source file was changed or saved anew while it was encrypted; it is kept.");
                ShowNotRemoved(owner, IDS_SOURCE_CHANGED, source_);
            }
            return false;
        case KrBase::HeldRemoval::kFailed:
            log(KrClassLog::kError, "The source file could not be removed: error " + std::to_string(error));
            // Its disk has no room for the overwrite: nothing of it was written, and the person
            // learns why it stays.
            if (error == ERROR_DISK_FULL)
                GlobalTools::ShowNoRoomToWipe(owner, source_);
            else
                ShowNotRemoved(owner, IDS_SOURCE_NOT_REMOVED, source_);
            return false;
        case KrBase::HeldRemoval::kPartlyWiped:
            // What is under its name now is neither the document nor gone: the person must know
            // that its content is whole only in the protected file.
            log(KrClassLog::kError, "The wipe of the source file failed midway: error " + std::to_string(error));
            GlobalTools::ShowPartlyWiped(owner, IDS_SOURCE_PARTLY_WIPED, IDS_SOURCE_NOT_REMOVED_TITLE, source_,
                                         protectedFile, error);
            return false;
    }
    return false;
}

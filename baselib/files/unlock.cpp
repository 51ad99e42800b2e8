// Waiting until another program has let go of a file.
#include <memory>
#include <thread>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"

namespace {

constexpr int kDebug = 5;
constexpr DWORD kPollMilliseconds = 500;
constexpr int kLockAttempts = 3;

// Errors that only mean "someone else still has the file": worth waiting for.
bool InUse(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

}  // namespace

bool FileLocker::Lock()
{
    if (handle_) return true;
    // A version renamed over the name between the open and the share's record would leave this
    // guard on a file the name no longer leads to: opened again, a few times at most.
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            error_ = GetLastError();
            return false;
        }
        handle_ = h;
        if (StillNamed()) {
            error_ = ERROR_SUCCESS;
            return true;
        }
        Unlock();
    }
    error_ = ERROR_SHARING_VIOLATION;
    return false;
}

bool FileLocker::StillNamed() const
{
    if (!handle_) return false;
    BY_HANDLE_FILE_INFORMATION held{}, named{};
    // What cannot be looked at now (a share whose connection went) cannot be told: the write that
    // follows meets it and tells it.
    if (!GetFileInformationByHandle(handle_, &held)) return true;
    // Opened for no access at all: it asks nothing of the shares.
    HANDLE now = CreateFileW(path_.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (now == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
    }
    bool same = true;
    if (GetFileInformationByHandle(now, &named)) {
        same = named.dwVolumeSerialNumber == held.dwVolumeSerialNumber && named.nFileIndexHigh == held.nFileIndexHigh &&
               named.nFileIndexLow == held.nFileIndexLow;
    }
    CloseHandle(now);
    return same;
}

bool FileLocker::Unlock()
{
    if (!handle_) return false;
    CloseHandle(handle_);
    handle_ = nullptr;
    return true;
}

DWORD FileUnLockCheckThreadProc(std::u16string* path)
{
    KrScopeLogger trace("KrBaseLib", "FileUnLockCheckThreadProc", 5);
    if (!path) {
        trace.WriteAt(2, "Invalid Thread Data. Exiting");
        return 1;
    }
    std::unique_ptr<std::u16string> owned(path);
    DWORD result = ERROR_SUCCESS;
    try {
        trace.WriteAt(kDebug, "Getting Thread Data");
        trace.WriteAt(kDebug, "Got Thread Data.");
        trace.WriteAt(kDebug, "Creating a FileLocker object for the file");
        FileLocker locker(*owned);
        while (!locker.Lock()) {
            if (!InUse(locker.LastError())) {
                // Missing, read-only or forbidden: no amount of waiting changes that.
                result = locker.LastError();
                trace.WriteAt(2, FormatString("Cannot lock the file (error %u). Giving up.", result));
                break;
            }
            Sleep(kPollMilliseconds);
        }
        if (result == ERROR_SUCCESS) {
            trace.WriteAt(kDebug, "Able to lock it. File is unlocked");
            locker.Unlock();
            trace.WriteAt(kDebug, "Exiting the loop.");
        }
    } catch (...) {
        result = ERROR_GEN_FAILURE;
        try {
            trace.WriteAt(kDebug, "Exception when performing FileUnLockCheck");
        } catch (...) {
        }
    }
    try {
        trace.WriteAt(kDebug, "Deleting thread data ...");
    } catch (...) {
    }
    return result;
}

DWORD KrBase::WaitForFileUnlock(const std::u16string& path)
{
    KrScopeLogger trace("KrBaseLib", "KrBase::WaitForFileUnlock", 5);
    trace.WriteWideAt(kDebug, u"Incoming filePath:" + path);
    if (path.empty()) return ERROR_INVALID_PARAMETER;
    trace.WriteAt(kDebug, "Setup Thread data for FileUnLockCheck");
    auto copy = std::make_unique<std::u16string>(path);
    trace.WriteAt(kDebug, "Create FileUnLockCheck thread in supended mode");
    DWORD result = ERROR_SUCCESS;
    try {
        std::u16string* handedOver = copy.get();
        std::thread watcher([handedOver, &result] { result = FileUnLockCheckThreadProc(handedOver); });
        copy.release();  // the thread owns it now
        try {
            trace.WriteAt(kDebug, "Start FileUnLockCheck Thread");
            trace.WriteAt(kDebug, "Successfully started the FileUnLockCheck Thread. Now wait for thread to exit.");
        } catch (...) {
            watcher.join();
            throw;
        }
        watcher.join();
    } catch (const std::system_error&) {
        return ERROR_NOT_ENOUGH_MEMORY;  // no thread: the copy is freed with `copy`
    }
    return result;
}

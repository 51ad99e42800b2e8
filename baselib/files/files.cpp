// File and folder helpers, secure deletion and the temporary-file list.
#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <random>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "baselib/KrPlace.h"
#include "platform/com_ptr.h"

namespace {

constexpr char16_t kSeparator = u'/';
constexpr char16_t kLeafvaneKey[] = u"Software\\Orvanta\\Leafvane";

constexpr const char16_t* kUnsafeExtensions[] = {
    u"ade", u"adp", u"bas", u"bat", u"chm", u"cmd", u"com", u"cpl", u"crt", u"exe", u"hlp", u"hta", u"inf",
    u"ins", u"isp", u"js",  u"jse", u"lnk", u"mda", u"mdb", u"mde", u"mdz", u"msc", u"msi", u"msp", u"mst",
    u"pcd", u"pif", u"reg", u"scr", u"sct", u"shs", u"url", u"vb",  u"vbe", u"vbs", u"wsc", u"wsf", u"wsh"};

std::filesystem::path Native(const std::u16string& path)
{
    std::string utf8;
    platform::Utf16ToUtf8(path, utf8);
    return std::filesystem::path(utf8);
}

// A symbolic link, whatever it points to (or a dangling one).
bool IsLink(const std::u16string& path)
{
    std::error_code ec;
    return !path.empty() && std::filesystem::is_symlink(std::filesystem::symlink_status(Native(path), ec));
}

// Removes the link itself, never its target.
bool RemoveLink(const std::u16string& path)
{
    std::error_code ec;
    return std::filesystem::remove(Native(path), ec) && !ec;
}

bool IsFolder(const std::u16string& path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

HRESULT LastErrorAsHResult()
{
    return HRESULT_FROM_WIN32(GetLastError());
}

// Random bytes for overwriting: xoshiro256** seeded from the system's entropy. They need to be
// unpredictable and fast over gigabytes, not secret.
class RandomFill {
public:
    RandomFill()
    {
        std::random_device device;
        for (std::uint64_t& word : state_) word = (static_cast<std::uint64_t>(device()) << 32) ^ device();
        if ((state_[0] | state_[1] | state_[2] | state_[3]) == 0) state_[0] = 1;
    }
    std::uint64_t Next()
    {
        const std::uint64_t result = Rotl(state_[1] * 5, 7) * 9;
        const std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = Rotl(state_[3], 45);
        return result;
    }
    void Fill(unsigned char* out, std::size_t n)
    {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t v = Next();
            std::memcpy(out + i, &v, 8);
        }
        if (i < n) {
            std::uint64_t v = Next();
            std::memcpy(out + i, &v, n - i);
        }
    }
    unsigned Below(unsigned bound) { return static_cast<unsigned>(Next() % bound); }

private:
    static std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t state_[4];
};

}  // namespace

bool KrBase::FileIsReadable(const std::u16string& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

KrBase::NamedPath KrBase::ResolveNamedPath(const std::u16string& path, std::u16string& document)
{
    document = path;
    if (!IsLink(path)) return NamedPath::kNotALink;
    std::error_code ec;
    const std::filesystem::path native = Native(path);
    const std::filesystem::path resolved = std::filesystem::canonical(native, ec);
    if (ec) {
        const std::filesystem::path text = std::filesystem::read_symlink(native, ec);
        document = ec ? std::u16string() : WStringFromUTF8(text.string());
        return NamedPath::kBrokenLink;
    }
    document = WStringFromUTF8(resolved.string());
    return document.empty() ? NamedPath::kBrokenLink : NamedPath::kLinked;
}

bool KrBase::IsDirectory(const char16_t* path)
{
    if (!path) return false;
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool KrBase::IsUnsafeFileExtension(const std::u16string& extension)
{
    std::u16string lowered = LoweredString(extension);
    return std::any_of(std::begin(kUnsafeExtensions), std::end(kUnsafeExtensions),
                       [&](const char16_t* e) { return lowered == e; });
}

bool KrBase::DeleteDirectoryContents(const std::u16string& folder, bool secure)
{
    if (folder.empty() || IsLink(folder)) return false;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((folder + kSeparator + u"*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return false;
    do {
        std::u16string name(entry.cFileName);
        if (name == u"." || name == u"..") continue;
        std::u16string full = folder + kSeparator + name;
        if (IsLink(full)) {
            RemoveLink(full);  // the link goes, what it points to stays
            continue;
        }
        DWORD attributes = GetFileAttributesW(full.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
            SetFileAttributesW(full.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
        }
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            DeleteDirectoryContents(full, secure);
            RemoveDirectoryW(full.c_str());
        } else if (secure) {
            SecureDeleteFile(full);
        } else {
            DeleteFileW(full.c_str());
        }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return true;
}

bool KrBase::RemoveDirectoryTree(const std::u16string& folder, bool secure)
{
    if (IsLink(folder)) return RemoveLink(folder);
    DeleteDirectoryContents(folder, secure);
    return RemoveDirectoryW(folder.c_str()) != FALSE;
}

int KrBase::CreateDirectoryPath(const std::u16string& folder)
{
    return SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
}

std::u16string KrBase::CreateTempDirectory(const std::u16string& path)
{
    if (path.empty()) return {};
    // Held like the suite's temporaries, so that the clear copy put in it goes with a process that
    // dies, and always a new folder: one already there is somebody else's, never to be wiped with it.
    std::u16string folder = path.substr(0, path.rfind(u'.')) + u"DIR";
    if (!platform::CreateHeldTemporaryFolder(folder.c_str())) return {};
    return folder + kSeparator;
}

std::size_t KrBase::RemoveAbandonedTempFiles()
{
    // In passing: a start or command never waits on a drive that does not answer.
    return platform::SweepAbandonedTemporariesInPassing();
}

void KrBase::RemoveAbandonedTempFilesOnce()
{
    static std::once_flag swept;
    std::call_once(swept, [] { RemoveAbandonedTempFiles(); });
}

std::u16string KrBase::GetTempFilepath()
{
    // As deep as the temporary folder lies: paths have no length limit here.
    std::u16string folder(GetTempPathW(0, nullptr), u'\0');
    const DWORD n = folder.empty() ? 0 : GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    if (n == 0 || n >= folder.size()) return {};
    folder.resize(n);
    std::u16string name;
    if (platform::TempFileName(folder.c_str(), u"AHA", 0, &name) == 0) return {};
    return name;
}

std::string KrBase::GetTempFilepathA(const std::string& folder)
{
    char name[MAX_PATH];
    if (GetTempFileNameA(folder.c_str(), "KrT", 0, name) == 0) return {};
    return name;
}

SYSTEMTIME KrBase::GetFileModifiedTime(const std::u16string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    FILETIME time{};
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        time = platform::FileTimeToUInt64(data.ftLastWriteTime) != 0 ? data.ftLastWriteTime : data.ftCreationTime;
    }
    SYSTEMTIME result{};
    FileTimeToSystemTime(&time, &result);
    return result;
}

std::uint64_t KrBase::FileSizeFromFilepath(const std::u16string& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) size.QuadPart = 0;
    CloseHandle(file);
    return static_cast<std::uint64_t>(size.QuadPart);
}

bool KrBase::IsFileReadOnly(const std::u16string& path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY);
}

void KrBase::SetReadOnlyAttribute(const std::u16string& source, const std::u16string& target)
{
    SetFileAttributesW(target.c_str(), GetFileAttributesW(source.c_str()) | FILE_ATTRIBUTE_READONLY);
}

void KrBase::SetTemporaryAttribute(const std::u16string& source, const std::u16string& target)
{
    SetFileAttributesW(target.c_str(), GetFileAttributesW(source.c_str()) | FILE_ATTRIBUTE_TEMPORARY);
}

std::pair<bool, std::u16string> KrBase::CheckFileNetworkAccess(const std::u16string& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return {false, {}};
    }
    HRESULT status = LastErrorAsHResult();
    if (HRESULT_CODE(status) != ERROR_NETWORK_UNREACHABLE) return {false, {}};
    LPWSTR text = nullptr;
    std::u16string message;
    if (FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(status), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr) &&
        text) {
        message = text;
    }
    if (text) LocalFree(text);
    return {true, message};
}

bool KrBase::MoveFilesWithShell(const std::u16string& source, const std::u16string& destination)
{
    std::u16string from = source + u'\0';
    std::u16string to = destination + u'\0';
    SHFILEOPSTRUCTW operation{};
    operation.wFunc = FO_MOVE;
    operation.pFrom = from.c_str();
    operation.pTo = to.c_str();
    operation.fFlags = FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR;
    return SHFileOperationW(&operation) == 0;
}

void KrBase::RewindStream(IStream* stream)
{
    LARGE_INTEGER zero{};
    if (!stream || stream->Seek(zero, STREAM_SEEK_SET, nullptr) != S_OK) throw std::exception();
}

HRESULT KrBase::CopyIStreamToIStream(IStream* source, IStream* destination)
{
    if (!source || !destination) throw std::exception();
    LARGE_INTEGER zero{};
    ULARGE_INTEGER size{};
    if (source->Seek(zero, STREAM_SEEK_END, &size) != S_OK) throw std::exception();
    if (size.QuadPart != 0) {
        if (source->Seek(zero, STREAM_SEEK_SET, nullptr) != S_OK) throw std::exception();
        if (destination->Seek(zero, STREAM_SEEK_SET, nullptr) != S_OK) throw std::exception();
        ULARGE_INTEGER read{}, written{};
        if (FAILED(source->CopyTo(destination, size, &read, &written)) || read.QuadPart != written.QuadPart) {
            throw std::exception();
        }
    }
    return destination->SetSize(size);
}

namespace {

// How an overwrite of a file ended.
enum class Wiped {
    kWhole,     // every byte overwritten and flushed
    kNotBegun,  // nothing written: the file is as it was (the system's error is the last one)
    kCutShort,  // it failed after its first write: the file is partly overwritten
};

// Overwrites the whole of the open `file` (of `size` bytes) with random bytes from its start and
// flushes them; where the overwrite cannot reach the bytes it replaces, the log says so of `named`,
// the file the person knows. The room it takes is made sure of first (blocks a copy shares, holes),
// so that a disk without room for them stops the wipe before its first write, never midway.
Wiped OverwriteOpenFile(HANDLE file, std::uint64_t size, const std::u16string& named)
{
    // Written all the same: no clear byte stays under the file's name.
    if (const std::u16string misses = platform::WhatAnOverwriteCannotReach(file); !misses.empty()) {
        KrScopeLogger trace("KrBaseLib", "KrBase::OverwriteFileWithRandomData");
        trace.WriteWideAt(2, u"The wipe of " + named + u" cannot reach the bytes it overwrites: " + misses + u".");
    }
    if (size == 0) return Wiped::kWhole;
    LARGE_INTEGER start{};
    if (!platform::ReserveOverwrite(file) || !SetFilePointerEx(file, start, nullptr, FILE_BEGIN))
        return Wiped::kNotBegun;
    RandomFill random;
    std::vector<unsigned char> block(1 << 20);
    std::uint64_t remaining = size;
    bool ok = true;
    while (ok && remaining > 0) {
        auto chunk = static_cast<DWORD>(std::min<std::uint64_t>(remaining, block.size()));
        random.Fill(block.data(), chunk);
        DWORD written = 0;
        ok = WriteFile(file, block.data(), chunk, &written, nullptr) && written == chunk;
        remaining -= written;
    }
    // The new bytes must reach the disk before the name goes.
    if (ok && FlushFileBuffers(file)) return Wiped::kWhole;
    const DWORD error = GetLastError();
    KrScopeLogger trace("KrBaseLib", "KrBase::OverwriteFileWithRandomData");
    trace.WriteWideAt(2, u"The wipe of " + named + u" failed after " + platform::U16(std::to_string(size - remaining)) +
                             u" of its " + platform::U16(std::to_string(size)) + u" bytes (error " +
                             platform::U16(std::to_string(error)) + u").");
    SetLastError(error);
    return remaining == size ? Wiped::kNotBegun : Wiped::kCutShort;
}

std::uint64_t SizeOf(const BY_HANDLE_FILE_INFORMATION& info)
{
    return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

bool SameTime(const FILETIME& a, const FILETIME& b)
{
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// The file the name holds itself (a link is not followed), looked at without asking anything of
// its shares; false when there is none.
bool NamedFileInformation(const std::u16string& path, BY_HANDLE_FILE_INFORMATION& info)
{
    HANDLE now = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (now == INVALID_HANDLE_VALUE) return false;
    const bool ok = GetFileInformationByHandle(now, &info) != FALSE;
    CloseHandle(now);
    return ok;
}

// Overwrites the file at `path` as OverwriteFileWithRandomData does; where the overwrite cannot
// reach the bytes it replaces, the log says so of `named`, the file the person knows.
Wiped Overwrite(const std::u16string& path, bool* otherNames, const std::u16string& named)
{
    if (otherNames) *otherNames = false;
    // The file written is the one opened here, judged by its handle: a link in the name's place
    // is refused by the open, and neither a look at the path before nor a name swapped after it
    // can lead the writes elsewhere.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Wiped::kNotBegun;
    BY_HANDLE_FILE_INFORMATION info{};
    Wiped wiped = GetFileInformationByHandle(file, &info) ? Wiped::kWhole : Wiped::kNotBegun;
    // Another name still leads to these bytes (a snapshot or backup made with hard links shares
    // them): they are someone's there, and stay as they are.
    if (wiped == Wiped::kWhole && info.nNumberOfLinks > 1) {
        if (otherNames) *otherNames = true;
        wiped = Wiped::kNotBegun;
    }
    if (wiped == Wiped::kWhole) wiped = OverwriteOpenFile(file, SizeOf(info), named);
    const DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return wiped;
}

// A new name in `folder` to take `path` out of its name onto before its wipe: a temporary of the
// suite, or where the file system keeps none (FUSE), a file beside it named as unfinished, which a
// start removes once this process has gone. Empty with the last error set where neither can be
// made (ERROR_FILE_SYSTEM_LIMITATION where the file system is the cause).
std::u16string NameAside(const std::u16string& folder, const std::u16string& path)
{
    std::u16string temporary;
    if (platform::TempFileName(folder.c_str(), u"AHA", 0, &temporary) != 0) return temporary;
    if (GetLastError() != ERROR_FILE_SYSTEM_LIMITATION) return {};
    std::u16string unfinished;
    if (platform::CreateUnfinishedFile(path.c_str(), &unfinished)) return unfinished;
    SetLastError(ERROR_FILE_SYSTEM_LIMITATION);
    return {};
}

// Gives `temporary` back the name `path` it was taken from; where another file has come there
// since, it goes beside it under a name where nothing is ("name(1).ext", "name(2).ext"...), each
// taken only where nothing is at the move itself: never left under a temporary's name unless no
// name can be had. What is not back at `path` is logged under `scope`, `what` saying which file it
// is. The last error is kept.
void GiveBack(const char16_t* temporary, const std::u16string& path, const char* scope, const std::u16string& what)
{
    const DWORD error = GetLastError();
    if (MoveFileExW(temporary, path.c_str(), 0)) {
        SetLastError(error);
        return;
    }
    const std::size_t slash = path.rfind(kSeparator);
    const std::size_t dot = path.rfind(u'.');
    const bool extension = dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash + 1);
    const std::u16string stem = extension ? path.substr(0, dot) : path;
    const std::u16string tail = extension ? path.substr(dot) : std::u16string();
    std::u16string beside;
    for (int n = 1; n < 1000 && beside.empty(); ++n) {
        const std::u16string name = stem + u"(" + platform::U16(std::to_string(n)) + u")" + tail;
        if (MoveFileExW(temporary, name.c_str(), 0))
            beside = name;
        else if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    KrScopeLogger trace("KrBaseLib", scope);
    trace.WriteWideAt(2, what + u" could not be given back its name " + path + u"; it is " +
                             (beside.empty() ? u"at " + std::u16string(temporary) : u"kept as " + beside) + u".");
    SetLastError(error);
}

}  // namespace

bool KrBase::OverwriteFileWithRandomData(const std::u16string& path, bool* otherNames)
{
    return Overwrite(path, otherNames, path) == Wiped::kWhole;
}

bool KrBase::SecureDeleteFile(const std::u16string& path, bool* otherNames, bool* partlyWiped)
{
    if (otherNames) *otherNames = false;
    if (partlyWiped) *partlyWiped = false;
    if (IsLink(path)) {
        // The name goes, the content stays: the clear bytes the link led to are another name's.
        if (RemoveLink(path) && otherNames) *otherNames = true;
        return false;
    }
    if (IsFileReadOnly(path)) return false;
    // Taken out of its name before a byte is overwritten: a wipe cut short (the process killed)
    // leaves either the whole file under its name or none of that name, never a damaged file
    // the user would take for the original. The temporary it becomes is held while the wipe
    // runs, so a later start wipes and removes what a killed process left of it.
    const std::size_t slash = path.rfind(kSeparator);
    const std::u16string folder = slash == std::u16string::npos ? u"." : path.substr(0, slash == 0 ? 1 : slash);
    const std::u16string aside = NameAside(folder, path);
    const char16_t* temporary = aside.c_str();
    if (aside.empty()) {
        // Where not even that can be made, the clear bytes are overwritten under their own name:
        // never under a name no sweep would know.
        if (GetLastError() != ERROR_FILE_SYSTEM_LIMITATION) return false;
        bool shared = false;
        const Wiped wiped = Overwrite(path, &shared, path);
        if (shared) {
            if (!DeleteFileW(path.c_str())) return false;
            if (otherNames) *otherNames = true;
            return false;
        }
        if (wiped == Wiped::kCutShort && partlyWiped) *partlyWiped = true;
        return wiped == Wiped::kWhole && DeleteFileW(path.c_str());
    }
    if (!MoveFileExW(path.c_str(), temporary, MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileW(temporary);
        return false;
    }
    bool shared = false;
    const Wiped wiped = Overwrite(temporary, &shared, path);
    if (wiped != Wiped::kWhole && !shared) {
        // Not removed, as told: it keeps its name (beside it where another file has come there),
        // whole where the wipe stopped before its first write, else told as partly overwritten.
        if (wiped == Wiped::kCutShort && partlyWiped) *partlyWiped = true;
        GiveBack(temporary, path, "KrBase::SecureDeleteFile",
                 wiped == Wiped::kCutShort ? u"The file whose wipe failed midway, partly overwritten,"
                                           : u"The file whose wipe failed");
        return false;
    }
    if (!DeleteFileW(temporary)) {
        // Unwritten (another name leads to it), it keeps its name. Wiped, what is left holds random
        // bytes only, and stays the temporary it is, which a later start removes.
        if (shared) {
            GiveBack(temporary, path, "KrBase::SecureDeleteFile", u"The file that could not be removed");
            return false;
        }
        KrScopeLogger trace("KrBaseLib", "KrBase::SecureDeleteFile");
        trace.WriteWideAt(2, u"The wiped " + path + u" could not be removed yet; its random bytes stay at " +
                                 std::u16string(temporary) + u" until a later start removes them.");
    }
    // Only the name was removed: the clear content still has the other names.
    if (shared && otherNames) *otherNames = true;
    if (shared) return false;
    if (GetWindowsMajorVersion() >= 6 && WildcardMatch("*desktop*", UTF8StringFromW(path).c_str())) {
        SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    }
    return true;
}

KrBase::HeldRemoval KrBase::RemoveHeldFile(const std::u16string& path, const FileLocker& guard,
                                           const BY_HANDLE_FILE_INFORMATION& read, bool wipe)
{
    HANDLE held = guard.Handle();
    BY_HANDLE_FILE_INFORMATION now{}, named{};
    if (!held || !GetFileInformationByHandle(held, &now) || !SameFile(now, read)) return HeldRemoval::kFailed;
    if (!NamedFileInformation(path, named) || !SameFile(named, now)) return HeldRemoval::kNotNamed;
    // Written in place since it was read: what it holds now is not what was read. The change time
    // tells a write whose last-write time was set back; a name made or removed sets it too, which
    // the count of names tells apart.
    if (SizeOf(now) != SizeOf(read) || !SameTime(now.ftLastWriteTime, read.ftLastWriteTime) ||
        (!SameTime(now.ftCreationTime, read.ftCreationTime) && now.nNumberOfLinks == read.nNumberOfLinks))
        return HeldRemoval::kChanged;
    if (IsFileReadOnly(path)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return HeldRemoval::kFailed;
    }
    // Taken out of its name first, as SecureDeleteFile does; only while the name leads to the file
    // held, so that neither a file put there meanwhile nor a record of one as a temporary (which a
    // later start would wipe) goes to the temporary's name. What was taken is looked at again
    // before a byte is written.
    const std::size_t slash = path.rfind(kSeparator);
    const std::u16string folder = slash == std::u16string::npos ? u"." : path.substr(0, slash == 0 ? 1 : slash);
    const std::u16string aside = NameAside(folder, path);
    const char16_t* temporary = aside.c_str();
    if (aside.empty()) {
        // Only a file system that can keep track of neither a temporary nor an unfinished file goes
        // the other way; any other failure keeps the file, as SecureDeleteFile does.
        if (GetLastError() != ERROR_FILE_SYSTEM_LIMITATION) return HeldRemoval::kFailed;
        // Wiped through the handle held, which is the file that was read, and then deleted by its
        // name once the name is seen to lead to it still, before and after the wipe. A wipe that
        // fails leaves it under its name, as told.
        if (!NamedFileInformation(path, named) || !SameFile(named, now)) return HeldRemoval::kNotNamed;
        const bool shared = wipe && now.nNumberOfLinks > 1;
        if (wipe && !shared) {
            const Wiped wiped = OverwriteOpenFile(held, SizeOf(now), path);
            if (wiped == Wiped::kCutShort) return HeldRemoval::kPartlyWiped;
            if (wiped == Wiped::kNotBegun) return HeldRemoval::kFailed;
        }
        if (!NamedFileInformation(path, named) || !SameFile(named, now)) return HeldRemoval::kNotNamed;
        if (!DeleteFileW(path.c_str())) return HeldRemoval::kFailed;
        return shared ? HeldRemoval::kOtherNames : HeldRemoval::kRemoved;
    }
    if (!platform::MoveOpenFileEx(held, path.c_str(), temporary, MOVEFILE_REPLACE_EXISTING)) {
        const DWORD error = GetLastError();
        DeleteFileW(temporary);
        SetLastError(error);
        return error == ERROR_FILE_INVALID ? HeldRemoval::kNotNamed : HeldRemoval::kFailed;
    }
    auto giveBack = [&](const std::u16string& what) { GiveBack(temporary, path, "KrBase::RemoveHeldFile", what); };
    if (!NamedFileInformation(temporary, named) || !SameFile(named, now)) {
        // Another file came to the name in between: it goes back.
        giveBack(u"A file put at " + path + u" while it was removed");
        return HeldRemoval::kNotNamed;
    }
    // Written in place between the look above and the move: the newer save goes back to its name.
    BY_HANDLE_FILE_INFORMATION moved{};
    if (!GetFileInformationByHandle(held, &moved) || SizeOf(moved) != SizeOf(read) ||
        !SameTime(moved.ftLastWriteTime, read.ftLastWriteTime)) {
        giveBack(u"A file changed at " + path + u" while it was removed");
        return HeldRemoval::kChanged;
    }
    // Another name still leads to these bytes: they are someone's there, and stay as they are.
    const bool shared = wipe && now.nNumberOfLinks > 1;
    if (wipe && !shared) {
        // Not removed, as told: it keeps its name, whole where the wipe stopped before its first
        // write, else told as partly overwritten.
        const Wiped wiped = OverwriteOpenFile(held, SizeOf(now), path);
        if (wiped == Wiped::kCutShort) {
            giveBack(u"The file whose wipe failed midway, partly overwritten,");
            return HeldRemoval::kPartlyWiped;
        }
        if (wiped == Wiped::kNotBegun) {
            giveBack(u"The file whose wipe failed");
            return HeldRemoval::kFailed;
        }
    }
    if (!DeleteFileW(temporary)) {
        // Opened meanwhile by a program that lets no one remove it. Unwiped, it keeps its name;
        // wiped, what is left holds random bytes only, and stays the temporary it is, which a later
        // start removes: the person's file is gone, as told.
        if (!wipe || shared) {
            giveBack(u"The file that could not be removed");
            return HeldRemoval::kFailed;
        }
        KrScopeLogger trace("KrBaseLib", "KrBase::RemoveHeldFile");
        trace.WriteWideAt(2, u"The wiped " + path + u" could not be removed yet; its random bytes stay at " +
                                 std::u16string(temporary) + u" until a later start removes them.");
    }
    if (shared) return HeldRemoval::kOtherNames;
    if (GetWindowsMajorVersion() >= 6 && WildcardMatch("*desktop*", UTF8StringFromW(path).c_str())) {
        SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    }
    return HeldRemoval::kRemoved;
}

bool KrBase::DeletePath(const std::u16string& path, bool secure)
{
    if (IsLink(path)) return RemoveLink(path);
    if (IsFolder(path)) return RemoveDirectoryTree(path, secure);
    return secure ? SecureDeleteFile(path) : DeleteFileW(path.c_str()) != FALSE;
}

int KrBase::MoveFileWithCopyFallback(const std::u16string& source, const std::u16string& destination,
                                     bool replaceExisting)
{
    if (MoveFileExW(source.c_str(), destination.c_str(), replaceExisting ? MOVEFILE_REPLACE_EXISTING : 0)) return 1;
    if (GetLastError() != ERROR_NOT_SAME_DEVICE) return 0;
    if (!CopyFileExW(source.c_str(), destination.c_str(), nullptr, nullptr, nullptr,
                     replaceExisting ? 0 : COPY_FILE_FAIL_IF_EXISTS)) {
        return 0;
    }
    // The destination holds the whole file now: the move has succeeded whatever becomes of the
    // source, which is at least unlinked when it cannot be wiped.
    bool otherNames = false;
    if (!SecureDeleteFile(source, &otherNames)) {
        KrScopeLogger trace("KrBaseLib", "KrBase::MoveFileWithCopyFallback");
        if (otherNames) {
            trace.WriteAt(2, "Another name leads to the moved file's source: only its name was removed, unwiped.");
        } else {
            KrLog_WriteLastError(trace);
            trace.WriteAt(2, "The moved file's source could not be wiped; it is deleted.");
            DeleteFileW(source.c_str());
        }
    }
    return 1;
}

DWORD KrPlace::AtChosenName(HWND owner, const std::u16string& source, const std::u16string& destination,
                            const platform::FileIdentity* replacing, bool copy, bool wipeSource)
{
    platform::FileIdentity agreed{};
    const platform::FileIdentity* replaces = replacing;
    // A name taken by what leads nowhere (a link to nothing) cannot be asked about: told as taken.
    for (int unknown = 0;;) {
        BOOL put = FALSE;
        if (copy) {
            put = platform::CopyFileReplacingOnly(source.c_str(), destination.c_str(), replaces);
        } else {
            put =
                platform::MoveFileReplacingOnly(source.c_str(), destination.c_str(), replaces, MOVEFILE_WRITE_THROUGH);
            if (!put && GetLastError() == ERROR_NOT_SAME_DEVICE) {
                put = platform::CopyFileReplacingOnly(source.c_str(), destination.c_str(), replaces);
                if (put) {
                    // The destination holds the whole file: the source goes whatever its wipe does.
                    bool otherNames = false;
                    if (!(wipeSource ? KrBase::SecureDeleteFile(source, &otherNames)
                                     : DeleteFileW(source.c_str()) != FALSE) &&
                        !otherNames)
                        DeleteFileW(source.c_str());
                }
            }
        }
        if (put) return ERROR_SUCCESS;
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return error;
        // A file the person was not asked about is there: asked about that very file.
        if (!platform::GetFileIdentity(destination.c_str(), &agreed)) {
            if (++unknown > 3) return error;
            replaces = nullptr;  // gone again: the name may be free
            continue;
        }
        const std::size_t slash = destination.rfind(u'/');
        const std::u16string name = destination.substr(slash == std::u16string::npos ? 0 : slash + 1);
        // A folder is never replaced: a Yes would only bring the same question back.
        if (const DWORD attributes = GetFileAttributesW(destination.c_str());
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            const std::u16string text = name + u" is a folder, not a file.\nType the name of a file.";
            MessageBoxW(owner, text.c_str(), u"Save As", MB_OK | MB_ICONWARNING);
            return ERROR_CANCELLED;
        }
        const std::u16string text = name + u" already exists.\nDo you want to replace it?";
        if (MessageBoxW(owner, text.c_str(), u"Confirm Save As", MB_YESNO | MB_ICONWARNING) != IDYES)
            return ERROR_CANCELLED;
        replaces = &agreed;
    }
}

std::u16string KrPlace::NewFileForProtectedBytes(const std::u16string& document)
{
    const std::size_t slash = document.rfind(u'/');
    const std::u16string folder = slash == std::u16string::npos ? u"." : document.substr(0, slash == 0 ? 1 : slash);
    std::u16string name;
    if (platform::TempFileName(folder.c_str(), u"AHA", 0, &name) != 0) return name;
    if (GetLastError() != ERROR_FILE_SYSTEM_LIMITATION) return {};
    // Beside the document under a name that says it is unfinished, which a start removes once
    // this process has gone, so that a save stopped midway leaves nothing there for good.
    std::u16string unfinished;
    if (!platform::CreateUnfinishedFile(document.c_str(), &unfinished)) return {};
    return unfinished;
}

namespace {

bool PdfSwitchOn(const char16_t* name)
{
    DWORD value = KrBase::GetUserRegistryDword(kLeafvaneKey, name, 2);
    if (value == 2) value = KrBase::GetMachineRegistryDword(kLeafvaneKey, name, 0);
    return value == 1;
}

}  // namespace

bool KrBase::IsWPXPDFReaderDisabled()
{
    return PdfSwitchOn(u"DisableWPXPDFReader");
}

bool KrBase::IsWPXPDFWriterDisabled()
{
    return PdfSwitchOn(u"DisableWPXPDFWriter");
}

// ---------------------------------------------------------------------------------------------
// TempFileList
// ---------------------------------------------------------------------------------------------

void KrBase::TempFileList::Add(const std::u16string& path)
{
    if (!path.empty()) paths_.insert(path);
}

void KrBase::TempFileList::Remove(const std::u16string& path)
{
    paths_.erase(path);
}

KrBase::TempFileList::~TempFileList()
{
    for (const std::u16string& path : paths_) {
        try {
            DeletePath(path, secure_);
        } catch (...) {
            // Clean-up goes on with the next path.
        }
    }
    paths_.clear();
}

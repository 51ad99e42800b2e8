// The message boxes that name a file or an identity that cannot be used.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <utility>
#include <vector>

#include "baselib/KrBase.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"
#include "platform/file_identity.h"
#include "platform/kernel_file_users.h"

namespace {

// The text with every placeholder replaced by its value in one pass over the text: a value is
// never scanned again, so a path holding "%o" or "%s" is shown as it is.
std::u16string FillPlaceholders(const std::u16string& text,
                                const std::vector<std::pair<std::u16string, std::u16string>>& values)
{
    // With the text "%s: %o" and the values "/a%o" and "open", the index jumps from 0 to 2 after
    // the path is appended, and the result is "/a%o: open".
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        bool replaced = false;
        for (const auto& [placeholder, value] : values) {
            // An empty placeholder would match everywhere without moving the index, and the loop
            // would not end. At one position the first matching entry wins, so a placeholder that
            // begins another one must come after it in the list.
            if (!placeholder.empty() && text.compare(i, placeholder.size(), placeholder) == 0) {
                out += value;
                i += placeholder.size();
                replaced = true;
                break;
            }
        }
        // A placeholder for which no value was given is copied like ordinary text and stays
        // visible in the box.
        if (!replaced) out += text[i++];
    }
    return out;
}

void ShowBox(HWND owner, UINT textId, UINT titleId, UINT icon,
             const std::vector<std::pair<std::u16string, std::u16string>>& values)
{
    const std::u16string text = FillPlaceholders(GlobalTools::LoadResourceString(textId), values);
    const std::u16string title = GlobalTools::LoadResourceString(titleId);
    MessageBoxW(owner, text.c_str(), title.c_str(), MB_OK | icon);
}

// What a file is now: device, index, size and last write; false when it cannot be looked at.
bool Identity(const std::u16string& path, unsigned long long (&identity)[4])
{
    // Access 0 asks for the file's attributes and not its content, and the full sharing flags keep
    // this short look from blocking others that open, write or delete the file.
    HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(file, &info) != FALSE;
    CloseHandle(file);
    if (!ok) return false;
    identity[0] = info.dwVolumeSerialNumber;
    // The cast comes before the shift, since shifting a 32-bit value by 32 is undefined. A high
    // half of 1 and a low half of 5 give 4294967301.
    identity[1] = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity[2] = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    identity[3] = (static_cast<unsigned long long>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                  info.ftLastWriteTime.dwLowDateTime;
    return true;
}

// The innermost ReadingDocument alive on this thread, or null. Each one links to the one around it
// through `outer_`, so nested readings form a chain, and a reading on another thread is not seen
// here.
thread_local GlobalTools::ReadingDocument* t_reading = nullptr;

// The holder of `path` told in a box: "%h" and "%e" filled; false when no process that has it
// open can be named.
bool DescribeHolder(const std::u16string& path, std::u16string& holder, std::u16string& ending)
{
    // When nobody can be named, both output strings are left as they were; callers then choose a
    // box that has no holder in it.
    const std::vector<platform::FileHolder> holders = platform::ProcessesHoldingFile(path);
    if (holders.empty()) return false;
    // A command of the suite is the one to name: it holds the document's guard.
    const platform::FileHolder* chosen = &holders.front();
    // The first process in the list stays chosen if none of them is a suite command. The pointer
    // refers into `holders`, which must not change while it is used.
    for (const platform::FileHolder& h : holders)
        if (h.program == GlobalTools::kSuiteCommandProgram) {
            chosen = &h;
            break;
        }
    const std::u16string pid = KrBase::WStringFromUTF8(std::to_string(chosen->processId));
    UINT end = IDS_HOLDER_END_PROGRAM;
    if (chosen->program == GlobalTools::kSuiteCommandProgram) {
        // A suite command without a second argument gets an empty verb. That is not an edit verb,
        // so it is described with the general command text.
        const std::u16string verb = chosen->arguments.size() > 1 ? chosen->arguments[1] : std::u16string();
        if (GlobalTools::IsEditVerb(verb)) {
            holder = FillPlaceholders(GlobalTools::LoadResourceString(IDS_HOLDER_EDIT), {{u"%p", pid}});
            end = IDS_HOLDER_END_EDIT;
        } else {
            holder =
                FillPlaceholders(GlobalTools::LoadResourceString(IDS_HOLDER_COMMAND), {{u"%v", verb}, {u"%p", pid}});
            end = IDS_HOLDER_END_COMMAND;
        }
    } else {
        holder = FillPlaceholders(GlobalTools::LoadResourceString(IDS_HOLDER_PROGRAM),
                                  {{u"%n", chosen->program}, {u"%p", pid}});
    }
    // A stopped process gets its own advice in place of the one chosen above, whether it is an
    // editor, another command or a foreign program.
    ending = GlobalTools::LoadResourceString(chosen->stopped ? IDS_HOLDER_STOPPED : end);
    return true;
}

}  // namespace

namespace GlobalTools {

// Remembers what the file is at the start of a reading and puts this object at the head of the
// thread's chain. Objects must end in the reverse order of their creation and on the same thread,
// as local variables do; otherwise the chain would lead to a destroyed object.
ReadingDocument::ReadingDocument(const std::u16string& path) : outer_(t_reading), path_(path)
{
    // If the file cannot be looked at now, there is nothing to compare with later, and Replaced
    // passes over this entry.
    known_ = Identity(path, identity_);
    t_reading = this;
}

ReadingDocument::~ReadingDocument()
{
    t_reading = outer_;
}

// Compares the file now with what the innermost matching reading recorded. Paths are matched as
// text, so another spelling of the same file finds no entry. Without an entry the answer is false,
// meaning that no replacement is known.
bool ReadingDocument::Replaced(const std::u16string& path)
{
    for (const ReadingDocument* reading = t_reading; reading; reading = reading->outer_) {
        if (reading->path_ != path || !reading->known_) continue;
        unsigned long long now[4];
        // A file that was there at the start and cannot be looked at any more counts as replaced.
        if (!Identity(path, now)) return true;
        // All four values must agree, so a file rewritten in place with a new size or write time
        // also counts. The first match settles the answer, and outer readings of the same path are
        // not asked.
        return !std::equal(std::begin(now), std::end(now), std::begin(reading->identity_));
    }
    return false;
}

// Trusts a disk-full code at once; for any other code it compares the free room with `needed`.
// With 5000 bytes needed, 4096 available gives true, while 5000 available gives false.
bool FailedForSpace(DWORD error, const std::u16string& written, unsigned long long needed)
{
    if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) return true;
    std::filesystem::path folder = std::filesystem::path(KrBase::UTF8StringFromW(written)).parent_path();
    // A bare file name has no parent folder, and its file lies in the current one.
    if (folder.empty()) folder = ".";
    // The error_code form keeps std::filesystem::space from throwing while a failure is being
    // handled. A volume that cannot be measured is not reported as full.
    std::error_code failed;
    const std::filesystem::space_info space = std::filesystem::space(folder, failed);
    return !failed && space.available < needed;
}

namespace {

// The folder of `path` ("." for a bare name).
std::u16string FolderOf(const std::u16string& path)
{
    // "/tmp/a" gives "/tmp" and "a" gives ".". For "/a" the slash is at 0, where cutting before it
    // would leave an empty string, so the root is returned as such.
    const std::size_t slash = path.rfind(u'/');
    if (slash == std::u16string::npos) return u".";
    return slash == 0 ? u"/" : path.substr(0, slash);
}

// The volume of the folder `folder`; false where it cannot be looked at.
bool VolumeOf(const std::u16string& folder, DWORD& volume)
{
    // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS; without it the call would
    // fail for every folder.
    HANDLE handle = CreateFileW(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(handle, &info) != FALSE;
    CloseHandle(handle);
    // Assigned even when the query failed, in which case it is the zero from the initialisation.
    // The value counts only when the function returns true.
    volume = info.dwVolumeSerialNumber;
    return known;
}

// Whether the folder of `temporary` lies on another disk than the folder of `file`: then that
// folder (`folder`) is the one that is full.
bool TemporariesOnTheirOwnDisk(const std::u16string& temporary, const std::u16string& file, std::u16string& folder)
{
    // Set before the comparison, so the caller has the folder's name as soon as the answer is
    // true.
    folder = FolderOf(temporary);
    DWORD there = 0, here = 0;
    // If either volume is unknown the answer is false, and the callers fall back to the ordinary
    // disk-full message.
    return VolumeOf(folder, there) && VolumeOf(FolderOf(file), here) && there != here;
}

}  // namespace

// When the temporary file lies on a disk of its own, the box names its folder as the full place
// beside the destination. Otherwise the destination's disk is taken to be the full one.
void ShowTemporariesFullError(HWND owner, const std::u16string& temporary, const std::u16string& destination)
{
    std::u16string folder;
    if (TemporariesOnTheirOwnDisk(temporary, destination, folder)) {
        ShowBox(owner, IDS_TEMPORARIES_FULL, IDS_FILE_UNCREATABLE_TITLE, MB_ICONERROR,
                {{u"%s", destination}, {u"%t", folder}});
        return;
    }
    ShowMoveFileErrors(owner, ERROR_DISK_FULL, destination);
}

void ShowExtractTemporariesFullError(HWND owner, const std::u16string& temporary, const std::u16string& document)
{
    std::u16string folder;
    if (TemporariesOnTheirOwnDisk(temporary, document, folder)) {
        ShowBox(owner, IDS_EXTRACT_TEMPORARIES_FULL, IDS_FILE_UNCREATABLE_TITLE, MB_ICONERROR,
                {{u"%s", document}, {u"%t", folder}});
        return;
    }
    // Unlike the encrypting counterpart, the fallback names the temporary file and not the
    // document, because the document is what is being read.
    ShowMoveFileErrors(owner, ERROR_DISK_FULL, temporary);
}

// True means that a box was shown. A valid name with no file behind it gives another error code
// and returns false, so the name of a file still to be created passes. GetLastError is asked only
// once the attribute call has failed, when its value has a meaning.
bool ShowIfNameUnusable(HWND owner, const std::u16string& path, UINT text)
{
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES || GetLastError() != ERROR_INVALID_NAME)
        return false;
    ShowMessage(owner, text, IDS_NAME_UNUSABLE_TITLE, MB_OK | MB_ICONERROR, &path);
    return true;
}

// The comparison is exact, including case. The answer decides whether DescribeHolder speaks of an
// edit or of some other command.
bool IsEditVerb(const std::u16string& verb)
{
    return verb == u"open" || verb == u"open_norepeat";
}

void ShowDocumentHeldError(HWND owner, const std::u16string& operation, const std::u16string& path)
{
    std::u16string holder, ending;
    // With no holder to name, the box still tells which operation was refused on which file.
    if (!DescribeHolder(path, holder, ending)) return ShowLockedFileError(owner, operation, path);
    ShowBox(owner, IDS_DOCUMENT_HELD, IDS_LOCKED_FILE_TITLE, MB_ICONERROR,
            {{u"%s", path}, {u"%o", operation}, {u"%h", holder}, {u"%e", ending}});
}

void ShowFileHeldError(HWND owner, const std::u16string& path)
{
    std::u16string holder, ending;
    if (!DescribeHolder(path, holder, ending))
        return ShowBox(owner, IDS_FILE_HELD_UNKNOWN, IDS_FILE_IN_USE_TITLE, MB_ICONERROR, {{u"%s", path}});
    ShowBox(owner, IDS_FILE_HELD, IDS_FILE_IN_USE_TITLE, MB_ICONERROR,
            {{u"%s", path}, {u"%h", holder}, {u"%e", ending}});
}

// Only the two not-found codes mean that the file is gone. A refused access, for example, returns
// false, since the file may well still be there.
bool FileGone(const std::u16string& path)
{
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

void ShowFileGoneError(HWND owner, const std::u16string& path)
{
    ShowBox(owner, IDS_FILE_GONE, IDS_FILE_GONE_TITLE, MB_ICONERROR, {{u"%s", path}});
}

// True means that the box was shown and the caller should add none. The length is the only thing
// compared: 100 bytes when read and 90 now is a change. A source that is null or cannot be asked
// gives false, so that the original failure is told.
bool ShowIfSourceChanged(HWND owner, IStream* source, const STATSTG& read, const std::u16string& path)
{
    STATSTG now{};
    if (!source || FAILED(source->Stat(&now, STATFLAG_DEFAULT))) return false;
    std::u16string named = path;
    if (now.pwcsName) {
        // A path from the caller goes before the stream's own name, which is used only to fill the
        // gap.
        if (named.empty()) named = now.pwcsName;
        // The name is freed before the lengths are compared, so both ways out of the function
        // leave nothing allocated.
        CoTaskMemFree(now.pwcsName);
    }
    if (now.cbSize.QuadPart == read.cbSize.QuadPart) return false;
    ShowBox(owner, IDS_SOURCE_CHANGED_WHILE_READ, IDS_SOURCE_CHANGED_WHILE_READ_TITLE, MB_ICONERROR, {{u"%s", named}});
    return true;
}

void ShowInvalidLeafvaneError(HWND owner, const std::u16string& path)
{
    // A file that went, or was replaced, while it was read is not a damaged one.
    if (FileGone(path) || ReadingDocument::Replaced(path)) return ShowFileGoneError(owner, path);
    // Reached when the file is still there and no replacement is known. The second half depends on
    // a ReadingDocument for the same path being alive on this thread.
    ShowBox(owner, IDS_INVALID_LEAFVANE, IDS_INVALID_LEAFVANE_TITLE, MB_ICONERROR, {{u"%s", path}});
}

void ShowFileTooLargeError(HWND owner, const std::u16string& path)
{
    ShowBox(owner, IDS_FILE_TOO_LARGE, IDS_FILE_TOO_LARGE_TITLE, MB_ICONERROR, {{u"%s", path}});
}

void ShowReadOnlyFileError(HWND owner, const std::u16string& path)
{
    ShowBox(owner, IDS_READ_ONLY_FILE, IDS_READ_ONLY_FILE_TITLE, MB_ICONERROR, {{u"%s", path}});
}

void ShowLockedFileError(HWND owner, const std::u16string& operation, const std::u16string& path)
{
    ShowBox(owner, IDS_LOCKED_FILE, IDS_LOCKED_FILE_TITLE, MB_ICONERROR, {{u"%s", path}, {u"%o", operation}});
}

// Turns the error code of a failed attempt on the document into the box that fits its cause. The
// sharing and lock codes go through the search for a holder, so the user can learn which process
// to end.
void ShowDocumentGuardError(HWND owner, const std::u16string& operation, const std::u16string& path, DWORD error)
{
    switch (error) {
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return ShowDocumentHeldError(owner, operation, path);
        case ERROR_WRITE_PROTECT:
            return ShowBox(owner, IDS_READ_ONLY_FILE_SYSTEM, IDS_READ_ONLY_FILE_TITLE, MB_ICONERROR,
                           {{u"%s", path}, {u"%o", operation}});
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ShowFileGoneError(owner, path);
        case ERROR_ACCESS_DENIED:
            // Access denied has several causes, tried from the specific to the general: the
            // read-only state, then the immutable mark, and only then missing rights.
            if (KrBase::IsFileReadOnly(path))
                return ShowBox(owner, IDS_READ_ONLY_OPERATION, IDS_READ_ONLY_FILE_TITLE, MB_ICONERROR,
                               {{u"%s", path}, {u"%o", operation}});
            if (platform::WhyFileCannotBeChanged(path.c_str()) == platform::ChangeRefusal::kImmutable)
                return ShowBox(owner, IDS_IMMUTABLE_OPERATION, IDS_READ_ONLY_FILE_TITLE, MB_ICONERROR,
                               {{u"%s", path}, {u"%o", operation}});
            return ShowBox(owner, IDS_MODIFY_ACCESS_DENIED, IDS_MODIFY_ACCESS_DENIED_TITLE, MB_ICONERROR,
                           {{u"%s", path}});
        default:
            // Codes without a box of their own are told with the system's text for them.
            return ShowFileUnwritableError(owner, path, KrBase::SystemErrorMessage(error));
    }
}

void ShowFileInUseError(HWND owner, const std::u16string& path)
{
    // Here a named holder is the better case and the plain in-use box is the fallback.
    std::u16string holder, ending;
    if (DescribeHolder(path, holder, ending))
        return ShowBox(owner, IDS_ENCRYPT_HELD, IDS_FILE_IN_USE_TITLE, MB_ICONERROR,
                       {{u"%s", path}, {u"%h", holder}, {u"%e", ending}});
    ShowBox(owner, IDS_FILE_IN_USE, IDS_FILE_IN_USE_TITLE, MB_ICONERROR, {{u"%s", path}});
}

void ShowEditNotSavedError(HWND owner, const std::u16string& path)
{
    ShowBox(owner, IDS_EDIT_NOT_SAVED, IDS_EDIT_NOT_SAVED_TITLE, MB_ICONERROR, {{u"%s", path}});
}

void ShowClearSourceRemains(HWND owner, const std::u16string& source, const std::u16string& linkedTo)
{
    // An empty `linkedTo` means that the source has further names and is not itself a link; only
    // the link box has a target to show.
    if (linkedTo.empty()) {
        ShowBox(owner, IDS_SOURCE_HAS_OTHER_NAMES, IDS_SOURCE_NOT_REMOVED_TITLE, MB_ICONWARNING, {{u"%s", source}});
    } else {
        ShowBox(owner, IDS_SOURCE_IS_LINK, IDS_SOURCE_NOT_REMOVED_TITLE, MB_ICONWARNING,
                {{u"%s", source}, {u"%t", linkedTo}});
    }
}

// The text and title come from the caller, so one function serves several situations. In these
// texts "%p" stands for the protected file, whereas in the holder texts it is a process number.
void ShowPartlyWiped(HWND owner, UINT textId, UINT titleId, const std::u16string& clear,
                     const std::u16string& protectedFile, DWORD error)
{
    // The number is always given, and the system's words are added only if there are any: "error
    // 5" alone, or "error 5: " followed by the message.
    std::u16string reason = u"error " + KrBase::WStringFromUTF8(std::to_string(error));
    LPWSTR text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function stores a pointer to memory it allocates,
    // hence the address of `text` behind the cast. IGNORE_INSERTS leaves any insert marks in the
    // message alone, as no arguments are passed for them.
    if (FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr) &&
        text) {
        std::u16string said = text;
        while (!said.empty() && (said.back() == u'.' || said.back() == u' ' || said.back() == u'\n')) said.pop_back();
        if (!said.empty()) reason += u": " + said;
    }
    // Freed only after the words were copied into `said`; the buffer belongs to this function.
    if (text) LocalFree(text);
    ShowBox(owner, textId, titleId, MB_ICONWARNING, {{u"%s", clear}, {u"%p", protectedFile}, {u"%r", reason}});
}

namespace {

// `bytes` as a person reads an amount of room: "12 KB", "64 MB", "1.5 GB".
std::u16string Amount(unsigned long long bytes)
{
    const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // 1610612736 bytes are divided three times and become 1.5 with the unit GB. The limit of 4
    // keeps the index inside the table, so larger amounts remain in TB.
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    // Whole bytes and values from 10 upwards are shown without decimals, smaller ones with one:
    // 12288 gives "12 KB", 1536 gives "1.5 KB".
    if (unit == 0 || value >= 10)
        std::snprintf(text, sizeof text, "%.0f %s", value, units[unit]);
    else
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return KrBase::WStringFromUTF8(text);
}

}  // namespace

void ShowNoRoomToWipe(HWND owner, const std::u16string& clear)
{
    platform::OverwriteRoom room;
    std::vector<std::u16string> takes;
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself and not its target, so the measurement
    // concerns the very name shown in the box.
    HANDLE file = CreateFileW(clear.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // `room` is read further down only if this is true; a file that could not be opened is not
    // measured.
    const bool measured = file != INVALID_HANDLE_VALUE && platform::MeasureOverwriteRoom(file, &room);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (measured) {
        // Each cause is mentioned only when its amount is not zero, so the list may hold from none
        // to three parts.
        if (room.shared) takes.push_back(Amount(room.shared) + u" of its blocks are shared with a copy of it");
        if (room.holes) takes.push_back(Amount(room.holes) + u" of it hold no blocks yet");
        if (room.rewritten)
            takes.push_back(u"its file system writes every change to new blocks, and holds " + Amount(room.rewritten) +
                            u" of them besides the old ones as it goes");
    }
    std::u16string reason;
    // Two parts are joined as "A, and B", three as "A, B, and C"; the first has nothing before it.
    for (std::size_t i = 0; i < takes.size(); ++i)
        reason += (i == 0 ? u"" : i + 1 == takes.size() ? u", and " : u", ") + takes[i];
    if (measured) reason += (reason.empty() ? u"" : u"; ") + Amount(room.available) + u" are free there";
    // Only an unmeasured file comes here with an empty reason, because a measured one has at least
    // the free amount, even when that is 0 bytes.
    if (reason.empty()) reason = u"its disk is full";
    ShowBox(owner, IDS_SOURCE_NO_ROOM_TO_WIPE, IDS_SOURCE_NOT_REMOVED_TITLE, MB_ICONWARNING,
            {{u"%s", clear}, {u"%r", reason}});
}

// Only a broken link is refused; every other result lets the caller go on with `document`. In the
// refusal, `document` supplies the link's target for the box.
bool ResolveNamedDocument(HWND owner, const std::u16string& path, std::u16string& document)
{
    if (KrBase::ResolveNamedPath(path, document) != KrBase::NamedPath::kBrokenLink) return true;
    ShowBox(owner, IDS_BROKEN_LINK, IDS_BROKEN_LINK_TITLE, MB_ICONERROR, {{u"%s", path}, {u"%t", document}});
    return false;
}

void ShowCannotChangeDefaultIdentityWarning(HWND owner, const std::u16string& address, bool removing)
{
    // `removing` changes the title alone; the text is the same for editing and removing.
    ShowBox(owner, IDS_CANNOT_CHANGE_DEFAULT,
            removing ? IDS_CANNOT_REMOVE_DEFAULT_TITLE : IDS_CANNOT_EDIT_DEFAULT_TITLE, MB_ICONWARNING,
            {{u"%s", address}});
}

void ShowCannotChangeCurrentIdentityWarning(HWND owner, const std::u16string& address, bool removing)
{
    ShowBox(owner, IDS_CANNOT_CHANGE_CURRENT,
            removing ? IDS_CANNOT_REMOVE_CURRENT_TITLE : IDS_CANNOT_EDIT_CURRENT_TITLE, MB_ICONWARNING,
            {{u"%s", address}});
}

}  // namespace GlobalTools

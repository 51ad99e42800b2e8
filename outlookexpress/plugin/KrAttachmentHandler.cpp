/*
 * Moves attachments between an Outlook Express window and folders under the user's temporary
 * folder. For sending, the files behind the window's list are gathered into attachments_, either
 * from the paths the list holds or by having Outlook Express save them; later the processed
 * streams are written to a fresh folder and handed back as a list of quoted paths while the insert
 * command runs. For reading, the folder that Outlook Express saved into is renamed and its files
 * are listed, and decrypted files can be copied to a place the person picks. The folders made are
 * recorded process-wide under g_foldersMutex, and RemoveTempFolders must run to clear them.
 */
#include "KrAttachmentHandler.h"
#include "baselib/KrPlace.h"

#include "KrDialogs.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <random>
#include <set>

#include "KrOEPlugin.h"
#include "KrOEResources.h"
#include "KrOEUtility.h"
#include "KrWndUtils.h"
#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "mailcom/KrCOM2Lib.h"
#include "platform/com_bstr.h"
#include "platform/com_ptr.h"
#include "platform/core_debug.h"
#include "platform/core_string.h"
#include "platform/kernel.h"
#include "platform/shell.h"
#include "platform/ui_commdlg.h"
#include "platform/ui_controls.h"
#include "platform/ui_dialogs.h"

namespace {

constexpr char kChannel[] = "KROE.KrAttachmentHandler";
constexpr char kTempChannel[] = "KROE.TempFilesHandler";
constexpr char16_t kPrefix[] = u"oea";
constexpr char16_t kSaveFolderName[] = u"oeattdir";
constexpr int kSaveAttachmentsCommand = 40478;
constexpr int kInsertAttachmentCommand = 40237;
// Returned by ExtractAttachmentsFromSavedAttachments when no save folder appeared. It must differ
// from 0 (done) and 1 (failed), because the caller goes on to read the list's own paths on this
// value alone.
constexpr int kNotAvailable = 99999;
constexpr int kNamesPerRound = 25;

void Log(const char* channel, int level, const char* function, const std::string& text)
{
    KrScopeLogger trace(channel, function, 5);
    trace.WriteAt(level, text);
}

std::string Narrow(const std::u16string& text)
{
    return platform::U8(text);
}

// The cast gives the type that %lu expects, whatever integer type the platform uses for DWORD.
unsigned long LastError()
{
    return static_cast<unsigned long>(GetLastError());
}

// The folders this process made, which are the only ones it removes at unload.
std::mutex g_foldersMutex;
// Does not lock: the caller holds g_foldersMutex for as long as it uses the reference. The vector
// is allocated once and not freed, so it stays usable while static objects are being destroyed at
// exit.
std::vector<std::u16string>& MadeFolders()
{
    static auto* folders = new std::vector<std::u16string>();
    return *folders;
}
// Guarded by g_foldersMutex as well. The save folder has a fixed name, so a flag is enough and
// RemoveTempFolders builds the path from it.
bool g_madeSaveFolder = false;

// A folder already recorded is not added again, so cleanup visits it once.
void Remember(const std::u16string& folder)
{
    std::lock_guard<std::mutex> lock(g_foldersMutex);
    auto& folders = MadeFolders();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
}

// The user's temporary folder (without its last separator) as the platform keeps it: the user's
// own, never a shared one such as a %temp% of /tmp, where another account could make the plug-in's
// folders first (and so stop every read and send) or put a link at their names.
bool TempFolder(std::u16string& folder, const char* function, const char* message)
{
    // As deep as it lies: paths have no length limit here.
    std::u16string buffer(GetTempPathW(0, nullptr), u'\0');
    // The first call gives the room needed with the terminator, the second the length without it.
    // A result that fills the buffer or exceeds it means the path grew between the two calls, and
    // it is treated as a failure.
    const DWORD n = buffer.empty() ? 0 : GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0 || n >= buffer.size()) {
        Log(kTempChannel, 1, function, FormatString(message, static_cast<int>(GetLastError())));
        return false;
    }
    folder.assign(buffer, 0, n);
    // The size check keeps a bare "/" from becoming an empty string. Callers add their own "/"
    // after the result.
    if (folder.size() > 1 && folder.back() == u'/') folder.pop_back();
    return true;
}

// A fresh "oea<hex>.tmp" name in the temp folder, nothing created; the caller makes it in one
// step and tries again when another took the name first.
bool FreshName(const std::u16string& temp, std::u16string& path)
{
    // One generator per thread, so drawing a number needs no lock.
    static thread_local std::mt19937 numbers{std::random_device{}()};
    // Zero is drawn again, which leaves 1 to 65535: GetTempFileNameW takes zero as a request to
    // choose a number and create the file itself, while callers here need a name that is still
    // free.
    UINT unique = 0;
    while (unique == 0) unique = static_cast<UINT>(numbers() & 0xFFFFu);
    return platform::TempFileName(temp.c_str(), kPrefix, unique, &path) != 0;
}

// Each entry of `folder` other than "." and "..", in the order of the listing; false when the
// listing cannot start.
template <typename Visit>
bool ForEachEntry(const std::u16string& folder, Visit visit)
{
    // The visitor returns true to go on and false to stop. Stopping early still counts as a
    // listing that worked, so a caller that must tell the two apart keeps its own flag, as
    // MakeDecryptedAttachmentsStringList does.
    WIN32_FIND_DATAW data{};
    std::u16string pattern = folder + u"/*.*";
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    do {
        std::u16string name = data.cFileName;
        // In a do-while loop, continue jumps to the condition, so FindNextFileW still moves on to
        // the next entry.
        if (name == u"." || name == u"..") continue;
        if (!visit(data)) break;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return true;
}

bool IsFolder(const WIN32_FIND_DATAW& data)
{
    return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A link to a folder can carry the folder attribute too, so code that descends into folders has to
// ask this first.
bool IsLink(const WIN32_FIND_DATAW& data)
{
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The quotes keep a path with spaces in one piece inside the lists built below.
std::u16string Quoted(const std::u16string& path)
{
    return u"\"" + path + u"\"";
}

bool SameIgnoringCase(const std::u16string& a, const std::u16string& b)
{
    return KrBase::LoweredString(a) == KrBase::LoweredString(b);
}

}  // namespace

// Makes a new, empty folder and records it for RemoveTempFolders. On success the path has no
// separator at its end; on failure `path` is left as it was.
bool GetTempFolderW(std::u16string& path)
{
    std::u16string temp;
    if (!TempFolder(temp, "GetTempFolderW", "GetTempFolderW: GetTempPathW failed with error code %d")) return false;
    // Creates the temporary folder itself, with its missing parents, when it is not there yet.
    // Finding it already present is the normal case.
    int rc = SHCreateDirectoryExW(nullptr, temp.c_str(), nullptr);
    if (rc != ERROR_SUCCESS && rc != ERROR_ALREADY_EXISTS) {
        Log(kTempChannel, 1, "GetTempFolderW", FormatString("GetTempFolderW: SHCreateDirectoryExW failed with %d", rc));
        return false;
    }
    // Made under a fresh name in one step: nobody can put a file or a link of that name first.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::u16string candidate;
        if (!FreshName(temp, candidate)) {
            Log(kTempChannel, 1, "GetTempFolderW",
                FormatString("GetTempFolderW: GetTempFileNameW failed with error code %lu", LastError()));
            return false;
        }
        // Held while this process lives: what a crash leaves of the clear files in it is swept at
        // a later start.
        if (platform::CreateHeldTemporaryFolder(candidate.c_str())) {
            Remember(candidate);
            path = candidate;
            return true;
        }
        // A name already taken is the one failure that a new random name can cure. After any other
        // error the remaining attempts would fail the same way, so the loop ends and the error is
        // logged.
        if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    Log(kTempChannel, 1, "GetTempFolderW",
        FormatString("GetTempFolderW: CreateDirectoryW failed with error code %lu", LastError()));
    return false;
}

// Sets the flag under the same lock that RemoveTempFolders holds when it reads and resets it.
void RememberSaveFolder()
{
    std::lock_guard<std::mutex> lock(g_foldersMutex);
    g_madeSaveFolder = true;
}

// Empties the folder but leaves the folder itself, so callers follow up with RemoveDirectoryW,
// which accepts only an empty one. A file that cannot be deleted does not stop the sweep: the
// visitor returns true and the remaining entries are still tried.
bool DeleteTempFolder(const std::u16string& folder)
{
    bool result = true;
    bool listed = ForEachEntry(folder, [&](const WIN32_FIND_DATAW& data) {
        std::u16string path = folder + u"/" + data.cFileName;
        // Comes before the folder test on purpose: descending into a linked folder would delete
        // the files at its target.
        if (IsLink(data)) {
            // A link in the plug-in's folder goes as a link: what it leads to is someone's own.
            if (!(IsFolder(data) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str()))) {
                Log(kTempChannel, 1, "DeleteTempFolder",
                    FormatString("DeleteTempFolder: a link could not be removed, error code %lu", LastError()));
                result = false;
            }
        } else if (IsFolder(data)) {
            // Goes depth first: the inner folder has to be empty before it can be removed.
            if (DeleteTempFolder(path) && !RemoveDirectoryW(path.c_str())) {
                Log(kTempChannel, 1, "DeleteTempFolder",
                    FormatString("DeleteTempFolder: RemoveDirectoryW failed with error code %lu", LastError()));
                result = false;
            }
        } else if (!DeleteFileW(path.c_str())) {
            Log(kTempChannel, 1, "DeleteTempFolder",
                FormatString("DeleteTempFolder: DeleteFileW failed with error code %lu", LastError()));
            result = false;
        }
        return true;
    });
    if (!listed) {
        Log(kTempChannel, 1, "DeleteTempFolder",
            FormatString("DeleteTempFolder: FindFirstFileW failed with error code %lu", LastError()));
        return false;
    }
    Log(kTempChannel, 4, "DeleteTempFolder",
        "DeleteTempFolder: All the contents in folder \"" + Narrow(folder) + "\" deleted successfully");
    return result;
}

bool RemoveTempFolders()
{
    std::u16string temp;
    // The path is resolved before the records are taken, so a failure here leaves them in place
    // for another call.
    if (!TempFolder(temp, "RemoveTempFolders", "RemoveTempFolders: GetTempPathW failed with error code %d"))
        return false;
    std::vector<std::u16string> folders;
    {
        std::lock_guard<std::mutex> lock(g_foldersMutex);
        // The records are copied and cleared under the lock and the deleting is done after it is
        // released. Slow file work then does not block Remember, and a second call does not go
        // over the same folders again.
        folders = MadeFolders();
        MadeFolders().clear();
        if (g_madeSaveFolder) folders.push_back(temp + u"/" + kSaveFolderName);
        g_madeSaveFolder = false;
    }
    for (const auto& folder : folders) {
        // Covers folders already gone, and the save folder once RenameAttSaveDirToUniqueName has
        // moved it: its new name has an entry of its own in the list.
        if (!KrOEUtility::DoesDirExist(folder)) continue;
        // Removed only while it is still the very folder made: one renamed away, or removed, and
        // made again under its name by someone else is theirs.
        if (!platform::IsHeldTemporaryFolder(folder.c_str())) {
            Log(kTempChannel, 2, "RemoveTempFolders",
                "RemoveTempFolders: \"" + Narrow(folder) + "\" is no longer the plug-in's folder, left as it is");
            continue;
        }
        // A folder that cannot be removed is reported to the debugger and the loop goes on. The
        // return value does not reflect it.
        if (!DeleteTempFolder(folder) || !RemoveDirectoryW(folder.c_str())) {
            OutputDebugStringW(u"Failed to delete the following directory");
            OutputDebugStringW(folder.c_str());
        }
    }
    return true;
}

// Falls back to UTF-8 at each step: no encryptor, a failed brand query, an empty charset name, or
// a charset that maps to 0. Callers therefore get a code page they can pass on without checking.
UINT GetBrandCodePage(IMessageEncryptor* encryptor)
{
    if (!encryptor) return CP_UTF8;
    platform::com::Bstr brand, locale, charset;
    if (FAILED(encryptor->GetBrandInfo(&brand, &locale, &charset))) return CP_UTF8;
    std::u16string name = charset.Str();
    if (name.empty()) name = u"utf-8";
    UINT codePage = KrBase::CodepageFromCharset(name, CP_UTF8);
    return codePage == 0 ? CP_UTF8 : codePage;
}

KrAttachmentHandler::KrAttachmentHandler(std::shared_ptr<KrOEUtility> utility, HWND noteWindow, HWND attachmentList)
    : attachmentList_(attachmentList), noteWindow_(noteWindow), utility_(std::move(utility))
{
}

KrAttachmentHandler::~KrAttachmentHandler() = default;

// The index is the item's position in the window's list, or a running number when the files come
// from a saved folder.
void KrAttachmentHandler::Append(const std::u16string& name, const std::u16string& path, int index)
{
    auto info = std::make_unique<KrAttachmentInfo>();
    info->name = name;
    info->path = path;
    info->listIndex = index;
    attachments_.push_back(std::move(info));
}

// For a name that matches, both extraction paths leave the item out of attachments_, raise
// unencryptableCount_ and set emlPresent_.
bool KrAttachmentHandler::CheckUnsupportedAttachment(const std::u16string& name)
{
    return name.find(u".eml") != std::u16string::npos;
}

// True means the list was read, not that all of it can be encrypted: items left out show up in
// unencryptableCount_, emlPresent_ and missingFile_. An item's data string is taken as the path of
// its file on disk.
bool KrAttachmentHandler::ExtractAttachmentsFromComposeMsgWnd()
{
    try {
        if (!attachmentList_ || !IsWindow(attachmentList_)) {
            Log(kChannel, 1, "ExtractAttachmentsFromComposeMsgWnd",
                "ExtractAttachmentsFromComposeMsgWnd: CListCtrl::Attach failed");
            return false;
        }
        int count = static_cast<int>(SendMessageW(attachmentList_, LVM_GETITEMCOUNT, 0, 0));
        // One item without a path is enough to choose the other route, where Outlook Express
        // writes the whole set to disk. The loop stops at the first such item.
        bool allOnDisk = true;
        for (int i = 0; i < count && allOnDisk; ++i)
            allOnDisk = !GetListCtrlItemDataAsStringW(attachmentList_, i).empty();
        if (!allOnDisk) {
            int saved = ExtractAttachmentsFromSavedAttachments();
            // 0 means attachments_ is already filled, so reading the list as well would add the
            // files twice. With kNotAvailable nothing was added, and the loop below takes the
            // items that do have a path.
            if (saved == 0) return true;
            if (saved != kNotAvailable) return false;
        }
        for (int i = 0; i < count; ++i) {
            std::u16string name = GetListCtrlItemStringW(attachmentList_, i);
            double size = 0;
            // The list shows the size along with the name, and it has to go before the name is
            // tested and stored.
            KrOEUtility::RemoveFileSizeFromAttachmentName(name, size);
            if (name.empty()) continue;
            if (CheckUnsupportedAttachment(name)) {
                ++unencryptableCount_;
                emlPresent_ = true;
                continue;
            }
            std::u16string path = GetListCtrlItemDataAsStringW(attachmentList_, i);
            if (path.empty()) continue;
            if (KrOEUtility::DoesFileExist(path)) {
                Append(name, path, i);
            } else {
                // The list still names a file that is no longer on disk. It is counted and
                // flagged, not treated as a failure.
                ++unencryptableCount_;
                missingFile_ = true;
            }
        }
        return true;
    } catch (...) {
        // Exceptions end here and become a plain false. Items appended before the throw stay in
        // attachments_.
        Log(kChannel, 1, "ExtractAttachmentsFromComposeMsgWnd",
            "ExtractAttachmentsFromComposeMsgWnd: Some exception thrown");
        return false;
    }
}

// Returns 0 when the saved files were collected, 1 on failure, and kNotAvailable when the save
// command left no folder behind.
int KrAttachmentHandler::ExtractAttachmentsFromSavedAttachments()
{
    std::list<std::u16string> listed;
    GetAllListCtrlItemStringW(attachmentList_, listed);
    std::vector<std::u16string> names(listed.begin(), listed.end());
    KrOEUtility::RemoveFileSizeFromAttachmentName(names);

    std::u16string saveFolder;
    if (!GetAttachmentSavePath(saveFolder)) return 1;
    // A folder left from an earlier save must be gone before the command is sent. Otherwise the
    // check after it would find the old folder and take old files for this message's attachments.
    if (KrOEUtility::DoesDirExist(saveFolder)) {
        if (!platform::IsHeldTemporaryFolder(saveFolder.c_str())) {
            Log(kChannel, 1, "ExtractAttachmentsFromSavedAttachments",
                "ExtractAttachmentsFromSavedAttachments: the save folder is not the plug-in's, left as it is");
            return 1;
        }
        if (!DeleteTempFolder(saveFolder) || !RemoveDirectoryW(saveFolder.c_str())) return 1;
    }
    SimulateSaveAttachments(noteWindow_);
    if (!KrOEUtility::DoesFileExist(saveFolder)) return kNotAvailable;

    // Moving the folder to a unique name frees the fixed one for the next save and keeps these
    // files in place until they are used.
    std::u16string folder;
    if (!RenameAttSaveDirToUniqueName(folder)) return 1;
    // An attached message can be listed without the extension its saved file gets. For a listed
    // "Hello", both "Hello" and "Hello.eml" are accepted from the folder; a file matching neither
    // is passed over.
    std::vector<std::u16string> messages = names;
    KrOEUtility::AppendStringToArrayMembers(messages, u".eml");
    int running = 0;
    bool listedOk = ForEachEntry(folder, [&](const WIN32_FIND_DATAW& data) {
        std::u16string name = data.cFileName;
        if (!KrOEUtility::FindStringInArray(name, names) && !KrOEUtility::FindStringInArray(name, messages))
            return true;
        if (CheckUnsupportedAttachment(name)) {
            ++unencryptableCount_;
            emlPresent_ = true;
        } else {
            // Numbers the files kept, from 0 in the order of the folder's listing. A skipped .eml
            // file does not use up a number.
            Append(name, folder + u"/" + name, running++);
        }
        return true;
    });
    if (!listedOk) {
        Log(kChannel, 1, "ExtractAttachmentsFromSavedAttachments",
            FormatString("ExtractAttachmentsFromSavedAttachments: FindFirstFileW failed, error code = %lu",
                         LastError()));
        return 1;
    }
    return 0;
}

void KrAttachmentHandler::RemoveAllAttachmentsFromComposeMsgWnd()
{
    try {
        int count = static_cast<int>(SendMessageW(attachmentList_, LVM_GETITEMCOUNT, 0, 0));
        Log(kChannel, 4, "RemoveAllAttachmentsFromComposeMsgWnd",
            FormatString("RemoveAllAttachmentsFromComposeMsgWnd: %d attachments", count));
        SendMessageW(attachmentList_, WM_SETFOCUS, 0, 0);
        // Outlook Express may refuse a delete: then the same item comes back every round, so
        // there are never more rounds than items.
        int index = -1;
        for (int round = 0; round < count; ++round) {
            // The search starts after `index`, so -1 finds item 0. Deleting item 0 moves the next
            // one into its place, and the decrement below sets the search back to -1: with three
            // items, item 0 is deleted three times.
            index = static_cast<int>(SendMessageW(attachmentList_, LVM_GETNEXTITEM, static_cast<WPARAM>(index), 0));
            if (index < 0) break;
            LVITEMW state{};
            // The delete key acts on the selection, so the item is selected and focused first. The
            // mask names the two state bits that the message may change.
            state.stateMask = LVIS_FOCUSED | LVIS_SELECTED;
            state.state = LVIS_FOCUSED | LVIS_SELECTED;
            SendMessageW(attachmentList_, LVM_SETITEMSTATE, static_cast<WPARAM>(index),
                         reinterpret_cast<LPARAM>(&state));
            SendMessageW(attachmentList_, WM_KEYDOWN, VK_DELETE, 0);
            --index;
        }
    } catch (...) {
        Log(kChannel, 1, "RemoveAllAttachmentsFromComposeMsgWnd",
            "RemoveAllAttachmentsFromComposeMsgWnd: Some exception throw");
    }
}

// Prepares and inserts in one go. A message without attachments does not by itself give false: the
// files already in attachments_ are listed instead, and false follows only if that list is empty
// too or the preparation failed.
bool KrAttachmentHandler::InsertProcessedAttachmentsInToComposeMsgWnd(ITemporaryMessage* message,
                                                                      IMessageEncryptor* encryptor)
{
    std::u16string list;
    if (!PrepareProcessedAttachments(message, encryptor, list) || list.empty()) return false;
    InsertPreparedAttachments(list);
    return true;
}

// The streams stay the caller's; they are read during this call and not released here.
bool KrAttachmentHandler::InsertAttachmentStreams(const std::vector<std::pair<std::u16string, IStream*>>& streams,
                                                  UINT codePage)
{
    std::u16string list;
    if (!PrepareAttachmentStreams(streams, codePage, list) || list.empty()) return false;
    InsertPreparedAttachments(list);
    return true;
}

// Collects all the streams before anything is written, so an attachment that cannot be fetched
// fails the call with no file made.
bool KrAttachmentHandler::PrepareProcessedAttachments(ITemporaryMessage* message, IMessageEncryptor* encryptor,
                                                      std::u16string& list)
{
    list.clear();
    if (!message) return false;
    LONG count = 0;
    if (FAILED(message->get_AttachmentCount(&count))) return false;
    // `streams` carries bare pointers. These references keep the objects alive until
    // PrepareAttachmentStreams has returned.
    std::vector<platform::com::ComPtr<IStream>> held;
    std::vector<std::pair<std::u16string, IStream*>> streams;
    for (LONG i = 0; i < count; ++i) {
        LONG id = 0;
        platform::com::Bstr name;
        platform::com::ComPtr<IUnknown> unknown;
        if (FAILED(message->get_AttachmentItem(i, &id, &name, &unknown)) || !unknown) return false;
        platform::com::ComPtr<IStream> stream;
        if (FAILED(unknown->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream))) || !stream) return false;
        streams.emplace_back(name.Str(), stream.Get());
        held.push_back(stream);
    }
    // The brand's code page matters only for converting a stream, so the encryptor is not asked
    // when there are none.
    return PrepareAttachmentStreams(streams, streams.empty() ? CP_UTF8 : GetBrandCodePage(encryptor), list);
}

// Builds the text that the insert step hands over: quoted paths, each followed by a space. With no
// streams it lists the files of attachments_ where they lie. On false the list may already name
// files written before the failure, so it must not be used.
bool KrAttachmentHandler::PrepareAttachmentStreams(const std::vector<std::pair<std::u16string, IStream*>>& streams,
                                                   UINT codePage, std::u16string& list)
{
    list.clear();
    // Cleared at the start so that, after a failure, the two fields describe this call and not an
    // earlier one.
    unwrittenFile_.clear();
    unwrittenError_ = 0;
    if (streams.empty()) {
        for (const auto& a : attachments_)
            if (!a->path.empty()) list += Quoted(a->path) + u" ";
        return true;
    }
    std::u16string folder;
    if (!GetTempFolderW(folder)) return false;
    std::set<std::u16string> written;
    for (const auto& [name, stream] : streams) {
        // A name is a file name, never a way out of the folder.
        std::u16string file = KrBase::FilenameFromFilepath(u"/" + name);
        // These names refer to no file, or to the folder itself or its parent, and the whole
        // preparation is refused.
        if (file.empty() || file == u"." || file == u"..") return false;
        // Only the wrapper is text the server wrote in UTF-8; every other attachment is the
        // decrypted file itself and goes out byte for byte.
        platform::com::ComPtr<IStream> converted;
        IStream* content = stream;
        if (SameIgnoringCase(file, kWrapperAttachmentName) && codePage != CP_UTF8) {
            IStream* out = KrBase::ConvertStreamToCodePage(stream, CP_UTF8, codePage);
            // Getting the same stream back means that no conversion was made. The family code page
            // is then tried, unless it is the same one and would give the same answer.
            if (out == stream) {
                UINT family = KrBase::GetFamilyCodePage(codePage);
                if (family != codePage) out = KrBase::ConvertStreamToCodePage(stream, CP_UTF8, family);
            }
            // Attach takes over the new stream's reference without adding one. The input stream is
            // excluded because it is borrowed, and releasing it here would take away the caller's
            // reference. If neither conversion gives a new stream, the content goes out in UTF-8.
            if (out && out != stream) converted.Attach(out);
            if (converted) content = converted.Get();
        }
        // Outlook Express attaches a file under its file name: a second attachment of a name
        // already written goes into a folder of its own, so that both keep their content.
        std::u16string into = folder;
        // insert reports false for a name seen before, and `into` is then replaced by a fresh
        // folder. Two attachments "a.txt" end up as "a.txt" in two different folders, and a third
        // would get a third folder.
        if (!written.insert(file).second && !GetTempFolderW(into)) return false;
        std::u16string path = into + u"/" + file;
        // Reset so that the code stored on failure cannot be one left over from an earlier call.
        SetLastError(ERROR_SUCCESS);
        if (!KrOEUtility::WriteStreamToFile(path, content)) {
            unwrittenFile_ = path;
            // Read before DeleteFileW, which can overwrite the error.
            unwrittenError_ = GetLastError();
            // What was written of it is not sent, nor left behind.
            DeleteFileW(path.c_str());
            Log(kChannel, 1, "InsertProcessedAttachmentsInToComposeMsgWnd",
                "InsertProcessedAttachmentsInToComposeMsgWnd: WriteStreamToFile failed");
            return false;
        }
        list += Quoted(path) + u" ";
    }
    return true;
}

void KrAttachmentHandler::InsertPreparedAttachments(const std::u16string& list)
{
    SimulateInsertAttachments(noteWindow_, utility_, list);
}

// Cuts the address of a wrapper image back to its remote part when something stands in front of
// "https:". Other images, and those that cannot be read, stay as they are.
void KrAttachmentHandler::RemoveAdditionalAttachmentReference(IHTMLElement* body)
{
    static constexpr const char* kWrapperImages[] = {"email_footer.gif", "email_header.gif", "email_lock.gif",
                                                     "logo.gif", "logo_sm.gif"};
    if (!body) return;
    platform::com::ComPtr<IDispatch> dispatch;
    HRESULT hr = body->get_document(&dispatch);
    platform::com::ComPtr<IHTMLDocument2> document;
    // hr carries the first failure down the chain: the later steps are skipped and the log shows
    // the code of the step that failed.
    if (SUCCEEDED(hr) && dispatch)
        hr = dispatch->QueryInterface(IID_IHTMLDocument2, reinterpret_cast<void**>(&document));
    platform::com::ComPtr<IHTMLElementCollection> images;
    if (SUCCEEDED(hr) && document) hr = document->get_images(&images);
    LONG length = 0;
    if (SUCCEEDED(hr) && images) hr = images->get_length(&length);
    // The null check covers a call that reports success but hands back no object.
    if (FAILED(hr) || !images) {
        Log(kChannel, 1, "RemoveAdditionalAttachmentReference",
            FormatString("RemoveAdditionalAttachmentReference: failed with 0x%08x", static_cast<unsigned>(hr)));
        return;
    }
    for (LONG i = 0; i < length; ++i) {
        VARIANT index{};
        index.vt = VT_I4;
        index.lVal = i;
        VARIANT none{};
        platform::com::ComPtr<IDispatch> item;
        if (FAILED(images->item(index, none, &item)) || !item) continue;
        platform::com::ComPtr<IHTMLImgElement> image;
        if (FAILED(item->QueryInterface(IID_IHTMLImgElement, reinterpret_cast<void**>(&image))) || !image) continue;
        platform::com::Bstr source;
        if (FAILED(image->get_src(&source))) continue;
        std::string address = Narrow(source.Str());
        bool wrapperImage = std::any_of(std::begin(kWrapperImages), std::end(kWrapperImages),
                                        [&](const char* name) { return address.find(name) != std::string::npos; });
        // Position 0 means that the address is already plain, and no match means there is no
        // remote part to keep. If "https:" starts at position 10, the first ten characters are
        // dropped.
        std::size_t secure = address.find("https:");
        if (!wrapperImage || secure == std::string::npos || secure == 0) continue;
        platform::com::Bstr remote(platform::U16(address.substr(secure)));
        image->put_src(remote.Get());
    }
}

// SendMessageW returns after the command has been handled, so the request flag is up for just this
// one save.
void KrAttachmentHandler::SimulateSaveAttachments(HWND window)
{
    if (!window) window = GetActiveWindow();
    kroe::SetSaveAttachmentsRequested(true);
    SendMessageW(window, WM_COMMAND, kSaveAttachmentsCommand, 0);
    // Without attachments Outlook Express shows no dialog: the request must not be left for the
    // next Save Attachments the user opens.
    kroe::SetSaveAttachmentsRequested(false);
}

void KrAttachmentHandler::SimulateInsertAttachments(HWND window, const std::shared_ptr<KrOEUtility>& utility,
                                                    const std::u16string& files)
{
    if (!window) window = GetActiveWindow();
    // Holds the file list ready for the dialog that the insert command opens. It is created before
    // the command is sent and destroyed when the function returns, so the pending insertion does
    // not outlast this command.
    std::optional<KrOEUtility::PendingInsertion> pending;
    if (utility) pending.emplace(*utility, window, files);
    SendMessageW(window, WM_COMMAND, kInsertAttachmentCommand, 0);
}

// Only builds the path. Whether the folder exists, and whether this process made it, is for the
// caller to check.
bool KrAttachmentHandler::GetAttachmentSavePath(std::u16string& path)
{
    std::u16string temp;
    if (!TempFolder(temp, "GetAttachmentSavePath", "GetAttachmentSavePath: GetTempPathW failed with error code: %d"))
        return false;
    path = temp + u"/" + kSaveFolderName;
    return true;
}

// Both names lie directly in the temporary folder, so the move is a rename in place. The new name
// is recorded for cleanup, and `path` is set only on success.
bool KrAttachmentHandler::RenameAttSaveDirToUniqueName(std::u16string& path)
{
    std::u16string temp, saveFolder;
    if (!TempFolder(temp, "RenameAttSaveDirToUniqueName",
                    "RenameAttSaveDirToUniqueName: GetTempPathW failed with error code: %d") ||
        !GetAttachmentSavePath(saveFolder))
        return false;
    // Only the save folder this process made is its own to take: anything else of that name
    // (what a user keeps in a temporary folder of their own) stays where it is.
    if (!platform::IsHeldTemporaryFolder(saveFolder.c_str())) {
        Log(kTempChannel, 1, "RenameAttSaveDirToUniqueName",
            "RenameAttSaveDirToUniqueName: the save folder is not the plug-in's, left as it is");
        return false;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::u16string candidate;
        if (!FreshName(temp, candidate)) break;
        // A name in use costs one attempt and another is drawn. A failed move, in contrast, ends
        // the method at once, since it is not put down to the name.
        if (KrOEUtility::DoesFileExist(candidate)) continue;
        if (MoveFileW(saveFolder.c_str(), candidate.c_str())) {
            Remember(candidate);
            path = candidate;
            return true;
        }
        Log(kTempChannel, 1, "RenameAttSaveDirToUniqueName",
            FormatString("RenameAttSaveDirToUniqueName: MoveFileW failed with error code %lu", LastError()));
        return false;
    }
    Log(kTempChannel, 1, "RenameAttSaveDirToUniqueName",
        FormatString("RenameAttSaveDirToUniqueName: GetTempFileNameW failed with error code %lu", LastError()));
    return false;
}

// The two results are reset first, so a failure leaves an empty list and a wrapperIndex of -1. The
// same -1 after a successful listing means that no wrapper was among the files.
void KrAttachmentHandler::ExtractArrayOfSavedAttachments(std::vector<std::unique_ptr<KrAttachmentInfo>>& attachments,
                                                         int& wrapperIndex)
{
    attachments.clear();
    wrapperIndex = -1;
    // Checked before the folder is touched: without a completed save there is nothing of this
    // message to collect.
    if (!kroe::TakeAttachmentsSaved()) {
        Log(kChannel, 2, "ExtractArrayOfSavedAttachments",
            "ExtractArrayOfSavedAttachments: Simulated Save Attachments has failed");
        return;
    }
    std::u16string folder;
    if (!RenameAttSaveDirToUniqueName(folder)) return;
    bool listed = ForEachEntry(folder, [&](const WIN32_FIND_DATAW& data) {
        if (IsFolder(data)) return true;
        std::u16string name = data.cFileName;
        // The size before the push is the index this file is about to get: with two files already
        // listed, the wrapper is at 2.
        if (SameIgnoringCase(name, kWrapperAttachmentName)) wrapperIndex = static_cast<int>(attachments.size());
        auto info = std::make_unique<KrAttachmentInfo>();
        info->name = name;
        info->path = folder + u"/" + name;
        // These files come from a folder and have no position in a window's list.
        info->listIndex = -1;
        attachments.push_back(std::move(info));
        return true;
    });
    if (!listed)
        Log(kChannel, 1, "ExtractArrayOfSavedAttachments",
            FormatString("ExtractArrayOfSavedAttachments: FindFirstFileW failed with error code: %lu", LastError()));
}

// Gives the first entry of the folder, whether file or folder, and stops the listing there. False
// means that the folder could not be listed or held nothing.
bool KrAttachmentHandler::GetDecryptedAttachmentInfo(const std::u16string& folder, WIN32_FIND_DATAW& entry)
{
    bool found = false;
    bool listed = ForEachEntry(folder, [&](const WIN32_FIND_DATAW& data) {
        entry = data;
        found = true;
        return false;
    });
    return listed && found;
}

// Lists the files directly in the folder, and for a subfolder the first entry inside it. On false
// the list may be partly filled.
bool KrAttachmentHandler::MakeDecryptedAttachmentsStringList(const std::u16string& folder, std::u16string& list)
{
    list.clear();
    int appended = 0;
    bool failed = false;
    auto add = [&](const std::u16string& path) {
        list += Quoted(path);
        // Puts a "?" after each group of 25 paths: 60 paths give marks after the 25th and the
        // 50th, and exactly 25 give a list that ends in one.
        if (++appended % kNamesPerRound == 0) list += u"?";
    };
    bool listed = ForEachEntry(folder, [&](const WIN32_FIND_DATAW& data) {
        std::u16string path = folder + u"/" + data.cFileName;
        if (IsFolder(data)) {
            WIN32_FIND_DATAW inner{};
            // An empty or unreadable subfolder fails the whole list. The flag is needed because
            // ForEachEntry also returns true when the visitor stops it.
            if (!GetDecryptedAttachmentInfo(path, inner)) {
                failed = true;
                return false;
            }
            if (!IsFolder(inner)) add(path + u"/" + inner.cFileName);
        } else {
            add(path);
        }
        return true;
    });
    if (!listed) {
        Log(kChannel, 1, "MakeDecryptedAttachmentsStringList",
            FormatString("MakeDecryptedAttachmentsStringList: FindFirstFileW failed with error code %lu", LastError()));
        return false;
    }
    return !failed;
}

bool KrAttachmentHandler::SaveAttachment(HWND owner, const std::u16string& path)
{
    SHFILEINFOW info{};
    // With SHGFI_USEFILEATTRIBUTES the shell works from the name and the attributes given, without
    // opening the file. The display name follows the user's setting for extensions and may come
    // without one.
    SHGetFileInfoW(path.c_str(), FILE_ATTRIBUTE_NORMAL, &info, sizeof info,
                   SHGFI_DISPLAYNAME | SHGFI_USEFILEATTRIBUTES);
    char16_t chosen[520] = {};
    std::u16string proposed = info.szDisplayName;
    // At most 519 characters go into the zeroed buffer of 520, so a terminator is left even when
    // the name is cut.
    std::copy_n(proposed.begin(), std::min<std::size_t>(proposed.size(), 519), chosen);
    // The dialog needs two terminators at the end of the filter: one is written out here and the
    // literal adds the other.
    static constexpr char16_t kFilter[] = u"All Files (*.*)\0*.*\0";
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = kFilter;
    ofn.lpstrFile = chosen;
    ofn.nMaxFile = 520;
    ofn.Flags = OFN_EXPLORER;
    if (!GetSaveFileNameW(&ofn)) {
        Log(kChannel, 2, "SaveAttachment",
            FormatString("SaveAttachment: GetSaveFileNameW failed with error code %lu",
                         static_cast<unsigned long>(CommDlgExtendedError())));
        return false;
    }
    std::u16string target = chosen;
    SHELLFLAGSTATE settings{};
    SHGetSettings(&settings, SSF_SHOWEXTENSIONS);
    // With extensions hidden, the proposed name lacked its own, so it is put back from the source
    // path: "report" from a .pdf file is saved as "report.pdf".
    if (!settings.fShowExtensions) {
        std::u16string extension = KrBase::ExtensionFromFilepath(path);
        if (!extension.empty()) target += u"." + extension;
    }
    // Never over a file the person was not asked about: one at the name (the name made longer
    // after the dialog, or one that appeared since) is asked about first.
    platform::FileIdentity agreed{};
    // The consent given in the dialog holds for the exact name it showed. Once an extension has
    // been added the target is another file, so no agreed identity is passed on.
    const bool asked = target == std::u16string(chosen) && platform::ui::SaveDialogReplaces(&agreed);
    const DWORD error = KrPlace::AtChosenName(owner, path, target, asked ? &agreed : nullptr, true);
    if (error != ERROR_SUCCESS) {
        Log(kChannel, 1, "SaveAttachment",
            FormatString("SaveAttachment: the copy failed with error code %lu", static_cast<unsigned long>(error)));
        // A replace the person refused is their choice; any other failure is told with its reason.
        if (error != ERROR_CANCELLED) TellAttachmentNotSaved(owner, path.substr(path.rfind(u'/') + 1), target, error);
        // Set again for the caller, since the logging and the message shown in between may have
        // changed it.
        SetLastError(error);
        return false;
    }
    return true;
}

// Returns IDOK or IDCANCEL, and blocks until the person answers.
int KrAttachmentHandler::ShowUnsupportedAttachmentPrompt(HWND owner)
{
    std::string text = KrBase::AStringFromW(kroe::LoadText(kroe::IDS_UNSUPPORTED_EML));
    std::string caption = KrBase::AStringFromW(kroe::LoadText(kroe::IDS_PRODUCT));
    return MessageBoxA(owner, text.c_str(), caption.c_str(), MB_OKCANCEL | MB_ICONWARNING | MB_SETFOREGROUND);
}

// Returns IDYES or IDNO, unlike the prompt above, so the two results cannot be tested the same
// way.
int KrAttachmentHandler::ShowMissingFilesPrompt(HWND owner)
{
    std::string text = KrBase::AStringFromW(kroe::LoadText(kroe::IDS_MISSING_FILES));
    std::string caption = KrBase::AStringFromW(kroe::LoadText(kroe::IDS_PRODUCT));
    return MessageBoxA(owner, text.c_str(), caption.c_str(), MB_YESNO | MB_ICONWARNING | MB_SETFOREGROUND);
}

// Runs the dialog to its end and returns 1, or 0 when the dialog reports a failure.
int KrAttachmentHandler::SaveDecryptedAttachments(const std::vector<std::u16string>& paths)
{
    SaveAttachmentsDialog dialog(paths, GetActiveWindow());
    dialog.DoModal();
    return dialog.Failed() ? 0 : 1;
}

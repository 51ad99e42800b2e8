/*
 * Supplies the message boxes, path naming, e-mail history, key store opening and help lookup that
 * the COM objects share. The boxes take their words from string resources, fill placeholders such
 * as %s and return when the person answers. The path functions only work out names and create no
 * file. The key store functions all rely on one function for the database path, so the store that
 * is opened is also the one searched for programs holding it. Opening a store also brings the
 * shared library's policy up to date, under a lock.
 */
#include "doccom/GlobalTools.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <set>
#include <vector>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "doccom/CCenterFileDialog.h"
#include "doccom/KrCOM3Resources.h"
#include "platform/kernel_holders.h"
#include "platform/msxml.h"
#include "platform/registry_holders.h"
#include "pluginlib/KrServerFault.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStoredImpl.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskLib.h"

namespace {

const std::u16string kLeafvaneKey = u"Software\\Orvanta\\Leafvane";
const std::u16string kBlanks = u" \t\n\r";
// SaveEmailHistory cuts the list to this many entries, dropping them from the old end.
constexpr std::size_t kHistorySize = 20;
// The highest number GetUniqueFilepath tries before it gives up and returns the path it was given.
constexpr int kUniqueTries = 9999;

// The file in the folder, with one separator between them whether or not the stored folder ends
// with one; a bare file name without a folder.
std::u16string JoinFolder(const std::u16string& folder, const std::u16string& file)
{
    if (folder.empty() || folder.back() == u'/' || folder.back() == u'\\') return folder + file;
    return folder + u'/' + file;
}

// Index of the first character after the last forward slash: 3 for "/a/b.txt", whose last slash is
// at 2. Without a slash it is 0, so substr(0, start) gives an empty folder and substr(start) the
// whole name. Backslashes are not taken as separators here, unlike in JoinFolder.
std::size_t FileNameStart(const std::u16string& path)
{
    const auto slash = path.rfind(u'/');
    return slash == std::u16string::npos ? 0 : slash + 1;
}

}  // namespace

namespace GlobalTools {

std::u16string LoadResourceString(UINT id)
{
    return KrCOM3Resources().LoadString(id);
}

// Fills each %s of the text, but not of the title, with the value; a null value leaves the text as
// loaded. Returns the button MessageBoxW reports, which ConfirmRemoveEncryption relies on.
int ShowMessage(HWND owner, UINT textId, UINT titleId, UINT type, const std::u16string* value)
{
    std::u16string text = LoadResourceString(textId);
    if (value) KrBase::ReplaceAll(text, u"%s", *value);
    const std::u16string title = LoadResourceString(titleId);
    return MessageBoxW(owner, text.c_str(), title.c_str(), type);
}

namespace {

// A failure whose cause may be a refused server answer: the box says what was refused, when the
// exchange noted it.
void ShowServerFailure(HWND owner, UINT textId, UINT titleId, UINT type)
{
    // The fault goes on a paragraph of its own below the resource text; without one the box shows
    // just the resource text.
    std::u16string text = LoadResourceString(textId);
    const std::string fault = KrTakeServerFault();
    if (!fault.empty()) text += u"\n\n" + KrBase::WStringFromUTF8(fault);
    const std::u16string title = LoadResourceString(titleId);
    MessageBoxW(owner, text.c_str(), title.c_str(), type);
}

}  // namespace

void ShowGeneralError(HWND owner)
{
    ShowServerFailure(owner, IDS_GENERAL_ERROR, IDS_GENERAL_ERROR_TITLE, MB_OK | MB_ICONERROR);
}

void ShowUnexpectedError(HWND owner)
{
    ShowServerFailure(owner, IDS_UNEXPECTED_ERROR, IDS_UNEXPECTED_ERROR_TITLE, MB_OK | MB_ICONERROR);
}

void ShowInvalidDocumentHeaderError(HWND owner)
{
    ShowMessage(owner, IDS_INVALID_HEADER, IDS_INVALID_HEADER_TITLE, MB_OK | MB_ICONERROR);
}

// Anything but IDYES counts as a refusal, including the 0 that MessageBoxW returns when it cannot
// show the box.
bool ConfirmRemoveEncryption(HWND owner)
{
    return ShowMessage(owner, IDS_CONFIRM_REMOVE, IDS_CONFIRM_REMOVE_TITLE, MB_YESNO | MB_ICONWARNING) == IDYES;
}

void ShowNetworkRequiredWarning(HWND owner)
{
    ShowMessage(owner, IDS_NETWORK_REQUIRED, IDS_NETWORK_REQUIRED_TITLE, MB_OK | MB_ICONWARNING);
}

void ShowKeyServerNotReachedError(HWND owner)
{
    ShowMessage(owner, IDS_KEY_SERVER_NOT_REACHED, IDS_KEY_SERVER_NOT_REACHED_TITLE, MB_OK | MB_ICONERROR);
}

void ShowUnreachableServerWarning(HWND owner)
{
    ShowServerFailure(owner, IDS_UNREACHABLE_SERVER, IDS_UNREACHABLE_SERVER_TITLE, MB_OK | MB_ICONWARNING);
}

void ShowUntrustedKeyServerWarning(HWND owner)
{
    ShowServerFailure(owner, IDS_UNTRUSTED_KEY_SERVER, IDS_UNTRUSTED_KEY_SERVER_TITLE, MB_OK | MB_ICONWARNING);
}

void ShowPolicyNotAvailableError(HWND owner)
{
    ShowServerFailure(owner, IDS_POLICY_NOT_AVAILABLE, IDS_POLICY_NOT_AVAILABLE_TITLE, MB_OK | MB_ICONERROR);
}

void ShowInvalidPolicyError(HWND owner)
{
    ShowServerFailure(owner, IDS_INVALID_POLICY, IDS_INVALID_POLICY_TITLE, MB_OK | MB_ICONERROR);
}

void ShowAddressBookUnsupportedWarning(HWND owner)
{
    ShowMessage(owner, IDS_ADDRESS_BOOK_UNSUPPORTED, IDS_ADDRESS_BOOK_TITLE, MB_OK | MB_ICONWARNING);
}

void ShowUnsupportedIdentityError(HWND owner, std::u16string address)
{
    ShowMessage(owner, IDS_UNSUPPORTED_IDENTITY, IDS_UNSUPPORTED_IDENTITY_TITLE, MB_OK | MB_ICONERROR, &address);
}

void ShowUnauthorizedIdentityError(HWND owner, std::u16string identity)
{
    ShowMessage(owner, IDS_UNAUTHORIZED_IDENTITY, IDS_UNAUTHORIZED_IDENTITY_TITLE, MB_OK | MB_ICONERROR, &identity);
}

// A file that has vanished or been replaced gets the file-gone message instead, so these tests
// must come before the general one.
void ShowFileUnopenableError(HWND owner, std::u16string path)
{
    if (FileGone(path) || ReadingDocument::Replaced(path)) return ShowFileGoneError(owner, path);
    ShowMessage(owner, IDS_FILE_UNOPENABLE, IDS_FILE_UNOPENABLE_TITLE, MB_OK | MB_ICONERROR, &path);
}

void ShowFileUncreatableError(HWND owner, std::u16string path)
{
    ShowMessage(owner, IDS_FILE_UNCREATABLE, IDS_FILE_UNCREATABLE_TITLE, MB_OK | MB_ICONERROR, &path);
}

void ShowNoDistrictForUserError(HWND owner, std::u16string address)
{
    ShowMessage(owner, IDS_NO_DISTRICT, IDS_NO_DISTRICT_TITLE, MB_OK | MB_ICONERROR, &address);
}

void ShowFileCreationError(HWND owner, std::u16string path)
{
    ShowMessage(owner, IDS_FILE_CREATION, IDS_FILE_CREATION_TITLE, MB_OK | MB_ICONERROR, &path);
}

// ShowMoveFileErrors passes the system's own wording as the detail where it helps, and an empty
// one where the resource text says enough.
void ShowFileUnwritableError(HWND owner, std::u16string path, const std::u16string& detail)
{
    std::u16string text = LoadResourceString(IDS_FILE_UNWRITABLE);
    KrBase::ReplaceAll(text, u"%s", path);
    // Added after the path has been filled in, so that a "%s" inside the detail stays as it is.
    if (!detail.empty()) text += u"  " + detail;
    const std::u16string title = LoadResourceString(IDS_FILE_UNWRITABLE_TITLE);
    MessageBoxW(owner, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR);
}

// Turns the Windows error code of a failed move or write into the message that fits its cause.
// Codes with the same remedy share a branch, and a code not listed falls to the default, which
// reports the destination as uncreatable. Each branch also logs its code by name, as the box
// itself does not show it.
void ShowMoveFileErrors(HWND owner, DWORD error, const std::u16string& destination)
{
    KrScopeLogger log("KrCOM3", "KrCOM3.GlobalTools.ShowMoveFileErrors", 4);
    log.Write("Called");
    std::u16string path = destination;
    switch (error) {
        case ERROR_ACCESS_DENIED:
            log.WriteAt(2, "ERROR_ACCESS_DENIED");
            // One code covers three situations. A destination that cannot be read is reported as a
            // refused creation, a readable one marked read-only as a creation failure, and any
            // other as a refused change. The read-only question is asked only once the file is
            // known to be readable.
            if (!KrBase::FileIsReadable(destination)) {
                ShowMessage(owner, IDS_CREATE_ACCESS_DENIED, IDS_CREATE_ACCESS_DENIED_TITLE, MB_OK | MB_ICONERROR,
                            &path);
            } else if (KrBase::IsFileReadOnly(destination)) {
                ShowFileCreationError(owner, destination);
            } else {
                ShowMessage(owner, IDS_MODIFY_ACCESS_DENIED, IDS_MODIFY_ACCESS_DENIED_TITLE, MB_OK | MB_ICONERROR,
                            &path);
            }
            return;
        case ERROR_BAD_NETPATH:
        case ERROR_NETWORK_UNREACHABLE:
            log.WriteAt(2, "ERROR_BAD_NETPATH or ERROR_NETWORK_UNREACHABLE");
            // The network's failure has many causes, so the system's message for this code is
            // added to the text.
            ShowFileUnwritableError(owner, destination, KrBase::SystemErrorMessage(error));
            return;
        case ERROR_WRITE_PROTECT:
            log.WriteAt(2, "ERROR_WRITE_PROTECT");
            ShowMessage(owner, IDS_READ_ONLY_DESTINATION, IDS_READ_ONLY_FILE_TITLE, MB_OK | MB_ICONERROR, &path);
            return;
        case ERROR_FILE_SYSTEM_LIMITATION:
            // Not the person's permission: the file system cannot hold the temporaries it needs.
            log.WriteAt(2, "ERROR_FILE_SYSTEM_LIMITATION");
            ShowMessage(owner, IDS_FILE_SYSTEM_UNFIT, IDS_FILE_SYSTEM_UNFIT_TITLE, MB_OK | MB_ICONERROR, &path);
            return;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            // Another program has the file open and lets no one write or replace it: no question of
            // space nor of permission.
            log.WriteAt(2, "ERROR_SHARING_VIOLATION");
            ShowFileHeldError(owner, destination);
            return;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            log.WriteAt(2, "ERROR_DISK_FULL");
            ShowFileUncreatableError(owner, destination);
            return;
        case ERROR_FILENAME_EXCED_RANGE: {
            // Neither space nor permission: the name, or the whole path, is longer than the file
            // system takes (a name made from the document's, such as its protected file's).
            log.WriteAt(2, "ERROR_FILENAME_EXCED_RANGE");
            const std::string utf8 = KrBase::UTF8StringFromW(destination);
            const std::size_t slash = utf8.rfind('/');
            // Lengths are counted in UTF-8 bytes, the unit of NAME_MAX and PATH_MAX, not in
            // characters. For "/tmp/ä.pdf" the whole is 11 bytes and the last slash is at 4, so
            // the name is 11 - 5 = 6 bytes although it has 5 characters. Without a slash the whole
            // string is the name.
            const std::size_t leaf = utf8.size() - (slash == std::string::npos ? 0 : slash + 1);
            // The name is blamed when it alone breaks the limit; otherwise the path as a whole is.
            // The word, the measured length and the limit in the message all follow this choice.
            // PATH_MAX counts the closing NUL, so the longest path is one byte shorter.
            const bool name = leaf > NAME_MAX;
            std::u16string text = LoadResourceString(IDS_NAME_TOO_LONG);
            KrBase::ReplaceAll(text, u"%w", name ? u"name" : u"path");
            KrBase::ReplaceAll(text, u"%n", KrBase::WStringFromUTF8(std::to_string(name ? leaf : utf8.size())));
            KrBase::ReplaceAll(text, u"%m", KrBase::WStringFromUTF8(std::to_string(name ? NAME_MAX : PATH_MAX - 1)));
            // The path goes in last, so that a file name containing "%w", "%n" or "%m" is shown
            // unchanged instead of being filled in.
            KrBase::ReplaceAll(text, u"%s", path);
            const std::u16string title = LoadResourceString(IDS_NAME_TOO_LONG_TITLE);
            MessageBoxW(owner, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR);
            return;
        }
        case ERROR_ALREADY_EXISTS:
            log.WriteAt(2, "ERROR_ALREADY_EXISTS");
            ShowFileUnwritableError(owner, destination, {});
            return;
        default:
            // The box for an unlisted code names no cause, so the number and the system's text are
            // kept in the log.
            log.WriteAt(2, "MoveFile Error:" + std::to_string(error) + ":" +
                               KrBase::UTF8StringFromW(KrBase::SystemErrorMessage(error)));
            ShowFileUncreatableError(owner, destination);
            return;
    }
}

void ShowUnresolvedAddressBookEntriesWarning(HWND owner, std::list<std::u16string> entries)
{
    // Only equal entries standing next to each other collapse: a, a, b, a becomes a, b, a. The
    // list is a copy, so the caller's own keeps its repeats.
    entries.unique();
    std::u16string list;
    for (const auto& entry : entries) list += u"     - " + entry + u"\n";
    const std::u16string text = LoadResourceString(IDS_UNRESOLVED_ENTRIES) + u"\n\n" + list + u"\n";
    const std::u16string title = LoadResourceString(IDS_UNRESOLVED_ENTRIES_TITLE);
    MessageBoxW(owner, text.c_str(), title.c_str(), MB_OK | MB_ICONWARNING);
}

// Asks for a place to save and returns the chosen path, or an empty string when the dialog is
// cancelled. The given path serves only for its extension and is not offered as a name. The result
// keeps that extension: choosing "b.wpx" for a document "a.pdf" returns "b.wpx.pdf".
std::u16string GetWPXOrPDFFilepathForSave(HWND owner, const std::u16string& path)
{
    KrScopeLogger trace("KrCOM3", "KrCOM3.GlobalTools.GetWPXOrPDFFilepathForSave");
    trace.WriteAt(4, "Called");
    const std::u16string extension = KrBase::LoweredExtensionFromFilepath(path);
    // Any extension other than pdf, and a missing one, gets the wpx filter and default.
    const bool pdf = extension == u"pdf";
    // Pairs of description and pattern, each ending in NUL, the list in a second NUL.
    static const char16_t kPdfFilter[] = u"Orvanta Leafvane (*.pdf)\0*.pdf\0All Files(*.*)\0*.*\0";
    static const char16_t kWpxFilter[] = u"Orvanta Leafvane (*.wpx)\0*.wpx\0All Files(*.*)\0*.*\0";
    CCenterFileDialog dialog(pdf ? u"*.pdf" : u"*.wpx", pdf ? u"pdf" : u"wpx", pdf ? kPdfFilter : kWpxFilter,
                             OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
    if (dialog.DoModal(owner) != IDOK) return {};
    std::u16string chosen = dialog.Path();
    // A file without extension has none to keep: appending "." alone would name another file.
    if (!extension.empty() && KrBase::LoweredExtensionFromFilepath(chosen) != extension) chosen += u"." + extension;
    return chosen;
}

// Returns the path itself when no readable file is there, else the first free name with a number:
// "/a/x.pdf" becomes "/a/x(1).pdf", then "/a/x(2).pdf". Nothing is created or reserved, so the
// name is free only at the moment of the test.
std::u16string GetUniqueFilepath(const std::u16string& path)
{
    if (!KrBase::FileIsReadable(path)) return path;
    // The number goes before the file name's extension; a dot in a folder name is no extension.
    const std::size_t start = FileNameStart(path);
    const std::size_t dot = path.rfind(u'.');
    // In "/a.b/report" the name starts at 5 and the last dot is at 2, so the dot belongs to the
    // folder and the number goes to the very end: "/a.b/report(1)". In "/a/x.pdf" the dot at 4
    // lies in the name, which splits into "/a/x" and ".pdf".
    const std::size_t split = dot == std::u16string::npos || dot < start ? path.size() : dot;
    const std::u16string head = path.substr(0, split);
    const std::u16string tail = path.substr(split);
    for (int n = 1; n <= kUniqueTries; ++n) {
        std::u16string candidate = head + u"(" + KrBase::WStringFromUTF8(std::to_string(n)) + u")" + tail;
        if (!KrBase::FileIsReadable(candidate)) return candidate;
    }
    // With all numbers taken the original path comes back, so a caller must still be ready to meet
    // an existing file.
    return path;
}

// Names the protected file beside its source and works the old extension into the name, so that
// "a.docx" and "a.xlsx" in one folder become "a_docx.pdf" and "a_xlsx.pdf" instead of colliding.
// With the PDF writer disabled the new extension is wpx. Whether the result already exists is not
// checked here.
std::u16string GetProtectedFilepathForSource(const std::u16string& source)
{
    const std::u16string newExtension = KrBase::IsWPXPDFWriterDisabled() ? u"wpx" : u"pdf";
    const std::size_t start = FileNameStart(source);
    const std::u16string folder = source.substr(0, start);
    const std::u16string name = source.substr(start);
    // The dot is searched in the bare name, so a dot in a folder name cannot be mistaken for an
    // extension.
    const std::size_t dot = name.rfind(u'.');
    const std::u16string extension =
        dot == std::u16string::npos ? std::u16string() : KrBase::TrimString(name.substr(dot + 1), kBlanks);
    // A name without an extension, or with only blanks after its last dot, is kept whole and just
    // gains the new one: "notes" becomes "notes.pdf".
    const std::u16string newName =
        extension.empty() ? name + u"." + newExtension : name.substr(0, dot) + u"_" + extension + u"." + newExtension;
    return folder + newName;
}

bool IsWPXPDFWriterEnabled()
{
    return !KrBase::IsWPXPDFWriterDisabled();
}

// Reads the stored addresses in their saved order, the latest additions first. They are separated
// by semicolons, so an address must not contain one. Empty pieces, as from two semicolons in a
// row, are dropped.
std::list<std::u16string> LoadEmailHistory()
{
    std::list<std::u16string> history =
        KrBase::SplitString(KrBase::GetUserRegistryString(kLeafvaneKey, u"History", 4096), u";", kBlanks);
    history.remove(std::u16string());
    return history;
}

// Moves the given addresses to the front of the history and returns whether the registry write
// succeeded. With "Bob;Ann" stored, saving BOB and Carl removes the old "Bob", then puts bob and
// carl in front, giving "carl;bob;Ann". The stored list is read anew on each call, and nothing is
// kept in memory between calls.
bool SaveEmailHistory(const std::list<std::u16string>& addresses)
{
    std::list<std::u16string> history = LoadEmailHistory();
    // Lower case makes spellings that differ only in case one address, and the set drops repeats
    // within the given list.
    std::set<std::u16string> added;
    for (const auto& address : addresses) added.insert(KrBase::LoweredString(address));
    // Old entries are compared in lower case too but otherwise keep their stored spelling. Without
    // this step an address used again would appear twice.
    history.remove_if([&added](const std::u16string& entry) { return added.count(KrBase::LoweredString(entry)) != 0; });
    // The set runs in alphabetical order and each address goes to the very front, so the new ones
    // end up in reverse alphabetical order.
    for (const auto& address : added) history.push_front(address);
    // The test is needed because resize on a shorter list would fill it up with empty entries.
    if (history.size() > kHistorySize) history.resize(kHistorySize);
    return KrBase::SetUserRegistryString(kLeafvaneKey, u"History", KrBase::StringFromList(history, u";"));
}

void ShowEmailHistoryNotSavedWarning(HWND owner)
{
    const std::u16string title = LoadResourceString(IDS_GENERAL_ERROR_TITLE);
    MessageBoxW(owner,
                u"The addresses could not be added to the e-mail history: another program kept the settings in use.",
                title.c_str(), MB_OK | MB_ICONWARNING);
}

// Says that a record could not be saved and, where possible, which stopped programs stand in the
// way. The sentence is built in two stages: the address goes into the description of the record,
// and that description into the message.
void ShowRecordNotSaved(HWND owner, UserStore store, UINT whatId, const std::u16string& address)
{
    // Where the record belongs decides whom to look for: stopped writers of the user's registry
    // hive for settings, or stopped holders of the database file for the key store.
    const std::u16string holders = KrBase::WStringFromUTF8(platform::ProcessLabels(
        store == UserStore::settings ? platform::registry::StoppedUserHiveWriters()
                                     : platform::StoppedHoldersOf(KrBase::UTF8StringFromW(LocalKeyStoreFile()))));
    std::u16string what = LoadResourceString(whatId);
    KrBase::ReplaceAll(what, u"%a", address);
    // Without names the text must not speak of stopped programs, so the wording for a store that
    // is merely held is used.
    std::u16string text = LoadResourceString(holders.empty() ? IDS_NOT_SAVED_HELD : IDS_NOT_SAVED_STOPPED);
    KrBase::ReplaceAll(text, u"%w", what);
    KrBase::ReplaceAll(text, u"%p", holders);
    KrBase::ReplaceAll(text, u"%s", store == UserStore::settings ? u"settings" : u"key store");
    MessageBoxW(owner, text.c_str(), LoadResourceString(IDS_NOT_SAVED_TITLE).c_str(), MB_OK | MB_ICONWARNING);
}

// Names the programs that keep the key store busy and returns true only when the person chooses
// Retry. The caller does the retrying. Without a file name the quotes around the placeholder are
// replaced as well, so that "this document" does not read as a name.
bool AskRetryBusyKeyStore(HWND owner, const std::u16string& fileName)
{
    const std::string store = KrBase::UTF8StringFromW(LocalKeyStoreFile());
    std::vector<int> holders = platform::StoppedHoldersOf(store);
    const bool stopped = !holders.empty();
    // Stopped holders come first, as they have a message of their own; only when there are none
    // are the holders of the database lock looked up. The flag is taken before the list is
    // refilled, since it picks the text below.
    if (!stopped) holders = platform::DatabaseLockHolders(store);
    std::u16string names = KrBase::WStringFromUTF8(platform::ProcessLabels(holders));
    // A holder may have ended or not be identifiable by now, and the sentence still needs a
    // subject.
    if (names.empty()) names = u"another program";
    std::u16string text = LoadResourceString(stopped ? IDS_KEY_STORE_BUSY_STOPPED : IDS_KEY_STORE_BUSY_HELD);
    // A document handed over as a stream by its host has no name here.
    if (fileName.empty()) KrBase::ReplaceAll(text, u"'%f'", u"this document");
    KrBase::ReplaceAll(text, u"%f", fileName);
    KrBase::ReplaceAll(text, u"%p", names);
    return MessageBoxW(owner, text.c_str(), LoadResourceString(IDS_KEY_STORE_BUSY_TITLE).c_str(),
                       MB_RETRYCANCEL | MB_ICONWARNING) == IDRETRY;
}

// Despite its name it hands out the process's shared library. A failure to get it becomes an empty
// pointer, which the caller must check for; OpenLocalKeyStore accepts one and then leaves the
// policy alone.
std::shared_ptr<ToskLib> NewToskLibForClient()
{
    try {
        return GetSharedToskLib(u"KrCOM3/4.6.3.1");
    } catch (const std::exception&) {
        return {};
    }
}

// The one place that decides where the database lies. OpenLocalKeyStore opens this path and the
// messages about a busy store look up its holders, so both must keep using it. It creates no
// folder.
std::u16string LocalKeyStoreFile()
{
    std::u16string folder = KrBase::GetAppDataFolder() + u"/Orvanta";
    // A protected-mode process uses its writeable folder in place of the application data folder.
    if (KrBase::IsProtectedModeProcess()) {
        folder = KrBase::WriteableFolderPath();
        if (!folder.empty()) folder += u"/Orvanta";
    }
    return folder + u"/db1.dat";
}

// Opens the database and builds a store on it, then makes sure the library runs under that store's
// policy. The folders must exist first, since SQLite creates a missing database file but not a
// missing directory. An empty library is allowed: the store is returned all the same and the
// policy step is skipped.
std::shared_ptr<KrStored> OpenLocalKeyStore(const std::shared_ptr<ToskLib>& library)
{
    const std::u16string registryBase = KrBase::SoftwareKeyPath() + u"\\Orvanta";
    const std::u16string normalFolder = KrBase::GetAppDataFolder() + u"/Orvanta";
    if (!KrBase::IsDirectory(normalFolder.c_str())) KrBase::CreateDirectoryPath(normalFolder);
    std::u16string lowFolder = KrBase::WriteableFolderPath();
    if (!lowFolder.empty()) lowFolder += u"/Orvanta";
    const bool protectedMode = KrBase::IsProtectedModeProcess();
    if (protectedMode) KrBase::CreateDirectoryPath(lowFolder);
    // A database that cannot be opened leaves the store without one; the store reports it when used.
    std::shared_ptr<sqlite3> database = KrOpenStoreDatabase(LocalKeyStoreFile());
    // The library is the process's: objects on other threads run on it while this store opens.
    // The first store gives it its key store and each store may bring a newer policy; those are
    // set one opener at a time, and the policy only when its text changed, so that the many
    // stores a script opens do not make and install the same policy again and again.
    static std::mutex settingUp;
    // Held until the function returns, so comparing and installing a policy is one step. Otherwise
    // two openers could both find no policy and both try to set the first.
    std::lock_guard<std::mutex> lock(settingUp);
    std::shared_ptr<KrStored> store =
        KrStoredImpl::New(normalFolder, lowFolder, registryBase, database, library, protectedMode);
    if (library) {
        if (std::shared_ptr<KrStored::Policy> policy = store->FindPolicy(true)) {
            const std::string xml = policy->PolicyXml();
            const std::shared_ptr<ToskPolicy> installed = library->Policy();
            // Policies are compared by their XML text, not by pointer, because each store brings
            // its own policy object. Equal text leaves the installed one in place.
            if (!installed || installed->Xml() != xml) {
                // The shared library outlives a command: a store with another policy replaces it,
                // since the library context takes only one.
                std::shared_ptr<ToskPolicy> stored = library->NewPolicy(xml.c_str());
                if (installed)
                    library->UpdatePolicy(stored);
                else
                    library->SetPolicy(stored);
            }
        }
    }
    return store;
}

// Looks in three registry places in order of preference. The first names a folder holding the
// product's own help file; the other two lead to a larger help file, in which the product's help
// is addressed as an inner part.
std::u16string GetHelpFilePath()
{
    const std::u16string resources =
        KrBase::GetMachineRegistryString(KrBase::SoftwareKeyPath() + u"\\Orvanta", u"HubvaneResourcesInstallDir", 1024);
    if (!resources.empty()) return JoinFolder(resources, u"Orvanta_Leafvane_Help.chm");
    std::u16string folder =
        KrBase::GetMachineRegistryString(u"SOFTWARE\\Microsoft\\Windows\\Help", u"Orvanta_Encryption_Help.chm", 512);
    if (folder.empty())
        folder = KrBase::GetMachineRegistryString(u"SOFTWARE\\Orvanta\\KrKit", u"Install Directory", 512);
    // The part after "::" names a topic inside the help file, in the form the HTML Help viewer
    // takes. LaunchHelp cuts it off again when it needs the file alone. With no folder found, the
    // path starts with the bare file name.
    return JoinFolder(folder, u"Orvanta_Encryption_Help.chm") + u"::/Orvanta_Leafvane_Help.chm";
}

// Returns true only when the viewer started. The explanation shown otherwise does not change the
// result.
bool LaunchHelp(const std::u16string& helpPath, HWND owner)
{
    if (KrBase::LaunchHtmlHelp(helpPath)) return true;
    // The viewer did not start (its reason is logged): the person is told where the help is, the
    // file being the path up to its first topic ("::/"), or that it is not on this computer.
    const std::u16string file = helpPath.substr(0, helpPath.find(u"::"));
    const DWORD attributes = GetFileAttributesW(file.c_str());
    // A directory of that name does not count as the help file.
    const bool there = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    // Without an owner window no box is shown, and the return value is the only sign of failure.
    if (owner)
        ShowMessage(owner, there ? IDS_HELP_VIEWER_MISSING : IDS_HELP_FILE_MISSING, IDS_HELP_NOT_SHOWN_TITLE,
                    MB_OK | MB_ICONINFORMATION, &file);
    return false;
}

std::u16string GetReadMeSetting()
{
    return KrBase::GetMachineRegistryString(u"SOFTWARE\\Orvanta\\Leafvane", u"ReadMe", 512);
}

// Gives each spelling of a path the same mutex name, so that those who open one file meet at one
// mutex. The result is the 10-character prefix and 64 hex digits for the 32 bytes of SHA-256, 74
// characters in all. Changing the prefix, the digest or the way the path is resolved would part
// this code from a running program that still uses the old form.
std::u16string GetOpenFileMutexName(const std::u16string& path)
{
    // A digest of the whole canonical path: two files never share a name, however their paths
    // are spelt or however long they are, and the name stays short.
    std::error_code error;
    const std::filesystem::path native(KrBase::UTF8StringFromW(path));
    // weakly_canonical also takes a path whose last parts do not exist yet: it resolves links in
    // the existing part and tidies the rest.
    std::filesystem::path canonical = std::filesystem::weakly_canonical(native, error);
    // When the file system cannot be asked, the path is at least cleared of "." and ".." by its
    // text, though links then stay unresolved.
    if (error) canonical = native.lexically_normal();
    const std::string bytes = canonical.string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // A failed digest gives an empty name, which the caller must not take for a file's own name.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
    static const char16_t kHex[] = u"0123456789abcdef";
    std::u16string name = u"OrvantaLV:";
    // Each byte gives two digits, the high half first: 0xA7 gives index 10, "a", then index 7,
    // "7".
    for (unsigned int i = 0; i < size; ++i) {
        name += kHex[digest[i] >> 4];
        name += kHex[digest[i] & 0x0F];
    }
    return name;
}

}  // namespace GlobalTools

// Takes over the caller's reference to the node and releases it on every way out, so the caller
// must not release it again. A null node and a failed read both give an empty string.
std::u16string GetXmlNodeXml(IXMLDOMNode* node)
{
    if (!node) return {};
    platform::com::ComPtr<IXMLDOMNode> held;
    held.Attach(node);
    platform::com::Bstr xml;
    if (FAILED(held->get_xml(&xml))) return {};
    return xml.Str();
}

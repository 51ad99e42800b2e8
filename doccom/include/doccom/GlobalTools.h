// The free functions that the document server's objects, dialogs and commands share: one function
// per user message (texts, titles, icons and buttons live here only), the save-as dialog for
// protected files, the free-path and output-path rules, the switch for the PDF container, the
// e-mail history, the process's object-layer library and the local store.
//
// Every function runs on the caller's thread. The message boxes are modal to the given owner
// (which may be null) and take their texts from the server's resources; a "%s" in a text is
// replaced by the value, and a "%s" inside the value is left as it is.
#pragma once

#include <exception>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "platform/com_stream.h"
#include "platform/ui.h"

class KrStored;
class ToskIdentity;
class ToskLib;
struct IStream;
struct IWPXEncryptAccessList;
struct IXMLDOMNode;

namespace GlobalTools {

// The exception with which a document-side operation ends after the user was told of a failure or
// cancelled; callers stop quietly on it.
class Cancel : public std::exception {};

// The string-table text of the server's resources (the resource library's when installed); empty
// when missing.
std::u16string LoadResourceString(UINT id);

// Shows the message box of text `textId` (with `value` put in for every "%s") and title `titleId`;
// returns the button pressed, 0 when the box could not be shown.
int ShowMessage(HWND owner, UINT textId, UINT titleId, UINT type, const std::u16string* value = nullptr);

void ShowGeneralError(HWND owner);
void ShowUnexpectedError(HWND owner);
void ShowInvalidDocumentHeaderError(HWND owner);
// True only when the user answers Yes.
bool ConfirmRemoveEncryption(HWND owner);
void ShowNetworkRequiredWarning(HWND owner);
void ShowUnreachableServerWarning(HWND owner);
// The key server does not answer while the network is there ("Cannot Connect to Key Server").
void ShowKeyServerNotReachedError(HWND owner);
void ShowUntrustedKeyServerWarning(HWND owner);
void ShowPolicyNotAvailableError(HWND owner);
void ShowInvalidPolicyError(HWND owner);
void ShowAddressBookUnsupportedWarning(HWND owner);
void ShowUnsupportedIdentityError(HWND owner, std::u16string address);
void ShowUnauthorizedIdentityError(HWND owner, std::u16string identity);
void ShowFileUnopenableError(HWND owner, std::u16string path);
void ShowFileUncreatableError(HWND owner, std::u16string path);
void ShowNoDistrictForUserError(HWND owner, std::u16string address);
void ShowFileCreationError(HWND owner, std::u16string path);
// The path's text, followed by two blanks and `detail` when it is not empty.
void ShowFileUnwritableError(HWND owner, std::u16string path, const std::u16string& detail);
// The one box that tells why the finished file could not be moved to `destination` (a Win32 code).
void ShowMoveFileErrors(HWND owner, DWORD error, const std::u16string& destination);
// Lists the entries (repeats in a row once) under the unresolved-entries warning.
void ShowUnresolvedAddressBookEntriesWarning(HWND owner, std::list<std::u16string> entries);
// The boxes that name a file or an identity: the value goes in for "%s" (and the operation for
// "%o") in one pass, so that text inside a value is never replaced.
void ShowInvalidLeafvaneError(HWND owner, const std::u16string& path);
void ShowFileTooLargeError(HWND owner, const std::u16string& path);
void ShowReadOnlyFileError(HWND owner, const std::u16string& path);
void ShowLockedFileError(HWND owner, const std::u16string& operation, const std::u16string& path);
// Why the guard of the document `path` could not be taken for `operation` (the Win32 code that
// FileLocker gave), in its one box: held by another command or program (the locked-file box), on
// a read-only file system, removed meanwhile, read-only, not the user's to change; anything else
// as a file that cannot be written, with the system's text.
void ShowDocumentGuardError(HWND owner, const std::u16string& operation, const std::u16string& path, DWORD error);
// The program whose commands hold the documents they work on, and whether its verb is the edit's.
inline constexpr const char16_t* kSuiteCommandProgram = u"KrFiler2";
bool IsEditVerb(const std::u16string& verb);
// `operation` refused on `path` because another process has it open: the process named where it
// can be, as the suite's own edit, another command of the suite or another program, and how its
// hold ends (a stopped one brought back first); else the locked-file box.
void ShowDocumentHeldError(HWND owner, const std::u16string& operation, const std::u16string& path);
// `path` cannot be written because another process has it open: named as above where it can be.
void ShowFileHeldError(HWND owner, const std::u16string& path);
// The protected document a worker of this thread reads, as it was when the reading began: while
// one is in scope, a box that would tell that document damaged tells it replaced (the box of
// ShowFileGoneError) when its name leads to another file now or the file was written since, as
// its reads may have met two files.
class ReadingDocument {
public:
    explicit ReadingDocument(const std::u16string& path);
    ~ReadingDocument();
    ReadingDocument(const ReadingDocument&) = delete;
    ReadingDocument& operator=(const ReadingDocument&) = delete;
    // Whether `path` is this thread's document and is no longer the file it was.
    static bool Replaced(const std::u16string& path);

private:
    ReadingDocument* outer_;
    std::u16string path_;
    bool known_ = false;
    unsigned long long identity_[4] = {};
};
// Whether a write into `written` that failed (`error`: the system's code the failure left, if
// any) failed for want of room: the code says the disk is full, or the file system it is on has
// fewer than `needed` bytes left for this user.
bool FailedForSpace(DWORD error, const std::u16string& written, unsigned long long needed);
// Whether nothing is at `path` any more (a command that began with a file there: it was removed or
// renamed meanwhile).
bool FileGone(const std::u16string& path);
// A temporary (`temporary`) on the way to `destination` could not be written for want of room:
// where the temporary folder lies on another disk than `destination`'s folder, the box names that
// folder, which is the one that is full; otherwise it tells `destination` uncreatable on a full
// disk, as a move into place does.
void ShowTemporariesFullError(HWND owner, const std::u16string& temporary, const std::u16string& destination);
// Whether `path` holds a character that no file call here takes (a newline, a tab...), told then
// by the box `text` ("%s" the path) under "File Name Not Supported": the calls that would fail
// on it tell other reasons (read-only, in use).
bool ShowIfNameUnusable(HWND owner, const std::u16string& path, UINT text);
// The clear content of the protected `document` could not be written to `temporary` for want of
// room: where the temporary folder lies on another disk than the document, the box names that
// folder; otherwise it tells `temporary` uncreatable on a full disk.
void ShowExtractTemporariesFullError(HWND owner, const std::u16string& temporary, const std::u16string& document);
// `path` was removed, renamed or replaced while a command worked on it. The boxes that tell a
// document damaged or unopenable tell this in their place when nothing is at the path any more.
void ShowFileGoneError(HWND owner, const std::u16string& path);
// The clear file `source` reads was written in place since `read` (its Stat when its reading
// began) took its length (saved shorter or longer by another program), which cuts or overruns the
// length the protected file declares: told as changed ("%s" the file's path, else `path`), never as
// an unexpected failure. True when it was, the user told.
bool ShowIfSourceChanged(HWND owner, IStream* source, const STATSTG& read, const std::u16string& path = {});
// A file to be encrypted that another process has open: that process named where it can be, as
// ShowDocumentHeldError names it.
void ShowFileInUseError(HWND owner, const std::u16string& path);
// An edit of the protected file `path` that was neither written back nor kept anywhere.
void ShowEditNotSavedError(HWND owner, const std::u16string& path);
// A protected file was written from the clear `source` while another name still leads to the
// clear content: `linkedTo`, the file the link `source` led to, or (empty) a name unknown, as a
// hard link's.
void ShowClearSourceRemains(HWND owner, const std::u16string& source, const std::u16string& linkedTo);
// The clear file `clear` whose wipe failed after it began (the system's `error`) is partly
// overwritten; its content is whole in the protected file `protectedFile`. `textId` says which
// (IDS_SOURCE_PARTLY_WIPED, IDS_CLEAR_COPY_PARTLY_WIPED), under the title `titleId`.
void ShowPartlyWiped(HWND owner, UINT textId, UINT titleId, const std::u16string& clear,
                     const std::u16string& protectedFile, DWORD error);
// The clear file `clear` was not wiped for want of room on its disk, nothing of it written: the
// warning says what of it an overwrite would write anew (blocks a copy shares, holes, a file system
// that writes every change to new blocks), as measured now, and the room there is.
void ShowNoRoomToWipe(HWND owner, const std::u16string& clear);

// The document a person names with `path`: the path itself, or, when it is a symbolic link, the
// document the link finally leads to, resolved once, so that a command reads that document and
// writes its new version where it is, and leaves the link a link. False, the user told why, when
// the link leads nowhere.
bool ResolveNamedDocument(HWND owner, const std::u16string& path, std::u16string& document);
// The title says "Remove" when removing, else "Edit".
void ShowCannotChangeDefaultIdentityWarning(HWND owner, const std::u16string& address, bool removing);
void ShowCannotChangeCurrentIdentityWarning(HWND owner, const std::u16string& address, bool removing);

// The save-as dialog for a protected file being saved again under a new name: offers the PDF
// filter for a ".pdf" path (any case), else the protected-file filter; a chosen name whose
// extension differs gets the original extension appended. Empty when cancelled.
std::u16string GetWPXOrPDFFilepathForSave(HWND owner, const std::u16string& path);
// The path, or the first of path(1), path(2) ... path(9999) (the number before the file name's
// extension) that no readable file occupies; the path itself when all are taken.
std::u16string GetUniqueFilepath(const std::u16string& path);
// Moves `temporary` to the first free name derived from `destination` (as GetUniqueFilepath
// finds it) without ever replacing a file: a name taken between the search and the move sends the
// search on to the next one. True with the name used in `destination`; false with the Win32 error
// and the name last tried (the "(9999)" name when every name is taken). With `clearContent`, a
// temporary copied to another volume is wiped there, not just deleted.
bool MoveToFreeFilepath(const std::u16string& temporary, std::u16string& destination, DWORD& error,
                        bool clearContent = false);
// Where a file was written under another name than the one wanted (MoveToFreeFilepath found it
// taken), says so in a line on the standard error stream: `text` with "%w" the name wanted and
// "%s" the name written. Nothing when they are the same.
void TellWrittenUnderAnotherName(UINT text, const std::u16string& wanted, const std::u16string& written);
// The protected file a protect command makes of `source`: in the source's folder, the file name
// with its extension moved behind "_" and ".pdf" (".wpx" when the PDF writer is switched off)
// appended. Does not look at the disk.
std::u16string GetProtectedFilepathForSource(const std::u16string& source);
// True unless "DisableWPXPDFWriter" is 1 (HKCU, then HKLM, "Software\Orvanta\Leafvane").
bool IsWPXPDFWriterEnabled();

// The e-mail history of the file-options dialog, in stored order.
std::list<std::u16string> LoadEmailHistory();
// Merges the addresses (lower-cased) in front of the history, without repeats, keeping 20; false
// when the history could not be written (the settings held by another program past the wait).
bool SaveEmailHistory(const std::list<std::u16string>& addresses);
// Tells the person that the addresses they used were not added to the e-mail history.
void ShowEmailHistoryNotSavedWarning(HWND owner);

// Which of the user's stores a record could not be written to.
enum class UserStore { settings, keyStore };
// Tells the person that a record of theirs (`whatId`: IDS_WHAT_DEFAULT_IDENTITY or
// IDS_WHAT_KEY_STATUS, of `address`) was not written to `store` while the command goes on without
// it, naming the processes seen stopped holding that store and how to go on, where the wait that
// gave up recorded them.
void ShowRecordNotSaved(HWND owner, UserStore store, UINT whatId, const std::u16string& address);

// Tells the person that the key store was held by another process while the identity that opens
// `fileName` (empty: "this document") was read from it, naming the holders (stopped or not) and
// how to go on: true when they choose Retry, false at Cancel (the person picks from the list
// instead).
bool AskRetryBusyKeyStore(HWND owner, const std::u16string& fileName);

// The process's shared object-layer library for the client "KrCOM3/4.6.3.1"; empty when it cannot be
// made.
std::shared_ptr<ToskLib> NewToskLibForClient();
// A new store over the local store file ("Orvanta/db1.dat" under the application-data folder, or
// the protected mode's LocalLow folder), with its client policy installed in the library. A
// database that cannot be opened gives a store without database, which fails when used.
std::shared_ptr<KrStored> OpenLocalKeyStore(const std::shared_ptr<ToskLib>& library);
// The file of the key store that OpenLocalKeyStore opens.
std::u16string LocalKeyStoreFile();

// The decryptor identities of `addresses` (in their order) with the encryptor's keys made local,
// decryptors first. Every failure is shown once, owned by `owner`, and ends in Cancel; a cancel
// by the user ends in Cancel without a box.
std::list<std::shared_ptr<ToskIdentity>> PrepareIdentitiesForEncryptionAndShowErrors(
    HWND owner, const std::shared_ptr<ToskLib>& library, const std::shared_ptr<KrStored>& store,
    const std::shared_ptr<ToskIdentity>& encryptor, const std::list<std::u16string>& addresses);
// Writes the protected file of `source` (from its position to its end) to `target` for the
// encryptor and the addresses, the clear file name stored inside. True when the whole file was
// written; every failure is shown once and ends in Cancel. Runs on a worker whose cancel check
// it asks between pieces; the target then keeps what was written. `destination`, where the target
// is to go once written, tells which disk is full when the target's disk has no room.
bool EncryptIStreamToWPXIStream(HWND owner, const std::shared_ptr<ToskLib>& library,
                                const std::shared_ptr<KrStored>& store, const std::shared_ptr<ToskIdentity>& encryptor,
                                const std::list<std::u16string>& addresses, const std::u16string& clearFileName,
                                IStream* source, IStream* target, const std::u16string& destination = {});

// The encryptor identity and the decryptor identities (in index order) of a COM access list, each
// resolved through the identity registry; both empty for no list. Throws std::exception when an
// identity is missing or not registered.
std::pair<std::shared_ptr<ToskIdentity>, std::list<std::shared_ptr<ToskIdentity>>> AccessListFromWPXEncryptAccessList(
    IWPXEncryptAccessList* list);

// The one box for a failure of the protected-file writer (none for the user's cancel): the
// district unknown tells of the server or, offline, of the network; no connection of the network.
void ShowWriterFailure(HWND owner, std::exception_ptr failure);

// The compiled help file of the document side, possibly with a file merged into it; callers add a
// topic beginning "::/".
std::u16string GetHelpFilePath();
// Hands the help path to the compiled-help viewer. Where the viewer does not start, the person is
// told where the help file is, or that it is not on this computer, in a box owned by `owner`
// (nothing shown without an owner); false then.
bool LaunchHelp(const std::u16string& helpPath, HWND owner = nullptr);
// The "ReadMe" setting (HKLM "SOFTWARE\Orvanta\Leafvane"), empty when not set.
std::u16string GetReadMeSetting();
// "OrvantaLV:" and the lower-case hexadecimal SHA-256 of the path's canonical form (links and
// "." and ".." resolved as far as the path exists): the name of the mutex held while a protected
// file is being edited, and of the message that brings its editor to the front. Empty when
// the digest cannot be made.
std::u16string GetOpenFileMutexName(const std::u16string& path);

}  // namespace GlobalTools

// The node's serialised XML, empty for a null node or an empty text. Releases `node`.
std::u16string GetXmlNodeXml(IXMLDOMNode* node);

// KrBase: the base library's static utilities. An instance holds nothing.
//
// Wide texts are UTF-16 (std::u16string); 8-bit texts are byte strings in a code page the caller
// names (the "ANSI" code page is the platform's setting, default 1252). Paths are native.
//
// Unless a function says otherwise it reports failure through its result (false, an empty text,
// the caller's default, 0) and does not throw. Traced functions log on channel "KrBaseLib".
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/com_bstr.h"
#include "platform/com_stream.h"
#include "platform/core.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/ui.h"

class FileLocker;

class KrBase {
public:
    KrBase();
    ~KrBase();

    // -----------------------------------------------------------------------------------------
    // Code pages and charsets
    // -----------------------------------------------------------------------------------------
    // Conversions are strict: ill-formed input (bytes that are not text in the source code page,
    // unpaired surrogates), an unknown code page or input above kMaxConversionUnits fail, and
    // failing functions leave their out arguments untouched. Characters that the target code
    // page cannot hold become its substitution character. Embedded NULs are converted like any
    // other character on every path. A UTF-8 byte-order mark at the start of UTF-8 input is
    // dropped.
    static constexpr std::size_t kMaxConversionUnits = 0x7FFFFFFE / 5;

    // Converts between code pages; true when `target` was written.
    static bool ConvertStringFromCPToCP(const std::string& source, UINT sourceCodePage, std::string& target,
                                        UINT targetCodePage);
    // The same with two fallbacks: through the source's family code page, then through UTF-16.
    static bool ConvertStringBetweenCodePages(const std::string& source, std::string& target, UINT sourceCodePage,
                                              UINT targetCodePage);
    static std::u16string WStringFromCP(const std::string& text, UINT codePage);
    static std::string CPStringFromW(const std::u16string& text, UINT codePage);
    static std::u16string WStringFromUTF8(const std::string& text) { return WStringFromCP(text, CP_UTF8); }
    static std::string UTF8StringFromW(const std::u16string& text) { return CPStringFromW(text, CP_UTF8); }
    static std::u16string WStringFromA(const std::string& text) { return WStringFromCP(text, GetACP()); }
    static std::string AStringFromW(const std::u16string& text) { return CPStringFromW(text, GetACP()); }
    // The web charset name of a code page ("utf-8", "iso-8859-2"...), else the default.
    static std::string CharsetFromCodepage(UINT codePage, const std::string& defaultCharset);
    static std::u16string CharsetFromCodepage(UINT codePage, const std::u16string& defaultCharset);
    // The internet-encoding code page of a charset name (any letter case), else the default.
    static UINT CodepageFromCharset(const std::string& charset, UINT defaultCodePage);
    static UINT CodepageFromCharset(const std::u16string& charset, UINT defaultCodePage);
    // The family (Windows) code page of a code page; the code page itself when unknown.
    static UINT GetFamilyCodePage(UINT codePage);
    // Detected code page of a text, 0 when none.
    static UINT DetectCodePageInHTML(const std::string& html);
    static UINT DetectCodePageInText(const std::string& text);
    static UINT DetectCodePageInStream(IStream* stream);
    // A new memory stream (positioned after its last byte, owned by the caller) holding the
    // source converted to the target code page; the source itself when it cannot be converted,
    // null for a null source.
    static IStream* ConvertStreamToCodePage(IStream* source, UINT sourceCodePage, UINT targetCodePage);

    // -----------------------------------------------------------------------------------------
    // Strings, BSTRs and paths
    // -----------------------------------------------------------------------------------------
    // The characters up to the first NUL; a null BSTR gives an empty text. The BSTR is borrowed.
    static std::u16string WStringFromBSTR(BSTR text);
    static std::string AStringFromBSTR(BSTR text);
    static std::list<std::u16string> WStringListFromA(const std::list<std::string>& list);
    static std::list<std::string> AStringListFromW(const std::list<std::u16string>& list);
    static std::list<std::u16string> WStringListFromUTF8(const std::list<std::string>& list);
    static std::list<std::string> UTF8StringListFromW(const std::list<std::u16string>& list);
    static std::string StringFromVector(const std::vector<char>& bytes);
    // The long form of an existing path, else its full path; empty on failure.
    static std::u16string NormalizedFilepathFromFilepath(const std::u16string& path);
    // The last component of the full path; empty for a path ending in the separator.
    static std::u16string FilenameFromFilepath(const std::u16string& path);
    // Folder (with its trailing separator) and file name of the full path; both empty on failure.
    static void FolderAndFilenameFromFilepath(const std::u16string& path, std::u16string& folder,
                                              std::u16string& fileName);
    // The text after the last '.' of the whole path, trimmed of blanks; empty without a '.'.
    static std::u16string ExtensionFromFilepath(const std::u16string& path);
    static std::string ExtensionFromFilepathA(const std::string& path);
    static std::u16string LoweredExtensionFromFilepath(const std::u16string& path);
    // True for extensions of files the system runs or interprets when they are opened (programs,
    // scripts, shortcuts, installers); any letter case, without the leading '.'.
    static bool IsUnsafeExtension(const std::u16string& extension);
    // The user's folders, never ending in a separator; empty when unavailable.
    static std::u16string GetLocalAppDataFolder();
    static std::u16string GetAppDataFolder();
    static std::string GetAppDataFolderA();

    // -----------------------------------------------------------------------------------------
    // Text to HTML, quoting, URLs
    // -----------------------------------------------------------------------------------------
    // A complete HTML page holding the text (escaped) in a pre element, declaring the charset of
    // the code page (default "UTF-8").
    static std::u16string HTMLFromText(const std::u16string& text, UINT codePage);
    // The same page for a plain-text message body: '&', '<' and '>' of the text are escaped, so the
    // text shows as written and never becomes markup; quotes stay as they are.
    static std::u16string HtmlFromText(const std::u16string& text, UINT codePage);
    // The text with '&', '<', '>' and '"' as character references, for HTML text and attributes.
    static std::string EscapeHTML(const std::string& text);
    // The text as a quoted attribute literal: between apostrophes when it holds none, otherwise
    // between quotation marks with each inner quotation mark as "&quot;"; '&', '<' and '>' are
    // escaped in both forms.
    static std::string QuotedString(const std::string& text);
    // Splits an http: or https: URL (scheme in any letter case) into the secure flag, the host
    // (with any port) and the path (from the first '/', with its query, without any fragment;
    // "//" in the path becomes "/"; "/" when empty). Anything else leaves host and path empty.
    static void SplitURL(const std::string& url, bool& secure, std::string& host, std::string& path);

    // -----------------------------------------------------------------------------------------
    // Registry
    // -----------------------------------------------------------------------------------------
    static std::u16string SoftwareKeyPath() { return u"Software"; }
    static DWORD GetUserRegistryDword(const std::u16string& key, const std::u16string& name, DWORD defaultValue);
    static DWORD GetMachineRegistryDword(const std::u16string& key, const std::u16string& name, DWORD defaultValue);
    // Writes, deletions and copies: true when made. Something already absent counts as deleted; a
    // key that may only be read, or a store that cannot be written, gives false.
    static bool SetUserRegistryDword(const std::u16string& key, const std::u16string& name, DWORD value);
    static bool SetMachineRegistryDword(const std::u16string& key, const std::u16string& name, DWORD value);
    // Texts of at most maxLength characters including the terminator; empty when missing, too
    // long or not a string.
    static std::u16string GetUserRegistryString(const std::u16string& key, const std::u16string& name, int maxLength);
    static std::u16string GetMachineRegistryString(const std::u16string& key, const std::u16string& name,
                                                   int maxLength);
    // True with `result` set; false leaves `result` as it was.
    static bool ReadRegistryString(std::u16string& result, HKEY root, const std::u16string& key,
                                   const std::u16string& name, int maxLength);
    // Stores the text up to its first NUL as REG_SZ.
    static bool SetUserRegistryString(const std::u16string& key, const std::u16string& name,
                                      const std::u16string& value);
    static bool SetMachineRegistryString(const std::u16string& key, const std::u16string& name,
                                         const std::u16string& value);
    static bool HasRegistryDword(HKEY root, const std::u16string& key, const std::u16string& name);
    static bool DeleteUserRegistryValue(const std::u16string& key, const std::u16string& name);
    static void DeleteUserRegistryKey(const std::u16string& key, const std::u16string& subKey);
    static bool DeleteUserRegistryKeyTree(const std::u16string& key, const std::u16string& subKey);
    static bool DeleteMachineRegistryKeyTree(const std::u16string& key, const std::u16string& subKey);
    // Copies the tree below HKLM\source into HKCU\destination (resp. HKLM\destination); a source key
    // that cannot be read is passed over, a destination that cannot be written gives false.
    static bool CopyMachineRegistryTreeToUser(const std::u16string& destination, const std::u16string& source);
    static bool CopyMachineRegistryTree(const std::u16string& destination, const std::u16string& source);
    // The name of the value at `index` of HKLM\key, read into a buffer of `maxLength` characters
    // (terminator included); empty when the key cannot be opened, there is no such value or the
    // name does not fit.
    static std::u16string GetMachineRegistryValueName(DWORD index, const std::u16string& key, DWORD maxLength);
    // The names of the sub-keys of HKLM\key in enumeration order, each read into a buffer of
    // `maxLength` characters (terminator included). The list ends at the first name that does
    // not fit; empty when the key cannot be opened.
    static std::list<std::u16string> EnumRegistrySubkeys(const std::u16string& key, DWORD maxLength);

    // -----------------------------------------------------------------------------------------
    // Identity names and e-mail addresses
    // -----------------------------------------------------------------------------------------
    static void SplitAccountAndDistrict(const std::u16string& name, std::u16string& account, std::u16string& district);
    static std::u16string JoinAccountAndDistrict(const std::u16string& account, const std::u16string& district);
    static bool LooksLikeEmailAddress(const std::u16string& address);
    static bool IsValidEmailAddress(const std::u16string& address);

    // -----------------------------------------------------------------------------------------
    // String utilities
    // -----------------------------------------------------------------------------------------
    static std::u16string TrimString(const std::u16string& text, const std::u16string& set);
    static std::string TrimStringA(const std::string& text, const std::string& set);
    static std::u16string LoweredString(const std::u16string& text);
    static std::string LoweredStringA(const std::string& text);
    static std::list<std::string> LoweredStringListA(const std::list<std::string>& list);
    static bool EndsWith(const std::u16string& text, const std::u16string& suffix);
    static void ReplaceAll(std::u16string& text, const std::u16string& pattern, const std::u16string& replacement);
    static void ReplaceAllA(std::string& text, const std::string& pattern, const std::string& replacement);
    static std::u16string RemoveCharacters(const std::u16string& text, const std::u16string& set);
    // Pieces between delimiters, each trimmed, empty ones kept. The delimiter must not be empty
    // (an empty one gives the whole text as the one piece).
    static std::list<std::u16string> SplitString(const std::u16string& text, const std::u16string& delimiter,
                                                 const std::u16string& trimSet);
    static std::list<std::string> SplitAString(const std::string& text, const std::string& delimiter,
                                               const std::string& trimSet);
    // With more than one element every element is followed by the separator.
    static std::u16string StringFromList(const std::list<std::u16string>& list, const std::u16string& separator);
    static std::string StringFromAList(const std::list<std::string>& list, const std::string& separator);
    static std::list<std::u16string> SortedUniqueList(const std::list<std::u16string>& list);
    static std::list<std::string> SortedUniqueAList(const std::list<std::string>& list);
    // '*', '?' and '\' escapes, letters compared without regard to case. Null counts as empty.
    static bool WildcardMatch(const char* pattern, const char* text);
    static bool WildcardMatch(const std::string& pattern, const std::string& text);
    static std::u16string ElementTextFromXML(const std::u16string& xml, const std::u16string& name);
    static std::string ReadFileToString(const std::u16string& path);
    static void WriteStringToFile(const std::u16string& path, const std::string& content);

    // -----------------------------------------------------------------------------------------
    // Text encodings, encoded string lists, address ordering
    // -----------------------------------------------------------------------------------------
    // Base64 without line breaks and without trailing '='. Decoding skips characters outside the
    // alphabet; a zero byte where a group of four would begin ends the input.
    static std::string Base64Encode(const std::string& bytes);
    static std::string Base64Decode(const std::string& text);
    static std::u16string Base64EncodeToWString(const std::string& bytes);
    static std::string Base64DecodeFromWString(const std::u16string& text);
    // "item:item:..." with each non-empty item in Base64.
    static std::list<std::string> EncodedListFromString(const std::string& text);
    static std::string StringFromEncodedList(const std::list<std::string>& list);
    static std::list<std::string> ReadEncodedListFromFile(const std::u16string& path);
    static void WriteEncodedListToFile(const std::list<std::string>& list, const std::u16string& path);
    static std::string HexStringFromBytes(const unsigned char* bytes, int count);
    // Orders by domain, then local part, both without regard to case; an address without '@' is
    // neither before nor after any other.
    static bool EmailAddressLess(const std::u16string& a, const std::u16string& b);

    // -----------------------------------------------------------------------------------------
    // Files and folders
    // -----------------------------------------------------------------------------------------
    // Links (symbolic links to files or folders) are never followed by the deleting functions:
    // a link is removed, never what it points to, and never overwritten. A file that more than one
    // name leads to (hard links: a snapshot or backup sharing its bytes) is never overwritten
    // either: its bytes are someone's under the other names, and only the name given is removed.
    static bool FileIsReadable(const std::u16string& path);
    static bool IsDirectory(const char16_t* path);
    // What a path a person names stands for. A symbolic link there (its last component; a chain of
    // links is followed) stands for the document it finally leads to: kLinked, with that
    // document's canonical path in `document`. A link that leads to nothing, or round in a loop,
    // is kBrokenLink, with the link's own text in `document`. Any other path is kNotALink, and
    // `document` is the path as it is.
    enum class NamedPath { kNotALink, kLinked, kBrokenLink };
    static NamedPath ResolveNamedPath(const std::u16string& path, std::u16string& document);
    // One of the 39 extensions (without the dot) that can run code when opened.
    static bool IsUnsafeFileExtension(const std::u16string& extension);
    // Deletes everything in the folder (read-only entries included), each file securely when
    // `secure` is set. False when the folder cannot be listed (or is a link).
    static bool DeleteDirectoryContents(const std::u16string& folder, bool secure = false);
    // The contents, then the folder itself; true when the folder is gone.
    static bool RemoveDirectoryTree(const std::u16string& folder, bool secure = false);
    // The folder with every missing parent; 0 (ERROR_SUCCESS) or the system's error.
    static int CreateDirectoryPath(const std::u16string& folder);
    // The folder named after `path` without its extension plus "DIR", ending in the separator, made
    // new and held as a temporary of the suite (platform::CreateHeldTemporaryFolder); empty when it
    // cannot be created or the name is taken.
    static std::u16string CreateTempDirectory(const std::u16string& path);
    // Wipes and removes the temporary files and held folders that processes of the suite left when
    // they died (platform::SweepAbandonedTemporariesInPassing), never one a living process holds;
    // how many were removed before it returned. What lies on a drive that may not answer (a share,
    // FUSE) is swept on a thread of its own that nobody waits for.
    static std::size_t RemoveAbandonedTempFiles();
    // The same at a program's start: the first call in this module of the process sweeps, later
    // ones return at once.
    static void RemoveAbandonedTempFilesOnce();
    // A new empty temporary file ("AHA" prefix) in the temporary folder; empty on failure.
    static std::u16string GetTempFilepath();
    // A new empty file ("KrT" prefix) in the given folder; empty on failure.
    static std::string GetTempFilepathA(const std::string& folder);
    // Last-write time (else creation time) in UTC; 1601-01-01 when the file cannot be examined.
    static SYSTEMTIME GetFileModifiedTime(const std::u16string& path);
    // The file's size, 0 when it cannot be opened.
    static std::uint64_t FileSizeFromFilepath(const std::u16string& path);
    // True also for a path that cannot be examined.
    static bool IsFileReadOnly(const std::u16string& path);
    static void SetReadOnlyAttribute(const std::u16string& source, const std::u16string& target);
    static void SetTemporaryAttribute(const std::u16string& source, const std::u16string& target);
    // (true, the system's text) when the file cannot be opened because the network is
    // unreachable; (false, "") otherwise.
    static std::pair<bool, std::u16string> CheckFileNetworkAccess(const std::u16string& path);
    static bool MoveFilesWithShell(const std::u16string& source, const std::u16string& destination);
    // Both throw std::exception on failure.
    static void RewindStream(IStream* stream);
    static HRESULT CopyIStreamToIStream(IStream* source, IStream* destination);
    // Overwrites the whole file (any size) with random bytes and flushes it; false on failure. The
    // room it takes is made sure of first (platform::ReserveOverwrite), so that a disk without room
    // for the overwrite (blocks a copy shares, holes) fails it before the first write.
    // The file is the one the name holds (a link is not followed), and it is judged as opened: one
    // that another name also leads to is not written, and the answer is false with `otherNames`
    // (when given) set.
    static bool OverwriteFileWithRandomData(const std::u16string& path, bool* otherNames = nullptr);
    // Renames to a new temporary beside it, overwrites, deletes; false at the first step that
    // fails (a read-only file, or one that cannot be renamed, keeps its name and bytes). A file
    // that another name also leads to loses this name only, unwritten: the answer is false, as its
    // clear content is not gone, with `otherNames` (when given) set. A link is the same: only the
    // link goes, what it leads to is another name's and is never written, and the answer is false
    // with `otherNames` set (unset when even the link could not be removed). A wipe that cannot be
    // done for want of room on the disk fails before its first write (the file keeps its name and
    // bytes, the last error ERROR_DISK_FULL); one that fails after it began (a write error midway)
    // gives the file its name back partly overwritten, with `partlyWiped` (when given) set.
    static bool SecureDeleteFile(const std::u16string& path, bool* otherNames = nullptr, bool* partlyWiped = nullptr);
    // How the removal of a guarded file ended.
    enum class HeldRemoval {
        kRemoved,      // wiped and gone
        kOtherNames,   // this name is gone, unwritten: another name still leads to the bytes
        kChanged,      // written since it was read (same file, other size or times): left as it is
        kNotNamed,     // the name no longer leads to it (renamed away, or another file put there): both left
        kFailed,       // it could not be taken out of its name or wiped (the system's error is the last one;
                       // ERROR_DISK_FULL where its disk has no room for the overwrite): whole, as it was
        kPartlyWiped,  // its wipe failed after it began (a write error midway): it keeps its name, partly
                       // overwritten with random bytes, the rest as it was (the system's error is the last one)
    };
    // Removes the file that `guard` holds, known by `path` (wiped first, as SecureDeleteFile does,
    // with `wipe`), only while that name still leads to it and it is as `read`
    // (GetFileInformationByHandle of the guard's handle when it was read) found it: same size,
    // last-write and change times. It is taken out of its name first and looked at again there:
    // a file put at the name meanwhile (an editor's save renamed over it) is given its name back,
    // untouched. Its bytes are overwritten through the guard's own handle, so that no other file
    // can be written. Where no temporary can be made beside it, the name is deleted once it is
    // seen to lead to it still. A file that cannot be removed keeps its name (kFailed, with the
    // system's error as the last error).
    static HeldRemoval RemoveHeldFile(const std::u16string& path, const FileLocker& guard,
                                      const BY_HANDLE_FILE_INFORMATION& read, bool wipe);
    // A folder with everything in it, or a file; securely when asked.
    static bool DeletePath(const std::u16string& path, bool secure);
    // Nonzero on success; across file systems a copy, then a secure delete of the source (a plain
    // one when the wipe fails: the copy decides the answer).
    static int MoveFileWithCopyFallback(const std::u16string& source, const std::u16string& destination,
                                        bool replaceExisting);
    // Rewrites an AD group cache of 8-bit strings in its Unicode form; true when the file is in
    // that form afterwards. On failure the old file stays as it was.
    static bool ConvertADGroupCacheToUnicode(const std::u16string& path);
    // The same, as the mail client's add-in calls it before reading its group cache (traced
    // under its own name).
    static bool UpgradeADGroupCacheToUnicode(const std::u16string& path);
    static bool IsWPXPDFReaderDisabled();
    static bool IsWPXPDFWriterDisabled();

    // The files and folders an operation creates; all deleted (securely when asked) when the list
    // goes.
    class TempFileList {
    public:
        explicit TempFileList(bool secureDelete) : secure_(secureDelete) {}
        ~TempFileList();
        TempFileList(const TempFileList&) = delete;
        TempFileList& operator=(const TempFileList&) = delete;
        void Add(const std::u16string& path);
        void Remove(const std::u16string& path);
        const std::set<std::u16string>& Paths() const { return paths_; }

    private:
        std::set<std::u16string> paths_;
        bool secure_;
    };

    // Waits until the file can be opened for reading and writing while others may only read:
    // ERROR_SUCCESS then. Gives up at once with the reason when the file can never be locked
    // (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED for a read-only or
    // forbidden file...), ERROR_INVALID_PARAMETER for an empty path; while another program holds
    // the file it keeps trying every 500 ms.
    static DWORD WaitForFileUnlock(const std::u16string& path);

    // -----------------------------------------------------------------------------------------
    // Launching
    // -----------------------------------------------------------------------------------------
    // Through the shell with a verb ("open" when empty; "runas" before Windows 6 becomes "open"),
    // on a thread of its own when asynchronous. False when a synchronous launch did not start the
    // program (none there, or one that cannot run), or no thread could be made for an asynchronous
    // one; a failure is logged.
    static bool LaunchCommandUsingShell(const std::u16string& file, const std::u16string& parameters,
                                        const std::u16string& verb, bool hidden, bool asynchronous);
    // Returns once every asynchronous launch has been made (each takes no longer than the shell's
    // start of its program): a program calls it before it ends, so that no launching thread runs
    // into the process's clean-up.
    static void WaitForAsynchronousLaunches();
    // Wait modes: 0 none, 1 until the process waits for input, 2 at most 60 s for its end.
    // True when the process was created, so a caller can tell the user when it was not.
    static bool LaunchCommand(const std::u16string& commandLine, int waitMode);
    // Fills an open-command template: the template is split into arguments first and "%1" and
    // "%L" are replaced by the path inside each argument, once; the program is started with that
    // argument vector, so the path stays one argument whatever it holds. True when it started.
    static bool LaunchOpenCommand(const std::u16string& commandTemplate, const std::u16string& path, int waitMode);
    // The system's Open With for the file; false when it could not be started (where no program
    // offers it), so that a caller can tell the user that nothing opened the file.
    static bool LaunchOpenAsCommand(const std::u16string& path);
    static std::int64_t ShellExecuteFile(HWND owner, const std::u16string& file, const std::u16string& parameters);
    static bool ShowOpenWithDialog(HWND owner, const std::u16string& file);
    static bool OpenFileWithShell(const std::u16string& file);
    static bool OpenFileWithShellA(const std::string& file);
    // Start the help viewer with the help text; true when it started, else false with the last
    // error set (and logged).
    static bool LaunchHtmlHelp(const std::u16string& parameters);
    static bool LaunchHtmlHelpInFolder(const std::u16string& parameters, const std::u16string& folder);
    // Registry open-command templates; empty when missing or when the name holds a separator.
    static std::u16string GetOpenCommandForFileType(const std::u16string& type);
    static std::u16string GetApplicationOpenCommand(const std::u16string& application);
    static void SetApplicationOpenCommand(const std::u16string& application, const std::u16string& command);
    static DWORD GetWindowsMajorVersion();
    // The command registered for opening .pdf files (HKLM classes); empty when none is.
    static std::u16string GetPDFOpenCommand();

    // -----------------------------------------------------------------------------------------
    // System, window and rich-edit helpers (nothing here logs)
    // -----------------------------------------------------------------------------------------
    // The major version exactly 6 (6.0 to 6.3).
    static bool IsWindowsMajorVersion6();
    // The system's text for an error or status code, with its line end; empty when none.
    static std::u16string SystemErrorMessage(DWORD code);
    // Makes the window the foreground window (restoring it when minimized, showing it otherwise);
    // true at once, with nothing changed, when it already is.
    static bool ForceForegroundWindow(HWND window);
    // The registered message that ends every open dialog of the document services as Cancel;
    // 0 when registration fails.
    static UINT GetCloseDialogsMessage();
    // Sends it to every top-level window (giving up on hung ones after 5 s); nonzero when sent.
    static LRESULT BroadcastCloseDialogsMessage();
    // An empty folder loads the bare name through the search path; otherwise only the folder's
    // file is tried, by its full path. Null when it cannot be loaded.
    static HMODULE LoadLibraryFromFolder(const std::u16string& name, const std::u16string& folder);
    static HMODULE LoadLibraryFromFolderA(const std::string& name, const std::string& folder);
    // Null for an empty name.
    static HMODULE LoadLibraryByName(const std::u16string& name);
    static HMODULE LoadLibraryByName(const std::string& name);
    // Through a hidden rich-edit control created on the calling thread. RtfToText reads the RTF
    // up to its first NUL; TextToRtf consumes `text` and writes RTF in the code page. False when
    // the control cannot be created; the out text is cleared first otherwise.
    static bool RtfToText(HINSTANCE instance, const std::string& rtf, std::u16string& text);
    static bool TextToRtf(HINSTANCE instance, std::u16string& text, std::string& rtf, UINT codePage);
    // The number after the first "\ansicpg" (read from its next 5 characters), else the ANSI
    // code page.
    static UINT CodePageFromRtf(const std::string& rtf);
    // Rich-edit stream callbacks: 0 to go on, 1 to abort. The cookie of RtfStreamIn is internal
    // to RtfToText; TextStreamIn consumes a std::u16string from its front, TextStreamOut appends
    // to one (up to a zero code unit), RtfStreamOut appends to a std::string (up to a zero byte).
    static DWORD RtfStreamIn(DWORD_PTR cookie, LPBYTE buffer, LONG bytes, LONG* done);
    static DWORD TextStreamIn(DWORD_PTR cookie, LPBYTE buffer, LONG bytes, LONG* done);
    static DWORD TextStreamOut(DWORD_PTR cookie, LPBYTE buffer, LONG bytes, LONG* done);
    static DWORD RtfStreamOut(DWORD_PTR cookie, LPBYTE buffer, LONG bytes, LONG* done);

    // -----------------------------------------------------------------------------------------
    // Shell icons: file-type icons, icon overlays and caches
    // -----------------------------------------------------------------------------------------
    // Makes the shell work out the icon overlay of a new, empty "temp<n>.lnk" in the temporary
    // folder (which loads the overlay handlers into this process) and removes that file again.
    // The shell's image list of small icons, 0 when it gives none.
    static HIMAGELIST PrimeShellIconOverlays();
    // Changes the user's "Shell Icon Size" by one and back, announcing each change to every
    // top-level window, so that the shell draws its icons anew. A size that is missing or not a
    // number is announced without being written. False only when an exception was caught.
    static bool RefreshShellIconCache();
    // The icon location ("path,index") of the type of an extension (without its dot): the
    // user's own choice of class first, then the class of HKCR ".<extension>", its "CurVer".
    // When none is found, the lookup trace: "<LOG>\n", one line per step, "<ENDLOG>\n".
    static std::u16string GetDefaultIconForExtension(const std::u16string& extension);
    // The class's "DefaultIcon" without quotes; for icons that depend on the file ("%1") the
    // machine's own entry, else a fixed fallback. Empty for a class without "DefaultIcon".
    static std::u16string DefaultIconForProgId(const std::u16string& progId);
    // Environment variables replaced; the text unchanged when it cannot be expanded.
    static std::u16string ExpandEnvironmentStrings(const std::u16string& text);
    // Splits "path,index" (pieces trimmed of blanks, tabs and line ends); index 0 when there is
    // no number.
    static void IconLocationFromString(const std::u16string& text, std::u16string& path, int& index);
    // The icon of the type of an extension, null when there is none (DestroyIcon it).
    static HICON IconForExtension(HINSTANCE instance, const std::u16string& extension);
    // Deletes the thumbnail caches (when `purge` is set and the system is newer than version 5),
    // loads the overlay handlers and announces changed associations. Bits: 0x1 a cache file
    // could not be deleted, 0x10 the overlay handlers could not all be loaded.
    static int PurgeThumbnailCache(bool purge);

    // -----------------------------------------------------------------------------------------
    // The browser's protected mode
    // -----------------------------------------------------------------------------------------
    // The user's low-integrity application-data folder (created when missing); empty when it
    // cannot be determined.
    static std::u16string LocalLowFolderPath();
    // The folder the browser grants this process for writing, else LocalLowFolderPath; one
    // trailing separator removed. Empty when neither is known.
    static std::u16string WriteableFolderPath();
    // True only when the browser reports protected mode with a flag of exactly 1.
    static bool IsProtectedModeProcess();

    // -----------------------------------------------------------------------------------------
    // Zip-wrapped protected files (nothing here throws or logs)
    // -----------------------------------------------------------------------------------------
    // The archive's global comment (at most its first 256 bytes, in the ANSI code page); empty
    // when the archive cannot be opened or has none.
    static std::u16string GetZipArchiveComment(const std::u16string& archivePath);
    // Copies the entry named exactly `entryName` (letter case included) into a new file at
    // `outputPath`. True only when every byte the archive declares was read, its CRC matched and
    // everything was written; on any failure after the output was created it is removed again.
    // The archive is closed before the function returns, whatever the outcome.
    static bool ExtractZipEntryToFile(const std::u16string& archivePath, const std::u16string& entryName,
                                      const std::u16string& outputPath);
    // The open handle of the zip reader's file functions.
    struct ZipFileHandle {
        HANDLE file = nullptr;
        DWORD lastError = 0;
    };
    // The zip reader's file-open function: `fileName` in UTF-8, `mode` the reader's bits (read 1
    // in the low two bits, existing 4, create 8). A new ZipFileHandle (the reader's close
    // function closes its file and frees it), or null.
    static void* OpenZipFileW(void* opaque, const char* fileName, int mode);
};

// The thumbnail-cache purge (when asked) and the icon refresh after a change of associations,
// under the name the desktop program uses: KrBase::PurgeThumbnailCache's status bits.
int RefreshShellIcons(bool purge);

// The block an asynchronous shell launch hands to its thread, which owns and frees it.
struct KrShellExecuteThreadData {
    std::u16string verb;
    std::u16string file;
    std::u16string parameters;
    std::u16string directory;  // used only when not empty
    bool hidden = false;
};
// The thread routine: 0 done, 1 for a null block. Takes ownership of the block.
DWORD ShellExecuteInThreadProc(KrShellExecuteThreadData* data);

// The guard of a file that a command reads, changes and writes as one act: the file opened for
// reading and writing while others may only read it, so that a second guard of it is refused at
// once (in use) for as long as this one is held, never waited for. The holder itself may still
// rename a new version over the file or delete it, which its guard shares.
class FileLocker {
public:
    FileLocker() = default;
    explicit FileLocker(std::u16string path) : path_(std::move(path)) {}
    ~FileLocker() { Unlock(); }
    FileLocker(const FileLocker&) = delete;
    FileLocker& operator=(const FileLocker&) = delete;
    // True when the file is now open and locked, and its path still leads to it; otherwise
    // LastError() tells why: ERROR_SHARING_VIOLATION while another guard holds it (or it was
    // replaced each time it was opened), ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED (read-only or
    // forbidden), ERROR_WRITE_PROTECT (a read-only file system)...
    bool Lock();
    // True when a handle was held and has been closed.
    bool Unlock();
    DWORD LastError() const { return error_; }
    bool Held() const { return handle_ != nullptr; }
    // Whether the path still leads to the file held: false once another program removed, renamed
    // or replaced it, and when nothing is held; true where it cannot be told (the name cannot be
    // reached now).
    bool StillNamed() const;
    // The file held is known by `path` now (it was renamed there while held).
    void Renamed(std::u16string path) { path_ = std::move(path); }
    // The handle held (null when none): its holder reads, checks and wipes the very file it guards
    // through it.
    HANDLE Handle() const { return handle_; }
    const std::u16string& Path() const { return path_; }

private:
    std::u16string path_;
    HANDLE handle_ = nullptr;
    DWORD error_ = ERROR_SUCCESS;
};
// The watch thread's routine: ERROR_SUCCESS once the file could be locked, the reason when it
// never can be, 1 for a null argument. Takes ownership of the path.
DWORD FileUnLockCheckThreadProc(std::u16string* path);

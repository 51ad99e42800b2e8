// Attachments of Outlook Express notes, which Outlook Express lets out only through its windows:
// the files behind a compose window's attachment list, the attachments Outlook Express saves
// itself through its Save Attachments dialog, removal by selecting and pressing Delete, and files
// added through its Insert Attachment dialog; and the plug-in's temporary folders, which hold
// every file the plug-in writes and go when it unloads. Logs on "KROE.KrAttachmentHandler" and
// "KROE.TempFilesHandler".
//
// Every operation runs on the Outlook Express thread of the note it works on; the simulated
// commands run Outlook Express's modal dialogs inside their SendMessage.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/com_stream.h"
#include "platform/html.h"
#include "platform/ui.h"

class KrOEUtility;
struct IMessageEncryptor;
struct ITemporaryMessage;

// One attachment: its name as Outlook Express lists it (without the size), the file that holds
// it, and its list position (a running number when read through Save Attachments, -1 when saved
// from a displayed message).
struct KrAttachmentInfo {
    std::u16string name;
    std::u16string path;
    int listIndex = -1;
};

// Temporary folders. Every folder the plug-in makes is private (0700) and every file in it 0600,
// and held by this process until it removes it (platform::CreateHeldTemporaryFolder): the
// decrypted files of a plug-in killed on the way are swept when the next program starts.
//
// A new unique folder "<temp>/oea<hex>.tmp", made in one step under a fresh name and remembered
// for RemoveTempFolders; false when "temp" is not set or no folder could be made.
bool GetTempFolderW(std::u16string& path);
// Deletes the folder's content, inner folders included, but not the folder; false when something
// could not be deleted (it stays, the rest goes) or the folder cannot be listed.
bool DeleteTempFolder(const std::u16string& folder);
// At unload: removes the unique folders this process made and the save folder when this process
// made it, each only while it is still the very folder made and held (never another process's
// folder, nor one made again under its name). A folder that cannot be removed stays and is named
// in the debugger output. False when "temp" is not set.
bool RemoveTempFolders();
// Records that this process made the save folder, so that RemoveTempFolders removes it.
void RememberSaveFolder();
// The code page of the brand's character set (65001 without an encryptor or a character set).
UINT GetBrandCodePage(IMessageEncryptor* encryptor);

// The name that marks the wrapper attachment of a protected message.
inline constexpr char16_t kWrapperAttachmentName[] = u"message_qln.html";

class KrAttachmentHandler {
public:
    KrAttachmentHandler(std::shared_ptr<KrOEUtility> utility, HWND noteWindow, HWND attachmentList);
    ~KrAttachmentHandler();
    KrAttachmentHandler(const KrAttachmentHandler&) = delete;
    KrAttachmentHandler& operator=(const KrAttachmentHandler&) = delete;

    // The send path.
    bool ExtractAttachmentsFromComposeMsgWnd();
    void RemoveAllAttachmentsFromComposeMsgWnd();
    bool InsertProcessedAttachmentsInToComposeMsgWnd(ITemporaryMessage* message, IMessageEncryptor* encryptor);
    // Writes the named streams into a new unique folder (the wrapper converted from UTF-8 to
    // `codePage`, every other attachment byte for byte) and inserts them; without streams the
    // attachments read at the start are inserted again.
    bool InsertAttachmentStreams(const std::vector<std::pair<std::u16string, IStream*>>& streams, UINT codePage);
    // The two halves of the above, so that a caller can have every file written before it
    // changes anything in the note. Preparing writes the files and gives the quoted list for
    // Outlook Express's Insert Attachment dialog, touching nothing in the note; false when an
    // attachment cannot be read or written. An empty list means there is nothing to insert.
    bool PrepareProcessedAttachments(ITemporaryMessage* message, IMessageEncryptor* encryptor, std::u16string& list);
    bool PrepareAttachmentStreams(const std::vector<std::pair<std::u16string, IStream*>>& streams, UINT codePage,
                                  std::u16string& list);
    void InsertPreparedAttachments(const std::u16string& list);
    static void RemoveAdditionalAttachmentReference(IHTMLElement* body);
    // Where the last preparation failed to write a file: the file and the system's error (0 when
    // none was written or none failed).
    const std::u16string& UnwrittenFile() const { return unwrittenFile_; }
    DWORD UnwrittenError() const { return unwrittenError_; }

    const std::vector<std::unique_ptr<KrAttachmentInfo>>& Attachments() const { return attachments_; }
    int UnencryptableCount() const { return unencryptableCount_; }
    void AddUnencryptable() { ++unencryptableCount_; }
    bool EmlPresent() const { return emlPresent_; }
    bool MissingFile() const { return missingFile_; }
    bool EmbeddedImages() const { return embeddedImages_; }
    void SetEmbeddedImages(bool present) { embeddedImages_ = present; }

    // Members that need no handler object.
    static void SimulateSaveAttachments(HWND window);
    // Sends Insert File Attachment to `window` (the active window when null) while its dialog is
    // to take `files`, the quoted paths.
    static void SimulateInsertAttachments(HWND window, const std::shared_ptr<KrOEUtility>& utility,
                                          const std::u16string& files);
    static void ExtractArrayOfSavedAttachments(std::vector<std::unique_ptr<KrAttachmentInfo>>& attachments,
                                               int& wrapperIndex);
    static bool GetAttachmentSavePath(std::u16string& path);
    static bool RenameAttSaveDirToUniqueName(std::u16string& path);
    static bool MakeDecryptedAttachmentsStringList(const std::u16string& folder, std::u16string& list);
    static bool GetDecryptedAttachmentInfo(const std::u16string& folder, WIN32_FIND_DATAW& entry);
    // Saves one decrypted attachment under a name the person chooses: true when saved; false when
    // the person cancelled or would not replace a file, or the save failed (told with its reason).
    static bool SaveAttachment(HWND owner, const std::u16string& path);
    // The plug-in's Save Attachments dialog over the decrypted files, owned by the active window:
    // 1, or 0 when an attachment the person chose was not saved (each told, with why).
    static int SaveDecryptedAttachments(const std::vector<std::u16string>& paths);
    static bool CheckUnsupportedAttachment(const std::u16string& name);
    static int ShowUnsupportedAttachmentPrompt(HWND owner);
    static int ShowMissingFilesPrompt(HWND owner);

private:
    // 0 success, 1 failure, 99999 when Outlook Express saved nothing.
    int ExtractAttachmentsFromSavedAttachments();
    void Append(const std::u16string& name, const std::u16string& path, int index);

    std::vector<std::unique_ptr<KrAttachmentInfo>> attachments_;
    HWND attachmentList_ = nullptr;
    HWND noteWindow_ = nullptr;
    std::shared_ptr<KrOEUtility> utility_;
    std::u16string unwrittenFile_;
    DWORD unwrittenError_ = 0;
    int unencryptableCount_ = 0;
    bool emlPresent_ = false;
    bool missingFile_ = false;
    bool embeddedImages_ = false;
};

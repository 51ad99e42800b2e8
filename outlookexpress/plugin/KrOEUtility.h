// The plug-in's process-wide utility object: the mail session, the count of attached windows,
// the Outlook Express and Windows versions, the options the send path reads, and the small file,
// text and message-box helpers every window shares. Logs on "KROE.KrOEUtility".
//
// The attach code guards the object with the plug-in's one mutex; the helpers that only compute
// (FormatFileSize and the array functions) touch no state and need none.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mailcom/KrCOM2Lib.h"
#include "platform/com_ptr.h"
#include "platform/ui.h"

class KrOEUtility {
public:
    KrOEUtility();
    ~KrOEUtility();
    KrOEUtility(const KrOEUtility&) = delete;
    KrOEUtility& operator=(const KrOEUtility&) = delete;

    // Creates the mail session and starts it for `parent`; false (after the error box) on failure.
    bool Initialize(const std::string& applicationName, HWND parent);
    int UnInitialize();
    bool HasSession() const { return static_cast<bool>(plugin_); }
    IPlugin* Session() const { return plugin_.Get(); }

    void AddAttachWindowCount();
    void SubtractAttachWindowCount();
    int GetAttachWindowCount() const { return attachCount_; }

    int OEVersion() const { return oeVersion_; }
    int WindowsVersion() const { return windowsVersion_; }
    const std::u16string& ProductText() const { return productText_; }
    const std::string& ApplicationName() const { return applicationName_; }
    std::u16string& DebugPath() { return debugPath_; }

    // The hand-over of file names to Outlook Express's Insert Attachment dialog. Notes run on
    // threads of their own and each may insert at the same time as another, so the list, the
    // insert flag and the guard belong to the note window the command goes to (the dialog's
    // owner): a dialog is only ever filled with its own note's files.
    class PendingInsertion {
    public:
        // Holds `files` for `note` and sets its insert flag until destroyed; an insertion the
        // same note had begun before is back in place afterwards.
        PendingInsertion(KrOEUtility& utility, HWND note, std::u16string files);
        ~PendingInsertion();
        PendingInsertion(const PendingInsertion&) = delete;
        PendingInsertion& operator=(const PendingInsertion&) = delete;

    private:
        KrOEUtility& utility_;
        HWND note_;
        bool hadPrevious_ = false;
        std::u16string previousFiles_;
    };
    // Whether the plug-in is inserting into `note` and no dialog of it is being filled.
    bool IsInsertPending(HWND note) const;
    // The files of `note`'s insertion, taking its guard (false, and nothing taken, when there is
    // no insertion or the guard is held); ReleaseInsertGuard gives the guard back.
    bool TakePendingAttachments(HWND note, std::u16string& files);
    void ReleaseInsertGuard(HWND note);
    // Whether the plug-in is inserting into any note.
    bool IsInsertInProgress() const;

    int spellCheckOnSend = 0;
    std::atomic<int> spellChecked = 0;

    static bool KrGetFileSize(const std::u16string& path, DWORD& size);
    static bool DoesFileExist(const std::u16string& path);
    static bool DoesDirExist(const std::u16string& path);
    static std::u16string FormatFileSize(DWORD size);
    static bool GetDimensionsOfTextInPixels(HWND window, const std::u16string& text, SIZE& size);
    static bool FindStringInArray(const std::u16string& text, const std::vector<std::u16string>& array);
    static void AppendStringToArrayMembers(std::vector<std::u16string>& array, const std::u16string& suffix);
    static void RemoveFileSizeFromAttachmentName(std::u16string& name, double& size);
    static void RemoveFileSizeFromAttachmentName(std::vector<std::u16string>& names);
    static void OpenFile(const std::u16string& path, HWND owner);
    static void ShowFileopenExecutableFileWarning(HWND owner, const std::u16string& fileName,
                                                  const std::u16string& extension);
    static bool SmartShellExecuteW(const std::u16string& path, const std::u16string& verb);
    static bool ReadOEOptionFromReg(DWORD& value);
    static HRESULT WrapconvertHTMLtoPlainW(const char16_t* html, BSTR* text);
    static bool WriteStreamToFile(const std::u16string& path, IStream* stream);
    static void DisplayKrErrorMessage();
    static void DisplayOEWarning(UINT stringId);
    static void StringSafeError(HRESULT result, const char* sourceFile, int line);

private:
    int attachCount_ = 0;
    std::string applicationName_;
    platform::com::ComPtr<IPlugin> plugin_;
    bool comInitialized_ = false;
    int oeVersion_ = -1;
    int windowsVersion_ = 0;
    std::u16string productText_;
    std::u16string debugPath_;
    struct Insertion {
        std::u16string files;
        bool guard = false;
    };
    mutable std::mutex insertionsMutex_;
    std::map<HWND, Insertion> insertions_;
};

// Starts the manager program and opens the help file for the suite's menu.
class KrMenuHandler {
public:
    virtual ~KrMenuHandler() = default;
    // Starts the manager program with `mode` ("enrollments", "about", "support").
    virtual HRESULT InvokeKrManager(const std::string& mode);
    // Opens the help file in the system's help viewer: S_OK. Where the viewer does not start, the
    // person is told, in a box over `owner`, where the help file is or that it is not on this
    // computer: E_FAIL.
    virtual HRESULT ShowHelp(HWND owner = nullptr);
};

// HTML text to its plain text through the system's HTML document; E_INVALIDARG for a null argument.
HRESULT convertHTMLtoPlainW(const char16_t* html, std::u16string& text);

// The plug-in's version, as the session records it.
inline constexpr char16_t kKrOEComponentId[] = u"KROEP/4.6.3.1";

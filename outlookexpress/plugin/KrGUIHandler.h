// One handler per attached Outlook Express main or note window: it finds the child windows that
// matter by class, caption and id, reads the message fields shown in them, subclasses further
// children, and adds the suite's menu button and the Send Secure button. Logs on
// "KROE.KrGUIHandler".
//
// Every operation runs on the thread of the window it belongs to; handles are looked up again
// whenever Outlook Express may have replaced a window.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/html.h"
#include "platform/ui.h"

class KrOEUtility;
class KrPluginUI;

// Window kinds.
inline constexpr int MAIN_WIN_TYPE = 1;
inline constexpr int COMPOSE_WIN_TYPE = 2;
// Note kinds.
inline constexpr int kNoteUnknown = 0;
inline constexpr int kNoteRead = 1;
inline constexpr int kNoteWrite = 2;

// Command ids of the plug-in's controls and of Outlook Express's own buttons.
inline constexpr int kMenuButtonCommand = 30011;
inline constexpr int kSendSecureCommand = 6858;
inline constexpr int kOESendCommand = 40411;
inline constexpr int kOESignCommand = 40299;
inline constexpr int kOECheckNamesCommand = 40264;
inline constexpr UINT_PTR WATCH_TOOLBAR_TIMER = 263;
// The signer button, its icon, and the suite's attachment list in a read window's envelope.
inline constexpr int kSignerButtonId = 9001;
inline constexpr int kSuiteAttachmentListId = 1000;
// The suite's menu items.
inline constexpr UINT kMenuManager = 11;
inline constexpr UINT kMenuAbout = 12;
inline constexpr UINT kMenuHelp = 13;
inline constexpr UINT kMenuSupport = 14;

// Window property names.
inline constexpr char16_t kOldProcProperty[] = u"oldproc";
inline constexpr char16_t kAttachedGUIProperty[] = u"AttachedGUI";
inline constexpr char16_t kDecryptionInfoProperty[] = u"DecryptionInfo";

// The decryption record a body window carries, owned by its property.
struct DecryptStatus {
    int version = -1;
    std::u16string body;
    std::vector<std::u16string> attachmentPaths;
    std::u16string folder;
    int decrypted = 0;
};

class KrGUIHandler {
public:
    KrGUIHandler(std::shared_ptr<KrOEUtility> utility, KrPluginUI* pluginUI, HWND attached);
    ~KrGUIHandler();
    KrGUIHandler(const KrGUIHandler&) = delete;
    KrGUIHandler& operator=(const KrGUIHandler&) = delete;

    // Discovery and state.
    void CreateMainWindowGUI(HWND window, int windowType);
    void InitializeGUI();
    void FindOEEnvelopeWindows();
    void ShuffleWindows();
    HWND FindExplorerWindow(HWND parent, int mode);
    HWND FindMessageListWindow(HWND mainWindow);
    HWND FindAttachmentListWindow(HWND window);
    bool IsAttachedWndEmailComposeWnd();
    bool IsFileMenuOfEmailComposeWnd(int itemIndex, HMENU menu);
    bool IsUserEditingMailSource();
    bool IsMessageWClassNameRichEditW();
    bool IsHTMLFormattedMessage();
    bool IsGUICreated() const { return guiCreated_; }
    bool IsComposeWrite() const { return composeWrite_; }
    bool IsOEActionInProgress();

    // Fields of the window.
    std::u16string GetSenderW();
    std::u16string GetSubjectW();
    void SetBlankSubject();
    std::u16string GetFromAddressW();
    // The body: the HTML body element (the caller owns the reference) or the rich edit.
    bool GetMessageText(IHTMLElement** body, HWND* richEdit);
    bool IsSignButtonPressed();
    bool ClickCheckNames();

    // Subclassing.
    bool AttachExplorerProc(int mode);
    bool SubclassOEMsgViewWnd();
    void SubClassMimeEditWindow();
    void SubclassOEInfoWindow();

    // Dialogs the plug-in provokes itself (Save Attachments, Insert Attachment, the spelling
    // dialog and the warnings of its own Send), recognised and answered without the user.
    bool IsSaveAttachmentsWindow(HWND dialog);
    bool HandleSaveAttachmentsWindow(HWND dialog);
    bool HandleInsertAttachmentWindow(HWND dialog);
    bool IsSpellChkWndAfterEncryption(HWND dialog);
    bool IsSpellHaltWarningAfterEncryption(HWND dialog);
    bool IsSendPicWarningAfterEncryption(HWND dialog);
    void SuppressOEWarning(HWND dialog);
    // Armed by the send path once the protected message has replaced the clear one.
    void SetMissingPicturesArmed(bool armed) { missingPicturesArmed_ = armed; }
    bool IsMissingPicturesArmed() const { return missingPicturesArmed_; }

    // Reset.
    void ResetExplorer();
    bool ResetDecryptionInfoProp();
    bool DestroyWindow();
    // Leaves the decrypted view of a read note: envelope, record and body window.
    void RemoveVMessage();
    // Decrypts what the preview pane shows now; true when a protected message was decrypted.
    bool InvokeDecryptionInPreviewPane();

    // The decrypted view (see KrDecryptedView.cpp).
    bool IsSecureMessageWindow(int* version = nullptr);
    bool GetDecryptedAttachmentsLocationFromWndProp(std::u16string& folder);
    bool GetDecryptedAttachmentsFromWndProp(std::vector<std::u16string>& paths);
    void SubClassAndCustomizeOEEnvelopeWindow();
    void AddDecryptedAttachmentsToListControl(int first);
    void DeleteSecureAttachmentsFromListControl(int count);
    void AutoSizeListCtrlColumns();
    void ResizeWindowsForAttachmentListControl();
    void ResetOEEnvelopeWindow();
    void SubclassPaperClip();
    bool IsPaperClipBarShown();
    bool AddSignerButton();
    bool MoveSignerButton();
    // Whether `window` shows another add-on's toolbar (a visible child "PLX_CONTEXT_UI").
    bool IsOtherBarAdded(HWND window);
    void SetSignerInfo(const std::string& address, const std::string& district, const std::string& message);
    void ShowSignerDialog();
    bool HandleAttachmentsInForwardSecureComposeWnd(HWND compose);
    bool RemoveAttachmentsFromComposeWnd(HWND window);
    bool AttachFilesToComposeWnd(const std::u16string& folder);
    bool AddPendingAttachments(const std::u16string& files);

    // The suite's menu button and the Send Secure button.
    bool AddMenuToolbarButtonCore();
    bool AddMenuToolbarButton();
    bool AddToolbarButton();
    bool ShowMainGUI(const RECT& button, const RECT& menuBar);

    // The windows found, for the window procedures and the unload.
    HWND AttachedWindow() const { return attached_; }
    HWND MenuBar() const { return menuBar_; }
    HWND Toolbar() const { return toolbar_; }
    HWND Rebar() const { return rebar_; }
    HWND MessageList() const { return messageList_; }
    HWND MessageView() const { return messageView_; }
    HWND Explorer() const { return explorer_; }
    HWND MimeEditServer() const { return mimeEdit_; }
    HWND Envelope() const { return envelope_; }
    HWND AttachmentList() const { return attachmentList_; }
    HWND ToField() const { return toField_; }
    HWND CcField() const { return ccField_; }
    HWND BccField() const { return bccField_; }
    HWND SubjectField() const { return subjectField_; }
    HWND SenderField() const { return senderField_; }
    HWND SignerWindow() const { return signerWindow_; }
    HWND PaperClip() const { return paperClip_; }
    HWND InfoWindow() const { return infoWindow_; }
    int ColumnWidth() const { return columnWidth_; }
    const std::string& SignerAddress() const { return signerAddress_; }
    const std::string& SigningDistrict() const { return signingDistrict_; }
    const std::string& SignatureMessage() const { return signatureMessage_; }
    int WindowType() const { return windowType_; }
    int NoteKind() const { return noteKind_; }
    int MenuButtonIndex() const { return menuButtonIndex_; }
    bool IsExplorerAttached() const { return explorerAttached_; }
    void SetDecrypted(bool decrypted) { decrypted_ = decrypted; }
    bool IsDecrypted() const { return decrypted_; }
    void SetDecrypting(bool decrypting) { decrypting_ = decrypting; }
    bool IsDecrypting() const { return decrypting_; }
    void SetExplorerAttached(bool attached) { explorerAttached_ = attached; }
    bool PaperClipPresent() const { return paperClipPresent_; }
    void SetPaperClipPresent(bool present) { paperClipPresent_ = present; }
    bool OtherBarPresent() const { return otherBarPresent_; }
    void SetOtherBarPresent(bool present) { otherBarPresent_ = present; }
    // The message list's click tracking: pending selection, body ready, selection step, and the
    // capture count.
    int* Selection() { return selection_; }
    int& CaptureCount() { return captureCount_; }
    // The suite's menu while it is open (the menu-bar procedure and its message filter).
    HMENU PopupMenu() const { return popupMenu_; }
    void ForgetPopupMenu() { popupMenu_ = nullptr; }
    bool& MenuOpen() { return menuOpen_; }
    HHOOK& MenuHook() { return menuHook_; }
    RECT& MenuButtonRect() { return menuButtonRect_; }
    int& CurrentMenuIndex() { return currentMenuIndex_; }
    bool AttachmentsUpdated() const { return attachmentsUpdated_; }
    // The File menu of a compose note, once Send Secure was put into it, and whether the menu
    // being opened is that File menu.
    HMENU& FileMenu() { return fileMenu_; }
    bool& FileMenuFlag() { return fileMenuFlag_; }
    // The message list is being destroyed: it is never subclassed again.
    void ReleaseMessageList()
    {
        releasedMessageList_ = messageList_;
        messageList_ = nullptr;
    }
    void ForgetInfoWindow() { infoWindow_ = nullptr; }
    const std::shared_ptr<KrOEUtility>& Utility() const { return utility_; }

private:
    void Log(int level, const char* function, const std::string& text) const;
    std::u16string RichEditClass() const;

    std::shared_ptr<KrOEUtility> utility_;
    KrPluginUI* pluginUI_ = nullptr;
    HMODULE accessibility_ = nullptr;
    UINT htmlObjectMessage_ = 0;
    HRESULT (*objectFromLresult_)(LRESULT, REFIID, WPARAM, void**) = nullptr;
    bool guiCreated_ = false;
    std::string signerAddress_, signingDistrict_, signatureMessage_;
    HWND releasedMessageList_ = nullptr;
    HWND infoWindow_ = nullptr;
    int noteKind_ = kNoteUnknown;
    HWND rebar_ = nullptr;
    HWND explorer_ = nullptr;
    HWND mimeEdit_ = nullptr;
    HWND messageList_ = nullptr;
    HWND messageView_ = nullptr;
    HWND attached_ = nullptr;
    HWND toField_ = nullptr, ccField_ = nullptr, bccField_ = nullptr;
    HWND envelope_ = nullptr;
    HWND attachmentList_ = nullptr;
    HWND senderField_ = nullptr;
    HWND subjectField_ = nullptr;
    HWND menuBar_ = nullptr;
    HWND toolbar_ = nullptr;
    HMENU popupMenu_ = nullptr;
    int selection_[3] = {-1, 1, 0};
    bool explorerAttached_ = false;
    int captureCount_ = 0;
    int windowType_ = 0;
    bool composeWrite_ = false;
    bool decrypted_ = false;
    int menuButtonIndex_ = -1;
    bool missingPicturesArmed_ = false;
    bool decrypting_ = false;
    bool menuOpen_ = false;
    HHOOK menuHook_ = nullptr;
    RECT menuButtonRect_{};
    int currentMenuIndex_ = 0;
    HWND signerWindow_ = nullptr;
    HIMAGELIST savedImageList_ = nullptr;
    bool attachmentsUpdated_ = false;
    bool paperClipPresent_ = true;
    bool otherBarPresent_ = false;
    int columnWidth_ = 0;
    HWND paperClip_ = nullptr;
    HMENU fileMenu_ = nullptr;
    bool fileMenuFlag_ = false;
};

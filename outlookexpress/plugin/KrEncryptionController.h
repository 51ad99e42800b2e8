// The send path of a compose window: the checks before a note may go out, the hand-over of the
// note to the mail server's encryptor, and the result written back into the window (body through
// its HTML document, attachments through Outlook Express's own commands) before Outlook Express
// sends it. One controller per Send Secure or Send command. Logs on
// "KROE.KrEncryptionController".
#pragma once

#include <memory>
#include <string>

#include "platform/com_ptr.h"
#include "platform/html.h"
#include "platform/ui.h"

class KrOEUtility;
class KrGUIHandler;
class KrAttachmentHandler;
class KrRecipientHandler;
struct ITemporaryMessage;
struct IMessageEncryptor;

// Outlook Express's commands the send path sends to a compose window.
inline constexpr int kOESpellingCommand = 40263;
inline constexpr int kOEHtmlFormatCommand = 40258;
// The second parameter of the plug-in's own Send, which the window procedures let through.
inline constexpr LPARAM kPluginSendMarker = 111;

class KrEncryptionController {
public:
    KrEncryptionController(std::shared_ptr<KrOEUtility> utility, KrGUIHandler* handler);
    ~KrEncryptionController();
    KrEncryptionController(const KrEncryptionController&) = delete;
    KrEncryptionController& operator=(const KrEncryptionController&) = delete;

    // True: the note is to be sent now (SimulateSendAction).
    bool ProcessSecureSend();
    // True: Outlook Express's own Send may go on.
    bool ProcessInsecureSend();
    void SimulateSendAction();
    // The checks of a secure send; also asked by the prompt object when the server's rules want
    // an ordinary Send to go out protected.
    bool PerformChecksBeforeEncryption();

    // Steps, public for the prompt object and the tests.
    bool InitializeEncryptor();
    bool PrepareForProcessingMessage(bool insecure);
    bool ProcessMessage(bool insecure);
    bool CheckForEmptySubject();
    bool IsEmbededImageFoundInMessageBody();
    void SetHtmlTitleToBlank();

    KrAttachmentHandler* AttachmentHandler() const { return attachments_.get(); }
    KrRecipientHandler* RecipientHandler() const { return recipients_.get(); }
    bool BlankSubjectAccepted() const { return blankSubjectAccepted_; }

private:
    // The body of the note as it stands: its element (HTML) or its rich edit (plain text).
    bool ReadBody();
    bool WriteBody(const std::u16string& format, const std::u16string& body);
    // Writes the result's attachments (or lists the note's own to put back) without changing the
    // note; false, logged, when they cannot be written.
    bool PrepareAttachments(ITemporaryMessage* temporary, IMessageEncryptor* encryptor, std::u16string& list);
    // Replaces the note's attachments by a prepared list.
    void ReplaceAttachments(const std::u16string& list);

    std::shared_ptr<KrOEUtility> utility_;
    std::unique_ptr<KrAttachmentHandler> attachments_;
    std::unique_ptr<KrRecipientHandler> recipients_;
    KrGUIHandler* handler_ = nullptr;
    std::u16string sender_, subject_, body_, bodyFormat_;
    bool blankSubjectAccepted_ = false;
    platform::com::ComPtr<IHTMLElement> bodyElement_;
    platform::com::ComPtr<IHTMLDocument2> document_;
    HWND richEdit_ = nullptr;
    bool html_ = false;
};

// The key of the plug-in's Outlook Express options under HKEY_CURRENT_USER, and its value that
// switches the empty-subject warning off ("Yes", any case).
std::u16string OEOptionsKeyPath();
inline constexpr char16_t kDoNotShowWarningSubject[] = u"DoNotShowWarningSUBJ";
// The empty-subject dialog's procedure.
INT_PTR CALLBACK EmptySubjectDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

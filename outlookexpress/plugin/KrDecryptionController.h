// The read path: shows a protected message decrypted in the Outlook Express window that displays
// it (the preview pane, a read window, or a compose window answering or forwarding it). It reads
// the displayed message out of the window, hands it to the mail session's decryptor as a received
// message, writes the decrypted body back into the body window and records the outcome in the
// body window's "DecryptionInfo" for the rest of the plug-in. Logs on "KROE.KrDecryptionController".
//
// One controller per decryption, on the thread of the window; only one decryption runs at a time
// in the whole system (a named mutex), later requests are refused rather than queued.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "KrAttachmentHandler.h"
#include "platform/com_bstr.h"
#include "platform/html.h"
#include "platform/ui.h"

class KrGUIHandler;
class KrOEUtility;

// The system-wide mutex that lets one decryption run at a time.
inline constexpr char16_t kDecryptMutexName[] = u"Global\\505b837a-4c46-47ef-af63-239b4ef28407";
// Where a text-armoured protected message starts in a body.
inline constexpr char16_t kOrvantaMarker[] = u"<!-------BEGIN ORVANTA MESSAGE BLOCK";

class KrDecryptionController {
public:
    KrDecryptionController(std::shared_ptr<KrOEUtility> utility, KrGUIHandler* handler);
    ~KrDecryptionController();
    KrDecryptionController(const KrDecryptionController&) = delete;
    KrDecryptionController& operator=(const KrDecryptionController&) = delete;

    // 1 when a protected message was decrypted into the window, 0 otherwise.
    int DecryptMessage(int windowType);

    // What the received-message object hands to the server.
    const std::u16string& ReceivedText() const { return receivedText_; }
    const std::u16string& ReceivedHtml() const { return receivedHtml_; }
    int ReceivedCodePage() const { return receivedCodePage_; }
    int DecryptedBodyCodePage() const { return decryptedBodyCodePage_; }
    const std::vector<std::unique_ptr<KrAttachmentInfo>>& ReceivedAttachments() const { return receivedAttachments_; }

    // Removes up to three FONT start tags that come right before the marker (changed in place).
    static void StripFontTagsBeforeOrvantaTag(std::u16string& html);
    // The background colour a decrypted body asks for in its BODY tag, "#ffffff" without one.
    static std::u16string BackgroundColorOf(const std::u16string* html);

private:
    bool InitDecryptMessage(int windowType, IHTMLElement** body, HWND* richEdit, int* failureResult);
    bool ProcessMessage(HWND parent, bool wrapperOnly);
    bool UpdateOEWithDecryptedData(IHTMLElement* body);
    void SetBackgroundColor(IHTMLElement* body, const std::u16string* html);
    bool SetDecryptionInfoAsWndProp(int decrypted);
    void ProcessFailure(HWND window, const char* text);
    // The folder Outlook Express saved the displayed message's attachments into, once read.
    void RemoveReceivedFolder();

    std::shared_ptr<KrOEUtility> utility_;
    KrGUIHandler* handler_ = nullptr;
    std::u16string decryptedBody_;
    bool hasDecryptedBody_ = false;
    std::u16string decryptedBodyFormat_;
    std::u16string attachmentFolder_;
    std::vector<std::u16string> decryptedAttachmentPaths_;
    int messageVersion_ = 0;
    std::u16string receivedText_;
    std::u16string receivedHtml_;
    int receivedCodePage_ = 65001;
    int decryptedBodyCodePage_ = 0;
    std::vector<std::unique_ptr<KrAttachmentInfo>> receivedAttachments_;
    HWND active_ = nullptr;
};

// The outgoing message of a compose window as the mail server reads it: sender, subject and body
// as the send path read them, the recipients and attachments from the send path's handlers while
// the server runs. Lives for one encryption call. Logs on "KROE.COEComposedMessage", the body
// only on "KROEVerbose.COEComposedMessage".
#pragma once

#include <string>

#include "KrOutlookExpressLib.h"
#include "mailcom/KrCOM2Lib.h"
#include "platform/com_object.h"

class KrGUIHandler;
class KrAttachmentHandler;
class KrRecipientHandler;

class COEComposedMessage final
    : public platform::com::Object<COEComposedMessage, IComposedMessage, IOEComposedMessage> {
    PLATFORM_DISPATCH_NONE

public:
    // Counted as a live object of the library until it goes.
    COEComposedMessage();

    // Filled by the send path before the server is asked; the handlers stay the caller's.
    void SetHandlers(KrGUIHandler* window, KrAttachmentHandler* attachments, KrRecipientHandler* recipients);
    void SetBccCount(LONG count) { bccCount_ = count; }
    void SetBody(const std::u16string& body, const std::u16string& format);
    void SetCodePage(LONG codePage) { codePage_ = codePage; }
    void SetSender(const std::u16string& sender) { sender_ = sender; }
    void SetSubject(const std::u16string& subject) { subject_ = subject; }

    STDMETHODIMP get_SenderAddress(BSTR* address) override;
    STDMETHODIMP get_Subject(BSTR* subject) override;
    STDMETHODIMP get_ToAddressCount(LONG* count) override;
    STDMETHODIMP get_ToAddressItem(LONG index, BSTR* address) override;
    STDMETHODIMP get_CcAddressCount(LONG* count) override;
    STDMETHODIMP get_CcAddressItem(LONG index, BSTR* address) override;
    STDMETHODIMP get_Body(BSTR* format, BSTR* originalFormat, LONG* originalCodepage, BSTR* body) override;
    STDMETHODIMP get_AttachmentCount(LONG* count) override;
    STDMETHODIMP get_AttachmentItem(LONG index, LONG* id, BSTR* name, IUnknown** stream) override;
    STDMETHODIMP get_IsChildOfSecureMessage(LONG* isChild) override;
    STDMETHODIMP get_RecipientAddressCount(LONG* count) override;
    STDMETHODIMP get_BccAddressCount(LONG* count) override;
    STDMETHODIMP get_BccAddressItem(LONG index, BSTR* address) override;
    STDMETHODIMP get_UnresolvedAddressCount(LONG* count) override;
    STDMETHODIMP AddressesIntersectGroup(SAFEARRAY* addresses, BSTR group, LONG* match) override;
    STDMETHODIMP get_UnencryptableAttachmentCount(LONG* count) override;
    STDMETHODIMP UpdateAttachmentItem(LONG index, LONG id, BSTR name, IUnknown* stream) override;
    STDMETHODIMP DoesMessageSupportActiveDirectoryEntries(LONG* supports) override;
    STDMETHODIMP LogMessageData() override;

private:
    KrGUIHandler* window_ = nullptr;
    KrAttachmentHandler* attachments_ = nullptr;
    KrRecipientHandler* recipients_ = nullptr;
    std::u16string sender_, subject_;
    LONG bccCount_ = 0;
    std::u16string body_, originalFormat_, format_;
    LONG codePage_ = 65001;
};

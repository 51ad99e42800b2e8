// The add-in's composed message: what the mail server's encryptor asks of an outgoing message
// (sender, subject, recipients, body, attachments, group membership, S/MIME state), answered from
// the message's encryption source and its attachment table. Made by the add-in itself, not
// registered; the encryptor reaches it from its worker thread through a marshalled pointer, so
// every call runs on the thread that made it. No exception crosses the interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "baselib/KrLogging.h"
#include "mailcom/KrCOM2Lib.h"
#include "platform/com_object.h"

class EncryptionSource;
class OutlookAttachmentTable;

inline constexpr CLSID CLSID_OutlookComposedMessage = platform::MakeGuid("{B81F323B-7708-4A00-A91B-79EBF41E9F29}");

// Marks the add-in's own composed messages.
struct IOutlookComposedMessage : IUnknown {
protected:
    ~IOutlookComposedMessage() = default;
};
PLATFORM_DEFINE_IID(IOutlookComposedMessage, IUnknown, "{47669F93-41F9-4410-A5D4-6C3428E9B325}");

class COutlookComposedMessage final : public platform::com::Object<COutlookComposedMessage, IComposedMessage,
                                                                   IComposedMessageEx1, IOutlookComposedMessage> {
public:
    // Reads the custom logging level (HKCU "Software\Orvanta\KrLogging" CustomLevel, default 0).
    COutlookComposedMessage();
    ~COutlookComposedMessage() override;

    // The source stays the creator's and must outlive every call.
    void SetSource(EncryptionSource* source) { source_ = source; }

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
    // Any non-zero answer means there are recipients; the real number is never told.
    STDMETHODIMP get_RecipientAddressCount(LONG* count) override;
    // Counted from the recipient table, apart from the blind-copy addresses.
    STDMETHODIMP get_BccAddressCount(LONG* count) override;
    STDMETHODIMP get_BccAddressItem(LONG index, BSTR* address) override;
    STDMETHODIMP get_UnresolvedAddressCount(LONG* count) override;
    STDMETHODIMP AddressesIntersectGroup(SAFEARRAY* addresses, BSTR group, LONG* match) override;
    STDMETHODIMP get_UnencryptableAttachmentCount(LONG* count) override;
    // The index decides which attachment; the id is not used.
    STDMETHODIMP UpdateAttachmentItem(LONG index, LONG id, BSTR name, IUnknown* stream) override;
    STDMETHODIMP DoesMessageSupportActiveDirectoryEntries(LONG* supports) override;
    // At custom level 2, the message's addresses, subject and attachment names at debug level.
    STDMETHODIMP LogMessageData() override;
    STDMETHODIMP get_SMIMESignEncryptMode(KrmSMIMESignEncryptMode* mode) override;

private:
    using Addresses = std::vector<std::u16string>;
    enum Kind { kTo, kCc, kBcc };

    Addresses& PrepVector(Kind kind);
    HRESULT Count(Kind kind, LONG* count);
    HRESULT Item(Kind kind, const char* operation, LONG index, BSTR* address);
    OutlookAttachmentTable& PrepAttachmentTable();

    EncryptionSource* source_ = nullptr;  // not held
    Addresses to_;
    Addresses cc_;
    Addresses bcc_;
    std::shared_ptr<OutlookAttachmentTable> attachments_;
    KrClassLog log_{"KROL.COutlookComposedMessage"};
    DWORD customLevel_ = 0;
};

// The add-in's received message: what the mail server's decryptor asks of a message being read
// (senders, received time, the attachments to keep, the bodies), answered from the message's
// decryption source and its attachment table. Made by the add-in itself, not registered. No
// exception crosses the interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "baselib/KrLogging.h"
#include "mailcom/KrCOM2Lib.h"
#include "platform/com_object.h"

class DecryptionSource;
class OutlookAttachmentTable;

inline constexpr CLSID CLSID_OutlookReceivedMessage = platform::MakeGuid("{39229B10-4D71-447E-94E8-1F8D38CEE566}");

// Marks the add-in's own received messages.
struct IOutlookReceivedMessage : IUnknown {
protected:
    ~IOutlookReceivedMessage() = default;
};
PLATFORM_DEFINE_IID(IOutlookReceivedMessage, IUnknown, "{747CC89C-EE6B-450E-8B12-40881A0339B4}");

class COutlookReceivedMessage final
    : public platform::com::Object<COutlookReceivedMessage, IReceivedMessage, IOutlookReceivedMessage> {
public:
    // Reads the custom logging level (HKCU "Software\Orvanta\KrLogging" CustomLevel, default 0).
    COutlookReceivedMessage();
    ~COutlookReceivedMessage() override;

    // The source stays the creator's and must outlive every call.
    void SetSource(DecryptionSource* source) { source_ = source; }

    // The first sender address, or a null string when there is none.
    STDMETHODIMP get_SenderAddress(BSTR* address) override;
    // Seconds since 1970 (UTC), 0 when the message has no delivery time.
    STDMETHODIMP get_ReceivedTime(ULONGLONG* time) override;
    // The attachments an archived copy keeps: by value and not embedded images.
    STDMETHODIMP get_AttachmentCount(LONG* count) override;
    // `stream` gets a reference of the caller's own, positioned at its start.
    STDMETHODIMP get_AttachmentItem(LONG index, LONG* id, BSTR* name, IUnknown** stream) override;
    STDMETHODIMP get_Body(BSTR* format, LONG* originalCodepage, BSTR* body) override;
    STDMETHODIMP get_SenderAddressCount(LONG* count) override;
    // E_FAIL for an index out of range.
    STDMETHODIMP get_SenderAddressItem(LONG index, BSTR* address) override;
    STDMETHODIMP get_TextBody(LONG* originalCodepage, BSTR* body) override;
    // The HTML as the source gave it; the protected-message markers it holds are only logged.
    STDMETHODIMP get_HTMLBody(LONG* originalCodepage, BSTR* body) override;
    // At custom level 2, the message's senders, subject, time and attachment names at debug level.
    STDMETHODIMP LogMessageData() override;

private:
    const std::vector<std::u16string>& PrepSenderAddresses();
    OutlookAttachmentTable& PrepAttachmentTable();
    void LogMarkers(const std::u16string& html);

    DecryptionSource* source_ = nullptr;  // not held
    std::shared_ptr<OutlookAttachmentTable> attachments_;
    std::vector<std::u16string> senders_;
    KrClassLog log_{"KROL.COutlookReceivedMessage"};
    DWORD customLevel_ = 0;
};

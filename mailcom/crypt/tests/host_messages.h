// The mail host's side of the encryptor and decryptor tests: its own composed and received
// messages over memory streams, a prompt object that records, and a default prompt object class
// that records its caption.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mailcom/KrCOM2Lib.h"
#include "tests/RecordingPluginUser.h"

namespace comcrypt {

struct HostAttachment {
    std::u16string name;
    std::string bytes;
    bool nullObject = false;
    bool unreadable = false;  // a stream whose every read fails
};

// IStream over the bytes, positioned at the start.
platform::com::ComPtr<IStream> MemoryStream(const std::string& bytes);
std::string ReadAll(IStream* stream);

class HostComposedMessage final : public platform::com::Object<HostComposedMessage, IComposedMessage>,
                                  public IComposedMessageEx1 {
    using Base = platform::com::Object<HostComposedMessage, IComposedMessage>;

public:
    std::u16string sender = u"alice@open.test", subject = u"Figures";
    std::vector<std::u16string> to, cc, bcc;
    std::optional<std::u16string> format = u"text/plain", originalFormat = u"text/plain";
    std::u16string body = u"Hello Bob.";
    LONG codePage = 65001;
    std::vector<HostAttachment> attachments;
    LONG childOfSecure = 0, unresolved = 0, unencryptable = 0, directory = 0;
    std::optional<KrmSMIMESignEncryptMode> smime;  // IComposedMessageEx1 only when set
    std::vector<std::u16string> groupsAsked;
    LONG groupMatch = 0;
    struct Update {
        LONG index;
        std::u16string name;
        std::string bytes;
    };
    std::vector<Update> updates;
    std::vector<DWORD> threads;  // the threads the message was called on

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override { return Base::QueryInterface(iid, out); }
    STDMETHODIMP_(ULONG) AddRef() override { return Base::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return Base::Release(); }

    STDMETHODIMP get_SenderAddress(BSTR* a) override;
    STDMETHODIMP get_Subject(BSTR* s) override;
    STDMETHODIMP get_ToAddressCount(LONG* n) override;
    STDMETHODIMP get_ToAddressItem(LONG i, BSTR* a) override;
    STDMETHODIMP get_CcAddressCount(LONG* n) override;
    STDMETHODIMP get_CcAddressItem(LONG i, BSTR* a) override;
    STDMETHODIMP get_Body(BSTR* f, BSTR* of, LONG* cp, BSTR* b) override;
    STDMETHODIMP get_AttachmentCount(LONG* n) override;
    STDMETHODIMP get_AttachmentItem(LONG i, LONG* id, BSTR* name, IUnknown** stream) override;
    STDMETHODIMP get_IsChildOfSecureMessage(LONG* v) override;
    STDMETHODIMP get_RecipientAddressCount(LONG* n) override;
    STDMETHODIMP get_BccAddressCount(LONG* n) override;
    STDMETHODIMP get_BccAddressItem(LONG i, BSTR* a) override;
    STDMETHODIMP get_UnresolvedAddressCount(LONG* n) override;
    STDMETHODIMP AddressesIntersectGroup(SAFEARRAY* addresses, BSTR group, LONG* match) override;
    STDMETHODIMP get_UnencryptableAttachmentCount(LONG* n) override;
    STDMETHODIMP UpdateAttachmentItem(LONG i, LONG id, BSTR name, IUnknown* stream) override;
    STDMETHODIMP DoesMessageSupportActiveDirectoryEntries(LONG* v) override;
    STDMETHODIMP LogMessageData() override;
    STDMETHODIMP get_SMIMESignEncryptMode(KrmSMIMESignEncryptMode* mode) override;

protected:
    IUnknown* FindInterface(REFIID iid) override
    {
        return iid == IID_IComposedMessageEx1 && smime ? static_cast<IComposedMessageEx1*>(this) : nullptr;
    }

private:
    void Called() { threads.push_back(GetCurrentThreadId()); }
};

class HostReceivedMessage final : public platform::com::Object<HostReceivedMessage, IReceivedMessage> {
public:
    std::u16string sender = u"alice@open.test";
    std::u16string textBody, htmlBody;
    std::vector<HostAttachment> attachments;
    int logged = 0;

    STDMETHODIMP get_SenderAddress(BSTR* a) override;
    STDMETHODIMP get_ReceivedTime(ULONGLONG* t) override;
    STDMETHODIMP get_AttachmentCount(LONG* n) override;
    STDMETHODIMP get_AttachmentItem(LONG i, LONG* id, BSTR* name, IUnknown** stream) override;
    STDMETHODIMP get_Body(BSTR* f, LONG* cp, BSTR* b) override;
    STDMETHODIMP get_SenderAddressCount(LONG* n) override;
    STDMETHODIMP get_SenderAddressItem(LONG i, BSTR* a) override;
    STDMETHODIMP get_TextBody(LONG* cp, BSTR* b) override;
    STDMETHODIMP get_HTMLBody(LONG* cp, BSTR* b) override;
    STDMETHODIMP LogMessageData() override
    {
        ++logged;
        return S_OK;
    }
};

// The host's prompt object, also offering the safe-list and S/MIME questions (recorded as slots
// 201 to 204 and 301).
class HostPrompts final
    : public RecordingPluginUserBase<HostPrompts, ISafeListUI, ISMIMESignEncryptUI, IDefaultPluginUser> {
public:
    HRESULT safeListAnswer = S_OK;
    std::optional<std::u16string> removed;
    LONG total = -1;
    std::u16string unmatched;
    std::u16string caption;
    // Run when the question about a protected attachment of a protected send is asked, and when
    // the question whether to send in the clear after a failed protection is asked.
    std::function<void()> onAttachmentQuestion, onFailureQuestion;

    STDMETHODIMP EncryptMsg_PickContinueReencryptCancelChoice_ForAttachmentEncrypted(
        KrmEncryptionTrack track, BSTR name, KrmContinueReencryptCancelChoice* choice) override
    {
        HRESULT hr = RecordingPluginUserBase::EncryptMsg_PickContinueReencryptCancelChoice_ForAttachmentEncrypted(
            track, name, choice);
        if (onAttachmentQuestion) onAttachmentQuestion();
        return hr;
    }

    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptGeneric(KrmEncryptionTrack track,
                                                                         KrmInsecureCancelChoice* choice) override
    {
        HRESULT hr = RecordingPluginUserBase::EncryptMsg_PickInsecureCancelChoice_ForNoEncryptGeneric(track, choice);
        if (onFailureQuestion) onFailureQuestion();
        return hr;
    }

    // The questions asked, without the owner-window property.
    std::vector<int> Asked() const;

    STDMETHODIMP EncryptMsg_Notify_ForEntriesNotMatchingSafelist(BSTR ids) override;
    STDMETHODIMP GetRemovedRecipients(BSTR* ids) override;
    STDMETHODIMP put_ComponentID(BSTR) override { return S_OK; }
    STDMETHODIMP SetTotalNumberofRecipients(LONG n) override
    {
        total = n;
        return S_OK;
    }
    STDMETHODIMP EncryptMsg_Notify_ForSMIMESignEncryptMode(KrmEncryptionTrack track, KrmSMIMESignEncryptMode mode,
                                                           KrmContinueInsecureCancelChoice* choice) override;
    STDMETHODIMP get_Caption(BSTR* c) override
    {
        *c = SysAllocString(caption.c_str());
        return S_OK;
    }
    STDMETHODIMP put_Caption(BSTR c) override
    {
        caption = c ? c : u"";
        return S_OK;
    }
    PLATFORM_DISPATCH_FROM_TABLE(HostPrompts, Table())
    static const platform::com::DispatchTable<HostPrompts>& Table();
};

// Registers a class object for the default prompt object that hands out HostPrompts, each kept in
// Made(); revoked on destruction.
class DefaultPromptsRegistration {
public:
    DefaultPromptsRegistration();
    ~DefaultPromptsRegistration();
    static std::vector<platform::com::ComPtr<HostPrompts>>& Made();

private:
    DWORD cookie_ = 0;
};

}  // namespace comcrypt

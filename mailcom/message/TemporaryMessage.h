// The temporary message: the result of encrypting or decrypting one mail message, handed between
// the host and the server. Attachments live as streams "Attachment0", "Attachment1"... of a
// private temporary storage, never in memory; the storage goes with the object.
#pragma once

#include <vector>

#include "mailcom/KrCOM2Lib.h"
#include "platform/ole.h"

// Holds one message as plain fields that one side fills through the put_ methods and the other
// reads through the matching get_ methods. The same object answers two COM interfaces,
// ITemporaryMessage for the message itself and ITemporaryMessageEx1 for the removed recipients,
// and both share one reference count kept by Base. Attachments go another way: the caller asks for
// a new item and receives a stream to write, and later readers fetch it by index.
class CTemporaryMessage final : public platform::com::Object<CTemporaryMessage, ITemporaryMessage>,
                                public ITemporaryMessageEx1 {
    using Base = platform::com::Object<CTemporaryMessage, ITemporaryMessage>;

public:
    // Plain or aggregated (with `outer`, only IID_IUnknown). Fails with the storage's HRESULT
    // when the temporary storage cannot be made.
    static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out);

    explicit CTemporaryMessage(IStorage* storage);
    ~CTemporaryMessage() override;

    // ITemporaryMessageEx1 brings in a second IUnknown, which Base's own overrides do not cover.
    // Forwarding all three methods gives both interfaces one count and one identity; without that
    // the class would stay abstract.
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override { return Base::QueryInterface(iid, out); }
    STDMETHODIMP_(ULONG) AddRef() override { return Base::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return Base::Release(); }

    // ITemporaryMessage
    STDMETHODIMP get_Version(LONG* version) override;
    STDMETHODIMP put_Version(LONG version) override;
    STDMETHODIMP get_Subject(BSTR* subject) override;
    STDMETHODIMP put_Subject(BSTR subject) override;
    STDMETHODIMP get_Body(BSTR* format, BSTR* originalFormat, LONG* originalCodepage, BSTR* body) override;
    STDMETHODIMP put_Body(BSTR* format, BSTR* originalFormat, LONG* originalCodepage, BSTR body) override;
    // Creates, despite its get_ prefix: `id` and `name` go in, the new index and its stream come
    // out.
    STDMETHODIMP get_NewAttachmentItem(LONG id, BSTR name, LONG* index, IUnknown** stream) override;
    STDMETHODIMP get_AttachmentItem(LONG index, LONG* id, BSTR* name, IUnknown** stream) override;
    STDMETHODIMP get_AttachmentCount(LONG* count) override;
    STDMETHODIMP get_ToAddressCount(LONG* count) override;
    STDMETHODIMP get_ToAddressItem(LONG index, BSTR* address) override;
    STDMETHODIMP put_ToAddressItem(LONG index, BSTR address) override;
    STDMETHODIMP get_CcAddressCount(LONG* count) override;
    STDMETHODIMP get_CcAddressItem(LONG index, BSTR* address) override;
    STDMETHODIMP put_CcAddressItem(LONG index, BSTR address) override;
    STDMETHODIMP get_SenderAddress(BSTR* address) override;
    STDMETHODIMP put_SenderAddress(BSTR address) override;
    STDMETHODIMP get_SignerAddress(BSTR* address) override;
    STDMETHODIMP put_SignerAddress(BSTR address) override;
    STDMETHODIMP get_SigningDistrict(BSTR* district) override;
    STDMETHODIMP put_SigningDistrict(BSTR district) override;
    STDMETHODIMP get_SignatureCode(LONG* code) override;
    STDMETHODIMP put_SignatureCode(LONG code) override;
    STDMETHODIMP get_SignatureMessage(BSTR* message) override;
    STDMETHODIMP put_SignatureMessage(BSTR message) override;
    STDMETHODIMP get_PrintedSigningDistrict(BSTR* district) override;
    STDMETHODIMP put_PrintedSigningDistrict(BSTR district) override;
    STDMETHODIMP LogMessageData() override { return S_OK; }

    // ITemporaryMessageEx1 (its IDispatch offers RemovedRecipients by name, without type information)
    STDMETHODIMP get_RemovedRecipients(BSTR* recipients) override;
    STDMETHODIMP put_RemovedRecipients(BSTR recipients) override;
    STDMETHODIMP GetTypeInfoCount(UINT* count) override;
    STDMETHODIMP GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
    STDMETHODIMP GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
    STDMETHODIMP Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excepInfo, UINT* argErr) override;

protected:
    // Base is told of ITemporaryMessage only, so the second interface has to be answered here.
    IUnknown* FindInterface(REFIID iid) override;

private:
    // The index callers use is separate from `id`, which is the number given when the attachment
    // was made.
    struct Attachment {
        LONG id;
        platform::com::Bstr name;
        platform::com::ComPtr<IStream> stream;
    };

    // Starts at -1, while the other numbers start at 0, so a version of 0 differs from the initial
    // state.
    LONG version_ = -1;
    platform::com::Bstr subject_, body_, format_, originalFormat_;
    LONG originalCodepage_ = 0;
    std::vector<platform::com::Bstr> to_, cc_;
    platform::com::Bstr sender_, signer_, signingDistrict_, printedSigningDistrict_;
    LONG signatureCode_ = 0;
    platform::com::Bstr signatureMessage_;
    // Declared before attachments_ on purpose of order: members are destroyed in reverse, so the
    // attachment streams are let go before the storage that contains them.
    platform::com::ComPtr<IStorage> storage_;
    platform::com::Bstr removedRecipients_;
    std::vector<Attachment> attachments_;
};

// The classes the server registers for the host message interfaces: they have no content, answer
// S_OK to every method and write nothing into their out parameters.
#pragma once

#include "mailcom/KrCOM2Lib.h"

// One object carries both interfaces, so the sign and encrypt mode is available without creating a
// CComposedMessageEx1. The methods look at none of their arguments, so null pointers and
// out-of-range indexes also give S_OK.
class CComposedMessage final : public platform::com::Object<CComposedMessage, IComposedMessage, IComposedMessageEx1> {
public:
    // Defined in the .cpp, which keeps the module header out of every file that includes this one.
    CComposedMessage();

    STDMETHODIMP get_SenderAddress(BSTR*) override { return S_OK; }
    STDMETHODIMP get_Subject(BSTR*) override { return S_OK; }
    // S_OK does not mean that the count was set. A caller that starts its variable at 0 sees an
    // empty list; one that leaves it uninitialised loops over an arbitrary number.
    STDMETHODIMP get_ToAddressCount(LONG*) override { return S_OK; }
    STDMETHODIMP get_ToAddressItem(LONG, BSTR*) override { return S_OK; }
    STDMETHODIMP get_CcAddressCount(LONG*) override { return S_OK; }
    STDMETHODIMP get_CcAddressItem(LONG, BSTR*) override { return S_OK; }
    STDMETHODIMP get_Body(BSTR*, BSTR*, LONG*, BSTR*) override { return S_OK; }
    STDMETHODIMP get_AttachmentCount(LONG*) override { return S_OK; }
    // The interface pointer stays as the caller left it, so it has to start as null and be tested
    // before use, even after S_OK.
    STDMETHODIMP get_AttachmentItem(LONG, LONG*, BSTR*, IUnknown**) override { return S_OK; }
    STDMETHODIMP get_IsChildOfSecureMessage(LONG*) override { return S_OK; }
    STDMETHODIMP get_RecipientAddressCount(LONG*) override { return S_OK; }
    STDMETHODIMP get_BccAddressCount(LONG*) override { return S_OK; }
    STDMETHODIMP get_BccAddressItem(LONG, BSTR*) override { return S_OK; }
    STDMETHODIMP get_UnresolvedAddressCount(LONG*) override { return S_OK; }
    STDMETHODIMP AddressesIntersectGroup(SAFEARRAY*, BSTR, LONG*) override { return S_OK; }
    STDMETHODIMP get_UnencryptableAttachmentCount(LONG*) override { return S_OK; }
    // The new values are dropped, so an update changes nothing that a later call reports.
    STDMETHODIMP UpdateAttachmentItem(LONG, LONG, BSTR, IUnknown*) override { return S_OK; }
    STDMETHODIMP DoesMessageSupportActiveDirectoryEntries(LONG*) override { return S_OK; }
    STDMETHODIMP LogMessageData() override { return S_OK; }
    STDMETHODIMP get_SMIMESignEncryptMode(KrmSMIMESignEncryptMode*) override { return S_OK; }
};

// Separate class for clients that need only the mode interface; it does not answer
// IComposedMessage.
class CComposedMessageEx1 final : public platform::com::Object<CComposedMessageEx1, IComposedMessageEx1> {
public:
    CComposedMessageEx1();
    STDMETHODIMP get_SMIMESignEncryptMode(KrmSMIMESignEncryptMode*) override { return S_OK; }
};

// The same contract holds for received mail: success says nothing about the content of the out
// parameters.
class CReceivedMessage final : public platform::com::Object<CReceivedMessage, IReceivedMessage> {
public:
    CReceivedMessage();

    STDMETHODIMP get_SenderAddress(BSTR*) override { return S_OK; }
    STDMETHODIMP get_ReceivedTime(ULONGLONG*) override { return S_OK; }
    STDMETHODIMP get_AttachmentCount(LONG*) override { return S_OK; }
    STDMETHODIMP get_AttachmentItem(LONG, LONG*, BSTR*, IUnknown**) override { return S_OK; }
    STDMETHODIMP get_Body(BSTR*, LONG*, BSTR*) override { return S_OK; }
    STDMETHODIMP get_SenderAddressCount(LONG*) override { return S_OK; }
    STDMETHODIMP get_SenderAddressItem(LONG, BSTR*) override { return S_OK; }
    STDMETHODIMP get_TextBody(LONG*, BSTR*) override { return S_OK; }
    STDMETHODIMP get_HTMLBody(LONG*, BSTR*) override { return S_OK; }
    STDMETHODIMP LogMessageData() override { return S_OK; }
};

class CSMIMESignEncryptUI final : public platform::com::Object<CSMIMESignEncryptUI, ISMIMESignEncryptUI> {
public:
    CSMIMESignEncryptUI();
    // The caller's choice variable keeps its initial value, so that value decides how the caller
    // continues.
    STDMETHODIMP EncryptMsg_Notify_ForSMIMESignEncryptMode(KrmEncryptionTrack, KrmSMIMESignEncryptMode,
                                                           KrmContinueInsecureCancelChoice*) override
    {
        return S_OK;
    }
};

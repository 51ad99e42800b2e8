// The received message the mail session reads while it decrypts what an Outlook Express window
// shows: the text, HTML and attachments the decryption controller read out of the window, and the
// sender from the window's handler. Logs on "KROE.COEReceivedMessage" (the bodies' lengths on
// "KROEVerbose.COEReceivedMessage").
#pragma once

#include "KrOutlookExpressLib.h"
#include "mailcom/KrCOM2Lib.h"
#include "platform/com_object.h"

class KrDecryptionController;
class KrGUIHandler;

class COEReceivedMessage final
    : public platform::com::Object<COEReceivedMessage, IReceivedMessage, IOEReceivedMessage> {
public:
    // Neither is owned; both outlive the server's call.
    void SetDecryptionController(KrDecryptionController* controller) { controller_ = controller; }
    void SetGUIHandler(KrGUIHandler* handler) { handler_ = handler; }

    // IDispatch: no members.
    STDMETHODIMP GetTypeInfoCount(UINT* count) override;
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return DISP_E_BADINDEX; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return DISP_E_MEMBERNOTFOUND;
    }

    // IReceivedMessage.
    STDMETHODIMP get_SenderAddress(BSTR* address) override;
    STDMETHODIMP get_ReceivedTime(ULONGLONG* time) override;
    STDMETHODIMP get_AttachmentCount(LONG* count) override;
    STDMETHODIMP get_AttachmentItem(LONG index, LONG* id, BSTR* name, IUnknown** stream) override;
    STDMETHODIMP get_Body(BSTR* format, LONG* originalCodepage, BSTR* body) override;
    STDMETHODIMP get_SenderAddressCount(LONG* count) override;
    STDMETHODIMP get_SenderAddressItem(LONG index, BSTR* address) override;
    STDMETHODIMP get_TextBody(LONG* originalCodepage, BSTR* body) override;
    STDMETHODIMP get_HTMLBody(LONG* originalCodepage, BSTR* body) override;
    STDMETHODIMP LogMessageData() override;

private:
    KrDecryptionController* controller_ = nullptr;
    KrGUIHandler* handler_ = nullptr;
};

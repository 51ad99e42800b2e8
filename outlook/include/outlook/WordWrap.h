// The add-in inside the word processor while it is the mail client's e-mail editor: on every
// window activation it shows its own bar with Send Secure and its product menu for an e-mail that
// may be sent securely and hides them otherwise; Send Secure raises the shared flag, records the
// window and presses the word processor's own Send by its accelerator, so that the mail client's
// copy encrypts the message it is handed.
#pragma once

#include "outlook/EventSink.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/office.h"

// The empty dual interface of the add-in's type library.
struct IWordWrap : IDispatch {
protected:
    ~IWordWrap() = default;
};
PLATFORM_DEFINE_IID(IWordWrap, IDispatch, "{5D1F4C0E-1E6B-4A0E-9A7B-2C8E51A0F3D2}");

class WordWrap final : public platform::com::Object<WordWrap, IWordWrap, _IDTExtensibility2> {
public:
    static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out);
    explicit WordWrap(platform::com::ServerModule* module);

    PLATFORM_DISPATCH_NONE
    STDMETHODIMP OnConnection(IDispatch* application, LONG mode, IDispatch* addIn, SAFEARRAY** custom) override;
    STDMETHODIMP OnDisconnection(LONG mode, SAFEARRAY** custom) override;
    STDMETHODIMP OnAddInsUpdate(SAFEARRAY** custom) override;
    STDMETHODIMP OnStartupComplete(SAFEARRAY** custom) override;
    STDMETHODIMP OnBeginShutdown(SAFEARRAY** custom) override;

    void OnWindowActivate(IDispatch* document, IDispatch* window);
    void OnClickSendSecureButton();
    void OnClickHelpButton();
    void OnClickAboutButton();
    void OnClickSupportButton();
    void OnClickManagerButton();

    // The accelerator of the word processor's Send: from the settings, else from its envelope's
    // string; 0 when neither tells (not kept, so a later click asks again).
    char SendSecureAcceleratorKey();

    // Both clean-up flags set again, as when the library is loaded (tests only).
    static void ResetProcessState();

private:
    ~WordWrap() override;
    void Disconnect();

    platform::com::ComPtr<OfficeApplication> application_;
    platform::com::ComPtr<_CommandBarButton> sendButton_;
    // Help, About, Support and Manager, in this order.
    platform::com::ComPtr<_CommandBarButton> items_[4];
    bool shiftTabRead_ = false;
    DWORD shiftTabMode_ = 0;
    char accelerator_ = 0;

    SinkConnection applicationSink_, sendSink_, itemSinks_[4];

    friend class WordWrapParts;
};

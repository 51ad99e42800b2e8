// The companion of one compose or reading window that shows a mail item: it tells the two apart,
// puts Send Secure right after the window's Send (the client's own editor before the version-8
// client), turns a click on it into an ordinary send that the send path encrypts, tells the send
// path which window sends, strips the secure-message marker from the subject on activation, and
// releases itself when the item or the window closes.
#pragma once

#include "outlook/ApplicationWrap.h"
#include "outlook/EventSink.h"
#include "platform/com_errorinfo.h"
#include "platform/com_ptr.h"
#include "platform/office.h"
#include "platform/outlook.h"
#include "platform/ui.h"

class InspectorWrap final : public platform::com::Object<InspectorWrap, IInspectorWrap, ISupportErrorInfo> {
public:
    // A send started from the client's own compose window (not from the word processor) and the
    // window that raised it: class-wide, set by Send and consumed by the send path.
    static bool m_bSending;
    static HWND m_hSendWnd;

    static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out);
    explicit InspectorWrap(platform::com::ServerModule* module);

    PLATFORM_DISPATCH_NONE
    STDMETHODIMP StartUp(IDispatch* inspector, IDispatch* mailItem, ULONG number) override;
    STDMETHODIMP CleanUp() override;
    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID iid) override;

    void OnOpenMail();
    void OnSendMail();
    void OnCloseMail();
    void OnActivateInspector();
    void OnCloseInspector();
    void OnClickSecureButton(IDispatch* control);
    void OnClickSendButton();
    void OnUpdateCommandBars();

    _MailItem* MailItem() const { return mailItem_.Get(); }
    _CommandBarButton* SecureButton() const { return secureButton_.Get(); }
    bool IsReadInspector() const { return isReadInspector_; }

private:
    ~InspectorWrap() override;

    platform::com::ComPtr<_CommandBarButton> secureButton_;
    platform::com::ComPtr<_CommandBars> commandBars_;
    platform::com::ComPtr<CommandBarControl> sendControl_;
    platform::com::ComPtr<_MailItem> mailItem_;
    ULONG wrapId_ = 0;
    bool sendAttempted_ = false;
    bool isWordMail_ = false;
    bool isReadInspector_ = true;
    _Inspector* inspector_ = nullptr;
    platform::com::ComPtr<_Inspector> inspector2007_;
    bool cleanedUp_ = false;

    SinkConnection mailItemHandler_, inspectorHandler_, secureHandler_, sendButtonHandler_, updateHandler_;
};

/*
 * Follows one Outlook message window from StartUp to CleanUp through event sinks on the mail item
 * and the inspector. Opening the mail decides whether the window reads or composes and, below
 * version level 8, may add a secure send button whose click sets gGlobals.bDoEncrypt and then
 * sends by simulated keys. OnSendMail puts the object into gGlobals.bSentFlag, and the close
 * handlers use that and sendAttempted_ to decide whether the wrapper is finished. CleanUp cuts the
 * sinks and gives up the object's own reference, so it has to be the last step.
 */
#include "outlook/InspectorWrap.h"

#include <cstdio>

#include "baselib/KrBase.h"
#include "message/OlLog.h"
#include "outlook/ClientOptions.h"
#include "outlook/EncryptedMessageIndicator.h"
#include "outlook/KrGlobals.h"
#include "outlook/KrOutlookModule.h"
#include "outlook/KrUtils.h"
#include "outlook/SendControl.h"
#include "platform/ui_input.h"

// Both statics are shared by all wrappers in the process: they describe the latest send, not a
// particular window, and OnSendMail overwrites them each time.
bool InspectorWrap::m_bSending = false;
HWND InspectorWrap::m_hSendWnd = nullptr;

namespace {

using outlook::OlLog;
using outlook::OlScope;
using platform::com::Bstr;
using platform::com::ComPtr;

const OlLog& Log()
{
    static const OlLog log("KROL.InspectorWrap");
    return log;
}

void LogComError(const char* handler, HRESULT hr)
{
    const std::string system = KrBase::AStringFromW(KrBase::SystemErrorMessage(static_cast<DWORD>(hr)));
    char line[512];
    // snprintf cuts a long system message to fit, so the line holds at most 511 characters.
    std::snprintf(line, sizeof line, "%s: 0x%x: (%s)", handler, static_cast<unsigned>(hr), system.c_str());
    Log()(OlLog::kError, line);
}

void Check(HRESULT hr)
{
    // Lets a handler give up from the middle and log in one place, its catch block. Success codes
    // such as S_FALSE pass, because FAILED looks only at the error bit.
    if (FAILED(hr)) throw OlComError(hr);
}

// The window of the first of the inspector's bars that has one.
HWND FirstBarWindow(_Inspector* inspector)
{
    ComPtr<_CommandBars> bars;
    if (!inspector || FAILED(inspector->get_CommandBars(&bars)) || !bars) return nullptr;
    // Starts at 0, so a failing get_Count skips the loop and the result is null.
    LONG count = 0;
    bars->get_Count(&count);
    // Office collections count from 1. A bar that cannot be fetched, has no accessible object or
    // has no window is passed over, and the next one is tried.
    for (LONG i = 1; i <= count; ++i) {
        ComPtr<CommandBar> bar;
        ComPtr<IAccessible> accessible;
        HWND window = nullptr;
        if (SUCCEEDED(bars->get_Item(platform::com::VariantI4(i), &bar)) && bar && SUCCEEDED(bar.As(&accessible)) &&
            SUCCEEDED(WindowFromAccessibleObject(accessible.Get(), &window)) && window)
            return window;
    }
    return nullptr;
}

}  // namespace

HRESULT InspectorWrap::CreateInstance(IUnknown* outer, REFIID iid, void** out)
{
    return Object::CreateInstance(outer, iid, out, &KrOutlookModule::Instance().Objects());
}

InspectorWrap::InspectorWrap(platform::com::ServerModule* module) : Object(module) {}

InspectorWrap::~InspectorWrap()
{
    // The close handlers compare this pointer with their own address. Left behind, it could match
    // a later wrapper created at the same address and make it look like the one that sent.
    if (gGlobals.bSentFlag == this) gGlobals.bSentFlag = nullptr;
}

STDMETHODIMP InspectorWrap::InterfaceSupportsErrorInfo(REFIID iid)
{
    return iid == IID_IInspectorWrap ? S_OK : S_FALSE;
}

// Either object may be null or of another type: without a mail item no sinks are connected, and
// the result is S_OK all the same.
STDMETHODIMP InspectorWrap::StartUp(IDispatch* inspector, IDispatch* mailItem, ULONG number)
{
    OlScope scope(Log(), "StartUp");
    if (gGlobals.bSentFlag == this) gGlobals.bSentFlag = nullptr;
    sendAttempted_ = false;
    ComPtr<_Inspector> window;
    if (inspector) inspector->QueryInterface(IID__Inspector, reinterpret_cast<void**>(&window));
    // isWordMail_ changes only when the inspector answers, so a failing call keeps its earlier
    // value.
    if (VARIANT_BOOL wordMail = VARIANT_FALSE; window && SUCCEEDED(window->get_IsWordMail(&wordMail)))
        isWordMail_ = wordMail == VARIANT_TRUE;
    ComPtr<_MailItem> mail;
    if (mailItem && SUCCEEDED(mailItem->QueryInterface(IID__MailItem, reinterpret_cast<void**>(&mail))) && mail) {
        mailItem_ = mail;
        // The callbacks hold a bare pointer to this object, so the sinks must be cut before it is
        // destroyed; CleanUp does that.
        mailItemHandler_.Advise(mail.Get(), DIID_ItemEvents,
                                {{DISPID_ITEM_OPEN, [this](DISPPARAMS*) { OnOpenMail(); }},
                                 {DISPID_ITEM_SEND, [this](DISPPARAMS*) { OnSendMail(); }},
                                 {DISPID_ITEM_CLOSE, [this](DISPPARAMS*) { OnCloseMail(); }}});
        inspector_ = window.Get();
        // Filled only from level 8 on; OnOpenMail and OnSendMail use it there in place of the
        // command bar button.
        if (gGlobals.m_versionLevel >= 8) inspector2007_ = window;
        if (window)
            inspectorHandler_.Advise(window.Get(), DIID_InspectorEvents,
                                     {{DISPID_INSPECTOR_ACTIVATE, [this](DISPPARAMS*) { OnActivateInspector(); }},
                                      {DISPID_INSPECTOR_CLOSE, [this](DISPPARAMS*) { OnCloseInspector(); }}});
    }
    wrapId_ = number;
    return S_OK;
}

void InspectorWrap::OnOpenMail()
{
    OlScope scope(Log(), "OnOpenMail");
    try {
        // A window counts as a reading window until a send control is found or it proves to be a
        // Word mail. OnCloseMail relies on this to clean up at once.
        isReadInspector_ = true;
        if (gGlobals.m_versionLevel >= 8) {
            // At these levels the send button only serves to classify the window; no button is
            // added and no further sink connected.
            if (inspector2007_ && FindSendButton2007(inspector2007_.Get())) isReadInspector_ = false;
            return;
        }
        // Word mails below level 8 count as compose windows but get no secure button, so
        // secureButton_ stays null for them.
        if (isWordMail_) {
            isReadInspector_ = false;
            return;
        }
        ComPtr<CommandBarControl> send = TargetSendControl(this);
        if (!send) return;
        isReadInspector_ = false;
        // Keeps a repeated open event from adding a second button and connecting its sinks again.
        if (secureButton_) return;
        secureButton_ = InsertSendSecureButton(this, send.Get());
        if (!secureButton_) return;
        secureHandler_.Advise(
            secureButton_.Get(), DIID__CommandBarButtonEvents,
            {{1, [this](DISPPARAMS* params) { OnClickSecureButton(SinkConnection::DispatchArgument(params, 0)); }}});
        sendButtonHandler_.Advise(send.Get(), DIID__CommandBarButtonEvents,
                                  {{1, [this](DISPPARAMS*) { OnClickSendButton(); }}});
        // OnUpdateCommandBars does nothing until both this and secureButton_ are set.
        sendControl_ = send;
        commandBars_ = CommandBarsFromMail(mailItem_.Get());
        if (commandBars_)
            updateHandler_.Advise(commandBars_.Get(), DIID__CommandBarsEvents,
                                  {{1, [this](DISPPARAMS*) { OnUpdateCommandBars(); }}});
    } catch (const OlComError& error) {
        LogComError("OnOpenMail", error.Error());
    } catch (...) {
        Log()(OlLog::kError, "OnOpenMail: Generic Error");
    }
}

void InspectorWrap::OnUpdateCommandBars()
{
    if (!secureButton_ || !sendControl_) return;
    // A failure here stays inside the handler.
    VARIANT_BOOL enabled = VARIANT_FALSE;
    // The secure button mirrors the state of Outlook's own send control, and if that state cannot
    // be read it is disabled.
    if (FAILED(sendControl_->get_Enabled(&enabled))) enabled = VARIANT_FALSE;
    secureButton_->put_Enabled(enabled == VARIANT_TRUE ? VARIANT_TRUE : VARIANT_FALSE);
}

void InspectorWrap::OnClickSendButton()
{
    // Outlook's own Send button means an ordinary send, so a mark left by an earlier secure click
    // is taken back.
    gGlobals.bDoEncrypt = false;
}

void InspectorWrap::OnClickSecureButton(IDispatch* control)
{
    OlScope scope(Log(), "OnClickSecureButton");
    try {
        if (!secureButton_ || !control) return;
        ComPtr<CommandBarControl> clicked;
        Check(control->QueryInterface(IID_CommandBarControl, reinterpret_cast<void**>(&clicked)));
        Bstr clickedTag, ownTag;
        Check(clicked->get_Tag(&clickedTag));
        Check(secureButton_->get_Tag(&ownTag));
        // Compared by tag, not by object, since the event passes its own pointer to the control. A
        // click on a control with another tag is ignored.
        if (clickedTag.View() != ownTag.View()) return;
        // The keys reach whichever window is in front: only this compose window may take them.
        if (!BringToFrontForSend(RootWindowFromMsoObject(secureButton_.Get()))) {
            gGlobals.bDoEncrypt = false;
            Log()(OlLog::kError, "OnClickSecureButton: the compose window is not in front; nothing is sent.");
            return;
        }
        // Set before the accelerator is simulated, because the send that it starts is handled
        // later.
        gGlobals.bDoEncrypt = true;
        // Releases Alt in case it is still held, so that it does not mix with the accelerator that
        // follows.
        keybd_event(VK_MENU, 0, KEYEVENTF_KEYUP, 0);
        SimulateSendAccelerator();
    } catch (const OlComError& error) {
        LogComError("OnClickSecureButton", error.Error());
    }
}

void InspectorWrap::OnSendMail()
{
    OlScope scope(Log(), "OnSendMail");
    try {
        gGlobals.bSentFlag = this;
        sendAttempted_ = true;
        const bool later = gGlobals.m_versionLevel >= 8;
        // Word mail counts only from level 8 on: at level 7 a Word mail gives false and another
        // mail true, at level 8 both give true.
        m_bSending = later || !isWordMail_;
        if (later)
            m_hSendWnd = inspector2007_ ? FirstBarWindow(inspector2007_.Get()) : nullptr;
        else
            m_hSendWnd = secureButton_ ? RootWindowFromMsoObject(secureButton_.Get()) : nullptr;
    } catch (const OlComError& error) {
        LogComError("OnSendMail", error.Error());
    }
}

void InspectorWrap::OnCloseMail()
{
    OlScope scope(Log(), "OnCloseMail");
    // A reading window has nothing to send, so the wrapper ends with its mail.
    if (isReadInspector_) {
        CleanUp();
        return;
    }
    if (gGlobals.bSentFlag == this) {
        // Cleared before CleanUp, which may destroy this object; no member may be touched after
        // that call.
        gGlobals.bSentFlag = nullptr;
        CleanUp();
        return;
    }
    // Reached when this wrapper is not the one in bSentFlag, for example because another window
    // has sent since. Without the reset, OnCloseInspector would return early and skip its cleanup.
    sendAttempted_ = false;
}

void InspectorWrap::OnCloseInspector()
{
    OlScope scope(Log(), "OnCloseInspector");
    try {
        if (gGlobals.bSentFlag == this) {
            gGlobals.bSentFlag = nullptr;
            CleanUp();
            return;
        }
        // A send was tried but bSentFlag no longer names this wrapper, so the decision is left to
        // OnCloseMail.
        if (sendAttempted_) return;
        // From level 7 on, an inspector that still hands out its item does not end the wrapper.
        if (gGlobals.m_versionLevel >= 7 && inspector_) {
            ComPtr<IDispatch> item;
            if (SUCCEEDED(inspector_->get_CurrentItem(&item)) && item) return;
        }
        CleanUp();
    } catch (const OlComError& error) {
        LogComError("OnCloseInspector", error.Error());
    }
}

void InspectorWrap::OnActivateInspector()
{
    OlScope scope(Log(), "OnActivateInspector");
    // Only compose windows below level 8 that got the secure button go further.
    if (!secureButton_) return;
    CleanupSubjectMarker(GetActiveWindow(), 0x1005);
}

STDMETHODIMP InspectorWrap::CleanUp()
{
    OlScope scope(Log(), "CleanUp");
    // Closing the mail and closing the inspector can both lead here. A second pass would release
    // the object's own reference twice.
    if (cleanedUp_) return S_OK;
    cleanedUp_ = true;
    // Each sink is cut before the object it listens to is dropped, so no event reaches a
    // half-cleared wrapper through it.
    updateHandler_.Unadvise();
    commandBars_ = nullptr;
    secureHandler_.Unadvise();
    secureButton_ = nullptr;
    sendButtonHandler_.Unadvise();
    sendControl_ = nullptr;
    mailItemHandler_.Unadvise();
    mailItem_ = nullptr;
    inspectorHandler_.Unadvise();
    inspector_ = nullptr;
    inspector2007_ = nullptr;
    // The reference of its creation, which the object kept for itself.
    Release();
    return S_OK;
}

/*
 * Puts a send button and a popup menu into Word while it edits an e-mail, and turns clicks into
 * actions. OnConnection keeps the application and subscribes to window activation; each activation
 * then runs OnWindowActivate, which finds, builds, shows or hides the controls through
 * WordWrapParts and ties their click events to this object. The send click sets a process-wide
 * flag and simulates the e-mail window's own send shortcut. Controls are recognised by bar name
 * and tag, so both must match between building and lookup. Disconnect drops the event links before
 * the object goes away.
 */
#include "outlook/WordWrap.h"

#include <cctype>
#include <cstring>

#include "KrExtensionShared.h"
#include "baselib/KrBase.h"
#include "message/OlLog.h"
#include "outlook/ClientOptions.h"
#include "outlook/EncryptedMessageIndicator.h"
#include "outlook/KrGlobals.h"
#include "outlook/KrMenuHandler.h"
#include "outlook/KrOutlookModule.h"
#include "outlook/KrUtils.h"
#include "outlook/SendControl.h"
#include "platform/com_errorinfo.h"
#include "platform/core_library.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/ui_input.h"

namespace {

using outlook::OlLog;
using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::VariantBool;
using platform::com::VariantI4;
using platform::com::VariantMissing;

const OlLog& Log()
{
    static const OlLog log("KROL.WordWrap");
    return log;
}

constexpr const char16_t* kBarName = u"Orvanta Postvane";
constexpr const char16_t* kSendTag = u"OrvantaSendButton";
constexpr const char16_t* kPopupTag = u"KrWOrvanta";
// Upper bound on the deletions in one RemoveLeftovers call.
constexpr int kCleanupLimit = 100;

// Per process: leftovers of an earlier run are removed at the first activation only.
bool gBarCleanup = true;
bool gMenuCleanup = true;

// Turns a failed HRESULT into an OlComError. Hide, AddButton, SetMenuBar and RemoveLeftovers use
// it without catching, so they must be called under a try block such as the one in
// OnWindowActivate; an exception must not leave through a COM call.
void Check(HRESULT hr)
{
    if (FAILED(hr)) throw OlComError(hr);
}

// The string is detached into the VARIANT, so the caller owns it and must call VariantClear once
// the call that uses it is done.
VARIANT Text(const std::u16string& text)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = Bstr(text).Detach();
    return v;
}

std::u16string Resource(UINT id)
{
    return KrBase::WStringFromA(LoadResourceString(id));
}

// Sets the error information of a failed connection: the call answers `hr`, or
// DISP_E_EXCEPTION for 0.
HRESULT ErrorInfo(HRESULT hr)
{
    ComPtr<ICreateErrorInfo> create;
    if (SUCCEEDED(CreateErrorInfo(&create)) && create) {
        create->SetGUID(platform::MakeGuid("{40E12DD6-2189-4E42-90A6-398E6ECD8963}"));
        LPOLESTR progId = nullptr;
        if (SUCCEEDED(ProgIDFromCLSID(CLSID_WordWrap, &progId)) && progId) {
            create->SetSource(progId);
            // ProgIDFromCLSID allocates the string and leaves it to the caller to free.
            CoTaskMemFree(progId);
        }
        create->SetDescription(const_cast<LPOLESTR>(u"Orvanta Error"));
        ComPtr<IErrorInfo> info;
        if (SUCCEEDED(create.As(&info))) SetErrorInfo(0, info.Get());
    }
    // OnConnection passes 0 when QueryInterface succeeded but gave no pointer. Returning that 0
    // would report a successful connection.
    return hr == 0 ? DISP_E_EXCEPTION : hr;
}

}  // namespace

// The lookups and the building of the word processor's bars and menu.
class WordWrapParts {
public:
    // Walks the bars by their one-based index and compares names exactly. A null result can mean
    // no document, a failed call or no such bar; callers treat these alike.
    static ComPtr<CommandBar> BarFromDoc(OfficeDocument* document, const char16_t* name)
    {
        try {
            ComPtr<_CommandBars> bars;
            if (!document || FAILED(document->get_CommandBars(&bars)) || !bars) return nullptr;
            LONG count = 0;
            Check(bars->get_Count(&count));
            for (LONG i = 1; i <= count; ++i) {
                ComPtr<CommandBar> bar;
                Check(bars->get_Item(VariantI4(i), &bar));
                Bstr barName;
                if (bar && SUCCEEDED(bar->get_Name(&barName)) && barName.View() == name) return bar;
            }
        } catch (const OlComError&) {
        }
        return nullptr;
    }
    // Looks through the bar's direct controls first and asks Office's own FindControl for the tag
    // when none matches. As in BarFromDoc, errors end as null.
    static ComPtr<CommandBarControl> ControlFromBar(CommandBar* bar, const char16_t* tag)
    {
        try {
            if (!bar) return nullptr;
            ComPtr<CommandBarControls> controls;
            Check(bar->get_Controls(&controls));
            LONG count = 0;
            Check(controls->get_Count(&count));
            for (LONG i = 1; i <= count; ++i) {
                ComPtr<CommandBarControl> control;
                Check(controls->get_Item(VariantI4(i), &control));
                Bstr controlTag;
                if (control && SUCCEEDED(control->get_Tag(&controlTag)) && controlTag.View() == tag) return control;
            }
            VARIANT wanted = Text(tag);
            ComPtr<CommandBarControl> found;
            const HRESULT hr = bar->FindControl(VariantMissing(), VariantMissing(), wanted, VariantMissing(),
                                                VariantMissing(), &found);
            // Cleared before the check, because Check may throw and the string would then leak.
            VariantClear(&wanted);
            Check(hr);
            return found;
        } catch (const OlComError&) {
            return nullptr;
        }
    }
    // Searches the popup's own items for a tag. A control with the right tag that doesn't offer
    // the button interface is passed over and the search goes on.
    static ComPtr<_CommandBarButton> ButtonFromPopup(CommandBarControl* popup, const char16_t* tag)
    {
        try {
            ComPtr<CommandBarPopup> menu;
            ComPtr<CommandBarControls> controls;
            if (!popup || FAILED(popup->QueryInterface(IID_CommandBarPopup, reinterpret_cast<void**>(&menu))))
                return nullptr;
            Check(menu->get_Controls(&controls));
            LONG count = 0;
            Check(controls->get_Count(&count));
            for (LONG i = 1; i <= count; ++i) {
                ComPtr<CommandBarControl> control;
                Check(controls->get_Item(VariantI4(i), &control));
                Bstr controlTag;
                ComPtr<_CommandBarButton> button;
                if (control && SUCCEEDED(control->get_Tag(&controlTag)) && controlTag.View() == tag &&
                    SUCCEEDED(control.As(&button)))
                    return button;
            }
        } catch (const OlComError&) {
        }
        return nullptr;
    }
    // The document counts as an e-mail only if its Email property holds an object that also yields
    // a current author. The property is read by name through IDispatch, and any failure on the way
    // means false.
    static bool DocumentIsEmail(OfficeDocument* document)
    {
        VARIANT email;
        VariantInit(&email);
        if (!document || FAILED(platform::com::InvokeByName(document, u"Email", DISPATCH_PROPERTYGET, {}, &email)) ||
            email.vt != VT_DISPATCH || !email.pdispVal) {
            VariantClear(&email);
            return false;
        }
        ComPtr<WordEmail> mail;
        ComPtr<IDispatch> author;
        const bool is = SUCCEEDED(email.pdispVal->QueryInterface(IID_WordEmail, reinterpret_cast<void**>(&mail))) &&
                        SUCCEEDED(mail->get_CurrentEmailAuthor(&author)) && author;
        VariantClear(&email);
        return is;
    }
    // Tries the object as a bar first, then as a control, and does nothing for null or another
    // kind. It both hides and disables, so whoever shows the object again has to set both
    // properties back.
    static void Hide(IDispatch* object)
    {
        if (ComPtr<CommandBar> bar;
            object && SUCCEEDED(object->QueryInterface(IID_CommandBar, reinterpret_cast<void**>(&bar)))) {
            Check(bar->put_Visible(VARIANT_FALSE));
            Check(bar->put_Enabled(VARIANT_FALSE));
        } else if (ComPtr<CommandBarControl> control;
                   object &&
                   SUCCEEDED(object->QueryInterface(IID_CommandBarControl, reinterpret_cast<void**>(&control)))) {
            Check(control->put_Visible(VARIANT_FALSE));
            Check(control->put_Enabled(VARIANT_FALSE));
        }
    }
    // Creates the bar with its send button and reports nothing back; OnWindowActivate looks the
    // bar up by name afterwards to learn whether it exists.
    static void AddTarnBar(OfficeDocument* document)
    {
        try {
            ComPtr<_CommandBars> bars;
            if (FAILED(document->get_CommandBars(&bars)) || !bars) return;
            VARIANT name = Text(kBarName);
            ComPtr<CommandBar> bar;
            // The last argument marks the bar as temporary, so Office drops it when the
            // application closes. The button below is added as temporary too.
            const HRESULT hr = bars->Add(name, VariantI4(msoBarTop), VariantMissing(), VariantBool(true), &bar);
            VariantClear(&name);
            if (FAILED(hr) || !bar) return;
            Check(bar->put_Protection(11));
            ComPtr<CommandBarControls> controls;
            if (FAILED(bar->get_Controls(&controls)) || !controls) return;
            ComPtr<CommandBarControl> control;
            ComPtr<_CommandBarButton> button;
            if (FAILED(controls->Add(VariantI4(msoControlButton), VariantMissing(), VariantMissing(), VariantMissing(),
                                     VariantBool(true), &control)) ||
                !control || FAILED(control.As(&button)))
                return;
            Check(button->put_Caption(Bstr(Resource(132)).Get()));
            // This tag is how OnWindowActivate finds the button again to attach the click handler.
            Check(button->put_Tag(Bstr(kSendTag).Get()));
            Check(button->put_Style(msoButtonIconAndCaption));
            Check(SetSendFace(button.Get()));
            Check(button->put_Enabled(VARIANT_TRUE));
            Check(button->put_Visible(VARIANT_TRUE));
        } catch (const OlComError&) {
        }
    }
    // Appends a button to a popup and tags it so that ButtonFromPopup can find it. Position count
    // + 1 means the end: with two items present, the new one becomes the third.
    static ComPtr<_CommandBarButton> AddButton(CommandBarControls* controls, UINT id, const char16_t* tag, bool group)
    {
        if (!controls) return nullptr;
        LONG count = 0;
        Check(controls->get_Count(&count));
        VARIANT empty;
        VariantInit(&empty);
        ComPtr<CommandBarControl> control;
        Check(controls->Add(VariantI4(msoControlButton), VariantI4(1), empty, VariantI4(count + 1), VariantBool(true),
                            &control));
        ComPtr<_CommandBarButton> button;
        if (!control || FAILED(control.As(&button))) return nullptr;
        Check(button->put_Caption(Bstr(Resource(id)).Get()));
        Check(button->put_Enabled(VARIANT_TRUE));
        Check(button->put_Visible(VARIANT_TRUE));
        Check(button->put_Tag(Bstr(tag).Get()));
        // Starts a new group, which Office draws as a separator line in front of the item.
        if (group) Check(button->put_BeginGroup(VARIANT_TRUE));
        return button;
    }
    // Builds the popup with its four items, and does nothing if one is passed in. The position is
    // the current count, so the popup lands in front of the last menu: with nine menus it is
    // inserted before the ninth, which moves to tenth place.
    static void SetMenuBar(CommandBarControl* popup, CommandBar* menuBar)
    {
        if (popup) return;
        ComPtr<CommandBarControls> controls;
        Check(menuBar->get_Controls(&controls));
        LONG count = 0;
        Check(controls->get_Count(&count));
        ComPtr<CommandBarControl> added;
        Check(controls->Add(VariantI4(msoControlPopup), VariantI4(1), VariantMissing(), VariantI4(count),
                            VariantBool(true), &added));
        if (!added) return;
        Check(added->put_Caption(Bstr(Resource(101)).Get()));
        Check(added->put_Enabled(VARIANT_TRUE));
        Check(added->put_Visible(VARIANT_TRUE));
        Check(added->put_Tag(Bstr(kPopupTag).Get()));
        ComPtr<CommandBarPopup> menu;
        ComPtr<CommandBarControls> items;
        if (FAILED(added.As(&menu)) || FAILED(menu->get_Controls(&items))) return;
        // The tags must match those in OnWindowActivate's table, or an item appears in the menu
        // but its clicks reach no handler.
        AddButton(items.Get(), 103, u"KrWManager", false);
        AddButton(items.Get(), 102, u"KrWAbout", true);
        AddButton(items.Get(), 104, u"KrWSupport", false);
        AddButton(items.Get(), 110, u"KrWHelp", false);
    }
    // Deletes every bar or popup that `find` still finds, up to the limit: true when it stopped
    // at the limit.
    template <class Find>
    static bool RemoveLeftovers(Find find, const char* error)
    {
        // `find` is run anew after each deletion, as positions in the collection shift once an
        // element is gone.
        int removed = 0;
        for (ComPtr<IDispatch> found = find(); found; found = find()) {
            Hide(found.Get());
            if (ComPtr<CommandBar> bar; SUCCEEDED(found.As(&bar)))
                Check(bar->Delete());
            else if (ComPtr<CommandBarControl> control; SUCCEEDED(found.As(&control)))
                Check(control->Delete(VariantMissing()));
            // Counts rounds rather than confirmed deletions, so the loop also ends if an object
            // can still be found after its Delete. The result is true on the hundredth round even
            // if nothing is left by then.
            if (++removed == kCleanupLimit) {
                Log()(OlLog::kError, error);
                return true;
            }
        }
        return false;
    }
};

HRESULT WordWrap::CreateInstance(IUnknown* outer, REFIID iid, void** out)
{
    return Object::CreateInstance(outer, iid, out, &KrOutlookModule::Instance().Objects());
}

WordWrap::WordWrap(platform::com::ServerModule* module) : Object(module) {}

WordWrap::~WordWrap()
{
    // The event handlers capture this object's address, so the links must be cut before its memory
    // goes.
    Disconnect();
}

void WordWrap::ResetProcessState()
{
    // Makes the next activation in an e-mail window delete and rebuild the bar and the popup, as
    // the first one in the process does.
    gBarCleanup = gMenuCleanup = true;
}

STDMETHODIMP WordWrap::OnConnection(IDispatch* application, LONG, IDispatch*, SAFEARRAY**)
{
    try {
        // Dropped first, so a failed connection doesn't leave an application from an earlier one
        // behind.
        application_ = nullptr;
        ComPtr<WordApplication> word;
        HRESULT hr =
            application ? application->QueryInterface(IID_WordApplication, reinterpret_cast<void**>(&word)) : E_POINTER;
        if (FAILED(hr) || !word) return ErrorInfo(FAILED(hr) ? hr : 0);
        application_ = ComPtr<OfficeApplication>(word.Get());
        // A failed subscription is logged but the connection still succeeds; the add-in then loads
        // without reacting to window activation. Arguments 0 and 1 of the event go on as the
        // document and the window.
        if (FAILED(applicationSink_.Advise(word.Get(), DIID_WordApplicationEventsWindow,
                                           {{office_events::kWordWindowActivate, [this](DISPPARAMS* params) {
                                                 OnWindowActivate(SinkConnection::DispatchArgument(params, 0),
                                                                  SinkConnection::DispatchArgument(params, 1));
                                             }}})))
            Log()(OlLog::kError, "OnConnection: Advise request failed on WordHandler.");
        // The three lines of the error records, for this process.
        VARIANT version;
        VariantInit(&version);
        std::string text;
        // If the version can't be read as a string, the text stays empty and the line below is
        // written without a number.
        if (SUCCEEDED(platform::com::InvokeByName(word.Get(), u"Version", DISPATCH_PROPERTYGET, {}, &version)) &&
            version.vt == VT_BSTR && version.bstrVal)
            text = KrBase::AStringFromW(std::u16string(platform::com::BstrView(version.bstrVal)));
        VariantClear(&version);
        char line[64];
        std::snprintf(line, sizeof line, "Orvanta Encryption v%s (%d.%d.%d.%d)", "4.6.3", 4, 6, 3, 1);
        gGlobals.m_productText = line;
        if (text.empty())
            std::snprintf(line, sizeof line, "Built for Microsoft Word");
        else
            std::snprintf(line, sizeof line, "Built for Microsoft Word v%s", text.c_str());
        gGlobals.m_builtForText = line;
        gGlobals.m_windowsText = krextension::WindowsVersionText();
        return S_OK;
    } catch (const OlComError& error) {
        return ErrorInfo(error.Error());
    }
}

void WordWrap::Disconnect()
{
    // Each sink is unadvised before its button is released, and the application goes last. This
    // runs from OnDisconnection and again from the destructor, so it has to work on an object that
    // is already empty.
    for (int i : {3, 1, 2, 0}) {  // Manager, About, Support, Help
        itemSinks_[i].Unadvise();
        items_[i] = nullptr;
    }
    sendSink_.Unadvise();
    sendButton_ = nullptr;
    applicationSink_.Unadvise();
    application_ = nullptr;
}

STDMETHODIMP WordWrap::OnDisconnection(LONG, SAFEARRAY**)
{
    Disconnect();
    return S_OK;
}

STDMETHODIMP WordWrap::OnAddInsUpdate(SAFEARRAY**)
{
    return S_OK;
}

STDMETHODIMP WordWrap::OnStartupComplete(SAFEARRAY**)
{
    return S_OK;
}

STDMETHODIMP WordWrap::OnBeginShutdown(SAFEARRAY**)
{
    return S_OK;
}

void WordWrap::OnWindowActivate(IDispatch* document, IDispatch*)
{
    using P = WordWrapParts;
    // Cleared up front, so an activation that ends early doesn't leave the window of an earlier
    // one recorded.
    SetActiveWordWindow(nullptr);
    try {
        ComPtr<OfficeDocument> given;
        if (document) document->QueryInterface(IID_OfficeDocument, reinterpret_cast<void**>(&given));
        ComPtr<OfficeApplication> application = application_;
        // Without a stored application, the one that owns the activated document is used instead.
        if (!application && given) {
            ComPtr<IDispatch> owner;
            ComPtr<WordApplication> word;
            if (SUCCEEDED(given->get_Application(&owner)) && owner && SUCCEEDED(owner.As(&word)))
                application = ComPtr<OfficeApplication>(word.Get());
        }
        ComPtr<OfficeDocument> working;
        // The application's active document takes precedence over the one named in the event,
        // which serves as the fallback.
        if (application) application->get_ActiveDocument(&working);
        if (!working) working = given;
        if (!working) return;
        OfficeDocument* doc = working.Get();

        // With sending secure turned off, or in an ordinary document, the controls are hidden
        // rather than deleted. A later activation in an e-mail finds them by name and tag and
        // shows them again. The window recorded here comes from the menu bar, since the add-in's
        // bar may not exist.
        if (!SendSecureEnabledFlag() || !P::DocumentIsEmail(doc)) {
            if (ComPtr<CommandBar> bar = P::BarFromDoc(doc, kBarName)) P::Hide(bar.Get());
            if (ComPtr<CommandBar> menuBar = P::BarFromDoc(doc, u"Menu Bar")) {
                if (ComPtr<CommandBarControl> popup = P::ControlFromBar(menuBar.Get(), kPopupTag)) P::Hide(popup.Get());
                SetActiveWordWindow(RootWindowFromMsoObject(menuBar.Get()));
            }
            return;
        }

        CleanupSubjectMarker(GetActiveWindow(), 0x1006);
        ComPtr<CommandBar> bar = P::BarFromDoc(doc, kBarName);
        if (gBarCleanup) {
            // Nothing of an earlier run of the word processor is reused: the bar is built afresh.
            gBarCleanup = false;
            P::RemoveLeftovers([&] { return ComPtr<IDispatch>(P::BarFromDoc(doc, kBarName).Get()); },
                               "OnWindowActivate: Removed upto the maximum number of Orvanta bar found, and there "
                               "are more, something is wrong, exiting the delete process.");
            // The pointer was fetched before the cleanup and may refer to a deleted bar; null
            // forces the rebuild below.
            bar = nullptr;
        }
        if (!bar) {
            P::AddTarnBar(doc);
            bar = P::BarFromDoc(doc, kBarName);
        }
        if (bar) {
            SetActiveWordWindow(RootWindowFromMsoObject(bar.Get()));
            // The Send Secure button that clicks reach is the one on the bar shown now.
            ComPtr<CommandBarControl> control;
            VARIANT tag = Text(kSendTag);
            bar->FindControl(VariantMissing(), VariantMissing(), tag, VariantMissing(), VariantMissing(), &control);
            VariantClear(&tag);
            ComPtr<_CommandBarButton> button;
            if (control) control.As(&button);
            // The click link moves only when the button is a different object. Subscribing again
            // to the same button on every activation would be needless, and keeping the old link
            // after a change would leave the visible button dead.
            if (button.Get() != sendButton_.Get()) {
                sendSink_.Unadvise();
                sendButton_ = button;
                if (button)
                    sendSink_.Advise(button.Get(), DIID__CommandBarButtonEvents,
                                     {{1, [this](DISPPARAMS*) { OnClickSendSecureButton(); }}});
            }
            // The add-in's bar follows Word's Envelope bar: it is shown only while that bar exists
            // and is visible, and hidden otherwise.
            ComPtr<CommandBar> envelope = P::BarFromDoc(doc, u"Envelope");
            VARIANT_BOOL visible = VARIANT_FALSE;
            if (!envelope) {
                P::Hide(bar.Get());
            } else {
                // The envelope's window stands in when no window could be had from the add-in's
                // own bar.
                if (!ActiveWordWindow(true)) SetActiveWordWindow(RootWindowFromMsoObject(envelope.Get()));
                if (FAILED(envelope->get_Visible(&visible)) || visible != VARIANT_TRUE) {
                    P::Hide(bar.Get());
                } else {
                    LONG envelopeRow = 0, row = 0;
                    Check(envelope->get_RowIndex(&envelopeRow));
                    // Aims for the row above the envelope but not below 1: envelope row 4 gives 3,
                    // while rows 2 and 1 both give 1. It is applied only when the bar's own row
                    // reads -1, so another position is left alone.
                    const LONG target = envelopeRow - 1 > 1 ? envelopeRow - 1 : 1;
                    Check(bar->get_RowIndex(&row));
                    if (row == -1) Check(bar->put_RowIndex(target));
                    Check(bar->put_Enabled(VARIANT_TRUE));
                    Check(bar->put_Visible(VARIANT_TRUE));
                }
            }
        }

        if (ComPtr<CommandBar> menuBar = P::BarFromDoc(doc, u"Menu Bar")) {
            ComPtr<CommandBarControl> popup = P::ControlFromBar(menuBar.Get(), kPopupTag);
            if (gMenuCleanup) {
                gMenuCleanup = false;
                P::RemoveLeftovers(
                    [&] { return ComPtr<IDispatch>(P::ControlFromBar(menuBar.Get(), kPopupTag).Get()); },
                    "OnWindowActivate: Removed upto a maximum number of Orvanta popup menu, and there are more, "
                    "something is wrong, exiting the delete process.");
                // As with the bar, the old pointer may refer to a deleted popup, and SetMenuBar
                // builds only when it gets null.
                popup = nullptr;
            }
            P::SetMenuBar(popup.Get(), menuBar.Get());
            // Looked up again because SetMenuBar doesn't return what it built; a null here skips
            // the wiring.
            if ((popup = P::ControlFromBar(menuBar.Get(), kPopupTag))) {
                // Tags, handlers, items_ and itemSinks_ share one index: 0 Help, 1 About, 2
                // Support, 3 Manager. A new entry has to be added to each of them, to the popup
                // and to the loops here and in Disconnect.
                const char16_t* tags[4] = {u"KrWHelp", u"KrWAbout", u"KrWSupport", u"KrWManager"};
                void (WordWrap::*handlers[4])() = {&WordWrap::OnClickHelpButton, &WordWrap::OnClickAboutButton,
                                                   &WordWrap::OnClickSupportButton, &WordWrap::OnClickManagerButton};
                for (int i : {3, 1, 2, 0}) {  // Manager, About, Support, Help
                    ComPtr<_CommandBarButton> item = P::ButtonFromPopup(popup.Get(), tags[i]);
                    // An item that is unchanged keeps its existing link, and one that isn't found
                    // leaves the stored item as it was.
                    if (!item || item.Get() == items_[i].Get()) continue;
                    itemSinks_[i].Unadvise();
                    items_[i] = item;
                    // Copied so that the lambda owns its handler; the table is a local array that
                    // is gone by the time a click arrives.
                    auto handler = handlers[i];
                    itemSinks_[i].Advise(item.Get(), DIID__CommandBarButtonEvents,
                                         {{1, [this, handler](DISPPARAMS*) { (this->*handler)(); }}});
                }
                // Undoes an earlier Hide from an activation in a window that was not an e-mail.
                Check(popup->put_Enabled(VARIANT_TRUE));
                Check(popup->put_Visible(VARIANT_TRUE));
            }
        }

        // Read once per object, so a changed registry value takes effect only with a new WordWrap.
        // A missing value counts as 0, which leaves the choice to the system language.
        if (!shiftTabRead_) {
            shiftTabMode_ = KrBase::GetUserRegistryDword(u"Software\\Orvanta\\KrOutlook", u"ShiftTabCheck", 0);
            shiftTabRead_ = true;
        }
    } catch (const OlComError& error) {
        // The error ends here, since this runs inside an event call from Word. What was built so
        // far stays, and the next activation carries on from it.
        Log()(OlLog::kError, "OnWindowActivate: the add-in could not put its user interface in place, error " +
                                 std::to_string(static_cast<long>(error.Error())));
    }
}

// Finds the letter that, with Alt, sends the mail. The registry comes first, then the button text
// in envelopr.dll. A letter once found is kept for this object's lifetime; a 0 is not kept, so the
// next click searches again, by which time the library may be loaded.
char WordWrap::SendSecureAcceleratorKey()
{
    if (accelerator_) return accelerator_;
    const std::u16string key = u"Software\\Orvanta\\KrOutlook";
    // The language number is written in decimal: 0x0409 gives AccelCheck_1033.
    const std::u16string named = u"AccelCheck_" + platform::U16(std::to_string(GetSystemDefaultLangID()));
    // The language's own value, when it is there, decides alone.
    DWORD value = 0;
    HKEY settings = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &settings, nullptr) ==
        ERROR_SUCCESS) {
        for (const std::u16string& name : {named, std::u16string(u"AccelCheck")}) {
            DWORD type = 0, size = sizeof value;
            if (RegQueryValueExW(settings, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
                    ERROR_SUCCESS &&
                type == REG_DWORD)
                break;
            // A value of another type may have written bytes here, and they must not pass for a
            // key.
            value = 0;
        }
        RegCloseKey(settings);
    }
    // The low byte alone is used: 83 gives S.
    if (value) return accelerator_ = static_cast<char>(value & 0xFF);
    if (HMODULE envelope = GetModuleHandleW(u"envelopr.dll")) {
        char text[260] = {};
        LoadStringA(envelope, 773, text, sizeof text);
        // The letter after the ampersand is the shortcut, so "&Send" gives S. It is put in upper
        // case because the virtual-key codes of letters equal their capital ASCII codes, and
        // keybd_event below expects such a code.
        if (const char* amp = std::strchr(text, '&'); amp && amp[1])
            return accelerator_ = static_cast<char>(std::toupper(static_cast<unsigned char>(amp[1])));
    }
    return 0;
}

// Sends by simulating the keystrokes a user would type, with a flag set beforehand to mark this
// send as secure. Without a known shortcut it stops before touching the flag.
void WordWrap::OnClickSendSecureButton()
{
    try {
        if (!SendSecureEnabledFlag()) return;
        const char key = SendSecureAcceleratorKey();
        if (!key) {
            Log()(OlLog::kError, "OnClickSendSecureButton: Could not determine Send shortcut");
            gGlobals.PrintMessage("WordWrap::AddMenuBar", "%s", "Could not determine Send shortcut");
            return;
        }
        // Has to be set before the keys are sent, because the send they trigger runs outside this
        // method.
        SetSendSecureFromWordFlag();
        HWND window = RootWindowFromMsoObject(sendButton_.Get());
        SetActiveWordWindow(window);
        // The keys reach whichever window is in front: only the e-mail's window may take them, and a
        // flag left behind would make some later send secure.
        if (!BringToFrontForSend(window)) {
            ResetSendSecureFromWordFlag();
            Log()(OlLog::kError, "OnClickSendSecureButton: the e-mail window is not in front; nothing is sent.");
            return;
        }
        const LANGID language = GetSystemDefaultLangID();
        // Mode 1 sends Shift+Tab first on every system, and mode 2 on none. With other values it
        // happens only where the system language is 0x040C, French (France).
        if (shiftTabMode_ == 1 || (language == 0x040C && shiftTabMode_ != 2)) {
            keybd_event(VK_SHIFT, 0, 0, 0);
            keybd_event(VK_TAB, 0, 0, 0);
            keybd_event(VK_TAB, 0, KEYEVENTF_KEYUP, 0);
            keybd_event(VK_SHIFT, 0, KEYEVENTF_KEYUP, 0);
        }
        // Each key pressed is released too, the letter before Alt; without the release, Alt would
        // remain down for the user's next input.
        keybd_event(VK_MENU, 0, 0, 0);
        keybd_event(static_cast<BYTE>(key), 0, 0, 0);
        keybd_event(static_cast<BYTE>(key), 0, KEYEVENTF_KEYUP, 0);
        keybd_event(VK_MENU, 0, KEYEVENTF_KEYUP, 0);
    } catch (const OlComError&) {
    }
}

void WordWrap::OnClickHelpButton()
{
    // Help that cannot be shown is told over the window whose menu was used.
    KrMenuHandler(Log()).ShowHelp(RootWindowFromMsoObject(items_[0].Get()));
}

void WordWrap::OnClickAboutButton()
{
    // This handler and the next two differ only in the word passed to InvokeKrManager.
    KrMenuHandler(Log()).InvokeKrManager("about");
}

void WordWrap::OnClickSupportButton()
{
    KrMenuHandler(Log()).InvokeKrManager("support");
}

void WordWrap::OnClickManagerButton()
{
    KrMenuHandler(Log()).InvokeKrManager("enrollments");
}

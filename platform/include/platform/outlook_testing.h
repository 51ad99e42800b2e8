// A scriptable mail client's object model, for tests and the test mail client: an application
// whose explorers and inspectors the driver opens (each open fires the collection's event to its
// sinks), and items of any class, mail items over a mail-store message.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/com_ptr.h"
#include "platform/mapi.h"
#include "platform/outlook.h"

namespace platform::outlook {

class ScriptedOutlook {
public:
    explicit ScriptedOutlook(std::u16string version = u"11.0.0.8312");
    ~ScriptedOutlook();
    ScriptedOutlook(const ScriptedOutlook&) = delete;
    ScriptedOutlook& operator=(const ScriptedOutlook&) = delete;

    platform::com::ComPtr<_Application> Application() const;

    // Opens an explorer window: it becomes the active one and NewExplorer reaches the sinks. Its
    // command bars are shown in `window` (they start without bars).
    platform::com::ComPtr<_Explorer> OpenExplorer(std::u16string caption = u"Inbox", HWND window = nullptr);
    // The explorer shows `folder` (FolderSwitch reaches its sinks) or selects `items` (the first
    // is the one shown; SelectionChange reaches its sinks). Without a selection the explorer
    // answers Selection with E_FAIL.
    static void SwitchFolder(_Explorer* explorer, const std::u16string& folder);
    static void Select(_Explorer* explorer, const std::vector<IDispatch*>& items);
    static void SetSelectionAvailable(_Explorer* explorer, bool available);
    // Close reaches the explorer's sinks; the application's active explorer is then the one
    // opened before it.
    void CloseExplorer(_Explorer* explorer);
    // Opens an inspector on `item`: it becomes the active one and NewInspector reaches the sinks.
    // `window` is the one its command bars are shown in (they start without bars).
    platform::com::ComPtr<_Inspector> OpenInspector(IDispatch* item, bool wordMail = false, HWND window = nullptr);
    // Inspector events (Activate, Close) and item events (Open, Send, Close) to their sinks. Send
    // answers whether a sink cancelled it. Closing an inspector leaves it without a current item
    // after its Close event.
    static void ActivateInspector(_Inspector* inspector);
    static void CloseInspector(_Inspector* inspector);
    static void FireItemEvent(IDispatch* item, DISPID event);
    // The inspector keeps or drops its current item (a closed item's inspector has none).
    static void SetCurrentItem(_Inspector* inspector, IDispatch* item);
    // The application then answers Explorers / Inspectors with E_FAIL.
    void SetExplorersAvailable(bool available);
    void SetInspectorsAvailable(bool available);
    // The COM add-ins collection the application answers (late bound; null: E_NOTIMPL).
    void SetCOMAddIns(IDispatch* addIns);
    // Sinks advised on each collection now.
    std::size_t InspectorSinks() const;
    std::size_t ExplorerSinks() const;

    // A mail item (Class 43) over `message` (may be null); Save counts its calls and saves the
    // message's changes.
    static platform::com::ComPtr<IDispatch> MailItem(IMessage* message = nullptr);
    // An item of another class that does not answer _MailItem (a contact, an appointment...).
    static platform::com::ComPtr<IDispatch> Item(LONG itemClass);
    // An item that answers _MailItem with another class (a report, a post...).
    static platform::com::ComPtr<IDispatch> MailLikeItem(LONG itemClass);
    // How often Save was called on a mail item made here.
    static int SaveCount(IDispatch* item);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform::outlook

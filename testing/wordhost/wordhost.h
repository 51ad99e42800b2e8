// The test word processor as the mail client's e-mail editor: an application that loads its
// add-ins from the registry's add-in key through the add-in connection, documents (e-mails with
// an author, or plain ones) each in a window of its own with the "Menu Bar" and, for e-mails, the
// "Envelope" bar, the window-activation event, and the e-mail's send on Alt with the accelerator
// key of its envelope.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/com_ptr.h"
#include "platform/office.h"

namespace wordhost {

struct DocumentSetup {
    bool email = true;
    int menus = 5;         // menus of the "Menu Bar"
    bool envelope = true;  // e-mails only
    bool envelopeVisible = true;
    LONG envelopeRow = 3;
};

class WordHost {
public:
    explicit WordHost(std::u16string version = u"11.0");
    ~WordHost();
    WordHost(const WordHost&) = delete;
    WordHost& operator=(const WordHost&) = delete;

    // The application as the add-ins see it.
    platform::com::ComPtr<IDispatch> Application() const;
    // Connects every add-in registered under HKLM "Software\Microsoft\Office\Word\Addins" with
    // LoadBehavior 3: the number connected.
    int LoadRegisteredAddIns();
    // Connects `addIn`: the answer of its OnConnection.
    HRESULT Connect(IUnknown* addIn);
    // Disconnects every add-in.
    void DisconnectAll();

    // A new document in a window of its own; it becomes the active one (no event yet).
    platform::com::ComPtr<OfficeDocument> Open(const DocumentSetup& setup = {});
    // The document's window comes to the front: WindowActivate reaches the sinks.
    void Activate(OfficeDocument* document);
    HWND WindowOf(OfficeDocument* document) const;
    platform::com::ComPtr<_CommandBars> BarsOf(OfficeDocument* document) const;

    // Serves the key messages queued for the host's windows: Alt with the envelope's accelerator
    // in an e-mail window sends it (`sent` is called with that document).
    void PumpKeys();
    std::function<void(OfficeDocument*)> sent;
    // The envelope's accelerator character ('S' unless set).
    char accelerator = 'S';

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace wordhost

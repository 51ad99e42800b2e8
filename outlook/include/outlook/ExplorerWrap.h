// The companion of one main window (explorer): it follows folder switches and selection changes,
// records the one selected message for the read path and the restore of stored-encrypted
// messages, and, before the version-8 client, puts the signer status button on the window's
// Standard bar and shows the signature information of the selected message when it is clicked.
#pragma once

#include <vector>

#include "outlook/ApplicationWrap.h"
#include "outlook/EventSink.h"
#include "platform/com_ptr.h"
#include "platform/mapi.h"
#include "platform/office.h"
#include "platform/outlook.h"

class ExplorerWrap final : public platform::com::Object<ExplorerWrap, IExplorerWrap> {
public:
    static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out);
    explicit ExplorerWrap(platform::com::ServerModule* module);

    PLATFORM_DISPATCH_NONE
    STDMETHODIMP StartUp(IDispatch* explorer, ULONG number) override;
    STDMETHODIMP CleanUp() override;
    // E_FAIL without explorer, command bars, Standard bar or its controls; S_OK otherwise.
    HRESULT AddButton();
    // S_OK when deleted or not found, the deletion's failure, E_FAIL without command bars.
    HRESULT RemoveButton();
    // RemoveButton on every live companion; 0.
    static int CleanAll();

    void OnFolderSwitch();
    void OnSelectionChange();
    void OnClose();
    void OnClickInsecureButton();

    // The selection record: the restore marks and delay list follow a change.
    static void SetSelectedMessage(const std::vector<unsigned char>& entryId);
    static std::vector<unsigned char> GetSelectedMessage();

    // Back to the state at load: no live companions, the flag-secure switch unread.
    static void ResetProcessState();

private:
    ~ExplorerWrap() override;

    platform::com::ComPtr<_CommandBarButton> statusButton_;
    platform::com::ComPtr<_Explorer> explorer_;
    bool buttonAdded_ = false;
    ULONG wrapId_ = 0;
    bool cleanedUp_ = false;
    SinkConnection explorerHandler_, statusHandler_;
};

// The message selected first in `explorer` (the caller's reference; null with success when nothing
// is selected); E_INVALIDARG without out pointer, E_FAIL for an empty selection.
HRESULT GetMessageForVFromExplorer(IMessage** message, _Explorer* explorer);
// The same for the application's active explorer.
HRESULT GetMessageForV(IMessage** message);

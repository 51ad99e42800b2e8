// The add-in as the mail client's extension: one KrExtension per context the client opens (the
// task, the main window, each compose and reading window). The task context starts the add-in
// (the plug-in session, the object model, the version level, KrMapi) and its end shuts it down;
// compose windows carry the send path.
#pragma once

#include <list>
#include <set>
#include <string>
#include <vector>

#include "mailcom/KrCOM2Lib.h"
#include "outlook/ApplicationWrap.h"
#include "outlook/StoreEncrypted.h"
#include "platform/exchext.h"
#include "platform/ui.h"

// The add-in's own exceptions (plain classes).
class KrExtException {};
class KrExtStringException {
public:
    explicit KrExtStringException(std::string text) : text_(std::move(text)) {}
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};
class KrExtEncryptException {};
// A step of writing the protected form of a message failed (`Error`, the failure); the message
// was put back as composed and is not sent.
class KrExtWriteException {
public:
    explicit KrExtWriteException(HRESULT error) : error_(error) {}
    HRESULT Error() const { return error_; }

private:
    HRESULT error_;
};
class KrExtEncryptResourceException {};
class KrExtDecryptResourceException {};

// What the library's export ExchEntryPoint answers: a new extension object (count 0), or null.
IExchExt* KrExtensionEntryPoint();

// Sets gGlobals' version level from the mail client's version text (9: not supported).
void InitGlobalOutlookVersion(const std::string& version);

class KrExtension final : public IExchExt,
                          public IExchExtMessageEvents,
                          public IExchExtAttachedFileEvents,
                          public IExchExtCommands,
                          public IExchExtUserEvents {
public:
    KrExtension();

    // IUnknown (one count for every face). Release answers the count it found and destroys the
    // object when that was 0.
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IExchExt.
    STDMETHODIMP Install(IExchExtCallback* callback, ULONG context, ULONG flags) override;
    HRESULT KrExchExtMessageEventsStartUp();
    HRESULT StartUp(IExchExtCallback* callback);
    HRESULT CleanUp();

    // IExchExtMessageEvents.
    STDMETHODIMP OnRead(IExchExtCallback* callback) override;
    STDMETHODIMP OnReadComplete(IExchExtCallback* callback, ULONG flags) override;
    STDMETHODIMP OnWrite(IExchExtCallback* callback) override;
    STDMETHODIMP OnWriteComplete(IExchExtCallback* callback, ULONG flags) override;
    STDMETHODIMP OnCheckNames(IExchExtCallback* callback) override;
    STDMETHODIMP OnCheckNamesComplete(IExchExtCallback* callback, ULONG flags) override;
    STDMETHODIMP OnSubmit(IExchExtCallback* callback) override;
    STDMETHODIMP_(void) OnSubmitComplete(IExchExtCallback* callback, ULONG flags) override;

    // IExchExtAttachedFileEvents: nothing of the add-in's.
    STDMETHODIMP OnReadPattFromSzFile(IAttach* attachment, LPSTR file, ULONG flags) override;
    STDMETHODIMP OnWritePattToSzFile(IAttach* attachment, LPSTR file, ULONG flags) override;
    STDMETHODIMP QueryDisallowOpenPatt(IAttach* attachment) override;
    STDMETHODIMP OnOpenPatt(IAttach* attachment) override;
    STDMETHODIMP OnOpenSzFile(LPSTR file, ULONG flags) override;

    // IExchExtCommands: the product submenu and Send Secure in the compose window's File menu.
    STDMETHODIMP InstallCommands(IExchExtCallback* callback, HWND window, HMENU menu, UINT* commandId,
                                 LPTBENTRY toolbars, UINT toolbarCount, ULONG flags) override;
    STDMETHODIMP_(void) InitMenu(IExchExtCallback* callback) override;
    STDMETHODIMP DoCommand(IExchExtCallback* callback, UINT commandId) override;
    STDMETHODIMP Help(IExchExtCallback* callback, UINT commandId) override;
    STDMETHODIMP QueryHelpText(UINT commandId, ULONG flags, LPSTR text, UINT size) override;
    STDMETHODIMP QueryButtonInfo(ULONG toolbarId, UINT buttonId, void* button, UINT commandId, ULONG flags) override;
    STDMETHODIMP ResetToolbar(ULONG toolbarId, ULONG flags) override;

    // IExchExtUserEvents.
    STDMETHODIMP_(void) OnSelectionChange(IExchExtCallback* callback) override;
    STDMETHODIMP_(void) OnObjectChange(IExchExtCallback* callback) override;

    // The read path's decryption: files the decryptor's decision for the entry id in the
    // decryption cache, unless one is filed already. Raises KrExtDecryptResourceException when the
    // temporary or received message cannot be made, OlComError when the decryptor fails.
    static void DecryptForRead(const std::vector<unsigned char>& entryId, IMessage* message, HWND window);

    // The send path's pieces.
    static HRESULT SyncMessage(IMsgStore* store, IMessage* message);
    static void RepairMessage(IMessage* message);
    static HRESULT RemoveRecipients(IMessage* message, IComposedMessage* composed, ITemporaryMessage* temporary);

    // Process-wide state, for the test hosts' checks.
    static bool FailFlag();
    static HWND MainWindow();
    static bool CompanionPending();
    // Back to the state at load (tests only: a module loaded once serves many cases).
    static void ResetProcessState();

    // Reading-window tracking: the messages selected in the main window, and those opened in a
    // reading window without being selected or just restored.
    static EntryIdSet& SelectedEids();
    static EntryIdSet& OpenedEids();

private:
    ~KrExtension();
    // Whether a reading window takes part: a message of the current selection or one just
    // restored always, any other the first time it is opened; one that does is put on the restore
    // delay list.
    HRESULT ReadingWindowEntry(IExchExtCallback* callback);
    // Takes this window's delays off the restore delay list.
    void ReleaseDelays();
    static void ResetReadingWindows();
    void AddinStart(IExchExtCallback* callback);
    HRESULT WriteComplete(IExchExtCallback* callback, ULONG flags);
    void Read(IExchExtCallback* callback);
    void Encrypt(IMessage* message, HWND window, bool insecure);
    // Writes the protected form the encryptor left in `temporary` into the message (attachments,
    // body, headers); nothing is saved. Throws at the first step that fails.
    static void WriteProtectedForm(IMessage* message, ITemporaryMessage* temporary, IMessageEncryptor* encryptor);

    int refs_ = 0;
    int context_ = 0;
    HWND window_ = nullptr;
    bool destroyed_ = false;
    std::list<std::vector<unsigned char>> m_delayedEids;
    WORD atom_ = 0;
    platform::com::ComPtr<IApplicationWrap> applicationWrap_;
    bool m_bSending = false;
    UINT commands_[5] = {};
    HMENU menu_ = nullptr;
};

// The test mail client: loads the add-in by full path as the mail client loads an extension,
// opens its contexts (the task, the main window, compose and reading windows) with callbacks over
// windows of the UI stand-in, a profile of the mail store and the played object model, and plays
// a send in the mail client's order.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/com_ptr.h"
#include "platform/exchext.h"
#include "platform/outlook_testing.h"

namespace mailclient {

class MailClient {
public:
    // The client of `version` over the logged-on `session` (a reference is taken).
    MailClient(IMAPISession* session, std::u16string version);
    ~MailClient();
    MailClient(const MailClient&) = delete;
    MailClient& operator=(const MailClient&) = delete;

    // Loads the extension library and finds ExchEntryPoint; false when either fails.
    bool Load(const std::u16string& modulePath);
    // Opens the task context then the main window: the task's Install answer.
    HRESULT Start();
    // Opens a context of `code` (a window of the UI stand-in for it): Install's answer.
    HRESULT Open(ULONG code, IMAPIProp* message = nullptr, IMsgStore* store = nullptr);
    // Sends `message` from a new compose window: OnSubmit, the item's Save, OnWriteComplete with
    // `flags`, OnSubmitComplete. A failing OnWriteComplete keeps the message where it is, in its
    // open compose window; otherwise the window closes and the message moves through the Outbox
    // to Sent Items (`sentEntryId` its new entry id).
    HRESULT Send(IMessage* message, IMsgStore* store, ULONG flags = 0, std::string* sentEntryId = nullptr);
    // Opens `message` of `store` in a new reading window: Install for the reading context and, when
    // the window takes part (`tookPart`), OnRead then OnReadComplete. OnRead's answer, or Install's
    // when the window declined. The window stays open until Stop.
    HRESULT Read(IMessage* message, IMsgStore* store, bool* tookPart = nullptr);
    // Opens a compose window on `message` as a person does: the extension's compose context and an
    // inspector on its item, whose "Standard" bar holds Send (id 2617, "&Send"); the item's Open
    // follows. Ctrl+Enter in the window (served by PumpMessages) sends it as Send does, after the
    // item's Send event, and closes the item and the inspector when it went; LastKeySend answers.
    // The window, or null.
    HWND Compose(IMessage* message, IMsgStore* store);
    // The inspector of the compose window `window`, or null.
    platform::com::ComPtr<_Inspector> InspectorOf(HWND window) const;
    // Serves the messages queued for this thread's windows (typed or injected keys).
    void PumpMessages();
    HRESULT LastKeySend(std::string* sentEntryId = nullptr) const;
    // Ends every context, the task's last (the add-in shuts down).
    void Stop();
    // The reading window opened last saves what it shows, as the user's save does: OnWrite, the
    // message's SaveChanges (kept open), OnWriteComplete. The save's answer (E_FAIL without one).
    HRESULT WriteReading();
    // Closes the reading window opened last: its extension object is released.
    void CloseReading();
    // Selects the messages of these entry ids in the main window and tells its extension
    // (OnSelectionChange); the main window's callback answers them from now on.
    void Select(const std::vector<std::string>& entryIds);
    // How long the last Send spent inside the add-in's message events (the rest is the client's
    // own work: the item's save and the moves).
    std::chrono::nanoseconds LastSendInAddIn() const { return inAddIn_; }

    platform::outlook::ScriptedOutlook& Outlook() { return outlook_; }

    // The next call of that name fails once with `hr`: a callback's "GetObject", "GetWindow" or
    // "GetSession", or the client's move of a sent message "ToOutbox" / "ToSentItems" (the send
    // then answers `hr` and the message stays where the failed move found it).
    void FailNext(const std::string& call, HRESULT hr);
    // Lists the recording companion under its ProgID among the COM add-ins of the application.
    void AddCompanion();
    // How often the companion was told ECE_StateChanged.
    int CompanionStateChanges() const;
    // Marks `message` for a secure send as the companion marks it (the "EncryptFlag" property).
    static HRESULT MarkForEncryption(IMessage* message);

private:
    struct Context;
    HWND NewWindow(const char16_t* caption);
    HRESULT Scripted(const std::string& call);

    platform::com::ComPtr<IMAPISession> session_;
    platform::outlook::ScriptedOutlook outlook_;
    HMODULE module_ = nullptr;
    LPFNEXCHEXTENTRY entry_ = nullptr;
    std::vector<std::unique_ptr<Context>> contexts_;
    std::unique_ptr<Context> task_;
    std::shared_ptr<std::map<std::string, std::vector<HRESULT>>> failures_;
    std::chrono::nanoseconds inAddIn_{0};
    platform::com::ComPtr<IDispatch> companion_;
    std::shared_ptr<std::vector<std::string>> selection_ = std::make_shared<std::vector<std::string>>();
    Context* LastReading();
    // The send of an open compose context: the add-in's message events, then the moves.
    HRESULT Submit(Context& compose, IMessage* message, IMsgStore* store, ULONG flags, std::string* sentEntryId);
    void SendByKeys(HWND window);
    struct Composing;
    std::vector<std::unique_ptr<Composing>> composing_;
    HRESULT keySend_ = S_FALSE;
    std::string keySent_;
};

// The companion add-in's ProgID among the mail client's COM add-ins.
inline constexpr char16_t kCompanionProgId[] = u"RORI2007ZEV.Odidiza";
// A recording companion object: ECE_StateChanged counts its calls (StateChanges answers them).
platform::com::ComPtr<IDispatch> NewCompanion();
int StateChanges(IDispatch* companion);
// A COM add-ins collection as the application answers it (Count, Item(1..n) with ProgId and
// Object); AddAddIn appends an entry, also while the collection is in use.
platform::com::ComPtr<IDispatch> NewAddIns();
void AddAddIn(IDispatch* addIns, const std::u16string& progId, IDispatch* object);

// What a user writes in a compose window.
struct Draft {
    std::string sender;  // SMTP address
    std::u16string subject;
    std::string html;     // UTF-8; empty: a plain-text message of `text`
    std::u16string text;  // the text body (of an HTML message too)
    std::vector<std::string> to, cc, bcc;
    std::vector<std::pair<std::u16string, std::string>> attachments;  // file name, bytes
};

// A user's mail profile in the current platform root, logged on: the messages of its default
// store, composed, opened, and delivered to and from message files (see
// platform::mail::ExportMessage).
class Mailbox {
public:
    // Logs on to `profile`, made anew (one default store "Mailbox" with the four folders) when
    // `create` is set or it does not exist yet. Its address book is empty (a test may set another
    // with platform::mail::SetProfileAddressBook).
    static HRESULT Open(const std::string& profile, bool create, std::unique_ptr<Mailbox>* out);
    ~Mailbox();
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    const std::string& Profile() const { return profile_; }
    IMAPISession* Session() const { return session_.Get(); }
    IMsgStore* Store() const { return store_.Get(); }

    // A new saved message of the draft in Drafts, opened for writing.
    platform::com::ComPtr<IMessage> Compose(const Draft& draft);
    platform::com::ComPtr<IMessage> OpenMessage(const std::string& entryId);
    // Messages of a folder ("Inbox", "Outbox", "Sent Items", "Drafts"), oldest first.
    std::vector<std::string> Messages(const std::u16string& folder) const;
    // Writes a message to a message file; delivers a message file into the Inbox as new mail.
    HRESULT Export(const std::string& entryId, const std::filesystem::path& path, std::string* error = nullptr) const;
    HRESULT Import(const std::filesystem::path& path, std::string* entryId, std::string* error = nullptr) const;

private:
    Mailbox() = default;
    std::string profile_;
    platform::com::ComPtr<IMAPISession> session_;
    platform::com::ComPtr<IMsgStore> store_;
    bool initialised_ = false;
};

}  // namespace mailclient

// The test mail client: loads the add-in by full path as the mail client loads an extension,
// opens its contexts (the task, the main window, compose and reading windows) with callbacks over
// windows of the UI stand-in, a profile of the mail store and the played object model, and plays
// a send in the mail client's order.
#pragma once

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
    // `flags`, OnSubmitComplete. A failing OnWriteComplete keeps the message where it is;
    // otherwise it moves through the Outbox to Sent Items (`sentEntryId` its new entry id).
    HRESULT Send(IMessage* message, IMsgStore* store, ULONG flags = 0, std::string* sentEntryId = nullptr);
    // Ends every context, the task's last (the add-in shuts down).
    void Stop();

    platform::outlook::ScriptedOutlook& Outlook() { return outlook_; }

private:
    struct Context;
    HWND NewWindow(const char16_t* caption);

    platform::com::ComPtr<IMAPISession> session_;
    platform::outlook::ScriptedOutlook outlook_;
    HMODULE module_ = nullptr;
    LPFNEXCHEXTENTRY entry_ = nullptr;
    std::vector<std::unique_ptr<Context>> contexts_;
    std::unique_ptr<Context> task_;
};

}  // namespace mailclient

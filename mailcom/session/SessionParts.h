// What the plug-in session builds on besides the store and the engine: the prompt objects it makes,
// the message encryptor and decryptor it hands out, the spinner dialog it shows while it waits,
// and the two ways it starts programs (the agent, a key server's sign-in page).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "mailcom/KrCOM2Lib.h"
#include "pluginlib/KrEngine.h"

class KrStored;

namespace krcom2 {

// The server's own user, the inner user of every adapter, with its dialogs and strings from the
// resource library at `resourceLibraryPath` (the built-in ones when it cannot be loaded).
std::shared_ptr<KrUser> NewServerUser(const std::u16string& resourceLibraryPath);

// A new DefaultPluginUser captioned `caption`, owned by `window`, as IPluginUser; null when any
// step gives none.
platform::com::ComPtr<IPluginUser> CreateDefaultPluginUser(HWND window, const std::u16string& caption);

// The per-message encryptor and decryptor over the session's user and store. E_FAIL when the
// object cannot be made.
HRESULT NewMessageEncryptor(const std::shared_ptr<KrUser>& user, const std::shared_ptr<KrStored>& store,
                            const std::u16string& componentId, IMessageEncryptor** out);
HRESULT NewMessageDecryptor(const std::shared_ptr<KrUser>& user, const std::shared_ptr<KrStored>& store,
                            IMessageDecryptor** out);

// Opens a key server's sign-in page in the browser, as one argument: only an https: address
// without quotes, blanks or control characters, since the address comes from a server. False
// when it was refused or could not be opened.
bool OpenSignInPage(const std::u16string& address);

// Starts a program with its arguments as a vector, never through a command line; false when it
// could not be started.
bool StartProgram(const std::u16string& path, const std::u16string& argument);

// The folder of this server's library, with its trailing separator; empty when unknown.
std::u16string ServerFolder();

// A string of the server's table, or the built-in text when the table has none.
std::u16string ServerString(UINT id, const char16_t* builtIn);

// The waiting dialog of long operations: a caption, a text and a Cancel button, closed when the
// awaited work ends. Runs modally on the thread that calls Run.
class SpinnerDialog {
public:
    SpinnerDialog(std::u16string caption, std::u16string text) : caption_(std::move(caption)), text_(std::move(text)) {}
    SpinnerDialog(const SpinnerDialog&) = delete;
    SpinnerDialog& operator=(const SpinnerDialog&) = delete;

    // Shows the dialog over `owner`, calls `started` once it is up, and ends it with IDOK at the
    // first check (every 120 ms) at which `finished` answers true. With `cancelCloses` Cancel ends
    // it with IDCANCEL; otherwise Cancel only marks it cancelled and shows `cancellingText`.
    // Answers what ended the dialog: -1 or 0 when it could not run.
    INT_PTR Run(HWND owner, bool cancelCloses, std::function<void()> started, std::function<bool()> finished,
                std::u16string cancellingText = {});
    // Ends a running dialog with IDOK from any thread.
    void End();
    bool Cancelled() const { return cancelled_.load(); }

private:
    static INT_PTR CALLBACK Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

    std::u16string caption_;
    std::u16string text_;
    std::u16string cancellingText_;
    bool cancelCloses_ = true;
    std::function<void()> started_;
    std::function<bool()> finished_;
    std::atomic<HWND> window_{nullptr};
    std::atomic<bool> endRequested_{false};
    std::atomic<bool> cancelled_{false};
};

// The progress display of the file members: a spinner dialog on a thread of its own, owned by the
// caller's window, ended by Stop (or the destructor) and waited for.
class ProgressUI {
public:
    ProgressUI() = default;
    ~ProgressUI() { Stop(); }
    ProgressUI(const ProgressUI&) = delete;
    ProgressUI& operator=(const ProgressUI&) = delete;

    void Start(HWND parent, const std::u16string& caption, const std::u16string& text);
    bool IsCancelled() const { return dialog_ && dialog_->Cancelled(); }
    void Stop();

private:
    std::unique_ptr<SpinnerDialog> dialog_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

}  // namespace krcom2

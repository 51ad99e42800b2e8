// The browser sign-in that a district may demand before it hands out a key: two modal dialogs in
// turn. "Authenticate in Web Browser" (135) tells the user that a web page must be used; "Wait for
// Web Authentication" (136) opens the page in the default browser once and watches the store until
// the key has arrived (it is put there from outside, when the browser hands the sign-in token
// over), then enables Proceed. Run answers true when the user went through both dialogs.
//
// Only an https address without blanks or control characters is opened; any other ends as when
// the browser cannot be opened: one warning box, then false.
#pragma once

#include <memory>
#include <string>

#include "platform/ui.h"

class KrStored;
class ToskIdentity;

class WebBrowserAuthController {
public:
    WebBrowserAuthController(HWND owner, std::u16string redirectUrl, std::shared_ptr<KrStored> store,
                             std::shared_ptr<ToskIdentity> identity);
    bool Run();

    // Whether an address may be handed to the browser.
    static bool IsOpenableAddress(const std::u16string& url);

private:
    HWND owner_;
    std::u16string redirectUrl_;
    std::shared_ptr<KrStored> store_;
    std::shared_ptr<ToskIdentity> identity_;
};

class CWebBrowserAuthCommenceDialog {
public:
    INT_PTR DoModal(HWND owner);

private:
    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    HWND window_ = nullptr;
};

class CWebBrowserAuthFinishDialog {
public:
    static constexpr UINT_PTR kTimerId = 79;
    static constexpr UINT kFirstTickMs = 50;
    static constexpr UINT kPollMs = 500;

    CWebBrowserAuthFinishDialog(std::shared_ptr<KrStored> store, std::shared_ptr<ToskIdentity> identity,
                                std::u16string redirectUrl);
    INT_PTR DoModal(HWND owner);

private:
    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    void OnTick();

    std::shared_ptr<KrStored> store_;
    std::shared_ptr<ToskIdentity> identity_;
    std::u16string redirectUrl_;  // emptied once the page was opened
    HWND window_ = nullptr;
};

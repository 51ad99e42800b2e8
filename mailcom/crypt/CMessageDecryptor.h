// The COM face of the message decryptor: one received message into a temporary message per call,
// with the host's prompt object (or a default one made for the call), the browser sign-in when a
// key server asks for it, and one key-store broadcast after every message shown decrypted.
#pragma once

#include <memory>

#include "crypt/ClassLog.h"
#include "mailcom/KrCOM2Lib.h"
#include "pluginlib/KrEngine.h"

class KrStored;

namespace krcom2 {
// Asks whether to sign in at the key server's page and opens it on Continue; nothing is asked
// without an address. True when the page was opened.
bool AskForSignIn(IPluginUser* prompts, const KrRedirectFromKeyServer& redirect);
}  // namespace krcom2

class CMessageDecryptor final : public platform::com::Object<CMessageDecryptor, IMessageDecryptor> {
    PLATFORM_DISPATCH_FROM_TABLE(CMessageDecryptor, Members())

public:
    CMessageDecryptor();

    // What the session gives the object before handing it out.
    void SetSession(std::shared_ptr<KrStored> store, std::shared_ptr<KrUser> sessionUser)
    {
        store_ = std::move(store);
        sessionUser_ = std::move(sessionUser);
    }

    STDMETHODIMP get_DecryptionResult(LONGLONG hwnd, IUnknown* receivedMessage, IUnknown* temporaryMessage,
                                      tagDecryptionResult* result) override;
    STDMETHODIMP get_PluginUser(IUnknown** user) override;
    STDMETHODIMP put_PluginUser(IUnknown* user) override;
    STDMETHODIMP put_IgnoreBodyWhileDecrypting(LONG ignore) override;

private:
    static const platform::com::DispatchTable<CMessageDecryptor>& Members();
    tagDecryptionResult Decrypt(HWND window, IReceivedMessage* received, ITemporaryMessage* temporary);

    std::shared_ptr<KrStored> store_;
    std::shared_ptr<KrUser> sessionUser_;
    krcom2::ClassLog log_{"KrCOM2.CMessageDecryptor"};
    platform::com::ComPtr<IPluginUser> pluginUser_;
    bool ignoreBody_ = false;
};

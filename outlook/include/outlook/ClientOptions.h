// The add-in's plug-in session and the client options it reads from the session's policy. Each
// query asks the policy anew; nothing is cached.
#pragma once

#include <string>

#include "mailcom/KrCOM2Lib.h"
#include "platform/com_ptr.h"

// A failed call of the mail client's, the word processor's or the session's objects, raised to a
// caller that catches it (the add-in's form of a COM error): the code, its description and source.
class OlComError {
public:
    explicit OlComError(HRESULT code, std::string description = {}, std::string source = {})
        : code_(code), description_(std::move(description)), source_(std::move(source))
    {
    }
    HRESULT Error() const { return code_; }
    const std::string& Description() const { return description_; }
    const std::string& Source() const { return source_; }

private:
    HRESULT code_;
    std::string description_;
    std::string source_;
};

// The process's plug-in session, kept by the extension from its start to its clean-up.
platform::com::ComPtr<IPlugin>& AddinPlugin();

namespace ClientOptions {

// True when the session exists and its policy is not null; a failing policy call raises.
bool Usable();
// The always-true option the settings' start-up asks when the options are usable.
bool Enabled();
// The policy keeps protected messages stored encrypted (here, beside the class of that name); a
// failing call raises (E_POINTER when there is no policy).
bool StoreEncrypted();

}  // namespace ClientOptions

// The policy's secure-conversation switch; a failing call raises (E_POINTER when there is no
// policy).
bool SecureConversationsEnabled();

// Handing a token to the mail COM server's session.
#include "baselib/KrLogging.h"
#include "mailcom/KrCOM2Lib.h"
#include "platform/com.h"
#include "platform/ui.h"
#include "tokenhandlers/TokenHandling.h"

namespace krtoken {

namespace {

// The desktop window as the session takes a window: its low 32 bits, sign-extended.
LONGLONG DesktopWindow()
{
    // Going through a signed 32-bit value is what extends the sign: a handle of 0x80000010 becomes
    // 0xFFFFFFFF80000010, while 0x10010 stays as it is.
    return static_cast<LONGLONG>(static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(GetDesktopWindow())));
}

}  // namespace

TokenOutcome StoreTokenInSession(const std::u16string& componentId, const std::u16string& token, bool endSession)
{
    TokenOutcome outcome;
    try {
        platform::com::ComPtr<IPlugin> plugin;
        if (FAILED(CoCreateInstance(CLSID_Plugin, nullptr, CLSCTX_ALL, IID_IPlugin, reinterpret_cast<void**>(&plugin))))
            return outcome;
        platform::com::Bstr component(componentId);
        plugin->put_ComponentID(component.Get());
        {
            platform::com::ComPtr<IKrLogging> logging;
            // The pointer stays null when this module has no logging wrapper, and the session is
            // still called with it.
            if (KrLoggingWrapper* wrapper = KrLoggingManager::Module().Wrapper()) logging = wrapper->Interface();
            plugin->SetupKrLogging(logging.Get());
        }
        if (SUCCEEDED(plugin->BeginSession(DesktopWindow()))) {
            platform::com::Bstr text(token);
            platform::com::Bstr identity;
            LONG stored = 0;
            // Success of the call alone is not enough: the session reports separately, through a
            // non-zero flag, that a key was stored.
            if (SUCCEEDED(plugin->StoreAuthToken(text.Get(), &identity, &stored)) && stored) {
                outcome.stored = true;
                outcome.identity = identity.Str();
            }
        }
        if (endSession) plugin->EndSession();
    } catch (...) {
        // An exception can come after the stored flag was set, for example while the address is
        // copied. Resetting the whole outcome keeps a caller from seeing a stored key without its
        // address.
        outcome = TokenOutcome();
    }
    return outcome;
}

}  // namespace krtoken

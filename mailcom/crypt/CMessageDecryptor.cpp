/*
 * Decrypts one received message into a temporary message for a COM caller. get_DecryptionResult
 * checks the arguments, asks both objects for their message interfaces and hands them to Decrypt,
 * which wires the session's store, the prompts and the message adapters to the engine's decryptor.
 * The prompt object and the ignore-body flag are kept between calls, so a caller sets them before
 * asking for the result. Once the arguments pass, failures come back as S_OK with the "view
 * undecrypted" result.
 */
#include "crypt/CMessageDecryptor.h"

#include "adapters/ComText.h"
#include "adapters/KrMessageAdapters.h"
#include "adapters/KrUserAdapters.h"
#include "module/KrCOM2Module.h"
#include "platform/ui.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/KrMessageDecryptor.h"
#include "pluginlib/KrStored.h"
#include "session/SessionParts.h"

using krcom2::ClassLog;
using krcom2::ToBstr;
using platform::com::ComPtr;

namespace {

constexpr char16_t kCaption[] = u"Orvanta Postvane";

HWND WindowOf(LONGLONG hwnd)
{
    // Takes the low 32 bits and widens them with zeros, so a sign-extended -65520 becomes the
    // handle 0xFFFF0010.
    return reinterpret_cast<HWND>(static_cast<ULONG_PTR>(static_cast<ULONG>(hwnd)));
}

}  // namespace

namespace krcom2 {

bool AskForSignIn(IPluginUser* prompts, const KrRedirectFromKeyServer& redirect)
{
    // Without an address or a prompt object there is nothing to ask, and the answer is false.
    // Further down, the && keeps the page closed unless the person chose Continue.
    if (redirect.redirectUrl.empty() || !prompts) return false;
    KrmContinueCancelChoice choice = krmContinueCancelChoiceInvalid;
    prompts->DecryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuth(
        ToBstr(redirect.account).Get(), ToBstr(redirect.district).Get(), ToBstr(redirect.redirectUrl).Get(), &choice);
    // The address comes from a key server that a received message named: only a plain https
    // address is handed to the browser, as one argument.
    return choice == krmContinueCancelChoiceContinue && OpenSignInPage(redirect.redirectUrl);
}

}  // namespace krcom2

CMessageDecryptor::CMessageDecryptor() : Object(&CKrCOM2Module::Instance().Objects()) {}

const platform::com::DispatchTable<CMessageDecryptor>& CMessageDecryptor::Members()
{
    // Built on the first call and shared by all objects of the class, so the handler gets its
    // object as self.
    static const platform::com::DispatchTable<CMessageDecryptor> table{
        {u"IgnoreBodyWhileDecrypting", 4, DISPATCH_PROPERTYPUT,
         [](CMessageDecryptor& self, WORD, DISPPARAMS* params, VARIANT*) -> HRESULT {
             VARIANT v;
             VariantInit(&v);
             // The value is requested as VT_I4, which is why lVal is the field read next; a
             // failure returns before the property changes.
             if (HRESULT hr = platform::com::GetArgument(params, 0, VT_I4, &v); FAILED(hr)) return hr;
             return self.put_IgnoreBodyWhileDecrypting(v.lVal);
         }},
    };
    return table;
}

STDMETHODIMP CMessageDecryptor::put_IgnoreBodyWhileDecrypting(LONG ignore)
{
    // Any nonzero value switches it on, so 1 and VARIANT_TRUE (-1) mean the same.
    ignoreBody_ = ignore != 0;
    return S_OK;
}

STDMETHODIMP CMessageDecryptor::get_PluginUser(IUnknown** user)
{
    if (!user) return E_INVALIDARG;
    *user = pluginUser_.Get();
    // The caller receives its own reference and must release it. With no prompt object set it gets
    // null and S_OK.
    if (*user) (*user)->AddRef();
    return S_OK;
}

STDMETHODIMP CMessageDecryptor::put_PluginUser(IUnknown* user)
{
    // Null, or an object without IPluginUser, leaves this empty and so clears the earlier prompt
    // object; Decrypt then makes a default one.
    ComPtr<IPluginUser> kept;
    if (user) user->QueryInterface(IID_IPluginUser, reinterpret_cast<void**>(&kept));
    pluginUser_ = std::move(kept);
    return S_OK;
}

STDMETHODIMP CMessageDecryptor::get_DecryptionResult(LONGLONG hwnd, IUnknown* receivedMessage,
                                                     IUnknown* temporaryMessage, tagDecryptionResult* result)
{
    log_(ClassLog::kInfo, "get_DecryptionResult: Entering.");
    // The refusals down to the try block return before *result is written, so the caller's
    // variable keeps its old value.
    if (!receivedMessage) {
        log_(ClassLog::kError, "get_DecryptionResult: pReceivedUnknown is NULL");
        return E_INVALIDARG;
    }
    if (!temporaryMessage) {
        log_(ClassLog::kError, "get_DecryptionResult: pTemporaryUnknown is NULL");
        return E_INVALIDARG;
    }
    if (!result) {
        log_(ClassLog::kError, "get_DecryptionResult: pVal is NULL");
        return E_INVALIDARG;
    }
    // An object that is not a message of the kind asked for is the caller's mistake, not a
    // message to show as it is.
    ComPtr<IReceivedMessage> received;
    ComPtr<ITemporaryMessage> temporary;
    if (FAILED(receivedMessage->QueryInterface(IID_IReceivedMessage, reinterpret_cast<void**>(&received))) ||
        !received) {
        log_(ClassLog::kError, "get_DecryptionResult: pReceivedUnknown is not a received message");
        return E_INVALIDARG;
    }
    if (FAILED(temporaryMessage->QueryInterface(IID_ITemporaryMessage, reinterpret_cast<void**>(&temporary))) ||
        !temporary) {
        log_(ClassLog::kError, "get_DecryptionResult: pTemporaryUnknown is not a temporary message");
        return E_INVALIDARG;
    }
    // No C++ exception may cross the COM boundary, so whatever Decrypt throws, a missing session
    // included, ends here as a message shown undecrypted.
    try {
        *result = Decrypt(WindowOf(hwnd), received.Get(), temporary.Get());
    } catch (...) {
        log_(ClassLog::kError, "get_DecryptionResult: Unexpected exception.");
        *result = DECRYPT_RESULT_VIEW_UNDECRYPTED;
    }
    log_(ClassLog::kInfo, "get_DecryptionResult: Exiting.");
    return S_OK;
}

tagDecryptionResult CMessageDecryptor::Decrypt(HWND window, IReceivedMessage* received, ITemporaryMessage* temporary)
{
    // An object made by its class, outside a session, has nothing to decrypt with.
    if (!store_ || !sessionUser_) throw std::runtime_error("no session");
    // This local reference keeps the prompt object alive for the whole decryption, even if
    // pluginUser_ is replaced meanwhile. A default object is not stored, so each call makes one
    // for its own window.
    ComPtr<IPluginUser> prompts = pluginUser_;
    if (!prompts) prompts = krcom2::CreateDefaultPluginUser(window, kCaption);
    if (!prompts) throw std::runtime_error("no prompt object");

    auto user = std::make_shared<KrUserDecryptMsgImpl>(sessionUser_, prompts.Get());
    // Both settings pass through the adapter to the shared session user, which keeps this window
    // and caption afterwards.
    user->SetParentHwnd(window);
    user->SetCaption(kCaption);
    // Must come before the store is used below, so that a password question reaches this
    // decryption's prompts.
    store_->SetPasswordUser(user);

    try {
        KrIdentityManagerImpl manager;
        manager.SetStored(store_);
        manager.RefreshStored();
    } catch (...) {
        // Failing to refresh the stored keys does not stop the decryption, which goes on with the
        // store as it is.
        log_(ClassLog::kWarn, "get_DecryptionResult: Purging keys failed");
    }

    auto input = std::make_shared<KrReceivedMessageKrCOM2Impl>();
    received->LogMessageData();
    input->SetReceivedMessage(received);
    auto output = std::make_shared<KrArchivedMessageITMImpl>(temporary);

    int32_t outcome = kDecryptionUndecrypted;
    std::u16string failure;
    try {
        KrMessageDecryptorImpl2 decryptor(store_, user);
        decryptor.SetParentHwnd(window);
        decryptor.SetReceivedMessage(input);
        outcome = decryptor.DecryptToSink(output, ignoreBody_);
        // Copied out here because the decryptor is gone once the try block ends, while the text is
        // shown later.
        if (outcome == kDecryptionUndecrypted) failure = decryptor.ErrorText();
    } catch (const KrMessageDecryptor::ExceptionRedirectFromKeyServer& redirect) {
        // The answer is not used: even after the sign-in page opens, this call ends undecrypted,
        // and failure stays empty so no error box follows.
        krcom2::AskForSignIn(prompts.Get(), redirect);
        outcome = kDecryptionUndecrypted;
    }
    log_(ClassLog::kInfo, "get_DecryptionResult: decryptionResult = " + std::to_string(outcome));
    // Two outcomes count as opened. Any other code is treated as undecrypted, and an unexpected
    // one is logged and shows no box, since failure is filled for kDecryptionUndecrypted alone.
    if (outcome != kDecryptionViewOnce && outcome != kDecryptionViewKeep) {
        if (outcome != kDecryptionUndecrypted) {
            log_(ClassLog::kWarn,
                 "get_DecryptionResult: Unexpected decryption result. setting output to "
                 "DECRYPT_RESULT_VIEW_UNDECRYPTED");
        }
        // A protected message that could not be opened is shown as it came: the person is told
        // why, where the decryptor has a text for it.
        if (!failure.empty()) {
            log_(ClassLog::kInfo, "get_DecryptionResult: Telling the person why the message stays protected.");
            MessageBoxW(window, failure.c_str(), kCaption, MB_OK | MB_ICONERROR);
        }
        return DECRYPT_RESULT_VIEW_UNDECRYPTED;
    }
    // The result is already written by now; an exception let through here would make
    // get_DecryptionResult report the opened message as undecrypted.
    try {
        KrIdentityManagerImpl manager;
        manager.SetStored(store_);
        manager.MessageDidDecrypt();
    } catch (...) {
        log_(ClassLog::kWarn, "get_DecryptionResult: Exception occured when notifying IdM");
    }
    // A message number of 0 skips the broadcast. Posting returns without waiting for the windows
    // that receive it.
    if (UINT message = CKrCOM2Module::Instance().KeyStoreRefreshMessage()) {
        PostMessageW(HWND_BROADCAST, message, 0, 0);
    }
    // The cast needs kDecryptionViewOnce and kDecryptionViewKeep to have the same numbers as their
    // tagDecryptionResult counterparts.
    return static_cast<tagDecryptionResult>(outcome);
}

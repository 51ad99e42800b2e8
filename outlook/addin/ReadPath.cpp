// The reading window's OnRead: the decryptor's decision for the message being opened, kept in the
// decryption cache, and the message rewritten with its decrypted form, for this reading only or
// for good.
#include <cstdio>

#include "KrExtensionShared.h"
#include "baselib/KrBase.h"
#include "outlook/DecryptionCache.h"
#include "outlook/DecryptionSource.h"
#include "outlook/KrExtension.h"
#include "outlook/KrGlobals.h"
#include "outlook/KrMapi.h"
#include "outlook/KrUtils.h"
#include "outlook/OutlookMessage.h"
#include "outlook/OutlookReceivedMessage.h"
#include "outlook/ReadPath.h"
#include "outlook/StoreEncrypted.h"
#include "platform/com_bstr.h"
#include "platform/com_errorinfo.h"
#include "platform/kernel.h"

namespace {

using outlook::OlLog;
using platform::com::Bstr;
using platform::com::ComPtr;

using krextension::Log;

// The "Global\" prefix puts the name in the machine-wide namespace, so processes in other logon
// sessions meet the same mutex.
constexpr const char* kDecryptMutex = "Global\\e15acd71-3a9b-4db3-873c-be443e4b155e";

// The flag-secure switch, read on the process's first OnRead.
struct ReadState {
    // Tells "not read yet" apart from "read and off", which flagSecure alone could not.
    bool flagSecureRead = false;
    bool flagSecure = false;
};
ReadState& State()
{
    static ReadState state;
    return state;
}

// Either registry hive can turn the switch on: user 0 and machine 1 give true, and a missing value
// counts as 0. The answer is then kept, so a registry change goes unnoticed until ResetReadState.
bool FlagSecureEnabled()
{
    ReadState& state = State();
    if (!state.flagSecureRead) {
        const DWORD user = KrBase::GetUserRegistryDword(u"Software\\Orvanta\\KrOutlook", u"flagSupport", 0);
        const DWORD machine = KrBase::GetMachineRegistryDword(u"Software\\Orvanta\\KrOutlook", u"flagSupport", 0);
        state.flagSecure = user != 0 || machine != 0;
        state.flagSecureRead = true;
    }
    return state.flagSecure;
}

// The decryptor's failure with the error information it left.
OlComError DecryptorError(HRESULT hr)
{
    ComPtr<IErrorInfo> info;
    std::string description;
    // GetErrorInfo hands over the thread's error object and clears it, so it must run soon after
    // the failing call. It answers S_FALSE, a success code, when there is none, hence the
    // comparison with S_OK.
    if (GetErrorInfo(0, &info) == S_OK && info) {
        Bstr text;
        if (SUCCEEDED(info->GetDescription(&text)) && text.Get()) description = KrBase::AStringFromW(text.Str());
    }
    return OlComError(hr, description);
}

// A null string becomes an empty one, so a property that could not be read does no harm to the
// caller.
std::string Text(BSTR text)
{
    return text ? KrBase::AStringFromW(std::u16string(platform::com::BstrView(text))) : std::string();
}

// The named mutex of a decryption under way, released and closed with the scope.
class DecryptionMutex {
public:
    // The thread must already own the mutex; the constructor does not wait for it.
    explicit DecryptionMutex(HANDLE handle) : handle_(handle) {}
    ~DecryptionMutex()
    {
        // Release comes before close, and on the thread that owns the mutex, as Windows requires.
        // Copying is disabled because a second object would release and close the same handle
        // again.
        ReleaseMutex(handle_);
        CloseHandle(handle_);
    }
    DecryptionMutex(const DecryptionMutex&) = delete;
    DecryptionMutex& operator=(const DecryptionMutex&) = delete;

private:
    HANDLE handle_;
};

}  // namespace

namespace krextension {

// Both fields go back to false, so the next OnRead reads the registry again.
void ResetReadState()
{
    State() = {};
}

}  // namespace krextension

// By the client-extension convention S_FALSE lets the host go on with its own handling, while S_OK
// tells it that the event has been dealt with. S_OK is returned here when the mutex cannot be made
// or another decryption holds it. The other paths, failed decryption included, return S_FALSE.
STDMETHODIMP KrExtension::OnRead(IExchExtCallback* callback)
{
    Log()(OlLog::kInfo, "OnRead: Entering.");
    if (FlagSecureEnabled()) {
        Log()(OlLog::kInfo, "OnRead: Flag secure is enabled");
        Log()(OlLog::kInfo, "OnRead: Leaving.");
        return S_FALSE;
    }
    if (OutlookMessage::IsQLNAttachmentHidden(callback) == 1) {
        Log()(OlLog::kInfo, "OnRead: The message appears to be already decrypted");
        return S_FALSE;
    }
    // TRUE asks for ownership at once, which is granted only if this call creates the mutex.
    HANDLE handle = CreateMutexA(nullptr, TRUE, kDecryptMutex);
    if (!handle) {
        Log()(OlLog::kError, "OnRead: decryptMux NULL.");
        return S_OK;
    }
    // The last error must be read before another system call can change it. When the mutex existed
    // already, this thread does not own it, so the handle is closed without a release, and that is
    // why DecryptionMutex is built only further down. The call does not wait for its turn.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        Log()(OlLog::kInfo, "OnRead: ERROR_ALREADY_EXISTS. Another decryption in Progress.");
        CloseHandle(handle);
        return S_OK;
    }
    {
        // The inner block frees the mutex before the final log line, also after an exception. The
        // handlers sit inside it because no C++ exception may cross the COM boundary.
        DecryptionMutex held(handle);
        try {
            Read(callback);
        } catch (const OlComError& e) {
            char line[160];
            // A long description is cut to fit the 160 bytes.
            std::snprintf(line, sizeof line, "OnRead: 0x%x: (%s)", static_cast<unsigned>(e.Error()),
                          e.Description().c_str());
            Log()(OlLog::kError, line);
        } catch (...) {
            Log()(OlLog::kError, "OnRead: Unknown Error");
        }
    }
    Log()(OlLog::kInfo, "OnRead: Exiting");
    return S_FALSE;
}

// Decides from the decryptor's result what happens to the open message. The checks up front return
// quietly, leaving the message and the signer button as they are. Exceptions from the steps below
// go up to OnRead, which logs them.
void KrExtension::Read(IExchExtCallback* callback)
{
    if (OnReadDisabled()) {
        Log()(OlLog::kInfo, "OnRead: ReadDisabled.");
        return;
    }
    if (context_ != EECONTEXT_READNOTEMESSAGE) {
        Log()(OlLog::kInfo, "OnRead: Not EECONTEXT_READNOTEMESSAGE.");
        return;
    }
    if (!callback) {
        Log()(OlLog::kError, "OnRead: IExchExtCallBack Pointer NULL.");
        return;
    }
    OutlookMessage holder(callback);
    IMessage* message = holder.message();
    if (FAILED(holder.result()) || !message) {
        Log()(OlLog::kError, "OnRead: Failed to get the mail object to read from.");
        return;
    }
    HWND window = MainWindow();
    // The extension's own main window is preferred as the parent for the decryptor; the callback
    // is asked when there is none.
    if (!window) callback->GetWindow(&window);

    // A stored-encrypted message already shown decrypted is not decrypted again.
    if (StoreEncrypted::DecryptionIDFromMessage(message).empty()) {
        const OutlookMessage::Bytes entryId = holder.EntryID();
        // The result travels through the cache and not through a return value. A message read
        // again while its context is still cached skips the decryptor but is rewritten again
        // below.
        DecryptForRead(entryId, message, window);
        // The cast also rejects a cached context of another type, which then counts as not found.
        const auto found =
            std::dynamic_pointer_cast<ReadDecryptionContext>(DecryptionCache::FindDecryptionContext(entryId));
        if (!found) {
            Log()(OlLog::kError, "OnRead: Decrypted message not in cache.");
            return;
        }
        const LONG result = found->result();
        const bool decrypted = result == DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_TEMPORARY ||
                               result == DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_PERMANENT;
        // IMAP is tested first, so these messages are rewritten without the archiving, the stored
        // flag and the save that the later branches carry out.
        if (decrypted && holder.IsIMAP()) {
            Log()(OlLog::kInfo, "OnRead: IsIMAP message.");
            OutlookMessage::OverwriteMessageWithDecryptedMessage(
                message, found->temporary(), result == DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_PERMANENT);
        } else if (result == DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_TEMPORARY) {
            Log()(OlLog::kInfo, "OnRead: Archiving message.");
            // The watcher keeps the encrypted form before the overwrite, so that it can be put
            // back once nobody looks at the message.
            if (StoreEncrypted* watcher = StoreEncrypted::Instance()) {
                watcher->PrepareMessageForFutureRestore(message);
                watcher->ObserveMessageStore(holder.store());
            }
            OutlookMessage::OverwriteMessageWithDecryptedMessage(message, found->temporary(), false);
            // The flag is false for a temporary view, and this branch does not save the message.
            // The permanent branch sets it to true and saves.
            OutlookMessage::SetStoredDecryptedFlagInMessage(message, false);
        } else if (result == DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_PERMANENT) {
            Log()(OlLog::kInfo, "OnRead: Message does not need archiving.");
            OutlookMessage::OverwriteMessageWithDecryptedMessage(message, found->temporary(), true);
            OutlookMessage::SetStoredDecryptedFlagInMessage(message, true);
            // The message stays open for reading and writing after the save, since the window is
            // still showing it. If another copy of the object was saved in the meantime, MAPI
            // reports MAPI_E_OBJECT_CHANGED, and the second attempt overwrites that change.
            holder.saveMode(KEEP_OPEN_READWRITE);
            if (holder.result() == MAPI_E_OBJECT_CHANGED) {
                Log()(OlLog::kInfo, "OnRead: MAPI_E_OBJECT_CHANGED.");
                holder.saveMode(FORCE_SAVE);
            }
        } else {
            // With other results the message is not rewritten, so the signer details that
            // DecryptForRead may have stored are dropped too.
            gGlobals.m_signerInfo.Erase(entryId);
        }
    }
    // Reached as well for a message already shown decrypted, so the button follows the selection
    // in both cases.
    if (holder.IsSelectedMessage()) {
        Log()(OlLog::kInfo, "OnRead: Calling SignerStatusEnabled.");
        SignerStatusEnabled(holder.HasSignerInfo());
    }
}

// Ensures a cached context for the message or throws. A hit returns at once; a miss empties the
// cache, asks the decryptor and stores its answer. After a failure no new context is stored, so a
// later reading can try again.
void KrExtension::DecryptForRead(const std::vector<unsigned char>& entryId, IMessage* message, HWND window)
{
    Log()(OlLog::kInfo, "OnRead: Calling DecryptionCache::FindDecryptionContext.");
    if (DecryptionCache::FindDecryptionContext(entryId)) return;
    Log()(OlLog::kInfo, "OnRead: DecryptionContext NULL.");
    Log()(OlLog::kInfo, "OnRead: Calling DecryptionCache::Clear.");
    DecryptionCache::Clear();

    ComPtr<ITemporaryMessage> temporary;
    if (FAILED(CoCreateInstance(CLSID_TemporaryMessage, nullptr, CLSCTX_ALL, IID_ITemporaryMessage,
                                reinterpret_cast<void**>(&temporary))) ||
        !temporary) {
        Log()(OlLog::kError, "OnRead: ITemporaryMessage::CoCreateInstance Failed.");
        throw KrExtDecryptResourceException();
    }
    // The decryptor's answer is read as the 32-bit value it wrote.
    static_assert(sizeof(tagDecryptionResult) == sizeof(LONG));
    // If the decryptor reports success without writing an answer, this value remains and Read
    // treats the message as not decrypted.
    LONG result = DECRYPT_RESULT_INVALID;
    {
        // Declared before the received message, which keeps a pointer to it. Locals are destroyed
        // in reverse order, so that reference is released while the source still exists.
        OutlookDecryptionSource source(message, gKrMapi ? gKrMapi->Session() : nullptr);
        ComPtr<IReceivedMessage> received;
        {
            IReceivedMessage* raw = nullptr;
            if (FAILED(COutlookReceivedMessage::CreateInstance(nullptr, IID_IReceivedMessage,
                                                               reinterpret_cast<void**>(&raw))) ||
                !raw) {
                Log()(OlLog::kError, "OnRead: COutlookReceivedMessage::CoCreateInstance Failed.");
                throw KrExtDecryptResourceException();
            }
            received.Attach(raw);
            // The cast is sound because the object has just been made by this class's own
            // CreateInstance. The source must be set before the decryptor gets the object.
            static_cast<COutlookReceivedMessage*>(raw)->SetSource(&source);
        }
        ComPtr<IMessageDecryptor> decryptor;
        IPlugin* plugin = AddinPlugin().Get();
        if (!plugin) throw KrExtDecryptResourceException();
        HRESULT hr = plugin->get_MessageDecryptor(&decryptor);
        // A success code with a null decryptor is turned into E_POINTER, so that the exception
        // carries a real failure code.
        if (FAILED(hr) || !decryptor) throw DecryptorError(FAILED(hr) ? hr : E_POINTER);
        ComPtr<IUnknown> receivedUnknown, temporaryUnknown;
        received.As(&receivedUnknown);
        temporary.As(&temporaryUnknown);
        // The window handle travels as a 64-bit integer, which holds it in both 32-bit and 64-bit
        // processes.
        hr = decryptor->get_DecryptionResult(static_cast<LONGLONG>(reinterpret_cast<intptr_t>(window)),
                                             receivedUnknown.Get(), temporaryUnknown.Get(),
                                             reinterpret_cast<tagDecryptionResult*>(&result));
        if (FAILED(hr)) throw DecryptorError(hr);
    }

    LONG code = 0;
    // Code 0 stores no signer details. Code 1 stores them as valid, another value such as 2 as not
    // valid. The three texts are optional: one that cannot be fetched stays null and becomes an
    // empty string.
    if (SUCCEEDED(temporary->get_SignatureCode(&code)) && code != 0) {
        Bstr signatureMessage, signer, district;
        temporary->get_SignatureMessage(&signatureMessage);
        temporary->get_SignerAddress(&signer);
        temporary->get_PrintedSigningDistrict(&district);
        gGlobals.m_signerInfo.Set(
            entryId, SignerInfo(code == 1, Text(signer.Get()), Text(district.Get()), Text(signatureMessage.Get())));
    }
    Log()(OlLog::kInfo, "OnRead: Making new DecryptionContext.");
    // The context takes the temporary message along with the result, because Read needs it for the
    // rewrite.
    auto context = std::make_shared<ReadDecryptionContext>(result, entryId, temporary);
    Log()(OlLog::kInfo, "OnRead: Calling DecryptionCache::SetDecryptionContext.");
    DecryptionCache::SetDecryptionContext(entryId, std::move(context));
}

// The compose window's send: OnSubmit, OnWriteComplete with the encryptor's decision, and
// OnSubmitComplete.
#include <cstdio>

#include "KrExtensionShared.h"
#include "KrOutlookResources.h"
#include "baselib/KrBase.h"
#include "outlook/ClientOptions.h"
#include "outlook/EncryptedMessageIndicator.h"
#include "outlook/EncryptionSink.h"
#include "outlook/EncryptionSource.h"
#include "outlook/InspectorWrap.h"
#include "outlook/KrExtension.h"
#include "outlook/KrGlobals.h"
#include "outlook/KrMapi.h"
#include "outlook/KrUtils.h"
#include "outlook/MailHeaders.h"
#include "outlook/OutlookComposedMessage.h"
#include "outlook/OutlookMessage.h"
#include "outlook/StoreEncrypted.h"
#include "platform/com_bstr.h"
#include "platform/com_stream.h"
#include "platform/core_message.h"
#include "platform/ole.h"
#include "platform/outlook.h"
#include "platform/ui_dialogs.h"

namespace {

using outlook::OlLog;
using platform::com::Bstr;
using platform::com::ComPtr;

using krextension::Check;
using krextension::Log;

// Goes through the signed intptr_t, so a 32-bit handle is sign-extended: 0xFFFF0001 becomes
// 0xFFFFFFFFFFFF0001, the form in which Windows handles widen to 64 bits.
LONGLONG WindowArg(HWND window)
{
    return static_cast<LONGLONG>(reinterpret_cast<intptr_t>(window));
}

// The context's store and message; the failure of GetObject, or E_NOINTERFACE for an object that
// is no message.
HRESULT StoreAndMessage(IExchExtCallback* callback, ComPtr<IMsgStore>& store, ComPtr<IMessage>& message)
{
    // The store is filled by the same GetObject call as the object, so it can be set even when the
    // answer is E_NOINTERFACE.
    if (!callback) return E_POINTER;
    ComPtr<IMAPIProp> object;
    const HRESULT hr = callback->GetObject(&store, &object);
    if (FAILED(hr)) return hr;
    if (!object || FAILED(object.As(&message)) || !message) return E_NOINTERFACE;
    return S_OK;
}

// Strips the add-in's subject prefix. On a store that keeps Unicode the subject is cleaned and
// written in its wide form, so characters outside the ANSI code page survive.
void CleanSubject(IMessage* message)
{
    if (OutlookMessage::MessageSupportsUnicode(message)) {
        const std::string subject = KrBase::UTF8StringFromW(OutlookMessage::SubjectFromMessage(message));
        std::string cleaned;
        // Without a marker the property is left alone, so an ordinary subject is not rewritten.
        if (!EncryptedMessageIndicator::CleanupEncryptionIndicatorFromMsgSubject(cleaned, subject)) return;
        const std::u16string wide = KrBase::WStringFromUTF8(cleaned);
        SPropValue value{PR_SUBJECT_W, 0, {}};
        // The cast only satisfies the structure's type; setting a property reads the text. The
        // string must live until HrSetOneProp returns, which is why it has a name of its own.
        value.Value.lpszW = const_cast<LPWSTR>(wide.c_str());
        HrSetOneProp(message, &value);
        return;
    }
    std::string cleaned;
    if (!EncryptedMessageIndicator::CleanupEncryptionIndicatorFromMsgSubject(cleaned, message)) return;
    SPropValue value{PR_SUBJECT_A, 0, {}};
    value.Value.lpszA = const_cast<LPSTR>(cleaned.c_str());
    HrSetOneProp(message, &value);
}

// The message as the person composed it, kept in memory while its protected form is written over
// it. A failure at any step puts it back, so that the compose window holds the message as composed
// or as protected, never part of each.
class ComposedCopy {
public:
    // Builds the copy in layers: a session, a stream in memory, a storage on the stream, a message
    // on the storage, and then the contents. Each step runs only if the one before succeeded, so
    // error_ keeps the first failure and nothing is thrown.
    explicit ComposedCopy(IMessage* message) : message_(message)
    {
        error_ = OpenIMsgSession(nullptr, 0, &session_);
        ComPtr<IStream> stream;
        // TRUE ties the memory to the stream, so it is freed with the last reference. The local
        // pointer can go at the end of the constructor because the storage holds the stream.
        if (SUCCEEDED(error_)) error_ = CreateStreamOnHGlobal(nullptr, TRUE, &stream);
        if (SUCCEEDED(error_))
            error_ = HrIStorageFromStream(stream.Get(), nullptr, STGM_CREATE | STGM_READWRITE, &storage_);
        if (SUCCEEDED(error_))
            error_ = OpenIMsgOnIStg(session_, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr, nullptr,
                                    storage_.Get(), nullptr, 0, 0, &copy_);
        if (SUCCEEDED(error_)) error_ = CopyInto(message_, copy_.Get());
        if (FAILED(error_)) {
            Log()(OlLog::kError, "ComposedCopy: The message as composed cannot be kept.");
            // A partly filled copy is dropped, so a non-null copy_ means a kept message; Kept and
            // PutBack both rely on that.
            copy_ = nullptr;
        }
    }
    ~ComposedCopy()
    {
        // Released by hand and in this order: the message lies on the storage and both belong to
        // the session. Left to the member destructors, they would be released after the session
        // was closed.
        copy_ = nullptr;
        storage_ = nullptr;
        if (session_) CloseIMsgSession(session_);
    }
    // A second object with the same session_ would close the session twice.
    ComposedCopy(const ComposedCopy&) = delete;
    ComposedCopy& operator=(const ComposedCopy&) = delete;

    // S_OK when the copy is kept; else why not.
    HRESULT Kept() const { return copy_ ? S_OK : error_; }

    // Puts the kept message back in place of what the message holds now: its attachments, its
    // properties and its recipients. Nothing is saved: the store keeps what it held before.
    bool PutBack() noexcept
    {
        // Nothing was kept, so the message must not be emptied.
        if (!copy_) return false;
        // PutBack runs inside the catch blocks of WriteOrPutBack and is noexcept: an exception
        // leaving it would end the process, so each one becomes false.
        try {
            // The attachments go first, because deleting properties does not remove them and those
            // of the protected form would stand beside the ones copied back.
            OutlookMessage::SetAttachmentCountInMessage(message_, 0);
            ULONG count = 0;
            LPSPropValue all = nullptr;
            if (FAILED(message_->GetProps(nullptr, 0, &count, &all)) || !all) return false;
            // An SPropTagArray is a count followed by the tags, all ULONG, so a flat vector has
            // the same layout: three properties give {3, tag, tag, tag}. Deleting is needed
            // because the copy back overwrites just the properties it has; one added by the
            // protected form, such as a header, would otherwise stay.
            std::vector<ULONG> block{count};
            for (ULONG i = 0; i < count; ++i) block.push_back(all[i].ulPropTag);
            MAPIFreeBuffer(all);
            // The computed ones stay as they are.
            message_->DeleteProps(reinterpret_cast<LPSPropTagArray>(block.data()), nullptr);
            if (FAILED(CopyInto(copy_.Get(), message_))) return false;
        } catch (...) {
            return false;
        }
        Log()(OlLog::kInfo, "ComposedCopy: The message is back as composed.");
        return true;
    }

private:
    // Used in both directions, to keep the message and to put it back. No interface or property is
    // excluded from the copy.
    static HRESULT CopyInto(IMessage* from, IMessage* to)
    {
        LPSPropProblemArray problems = nullptr;
        const HRESULT hr = from->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, to, 0, &problems);
        // The array belongs to the caller of CopyTo; it stays null when there was no problem to
        // report, which MAPIFreeBuffer accepts.
        MAPIFreeBuffer(problems);
        return hr;
    }

    // Held without a reference, so the message must outlive this object.
    IMessage* message_;  // the caller's
    HRESULT error_ = S_OK;
    LPMSGSESS session_ = nullptr;
    ComPtr<IStorage> storage_;
    ComPtr<IMessage> copy_;
};

// Runs `write`, a step of writing the protected form; a failure puts the message back as `kept`
// holds it and stops the send as KrExtWriteException (a stop the step told already passes as it is).
template <class Write>
void WriteOrPutBack(ComposedCopy& kept, Write write)
{
    // The type that leaves here decides what the person sees. WriteComplete shows a reason for
    // KrExtWriteException and ends quietly for others, so COM errors, lack of memory and unknown
    // exceptions are all turned into that type with an HRESULT, while KrExtEncryptException keeps
    // its type.
    try {
        write();
        return;
    } catch (const KrExtWriteException&) {
        kept.PutBack();
        throw;
    } catch (const KrExtEncryptException&) {
        kept.PutBack();
        throw;
    } catch (const OlComError& e) {
        kept.PutBack();
        throw KrExtWriteException(e.Error());
    } catch (const std::bad_alloc&) {
        // Turned into E_OUTOFMEMORY so that ReasonText can name lack of memory as the cause.
        kept.PutBack();
        throw KrExtWriteException(E_OUTOFMEMORY);
    } catch (...) {
        kept.PutBack();
        throw KrExtWriteException(E_FAIL);
    }
}

// Saves the message; a refused save stops the send.
void Save(IMessage* message)
{
    // KEEP_OPEN_READWRITE leaves the message open for changes after the save; the host goes on
    // using the same object.
    const HRESULT hr = message->SaveChanges(KEEP_OPEN_READWRITE);
    if (FAILED(hr)) {
        char line[96];
        std::snprintf(line, sizeof line, "OnWriteComplete: SaveChanges failed, hr = 0x%x.", static_cast<unsigned>(hr));
        Log()(OlLog::kError, line);
        throw KrExtWriteException(hr);
    }
}

// Why a write failed, as the person reads it.
std::string ReasonText(HRESULT hr)
{
    // Stays 0 when no system text is to be looked up. MAPI and storage codes for a full disk or
    // lack of memory are mapped to the Win32 codes that the system has texts for. Other Win32
    // failures are unwrapped: 0x80070005 gives 5, access denied.
    DWORD code = 0;
    if (hr == MAPI_E_NOT_ENOUGH_DISK || hr == STG_E_MEDIUMFULL || hr == HRESULT_FROM_WIN32(ERROR_DISK_FULL) ||
        hr == HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL))
        code = ERROR_DISK_FULL;
    else if (hr == E_OUTOFMEMORY || hr == STG_E_INSUFFICIENTMEMORY)
        code = ERROR_NOT_ENOUGH_MEMORY;
    else if (HRESULT_FACILITY(hr) == FACILITY_WIN32)
        code = HRESULT_CODE(hr);
    char text[512] = {};
    // IGNORE_INSERTS is needed because some system texts hold placeholders such as %1 and no
    // arguments are given for them. When there is no code or no text, the number itself is shown:
    // E_FAIL reads "The step failed with error 0x80004005."
    if (code && FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                               sizeof text, nullptr))
        return text;
    std::snprintf(text, sizeof text, "The step failed with error 0x%08x.", static_cast<unsigned>(hr));
    return text;
}

void ShowNotWritten(HRESULT hr)
{
    const std::string format = LoadResourceString(krol::IDS_PROTECTED_FORM_NOT_WRITTEN);
    const std::string reason = ReasonText(hr);
    std::string text;
    // The placeholder is replaced by hand, not by printf, so other percent signs in the resource
    // or the reason stay plain text. Skipping 2 characters drops "%s" itself; a text without it
    // gets the reason after two blanks.
    if (const std::size_t at = format.find("%s"); at != std::string::npos)
        text = format.substr(0, at) + reason + format.substr(at + 2);
    else
        text = format + "  " + reason;
    ShowTextMessage(text.c_str(), gGlobals.m_title.c_str(), nullptr,
                    MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST | MB_TASKMODAL);
}

}  // namespace

// Marks that a send has begun, which lets WriteComplete tell it from the saving of a draft.
// S_FALSE tells the host to go on with its own handling.
STDMETHODIMP KrExtension::OnSubmit(IExchExtCallback* callback)
{
    if (context_ != EECONTEXT_SENDNOTEMESSAGE) return S_FALSE;
    try {
        ComPtr<IOutlookExtCallback> outlookCallback;
        ComPtr<IUnknown> item;
        if (callback &&
            SUCCEEDED(callback->QueryInterface(IID_IOutlookExtCallback, reinterpret_cast<void**>(&outlookCallback))))
            outlookCallback->GetObject(&item);
        ComPtr<IDispatch> dispatch;
        ComPtr<_MailItem> mailItem;
        // Saved before m_bSending is set, so a write notice raised by this save would be handled
        // as a draft and not as the send.
        if (item && SUCCEEDED(item.As(&dispatch)) && SUCCEEDED(item.As(&mailItem))) Check(mailItem->Save());
        Log()(OlLog::kInfo, "OnSubmit: Setting Sending flag to true");
        m_bSending = true;
    } catch (...) {
        Log()(OlLog::kError, "OnSubmit: Unknown Error");
    }
    return S_FALSE;
}

STDMETHODIMP_(void) KrExtension::OnSubmitComplete(IExchExtCallback*, ULONG)
{
    try {
        Log()(OlLog::kInfo, "OnSubmitComplete: Setting Sending flag to false");
        // WriteComplete clears the flag as well; clearing it here covers a submission that ended
        // without reaching it, so that the next draft save is not taken for a send.
        m_bSending = false;
    } catch (...) {
    }
}

// The outer boundary of the send: no C++ exception may cross into the host, so each one ends as a
// dialog and E_FAIL, which stops the send. Failures inside Encrypt are settled in WriteComplete
// and do not arrive here.
STDMETHODIMP KrExtension::OnWriteComplete(IExchExtCallback* callback, ULONG flags)
{
    if (context_ != EECONTEXT_SENDNOTEMESSAGE) {
        Log()(OlLog::kInfo, "OnWriteComplete: Context not EECONTEXT_SENDNOTEMESSAGE.");
        return S_FALSE;
    }
    try {
        return WriteComplete(callback, flags);
    } catch (const OlComError& e) {
        // The request to encrypt belongs to this message; left set, it would apply to the next
        // one.
        gGlobals.bDoEncrypt = false;
        char line[96];
        std::snprintf(line, sizeof line, "OnWriteComplete: 0x%x: (%s). displaying a dialog",
                      static_cast<unsigned>(e.Error()), e.Description().c_str());
        Log()(OlLog::kError, line);
    } catch (...) {
        gGlobals.bDoEncrypt = false;
        Log()(OlLog::kError, "OnWriteComplete: Unknown Error. Display dialog and Repair and fail");
    }
    ShowStringIdMessage(MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST | MB_TASKMODAL, 135, gGlobals.m_title.c_str());
    gGlobals.bSentFlag = nullptr;
    return E_FAIL;
}

// Cleans the message, works out whether a secure send was asked for and from which window, and
// leaves the decision to Encrypt. S_FALSE lets the host go on; a failure code stops it.
HRESULT KrExtension::WriteComplete(IExchExtCallback* callback, ULONG flags)
{
    ComPtr<IMsgStore> store;
    ComPtr<IMessage> message;
    if (!m_bSending) {
        // Only a save (a draft): the message is cleaned of the add-in's traces, never encrypted.
        const HRESULT hr = StoreAndMessage(callback, store, message);
        if (FAILED(hr)) {
            gGlobals.bSentFlag = nullptr;
            return hr;
        }
        OutlookMessage::RemoveOrvantaAttachmentsFromMessage(message.Get());
        StoreEncrypted::DidRestoreMessage(message.Get());
        return S_FALSE;
    }
    // The three flags are read and cleared together, ahead of the early returns below, so none of
    // them can carry over to a later message.
    m_bSending = false;
    const bool fromInspector = std::exchange(InspectorWrap::m_bSending, false);
    bool encryptWanted = std::exchange(gGlobals.bDoEncrypt, false);
    // The host reports that the write itself failed, so there is no message to encrypt.
    if (flags == EEME_FAILED || flags == EEME_COMPLETE_FAILED) {
        Log()(OlLog::kInfo, "OnWriteComplete: EEME_FAILED or EEME_COMPLETE_FAILED.");
        return S_FALSE;
    }
    const HRESULT hr = StoreAndMessage(callback, store, message);
    if (FAILED(hr)) {
        gGlobals.bSentFlag = nullptr;
        return hr;
    }
    OutlookMessage::RemoveOrvantaAttachmentsFromMessage(message.Get());
    StoreEncrypted::DidRestoreMessage(message.Get());

    bool marked = false;
    HWND preferred = nullptr;
    // A mark on the message itself counts as a request to encrypt, whatever the global flag said.
    // It is cleared so that it does not travel with the message or stay in the stored copy.
    if (OutlookMessage::IsMarkedForEncryption(message.Get())) {
        marked = true;
        preferred = InspectorWrap::m_hSendWnd;
        OutlookMessage::ClearMarkedForEncryption(message.Get());
        encryptWanted = true;
    }
    CleanSubject(message.Get());

    // Body and RTF are brought in line before Encrypt reads the message. The test is for anything
    // but 0, so a warning stops the send too.
    if (const HRESULT sync = SyncMessage(store.Get(), message.Get()); sync != 0) {
        store = nullptr;
        gGlobals.bSentFlag = nullptr;
        Log()(OlLog::kError, "OnWriteComplete: SyncMessage Failed. Exit");
        return sync;
    }
    store = nullptr;
    HWND compose = nullptr;
    if (!callback || FAILED(callback->GetWindow(&compose))) compose = nullptr;

    // insecure does not bypass the encryptor: Encrypt runs in either case and passes it on, and
    // the encryptor's answer decides what is sent.
    bool insecure = false;
    HWND window = nullptr;
    // The first case that applies wins: a marked message, a secure send from Word, a secure send
    // from the inspector, then the two plain sends. The window found is the one given to the
    // encryptor.
    if (marked) {
        window = preferred;
    } else if (SendSecureFromWordFlag()) {
        Log()(OlLog::kInfo, "OnWriteComplete: Sending securely from Word.");
        ResetSendSecureFromWordFlag();
        window = ActiveWordWindow(false);
    } else if (encryptWanted) {
        Log()(OlLog::kInfo, "OnWriteComplete: Sending securely from Inspector wrap.");
        window = InspectorWrap::m_hSendWnd;
    } else if (fromInspector) {
        Log()(OlLog::kInfo, "OnWriteComplete: Sending insecurely from Inspector wrap.");
        insecure = true;
        window = InspectorWrap::m_hSendWnd;
    } else {
        Log()(OlLog::kInfo, "OnWriteComplete: Sending insecurely from Word.");
        insecure = true;
        window = ActiveWordWindow(false);
    }
    // The compose window stands in when the chosen source has no window; it may be null itself if
    // the host gave none.
    if (!window) window = compose;
    // Cleared after its last use here, so that a later send does not take the handle of a closed
    // window.
    InspectorWrap::m_hSendWnd = nullptr;

    try {
        Encrypt(message.Get(), window, insecure);
    } catch (const KrExtWriteException& e) {
        // The message was put back as composed: it stays in its window, and the person is told why.
        char line[96];
        std::snprintf(line, sizeof line, "OnWriteComplete: The protected form was not written (0x%x). Not sent.",
                      static_cast<unsigned>(e.Error()));
        Log()(OlLog::kError, line);
        ShowNotWritten(e.Error());
        gGlobals.bSentFlag = nullptr;
        return E_FAIL;
    } catch (...) {
        Log()(OlLog::kError, "OnWriteComplete: Unknown Exception caught during encryption. Repair and fail silently");
        // Reached also when the person cancels, since Encrypt throws KrExtEncryptException for a
        // stopped send. That is why no dialog is shown on this path.
        RepairMessage(message.Get());
        gGlobals.bSentFlag = nullptr;
        Log()(OlLog::kError, "OnWriteComplete: Return to fail silently");
        return E_FAIL;
    }
    Log()(OlLog::kInfo, "OnWriteComplete: Exiting");
    return S_FALSE;
}

// Returns normally only for results that let the message go; each other outcome leaves by an
// exception, which WriteComplete turns into a stopped send.
void KrExtension::Encrypt(IMessage* message, HWND window, bool insecure)
{
    ComPtr<ITemporaryMessage> temporary;
    if (FAILED(CoCreateInstance(CLSID_TemporaryMessage, nullptr, CLSCTX_ALL, IID_ITemporaryMessage,
                                reinterpret_cast<void**>(&temporary))) ||
        !temporary)
        throw KrExtEncryptResourceException();
    // The composed message is given the address of this local object. It is declared first, so it
    // is destroyed after composed has released its reference.
    OutlookEncryptionSource source(message);
    ComPtr<IComposedMessage> composed;
    {
        ComPtr<COutlookComposedMessage> object;
        IComposedMessage* raw = nullptr;
        if (FAILED(COutlookComposedMessage::CreateInstance(nullptr, IID_IComposedMessage,
                                                           reinterpret_cast<void**>(&raw))) ||
            !raw)
            throw KrExtEncryptResourceException();
        // Attach takes over the reference that CreateInstance returned, so it is released even if
        // a later step throws.
        composed.Attach(raw);
        static_cast<COutlookComposedMessage*>(raw)->SetSource(&source);
    }
    ComPtr<IMessageEncryptor> encryptor;
    IPlugin* plugin = AddinPlugin().Get();
    if (!plugin) throw KrExtEncryptResourceException();
    Check(plugin->get_MessageEncryptor(&encryptor));
    if (!encryptor) throw KrExtEncryptResourceException();
    // These two calls allow the blind copy and flag results, which have their own cases in the
    // switch below.
    encryptor->put_BccSupportEnabled(1);
    encryptor->put_FlagSecureEnabled(1);

    // The encryptor may answer any number; it is read as the 32-bit value it wrote.
    static_assert(sizeof(tagEncryptionResult) == sizeof(LONG));
    // Starts as invalid: if the call below fails and writes nothing, the switch reaches its
    // default and the message is not sent.
    LONG result = ENCRYPT_RESULT_INVALID;
    ComPtr<IUnknown> composedUnknown, temporaryUnknown;
    composed.As(&composedUnknown);
    temporary.As(&temporaryUnknown);
    encryptor->get_EncryptionResult(WindowArg(window), composedUnknown.Get(), temporaryUnknown.Get(), insecure ? 1 : 0,
                                    reinterpret_cast<tagEncryptionResult*>(&result));
    char line[64];
    std::snprintf(line, sizeof line, "OnWriteComplete: Encryption result = %d.", static_cast<int>(result));
    Log()(OlLog::kInfo, line);
    if (gKrMapi) gKrMapi->CleanupSenderRecipientEntryIDContext();

    switch (result) {
        case ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND: {
            Log()(OlLog::kInfo, "OnWriteComplete: ENCRYPT_SAVE_ENCRYPTED_MESSAGE_AND_SEND.");
            // A message the user sent securely never leaves as composed: a failure at any step of
            // writing its protected form (the recipients the encryptor dropped, each attachment,
            // the body, the headers, the save) puts the message back as composed and stops the send.
            ComposedCopy kept(message);
            // Tested before the first change: without a copy there would be no way back, so the
            // send stops while the message is still as composed.
            if (FAILED(kept.Kept())) throw KrExtWriteException(kept.Kept());
            WriteOrPutBack(kept, [&] {
                // RemoveRecipients shows its own message when the replacement fails, so this type
                // is thrown to keep WriteComplete from showing a second one.
                if (FAILED(RemoveRecipients(message, composed.Get(), temporary.Get()))) throw KrExtEncryptException();
                WriteProtectedForm(message, temporary.Get(), encryptor.Get());
                Save(message);
            });
            break;
        }
        case ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND:
            Log()(OlLog::kInfo, "OnWriteComplete: ENCRYPT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND.");
            // The message is saved with its contents as they are; with no protected form or header
            // written, there is nothing to put back.
            Save(message);
            break;
        case ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND_BCC:
        case ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND_FLAGSECURE: {
            const bool blindCopy = result == ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND_BCC;
            Log()(OlLog::kInfo, blindCopy ? "OnWriteComplete: ENCRYPT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND_BCC."
                                          : "OnWriteComplete: ENCRYPT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND_FLAGSECURE.");
            // Without its flag header the message would go out clear where the mail services were
            // asked to protect it.
            ComposedCopy kept(message);
            if (FAILED(kept.Kept())) throw KrExtWriteException(kept.Kept());
            // Both headers and the save form one step: if any of them fails, the message goes back
            // as composed and is not sent with half of its headers.
            WriteOrPutBack(kept, [&] {
                Add_XOrvanta_MessageHeader1(encryptor.Get(), message,
                                            blindCopy ? FlagHeaderKind::BlindCopy : FlagHeaderKind::FlagSecure);
                Add_XKrBrand_MessageHeader(message, encryptor.Get());
                Save(message);
            });
            break;
        }
        // Returns without touching the message, so WriteComplete answers S_FALSE and the host
        // sends it as it stands.
        case ENCRYPT_RESULT_SAVE_NOTHING_AND_SEND:
            Log()(OlLog::kInfo, "OnWriteComplete: ENCRYPT_SAVE_NOTHING_AND_SEND.");
            break;
        case ENCRYPT_RESULT_STOP_SEND:
            Log()(OlLog::kInfo, "OnWriteComplete: ENCRYPT_STOP_SEND.");
            // Keeps what was changed so far although the send stops. A refused save is just
            // logged, because the exception below stops the send anyway.
            if (FAILED(message->SaveChanges(KEEP_OPEN_READWRITE)))
                Log()(OlLog::kError, "OnWriteComplete: The stopped message cannot be saved.");
            [[fallthrough]];
        // Also takes the initial invalid value and any number this code does not know, so an
        // unexpected answer stops the send instead of letting the message out.
        default:
            Log()(OlLog::kInfo, "OnWriteComplete: Encryption failed or was cancelled.");
            throw KrExtEncryptException();
    }
}

// Writes in several steps and can throw between them, leaving the message part composed and part
// protected. It must therefore run inside WriteOrPutBack, as Encrypt does, and it leaves saving to
// the caller.
void KrExtension::WriteProtectedForm(IMessage* message, ITemporaryMessage* temporary, IMessageEncryptor* encryptor)
{
    OutlookEncryptionSink sink(message);
    const UINT codePage = GetBrandCodePage(encryptor);
    // The body's format is checked before anything is written: in another format the clear body
    // would go out beside the encrypted attachments.
    Bstr format, originalFormat, body;
    LONG originalCodePage = 0;
    Check(temporary->get_Body(&format, &originalFormat, &originalCodePage, &body));
    const bool html = format.View() == u"text/html";
    const bool text = format.View() == u"text/plain";
    if (!html && !text) {
        Log()(OlLog::kError, "OnWriteComplete: Encrypted body neither HTML nor text.");
        throw KrExtEncryptException();
    }
    // Drops the attachments as composed before the protected ones are added; otherwise the clear
    // files would go out with them.
    sink.SetAttachmentCount(0);
    LONG count = 0;
    Check(temporary->get_AttachmentCount(&count));
    for (LONG i = 0; i < count; ++i) {
        LONG id = 0;
        Bstr name;
        ComPtr<IUnknown> item;
        Check(temporary->get_AttachmentItem(i, &id, &name, &item));
        ComPtr<IStream> stream;
        // An attachment without a stream stops the whole write; passing over it would send a
        // protected message with a part missing.
        if (!item || FAILED(item.As(&stream))) throw KrExtEncryptException();
        // From UTF-8 to UTF-8 the conversion answers the same bytes, or the stream itself for
        // text that is no UTF-8: the page is taken as it is, without two copies of it.
        IStream* converted =
            codePage == CP_UTF8 ? nullptr : KrBase::ConvertStreamToCodePage(stream.Get(), CP_UTF8, codePage);
        // A stream other than the source is a reference of ours, and Attach makes sure it is
        // released. If the conversion hands back the source itself, attaching that pointer would
        // release it once too often, so the existing smart pointer is copied.
        ComPtr<IStream> data;
        if (converted && converted != stream.Get())
            data.Attach(converted);
        else
            data = stream;
        // The conversion or an earlier reader may have left the position at the end, and the
        // attachment would then come out empty.
        LARGE_INTEGER zero{};
        data->Seek(zero, STREAM_SEEK_SET, nullptr);
        sink.AppendAttachment(name.Str(), data.Get());
    }
    // The body is converted to the same code page as the attachments, and that page is also given
    // to the sink, so the bytes and their declared page agree.
    const std::string cipher = KrBase::CPStringFromW(body.Str(), codePage);
    if (html)
        sink.SetHtmlAndTextCipher(cipher, " ", static_cast<int>(codePage), static_cast<int>(codePage));
    else
        sink.SetTextCipher(cipher, static_cast<int>(codePage), static_cast<int>(codePage));
    // The headers come last, onto a message whose body and attachments are complete; Encrypt saves
    // them all together.
    Add_XIBE_MessageHeader1(temporary, message);
    Add_XIBE_MessageHeader2(message);
    Add_XIBE_MessageHeader3(encryptor, message);
    Add_XIBE_MessageHeader4(encryptor, message);
    Add_XIBE_MessageHeader5(encryptor, message);
}

// Takes the recipients that the encryptor dropped off the message. Success also covers an empty
// list; on a failure Encrypt stops the send, so that a dropped recipient does not receive the
// message.
HRESULT KrExtension::RemoveRecipients(IMessage* message, IComposedMessage* composed, ITemporaryMessage* temporary)
{
    ComPtr<ITemporaryMessageEx1> extended;
    HRESULT hr = temporary ? temporary->QueryInterface(IID_ITemporaryMessageEx1, reinterpret_cast<void**>(&extended))
                           : E_POINTER;
    if (FAILED(hr)) {
        Log()(OlLog::kError, "RemoveRecipients: QueryInterface failed.");
        return hr;
    }
    Bstr text;
    hr = extended->get_RemovedRecipients(&text);
    // A null text with a success code means that nothing was dropped; a failed call returns its
    // error and so stops the send.
    if (FAILED(hr) || !text.Get()) {
        Log()(OlLog::kInfo, "RemoveRecipients: No recipients to remove.");
        return hr;
    }
    // Every address is followed by CR LF; a last part without one is not taken.
    const std::string all = KrBase::AStringFromW(text.Str());
    KrMapi::AddressList removed;
    // For "one\r\ntwo\r\nthree" the first end is 3 and start moves to 5, then the end is 8 and
    // start moves to 10; no further CR LF follows, so the list is "one" and "two".
    for (std::size_t start = 0;;) {
        const std::size_t end = all.find("\r\n", start);
        if (end == std::string::npos) break;
        removed.push_back(all.substr(start, end - start));
        start = end + 2;
    }
    if (removed.empty()) {
        Log()(OlLog::kInfo, "RemoveRecipients: No recipients to remove.");
        return S_OK;
    }
    // One filter serves both To and Cc; the member pointers say which count and item methods to
    // call. Addresses are compared exactly, so letter case counts.
    auto keep = [&](HRESULT (STDMETHODCALLTYPE IComposedMessage::*countOf)(LONG*),
                    HRESULT (STDMETHODCALLTYPE IComposedMessage::*itemOf)(LONG, BSTR*)) {
        KrMapi::AddressList kept;
        LONG count = 0;
        if (FAILED((composed->*countOf)(&count))) return kept;
        for (LONG i = 0; i < count; ++i) {
            Bstr address;
            if (FAILED((composed->*itemOf)(i, &address))) continue;
            std::string narrow = KrBase::AStringFromW(address.Str());
            if (std::find(removed.begin(), removed.end(), narrow) == removed.end()) kept.push_back(std::move(narrow));
        }
        return kept;
    };
    KrMapi::AddressList to = keep(&IComposedMessage::get_ToAddressCount, &IComposedMessage::get_ToAddressItem);
    KrMapi::AddressList cc = keep(&IComposedMessage::get_CcAddressCount, &IComposedMessage::get_CcAddressItem);
    // Without the MAPI helper the recipients cannot be replaced, and E_FAIL stops the send. The
    // removed addresses are passed along with the two lists of those that stay.
    hr = gKrMapi ? gKrMapi->ReplaceRecipients(std::move(to), std::move(cc), message, removed) : E_FAIL;
    if (FAILED(hr)) {
        Log()(OlLog::kError, "RemoveRecipients: KRMAPI::ReplaceRecipients failed.");
        ShowStringIdMessage(MB_ICONEXCLAMATION, 197, gGlobals.m_title.c_str());
    }
    return hr;
}

// Brings the plain body and the RTF body in line. 0 means go on; an error comes back only when the
// store's support mask cannot be read.
HRESULT KrExtension::SyncMessage(IMsgStore* store, IMessage* message)
{
    LPSPropValue mask = nullptr;
    HRESULT hr = HrGetOneProp(store, PR_STORE_SUPPORT_MASK, &mask);
    if (FAILED(hr)) return hr;
    // The bits are copied out first, because the property's memory is freed on the next line.
    const ULONG bits = static_cast<ULONG>(mask->Value.l);
    MAPIFreeBuffer(mask);
    BOOL updated = FALSE;
    // For a store that handles RTF itself, the version level and editor type decide. Below level 5
    // only editor type 1 is synchronised, at 5 and 6 types 1 and 4, and above 6 none: level 6 with
    // type 4 is synchronised, level 4 with type 4 is not.
    if (bits & STORE_RTF_OK) {
        const int level = gGlobals.m_versionLevel;
        if (level < 5) {
            if (OutlookMessage::MessageEditorType() == 1) RTFSync(message, RTF_SYNC_RTF_CHANGED, &updated);
            return 0;
        }
        if (level <= 6) {
            const int editor = OutlookMessage::MessageEditorType();
            if (editor == 1 || editor == 4) RTFSync(message, RTF_SYNC_RTF_CHANGED, &updated);
        }
        return 0;
    }
    LPSPropValue inSync = nullptr;
    // For other stores the message tells whether its RTF is in line. If not, the plain body is
    // taken as the changed one and the RTF follows it; a message without the property is left
    // alone.
    if (SUCCEEDED(HrGetOneProp(message, PR_RTF_IN_SYNC, &inSync))) {
        if (!inSync->Value.b) RTFSync(message, RTF_SYNC_BODY_CHANGED, &updated);
        MAPIFreeBuffer(inSync);
    }
    return 0;
}

// Removes the plain and the compressed RTF body after a failed encryption, only for editor type 4
// at version levels 5 to 7. Other forms of the body are not touched, and nothing is saved here.
void KrExtension::RepairMessage(IMessage* message)
{
    const int level = gGlobals.m_versionLevel;
    if (!message || OutlookMessage::MessageEditorType() != 4 || level < 5 || level > 7) return;
    // SizedSPropTagArray declares a structure laid out like SPropTagArray but with room for two
    // tags, which is what makes the cast below valid. The leading 2 must match the number of tags.
    SizedSPropTagArray(2, tags) = {2, {PR_BODY_A, PR_RTF_COMPRESSED}};
    message->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr);
}

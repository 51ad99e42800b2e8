/*
 * Decides how one outgoing message leaves and reports it to the host as a result code.
 * get_EncryptionResult checks its arguments and hands over to Encrypt, which carries a single
 * track value through ordered stages: recipients, S/MIME, safe list, conversation and rules, the
 * worker, the error prompt and protected attachments. A stage may change the track that later
 * stages test, and a final switch turns it into the result. What the worker found is copied into
 * members that the header, district and brand getters read afterwards. The session has to be set
 * first; without it the call ends in a stopped send.
 */
#include "crypt/CMessageEncryptor.h"

#include <algorithm>

#include "adapters/ComText.h"
#include "baselib/KrBase.h"
#include "module/KrCOM2Module.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "pluginlib/KrAttachmentDecryptor.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/TgPolicy.h"
#include "session/SessionParts.h"
#include "user/CDefaultPluginUser.h"
#include "user/IdListStore.h"

// The formats a script may name; of those, SetMessageFormat takes HTML and plain text.
namespace platform::com {
template <>
struct EnumRange<tagSecureMessageFormat> {
    static constexpr LONG low = SECUREMSGFORMAT_HTML, high = SECUREMSGFORMAT_HTML_AND_PLAINTEXT;
};
}  // namespace platform::com

using krcom2::ClassLog;
using krcom2::kEncryptCaption;
using krcom2::ToBstr;
using platform::com::ComPtr;

namespace {

// Every format the encryptor does not take, a script's number outside the enumeration too, is
// refused alike and leaves the expected format as it was.
HRESULT RefuseMessageFormat()
{
    static const ClassLog log("CMessageEncryptor::SetMessageFormat");
    log(ClassLog::kWarn, "Unsupported secure message format. Using default.");
    return E_INVALIDARG;
}

HWND WindowOf(LONGLONG hwnd)
{
    // Keeps the low 32 bits, which are the significant ones in a window handle, and widens them
    // with zeros: 0xFFFFFFFF80010203 from a script becomes 0x80010203.
    return reinterpret_cast<HWND>(static_cast<ULONG_PTR>(static_cast<ULONG>(hwnd)));
}

bool IsSecure(KrmEncryptionTrack track)
{
    // Relies on the enumeration keeping the encrypting tracks together between these two values. A
    // new track placed between them would be sent to the encryption worker.
    return track >= krmEncryptionTrackSecure && track <= krmEncryptionTrackConversation;
}

// The caller receives its own string and releases it with SysFreeString; later changes to the
// member do not reach it.
HRESULT CopyText(const std::u16string& text, BSTR* out)
{
    if (!out) return E_INVALIDARG;
    try {
        *out = ToBstr(text).Detach();
    } catch (...) {
    }
    return S_OK;
}

// A null `out` is skipped, so callers may ask for just some of the values. A missing text gives a
// null BSTR, while a text that is present but empty gives an allocated string of length zero.
void CopyOptional(const std::optional<std::u16string>& text, BSTR* out)
{
    if (!out) return;
    *out = text ? SysAllocStringLen(text->data(), static_cast<UINT>(text->size())) : nullptr;
}

// Queries `iid` of `unknown` into `kept`; null when the object lacks it.
template <class I>
HRESULT KeepInterface(IUnknown* unknown, REFIID iid, ComPtr<I>& kept)
{
    // A null object is refused and the one kept earlier stays in place. An object without the
    // interface is accepted and clears it, which brings the default prompts back on the next send.
    if (!unknown) return E_INVALIDARG;
    ComPtr<I> found;
    unknown->QueryInterface(iid, reinterpret_cast<void**>(&found));
    kept = std::move(found);
    return S_OK;
}

// A default prompt object of the server, as interface I, for one call.
template <class I>
ComPtr<I> DefaultPrompts(HWND window, REFIID iid)
{
    // The default object is released on return, while `wanted` holds its own reference, so the
    // caller's pointer stays valid. An object lacking the interface throws, and
    // get_EncryptionResult turns that into a stopped send.
    ComPtr<IPluginUser> user = krcom2::CreateDefaultPluginUser(window, kEncryptCaption);
    ComPtr<I> wanted;
    if (user) user->QueryInterface(iid, reinterpret_cast<void**>(&wanted));
    if (!wanted) throw std::runtime_error("no default prompt object");
    return wanted;
}

LONG Count(IComposedMessage* message, HRESULT (IComposedMessage::*count)(LONG*))
{
    // A getter that fails counts as zero, the same as an empty list.
    LONG n = 0;
    if (FAILED((message->*count)(&n))) return 0;
    return n;
}

// Whether the safe list is switched on for this user.
bool SafeListEnabled()
{
    HKEY key = nullptr;
    // Without the key the list counts as switched off, and SafeListAllows then answers true
    // without looking at an address.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Orvanta\\IdList", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    BYTE data[4] = {};
    DWORD size = sizeof data, type = 0;
    // The value's type is not looked at, just its bytes. A value longer than four bytes makes the
    // query fail with ERROR_MORE_DATA and so reads as switched off.
    LSTATUS status = RegQueryValueExW(key, u"SAFELIST.Enable", nullptr, &type, data, &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || size == 0) return false;
    DWORD value = 0;
    // Puts the bytes together lowest first, and copes with values shorter than four bytes: 01 00
    // 00 00 gives 1, a lone 01 also gives 1, and 00 01 gives 256, which counts as on too.
    for (DWORD i = 0; i < size && i < 4; ++i) value |= static_cast<DWORD>(data[i]) << (8 * i);
    return value != 0;
}

std::vector<std::u16string> SortedUnique(std::vector<std::u16string> list)
{
    // std::unique removes equal neighbours and no others, so the sort has to come first; the
    // recipient count in Encrypt also needs the sorted order for its binary search. Addresses are
    // compared exactly, so two spellings that differ in case stay two entries.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

// The rules engine's directory handler: asks the host whether any address belongs to the group.
int MessageEncryptorIsMemberOf(const char* const* addresses, int count, const char* group, void* context, int* member)
{
    // The answer is set to "no member" before anything can fail. A host call that fails, or an
    // exception, therefore leaves a defined answer, and the return value is 0 in each case.
    if (member) *member = 0;
    // The context is the message that RulesAskForEncryption registered together with this handler.
    auto* composed = static_cast<IComposedMessage*>(context);
    if (count <= 0 || !composed || !member) return 0;
    try {
        SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(count));
        if (!array) return 0;
        for (LONG i = 0; i < count; ++i) {
            auto text = ToBstr(KrBase::WStringFromUTF8(addresses[i] ? addresses[i] : ""));
            // SafeArrayPutElement stores its own copy of the BSTR, so `text` may free its string
            // at the end of each turn, and SafeArrayDestroy later frees the copies.
            SafeArrayPutElement(array, &i, text.Get());
        }
        LONG match = 0;
        composed->AddressesIntersectGroup(array, ToBstr(KrBase::WStringFromUTF8(group ? group : "")).Get(), &match);
        SafeArrayDestroy(array);
        if (match != 0) *member = 1;
    } catch (...) {
    }
    return 0;
}

}  // namespace

CMessageEncryptor::CMessageEncryptor() : Object(&CKrCOM2Module::Instance().Objects()) {}

const platform::com::DispatchTable<CMessageEncryptor>& CMessageEncryptor::Members()
{
    static const platform::com::DispatchTable<CMessageEncryptor> table{
        {u"SetMessageFormat", 1, DISPATCH_METHOD,
         [](CMessageEncryptor& self, WORD, DISPPARAMS* params, VARIANT*) -> HRESULT {
             // Holds a plain VT_I4 after a successful GetArgument, so there is nothing for
             // VariantClear to release.
             VARIANT v;
             VariantInit(&v);
             if (HRESULT hr = platform::com::GetArgument(params, 0, VT_I4, &v); FAILED(hr)) return hr;
             tagSecureMessageFormat format = SECUREMSGFORMAT_HTML;
             if (FAILED(platform::com::EnumFromNumber(v.lVal, &format))) return RefuseMessageFormat();
             return self.SetMessageFormat(format);
         }},
    };
    return table;
}

// ---------------------------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------------------------
STDMETHODIMP CMessageEncryptor::get_PluginUser(IUnknown** user)
{
    if (!user) return E_INVALIDARG;
    *user = pluginUser_.Get();
    // The caller gets a reference of its own and must release it. With no prompt object set, the
    // result is null together with S_OK; the defaults made during a send are not shown here.
    if (*user) (*user)->AddRef();
    return S_OK;
}

STDMETHODIMP CMessageEncryptor::put_PluginUser(IUnknown* user)
{
    return KeepInterface(user, IID_IPluginUser, pluginUser_);
}

STDMETHODIMP CMessageEncryptor::put_SafeListUser(IUnknown* user)
{
    return KeepInterface(user, IID_ISafeListUI, safeListUser_);
}

STDMETHODIMP CMessageEncryptor::put_SMIMESignEncryptUI(IUnknown* user)
{
    return KeepInterface(user, IID_ISMIMESignEncryptUI, smimeUser_);
}

STDMETHODIMP CMessageEncryptor::put_BccSupportEnabled(LONG enabled)
{
    // Read when the encryption worker is started, so a change takes effect with the next send.
    blindCopy_ = enabled != 0;
    return S_OK;
}

STDMETHODIMP CMessageEncryptor::put_FlagSecureEnabled(ULONG enabled)
{
    flagSecure_ = enabled != 0;
    return S_OK;
}

STDMETHODIMP CMessageEncryptor::get_BCCSupportXHeaderName(BSTR* name)
{
    // Holds the default marker until a send ends on the blind-copy track. Sends that end on
    // another track leave the last marker in place, so read it right after
    // ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND_BCC.
    return CopyText(bccName_, name);
}
STDMETHODIMP CMessageEncryptor::get_BCCSupportXHeaderValue(BSTR* value)
{
    return CopyText(bccValue_, value);
}
STDMETHODIMP CMessageEncryptor::get_SignerDistrict(BSTR* district)
{
    // Replaced after each run of the worker, a cancelled one included; a send that does not reach
    // the worker leaves the earlier district.
    return CopyText(signerDistrict_, district);
}
STDMETHODIMP CMessageEncryptor::get_FlagSecureXHeaderName(BSTR* name)
{
    return CopyText(flagName_, name);
}
STDMETHODIMP CMessageEncryptor::get_FlagSecureXHeaderValue(BSTR* value)
{
    return CopyText(flagValue_, value);
}

STDMETHODIMP CMessageEncryptor::GetBrandInfoFromQLN(BSTR* brand, BSTR* district, BSTR* locale)
{
    log_(ClassLog::kDebug, "GetBrandInfoFromQLN: Entering.");
    // The slots of a BrandRecord mean different things by source: here the second is the district
    // and the third the locale, while in the policy record they are the locale and the charset.
    CopyOptional(messageBrand_.first, brand);
    CopyOptional(messageBrand_.second, district);
    CopyOptional(messageBrand_.third, locale);
    log_(ClassLog::kDebug, "GetBrandInfoFromQLN: Leaving.");
    // The record carries its own status, and the outputs are filled whatever it says.
    return messageBrand_.result;
}

STDMETHODIMP CMessageEncryptor::GetBrandInfoFromPolicy(BSTR* brand, BSTR* locale)
{
    log_(ClassLog::kDebug, "GetBrandInfoFromPolicy: Entering.");
    CopyOptional(policyBrand_.first, brand);
    CopyOptional(policyBrand_.second, locale);
    log_(ClassLog::kDebug, "GetBrandInfoFromPolicy: Leaving.");
    return policyBrand_.result;
}

STDMETHODIMP CMessageEncryptor::GetBrandInfo(BSTR* brand, BSTR* locale, BSTR* charset)
{
    log_(ClassLog::kDebug, "GetBrandInfo: Entering.");
    // Reads the same record as GetBrandInfoFromPolicy and adds the charset from the third slot.
    CopyOptional(policyBrand_.first, brand);
    CopyOptional(policyBrand_.second, locale);
    CopyOptional(policyBrand_.third, charset);
    log_(ClassLog::kDebug, "GetBrandInfo: Leaving.");
    return policyBrand_.result;
}

STDMETHODIMP CMessageEncryptor::SetMessageFormat(tagSecureMessageFormat format)
{
    static const ClassLog log("CMessageEncryptor::SetMessageFormat");
    switch (format) {
        case SECUREMSGFORMAT_HTML:
            format_ = format;
            log(ClassLog::kInfo, "Expected secure message format changed to HTML");
            return S_OK;
        case SECUREMSGFORMAT_PLAINTEXT:
            format_ = format;
            log(ClassLog::kInfo, "Expected secure message format changed to plain text");
            return S_OK;
        default:
            return RefuseMessageFormat();
    }
}

// ---------------------------------------------------------------------------------------------
// The track choice
// ---------------------------------------------------------------------------------------------
STDMETHODIMP CMessageEncryptor::get_EncryptionResult(LONGLONG hwnd, IUnknown* composedMessage,
                                                     IUnknown* temporaryMessage, LONG insecure,
                                                     tagEncryptionResult* result)
{
    if (!composedMessage || !temporaryMessage || !result) return E_INVALIDARG;
    // Objects that are not the messages asked for are the caller's mistake.
    ComPtr<IComposedMessage> composed;
    ComPtr<ITemporaryMessage> temporary;
    // Both queries come before the first write to `result`, so a call refused with E_INVALIDARG
    // leaves the caller's value untouched.
    if (FAILED(composedMessage->QueryInterface(IID_IComposedMessage, reinterpret_cast<void**>(&composed))) ||
        !composed ||
        FAILED(temporaryMessage->QueryInterface(IID_ITemporaryMessage, reinterpret_cast<void**>(&temporary))) ||
        !temporary) {
        return E_INVALIDARG;
    }
    *result = ENCRYPT_RESULT_INVALID;
    // An exception that escapes Encrypt becomes ENCRYPT_RESULT_STOP_SEND with S_OK: the host is
    // given a decision to hold the message, not a failed call it might handle differently.
    try {
        *result = Encrypt(WindowOf(hwnd), composed.Get(), temporaryMessage, insecure != 0);
    } catch (...) {
        log_(ClassLog::kError, "get_EncryptionResult: Unknown Exception thrown Exiting.");
        *result = ENCRYPT_RESULT_STOP_SEND;
    }
    return S_OK;
}

tagEncryptionResult CMessageEncryptor::Encrypt(HWND window, IComposedMessage* composed, IUnknown* temporaryMessage,
                                               bool insecure)
{
    // An object made by its class, outside a session, has nothing to encrypt with.
    if (!store_ || !pluginUserObject_) throw std::runtime_error("no session");
    // The default goes into this local and not into the member, so each call without a host object
    // makes a new one for its own window.
    ComPtr<IPluginUser> prompts = pluginUser_;
    if (!prompts) prompts = DefaultPrompts<IPluginUser>(window, IID_IPluginUser);

    auto user = std::make_shared<KrUserEncryptMsgImpl>(pluginUserObject_, prompts.Get());
    user->SetParentHwnd(window);
    user->SetCaption(kEncryptCaption);
    store_->SetPasswordUser(user);
    // A refresh that fails is logged and the send goes on with the store as it stands.
    try {
        KrIdentityManagerImpl manager;
        manager.SetStored(store_);
        manager.RefreshStored();
    } catch (...) {
        log_(ClassLog::kWarn, "get_EncryptionResult: Purge Store Failed.");
    }

    KrmEncryptionTrack track = krmEncryptionTrackInvalid;
    // Keeps the local track and the one held by the user object in step. Assigning `track`
    // directly would leave the prompts' user with the earlier value.
    auto setTrack = [&](KrmEncryptionTrack t) {
        track = t;
        user->SetCurrentTrack(t);
    };
    setTrack(insecure ? krmEncryptionTrackInsecure : krmEncryptionTrackSecure);
    composed->LogMessageData();

    // Skipped ends in ENCRYPT_RESULT_SAVE_NOTHING_AND_SEND. Since it is not the insecure track,
    // the conversation and rules checks and the attachment pass are passed over as well.
    if (Count(composed, &IComposedMessage::get_RecipientAddressCount) <= 0) {
        log_(ClassLog::kInfo, "get_EncryptionResult: No Recipients Let Client handle it.");
        setTrack(krmEncryptionTrackSkipped);
    }

    ComPtr<IComposedMessageEx1> ex1;
    if (SUCCEEDED(composed->QueryInterface(IID_IComposedMessageEx1, reinterpret_cast<void**>(&ex1))) && ex1) {
        // Stays unknown when the getter does not fill it in; a secure send still asks the S/MIME
        // prompt then and passes the unknown mode along.
        KrmSMIMESignEncryptMode mode = krmSMIMEUnknown;
        ex1->get_SMIMESignEncryptMode(&mode);
        if (track == krmEncryptionTrackSecure) {
            ComPtr<ISMIMESignEncryptUI> smime = smimeUser_;
            if (!smime) smime = DefaultPrompts<ISMIMESignEncryptUI>(window, IID_ISMIMESignEncryptUI);
            KrmContinueInsecureCancelChoice answer = krmContinueInsecureCancelChoiceInvalid;
            smime->EncryptMsg_Notify_ForSMIMESignEncryptMode(track, mode, &answer);
            // Any answer but these two, the untouched invalid one included, keeps the secure
            // track.
            if (answer == krmContinueInsecureCancelChoiceInsecure) setTrack(krmEncryptionTrackSkipped);
            if (answer == krmContinueInsecureCancelChoiceCancel) setTrack(krmEncryptionTrackCancelled);
        } else if (!IsSecure(track) && (mode == krmSMIMEEncrypt || mode == krmSMIMEEncryptAndSign)) {
            // The client's own S/MIME encryption already covers this message, so it skips the
            // conversation and rules checks that would otherwise follow for an insecure send.
            setTrack(krmEncryptionTrackSkipped);
        }
    }

    ComPtr<ITemporaryMessage> temporary;
    temporaryMessage->QueryInterface(IID_ITemporaryMessage, reinterpret_cast<void**>(&temporary));
    // This interface is optional and may stay null, which is why the removed recipients are tested
    // against it below; ITemporaryMessage was already required by get_EncryptionResult.
    ComPtr<ITemporaryMessageEx1> temporaryEx1;
    temporaryMessage->QueryInterface(IID_ITemporaryMessageEx1, reinterpret_cast<void**>(&temporaryEx1));

    // SafeListAllows also answers false for unresolved addresses, so the count tested before it is
    // what keeps the prompt from appearing for them. It stands last because it reads the registry
    // and goes through the whole address list.
    if (IsSecure(track) && Count(composed, &IComposedMessage::get_UnresolvedAddressCount) == 0 &&
        Count(composed, &IComposedMessage::get_BccAddressCount) == 0 && !SafeListAllows(composed)) {
        ComPtr<ISafeListUI> safeList = safeListUser_;
        if (!safeList) safeList = DefaultPrompts<ISafeListUI>(window, IID_ISafeListUI);
        safeList->put_ComponentID(ToBstr(componentId_).Get());
        std::vector<std::u16string> to = SortedUnique(krcom2::ToAddresses(composed));
        std::vector<std::u16string> cc = SortedUnique(krcom2::CcAddresses(composed));
        // Counts each person once across both fields. To a, b, b and Cc b, c shrink to 2 + 2 = 4,
        // and b found in both takes one off, giving 3.
        LONG total = static_cast<LONG>(to.size() + cc.size());
        for (const auto& a : cc) {
            if (std::binary_search(to.begin(), to.end(), a)) --total;
        }
        safeList->SetTotalNumberofRecipients(total);
        // The list is checked a second time because SafeListAllows returns just yes or no, while
        // the prompt needs the entries that did not match. The addresses are joined with commas
        // and no leading one.
        std::string all;
        for (const auto& list :
             {krcom2::ToAddresses(composed), krcom2::CcAddresses(composed), krcom2::BccAddresses(composed)}) {
            for (const auto& a : list) all += (all.empty() ? "" : ",") + krcom2::Ansi(a);
        }
        std::optional<std::u16string> unmatched;
        krcom2::IdListCheck("SafeList", all.c_str(), unmatched);
        // S_FALSE is the one return value that cancels the send.
        if (safeList->EncryptMsg_Notify_ForEntriesNotMatchingSafelist(ToBstr(unmatched.value_or(u"")).Get()) ==
            S_FALSE) {
            setTrack(krmEncryptionTrackCancelled);
        }
        BSTR removed = nullptr;
        // This runs after a cancel too. By COM rules an input string belongs to the caller, so it
        // is freed here after the call, and SysFreeString accepts the null left when nothing was
        // returned.
        if (safeList->GetRemovedRecipients(&removed) == S_OK && temporaryEx1) {
            temporaryEx1->put_RemovedRecipients(removed);
        }
        SysFreeString(removed);
    }

    std::shared_ptr<KrStored::Policy> policy = store_->FindPolicy(true);
    // The conversation check comes first and the rules are its else branch, so a reply in a secure
    // conversation is asked about once. A failing get_IsChildOfSecureMessage falls through to the
    // rules.
    if (track == krmEncryptionTrackInsecure) {
        LONG child = 0;
        if (policy && policy->SecureConversationsEnabled() && SUCCEEDED(composed->get_IsChildOfSecureMessage(&child)) &&
            child != 0) {
            // Starts as Continue, so a prompt that returns without choosing leads to encryption
            // and not to a clear send; the rules prompt below does the same.
            KrmContinueCancelChoice answer = krmContinueCancelChoiceContinue;
            prompts->EncryptMsg_PickContinueCancelChoice_ForConversationMatch(krmEncryptionTrackInsecure, &answer);
            setTrack(answer == krmContinueCancelChoiceContinue ? krmEncryptionTrackConversation
                                                               : krmEncryptionTrackCancelled);
        } else if (policy && policy->HasEncryptionRules() && RulesAskForEncryption(composed)) {
            KrmContinueCancelChoice answer = krmContinueCancelChoiceContinue;
            prompts->EncryptMsg_PickContinueCancelChoice_ForRulesMatch(krmEncryptionTrackInsecure, &answer);
            setTrack(answer == krmContinueCancelChoiceContinue ? krmEncryptionTrackRules : krmEncryptionTrackCancelled);
        }
    }

    bool keptProtected = false;
    bool outOfRoom = false;
    // Tests the track as it stands now, so an insecure send that the conversation or rules stage
    // moved over is encrypted here as well.
    if (IsSecure(track)) {
        krcom2::WorkerOutcome outcome =
            krcom2::RunEncryptionWorker(composed, temporary.Get(), track, pluginUserObject_, user, window,
                                        prompts.Get(), store_, policy, flagSecure_, blindCopy_);
        // A cancel outranks whatever track the worker reports. Otherwise the worker may hand back
        // a different track, such as one of the marker tracks or the error track, which the stages
        // below then handle.
        setTrack(outcome.cancelled ? krmEncryptionTrackCancelled : outcome.track);
        if (track == krmEncryptionTrackInsecureEdgeMarkerBCC) {
            bccName_ = outcome.output.headerName;
            bccValue_ = outcome.output.headerValue;
        } else if (track == krmEncryptionTrackInsecureEdgeMarkerFlagSecure) {
            flagName_ = outcome.output.headerName;
            flagValue_ = outcome.output.headerValue;
        }
        signerDistrict_ = outcome.output.signerDistrict;
        policyBrand_ = outcome.output.policyBrand;
        messageBrand_ = outcome.output.messageBrand;
        keptProtected = outcome.output.keptProtected;
        outOfRoom = outcome.outOfRoom;
    }

    if (track == krmEncryptionTrackError) {
        // A protected form that found the temporary folder's disk full says so, and which folder.
        if (outOfRoom) {
            // With no buffer GetTempPathW returns the size including the terminator, and with one
            // the length without it. For "/tmp/" that is 6, then 5, and the trailing slash is
            // dropped to give "/tmp".
            std::u16string folder(GetTempPathW(0, nullptr), u'\0');
            const DWORD n = folder.empty() ? 0 : GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
            // A second result not below the buffer size means that the path grew between the two
            // calls; the text is then emptied, not used half filled.
            folder.resize(n < folder.size() ? n : 0);
            while (folder.size() > 1 && folder.back() == u'/') folder.pop_back();
            log_(ClassLog::kError, "get_EncryptionResult: the temporary folder " + KrBase::UTF8StringFromW(folder) +
                                       " has no room for the protected form");
            krcom2::SetNoEncryptReason(u"There is not enough space on the disk of the temporary folder " + folder +
                                       u".");
        }
        // Starts as Cancel, so a prompt that returns without choosing stops the message. Choosing
        // to send insecurely sets the insecure track, which the attachment pass below still picks
        // up.
        KrmInsecureCancelChoice answer = krmInsecureCancelChoiceCancel;
        prompts->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptGeneric(krmEncryptionTrackError, &answer);
        setTrack(answer == krmInsecureCancelChoiceInsecure ? krmEncryptionTrackInsecure : krmEncryptionTrackCancelled);
    }

    // Has to follow the error prompt, since that can produce an insecure track. When the worker
    // reports that the protected form was kept, the attachments are not offered for decryption.
    if ((track == krmEncryptionTrackInsecure || track == krmEncryptionTrackInsecureEdgeMarkerBCC ||
         track == krmEncryptionTrackInsecureEdgeMarkerFlagSecure) &&
        !keptProtected) {
        setTrack(ProtectedAttachmentPass(composed, track, prompts.Get(), user));
    }

    tagEncryptionResult result = ENCRYPT_RESULT_STOP_SEND;
    // Skipped shares the insecure result: nothing is saved and the host sends its own message.
    switch (track) {
        case krmEncryptionTrackInsecure:
        case krmEncryptionTrackSkipped:
            log_(ClassLog::kInfo, "get_EncryptionResult: Result: insecure send. No Save.");
            result = ENCRYPT_RESULT_SAVE_NOTHING_AND_SEND;
            break;
        case krmEncryptionTrackInsecureWithSecureAttachment:
            log_(ClassLog::kInfo, "get_EncryptionResult: Result: insecure send. save attachments.");
            result = ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND;
            break;
        case krmEncryptionTrackInsecureEdgeMarkerBCC:
            log_(ClassLog::kInfo, "get_EncryptionResult: Result: Save decrypted attachments and send bcc.");
            result = ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND_BCC;
            break;
        case krmEncryptionTrackInsecureEdgeMarkerFlagSecure:
            log_(ClassLog::kInfo, "get_EncryptionResult: Result: Save decrypted attachments and send FlagSecure.");
            result = ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND_FLAGSECURE;
            break;
        case krmEncryptionTrackSecure:
        case krmEncryptionTrackRules:
        case krmEncryptionTrackConversation:
            log_(ClassLog::kInfo, "get_EncryptionResult: Result: Save Encrypted message and send.");
            result = ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND;
            break;
        // Takes the cancelled track, and also an error track returned by the attachment pass,
        // which comes too late for the error prompt above.
        default:
            log_(ClassLog::kInfo, "get_EncryptionResult: Result: Cancel send.");
            result = ENCRYPT_RESULT_STOP_SEND;
            break;
    }

    if (result == ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND) {
        // The message is already encrypted at this point, so a failure in this follow-up is
        // swallowed and the result stands.
        try {
            KrIdentityManagerImpl manager;
            manager.SetStored(store_);
            manager.MessageDidEncrypt();
        } catch (...) {
        }
        // Zero means that there is no message number to send. PostMessageW returns without waiting
        // for the windows it reaches, so the send is not held up.
        if (UINT message = CKrCOM2Module::Instance().KeyStoreRefreshMessage()) {
            PostMessageW(HWND_BROADCAST, message, 0, 0);
        }
    }
    return result;
}

bool CMessageEncryptor::SafeListAllows(IComposedMessage* composed)
{
    // True means that no prompt is needed, so a list that is switched off gives true. The way to
    // true with the list on is a full match; an exception or an empty address list gives false and
    // leads to the prompt.
    if (!SafeListEnabled()) return true;
    try {
        if (Count(composed, &IComposedMessage::get_UnresolvedAddressCount) >= 1) return false;
        std::string all;
        for (const auto& list :
             {krcom2::ToAddresses(composed), krcom2::CcAddresses(composed), krcom2::BccAddresses(composed)}) {
            for (const auto& a : list) all += (all.empty() ? "" : ",") + krcom2::Ansi(a);
        }
        if (all.empty()) return false;
        std::optional<std::u16string> unmatched;
        return krcom2::IdListCheck("SafeList", all.c_str(), unmatched) == krcom2::kIdListAllMatched;
    } catch (...) {
        return false;
    }
}

bool CMessageEncryptor::RulesAskForEncryption(IComposedMessage* composed)
{
    try {
        // With an unresolved address the rules are not consulted and the answer is no match.
        if (Count(composed, &IComposedMessage::get_UnresolvedAddressCount) >= 1) return false;
        std::vector<std::string> recipients;
        try {
            for (const auto& list :
                 {krcom2::ToAddresses(composed), krcom2::CcAddresses(composed), krcom2::BccAddresses(composed)}) {
                for (const auto& a : list) recipients.push_back(krcom2::Ansi(a));
            }
        } catch (...) {
        }
        BSTR senderB = nullptr, subjectB = nullptr;
        composed->get_SenderAddress(&senderB);
        composed->get_Subject(&subjectB);
        std::string sender = krcom2::Ansi(krcom2::FromBstr(senderB));
        std::string subject = KrBase::UTF8StringFromW(krcom2::FromBstr(subjectB));
        SysFreeString(senderB);
        SysFreeString(subjectB);
        std::string rules = KrBase::UTF8StringFromW(store_->EncryptionRulesXmlFilepath());
        std::string dtd = KrBase::UTF8StringFromW(store_->EncryptionRulesDtdFilepath());
        TgPolicyHandle handle;
        if (const int loaded = handle.Load(rules.c_str(), dtd.empty() ? nullptr : dtd.c_str()); loaded != 0) {
            // Rules that cannot be read may be ones that ask for encryption: the message is never
            // let go clear on their account, it is treated as matched (encrypted, or cancelled by
            // the person at the rules prompt).
            log_(ClassLog::kError, "RulesAskForEncryption: the encryption rules file " + rules +
                                       " cannot be loaded (status " + std::to_string(loaded) +
                                       "); the message is treated as one the rules ask to encrypt");
            return true;
        }
        LONG directory = 0;
        if (SUCCEEDED(composed->DoesMessageSupportActiveDirectoryEntries(&directory)) && directory != 0) {
            // Must be registered before Apply, which may call it back. `composed` is borrowed as
            // the context and outlives the handle, which is destroyed when this method returns.
            handle.SetDirectoryHandler(0, composed, &MessageEncryptorIsMemberOf);
        }
        std::vector<const char*> pointers;
        // These pointers refer to the strings inside `recipients`, so that vector must not change
        // until Apply has returned.
        for (const auto& r : recipients) pointers.push_back(r.c_str());
        int action = 0;
        int32_t status =
            handle.Apply(subject.c_str(), sender.c_str(), pointers.data(), static_cast<int>(pointers.size()), &action);
        // The action counts just together with a zero status; a non-zero status or another action
        // gives no match.
        return status == 0 && action == kTgEncrypt;
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Protected attachments of a clear send
// ---------------------------------------------------------------------------------------------
KrmEncryptionTrack CMessageEncryptor::ProtectedAttachmentPass(IComposedMessage* composed, KrmEncryptionTrack track,
                                                              IPluginUser* prompts,
                                                              const std::shared_ptr<KrUserEncryptMsgImpl>& user)
{
    // Does for this method what setTrack does in Encrypt, whose local copy is updated when the
    // caller passes the returned track to it.
    auto set = [&](KrmEncryptionTrack t) {
        track = t;
        user->SetCurrentTrack(t);
    };
    const LONG count = Count(composed, &IComposedMessage::get_AttachmentCount);
    for (LONG i = 0; i < count; ++i) {
        LONG id = 0;
        BSTR nameB = nullptr;
        ComPtr<IUnknown> object;
        composed->get_AttachmentItem(i, &id, &nameB, &object);
        std::u16string name = krcom2::FromBstr(nameB);
        SysFreeString(nameB);
        ComPtr<IStream> stream;
        if (object) object->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream));
        // Checked before the file name, so an attachment without a stream ends the pass even when
        // it is not a protected one. The error track returned from here becomes a stopped send.
        if (!stream) {
            log_(ClassLog::kError, "get_EncryptionResult: Invalid attachment source");
            set(krmEncryptionTrackError);
            return track;
        }
        // Set before the name test and the prompts, so the user object names the attachment now
        // being worked on; the same object is handed to the decryptor.
        user->SetCurrentAttachmentName(name);
        if (!IsWPXFileName(name)) continue;
        KrmContinueDecryptCancelChoice choice = krmContinueDecryptCancelChoiceInvalid;
        prompts->EncryptMsg_PickContinueDecryptCancelChoice_ForAttachmentEncrypted(track, ToBstr(name).Get(), &choice);
        // Continue leaves the attachment protected and moves to the next one. Any answer other
        // than Decrypt, the untouched invalid one included, cancels the whole send.
        if (choice == krmContinueDecryptCancelChoiceContinue) continue;
        if (choice != krmContinueDecryptCancelChoiceDecrypt) {
            set(krmEncryptionTrackCancelled);
            return track;
        }
        // The marker tracks are kept because their own results already save decrypted attachments
        // and also tell the host to add the header. Moving to the plain attachment track would
        // lose that.
        if (track != krmEncryptionTrackInsecureEdgeMarkerBCC &&
            track != krmEncryptionTrackInsecureEdgeMarkerFlagSecure) {
            set(krmEncryptionTrackInsecureWithSecureAttachment);
        }
        log_(ClassLog::kInfo, "get_EncryptionResult: Insecure Tract: User request to decrypt attachment.");
        std::u16string clearName;
        ComPtr<IStream> clear;
        try {
            // TRUE ties the memory to the stream, so releasing the last reference frees it. The
            // bad_alloc is caught below and handled like any other failed decryption.
            if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &clear)) || !clear) throw std::bad_alloc();
            KrAttachmentDecryptorImpl decryptor;
            decryptor.SetStore(store_);
            decryptor.SetUser(user);
            decryptor.SetInput(std::make_shared<KrInputStreamIStreamImpl>(stream.Get()), name);
            decryptor.DecryptToOutputStream(std::make_shared<KrOutputStreamIStreamImpl>(clear.Get()), clearName);
        } catch (const KrAttachmentDecryptor::ExceptionRedirectFromKeyServer& e) {
            // Opening the sign-in page does not retry the decryption. The attachment counts as
            // undecrypted in this pass, and the person is asked below whether to go on.
            if (prompts) {
                KrmContinueCancelChoice open = krmContinueCancelChoiceInvalid;
                prompts->EncryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuthForAttachmentDecrypt(
                    ToBstr(e.account).Get(), ToBstr(e.district).Get(), ToBstr(e.redirectUrl).Get(), &open);
                // The address comes from a key server: only a plain https address is opened.
                if (open == krmContinueCancelChoiceContinue) krcom2::OpenSignInPage(e.redirectUrl);
            }
            clearName.clear();
        } catch (...) {
            // An empty name is the sign of failure tested below, so a name that was set before the
            // exception has to be cleared.
            clearName.clear();
        }
        if (!clearName.empty()) {
            log_(ClassLog::kInfo,
                 "get_EncryptionResult: Insecure Tract: Attachment successfully decrypted. Update Message");
            LARGE_INTEGER zero{};
            // Decryption leaves the position at the end of what it wrote; without the rewind a
            // host reading from the current position would get no data.
            clear->Seek(zero, STREAM_SEEK_SET, nullptr);
            composed->UpdateAttachmentItem(i, id, ToBstr(clearName).Get(), clear.Get());
            continue;
        }
        log_(ClassLog::kInfo, "get_EncryptionResult: Insecure Tract: Attachment Decryption failed.");
        KrmContinueCancelChoice keep = krmContinueCancelChoiceInvalid;
        // The account and district are fixed texts, because the failure paths above do not pass on
        // whose key was missing.
        prompts->EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoDecryptGeneric(
            track, ToBstr(name).Get(), ToBstr(u"unknown@unknown").Get(), ToBstr(u"unknown").Get(), &keep);
        // Anything but Continue cancels, an untouched answer included; Continue leaves this
        // attachment protected and goes on with the next one.
        if (keep != krmContinueCancelChoiceContinue) {
            set(krmEncryptionTrackCancelled);
            return track;
        }
    }
    return track;
}

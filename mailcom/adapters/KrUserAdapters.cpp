/*
 * Carries the engine's questions and notices to the host's IPluginUser, with an inner user behind
 * it for what the adapters do not route. An override turns its texts into BSTRs, calls the host
 * and reads the answer back as a bool, an index or a string. HRESULTs of the host's calls are not
 * looked at: each answer variable is preset, and that preset decides when a call fails. With no
 * host object, notices are dropped and most questions come back as refused or empty. The
 * encryption adapter also sends the track and attachment name last set on it.
 */
#include "adapters/KrUserAdapters.h"

#include <vector>

#include "adapters/ComText.h"
#include "platform/ui.h"

using krcom2::FromBstr;
using krcom2::ToBstr;
using platform::com::Bstr;

namespace {

// The host's window property: the 32-bit handle, sign-extended.
LONGLONG WindowValue(HWND window)
{
    // The handle is cut to its low 32 bits before widening, so 0xFFFF0010 becomes -65520, which is
    // 0xFFFFFFFFFFFF0010 as a LONGLONG.
    return static_cast<LONGLONG>(static_cast<LONG>(reinterpret_cast<ULONG_PTR>(window)));
}

// A host text answer: preset null, read up to the first NUL (null reads as empty), freed here.
template <class Call>
std::u16string AskText(Call&& call)
{
    BSTR answer = nullptr;
    call(&answer);
    std::u16string text = FromBstr(answer);
    // SysFreeString accepts null, so a call that set no answer needs no branch here.
    SysFreeString(answer);
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared routing
// ---------------------------------------------------------------------------------------------
KrUserForwarding::KrUserForwarding(std::shared_ptr<KrUser> inner, IPluginUser* pluginUser)
    : inner_(std::move(inner)), pluginUser_(pluginUser)
{
}

void KrUserForwarding::SetParentHwnd(HWND window)
{
    inner_->SetParentHwnd(window);
    if (pluginUser_) pluginUser_->put_ParentHwnd(WindowValue(window));
}

void KrUserForwarding::TellStartup(int hostSlot)
{
    // hostSlot picks the notice; a number other than 3, 4 or 5 tells the host nothing. The inner
    // user is not told in its place.
    if (!pluginUser_) return;
    if (hostSlot == 3) pluginUser_->Startup_Notify_ForNoPolicy();
    if (hostSlot == 4) pluginUser_->Startup_Notify_ForInvalidPolicy();
    if (hostSlot == 5) pluginUser_->Startup_Notify_PolicyResetFailed();
}

bool KrUserForwarding::AskPendingEnrollment(const std::u16string& address, const std::u16string& district)
{
    // The preset is not Continue, so a missing host or a call that sets nothing reads as a
    // refusal. The temporary BSTRs live until the end of the call statement, which is long enough
    // for the host to read them.
    KrmContinueCancelChoice choice = krmContinueCancelChoiceInvalid;
    if (pluginUser_) {
        pluginUser_->DecryptMsg_PickContinueCancelChoice_ForNeedIdentityPendingEnrollment(
            ToBstr(address).Get(), ToBstr(district).Get(), &choice);
    }
    return choice == krmContinueCancelChoiceContinue;
}

std::u16string KrUserForwarding::AskDisplayText(int which, const std::u16string& sender)
{
    if (!pluginUser_) return {};
    // Captured by reference below, which holds because AskText runs the lambda before it returns.
    // A number other than 55, 56 or 57 calls nothing and gives an empty text.
    Bstr from = ToBstr(sender);
    return AskText([&](BSTR* answer) {
        if (which == 55) pluginUser_->DecryptMsg_PickString_ForNeedDisplayStringForAuthenticMessage(from.Get(), answer);
        if (which == 56) {
            pluginUser_->DecryptMsg_PickString_ForNeedDisplayStringForUnverifiableMessage(from.Get(), answer);
        }
        if (which == 57)
            pluginUser_->DecryptMsg_PickString_ForNeedDisplayStringForFraudulentMessage(from.Get(), answer);
    });
}

void KrUserForwarding::TellSignature(bool fraudulent, const std::u16string& text)
{
    if (!pluginUser_) return;
    Bstr shown = ToBstr(text);
    if (fraudulent) {
        pluginUser_->DecryptMsg_Notify_ForSignatureFraudulent(shown.Get());
    } else {
        pluginUser_->DecryptMsg_Notify_ForSignatureUnverifiable(shown.Get());
    }
}

bool KrUserForwarding::AskIdentityIndex(const KrStringList& texts, int& index, const KrmEncryptionTrack* track,
                                        const std::u16string& attachmentName)
{
    // Set before the first exit, so the caller finds -1 in index whenever the answer is false or
    // an exception leaves.
    index = -1;
    if (texts.empty() || !pluginUser_) return false;
    // The lower bound is 0, so the host's choice counts the same way as the positions in texts.
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(texts.size()));
    if (!array) throw std::bad_alloc();
    LONG i = 0;
    for (const auto& text : texts) {
        Bstr b = ToBstr(text);
        // SafeArrayPutElement stores its own copy of the BSTR, so b may be freed on each turn. On
        // failure the array has no other owner and must be destroyed before the throw.
        if (FAILED(SafeArrayPutElement(array, &i, b.Get()))) {
            SafeArrayDestroy(array);
            throw std::bad_alloc();
        }
        ++i;
    }
    LONG choice = -1;
    // A track means an encryption is asking, and the host also gets the track and the attachment's
    // name; null means a decryption, which sends the texts alone.
    if (track) {
        Bstr name = ToBstr(attachmentName);
        pluginUser_->EncryptMsg_PickIdentityIndex_ForAttachmentEncryptedNeedIdentity(*track, name.Get(), array,
                                                                                     &choice);
    } else {
        pluginUser_->DecryptMsg_PickIdentityIndex_ForNeedIdentity(array, &choice);
    }
    SafeArrayDestroy(array);
    // A negative choice means nothing was picked. With three texts, an answer of 2 gives index 2
    // and true, while an untouched -1 gives false.
    if (choice < 0) return false;
    index = static_cast<int>(choice);
    return true;
}

// ---------------------------------------------------------------------------------------------
// KrUserKrCOM2Impl
// ---------------------------------------------------------------------------------------------
KrUserKrCOM2Impl::KrUserKrCOM2Impl(UINT determiningDistrictMessage, UINT retrievingKeysMessage,
                                   std::shared_ptr<KrUser> inner, IPluginUser* pluginUser)
    : KrUserForwarding(std::move(inner), pluginUser),
      parent_(inner_->ParentHwnd()),
      caption_(inner_->Caption()),
      determiningDistrictMessage_(determiningDistrictMessage),
      retrievingKeysMessage_(retrievingKeysMessage)
{
}

void KrUserKrCOM2Impl::SetParentHwnd(HWND window)
{
    // Kept here as well as passed on: ParentHwnd, the progress messages and the message boxes of
    // this class read parent_, not the inner user's window.
    parent_ = window;
    KrUserForwarding::SetParentHwnd(window);
}

void KrUserKrCOM2Impl::SetCaption(const std::u16string& caption)
{
    caption_ = caption;
    inner_->SetCaption(caption);
}

void KrUserKrCOM2Impl::NotifyInvalidUserIdentity()
{
    if (pluginUser_) pluginUser_->Enroll_Notify_ForInvalidUserIdentity();
}
void KrUserKrCOM2Impl::NotifyExistingUserIdentity()
{
    if (pluginUser_) pluginUser_->Enroll_Notify_ForExistingUserIdentity();
}

void KrUserKrCOM2Impl::NotifyDeterminingDistrict()
{
    // Posted rather than sent, so enrolment does not wait for the window to handle it. The parent_
    // test matters because PostMessageW with a null window would post to the calling thread's own
    // queue.
    if (parent_ && determiningDistrictMessage_) PostMessageW(parent_, determiningDistrictMessage_, 0, 0);
    if (pluginUser_) pluginUser_->Enroll_Notify_ForDeterminingDistrict();
}

void KrUserKrCOM2Impl::NotifyRetrievingKeys()
{
    if (parent_ && retrievingKeysMessage_) PostMessageW(parent_, retrievingKeysMessage_, 0, 0);
    if (pluginUser_) pluginUser_->Enroll_Notify_ForRetrievingKeys();
}

void KrUserKrCOM2Impl::NotifyNetworkConnectError()
{
    if (pluginUser_) pluginUser_->Enroll_Notify_ForNetworkConnectError();
}

void KrUserKrCOM2Impl::ShowError(const std::u16string& text)
{
    std::u16string caption = Caption();
    // MessageBoxW returns 0 when the box could not be created, which is reported as a cancellation
    // because nobody saw the text.
    if (MessageBoxW(parent_, text.c_str(), caption.c_str(), MB_OK | MB_ICONERROR) == 0) {
        throw KrUserCancelledException();
    }
}

bool KrUserKrCOM2Impl::Ask(const std::u16string& text)
{
    std::u16string caption = Caption();
    int answer = MessageBoxW(parent_, text.c_str(), caption.c_str(), MB_OKCANCEL | MB_ICONWARNING);
    // 0 is a box that never appeared and throws; Cancel is a real answer and returns false.
    if (answer == 0) throw KrUserCancelledException();
    return answer == IDOK;
}

// ---------------------------------------------------------------------------------------------
// KrUserStartupImpl
// ---------------------------------------------------------------------------------------------
KrUserStartupImpl::KrUserStartupImpl(std::shared_ptr<KrUser> inner, IPluginUser* pluginUser)
    : KrUserSignatureRouting(std::move(inner), pluginUser)
{
}

// ---------------------------------------------------------------------------------------------
// KrUserDecryptMsgImpl
// ---------------------------------------------------------------------------------------------
KrUserDecryptMsgImpl::KrUserDecryptMsgImpl(std::shared_ptr<KrUser> inner, IPluginUser* pluginUser)
    : KrUserSignatureRouting(std::move(inner), pluginUser)
{
    // pluginUser1_ stays null for a host without the newer interface, and ConfirmSelectedIdentity
    // relies on that.
    if (pluginUser_) pluginUser_.As(&pluginUser1_);
}

bool KrUserDecryptMsgImpl::PickIdentityIndex(const KrStringList& texts, int& index)
{
    // The null track selects the decryption question in AskIdentityIndex, where the empty name is
    // then not read.
    return AskIdentityIndex(texts, index, nullptr, {});
}

bool KrUserDecryptMsgImpl::RetryKeyServer(const std::u16string& account, const std::u16string& district,
                                          const std::u16string& server)
{
    // The decryption puts this question to the host, while the session, start-up and encryption
    // adapters answer false at once.
    KrmContinueCancelChoice choice = krmContinueCancelChoiceInvalid;
    if (pluginUser_) {
        pluginUser_->DecryptMsg_PickContinueCancelChoice_ForNeedKeyNoServer(
            ToBstr(account).Get(), ToBstr(district).Get(), ToBstr(server).Get(), &choice);
    }
    return choice == krmContinueCancelChoiceContinue;
}

bool KrUserDecryptMsgImpl::ConfirmSelectedIdentity(const std::u16string& address, const std::u16string& domain)
{
    // The two defaults differ: a host that cannot be asked counts as agreement, but once it is
    // asked, a failed call leaves No and the identity is refused.
    if (!pluginUser1_) return true;
    KrmYesNoCancelChoice choice = krmYesNoCancelChoiceNo;
    pluginUser1_->DecryptMsg_PickYesNoCancelChoice_ToConfirmSelectedIdentity(ToBstr(address).Get(),
                                                                             ToBstr(domain).Get(), &choice);
    return choice == krmYesNoCancelChoiceYes;
}

std::u16string KrUserSignatureRouting::PickPassword(const std::u16string& previous)
{
    // No host gives an empty password; the inner user is not asked instead. The start-up adapter
    // inherits this prompt too.
    if (!pluginUser_) return {};
    Bstr before = ToBstr(previous);
    return AskText([&](BSTR* answer) { pluginUser_->DecryptMsg_PickPassword_ForNeedPassword(before.Get(), answer); });
}

// ---------------------------------------------------------------------------------------------
// KrUserEncryptMsgImpl
// ---------------------------------------------------------------------------------------------
KrUserEncryptMsgImpl::KrUserEncryptMsgImpl(std::shared_ptr<KrUser> inner, IPluginUser* pluginUser)
    : KrUserSignatureRouting(std::move(inner), pluginUser)
{
}

bool KrUserEncryptMsgImpl::PickIdentityIndex(const KrStringList& texts, int& index)
{
    // Uses the values of the last SetCurrentTrack and SetCurrentAttachmentName, so the encryptor
    // must set them before it asks. Until then they are the secure track and "Unknown Attachment".
    return AskIdentityIndex(texts, index, &track_, attachmentName_);
}

std::u16string KrUserEncryptMsgImpl::PickPassword(const std::u16string& previous)
{
    // Differs from the inherited prompt in calling the host's encryption method, which also takes
    // the current track.
    if (!pluginUser_) return {};
    Bstr before = ToBstr(previous);
    return AskText(
        [&](BSTR* answer) { pluginUser_->EncryptMsg_PickPassword_ForNeedPassword(track_, before.Get(), answer); });
}

/*
 * Carries one composed mail through numbered stages that question the user, load sender and
 * recipient data, and encrypt subject, body and attachments into a temporary message. The state
 * shared by the stages is the track: while it lies in the secure range the work goes on, and an
 * answer, error or cancel moves it elsewhere so that later stages skip themselves.
 * RunEncryptionWorker runs this on a second thread behind a modal dialog on the calling thread.
 * Interfaces cross by marshalling, progress by posted messages, cancel by an event, and results
 * are read after the thread is joined.
 */
#include "crypt/SecureTrack.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "adapters/ComText.h"
#include "adapters/KrMessageAdapters.h"
#include "baselib/KrBase.h"
#include "crypt/ClassLog.h"
#include "module/KrCOM2Module.h"
#include "platform/com_marshal.h"
#include "platform/kernel.h"
#include "platform/ui.h"
#include "pluginlib/KrAttachmentDecryptor.h"
#include "pluginlib/KrEngine.h"
#include "pluginlib/KrMessageEncryptor.h"
#include "session/SessionParts.h"

using platform::com::ComPtr;

namespace krcom2 {

namespace {

constexpr char16_t kRegistryKey[] = u"Software\\Orvanta\\KrOutlook";
constexpr int kRegistryTextLength = 512;
// Shown in questions where the failure at hand carries no real name, address or district.
constexpr char16_t kUnnamedRecipient[] = u"Unnamed Recipient";
constexpr char16_t kUnknownAddress[] = u"unknown@unknown";
constexpr char16_t kUnknownDistrict[] = u"unknown";

// The function-local static is built on first use, and the language makes that safe when two
// threads arrive together.
const ClassLog& Log()
{
    static const ClassLog log("KrCOM2.Global_MessageEncryptor");
    return log;
}

// For strings received through out parameters, which the receiver must free. It copies the text
// and then frees the BSTR, so the pointer must not be used afterwards.
std::u16string Take(BSTR b)
{
    std::u16string text = FromBstr(b);
    SysFreeString(b);
    return text;
}

// Compares by position in the enumeration, both ends included. A track value inserted between
// Secure and Conversation would count as secure everywhere in the stages.
bool IsSecure(KrmEncryptionTrack track)
{
    return track >= krmEncryptionTrackSecure && track <= krmEncryptionTrackConversation;
}

// Passes 0 as the default; the callers compare with 0, so 0 reads as switched off.
DWORD UserDword(const char16_t* name)
{
    return KrBase::GetUserRegistryDword(kRegistryKey, name, 0);
}

// A registry text of the user, or nothing when missing or empty.
std::optional<std::u16string> UserText(const char16_t* name)
{
    std::u16string text = KrBase::GetUserRegistryString(kRegistryKey, name, kRegistryTextLength);
    if (text.empty()) return std::nullopt;
    return text;
}

// The pointers to members choose the collection, so one loop serves To, Cc and Bcc. A failed count
// gives an empty list, and an item that cannot be read is skipped, so the list may be shorter than
// the count and its positions need not match the message's indexes.
std::vector<std::u16string> Addresses(IComposedMessage* message, HRESULT (IComposedMessage::*count)(LONG*),
                                      HRESULT (IComposedMessage::*item)(LONG, BSTR*))
{
    std::vector<std::u16string> list;
    LONG n = 0;
    if (FAILED((message->*count)(&n))) return list;
    for (LONG i = 0; i < n; ++i) {
        BSTR b = nullptr;
        if (FAILED((message->*item)(i, &b))) {
            // A failing call may still have set the string, and SysFreeString accepts null, so it
            // can be freed without a test.
            SysFreeString(b);
            continue;
        }
        list.push_back(StripApostrophes(Take(b)));
    }
    return list;
}

// A failed call answers 0, the same as an empty collection.
LONG Count(IComposedMessage* message, HRESULT (IComposedMessage::*count)(LONG*))
{
    LONG n = 0;
    if (FAILED((message->*count)(&n))) return 0;
    return n;
}

KrStringList ToList(const std::vector<std::u16string>& v)
{
    KrStringList list;
    for (const auto& a : v) list.push_back(a);
    return list;
}

// The stages' shared state: the track, kept equal in the engine user object.
class Track {
public:
    // Copies the starting track into the user object at once, so both agree before the first
    // question. Only a reference to the input is kept, so the input must outlive this object.
    Track(const SecureTrackInput& in) : in_(in), track_(in.track) { in_.user->SetCurrentTrack(track_); }
    KrmEncryptionTrack Get() const { return track_; }
    bool Secure() const { return IsSecure(track_); }
    void Set(KrmEncryptionTrack track)
    {
        track_ = track;
        in_.user->SetCurrentTrack(track);
    }
    // Polls without waiting. Only a secure track is changed, so an insecure or failed outcome
    // already reached is not overwritten by a late cancel. The event is created with manual reset,
    // so looking at it here does not consume the signal for later checks.
    void CancelCheck()
    {
        if (Secure() && in_.cancelEvent && WaitForSingleObject(in_.cancelEvent, 0) == WAIT_OBJECT_0) {
            Set(krmEncryptionTrackCancelled);
        }
    }
    // Reports to the optional callback. In this program that is Progress, where stage 9 hides the
    // dialog before a question and other stages may show it again.
    void Stage(int stage)
    {
        if (in_.progress) in_.progress(stage, in_.progressContext);
    }
    // Answer 1 gives `yes`, anything else `no`.
    void Decide(LONG answer, KrmEncryptionTrack yes, KrmEncryptionTrack no = krmEncryptionTrackCancelled)
    {
        // The different choice enumerations all arrive here as LONG, so each one passed in must
        // keep its affirmative answer at 1. With the default for `no`, 1 gives the `yes` track,
        // and 0 or 2 gives Cancelled.
        Set(answer == 1 ? yes : no);
    }

private:
    const SecureTrackInput& in_;
    KrmEncryptionTrack track_;
};

// Fills whichever records are given; a null pointer skips that source. The result is S_OK when the
// source had the data, S_FALSE when it had none, and E_FAIL when reading it threw. The two blocks
// are separate, so a failure in the policy lookup does not stop the message lookup.
void CollectBrand(KrMessageEncryptor& encryptor, BrandRecord* policy, BrandRecord* message)
{
    auto wide = [](const std::string& s) { return KrBase::WStringFromA(s); };
    if (policy) {
        // Set before the attempt, so that an exception leaves the record marked as failed without
        // any work in the handler.
        policy->result = E_FAIL;
        try {
            std::string brand, locale, charset;
            bool found = encryptor.GetBrandInfoFromPolicy(brand, locale, charset);
            HRESULT result = found ? S_OK : S_FALSE;
            if (!found) Log()(ClassLog::kDebug, "GetBrandInfo: Brand info unavailable in client policy");
            policy->first = wide(brand);
            policy->second = wide(locale);
            policy->third = wide(charset);
            // Written last, once the three texts are in place; a conversion that throws leaves
            // E_FAIL standing.
            policy->result = result;
            Log()(ClassLog::kDebug, "GetBrandInfo: Brand = {" + brand + "}, Locale = {" + locale + "}");
        } catch (const std::exception&) {
            Log()(ClassLog::kError, "GetBrandInfo: exception");
        }
    }
    if (message) {
        message->result = E_FAIL;
        try {
            std::string brand, locale, charset;
            bool found = encryptor.GetBrandInfoFromQLN(brand, locale, charset);
            HRESULT result = found ? S_OK : S_FALSE;
            if (!found) Log()(ClassLog::kDebug, "GetBrandInfo: Brand info unavailable in QLN");
            message->first = wide(brand);
            message->second = wide(charset);
            message->third = wide(locale);
            message->result = result;
            Log()(ClassLog::kDebug, "GetBrandInfo: Brand = {" + brand + "}, Locale = {" + locale + "}");
            Log()(ClassLog::kDebug, "GetBrandInfo: District = {" + charset + "}");
        } catch (const std::exception&) {
            Log()(ClassLog::kError, "GetBrandInfo: exception");
        }
    }
}

// Gives the encryptor the To and Cc lists less the addresses the temporary message reports as
// removed. The extended interface is optional: without it, or when its call fails, the full lists
// are used.
void SetRecipients(ITemporaryMessage* temporary, IComposedMessage* composed, KrMessageEncryptor& encryptor)
{
    std::vector<std::u16string> removed;
    ComPtr<ITemporaryMessageEx1> ex1;
    if (SUCCEEDED(temporary->QueryInterface(IID_ITemporaryMessageEx1, reinterpret_cast<void**>(&ex1))) && ex1) {
        BSTR b = nullptr;
        if (SUCCEEDED(ex1->get_RemovedRecipients(&b))) {
            std::u16string text = Take(b);
            std::size_t start = 0;
            // Each entry ends with CR LF. For "ab", CR LF, "cd", CR LF the search finds 2 and
            // takes "ab", goes on from 4, finds 6 and takes "cd", then finds nothing from 8 and
            // stops.
            for (std::size_t end; (end = text.find(u"\r\n", start)) != std::u16string::npos; start = end + 2) {
                removed.push_back(text.substr(start, end - start));
            }
        } else {
            SysFreeString(b);
            Log()(ClassLog::kError, "ITemporaryMessageEx1::get_RemovedRecipients failed.");
        }
    }
    std::vector<std::u16string> to = ToAddresses(composed), cc = CcAddresses(composed);
    if (!removed.empty()) {
        Log()(ClassLog::kDebug, "Setting recipients excluding removed recipients...");
        auto drop = [&](std::vector<std::u16string>& list) {
            std::erase_if(list, [&](const std::u16string& a) {
                // An exact, case-sensitive comparison against the composed address after its
                // surrounding apostrophes were stripped.
                return std::find(removed.begin(), removed.end(), a) != removed.end();
            });
        };
        drop(to);
        drop(cc);
    }
    encryptor.SetToRecipients(ToList(to));
    encryptor.SetCcRecipients(ToList(cc));
}

// The sender stage's failures: each a question whose answer Insecure sends in the clear.
void SenderStage(const SecureTrackInput& in, Track& track, KrMessageEncryptor& encryptor, const std::u16string& sender,
                 SecureTrackOutput& out)
{
    IPluginUser* p = in.prompts;
    // Fixed at entry: every question of this stage is told the track that held before the sender
    // failed.
    KrmEncryptionTrack t = track.Get();
    KrmInsecureCancelChoice answer = krmInsecureCancelChoiceCancel;
    // The common course of a failure: log it, hide the progress dialog through stage 9, ask, then
    // move the track. `call` writes into `answer` by reference, and Decide reads it only
    // afterwards.
    auto ask = [&](const char* line, auto&& call) {
        Log()(ClassLog::kWarn, line);
        track.Stage(9);
        // Reset before the question, so a prompt that fails or leaves the answer untouched cancels
        // the send instead of sending it unencrypted.
        answer = krmInsecureCancelChoiceCancel;
        call();
        track.Decide(answer, krmEncryptionTrackInsecure);
    };
    try {
        // Success leaves the track alone and fills the signer's district. Each typed exception
        // below carries the details that its own question shows.
        encryptor.SetSender(sender, out.signerDistrict);
    } catch (const KrMessageEncryptor::InvalidSenderExceptionBadAddress& e) {
        ask("EncryptComposedMessageToTemporary: Bad Addr - Check if the user wants to send insecurely", [&] {
            p->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoSMTP(t, ToBstr(e.sender).Get(), &answer);
        });
    } catch (const KrMessageEncryptor::InvalidSenderExceptionNoResponseFromParameterServer& e) {
        ask("EncryptComposedMessageToTemporary: No PP - Check if the user wants to send insecurely", [&] {
            p->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsNoServer(
                t, ToBstr(e.sender).Get(), ToBstr(e.sender).Get(), ToBstr(e.server).Get(), &answer);
        });
    } catch (const KrMessageEncryptor::InvalidSenderExceptionNoDistrict& e) {
        ask("EncryptComposedMessageToTemporary: NoDist - Check if the user wants to send insecurely", [&] {
            p->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsGeneric(t, ToBstr(e.sender).Get(),
                                                                                     ToBstr(e.sender).Get(), &answer);
        });
    } catch (const KrMessageEncryptor::InvalidSenderExceptionNoResponseFromKeyServer& e) {
        ask("EncryptComposedMessageToTemporary: NoResp From Key server - Check if the user wants to send insecurely",
            [&] {
                p->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoServer(
                    t, ToBstr(e.sender).Get(), ToBstr(e.sender).Get(), ToBstr(e.district).Get(), ToBstr(e.server).Get(),
                    &answer);
            });
    } catch (const KrMessageEncryptor::InvalidSenderExceptionNoPermissionFromKeyServer& e) {
        ask("EncryptComposedMessageToTemporary: Check if the end-user wants to send insecurely or cancel.", [&] {
            p->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoAuth(
                t, ToBstr(e.sender).Get(), ToBstr(e.sender).Get(), ToBstr(e.district).Get(), &answer);
        });
    } catch (const KrMessageEncryptor::InvalidSenderExceptionRedirectFromKeyServer& e) {
        // This failure offers three answers, so it cannot use the two-way `ask` and repeats its
        // steps by hand.
        Log()(ClassLog::kWarn,
              "EncryptComposedMessageToTemporary: Redirect from KeyServer - Async Auth required - "
              "Inform user");
        track.Stage(9);
        KrmContinueInsecureCancelChoice choice = krmContinueInsecureCancelChoiceContinue;
        p->EncryptMsg_PickContinueInsecureCancelChoice_ForNoEncryptSenderNoCertAsyncAuth(
            t, ToBstr(e.sender).Get(), ToBstr(e.sender).Get(), ToBstr(e.district).Get(), ToBstr(e.redirectUrl).Get(),
            &choice);
        if (choice == krmContinueInsecureCancelChoiceContinue) {
            // The address comes from a key server: only a plain https address is opened.
            OpenSignInPage(e.redirectUrl);
            // Continue still ends this send: the sign-in happens in the opened page, outside this
            // call, so the message has to be sent again afterwards.
            track.Set(krmEncryptionTrackCancelled);
        } else {
            // Only the explicit Insecure answer sends unencrypted; every other remaining value
            // cancels.
            track.Set(choice == krmContinueInsecureCancelChoiceInsecure ? krmEncryptionTrackInsecure
                                                                        : krmEncryptionTrackCancelled);
        }
    } catch (const KrMessageEncryptor::InvalidSenderException& e) {
        // Handlers are tried from top to bottom, so this general one must stay behind the specific
        // ones; placed earlier it would take any exception derived from it and the precise
        // questions would be lost.
        ask("EncryptComposedMessageToTemporary: UnKnown - Check if the user wants to send insecurely", [&] {
            p->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsGeneric(t, ToBstr(e.sender).Get(),
                                                                                     ToBstr(e.sender).Get(), &answer);
        });
    }
}

// Follows the pattern of the sender stage: a failure becomes a question, and only the answer 1
// moves the track to Insecure; any other answer cancels.
void RecipientStage(const SecureTrackInput& in, Track& track, KrMessageEncryptor& encryptor)
{
    IPluginUser* p = in.prompts;
    KrmEncryptionTrack t = track.Get();
    KrmInsecureCancelChoice answer = krmInsecureCancelChoiceCancel;
    // Held in a variable because the question lambdas pass its raw pointer; it has to live until
    // the last of them has run.
    const auto unnamed = ToBstr(kUnnamedRecipient);
    auto ask = [&](const char* line, auto&& call) {
        Log()(ClassLog::kWarn, line);
        track.Stage(9);
        answer = krmInsecureCancelChoiceCancel;
        call();
        track.Decide(answer, krmEncryptionTrackInsecure);
    };
    try {
        // Inside the try, so anything thrown while the recipient lists are built or their
        // parameters are loaded ends in one of the questions below.
        track.Stage(6);
        SetRecipients(in.temporary, in.composed, encryptor);
        encryptor.LoadRecipientParameters();
    } catch (const KrMessageEncryptor::NoNetworkExceptionForRecipientParameters& e) {
        ask("EncryptComposedMessageToTemporary: No PP Exception: No Network - Prompt User", [&] {
            p->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsNoNetwork(
                t, unnamed.Get(), ToBstr(e.recipient).Get(), &answer);
        });
    } catch (const KrMessageEncryptor::NoServerResponseExceptionForRecipientParameters& e) {
        ask("EncryptComposedMessageToTemporary: No PP Exception: NoServerResponse - Prompt User", [&] {
            p->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsNoServer(
                t, unnamed.Get(), ToBstr(e.recipient).Get(), ToBstr(e.server).Get(), &answer);
        });
    } catch (const KrMessageEncryptor::VersionNotSupportedExceptionForRecipient&) {
        ask("EncryptComposedMessageToTemporary: No PP Exception: Msg Version Not Supported - Prompt User", [&] {
            p->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientVersionUnsupported(t, unnamed.Get(), &answer);
        });
    } catch (const KrMessageEncryptor::GenericExceptionForRecipientParameters& e) {
        ask("EncryptComposedMessageToTemporary: No PP Exception: Generic error - Prompt User", [&] {
            p->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsGeneric(
                t, unnamed.Get(), ToBstr(e.recipient).Get(), &answer);
        });
    } catch (...) {
        // Unlike the sender stage, this one lets nothing through: an exception without details is
        // asked about with the placeholder address.
        ask("EncryptComposedMessageToTemporary: No PP Exception: unknown error - Prompt User", [&] {
            p->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsGeneric(
                t, unnamed.Get(), ToBstr(kUnknownAddress).Get(), &answer);
        });
    }
}

// Decrypts a protected attachment into a new memory stream; an empty name on failure (after the
// sign-in question when a key server asked for it).
std::u16string DecryptAttachment(const SecureTrackInput& in, IStream* source, const std::u16string& name,
                                 ComPtr<IStream>& clear)
{
    std::u16string clearName;
    try {
        // TRUE makes the stream free its memory with its last reference, so the decrypted copy
        // goes away together with `clear`.
        if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &clear)) || !clear) return {};
        LARGE_INTEGER zero{};
        // Decryption has to start at the first byte, wherever an earlier reader left the position.
        source->Seek(zero, STREAM_SEEK_SET, nullptr);
        KrAttachmentDecryptorImpl decryptor;
        decryptor.SetStore(in.store);
        decryptor.SetUser(in.user);
        decryptor.SetInput(std::make_shared<KrInputStreamIStreamImpl>(source), name);
        // Fills both the stream and the name. The caller judges success by the name alone.
        decryptor.DecryptToOutputStream(std::make_shared<KrOutputStreamIStreamImpl>(clear.Get()), clearName);
    } catch (const KrAttachmentDecryptor::ExceptionRedirectFromKeyServer& e) {
        if (in.prompts) {
            // Starts as Invalid, so a question that sets no answer does not open the page.
            KrmContinueCancelChoice choice = krmContinueCancelChoiceInvalid;
            in.prompts->EncryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuthForAttachmentReEncrypt(
                ToBstr(e.account).Get(), ToBstr(e.district).Get(), ToBstr(e.redirectUrl).Get(), &choice);
            if (choice == krmContinueCancelChoiceContinue) OpenSignInPage(e.redirectUrl);
        }
        // A sign-in may have been started but nothing was decrypted now, so this attempt reports
        // failure like any other. Clearing the name matters because it may already have been set
        // before the exception, while the stream is still incomplete.
        clearName.clear();
    } catch (...) {
        clearName.clear();
    }
    return clearName;
}

// Encrypts the attachments in index order and stops at the first one that takes the track out of
// the secure range. An attachment that is already protected leads to a question first: go on with
// it as it is, decrypt and encrypt anew, or cancel.
void AttachmentStage(const SecureTrackInput& in, Track& track, KrMessageEncryptor& encryptor, SecureTrackOutput& out)
{
    const LONG count = Count(in.composed, &IComposedMessage::get_AttachmentCount);
    // The track is tested again before each attachment, because the questions inside the loop can
    // change it.
    for (LONG i = 0; i < count && track.Secure(); ++i) {
        LONG id = 0;
        BSTR nameB = nullptr;
        ComPtr<IUnknown> object;
        HRESULT hr = in.composed->get_AttachmentItem(i, &id, &nameB, &object);
        std::u16string name = Take(nameB);
        // Only logged here; a call that delivered no object is turned into an error by the check
        // below.
        if (FAILED(hr))
            Log()(ClassLog::kError, "IComposedMessage::get_AttachmentItem() failed, hr = " + std::to_string(hr));
        ComPtr<IStream> stream;
        if (object) object->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream));
        // An attachment without a readable stream ends the whole send with Error; it is never left
        // out silently.
        if (!object || !stream) {
            Log()(ClassLog::kError, "EncryptComposedMessageToTemporary: Invalid attachment source");
            track.Set(krmEncryptionTrackError);
            return;
        }
        // Set before any question or key request for this attachment, so the user object already
        // knows which one is being handled.
        in.user->SetCurrentAttachmentName(name);
        std::shared_ptr<KrInputStream> input = std::make_shared<KrInputStreamIStreamImpl>(stream.Get());
        // Name and input start as the original pair and are replaced together, so that the content
        // and the name given to the encryptor always match.
        std::u16string encryptName = name;
        // Declared at loop level, not in the branch that fills it, so the decrypted copy lives
        // until EncryptAttachment has returned.
        ComPtr<IStream> clear;
        if (IsWPXFileName(name)) {
            Log()(ClassLog::kDebug, "Attachment is encrypted");
            KrmContinueReencryptCancelChoice choice = krmContinueReencryptCancelChoiceContinue;
            in.prompts->EncryptMsg_PickContinueReencryptCancelChoice_ForAttachmentEncrypted(
                track.Get(), ToBstr(name).Get(), &choice);
            if (choice == krmContinueReencryptCancelChoiceReencrypt) {
                std::u16string clearName = DecryptAttachment(in, stream.Get(), name, clear);
                // Decryption can take long and may ask about signing in, so a cancel during that
                // time is honoured before its result is used.
                track.CancelCheck();
                if (!track.Secure()) return;
                if (!clearName.empty()) {
                    Log()(ClassLog::kDebug, "Attachment decrypted");
                    LARGE_INTEGER zero{};
                    // Writing left the position at the end; without the rewind the encryptor would
                    // read an empty attachment.
                    clear->Seek(zero, STREAM_SEEK_SET, nullptr);
                    input = std::make_shared<KrInputStreamIStreamImpl>(clear.Get());
                    encryptName = clearName;
                } else {
                    Log()(ClassLog::kDebug, "Attachment decryption failed");
                    // The second question: go on with the attachment still protected, or give up
                    // the send.
                    KrmContinueCancelChoice keep = krmContinueCancelChoiceContinue;
                    in.prompts->EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptGeneric(
                        track.Get(), ToBstr(name).Get(), ToBstr(kUnknownAddress).Get(), ToBstr(kUnknownDistrict).Get(),
                        &keep);
                    if (keep != krmContinueCancelChoiceContinue) {
                        Log()(ClassLog::kDebug, "Operation canceled after attachment decryption failure");
                        track.Set(krmEncryptionTrackCancelled);
                        return;
                    }
                    Log()(ClassLog::kDebug, "Keeping attachment encrypted");
                    LARGE_INTEGER zero{};
                    // The failed attempt may have read part of the stream, so it is rewound and
                    // wrapped in a new input before the original bytes are used.
                    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
                    input = std::make_shared<KrInputStreamIStreamImpl>(stream.Get());
                    // Tells the caller that a requested re-encryption did not happen and the
                    // attachment kept its old protection.
                    out.keptProtected = true;
                }
            } else if (choice != krmContinueReencryptCancelChoiceContinue) {
                Log()(ClassLog::kDebug, "User chose to cancel the operation");
                track.Set(krmEncryptionTrackCancelled);
                return;
            }
        } else {
            Log()(ClassLog::kDebug, "Attachment is not encrypted");
        }
        encryptor.EncryptAttachment(input, encryptName);
    }
}

}  // namespace

// Removes matching pairs from the outside in: ''ab'' becomes 'ab' and then ab. An apostrophe on
// one side only is kept. The size test stops before the text could become empty, so a text of just
// two apostrophes stays as it is.
std::u16string StripApostrophes(std::u16string address)
{
    while (address.size() > 2 && address.front() == u'\'' && address.back() == u'\'') {
        address = address.substr(1, address.size() - 2);
    }
    return address;
}

std::vector<std::u16string> ToAddresses(IComposedMessage* message)
{
    return Addresses(message, &IComposedMessage::get_ToAddressCount, &IComposedMessage::get_ToAddressItem);
}
std::vector<std::u16string> CcAddresses(IComposedMessage* message)
{
    return Addresses(message, &IComposedMessage::get_CcAddressCount, &IComposedMessage::get_CcAddressItem);
}
std::vector<std::u16string> BccAddresses(IComposedMessage* message)
{
    return Addresses(message, &IComposedMessage::get_BccAddressCount, &IComposedMessage::get_BccAddressItem);
}

// Building a new string from c_str() ends it at the first embedded null character, so only the
// text before that is converted.
std::string Ansi(const std::u16string& text)
{
    return KrBase::AStringFromW(std::u16string(text.c_str()));
}

// Converts hundredths of a second to milliseconds, with 100 ms for anything up to 4, zero and
// negative values included: 5 gives 50, 4 gives 100, 0 gives 100.
int PictureFrameDelayMs(int hundredths)
{
    return hundredths > 4 ? hundredths * 10 : 100;
}

// Runs the stages in order and returns the track they end on. The message objects, prompts, user
// and store are used without a test and must be set; policy, cancel event and progress callback
// may be null. Most failures turn into questions, but an exception that no stage handles reaches
// the caller, which Worker::Run turns into the Error track.
KrmEncryptionTrack EncryptComposedMessageToTemporary(const SecureTrackInput& in, SecureTrackOutput& out)
{
    Track track(in);
    IPluginUser* p = in.prompts;
    IComposedMessage* composed = in.composed;

    // Stage 0: the flag-secure marker, when both the host and the registry allow it.
    track.Stage(0);
    // Needs the caller's flag and a non-zero flagSupport; the user's value is read first and the
    // machine's only if that is 0.
    if (track.Secure() && in.flagSecure &&
        (UserDword(u"flagSupport") != 0 || KrBase::GetMachineRegistryDword(kRegistryKey, u"flagSupport", 0) != 0)) {
        KrmContinueCancelChoice answer = krmContinueCancelChoiceContinue;
        p->EncryptMsg_PickContinueCancelChoice_ForFlagSecure(track.Get(), &answer);
        track.Decide(answer, krmEncryptionTrackInsecureEdgeMarkerFlagSecure);
        // The marker header is filled in only when the user goes on; the user's registry text wins
        // over the default.
        if (answer == krmContinueCancelChoiceContinue) {
            out.headerName = UserText(u"flagXHeaderName").value_or(kDefaultMarkerName);
            out.headerValue = UserText(u"flagXHeaderValue").value_or(kDefaultMarkerValue);
        }
    }
    track.CancelCheck();

    // Stage 1: blind copies, which a protected message cannot hide.
    track.Stage(1);
    if (track.Secure() && Count(composed, &IComposedMessage::get_BccAddressCount) > 0) {
        // The policy is optional, so it is tested before each use.
        const bool policyAllows = in.policy && in.policy->BccSupportEnabled();
        // The marker way needs the caller's blindCopy flag and, besides it, either the policy or
        // the user's own setting. Otherwise the only choices left are Insecure and Cancel.
        if (in.blindCopy && (policyAllows || UserDword(u"bccSupport") != 0)) {
            KrmContinueCancelChoice answer = krmContinueCancelChoiceContinue;
            p->EncryptMsg_PickContinueCancelChoice_ForBCCRecipientBCCSupport(track.Get(), &answer);
            track.Decide(answer, krmEncryptionTrackInsecureEdgeMarkerBCC);
            if (answer == krmContinueCancelChoiceContinue) {
                std::u16string policyName = in.policy ? in.policy->BccXHeaderName() : std::u16string();
                std::u16string policyValue = in.policy ? in.policy->BccXHeaderValue() : std::u16string();
                // Three sources in order: the user's registry text, the policy's text, the
                // default. With no registry text and an empty policy name, the default name is
                // used. Name and value are looked up separately, so they can come from different
                // sources.
                out.headerName = UserText(u"bccXHeaderName")
                                     .value_or(policyName.empty() ? std::u16string(kDefaultMarkerName) : policyName);
                out.headerValue =
                    UserText(u"bccXHeaderValue")
                        .value_or(policyValue.empty() ? std::u16string(kDefaultMarkerValue) : policyValue);
            }
        } else {
            KrmInsecureCancelChoice answer = krmInsecureCancelChoiceCancel;
            p->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptBCCRecipient(track.Get(), &answer);
            track.Decide(answer, krmEncryptionTrackInsecure);
        }
    }
    track.CancelCheck();

    // Stage 2: the body.
    track.Stage(2);
    std::u16string body, format, originalFormat;
    LONG codePage = 0;
    bool rtfAsText = false;
    if (track.Secure()) {
        BSTR f = nullptr, of = nullptr, b = nullptr;
        composed->get_Body(&f, &of, &codePage, &b);
        // A missing format counts as plain text. It must be settled before the next line, which
        // falls back on it when the original format is missing.
        format = f ? Take(f) : u"text/plain";
        originalFormat = of ? Take(of) : format;
        body = Take(b);
        // 0 means no code page was reported; 65001 is the Windows number for UTF-8.
        if (codePage == 0) codePage = 65001;
        // True when the mail was written as RTF but delivered as plain text, so encrypting it
        // would lose its formatting; the user is asked before that happens.
        rtfAsText = originalFormat == u"text/rtf" && format == u"text/plain";
        if (rtfAsText) {
            KrmContinueInsecureCancelChoice answer = krmContinueInsecureCancelChoiceContinue;
            p->EncryptMsg_PickContinueInsecureCancelChoice_ForFormatRTFConvertToText(track.Get(), &answer);
            if (answer == krmContinueInsecureCancelChoiceInsecure) {
                track.Set(krmEncryptionTrackInsecure);
            } else if (answer != krmContinueInsecureCancelChoiceContinue) {
                track.Set(krmEncryptionTrackCancelled);
            }
        }
    }
    track.CancelCheck();

    // Stage 3: attachments that cannot be encrypted (not asked again after the RTF question).
    track.Stage(3);
    if (track.Secure() && !rtfAsText && Count(composed, &IComposedMessage::get_UnencryptableAttachmentCount) > 0) {
        KrmContinueInsecureCancelChoice answer = krmContinueInsecureCancelChoiceContinue;
        p->EncryptMsg_PickContinueInsecureCancelChoice_ForAttachmentUnencryptable(track.Get(), &answer);
        if (answer == krmContinueInsecureCancelChoiceInsecure) {
            track.Set(krmEncryptionTrackInsecure);
        } else if (answer != krmContinueInsecureCancelChoiceContinue) {
            track.Set(krmEncryptionTrackCancelled);
        }
    }
    track.CancelCheck();

    // Built before the track is tested, because even a send that will not be encrypted needs the
    // encryptor to read the brand from the policy. The message brand is not asked for in that
    // case, as nothing has been encrypted.
    auto archived = std::make_shared<KrArchivedMessageITMImpl>(in.temporary);
    KrMessageEncryptorImpl encryptor(in.store, in.user);
    encryptor.SetArchivedMessage(archived);
    encryptor.SetParentHwnd(in.user->ParentHwnd());
    if (!track.Secure()) {
        CollectBrand(encryptor, &out.policyBrand, nullptr);
        out.keptProtected = false;
        return track.Get();
    }

    // Stage 4: the sender and its signing keys.
    track.Stage(4);
    // Stays null if the call fails, so the sender stage does not see an undefined pointer.
    BSTR senderB = nullptr;
    composed->get_SenderAddress(&senderB);
    SenderStage(in, track, encryptor, StripApostrophes(Take(senderB)), out);

    // Stages 5 and 6: the recipients and their districts' parameters.
    if (track.Secure()) {
        track.Stage(5);
        // An address that could not be resolved leaves no recipient to load parameters for, so the
        // question replaces the recipient stage.
        if (Count(composed, &IComposedMessage::get_UnresolvedAddressCount) > 0) {
            track.Stage(9);
            KrmInsecureCancelChoice answer = krmInsecureCancelChoiceCancel;
            p->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoSMTP(
                track.Get(), ToBstr(kUnnamedRecipient).Get(), &answer);
            track.Decide(answer, krmEncryptionTrackInsecure);
        } else {
            RecipientStage(in, track, encryptor);
        }
    }
    track.CancelCheck();
    // Given a defined value before the attachment stage, which only ever sets it to true.
    out.keptProtected = false;

    // Stage 7: subject, body and attachments.
    if (track.Secure()) {
        track.Stage(7);
        BSTR subjectB = nullptr;
        composed->get_Subject(&subjectB);
        encryptor.SetSubject(Take(subjectB));
        // Uses the text, format and code page read in stage 2, with their defaults already filled
        // in.
        encryptor.EncryptBody(body, format, static_cast<UINT>(codePage));
        AttachmentStage(in, track, encryptor, out);
    }
    Log()(ClassLog::kDebug, "EncryptComposedMessageToTemporary: Attachment processing complete");
    track.CancelCheck();

    // Stage 8: the protected message itself.
    if (track.Secure()) {
        track.Stage(8);
        // 4 falls into the default case of the switch below, so without a result the send is
        // cancelled.
        int32_t code = 4;
        try {
            // Only a refused key request is handled here; other exceptions leave this function.
            code = encryptor.EncryptionResult();
        } catch (const KrMessageEncryptor::AuthorizationDeniedExceptionForKeyRequest& e) {
            Log()(ClassLog::kError, "EncryptComposedMessageToTemporary: AuthorizationDeniedExceptionForKeyRequest");
            track.Stage(9);
            KrmInsecureCancelChoice answer = krmInsecureCancelChoiceCancel;
            p->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoAuth(
                track.Get(), ToBstr(e.name).Get(), ToBstr(e.email).Get(), ToBstr(e.district).Get(), &answer);
            // Only the person's explicit choice sends the message in the clear; a question that
            // was not shown or failed stops the send.
            code = answer == krmInsecureCancelChoiceInsecure ? 3 : 4;
        }
        // Read only after the result was requested, when both the policy's and the message's brand
        // are wanted.
        CollectBrand(encryptor, &out.policyBrand, &out.messageBrand);
        // Turns the result into a track: 1 keeps the secure track, 2 sends insecurely, 3 is
        // Skipped, and anything else cancels. An Insecure answer after a refused key request
        // therefore arrives here as 3 and ends as Skipped.
        switch (code) {
            case 1:
                break;
            case 2:
                track.Set(krmEncryptionTrackInsecure);
                break;
            case 3:
                track.Set(krmEncryptionTrackSkipped);
                break;
            default:
                track.Set(krmEncryptionTrackCancelled);
                break;
        }
    }
    return track.Get();
}

// ---------------------------------------------------------------------------------------------
// The worker and its progress dialog
// ---------------------------------------------------------------------------------------------
namespace {

constexpr int kStatusControl = 213;
constexpr UINT_PTR kTimerId = 77;
// The dialog looks for the worker's end once per tick, so it closes up to about 120 ms after the
// work is done.
constexpr UINT kTickMs = 120;

// Sizes are in dialog units. The text control's id is the one through which Dialog::Proc changes
// the status, and the button's IDCANCEL is also what Escape and the close box send.
platform::DialogTemplate ProgressTemplate()
{
    platform::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
    t.cx = 186;
    t.cy = 62;
    t.items.push_back({u"STATIC", u"Please wait.", kStatusControl, SS_LEFT, 0, 27, 10, 152, 24});
    t.items.push_back({u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 67, 39, 50, 16});
    return t;
}

// The start latch of the worker: it runs only once the dialog is up, or leaves at once when the
// dialog could not be opened.
class StartLatch {
public:
    // Records the decision under the lock before waking the waiter. The flag stays set, so a
    // decision made before the worker reaches Wait is not missed.
    void Open(bool run)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        decided_ = true;
        run_ = run;
        cv_.notify_all();
    }
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers both a spurious wake-up and a latch that was opened earlier.
        cv_.wait(lock, [&] { return decided_; });
        return run_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool decided_ = false;
    bool run_ = false;
};

// Everything the thread needs, living on the stack of RunEncryptionWorker, which must join the
// thread before it returns. The three streams are owned here until Main consumes them; Run
// releases those that are left.
struct Worker {
    // Set before the thread starts.
    IStream* composedStream = nullptr;
    IStream* temporaryStream = nullptr;
    IStream* promptStream = nullptr;
    KrmEncryptionTrack track = krmEncryptionTrackSecure;
    std::shared_ptr<KrUser> pluginUserObject;
    HWND owner = nullptr;
    std::shared_ptr<KrStored> store;
    std::shared_ptr<KrStored::Policy> policy;
    bool flagSecure = false, blindCopy = false;
    HANDLE cancelEvent = nullptr;
    StartLatch latch;
    // Atomic because the dialog's timer reads it on the calling thread while the worker is still
    // running.
    std::atomic<bool> ended{false};
    HANDLE endedEvent = nullptr;  // set with `ended`, for waits that serve this thread's calls
    // Read by the caller after the join only.
    KrmEncryptionTrack result = krmEncryptionTrackCancelled;
    bool outOfRoom = false;
    SecureTrackOutput output;
    ClassLog log{"KrCOM2.EncryptMessageThread"};

    // Writing `struct` here also declares Dialog in the enclosing namespace, so it is the same
    // type as the one defined below.
    struct Dialog* dialog = nullptr;
    void Main();
    void Run();
};

// Belongs to the thread that shows the dialog. Once the worker is running, its progress callback
// reads only `window`, which is why that member alone is atomic; the others need no lock.
struct Dialog {
    std::shared_ptr<KrUser> user;
    HWND savedOwner = nullptr;
    Worker* worker = nullptr;
    std::u16string status;
    std::atomic<HWND> window{nullptr};
    bool visible = false;
    bool initialized = false;
    bool cancelled = false;

    static INT_PTR CALLBACK Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
};

// Runs on the worker thread and only posts, so the worker never waits for the dialog to repaint.
// Stages without a text of their own leave the dialog as it is. Stage 6, for example, posts text
// 167 and then the request to show the window.
void Progress(int stage, void* context)
{
    auto* dialog = static_cast<Dialog*>(context);
    HWND window = dialog ? dialog->window.load() : nullptr;
    // Null before the dialog is initialised and after its loop has ended; there is then nothing to
    // update.
    if (!window) return;
    UINT text = 0;
    switch (stage) {
        case 4:
            text = 170;
            break;
        case 6:
            text = 167;
            break;
        case 7:
            text = 168;
            break;
        case 8:
            text = 169;
            break;
        case 9:
            // Hides the dialog so that it does not cover the question about to be asked; the next
            // stage with a text shows it again.
            PostMessageW(window, WM_APP + 2, 0, 0);
            return;
        default:
            return;
    }
    // Text first, then show: posted messages keep their order, so the window does not appear with
    // the old status.
    PostMessageW(window, WM_APP, 0, text);
    PostMessageW(window, WM_APP + 1, 0, 0);
}

// Passes each known id on with its English text; an unknown id goes with an empty one. 164 is the
// text the dialog starts with and 162 the one after Cancel; the others come from Progress.
std::u16string StatusText(UINT id)
{
    switch (id) {
        case 162:
            return ServerString(id, u"Cancelling...");
        case 164:
            return ServerString(id, u"Securing message and sending...");
        case 167:
            return ServerString(id, u"Acquiring recipient's security parameters...");
        case 168:
            return ServerString(id, u"Processing attachments...");
        case 169:
            return ServerString(id, u"Encrypting message content...");
        case 170:
            return ServerString(id, u"Acquiring signing key...");
        default:
            return ServerString(id, u"");
    }
}

INT_PTR CALLBACK Dialog::Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Null until WM_INITDIALOG has stored the pointer. Windows sends some messages earlier, which
    // is why the cases below test it.
    auto* self = reinterpret_cast<Dialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
        case WM_INITDIALOG: {
            self = reinterpret_cast<Dialog*>(lParam);
            SetWindowLongPtrW(dialog, DWLP_USER, lParam);
            SetWindowTextW(dialog, kEncryptCaption);
            SetTimer(dialog, kTimerId, kTickMs, nullptr);
            SetDlgItemTextW(dialog, kStatusControl, self->status.c_str());
            // Questions raised through the caller's user object now belong to this dialog;
            // RunEncryptionWorker puts the former parent back.
            self->user->SetParentHwnd(dialog);
            // Must come before the latch opens, so that the worker's first progress report already
            // finds the window.
            self->window.store(dialog);
            self->worker->latch.Open(true);
            // Tells RunEncryptionWorker that the dialog really came up and the worker was allowed
            // to run.
            self->initialized = true;
            return TRUE;
        }
        case WM_WINDOWPOSCHANGING:
            // Hidden until the worker reaches a stage worth showing.
            if (self && !self->visible && lParam) reinterpret_cast<WINDOWPOS*>(lParam)->flags &= ~SWP_SHOWWINDOW;
            return FALSE;
        case WM_TIMER:
            // The worker sends no closing message; the dialog notices the end itself and closes
            // from its own thread.
            if (self && wParam == kTimerId && self->worker->ended.load()) {
                KillTimer(dialog, kTimerId);
                EndDialog(dialog, IDOK);
            }
            return TRUE;
        case WM_COMMAND:
            if (!self) return FALSE;
            // The dialog has no OK button, but Enter can still produce IDOK; it is ignored while
            // the worker runs.
            if (LOWORD(wParam) == IDOK && self->worker->ended.load()) {
                EndDialog(dialog, IDOK);
            } else if (LOWORD(wParam) == IDCANCEL) {
                // Cancel does not close the dialog. It only signals the event; the worker sees it
                // at its next CancelCheck and ends, and the timer then closes the window.
                // Disabling the button shows that the request was taken.
                EnableWindow(GetDlgItem(dialog, IDCANCEL), FALSE);
                SetDlgItemTextW(dialog, kStatusControl, StatusText(162).c_str());
                SetEvent(self->worker->cancelEvent);
                // Counts even if the worker completes the encryption first: the outcome is then
                // still reported as cancelled.
                self->cancelled = true;
            }
            return TRUE;
        case WM_APP:
            if (!self) return FALSE;
            self->status = StatusText(static_cast<UINT>(lParam));
            if (self->initialized) SetDlgItemTextW(dialog, kStatusControl, self->status.c_str());
            return TRUE;
        case WM_APP + 1:
            if (!self) return FALSE;
            self->visible = true;
            ShowWindow(dialog, SW_SHOW);
            return TRUE;
        case WM_APP + 2:
            if (!self) return FALSE;
            self->visible = false;
            ShowWindow(dialog, SW_HIDE);
            return TRUE;
        default:
            return FALSE;
    }
}

// Turns the three streams into interfaces usable on this thread, builds the worker's own user
// object around the prompts, and runs the stages. It throws when an interface is missing, which
// Run reports as Error.
void Worker::Main()
{
    ComPtr<IComposedMessage> composed;
    ComPtr<ITemporaryMessage> temporary;
    ComPtr<IPluginUser> prompts;
    // The call releases the stream itself, so the member is set to null first; otherwise Run would
    // release it a second time. All three are unmarshalled before the results are checked, so each
    // stream is consumed.
    HRESULT hr = CoGetInterfaceAndReleaseStream(std::exchange(composedStream, nullptr), IID_IComposedMessage,
                                                reinterpret_cast<void**>(&composed));
    HRESULT hr2 = CoGetInterfaceAndReleaseStream(std::exchange(temporaryStream, nullptr), IID_ITemporaryMessage,
                                                 reinterpret_cast<void**>(&temporary));
    HRESULT hr3 = CoGetInterfaceAndReleaseStream(std::exchange(promptStream, nullptr), IID_IPluginUser,
                                                 reinterpret_cast<void**>(&prompts));
    if (FAILED(hr) || FAILED(hr2) || FAILED(hr3) || !composed || !temporary || !prompts) {
        throw std::runtime_error("unmarshalling failed");
    }
    // A separate user object for this thread, holding the unmarshalled prompts; the caller's own
    // one stays with the dialog.
    auto user = std::make_shared<KrUserEncryptMsgImpl>(pluginUserObject, prompts.Get());
    user->SetParentHwnd(owner);
    user->SetCaption(kEncryptCaption);
    user->SetCurrentTrack(track);
    store->SetPasswordUser(user);
    SecureTrackInput in;
    // Raw pointers are enough: the ComPtrs above hold the references until the stages have
    // returned.
    in.composed = composed.Get();
    in.temporary = temporary.Get();
    in.track = track;
    in.user = user;
    in.prompts = prompts.Get();
    in.store = store;
    in.policy = policy;
    in.cancelEvent = cancelEvent;
    in.flagSecure = flagSecure;
    in.blindCopy = blindCopy;
    in.progress = &Progress;
    in.progressContext = dialog;
    result = EncryptComposedMessageToTemporary(in, output);
    log(ClassLog::kDebug, "Main: Encrypting ComposedMessage To Temporary successful.");
}

void Worker::Run()
{
    // Gives the thread its own single-threaded apartment, needed before any interface can be
    // unmarshalled here.
    CoInitialize(nullptr);
    if (latch.Wait()) {
        try {
            Main();
        } catch (...) {
            log(ClassLog::kError, "Main: Encrypting ComposedMessage To Temporary failed.");
            result = krmEncryptionTrackError;
        }
        outOfRoom = TakeOutputOutOfRoom();
    }
    // Streams not unmarshalled (the worker never ran, or stopped early) give their references back.
    for (IStream** s : {&composedStream, &temporaryStream, &promptStream}) {
        if (*s) std::exchange(*s, nullptr)->Release();
    }
    // Comes after Main's interfaces and the leftover streams are released, since COM objects must
    // not be used on this thread once it has left its apartment.
    CoUninitialize();
    // Reported last. Releasing the proxies may call into the caller's thread, so that thread must
    // not stop serving calls until all of this is finished.
    ended.store(true);
    SetEvent(endedEvent);
}

}  // namespace

// Called on the thread that owns the message and prompt objects. It marshals them, starts the
// worker and runs the dialog, whose message loop also serves the worker's calls back into this
// thread. Returns Error when marshalling fails or the dialog does not come up.
WorkerOutcome RunEncryptionWorker(IComposedMessage* composed, ITemporaryMessage* temporary, KrmEncryptionTrack track,
                                  const std::shared_ptr<KrUser>& pluginUserObject,
                                  const std::shared_ptr<KrUserEncryptMsgImpl>& callerUser, HWND owner,
                                  IPluginUser* prompts, const std::shared_ptr<KrStored>& store,
                                  const std::shared_ptr<KrStored::Policy>& policy, bool flagSecure, bool blindCopy)
{
    WorkerOutcome outcome;
    Worker worker;
    worker.track = track;
    worker.pluginUserObject = pluginUserObject;
    worker.owner = owner;
    worker.store = store;
    worker.policy = policy;
    worker.flagSecure = flagSecure;
    worker.blindCopy = blindCopy;
    // The chain stops at the first failure. Streams not reached are still null, so the cleanup
    // loop can visit all three.
    if (FAILED(CoMarshalInterThreadInterfaceInStream(IID_IComposedMessage, composed, &worker.composedStream)) ||
        FAILED(CoMarshalInterThreadInterfaceInStream(IID_ITemporaryMessage, temporary, &worker.temporaryStream)) ||
        FAILED(CoMarshalInterThreadInterfaceInStream(IID_IPluginUser, prompts, &worker.promptStream))) {
        for (IStream* s : {worker.composedStream, worker.temporaryStream, worker.promptStream}) {
            if (s) s->Release();
        }
        outcome.track = krmEncryptionTrackError;
        return outcome;
    }
    // Manual reset: once signalled, the cancel stays visible to every later check in the stages.
    worker.cancelEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    worker.endedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    Dialog dialog;
    dialog.user = callerUser;
    // Remembered now because WM_INITDIALOG replaces the parent with the dialog's window.
    dialog.savedOwner = callerUser->ParentHwnd();
    dialog.worker = &worker;
    dialog.status = StatusText(164);
    worker.dialog = &dialog;
    // Starts before the dialog exists but waits at the latch. Everything it reads has been set
    // above, and `worker` is captured by reference.
    std::thread thread([&worker] { worker.Run(); });

    static const platform::DialogTemplate kTemplate = ProgressTemplate();
    // A window handle can outlive its window; a stale one is replaced by no owner, so that the
    // dialog can still open.
    HWND dialogOwner = owner && IsWindow(owner) ? owner : nullptr;
    // Blocks until the dialog ends and hands `dialog` to WM_INITDIALOG through lParam.
    DialogBoxIndirectParamW(nullptr, &kTemplate, dialogOwner, &Dialog::Proc, reinterpret_cast<LPARAM>(&dialog));
    // From here on the worker's progress reports find no window and post nothing.
    dialog.window.store(nullptr);
    const bool ran = dialog.initialized;
    if (!ran) {
        // No dialog to wait behind: the worker leaves without running, giving back what it holds.
        worker.latch.Open(false);
    } else if (!worker.ended.load()) {
        // The dialog's loop ended before the worker did (a quit message reached it): the send
        // stops, and the worker's calls into this thread's objects are served until it has ended;
        // joining without serving them would wait for ever.
        SetEvent(worker.cancelEvent);
        dialog.cancelled = true;
        while (MsgWaitForMultipleObjects(1, &worker.endedEvent, FALSE, INFINITE, QS_SENDMESSAGE) != WAIT_OBJECT_0) {}
    }
    // Joined before the events are closed and the results read, because the worker uses both until
    // its last line.
    thread.join();
    callerUser->SetParentHwnd(dialog.savedOwner);
    if (worker.cancelEvent) CloseHandle(worker.cancelEvent);
    if (worker.endedEvent) CloseHandle(worker.endedEvent);
    if (!ran) {
        outcome.track = krmEncryptionTrackError;
        return outcome;
    }
    outcome.cancelled = dialog.cancelled;
    // A cancel wins over whatever the worker reached: with `cancelled` set, even a secure result
    // is returned as Cancelled.
    outcome.track = dialog.cancelled ? krmEncryptionTrackCancelled : worker.result;
    // Reported only as the reason for an Error; with any other result, or after a cancel, it stays
    // false.
    outcome.outOfRoom = !dialog.cancelled && worker.result == krmEncryptionTrackError && worker.outOfRoom;
    outcome.output = std::move(worker.output);
    return outcome;
}

}  // namespace krcom2

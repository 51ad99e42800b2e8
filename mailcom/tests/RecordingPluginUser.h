// A host's prompt object for tests: records every call (slot, thread, texts passed, the answer
// preset by the caller) and answers what the test set, leaving answers it was not given alone.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mailcom/KrCOM2Lib.h"

// One logged prompt. Record appends it with the slot and thread filled in, and the other helpers
// then complete the same entry while the prompt method is still running.
struct PromptCall {
    int slot = 0;
    // Taken inside the call itself, so a test can compare it with its own thread id to learn where
    // the prompt arrived.
    DWORD thread = 0;
    std::vector<std::u16string> args;  // BSTR arguments, then numbers and choice lists as text
    std::optional<LONGLONG> preset;    // the answer the caller preset, for number answers
};

// Derived is the concrete class, as platform::com::Object needs it, and More adds further
// interfaces to the same object. Each method follows one pattern: Record first, then the arguments
// in their declared order, then the answer. Slots run from 3 to 61 in the order of the methods;
// the first three entries of a COM interface belong to IUnknown. Nothing here locks, so a test
// should read the log once the prompting has finished.
template <class Derived, class... More>
class RecordingPluginUserBase : public platform::com::Object<Derived, IPluginUser, More...> {
public:
    std::vector<PromptCall> calls;
    // Keyed by slot and not by call order, so one entry answers each later call of that slot until
    // the test changes it. An entry of 0 overwrites the caller's preset, whereas an absent entry
    // leaves it alone.
    std::map<int, LONGLONG> numbers;                     // answers by slot
    // Three cases have to be kept apart: no entry leaves the caller's pointer untouched, nullopt
    // writes a null BSTR, and a string, even an empty one, writes a newly allocated BSTR.
    std::map<int, std::optional<std::u16string>> texts;  // nullopt: answer a null BSTR

    // Reduces the log to slot numbers in call order, repeats included, so that a test can compare
    // a whole sequence at once, such as {8, 9} for the two enrolment progress notices.
    std::vector<int> Slots() const
    {
        std::vector<int> s;
        for (const auto& c : calls) s.push_back(c.slot);
        return s;
    }

    // A plain notification logs its slot and has no answer to give. Every override in this class
    // returns S_OK, so it cannot stand for a host whose prompt fails.
    STDMETHODIMP Startup_Notify_ForNoPolicy() override
    {
        Record(3);
        return S_OK;
    }
    STDMETHODIMP Startup_Notify_ForInvalidPolicy() override
    {
        Record(4);
        return S_OK;
    }
    STDMETHODIMP Startup_Notify_PolicyResetFailed() override
    {
        Record(5);
        return S_OK;
    }
    STDMETHODIMP Enroll_Notify_ForInvalidUserIdentity() override
    {
        Record(6);
        return S_OK;
    }
    STDMETHODIMP Enroll_Notify_ForExistingUserIdentity() override
    {
        Record(7);
        return S_OK;
    }
    STDMETHODIMP Enroll_Notify_ForDeterminingDistrict() override
    {
        Record(8);
        return S_OK;
    }
    STDMETHODIMP Enroll_Notify_ForRetrievingKeys() override
    {
        Record(9);
        return S_OK;
    }
    // The previous attempt is logged at args[0], which shows whether a rejected password was
    // handed back to the host. The reply comes from texts[10].
    STDMETHODIMP Enroll_PickPassword_ForNeedPassword(BSTR previousAttempt, BSTR* password) override
    {
        Record(10);
        Arg(previousAttempt);
        AnswerText(10, password);
        return S_OK;
    }
    STDMETHODIMP Enroll_Notify_ForNetworkConnectError() override
    {
        Record(11);
        return S_OK;
    }
    // The track is logged as decimal text ahead of the other arguments, so in the encryption
    // prompts that take a track it is found at args[0].
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForFlagSecure(KrmEncryptionTrack track,
                                                                   KrmContinueCancelChoice* choice) override
    {
        Record(12);
        ArgNumber(track);
        AnswerNumber(12, choice);
        return S_OK;
    }
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForBCCRecipientBCCSupport(KrmEncryptionTrack track,
                                                                               KrmContinueCancelChoice* choice) override
    {
        Record(13);
        ArgNumber(track);
        AnswerNumber(13, choice);
        return S_OK;
    }
    // This choice has another enum type than the two before it. AnswerNumber deduces that type
    // from the pointer, so a test still sets a plain number under the slot.
    STDMETHODIMP EncryptMsg_PickContinueInsecureCancelChoice_ForFormatRTFConvertToText(
        KrmEncryptionTrack track, KrmContinueInsecureCancelChoice* choice) override
    {
        Record(14);
        ArgNumber(track);
        AnswerNumber(14, choice);
        return S_OK;
    }
    STDMETHODIMP EncryptMsg_PickContinueInsecureCancelChoice_ForAttachmentUnencryptable(
        KrmEncryptionTrack track, KrmContinueInsecureCancelChoice* choice) override
    {
        Record(15);
        ArgNumber(track);
        AnswerNumber(15, choice);
        return S_OK;
    }
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForConversationMatch(KrmEncryptionTrack track,
                                                                          KrmContinueCancelChoice* choice) override
    {
        Record(16);
        ArgNumber(track);
        AnswerNumber(16, choice);
        return S_OK;
    }
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForRulesMatch(KrmEncryptionTrack track,
                                                                   KrmContinueCancelChoice* choice) override
    {
        Record(17);
        ArgNumber(track);
        AnswerNumber(17, choice);
        return S_OK;
    }
    // The attachment name follows the track, giving args {track, name}; the same holds for slot
    // 19.
    STDMETHODIMP EncryptMsg_PickContinueReencryptCancelChoice_ForAttachmentEncrypted(
        KrmEncryptionTrack track, BSTR attachmentName, KrmContinueReencryptCancelChoice* choice) override
    {
        Record(18);
        ArgNumber(track);
        Arg(attachmentName);
        AnswerNumber(18, choice);
        return S_OK;
    }
    STDMETHODIMP EncryptMsg_PickContinueDecryptCancelChoice_ForAttachmentEncrypted(
        KrmEncryptionTrack track, BSTR attachmentName, KrmContinueDecryptCancelChoice* choice) override
    {
        Record(19);
        ArgNumber(track);
        Arg(attachmentName);
        AnswerNumber(19, choice);
        return S_OK;
    }
    // The whole identity list takes up one argument, so args has three entries: track, attachment
    // name and the joined list. The reply is an index into that list, and the preset shows what
    // the index held before the host answered.
    STDMETHODIMP EncryptMsg_PickIdentityIndex_ForAttachmentEncryptedNeedIdentity(KrmEncryptionTrack track,
                                                                                 BSTR attachmentName,
                                                                                 SAFEARRAY* identityChoices,
                                                                                 LONG* index) override
    {
        Record(20);
        ArgNumber(track);
        Arg(attachmentName);
        Choices(identityChoices);
        AnswerNumber(20, index);
        return S_OK;
    }
    // Slots 21 to 30 share their first four arguments: track, attachment name, decrypt email and
    // decrypt district. Slots 24, 27 and 28 add a URL at args[4]; the others stop at four.
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptGeneric(
        KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
        KrmContinueCancelChoice* choice) override
    {
        Record(21);
        ArgNumber(track);
        Arg(attachmentName);
        Arg(decryptEmail);
        Arg(decryptDistrict);
        AnswerNumber(21, choice);
        return S_OK;
    }
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoParamsGeneric(
        KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
        KrmContinueCancelChoice* choice) override
    {
        Record(22);
        ArgNumber(track);
        Arg(attachmentName);
        Arg(decryptEmail);
        Arg(decryptDistrict);
        AnswerNumber(22, choice);
        return S_OK;
    }
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoParamsNoNetwork(
        KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
        KrmContinueCancelChoice* choice) override
    {
        Record(23);
        ArgNumber(track);
        Arg(attachmentName);
        Arg(decryptEmail);
        Arg(decryptDistrict);
        AnswerNumber(23, choice);
        return S_OK;
    }
    // The server URL makes five arguments here, against four in slot 23, which is otherwise logged
    // alike.
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoParamsNoServer(
        KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict, BSTR serverURL,
        KrmContinueCancelChoice* choice) override
    {
        Record(24);
        ArgNumber(track);
        Arg(attachmentName);
        Arg(decryptEmail);
        Arg(decryptDistrict);
        Arg(serverURL);
        AnswerNumber(24, choice);
        return S_OK;
    }
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertGeneric(
        KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
        KrmContinueCancelChoice* choice) override
    {
        Record(25);
        ArgNumber(track);
        Arg(attachmentName);
        Arg(decryptEmail);
        Arg(decryptDistrict);
        AnswerNumber(25, choice);
        return S_OK;
    }
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertNoNetwork(
        KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
        KrmContinueCancelChoice* choice) override
    {
        Record(26);
        ArgNumber(track);
        Arg(attachmentName);
        Arg(decryptEmail);
        Arg(decryptDistrict);
        AnswerNumber(26, choice);
        return S_OK;
    }
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertNoServer(
        KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict, BSTR serverURL,
        KrmContinueCancelChoice* choice) override
    {
        Record(27);
        ArgNumber(track);
        Arg(attachmentName);
        Arg(decryptEmail);
        Arg(decryptDistrict);
        Arg(serverURL);
        AnswerNumber(27, choice);
        return S_OK;
    }
    // The authentication URL sits at args[4], where slots 24 and 27 have the server URL, so only
    // the slot tells a test which kind it is looking at. The choice type also differs from that of
    // the neighbouring prompts.
    STDMETHODIMP EncryptMsg_PickContinueEnrollCancelChoice_ForAttachmentEncryptedNoReencryptNoCertAsyncAuth(
        KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict, BSTR authURL,
        KrmContinueEnrollCancelChoice* choice) override
    {
        Record(28);
        ArgNumber(track);
        Arg(attachmentName);
        Arg(decryptEmail);
        Arg(decryptDistrict);
        Arg(authURL);
        AnswerNumber(28, choice);
        return S_OK;
    }
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertNoAuth(
        KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
        KrmContinueCancelChoice* choice) override
    {
        Record(29);
        ArgNumber(track);
        Arg(attachmentName);
        Arg(decryptEmail);
        Arg(decryptDistrict);
        AnswerNumber(29, choice);
        return S_OK;
    }
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoDecryptGeneric(
        KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
        KrmContinueCancelChoice* choice) override
    {
        Record(30);
        ArgNumber(track);
        Arg(attachmentName);
        Arg(decryptEmail);
        Arg(decryptDistrict);
        AnswerNumber(30, choice);
        return S_OK;
    }
    // The previous attempt is at args[1] here because the track comes first; in the password
    // prompts of slots 10 and 51 it is at args[0].
    STDMETHODIMP EncryptMsg_PickPassword_ForNeedPassword(KrmEncryptionTrack track, BSTR previousAttempt,
                                                         BSTR* password) override
    {
        Record(31);
        ArgNumber(track);
        Arg(previousAttempt);
        AnswerText(31, password);
        return S_OK;
    }
    // Slots 32 and 33 take no track, unlike the other encryption prompts, so args starts with the
    // account and ends with the URL at args[2].
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuthForAttachmentReEncrypt(
        BSTR account, BSTR district, BSTR url, KrmContinueCancelChoice* choice) override
    {
        Record(32);
        Arg(account);
        Arg(district);
        Arg(url);
        AnswerNumber(32, choice);
        return S_OK;
    }
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuthForAttachmentDecrypt(
        BSTR account, BSTR district, BSTR url, KrmContinueCancelChoice* choice) override
    {
        Record(33);
        Arg(account);
        Arg(district);
        Arg(url);
        AnswerNumber(33, choice);
        return S_OK;
    }
    // From here to slot 49 the choice type has no plain Continue, with slot 48 as the exception.
    // Slots 34 and 35 log the track alone.
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptGeneric(KrmEncryptionTrack track,
                                                                         KrmInsecureCancelChoice* choice) override
    {
        Record(34);
        ArgNumber(track);
        AnswerNumber(34, choice);
        return S_OK;
    }
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptBCCRecipient(KrmEncryptionTrack track,
                                                                              KrmInsecureCancelChoice* choice) override
    {
        Record(35);
        ArgNumber(track);
        AnswerNumber(35, choice);
        return S_OK;
    }
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoSMTP(
        KrmEncryptionTrack track, BSTR recipientName, KrmInsecureCancelChoice* choice) override
    {
        Record(36);
        ArgNumber(track);
        Arg(recipientName);
        AnswerNumber(36, choice);
        return S_OK;
    }
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientVersionUnsupported(
        KrmEncryptionTrack track, BSTR recipientName, KrmInsecureCancelChoice* choice) override
    {
        Record(37);
        ArgNumber(track);
        Arg(recipientName);
        AnswerNumber(37, choice);
        return S_OK;
    }
    // Slots 38 and 39 log track, recipient name and recipient email, one argument more than slots
    // 36 and 37.
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsGeneric(
        KrmEncryptionTrack track, BSTR recipientName, BSTR recipientEmail, KrmInsecureCancelChoice* choice) override
    {
        Record(38);
        ArgNumber(track);
        Arg(recipientName);
        Arg(recipientEmail);
        AnswerNumber(38, choice);
        return S_OK;
    }
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsNoNetwork(
        KrmEncryptionTrack track, BSTR recipientName, BSTR recipientEmail, KrmInsecureCancelChoice* choice) override
    {
        Record(39);
        ArgNumber(track);
        Arg(recipientName);
        Arg(recipientEmail);
        AnswerNumber(39, choice);
        return S_OK;
    }
    // The URL is at args[3] here and in slot 44, since no district comes before it.
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsNoServer(
        KrmEncryptionTrack track, BSTR recipientName, BSTR recipientEmail, BSTR serverURL,
        KrmInsecureCancelChoice* choice) override
    {
        Record(40);
        ArgNumber(track);
        Arg(recipientName);
        Arg(recipientEmail);
        Arg(serverURL);
        AnswerNumber(40, choice);
        return S_OK;
    }
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoSMTP(KrmEncryptionTrack track, BSTR senderName,
                                                                              KrmInsecureCancelChoice* choice) override
    {
        Record(41);
        ArgNumber(track);
        Arg(senderName);
        AnswerNumber(41, choice);
        return S_OK;
    }
    // Slots 42 to 44 repeat the layout of 38 to 40 with the sender in place of the recipient, so
    // the same argument positions apply.
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsGeneric(
        KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, KrmInsecureCancelChoice* choice) override
    {
        Record(42);
        ArgNumber(track);
        Arg(senderName);
        Arg(senderEmail);
        AnswerNumber(42, choice);
        return S_OK;
    }
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsNoNetwork(
        KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, KrmInsecureCancelChoice* choice) override
    {
        Record(43);
        ArgNumber(track);
        Arg(senderName);
        Arg(senderEmail);
        AnswerNumber(43, choice);
        return S_OK;
    }
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsNoServer(
        KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, BSTR serverURL,
        KrmInsecureCancelChoice* choice) override
    {
        Record(44);
        ArgNumber(track);
        Arg(senderName);
        Arg(senderEmail);
        Arg(serverURL);
        AnswerNumber(44, choice);
        return S_OK;
    }
    // Slots 45 to 49 add the sender's district at args[3]. This moves the URL of slots 47 and 48
    // to args[4], one place later than in slots 40 and 44.
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertGeneric(
        KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, BSTR senderDistrict,
        KrmInsecureCancelChoice* choice) override
    {
        Record(45);
        ArgNumber(track);
        Arg(senderName);
        Arg(senderEmail);
        Arg(senderDistrict);
        AnswerNumber(45, choice);
        return S_OK;
    }
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoNetwork(
        KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, BSTR senderDistrict,
        KrmInsecureCancelChoice* choice) override
    {
        Record(46);
        ArgNumber(track);
        Arg(senderName);
        Arg(senderEmail);
        Arg(senderDistrict);
        AnswerNumber(46, choice);
        return S_OK;
    }
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoServer(
        KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, BSTR senderDistrict, BSTR serverURL,
        KrmInsecureCancelChoice* choice) override
    {
        Record(47);
        ArgNumber(track);
        Arg(senderName);
        Arg(senderEmail);
        Arg(senderDistrict);
        Arg(serverURL);
        AnswerNumber(47, choice);
        return S_OK;
    }
    // Slot 48 also offers Continue, so its number is cast to KrmContinueInsecureCancelChoice and
    // not to the type used by the slots around it.
    STDMETHODIMP EncryptMsg_PickContinueInsecureCancelChoice_ForNoEncryptSenderNoCertAsyncAuth(
        KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, BSTR senderDistrict, BSTR authURL,
        KrmContinueInsecureCancelChoice* choice) override
    {
        Record(48);
        ArgNumber(track);
        Arg(senderName);
        Arg(senderEmail);
        Arg(senderDistrict);
        Arg(authURL);
        AnswerNumber(48, choice);
        return S_OK;
    }
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoAuth(
        KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, BSTR senderDistrict,
        KrmInsecureCancelChoice* choice) override
    {
        Record(49);
        ArgNumber(track);
        Arg(senderName);
        Arg(senderEmail);
        Arg(senderDistrict);
        AnswerNumber(49, choice);
        return S_OK;
    }
    // No track or attachment name precedes the list here. It is still the last argument, as in
    // slot 20, so args.back() finds it for both prompts.
    STDMETHODIMP DecryptMsg_PickIdentityIndex_ForNeedIdentity(SAFEARRAY* identityChoices, LONG* index) override
    {
        Record(50);
        Choices(identityChoices);
        AnswerNumber(50, index);
        return S_OK;
    }
    STDMETHODIMP DecryptMsg_PickPassword_ForNeedPassword(BSTR previousAttempt, BSTR* password) override
    {
        Record(51);
        Arg(previousAttempt);
        AnswerText(51, password);
        return S_OK;
    }
    STDMETHODIMP DecryptMsg_PickContinueCancelChoice_ForNeedIdentityPendingEnrollment(
        BSTR email, BSTR district, KrmContinueCancelChoice* choice) override
    {
        Record(52);
        Arg(email);
        Arg(district);
        AnswerNumber(52, choice);
        return S_OK;
    }
    // The fraudulent notice is slot 53 and the unverifiable one 54, while among the text prompts
    // below unverifiable (56) comes before fraudulent (57).
    STDMETHODIMP DecryptMsg_Notify_ForSignatureFraudulent(BSTR displayString) override
    {
        Record(53);
        Arg(displayString);
        return S_OK;
    }
    STDMETHODIMP DecryptMsg_Notify_ForSignatureUnverifiable(BSTR displayString) override
    {
        Record(54);
        Arg(displayString);
        return S_OK;
    }
    // Slots 55 to 57 ask the host for the wording to display for a sender. Without an entry in
    // texts the pointer keeps what the caller put there, so the caller's own starting value
    // decides the outcome.
    STDMETHODIMP DecryptMsg_PickString_ForNeedDisplayStringForAuthenticMessage(BSTR sender, BSTR* text) override
    {
        Record(55);
        Arg(sender);
        AnswerText(55, text);
        return S_OK;
    }
    STDMETHODIMP DecryptMsg_PickString_ForNeedDisplayStringForUnverifiableMessage(BSTR sender, BSTR* text) override
    {
        Record(56);
        Arg(sender);
        AnswerText(56, text);
        return S_OK;
    }
    STDMETHODIMP DecryptMsg_PickString_ForNeedDisplayStringForFraudulentMessage(BSTR sender, BSTR* text) override
    {
        Record(57);
        Arg(sender);
        AnswerText(57, text);
        return S_OK;
    }
    STDMETHODIMP DecryptMsg_PickContinueCancelChoice_ForNeedKeyNoServer(BSTR account, BSTR district, BSTR url,
                                                                        KrmContinueCancelChoice* choice) override
    {
        Record(58);
        Arg(account);
        Arg(district);
        Arg(url);
        AnswerNumber(58, choice);
        return S_OK;
    }
    STDMETHODIMP DecryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuth(BSTR account, BSTR district, BSTR url,
                                                                         KrmContinueCancelChoice* choice) override
    {
        Record(59);
        Arg(account);
        Arg(district);
        Arg(url);
        AnswerNumber(59, choice);
        return S_OK;
    }
    // The handle arrives as a 64-bit number and is logged in decimal, so a handle of 7 appears as
    // "7". It is only logged and not kept, so get_ParentHwnd does not give it back.
    STDMETHODIMP put_ParentHwnd(LONGLONG hwnd) override
    {
        Record(60);
        ArgNumber(hwnd);
        return S_OK;
    }
    // Answered like a choice: numbers[61] supplies the handle, and without that entry the caller's
    // value remains.
    STDMETHODIMP get_ParentHwnd(LONGLONG* hwnd) override
    {
        Record(61);
        AnswerNumber(61, hwnd);
        return S_OK;
    }

protected:
    // Has to run before the other helpers in a method. They write to calls.back(), which without a
    // new entry would be the previous prompt's record, or undefined behaviour on an empty log.
    void Record(int slot) { calls.push_back(PromptCall{slot, GetCurrentThreadId(), {}, std::nullopt}); }
    // The length comes from SysStringLen, so embedded null characters are kept. A null BSTR is
    // logged as "<null>" and an empty one as "", which lets a test tell the two apart.
    void Arg(BSTR b) { calls.back().args.push_back(b ? std::u16string(b, SysStringLen(b)) : u"<null>"); }
    // Enums, counts and handles all pass through LONGLONG. The digits and the minus sign are
    // ASCII, so copying them character by character into UTF-16 is exact: 5 becomes "5" and -1
    // becomes "-1".
    template <class N>
    void ArgNumber(N n)
    {
        std::string s = std::to_string(static_cast<LONGLONG>(n));
        calls.back().args.push_back(std::u16string(s.begin(), s.end()));
    }
    // Joins the list in index order into a single argument, so x@a, y@b and z@c give
    // "x@a|y@b|z@c". An array without elements still adds an empty argument, which keeps the
    // argument positions stable.
    void Choices(SAFEARRAY* array)
    {
        std::u16string joined;
        // These starting bounds describe an empty range, so the loop does not run if the bound
        // calls write nothing.
        LONG low = 0, high = -1;
        SafeArrayGetLBound(array, 1, &low);
        SafeArrayGetUBound(array, 1, &high);
        // The upper bound is inclusive: three elements starting at 0 have bounds 0 and 2.
        for (LONG i = low; i <= high; ++i) {
            BSTR b = nullptr;
            // SafeArrayGetElement hands out a copy of the string, which belongs to this loop and
            // is freed after it has been joined. A null element counts as empty text.
            SafeArrayGetElement(array, &i, &b);
            joined += (i == low ? u"" : u"|") + std::u16string(b ? b : u"");
            SysFreeString(b);
        }
        calls.back().args.push_back(joined);
    }
    // Logs what the caller had put in the variable and then answers. With *out at -1 and
    // numbers[50] at 2, the entry shows preset -1 and the caller receives 2. The variable is read,
    // so the caller must have given it a value.
    template <class T>
    void AnswerNumber(int slot, T* out)
    {
        if (!out) return;
        // Must come before the assignment below, or the log would show the test's answer in place
        // of the caller's preset.
        calls.back().preset = static_cast<LONGLONG>(*out);
        // find is used because numbers[slot] would insert a 0 for an unanswered slot and then
        // answer with it.
        auto it = numbers.find(slot);
        if (it != numbers.end()) *out = static_cast<T>(it->second);
    }
    // The allocated BSTR passes to the caller, who has to free it with SysFreeString. Any earlier
    // value in *out is overwritten and not freed, and no preset is logged for texts.
    void AnswerText(int slot, BSTR* out)
    {
        if (!out) return;
        auto it = texts.find(slot);
        // Returning here leaves the caller's pointer as it was, which is not the same as answering
        // null.
        if (it == texts.end()) return;
        *out = it->second ? SysAllocStringLen(it->second->data(), static_cast<UINT>(it->second->size())) : nullptr;
    }
};

// A host that offers IPluginUser alone, for the cases in which the confirmation question cannot be
// asked.
class RecordingPluginUser final : public RecordingPluginUserBase<RecordingPluginUser> {};

// The same object with the confirmation question of IPluginUser1 (slot 3 there, recorded as 103).
class RecordingPluginUser1 final : public RecordingPluginUserBase<RecordingPluginUser1, IPluginUser1> {
public:
    // Recorded as 100 + 3, because slot 3 already means Startup_Notify_ForNoPolicy in the shared
    // log. An answer is therefore set as numbers[103].
    STDMETHODIMP DecryptMsg_PickYesNoCancelChoice_ToConfirmSelectedIdentity(BSTR email, BSTR domain,
                                                                            KrmYesNoCancelChoice* choice) override
    {
        Record(103);
        Arg(email);
        Arg(domain);
        AnswerNumber(103, choice);
        return S_OK;
    }
};

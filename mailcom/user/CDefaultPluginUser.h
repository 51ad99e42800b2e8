// The server's own prompt object: answers every IPluginUser question with the server's message
// boxes and dialogs, owned by the window the caller set, and the safe-list and S/MIME questions
// of the message encryptor. Creatable plain or as an aggregated inner object.
#pragma once

#include <string>
#include <vector>

#include "mailcom/KrCOM2Lib.h"
#include "platform/ui.h"

namespace krcom2 {
// Declared without its fields because the class below only takes rows by const reference. Code
// that reads a row needs the full definition.
struct PromptRow;

// Why the next "This message cannot be sent securely." prompt of the process is shown (the disk of
// the temporary folder full...): the prompt tells it after its first sentence, and takes it.
void SetNoEncryptReason(std::u16string reason);
}  // namespace krcom2

// One object carries the state of four interfaces, so a caption or owner window set through one of
// them holds for questions asked through another. A question returns its answer through its last
// pointer parameter, while the HRESULT reports on the call itself, so a caller has to look at
// both. The prompts differ mainly in their choice enum and in the strings they receive; the
// private helpers at the end hold the parts they have in common.
class CDefaultPluginUser final : public platform::com::Object<CDefaultPluginUser, IDefaultPluginUser, IPluginUser,
                                                              ISafeListUI, ISMIMESignEncryptUI> {
    // Calls by name are served from the one table that Members() returns, not from anything kept
    // per object.
    PLATFORM_DISPATCH_FROM_TABLE(CDefaultPluginUser, Members())

public:
    CDefaultPluginUser();

    // IDefaultPluginUser (ComponentID is shared with ISafeListUI)
    STDMETHODIMP get_Caption(BSTR* caption) override;
    STDMETHODIMP put_Caption(BSTR caption) override;
    // IDefaultPluginUser and ISafeListUI both declare this signature, so a single body overrides
    // both, and a value set through either interface reaches the same componentId_.
    STDMETHODIMP put_ComponentID(BSTR componentId) override;

    // IPluginUser
    STDMETHODIMP Startup_Notify_ForNoPolicy() override;
    // A notification asks nothing and so has no answer slot; the HRESULT is all the caller gets
    // back.
    STDMETHODIMP Startup_Notify_ForInvalidPolicy() override;
    STDMETHODIMP Startup_Notify_PolicyResetFailed() override;
    STDMETHODIMP Enroll_Notify_ForInvalidUserIdentity() override;
    STDMETHODIMP Enroll_Notify_ForExistingUserIdentity() override;
    // This step and the next are accepted without showing anything, so enrollment is not held up
    // by a box the user would have to close.
    STDMETHODIMP Enroll_Notify_ForDeterminingDistrict() override { return S_OK; }
    STDMETHODIMP Enroll_Notify_ForRetrievingKeys() override { return S_OK; }
    // previousAttempt stays the caller's string. The password handed back is a new BSTR which, by
    // COM convention, the caller frees with SysFreeString.
    STDMETHODIMP Enroll_PickPassword_ForNeedPassword(BSTR previousAttempt, BSTR* password) override;
    STDMETHODIMP Enroll_Notify_ForNetworkConnectError() override;
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForFlagSecure(KrmEncryptionTrack track,
                                                                   KrmContinueCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForBCCRecipientBCCSupport(
        KrmEncryptionTrack track, KrmContinueCancelChoice* choice) override;
    // The answer type has a third outcome here, sending insecurely, so its enum is not
    // interchangeable with the continue/cancel one used above.
    STDMETHODIMP EncryptMsg_PickContinueInsecureCancelChoice_ForFormatRTFConvertToText(
        KrmEncryptionTrack track, KrmContinueInsecureCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickContinueInsecureCancelChoice_ForAttachmentUnencryptable(
        KrmEncryptionTrack track, KrmContinueInsecureCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForConversationMatch(KrmEncryptionTrack track,
                                                                          KrmContinueCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForRulesMatch(KrmEncryptionTrack track,
                                                                   KrmContinueCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickContinueReencryptCancelChoice_ForAttachmentEncrypted(
        KrmEncryptionTrack track, BSTR attachmentName, KrmContinueReencryptCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickContinueDecryptCancelChoice_ForAttachmentEncrypted(
        KrmEncryptionTrack track, BSTR attachmentName, KrmContinueDecryptCancelChoice* choice) override;
    // The answer is a position in identityChoices, not the identity itself, so it means something
    // only together with the array passed in this call.
    STDMETHODIMP EncryptMsg_PickIdentityIndex_ForAttachmentEncryptedNeedIdentity(KrmEncryptionTrack track,
                                                                                 BSTR attachmentName,
                                                                                 SAFEARRAY* identityChoices,
                                                                                 LONG* index) override;
    // The strings left unnamed in these declarations still hold their place in the interface's
    // signature. Dropping or reordering parameter types would make `override` fail to compile.
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptGeneric(
        KrmEncryptionTrack track, BSTR, BSTR, BSTR, KrmContinueCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoParamsGeneric(
        KrmEncryptionTrack track, BSTR, BSTR, BSTR, KrmContinueCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoParamsNoNetwork(
        KrmEncryptionTrack track, BSTR, BSTR, BSTR, KrmContinueCancelChoice* choice) override;
    // The NoServer variants take one string more than their NoNetwork neighbours, four instead of
    // three here, so a body cannot simply be copied from one to the other.
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoParamsNoServer(
        KrmEncryptionTrack track, BSTR, BSTR, BSTR, BSTR, KrmContinueCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertGeneric(
        KrmEncryptionTrack track, BSTR, BSTR, BSTR, KrmContinueCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertNoNetwork(
        KrmEncryptionTrack track, BSTR, BSTR, BSTR, KrmContinueCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertNoServer(
        KrmEncryptionTrack track, BSTR, BSTR, BSTR, BSTR, KrmContinueCancelChoice* choice) override;
    // The only attachment prompt whose choice enum includes enrolling; the other NoCert variants
    // for attachments offer continue or cancel.
    STDMETHODIMP EncryptMsg_PickContinueEnrollCancelChoice_ForAttachmentEncryptedNoReencryptNoCertAsyncAuth(
        KrmEncryptionTrack track, BSTR, BSTR, BSTR, BSTR, KrmContinueEnrollCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertNoAuth(
        KrmEncryptionTrack track, BSTR, BSTR, BSTR, KrmContinueCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoDecryptGeneric(
        KrmEncryptionTrack track, BSTR, BSTR, BSTR, KrmContinueCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickPassword_ForNeedPassword(KrmEncryptionTrack track, BSTR previousAttempt,
                                                         BSTR* password) override;
    // Unlike the other encryption questions above, this one and the next receive no track. Prompt
    // requires one, so a body that goes through it has to supply the value itself.
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuthForAttachmentReEncrypt(
        BSTR, BSTR, BSTR, KrmContinueCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuthForAttachmentDecrypt(
        BSTR, BSTR, BSTR, KrmContinueCancelChoice* choice) override;
    // From here on encryption is not possible, and the enum offers insecure or cancel with no
    // plain continue.
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptGeneric(KrmEncryptionTrack track,
                                                                         KrmInsecureCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptBCCRecipient(KrmEncryptionTrack track,
                                                                              KrmInsecureCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoSMTP(
        KrmEncryptionTrack track, BSTR, KrmInsecureCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientVersionUnsupported(
        KrmEncryptionTrack track, BSTR, KrmInsecureCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsGeneric(
        KrmEncryptionTrack track, BSTR, BSTR, KrmInsecureCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsNoNetwork(
        KrmEncryptionTrack track, BSTR, BSTR, KrmInsecureCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsNoServer(
        KrmEncryptionTrack track, BSTR, BSTR, BSTR, KrmInsecureCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoSMTP(KrmEncryptionTrack track, BSTR,
                                                                              KrmInsecureCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsGeneric(
        KrmEncryptionTrack track, BSTR, BSTR, KrmInsecureCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsNoNetwork(
        KrmEncryptionTrack track, BSTR, BSTR, KrmInsecureCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsNoServer(
        KrmEncryptionTrack track, BSTR, BSTR, BSTR, KrmInsecureCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertGeneric(
        KrmEncryptionTrack track, BSTR, BSTR, BSTR, KrmInsecureCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoNetwork(
        KrmEncryptionTrack track, BSTR, BSTR, BSTR, KrmInsecureCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoServer(
        KrmEncryptionTrack track, BSTR, BSTR, BSTR, BSTR, KrmInsecureCancelChoice* choice) override;
    // The exception among the NoEncrypt questions: its enum also has a continue answer, so it
    // needs a prompt row with three outcomes where its neighbours need two.
    STDMETHODIMP EncryptMsg_PickContinueInsecureCancelChoice_ForNoEncryptSenderNoCertAsyncAuth(
        KrmEncryptionTrack track, BSTR, BSTR, BSTR, BSTR, KrmContinueInsecureCancelChoice* choice) override;
    STDMETHODIMP EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoAuth(
        KrmEncryptionTrack track, BSTR, BSTR, BSTR, KrmInsecureCancelChoice* choice) override;
    // The decryption questions carry no track. This one has the same array and index pair as the
    // attachment question for encryption, which lets both use PickIdentity.
    STDMETHODIMP DecryptMsg_PickIdentityIndex_ForNeedIdentity(SAFEARRAY* identityChoices, LONG* index) override;
    STDMETHODIMP DecryptMsg_PickPassword_ForNeedPassword(BSTR previousAttempt, BSTR* password) override;
    STDMETHODIMP DecryptMsg_PickContinueCancelChoice_ForNeedIdentityPendingEnrollment(
        BSTR email, BSTR district, KrmContinueCancelChoice* choice) override;
    // The signature result is only announced; with no answer slot, the user cannot stop the
    // decryption from here.
    STDMETHODIMP DecryptMsg_Notify_ForSignatureFraudulent(BSTR displayString) override;
    STDMETHODIMP DecryptMsg_Notify_ForSignatureUnverifiable(BSTR displayString) override;
    // The three PickString questions share one signature and differ only in the verdict on the
    // message. Each hands back a display string as a BSTR that the caller frees.
    STDMETHODIMP DecryptMsg_PickString_ForNeedDisplayStringForAuthenticMessage(BSTR sender, BSTR* text) override;
    STDMETHODIMP DecryptMsg_PickString_ForNeedDisplayStringForUnverifiableMessage(BSTR sender, BSTR* text) override;
    STDMETHODIMP DecryptMsg_PickString_ForNeedDisplayStringForFraudulentMessage(BSTR sender, BSTR* text) override;
    STDMETHODIMP DecryptMsg_PickContinueCancelChoice_ForNeedKeyNoServer(BSTR, BSTR, BSTR,
                                                                        KrmContinueCancelChoice* choice) override;
    STDMETHODIMP DecryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuth(BSTR, BSTR, BSTR,
                                                                         KrmContinueCancelChoice* choice) override;
    // The interface passes 64 bits but parent_ keeps only the low 32. Windows handles have 32
    // significant bits even in 64-bit processes, so the window is still identified.
    STDMETHODIMP put_ParentHwnd(LONGLONG hwnd) override;
    STDMETHODIMP get_ParentHwnd(LONGLONG* hwnd) override;

    // ISafeListUI
    STDMETHODIMP EncryptMsg_Notify_ForEntriesNotMatchingSafelist(BSTR ids) override;
    // The notification before it has no out parameter, so the recipients the user removed are kept
    // in removed_ and fetched by this separate call, which has to follow on the same object.
    STDMETHODIMP GetRemovedRecipients(BSTR* ids) override;
    // The number is stored in total_, so it can only affect calls made after this one.
    STDMETHODIMP SetTotalNumberofRecipients(LONG total) override;

    // ISMIMESignEncryptUI
    STDMETHODIMP EncryptMsg_Notify_ForSMIMESignEncryptMode(KrmEncryptionTrack track, KrmSMIMESignEncryptMode mode,
                                                           KrmContinueInsecureCancelChoice* choice) override;

private:
    static const platform::com::DispatchTable<CDefaultPluginUser>& Members();
    // Rebuilds a window handle from the 32 bits in parent_; this is the owner for boxes and
    // dialogs.
    HWND Parent() const;
    // Returns a copy, so the text in use does not change if put_Caption is called while a box is
    // open.
    std::u16string CaptionText() const;
    // Runs one row of the prompt table; `choice` is the caller's answer slot.
    template <class Answer>
    HRESULT Prompt(const krcom2::PromptRow& row, KrmEncryptionTrack track, Answer* choice, bool nullTest = true,
                   const std::vector<std::u16string>& inserts = {});
    // The untyped counterpart of Prompt: the answer is a plain int, so one body can serve every
    // choice enum. Unlike Prompt it has no default for `inserts`.
    HRESULT RunPrompt(const krcom2::PromptRow& row, KrmEncryptionTrack track, int* answer,
                      const std::vector<std::u16string>& inserts);
    // Common body for the enrollment, encryption and decryption password questions, whose
    // signatures differ only in the track. The calling method decides `shown`.
    HRESULT PickPassword(bool shown, BSTR previousAttempt, BSTR* password);
    // Common body for the two identity questions; `label` lets each have its own wording.
    HRESULT PickIdentity(bool shown, unsigned label, SAFEARRAY* choices, LONG* index);
    void Box(unsigned text, UINT icon, bool copyCaption);
    // For text already put together at run time, where the overload above takes the number of a
    // fixed text.
    void Box(const std::u16string& text, UINT icon, bool copyCaption);

    // A BSTR passed to a put method belongs to the caller and may be freed after the call, so the
    // members must hold copies of their own.
    platform::com::Bstr caption_;
    // For example, 0xFFFFFFFF80010002 is kept as 0x80010002. Zero, the value before
    // put_ParentHwnd, means no owner window.
    ULONG parent_ = 0;  // low 32 bits of the owner window
    platform::com::Bstr componentId_;
    // Carries the user's removals from the safe-list notification to GetRemovedRecipients.
    platform::com::Bstr removed_;
    std::u16string reason_;  // told in the prompt being shown (SetNoEncryptReason)
    LONG total_ = 0;
};

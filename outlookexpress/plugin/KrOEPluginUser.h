// The prompt object the plug-in hands the mail server for one message: every question goes to the
// server's own DefaultPluginUser, except the five where Outlook Express needs another answer (the
// unencryptable attachments and the rules match of a send, answered from the send path's own
// checks; the two signature notices, silent in some windows; the preview pane's display string of
// an unverifiable signature). Logs on "KROE.COEPluginUser".
#pragma once

#include "KrOutlookExpressLib.h"
#include "mailcom/KrCOM2Lib.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"

// Declared rather than included because this header only stores and passes pointers to them; code
// that calls into them needs their own headers.
class KrGUIHandler;
class KrAttachmentHandler;
class KrEncryptionController;

// A passed-on prompt: the default user's answer, or E_FAIL when there is no default user.
#define KROE_PASS_ON(name, params, args)                \
    STDMETHODIMP name params override                   \
    {                                                   \
        return default_ ? default_->name args : E_FAIL; \
    }

// Receives the server's callbacks while it encrypts or decrypts a message. A method either fills
// the out parameter itself or forwards the call to default_. Create the object, supply its context
// through the setters, then hand it over. A setter left out is no error but changes the answers:
// without a window handler no signature notice is silenced, without an attachment handler no
// attachment prompt is replaced, and without a controller the rules match is cancelled.
class COEPluginUser final : public platform::com::Object<COEPluginUser, IPluginUser, IOEPluginUser> {
    PLATFORM_DISPATCH_NONE

public:
    // Creates the default user at once, with the calling thread's active window as its parent, so
    // COM must already be initialised on that thread. A failure is logged, not thrown, and leaves
    // an object that can answer only the prompts it handles itself.
    COEPluginUser();
    // Refuses an outer object: the class cannot be aggregated.
    static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out);

    // The send path sets all three, the read path only the window handler; none is owned.
    void SetHandler(KrGUIHandler* handler) { handler_ = handler; }
    // The unencryptable-attachment prompt asks this handler for EmbeddedImages, EmlPresent and
    // MissingFile, in that order. When the pointer is null or none of the three is true, the
    // default user gets the prompt.
    void SetAttachmentHandler(KrAttachmentHandler* attachments) { attachments_ = attachments; }
    // Null counts as a refusal: the rules match then answers cancel, so a send that skips this
    // call does not get past that prompt.
    void SetEncryptionController(KrEncryptionController* controller) { controller_ = controller; }
    // The constructor cannot return an error, so this is how a creator learns that the default
    // user is missing and that passed-on prompts will fail.
    bool HasDefaultUser() const { return static_cast<bool>(default_); }

    // A forwarded call hands over its arguments unchanged and returns the default user's result as
    // it is. With no default user the out parameter is not written, so a caller must test the
    // result before reading a choice. Each list stands in parentheses because its commas would
    // otherwise split it into several macro arguments. The second list must repeat the names in
    // the order of the first: two swapped BSTR names would still compile. `override` makes the
    // compiler reject an entry whose parameter types differ from the interface, so keep it in the
    // macro.
    KROE_PASS_ON(Startup_Notify_ForNoPolicy, (), ())
    KROE_PASS_ON(Startup_Notify_ForInvalidPolicy, (), ())
    KROE_PASS_ON(Startup_Notify_PolicyResetFailed, (), ())
    KROE_PASS_ON(Enroll_Notify_ForInvalidUserIdentity, (), ())
    KROE_PASS_ON(Enroll_Notify_ForExistingUserIdentity, (), ())
    KROE_PASS_ON(Enroll_Notify_ForDeterminingDistrict, (), ())
    KROE_PASS_ON(Enroll_Notify_ForRetrievingKeys, (), ())
    KROE_PASS_ON(Enroll_PickPassword_ForNeedPassword, (BSTR previousAttempt, BSTR* password),
                 (previousAttempt, password))
    KROE_PASS_ON(Enroll_Notify_ForNetworkConnectError, (), ())
    KROE_PASS_ON(EncryptMsg_PickContinueCancelChoice_ForFlagSecure,
                 (KrmEncryptionTrack track, KrmContinueCancelChoice* choice), (track, choice))
    KROE_PASS_ON(EncryptMsg_PickContinueCancelChoice_ForBCCRecipientBCCSupport,
                 (KrmEncryptionTrack track, KrmContinueCancelChoice* choice), (track, choice))
    KROE_PASS_ON(EncryptMsg_PickContinueInsecureCancelChoice_ForFormatRTFConvertToText,
                 (KrmEncryptionTrack track, KrmContinueInsecureCancelChoice* choice), (track, choice))
    STDMETHODIMP EncryptMsg_PickContinueInsecureCancelChoice_ForAttachmentUnencryptable(
        KrmEncryptionTrack track, KrmContinueInsecureCancelChoice* choice) override;
    // Goes to the default user, although the rules match right after it has the same signature and
    // is answered locally. Making this one a local answer too would take a declaration here and a
    // body in the source file instead of the macro line.
    KROE_PASS_ON(EncryptMsg_PickContinueCancelChoice_ForConversationMatch,
                 (KrmEncryptionTrack track, KrmContinueCancelChoice* choice), (track, choice))
    STDMETHODIMP EncryptMsg_PickContinueCancelChoice_ForRulesMatch(KrmEncryptionTrack track,
                                                                   KrmContinueCancelChoice* choice) override;
    // These prompts differ in the choice type they fill: this one can answer with re-encryption,
    // the next with decryption, and later ones with a plain continue or cancel, or with an
    // enrolment. The type has to match the interface, so an entry cannot simply be copied from its
    // neighbour. The names and addresses are in parameters, which by COM's rules stay the caller's
    // property, so forwarding them needs neither a copy nor a release.
    KROE_PASS_ON(EncryptMsg_PickContinueReencryptCancelChoice_ForAttachmentEncrypted,
                 (KrmEncryptionTrack track, BSTR attachmentName, KrmContinueReencryptCancelChoice* choice),
                 (track, attachmentName, choice))
    KROE_PASS_ON(EncryptMsg_PickContinueDecryptCancelChoice_ForAttachmentEncrypted,
                 (KrmEncryptionTrack track, BSTR attachmentName, KrmContinueDecryptCancelChoice* choice),
                 (track, attachmentName, choice))
    KROE_PASS_ON(EncryptMsg_PickIdentityIndex_ForAttachmentEncryptedNeedIdentity,
                 (KrmEncryptionTrack track, BSTR attachmentName, SAFEARRAY* identityChoices, LONG* index),
                 (track, attachmentName, identityChoices, index))
    KROE_PASS_ON(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptGeneric,
                 (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
                  KrmContinueCancelChoice* choice),
                 (track, attachmentName, decryptEmail, decryptDistrict, choice))
    KROE_PASS_ON(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoParamsGeneric,
                 (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
                  KrmContinueCancelChoice* choice),
                 (track, attachmentName, decryptEmail, decryptDistrict, choice))
    KROE_PASS_ON(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoParamsNoNetwork,
                 (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
                  KrmContinueCancelChoice* choice),
                 (track, attachmentName, decryptEmail, decryptDistrict, choice))
    KROE_PASS_ON(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoParamsNoServer,
                 (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
                  BSTR serverURL, KrmContinueCancelChoice* choice),
                 (track, attachmentName, decryptEmail, decryptDistrict, serverURL, choice))
    KROE_PASS_ON(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertGeneric,
                 (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
                  KrmContinueCancelChoice* choice),
                 (track, attachmentName, decryptEmail, decryptDistrict, choice))
    KROE_PASS_ON(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertNoNetwork,
                 (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
                  KrmContinueCancelChoice* choice),
                 (track, attachmentName, decryptEmail, decryptDistrict, choice))
    KROE_PASS_ON(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertNoServer,
                 (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
                  BSTR serverURL, KrmContinueCancelChoice* choice),
                 (track, attachmentName, decryptEmail, decryptDistrict, serverURL, choice))
    KROE_PASS_ON(EncryptMsg_PickContinueEnrollCancelChoice_ForAttachmentEncryptedNoReencryptNoCertAsyncAuth,
                 (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict, BSTR authURL,
                  KrmContinueEnrollCancelChoice* choice),
                 (track, attachmentName, decryptEmail, decryptDistrict, authURL, choice))
    KROE_PASS_ON(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertNoAuth,
                 (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
                  KrmContinueCancelChoice* choice),
                 (track, attachmentName, decryptEmail, decryptDistrict, choice))
    KROE_PASS_ON(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoDecryptGeneric,
                 (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
                  KrmContinueCancelChoice* choice),
                 (track, attachmentName, decryptEmail, decryptDistrict, choice))
    KROE_PASS_ON(EncryptMsg_PickPassword_ForNeedPassword,
                 (KrmEncryptionTrack track, BSTR previousAttempt, BSTR* password), (track, previousAttempt, password))
    KROE_PASS_ON(EncryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuthForAttachmentReEncrypt,
                 (BSTR account, BSTR district, BSTR url, KrmContinueCancelChoice* choice),
                 (account, district, url, choice))
    KROE_PASS_ON(EncryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuthForAttachmentDecrypt,
                 (BSTR account, BSTR district, BSTR url, KrmContinueCancelChoice* choice),
                 (account, district, url, choice))
    KROE_PASS_ON(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptGeneric,
                 (KrmEncryptionTrack track, KrmInsecureCancelChoice* choice), (track, choice))
    KROE_PASS_ON(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptBCCRecipient,
                 (KrmEncryptionTrack track, KrmInsecureCancelChoice* choice), (track, choice))
    KROE_PASS_ON(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoSMTP,
                 (KrmEncryptionTrack track, BSTR recipientName, KrmInsecureCancelChoice* choice),
                 (track, recipientName, choice))
    KROE_PASS_ON(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientVersionUnsupported,
                 (KrmEncryptionTrack track, BSTR recipientName, KrmInsecureCancelChoice* choice),
                 (track, recipientName, choice))
    KROE_PASS_ON(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsGeneric,
                 (KrmEncryptionTrack track, BSTR recipientName, BSTR recipientEmail, KrmInsecureCancelChoice* choice),
                 (track, recipientName, recipientEmail, choice))
    KROE_PASS_ON(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsNoNetwork,
                 (KrmEncryptionTrack track, BSTR recipientName, BSTR recipientEmail, KrmInsecureCancelChoice* choice),
                 (track, recipientName, recipientEmail, choice))
    KROE_PASS_ON(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsNoServer,
                 (KrmEncryptionTrack track, BSTR recipientName, BSTR recipientEmail, BSTR serverURL,
                  KrmInsecureCancelChoice* choice),
                 (track, recipientName, recipientEmail, serverURL, choice))
    KROE_PASS_ON(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoSMTP,
                 (KrmEncryptionTrack track, BSTR senderName, KrmInsecureCancelChoice* choice),
                 (track, senderName, choice))
    KROE_PASS_ON(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsGeneric,
                 (KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, KrmInsecureCancelChoice* choice),
                 (track, senderName, senderEmail, choice))
    KROE_PASS_ON(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsNoNetwork,
                 (KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, KrmInsecureCancelChoice* choice),
                 (track, senderName, senderEmail, choice))
    KROE_PASS_ON(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsNoServer,
                 (KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, BSTR serverURL,
                  KrmInsecureCancelChoice* choice),
                 (track, senderName, senderEmail, serverURL, choice))
    KROE_PASS_ON(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertGeneric,
                 (KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, BSTR senderDistrict,
                  KrmInsecureCancelChoice* choice),
                 (track, senderName, senderEmail, senderDistrict, choice))
    KROE_PASS_ON(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoNetwork,
                 (KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, BSTR senderDistrict,
                  KrmInsecureCancelChoice* choice),
                 (track, senderName, senderEmail, senderDistrict, choice))
    KROE_PASS_ON(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoServer,
                 (KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, BSTR senderDistrict, BSTR serverURL,
                  KrmInsecureCancelChoice* choice),
                 (track, senderName, senderEmail, senderDistrict, serverURL, choice))
    KROE_PASS_ON(EncryptMsg_PickContinueInsecureCancelChoice_ForNoEncryptSenderNoCertAsyncAuth,
                 (KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, BSTR senderDistrict, BSTR authURL,
                  KrmContinueInsecureCancelChoice* choice),
                 (track, senderName, senderEmail, senderDistrict, authURL, choice))
    KROE_PASS_ON(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoAuth,
                 (KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, BSTR senderDistrict,
                  KrmInsecureCancelChoice* choice),
                 (track, senderName, senderEmail, senderDistrict, choice))
    KROE_PASS_ON(DecryptMsg_PickIdentityIndex_ForNeedIdentity, (SAFEARRAY * identityChoices, LONG* index),
                 (identityChoices, index))
    KROE_PASS_ON(DecryptMsg_PickPassword_ForNeedPassword, (BSTR previousAttempt, BSTR* password),
                 (previousAttempt, password))
    KROE_PASS_ON(DecryptMsg_PickContinueCancelChoice_ForNeedIdentityPendingEnrollment,
                 (BSTR email, BSTR district, KrmContinueCancelChoice* choice), (email, district, choice))
    STDMETHODIMP DecryptMsg_Notify_ForSignatureFraudulent(BSTR displayString) override;
    // Silent in the main window as well as in a note being written, while the fraudulent notice
    // above is silent only in the latter. In the main window the display string further down takes
    // the place of this notice. Being silent means returning S_OK without a call to the default
    // user, so the server sees the notice as delivered.
    STDMETHODIMP DecryptMsg_Notify_ForSignatureUnverifiable(BSTR displayString) override;
    // Of the three display strings only the one for an unverifiable message is replaced, and only
    // in the main window. This one and the fraudulent one come from the default user in all
    // windows.
    KROE_PASS_ON(DecryptMsg_PickString_ForNeedDisplayStringForAuthenticMessage, (BSTR sender, BSTR* text),
                 (sender, text))
    STDMETHODIMP DecryptMsg_PickString_ForNeedDisplayStringForUnverifiableMessage(BSTR sender, BSTR* text) override;
    // A changed text for fraudulent messages would need a method of its own like the one above.
    // That method must allocate its result with the BSTR functions, because the caller frees it
    // with them.
    KROE_PASS_ON(DecryptMsg_PickString_ForNeedDisplayStringForFraudulentMessage, (BSTR sender, BSTR* text),
                 (sender, text))
    KROE_PASS_ON(DecryptMsg_PickContinueCancelChoice_ForNeedKeyNoServer,
                 (BSTR account, BSTR district, BSTR url, KrmContinueCancelChoice* choice),
                 (account, district, url, choice))
    KROE_PASS_ON(DecryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuth,
                 (BSTR account, BSTR district, BSTR url, KrmContinueCancelChoice* choice),
                 (account, district, url, choice))
    KROE_PASS_ON(put_ParentHwnd, (LONGLONG hwnd), (hwnd))
    KROE_PASS_ON(get_ParentHwnd, (LONGLONG * hwnd), (hwnd))

private:
    // True only with a handler whose window type is MAIN_WIN_TYPE. It is evaluated at each prompt,
    // so a handler set later still counts.
    bool InMainWindow() const;
    // Needs both the compose window type and IsComposeWrite, so a compose window for which
    // IsComposeWrite is false still shows the signature notices.
    bool InComposeWriteWindow() const;

    // Null after a failed construction and set nowhere but in the constructor, so its presence
    // does not change during the object's life. The smart pointer holds one reference and drops it
    // with this object. The parent window given to it at construction can be replaced later, since
    // put_ParentHwnd forwards to this same object.
    platform::com::ComPtr<IPluginUser> default_;
    // A plain pointer that does not keep the handler alive, while the COM object lives as long as
    // somebody holds a reference. The handler must outlast the last prompt, or be cleared with
    // SetHandler(nullptr) before it is deleted.
    KrGUIHandler* handler_ = nullptr;
    // Read only by the unencryptable-attachment prompt, and only while the call runs; the same
    // lifetime rule applies.
    KrAttachmentHandler* attachments_ = nullptr;
    // Used only by the rules match, which runs PerformChecksBeforeEncryption again at each call
    // and keeps no earlier verdict.
    KrEncryptionController* controller_ = nullptr;
};

#undef KROE_PASS_ON

// The interfaces and enumerations of the mail COM server's type library (KrCOM2Lib), as the mail
// hosts see them. Slot order is binding: hosts implement IComposedMessage, IReceivedMessage and
// IPluginUser themselves and call the others through their vtables.
#pragma once

#include "platform/com.h"
#include "platform/com_dispatch.h"
#include "platform/com_variant.h"

// ---------------------------------------------------------------------------------------------
// Enumerations (32-bit, counted from 0)
// ---------------------------------------------------------------------------------------------
enum KrmEncryptionTrack {
    // The values cross the COM boundary as raw numbers, so a new track goes at the end and
    // existing ones keep their value. No underlying type is fixed here: the largest value, 10,
    // needs four bits, so standard C++ only lets this type hold 0 to 15. Check a raw integer
    // before casting it.
    krmEncryptionTrackInvalid = 0,
    krmEncryptionTrackInsecure = 1,
    krmEncryptionTrackInsecureWithSecureAttachment = 2,
    krmEncryptionTrackInsecureEdgeMarkerBCC = 3,
    krmEncryptionTrackInsecureEdgeMarkerFlagSecure = 4,
    krmEncryptionTrackSecure = 5,
    krmEncryptionTrackRules = 6,
    krmEncryptionTrackConversation = 7,
    krmEncryptionTrackCancelled = 8,
    krmEncryptionTrackError = 9,
    krmEncryptionTrackSkipped = 10,
};

// The choice enumerations do not share a numbering, so an answer has to be read with the type its
// prompt declares. The number 2 is Cancel here but Insecure in KrmContinueInsecureCancelChoice,
// and Cancel moves to 3 in the types that offer three answers.
enum KrmContinueCancelChoice {
    krmContinueCancelChoiceInvalid = 0,
    krmContinueCancelChoiceContinue = 1,
    krmContinueCancelChoiceCancel = 2,
};
// Insecure is 2 here and 1 in KrmInsecureCancelChoice. Convert between the two by name; a numeric
// cast would turn Insecure (2) into Cancel (2).
enum KrmContinueInsecureCancelChoice {
    krmContinueInsecureCancelChoiceInvalid = 0,
    krmContinueInsecureCancelChoiceContinue = 1,
    krmContinueInsecureCancelChoiceInsecure = 2,
    krmContinueInsecureCancelChoiceCancel = 3,
};
// The action comes before Continue here, unlike in the decrypt and enroll types below: 1 is
// Reencrypt and 2 is Continue. Code that assumes Continue is 1 picks re-encryption.
enum KrmContinueReencryptCancelChoice {
    krmContinueReencryptCancelChoiceInvalid = 0,
    krmContinueReencryptCancelChoiceReencrypt = 1,
    krmContinueReencryptCancelChoiceContinue = 2,
    krmContinueReencryptCancelChoiceCancel = 3,
};
// Continue is back at 1, and the extra action takes 2. The same stored 2 would mean Continue in
// KrmContinueReencryptCancelChoice.
enum KrmContinueDecryptCancelChoice {
    krmContinueDecryptCancelChoiceInvalid = 0,
    krmContinueDecryptCancelChoiceContinue = 1,
    krmContinueDecryptCancelChoiceDecrypt = 2,
    krmContinueDecryptCancelChoiceCancel = 3,
};
// It has the same layout as the decrypt type, with Enroll at 2 and Cancel at 3, but it stays a
// separate type so that the compiler rejects an answer variable of the wrong kind.
enum KrmContinueEnrollCancelChoice {
    krmContinueEnrollCancelChoiceInvalid = 0,
    krmContinueEnrollCancelChoiceContinue = 1,
    krmContinueEnrollCancelChoiceEnroll = 2,
    krmContinueEnrollCancelChoiceCancel = 3,
};
// There is no Continue value, so a prompt with this type can only be answered by going insecure or
// cancelling. Zero is neither answer and must not be read as consent.
enum KrmInsecureCancelChoice {
    krmInsecureCancelChoiceInvalid = 0,
    krmInsecureCancelChoiceInsecure = 1,
    krmInsecureCancelChoiceCancel = 2,
};
// No is 2, not 0, so the answer cannot be tested as a boolean: both No (2) and Cancel (3) are
// nonzero.
enum KrmYesNoCancelChoice {
    krmYesNoCancelChoiceInvalid = 0,
    krmYesNoCancelChoiceYes = 1,
    krmYesNoCancelChoiceNo = 2,
    krmYesNoCancelChoiceCancel = 3,
};

// These are consecutive cases, not bit flags, so compare with equality. Testing bit 1, for
// instance, would match NoSignNoEncrypt (1), SignNonClear (3) and EncryptAndSign (5) alike. Zero
// stands for an unknown mode, which differs from the explicit "neither" at 1.
enum KrmSMIMESignEncryptMode {
    krmSMIMEUnknown = 0,
    krmSMIMENoSignNoEncrypt = 1,
    krmSMIMESignClear = 2,
    krmSMIMESignNonClear = 3,
    krmSMIMEEncrypt = 4,
    krmSMIMEEncryptAndSign = 5,
};

// The HRESULT tells whether the call worked; this value tells the host what to do next. Handle it
// case by case: a nonzero value does not mean "send", since STOP_SEND is 6, and
// SAVE_NOTHING_AND_SEND (5) still names a send.
enum tagEncryptionResult {
    ENCRYPT_RESULT_INVALID = 0,
    ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND = 1,
    ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND = 2,
    ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND_BCC = 3,
    ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND_FLAGSECURE = 4,
    ENCRYPT_RESULT_SAVE_NOTHING_AND_SEND = 5,
    ENCRYPT_RESULT_STOP_SEND = 6,
};
// A nonzero result does not mean that there is decrypted content to show, because VIEW_UNDECRYPTED
// is 3. Compare with the named values.
enum tagDecryptionResult {
    DECRYPT_RESULT_INVALID = 0,
    DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_TEMPORARY = 1,
    DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_PERMANENT = 2,
    DECRYPT_RESULT_VIEW_UNDECRYPTED = 3,
};
// The identity manager declares the same enumeration (32 bits, so a value out of its list stays
// representable); whichever header comes first defines it.
#ifndef KR_TAG_ENROLLMENT_RESULT
#define KR_TAG_ENROLLMENT_RESULT
// The fixed int type is what makes a value such as 8 well defined after a cast; without it the
// list 0 to 7 would limit the type to three bits. A switch on it therefore needs a default branch.
// Both definitions must keep the same values, since the guard silently drops whichever comes
// second.
enum tagEnrollmentResult : int {
    ENROLL_RESULT_INVALID = 0,
    ENROLL_RESULT_STOPPED_INVALID_EMAIL = 1,
    ENROLL_RESULT_STOPPED_EXISTING_EMAIL = 2,
    ENROLL_RESULT_STOPPED_ERROR = 3,
    ENROLL_RESULT_STOPPED_NETWORK_ERROR = 4,
    ENROLL_RESULT_PENDING_AUTH = 5,
    ENROLL_RESULT_AUTH_DENIED = 6,
    ENROLL_RESULT_FINISHED = 7,
};
#endif
// Unlike the result enumerations above, zero is a real choice here: a zero-initialised variable
// means HTML, not "unset".
enum tagSecureMessageFormat {
    SECUREMSGFORMAT_HTML = 0,
    SECUREMSGFORMAT_PLAINTEXT = 1,
    SECUREMSGFORMAT_HTML_AND_PLAINTEXT = 2,
};

// ---------------------------------------------------------------------------------------------
// Messages the hosts implement
// ---------------------------------------------------------------------------------------------
struct IComposedMessage : IUnknown {
    // IUnknown takes slots 0 to 2, so this is slot 3 and LogMessageData ends the table at slot 21.
    // Inserting, removing or reordering a method shifts every later slot, and a host built with
    // the old order would then be entered at the wrong method.
    STDMETHOD(get_SenderAddress)(BSTR* address) PURE;
    STDMETHOD(get_Subject)(BSTR* subject) PURE;
    // Recipients are read as a count followed by one call for each index, and the Cc, Bcc and
    // attachment lists follow the same pattern. By COM convention each BSTR handed back belongs to
    // the caller, who frees it with SysFreeString.
    STDMETHOD(get_ToAddressCount)(LONG* count) PURE;
    STDMETHOD(get_ToAddressItem)(LONG index, BSTR* address) PURE;
    STDMETHOD(get_CcAddressCount)(LONG* count) PURE;
    STDMETHOD(get_CcAddressItem)(LONG index, BSTR* address) PURE;
    // Four results come back from one call, two of them format strings and one a code page.
    // IReceivedMessage::get_Body has no originalFormat, so the two are not interchangeable despite
    // the shared name.
    STDMETHOD(get_Body)(BSTR* format, BSTR* originalFormat, LONG* originalCodepage, BSTR* body) PURE;
    STDMETHOD(get_AttachmentCount)(LONG* count) PURE;
    // The stream is typed as plain IUnknown, which has no read methods, so the caller must query
    // it for a stream interface and release both references.
    STDMETHOD(get_AttachmentItem)(LONG index, LONG* id, BSTR* name, IUnknown** stream) PURE;
    // The flag is a 32-bit LONG, not a VARIANT_BOOL. Test it against zero instead of comparing it
    // with VARIANT_TRUE, which is -1.
    STDMETHOD(get_IsChildOfSecureMessage)(LONG* isChild) PURE;
    // This count has no matching item method. The addresses themselves can only be fetched through
    // the To, Cc and Bcc lists.
    STDMETHOD(get_RecipientAddressCount)(LONG* count) PURE;
    STDMETHOD(get_BccAddressCount)(LONG* count) PURE;
    STDMETHOD(get_BccAddressItem)(LONG index, BSTR* address) PURE;
    // Only the number crosses the interface: a caller can learn that there are unresolved
    // addresses, but not which ones. The same holds for get_UnencryptableAttachmentCount.
    STDMETHOD(get_UnresolvedAddressCount)(LONG* count) PURE;
    // The address array goes in whole, but only one group fits in a call, so testing several
    // groups takes one call for each. The answer arrives in match, apart from the HRESULT, so a
    // successful call can still report no match.
    STDMETHOD(AddressesIntersectGroup)(SAFEARRAY* addresses, BSTR group, LONG* match) PURE;
    STDMETHOD(get_UnencryptableAttachmentCount)(LONG* count) PURE;
    // It takes the same four values that get_AttachmentItem yields, all as inputs this time. The
    // name and stream stay the caller's; an implementation that keeps the stream must add its own
    // reference.
    STDMETHOD(UpdateAttachmentItem)(LONG index, LONG id, BSTR name, IUnknown* stream) PURE;
    STDMETHOD(DoesMessageSupportActiveDirectoryEntries)(LONG* supports) PURE;
    STDMETHOD(LogMessageData)() PURE;

protected:
    // Being protected, the destructor makes a delete through an interface pointer a compile error,
    // so lifetime goes through Release. It is not declared virtual, because a virtual destructor
    // would add entries to the vtable and break the slot order. The other interfaces here do the
    // same.
    ~IComposedMessage() = default;
};
// The IID stands for this exact method list and these signatures. A changed layout needs a new
// interface with a new IID, as the Ex1 interfaces have, so that old and new binaries cannot
// mistake one for the other.
PLATFORM_DEFINE_IID(IComposedMessage, IUnknown, "{81C0AA99-D042-4FDF-8FD7-AA8724E5ACFE}");

// This derives from IUnknown and not from IComposedMessage, so its one method is slot 3 and a
// pointer to one interface cannot be cast to the other. Ask the message for it with QueryInterface
// and be ready for E_NOINTERFACE.
struct IComposedMessageEx1 : IUnknown {
    STDMETHOD(get_SMIMESignEncryptMode)(KrmSMIMESignEncryptMode* mode) PURE;

protected:
    ~IComposedMessageEx1() = default;
};
PLATFORM_DEFINE_IID(IComposedMessageEx1, IUnknown, "{E9EEDE8D-F620-426A-AE35-7DC7329C9EAF}");

// The first slots look like those of IComposedMessage but soon differ: slot 4 is the received time
// here and the subject there. A pointer of the wrong interface would still call something, with
// mismatched arguments.
struct IReceivedMessage : IUnknown {
    STDMETHOD(get_SenderAddress)(BSTR* address) PURE;
    // The time is an unsigned 64-bit value, while IUserEnrollment::get_TimeOnSendClock returns a
    // signed one. Keep the full width when storing it.
    STDMETHOD(get_ReceivedTime)(ULONGLONG* time) PURE;
    STDMETHOD(get_AttachmentCount)(LONG* count) PURE;
    STDMETHOD(get_AttachmentItem)(LONG index, LONG* id, BSTR* name, IUnknown** stream) PURE;
    // This variant returns one format and one body, whereas get_TextBody and get_HTMLBody return a
    // body without a format string because the method called already fixes which one is meant.
    STDMETHOD(get_Body)(BSTR* format, LONG* originalCodepage, BSTR* body) PURE;
    // The sender is available both as a single address in slot 3 and as a counted list here, so a
    // message may expose more than one sender address.
    STDMETHOD(get_SenderAddressCount)(LONG* count) PURE;
    STDMETHOD(get_SenderAddressItem)(LONG index, BSTR* address) PURE;
    STDMETHOD(get_TextBody)(LONG* originalCodepage, BSTR* body) PURE;
    STDMETHOD(get_HTMLBody)(LONG* originalCodepage, BSTR* body) PURE;
    STDMETHOD(LogMessageData)() PURE;

protected:
    ~IReceivedMessage() = default;
};
PLATFORM_DEFINE_IID(IReceivedMessage, IUnknown, "{E6D01EFF-7B86-4BD8-B4C1-06ED111DC40E}");

// ---------------------------------------------------------------------------------------------
// The temporary message
// ---------------------------------------------------------------------------------------------
struct ITemporaryMessage : IUnknown {
    // This is slot 3 of 3 to 30. Most properties are get and put pairs in adjacent slots, and the
    // getter comes first.
    STDMETHOD(get_Version)(LONG* version) PURE;
    STDMETHOD(put_Version)(LONG version) PURE;
    STDMETHOD(get_Subject)(BSTR* subject) PURE;
    STDMETHOD(put_Subject)(BSTR subject) PURE;
    STDMETHOD(get_Body)(BSTR* format, BSTR* originalFormat, LONG* originalCodepage, BSTR* body) PURE;
    // The first three arguments are pointers although they are inputs by the method's name, while
    // body is passed by value. The indirection is part of the binary signature: passing a BSTR
    // directly where BSTR* is declared would make the callee read string data as a pointer.
    STDMETHOD(put_Body)(BSTR* format, BSTR* originalFormat, LONG* originalCodepage, BSTR body) PURE;
    // The directions are the reverse of get_AttachmentItem: here id and name go in and the index
    // comes out, together with the stream. The returned index is what later addresses the item
    // through get_AttachmentItem.
    STDMETHOD(get_NewAttachmentItem)(LONG id, BSTR name, LONG* index, IUnknown** stream) PURE;
    STDMETHOD(get_AttachmentItem)(LONG index, LONG* id, BSTR* name, IUnknown** stream) PURE;
    STDMETHOD(get_AttachmentCount)(LONG* count) PURE;
    STDMETHOD(get_ToAddressCount)(LONG* count) PURE;
    STDMETHOD(get_ToAddressItem)(LONG index, BSTR* address) PURE;
    // Writing is by index, and there is no setter for the count, so the list's length cannot be
    // set on its own. Cc works the same way.
    STDMETHOD(put_ToAddressItem)(LONG index, BSTR address) PURE;
    STDMETHOD(get_CcAddressCount)(LONG* count) PURE;
    STDMETHOD(get_CcAddressItem)(LONG index, BSTR* address) PURE;
    STDMETHOD(put_CcAddressItem)(LONG index, BSTR address) PURE;
    STDMETHOD(get_SenderAddress)(BSTR* address) PURE;
    STDMETHOD(put_SenderAddress)(BSTR address) PURE;
    STDMETHOD(get_SignerAddress)(BSTR* address) PURE;
    STDMETHOD(put_SignerAddress)(BSTR address) PURE;
    STDMETHOD(get_SigningDistrict)(BSTR* district) PURE;
    STDMETHOD(put_SigningDistrict)(BSTR district) PURE;
    STDMETHOD(get_SignatureCode)(LONG* code) PURE;
    STDMETHOD(put_SignatureCode)(LONG code) PURE;
    STDMETHOD(get_SignatureMessage)(BSTR* message) PURE;
    STDMETHOD(put_SignatureMessage)(BSTR message) PURE;
    STDMETHOD(get_PrintedSigningDistrict)(BSTR* district) PURE;
    STDMETHOD(put_PrintedSigningDistrict)(BSTR district) PURE;
    STDMETHOD(LogMessageData)() PURE;

protected:
    ~ITemporaryMessage() = default;
};
PLATFORM_DEFINE_IID(ITemporaryMessage, IUnknown, "{7F02126E-75E3-45C1-B6A4-B9F0D1055139}");

// The base is IDispatch, which adds four slots to IUnknown's three, so the getter is slot 7 and
// the setter slot 8. It does not extend ITemporaryMessage; reach it with QueryInterface.
struct ITemporaryMessageEx1 : IDispatch {
    // All removed recipients travel in a single BSTR, not as a count with items like the To and Cc
    // lists.
    STDMETHOD(get_RemovedRecipients)(BSTR* recipients) PURE;
    STDMETHOD(put_RemovedRecipients)(BSTR recipients) PURE;

protected:
    ~ITemporaryMessageEx1() = default;
};
PLATFORM_DEFINE_IID(ITemporaryMessageEx1, IDispatch, "{6B6441F9-26E5-41E3-81D0-6D7702BA5D14}");

// ---------------------------------------------------------------------------------------------
// Prompts
// ---------------------------------------------------------------------------------------------
// Each prompt presets nothing: the caller presets the [out] answer and keeps it when the object
// leaves it unchanged.
struct IPluginUser : IUnknown {
    // The trailing numbers count vtable slots from 0, with IUnknown in 0 to 2. A Notify method
    // without parameters has only its HRESULT to report back.
    STDMETHOD(Startup_Notify_ForNoPolicy)() PURE;                                               // 3
    STDMETHOD(Startup_Notify_ForInvalidPolicy)() PURE;                                          // 4
    STDMETHOD(Startup_Notify_PolicyResetFailed)() PURE;                                         // 5
    STDMETHOD(Enroll_Notify_ForInvalidUserIdentity)() PURE;                                     // 6
    STDMETHOD(Enroll_Notify_ForExistingUserIdentity)() PURE;                                    // 7
    STDMETHOD(Enroll_Notify_ForDeterminingDistrict)() PURE;                                     // 8
    STDMETHOD(Enroll_Notify_ForRetrievingKeys)() PURE;                                          // 9
    // By convention a null BSTR equals an empty string, so an implementation must accept null for
    // previousAttempt. The password comes back as a separately allocated BSTR.
    STDMETHOD(Enroll_PickPassword_ForNeedPassword)(BSTR previousAttempt, BSTR* password) PURE;  // 10
    STDMETHOD(Enroll_Notify_ForNetworkConnectError)() PURE;                                     // 11
    STDMETHOD(EncryptMsg_PickContinueCancelChoice_ForFlagSecure)
    (KrmEncryptionTrack track, KrmContinueCancelChoice* choice) PURE;  // 12
    STDMETHOD(EncryptMsg_PickContinueCancelChoice_ForBCCRecipientBCCSupport)
    (KrmEncryptionTrack track, KrmContinueCancelChoice* choice) PURE;  // 13
    STDMETHOD(EncryptMsg_PickContinueInsecureCancelChoice_ForFormatRTFConvertToText)
    (KrmEncryptionTrack track, KrmContinueInsecureCancelChoice* choice) PURE;  // 14
    STDMETHOD(EncryptMsg_PickContinueInsecureCancelChoice_ForAttachmentUnencryptable)
    (KrmEncryptionTrack track, KrmContinueInsecureCancelChoice* choice) PURE;  // 15
    STDMETHOD(EncryptMsg_PickContinueCancelChoice_ForConversationMatch)
    (KrmEncryptionTrack track, KrmContinueCancelChoice* choice) PURE;  // 16
    STDMETHOD(EncryptMsg_PickContinueCancelChoice_ForRulesMatch)
    (KrmEncryptionTrack track, KrmContinueCancelChoice* choice) PURE;  // 17
    // This slot and the next take the same arguments apart from the answer type, and the number 2
    // means Continue here but Decrypt in slot 19. Sharing a handler between them needs a mapping
    // by name.
    STDMETHOD(EncryptMsg_PickContinueReencryptCancelChoice_ForAttachmentEncrypted)
    (KrmEncryptionTrack track, BSTR attachmentName, KrmContinueReencryptCancelChoice* choice) PURE;  // 18
    STDMETHOD(EncryptMsg_PickContinueDecryptCancelChoice_ForAttachmentEncrypted)
    (KrmEncryptionTrack track, BSTR attachmentName, KrmContinueDecryptCancelChoice* choice) PURE;  // 19
    // The answer is a position in identityChoices, not an identity. The array remains the
    // caller's, and the caller should check the index against the array bounds before using it.
    STDMETHOD(EncryptMsg_PickIdentityIndex_ForAttachmentEncryptedNeedIdentity)
    (KrmEncryptionTrack track, BSTR attachmentName, SAFEARRAY* identityChoices, LONG* index) PURE;  // 20
    // Slots 21 to 23, 25, 26, 29 and 30 have identical parameter lists. Swapping two of them
    // compiles without a warning and simply raises the wrong prompt, so the slot numbers are the
    // only guard.
    STDMETHOD(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptGeneric)
    (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
     KrmContinueCancelChoice* choice) PURE;  // 21
    STDMETHOD(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoParamsGeneric)
    (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
     KrmContinueCancelChoice* choice) PURE;  // 22
    STDMETHOD(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoParamsNoNetwork)
    (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
     KrmContinueCancelChoice* choice) PURE;  // 23
    // A server URL is added before the answer here and in slot 27, so these two cannot share a
    // function pointer type with their neighbours.
    STDMETHOD(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoParamsNoServer)
    (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict, BSTR serverURL,
     KrmContinueCancelChoice* choice) PURE;  // 24
    STDMETHOD(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertGeneric)
    (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
     KrmContinueCancelChoice* choice) PURE;  // 25
    STDMETHOD(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertNoNetwork)
    (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
     KrmContinueCancelChoice* choice) PURE;  // 26
    STDMETHOD(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertNoServer)
    (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict, BSTR serverURL,
     KrmContinueCancelChoice* choice) PURE;  // 27
    // The answer type changes in the middle of the run: Cancel is 3 here but 2 in slots 27 and 29.
    // The value 2 means Enroll in this slot.
    STDMETHOD(EncryptMsg_PickContinueEnrollCancelChoice_ForAttachmentEncryptedNoReencryptNoCertAsyncAuth)
    (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict, BSTR authURL,
     KrmContinueEnrollCancelChoice* choice) PURE;  // 28
    STDMETHOD(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertNoAuth)
    (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
     KrmContinueCancelChoice* choice) PURE;  // 29
    STDMETHOD(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoDecryptGeneric)
    (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
     KrmContinueCancelChoice* choice) PURE;  // 30
    STDMETHOD(EncryptMsg_PickPassword_ForNeedPassword)
    (KrmEncryptionTrack track, BSTR previousAttempt, BSTR* password) PURE;  // 31
    // Unlike the EncryptMsg prompts before it, this slot and slot 33 get no track, so an
    // implementation cannot tell from the arguments which track is running.
    STDMETHOD(EncryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuthForAttachmentReEncrypt)
    (BSTR account, BSTR district, BSTR url, KrmContinueCancelChoice* choice) PURE;  // 32
    STDMETHOD(EncryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuthForAttachmentDecrypt)
    (BSTR account, BSTR district, BSTR url, KrmContinueCancelChoice* choice) PURE;  // 33
    // From here to slot 47 the answers are Insecure (1) or Cancel (2), with no Continue.
    STDMETHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptGeneric)
    (KrmEncryptionTrack track, KrmInsecureCancelChoice* choice) PURE;  // 34
    STDMETHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptBCCRecipient)
    (KrmEncryptionTrack track, KrmInsecureCancelChoice* choice) PURE;  // 35
    STDMETHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoSMTP)
    (KrmEncryptionTrack track, BSTR recipientName, KrmInsecureCancelChoice* choice) PURE;  // 36
    STDMETHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientVersionUnsupported)
    (KrmEncryptionTrack track, BSTR recipientName, KrmInsecureCancelChoice* choice) PURE;  // 37
    STDMETHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsGeneric)
    (KrmEncryptionTrack track, BSTR recipientName, BSTR recipientEmail, KrmInsecureCancelChoice* choice) PURE;  // 38
    STDMETHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsNoNetwork)
    (KrmEncryptionTrack track, BSTR recipientName, BSTR recipientEmail, KrmInsecureCancelChoice* choice) PURE;  // 39
    STDMETHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsNoServer)
    (KrmEncryptionTrack track, BSTR recipientName, BSTR recipientEmail, BSTR serverURL,
     KrmInsecureCancelChoice* choice) PURE;  // 40
    STDMETHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoSMTP)
    (KrmEncryptionTrack track, BSTR senderName, KrmInsecureCancelChoice* choice) PURE;  // 41
    STDMETHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsGeneric)
    (KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, KrmInsecureCancelChoice* choice) PURE;  // 42
    STDMETHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsNoNetwork)
    (KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, KrmInsecureCancelChoice* choice) PURE;  // 43
    STDMETHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsNoServer)
    (KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, BSTR serverURL,
     KrmInsecureCancelChoice* choice) PURE;  // 44
    STDMETHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertGeneric)
    (KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, BSTR senderDistrict,
     KrmInsecureCancelChoice* choice) PURE;  // 45
    STDMETHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoNetwork)
    (KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, BSTR senderDistrict,
     KrmInsecureCancelChoice* choice) PURE;  // 46
    STDMETHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoServer)
    (KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, BSTR senderDistrict, BSTR serverURL,
     KrmInsecureCancelChoice* choice) PURE;  // 47
    // This is the one slot between 34 and 49 that also offers Continue, which shifts the numbers:
    // 2 means Insecure here but Cancel in slots 47 and 49. Returning a neighbour's constant for
    // Cancel would choose to go insecure.
    STDMETHOD(EncryptMsg_PickContinueInsecureCancelChoice_ForNoEncryptSenderNoCertAsyncAuth)
    (KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, BSTR senderDistrict, BSTR authURL,
     KrmContinueInsecureCancelChoice* choice) PURE;  // 48
    STDMETHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoAuth)
    (KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, BSTR senderDistrict,
     KrmInsecureCancelChoice* choice) PURE;                                                                 // 49
    // It works like slot 20 without the track and attachment name: the identities go in as an
    // array and a position in it comes out.
    STDMETHOD(DecryptMsg_PickIdentityIndex_ForNeedIdentity)(SAFEARRAY* identityChoices, LONG* index) PURE;  // 50
    STDMETHOD(DecryptMsg_PickPassword_ForNeedPassword)(BSTR previousAttempt, BSTR* password) PURE;          // 51
    STDMETHOD(DecryptMsg_PickContinueCancelChoice_ForNeedIdentityPendingEnrollment)
    (BSTR email, BSTR district, KrmContinueCancelChoice* choice) PURE;                                          // 52
    // Slots 53 and 54 receive a finished display string, while slots 55 to 57 work the other way
    // round and return a string for a given sender.
    STDMETHOD(DecryptMsg_Notify_ForSignatureFraudulent)(BSTR displayString) PURE;                               // 53
    STDMETHOD(DecryptMsg_Notify_ForSignatureUnverifiable)(BSTR displayString) PURE;                             // 54
    STDMETHOD(DecryptMsg_PickString_ForNeedDisplayStringForAuthenticMessage)(BSTR sender, BSTR* text) PURE;     // 55
    STDMETHOD(DecryptMsg_PickString_ForNeedDisplayStringForUnverifiableMessage)(BSTR sender, BSTR* text) PURE;  // 56
    STDMETHOD(DecryptMsg_PickString_ForNeedDisplayStringForFraudulentMessage)(BSTR sender, BSTR* text) PURE;    // 57
    STDMETHOD(DecryptMsg_PickContinueCancelChoice_ForNeedKeyNoServer)
    (BSTR account, BSTR district, BSTR url, KrmContinueCancelChoice* choice) PURE;  // 58
    STDMETHOD(DecryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuth)
    (BSTR account, BSTR district, BSTR url, KrmContinueCancelChoice* choice) PURE;  // 59
    // The owner window: a 64-bit value of which the low 32 bits are the handle.
    STDMETHOD(put_ParentHwnd)(LONGLONG hwnd) PURE;   // 60
    // The setter comes first here, at slot 60, and the getter is slot 61. IPlugin has the opposite
    // order, so the pair cannot be copied from one interface to the other.
    STDMETHOD(get_ParentHwnd)(LONGLONG* hwnd) PURE;  // 61

protected:
    ~IPluginUser() = default;
};
PLATFORM_DEFINE_IID(IPluginUser, IUnknown, "{76B253D9-8A04-4BBA-9F7D-C81274634C75}");

// A later prompt sits in its own interface because a 62nd slot on IPluginUser would change the
// layout behind a published IID. Its method is slot 3. A user object may lack this interface, so a
// caller has to handle a failed QueryInterface.
struct IPluginUser1 : IUnknown {
    STDMETHOD(DecryptMsg_PickYesNoCancelChoice_ToConfirmSelectedIdentity)
    (BSTR email, BSTR districtDomain, KrmYesNoCancelChoice* choice) PURE;

protected:
    ~IPluginUser1() = default;
};
PLATFORM_DEFINE_IID(IPluginUser1, IUnknown, "{C3A41F62-8E0B-4D7A-9B25-6F1E0D4C3B2A}");

struct IDefaultPluginUser : IDispatch {
    STDMETHOD(get_Caption)(BSTR* caption) PURE;
    STDMETHOD(put_Caption)(BSTR caption) PURE;
    // The component ID can be written but not read back through this interface.
    STDMETHOD(put_ComponentID)(BSTR componentId) PURE;

protected:
    ~IDefaultPluginUser() = default;
};
PLATFORM_DEFINE_IID(IDefaultPluginUser, IDispatch, "{6E1F73B2-CC7B-4E34-B650-287F14CDD2DD}");

// S_FALSE is a success code, so SUCCEEDED is true for both answers of the first method. The caller
// must compare with S_OK, or a user's refusal would pass for consent to send.
struct ISafeListUI : IUnknown {
    // S_OK when the user chose to send securely, S_FALSE otherwise.
    STDMETHOD(EncryptMsg_Notify_ForEntriesNotMatchingSafelist)(BSTR ids) PURE;
    STDMETHOD(GetRemovedRecipients)(BSTR* ids) PURE;
    STDMETHOD(put_ComponentID)(BSTR componentId) PURE;
    STDMETHOD(SetTotalNumberofRecipients)(LONG total) PURE;

protected:
    ~ISafeListUI() = default;
};
PLATFORM_DEFINE_IID(ISafeListUI, IUnknown, "{9009DF0F-D82C-4C0D-B319-CE8B660B4D97}");

// The current track and the S/MIME mode go in, and the answer uses the three-way numbering in
// which Insecure is 2 and Cancel is 3.
struct ISMIMESignEncryptUI : IUnknown {
    STDMETHOD(EncryptMsg_Notify_ForSMIMESignEncryptMode)
    (KrmEncryptionTrack currentTrack, KrmSMIMESignEncryptMode mode, KrmContinueInsecureCancelChoice* choice) PURE;

protected:
    ~ISMIMESignEncryptUI() = default;
};
PLATFORM_DEFINE_IID(ISMIMESignEncryptUI, IUnknown, "{29112EF3-3794-4431-92BA-A713011A53DE}");

// ---------------------------------------------------------------------------------------------
// Identities
// ---------------------------------------------------------------------------------------------
struct IUserEnrollment : IUnknown {
    STDMETHOD(get_DistrictName)(BSTR* name) PURE;
    STDMETHOD(get_DistrictDisplayName)(BSTR* name) PURE;
    STDMETHOD(get_IsDefault)(LONG* isDefault) PURE;
    STDMETHOD(get_TimeOnSendClock)(LONGLONG* time) PURE;
    STDMETHOD(get_CanExtendSendClock)(LONG* canExtend) PURE;

protected:
    ~IUserEnrollment() = default;
};
PLATFORM_DEFINE_IID(IUserEnrollment, IUnknown, "{FCE937DA-551B-41B4-BDB9-1AF8BB4FCFE4}");

// Identities and enrollments form a tree: IPlugin hands out an identity by index, and the identity
// hands out its enrollments by index. Each returned interface pointer carries a reference that the
// caller releases.
struct IUserIdentity : IUnknown {
    STDMETHOD(get_Name)(BSTR* name) PURE;
    STDMETHOD(get_UserEnrollmentCount)(LONG* count) PURE;
    STDMETHOD(get_UserEnrollmentItem)(LONG index, IUserEnrollment** enrollment) PURE;

protected:
    ~IUserIdentity() = default;
};
PLATFORM_DEFINE_IID(IUserIdentity, IUnknown, "{4A6CB312-60EB-464B-89BE-B6AFAE3B3DB1}");

// ---------------------------------------------------------------------------------------------
// Session, policy, encryptor and decryptor, safe list (dual)
// ---------------------------------------------------------------------------------------------
struct IPluginPolicy : IDispatch {
    // A VARIANT_BOOL is 16 bits wide, and its true value is -1.
    STDMETHOD(get_BccSupportEnabled)(VARIANT_BOOL* enabled) PURE;
    STDMETHOD(get_BccXHeaderName)(BSTR* name) PURE;
    STDMETHOD(get_BccXHeaderValue)(BSTR* value) PURE;
    STDMETHOD(get_SecureConversationsEnabled)(VARIANT_BOOL* enabled) PURE;
    STDMETHOD(get_EncryptionRules)(BSTR* rules) PURE;
    STDMETHOD(get_StoreEncryptedEnabled)(VARIANT_BOOL* enabled) PURE;
    STDMETHOD(get_MessageFooter)(BSTR* footer) PURE;
    STDMETHOD(get_ActiveDirectoryInRulesCount)(LONG* count) PURE;
    STDMETHOD(get_ActiveDirectoryInRulesItem)(LONG itemId, BSTR* group) PURE;
    // This flag is a LONG, unlike the VARIANT_BOOL flags above. Passing the address of a 2-byte
    // VARIANT_BOOL through a cast would let the callee write 4 bytes into it.
    STDMETHOD(get_AutoKeyPrefetchEnabled)(LONG* enabled) PURE;

protected:
    ~IPluginPolicy() = default;
};
PLATFORM_DEFINE_IID(IPluginPolicy, IDispatch, "{C1DA805D-68F2-4965-B06D-5BABB6E5AB17}");

struct IMessageEncryptor : IDispatch {
    // One call takes the composed message and the temporary message and yields the host's next
    // step. Both messages are plain IUnknown, so passing them in the wrong order compiles.
    STDMETHOD(get_EncryptionResult)
    (LONGLONG hwnd, IUnknown* composedMessage, IUnknown* temporaryMessage, LONG insecure,
     tagEncryptionResult* result) PURE;
    STDMETHOD(get_PluginUser)(IUnknown** user) PURE;
    // The user objects are set separately, here and through put_SafeListUser and
    // put_SMIMESignEncryptUI, each as IUnknown. Only this one can be read back.
    STDMETHOD(put_PluginUser)(IUnknown* user) PURE;
    STDMETHOD(put_BccSupportEnabled)(LONG enabled) PURE;
    STDMETHOD(get_BCCSupportXHeaderName)(BSTR* name) PURE;
    STDMETHOD(get_BCCSupportXHeaderValue)(BSTR* value) PURE;
    STDMETHOD(get_SignerDistrict)(BSTR* district) PURE;
    STDMETHOD(put_FlagSecureEnabled)(ULONG enabled) PURE;
    STDMETHOD(get_FlagSecureXHeaderName)(BSTR* name) PURE;
    STDMETHOD(get_FlagSecureXHeaderValue)(BSTR* value) PURE;
    STDMETHOD(GetBrandInfoFromQLN)(BSTR* brand, BSTR* district, BSTR* locale) PURE;
    STDMETHOD(GetBrandInfoFromPolicy)(BSTR* brand, BSTR* locale) PURE;
    STDMETHOD(put_SafeListUser)(IUnknown* user) PURE;
    STDMETHOD(GetBrandInfo)(BSTR* brand, BSTR* locale, BSTR* charset) PURE;
    STDMETHOD(put_SMIMESignEncryptUI)(IUnknown* user) PURE;

protected:
    ~IMessageEncryptor() = default;
};
PLATFORM_DEFINE_IID(IMessageEncryptor, IDispatch, "{2BD81B10-36C9-4E46-BEFC-18C6E6B10494}");

// SetMessageFormat lives in a second interface, at slot 7, which leaves the table of
// IMessageEncryptor untouched. Query the encryptor for it.
struct IMessageEncryptor1 : IDispatch {
    STDMETHOD(SetMessageFormat)(tagSecureMessageFormat format) PURE;

protected:
    ~IMessageEncryptor1() = default;
};
PLATFORM_DEFINE_IID(IMessageEncryptor1, IDispatch, "{DDC07D42-3EC8-445F-9283-55CD1EC9B97C}");

struct IMessageDecryptor : IDispatch {
    // It mirrors the encryptor's call but has no insecure argument, and it reports through
    // tagDecryptionResult, whose numbers mean other things than tagEncryptionResult's.
    STDMETHOD(get_DecryptionResult)
    (LONGLONG hwnd, IUnknown* receivedMessage, IUnknown* temporaryMessage, tagDecryptionResult* result) PURE;
    STDMETHOD(get_PluginUser)(IUnknown** user) PURE;
    STDMETHOD(put_PluginUser)(IUnknown* user) PURE;
    STDMETHOD(put_IgnoreBodyWhileDecrypting)(LONG ignore) PURE;

protected:
    ~IMessageDecryptor() = default;
};
PLATFORM_DEFINE_IID(IMessageDecryptor, IDispatch, "{EAA23841-348F-4431-B218-B152C7BA0892}");

struct IIDListCom : IDispatch {
    // There are two status channels: the HRESULT for the call and the LONG result for the list
    // operation. Look at both, since a successful HRESULT says nothing about the value in result.
    STDMETHOD(CheckSafeList)(BSTR listName, BSTR recipients, BSTR* ids, LONG* result) PURE;
    STDMETHOD(GetList)(BSTR listName, BSTR* list, LONG* result) PURE;
    STDMETHOD(Add)(BSTR listName, BSTR idList, BSTR* ids, LONG* result) PURE;
    STDMETHOD(Remove)(BSTR listName, BSTR idList, BSTR* ids, LONG* result) PURE;
    STDMETHOD(Clear)(BSTR listName, LONG* result) PURE;
    STDMETHOD(GetMaxCount)(BSTR listName, LONG* maxCount) PURE;
    STDMETHOD(GetCount)(BSTR listName, LONG* count) PURE;
    // Two arguments share the type BSTR* but differ in role: idList points to the first of count
    // input strings, while ids receives one output string. CheckSafeList instead takes its
    // recipients as a single BSTR.
    STDMETHOD(Check)(BSTR listName, BSTR* idList, LONG count, BSTR* ids, LONG* result) PURE;

protected:
    ~IIDListCom() = default;
};
PLATFORM_DEFINE_IID(IIDListCom, IDispatch, "{0B90F0EE-BCC5-47C0-B227-66C7F3C80134}");

struct IPlugin : IDispatch {
    // IDispatch fills slots 0 to 6, so numbering starts at 7 and runs without a gap to 40 at
    // IsStorageRefreshRequired. Recount against that last number after touching this list.
    STDMETHOD(get_ParentHwnd)(LONGLONG* hwnd) PURE;  // 7
    STDMETHOD(put_ParentHwnd)(LONGLONG hwnd) PURE;   // 8
    STDMETHOD(BeginSession)(LONGLONG startupHwnd) PURE;
    // The policy, encryptor and decryptor come back as typed pointers that can be used directly,
    // whereas the plugin user properties further down return IUnknown and need a query first.
    STDMETHOD(get_Policy)(IPluginPolicy** policy) PURE;
    STDMETHOD(get_MessageEncryptor)(IMessageEncryptor** encryptor) PURE;
    STDMETHOD(get_BaseRegistryPath)(BSTR* path) PURE;
    STDMETHOD(get_MessageDecryptor)(IMessageDecryptor** decryptor) PURE;
    STDMETHOD(get_UserIdentityCount)(LONG* count) PURE;
    STDMETHOD(get_UserIdentityItem)(LONG index, IUserIdentity** identity) PURE;
    // ddMsg and rkMsg are both LONG and adjacent, so swapping them goes unnoticed by the compiler.
    // The outcome is in result, and a stopped or denied enrollment has a value of its own there.
    STDMETHOD(EnrollUserIdentity)
    (BSTR emailAddress, LONGLONG hwnd, BSTR windowCaption, LONG ddMsg, LONG rkMsg, BSTR* url,
     tagEnrollmentResult* result) PURE;
    STDMETHOD(DeleteUserIdentity)(BSTR emailAddress, BSTR districtName, LONGLONG hwnd, BSTR windowCaption) PURE;
    STDMETHOD(SelectDefaultUserIdentity)(BSTR emailAddress, BSTR districtName) PURE;
    STDMETHOD(StoreAuthToken)(BSTR token, BSTR* userIdentity, LONG* tokenStored) PURE;
    STDMETHOD(get_RefreshKeysMessageID)(LONG* message) PURE;
    // The streams are the caller's and are passed as IUnknown. Three strings may come back besides
    // the data, and each needs freeing, also when it is not used.
    STDMETHOD(DecryptFilestreamToFilestream)
    (LONGLONG hwnd, IUnknown* inputStream, BSTR inputFilename, IUnknown* outputStream, BSTR* outputFilename,
     BSTR* errorDetail, BSTR* authUrl) PURE;
    // This form writes into a temporary message instead of a stream, so it returns no output
    // filename, and it has no authUrl either.
    STDMETHOD(DecryptFilestreamToTemporaryMessage)
    (LONGLONG hwnd, IUnknown* inputStream, BSTR inputFilepath, IUnknown* temporaryMessage, BSTR* errorDetail) PURE;
    STDMETHOD(GetDefaultEnrollment)(BSTR* emailAddress, BSTR* districtName) PURE;
    // The decryptor addresses form an array, so one encrypted stream can be meant for several
    // readers, while the encryptor is a single address.
    STDMETHOD(EncryptFilestreamToFilestream)
    (LONGLONG hwnd, BSTR encryptorAddress, SAFEARRAY* decryptorAddresses, IUnknown* inputStream, BSTR inputFilename,
     IUnknown* outputStream, BSTR* outputFilename, BSTR* errorDetail, BSTR* authUrl) PURE;
    STDMETHOD(get_PasswordIsSet)(LONG* isSet) PURE;
    // Acceptance of the new password is reported in newPasswordOk, so a successful HRESULT alone
    // does not show that the password was changed.
    STDMETHOD(SetPassword)(LONGLONG hwnd, BSTR oldPassword, BSTR newPassword, LONG* newPasswordOk) PURE;
    STDMETHOD(SetupKrLogging)(IUnknown* logController) PURE;
    STDMETHOD(DownloadKeysForEnrollment)
    (LONGLONG hwndParent, BSTR windowCaption, BSTR email, BSTR district, BSTR* error) PURE;
    STDMETHOD(get_StartupPluginUser)(IUnknown** user) PURE;
    STDMETHOD(put_StartupPluginUser)(IUnknown* user) PURE;
    STDMETHOD(get_EnrollmentPluginUser)(IUnknown** user) PURE;
    STDMETHOD(put_EnrollmentPluginUser)(IUnknown* user) PURE;
    STDMETHOD(DownloadKeysForActiveEnrollments)() PURE;
    STDMETHOD(RefreshStorage)() PURE;
    STDMETHOD(EndSession)() PURE;
    STDMETHOD(put_ComponentID)(BSTR componentId) PURE;
    STDMETHOD(SetSharedSecret)(BSTR district, BSTR regExpression, BSTR sharedSecret) PURE;
    STDMETHOD(DownloadPolicy)() PURE;
    STDMETHOD(UpdatePolicy)() PURE;
    STDMETHOD(IsStorageRefreshRequired)(LONG* required) PURE;  // 40

protected:
    ~IPlugin() = default;
};
PLATFORM_DEFINE_IID(IPlugin, IDispatch, "{07F1DA36-2CCB-4D76-AA13-6CF27B00C05D}");

// ---------------------------------------------------------------------------------------------
// Type library and classes
// ---------------------------------------------------------------------------------------------
inline constexpr GUID LIBID_KrCOM2Lib = platform::MakeGuid("{D533FFB0-9F87-4B5D-9215-BD3C05C3132B}");
inline constexpr GUID APPID_KrCOM2 = platform::MakeGuid("{EF995EA0-0088-4F03-8C39-C58C0AC7E34D}");

// CLSID, IID and GUID are the same underlying type, so the compiler cannot notice a class ID
// passed where an interface ID belongs. A class ID names what to create; the interface IDs above
// name what to ask it for.
inline constexpr CLSID CLSID_ComposedMessage = platform::MakeGuid("{FB839432-08C4-4356-A392-EAD5B534035E}");
inline constexpr CLSID CLSID_ComposedMessageEx1 = platform::MakeGuid("{38963710-065E-40A4-A515-989F0F4103E1}");
inline constexpr CLSID CLSID_DefaultPluginUser = platform::MakeGuid("{FFCAC316-A594-4991-8582-3CA9772C5CE1}");
inline constexpr CLSID CLSID_Plugin = platform::MakeGuid("{35C17B27-338B-4AF0-9D02-C4012D41BAF7}");
inline constexpr CLSID CLSID_IDListCom = platform::MakeGuid("{D120D3C7-04E3-426C-A23C-4759F399DD46}");
inline constexpr CLSID CLSID_MessageDecryptor = platform::MakeGuid("{CDECA471-2F1E-4D4B-8D67-5EFFD9CB2108}");
inline constexpr CLSID CLSID_MessageEncryptor = platform::MakeGuid("{2D3896F8-9044-4CED-BA7E-4D13BA92AE60}");
inline constexpr CLSID CLSID_PluginPolicy = platform::MakeGuid("{CFB9B849-2842-4D93-8007-1B55E9F752FD}");
inline constexpr CLSID CLSID_UserIdentity = platform::MakeGuid("{B95E03AD-93DB-48A7-B6FD-76B462EDC4DB}");
inline constexpr CLSID CLSID_ReceivedMessage = platform::MakeGuid("{D098E795-D738-4493-B9AC-5AC03A8CEF6D}");
inline constexpr CLSID CLSID_SMIMESignEncryptUI = platform::MakeGuid("{8A4A41F5-AE07-4D5E-BDC4-80B457CF221B}");
inline constexpr CLSID CLSID_TemporaryMessage = platform::MakeGuid("{60086C46-9AA5-4530-B161-B5B70FDD42A3}");
inline constexpr CLSID CLSID_UserEnrollment = platform::MakeGuid("{4AB982D0-FF6D-4535-B755-91E1DF0252D5}");
inline constexpr CLSID CLSID_SafeListUI = platform::MakeGuid("{46D04274-A8F1-480A-9C84-D49FFB8AE783}");
// The suffix is 1 here, while the matching interface name ends in Ex1; the composed message uses
// Ex1 for both. Search for both spellings when changing either.
inline constexpr CLSID CLSID_TemporaryMessage1 = platform::MakeGuid("{15BD51EF-B9D6-4DD7-A18A-091C4DAFB3AF}");

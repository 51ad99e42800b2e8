// The module's proxy part: one proxy per interface that hosts and the server hand across
// apartments, so every call through a marshalled pointer runs on the thread of the object.
// Interface pointers passed in or handed out by these calls (attachment streams) travel as they
// are: the streams are not bound to a thread.
#include "module/KrCOM2Module.h"

namespace {

using platform::com::InterfaceProxy;

// Each PLATFORM_PROXY_METHOD line gives a method's name, its parameter list and the same
// parameters as bare arguments. Both lists are wrapped in parentheses so that their commas do not
// split them into further macro arguments. The two must agree in order: for get_AttachmentItem,
// (LONG index, LONG* id, BSTR* name, IUnknown** stream) goes with (index, id, name, stream).
// Neighbours of the same type can be swapped without a compile error, so check the order by eye
// when adding or changing a line.
class ComposedMessageProxy final : public InterfaceProxy<ComposedMessageProxy, IComposedMessage> {
public:
    using InterfaceProxy::InterfaceProxy;
    // Hands the base template the object counter that DllCanUnloadNow consults. A proxy's code and
    // virtual table lie in this library, so unloading it while a proxy is alive would leave
    // callers jumping into unmapped memory. It calls Instance() and not Attach(), because the
    // factories that lead here are themselves registered from inside Attach's call_once, and
    // entering that again on the same thread would deadlock.
    static platform::com::ServerModule* ProxyModule() { return &CKrCOM2Module::Instance().Objects(); }
    PLATFORM_PROXY_METHOD(get_SenderAddress, (BSTR * address), (address))
    PLATFORM_PROXY_METHOD(get_Subject, (BSTR * subject), (subject))
    PLATFORM_PROXY_METHOD(get_ToAddressCount, (LONG * count), (count))
    PLATFORM_PROXY_METHOD(get_ToAddressItem, (LONG index, BSTR* address), (index, address))
    PLATFORM_PROXY_METHOD(get_CcAddressCount, (LONG * count), (count))
    PLATFORM_PROXY_METHOD(get_CcAddressItem, (LONG index, BSTR* address), (index, address))
    PLATFORM_PROXY_METHOD(get_Body, (BSTR * format, BSTR* originalFormat, LONG* originalCodepage, BSTR* body),
                          (format, originalFormat, originalCodepage, body))
    PLATFORM_PROXY_METHOD(get_AttachmentCount, (LONG * count), (count))
    PLATFORM_PROXY_METHOD(get_AttachmentItem, (LONG index, LONG* id, BSTR* name, IUnknown** stream),
                          (index, id, name, stream))
    PLATFORM_PROXY_METHOD(get_IsChildOfSecureMessage, (LONG * isChild), (isChild))
    PLATFORM_PROXY_METHOD(get_RecipientAddressCount, (LONG * count), (count))
    PLATFORM_PROXY_METHOD(get_BccAddressCount, (LONG * count), (count))
    PLATFORM_PROXY_METHOD(get_BccAddressItem, (LONG index, BSTR* address), (index, address))
    PLATFORM_PROXY_METHOD(get_UnresolvedAddressCount, (LONG * count), (count))
    PLATFORM_PROXY_METHOD(AddressesIntersectGroup, (SAFEARRAY * addresses, BSTR group, LONG* match),
                          (addresses, group, match))
    PLATFORM_PROXY_METHOD(get_UnencryptableAttachmentCount, (LONG * count), (count))
    PLATFORM_PROXY_METHOD(UpdateAttachmentItem, (LONG index, LONG id, BSTR name, IUnknown* stream),
                          (index, id, name, stream))
    PLATFORM_PROXY_METHOD(DoesMessageSupportActiveDirectoryEntries, (LONG * supports), (supports))
    PLATFORM_PROXY_METHOD(LogMessageData, (), ())
};

// Covers only the one method that IComposedMessageEx1 adds; the addresses, body and attachments
// belong to ComposedMessageProxy. The two interfaces have separate IIDs, so a caller holding one
// gets the other through QueryInterface, and each needs a proxy factory of its own for that to
// work across apartments.
class ComposedMessageEx1Proxy final : public InterfaceProxy<ComposedMessageEx1Proxy, IComposedMessageEx1> {
public:
    using InterfaceProxy::InterfaceProxy;
    static platform::com::ServerModule* ProxyModule() { return &CKrCOM2Module::Instance().Objects(); }
    // The mode comes back through a pointer to the caller's variable, which therefore has to stay
    // valid until the object's thread has written it. The enum is the same one that
    // SMIMESignEncryptUIProxy passes on by value when the user is asked about it.
    PLATFORM_PROXY_METHOD(get_SMIMESignEncryptMode, (KrmSMIMESignEncryptMode * mode), (mode))
};

// Read-only view of a message: each data method is a getter and nothing here changes the object.
// Several names also occur in IComposedMessage, but the shapes can differ, so lines cannot be
// copied between the two proxies unchecked. get_Body has three out parameters here and four there,
// where the original format is reported as well.
class ReceivedMessageProxy final : public InterfaceProxy<ReceivedMessageProxy, IReceivedMessage> {
public:
    using InterfaceProxy::InterfaceProxy;
    static platform::com::ServerModule* ProxyModule() { return &CKrCOM2Module::Instance().Objects(); }
    // A single sender address is offered next to a count and item pair for several, so both forms
    // need a line. Further down, get_TextBody and get_HTMLBody name the format in the method
    // itself and so hand back just the codepage and the body, without the format string that
    // get_Body returns. By COM convention the caller owns each BSTR it receives and frees it.
    PLATFORM_PROXY_METHOD(get_SenderAddress, (BSTR * address), (address))
    PLATFORM_PROXY_METHOD(get_ReceivedTime, (ULONGLONG * time), (time))
    PLATFORM_PROXY_METHOD(get_AttachmentCount, (LONG * count), (count))
    PLATFORM_PROXY_METHOD(get_AttachmentItem, (LONG index, LONG* id, BSTR* name, IUnknown** stream),
                          (index, id, name, stream))
    PLATFORM_PROXY_METHOD(get_Body, (BSTR * format, LONG* originalCodepage, BSTR* body),
                          (format, originalCodepage, body))
    PLATFORM_PROXY_METHOD(get_SenderAddressCount, (LONG * count), (count))
    PLATFORM_PROXY_METHOD(get_SenderAddressItem, (LONG index, BSTR* address), (index, address))
    PLATFORM_PROXY_METHOD(get_TextBody, (LONG * originalCodepage, BSTR* body), (originalCodepage, body))
    PLATFORM_PROXY_METHOD(get_HTMLBody, (LONG * originalCodepage, BSTR* body), (originalCodepage, body))
    PLATFORM_PROXY_METHOD(LogMessageData, (), ())
};

// CTemporaryMessage keeps its fields without a lock, although host and server both read and write
// them. Running each marshalled call on the object's own thread is what keeps two callers from
// changing a string or an address list at the same moment. A method that bypassed the proxy from
// another thread would lose that protection.
class TemporaryMessageProxy final : public InterfaceProxy<TemporaryMessageProxy, ITemporaryMessage> {
public:
    using InterfaceProxy::InterfaceProxy;
    static platform::com::ServerModule* ProxyModule() { return &CKrCOM2Module::Instance().Objects(); }
    // Getters take a pointer and setters a value, with one exception: put_Body receives format,
    // original format and codepage by pointer and just the body by value, so its list looks almost
    // like get_Body's. The two attachment methods are also easy to confuse. get_NewAttachmentItem
    // begins with the id and returns the index as its third argument, while get_AttachmentItem
    // begins with the index and returns the id as its second.
    PLATFORM_PROXY_METHOD(get_Version, (LONG * version), (version))
    PLATFORM_PROXY_METHOD(put_Version, (LONG version), (version))
    PLATFORM_PROXY_METHOD(get_Subject, (BSTR * subject), (subject))
    PLATFORM_PROXY_METHOD(put_Subject, (BSTR subject), (subject))
    PLATFORM_PROXY_METHOD(get_Body, (BSTR * format, BSTR* originalFormat, LONG* originalCodepage, BSTR* body),
                          (format, originalFormat, originalCodepage, body))
    PLATFORM_PROXY_METHOD(put_Body, (BSTR * format, BSTR* originalFormat, LONG* originalCodepage, BSTR body),
                          (format, originalFormat, originalCodepage, body))
    PLATFORM_PROXY_METHOD(get_NewAttachmentItem, (LONG id, BSTR name, LONG* index, IUnknown** stream),
                          (id, name, index, stream))
    PLATFORM_PROXY_METHOD(get_AttachmentItem, (LONG index, LONG* id, BSTR* name, IUnknown** stream),
                          (index, id, name, stream))
    PLATFORM_PROXY_METHOD(get_AttachmentCount, (LONG * count), (count))
    PLATFORM_PROXY_METHOD(get_ToAddressCount, (LONG * count), (count))
    PLATFORM_PROXY_METHOD(get_ToAddressItem, (LONG index, BSTR* address), (index, address))
    PLATFORM_PROXY_METHOD(put_ToAddressItem, (LONG index, BSTR address), (index, address))
    PLATFORM_PROXY_METHOD(get_CcAddressCount, (LONG * count), (count))
    PLATFORM_PROXY_METHOD(get_CcAddressItem, (LONG index, BSTR* address), (index, address))
    PLATFORM_PROXY_METHOD(put_CcAddressItem, (LONG index, BSTR address), (index, address))
    PLATFORM_PROXY_METHOD(get_SenderAddress, (BSTR * address), (address))
    PLATFORM_PROXY_METHOD(put_SenderAddress, (BSTR address), (address))
    PLATFORM_PROXY_METHOD(get_SignerAddress, (BSTR * address), (address))
    PLATFORM_PROXY_METHOD(put_SignerAddress, (BSTR address), (address))
    PLATFORM_PROXY_METHOD(get_SigningDistrict, (BSTR * district), (district))
    PLATFORM_PROXY_METHOD(put_SigningDistrict, (BSTR district), (district))
    PLATFORM_PROXY_METHOD(get_SignatureCode, (LONG * code), (code))
    PLATFORM_PROXY_METHOD(put_SignatureCode, (LONG code), (code))
    PLATFORM_PROXY_METHOD(get_SignatureMessage, (BSTR * message), (message))
    PLATFORM_PROXY_METHOD(put_SignatureMessage, (BSTR message), (message))
    PLATFORM_PROXY_METHOD(get_PrintedSigningDistrict, (BSTR * district), (district))
    PLATFORM_PROXY_METHOD(put_PrintedSigningDistrict, (BSTR district), (district))
    PLATFORM_PROXY_METHOD(LogMessageData, (), ())
};

// Carries the server's questions and notices to the user object, whose dialogs have to run on the
// thread that owns them and not on the one doing the encrypting or decrypting. Names tell the
// shape of a call: a Notify method has no out parameter, whereas a Pick method returns its answer
// through its last argument. The answer decides how the caller goes on, so the call is of use only
// once that argument has been filled in.
class PluginUserProxy final : public InterfaceProxy<PluginUserProxy, IPluginUser> {
public:
    using InterfaceProxy::InterfaceProxy;
    static platform::com::ServerModule* ProxyModule() { return &CKrCOM2Module::Instance().Objects(); }
    // Methods without parameters still need both empty lists. From here the lines run through the
    // startup, enrollment, encryption and decryption prompts. Most EncryptMsg methods begin with
    // the encryption track, but the two ForNeedKeyAsyncAuthForAttachment prompts begin with the
    // account, like their DecryptMsg counterparts. Many take a row of BSTRs, for example
    // attachment name, email, district and server URL; exchanging two of them would compile and
    // show the user wrong text.
    PLATFORM_PROXY_METHOD(Startup_Notify_ForNoPolicy, (), ())
    PLATFORM_PROXY_METHOD(Startup_Notify_ForInvalidPolicy, (), ())
    PLATFORM_PROXY_METHOD(Startup_Notify_PolicyResetFailed, (), ())
    PLATFORM_PROXY_METHOD(Enroll_Notify_ForInvalidUserIdentity, (), ())
    PLATFORM_PROXY_METHOD(Enroll_Notify_ForExistingUserIdentity, (), ())
    PLATFORM_PROXY_METHOD(Enroll_Notify_ForDeterminingDistrict, (), ())
    PLATFORM_PROXY_METHOD(Enroll_Notify_ForRetrievingKeys, (), ())
    PLATFORM_PROXY_METHOD(Enroll_PickPassword_ForNeedPassword, (BSTR previousAttempt, BSTR* password),
                          (previousAttempt, password))
    PLATFORM_PROXY_METHOD(Enroll_Notify_ForNetworkConnectError, (), ())
    PLATFORM_PROXY_METHOD(EncryptMsg_PickContinueCancelChoice_ForFlagSecure,
                          (KrmEncryptionTrack track, KrmContinueCancelChoice* choice), (track, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickContinueCancelChoice_ForBCCRecipientBCCSupport,
                          (KrmEncryptionTrack track, KrmContinueCancelChoice* choice), (track, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickContinueInsecureCancelChoice_ForFormatRTFConvertToText,
                          (KrmEncryptionTrack track, KrmContinueInsecureCancelChoice* choice), (track, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickContinueInsecureCancelChoice_ForAttachmentUnencryptable,
                          (KrmEncryptionTrack track, KrmContinueInsecureCancelChoice* choice), (track, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickContinueCancelChoice_ForConversationMatch,
                          (KrmEncryptionTrack track, KrmContinueCancelChoice* choice), (track, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickContinueCancelChoice_ForRulesMatch,
                          (KrmEncryptionTrack track, KrmContinueCancelChoice* choice), (track, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickContinueReencryptCancelChoice_ForAttachmentEncrypted,
                          (KrmEncryptionTrack track, BSTR attachmentName, KrmContinueReencryptCancelChoice* choice),
                          (track, attachmentName, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickContinueDecryptCancelChoice_ForAttachmentEncrypted,
                          (KrmEncryptionTrack track, BSTR attachmentName, KrmContinueDecryptCancelChoice* choice),
                          (track, attachmentName, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickIdentityIndex_ForAttachmentEncryptedNeedIdentity,
                          (KrmEncryptionTrack track, BSTR attachmentName, SAFEARRAY* identityChoices, LONG* index),
                          (track, attachmentName, identityChoices, index))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptGeneric,
                          (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
                           KrmContinueCancelChoice* choice),
                          (track, attachmentName, decryptEmail, decryptDistrict, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoParamsGeneric,
                          (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
                           KrmContinueCancelChoice* choice),
                          (track, attachmentName, decryptEmail, decryptDistrict, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoParamsNoNetwork,
                          (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
                           KrmContinueCancelChoice* choice),
                          (track, attachmentName, decryptEmail, decryptDistrict, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoParamsNoServer,
                          (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
                           BSTR serverURL, KrmContinueCancelChoice* choice),
                          (track, attachmentName, decryptEmail, decryptDistrict, serverURL, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertGeneric,
                          (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
                           KrmContinueCancelChoice* choice),
                          (track, attachmentName, decryptEmail, decryptDistrict, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertNoNetwork,
                          (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
                           KrmContinueCancelChoice* choice),
                          (track, attachmentName, decryptEmail, decryptDistrict, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertNoServer,
                          (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
                           BSTR serverURL, KrmContinueCancelChoice* choice),
                          (track, attachmentName, decryptEmail, decryptDistrict, serverURL, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickContinueEnrollCancelChoice_ForAttachmentEncryptedNoReencryptNoCertAsyncAuth,
                          (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
                           BSTR authURL, KrmContinueEnrollCancelChoice* choice),
                          (track, attachmentName, decryptEmail, decryptDistrict, authURL, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertNoAuth,
                          (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
                           KrmContinueCancelChoice* choice),
                          (track, attachmentName, decryptEmail, decryptDistrict, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoDecryptGeneric,
                          (KrmEncryptionTrack track, BSTR attachmentName, BSTR decryptEmail, BSTR decryptDistrict,
                           KrmContinueCancelChoice* choice),
                          (track, attachmentName, decryptEmail, decryptDistrict, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickPassword_ForNeedPassword,
                          (KrmEncryptionTrack track, BSTR previousAttempt, BSTR* password),
                          (track, previousAttempt, password))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuthForAttachmentReEncrypt,
                          (BSTR account, BSTR district, BSTR url, KrmContinueCancelChoice* choice),
                          (account, district, url, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuthForAttachmentDecrypt,
                          (BSTR account, BSTR district, BSTR url, KrmContinueCancelChoice* choice),
                          (account, district, url, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptGeneric,
                          (KrmEncryptionTrack track, KrmInsecureCancelChoice* choice), (track, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptBCCRecipient,
                          (KrmEncryptionTrack track, KrmInsecureCancelChoice* choice), (track, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoSMTP,
                          (KrmEncryptionTrack track, BSTR recipientName, KrmInsecureCancelChoice* choice),
                          (track, recipientName, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientVersionUnsupported,
                          (KrmEncryptionTrack track, BSTR recipientName, KrmInsecureCancelChoice* choice),
                          (track, recipientName, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsGeneric,
                          (KrmEncryptionTrack track, BSTR recipientName, BSTR recipientEmail,
                           KrmInsecureCancelChoice* choice),
                          (track, recipientName, recipientEmail, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsNoNetwork,
                          (KrmEncryptionTrack track, BSTR recipientName, BSTR recipientEmail,
                           KrmInsecureCancelChoice* choice),
                          (track, recipientName, recipientEmail, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsNoServer,
                          (KrmEncryptionTrack track, BSTR recipientName, BSTR recipientEmail, BSTR serverURL,
                           KrmInsecureCancelChoice* choice),
                          (track, recipientName, recipientEmail, serverURL, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoSMTP,
                          (KrmEncryptionTrack track, BSTR senderName, KrmInsecureCancelChoice* choice),
                          (track, senderName, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsGeneric,
                          (KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail,
                           KrmInsecureCancelChoice* choice),
                          (track, senderName, senderEmail, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsNoNetwork,
                          (KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail,
                           KrmInsecureCancelChoice* choice),
                          (track, senderName, senderEmail, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsNoServer,
                          (KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, BSTR serverURL,
                           KrmInsecureCancelChoice* choice),
                          (track, senderName, senderEmail, serverURL, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertGeneric,
                          (KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, BSTR senderDistrict,
                           KrmInsecureCancelChoice* choice),
                          (track, senderName, senderEmail, senderDistrict, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoNetwork,
                          (KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, BSTR senderDistrict,
                           KrmInsecureCancelChoice* choice),
                          (track, senderName, senderEmail, senderDistrict, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoServer,
                          (KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, BSTR senderDistrict,
                           BSTR serverURL, KrmInsecureCancelChoice* choice),
                          (track, senderName, senderEmail, senderDistrict, serverURL, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickContinueInsecureCancelChoice_ForNoEncryptSenderNoCertAsyncAuth,
                          (KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, BSTR senderDistrict,
                           BSTR authURL, KrmContinueInsecureCancelChoice* choice),
                          (track, senderName, senderEmail, senderDistrict, authURL, choice))
    PLATFORM_PROXY_METHOD(EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoAuth,
                          (KrmEncryptionTrack track, BSTR senderName, BSTR senderEmail, BSTR senderDistrict,
                           KrmInsecureCancelChoice* choice),
                          (track, senderName, senderEmail, senderDistrict, choice))
    PLATFORM_PROXY_METHOD(DecryptMsg_PickIdentityIndex_ForNeedIdentity, (SAFEARRAY * identityChoices, LONG* index),
                          (identityChoices, index))
    PLATFORM_PROXY_METHOD(DecryptMsg_PickPassword_ForNeedPassword, (BSTR previousAttempt, BSTR* password),
                          (previousAttempt, password))
    PLATFORM_PROXY_METHOD(DecryptMsg_PickContinueCancelChoice_ForNeedIdentityPendingEnrollment,
                          (BSTR email, BSTR district, KrmContinueCancelChoice* choice), (email, district, choice))
    PLATFORM_PROXY_METHOD(DecryptMsg_Notify_ForSignatureFraudulent, (BSTR displayString), (displayString))
    PLATFORM_PROXY_METHOD(DecryptMsg_Notify_ForSignatureUnverifiable, (BSTR displayString), (displayString))
    PLATFORM_PROXY_METHOD(DecryptMsg_PickString_ForNeedDisplayStringForAuthenticMessage, (BSTR sender, BSTR* text),
                          (sender, text))
    PLATFORM_PROXY_METHOD(DecryptMsg_PickString_ForNeedDisplayStringForUnverifiableMessage, (BSTR sender, BSTR* text),
                          (sender, text))
    PLATFORM_PROXY_METHOD(DecryptMsg_PickString_ForNeedDisplayStringForFraudulentMessage, (BSTR sender, BSTR* text),
                          (sender, text))
    PLATFORM_PROXY_METHOD(DecryptMsg_PickContinueCancelChoice_ForNeedKeyNoServer,
                          (BSTR account, BSTR district, BSTR url, KrmContinueCancelChoice* choice),
                          (account, district, url, choice))
    PLATFORM_PROXY_METHOD(DecryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuth,
                          (BSTR account, BSTR district, BSTR url, KrmContinueCancelChoice* choice),
                          (account, district, url, choice))
    PLATFORM_PROXY_METHOD(put_ParentHwnd, (LONGLONG hwnd), (hwnd))
    PLATFORM_PROXY_METHOD(get_ParentHwnd, (LONGLONG * hwnd), (hwnd))
};

// A later question sits in an interface of its own, which leaves the method table of IPluginUser
// unchanged for hosts built against it. A user object that implements IPluginUser alone is still
// valid: QueryInterface for IPluginUser1 simply fails, and the caller has to be ready for that.
class PluginUser1Proxy final : public InterfaceProxy<PluginUser1Proxy, IPluginUser1> {
public:
    using InterfaceProxy::InterfaceProxy;
    static platform::com::ServerModule* ProxyModule() { return &CKrCOM2Module::Instance().Objects(); }
    // The answer has three outcomes, so it uses KrmYesNoCancelChoice and not the two-way continue
    // or cancel type found in many IPluginUser prompts. Email and district domain are both BSTRs
    // and must keep this order in the two lists.
    PLATFORM_PROXY_METHOD(DecryptMsg_PickYesNoCancelChoice_ToConfirmSelectedIdentity,
                          (BSTR email, BSTR districtDomain, KrmYesNoCancelChoice* choice),
                          (email, districtDomain, choice))
};

// The module's class map has no entry for SafeListUI, only a registration script that no mapped
// class runs, so GetClassObject cannot create one. The proxy therefore serves objects that come
// from elsewhere, and it is needed here because calls to them can still cross apartments.
class SafeListUIProxy final : public InterfaceProxy<SafeListUIProxy, ISafeListUI> {
public:
    using InterfaceProxy::InterfaceProxy;
    static platform::com::ServerModule* ProxyModule() { return &CKrCOM2Module::Instance().Objects(); }
    // The two id strings travel in opposite directions: the notification takes a BSTR that remains
    // the caller's, while GetRemovedRecipients fills a BSTR pointer whose string the caller then
    // has to free. Both parameters are called `ids`, so the star in the type is what tells them
    // apart.
    PLATFORM_PROXY_METHOD(EncryptMsg_Notify_ForEntriesNotMatchingSafelist, (BSTR ids), (ids))
    PLATFORM_PROXY_METHOD(GetRemovedRecipients, (BSTR * ids), (ids))
    PLATFORM_PROXY_METHOD(put_ComponentID, (BSTR componentId), (componentId))
    PLATFORM_PROXY_METHOD(SetTotalNumberofRecipients, (LONG total), (total))
};

// The module registers SMIMESignEncryptUI without the "Apartment" threading model. COM places
// objects of such a class in the main single-threaded apartment, so a caller on another thread
// reaches the object through a proxy like this one even when that thread has an apartment of its
// own.
class SMIMESignEncryptUIProxy final : public InterfaceProxy<SMIMESignEncryptUIProxy, ISMIMESignEncryptUI> {
public:
    using InterfaceProxy::InterfaceProxy;
    static platform::com::ServerModule* ProxyModule() { return &CKrCOM2Module::Instance().Objects(); }
    // Despite the word Notify in its name, this method returns an answer: the last argument
    // receives a continue, insecure or cancel choice. Code that sorts these calls by name alone
    // would miss that the result has to be read. Track and mode are separate enum types, so
    // exchanging those two is caught by the compiler.
    PLATFORM_PROXY_METHOD(EncryptMsg_Notify_ForSMIMESignEncryptMode,
                          (KrmEncryptionTrack currentTrack, KrmSMIMESignEncryptMode mode,
                           KrmContinueInsecureCancelChoice* choice),
                          (currentTrack, mode, choice))
};

// ITemporaryMessageEx1 derives from IDispatch, so the four dispatch methods need lines next to the
// property itself. If one were left out, the class would stay abstract and its Make could not
// create an object. The same property can thus be reached in two ways through one proxy, directly
// or by name.
class TemporaryMessageEx1Proxy final : public InterfaceProxy<TemporaryMessageEx1Proxy, ITemporaryMessageEx1> {
public:
    using InterfaceProxy::InterfaceProxy;
    static platform::com::ServerModule* ProxyModule() { return &CKrCOM2Module::Instance().Objects(); }
    // A late-bound caller first turns a name into a DISPID with GetIDsOfNames and then passes that
    // id to Invoke. Both steps have to reach the same object, since the numbers mean something
    // only to the object that gave them out. The arrays and structures in these calls belong to
    // the caller and must outlive the call.
    PLATFORM_PROXY_METHOD(GetTypeInfoCount, (UINT * count), (count))
    PLATFORM_PROXY_METHOD(GetTypeInfo, (UINT index, LCID lcid, ITypeInfo** info), (index, lcid, info))
    PLATFORM_PROXY_METHOD(GetIDsOfNames, (REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids),
                          (iid, names, count, lcid, ids))
    PLATFORM_PROXY_METHOD(Invoke,
                          (DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* excepInfo, UINT* argErr),
                          (id, iid, lcid, flags, params, result, excepInfo, argErr))
    PLATFORM_PROXY_METHOD(get_RemovedRecipients, (BSTR * recipients), (recipients))
    PLATFORM_PROXY_METHOD(put_RemovedRecipients, (BSTR recipients), (recipients))
};

}  // namespace

// Called from CKrCOM2Module::Attach, which each export runs before doing its work, so the
// factories are in place before the first class object is handed out. Nine of the eighteen
// interfaces in the module's type library table get a proxy here; IPlugin, the encryptors and the
// decryptor are among those that do not. Another interface needs a proxy class, a line here and a
// matching line in RevokeKrCOM2Proxies.
void RegisterKrCOM2Proxies()
{
    // The IID must belong to the interface that the proxy class implements. The caller will treat
    // the result as that interface, so a wrong pairing would send its calls to unrelated methods
    // of another table.
    platform::com::RegisterProxyFactory(IID_IComposedMessage, &ComposedMessageProxy::Make);
    platform::com::RegisterProxyFactory(IID_IComposedMessageEx1, &ComposedMessageEx1Proxy::Make);
    platform::com::RegisterProxyFactory(IID_IReceivedMessage, &ReceivedMessageProxy::Make);
    // A temporary message implements this interface and the next one. With only one of the two
    // registered here, a caller in another apartment would have no proxy from this module for the
    // other half of the same object.
    platform::com::RegisterProxyFactory(IID_ITemporaryMessage, &TemporaryMessageProxy::Make);
    platform::com::RegisterProxyFactory(IID_ITemporaryMessageEx1, &TemporaryMessageEx1Proxy::Make);
    platform::com::RegisterProxyFactory(IID_IPluginUser, &PluginUserProxy::Make);
    platform::com::RegisterProxyFactory(IID_IPluginUser1, &PluginUser1Proxy::Make);
    platform::com::RegisterProxyFactory(IID_ISafeListUI, &SafeListUIProxy::Make);
    platform::com::RegisterProxyFactory(IID_ISMIMESignEncryptUI, &SMIMESignEncryptUIProxy::Make);
}

// Runs from Detach, and so also from the module's destructor, when the library is about to go. The
// table of factories lives outside this library; an entry left behind would point to a Make that
// is no longer mapped, and the next attempt to marshal that interface would call it.
void RevokeKrCOM2Proxies()
{
    // The factory is passed again so that the entry can be recognised as this library's own.
    // Another library's Make has a different address even for the same IID, so its registration
    // can be told apart and left in place. Each line therefore has to repeat the exact pair used
    // when registering; the order of the lines does not matter, because each IID is handled by
    // itself.
    platform::com::RevokeProxyFactory(IID_IComposedMessage, &ComposedMessageProxy::Make);
    platform::com::RevokeProxyFactory(IID_IComposedMessageEx1, &ComposedMessageEx1Proxy::Make);
    platform::com::RevokeProxyFactory(IID_IReceivedMessage, &ReceivedMessageProxy::Make);
    platform::com::RevokeProxyFactory(IID_ITemporaryMessage, &TemporaryMessageProxy::Make);
    platform::com::RevokeProxyFactory(IID_ITemporaryMessageEx1, &TemporaryMessageEx1Proxy::Make);
    platform::com::RevokeProxyFactory(IID_IPluginUser, &PluginUserProxy::Make);
    platform::com::RevokeProxyFactory(IID_IPluginUser1, &PluginUser1Proxy::Make);
    platform::com::RevokeProxyFactory(IID_ISafeListUI, &SafeListUIProxy::Make);
    platform::com::RevokeProxyFactory(IID_ISMIMESignEncryptUI, &SMIMESignEncryptUIProxy::Make);
}

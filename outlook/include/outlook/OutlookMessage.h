// The add-in's access to mail-store messages: a holder for the message an extension context works
// on, and class-level operations that read or write one kind of data of a message (property
// streams, binary and string properties, store capabilities, code page and body format, entry id,
// delivery time, subject, the active inspector's editor type, the add-in's named properties).
//
// Reading operations answer failures with empty results (empty strings and vectors, 0, false) and
// free every MAPI buffer they obtained; a null message gives the empty answer. The writing
// primitives propData and unicodePropData throw OutlookMessageException. Every operation logs
// under "KROL.OutlookMessage".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "outlook/SignerInfo.h"
#include "platform/com_stream.h"
#include "platform/exchext.h"

struct ITemporaryMessage;

// Thrown by the writing operations of the message layer.
class OutlookMessageException {};

// Body formats.
enum : int { OLMF_NULL = 0, OLMF_TEXT = 1, OLMF_HTML = 2, OLMF_RTF = 3 };

// Property tags the message layer reads and writes.
inline constexpr ULONG PR_INTERNET_CPID = PROP_TAG(PT_LONG, 0x3FDE);
inline constexpr ULONG PR_MESSAGE_CODEPAGE = PROP_TAG(PT_LONG, 0x3FFD);
inline constexpr ULONG PR_MSG_EDITOR_FORMAT = PROP_TAG(PT_LONG, 0x5909);
inline constexpr ULONG PR_INETMAIL_OVERRIDE_FORMAT = PROP_TAG(PT_LONG, 0x5902);
inline constexpr ULONG PR_MESSAGE_DELIVERY_TIME = PROP_TAG(PT_SYSTIME, 0x0E06);
inline constexpr ULONG PR_SUBJECT_A = PROP_TAG(PT_STRING8, 0x0037);
inline constexpr ULONG PR_SUBJECT_W = PROP_TAG(PT_UNICODE, 0x0037);
inline constexpr ULONG PR_BODY_W = PROP_TAG(PT_UNICODE, 0x1000);
inline constexpr ULONG PR_BODY_A = PROP_TAG(PT_STRING8, 0x1000);
inline constexpr ULONG PR_BODY_HTML_A = PROP_TAG(PT_STRING8, 0x1013);
inline constexpr ULONG PR_HTML = PROP_TAG(PT_BINARY, 0x1013);
inline constexpr ULONG PR_ATTACH_METHOD = PROP_TAG(PT_LONG, 0x3705);
inline constexpr ULONG PR_ATTACH_FLAGS = PROP_TAG(PT_LONG, 0x3714);
inline constexpr ULONG PR_ATTACH_DATA_BIN = PROP_TAG(PT_BINARY, 0x3701);
inline constexpr ULONG PR_ATTACH_LONG_FILENAME_W = PROP_TAG(PT_UNICODE, 0x3707);
inline constexpr ULONG PR_ATTACH_LONG_FILENAME_A = PROP_TAG(PT_STRING8, 0x3707);
inline constexpr ULONG PR_ATTACH_FILENAME_W = PROP_TAG(PT_UNICODE, 0x3704);
inline constexpr ULONG PR_ATTACH_FILENAME_A = PROP_TAG(PT_STRING8, 0x3704);
inline constexpr ULONG PR_ATTACH_CONTENT_ID_A = PROP_TAG(PT_STRING8, 0x3712);
inline constexpr ULONG PR_ATTACH_MIME_TAG_A = PROP_TAG(PT_STRING8, 0x370E);
inline constexpr ULONG PR_ATTACHMENT_HIDDEN = PROP_TAG(PT_BOOLEAN, 0x7FFE);
inline constexpr LONG ATTACH_BY_VALUE = 1;
inline constexpr LONG ATT_MHTML_REF = 4;
// ENCODING_PREFERENCE | ENCODING_MIME | BODY_ENCODING_TEXT_AND_HTML
inline constexpr LONG kHtmlOverrideFormat = 0x00160000;

// Property sets of the named properties.
inline constexpr GUID PS_PUBLIC_STRINGS = platform::MakeGuid("{00020329-0000-0000-C000-000000000046}");
inline constexpr GUID PSETID_Common = platform::MakeGuid("{00062008-0000-0000-C000-000000000046}");
inline constexpr GUID PS_INTERNET_HEADERS = platform::MakeGuid("{00020386-0000-0000-C000-000000000046}");

class OutlookMessage {
public:
    using Bytes = std::vector<unsigned char>;

    // The context's store and message (GetObject): result 1 (S_FALSE) and no message when the
    // call fails or gives none. The callback is borrowed, not counted.
    explicit OutlookMessage(IExchExtCallback* callback);
    // The message with a reference of its own; a null message gives result E_FAIL.
    explicit OutlookMessage(IMessage* message);
    ~OutlookMessage();
    OutlookMessage(const OutlookMessage&) = delete;
    OutlookMessage& operator=(const OutlookMessage&) = delete;

    // SaveChanges(flags) of the message, its outcome kept as the result (0 without a message).
    void saveMode(ULONG flags);
    HRESULT result() const { return result_; }
    // The held message (borrowed), or null.
    IMessage* message() const { return message_; }
    // The message's store (borrowed), or null.
    IMsgStore* store() const { return store_; }

    Bytes EntryID() const;
    Bytes StoreRecordKey() const;
    bool HasSignerInfo() const;
    ::SignerInfo SignerInfo() const;
    // Whether this is the message selected in the main window.
    bool IsSelectedMessage() const;
    // Whether the message's store belongs to an IMAP account (kept per store for the process).
    bool IsIMAP() const;

    // Property streams.
    static HRESULT SetPropFromStream(IMessage* message, const BYTE* data, ULONG count, ULONG tag, bool create);
    static HRESULT StreamWrite(IStream* stream, const BYTE* data, ULONG count);
    // The property's content becomes exactly `data`; throws OutlookMessageException.
    static void propData(IMessage* message, ULONG tag, const BYTE* data, ULONG count);
    // PR_BODY_W becomes the `count` characters; throws OutlookMessageException.
    static void unicodePropData(IMessage* message, const WCHAR* text, ULONG count);
    // Every byte of the stream in a new buffer (delete[]) with a NUL after them; `count` gets the
    // number of bytes.
    static BYTE* ArrayFromStream(IStream* stream, ULONG* count);
    static std::string StringFromStream(IStream* stream);
    static std::u16string UnicodeStringFromStream(IStream* stream);
    static std::string PropertyStringFromMessage(IMessage* message, ULONG tag);
    static std::u16string UnicodePropertyStringFromMessage(IMessage* message);

    // Single properties.
    static Bytes BinaryProperty(IMAPIProp* object, ULONG tag);
    static std::string StringPropertyFromMessage(IMAPIProp* object, ULONG tag);
    static Bytes EntryIDFromMessage(IMessage* message);
    static bool MessageSupportsHTML(IMessage* message);
    static bool MessageSupportsUnicode(IMessage* message);
    static UINT CodepageFromMessage(IMessage* message);
    static void SetCodepageInMessage(UINT codePage, IMessage* message);
    static int FormatFromMessage(IMessage* message);
    static void SetFormatInMessage(IMessage* message, int format);
    static ULONGLONG MessageDeliveryTimeFromMessage(IMessage* message);
    static std::u16string SubjectFromMessage(IMessage* message);
    // The active inspector's editor type: 0 without an application or on failure, 4 without an
    // active inspector.
    static int MessageEditorType();

    // Named properties. Tags carry the requested type; 0 when none could be had.
    static ULONG NamedPropTag(IMAPIProp* object, MAPINAMEID* name, ULONG type);
    static ULONG GetPropertyTagIDFromName(IMAPIProp* object, LONG commonId, ULONG type);
    // Tags (created when missing) of public-string names, in list order, as the store gives them.
    static std::shared_ptr<SPropTagArray> PublicStringPropTags(const std::vector<std::u16string>& names,
                                                               IMAPIProp* object);
    static std::string NamedPropertyStringFromMessage(IMessage* message, MAPINAMEID* name, ULONG type);
    static bool SetNamedPropertyStringToMessage(const std::string& value, IMessage* message, MAPINAMEID* name);
    static bool SetUserPropertyStringInMessage(const WCHAR* name, IMessage* message, const char* value);
    static void SetStoredDecryptedFlagInMessage(IMessage* message, bool decrypted);
    static bool IsMarkedForEncryption(IMessage* message);
    static ULONG EncryptFlagTag(IMessage* message);
    static void ClearMarkedForEncryption(IMessage* message);
    static bool IsVotingResponse(IMessage* message);
    static std::string GetContentTypeNamedProperty(IMessage* message);
    static std::string SavedSenderSMTPAddress(IMessage* message);
    static void RemoveHideAttachmentsPropFromMessage(IMessage* message);

    // Bodies. The writers put the body where the store and the mail client's version level
    // (KrGlobals::m_versionLevel) make the client show it, and set PR_INTERNET_CPID; a null body
    // deletes that form. They throw OutlookMessageException when a property cannot be written.
    static bool SetHTMLBodyInMessage(IMessage* message, const std::u16string& html, UINT codePage);
    // `html` in code page `source`, stored in `target`. On a store without HTML support the HTML
    // goes into the RTF body, in the ANSI code page for target 65001: characters that code page
    // lacks are written as numeric character references.
    static bool SetHTMLBodyInMessage(const std::string* html, IMessage* message, UINT source, UINT target);
    // `rtf` up to its NUL.
    static void SetRTFBodyInMessage(const char* rtf, UINT codePage, IMessage* message);
    static bool SetTextBodyInMessage(const std::string* text, IMessage* message, UINT source, UINT target);
    // The readers answer empty when there is no such body.
    static std::string HTMLBodyFromMessage(IMessage* message, UINT* codePage, UINT* originalCodePage);
    static std::string RTFBodyFromMessage(IMessage* message, UINT* codePage, UINT* originalCodePage);
    // The HTML that `rtf` (as RTFBodyFromMessage gives it) carries, in `codePage`, the message's:
    // the RTF's bytes are in the code page it names (the ANSI one where SetHTMLBodyInMessage wrote
    // a UTF-8 message) and are recoded as the extended library's reader recodes them; a code page
    // the system cannot read leaves them as they are. Empty when it carries none.
    static std::string HTMLFromRTFBody(std::string rtf, UINT codePage);
    // The text in `textCodePage`.
    static std::string TextBodyFromMessage(IMessage* message, UINT* originalCodePage, UINT* textCodePage);
    static std::u16string TextBodyFromMessage(IMessage* message, UINT* codePage);
    static std::u16string UnicodeTextBodyFromMessage(IMessage* message);
    static std::string ACPTextBodyFromMessage(IMessage* message);

    // Attachments. The attachments that carry a protected message are hidden and marked with the
    // add-in's mark; the QLN carrier is the one named "message_qln.html" or "message_qln.htm".
    // Only count 0 is accepted; throws std::runtime_error (every attachment kept) otherwise.
    static void SetAttachmentCountInMessage(IMessage* message, ULONG count);
    // A by-value attachment of the stream's content, named without surrounding double quotes;
    // throws std::runtime_error and leaves no attachment behind on failure.
    static void AppendAttachmentToMessage(IMessage* message, IStream* stream, const std::u16string& name);
    static void HideAndMarkOrvantaAttachmentsInMessage(IMessage* message);
    static void RemoveOrvantaAttachmentsFromMessage(IMessage* message);
    static ULONG OrvantaAttachmentMarkTag(IAttach* attachment);
    static bool IsOrvantaAttachment(IAttach* attachment);
    static void MarkAsOrvantaAttachment(IAttach* attachment);
    static std::string AttachmentContentId(IAttach* attachment);
    // An inline attachment: with a content id, or a hidden image.
    static bool AttachmentIsEmbedded(IAttach* attachment);
    static bool IsQLNAttachmentHidden(IAttach* attachment);
    // Of the context's message: 1 a hidden QLN carrier was found, 2 none was, 3 failure.
    static int IsQLNAttachmentHidden(IExchExtCallback* callback);

    // The message rewritten with the decrypted form the temporary message holds (borrowed; null
    // changes nothing): `overwrite` deletes the message's attachments, otherwise they stay hidden
    // and marked; the decrypted attachments follow in index order (one that cannot be copied is
    // left out); the body is replaced in the decrypted format ("text/html", "text/plain",
    // "text/rtf"; another leaves it); at version level 8 and above the signer information goes
    // into "SignatureInfo"; the conversation index is marked. Not saved here. The other failures
    // throw and leave the message partly rewritten. Part of the add-in's library.
    static void OverwriteMessageWithDecryptedMessage(IMessage* message, ITemporaryMessage* temporary, bool overwrite);

private:
    HRESULT result_ = S_OK;
    IExchExtCallback* callback_ = nullptr;  // borrowed
    IMsgStore* store_ = nullptr;            // one reference
    IMessage* message_ = nullptr;           // one reference
};

namespace outlook::testing {
// The IMAP answers kept by store record key.
std::size_t ImapCacheSize();
void ClearImapCache();
// Answers `imap` for the store of that record key from now on.
void SetImapStore(const std::string& storeRecordKey, bool imap);
}  // namespace outlook::testing

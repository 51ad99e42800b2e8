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
}  // namespace outlook::testing

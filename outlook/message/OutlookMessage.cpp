/*
 * Holds one MAPI message with its store and supplies static helpers that read and write the
 * properties of any message. The holder owns its references and records the outcome of
 * construction and saving in result_. Large properties travel through streams: writers pass
 * through SetPropFromStream to StreamWrite, readers through ReadProperty to ArrayFromStream. Small
 * ones are fetched by GetOne, and named ones must first be resolved to a tag by the store. String
 * and binary readers answer a missing property with an empty value, while propData and
 * unicodePropData throw. IMAP answers are cached per store for the whole process.
 */
#include "outlook/OutlookMessage.h"

#include <cstring>
#include <map>

#include "MapiBlock.h"
#include "OlLog.h"
#include "baselib/KrBase.h"
#include "outlook/KrGlobals.h"
#include "outlook/OutlookSession.h"
#include "platform/com_ptr.h"
#include "platform/core_string.h"

using outlook::MapiBlock;
using outlook::OlLog;
using outlook::OlScope;
using platform::com::ComPtr;

namespace {

const OlLog& Log()
{
    static const OlLog log("KROL.OutlookMessage");
    return log;
}

// Store record key -> whether the store is an IMAP store; entries are never removed.
std::map<std::string, bool>& ImapCache()
{
    static std::map<std::string, bool> cache;
    return cache;
}

constexpr std::size_t kFirstRead = 10240;
// Both are numeric names in the PSETID_Common set. They are not property ids: the store maps each
// to an id of its own, so the tag has to be looked up on the object in use.
constexpr LONG kHideAttachmentsId = 0x8514;
constexpr LONG kVerbResponseId = 0x8524;

// The result points at `set` and `name` and copies neither, so both must outlive it. The casts are
// there because MAPINAMEID declares non-const pointers.
MAPINAMEID StringName(const GUID& set, const char16_t* name)
{
    MAPINAMEID id{};
    id.lpguid = const_cast<GUID*>(&set);
    id.ulKind = MNID_STRING;
    id.Kind.lpwstrName = const_cast<LPWSTR>(name);
    return id;
}

// As with StringName, the GUID is referenced and not copied; the number is held by value.
MAPINAMEID NumericName(const GUID& set, LONG number)
{
    MAPINAMEID id{};
    id.lpguid = const_cast<GUID*>(&set);
    id.ulKind = MNID_ID;
    id.Kind.lID = number;
    return id;
}

// The id half of the store's tag with `type` in the lower half; 0 when the store gave an error
// tag for the name. Both tags are logged.
ULONG Corrected(const char* operation, ULONG returned, ULONG type)
{
    Log()(OlLog::kDebug, FormatString("%s: PropTag = %u", operation, returned));
    // Tested before the type is replaced, because PROP_TAG would overwrite the error type and make
    // a failed name look like a usable tag.
    if (PROP_TYPE(returned) == PT_ERROR) return 0;
    // MAPI returns named tags without a real type, so the caller's type is put in. 0x85010000 with
    // PT_STRING8 (0x001E) becomes 0x8501001E.
    ULONG tag = PROP_TAG(type, PROP_ID(returned));
    Log()(OlLog::kDebug, FormatString("%s: Corrected PropTag = %u", operation, tag));
    return tag;
}

// The tag of one name, looked up with `flags`; 0 when there is none.
ULONG TagOf(const char* operation, IMAPIProp* object, MAPINAMEID* name, ULONG flags, ULONG type, HRESULT* result)
{
    MapiBlock<SPropTagArray> tags;
    LPMAPINAMEID names[] = {name};
    Log()(OlLog::kDebug, FormatString("%s: Calling GetIDsFromNames.", operation));
    HRESULT hr = object->GetIDsFromNames(1, names, flags, &tags);
    // Handed out even when the tag is 0. A success code together with 0 means that the call worked
    // but the name has no id.
    if (result) *result = hr;
    // A name the store does not know can still come with a success code; that case passes this
    // test and is caught by the error tag check in Corrected.
    if (FAILED(hr) || !tags.get() || tags->cValues == 0) return 0;
    return Corrected(operation, tags->aulPropTag[0], type);
}

// These three names point at string literals and GUID constants, which live as long as the
// process, so they can be kept. Methods work on copies, because the lookup takes a non-const
// pointer.
const MAPINAMEID kEncryptFlag = StringName(PS_PUBLIC_STRINGS, u"EncryptFlag");
const MAPINAMEID kContentType = StringName(PS_INTERNET_HEADERS, u"Content-Type");
const MAPINAMEID kSenderSmtp = StringName(PS_PUBLIC_STRINGS, u"KROL2007_Sender_SMTP");

// The PT_STRING8 form of a named property, and the PT_UNICODE form when `again` says so.
template <class Again>
std::string EitherForm(IMessage* message, MAPINAMEID name, Again again)
{
    // The store may keep the value in either string form. When `again` rejects the first, the
    // second reading replaces it, even if that one is empty.
    std::string value = OutlookMessage::NamedPropertyStringFromMessage(message, &name, PT_STRING8);
    if (again(value)) value = OutlookMessage::NamedPropertyStringFromMessage(message, &name, PT_UNICODE);
    return value;
}

std::string EmptyThenWide(IMessage* message, MAPINAMEID name)
{
    return EitherForm(message, name, [](const std::string& v) { return v.empty(); });
}

}  // namespace

namespace outlook::testing {

std::size_t ImapCacheSize()
{
    return ImapCache().size();
}

void ClearImapCache()
{
    ImapCache().clear();
}

// A seeded entry makes IsIMAP answer for that store without asking for a session.
void SetImapStore(const std::string& storeRecordKey, bool imap)
{
    ImapCache()[storeRecordKey] = imap;
}

}  // namespace outlook::testing

// ---------------------------------------------------------------------------------------------
// The holder
// ---------------------------------------------------------------------------------------------

OutlookMessage::OutlookMessage(IExchExtCallback* callback) : callback_(callback)
{
    OlScope scope(Log(), "OutlookMessage");
    IMsgStore* store = nullptr;
    IMAPIProp* object = nullptr;
    HRESULT hr = callback ? callback->GetObject(&store, &object) : E_INVALIDARG;
    IMessage* message = nullptr;
    // QueryInterface gives the message a reference of its own, so the general object can be
    // released right after it, whether or not the query worked.
    if (SUCCEEDED(hr) && object) object->QueryInterface(IID_IMessage, reinterpret_cast<void**>(&message));
    if (object) object->Release();
    if (!message) {
        Log()(OlLog::kError, FormatString("OutlookMessage: IExchExtCallback::GetObject Failed. hres = %d", hr));
        if (store) store->Release();
        // S_FALSE passes the SUCCEEDED macro, so this case shows when result_ is compared with
        // S_OK. The store was released above and the members are left unset.
        result_ = S_FALSE;
        return;
    }
    // The references returned by GetObject and QueryInterface pass to the members without another
    // AddRef; the destructor releases them.
    store_ = store;
    message_ = message;
    result_ = S_OK;
}

// Adds a reference, so the caller keeps and releases its own. Such a holder has no store and no
// callback.
OutlookMessage::OutlookMessage(IMessage* message)
{
    if (!message) {
        result_ = E_FAIL;
        return;
    }
    message->AddRef();
    message_ = message;
}

// callback_ is not released, since the constructor took no reference to it; whoever supplied it
// must keep it alive while the holder is in use.
OutlookMessage::~OutlookMessage()
{
    if (message_) message_->Release();
    if (store_) store_->Release();
}

// `flags` go straight to SaveChanges and the outcome stays in result_. Without a message there is
// nothing to save, which counts as success.
void OutlookMessage::saveMode(ULONG flags)
{
    OlScope scope(Log(), "saveMode");
    if (!message_) {
        result_ = S_OK;
        return;
    }
    Log()(OlLog::kDebug, "saveMode: Calling SaveChanges.");
    result_ = message_->SaveChanges(flags);
    if (FAILED(result_)) Log()(OlLog::kError, FormatString("saveMode: SaveChanges Failed. hres = 0x%x", result_));
}

OutlookMessage::Bytes OutlookMessage::EntryID() const
{
    return EntryIDFromMessage(message_);
}

OutlookMessage::Bytes OutlookMessage::StoreRecordKey() const
{
    return BinaryProperty(message_, PR_STORE_RECORD_KEY);
}

// Signer details are kept globally by entry id, so a message whose id cannot be read is looked up
// under an empty key.
bool OutlookMessage::HasSignerInfo() const
{
    return gGlobals.m_signerInfo.Contains(EntryID());
}

SignerInfo OutlookMessage::SignerInfo() const
{
    return gGlobals.m_signerInfo.Find(EntryID());
}

bool OutlookMessage::IsSelectedMessage() const
{
    return EntryID() == gGlobals.SelectedEntryId();
}

// Being IMAP is a fact about the store, so the answer is cached under the store's record key and
// serves all messages in that store. The session comes from callback_, so a holder made from a
// bare message can answer true only when the cache already does.
bool OutlookMessage::IsIMAP() const
{
    OlScope scope(Log(), "IsIMAP");
    if (!message_) return false;
    Bytes key = StoreRecordKey();
    // Without a key there is nothing to cache under, so the answer is false and no entry is made.
    if (key.empty()) return false;
    // Built from iterators, so zero bytes inside the binary key are kept and do not cut it short.
    std::string cacheKey(key.begin(), key.end());
    if (auto it = ImapCache().find(cacheKey); it != ImapCache().end()) return it->second;
    bool imap = false;
    if (callback_) {
        IMAPISession* session = nullptr;
        Log()(OlLog::kDebug, "IsIMAP: Calling IExchExtCallback::GetSession.");
        if (SUCCEEDED(callback_->GetSession(&session, nullptr)) && session) {
            Bytes uid = OutlookSession::ServiceUIDForStore(key, session);
            // An empty service id leaves `imap` false, and the provider is not asked.
            if (!uid.empty()) imap = OutlookSession::ServiceIsIMAP(session, uid);
            session->Release();
            Log()(OlLog::kDebug, "IsIMAP: pSession Released.");
        }
    }
    ImapCache()[cacheKey] = imap;
    return imap;
}

// ---------------------------------------------------------------------------------------------
// Property streams
// ---------------------------------------------------------------------------------------------

HRESULT OutlookMessage::StreamWrite(IStream* stream, const BYTE* data, ULONG count)
{
    OlScope scope(Log(), "StreamWrite");
    if (!stream) return E_POINTER;
    // A zero offset from the start: the write has to cover the old value from its first byte,
    // wherever the stream stands.
    LARGE_INTEGER start{};
    HRESULT hr = stream->Seek(start, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) {
        Log()(OlLog::kError, FormatString("StreamWrite: pStream->Seek Failed. hres = %d", hr));
        return hr;
    }
    ULONG written = 0;
    hr = stream->Write(data, count, &written);
    // A write that took less than all of the data (or claims more) would leave the property cut
    // short or unknown: it fails, and what it wrote is reverted so the property stays as it was.
    if (SUCCEEDED(hr) && written != count) hr = STG_E_WRITEFAULT;
    if (FAILED(hr)) {
        Log()(OlLog::kError, FormatString("StreamWrite: pStream->Write Failed. hres = %d", hr));
        stream->Revert();
        return hr;
    }
    ULARGE_INTEGER size{};
    // Cuts off what remains of a longer earlier value. Writing 40 bytes over 100 would otherwise
    // leave 60 old bytes at the end, and writing none over a two-byte line end would leave that
    // line end.
    size.QuadPart = written;
    hr = stream->SetSize(size);
    if (FAILED(hr)) {
        Log()(OlLog::kError, FormatString("StreamWrite: pStream->SetSize Failed. hres = %d", hr));
        stream->Revert();
        return hr;
    }
    hr = stream->Commit(0);
    if (FAILED(hr)) {
        Log()(OlLog::kError, FormatString("StreamWrite: pStream->Commit Failed. hres = %d", hr));
        return hr;
    }
    return S_OK;
}

// `create` lets the property come into being; without it the property has to exist already. The
// stream is opened, written and released within the call.
HRESULT OutlookMessage::SetPropFromStream(IMessage* message, const BYTE* data, ULONG count, ULONG tag, bool create)
{
    OlScope scope(Log(), "SetPropFromStream");
    if (!message) return E_POINTER;
    IStream* stream = nullptr;
    Log()(OlLog::kDebug, "SetPropFromStream: Calling OpenProperty.");
    HRESULT hr =
        message->OpenProperty(tag, &IID_IStream, STGM_READWRITE, create ? MAPI_CREATE | MAPI_MODIFY : MAPI_MODIFY,
                              reinterpret_cast<IUnknown**>(&stream));
    if (FAILED(hr) || !stream) {
        Log()(OlLog::kError, "SetPropFromStream: MESSAGE::OpenProperty Failed.");
        // A success code without a stream is turned into a failure, so the caller does not take
        // the property as written.
        return FAILED(hr) ? hr : E_FAIL;
    }
    hr = StreamWrite(stream, data, count);
    // Released before the result is tested, so the failing path gives the stream back too.
    stream->Release();
    if (FAILED(hr)) {
        Log()(OlLog::kError, FormatString("SetPropFromStream: OutlookMessage::StreamWrite Failed. hres = %d", hr));
        return hr;
    }
    return S_OK;
}

// Writes in two passes: the first creates the property with just a line end, the second opens the
// now existing property and replaces its content. A failure in either pass throws
// OutlookMessageException.
void OutlookMessage::propData(IMessage* message, ULONG tag, const BYTE* data, ULONG count)
{
    OlScope scope(Log(), "propData");
    static const BYTE kLineEnd[] = {'\r', '\n'};
    HRESULT hr = SetPropFromStream(message, kLineEnd, sizeof kLineEnd, tag, true);
    if (SUCCEEDED(hr)) hr = SetPropFromStream(message, data, count, tag, false);
    if (FAILED(hr)) {
        Log()(OlLog::kError, FormatString("propData: SetPropFromStream Failed. hres = %d", hr));
        throw OutlookMessageException();
    }
}

// Does for PR_BODY_W what propData does for byte properties. `count` is in UTF-16 units, not bytes
// or characters.
void OutlookMessage::unicodePropData(IMessage* message, const WCHAR* text, ULONG count)
{
    OlScope scope(Log(), "unicodePropData");
    // The line end is spelled as UTF-16 little-endian bytes, two for each character.
    static const BYTE kLineEnd[] = {'\r', 0, '\n', 0};
    HRESULT hr = SetPropFromStream(message, kLineEnd, sizeof kLineEnd, PR_BODY_W, true);
    if (SUCCEEDED(hr)) {
        // Two bytes per unit: a text of 5 units is written as 10 bytes. A surrogate pair counts as
        // two units.
        hr = SetPropFromStream(message, reinterpret_cast<const BYTE*>(text), count * 2, PR_BODY_W, false);
    }
    if (FAILED(hr)) {
        Log()(OlLog::kError, FormatString("unicodePropData: SetPropFromStream Failed. hres = %d", hr));
        throw OutlookMessageException();
    }
}

// Returns a new[] array with a NUL after the data, which the caller must delete[]. `count` leaves
// the NUL out. A null stream gives an array holding just the NUL and a count of 0.
BYTE* OutlookMessage::ArrayFromStream(IStream* stream, ULONG* count)
{
    // Starts with 10 KiB and doubles, so a body of any length is read in few calls.
    std::unique_ptr<BYTE[]> buffer(new BYTE[kFirstRead + 1]);
    std::size_t held = 0;
    std::size_t request = kFirstRead;
    while (stream) {
        ULONG got = 0;
        Log()(OlLog::kDebug, "ArrayFromStream: Calling IStream::Read.");
        // A failed read ends the loop like the end of the stream, and what was read before it is
        // returned.
        if (FAILED(stream->Read(buffer.get() + held, static_cast<ULONG>(request), &got)) || got == 0) break;
        // A stream that claims more than it was asked for would have its caller read past the
        // buffer: its read counts as failed, and what it delivered is not taken.
        if (got > request) {
            Log()(OlLog::kError, "ArrayFromStream: IStream::Read claimed more bytes than were asked for.");
            break;
        }
        held += got;
        // Keeps the rule that the buffer has room for `held` bytes, the next request and the NUL.
        // After a full first read `held` is 10240, the new buffer has 20481 bytes and the next
        // request is 10240.
        std::unique_ptr<BYTE[]> bigger(new BYTE[2 * held + 1]);
        std::memcpy(bigger.get(), buffer.get(), held);
        buffer = std::move(bigger);
        // Cannot become 0, because a read of no bytes has already left the loop.
        request = held;
    }
    buffer[held] = 0;
    if (count) *count = static_cast<ULONG>(held);
    return buffer.release();
}

// Uses the count and not the NUL, so zero bytes inside the property stay in the string.
std::string OutlookMessage::StringFromStream(IStream* stream)
{
    ULONG count = 0;
    std::unique_ptr<BYTE[]> bytes(ArrayFromStream(stream, &count));
    return std::string(reinterpret_cast<const char*>(bytes.get()), count);
}

// Reads the bytes as UTF-16 little-endian. An odd last byte is dropped: 5 bytes give 2 units.
std::u16string OutlookMessage::UnicodeStringFromStream(IStream* stream)
{
    ULONG count = 0;
    std::unique_ptr<BYTE[]> bytes(ArrayFromStream(stream, &count));
    std::u16string out(count / 2, u'\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Low byte first: 0x16 then 0x04 gives 0x0416. Joining the bytes by hand needs no aligned
        // buffer and does not depend on the machine's byte order.
        out[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return out;
}

namespace {

// Opens the property for reading and hands the stream to `read`, whose result type is also the
// result here. A null message, a failed open and an exception all give an empty value, so callers
// cannot tell a missing property from an empty one. The stream is released on return, so `read`
// must not keep it.
template <class Reader>
auto ReadProperty(const char* operation, IMessage* message, ULONG tag, Reader read) -> decltype(read(nullptr))
{
    OlScope scope(Log(), operation);
    if (!message) return {};
    try {
        ComPtr<IStream> stream;
        Log()(OlLog::kDebug, FormatString("%s: Calling OpenProperty.", operation));
        if (FAILED(message->OpenProperty(tag, &IID_IStream, 0, 0, reinterpret_cast<IUnknown**>(&stream))) || !stream) {
            Log()(OlLog::kError, FormatString("%s: MESSAGE::OpenProperty Failed.", operation));
            return {};
        }
        return read(stream.Get());
    } catch (...) {
        return {};
    }
}

}  // namespace

std::string OutlookMessage::PropertyStringFromMessage(IMessage* message, ULONG tag)
{
    return ReadProperty("PropertyStringFromMessage", message, tag, [](IStream* s) { return StringFromStream(s); });
}

std::u16string OutlookMessage::UnicodePropertyStringFromMessage(IMessage* message)
{
    return ReadProperty("UnicodePropertyStringFromMessage", message, PR_BODY_W,
                        [](IStream* s) { return UnicodeStringFromStream(s); });
}

// ---------------------------------------------------------------------------------------------
// Single properties
// ---------------------------------------------------------------------------------------------

namespace {

// HrGetOneProp with its trace; null when the object lacks the property.
bool GetOne(const char* operation, IMAPIProp* object, ULONG tag, const char* name, LPSPropValue* value)
{
    *value = nullptr;
    if (!object) return false;
    Log()(OlLog::kDebug, FormatString("%s: Calling HrGetOneProp. Reading %s.", operation, name));
    // On success the block belongs to the caller, who passes in a MapiBlock to hold it. On failure
    // the pointer is null.
    HRESULT hr = HrGetOneProp(object, tag, value);
    if (FAILED(hr) || !*value) {
        Log()(OlLog::kDebug, FormatString("%s: HrGetOneProp Failed. hres = 0x%x", operation, hr));
        *value = nullptr;
        return false;
    }
    return true;
}

// A store whose mask cannot be read counts as lacking the feature, which sends the body setters to
// their ANSI or RTF path.
bool SupportMask(const char* operation, IMessage* message, ULONG bit)
{
    OlScope scope(Log(), operation);
    MapiBlock<SPropValue> value;
    if (!GetOne(operation, message, PR_STORE_SUPPORT_MASK, "PR_STORE_SUPPORT_MASK", &value)) return false;
    // The tag is compared first because the union holds a mask just when the tag says so. A mask
    // with STORE_HTML_OK alone answers true for that bit and false for STORE_UNICODE_OK.
    bool supported = value->ulPropTag == PR_STORE_SUPPORT_MASK && (static_cast<ULONG>(value->Value.l) & bit) != 0;
    Log()(OlLog::kDebug, FormatString("%s: Calling MAPIFreeBuffer.", operation));
    return supported;
}

LONG LongProperty(const char* operation, IMessage* message, ULONG tag, const char* name, bool* present)
{
    MapiBlock<SPropValue> value;
    *present = GetOne(operation, message, tag, name, &value) && value->ulPropTag == tag;
    // A stored 0 and a missing property both give 0; `present` tells them apart.
    return *present ? value->Value.l : 0;
}

void SetLong(const char* operation, IMessage* message, ULONG tag, LONG number)
{
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.l = number;
    Log()(OlLog::kDebug, FormatString("%s: Calling HrSetOneProp.", operation));
    HrSetOneProp(message, &value);
}

}  // namespace

// Copies the bytes out, so the result outlives the MAPI block. Any failure gives an empty vector.
OutlookMessage::Bytes OutlookMessage::BinaryProperty(IMAPIProp* object, ULONG tag)
{
    OlScope scope(Log(), "BinaryProperty");
    MapiBlock<SPropValue> value;
    if (!GetOne("BinaryProperty", object, tag, "a binary property", &value)) return {};
    // The type is checked before the union is read as binary. A zero length with a null pointer is
    // accepted and gives an empty result; a length without data is refused.
    if (PROP_TYPE(value->ulPropTag) != PT_BINARY || (value->Value.bin.cb && !value->Value.bin.lpb)) return {};
    return Bytes(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
}

std::string OutlookMessage::StringPropertyFromMessage(IMAPIProp* object, ULONG tag)
{
    OlScope scope(Log(), "StringPropertyFromMessage");
    MapiBlock<SPropValue> value;
    if (!GetOne("StringPropertyFromMessage", object, tag, "a string property", &value)) return {};
    // Just PT_STRING8 tags are served. A Unicode tag gives an empty string, since its value is not
    // a char string.
    if (value->ulPropTag != tag || PROP_TYPE(tag) != PT_STRING8 || !value->Value.lpszA) return {};
    return value->Value.lpszA;
}

OutlookMessage::Bytes OutlookMessage::EntryIDFromMessage(IMessage* message)
{
    OlScope scope(Log(), "EntryIDFromMessage");
    return BinaryProperty(message, PR_ENTRYID);
}

bool OutlookMessage::MessageSupportsHTML(IMessage* message)
{
    return SupportMask("MessageSupportsHTML", message, STORE_HTML_OK);
}

bool OutlookMessage::MessageSupportsUnicode(IMessage* message)
{
    return SupportMask("MessageSupportsUnicode", message, STORE_UNICODE_OK);
}

// Asks PR_INTERNET_CPID first, then PR_MESSAGE_CODEPAGE, then the system. With no internet value
// and a message code page of 1200 on a system using 1252, the answer is 1252.
UINT OutlookMessage::CodepageFromMessage(IMessage* message)
{
    OlScope scope(Log(), "CodepageFromMessage");
    bool present = false;
    LONG internet = LongProperty("CodepageFromMessage", message, PR_INTERNET_CPID, "PR_INTERNET_CPID", &present);
    if (present && internet != 0) return static_cast<UINT>(internet);
    LONG codePage = LongProperty("CodepageFromMessage", message, PR_MESSAGE_CODEPAGE, "PR_MESSAGE_CODEPAGE", &present);
    // 1200 is UTF-16, which cannot serve as the code page of 8-bit text, so the ANSI code page
    // stands in for it.
    if (!present || codePage == 0 || codePage == 1200) return GetACP();
    return static_cast<UINT>(codePage);
}

// Writes the property that CodepageFromMessage consults first, so any non-zero value set here is
// what the readers then work with.
void OutlookMessage::SetCodepageInMessage(UINT codePage, IMessage* message)
{
    OlScope scope(Log(), "SetCodepageInMessage");
    if (!message) return;
    SetLong("SetCodepageInMessage", message, PR_INTERNET_CPID, static_cast<LONG>(codePage));
}

// A missing property and a value outside the three known formats both give OLMF_NULL, so callers
// need not handle unknown numbers.
int OutlookMessage::FormatFromMessage(IMessage* message)
{
    OlScope scope(Log(), "FormatFromMessage");
    bool present = false;
    LONG format = LongProperty("FormatFromMessage", message, PR_MSG_EDITOR_FORMAT, "PR_MSG_EDITOR_FORMAT", &present);
    return present && (format == OLMF_TEXT || format == OLMF_HTML || format == OLMF_RTF) ? format : OLMF_NULL;
}

// Since RTF is stored as the text format, FormatFromMessage reads it back as OLMF_TEXT.
void OutlookMessage::SetFormatInMessage(IMessage* message, int format)
{
    OlScope scope(Log(), "SetFormatInMessage");
    if (!message) return;
    // RTF too is written as 1: the mail client keeps RTF bodies under the text editor format.
    SetLong("SetFormatInMessage", message, PR_MSG_EDITOR_FORMAT, format == OLMF_HTML ? OLMF_HTML : OLMF_TEXT);
    if (format == OLMF_HTML) {
        SetLong("SetFormatInMessage", message, PR_INETMAIL_OVERRIDE_FORMAT, kHtmlOverrideFormat);
        return;
    }
    // The override belongs to HTML messages alone, so a message switched to text or RTF must lose
    // the one an earlier call may have left.
    SizedSPropTagArray(1, tags) = {1, {PR_INETMAIL_OVERRIDE_FORMAT}};
    Log()(OlLog::kDebug, "SetFormatInMessage: Calling DeleteProps.");
    message->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr);
}

// Returns the FILETIME as one number, counted in units of 100 nanoseconds, or 0 when there is no
// delivery time.
ULONGLONG OutlookMessage::MessageDeliveryTimeFromMessage(IMessage* message)
{
    OlScope scope(Log(), "MessageDeliveryTimeFromMessage");
    MapiBlock<SPropValue> value;
    if (!GetOne("MessageDeliveryTimeFromMessage", message, PR_MESSAGE_DELIVERY_TIME, "PR_MESSAGE_DELIVERY_TIME",
                &value) ||
        value->ulPropTag != PR_MESSAGE_DELIVERY_TIME) {
        return 0;
    }
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. High 1 and low 2 give 4294967298.
    return (static_cast<ULONGLONG>(value->Value.ft.dwHighDateTime) << 32) | value->Value.ft.dwLowDateTime;
}

std::u16string OutlookMessage::SubjectFromMessage(IMessage* message)
{
    OlScope scope(Log(), "SubjectFromMessage");
    if (!message) return {};
    std::u16string subject;
    MapiBlock<SPropValue> value;
    // The store's Unicode support picks the property. When PR_SUBJECT_W is missing the subject
    // stays empty; the ANSI form is not tried.
    if (MessageSupportsUnicode(message)) {
        if (GetOne("SubjectFromMessage", message, PR_SUBJECT_W, "PR_SUBJECT_W", &value) &&
            value->ulPropTag == PR_SUBJECT_W && value->Value.lpszW) {
            subject = value->Value.lpszW;
        }
    } else if (GetOne("SubjectFromMessage", message, PR_SUBJECT_A, "PR_SUBJECT_A", &value) &&
               value->ulPropTag == PR_SUBJECT_A && value->Value.lpszA) {
        // The narrow subject is decoded with the message's own code page, which may differ from
        // that of the system.
        subject = KrBase::WStringFromCP(value->Value.lpszA, CodepageFromMessage(message));
    }
    Log()(OlLog::kInfo, FormatString("SubjectFromMessage: subject : %s.", platform::U8(subject).c_str()));
    return subject;
}

// Gives the editor type of the active inspector, 4 when no inspector is open, and 0 when there is
// no application object, a call fails or the answer is not a 32-bit integer.
int OutlookMessage::MessageEditorType()
{
    OlScope scope(Log(), "MessageEditorType");
    IDispatch* application = gGlobals.m_application.Get();
    if (!application) return 0;
    int type = 0;
    VARIANT inspector;
    // Initialised before anything can fail, so the VariantClear at the end is valid on every path
    // that reaches it.
    VariantInit(&inspector);
    try {
        Log()(OlLog::kDebug, "MessageEditorType: Calling Application.ActiveInspector.");
        if (SUCCEEDED(
                platform::com::InvokeByName(application, u"ActiveInspector", DISPATCH_PROPERTYGET, {}, &inspector))) {
            // A successful call can still mean that no inspector is open; that arrives as an empty
            // variant or as a null object pointer.
            if (inspector.vt == VT_EMPTY ||
                ((inspector.vt == VT_DISPATCH || inspector.vt == VT_UNKNOWN) && !inspector.pdispVal)) {
                type = 4;
            } else if (inspector.vt == VT_DISPATCH) {
                VARIANT editor;
                VariantInit(&editor);
                Log()(OlLog::kDebug, "MessageEditorType: Calling Inspector.EditorType.");
                if (SUCCEEDED(platform::com::InvokeByName(inspector.pdispVal, u"EditorType", DISPATCH_PROPERTYGET, {},
                                                          &editor)) &&
                    editor.vt == VT_I4) {
                    type = editor.lVal;
                }
                // Releases whatever the variant received, even when the call failed or the value
                // had another type.
                VariantClear(&editor);
            }
        }
    } catch (...) {
        type = 0;
    }
    VariantClear(&inspector);
    return type;
}

// ---------------------------------------------------------------------------------------------
// Named properties
// ---------------------------------------------------------------------------------------------

ULONG OutlookMessage::NamedPropTag(IMAPIProp* object, MAPINAMEID* name, ULONG type)
{
    OlScope scope(Log(), "NamedPropTag");
    if (!object || !name) return 0;
    // MAPI_CREATE makes the store assign an id to a name it does not yet know, so asking for a tag
    // can add the name to the store's mapping.
    return TagOf("NamedPropTag", object, name, MAPI_CREATE, type, nullptr);
}

// Passes no create flag, so an unknown name gives 0 and leaves the store's name mapping as it was.
ULONG OutlookMessage::GetPropertyTagIDFromName(IMAPIProp* object, LONG commonId, ULONG type)
{
    OlScope scope(Log(), "GetPropertyTagIDFromName");
    if (!object) return 0;
    ULONG tag = 0;
    try {
        MAPINAMEID name = NumericName(PSETID_Common, commonId);
        LPMAPINAMEID names[] = {&name};
        MapiBlock<SPropTagArray> tags;
        HRESULT hr = object->GetIDsFromNames(1, names, 0, &tags);
        if (FAILED(hr)) {
            Log()(OlLog::kError, FormatString("IMAPIProp::GetIDsFromNames() failed, hr = 0x%x", hr));
        } else if (!tags.get()) {
            Log()(OlLog::kError, "GetPropertyTagIDFromName: No property tags returned.");
        } else if (tags->cValues == 0) {
            Log()(OlLog::kError, "GetPropertyTagIDFromName: Zero property tags returned.");
        } else {
            tag = Corrected("GetPropertyTagIDFromName", tags->aulPropTag[0], type);
        }
    } catch (...) {
        Log()(OlLog::kError, "GetPropertyTagIDFromName: Unknown exception caught.");
    }
    return tag;
}

// Resolves all names in one call, with the tags in the order of `names`. The tags are returned as
// the store gave them, so the caller has to fill in the types and check for error tags. Failure or
// an empty list gives a null pointer.
std::shared_ptr<SPropTagArray> OutlookMessage::PublicStringPropTags(const std::vector<std::u16string>& names,
                                                                    IMAPIProp* object)
{
    OlScope scope(Log(), "PublicStringPropTags");
    if (!object || names.empty()) return {};
    std::vector<MAPINAMEID> ids;
    ids.reserve(names.size());
    for (const std::u16string& name : names) ids.push_back(StringName(PS_PUBLIC_STRINGS, name.c_str()));
    std::vector<LPMAPINAMEID> pointers;
    // Addresses are taken after `ids` is complete, since growing the vector could move its
    // elements.
    for (MAPINAMEID& id : ids) pointers.push_back(&id);
    LPSPropTagArray tags = nullptr;
    Log()(OlLog::kDebug, "PublicStringPropTags: Calling GetIDsFromNames.");
    HRESULT hr = object->GetIDsFromNames(static_cast<ULONG>(pointers.size()), pointers.data(), MAPI_CREATE, &tags);
    if (FAILED(hr) || !tags) {
        // Freeing a null pointer is allowed, so one branch serves both the failed call and the
        // missing result.
        MAPIFreeBuffer(tags);
        Log()(OlLog::kError, FormatString("PublicStringPropTags: GetIDsFromNames Failed. hres = %d", hr));
        return {};
    }
    // The array was allocated by MAPI and must go back through MAPIFreeBuffer, so the shared
    // pointer carries that call as its deleter.
    return std::shared_ptr<SPropTagArray>(tags, [](SPropTagArray* p) { MAPIFreeBuffer(p); });
}

// Accepts just the two string types and returns an empty string for anything else, for a missing
// property and for an exception. The name is looked up without creating it.
std::string OutlookMessage::NamedPropertyStringFromMessage(IMessage* message, MAPINAMEID* name, ULONG type)
{
    OlScope scope(Log(), "NamedPropertyStringFromMessage");
    if (!message || !name || (type != PT_STRING8 && type != PT_UNICODE)) return {};
    std::string value;
    try {
        HRESULT hr = S_OK;
        ULONG tag = TagOf("NamedPropertyStringFromMessage", message, name, 0, type, &hr);
        if (!tag) {
            Log()(OlLog::kError,
                  FormatString("NamedPropertyStringFromMessage: pMsg->GetIDsFromNames Failed. hr = %d", hr));
            return {};
        }
        MapiBlock<SPropValue> prop;
        hr = HrGetOneProp(message, tag, &prop);
        if (FAILED(hr) || !prop.get()) {
            Log()(OlLog::kError, FormatString("NamedPropertyStringFromMessage: HrGetOneProp Failed. hr = %d", hr));
            return {};
        }
        if (type == PT_STRING8 && prop->Value.lpszA) value = prop->Value.lpszA;
        // The wide form is narrowed to ANSI, so callers get the same kind of string from either
        // type.
        if (type == PT_UNICODE && prop->Value.lpszW) value = KrBase::AStringFromW(prop->Value.lpszW);
    } catch (...) {
    }
    return value;
}

// Stores the value as PT_STRING8, the form that EitherForm reads first, and creates the name when
// the store lacks it.
bool OutlookMessage::SetNamedPropertyStringToMessage(const std::string& value, IMessage* message, MAPINAMEID* name)
{
    OlScope scope(Log(), "SetNamedPropertyStringToMessage");
    if (!message || !name) return false;
    try {
        ULONG tag = TagOf("SetNamedPropertyStringToMessage", message, name, MAPI_CREATE, PT_STRING8, nullptr);
        if (!tag) {
            Log()(OlLog::kError, "SetNamedPropertyStringToMessage: pMsg->GetIDsFromNames Failed.");
            return false;
        }
        SPropValue prop{};
        prop.ulPropTag = tag;
        // The property points into `value`, which lives until the call is over; the cast is needed
        // because the MAPI structure is not const.
        prop.Value.lpszA = const_cast<LPSTR>(value.c_str());
        Log()(OlLog::kDebug, "SetNamedPropertyStringToMessage: Calling HrSetOneProp.");
        HrSetOneProp(message, &prop);
        return true;
    } catch (...) {
        Log()(OlLog::kError, "SetNamedPropertyStringToMessage: Unknown error.");
        return false;
    }
}

bool OutlookMessage::SetUserPropertyStringInMessage(const WCHAR* name, IMessage* message, const char* value)
{
    OlScope scope(Log(), "SetUserPropertyStringInMessage");
    if (!name || !message || !value) {
        Log()(OlLog::kError, "SetUserPropertyStringInMessage: null-pointer in inputs.");
        return false;
    }
    // The id points at the caller's `name`, which is enough because it is used just during the
    // next call.
    MAPINAMEID id = StringName(PS_PUBLIC_STRINGS, name);
    return SetNamedPropertyStringToMessage(value, message, &id);
}

// Writes a text for both states instead of removing the property, so "storedEncrypted" can be told
// from a message that was not marked at all.
void OutlookMessage::SetStoredDecryptedFlagInMessage(IMessage* message, bool decrypted)
{
    OlScope scope(Log(), "SetStoredDecryptedFlagInMessage");
    if (!message) return;
    SetUserPropertyStringInMessage(u"KrStoredDecryptedFlag", message,
                                   decrypted ? "storedDecrypted" : "storedEncrypted");
}

// The mark has to be exactly "Encrypt", case included. Any other narrow value, not just an empty
// one, leads to a second reading in the wide form.
bool OutlookMessage::IsMarkedForEncryption(IMessage* message)
{
    OlScope scope(Log(), "IsMarkedForEncryption");
    if (!message) return false;
    std::string mark = EitherForm(message, kEncryptFlag, [](const std::string& v) { return v != "Encrypt"; });
    if (mark != "Encrypt") return false;
    Log()(OlLog::kInfo, "IsMarkedForEncryption: Message has mark.");
    return true;
}

ULONG OutlookMessage::EncryptFlagTag(IMessage* message)
{
    OlScope scope(Log(), "EncryptFlagTag");
    MAPINAMEID name = kEncryptFlag;
    return NamedPropTag(message, &name, PT_STRING8);
}

void OutlookMessage::ClearMarkedForEncryption(IMessage* message)
{
    OlScope scope(Log(), "ClearMarkedForEncryption");
    ULONG tag = EncryptFlagTag(message);
    // A null message or an unresolved name gives 0, so this test also guards the call through
    // `message` below.
    if (!tag) return;
    SizedSPropTagArray(1, tags) = {1, {tag}};
    Log()(OlLog::kDebug, "ClearMarkedForEncryption: Calling DeleteProps.");
    message->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr);
}

// A message counts as a voting response when the property holds any text in either form; what the
// text says does not matter.
bool OutlookMessage::IsVotingResponse(IMessage* message)
{
    OlScope scope(Log(), "IsVotingResponse");
    if (!message) return false;
    if (EmptyThenWide(message, NumericName(PSETID_Common, kVerbResponseId)).empty()) {
        Log()(OlLog::kInfo, "IsVotingResponse: response.empty().");
        return false;
    }
    return true;
}

std::string OutlookMessage::GetContentTypeNamedProperty(IMessage* message)
{
    OlScope scope(Log(), "GetContentTypeNamedProperty");
    return message ? EmptyThenWide(message, kContentType) : std::string();
}

std::string OutlookMessage::SavedSenderSMTPAddress(IMessage* message)
{
    OlScope scope(Log(), "SavedSenderSMTPAddress");
    return message ? EmptyThenWide(message, kSenderSmtp) : std::string();
}

void OutlookMessage::RemoveHideAttachmentsPropFromMessage(IMessage* message)
{
    OlScope scope(Log(), "RemoveHideAttachmentsPropFromMessage");
    if (!message) return;
    try {
        MAPINAMEID name = NumericName(PSETID_Common, kHideAttachmentsId);
        LPMAPINAMEID names[] = {&name};
        MapiBlock<SPropTagArray> tags;
        // Without MAPI_CREATE, a store that does not know the name gives no tag, and nothing is
        // created just to be deleted.
        HRESULT hr = message->GetIDsFromNames(1, names, 0, &tags);
        // One expression covers a failed call, a missing or empty array and an error tag; each
        // gives 0 and ends in the logged return.
        ULONG tag = SUCCEEDED(hr) && tags.get() && tags->cValues
                        ? Corrected("RemoveHideAttachmentsPropFromMessage", tags->aulPropTag[0], PT_BOOLEAN)
                        : 0;
        if (!tag) {
            Log()(OlLog::kError,
                  FormatString("RemoveHideAttachmentsPropFromMessage: MESSAGE::GetIDsFromNames Failed. hres = %d", hr));
            return;
        }
        SizedSPropTagArray(1, remove) = {1, {tag}};
        Log()(OlLog::kDebug, "RemoveHideAttachmentsPropFromMessage: Calling DeleteProps.");
        message->DeleteProps(reinterpret_cast<LPSPropTagArray>(&remove), nullptr);
    } catch (...) {
    }
}

/*
 * Presents a message being composed to COM callers: sender, subject, recipients, body, attachments
 * and a few policy answers, drawn from source_. Recipient lists and the attachment table are
 * fetched on first demand by PrepVector and PrepAttachmentTable and then kept, so later calls and
 * UpdateAttachmentItem work on the same data. Exceptions are caught inside the COM methods and
 * become E_FAIL or a fallback value with S_OK, depending on the method. LogMessageData asks the
 * object's own getters and writes the result to the log.
 */
#include "outlook/OutlookComposedMessage.h"

#include <stdexcept>

#include "MessageItems.h"
#include "baselib/KrBase.h"
#include "message/OlLog.h"
#include "outlook/ConversationIndex.h"
#include "outlook/EncryptionSource.h"
#include "outlook/KrMapi.h"
#include "outlook/KrOutlookModule.h"
#include "outlook/OutlookAttachmentTable.h"
#include "platform/com_bstr.h"
#include "platform/com_ptr.h"
#include "platform/com_variant.h"

using outlook::OlLog;
using outlook::OlScope;
using platform::com::ComPtr;

namespace {

// The answer `compute` gives, or `onFailure` when it throws.
template <class Compute>
HRESULT Answer(LONG* out, LONG onFailure, Compute compute)
{
    // A null pointer is the one case reported as an error.
    if (!out) return E_POINTER;
    try {
        *out = compute();
    } catch (...) {
        *out = onFailure;
    }
    // S_OK even after an exception, so a failure shows in the value alone: callers below pass 0,
    // or 1 where the cautious answer is yes.
    return S_OK;
}

}  // namespace

COutlookComposedMessage::COutlookComposedMessage() : Object(&KrOutlookModule::Instance().Objects())
{
    // Read once per object: a registry change does not reach a message that already exists.
    // LogMessageData tests it.
    customLevel_ = KrBase::GetUserRegistryDword(u"Software\\Orvanta\\KrLogging", u"CustomLevel", 0);
}

COutlookComposedMessage::~COutlookComposedMessage() = default;

// Fills the member list of the given kind on first use and returns a reference to it. An empty
// list looks the same as one not yet fetched, so a message without recipients of that kind asks
// the source again each time. Exceptions other than the unresolved-recipient one go on to Count
// and Item.
COutlookComposedMessage::Addresses& COutlookComposedMessage::PrepVector(Kind kind)
{
    // Whatever is neither kTo nor kCc is taken as Bcc, here and in the fetch below.
    Addresses& vector = kind == kTo ? to_ : kind == kCc ? cc_ : bcc_;
    if (vector.empty() && source_) {
        try {
            vector = kind == kTo   ? source_->ToRecipients()
                     : kind == kCc ? source_->CcRecipients()
                                   : source_->BccRecipients();
        } catch (const UnresolvedRecipientException&) {
            // Reported through UnresolvedAddressCount; the lists stay empty.
            log_(OlLog::kError, "PrepVector: the recipients cannot be resolved.");
        }
    }
    return vector;
}

// A failure reads as 0 with S_OK, and so do recipients that cannot be resolved. A caller who must
// tell these from an empty list has to ask get_UnresolvedAddressCount.
HRESULT COutlookComposedMessage::Count(Kind kind, LONG* count)
{
    if (!count) return E_POINTER;
    try {
        *count = static_cast<LONG>(PrepVector(kind).size());
    } catch (...) {
        *count = 0;
    }
    return S_OK;
}

// Hands out a new BSTR that the caller must free; on failure *address is left as it was.
// `operation` serves the log line only.
HRESULT COutlookComposedMessage::Item(Kind kind, const char* operation, LONG index, BSTR* address)
{
    if (!address) return E_POINTER;
    try {
        const Addresses& vector = PrepVector(kind);
        // Valid indexes run from 0 to size - 1: with two addresses, 2 is refused. Recipients that
        // could not be resolved leave the list empty, so any index fails then.
        if (index < 0 || static_cast<std::size_t>(index) >= vector.size()) {
            log_(OlLog::kError, FormatString("%s: index %ld out of range.", operation, static_cast<long>(index)));
            return E_FAIL;
        }
        *address = outlook::NewBstr(vector[static_cast<std::size_t>(index)]);
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

// Builds the table once and keeps it, so a stream set by UpdateAttachmentItem goes into the same
// table that get_AttachmentItem reads.
OutlookAttachmentTable& COutlookComposedMessage::PrepAttachmentTable()
{
    if (!attachments_) {
        // The calling methods turn this into E_FAIL.
        if (!source_) throw std::runtime_error("no source");
        ComPtr<IMessage> message;
        // Attach takes over the reference that message() returns without adding one, and the
        // ComPtr releases it at the end of the block. Plain assignment would add a reference that
        // nobody drops.
        message.Attach(source_->message());
        attachments_ = std::make_shared<OutlookAttachmentTable>(message.Get());
    }
    return *attachments_;
}

// Without a source the answer is an empty address and S_OK, as with get_Subject; get_Body fails
// instead.
STDMETHODIMP COutlookComposedMessage::get_SenderAddress(BSTR* address)
{
    OlScope scope(log_, "get_SenderAddress");
    if (!address) return E_POINTER;
    try {
        *address = outlook::NewBstr(source_ ? KrBase::WStringFromA(source_->sender()) : std::u16string());
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

STDMETHODIMP COutlookComposedMessage::get_Subject(BSTR* subject)
{
    OlScope scope(log_, "get_Subject");
    if (!subject) return E_POINTER;
    try {
        *subject = outlook::NewBstr(source_ ? source_->subject() : std::u16string());
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

STDMETHODIMP COutlookComposedMessage::get_ToAddressCount(LONG* count)
{
    OlScope scope(log_, "get_ToAddressCount");
    return Count(kTo, count);
}

STDMETHODIMP COutlookComposedMessage::get_ToAddressItem(LONG index, BSTR* address)
{
    OlScope scope(log_, "get_ToAddressItem");
    return Item(kTo, "get_ToAddressItem", index, address);
}

STDMETHODIMP COutlookComposedMessage::get_CcAddressCount(LONG* count)
{
    OlScope scope(log_, "get_CcAddressCount");
    return Count(kCc, count);
}

STDMETHODIMP COutlookComposedMessage::get_CcAddressItem(LONG index, BSTR* address)
{
    OlScope scope(log_, "get_CcAddressItem");
    return Item(kCc, "get_CcAddressItem", index, address);
}

// Items come from the list PrepVector keeps, while get_BccAddressCount asks the source directly.
// When recipients cannot be resolved the list is empty whatever that count says, so callers must
// be ready for E_FAIL on an index below it.
STDMETHODIMP COutlookComposedMessage::get_BccAddressItem(LONG index, BSTR* address)
{
    OlScope scope(log_, "get_BccAddressItem");
    return Item(kBcc, "get_BccAddressItem", index, address);
}

STDMETHODIMP COutlookComposedMessage::get_Body(BSTR* format, BSTR* originalFormat, LONG* originalCodepage, BSTR* body)
{
    OlScope scope(log_, "get_Body");
    if (!format || !originalFormat || !originalCodepage || !body) return E_POINTER;
    if (!source_) return E_FAIL;
    try {
        std::u16string type, original;
        int codepage = 0;
        // Fetched before any output is written: if the source throws, the caller's four variables
        // are untouched. The log line gives the length in UTF-16 units, not the text.
        std::u16string text = source_->body(type, original, codepage);
        log_(OlLog::kDebug, FormatString("get_Body: %zu characters.", text.size()));
        *format = outlook::NewBstr(type);
        *originalFormat = outlook::NewBstr(original);
        *originalCodepage = codepage;
        *body = outlook::NewBstr(text);
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

// Counts the encryptable attachments, the same list get_AttachmentItem indexes. Unlike the address
// counts, a failure here is E_FAIL and leaves *count unset, so callers should start it at 0.
STDMETHODIMP COutlookComposedMessage::get_AttachmentCount(LONG* count)
{
    OlScope scope(log_, "get_AttachmentCount");
    if (!count) return E_POINTER;
    try {
        *count = static_cast<LONG>(PrepAttachmentTable().EncryptableAttachCount());
        return S_OK;
    } catch (...) {
        log_(OlLog::kError, "get_AttachmentCount: the attachment table cannot be read.");
        return E_FAIL;
    }
}

STDMETHODIMP COutlookComposedMessage::get_AttachmentItem(LONG index, LONG* id, BSTR* name, IUnknown** stream)
{
    OlScope scope(log_, "get_AttachmentItem");
    if (!id || !name || !stream) return E_POINTER;
    // Tested before the index is cast to an unsigned type, where -1 would become a huge number.
    if (index < 0) return E_FAIL;
    try {
        // kGiven means the getter has already provided a reference for the caller, so none is
        // added; kLent here would leak one stream reference per call.
        outlook::HandOutAttachment(PrepAttachmentTable(), &OutlookAttachmentTable::GetEncryptableAttachment,
                                   outlook::StreamPassing::kGiven, index, id, name, stream);
        // An attachment without a stream is still a success with its number and name, so callers
        // must test the stream for null.
        if (!*stream) log_(OlLog::kWarn, "get_AttachmentItem: Attachment IStream pointer is NULL");
        return S_OK;
    } catch (...) {
        log_(OlLog::kError, FormatString("get_AttachmentItem: index %ld out of range.", static_cast<long>(index)));
        return E_FAIL;
    }
}

// Preset to 0, so no source or a failed policy question reads as "not a child", with S_OK.
STDMETHODIMP COutlookComposedMessage::get_IsChildOfSecureMessage(LONG* isChild)
{
    OlScope scope(log_, "get_IsChildOfSecureMessage");
    if (!isChild) return E_POINTER;
    *isChild = 0;
    try {
        if (!source_) return S_OK;
        ComPtr<IMessage> message;
        message.Attach(source_->message());
        *isChild = IsChildOfSecureMessage(message.Get()) ? 1 : 0;
    } catch (...) {
        log_(OlLog::kError, "get_IsChildOfSecureMessage: the policy could not be asked.");
    }
    return S_OK;
}

// Tells presence, not a tally: three recipients still give 1. No source or an exception gives 0.
STDMETHODIMP COutlookComposedMessage::get_RecipientAddressCount(LONG* count)
{
    OlScope scope(log_, "get_RecipientAddressCount");
    return Answer(count, 0, [&] { return source_ && !source_->NoRecipientsPresent() ? 1 : 0; });
}

STDMETHODIMP COutlookComposedMessage::get_BccAddressCount(LONG* count)
{
    OlScope scope(log_, "get_BccAddressCount");
    return Answer(count, 0, [&] { return source_ ? source_->bccRecipientsCount() : 0; });
}

// Also 1 or 0 rather than a count. No source or an exception gives 1, so doubt counts as
// unresolved.
STDMETHODIMP COutlookComposedMessage::get_UnresolvedAddressCount(LONG* count)
{
    OlScope scope(log_, "get_UnresolvedAddressCount");
    return Answer(count, 1, [&] { return !source_ || source_->CannotResolveRecipients() ? 1 : 0; });
}

// Tells whether any of the addresses belongs to the group, by asking gKrMapi. A failure after the
// lock ends as *match 0 with S_OK, so the caller cannot tell it from a plain no.
STDMETHODIMP COutlookComposedMessage::AddressesIntersectGroup(SAFEARRAY* addresses, BSTR group, LONG* match)
{
    OlScope scope(log_, "AddressesIntersectGroup");
    VARTYPE type = VT_EMPTY;
    // The element type must be BSTR because SafeArrayGetElement below writes into a BSTR variable.
    if (!addresses || FAILED(SafeArrayGetVartype(addresses, &type)) || type != VT_BSTR) return E_INVALIDARG;
    // Tested ahead of the lock, so that this return does not leave the array locked.
    if (!match) return E_POINTER;
    if (FAILED(SafeArrayLock(addresses))) return E_INVALIDARG;
    *match = 0;
    // From here errors are thrown rather than returned, so that control reaches the unlock at the
    // end.
    try {
        LONG lower = 0, upper = -1;
        if (FAILED(SafeArrayGetLBound(addresses, 1, &lower)) || FAILED(SafeArrayGetUBound(addresses, 1, &upper)))
            throw std::runtime_error("bounds");
        // Both bounds are inclusive and the lower need not be 0: 0 to 2 gives 3, 1 to 1 gives 1,
        // and the empty array 0 to -1 gives 0.
        const LONG count = upper - lower + 1;
        // No addresses meet no group: the directory is not asked.
        if (count > 0 && gKrMapi) {
            std::vector<std::string> copies;
            copies.reserve(static_cast<std::size_t>(count));
            for (LONG i = 0; i < count; ++i) {
                LONG at = lower + i;
                BSTR element = nullptr;
                // Returns a copy of the string, which is freed below once converted.
                if (FAILED(SafeArrayGetElement(addresses, &at, &element))) throw std::runtime_error("element");
                copies.push_back(KrBase::AStringFromW(std::u16string(platform::com::BstrView(element))));
                SysFreeString(element);
                log_(OlLog::kDebug,
                     FormatString("AddressesIntersectGroup: %ld %s", static_cast<long>(i), copies.back().c_str()));
            }
            // Gathered after `copies` is complete, since the pointers lead into its strings; it
            // must not change until IsMemberOfGroup returns.
            std::vector<const char*> pointers;
            for (const std::string& copy : copies) pointers.push_back(copy.c_str());
            const std::string name = KrBase::UTF8StringFromW(std::u16string(platform::com::BstrView(group)));
            int isMember = 0;
            // A result other than 0 leaves *match at 0.
            if (gKrMapi->IsMemberOfGroup(name.c_str(), pointers.data(), static_cast<int>(count), &isMember) == 0)
                *match = isMember;
        }
    } catch (...) {
        log_(OlLog::kError, "AddressesIntersectGroup: exception.");
        *match = 0;
    }
    SafeArrayUnlock(addresses);
    return S_OK;
}

// Answers 1 or 0, not a number of attachments; no source or an exception gives 0.
STDMETHODIMP COutlookComposedMessage::get_UnencryptableAttachmentCount(LONG* count)
{
    OlScope scope(log_, "get_UnencryptableAttachmentCount");
    return Answer(count, 0, [&] { return source_ && source_->ContainsUnencryptableAttachments() ? 1 : 0; });
}

// The attachment is found by index alone; the second argument, its id, is ignored.
STDMETHODIMP COutlookComposedMessage::UpdateAttachmentItem(LONG index, LONG, BSTR name, IUnknown* stream)
{
    OlScope scope(log_, "UpdateAttachmentItem");
    if (index < 0 || !stream) return E_FAIL;
    try {
        ComPtr<IStream> data;
        // The object must offer IStream. QueryInterface adds a reference, which `data` drops when
        // the call ends.
        if (FAILED(stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(&data))) || !data) return E_FAIL;
        PrepAttachmentTable().SetEncryptableAttachment(static_cast<std::size_t>(index), data.Get(),
                                                       std::u16string(platform::com::BstrView(name)));
        return S_OK;
    } catch (...) {
        log_(OlLog::kError, FormatString("UpdateAttachmentItem: index %ld failed.", static_cast<long>(index)));
        return E_FAIL;
    }
}

STDMETHODIMP COutlookComposedMessage::DoesMessageSupportActiveDirectoryEntries(LONG* supports)
{
    if (!supports) return E_POINTER;
    *supports = 1;
    return S_OK;
}

STDMETHODIMP COutlookComposedMessage::get_SMIMESignEncryptMode(KrmSMIMESignEncryptMode* mode)
{
    OlScope scope(log_, "get_SMIMESignEncryptMode");
    if (!mode) return E_POINTER;
    // The source's value is cast as it stands, so its numbers must match those of
    // KrmSMIMESignEncryptMode. No source or an exception gives krmSMIMEUnknown.
    try {
        *mode = static_cast<KrmSMIMESignEncryptMode>(source_ ? source_->smimeSignEncryptMode() : krmSMIMEUnknown);
    } catch (...) {
        *mode = krmSMIMEUnknown;
    }
    return S_OK;
}

// Works in two stages: the data is gathered while logging is suspended, then written once it has
// resumed, since lines written during the first stage would be held back. Exceptions end here, so
// a failed dump does not disturb the caller.
STDMETHODIMP COutlookComposedMessage::LogMessageData()
{
    if (customLevel_ != 2) return S_OK;
    try {
        KrScopeLogger trace("KrOutlook", "COutlookComposedMessage::raw_LogMessageData");
        std::string sender, subject;
        std::vector<std::string> lists[3];
        std::vector<std::string> attachmentNames;
        outlook::GatherQuietly(trace, [&] {
            if (source_) {
                sender = source_->sender();
                subject = KrBase::AStringFromW(source_->subject());
            }
            using CountOf = HRESULT (COutlookComposedMessage::*)(LONG*);
            using ItemOf = HRESULT (COutlookComposedMessage::*)(LONG, BSTR*);
            // The order To, Cc, Bcc must match `names` further down, as both are indexed by the
            // same k.
            const std::pair<CountOf, ItemOf> kinds[3] = {
                {&COutlookComposedMessage::get_ToAddressCount, &COutlookComposedMessage::get_ToAddressItem},
                {&COutlookComposedMessage::get_CcAddressCount, &COutlookComposedMessage::get_CcAddressItem},
                {&COutlookComposedMessage::get_BccAddressCount, &COutlookComposedMessage::get_BccAddressItem}};
            for (int k = 0; k < 3; ++k) {
                // Starts at 0, so a getter that fails skips the loop.
                LONG count = 0;
                (this->*kinds[k].first)(&count);
                for (LONG i = 0; i < count; ++i) {
                    BSTR item = nullptr;
                    if (SUCCEEDED((this->*kinds[k].second)(i, &item)))
                        lists[k].push_back(KrBase::AStringFromW(std::u16string(platform::com::BstrView(item))));
                    // Freed on failure too: SysFreeString accepts null.
                    SysFreeString(item);
                }
            }
            attachmentNames = outlook::AttachmentNames(*this);
        });
        KrLoggingManager::Module().GetLogger("KrOutlookVerbose.COutlookComposedMessage");
        log_(OlLog::kDebug, "Logging Composed Message Data:");
        log_(OlLog::kDebug, "From Address: " + sender);
        log_(OlLog::kDebug, "Subject: " + subject);
        const char* names[3] = {"ToRecipients", "CCRecipients", "BCCRecipients"};
        for (int k = 0; k < 3; ++k) {
            if (lists[k].empty()) {
                log_(OlLog::kDebug, std::string(names[k]) + ": No");
                continue;
            }
            log_(OlLog::kDebug, std::string(names[k]) + ": Yes");
            log_(OlLog::kDebug, FormatString("# of %s: %zu", names[k], lists[k].size()));
            // Two To addresses a and b give "# of ToRecipients: 2" and "ToRecipients: a;b;".
            log_(OlLog::kDebug, std::string(names[k]) + ": " + outlook::Joined(lists[k]));
        }
        if (attachmentNames.empty()) {
            log_(OlLog::kDebug, "Attachments: No");
        } else {
            log_(OlLog::kDebug, "Attachments: Yes");
            log_(OlLog::kDebug, FormatString("# of Attachments: %zu", attachmentNames.size()));
            log_(OlLog::kDebug, "Attachment Names: " + outlook::Joined(attachmentNames));
        }
    } catch (...) {
    }
    return S_OK;
}

/*
 * Presents a MAPI message to the decryptor as plain values: delivery time, subject, sender
 * addresses, attachment names and body. Most calls read the message afresh, but attachments are
 * opened together by WillAccessAttachments, which must run before their count or names are asked
 * for. They stay open until the next successful listing or destruction. Bodies are chosen by the
 * message's format, and their code pages are reported beside the text.
 */
#include "outlook/DecryptionSource.h"

#include "MapiBlock.h"
#include "OlLog.h"
#include "baselib/KrBase.h"
#include "outlook/KrMapi.h"
#include "outlook/OutlookMessage.h"

using outlook::MapiBlock;
using outlook::OlLog;
using outlook::OlScope;

namespace {

// File time of 1970-01-01 in 100-ns units since 1601.
constexpr long long kUnixEpochFileTime = 116444736000000000LL;

}  // namespace

DecryptionSource::~DecryptionSource() = default;

// Null unless a derived source overrides it, so callers must check.
IMessage* DecryptionSource::message()
{
    return nullptr;
}

OutlookDecryptionSource::OutlookDecryptionSource(IMessage* message, IMAPISession* session)
    : message_(message), session_(session)
{
    if (message_) message_->AddRef();
    if (session_) session_->AddRef();
}

// Attachments and their table are released before the message they were opened from.
OutlookDecryptionSource::~OutlookDecryptionSource()
{
    ReleaseAttachments();
    if (message_) message_->Release();
    if (session_) session_->Release();
}

unsigned long long OutlookDecryptionSource::DeliveryTime()
{
    OlScope scope(log_, "DeliveryTime");
    const ULONGLONG fileTime = OutlookMessage::MessageDeliveryTimeFromMessage(message_);
    if (fileTime == 0) return 0;
    // Turns 100-ns units since 1601 into whole seconds since 1970: 116444736010000000 less the
    // epoch is 10000000, which gives 1. Zero was returned above, so it stays "no time" instead of
    // becoming a huge number.
    return static_cast<unsigned long long>((static_cast<long long>(fileTime) - kUnixEpochFileTime) / 10000000LL);
}

std::u16string OutlookDecryptionSource::Subject()
{
    OlScope scope(log_, "Subject");
    return OutlookMessage::SubjectFromMessage(message_);
}

// The primary address comes first, then the others in the order they were found. The list is empty
// when there is no KrMapi or the lookup fails.
DecryptionSource::Addresses OutlookDecryptionSource::SenderAddresses()
{
    OlScope scope(log_, "SenderAddresses");
    Addresses out;
    if (!gKrMapi) return out;
    std::string primary;
    KrMapi::AddressList others;
    if (!gKrMapi->GetSenderSMTPAddressesFromIMessage(message_, primary, &others)) return out;
    out.push_back(KrBase::WStringFromA(primary));
    for (const std::string& address : others) out.push_back(KrBase::WStringFromA(address));
    return out;
}

void OutlookDecryptionSource::WillAccessAttachments()
{
    OlScope scope(log_, "WillAccessAttachments");
    if (!message_) return;
    IMAPITable* table = nullptr;
    if (FAILED(message_->GetAttachmentTable(0, &table)) || !table) return;
    SizedSPropTagArray(1, columns) = {1, {PR_ATTACH_NUM}};
    LPSRowSet rows = nullptr;
    if (FAILED(HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows))) {
        table->Release();
        return;
    }
    // The earlier listing is dropped only once the new rows are in hand, so a failed query leaves
    // the previous attachments usable.
    ReleaseAttachments();
    table_ = table;
    for (ULONG i = 0; rows && i < rows->cRows; ++i) {
        const SRow& row = rows->aRow[i];
        // A row whose number could not be read carries an error tag in place of PR_ATTACH_NUM and
        // is skipped.
        if (row.cValues != 1 || row.lpProps[0].ulPropTag != PR_ATTACH_NUM) continue;
        const int number = static_cast<int>(row.lpProps[0].Value.l);
        IAttach* attachment = nullptr;
        if (FAILED(message_->OpenAttach(static_cast<ULONG>(number), nullptr, MAPI_BEST_ACCESS, &attachment)) ||
            !attachment)
            continue;
        // Stays 0 when the method cannot be read, so such an attachment is passed over like one
        // that is not held by value.
        LONG method = 0;
        {
            MapiBlock<SPropValue> value;
            if (SUCCEEDED(HrGetOneProp(attachment, PR_ATTACH_METHOD, &value)) && value.get()) method = value->Value.l;
        }
        if (method != ATTACH_BY_VALUE) {
            attachment->Release();
            continue;
        }
        const std::u16string name =
            KrBase::WStringFromA(OutlookMessage::StringPropertyFromMessage(attachment, PR_ATTACH_LONG_FILENAME_A));
        log_(OlLog::kInfo, "WillAccessAttachments: " + KrBase::UTF8StringFromW(name));
        seen_[number] = 1;
        // The reference from OpenAttach passes to the map here; ReleaseAttachments gives it back.
        attachments_[number] = attachment;
        names_[number] = name;
        // Callers index into this list, not by attachment number: if 0, 1 and 2 exist and 1 is an
        // embedded message, the list is {0, 2} and index 1 means number 2.
        numbers_.push_back(number);
    }
    FreeProws(rows);
}

// Leaves everything empty and the table null, so it may be called repeatedly or before any
// listing.
void OutlookDecryptionSource::ReleaseAttachments()
{
    for (int number : numbers_) {
        auto found = attachments_.find(number);
        if (found != attachments_.end() && found->second) found->second->Release();
    }
    attachments_.clear();
    seen_.clear();
    names_.clear();
    numbers_.clear();
    if (table_) table_->Release();
    table_ = nullptr;
}

int OutlookDecryptionSource::OpenedAttachmentCount()
{
    return static_cast<int>(numbers_.size());
}

std::u16string OutlookDecryptionSource::AttachmentFilename(int index)
{
    // An index outside the last listing gives an empty name.
    if (index < 0 || index >= OpenedAttachmentCount()) return {};
    auto found = names_.find(numbers_[static_cast<std::size_t>(index)]);
    return found == names_.end() ? std::u16string() : found->second;
}

std::u16string OutlookDecryptionSource::MailBody(std::u16string& format, int& codepage)
{
    OlScope scope(log_, "MailBody");
    switch (OutlookMessage::FormatFromMessage(message_)) {
        case OLMF_TEXT:
            format = u"text/plain";
            return TextBody(codepage);
        case OLMF_HTML:
            format = u"text/html";
            return HtmlBody(codepage);
        default:
            // Any other format answers an empty format and body and leaves the code page as the
            // caller set it.
            format.clear();
            return {};
    }
}

std::u16string OutlookDecryptionSource::TextBody(int& codepage)
{
    OlScope scope(log_, "TextBody");
    UINT original = 0;
    std::u16string text = OutlookMessage::TextBodyFromMessage(message_, &original);
    // The text is already UTF-16; this number only reports the code page the message came in.
    codepage = static_cast<int>(original);
    return text;
}

std::u16string OutlookDecryptionSource::HtmlBody(int& codepage)
{
    OlScope scope(log_, "HtmlBody");
    UINT original = OutlookMessage::CodepageFromMessage(message_);
    // Two code pages are tracked: `working` is the one the HTML bytes are in and decodes them,
    // `original` is the one reported to the caller.
    UINT working = original;
    std::string html;
    if (OutlookMessage::MessageSupportsHTML(message_)) {
        html = OutlookMessage::HTMLBodyFromMessage(message_, &working, &original);
    } else {
        // Without HTML support in the store, the HTML is taken out of the RTF body instead.
        html =
            OutlookMessage::HTMLFromRTFBody(OutlookMessage::RTFBodyFromMessage(message_, &working, &original), working);
    }
    codepage = static_cast<int>(original);
    return html.empty() ? std::u16string() : KrBase::WStringFromCP(html, working);
}

// Unlike MailBody, this returns bytes, so `codepage` describes those bytes and `originalCodepage`
// the message. Plain text always goes out as UTF-8.
std::string OutlookDecryptionSource::ArchiveBody(std::string& format, std::string& originalFormat, int& codepage,
                                                 int& originalCodepage)
{
    OlScope scope(log_, "ArchiveBody");
    switch (OutlookMessage::FormatFromMessage(message_)) {
        case OLMF_TEXT: {
            originalFormat = format = "text/plain";
            codepage = CP_UTF8;
            return KrBase::UTF8StringFromW(TextBody(originalCodepage));
        }
        case OLMF_HTML: {
            originalFormat = "text/html";
            UINT cp = 0, original = 0;
            std::string body = OutlookMessage::RTFBodyFromMessage(message_, &cp, &original);
            // The RTF body is preferred when there is one; `originalFormat` still says HTML, so
            // the two formats can differ.
            if (!body.empty()) {
                format = "text/rtf";
            } else {
                format = "text/html";
                body = OutlookMessage::HTMLBodyFromMessage(message_, &cp, &original);
            }
            codepage = static_cast<int>(cp);
            originalCodepage = static_cast<int>(original);
            return body;
        }
        default:
            format.clear();
            return {};
    }
}

/*
 * Presents a received message to COM callers: senders, delivery time, bodies and archiveable
 * attachments, read from source_. PrepSenderAddresses and PrepAttachmentTable fetch on first
 * demand and keep the result in the object, while the bodies are read from the source on each
 * call. Exceptions stop at the COM methods and become E_FAIL or, for the sender count, 0 with
 * S_OK. LogMessageData collects the same data through these members for the verbose log.
 */
#include "outlook/OutlookReceivedMessage.h"

#include <ctime>
#include <stdexcept>

#include "MessageItems.h"
#include "baselib/KrBase.h"
#include "message/OlLog.h"
#include "outlook/DecryptionSource.h"
#include "outlook/KrOutlookModule.h"
#include "outlook/OutlookAttachmentTable.h"
#include "platform/com_bstr.h"

using outlook::OlLog;
using outlook::OlScope;

namespace {

// The time as local-time text; false when it cannot be converted.
bool LocalTimeText(unsigned long long seconds, std::string& text)
{
    // Takes the value as seconds since 1970: 0 gives "1970-01-01 00:00:00" where local time is
    // UTC.
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    // localtime_r fills the caller's own struct, so threads do not share a buffer. It returns null
    // when the year does not fit.
    if (!localtime_r(&time, &local)) return false;
    char line[64];
    // strftime returns 0 when the text does not fit; this format needs 19 characters and the
    // terminator. `text` is set on success only.
    if (std::strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S", &local) == 0) return false;
    text = line;
    return true;
}

}  // namespace

COutlookReceivedMessage::COutlookReceivedMessage() : Object(&KrOutlookModule::Instance().Objects())
{
    // Read once per object; LogMessageData writes its dump only when the value is 2.
    customLevel_ = KrBase::GetUserRegistryDword(u"Software\\Orvanta\\KrLogging", u"CustomLevel", 0);
}

COutlookReceivedMessage::~COutlookReceivedMessage() = default;

// Keeps the list after the first fetch. An empty result is not remembered as fetched, so the
// source is asked again next time. Without a source the list is empty, and exceptions go on to the
// caller.
const std::vector<std::u16string>& COutlookReceivedMessage::PrepSenderAddresses()
{
    if (senders_.empty() && source_) senders_ = source_->SenderAddresses();
    return senders_;
}

OutlookAttachmentTable& COutlookReceivedMessage::PrepAttachmentTable()
{
    if (!attachments_) {
        if (!source_) throw std::runtime_error("no source");
        // The pointer from message() is passed straight on: no reference is taken or released
        // here, unlike in the composed message.
        attachments_ = std::make_shared<OutlookAttachmentTable>(source_->message());
    }
    return *attachments_;
}

// Gives the first sender. With no sender the result is S_OK and a null BSTR, which by COM
// convention stands for an empty string.
STDMETHODIMP COutlookReceivedMessage::get_SenderAddress(BSTR* address)
{
    OlScope scope(log_, "get_SenderAddress");
    if (!address) return E_POINTER;
    try {
        const auto& senders = PrepSenderAddresses();
        *address = senders.empty() ? nullptr : outlook::NewBstr(senders.front());
        return S_OK;
    } catch (...) {
        *address = nullptr;
        return E_FAIL;
    }
}

STDMETHODIMP COutlookReceivedMessage::get_ReceivedTime(ULONGLONG* time)
{
    OlScope scope(log_, "get_ReceivedTime");
    if (!time) return E_POINTER;
    try {
        *time = source_ ? source_->DeliveryTime() : 0;
        std::string text;
        // Serves the log only: a time that cannot be converted is still returned with S_OK.
        if (LocalTimeText(*time, text)) log_(OlLog::kDebug, "get_ReceivedTime: DeliveryTime = " + text + ".");
        return S_OK;
    } catch (...) {
        *time = 0;
        return E_FAIL;
    }
}

STDMETHODIMP COutlookReceivedMessage::get_AttachmentCount(LONG* count)
{
    OlScope scope(log_, "get_AttachmentCount");
    if (!count) return E_POINTER;
    try {
        *count = static_cast<LONG>(PrepAttachmentTable().ArchiveableAttachCount());
        return S_OK;
    } catch (...) {
        *count = 0;
        log_(OlLog::kError, "get_AttachmentCount: the attachment table cannot be read.");
        return E_FAIL;
    }
}

// Indexes the archiveable list that get_AttachmentCount counts. *stream is cleared first, so after
// a later failure the caller finds null there; *id and *name are not preset.
STDMETHODIMP COutlookReceivedMessage::get_AttachmentItem(LONG index, LONG* id, BSTR* name, IUnknown** stream)
{
    OlScope scope(log_, "get_AttachmentItem");
    if (!id || !name || !stream) return E_POINTER;
    *stream = nullptr;
    if (index < 0) return E_FAIL;
    try {
        // kLent, because this getter lends the table's own reference: HandOutAttachment adds one
        // for the caller to release. Without it the caller's Release would drop the table's
        // reference.
        outlook::HandOutAttachment(PrepAttachmentTable(), &OutlookAttachmentTable::GetArchiveableAttachment,
                                   outlook::StreamPassing::kLent, index, id, name, stream);
        return S_OK;
    } catch (...) {
        log_(OlLog::kError, FormatString("get_AttachmentItem: index %ld out of range.", static_cast<long>(index)));
        return E_FAIL;
    }
}

STDMETHODIMP COutlookReceivedMessage::get_Body(BSTR* format, LONG* originalCodepage, BSTR* body)
{
    OlScope scope(log_, "get_Body");
    if (!format || !originalCodepage || !body) return E_POINTER;
    if (!source_) return E_FAIL;
    try {
        std::u16string type;
        int codepage = 0;
        // Read before the outputs are set, so an exception from the source leaves them untouched.
        std::u16string text = source_->MailBody(type, codepage);
        *format = outlook::NewBstr(type);
        *originalCodepage = codepage;
        *body = outlook::NewBstr(text);
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

// An exception gives 0 with S_OK, so a failure looks like a message without senders.
STDMETHODIMP COutlookReceivedMessage::get_SenderAddressCount(LONG* count)
{
    OlScope scope(log_, "get_SenderAddressCount");
    if (!count) return E_POINTER;
    try {
        *count = static_cast<LONG>(PrepSenderAddresses().size());
    } catch (...) {
        *count = 0;
    }
    return S_OK;
}

STDMETHODIMP COutlookReceivedMessage::get_SenderAddressItem(LONG index, BSTR* address)
{
    OlScope scope(log_, "get_SenderAddressItem");
    if (!address) return E_POINTER;
    try {
        const auto& senders = PrepSenderAddresses();
        // Valid indexes run from 0 to size - 1; with one sender only 0 is accepted.
        if (index < 0 || static_cast<std::size_t>(index) >= senders.size()) {
            log_(OlLog::kError,
                 FormatString("get_SenderAddressItem: index not in range. index = %ld", static_cast<long>(index)));
            return E_FAIL;
        }
        *address = outlook::NewBstr(senders[static_cast<std::size_t>(index)]);
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

STDMETHODIMP COutlookReceivedMessage::get_TextBody(LONG* originalCodepage, BSTR* body)
{
    OlScope scope(log_, "get_TextBody");
    if (!originalCodepage || !body) return E_POINTER;
    if (!source_) return E_FAIL;
    try {
        int codepage = 0;
        std::u16string text = source_->TextBody(codepage);
        *originalCodepage = codepage;
        *body = outlook::NewBstr(text);
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

// Looks up the first occurrence of four block markers and logs which exist and in what order;
// nothing else depends on it. With a message block wrapped round a secure one, say begins at 10
// and 60 and ends at 500 (secure) and 540 (message), it logs "before" for the begins and "*NOT*
// before" for the ends. A missing message marker also logs "*NOT* before".
void COutlookReceivedMessage::LogMarkers(const std::u16string& html)
{
    const std::size_t beginMessage = html.find(u"BEGIN ORVANTA MESSAGE BLOCK ");
    const std::size_t beginSecure = html.find(u"BEGIN ORVANTA SECURE BLOCK ");
    const std::size_t endSecure = html.find(u"END ORVANTA SECURE BLOCK ");
    const std::size_t endMessage = html.find(u"END ORVANTA MESSAGE BLOCK ");
    constexpr std::size_t none = std::u16string::npos;
    if (beginMessage != none) log_(OlLog::kDebug, "Found Begin Orvanta Message block");
    if (beginSecure != none) {
        log_(OlLog::kDebug, "Found Begin Orvanta Secure block");
        log_(OlLog::kDebug, beginMessage != none && beginMessage < beginSecure
                                ? "BeginMsgBlock before BeginSecBlock"
                                : "BeginMsgBlock *NOT* before BeginSecBlock");
    }
    if (endMessage != none) log_(OlLog::kDebug, "Found End Orvanta Message block");
    if (endSecure != none) {
        log_(OlLog::kDebug, "Found End Orvanta Secure block");
        log_(OlLog::kDebug, endMessage != none && endMessage < endSecure ? "EndMsgBlock before EndSecBlock"
                                                                         : "EndMsgBlock *NOT* before EndSecBlock");
    }
    // Judged by the absence of all four markers; a single one suppresses this line.
    if (beginMessage == none && beginSecure == none && endSecure == none && endMessage == none)
        log_(OlLog::kDebug, "*NO* Begin/End Orvanta tags. Insecure message");
}

STDMETHODIMP COutlookReceivedMessage::get_HTMLBody(LONG* originalCodepage, BSTR* body)
{
    OlScope scope(log_, "get_HTMLBody");
    if (!originalCodepage || !body) return E_POINTER;
    if (!source_) return E_FAIL;
    try {
        int codepage = 0;
        std::u16string html = source_->HtmlBody(codepage);
        // Runs on the text as read, before it is handed out, and does not alter it.
        LogMarkers(html);
        *originalCodepage = codepage;
        *body = outlook::NewBstr(html);
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

// Gathers with logging suspended, then writes after it has resumed. Exceptions are dropped, so the
// dump does not make the call fail.
STDMETHODIMP COutlookReceivedMessage::LogMessageData()
{
    if (customLevel_ != 2) return S_OK;
    try {
        KrScopeLogger trace("KrOutlook", "COutlookReceivedMessage::raw_LogMessageData");
        std::string senders, subject, received;
        std::vector<std::string> names;
        LONG attachments = 0;
        outlook::GatherQuietly(trace, [&] {
            LONG count = 0;
            // Called first because it fills senders_, which the loop then reads directly; the
            // second bound keeps the loop inside the vector.
            get_SenderAddressCount(&count);
            for (LONG i = 0; i < count && static_cast<std::size_t>(i) < senders_.size(); ++i)
                senders += KrBase::AStringFromW(senders_[static_cast<std::size_t>(i)]) + ";";
            if (source_) {
                subject = KrBase::AStringFromW(source_->Subject());
                // If the time cannot be converted, `received` stays empty and the dump shows a
                // blank time.
                LocalTimeText(source_->DeliveryTime(), received);
            }
            names = outlook::AttachmentNames(*this, &attachments);
        });
        KrLoggingManager::Module().GetLogger("KrOutlookVerbose.COutlookReceivedMessage");
        log_(OlLog::kDebug, "Logging Received Message Data:");
        log_(OlLog::kDebug, "From Address: " + senders);
        log_(OlLog::kDebug, "Subject: " + subject);
        log_(OlLog::kDebug, "Received Time: " + received);
        // Goes by the count the message told, not by the names: an attachment whose item could not
        // be read is counted but missing from the list, so 3 may stand beside two names.
        if (attachments > 0) {
            log_(OlLog::kDebug, "Attachments: Yes");
            log_(OlLog::kDebug, FormatString("# of Attachments: %d", static_cast<int>(attachments)));
            log_(OlLog::kDebug, "AttachmentNames: " + outlook::Joined(names));
        } else {
            log_(OlLog::kDebug, "Attachments: No");
        }
    } catch (...) {
    }
    return S_OK;
}

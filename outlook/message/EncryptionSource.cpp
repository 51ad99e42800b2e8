/*
 * Reads from an Outlook message what encryption needs: sender, subject, recipients, body with its
 * code pages, attachments and S/MIME state. Much of it is worked out on first request and kept in
 * members: recipients are resolved once, the format is detected through a chain of tests, and
 * content() picks its reader by that format. RTF has no reader in content(); body() therefore
 * first lets the message pass for HTML, or failing that for text, which drops the cached content
 * and overrides the format. The base class supplies cautious defaults for sources with no message
 * behind them.
 */
#include "outlook/EncryptionSource.h"

#include <cctype>
#include <cstring>
#include <memory>

#include "MapiBlock.h"
#include "OlLog.h"
#include "baselib/KrBase.h"
#include "mailcom/KrCOM2Lib.h"
#include "outlook/KrGlobals.h"
#include "outlook/MessageHandler.h"
#include "outlook/OutlookMessage.h"
#include "outlook/OutlookSession.h"

using outlook::OlLog;
using outlook::OlScope;
using outlook::RowSet;
using platform::com::ComPtr;

namespace {

constexpr const char* kVotingResponse = "<html>\n<head><title>VotingResponse</title></head>\n<body></body>\n</html>";
constexpr std::size_t kRtfFormatWindow = 200;

// The first of the two markup starts the mail client writes; npos when there is neither.
std::size_t MarkupStart(const std::string& html)
{
    // npos is the largest size_t, so the smaller value is the earliest hit even when one search
    // fails: with npos and 12 the result is 12, and with two misses it is npos.
    std::size_t upper = html.find("<HTML>");
    std::size_t lower = html.find("<html>");
    return upper < lower ? upper : lower;
}

// An embedded picture: "{\pict" followed by something other than a letter (or by nothing).
bool HasEmbeddedPicture(const std::string& rtf)
{
    static const std::string kPict = "{\\pict";
    // An RTF control word runs on through letters, so a letter after the match means a different,
    // longer word and the search goes on. A backslash or a digit ends the word and counts as a
    // picture, as does the end of the text.
    for (std::size_t at = rtf.find(kPict); at != std::string::npos; at = rtf.find(kPict, at + 1)) {
        std::size_t next = at + kPict.size();
        if (next >= rtf.size() || !std::isalpha(static_cast<unsigned char>(rtf[next]))) return true;
    }
    return false;
}

}  // namespace

EncryptionSource::~EncryptionSource() = default;

IMessage* EncryptionSource::message()
{
    return nullptr;
}

// The defaults here and below assume the worst: recipients unresolvable, none present, blind
// copies present. A derived source has to override them to report anything better.
bool EncryptionSource::CannotResolveRecipients()
{
    return true;
}

bool EncryptionSource::NoRecipientsPresent()
{
    return true;
}

bool EncryptionSource::BccRecipientsPresent()
{
    return true;
}

// Null is this default's way to say there is no list; the Outlook source throws
// UnresolvedRecipientException instead and does not return null.
const RecipientArray* EncryptionSource::recipientInfo()
{
    return nullptr;
}

OutlookEncryptionSource::OutlookEncryptionSource(IMessage* message) : message_(message)
{
    if (message_) message_->AddRef();
}

OutlookEncryptionSource::~OutlookEncryptionSource()
{
    if (message_) message_->Release();
}

// The caller receives a reference of its own and has to release it. The source's reference is
// untouched, and a null message comes back as null.
IMessage* OutlookEncryptionSource::message()
{
    OlScope scope(log_, "message");
    if (message_) message_->AddRef();
    return message_;
}

std::string OutlookEncryptionSource::sender()
{
    OlScope scope(log_, "sender");
    // An empty sender_ means not found yet. After an exception it stays empty, so the caller gets
    // an empty string and the next call asks again.
    if (sender_.empty() && gKrMapi) {
        log_(OlLog::kDebug, "sender: Calling KrMapi::GetOutlookSenderForEncryption.");
        try {
            sender_ = gKrMapi->GetOutlookSenderForEncryption(message_);
        } catch (...) {
            log_(OlLog::kError, "sender: KrMapi::GetOutlookSenderForEncryption failed.");
        }
    }
    return sender_;
}

std::u16string OutlookEncryptionSource::subject()
{
    OlScope scope(log_, "subject");
    return OutlookMessage::SubjectFromMessage(message_);
}

std::string OutlookEncryptionSource::utf8Subject()
{
    OlScope scope(log_, "utf8Subject");
    return KrBase::UTF8StringFromW(subject());
}

// Reads the recipient table on each call, without resolving addresses. A failure is logged or
// swallowed and gives 0, the same value as a message without blind copies.
int OutlookEncryptionSource::bccRecipientsCount()
{
    OlScope scope(log_, "bccRecipientsCount");
    int count = 0;
    try {
        ComPtr<IMAPITable> table;
        if (!message_ || FAILED(message_->GetRecipientTable(0, &table)) || !table) {
            log_(OlLog::kError, "bccRecipientsCount: MESSAGE::GetRecipientTable Failed");
            return 0;
        }
        if (!gKrMapi || FAILED(gKrMapi->GetBCCRecipientsCount(table.Get(), &count))) count = 0;
    } catch (...) {
        log_(OlLog::kError, "bccRecipientsCount: MESSAGE::GetRecipientTable Failed");
        count = 0;
    }
    log_(OlLog::kDebug, FormatString("bccRecipientsCount: %d", count));
    return count;
}

void OutlookEncryptionSource::ResolveRecipients()
{
    OlScope scope(log_, "ResolveRecipients");
    // One attempt per object, whether it succeeds or not: later callers get the stored outcome.
    if (resolved_) return;
    resolved_ = true;
    // Failure is assumed before the work starts, so each early return and each exception leaves
    // the flag set; only the last step of the try block clears it.
    resolutionFailed_ = true;
    try {
        ComPtr<IMAPITable> table;
        if (!message_ || FAILED(message_->GetRecipientTable(0, &table)) || !table) {
            log_(OlLog::kError, "ResolveRecipients: MESSAGE::GetRecipientTable Failed");
            return;
        }
        // GetRecipients appends to the array and can throw part way, so recipients_ may hold half
        // a list after a failure. Readers have to check resolutionFailed_ first, as
        // recipientInfo() does.
        recipients_.clear();
        if (!gKrMapi || FAILED(gKrMapi->GetRecipients(table.Get(), recipients_))) {
            log_(OlLog::kError, "ResolveRecipients: KrMapi::GetRecipients Failed");
            return;
        }
        resolutionFailed_ = false;
    } catch (...) {
        log_(OlLog::kError, "ResolveRecipients: KrMapi::GetRecipients Failed");
    }
}

// The returned pointer refers to a member and is good only as long as the source lives.
const RecipientArray* OutlookEncryptionSource::recipientInfo()
{
    OlScope scope(log_, "recipientInfo");
    ResolveRecipients();
    if (resolutionFailed_) throw UnresolvedRecipientException();
    return &recipients_;
}

bool OutlookEncryptionSource::CannotResolveRecipients()
{
    OlScope scope(log_, "CannotResolveRecipients");
    ResolveRecipients();
    return resolutionFailed_;
}

// False can also mean that the recipients could not be resolved. That state is reported by
// CannotResolveRecipients(), so a caller needs both answers.
bool OutlookEncryptionSource::NoRecipientsPresent()
{
    OlScope scope(log_, "NoRecipientsPresent");
    try {
        return recipientInfo()->size() < 1;
    } catch (const UnresolvedRecipientException&) {
        return false;
    }
}

// Unresolved recipients give false, since CannotResolveRecipients() reports them; any other
// exception gives true, so that blind copies are assumed when the lists could not be built.
bool OutlookEncryptionSource::BccRecipientsPresent()
{
    OlScope scope(log_, "BccRecipientsPresent");
    try {
        PrepRecipientLists();
        return !bcc_.empty();
    } catch (const UnresolvedRecipientException&) {
        return false;
    } catch (...) {
        return true;
    }
}

void OutlookEncryptionSource::PrepRecipientLists()
{
    // Any filled list means the split has been done. For a message without recipients all three
    // stay empty and the loop runs again, which costs little because the resolution itself is
    // kept.
    if (!to_.empty() || !cc_.empty() || !bcc_.empty()) return;
    for (const RecipientEntry& entry : *recipientInfo()) {
        Addresses* list = entry.recipientType == MAPI_TO    ? &to_
                          : entry.recipientType == MAPI_CC  ? &cc_
                          : entry.recipientType == MAPI_BCC ? &bcc_
                                                            : nullptr;
        // An entry whose type equals none of the three constants gets no list and is left out.
        if (list) list->push_back(KrBase::WStringFromA(entry.address));
    }
}

EncryptionSource::Addresses OutlookEncryptionSource::ToRecipients()
{
    OlScope scope(log_, "ToRecipients");
    PrepRecipientLists();
    return to_;
}

EncryptionSource::Addresses OutlookEncryptionSource::CcRecipients()
{
    OlScope scope(log_, "CcRecipients");
    PrepRecipientLists();
    return cc_;
}

EncryptionSource::Addresses OutlookEncryptionSource::BccRecipients()
{
    OlScope scope(log_, "BccRecipients");
    PrepRecipientLists();
    return bcc_;
}

int OutlookEncryptionSource::formatFromFormatProperty()
{
    switch (OutlookMessage::FormatFromMessage(message_)) {
        case OLMF_TEXT:
            return ESF_TEXT;
        case OLMF_HTML:
            return ESF_HTML;
        case OLMF_RTF:
            return ESF_RTF;
        default:
            return ESF_UNKNOWN;
    }
}

// Catches its own exceptions, because one that reached format() would end the whole chain there;
// returning ESF_UNKNOWN lets the tests of the bodies still run.
int OutlookEncryptionSource::formatFromEditorType()
{
    try {
        switch (OutlookMessage::MessageEditorType()) {
            case 1:
                return ESF_TEXT;
            case 2:
                return ESF_HTML;
            case 3:
                return ESF_RTF;
            default:
                return ESF_UNKNOWN;  // the word processor as editor, or no answer
        }
    } catch (...) {
        return ESF_UNKNOWN;
    }
}

int OutlookEncryptionSource::formatFromRtfBody()
{
    UINT codePage = 0, original = 0;
    std::string rtf = OutlookMessage::RTFBodyFromMessage(message_, &codePage, &original);
    if (rtf.empty()) return ESF_UNKNOWN;
    // Only the first 200 bytes are searched, so that the same words further down in the body text
    // cannot decide the format.
    rtf.resize(std::min(rtf.size(), kRtfFormatWindow));
    // The order matters: RTF text itself opens with the rtf word, so testing that first would hide
    // the other two. A body starting with {\rtf1\ansi\fromhtml1 therefore gives ESF_HTML, and
    // ESF_RTF is left for RTF that was not made from text or HTML.
    if (rtf.find("\\fromtext") != std::string::npos) return ESF_TEXT;
    if (rtf.find("\\fromhtml") != std::string::npos) return ESF_HTML;
    if (rtf.find("\\rtf") != std::string::npos) return ESF_RTF;
    return ESF_UNKNOWN;
}

int OutlookEncryptionSource::formatFromHtmlBody()
{
    UINT codePage = 0, original = 0;
    return OutlookMessage::HTMLBodyFromMessage(message_, &codePage, &original).empty() ? ESF_UNKNOWN : ESF_HTML;
}

int OutlookEncryptionSource::formatFromTextBody()
{
    UINT original = 0, textCodePage = 0;
    return OutlookMessage::TextBodyFromMessage(message_, &original, &textCodePage).empty() ? ESF_UNKNOWN : ESF_TEXT;
}

// Tries the sources from the most explicit to the weakest: the format property, the editor type,
// the RTF header, then whether an HTML or a text body exists at all. The first known answer is
// cached. ESF_UNKNOWN is not, so the next call runs the chain again.
int OutlookEncryptionSource::format()
{
    OlScope scope(log_, "format");
    if (format_ != ESF_UNKNOWN) return format_;
    try {
        for (int (OutlookEncryptionSource::*step)() :
             {&OutlookEncryptionSource::formatFromFormatProperty, &OutlookEncryptionSource::formatFromEditorType,
              &OutlookEncryptionSource::formatFromRtfBody, &OutlookEncryptionSource::formatFromHtmlBody,
              &OutlookEncryptionSource::formatFromTextBody}) {
            format_ = (this->*step)();
            if (format_ != ESF_UNKNOWN) break;
        }
    } catch (...) {
        format_ = ESF_UNKNOWN;
    }
    log_(OlLog::kDebug, FormatString("format: %d", format_));
    return format_;
}

const char* OutlookEncryptionSource::contentType()
{
    switch (format()) {
        case ESF_TEXT:
            return "text/plain";
        case ESF_HTML:
            return "text/html";
        case ESF_RTF:
            return "text/rtf";
        default:
            return "text/unknown";
    }
}

// Fills content_ and both code pages in one of three ways: from the HTML body, from a native body
// of HTML type, or by converting the RTF body. contentCodepage_ tells how the bytes in content_
// are encoded, originalCodepage_ which code page the message is held to have come from.
void OutlookEncryptionSource::BuildHtmlContent()
{
    if (OutlookMessage::MessageSupportsHTML(message_)) {
        UINT codePage = 0, original = 0;
        content_ = OutlookMessage::HTMLBodyFromMessage(message_, &codePage, &original);
        contentCodepage_ = static_cast<int>(codePage);
        originalCodepage_ = static_cast<int>(original);
        // Whatever the mail client put before the markup goes; only the first markup start counts,
        // so that a quoted document deeper in the message stays.
        std::size_t start = MarkupStart(content_);
        if (start != std::string::npos && start > 0) content_.erase(0, start);
    } else {
        std::string native;
        ULONG type = 0;
        UINT nativeCodePage = 0;
        // A native body of any other type is ignored, and the RTF body is converted instead.
        if (NativeDataArrayFromMessage(message_, native, type, nativeCodePage) && type == MAPI_NATIVE_BODY_TYPE_HTML) {
            content_ = std::move(native);
            contentCodepage_ =
                static_cast<int>(nativeCodePage ? nativeCodePage : OutlookMessage::CodepageFromMessage(message_));
        } else {
            UINT codePage = 0, original = 0;
            std::string rtf = OutlookMessage::RTFBodyFromMessage(message_, &codePage, &original);
            content_ = OutlookMessage::HTMLFromRTFBody(std::move(rtf), codePage);
            contentCodepage_ = static_cast<int>(codePage);
        }
        // These two ways yield a single code page, so it serves as the original one too until the
        // check below.
        originalCodepage_ = contentCodepage_;
    }
    // UTF-8 may only be the form the body was delivered in, so the markup is asked for its own
    // code page. If detection returns 28591, the original becomes 28591 while contentCodepage_
    // stays as it was; 0 means nothing was found and changes nothing.
    if (originalCodepage_ == CP_UTF8) {
        if (UINT detected = KrBase::DetectCodePageInHTML(content_)) originalCodepage_ = static_cast<int>(detected);
    }
    // A voting response may have no body at all. It gets a small fixed page here, before content()
    // would put a single space in its place.
    if (content_.empty() && OutlookMessage::IsVotingResponse(message_)) content_ = kVotingResponse;
}

// The pointer belongs to content_ and goes stale once ForgetContent() runs, which happens when
// either masquerade is switched. RTF and unknown formats give null, so RTF callers have to switch
// on a masquerade first.
const char* OutlookEncryptionSource::content()
{
    OlScope scope(log_, "content");
    if (!content_.empty()) return content_.c_str();
    const int kind = format();
    if (kind == ESF_TEXT) {
        UINT original = 0, textCodePage = 0;
        content_ = OutlookMessage::TextBodyFromMessage(message_, &original, &textCodePage);
        contentCodepage_ = static_cast<int>(textCodePage);
        originalCodepage_ = static_cast<int>(original);
        if (originalCodepage_ == CP_UTF8) {
            if (UINT detected = KrBase::DetectCodePageInText(content_)) originalCodepage_ = static_cast<int>(detected);
        }
    } else if (kind == ESF_HTML) {
        BuildHtmlContent();
    } else {
        return nullptr;
    }
    // Content that was read is never left empty: an empty content_ means not read yet to the test
    // at the top, and contentLength() gives at least 1 for a text or HTML body.
    if (content_.empty()) content_.assign(1, ' ');
    if (contentCodepage_ == 0) contentCodepage_ = static_cast<int>(OutlookMessage::CodepageFromMessage(message_));
    if (originalCodepage_ == 0) {
        originalCodepage_ = static_cast<int>(OutlookMessage::CodepageFromMessage(message_));
        contentCodepage_ = originalCodepage_;
    }
    log_(OlLog::kDebug, FormatString("content: %zu bytes in code page %d (original %d)", content_.size(),
                                     contentCodepage_, originalCodepage_));
    return content_.c_str();
}

// Returns -1 when content() has nothing to offer. The length is in bytes of the content code page,
// not in characters.
int OutlookEncryptionSource::contentLength()
{
    const char* text = content();
    return text ? static_cast<int>(content_.size()) : -1;
}

// Zero means not read yet, so asking for the code page may load the whole body. It is still zero
// afterwards when content() returned null.
int OutlookEncryptionSource::contentCodepage()
{
    if (contentCodepage_ == 0) content();
    return contentCodepage_;
}

int OutlookEncryptionSource::contentOriginalCodepage()
{
    if (originalCodepage_ == 0) content();
    return originalCodepage_;
}

// The three members are reset together because an empty content_ and a zero code page are what
// make content() and the code page getters read again.
void OutlookEncryptionSource::ForgetContent()
{
    content_.clear();
    contentCodepage_ = 0;
    originalCodepage_ = 0;
}

void OutlookEncryptionSource::SetRTFMasqueradingAsHTML(bool on)
{
    OlScope scope(log_, "SetRTFMasqueradingAsHTML");
    if (on) {
        // format() stands last because it may have to read message bodies; the cheaper tests rule
        // out most of the work first. A text masquerade that is already on blocks this one, so at
        // most one is active.
        if (asText_ || asHtml_ || gGlobals.m_versionLevel < 7 || !OutlookMessage::MessageSupportsHTML(message_) ||
            format() != ESF_RTF) {
            return;
        }
        // Without this, content() would go on returning what was cached under the previous format.
        ForgetContent();
        format_ = ESF_HTML;
        asHtml_ = true;
    } else if (asHtml_ && format_ == ESF_HTML) {
        ForgetContent();
        // Unknown rather than ESF_RTF, so that the next format() call detects the real format
        // again.
        format_ = ESF_UNKNOWN;
        asHtml_ = false;
    }
}

// Works like the HTML switch but without asking for a version or for HTML support, which makes it
// the fallback body() can use where the HTML masquerade is refused.
void OutlookEncryptionSource::SetRTFMasqueradingAsText(bool on)
{
    OlScope scope(log_, "SetRTFMasqueradingAsText");
    if (on) {
        if (asHtml_ || asText_ || format() != ESF_RTF) return;
        ForgetContent();
        format_ = ESF_TEXT;
        asText_ = true;
    } else if (asText_ && format_ == ESF_TEXT) {
        ForgetContent();
        format_ = ESF_UNKNOWN;
        asText_ = false;
    }
}

// Returns the body as UTF-16, with the format it is presented in, the format it came from and the
// original code page. For an RTF message it switches on a masquerade that stays on after the
// return, so format() and content() then answer for the HTML or text view.
std::u16string OutlookEncryptionSource::body(std::u16string& format, std::u16string& originalFormat, int& codepage)
{
    OlScope scope(log_, "body");
    if (this->format() == ESF_RTF) {
        SetRTFMasqueradingAsHTML(true);
        if (asHtml_) {
            originalFormat = u"text/rtf";
        } else {
            SetRTFMasqueradingAsText(true);
            if (asText_) originalFormat = u"text/rtf";
        }
    }
    // Must come after the masquerade, or it would name RTF while the text returned is HTML or
    // plain text.
    const char* type = contentType();
    const char* text = content();
    const int textCodepage = contentCodepage();
    const int original = contentOriginalCodepage();
    // Decoded with the code page the bytes are in, while the caller is told the original one:
    // content held in 65001 whose original is 1252 is decoded as 65001, and codepage becomes 1252.
    std::u16string result = text ? KrBase::WStringFromCP(content_, static_cast<UINT>(textCodepage)) : std::u16string();
    format = KrBase::WStringFromA(type ? type : "text/plain");
    // For a body that is not RTF the two formats are the same, unless the caller passed in a
    // value, which is kept.
    if (originalFormat.empty()) originalFormat = format;
    codepage = original;
    return result;
}

// True when an embedded attachment would stand in the way. Above version level 4 any embedded one
// does; at 4 and below, one used as the background of an HTML body is let through.
bool OutlookEncryptionSource::ContainsEmbeddedAttachments()
{
    ComPtr<IMAPITable> table;
    if (!message_ || FAILED(message_->GetAttachmentTable(0, &table)) || !table) {
        log_(OlLog::kError, "ContainsEmbeddedAttachments: MESSAGE::GetAttachmentTable Failed.");
        return false;
    }
    SizedSPropTagArray(1, columns) = {1, {PR_ATTACH_NUM}};
    RowSet rows;
    if (FAILED(HrQueryAllRows(table.Get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows)) ||
        !rows.get()) {
        log_(OlLog::kError, "ContainsEmbeddedAttachments: HrQueryAllRows Failed.");
        return false;
    }
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SRow& row = rows->aRow[i];
        // MAPI puts an error tag in the column when a row lacks the property, so the number may be
        // read only after the tag matches.
        if (row.cValues == 0 || row.lpProps[0].ulPropTag != PR_ATTACH_NUM) continue;
        ComPtr<IAttach> attachment;
        if (FAILED(message_->OpenAttach(row.lpProps[0].Value.ul, nullptr, MAPI_MODIFY, &attachment)) || !attachment) {
            log_(OlLog::kError, "ContainsEmbeddedAttachments: MESSAGE::OpenAttach Failed.");
            continue;
        }
        if (!OutlookMessage::AttachmentIsEmbedded(attachment.Get())) continue;
        if (gGlobals.m_versionLevel > 4) return true;
        // Older clients carry an HTML background image, which the markup names by content id.
        const std::string id = OutlookMessage::AttachmentContentId(attachment.Get());
        // contentLength() also loads content_, so it has to run before the search. With id bg01, a
        // body containing background=cid:bg01 passes and the loop goes on to the next attachment;
        // an empty id cannot be looked up and counts as embedded.
        if (format() != ESF_HTML || contentLength() < 1 || id.empty() ||
            content_.find("background=cid:" + id) == std::string::npos) {
            return true;
        }
    }
    return false;
}

bool OutlookEncryptionSource::ContainsUnencryptableAttachments()
{
    OlScope scope(log_, "ContainsUnencryptableAttachments");
    try {
        int count = 0;
        // CheckAttachments counts the attachments that are not stored by value, so a single one is
        // enough.
        if (gKrMapi && SUCCEEDED(gKrMapi->CheckAttachments(message_, &count)) && count > 0) {
            log_(OlLog::kDebug, "ContainsUnencryptableAttachments: general attachments.");
            return true;
        }
        if (ContainsEmbeddedAttachments()) return true;
        // Under the HTML masquerade the message is really RTF, whose pictures sit inside the body
        // and not in the attachment table, so the RTF text itself is searched.
        if (asHtml_) {
            UINT codePage = 0, original = 0;
            if (HasEmbeddedPicture(OutlookMessage::RTFBodyFromMessage(message_, &codePage, &original))) return true;
        }
    } catch (...) {
        log_(OlLog::kError, "ContainsUnencryptableAttachments: exception.");
    }
    return false;
}

// Classifies a message as encrypted, signed in one of two ways, or neither, from its message class
// and content type. krmSMIMEUnknown means that it could not be examined, for instance because it
// has no entry id; this differs from krmSMIMENoSignNoEncrypt, the answer for a message of another
// class.
int OutlookEncryptionSource::smimeSignEncryptMode()
{
    OlScope scope(log_, "smimeSignEncryptMode");
    if (!message_) return krmSMIMEUnknown;
    const OutlookMessage::Bytes entryId = OutlookMessage::EntryIDFromMessage(message_);
    if (entryId.empty() || !gKrMapi || !gKrMapi->Session()) return krmSMIMEUnknown;
    ComPtr<IMessage> editable;
    // Attach takes over the reference that editableMessage returns without adding one, so it is
    // released once, when this method ends.
    editable.Attach(OutlookSession::editableMessage(entryId, gKrMapi->Session()));
    if (!editable) return krmSMIMEUnknown;
    const std::string contentType = OutlookMessage::GetContentTypeNamedProperty(editable.Get());
    const std::string messageClass = OutlookMessage::StringPropertyFromMessage(editable.Get(), PR_MESSAGE_CLASS_A);
    log_(OlLog::kDebug, "smimeSignEncryptMode: class " + messageClass + ", content type " + contentType);
    // The comparisons are exact, down to letter case and parameter order; a type written
    // differently falls through to the signed tests.
    if (messageClass == "IPM.Note.SMIME" &&
        (contentType == "application/x-pkcs7-mime;smime-type=enveloped-data;name=smime.p7m" ||
         contentType == "application/pkcs7-mime;smime-type=enveloped-data;name=smime.p7m")) {
        return krmSMIMEEncrypt;
    }
    // Here the class alone proves a signature and the content type only tells which kind. Class
    // IPM.Note.SMIME.MultipartSigned with an empty content type gives krmSMIMESignClear.
    if (messageClass == "IPM.Note.SMIME" || messageClass == "IPM.Note.SMIME.MultipartSigned") {
        if (contentType == "application/x-pkcs7-mime;smime-type=signed-data;name=smime.p7m" ||
            contentType == "application/x-pkcs7-mime;smime-type=signed-data;name=smime.p7s") {
            return krmSMIMESignNonClear;
        }
        return krmSMIMESignClear;
    }
    return krmSMIMENoSignNoEncrypt;
}

/*
 * Answers the server's questions about one outgoing message. The send path first fills the plain
 * fields through the setters; the recipient and attachment getters read from the borrowed handlers
 * at the time of the call, and the counts are zero while a handler is missing.
 * UpdateAttachmentItem works the other way: it writes the server's stream to a temporary file and
 * points the attachment record at it, so a later get_AttachmentItem serves the new content.
 * Results mostly leave through the Out helpers, which do the null check and the string allocation.
 */
#include "KrOEComposedMessage.h"

#include "KrAttachmentHandler.h"
#include "KrGUIHandler.h"
#include "KrOEClasses.h"
#include "KrOEUtility.h"
#include "KrRecipientHandler.h"
#include "baselib/KrLogging.h"
#include "platform/com_bstr.h"
#include "platform/com_ptr.h"
#include "platform/com_stream.h"
#include "platform/core_string.h"

namespace {

constexpr char kChannel[] = "KROE.COEComposedMessage";
constexpr char kVerboseChannel[] = "KROEVerbose.COEComposedMessage";

void Log(int level, const char* function, const std::string& text)
{
    KrScopeLogger trace(kChannel, function, 5);
    trace.WriteAt(level, text);
}

// Gives the caller a new BSTR to free. The length is passed explicitly, so embedded NULs survive,
// and empty text becomes an allocated empty string; a null result therefore means that memory ran
// out.
HRESULT Out(BSTR* out, const std::u16string& text)
{
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT Out(LONG* out, LONG value)
{
    if (!out) return E_POINTER;
    *out = value;
    return S_OK;
}

// "a;b;" from the getters of one list; an error ends the list where it came.
template <class Count, class Item>
std::u16string Joined(LONG& count, Count getCount, Item getItem)
{
    std::u16string joined;
    // Cleared first, so a count getter that fails without writing leaves the caller with 0.
    count = 0;
    if (FAILED(getCount(&count))) return joined;
    for (LONG i = 0; i < count; ++i) {
        platform::com::Bstr item;
        // The count stays as the getter reported it: with a count of 3 and a failure at index 1,
        // the result is "a;" beside a count of 3.
        if (FAILED(getItem(i, &item))) break;
        joined += item.Str() + u";";
    }
    return joined;
}

}  // namespace

COEComposedMessage::COEComposedMessage()
    : platform::com::Object<COEComposedMessage, IComposedMessage, IOEComposedMessage>(&KrOEObjects())
{
}

// Each pointer may be null, as the getters test before use. They are kept as they are, so the
// handlers must outlive the calls made on this object.
void COEComposedMessage::SetHandlers(KrGUIHandler* window, KrAttachmentHandler* attachments,
                                     KrRecipientHandler* recipients)
{
    window_ = window;
    attachments_ = attachments;
    recipients_ = recipients;
}

// Both formats start out equal and nothing else in the class changes them, so get_Body reports the
// same value for the two.
void COEComposedMessage::SetBody(const std::u16string& body, const std::u16string& format)
{
    body_ = body;
    format_ = format;
    originalFormat_ = format;
}

STDMETHODIMP COEComposedMessage::get_SenderAddress(BSTR* address)
{
    return Out(address, sender_);
}

STDMETHODIMP COEComposedMessage::get_Subject(BSTR* subject)
{
    return Out(subject, subject_);
}

STDMETHODIMP COEComposedMessage::get_ToAddressCount(LONG* count)
{
    return Out(count, recipients_ ? recipients_->ToCount() : 0);
}

// With no recipient handler any index gives S_OK and an empty string, so a caller has to bound its
// loop by the count and not wait for an error.
STDMETHODIMP COEComposedMessage::get_ToAddressItem(LONG index, BSTR* address)
{
    return Out(address, recipients_ ? recipients_->ToItem(index) : std::u16string());
}

STDMETHODIMP COEComposedMessage::get_CcAddressCount(LONG* count)
{
    return Out(count, recipients_ ? recipients_->CcCount() : 0);
}

STDMETHODIMP COEComposedMessage::get_CcAddressItem(LONG index, BSTR* address)
{
    return Out(address, recipients_ ? recipients_->CcItem(index) : std::u16string());
}

STDMETHODIMP COEComposedMessage::get_Body(BSTR* format, BSTR* originalFormat, LONG* originalCodepage, BSTR* body)
{
    // All four pointers are tested together, so a null one fails the call before a string has been
    // allocated.
    if (!format || !originalFormat || !originalCodepage || !body) return E_POINTER;
    *originalCodepage = codePage_;
    HRESULT hr = Out(format, format_);
    if (SUCCEEDED(hr)) hr = Out(originalFormat, originalFormat_);
    if (SUCCEEDED(hr)) hr = Out(body, body_);
    return hr;
}

STDMETHODIMP COEComposedMessage::get_AttachmentCount(LONG* count)
{
    return Out(count, attachments_ ? static_cast<LONG>(attachments_->Attachments().size()) : 0);
}

STDMETHODIMP COEComposedMessage::get_AttachmentItem(LONG index, LONG* id, BSTR* name, IUnknown** stream)
{
    if (!id || !name || !stream) return E_POINTER;
    *id = 0;
    *name = nullptr;
    *stream = nullptr;
    // The index is tested for a negative value before the cast, which would turn -1 into a huge
    // unsigned number.
    if (!attachments_ || index < 0 || static_cast<std::size_t>(index) >= attachments_->Attachments().size()) {
        Log(2, "get_AttachmentItem", FormatString("get_AttachmentItem: No attachment at index %d.", index));
        return E_FAIL;
    }
    const KrAttachmentInfo& attachment = *attachments_->Attachments()[static_cast<std::size_t>(index)];
    platform::com::ComPtr<IStream> file;
    // Opened read-only on whatever path the record holds now, which is the rewritten file once
    // UpdateAttachmentItem has succeeded.
    if (FAILED(SHCreateStreamOnFileW(attachment.path.c_str(), STGM_READ, &file)) || !file) {
        Log(2, "get_AttachmentItem",
            FormatString("get_AttachmentItem: Unable to create stream out of %s.",
                         platform::U8(attachment.path).c_str()));
        return E_FAIL;
    }
    // The name is the last step that can fail, so it comes before the other results: until then
    // the smart pointer still owns the stream and releases it on the early return, with id and
    // stream left cleared.
    if (HRESULT hr = Out(name, attachment.name); FAILED(hr)) return hr;
    *id = attachment.listIndex;
    *stream = file.Detach();
    return S_OK;
}

STDMETHODIMP COEComposedMessage::get_IsChildOfSecureMessage(LONG* isChild)
{
    return Out(isChild, window_ && window_->IsDecrypted() ? 1 : 0);
}

STDMETHODIMP COEComposedMessage::get_RecipientAddressCount(LONG* count)
{
    return Out(count, recipients_ ? recipients_->TotalCount() : 0);
}

// This count is the one given to SetBccCount, while the items come from the recipient handler;
// whoever fills the object has to keep the two in step.
STDMETHODIMP COEComposedMessage::get_BccAddressCount(LONG* count)
{
    return Out(count, bccCount_);
}

STDMETHODIMP COEComposedMessage::get_BccAddressItem(LONG index, BSTR* address)
{
    return Out(address, recipients_ ? recipients_->BccItem(index) : std::u16string());
}

// Distribution lists are what counts as unresolved here.
STDMETHODIMP COEComposedMessage::get_UnresolvedAddressCount(LONG* count)
{
    return Out(count, recipients_ ? recipients_->DistributionListCount() : 0);
}

// Neither the addresses nor the group is read: the answer is 1 for any input.
STDMETHODIMP COEComposedMessage::AddressesIntersectGroup(SAFEARRAY*, BSTR, LONG* match)
{
    return Out(match, 1);
}

STDMETHODIMP COEComposedMessage::get_UnencryptableAttachmentCount(LONG* count)
{
    return Out(count, attachments_ ? attachments_->UnencryptableCount() : 0);
}

// Replaces the content of one attachment. The index finds the record and the id confirms it, then
// the stream goes to a file in a temporary folder.
STDMETHODIMP COEComposedMessage::UpdateAttachmentItem(LONG index, LONG id, BSTR name, IUnknown* stream)
{
    if (!stream) {
        Log(2, "UpdateAttachmentItem", "raw_UpdateAttachmentItem: Incoming Stream is null. returning E_FAIL");
        return E_FAIL;
    }
    if (!attachments_ || index < 0 || static_cast<std::size_t>(index) >= attachments_->Attachments().size()) {
        Log(2, "UpdateAttachmentItem", FormatString("raw_UpdateAttachmentItem: Invalid index. index = %d.", index));
        return E_FAIL;
    }
    KrAttachmentInfo& attachment = *attachments_->Attachments()[static_cast<std::size_t>(index)];
    // The id is the listIndex that get_AttachmentItem handed out. Comparing it keeps a stale
    // index, after the list has changed, from overwriting another attachment.
    if (attachment.listIndex != id) {
        Log(2, "UpdateAttachmentItem",
            FormatString("raw_UpdateAttachmentItem: pAttachmentPtr->lListCtrlIndex and id do not match. index = %d; "
                         "id = %d.",
                         index, id));
        return E_FAIL;
    }
    platform::com::ComPtr<IStream> content;
    if (FAILED(stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(&content))) || !content) return E_FAIL;
    std::u16string folder;
    if (!GetTempFolderW(folder)) {
        Log(2, "UpdateAttachmentItem",
            "raw_UpdateAttachmentItem: Unable to get unique temp path to write the stream into.");
        return E_FAIL;
    }
    // The name ends at its first NUL, as the path it becomes does: a record naming a file other
    // than the one written would cut the attachment list the note gets back there.
    std::u16string file = name ? std::u16string(name) : std::u16string();
    // A missing name falls back to the record's own, and then to a made-up one: index 2 with id 5
    // gives "Attachment_2_5".
    if (file.empty()) file = attachment.name;
    if (file.empty()) file = platform::U16(FormatString("Attachment_%d_%d", index, id));
    // A name is a file name, never a way out of the folder.
    file = file.substr(file.find_last_of(u"/\\") == std::u16string::npos ? 0 : file.find_last_of(u"/\\") + 1);
    // Cutting at the last separator turns "a/b.txt" into "b.txt", but "docs/" into nothing, and it
    // leaves a bare ".." as it was. These name no file, so the call fails.
    if (file.empty() || file == u"." || file == u"..") return E_FAIL;
    std::u16string path = folder + u"/" + file;
    if (!KrOEUtility::WriteStreamToFile(path, content.Get())) {
        Log(2, "UpdateAttachmentItem", "raw_UpdateAttachmentItem: Unable write the stream into a file.");
        return E_FAIL;
    }
    // The record changes only after the write has succeeded; on each failure above, it still names
    // the former file.
    attachment.path = path;
    attachment.name = file;
    return S_OK;
}

STDMETHODIMP COEComposedMessage::DoesMessageSupportActiveDirectoryEntries(LONG* supports)
{
    return Out(supports, 0);
}

STDMETHODIMP COEComposedMessage::LogMessageData()
{
    KrLoggingManager& logging = KrLoggingManager::Module();
    LONG toCount = 0, ccCount = 0, bccCount = 0, attachmentCount = 0;
    std::u16string to, cc, bcc, names;
    // The getters' own trace lines would interleave with the dump.
    logging.Suspend();
    // The catch-all makes sure Resume below is reached, as logging would otherwise stay suspended,
    // and keeps exceptions from crossing the COM boundary. Whatever was gathered before the
    // exception is still dumped.
    try {
        to = Joined(
            toCount, [&](LONG* n) { return get_ToAddressCount(n); },
            [&](LONG i, BSTR* b) { return get_ToAddressItem(i, b); });
        cc = Joined(
            ccCount, [&](LONG* n) { return get_CcAddressCount(n); },
            [&](LONG i, BSTR* b) { return get_CcAddressItem(i, b); });
        bcc = Joined(
            bccCount, [&](LONG* n) { return get_BccAddressCount(n); },
            [&](LONG i, BSTR* b) { return get_BccAddressItem(i, b); });
        names = Joined(
            attachmentCount, [&](LONG* n) { return get_AttachmentCount(n); },
            [&](LONG i, BSTR* b) {
                // The getter opens the attachment's file as well, though only the name is wanted;
                // the smart pointer closes it again. A file that cannot be opened thus ends the
                // list of names.
                LONG id = 0;
                platform::com::ComPtr<IUnknown> stream;
                return get_AttachmentItem(i, &id, b, &stream);
            });
    } catch (...) {
    }
    logging.Resume();

    KrScopeLogger trace(kChannel, "LogMessageData", 5);
    auto line = [&](const std::string& text) { trace.WriteAt(5, text); };
    // Two recipients give three lines: "ToRecipients: Yes", "# of ToRecipients: 2" and
    // "ToRecipients: a;b;". An empty list gives only the "No" line.
    auto list = [&](const char* label, const char* countLabel, const char* itemsLabel, LONG count,
                    const std::u16string& items) {
        if (count <= 0) {
            line(std::string(label) + ": No");
            return;
        }
        line(std::string(label) + ": Yes");
        line(FormatString("# of %s: %d", countLabel, count));
        line(std::string(itemsLabel) + ": " + platform::U8(items));
    };
    line("Logging Composed Message Data:");
    line("From Address: " + platform::U8(sender_));
    line("Subject: " + platform::U8(subject_));
    list("ToRecipients", "ToRecipients", "ToRecipients", toCount, to);
    list("CCRecipients", "CCRecipients", "CCRecipients", ccCount, cc);
    list("BCCRecipients", "BCCRecipients", "BCCRecipients", bccCount, bcc);
    list("Attachments", "Attachments", "Attachment Names", attachmentCount, names);
    // The body is the user's clear text: only its length goes to the log.
    KrScopeLogger verbose(kVerboseChannel, "LogMessageData", 5);
    // The size counts UTF-16 units, so a character stored as a surrogate pair counts as two.
    verbose.WriteAt(5, FormatString("Message Body: %zu characters", body_.size()));
    return S_OK;
}

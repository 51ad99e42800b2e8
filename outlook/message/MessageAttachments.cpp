// The attachment operations of the message layer.
#include <algorithm>
#include <stdexcept>

#include "AttachmentNames.h"
#include "MapiBlock.h"
#include "OlLog.h"
#include "baselib/KrBase.h"
#include "outlook/OutlookMessage.h"
#include "platform/com_ptr.h"

using outlook::MapiBlock;
using outlook::OlLog;
using outlook::OlScope;
using outlook::RowSet;
using platform::com::ComPtr;

namespace {

// Adds, names, hides, marks, finds and deletes the attachments of a MAPI message. Most operations
// first read the attachment numbers from the message's table and then open or delete by number, so
// a deletion does not disturb the walk. The mark is a named boolean property that one method sets
// and others test before removing. Changes to an attachment need its SaveChanges, and nothing here
// saves the message itself, so that is left to the caller. Some operations report failure by
// throwing, while others skip an attachment they cannot open.
const OlLog& Log()
{
    // Built on first use, and the language guarantees that this happens once even when several
    // threads arrive together.
    static const OlLog log("KROL.OutlookMessage");
    return log;
}

// Puts the same text in the log and in the exception. As it does not return, callers can go on
// using a pointer right after the check that calls it.
[[noreturn]] void Fail(const std::string& line)
{
    Log()(OlLog::kError, line);
    throw std::runtime_error(line);
}

// Every attachment number of the message, in table order; false when the table or its rows
// cannot be had.
bool AttachmentNumbers(IMessage* message, std::vector<ULONG>* numbers, HRESULT* hr, const char** failure)
{
    ComPtr<IMAPITable> table;
    *hr = message ? message->GetAttachmentTable(0, &table) : E_POINTER;
    // The result code may still be a success when the table is null, so callers go by the return
    // value and replace such a code before reporting it.
    if (FAILED(*hr) || !table) {
        *failure = "Failed to get attachment table";
        return false;
    }
    SizedSPropTagArray(1, columns) = {1, {PR_ATTACH_NUM}};
    RowSet rows;
    *hr = HrQueryAllRows(table.Get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows);
    if (FAILED(*hr) || !rows.get()) {
        *failure = "Failed to get attachments";
        return false;
    }
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SRow& row = rows->aRow[i];
        // A column the table cannot supply comes back with a different tag, and its value would
        // not be an attachment number.
        if (row.cValues && row.lpProps[0].ulPropTag == PR_ATTACH_NUM) numbers->push_back(row.lpProps[0].Value.ul);
    }
    return true;
}

// Drops the error details, so a null message, an unreadable table and a message without
// attachments all give an empty list. Callers that loop over the result then do nothing.
std::vector<ULONG> AttachmentNumbers(IMessage* message)
{
    std::vector<ULONG> numbers;
    HRESULT hr = S_OK;
    const char* failure = nullptr;
    AttachmentNumbers(message, &numbers, &hr, &failure);
    return numbers;
}

// MAPI can return success for the call and still list single properties it refused. This counts as
// success only when there are no such problems.
bool SetProps(IAttach* attachment, ULONG count, SPropValue* values)
{
    LPSPropProblemArray problems = nullptr;
    HRESULT hr = attachment->SetProps(count, values, &problems);
    bool ok = SUCCEEDED(hr) && (!problems || problems->cProblem == 0);
    // The problem array is allocated by MAPI and must be freed here; freeing a null pointer does
    // nothing.
    MAPIFreeBuffer(problems);
    return ok;
}

// The returned structure holds pointers to constants that live as long as the program, so it stays
// valid after the return. The casts are there because the structure's fields are not const.
MAPINAMEID MarkName()
{
    MAPINAMEID id{};
    id.lpguid = const_cast<GUID*>(&PS_PUBLIC_STRINGS);
    id.ulKind = MNID_STRING;
    id.Kind.lpwstrName = const_cast<LPWSTR>(u"{40479A69-87EE-438d-83B3-EFA6C5D7B095}");
    return id;
}

}  // namespace

namespace outlook {

// Tries the long file name, the short one and the display name as Unicode, then the same three as
// 8-bit text, and returns the first found. An attachment with just a Unicode display name is
// answered by the third read. If all six fail, lastError holds the result of the last one.
AttachmentName ReadAttachmentName(IAttach* attachment)
{
    AttachmentName name;
    for (ULONG tag : {PR_ATTACH_LONG_FILENAME_W, PR_ATTACH_FILENAME_W, PR_DISPLAY_NAME_W}) {
        MapiBlock<SPropValue> value;
        name.lastError = HrGetOneProp(attachment, tag, &value);
        if (SUCCEEDED(name.lastError) && value.get() && value->ulPropTag == tag && value->Value.lpszW) {
            name.kind = AttachmentName::kWide;
            name.wide = value->Value.lpszW;
            return name;
        }
    }
    for (ULONG tag : {PR_ATTACH_LONG_FILENAME_A, PR_ATTACH_FILENAME_A, PR_DISPLAY_NAME_A}) {
        MapiBlock<SPropValue> value;
        name.lastError = HrGetOneProp(attachment, tag, &value);
        if (SUCCEEDED(name.lastError) && value.get() && value->ulPropTag == tag && value->Value.lpszA) {
            name.kind = AttachmentName::kNarrow;
            name.narrow = value->Value.lpszA;
            return name;
        }
    }
    return name;
}

// Writes one name into all three name properties. If the Unicode write fails, or even one of the
// three is refused, all three are written again as 8-bit text.
bool SetAttachmentNames(IAttach* attachment, const std::u16string& name)
{
    // The property values hold pointers into this copy, so it has to outlive the call that sets
    // them.
    std::u16string wide = name;
    SPropValue values[3] = {};
    ULONG wideTags[] = {PR_ATTACH_LONG_FILENAME_W, PR_ATTACH_FILENAME_W, PR_DISPLAY_NAME_W};
    for (int i = 0; i < 3; ++i) {
        values[i].ulPropTag = wideTags[i];
        values[i].Value.lpszW = wide.data();
    }
    if (SetProps(attachment, 3, values)) return true;
    std::string narrow = KrBase::AStringFromW(name);
    ULONG narrowTags[] = {PR_ATTACH_LONG_FILENAME_A, PR_ATTACH_FILENAME_A, PR_DISPLAY_NAME_A};
    for (int i = 0; i < 3; ++i) {
        values[i].ulPropTag = narrowTags[i];
        values[i].Value.lpszA = narrow.data();
    }
    return SetProps(attachment, 3, values);
}

}  // namespace outlook

// Deletes all attachments listed in the message's table. Zero is the one count accepted, and any
// other is refused before the message is touched.
void OutlookMessage::SetAttachmentCountInMessage(IMessage* message, ULONG count)
{
    OlScope scope(Log(), "SetAttachmentCountInMessage");
    if (count != 0) throw std::invalid_argument("SetAttachmentCountInMessage: only 0 is accepted");
    ComPtr<IMAPITable> table;
    if (!message || FAILED(message->GetAttachmentTable(0, &table)) || !table) {
        Fail("SetAttachmentCountInMessage: MESSAGE::GetAttachmentTable Failed.");
    }
    SizedSPropTagArray(1, columns) = {1, {PR_ATTACH_NUM}};
    RowSet rows;
    if (FAILED(HrQueryAllRows(table.Get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows)) ||
        !rows.get()) {
        Fail("SetAttachmentCountInMessage: HrQueryAllRows Failed.");
    }
    try {
        for (ULONG i = 0; i < rows->cRows; ++i) {
            Log()(OlLog::kDebug, FormatString("SetAttachmentCountInMessage: Calling pMsg->DeleteAttach. row = %u", i));
            // The number comes from rows already read into memory, so deleting one attachment does
            // not shift the ones still to come.
            message->DeleteAttach(rows->aRow[i].lpProps[0].Value.ul, 0, nullptr, 0);
        }
    } catch (...) {
        Log()(OlLog::kError, "SetAttachmentCountInMessage: Unknown Error.");
        throw;
    }
}

// Creates an attachment, fills it from the stream, names it and saves it. Failures are thrown, and
// an attachment that was already created is deleted first, so the message does not keep a
// half-written one.
void OutlookMessage::AppendAttachmentToMessage(IMessage* message, IStream* stream, const std::u16string& name)
{
    OlScope scope(Log(), "AppendAttachmentToMessage");
    if (!message) throw std::invalid_argument("AppendAttachmentToMessage: no message");
    ComPtr<IAttach> attachment;
    ULONG number = 0;
    HRESULT hr = message->CreateAttach(nullptr, 0, &number, &attachment);
    if (FAILED(hr) || !attachment) {
        Fail(FormatString("AppendAttachmentToMessage: MESSAGE::CreateAttach Failed. hres = %d", hr));
    }
    try {
        SPropValue method{};
        method.ulPropTag = PR_ATTACH_METHOD;
        // Declares that the content is stored in the attachment itself, which is the data property
        // opened below.
        method.Value.l = ATTACH_BY_VALUE;
        hr = attachment->SetProps(1, &method, nullptr);
        if (FAILED(hr)) Fail(FormatString("AppendAttachmentToMessage: ATTACH::SetProps Failed. hres = %d", hr));
        {
            // The inner block releases the data stream before the names are set and the attachment
            // is saved.
            ComPtr<IStream> data;
            hr = attachment->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_READWRITE, MAPI_CREATE | MAPI_MODIFY,
                                          reinterpret_cast<IUnknown**>(&data));
            if (FAILED(hr) || !data) {
                Fail(FormatString("AppendAttachmentToMessage: ATTACH::OpenProperty Failed. hres = %d", hr));
            }
            try {
                KrBase::CopyIStreamToIStream(stream, data.Get());
                // The copied bytes have to be committed on the stream before the attachment is
                // saved.
                hr = data->Commit(0);
                if (FAILED(hr))
                    Fail(FormatString("AppendAttachmentToMessage: pAttStream->Commit Failed. hres = %d", hr));
            } catch (...) {
                // Logs and passes the exception on; the outer handler does the deleting.
                Log()(OlLog::kError, "AppendAttachmentToMessage: Unknown ERROR.");
                throw;
            }
        }
        std::u16string trimmed = KrBase::TrimString(name, u"\"");
        if (!outlook::SetAttachmentNames(attachment.Get(), trimmed)) {
            Fail(FormatString("AppendAttachmentToMessage: ATTACH::SetProps Failed. hres = %d", E_FAIL));
        }
        // A new attachment becomes part of the message with this call. The message still has to be
        // saved by the caller.
        hr = attachment->SaveChanges(0);
        if (FAILED(hr)) Fail(FormatString("AppendAttachmentToMessage: ATTACH::SaveChanges Failed. hres = %d", hr));
    } catch (...) {
        // Lets go of the open attachment before it is deleted by number, then passes the original
        // exception on.
        attachment = nullptr;
        message->DeleteAttach(number, 0, nullptr, 0);
        throw;
    }
}

// Hides and marks each attachment that can be opened, without testing what it is. Call it while
// the message holds just the attachments that should be treated this way, because
// RemoveOrvantaAttachmentsFromMessage later deletes whatever carries the mark.
void OutlookMessage::HideAndMarkOrvantaAttachmentsInMessage(IMessage* message)
{
    OlScope scope(Log(), "HideAndMarkOrvantaAttachmentsInMessage");
    for (ULONG number : AttachmentNumbers(message)) {
        ComPtr<IAttach> attachment;
        if (FAILED(message->OpenAttach(number, nullptr, MAPI_MODIFY, &attachment)) || !attachment) continue;
        SPropValue hidden{};
        hidden.ulPropTag = PR_ATTACHMENT_HIDDEN;
        hidden.Value.b = 1;
        HrSetOneProp(attachment.Get(), &hidden);
        MarkAsOrvantaAttachment(attachment.Get());
        // The hidden flag and the mark are both set on the open attachment and would be lost
        // without this save.
        attachment->SaveChanges(0);
    }
}

// Deletes the attachments that carry the mark and leaves the others. The numbers are collected
// beforehand, so deleting during the loop does not affect it.
void OutlookMessage::RemoveOrvantaAttachmentsFromMessage(IMessage* message)
{
    OlScope scope(Log(), "RemoveOrvantaAttachmentsFromMessage");
    for (ULONG number : AttachmentNumbers(message)) {
        ComPtr<IAttach> attachment;
        if (FAILED(message->OpenAttach(number, nullptr, MAPI_MODIFY, &attachment)) || !attachment) continue;
        bool marked = IsOrvantaAttachment(attachment.Get());
        // The attachment is closed before it is deleted by number.
        attachment = nullptr;
        if (marked) message->DeleteAttach(number, 0, nullptr, 0);
    }
}

// The tag of a named property is assigned by the store, so it is looked up through the attachment
// instead of being a constant. Zero means there is no tag, and both callers stop on it.
ULONG OutlookMessage::OrvantaAttachmentMarkTag(IAttach* attachment)
{
    if (!attachment) return 0;
    MAPINAMEID name = MarkName();
    return NamedPropTag(attachment, &name, PT_BOOLEAN);
}

// A missing mark, an unreadable one and one set to false all count as not marked.
bool OutlookMessage::IsOrvantaAttachment(IAttach* attachment)
{
    ULONG tag = OrvantaAttachmentMarkTag(attachment);
    if (tag == 0) return false;
    MapiBlock<SPropValue> value;
    return SUCCEEDED(HrGetOneProp(attachment, tag, &value)) && value.get() && value->ulPropTag == tag &&
           value->Value.b != 0;
}

// Sets the mark on the open attachment without saving it; the caller must call SaveChanges, as
// HideAndMarkOrvantaAttachmentsInMessage does.
void OutlookMessage::MarkAsOrvantaAttachment(IAttach* attachment)
{
    ULONG tag = OrvantaAttachmentMarkTag(attachment);
    if (tag == 0) return;
    SPropValue mark{};
    mark.ulPropTag = tag;
    mark.Value.b = 1;
    HrSetOneProp(attachment, &mark);
}

std::string OutlookMessage::AttachmentContentId(IAttach* attachment)
{
    return StringPropertyFromMessage(attachment, PR_ATTACH_CONTENT_ID_A);
}

// A content id is enough to call an attachment embedded, since the HTML body can refer to it by
// that id. Without one, the attachment must have an image type and also be hidden. If either
// property cannot be read, the answer is false.
bool OutlookMessage::AttachmentIsEmbedded(IAttach* attachment)
{
    if (!attachment) return false;
    if (!AttachmentContentId(attachment).empty()) return true;
    MapiBlock<SPropValue> mime;
    if (FAILED(HrGetOneProp(attachment, PR_ATTACH_MIME_TAG_A, &mime)) || !mime.get() ||
        mime->ulPropTag != PR_ATTACH_MIME_TAG_A) {
        Log()(OlLog::kError, "AttachmentIsEmbedded: HrGetOneProp(PR_ATTACH_MIME_TAG) Failed.");
        return false;
    }
    MapiBlock<SPropValue> hidden;
    if (FAILED(HrGetOneProp(attachment, PR_ATTACHMENT_HIDDEN, &hidden)) || !hidden.get() ||
        hidden->ulPropTag != PR_ATTACHMENT_HIDDEN) {
        Log()(OlLog::kError, "AttachmentIsEmbedded: HrGetOneProp(PR_ATTACH_HIDDEN) Failed.");
        return false;
    }
    std::string_view type = mime->Value.lpszA ? mime->Value.lpszA : "";
    // The first six characters are compared with case, so "image/png" passes and "IMAGE/PNG" does
    // not. A shorter type yields a shorter piece and fails the comparison.
    return type.substr(0, 6) == "image/" && hidden->Value.b == 1;
}

// Returns true when the attachment has one of the two carrier names, in any case, and its hidden
// flag is set. "Message_QLN.HTML" matches once lowered. An unreadable name or flag gives false.
bool OutlookMessage::IsQLNAttachmentHidden(IAttach* attachment)
{
    if (!attachment) return false;
    outlook::AttachmentName name = outlook::ReadAttachmentName(attachment);
    bool carrier = false;
    if (name.kind == outlook::AttachmentName::kWide) {
        std::u16string lowered = KrBase::LoweredString(name.wide);
        carrier = lowered == u"message_qln.html" || lowered == u"message_qln.htm";
    } else if (name.kind == outlook::AttachmentName::kNarrow) {
        std::string lowered = KrBase::LoweredStringA(name.narrow);
        carrier = lowered == "message_qln.html" || lowered == "message_qln.htm";
    } else {
        Log()(OlLog::kError, FormatString("Error reading attachment name, hr = 0x%X", name.lastError));
        return false;
    }
    if (!carrier) return false;
    Log()(OlLog::kInfo, "QLN attachment found");
    MapiBlock<SPropValue> hidden;
    HRESULT hr = HrGetOneProp(attachment, PR_ATTACHMENT_HIDDEN, &hidden);
    if (SUCCEEDED(hr) && hidden.get() && hidden->ulPropTag == PR_ATTACHMENT_HIDDEN) {
        if (hidden->Value.b == 1) {
            Log()(OlLog::kInfo, "Attachment is hidden");
            return true;
        }
        Log()(OlLog::kInfo, "Attachment is visible");
    } else if (SUCCEEDED(hr)) {
        // The read succeeded but brought back another tag or no value, so the flag is unknown and
        // the result is false.
        Log()(OlLog::kError, "Failed to read attachment property PR_ATTACH_HIDDEN");
    } else if (hr == MAPI_E_NOT_FOUND) {
        // An attachment without the property counts as visible, which is an ordinary case and not
        // logged as an error.
        Log()(OlLog::kInfo, "PR_ATTACH_HIDDEN not found. Attachment is visible");
    } else {
        Log()(OlLog::kError, FormatString("Failed to determine if the attachment was hidden, hr = 0x%X", hr));
    }
    return false;
}

// Answers for the message behind an Exchange extension callback: 1 when a hidden carrier
// attachment is found, 2 when none is, and 3 when there is no callback, no message or no readable
// attachment table.
int OutlookMessage::IsQLNAttachmentHidden(IExchExtCallback* callback)
{
    OlScope scope(Log(), "IsQLNAttachmentHidden");
    if (!callback) return 3;
    ComPtr<IExchExtCallback> hold(callback);
    ComPtr<IMsgStore> store;
    ComPtr<IMAPIProp> object;
    ComPtr<IMessage> message;
    HRESULT hr = callback->GetObject(&store, &object);
    if (SUCCEEDED(hr) && object) object->QueryInterface(IID_IMessage, reinterpret_cast<void**>(&message));
    int result = 2;
    HRESULT lastFailure = S_OK;
    if (FAILED(hr) || !message) {
        Log()(OlLog::kError, "Failed to get IMessage");
        // GetObject may succeed while the object turns out not to be a message. E_FAIL then
        // replaces the success code, so that the closing log line is written.
        lastFailure = FAILED(hr) ? hr : E_FAIL;
        result = 3;
    } else {
        std::vector<ULONG> numbers;
        const char* failure = nullptr;
        if (!AttachmentNumbers(message.Get(), &numbers, &hr, &failure)) {
            // The text is set on each path where AttachmentNumbers returns false, so there is a
            // reason to log here.
            Log()(OlLog::kError, failure);
            lastFailure = FAILED(hr) ? hr : E_FAIL;
            result = 3;
        } else if (numbers.empty()) {
            Log()(OlLog::kInfo, "No attachments present");
        } else {
            for (ULONG number : numbers) {
                ComPtr<IAttach> attachment;
                hr = message->OpenAttach(number, nullptr, 0, &attachment);
                if (FAILED(hr) || !attachment) {
                    Log()(OlLog::kError, FormatString("Failed to open the attachment, hr = 0x%X", hr));
                    // An attachment that will not open is logged and passed over. It does not
                    // change the result, so 2 can also be returned when some could not be
                    // examined.
                    continue;
                }
                if (IsQLNAttachmentHidden(attachment.Get())) {
                    Log()(OlLog::kInfo, "Hidden QLN attachment found");
                    result = 1;
                    // One hidden carrier settles the answer, so the remaining attachments are not
                    // opened.
                    break;
                }
            }
        }
    }
    if (FAILED(lastFailure)) Log()(OlLog::kError, FormatString("IsQLNAttachmentHidden(), hr = 0x%X", lastFailure));
    return result;
}

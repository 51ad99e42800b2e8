/*
 * Reads a message's attachments into maps keyed by attachment number and lets callers list, read
 * and replace them. The constructor does all the opening: for each number it keeps the method,
 * flags, name, attachment object and, for attachments stored by value, the data stream. Two index
 * lists, one for encryption and one for archiving, are built from those maps when their counts are
 * first asked for, and the getters and the setter work by position in them. Replacing an
 * attachment marks it as modified, and the destructor saves the marked ones.
 */
#include "outlook/OutlookAttachmentTable.h"

#include <stdexcept>

#include "AttachmentNames.h"
#include "MapiBlock.h"
#include "baselib/KrBase.h"
#include "outlook/OutlookMessage.h"

using outlook::MapiBlock;
using outlook::RowSet;
using platform::com::ComPtr;

namespace {

using Log = KrClassLog;

}  // namespace

// Either loads every attachment or throws. After a throw the destructor does not run, so nothing
// is saved and the members just release what they hold.
OutlookAttachmentTable::OutlookAttachmentTable(IMessage* message)
{
    try {
        if (!message || FAILED(message->GetAttachmentTable(0, &table_)) || !table_) {
            log_(Log::kError, "OutlookAttachmentTable: MESSAGE::GetAttachmentTable Failed.");
            throw std::runtime_error("OutlookAttachmentTable: GetAttachmentTable failed");
        }
        {
            // Just the number column is requested; everything else is read from the opened
            // attachment.
            SizedSPropTagArray(1, columns) = {1, {PR_ATTACH_NUM}};
            RowSet rows;
            if (FAILED(HrQueryAllRows(table_.Get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0,
                                      &rows)) ||
                !rows.get()) {
                log_(Log::kError, "OutlookAttachmentTable: HrQueryAllRows Failed.");
                throw std::runtime_error("OutlookAttachmentTable: HrQueryAllRows failed");
            }
            for (ULONG i = 0; i < rows->cRows; ++i) {
                const SRow& row = rows->aRow[i];
                // A row whose first value is not the attachment number, such as an error value, is
                // left out of the table.
                if (row.cValues == 0 || row.lpProps[0].ulPropTag != PR_ATTACH_NUM) continue;
                ULONG number = row.lpProps[0].Value.ul;
                numbers_.insert(number);
                rowOf_[number] = i;
            }
        }
        for (ULONG number : numbers_) {
            ComPtr<IAttach> attachment;
            // Opened for modification because SetEncryptableAttachment may later write names and
            // data through this same object.
            if (FAILED(message->OpenAttach(number, nullptr, MAPI_MODIFY, &attachment)) || !attachment) {
                log_(Log::kError, "OutlookAttachmentTable: MESSAGE::OpenAttach Failed.");
                throw std::runtime_error("OutlookAttachmentTable: OpenAttach failed");
            }
            {
                MapiBlock<SPropValue> method;
                HRESULT hr = HrGetOneProp(attachment.Get(), PR_ATTACH_METHOD, &method);
                if (FAILED(hr)) log_(Log::kError, "OutlookAttachmentTable: HrGetOneProp Failed.");
                // The method decides whether there is a data stream, so an attachment without a
                // readable one stops the whole load, unlike missing flags, which count as 0.
                if (FAILED(hr) || !method.get() || method->ulPropTag != PR_ATTACH_METHOD) {
                    throw std::runtime_error("OutlookAttachmentTable: no attachment method");
                }
                methodOf_[number] = method->Value.l;
            }
            {
                MapiBlock<SPropValue> flags;
                LONG value = 0;
                if (FAILED(HrGetOneProp(attachment.Get(), PR_ATTACH_FLAGS, &flags)) || !flags.get()) {
                    log_(Log::kDebug,
                         "OutlookAttachmentTable: HrGetOneProp PR_ATTACH_FLAGS ... not found assuming the value is 0.");
                } else if (flags->ulPropTag != PR_ATTACH_FLAGS) {
                    log_(Log::kDebug,
                         "OutlookAttachmentTable: HrGetOneProp PR_ATTACH_FLAGS ... not valid assuming value of 0.");
                } else {
                    value = flags->Value.l;
                }
                flagsOf_[number] = value;
            }
            outlook::AttachmentName name = outlook::ReadAttachmentName(attachment.Get());
            // A wide name is used as it is, a narrow one is decoded from ANSI, and an attachment
            // with neither is called "Untitled".
            nameOf_[number] = name.kind == outlook::AttachmentName::kWide     ? name.wide
                              : name.kind == outlook::AttachmentName::kNarrow ? KrBase::WStringFromA(name.narrow)
                                                                              : u"Untitled";
            ComPtr<IStream> data;
            // Other methods keep a null stream in dataOf_, which the code that uses the stream has
            // to allow for.
            if (methodOf_[number] == ATTACH_BY_VALUE) {
                if (FAILED(attachment->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_READWRITE, MAPI_MODIFY,
                                                    reinterpret_cast<IUnknown**>(&data))) ||
                    !data) {
                    log_(Log::kError, "OutlookAttachmentTable: ATTACH::OpenProperty Failed.");
                    throw std::runtime_error("OutlookAttachmentTable: attachment data cannot be opened");
                }
            }
            // Stored last, when all that could throw for this attachment is done. Moving passes
            // the one reference to the map.
            attachmentOf_[number] = std::move(attachment);
            dataOf_[number] = std::move(data);
            modified_[number] = false;
        }
    } catch (...) {
        log_(Log::kError, "OutlookAttachmentTable: Unknown error.");
        throw;
    }
    log_(Log::kInfo, "OutlookAttachmentTable: constructor Exiting.");
}

// Saves the attachments that SetEncryptableAttachment changed. In MAPI these changes become
// permanent when the message itself is saved, so the table has to be destroyed before the caller
// saves the message.
OutlookAttachmentTable::~OutlookAttachmentTable()
{
    for (auto& [number, attachment] : attachmentOf_) {
        if (modified_[number] && attachment) attachment->SaveChanges(0);
    }
}

// Builds the list once; after that positions stay fixed for the life of the table. A message with
// nothing to encrypt leaves the list empty and is scanned again on the next call.
void OutlookAttachmentTable::PrepEncryptables()
{
    if (!encryptables_.empty()) return;
    for (ULONG number : numbers_) {
        IAttach* attachment = attachmentOf_[number].Get();
        if (OutlookMessage::AttachmentIsEmbedded(attachment)) {
            log_(Log::kDebug, "PrepEncryptables: Skipping embedded attachment.");
        } else if (OutlookMessage::IsOrvantaAttachment(attachment)) {
            log_(Log::kDebug, "PrepEncryptables: Skipping orvanta attachment.");
        } else if (methodOf_[number] == ATTACH_BY_VALUE && flagsOf_[number] == ATT_MHTML_REF) {
            log_(Log::kDebug, "PrepEncryptables: Skipping embedded-image attachment.");
        } else if (methodOf_[number] == ATTACH_BY_VALUE) {
            log_(Log::kDebug, "PrepEncryptables: Keeping encryptable attachment.");
            encryptables_.push_back(number);
        } else {
            log_(Log::kDebug, "PrepEncryptables: Skipping non-ATTACH_BY_VALUE attachment.");
        }
    }
}

// Looks at method and flags alone, without the two OutlookMessage checks that PrepEncryptables
// makes. The lists can therefore differ, and one index may mean different attachments in each.
void OutlookAttachmentTable::PrepArchiveables()
{
    if (!archiveables_.empty()) return;
    for (ULONG number : numbers_) {
        if (methodOf_[number] == ATTACH_BY_VALUE && flagsOf_[number] != ATT_MHTML_REF) archiveables_.push_back(number);
    }
}

// Does not build the list. Unless the matching count method has run first, the list is empty and
// every index throws.
ULONG OutlookAttachmentTable::At(const std::vector<ULONG>& list, std::size_t index) const
{
    if (index >= list.size()) throw std::out_of_range("OutlookAttachmentTable: index out of range");
    return list[index];
}

std::size_t OutlookAttachmentTable::EncryptableAttachCount()
{
    PrepEncryptables();
    return encryptables_.size();
}

std::size_t OutlookAttachmentTable::ArchiveableAttachCount()
{
    PrepArchiveables();
    return archiveables_.size();
}

// Null output pointers are skipped, so a caller can ask for just the parts it needs.
void OutlookAttachmentTable::GetEncryptableAttachment(std::size_t index, ULONG* number, std::u16string* name,
                                                      IStream** stream)
{
    ULONG n = At(encryptables_, index);
    if (number) *number = n;
    if (name) *name = nameOf_[n];
    if (stream) {
        *stream = dataOf_[n].Get();
        // The caller receives its own reference and must release it; the table's reference stays
        // in dataOf_.
        if (*stream) (*stream)->AddRef();
    }
}

void OutlookAttachmentTable::GetArchiveableAttachment(std::size_t index, ULONG* number, std::u16string* name,
                                                      IStream** stream)
{
    ULONG n = At(archiveables_, index);
    if (number) *number = n;
    if (name) *name = nameOf_[n];
    if (stream) *stream = dataOf_[n].Get();
}

// Writes the new content, then the names, and marks the attachment last. If the names cannot be
// set, the exception leaves it unmarked and the destructor does not save it.
void OutlookAttachmentTable::SetEncryptableAttachment(std::size_t index, IStream* stream, const std::u16string& name)
{
    ULONG n = At(encryptables_, index);
    IStream* data = dataOf_[n].Get();
    if (!data) throw std::runtime_error("SetEncryptableAttachment: the attachment has no data");
    KrBase::CopyIStreamToIStream(stream, data);
    data->Commit(0);
    if (!outlook::SetAttachmentNames(attachmentOf_[n].Get(), name)) {
        throw std::runtime_error("SetEncryptableAttachment: the names cannot be set");
    }
    // Keeps the cached name in step with the attachment, so a later GetEncryptableAttachment
    // returns the new one.
    nameOf_[n] = name;
    modified_[n] = true;
}

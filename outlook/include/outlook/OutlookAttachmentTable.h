// A snapshot of a message's attachments, each opened for modification, with the attachments to
// encrypt when the message is sent and those to keep when it is archived. Attachments whose data
// or names were replaced are saved when the table goes (the message itself is not). Logs under
// "KROL.OutlookAttachmentTable"; failures throw standard exceptions.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "baselib/KrLogging.h"
#include "platform/com_ptr.h"
#include "platform/mapi.h"

class OutlookAttachmentTable {
public:
    explicit OutlookAttachmentTable(IMessage* message);
    ~OutlookAttachmentTable();
    OutlookAttachmentTable(const OutlookAttachmentTable&) = delete;
    OutlookAttachmentTable& operator=(const OutlookAttachmentTable&) = delete;

    // By value and not inline, marked or an embedded image.
    std::size_t EncryptableAttachCount();
    // `stream` gets a reference of the caller's own. An index at or past the count throws.
    void GetEncryptableAttachment(std::size_t index, ULONG* number, std::u16string* name, IStream** stream);
    // Replaces the attachment's data with the stream's and its names with `name`.
    void SetEncryptableAttachment(std::size_t index, IStream* stream, const std::u16string& name);
    // By value and not an embedded image.
    std::size_t ArchiveableAttachCount();
    // `stream` is the table's own (no reference added).
    void GetArchiveableAttachment(std::size_t index, ULONG* number, std::u16string* name, IStream** stream);

private:
    void PrepEncryptables();
    void PrepArchiveables();
    ULONG At(const std::vector<ULONG>& list, std::size_t index) const;

    platform::com::ComPtr<IMAPITable> table_;
    std::set<ULONG> numbers_;
    std::map<ULONG, std::size_t> rowOf_;
    std::map<ULONG, platform::com::ComPtr<IAttach>> attachmentOf_;
    std::map<ULONG, bool> modified_;
    std::map<ULONG, LONG> methodOf_;
    std::map<ULONG, std::u16string> nameOf_;
    std::map<ULONG, platform::com::ComPtr<IStream>> dataOf_;
    std::map<ULONG, LONG> flagsOf_;
    std::vector<ULONG> encryptables_;
    std::vector<ULONG> archiveables_;
    KrClassLog log_{"KROL.OutlookAttachmentTable"};
};

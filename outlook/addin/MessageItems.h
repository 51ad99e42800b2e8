// What the add-in's received and composed messages share in answering the mail server: how an
// attachment is handed out and how their log dumps gather what they show.
#pragma once

#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "outlook/OutlookAttachmentTable.h"
#include "platform/com_bstr.h"

namespace outlook {

// A getter of one of the table's attachment lists.
using AttachmentGetter = void (OutlookAttachmentTable::*)(std::size_t, ULONG*, std::u16string*, IStream**);

// Whether a getter gives the caller a reference of its own or lends the table's.
enum class StreamPassing { kGiven, kLent };

// The attachment at `index` of the list `get` reads, as a message hands it out: its number, its name
// and its stream, a reference of the caller's own positioned at its start (the table keeps the
// stream, so a reader before may have left it at its end), or null where it has none. Throws as
// `get` does for an index past the list.
inline void HandOutAttachment(OutlookAttachmentTable& table, AttachmentGetter get, StreamPassing passing, LONG index,
                              LONG* id, BSTR* name, IUnknown** stream)
{
    ULONG number = static_cast<ULONG>(-1);
    std::u16string text;
    IStream* data = nullptr;
    (table.*get)(static_cast<std::size_t>(index), &number, &text, &data);
    if (data) {
        LARGE_INTEGER start{};
        data->Seek(start, STREAM_SEEK_SET, nullptr);
        if (passing == StreamPassing::kLent) data->AddRef();
    }
    *id = static_cast<LONG>(number);
    *name = platform::com::Bstr(text).Detach();
    *stream = data;
}

}  // namespace outlook

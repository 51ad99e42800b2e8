// What the add-in's received and composed messages share in answering the mail server: how an
// attachment is handed out and how their log dumps gather what they show.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "outlook/OutlookAttachmentTable.h"
#include "platform/com_bstr.h"

namespace outlook {

// A BSTR of the caller's own holding `text`.
inline BSTR NewBstr(std::u16string_view text)
{
    return platform::com::Bstr(text).Detach();
}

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

// Every item followed by ";".
inline std::string Joined(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& item : items) out += item + ";";
    return out;
}

// The names of the attachments `message` hands out, for its log dump; `count`, where given, gets the
// count it tells.
template <class Message>
std::vector<std::string> AttachmentNames(Message& message, LONG* count = nullptr)
{
    LONG told = 0;
    message.get_AttachmentCount(&told);
    std::vector<std::string> names;
    for (LONG i = 0; i < told; ++i) {
        LONG id = 0;
        BSTR name = nullptr;
        IUnknown* stream = nullptr;
        if (SUCCEEDED(message.get_AttachmentItem(i, &id, &name, &stream)))
            names.push_back(KrBase::AStringFromW(std::u16string(platform::com::BstrView(name))));
        SysFreeString(name);
        if (stream) stream->Release();
    }
    if (count) *count = told;
    return names;
}

// Runs `gather` with the process's logging suspended: a message's own traces would drown its dump
// while it questions itself. An exception is written to `trace` and goes on.
template <class Gather>
void GatherQuietly(const KrScopeLogger& trace, Gather gather)
{
    KrLoggingManager& logging = KrLoggingManager::Module();
    logging.Suspend();
    try {
        gather();
    } catch (...) {
        logging.Resume();
        trace.WriteAt(2, "Unknown exception");
        throw;
    }
    logging.Resume();
}

}  // namespace outlook

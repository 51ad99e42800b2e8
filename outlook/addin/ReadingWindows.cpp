// Reading-window tracking: which reading windows hold a message's restore back, and the main
// window's selection that tells a message opened from it apart from other reading contexts.
#include <algorithm>
#include <cstdio>

#include "KrExtensionShared.h"
#include "baselib/KrBase.h"
#include "outlook/KrExtension.h"
#include "outlook/OutlookMessage.h"
#include "outlook/StoreEncrypted.h"
#include "platform/com_ptr.h"

namespace {

using krextension::Log;
using outlook::OlLog;
using platform::com::ComPtr;
using EntryIds = EntryIdSet;

// The entry id of the context's message; empty without one.
std::vector<unsigned char> ContextEntryId(IExchExtCallback* callback)
{
    IMsgStore* store = nullptr;
    IMAPIProp* object = nullptr;
    if (callback) callback->GetObject(&store, &object);
    // GetObject hands out a reference to each object. The store is not needed, so its reference
    // goes back at once; the other is taken over by the smart pointer and released on each return.
    if (store) store->Release();
    ComPtr<IMAPIProp> held;
    held.Attach(object);
    ComPtr<IMessage> message;
    if (!held || FAILED(held.As(&message))) return {};
    return OutlookMessage::EntryIDFromMessage(message.Get());
}

// Asks MAPI instead of comparing bytes, since one message can have several entry ids. The preset
// is the answer when the comparison fails and leaves the result unwritten: FALSE means different,
// TRUE means the same. The ids are copied because the call takes non-const pointers.
bool Same(IMAPISession* session, const std::vector<unsigned char>& a, const std::vector<unsigned char>& b, ULONG preset)
{
    ULONG result = preset;
    std::vector<unsigned char> x = a, y = b;
    session->CompareEntryIDs(static_cast<ULONG>(x.size()), reinterpret_cast<LPENTRYID>(x.data()),
                             static_cast<ULONG>(y.size()), reinterpret_cast<LPENTRYID>(y.data()), 0, &result);
    return result != FALSE;
}

}  // namespace

// One set for the whole process: the viewer context fills it and the reading windows, other
// extension objects, consult it.
EntryIds& KrExtension::SelectedEids()
{
    static EntryIds selected;
    return selected;
}

// Messages opened without being selected or restored. The set lasts until the selection changes.
EntryIds& KrExtension::OpenedEids()
{
    static EntryIds opened;
    return opened;
}

void KrExtension::ResetReadingWindows()
{
    SelectedEids().clear();
    OpenedEids().clear();
    RestoredEids().clear();
}

// Decides whether this window holds back the restore of its message. S_OK means the delay was
// added or there is no message id; S_FALSE means the window declines. For an unselected message
// the first opening gives S_OK and the second S_FALSE, until a new selection clears the record. A
// selected one gets S_OK each time.
HRESULT KrExtension::ReadingWindowEntry(IExchExtCallback* callback)
{
    const std::vector<unsigned char> entryId = ContextEntryId(callback);
    if (entryId.empty()) return S_OK;
    IMAPISession* raw = nullptr;
    if (!callback || FAILED(callback->GetSession(&raw, nullptr)) || !raw) return S_FALSE;
    ComPtr<IMAPISession> session;
    session.Attach(raw);

    // A merged copy, so the loop can erase from RestoredEids without disturbing its own iteration.
    EntryIds working = SelectedEids();
    working.insert(RestoredEids().begin(), RestoredEids().end());
    bool found = false;
    for (const auto& member : working) {
        // A failed comparison is no match here, the opposite of the preset used for the opened set
        // below.
        if (!Same(session.Get(), member, entryId, FALSE)) continue;
        RestoredEids().erase(entryId);
        OpenedEids().erase(entryId);
        found = true;
        break;
    }
    if (!found) {
        // A failing comparison counts as opened before: the window declines rather than delaying
        // a message twice.
        const bool openedBefore = std::any_of(OpenedEids().begin(), OpenedEids().end(), [&](const auto& member) {
            return Same(session.Get(), member, entryId, TRUE);
        });
        if (!openedBefore) {
            OpenedEids().insert(entryId);
            found = true;
        }
    }
    if (!found) return S_FALSE;
    StoreEncrypted::AddMessageToDelayList(entryId);
    // The id goes on the shared delay list and on this object's own list. The second tells
    // ReleaseDelays and OnWrite which entries are theirs to take off.
    m_delayedEids.push_back(entryId);
    return S_OK;
}

void KrExtension::ReleaseDelays()
{
    std::list<std::vector<unsigned char>> delays;
    // The own list is emptied before the shared entries go, so a nested call finds nothing left to
    // remove a second time.
    delays.swap(m_delayedEids);
    for (const auto& entryId : delays) StoreEncrypted::RemoveMessageFromDelayList(entryId);
}

// A write from the reading window ends its hold on the message. Each path returns S_FALSE, so the
// host goes on with its own write.
STDMETHODIMP KrExtension::OnWrite(IExchExtCallback* callback)
{
    if (context_ != EECONTEXT_READNOTEMESSAGE) {
        Log()(OlLog::kInfo, "OnWrite: Context not EECONTEXT_READNOTEMESSAGE");
        return S_FALSE;
    }
    try {
        const std::vector<unsigned char> entryId = ContextEntryId(callback);
        if (entryId.empty()) return S_FALSE;
        // Exact bytes are enough to find an id this object stored itself. One entry is removed per
        // write, so an id held twice keeps its second hold.
        auto delay = std::find(m_delayedEids.begin(), m_delayedEids.end(), entryId);
        if (delay == m_delayedEids.end()) return S_FALSE;
        m_delayedEids.erase(delay);
        StoreEncrypted::RemoveMessageFromDelayList(entryId);
    } catch (...) {
        Log()(OlLog::kError, "OnWrite: Unknown Error.");
    }
    return S_FALSE;
}

STDMETHODIMP_(void) KrExtension::OnSelectionChange(IExchExtCallback* callback)
{
    if (context_ != EECONTEXT_VIEWER || !callback) return;
    ULONG count = 0;
    HRESULT hr = callback->GetSelectionCount(&count);
    EntryIds selected;
    bool message = false;
    // A failing item ends the loop: with three items and an error at index 1, index 2 is not asked
    // for, and the return below keeps the previous selection instead of a partial one.
    for (ULONG i = 0; SUCCEEDED(hr) && i < count; ++i) {
        ULONG size = 0;
        LPENTRYID id = nullptr;
        ULONG type = 0;
        ULONG flags = 0;
        hr = callback->GetSelectionItem(i, &size, &id, &type, nullptr, 0, &flags, 0);
        if (SUCCEEDED(hr) && type == MAPI_MESSAGE && id) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(id);
            selected.emplace(bytes, bytes + size);
            message = true;
        }
        // MAPI allocated the id, so it is freed on each pass, also for items that are not
        // messages; the set has its own copy.
        MAPIFreeBuffer(id);
    }
    if (FAILED(hr)) {
        const std::string text = KrBase::AStringFromW(KrBase::SystemErrorMessage(static_cast<DWORD>(hr)));
        char line[512];
        std::snprintf(line, sizeof line, "OnSelectionChange: 0x%x: (%s)\n", static_cast<unsigned>(hr), text.c_str());
        Log()(OlLog::kError, line);
        return;
    }
    // An empty selection, or one of folders alone, keeps the earlier sets. So does an unchanged
    // selection; otherwise a repeated event would make opened messages look new.
    if (!message || selected == SelectedEids()) return;
    SelectedEids() = std::move(selected);
    RestoredEids().clear();
    OpenedEids().clear();
}

/*
 * Puts messages that are stored decrypted back into their encrypted form. Preparing a message
 * makes an in-memory copy, stamps the message with a decryption id and marks it due; restoring
 * writes the copy back, removes the stamp and saves. One sink per store reports changes and moves
 * to the watcher, which restores at once or waits while the message is on its delay list. Due and
 * delayed messages are keyed by long-term entry id, so the sinks translate short-term ids first.
 * Preparation has to come before the message is changed, and unlink restores what is still due
 * before it drops sinks and copies.
 */
#include "outlook/StoreEncrypted.h"

#include <cstdio>
#include <cstring>

#include "MapiBlock.h"
#include "OlLog.h"
#include "baselib/KrBase.h"
#include "outlook/OutlookMessage.h"
#include "outlook/OutlookSession.h"
#include "platform/com_ptr.h"
#include "platform/com_stream.h"
#include "platform/ole.h"

using outlook::MapiBlock;
using outlook::OlLog;
using outlook::OlScope;
using platform::com::ComPtr;

namespace {

const OlLog& Log()
{
    static const OlLog log("KROL.StoreEncrypted");
    return log;
}

const OlLog& SinkLog()
{
    static const OlLog log("KROL.StoreEncryptedSink");
    return log;
}

constexpr GUID kDecryptionIdSet = platform::MakeGuid("{91B37484-066A-431C-B889-CBACE3827B30}");
constexpr CLSID kClsidMailMessage = platform::MakeGuid("{00020D0B-0000-0000-C000-000000000046}");

// What the user may change while the message is shown decrypted: never copied either way.
constexpr ULONG kExcludedTags[] = {
    PROP_TAG(PT_STRING8, 0x0037), PROP_TAG(PT_STRING8, 0x0037), PROP_TAG(PT_UNICODE, 0x0037),
    PROP_TAG(PT_LONG, 0x1090),    PROP_TAG(PT_LONG, 0x1095),    PROP_TAG(PT_LONG, 0x1080),
    PROP_TAG(PT_LONG, 0x0017),    PROP_TAG(PT_UNICODE, 0x0C1A), PROP_TAG(PT_STRING8, 0x0C1A),
    PROP_TAG(PT_UNICODE, 0x0042), PROP_TAG(PT_STRING8, 0x0042), PROP_TAG(PT_UNICODE, 0x0044),
    PROP_TAG(PT_STRING8, 0x0044), PROP_TAG(PT_UNICODE, 0x0040), PROP_TAG(PT_STRING8, 0x0040),
    PROP_TAG(PT_LONG, 0x3FDE),    PROP_TAG(PT_LONG, 0x3FFD)};
// The reminder and follow-up flag properties of the common property set, by numeric id.
constexpr struct {
    LONG id;
    // Part of the tag, so a property readable as two string types, such as 0x8530, needs an entry
    // for each.
    ULONG type;
} kExcludedCommon[] = {{0x8501, PT_LONG},    {0x8502, PT_SYSTIME}, {0x8503, PT_BOOLEAN},
                       {0x8530, PT_STRING8}, {0x8530, PT_UNICODE}, {0x8560, PT_SYSTIME}};

// Named properties get their numbers per store or message, so the tag is resolved anew for each
// message and must not be reused for another. Callers treat 0 as no tag.
ULONG DecryptionIdTag(IMessage* message)
{
    GUID set = kDecryptionIdSet;
    MAPINAMEID id{&set, MNID_STRING, {}};
    id.Kind.lpwstrName = const_cast<LPWSTR>(u"KrMDecryptionID");
    return OutlookMessage::NamedPropTag(message, &id, PT_STRING8);
}

// The format must take exactly three unsigned values, in the order a, b, c. Output beyond 1023
// characters is cut.
std::string Hex(const char* format, ULONG a, ULONG b, ULONG c)
{
    char line[1024];
    std::snprintf(line, sizeof line, format, a, b, c);
    return line;
}

// Takes over the problem array and frees it; null means there is nothing to report. The problems
// are only logged, and the caller's result stays that of CopyTo.
void LogProblems(const OlLog& log, const char* operation, LPSPropProblemArray problems)
{
    if (!problems) return;
    log(OlLog::kError, std::string(operation) + ":  Error in IMapiProp::CopyTo().");
    for (ULONG i = 0; i < problems->cProblem; ++i) {
        const SPropProblem& p = problems->aProblem[i];
        log(OlLog::kError,
            Hex("PropTag: %08x Index: %08x Scode: %08x", p.ulPropTag, p.ulIndex, static_cast<ULONG>(p.scode)));
    }
    MAPIFreeBuffer(problems);
}

// Copies every property of `from` into `to` but the excluded ones; the attachments go along.
HRESULT CopyKept(IMessage* from, IMessage* to, const OlLog& log, const char* operation)
{
    std::vector<ULONG> excluded = KeptCopyExcludedTags(from);
    std::vector<ULONG> block(excluded.size() + 1);
    // Lays out an SPropTagArray by hand: the count first, then the tags. With 17 fixed and 6 named
    // exclusions the block has 24 elements and block[0] is 23.
    block[0] = static_cast<ULONG>(excluded.size());
    std::memcpy(block.data() + 1, excluded.data(), excluded.size() * sizeof(ULONG));
    LPSPropProblemArray problems = nullptr;
    const HRESULT hr = from->CopyTo(0, nullptr, reinterpret_cast<LPSPropTagArray>(block.data()), 0, nullptr,
                                    &IID_IMessage, to, 0, &problems);
    LogProblems(log, operation, problems);
    return hr;
}

// The copies kept for restores, by decryption id.
std::map<std::string, ComPtr<IMessage>>& PreparedMessages()
{
    static std::map<std::string, ComPtr<IMessage>> prepared;
    return prepared;
}

// The storage under each in-memory copy, let go with the copy.
std::map<IMessage*, IStorage*>& CopyStorages()
{
    // Each entry owns one reference to its storage, handed over when the copy is created and given
    // back in ReleaseCopyStorage.
    static std::map<IMessage*, IStorage*> storages;
    return storages;
}

// MAPI calls this when the last reference to an in-memory message goes. The message pointer serves
// only as the key here and must not be used as an object any more.
void ReleaseCopyStorage(ULONG, LPMESSAGE message)
{
    auto found = CopyStorages().find(message);
    if (found == CopyStorages().end()) return;
    IStorage* storage = found->second;
    CopyStorages().erase(found);
    storage->Release();
}

// Not owned. The static delay-list functions work through it and do nothing while it is null; the
// destructor resets it if it still points to the object being destroyed.
StoreEncrypted* gInstance = nullptr;

}  // namespace

// Returns the same number of tags for any source; a null source gets PR_NULL in the places of the
// named properties.
std::vector<ULONG> KeptCopyExcludedTags(IMessage* source)
{
    std::vector<ULONG> tags(std::begin(kExcludedTags), std::end(kExcludedTags));
    // Each store and each in-memory message numbers its named properties itself, so they are
    // resolved against the message copied from.
    for (const auto& common : kExcludedCommon)
        tags.push_back(source ? OutlookMessage::GetPropertyTagIDFromName(source, common.id, common.type) : PR_NULL);
    return tags;
}

// Works in three steps: attachments out, bodies the copy lacks out, then everything kept copied
// in. Nothing is saved here. After a failure `stored` may be half changed, so the caller must drop
// it without saving.
HRESULT WriteBackKeptCopy(IMessage* copy, IMessage* stored, const KrClassLog& log, const char* operation)
{
    // The copy brings the attachments the message had when it was kept (the carrier of its
    // protected form among them); what the decrypted form added goes.
    OutlookMessage::SetAttachmentCountInMessage(stored, 0);
    // Copying only adds and replaces: a body the decrypted form wrote in a form the encrypted one
    // lacks (a plain-text body beside an HTML overlay) would stay behind in the clear.
    std::vector<ULONG> clearBodies;
    for (ULONG id : {PROP_ID(PR_BODY_W), PROP_ID(PR_HTML), PROP_ID(PR_RTF_COMPRESSED)}) {
        LPSPropValue value = nullptr;
        // PT_UNSPECIFIED asks for the property in whatever type it has. Only its existence
        // matters, so the value is freed at once.
        const HRESULT hr = HrGetOneProp(copy, PROP_TAG(PT_UNSPECIFIED, id), &value);
        MAPIFreeBuffer(value);
        // Only "not found" proves the body is missing. A body too large to be returned in one
        // piece fails with another code, is present in the copy and will be overwritten by it.
        if (hr == MAPI_E_NOT_FOUND) clearBodies.push_back(PROP_TAG(PT_UNSPECIFIED, id));
    }
    if (!clearBodies.empty()) {
        // The braces make a vector of one element, the count. Two missing bodies give {2, tag,
        // tag}, the layout DeleteProps expects.
        std::vector<ULONG> block{static_cast<ULONG>(clearBodies.size())};
        block.insert(block.end(), clearBodies.begin(), clearBodies.end());
        if (const HRESULT hr = stored->DeleteProps(reinterpret_cast<LPSPropTagArray>(block.data()), nullptr);
            FAILED(hr))
            return hr;
    }
    return CopyKept(copy, stored, log, operation);
}

// Entry ids of messages that restore has put back and saved, kept for the life of the process.
EntryIdSet& RestoredEids()
{
    static EntryIdSet restored;
    return restored;
}

// ---------------------------------------------------------------------------------------------
// The sink of one store
// ---------------------------------------------------------------------------------------------

StoreEncryptedSink::StoreEncryptedSink(StoreEncrypted* owner) : m_pStoreEncrypted(owner) {}

StoreEncryptedSink::~StoreEncryptedSink() = default;

STDMETHODIMP StoreEncryptedSink::QueryInterface(REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IMAPIAdviseSink) return E_NOINTERFACE;
    *out = static_cast<IMAPIAdviseSink*>(this);
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) StoreEncryptedSink::AddRef()
{
    return ++refs_;
}

STDMETHODIMP_(ULONG) StoreEncryptedSink::Release()
{
    const ULONG left = --refs_;
    if (left == 0) {
        unadvise();
        delete this;
    }
    return left;
}

// Serves one store per sink: a second call returns false and leaves the first registration as it
// was.
bool StoreEncryptedSink::advise(IMsgStore* store)
{
    if (!store || m_pMDB) return false;
    ULONG_PTR connection = 0;
    // The null entry id registers for the whole store instead of a single folder or message.
    if (store->Advise(0, nullptr, fnevNewMail | fnevObjectCreated | fnevObjectModified | fnevObjectMoved, this,
                      &connection) != S_OK) {
        SinkLog()(OlLog::kError, "advise: Advise failed.");
        return false;
    }
    // The store is held because the connection can be ended only through it.
    store->AddRef();
    m_pMDB = store;
    connection_ = connection;
    return true;
}

void StoreEncryptedSink::unadvise()
{
    if (!m_pMDB) return;
    // The store drops its reference to this sink: keep it alive until the store is let go.
    IMsgStore* store = m_pMDB;
    // Cleared before the calls out, so a nested unadvise returns at its first test and later calls
    // do nothing.
    m_pMDB = nullptr;
    const ULONG_PTR connection = connection_;
    connection_ = 0;
    ++refs_;
    store->Unadvise(connection);
    store->Release();
    // A plain decrement, since Release could reach zero and delete the sink in the middle of its
    // own method. The caller drops its own reference afterwards.
    --refs_;
}

STDMETHODIMP_(ULONG) StoreEncryptedSink::OnNotify(ULONG count, LPNOTIFICATION notifications)
{
    if (!m_pStoreEncrypted || count == 0 || !notifications) return S_OK;
    // A restore run from here saves, and the save notifies again: stay alive through it.
    AddRef();
    // The owner is tested again in each round, so the loop stops if it is cleared while a restore
    // runs.
    for (ULONG i = 0; i < count && m_pStoreEncrypted; ++i) {
        const NOTIFICATION& n = notifications[i];
        if (n.ulEventType != fnevObjectCreated && n.ulEventType != fnevObjectModified &&
            n.ulEventType != fnevObjectMoved)
            continue;
        const OBJECT_NOTIFICATION& obj = n.info.obj;
        if (obj.ulObjType != MAPI_MESSAGE) continue;
        auto bytes = [](ULONG size, LPENTRYID id) {
            const auto* p = reinterpret_cast<const unsigned char*>(id);
            return id ? EntryIdBytes(p, p + size) : EntryIdBytes();
        };
        const EntryIdBytes entryId = bytes(obj.cbEntryID, obj.lpEntryID);
        const EntryIdBytes lt = longTermEid(entryId);
        if (lt.empty()) continue;
        if (n.ulEventType == fnevObjectMoved) {
            // A move matters to the watcher only if the old id can be resolved too; otherwise just
            // the cached translation of the new id is dropped.
            const EntryIdBytes oldLt = longTermEid(bytes(obj.cbOldID, obj.lpOldID));
            if (oldLt.empty())
                discardStEid(entryId);
            else
                m_pStoreEncrypted->eidRenamed(oldLt, lt);
        } else if (m_pStoreEncrypted->MessageChanged(lt)) {
            discardStEid(entryId);
        }
    }
    Release();
    return S_OK;
}

EntryIdBytes StoreEncryptedSink::longTermEid(const EntryIdBytes& entryId)
{
    if (entryId.empty()) return {};
    // The first byte of an entry id holds its flags, and zero there marks a long-term id. It needs
    // no translation, so the message is not opened.
    if (entryId[0] == 0) return entryId;
    if (auto found = m_longTermEids.find(entryId); found != m_longTermEids.end()) return found->second;
    ComPtr<IMessage> message;
    message.Attach(messageWithAccess(entryId, 0));
    if (!message) {
        SinkLog()(OlLog::kError, "longTermEid: No access to message.");
        return {};
    }
    EntryIdBytes lt = OutlookMessage::EntryIDFromMessage(message.Get());
    // An empty result is not cached, so the next notification for this id tries again.
    if (!lt.empty()) m_longTermEids[entryId] = lt;
    return lt;
}

// The caller owns the returned reference and attaches it to a ComPtr. Null covers a sink without a
// store, an empty id, a failed open and an object that is not a message.
IMessage* StoreEncryptedSink::messageWithAccess(const EntryIdBytes& entryId, ULONG flags)
{
    if (!m_pMDB || entryId.empty()) return nullptr;
    ULONG type = 0;
    ComPtr<IUnknown> object;
    EntryIdBytes id = entryId;
    if (FAILED(m_pMDB->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), &IID_IMessage,
                                 flags, &type, &object)) ||
        !object) {
        SinkLog()(OlLog::kError, "messageWithAccess: Error opening message by eid.");
        return nullptr;
    }
    IMessage* message = nullptr;
    if (type != MAPI_MESSAGE || FAILED(object->QueryInterface(IID_IMessage, reinterpret_cast<void**>(&message)))) {
        SinkLog()(OlLog::kError, "messageWithAccess: Object is not a message.");
        return nullptr;
    }
    return message;
}

IMessage* StoreEncryptedSink::editableMessage(const EntryIdBytes& entryId)
{
    return messageWithAccess(entryId, MAPI_MODIFY);
}

void StoreEncryptedSink::discardStEid(const EntryIdBytes& shortTermEntryId)
{
    m_longTermEids.erase(shortTermEntryId);
}

void StoreEncryptedSink::ltEidDiscarded(const EntryIdBytes& longTermEntryId)
{
    // Searches by value, since several short-term ids can stand for the same long-term one.
    std::erase_if(m_longTermEids, [&](const auto& entry) { return entry.second == longTermEntryId; });
}

// ---------------------------------------------------------------------------------------------
// The watcher
// ---------------------------------------------------------------------------------------------

StoreEncrypted::StoreEncrypted(IMAPISession* session) : session_(session)
{
    if (session_) session_->AddRef();
    if (FAILED(OpenIMsgSession(nullptr, 0, &m_msgSession))) {
        Log()(OlLog::kError, "StoreEncrypted: OpenIMsgSession failed.");
        // Without a message session no copy can be made, and PrepareMessageForFutureRestore then
        // leaves messages unstamped.
        m_msgSession = nullptr;
    }
}

StoreEncrypted::~StoreEncrypted()
{
    // Comes first because the restores it runs still open messages through session_.
    unlink();
    if (gInstance == this) gInstance = nullptr;
    if (session_) session_->Release();
}

StoreEncrypted* StoreEncrypted::Instance()
{
    return gInstance;
}

void StoreEncrypted::SetInstance(StoreEncrypted* instance)
{
    gInstance = instance;
}

std::size_t StoreEncrypted::PreparedCount()
{
    return PreparedMessages().size();
}

// Returns -1 for a message that is not delayed. The stored count is one less than the number of
// additions still open, so 0 means delayed once.
int StoreEncrypted::DelayCount(const EntryIdBytes& entryId) const
{
    auto found = m_delayCounts.find(entryId);
    return found == m_delayCounts.end() ? -1 : found->second;
}

// Each call needs a matching RemoveMessageFromDelayList. Two additions store 0, then 1; the first
// removal brings it back to 0, and the second erases the entry and restores the message if it is
// due.
void StoreEncrypted::AddMessageToDelayList(const EntryIdBytes& entryId)
{
    StoreEncrypted* self = gInstance;
    if (!self || entryId.empty()) return;
    auto [at, added] = self->m_delayCounts.emplace(entryId, 0);
    if (!added) ++at->second;
}

void StoreEncrypted::RemoveMessageFromDelayList(const EntryIdBytes& entryId)
{
    StoreEncrypted* self = gInstance;
    if (!self || entryId.empty()) return;
    auto at = self->m_delayCounts.find(entryId);
    if (at == self->m_delayCounts.end()) return;
    if (at->second > 0) {
        --at->second;
        return;
    }
    self->m_delayCounts.erase(at);
    if (self->m_restoreEids.count(entryId)) self->RestorePending(entryId);
}

void StoreEncrypted::RestoreUndelayedMessages()
{
    StoreEncrypted* self = gInstance;
    if (!self) return;
    // Restores save, and saves notify back into the watcher: walk a copy.
    const EntryIdSet pending = self->m_restoreEids;
    for (const EntryIdBytes& id : pending) {
        if (self->m_restoreEids.empty()) break;
        // An earlier restore in this walk may have settled the id through its notifications, and
        // delayed messages wait for their last removal.
        if (!self->m_restoreEids.count(id) || self->m_delayCounts.count(id)) continue;
        self->RestorePending(id);
    }
}

// Pass an id that lives outside m_restoreEids: erasing the set's own element would leave the
// reference dangling for ForgetEverywhere. A failure inserts the id, which matters after a move,
// when the new id is not in the set yet.
void StoreEncrypted::RestorePending(const EntryIdBytes& entryId)
{
    if (restore(entryId)) {
        m_restoreEids.erase(entryId);
        ForgetEverywhere(entryId);
    } else {
        m_restoreEids.insert(entryId);
    }
}

void StoreEncrypted::ForgetEverywhere(const EntryIdBytes& entryId)
{
    for (auto& [key, sink] : m_sinks) sink->ltEidDiscarded(entryId);
}

// Returns false only when the message is delayed, and the sink then keeps its cached id. A failed
// restore also returns true, with the message left marked as due.
bool StoreEncrypted::MessageChanged(const EntryIdBytes& lt)
{
    if (m_delayCounts.count(lt)) {
        m_restoreEids.insert(lt);  // on screen: restored once no window shows it
        return false;
    }
    // A message that was never prepared finds nothing to restore; one that fails stays due.
    if (restore(lt))
        m_restoreEids.erase(lt);
    else
        m_restoreEids.insert(lt);
    return true;
}

// Carries the due mark of a moved message over to its new id. For a message that is not due, only
// the cached translations are dropped.
void StoreEncrypted::eidRenamed(const EntryIdBytes& oldEntryId, const EntryIdBytes& newEntryId)
{
    if (!m_restoreEids.count(oldEntryId)) {
        ForgetEverywhere(oldEntryId);
        ForgetEverywhere(newEntryId);
        return;
    }
    m_restoreEids.erase(oldEntryId);
    ForgetEverywhere(oldEntryId);
    if (m_delayCounts.count(newEntryId))
        m_restoreEids.insert(newEntryId);
    else
        RestorePending(newEntryId);
}

std::string StoreEncrypted::DecryptionIDFromMessage(IMessage* message)
{
    if (!message) return {};
    const ULONG tag = DecryptionIdTag(message);
    return tag ? OutlookMessage::StringPropertyFromMessage(message, tag) : std::string();
}

// Deletes the stamp on the open message without saving; restore calls it before its save, so stamp
// and content change together.
void StoreEncrypted::DidRestoreMessage(IMessage* message)
{
    if (!message) return;
    const ULONG tag = DecryptionIdTag(message);
    if (!tag) {
        Log()(OlLog::kWarn, "DidRestoreMessage: No decryption id tag.");
        return;
    }
    SizedSPropTagArray(1, tags) = {1, {tag}};
    const HRESULT hr = message->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr);
    if (FAILED(hr)) Log()(OlLog::kWarn, "DidRestoreMessage: DeleteProps failed.");
}

void StoreEncrypted::PrepareMessageForFutureRestore(IMessage* message)
{
    OlScope scope(Log(), "PrepareMessageForFutureRestore");
    // A message already stamped keeps its first copy. Preparing it again after decryption would
    // put the clear content in the copy.
    if (!message || !DecryptionIDFromMessage(message).empty()) return;
    const EntryIdBytes entryId = OutlookMessage::EntryIDFromMessage(message);
    if (entryId.empty()) return;
    // Text form of the binary entry id, usable both as a string property and as the key of the
    // kept copy.
    const std::string id = KrBase::Base64Encode(std::string(entryId.begin(), entryId.end()));
    ComPtr<IMessage> copy;
    copy.Attach(NewMessageInSessionFromMessage(message));
    if (!copy) {
        // Without a copy there is nothing to put back: the message is not stamped.
        Log()(OlLog::kError, "PrepareMessageForFutureRestore: No in-memory copy.");
        return;
    }
    // A restore finds the copy by the message's decryption id: unstamped, the copy would only wait
    // for shutdown.
    bool stamped = false;
    if (const ULONG tag = DecryptionIdTag(message)) {
        try {
            OutlookMessage::propData(message, tag, reinterpret_cast<const BYTE*>(id.data()),
                                     static_cast<ULONG>(id.size()));
            stamped = true;
        } catch (const OutlookMessageException&) {
        }
    }
    if (!stamped) {
        Log()(OlLog::kError, "PrepareMessageForFutureRestore: Writing the decryption id failed.");
        return;
    }
    PreparedMessages()[id] = copy;
    // Due from now on: the next change reported for this message restores it unless it is on the
    // delay list by then.
    m_restoreEids.insert(entryId);
}

// The caller owns the returned message. Its data lies in a storage on a memory stream, freed when
// the stream goes, so nothing is written to disk by this method.
IMessage* StoreEncrypted::NewMessageInSessionFromMessage(IMessage* source)
{
    if (!source || !m_msgSession) return nullptr;
    ComPtr<IStream> stream;
    ComPtr<IStorage> storage;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream)) ||
        FAILED(HrIStorageFromStream(stream.Get(), nullptr, STGM_CREATE | STGM_READWRITE, &storage))) {
        Log()(OlLog::kError, "NewMessageInSessionFromMessage: No storage for the copy.");
        return nullptr;
    }
    IMessage* copy = nullptr;
    if (FAILED(OpenIMsgOnIStg(m_msgSession, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr, nullptr,
                              storage.Get(), ReleaseCopyStorage, 0, 0, &copy)) ||
        !copy) {
        Log()(OlLog::kError, "NewMessageInSessionFromMessage: OpenIMsgOnIStg failed.");
        return nullptr;
    }
    storage->SetClass(kClsidMailMessage);
    // Registered before the properties are copied, so that the Release after a failed copy already
    // finds the storage through ReleaseCopyStorage.
    CopyStorages()[copy] = storage.Detach();
    if (FAILED(CopyKept(source, copy, Log(), "NewMessageInSessionFromMessage"))) {
        // Put back later, a partial copy would drop the carrier of the protected form.
        Log()(OlLog::kError, "NewMessageInSessionFromMessage: The message cannot be copied.");
        copy->Release();
        return nullptr;
    }
    return copy;
}

// True means nothing is left to do: restored, never prepared, or already being restored further up
// the call stack. False means the message must stay due. Callers keep or erase the due mark by
// this result alone.
bool StoreEncrypted::restore(const EntryIdBytes& entryId)
{
    OlScope scope(Log(), "restore");
    if (entryId.empty() || PreparedMessages().empty()) return true;  // nothing could be put back
    // The restore's own save notifies back into the watcher for the same message.
    if (restoring_.count(entryId)) return true;
    restoring_.insert(entryId);
    // Takes the id out of restoring_ on every way out, exceptions included; an id left behind
    // would make later restores of that message return early.
    struct Done {
        EntryIdSet& set;
        const EntryIdBytes& id;
        ~Done() { set.erase(id); }
    } done{restoring_, entryId};

    ComPtr<IMessage> message;
    message.Attach(OutlookSession::editableMessage(entryId, session_));
    if (!message) {
        // When the session cannot supply the message, each observed store is asked in turn until
        // one opens it.
        for (auto& [key, sink] : m_sinks) {
            message.Attach(sink->editableMessage(entryId));
            if (message) break;
        }
    }
    if (!message) {
        Log()(OlLog::kError, "restore: The message cannot be opened; its restore stays due.");
        return false;
    }
    // The copy is looked up by the id stamped on the message, not by entryId, so a message moved
    // since its preparation still finds its copy.
    const std::string id = DecryptionIDFromMessage(message.Get());
    auto kept = PreparedMessages().find(id);
    if (id.empty() || kept == PreparedMessages().end()) return true;  // never prepared, or restored already
    ComPtr<IMessage> copy = kept->second;
    HRESULT written = E_FAIL;
    try {
        written = WriteBackKeptCopy(copy.Get(), message.Get(), Log(), "StoreEncrypted::restore");
    } catch (...) {
    }
    // Saved half-written, the message would lose its decryption id and keep its clear content.
    if (FAILED(written)) {
        Log()(OlLog::kError, "restore: The kept copy cannot be written back; its restore stays due.");
        return false;
    }
    if (auto tags = OutlookMessage::PublicStringPropTags({u"KrStoredDecryptedFlag", u"SignatureInfo"}, message.Get()))
        message->DeleteProps(tags.get(), nullptr);
    OutlookMessage::RemoveHideAttachmentsPropFromMessage(message.Get());
    DidRestoreMessage(message.Get());
    // The plain save fails if the message was changed through another open object meanwhile;
    // FORCE_SAVE then overwrites that change with the restored form.
    if (FAILED(message->SaveChanges(0)) && FAILED(message->SaveChanges(FORCE_SAVE))) {
        Log()(OlLog::kError, "restore: The restored message cannot be saved; its restore stays due.");
        return false;
    }
    const EntryIdBytes restored = OutlookMessage::EntryIDFromMessage(message.Get());
    if (!restored.empty()) RestoredEids().insert(restored);
    // The restored message no longer carries the decryption id, so nothing asks for the copy
    // again (a new reading prepares a new one).
    PreparedMessages().erase(id);
    return true;
}

void StoreEncrypted::ObserveMessageStore(IMsgStore* store)
{
    if (!store) {
        Log()(OlLog::kError, "add. NULL MsgStore.");
        return;
    }
    const EntryIdBytes key = OutlookMessage::BinaryProperty(store, PR_ENTRYID);
    // One sink per store, recognised by the store's entry id. A store without an id or already
    // observed is passed over.
    if (key.empty() || m_sinks.count(key)) return;
    auto* sink = new StoreEncryptedSink(this);
    if (sink->advise(store)) {
        m_sinks[key] = sink;
    } else {
        sink->Release();
    }
}

void StoreEncrypted::observeAllStores()
{
    if (!session_) {
        Log()(OlLog::kError, "observeAllStores: NULL session.");
        return;
    }
    if (m_observing) return;
    // Set before the walk, so the stores are gone through once even if this is called again.
    // Stores that appear later need their own ObserveMessageStore call.
    m_observing = true;
    OutlookSession::StoreSet stores = OutlookSession::PrivateStores(session_);
    for (IMsgStore* store : stores) ObserveMessageStore(store);
    // Each successful sink took its own reference in advise, so the set's references can go.
    OutlookSession::ReleaseStores(stores);
}

void StoreEncrypted::unlink()
{
    OlScope scope(Log(), "unlink");
    // Whatever still waits is restored now, shown or not; a walk over a copy, since every restore
    // saves and notifies.
    const EntryIdSet pending = m_restoreEids;
    // Runs while the sinks are still in place, since restore may need them to open a message.
    for (const EntryIdBytes& id : pending) {
        if (!restore(id)) Log()(OlLog::kError, "unlink: A message stays stored decrypted.");
    }
    m_restoreEids.clear();
    std::map<EntryIdBytes, StoreEncryptedSink*, EntryIdOrder> sinks;
    // Emptying m_sinks first means that a call arriving while the sinks are taken down finds none
    // of them.
    sinks.swap(m_sinks);
    for (auto& [key, sink] : sinks) {
        sink->unadvise();
        // The sink is cut off from its owner before the release, because someone else may still
        // hold a reference and keep it alive longer than the watcher.
        sink->Unlink();
        sink->Release();
    }
    // The copies were opened in the message session, so they are let go before it is closed.
    PreparedMessages().clear();
    if (m_msgSession) CloseIMsgSession(m_msgSession);
    // With the sets empty and the session null, the destructor's call after an explicit unlink
    // finds nothing left to close.
    m_msgSession = nullptr;
}

// Messages kept stored encrypted. Before the read path overwrites a message with its decrypted
// form, the watcher keeps an in-memory copy of the encrypted message and stamps the message with a
// decryption id; it watches the private stores, and once nobody shows the message any more (its
// windows wrote or closed it, the selection moved away, it was saved or moved) it copies the
// encrypted form back over the stored message, keeping what the user changed meanwhile (subject,
// flags, reminder, importance, display names, code pages). A delay list, counted per entry id by
// the reading windows and the explorer, holds the restore back while the message is on screen.
//
// Everything runs on the mail client's user-interface thread, where the store also delivers its
// notifications (synchronously, on the saving or moving call): a restore's own save comes back
// into the watcher while the restore still runs, which the watcher expects.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "baselib/KrLogging.h"
#include "platform/mapi.h"

class StoreEncrypted;

// Entry ids as byte strings.
using EntryIdBytes = std::vector<unsigned char>;
// Their order: by unsigned byte, a prefix first.
struct EntryIdOrder {
    bool operator()(const EntryIdBytes& a, const EntryIdBytes& b) const
    {
        const std::size_t common = a.size() < b.size() ? a.size() : b.size();
        const int order = common ? std::memcmp(a.data(), b.data(), common) : 0;
        return order < 0 || (order == 0 && a.size() < b.size());
    }
};
using EntryIdSet = std::set<EntryIdBytes, EntryIdOrder>;

// The advise sink of one watched store: turns the store's notifications into restores and renames
// of its owner, and keeps the long-term entry ids it found for short-term ones.
class StoreEncryptedSink final : public IMAPIAdviseSink {
public:
    explicit StoreEncryptedSink(StoreEncrypted* owner);

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // Always S_OK.
    STDMETHODIMP_(ULONG) OnNotify(ULONG count, LPNOTIFICATION notifications) override;

    // Advises the store for new mail, created, modified and moved objects; false for no store, a
    // sink advised already or a refused advise.
    bool advise(IMsgStore* store);
    void unadvise();
    // The long-term form of `entryId`: itself when its first flag byte is 0, else found once by
    // opening the message and kept; empty when it cannot be opened.
    EntryIdBytes longTermEid(const EntryIdBytes& entryId);
    // The message opened on the watched store with `flags` (the caller's reference), or null.
    IMessage* messageWithAccess(const EntryIdBytes& entryId, ULONG flags);
    IMessage* editableMessage(const EntryIdBytes& entryId);
    void discardStEid(const EntryIdBytes& shortTermEntryId);
    void ltEidDiscarded(const EntryIdBytes& longTermEntryId);
    // The owner unlinks: no notification reaches it any more.
    void Unlink() { m_pStoreEncrypted = nullptr; }
    std::size_t KnownShortTermIds() const { return m_longTermEids.size(); }

private:
    ~StoreEncryptedSink();

    ULONG refs_ = 1;
    IMsgStore* m_pMDB = nullptr;  // one reference while advised
    ULONG_PTR connection_ = 0;
    StoreEncrypted* m_pStoreEncrypted;  // not counted
    std::map<EntryIdBytes, EntryIdBytes, EntryIdOrder> m_longTermEids;
};

class StoreEncrypted {
public:
    // Takes a reference on the session and opens the session of the in-memory copies.
    explicit StoreEncrypted(IMAPISession* session);
    // Runs unlink, releases the session.
    ~StoreEncrypted();
    StoreEncrypted(const StoreEncrypted&) = delete;
    StoreEncrypted& operator=(const StoreEncrypted&) = delete;

    // The process's watcher (KrMapi's start-up makes it), or null.
    static StoreEncrypted* Instance();
    static void SetInstance(StoreEncrypted* instance);

    // The delay list; both do nothing without an instance. Adding counts one more window showing
    // the message; removing the last delay restores the message when its restore is pending.
    static void AddMessageToDelayList(const EntryIdBytes& entryId);
    static void RemoveMessageFromDelayList(const EntryIdBytes& entryId);
    // Restores every pending message that no window shows.
    static void RestoreUndelayedMessages();

    // Keeps the encrypted form of `message` before the read path overwrites it, stamps it with its
    // decryption id and makes its restore pending. Nothing for a prepared message, one without
    // entry id, or one that cannot be copied or stamped.
    void PrepareMessageForFutureRestore(IMessage* message);
    // Watches the store (once per store entry id).
    void ObserveMessageStore(IMsgStore* store);
    // Watches every private store of the session, once per watcher.
    void observeAllStores();
    // Shutdown: restores every pending message, unadvises every store, drops the copies.
    void unlink();

    // The message's decryption id (narrow text); empty when it has none.
    static std::string DecryptionIDFromMessage(IMessage* message);
    // Deletes the decryption id, so the encrypted form is never put back over the message (a
    // message being sent, or one restored already). Not saved here.
    static void DidRestoreMessage(IMessage* message);

    // Puts the kept encrypted form back over the stored message. True when nothing is left to do
    // (restored and saved, or the message was never prepared or is restored already); false when
    // the message could not be opened or saved, so the restore stays due.
    bool restore(const EntryIdBytes& entryId);
    // A pending message moved and got a new entry id.
    void eidRenamed(const EntryIdBytes& oldEntryId, const EntryIdBytes& newEntryId);
    // A created or modified message, by long-term id: pending while a window shows it (false),
    // otherwise restored at once (true).
    bool MessageChanged(const EntryIdBytes& longTermEntryId);
    // A copy of `source` in the session of the in-memory copies (the caller's reference), or null
    // when it cannot be made whole.
    IMessage* NewMessageInSessionFromMessage(IMessage* source);

    // For the checks of tests and the benchmark.
    bool IsDelayed(const EntryIdBytes& entryId) const { return m_delayCounts.count(entryId) != 0; }
    int DelayCount(const EntryIdBytes& entryId) const;
    bool IsPending(const EntryIdBytes& entryId) const { return m_restoreEids.count(entryId) != 0; }
    std::size_t PendingCount() const { return m_restoreEids.size(); }
    std::size_t WatchedStores() const { return m_sinks.size(); }
    static std::size_t PreparedCount();

private:
    void ForgetEverywhere(const EntryIdBytes& entryId);
    // Restores `entryId` and leaves it pending only when that failed.
    void RestorePending(const EntryIdBytes& entryId);

    IMAPISession* session_;  // one reference
    LPMSGSESS m_msgSession = nullptr;
    bool m_observing = false;
    std::map<EntryIdBytes, int, EntryIdOrder> m_delayCounts;
    EntryIdSet m_restoreEids;
    std::map<EntryIdBytes, StoreEncryptedSink*, EntryIdOrder> m_sinks;  // one reference each
    // Restores under way (a restore's own save notifies while it runs).
    EntryIdSet restoring_;
};

// Entry ids of messages just put back into their encrypted form; the reading-window tracking reads
// and empties them.
EntryIdSet& RestoredEids();

// Puts a kept encrypted copy back over the stored message: deletes the stored message's
// attachments, then copies the copy over it with its attachments, leaving out what the user may
// have changed while the message was shown. CopyTo's problems are logged at error level on `log`,
// the first line starting with `operation`. Not saved here; a failure leaves the stored message
// half-written, so the caller must not save it. Throws when the attachments cannot be deleted.
HRESULT WriteBackKeptCopy(IMessage* copy, IMessage* stored, const KrClassLog& log, const char* operation);
// The properties never copied between a stored message and its kept copy, their named ones
// resolved against `source` (the message copied from).
std::vector<ULONG> KeptCopyExcludedTags(IMessage* source);

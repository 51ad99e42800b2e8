// The restore manager: encrypted copies of messages shown decrypted, kept by entry id until they
// are written back over their stored messages, and the marks of messages still on display in the
// explorer, which hold a write-back until the selection leaves them (or the explorer clears every
// mark, or the add-in shuts down).
//
// Everything runs on the mail client's user-interface thread.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "outlook/StoreEncrypted.h"
#include "platform/com_ptr.h"
#include "platform/mapi.h"

using RestoreEntryId = std::vector<unsigned char>;

// Writes one kept copy back over its stored message.
class ArchivedMessageRestore {
public:
    // `storedEncryption` tells whether the client policy still keeps messages stored encrypted
    // (null: the policy of the add-in's plug-in session).
    ArchivedMessageRestore(IMAPISession* session, std::function<bool()> storedEncryption = {});
    // With the policy still asking for it, the copy's encrypted form goes back over the message
    // (what the user changed meanwhile kept, the secure-conversation mark removed); in any case
    // the message is marked as this system's and saved. False when the message cannot be opened
    // or saved (the caller keeps the copy).
    bool restore(const RestoreEntryId& entryId, IMessage* copy) const;

private:
    IMAPISession* session_;  // not counted: the manager's
    std::function<bool()> storedEncryption_;
};

class RestoreManager {
public:
    explicit RestoreManager(IMAPISession* session, std::function<bool()> storedEncryption = {});
    // Writes back every suspended copy, then every pending one.
    ~RestoreManager();
    RestoreManager(const RestoreManager&) = delete;
    RestoreManager& operator=(const RestoreManager&) = delete;

    // The process's manager (KrMapi's start-up makes it), or null.
    static RestoreManager* Instance();
    // Makes the process's manager over `session` unless one exists; Shutdown ends it.
    static void StartUp(IMAPISession* session);
    static void Shutdown();
    // Lets KrMapi's start-up and clean-up make and end the process's manager.
    static void Install();

    // A non-null copy becomes the pending (suspended) copy of the entry id, replacing an earlier
    // one; null removes it. The one-argument forms answer the copy (a new reference) or null.
    void pendingData(const RestoreEntryId& entryId, IMessage* copy);
    platform::com::ComPtr<IMessage> pendingData(const RestoreEntryId& entryId) const;
    void suspendedData(const RestoreEntryId& entryId, IMessage* copy);
    platform::com::ComPtr<IMessage> suspendedData(const RestoreEntryId& entryId) const;

    bool isSuspended(const RestoreEntryId& entryId) const;
    void isSuspended(bool flag, const RestoreEntryId& entryId);
    // True: the pending copy is written back now, or suspended while the message is marked.
    // False: a suspended copy becomes pending again.
    void shouldRestore(const RestoreEntryId& entryId, bool flag);
    // The explorer's selection: true marks the entry id; false unmarks it and writes its
    // suspended copy back, or, for an empty entry id, clears every mark and writes back every
    // suspended copy.
    void suspended(bool flag, const RestoreEntryId& entryId);

    std::size_t Marks() const { return marks_.size(); }

private:
    using CopyMap = std::map<RestoreEntryId, platform::com::ComPtr<IMessage>, EntryIdOrder>;
    static void Keep(CopyMap& copies, const RestoreEntryId& entryId, IMessage* copy);
    static platform::com::ComPtr<IMessage> Kept(const CopyMap& copies, const RestoreEntryId& entryId);
    // Writes the copy back; one that could not be written goes back to the pending copies.
    void RestoreNow(const RestoreEntryId& entryId, platform::com::ComPtr<IMessage> copy);
    // Writes back every copy of `copies`, emptying it first.
    void RestoreAll(CopyMap& copies);

    platform::com::ComPtr<IMAPISession> session_;
    CopyMap pending_;
    CopyMap suspended_;
    std::vector<RestoreEntryId> marks_;
    LPMSGSESS msgSession_ = nullptr;
    ArchivedMessageRestore restorer_;
};

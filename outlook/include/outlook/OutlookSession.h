// The profile's stores as the add-in sees them: opening a message for modification, the stores
// and which of them are private, which message service a store belongs to and whether that
// service is an IMAP account.
#pragma once

#include <set>
#include <vector>

#include "platform/mapi.h"
#include "platform/olkaccount.h"

class OutlookSession {
public:
    using Bytes = std::vector<unsigned char>;
    // Stores ordered by object; the holder of a set holds one reference to each and releases it.
    using StoreSet = std::set<IMsgStore*>;

    // The session of the add-in's KrMapi (not referenced), or null.
    static IMAPISession* session();
    // The message of that entry id opened for modification (the caller's reference); none for an
    // empty id (no call made), any other object, or a failure.
    static IMessage* editableMessage(const Bytes& entryId, IMAPISession* session);
    // The entry ids of the profile's stores.
    static std::set<std::string> StoreEids(IMAPISession* session);
    // Every store that opens, and the private ones only (mailboxes and personal-folder files).
    static StoreSet AllStores(IMAPISession* session);
    static StoreSet PrivateStores(IMAPISession* session);
    static bool IsPrivateStore(IMsgStore* store);
    // Releases every store of the set and empties it.
    static void ReleaseStores(StoreSet& stores);

    // PR_SERVICE_UID of the profile's store whose PR_RECORD_KEY is `recordKey`; empty when there
    // is none (or no session).
    static Bytes ServiceUIDForStore(const Bytes& recordKey, IMAPISession* session);
    // Whether an IMAP account of the profile has that service uid (asked of the mail client's
    // account manager; false when it cannot be created).
    static bool ServiceIsIMAP(IMAPISession* session, const Bytes& serviceUid);
    // The helper the mail client's account manager needs (count 1, the caller's): the session,
    // which it does not keep alive, and the profile's name.
    static IOlkAccountHelper* NewAccountHelper(IMAPISession* session);
};

// The mail client is version 12 or later (version level 8 and above).
bool IsOutlook12OrLater();

// The mail store's test driver: profiles, stores and messages built from rows of typed
// properties, messages read back, scripted failures, refused property types and the journal of
// notifications.
//
// A profile is one SQLite database under the platform root (<data>/mail/<profile>.mapidb), with its
// values over 64 KiB in files of their own in the folder <profile>.mapidb-values beside it; every
// store of the profile gets the folders "Top of Information Store" (the IPM subtree) and, below it,
// "Inbox", "Outbox", "Sent Items" and "Drafts".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/mapi.h"

namespace platform::mail {

// PR_MDB_PROVIDER of the store kinds (16 bytes each).
extern const std::string kPrivateMailboxProvider;
extern const std::string kPersonalFoldersProvider;
extern const std::string kPublicFoldersProvider;

struct StoreSetup {
    std::u16string displayName;
    std::string provider;  // PR_MDB_PROVIDER
    ULONG supportMask = STORE_HTML_OK | STORE_UNICODE_OK | STORE_RTF_OK;
    bool isDefault = false;
    std::string serviceUid;  // PR_SERVICE_UID; empty: the store has none
    // Property types the store refuses (SetProps and CopyTo report them as problems).
    std::vector<ULONG> refusedTypes;
};

struct MessageSetup {
    PropertyRow props;
    std::vector<PropertyRow> attachments;
    std::vector<PropertyRow> recipients;
};

// Makes the profile anew (an old one of that name is replaced; refused while a session of this
// process uses it). `makeDefault` makes it the profile that MAPILogonEx opens without a name.
HRESULT CreateProfile(const std::string& name, const std::vector<StoreSetup>& stores, bool makeDefault = false);
// An empty name leaves no default profile (MAPILogonEx without a name then fails).
HRESULT SetDefaultProfile(const std::string& name);
std::filesystem::path ProfileDatabase(const std::string& name);
// The folder beside the database where the profile keeps values larger than 64 KiB, one file each.
std::filesystem::path ProfileValueFolder(const std::string& name);
// The entry id of store `store` (index into the profile's stores), or empty.
std::string StoreEntryId(const std::string& profile, std::size_t store);
// The entry id of a folder of a store by display name ("Inbox"...), or empty.
std::string FolderEntryId(const std::string& profile, std::size_t store, const std::u16string& folder);
// The profile's identity (QueryIdentity answers it); empty: none.
HRESULT SetProfileIdentity(const std::string& profile, const std::string& entryId);
HRESULT SetStoreSupportMask(const std::string& profile, std::size_t store, ULONG mask);
HRESULT SetRefusedTypes(const std::string& profile, std::size_t store, const std::vector<ULONG>& types);

// The address book that the profile's sessions open (OpenAddressBook); a profile without one
// answers MAPI_E_NOT_FOUND.
void SetProfileAddressBook(const std::string& profile, const AddressBookData& book);

// The directory of the profile's address book goes out of reach (or comes back) for the books
// opened from now on. MAPI_E_NOT_FOUND when the profile has no address book.
HRESULT SetAddressBookOffline(const std::string& profile, bool offline);

// The mail client's accounts of a profile, as its account manager (RegisterAccountManager) lists
// them.
struct AccountSetup {
    LONG id = 0;             // PROP_ACCT_ID
    std::string serviceUid;  // PROP_MAPI_SERVICE_UID (bytes)
    std::u16string smtpAddress;
    bool imap = false;  // of the IMAP account type, else of none that the suite asks for
};
HRESULT SetProfileAccounts(const std::string& profile, const std::vector<AccountSetup>& accounts);
std::vector<AccountSetup> ProfileAccounts(const std::string& profile);
// Serves the mail client's account manager (CLSID_OlkAccountManager) from the process's class
// table: what the mail client's process offers its add-ins. Its Init asks the helper for the
// profile's name and lists that profile's accounts. RevokeAccountManager undoes it.
HRESULT RegisterAccountManager(DWORD* cookie);
HRESULT RevokeAccountManager(DWORD cookie);

// Controls of the address book's "Select Names" dialog (IAddrBook::Address): the list of the
// book's mail users, and per well i a button that adds the user chosen in that list, the well's
// list and a button that removes the entry chosen in it. OK keeps what the wells hold.
constexpr int kSelectNamesBookList = 100;
constexpr int SelectNamesAddButton(int well)
{
    return 200 + well;
}
constexpr int SelectNamesWellList(int well)
{
    return 300 + well;
}
constexpr int SelectNamesRemoveButton(int well)
{
    return 400 + well;
}

// MAPIInitialize calls not yet matched by MAPIUninitialize, and sessions of this process that are
// neither logged off nor released.
long MapiInitializations();
long OpenSessions();

// Adds a saved message to a folder (created and, with `newMail`, new-mail notifications are
// raised as for a delivery). `entryId` gets its long-term entry id.
HRESULT AddMessage(const std::string& profile, const std::string& folderEntryId, const MessageSetup& message,
                   std::string* entryId, bool newMail = false);
// What the database holds of a message (attachments with PR_ATTACH_NUM first, recipients with
// PR_ROWID).
HRESULT ReadMessage(const std::string& profile, const std::string& entryId, MessageSetup* message);
// Messages of a folder, by long-term entry id, oldest first.
std::vector<std::string> FolderMessages(const std::string& profile, const std::string& folderEntryId);

// The next call of that name ("MAPIInitialize", "CreateOneOff", "OpenProperty", "SaveChanges", "GetIDsFromNames",
// "CopyTo" of a property object, "Write" of a property stream, "RtfWrite" of a compressed-RTF stream wrapped for
// writing, "StoreCommit" of a transaction of the profile's database, which then rolls back) fails once with `hr`.
// Several may be queued. S_FALSE for "Write" or "RtfWrite" makes that write take half the bytes (and answer S_OK).
void FailNextCall(const std::string& call, HRESULT hr);
void ClearScriptedFailures();

// One notification as the store raised it (long-term ids; the sinks got short-term ones).
struct Notice {
    ULONG event = 0;
    ULONG objectType = 0;
    std::string entryId;
    std::string parentId;
    std::string oldId;
    std::string oldParentId;
};
std::vector<Notice> Notifications();
void ClearNotifications();

// RTFSync as the store recorded it: the message's entry id (empty when unsaved) and the flags.
struct RtfSyncCall {
    std::string entryId;
    ULONG flags = 0;
    friend bool operator==(const RtfSyncCall&, const RtfSyncCall&) = default;
};
std::vector<RtfSyncCall> RtfSyncCalls();
// The sizes of the writes into compressed-RTF streams wrapped for modification, in order.
std::vector<ULONG> CompressedRtfWrites();
void ClearRtfJournal();

// OpenEntry calls made on stores (IMsgStore::OpenEntry, not the session's) in this process.
long StoreOpenEntryCalls();

// The long-term form of an entry id of the store (a short-term id with its flag cleared); the id
// itself when it is not one of the store's.
std::string LongTermEntryId(const std::string& entryId);

// A message as the test mail clients deliver it between platform roots: a file of its properties,
// attachments and recipient rows, named properties carried by their names (the receiving store
// gives them its own ids). Everything little-endian:
//   "KRMSG001", u32 count of names, each: 16-byte GUID, u32 kind (MNID_ID: u32 id; MNID_STRING:
//   u32 byte length, UTF-16 text), then the message's row, u32 count of attachment rows and the
//   rows, u32 count of recipient rows and the rows. A row: u32 count, each property u32 tag and
//   its value by type (32-bit number for PT_LONG/PT_I2/PT_BOOLEAN/PT_ERROR, 64-bit for
//   PT_SYSTIME/PT_I8, u32 length and bytes for PT_STRING8/PT_BINARY/PT_UNICODE, u32 count and
//   such values for the multi-valued types). A named property's id is 0x8000 + its name's index.
struct MessageFileName {
    GUID guid{};
    ULONG kind = MNID_ID;
    LONG id = 0;          // MNID_ID
    std::u16string name;  // MNID_STRING
    friend bool operator==(const MessageFileName&, const MessageFileName&) = default;
};
struct MessageFile {
    MessageSetup message;
    std::vector<MessageFileName> names;  // names[i] names property id 0x8000 + i
};
// The file's bytes; empty when the message holds what the file cannot (a named id without a name).
std::string EncodeMessageFile(const MessageFile& file);
// Reads a whole file strictly: a cut, trailing bytes, an unknown type, a value out of its type's
// range, a repeated property, a named id without a name or a repeated name is refused with
// `error` (when given) saying what and where.
bool DecodeMessageFile(const std::string& bytes, MessageFile* file, std::string* error = nullptr);
// Writes the saved message `entryId` of the profile to `path` (replacing it).
HRESULT ExportMessage(const std::string& profile, const std::string& entryId, const std::filesystem::path& path,
                      std::string* error = nullptr);
// Delivers the message of the file at `path` into the folder as new mail (MAPI_E_CORRUPT_DATA with
// `error` set for a file it refuses, and nothing is added).
HRESULT ImportMessage(const std::string& profile, const std::string& folderEntryId, const std::filesystem::path& path,
                      std::string* entryId, std::string* error = nullptr);

}  // namespace platform::mail

// The mail store's database: one SQLite file per profile holding its stores, folders, messages,
// attachments, recipient rows and named-property maps; and the store's entry ids. Large values
// live in files of their own in a folder beside the database (see Db).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mail_internal.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform::mail::detail {

// Object kinds as the database keeps them (the MAPI object types, and recipient rows).
constexpr ULONG kRecipientRow = 100;

// Our entry ids: four flag bytes (0 long-term, 0x80 short-term), the store's 16-byte record key,
// the object kind and the object's number, both little-endian.
constexpr std::size_t kEntryIdSize = 32;
constexpr BYTE kShortTermFlag = 0x80;
struct EntryId {
    bool shortTerm = false;
    std::string storeKey;  // 16 bytes
    ULONG kind = 0;
    LONGLONG object = 0;
};
std::string MakeEntryId(const std::string& storeKey, ULONG kind, LONGLONG object, bool shortTerm = false);
std::optional<EntryId> ParseEntryId(const void* bytes, ULONG size);

// A named property's name.
struct PropName {
    GUID guid{};
    ULONG kind = MNID_ID;
    LONG id = 0;
    std::u16string name;
    friend bool operator==(const PropName&, const PropName&) = default;
};
// Where named properties get their ids (from 0x8000 up).
class NameSpace {
public:
    virtual ~NameSpace() = default;
    virtual std::optional<ULONG> IdOf(const PropName& name, bool create) = 0;
    virtual std::optional<PropName> NameOf(ULONG id) = 0;
};

struct AttachData {
    ULONG number = 0;
    SharedRow props;
};
// A message's content: properties, attachments and recipient rows (each with PR_ROWID).
struct MessageData {
    PropertyRow props;
    std::vector<AttachData> attachments;
    std::vector<PropertyRow> recipients;
    ULONG nextAttachment = 0;
};

struct ObjectInfo {
    ULONG kind = 0;
    LONGLONG store = 0;
    LONGLONG parent = 0;
    LONGLONG version = 0;
};

struct AdviseEntry {
    ULONG_PTR connection = 0;
    LONGLONG store = 0;
    std::optional<EntryId> object;  // only this object's events
    ULONG mask = 0;
    IMAPIAdviseSink* sink = nullptr;  // one reference
};

// One profile's database. Shared by every session and object of the process that uses the
// profile, closed when the last of them goes.
//
// A value larger than kLargeValue is kept in a file of its own in the profile's value folder, and
// its row names the file: the database then never copies it into its log and checkpoint, nor
// reads it back to free its pages when the row goes. A value file is written once, under a fresh
// name, and never changed. The files a transaction wrote are removed when it rolls back; those
// whose rows a committed transaction dropped are removed after its commit, unless a row still
// names them. Another process may still be about to open a file that a commit has just removed
// (it read the row before the commit): a reader that finds its file gone reads the row again, and
// only a row that still names a missing file, or a file of the wrong size, is an error
// (MAPI_E_CORRUPT_DATA), never a value read in part.
class Db {
public:
    // The profile's file; `create` makes a new, empty one (replacing an old one).
    static std::shared_ptr<Db> Open(const std::string& profile, bool create, HRESULT* hr);
    static HRESULT ProfilePath(const std::string& profile, std::filesystem::path* path);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    std::recursive_mutex& Mutex() { return mutex_; }
    const std::string& Profile() const { return profile_; }

    // Values of more bytes than this are kept in files.
    static constexpr std::size_t kLargeValue = 64 * 1024;

    bool Begin();
    // On failure the transaction is rolled back.
    bool Commit();
    void Rollback();
    // Whether a write of the transaction begun last failed for want of room (the disk or the
    // user's quota full); asked before the transaction is rolled back.
    bool NoRoom() const;

    LONGLONG CreateObject(ULONG kind, LONGLONG store, LONGLONG parent, LONGLONG number = 0);
    std::optional<ObjectInfo> Info(LONGLONG object);
    // The object's properties; a value whose file is missing or cut comes as PT_ERROR with
    // MAPI_E_CORRUPT_DATA.
    PropertyRow Props(LONGLONG object);
    // The same, failing with MAPI_E_CORRUPT_DATA instead.
    HRESULT Props(LONGLONG object, PropertyRow* row);
    bool SetProps(LONGLONG object, const PropertyRow& row);
    bool SetProps(LONGLONG object, const SharedRow& row);
    // Children of `kind`, in the order they were made, with their numbers.
    std::vector<std::pair<LONGLONG, LONGLONG>> Children(LONGLONG parent, ULONG kind);
    bool DeleteObject(LONGLONG object);  // with its children
    LONGLONG BumpVersion(LONGLONG object);
    std::vector<LONGLONG> Stores();
    // The store whose record key is `key`, or 0.
    LONGLONG StoreByKey(const std::string& key);
    std::string StoreKey(LONGLONG store);

    std::optional<ULONG> NamedId(LONGLONG store, const PropName& name, bool create);
    std::optional<PropName> NameOf(LONGLONG store, ULONG id);

    std::vector<ULONG> RefusedTypes(LONGLONG store);
    bool SetRefusedTypes(LONGLONG store, const std::vector<ULONG>& types);

    std::string Meta(const std::string& key);
    bool SetMeta(const std::string& key, const std::string& value);

    // Messages as a whole. `hr` (when given) tells why there is none: MAPI_E_NOT_FOUND, or
    // MAPI_E_CORRUPT_DATA for a value file missing or cut.
    std::optional<MessageData> LoadMessage(LONGLONG message, HRESULT* hr = nullptr);
    // `stored`: the attachments as the database holds them for the message (as last loaded or
    // written); those still the same and in the same place are left as they are.
    bool WriteMessage(LONGLONG message, const MessageData& data, const std::vector<AttachData>* stored = nullptr);

    // A new message in `parent` of `store` with the message's properties, attachments and
    // recipient rows, as they are: values in files are named by both, not copied. 0 on failure.
    LONGLONG CopyMessage(LONGLONG message, LONGLONG store, LONGLONG parent);

    // Advise sinks of this profile.
    ULONG_PTR Advise(LONGLONG store, std::optional<EntryId> object, ULONG mask, IMAPIAdviseSink* sink);
    bool Unadvise(ULONG_PTR connection);
    // Sinks that want `event` of `object` in `store` (each with a new reference).
    std::vector<IMAPIAdviseSink*> SinksFor(LONGLONG store, ULONG event, LONGLONG object);

    // The folder of the profile's value files.
    static std::filesystem::path ValueFolder(const std::filesystem::path& database);

private:
    Db(sqlite3* db, std::string profile, std::filesystem::path values)
        : db_(db), profile_(std::move(profile)), values_(std::move(values))
    {
    }
    sqlite3_stmt* Statement(const char* sql);
    template <class Row>
    bool WriteProps(LONGLONG object, const Row& row);
    // Runs a statement of one integer parameter to its end.
    bool Run(const char* sql, LONGLONG value);
    bool CopyProps(LONGLONG from, LONGLONG to);
    // Runs `work` in the open transaction, or in one of its own when none is open.
    template <class Work>
    bool InTransaction(Work work);
    // Notes the value files that the object's rows name, as the rows are about to go.
    bool DropFiles(LONGLONG object);
    // A new value file holding the bytes; its name goes into `name`.
    bool WriteValue(const char* bytes, std::size_t size, std::string* name);
    // The object's properties, into `row` or as shared ones into `shared`. `strict`: a value that
    // cannot be read fails the whole.
    HRESULT ReadProps(LONGLONG object, bool strict, PropertyRow* row,
                      std::vector<std::shared_ptr<const Property>>* shared = nullptr);
    // A value file's property while anything in the process still holds it: files never change,
    // so what was read or written once is the file's content as long as a row names the file.
    std::shared_ptr<const Property> Remembered(const std::string& file, ULONG tag);
    void Remember(const std::string& file, const std::shared_ptr<const Property>& value);
    void RemoveFiles(const std::vector<std::string>& names);
    // Removes the value files that no row names, when no other connection is writing.
    void RemoveUnnamedValueFiles();

    sqlite3* db_;
    std::string profile_;
    std::filesystem::path values_;
    std::vector<std::string> written_;  // by the open transaction
    std::vector<std::string> dropped_;  // named by rows the open transaction deleted
    bool noRoom_ = false;               // a value file of the open transaction found no room
    std::map<std::string, std::weak_ptr<const Property>> remembered_;
    std::size_t pruneAt_ = 64;
    std::recursive_mutex mutex_;
    std::map<const char*, sqlite3_stmt*> statements_;
    std::vector<AdviseEntry> advises_;
};

// Rows of properties as the database keeps lists of them (the address book, the accounts).
std::string EncodeRows(const std::vector<PropertyRow>& rows);
bool DecodeRows(const std::string& bytes, std::vector<PropertyRow>* rows);

// The profile MAPILogonEx opens without a name; empty when none was chosen.
std::string DefaultProfile();
// The address book a test gave the profile, if any.
std::optional<AddressBookData> ProfileAddressBook(const std::string& profile);

// Records an event of the store and tells the sinks that want it, on this thread, before
// returning (entry ids in the notification are short-term). `oldObject`/`oldParent` for moves.
void Raise(const std::shared_ptr<Db>& db, LONGLONG store, ULONG event, ULONG kind, LONGLONG object, LONGLONG parent,
           LONGLONG oldObject = 0, LONGLONG oldParent = 0);

// Named properties of one store in the database.
class StoreNames : public NameSpace {
public:
    StoreNames(std::shared_ptr<Db> db, LONGLONG store) : db_(std::move(db)), store_(store) {}
    std::optional<ULONG> IdOf(const PropName& name, bool create) override { return db_->NamedId(store_, name, create); }
    std::optional<PropName> NameOf(ULONG id) override { return db_->NameOf(store_, id); }

private:
    std::shared_ptr<Db> db_;
    LONGLONG store_;
};

// Named properties kept in memory (a message over a storage).
class MemoryNames : public NameSpace {
public:
    std::optional<ULONG> IdOf(const PropName& name, bool create) override;
    std::optional<PropName> NameOf(ULONG id) override;

private:
    std::mutex mutex_;
    std::vector<PropName> names_;  // index + 0x8000 is the id
};

}  // namespace platform::mail::detail

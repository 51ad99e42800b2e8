// The mail store's test driver and the profile settings kept beside the profiles.
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include "platform/core_root.h"
#include "platform/mapi_testing.h"
#include "store_db.h"

namespace platform::mail {

// Builds mail profiles, adds and reads messages, and changes the settings a profile carries.
// Functions take a profile by name, open its Db, find a store by its position or by the key inside
// an entry identifier, and hand identifiers back to the caller. The address book and the accounts
// are encoded as property rows and kept as meta values in that database. A copy of the address
// book also lives in a map of this process, which answers when the database yields none. The
// default profile's name sits in a plain file outside the databases.
const std::string kPrivateMailboxProvider("\x54\x94\xA1\xC0\x29\x7F\x10\x1B\xA5\x87\x08\x00\x2B\x2A\x25\x17", 16);
// The length is passed because the bytes contain zeros: built from the pointer alone, this string
// would stop after 8 bytes instead of 16.
const std::string kPersonalFoldersProvider("\x4E\x49\x54\x41\xF9\xBF\xB8\x01\x00\xAA\x00\x37\xD9\x6E\x00\x00", 16);
const std::string kPublicFoldersProvider("\x78\xB2\xFA\x70\xAF\xF7\x11\xCD\x9B\xC8\x00\xAA\x00\x2F\xC4\x5A", 16);

}  // namespace platform::mail

namespace {

using namespace platform::mail::detail;
using platform::mail::MessageSetup;
using platform::mail::Property;
using platform::mail::PropertyRow;

// CreateProfile makes these four under the root folder of each store it sets up, with the names
// FolderEntryId compares against.
const char16_t* const kFolders[] = {u"Inbox", u"Outbox", u"Sent Items", u"Drafts"};

// Guards the map returned by Books(). It isn't recursive, so a function holding it must not call
// ProfileAddressBook or SetProfileAddressBook.
std::mutex g_bookMutex;
std::map<std::string, platform::mail::AddressBookData>& Books()
{
    // Allocated once and not destroyed, so the map stays usable while other static objects are
    // torn down at exit.
    static auto* books = new std::map<std::string, platform::mail::AddressBookData>();
    return *books;
}

// The file naming the default profile.
std::filesystem::path DefaultProfileFile()
{
    std::filesystem::path data;
    if (platform::GetPlatformFolder(platform::PlatformArea::Data, &data) != ERROR_SUCCESS) return {};
    return data / "mail" / "default-profile";
}

// Gives 16 random bytes, taken four from each device value with the low byte first: 0x01020304
// appends 04, 03, 02, 01, and four values fill the key. CreateProfile uses it as a store's record
// key.
std::string RandomKey()
{
    std::random_device device;
    std::string key;
    while (key.size() < 16) {
        unsigned value = device();
        for (int i = 0; i < 4 && key.size() < 16; ++i) key.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
    return key;
}

// Turns a position in Db::Stores() into an object id. With two stores, index 2 gives 0, which
// callers treat as no such store.
LONGLONG NthStore(Db& db, std::size_t index)
{
    std::vector<LONGLONG> stores = db.Stores();
    return index < stores.size() ? stores[index] : 0;
}

// The HRESULT from Db::Open is dropped, so callers see a null pointer as the one sign of failure
// and choose their own error code.
std::shared_ptr<Db> OpenProfile(const std::string& profile)
{
    HRESULT hr = S_OK;
    return Db::Open(profile, false, &hr);
}

// The address book as rows: the hierarchy, the mail users (each led by its identifier), the
// entries (each led by a row of its identifier, type and the sizes of its three parts) and a row
// of the personal address book's identifier and the offline switch.
constexpr ULONG kTagId = PROP_TAG(PT_BINARY, 1);

std::string EncodeBook(const platform::mail::AddressBookData& book)
{
    std::vector<PropertyRow> rows;
    // DecodeBook reads this first row by position, so the order and number of its columns must
    // change in both functions together. The three counts tell it where each group of rows ends.
    rows.push_back({Property::Binary(1, book.personalAddressBook), Property::Boolean(2, book.offline),
                    Property::Long(3, static_cast<LONG>(book.hierarchy.size())),
                    Property::Long(4, static_cast<LONG>(book.mailUsers.size())),
                    Property::Long(5, static_cast<LONG>(book.entries.size()))});
    for (const PropertyRow& row : book.hierarchy) rows.push_back(row);
    for (const auto& [id, props] : book.mailUsers) {
        rows.push_back({Property::Binary(1, id)});
        rows.push_back(props);
    }
    for (const platform::mail::AddressBookEntry& e : book.entries) {
        // The two sizes let the decoder split the rows that follow into contents and memberOf. One
        // hierarchy row, one mail user and one entry with two contents rows and no memberOf make 1
        // + 1 + 2 + 2 + 2 = 8 rows.
        rows.push_back({Property::Binary(1, e.entryId), Property::Long(2, static_cast<LONG>(e.objectType)),
                        Property::Long(3, static_cast<LONG>(e.contents.size())),
                        Property::Long(4, static_cast<LONG>(e.memberOf.size()))});
        rows.push_back(e.props);
        rows.insert(rows.end(), e.contents.begin(), e.contents.end());
        rows.insert(rows.end(), e.memberOf.begin(), e.memberOf.end());
    }
    return EncodeRows(rows);
}

// Walks the rows in the order EncodeBook wrote them, with a cursor that moves past each group
// taken. A group that runs beyond the end gives nullopt for the whole book, so a caller doesn't
// get a partly filled one.
std::optional<platform::mail::AddressBookData> DecodeBook(const std::string& bytes)
{
    std::vector<PropertyRow> rows;
    // The first row is indexed up to column 4 below, so its size has to be checked before anything
    // is read from it.
    if (bytes.empty() || !DecodeRows(bytes, &rows) || rows.empty() || rows[0].size() != 5) return std::nullopt;
    platform::mail::AddressBookData book;
    std::size_t at = 1;
    auto take = [&](std::size_t n, std::vector<PropertyRow>* out) {
        // The subtraction can't wrap: the cursor starts at 1 with at least one row present and
        // moves only after this check. A negative count cast to size_t becomes huge and is refused
        // here too.
        if (rows.size() - at < n) return false;
        out->assign(rows.begin() + static_cast<std::ptrdiff_t>(at), rows.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        return true;
    };
    book.personalAddressBook = rows[0][0].text;
    book.offline = rows[0][1].number != 0;
    if (!take(static_cast<std::size_t>(rows[0][2].number), &book.hierarchy)) return std::nullopt;
    for (LONG i = 0; i < rows[0][3].number; ++i) {
        std::vector<PropertyRow> pair;
        // The emptiness test must precede the look at column 0. The tag test catches a cursor that
        // has landed on something other than an identifier row.
        if (!take(2, &pair) || pair[0].empty() || pair[0][0].tag != kTagId) return std::nullopt;
        book.mailUsers.emplace_back(pair[0][0].text, pair[1]);
    }
    for (LONG i = 0; i < rows[0][4].number; ++i) {
        std::vector<PropertyRow> head;
        if (!take(2, &head) || head[0].size() != 4) return std::nullopt;
        platform::mail::AddressBookEntry e;
        e.entryId = head[0][0].text;
        e.objectType = static_cast<ULONG>(head[0][1].number);
        e.props = head[1];
        // The two groups are taken in the order they were written, contents first; swapping the
        // calls would put rows in the wrong list.
        if (!take(static_cast<std::size_t>(head[0][2].number), &e.contents) ||
            !take(static_cast<std::size_t>(head[0][3].number), &e.memberOf))
            return std::nullopt;
        book.entries.push_back(std::move(e));
    }
    return book;
}

}  // namespace

namespace platform::mail::detail {

std::string DefaultProfile()
{
    // When the file is absent the read fails and the name stays empty, so an empty result means no
    // default is set. The first line alone is read.
    std::ifstream in(DefaultProfileFile(), std::ios::binary);
    std::string name;
    std::getline(in, name);
    return name;
}

std::optional<AddressBookData> ProfileAddressBook(const std::string& profile)
{
    // The profile's database first: it holds what any process gave the profile.
    if (std::shared_ptr<Db> db = OpenProfile(profile)) {
        if (std::optional<AddressBookData> book = DecodeBook(db->Meta("addressbook"))) return book;
    }
    // Reached when the database can't be opened or its value doesn't decode. The book is returned
    // as a copy, so the caller can use it after the lock is gone.
    std::lock_guard<std::mutex> lock(g_bookMutex);
    auto it = Books().find(profile);
    if (it == Books().end()) return std::nullopt;
    return it->second;
}

}  // namespace platform::mail::detail

namespace platform::mail {

// All stores are written in one transaction, so a failure in the second store also undoes the
// first. Two stores come to 12 objects: two stores, two root folders and eight named folders.
HRESULT CreateProfile(const std::string& name, const std::vector<StoreSetup>& stores, bool makeDefault)
{
    HRESULT hr = S_OK;
    std::shared_ptr<Db> db = Db::Open(name, true, &hr);
    if (!db) return hr;
    // Held until the function returns, which keeps other holders of this mutex out between Begin
    // and Commit. It is recursive, so this thread may lock it again in between.
    std::lock_guard<std::recursive_mutex> lock(db->Mutex());
    if (!db->Begin()) return E_FAIL;
    for (const StoreSetup& setup : stores) {
        LONGLONG store = db->CreateObject(MAPI_STORE, 0, 0);
        PropertyRow props{Property::Binary(PROP_ID(PR_RECORD_KEY), RandomKey()),
                          Property::Unicode(PROP_ID(PR_DISPLAY_NAME_W), setup.displayName),
                          Property::Binary(PROP_ID(PR_MDB_PROVIDER), setup.provider),
                          Property::Long(PROP_ID(PR_STORE_SUPPORT_MASK), static_cast<LONG>(setup.supportMask)),
                          Property::Boolean(PROP_ID(PR_DEFAULT_STORE), setup.isDefault)};
        if (!setup.serviceUid.empty()) props.push_back(Property::Binary(PROP_ID(PR_SERVICE_UID), setup.serviceUid));
        // The arguments are the kind, the owning store and the parent, so the root folder has the
        // store itself as its parent. An id of 0 means the object wasn't created.
        LONGLONG root = store ? db->CreateObject(MAPI_FOLDER, store, store) : 0;
        // The chain stops at the first failure, so no properties are set on an object whose id is
        // 0.
        bool ok = store && root && db->SetProps(store, props) &&
                  db->SetProps(root, {Property::Unicode(PROP_ID(PR_DISPLAY_NAME_W), u"Top of Information Store")}) &&
                  db->SetRefusedTypes(store, setup.refusedTypes);
        for (const char16_t* folder : kFolders) {
            // Once one step fails, the id is 0 for the remaining folders and they are passed over
            // until the check after the loop rolls back.
            LONGLONG id = ok ? db->CreateObject(MAPI_FOLDER, store, root) : 0;
            ok = id && db->SetProps(id, {Property::Unicode(PROP_ID(PR_DISPLAY_NAME_W), folder)});
        }
        if (!ok) {
            db->Rollback();
            return E_FAIL;
        }
    }
    if (!db->Commit()) return E_FAIL;
    // The default is set after the commit. If that step fails its error is returned, but the
    // profile already exists.
    return makeDefault ? SetDefaultProfile(name) : S_OK;
}

HRESULT SetDefaultProfile(const std::string& name)
{
    // An empty name clears the default. Removing a file that isn't there reports no error, so
    // clearing twice succeeds.
    if (name.empty()) {
        std::error_code error;
        std::filesystem::remove(DefaultProfileFile(), error);
        return error ? E_FAIL : S_OK;
    }
    std::filesystem::path path;
    // The path itself isn't used; the call serves to refuse a name that can't belong to a profile
    // before it is written down.
    if (FAILED(Db::ProfilePath(name, &path))) return E_INVALIDARG;
    std::ofstream out(DefaultProfileFile(), std::ios::binary | std::ios::trunc);
    out << name;
    return out ? S_OK : E_FAIL;
}

// A name that ProfilePath refuses gives an empty path, as it does in ProfileValueFolder.
std::filesystem::path ProfileDatabase(const std::string& name)
{
    std::filesystem::path path;
    return SUCCEEDED(Db::ProfilePath(name, &path)) ? path : std::filesystem::path();
}

std::filesystem::path ProfileValueFolder(const std::string& name)
{
    std::filesystem::path path;
    return SUCCEEDED(Db::ProfilePath(name, &path)) ? Db::ValueFolder(path) : std::filesystem::path();
}

// An empty string stands for both a profile that can't be opened and an index past the last store.
std::string StoreEntryId(const std::string& profile, std::size_t index)
{
    std::shared_ptr<Db> db = OpenProfile(profile);
    LONGLONG store = db ? NthStore(*db, index) : 0;
    return store ? MakeEntryId(db->StoreKey(store), MAPI_STORE, store) : std::string();
}

// Looks two levels deep, at the store's own folders and their direct children, and returns the
// first exact match of the display name. The root folder is a candidate too; anything deeper isn't
// searched.
std::string FolderEntryId(const std::string& profile, std::size_t index, const std::u16string& folder)
{
    std::shared_ptr<Db> db = OpenProfile(profile);
    LONGLONG store = db ? NthStore(*db, index) : 0;
    if (!store) return {};
    std::vector<LONGLONG> candidates;
    for (auto& [root, n] : db->Children(store, MAPI_FOLDER)) {
        candidates.push_back(root);
        for (auto& [child, m] : db->Children(root, MAPI_FOLDER)) candidates.push_back(child);
    }
    for (LONGLONG id : candidates) {
        PropertyRow props = db->Props(id);
        // The pointer refers into props, so that row has to stay alive while the name is compared.
        const Property* name = FindId(props, PROP_ID(PR_DISPLAY_NAME_W));
        if (name && name->wideText == folder) return MakeEntryId(db->StoreKey(store), MAPI_FOLDER, id);
    }
    return {};
}

HRESULT SetProfileIdentity(const std::string& profile, const std::string& entryId)
{
    std::shared_ptr<Db> db = OpenProfile(profile);
    return db && db->SetMeta("identity", entryId) ? S_OK : E_FAIL;
}

HRESULT SetStoreSupportMask(const std::string& profile, std::size_t index, ULONG mask)
{
    std::shared_ptr<Db> db = OpenProfile(profile);
    LONGLONG store = db ? NthStore(*db, index) : 0;
    if (!store) return E_INVALIDARG;
    // The present row is read and handed back with one value replaced, so the store's other
    // properties are passed along unchanged.
    PropertyRow props = db->Props(store);
    Put(props, Property::Long(PROP_ID(PR_STORE_SUPPORT_MASK), static_cast<LONG>(mask)));
    return db->SetProps(store, props) ? S_OK : E_FAIL;
}

HRESULT SetRefusedTypes(const std::string& profile, std::size_t index, const std::vector<ULONG>& types)
{
    std::shared_ptr<Db> db = OpenProfile(profile);
    LONGLONG store = db ? NthStore(*db, index) : 0;
    if (!store) return E_INVALIDARG;
    return db->SetRefusedTypes(store, types) ? S_OK : E_FAIL;
}

// Updates the map, then the database. The inner block releases the lock before the database is
// opened, and a profile without a database still has its book in this process.
void SetProfileAddressBook(const std::string& profile, const AddressBookData& book)
{
    {
        std::lock_guard<std::mutex> lock(g_bookMutex);
        Books()[profile] = book;
    }
    if (std::shared_ptr<Db> db = OpenProfile(profile)) db->SetMeta("addressbook", EncodeBook(book));
}

HRESULT SetAddressBookOffline(const std::string& profile, bool offline)
{
    // This is a copy, so changing the flag has no effect until the whole book is stored again
    // below.
    std::optional<AddressBookData> book = ProfileAddressBook(profile);
    if (!book) return MAPI_E_NOT_FOUND;
    book->offline = offline;
    SetProfileAddressBook(profile, *book);
    return S_OK;
}

// Column order is the contract with ProfileAccounts, which reads these four values by position.
HRESULT SetProfileAccounts(const std::string& profile, const std::vector<AccountSetup>& accounts)
{
    std::vector<PropertyRow> rows;
    for (const AccountSetup& a : accounts) {
        rows.push_back({Property::Long(1, a.id), Property::Binary(2, a.serviceUid), Property::Unicode(3, a.smtpAddress),
                        Property::Boolean(4, a.imap)});
    }
    std::shared_ptr<Db> db = OpenProfile(profile);
    return db && db->SetMeta("accounts", EncodeRows(rows)) ? S_OK : E_FAIL;
}

std::vector<AccountSetup> ProfileAccounts(const std::string& profile)
{
    std::vector<AccountSetup> accounts;
    std::shared_ptr<Db> db = OpenProfile(profile);
    std::vector<PropertyRow> rows;
    if (!db || !DecodeRows(db->Meta("accounts"), &rows)) return accounts;
    for (const PropertyRow& row : rows) {
        // A row of another width is skipped rather than failing the list; the size check also
        // protects the indexing below.
        if (row.size() != 4) continue;
        accounts.push_back({row[0].number, row[1].text, row[2].wideText, row[3].number != 0});
    }
    return accounts;
}

HRESULT AddMessage(const std::string& profile, const std::string& folderEntryId, const MessageSetup& message,
                   std::string* entryId, bool newMail)
{
    std::shared_ptr<Db> db = OpenProfile(profile);
    std::optional<EntryId> folder = ParseEntryId(folderEntryId.data(), static_cast<ULONG>(folderEntryId.size()));
    if (!db || !folder || folder->kind != MAPI_FOLDER) return E_INVALIDARG;
    // The store is found by the key inside the folder's identifier, so an identifier whose key
    // this profile doesn't hold ends in MAPI_E_NOT_FOUND.
    LONGLONG store = db->StoreByKey(folder->storeKey);
    if (!store) return MAPI_E_NOT_FOUND;
    MessageData data;
    data.props = message.props;
    // Numbers come from the message's own counter, which moves on with each attachment, so no two
    // share a number and the next free one is kept in the data.
    for (const PropertyRow& a : message.attachments) data.attachments.push_back(AttachData{data.nextAttachment++, a});
    data.recipients = message.recipients;
    LONGLONG id = 0;
    {
        // The block ends the lock before the notifications are raised, and they follow the commit,
        // so a listener that looks up the message can find it stored.
        std::lock_guard<std::recursive_mutex> lock(db->Mutex());
        if (!db->Begin()) return E_FAIL;
        id = db->CreateObject(MAPI_MESSAGE, store, folder->object);
        if (!id || !db->WriteMessage(id, data) || !db->Commit()) {
            db->Rollback();
            return E_FAIL;
        }
    }
    Raise(db, store, fnevObjectCreated, MAPI_MESSAGE, id, folder->object);
    // New mail raises a second notification after the creation one; the order is created, then new
    // mail.
    if (newMail) Raise(db, store, fnevNewMail, MAPI_MESSAGE, id, folder->object);
    if (entryId) *entryId = MakeEntryId(folder->storeKey, MAPI_MESSAGE, id);
    return S_OK;
}

// The caller's message is left untouched until loading has succeeded. Attachments and recipients
// come back with one more leading property than was stored, their number or row id.
HRESULT ReadMessage(const std::string& profile, const std::string& entryId, MessageSetup* message)
{
    if (!message) return E_INVALIDARG;
    std::shared_ptr<Db> db = OpenProfile(profile);
    std::optional<EntryId> id = ParseEntryId(entryId.data(), static_cast<ULONG>(entryId.size()));
    if (!db || !id) return E_INVALIDARG;
    HRESULT hr = S_OK;
    std::optional<MessageData> data = db->LoadMessage(id->object, &hr);
    if (!data) return hr;
    message->props = data->props;
    message->attachments.clear();
    for (const AttachData& a : data->attachments) {
        // The stored number is used, not the position in the list, so gaps in the numbering stay
        // visible.
        PropertyRow row{Property::Long(PROP_ID(PR_ATTACH_NUM), static_cast<LONG>(a.number))};
        for (std::size_t i = 0; i < a.props.size(); ++i) row.push_back(a.props[i]);
        message->attachments.push_back(std::move(row));
    }
    message->recipients.clear();
    // Row ids are counted afresh from 0 on each read, so they give the position in this result and
    // aren't a lasting name for a recipient.
    LONG rowId = 0;
    for (const PropertyRow& r : data->recipients) {
        PropertyRow row{Property::Long(PROP_ID(PR_ROWID), rowId++)};
        row.insert(row.end(), r.begin(), r.end());
        message->recipients.push_back(std::move(row));
    }
    return S_OK;
}

// Identifiers are built from the folder's store key, as AddMessage builds them, so they can go
// straight to ReadMessage. An empty list can also mean the profile or the identifier was refused.
std::vector<std::string> FolderMessages(const std::string& profile, const std::string& folderEntryId)
{
    std::vector<std::string> out;
    std::shared_ptr<Db> db = OpenProfile(profile);
    std::optional<EntryId> folder = ParseEntryId(folderEntryId.data(), static_cast<ULONG>(folderEntryId.size()));
    if (!db || !folder) return out;
    for (auto& [id, n] : db->Children(folder->object, MAPI_MESSAGE)) {
        out.push_back(MakeEntryId(folder->storeKey, MAPI_MESSAGE, id));
    }
    return out;
}

}  // namespace platform::mail

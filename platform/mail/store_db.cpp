// The mail store's database. Every statement binds its values; nothing from a caller is ever
// part of the SQL text.
#include "store_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <type_traits>
#include <utility>

#include "platform/core_root.h"
#include "platform/kernel_holders.h"

namespace platform::mail::detail {

namespace {

// Ids for named properties run from 0x8000 to 0xFFFE, both ends included, which makes 32767 for
// each store. Db::NamedId and MemoryNames count up through the same range, and 0xFFFF is not given
// out.
constexpr ULONG kFirstNamedId = 0x8000;
constexpr ULONG kLastNamedId = 0xFFFE;

// Run at each opening, so every table and index is made only if it is absent. AUTOINCREMENT keeps
// the id of a deleted object from being given to a later one, so an old entry id does not come to
// mean another object. The seq column keeps the order of an object's properties. The two UNIQUE
// rules on names let a name have one id in a store, and an id one name.
const char kSchema[] =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value BLOB);"
    "CREATE TABLE IF NOT EXISTS objects(id INTEGER PRIMARY KEY AUTOINCREMENT, kind INTEGER NOT NULL,"
    " store INTEGER NOT NULL, parent INTEGER NOT NULL, number INTEGER NOT NULL DEFAULT 0,"
    " version INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS objects_parent ON objects(parent, kind);"
    "CREATE TABLE IF NOT EXISTS props(object INTEGER NOT NULL, seq INTEGER NOT NULL, tag INTEGER NOT NULL,"
    " number INTEGER, data BLOB, file TEXT, PRIMARY KEY(object, seq));"
    "CREATE TABLE IF NOT EXISTS names(store INTEGER NOT NULL, guid BLOB NOT NULL, kind INTEGER NOT NULL,"
    " lid INTEGER NOT NULL, name BLOB NOT NULL, id INTEGER NOT NULL, UNIQUE(store, guid, kind, lid, name),"
    " UNIQUE(store, id));"
    "CREATE TABLE IF NOT EXISTS refused(store INTEGER NOT NULL, type INTEGER NOT NULL, PRIMARY KEY(store, type));";
// A row whose value is in a file has the value's size as its number, no data, and the file's name.
// Databases made before values went into files get the column.
const char kFileColumn[] = "ALTER TABLE props ADD COLUMN file TEXT";
// Kept out of kSchema because it needs the file column, which Open may first have to add. It
// covers just the rows that name a file and serves the look-up by name that Commit makes for each
// dropped file.
const char kFileIndex[] = "CREATE INDEX IF NOT EXISTS props_file ON props(file) WHERE file IS NOT NULL";

// A reader that finds a value file gone reads the row again: as often as other commits may
// replace the value meanwhile, but not for ever.
constexpr int kRereads = 16;
// Value files are named by 16 random bytes in hex.
constexpr std::size_t kValueNameSize = 32;

// Resets its statement when the scope ends.
class Reset {
public:
    // Made right after Statement has returned a statement. Statements are cached and used again,
    // so each use has to leave its statement as if newly prepared.
    explicit Reset(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~Reset()
    {
        // A statement left on a row would keep its read open. Clearing the bindings drops pointers
        // bound as SQLITE_STATIC and turns the parameters back into NULL; WriteProps relies on
        // that for the columns it does not bind.
        if (stmt_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    Reset(const Reset&) = delete;
    Reset& operator=(const Reset&) = delete;

private:
    sqlite3_stmt* stmt_;
};

// Appends the low byte first whatever the machine's byte order: 0x8001 becomes 01 80 00 00. GetU32
// reads it back.
void PutU32(std::string& out, ULONG v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Moves `at` on by four and sets the value only on success. The test of `at` against the size
// comes first, since the unsigned subtraction would otherwise wrap.
bool GetU32(const std::string& in, std::size_t& at, ULONG* v)
{
    if (at > in.size() || in.size() - at < 4) return false;
    ULONG r = 0;
    for (int i = 0; i < 4; ++i) r |= static_cast<ULONG>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    at += 4;
    *v = r;
    return true;
}

// Two bytes for each UTF-16 unit, low byte first, so "A" becomes 41 00. Equal texts give equal
// bytes, which lets the names table compare them as blobs.
std::string WideBytes(const std::u16string& text)
{
    std::string out;
    out.reserve(text.size() * 2);
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

// The reverse of WideBytes. A single byte left at the end makes no unit and is dropped.
std::u16string WideFromBytes(const std::string& bytes)
{
    std::u16string out;
    out.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return out;
}

// A property's number and data columns.
void Encode(const Property& p, LONGLONG* number, std::string* data, bool* hasData)
{
    *number = 0;
    data->clear();
    *hasData = true;
    // Each type uses one of the two columns: strings and binaries go to data, the others to
    // number. A text that is empty still counts as having data, so it is stored as a blob of no
    // length and not as NULL.
    switch (PROP_TYPE(p.tag)) {
        case PT_STRING8:
        case PT_BINARY:
            *data = p.text;
            break;
        case PT_UNICODE:
            *data = WideBytes(p.wideText);
            break;
        case PT_MV_STRING8:
        case PT_MV_BINARY:
            // A list is its count, then the length and bytes of each item. The strings "a" and
            // "bcd" take 4 + (4 + 1) + (4 + 3) = 16 bytes.
            PutU32(*data, static_cast<ULONG>(p.texts.size()));
            for (const std::string& t : p.texts) {
                PutU32(*data, static_cast<ULONG>(t.size()));
                *data += t;
            }
            break;
        case PT_MV_UNICODE:
            PutU32(*data, static_cast<ULONG>(p.wideTexts.size()));
            for (const std::u16string& t : p.wideTexts) {
                std::string b = WideBytes(t);
                // The length counts bytes, not UTF-16 units, so Decode can cut all three list
                // types in the same way.
                PutU32(*data, static_cast<ULONG>(b.size()));
                *data += b;
            }
            break;
        case PT_SYSTIME:
        case PT_I8:
            *number = p.largeNumber;
            *hasData = false;
            break;
        default:
            *number = p.number;
            *hasData = false;
            break;
    }
}

// The reverse of Encode. The bytes are taken by value so that a caller can move a large one in and
// have it become the property's text without a copy. On failure `out` is left as it was.
bool Decode(ULONG tag, LONGLONG number, std::string data, Property* out)
{
    Property p;
    p.tag = tag;
    switch (PROP_TYPE(tag)) {
        case PT_STRING8:
        case PT_BINARY:
            p.text = std::move(data);
            break;
        case PT_UNICODE:
            p.wideText = WideFromBytes(data);
            break;
        case PT_MV_STRING8:
        case PT_MV_BINARY:
        case PT_MV_UNICODE: {
            std::size_t at = 0;
            ULONG n = 0;
            if (!GetU32(data, at, &n)) return false;
            for (ULONG k = 0; k < n; ++k) {
                ULONG len = 0;
                // After GetU32 succeeds `at` is at most the size, so the subtraction cannot wrap.
                // An item said to be longer than what is left fails the whole value.
                if (!GetU32(data, at, &len) || data.size() - at < len) return false;
                std::string item = data.substr(at, len);
                at += len;
                if (PROP_TYPE(tag) == PT_MV_UNICODE)
                    p.wideTexts.push_back(WideFromBytes(item));
                else
                    p.texts.push_back(std::move(item));
            }
            break;
        }
        case PT_SYSTIME:
        case PT_I8:
            p.largeNumber = number;
            break;
        default:
            // Encode widened the number to 64 bits for the column; here it goes back to the LONG
            // it came from.
            p.number = static_cast<LONG>(number);
            break;
    }
    *out = std::move(p);
    return true;
}

// The blob is asked for before its length, the order SQLite wants, as fetching the value may
// convert it. NULL and a blob of no length both come back as an empty string.
std::string ColumnBytes(sqlite3_stmt* stmt, int column)
{
    const void* blob = sqlite3_column_blob(stmt, column);
    int n = sqlite3_column_bytes(stmt, column);
    return blob && n > 0 ? std::string(static_cast<const char*>(blob), static_cast<std::size_t>(n)) : std::string();
}

// SQLite takes its own copy, so the string may go before the statement is stepped.
void BindBytes(sqlite3_stmt* stmt, int index, const std::string& bytes)
{
    sqlite3_bind_blob(stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

// With 32 characters from 0-9 and a-f there is no room for a slash or a dot, so an accepted name
// stays one plain entry of the value folder.
bool IsValueName(const std::string& name)
{
    return name.size() == kValueNameSize && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Each random byte gives two digits: 0xA7 becomes "a7". Nothing here looks whether the name is
// taken; the exclusive open in WriteValue does that.
bool FreshValueName(std::string* name)
{
    unsigned char random[kValueNameSize / 2];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return false;
    static const char kHex[] = "0123456789abcdef";
    name->clear();
    for (unsigned char b : random) {
        name->push_back(kHex[b >> 4]);
        name->push_back(kHex[b & 15]);
    }
    return true;
}

// A file descriptor closed when its scope ends, also when an allocation throws meanwhile.
class Descriptor {
public:
    // Takes over the descriptor. The result of a failed open may be passed in as it is; a negative
    // one is not closed.
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        // Close leaves -1 behind, so a descriptor closed early is not closed a second time here,
        // when its number may already belong to another file.
        if (fd_ >= 0) close(fd_);
    }
    int Get() const { return fd_; }
    // Closes it now: whether what was written reached the file.
    bool Close() { return close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_;
};

// Missing is kept apart from Bad because it may pass: ReadProps reads the row again for a missing
// file, while a file that is there but wrong stays wrong.
enum class ValueRead { Done, Missing, Bad };

// The value file's bytes, all `size` of them.
ValueRead ReadValueFile(const std::filesystem::path& folder, const std::string& name, LONGLONG size, std::string* out)
{
    // The name comes from a row, so it is checked before it becomes part of a path.
    if (!IsValueName(name) || size < 0) return ValueRead::Bad;
    const std::string path = (folder / name).string();
    const Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // errno still belongs to the open, as nothing is called in between. A symbolic link under this
    // name is refused by O_NOFOLLOW and counts as Bad.
    if (fd.Get() < 0) return errno == ENOENT ? ValueRead::Missing : ValueRead::Bad;
    struct stat st {};
    // The size has to be exactly what the row says. A shorter or longer file is not this value,
    // and nothing of it is read.
    bool good = fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
    if (good) {
        // The block is passed to PreferHugePages after reserve has allocated it and before resize
        // writes to it. The resize stays within the reserved capacity, so it does not move the
        // block.
        out->reserve(static_cast<std::size_t>(size));
        PreferHugePages(out->data(), static_cast<std::size_t>(size));
        out->resize(static_cast<std::size_t>(size));
        std::size_t at = 0;
        // A read may return less than was asked for, so it goes on from where it stopped. End of
        // file or an error ends the loop with `at` short of the size, which makes the value Bad.
        while (at < out->size()) {
            const ssize_t n = read(fd.Get(), out->data() + at, out->size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        good = at == out->size();
    }
    if (!good) out->clear();
    return good ? ValueRead::Done : ValueRead::Bad;
}

// Held through the whole of Db::Open after the path is known, so that two threads opening one
// profile end up with the same Db.
std::mutex g_openMutex;
// Keyed by the database's path and used under g_openMutex. The pointers are weak, so a Db closes
// when its last user lets go. The map is allocated and not freed, so it still exists while other
// statics are destroyed at exit.
std::map<std::string, std::weak_ptr<Db>>& OpenDbs()
{
    static auto* dbs = new std::map<std::string, std::weak_ptr<Db>>();
    return *dbs;
}

// Shared by all databases of the process, so a connection number from one Db matches no entry in
// another. It starts at 1, which leaves 0 free to mean none. Atomic because each Db locks only its
// own mutex.
std::atomic<ULONG_PTR> g_nextConnection{1};

}  // namespace

// Builds 32 bytes: four of flags, sixteen of store key, four of kind and eight of object id, both
// numbers low byte first. Object 258 puts 02 01 into bytes 24 and 25 and zeros into the rest.
std::string MakeEntryId(const std::string& storeKey, ULONG kind, LONGLONG object, bool shortTerm)
{
    std::string id(4, '\0');
    if (shortTerm) id[0] = static_cast<char>(kShortTermFlag);
    id += storeKey;
    // Brings flags and key to exactly 20 bytes, filling a short key with zeros and cutting a long
    // one, so that the kind starts at byte 20 as ParseEntryId expects.
    id.resize(20, '\0');
    PutU32(id, kind);
    auto value = static_cast<ULONGLONG>(object);
    for (int i = 0; i < 8; ++i) id.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return id;
}

// Checks the form only: a size that fits, a first byte that is 0 or the short-term flag, and zeros
// in the next three. Whether the store and the object exist is for the caller to look up.
std::optional<EntryId> ParseEntryId(const void* bytes, ULONG size)
{
    if (!bytes || size != kEntryIdSize) return std::nullopt;
    const auto* b = static_cast<const unsigned char*>(bytes);
    if ((b[0] != 0 && b[0] != kShortTermFlag) || b[1] || b[2] || b[3]) return std::nullopt;
    EntryId id;
    id.shortTerm = b[0] == kShortTermFlag;
    id.storeKey.assign(reinterpret_cast<const char*>(b + 4), 16);
    // The top byte is widened to ULONG before the shift; as an int, a value of 0x80 or more would
    // be shifted into the sign bit.
    id.kind = b[20] | (b[21] << 8) | (b[22] << 16) | (static_cast<ULONG>(b[23]) << 24);
    ULONGLONG object = 0;
    for (int i = 0; i < 8; ++i) object |= static_cast<ULONGLONG>(b[24 + i]) << (8 * i);
    id.object = static_cast<LONGLONG>(object);
    return id;
}

// Turns a profile "work" into "work.mapidb" in the mail folder. The folder is made on the way,
// readable by its owner only, even when the profile turns out not to exist. A name that cannot be
// a file name gets the same error as an unknown profile.
HRESULT Db::ProfilePath(const std::string& profile, std::filesystem::path* path)
{
    // A profile is one file: its name is one path component.
    if (profile.empty() || profile.find_first_of("/\\") != std::string::npos ||
        profile.find('\0') != std::string::npos) {
        return MAPI_E_LOGON_FAILED;
    }
    std::filesystem::path data;
    if (GetPlatformFolder(PlatformArea::Data, &data) != ERROR_SUCCESS) return E_FAIL;
    std::filesystem::path folder;
    if (JoinUnderRoot(data, std::string_view("mail"), &folder) != ERROR_SUCCESS) return E_FAIL;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    if (JoinUnderRoot(folder, profile + ".mapidb", path) != ERROR_SUCCESS) return MAPI_E_LOGON_FAILED;
    return S_OK;
}

namespace {

// The database's file as SQLite names it, in the record of holders seen stopped.
void* BusyContext(sqlite3* db)
{
    // SQLite gives no name for a database that has no file; the empty string stands in for it.
    const char* file = sqlite3_db_filename(db, "main");
    return platform::HolderBusyContext(file ? file : "");
}

}  // namespace

// An open profile is handed out again as the same Db. Otherwise the file is opened, its tables,
// column and index are brought up to date, the value folder is made ready, and only then is the Db
// entered in the map. Creating a profile first deletes whatever was stored under its name.
std::shared_ptr<Db> Db::Open(const std::string& profile, bool create, HRESULT* hr)
{
    std::filesystem::path path;
    HRESULT result = ProfilePath(profile, &path);
    if (FAILED(result)) {
        if (hr) *hr = result;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_openMutex);
    std::string key = path.string();
    auto& dbs = OpenDbs();
    if (!create) {
        if (auto it = dbs.find(key); it != dbs.end()) {
            // The entry may outlive its Db. Then lock gives nothing, the database is opened anew,
            // and the entry is overwritten at the end.
            if (auto db = it->second.lock()) return db;
        }
    }
    std::error_code ec;
    const std::filesystem::path values = ValueFolder(path);
    if (create) {
        if (auto it = dbs.find(key); it != dbs.end() && !it->second.expired()) {
            if (hr) *hr = MAPI_E_NO_ACCESS;  // in use by a session of this process
            return nullptr;
        }
        // The three files belong together: an old "-wal" left beside a new database could be taken
        // for its log. The value folder goes as well, since no row of the new database names its
        // files.
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(key + suffix, ec);
        std::filesystem::remove_all(values, ec);
    } else if (!std::filesystem::exists(path, ec)) {
        if (hr) *hr = MAPI_E_LOGON_FAILED;
        return nullptr;
    }
    sqlite3* raw = nullptr;
    // FULLMUTEX lets several threads use the one connection. Without the CREATE flag a file that
    // vanished since the check above is an error and not a new, empty profile.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(key.c_str(), &raw, flags, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails, and it has to be closed.
        // Closing a null one does nothing.
        sqlite3_close(raw);
        if (hr) *hr = MAPI_E_LOGON_FAILED;
        return nullptr;
    }
    // Another process writes the profile for a moment; one seen stopped while it writes is waited
    // for only so long, and then only looked at while it stays stopped (platform/kernel_holders.h).
    sqlite3_busy_handler(raw, platform::HolderBusyHandler, BusyContext(raw));
    // From here on the Db owns the connection, so the early returns below close it through the
    // destructor.
    std::shared_ptr<Db> db(new Db(raw, profile, values));
    if (sqlite3_exec(raw, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        if (hr) *hr = E_FAIL;
        return nullptr;
    }
    // Preparing the statement is the whole test: it fails if the column does not exist. It is not
    // stepped, and finalizing a null statement does nothing.
    sqlite3_stmt* probe = nullptr;
    const bool hasFiles = sqlite3_prepare_v2(raw, "SELECT file FROM props LIMIT 0", -1, &probe, nullptr) == SQLITE_OK;
    sqlite3_finalize(probe);
    if ((!hasFiles && sqlite3_exec(raw, kFileColumn, nullptr, nullptr, nullptr) != SQLITE_OK) ||
        sqlite3_exec(raw, kFileIndex, nullptr, nullptr, nullptr) != SQLITE_OK) {
        if (hr) *hr = E_FAIL;
        return nullptr;
    }
    // The value files are as private as the database.
    std::filesystem::create_directory(values, ec);
    std::filesystem::permissions(values, std::filesystem::perms::owner_all, ec);
    // A new profile's value folder was just emptied, so there is nothing to look for; an existing
    // one may hold files from a writer that was killed.
    if (create)
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     ec);
    else
        db->RemoveUnnamedValueFiles();
    // Entered last, so that another session cannot be given a Db whose setup failed halfway.
    dbs[key] = db;
    if (hr) *hr = S_OK;
    return db;
}

// The folder lies beside the database: "work.mapidb" has "work.mapidb-values". Open uses the same
// path to delete it when a profile is created again.
std::filesystem::path Db::ValueFolder(const std::filesystem::path& database)
{
    return database.string() + "-values";
}

// Releases the references that Advise took. The statements go before the connection, because
// sqlite3_close refuses to close while any of them is left.
Db::~Db()
{
    for (AdviseEntry& entry : advises_) entry.sink->Release();
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
}

// For statements with one integer parameter that return no rows. True means the statement ran, not
// that it changed anything: a DELETE that matches no row also succeeds. The caller holds mutex_.
bool Db::Run(const char* sql, LONGLONG value)
{
    sqlite3_stmt* s = Statement(sql);
    if (!s) return false;
    Reset reset(s);
    sqlite3_bind_int64(s, 1, value);
    return sqlite3_step(s) == SQLITE_DONE;
}

// Prepares a statement at its first use and keeps it until the destructor. As there is one
// statement for each SQL text, two uses of the same text must not overlap: a method that calls
// itself or others first ends its own use. A failure is not remembered, so the next call tries
// again.
sqlite3_stmt* Db::Statement(const char* sql)
{
    auto it = statements_.find(sql);
    if (it != statements_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
    statements_[sql] = stmt;
    return stmt;
}

bool Db::Begin()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not
    // in the middle of the work.
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    // The two lists belong to one transaction: files it wrote and files its rows stopped naming.
    // They are cleared only after BEGIN succeeded, so a Begin refused because a transaction is
    // already open does not lose that one's lists.
    written_.clear();
    dropped_.clear();
    noRoom_ = false;
    return true;
}

// noRoom_ remembers what SQLite's last error cannot tell: a value file that did not fit, or a full
// disk whose error the ROLLBACK has since replaced. The mask reduces an extended code to its
// primary one.
bool Db::NoRoom() const
{
    return noRoom_ || (sqlite3_extended_errcode(db_) & 0xff) == SQLITE_FULL;
}

// Decides which dropped files can go, commits, and then deletes them. Any failure on the way ends
// in Rollback, so after false no transaction is left for the caller to undo.
bool Db::Commit()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    bool ok = SUCCEEDED(TakeScriptedFailure("StoreCommit"));
    // Which dropped files no row names any more is known only inside the transaction; they go
    // once the commit stands.
    std::vector<std::string> unnamed;
    // A file can be dropped more than once in a transaction, for instance when a message and its
    // copy are both deleted. Sorted and made unique, {b, a, b} becomes {a, b}, and each name is
    // looked up once.
    std::sort(dropped_.begin(), dropped_.end());
    dropped_.erase(std::unique(dropped_.begin(), dropped_.end()), dropped_.end());
    sqlite3_stmt* named = ok ? Statement("SELECT 1 FROM props WHERE file = ? LIMIT 1") : nullptr;
    ok = ok && named;
    for (std::size_t i = 0; ok && i < dropped_.size(); ++i) {
        Reset reset(named);
        sqlite3_bind_text(named, 1, dropped_[i].c_str(), -1, SQLITE_STATIC);
        const int rc = sqlite3_step(named);
        // No row means that nothing names the file any more. A row means that a copy still does,
        // and the file stays. Any other result leaves the question open, so the commit is given
        // up.
        if (rc == SQLITE_DONE)
            unnamed.push_back(dropped_[i]);
        else if (rc != SQLITE_ROW)
            ok = false;
    }
    const int committed = ok ? sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) : SQLITE_ERROR;
    if (committed != SQLITE_OK) {
        // Noted before Rollback, whose own statement replaces SQLite's last error. Rollback leaves
        // noRoom_ alone, so NoRoom can still answer afterwards.
        if ((committed & 0xff) == SQLITE_FULL) noRoom_ = true;
        Rollback();
        return false;
    }
    // The written files are now named by committed rows and must not be removed by a later
    // Rollback. Deleting the dropped ones before the commit would leave rows without their files
    // if it failed. Should the process end before they are deleted, a later opening finds them.
    written_.clear();
    dropped_.clear();
    RemoveFiles(unnamed);
    return true;
}

// Puts the rows back and deletes the files this transaction wrote, which no committed row names.
// The dropped files are kept, because the restored rows name them again.
void Db::Rollback()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    RemoveFiles(written_);
    written_.clear();
    dropped_.clear();
}

// Lets the writing methods work alone or as part of something larger. If a transaction is open the
// work joins it, and false leaves the undoing to whoever began it, with the partial changes still
// in place. Otherwise the work gets a transaction of its own. The caller holds mutex_.
template <class Work>
bool Db::InTransaction(Work work)
{
    if (!sqlite3_get_autocommit(db_)) return work();
    if (!Begin()) return false;
    if (!work()) {
        Rollback();
        return false;
    }
    return Commit();
}

void Db::RemoveFiles(const std::vector<std::string>& names)
{
    // A name comes from a row; one that is no value file's (a damaged database) removes nothing,
    // least of all outside the folder.
    for (const std::string& name : names)
        if (IsValueName(name)) unlink((values_ / name).c_str());
}

// A transaction writes its value files only while it holds the database's write lock, and its rows
// name them once it commits; a writer killed in between leaves files that no row names. So they
// are looked for only under that lock: while any other connection is inside a transaction its
// files are not yet named, and then nothing is looked for (the lock is not waited for: the files
// go at a later opening).
void Db::RemoveUnnamedValueFiles()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Without a handler BEGIN fails at once if the lock is taken. The handler is put back right
    // after this one try, before any return.
    sqlite3_busy_handler(db_, nullptr, nullptr);
    const bool locked = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_busy_handler(db_, platform::HolderBusyHandler, BusyContext(db_));
    if (!locked) return;
    // The names count only if the scan reached its end. After a broken scan, files that rows do
    // name would look unnamed and be deleted, so then the folder is not even listed.
    std::set<std::string> named;
    bool complete = false;
    {
        sqlite3_stmt* s = Statement("SELECT file FROM props WHERE file IS NOT NULL");
        if (s) {
            Reset reset(s);
            int rc = SQLITE_ROW;
            while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
                if (const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) named.emplace(text);
            }
            complete = rc == SQLITE_DONE;
        }
    }
    std::vector<std::string> unnamed;
    std::error_code ec;
    if (complete) {
        // The names are gathered first and deleted afterwards, so the folder does not change while
        // it is walked. Entries that do not look like value files are passed over. An error in the
        // listing sets ec, and then nothing is deleted.
        for (std::filesystem::directory_iterator it(values_, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (IsValueName(name) && !named.count(name)) unnamed.push_back(std::move(name));
        }
    }
    // Removed while the lock is still held, so that no transaction begins meanwhile.
    if (!ec) RemoveFiles(unnamed);
    // The transaction was used just as a lock and changed no row, so there is nothing to commit.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Writes one value to a new file and returns its name for the row. It has to run inside a
// transaction, whose Commit or Rollback then settles what becomes of the file.
bool Db::WriteValue(const char* bytes, std::size_t size, std::string* name)
{
    if (!FreshValueName(name)) return false;
    const std::string path = (values_ / *name).string();
    // O_EXCL fails if the name already exists, so no other value is ever overwritten. A file thus
    // keeps its contents for as long as it exists, which is what lets Remembered go by the name
    // alone.
    Descriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.Get() < 0) return false;
    // Noted as soon as the file exists, so that Rollback also deletes one that was written in
    // part. After a failed open nothing is noted, as the file would not be this transaction's.
    written_.push_back(*name);
    std::size_t at = 0;
    int error = 0;
    while (at < size) {
        const ssize_t n = write(fd.Get(), bytes + at, size - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes no bytes without an error would repeat for ever; it is treated as
            // a full disk.
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        at += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too. An earlier
    // error is kept, being the cause.
    if (!fd.Close() && !error) error = errno;
    if (error == ENOSPC || error == EDQUOT || error == EFBIG) noRoom_ = true;
    return !error && at == size;  // a file left short goes with the transaction's others
}

// Only notes the names; the files go in Commit if no row names them by then. It has to run before
// the object's rows are deleted, since the names are read from them.
bool Db::DropFiles(LONGLONG object)
{
    sqlite3_stmt* s = Statement("SELECT file FROM props WHERE object = ? AND file IS NOT NULL");
    if (!s) return false;
    Reset reset(s);
    sqlite3_bind_int64(s, 1, object);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        if (text) dropped_.emplace_back(text);
    }
    return rc == SQLITE_DONE;
}

// Returns the new id, or 0 on failure; ids start at 1. The number is whatever the kind needs, such
// as an attachment's number or a recipient's position.
LONGLONG Db::CreateObject(ULONG kind, LONGLONG store, LONGLONG parent, LONGLONG number)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3_stmt* s = Statement("INSERT INTO objects(kind, store, parent, number, version) VALUES(?, ?, ?, ?, 1)");
    if (!s) return 0;
    Reset reset(s);
    sqlite3_bind_int64(s, 1, kind);
    sqlite3_bind_int64(s, 2, store);
    sqlite3_bind_int64(s, 3, parent);
    sqlite3_bind_int64(s, 4, number);
    if (sqlite3_step(s) != SQLITE_DONE) return 0;
    // The last id belongs to the connection, so the mutex must be held from the insert to here, or
    // another thread's insert could come between.
    return sqlite3_last_insert_rowid(db_);
}

// Returns nothing both for an object that does not exist and for a query that fails.
std::optional<ObjectInfo> Db::Info(LONGLONG object)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3_stmt* s = Statement("SELECT kind, store, parent, version FROM objects WHERE id = ?");
    if (!s) return std::nullopt;
    Reset reset(s);
    sqlite3_bind_int64(s, 1, object);
    if (sqlite3_step(s) != SQLITE_ROW) return std::nullopt;
    ObjectInfo info;
    info.kind = static_cast<ULONG>(sqlite3_column_int64(s, 0));
    info.store = sqlite3_column_int64(s, 1);
    info.parent = sqlite3_column_int64(s, 2);
    info.version = sqlite3_column_int64(s, 3);
    return info;
}

// The tolerant reading: a value whose file cannot be read appears as an error property in its
// place, and the rest is returned.
PropertyRow Db::Props(LONGLONG object)
{
    PropertyRow row;
    ReadProps(object, false, &row);
    return row;
}

// The strict reading, for callers that must not take a damaged row for a whole one. The row is
// filled in the same way, but the result says if a value was lost.
HRESULT Db::Props(LONGLONG object, PropertyRow* row)
{
    return ReadProps(object, true, row);
}

// Finds a value that someone still holds, so that its file need not be read again. The tag has to
// match as well, since the same bytes mean something else under another type.
std::shared_ptr<const Property> Db::Remembered(const std::string& file, ULONG tag)
{
    auto it = remembered_.find(file);
    std::shared_ptr<const Property> value = it == remembered_.end() ? nullptr : it->second.lock();
    return value && value->tag == tag ? value : nullptr;
}

void Db::Remember(const std::string& file, const std::shared_ptr<const Property>& value)
{
    // Clears out expired entries now and then instead of at each call. If 50 of the entries are
    // still held, the next clearing comes at 100; with 10 held it comes at 64. The cost is so
    // spread over many calls.
    if (remembered_.size() >= pruneAt_) {
        std::erase_if(remembered_, [](const auto& entry) { return entry.second.expired(); });
        pruneAt_ = std::max<std::size_t>(64, 2 * remembered_.size());
    }
    remembered_[file] = value;
}

// Fills either a row of copies or a list of shared values, whichever the caller passed. It first
// collects the object's rows, then reads the files they name, and starts over if a file has gone
// meanwhile.
HRESULT Db::ReadProps(LONGLONG object, bool strict, PropertyRow* row,
                      std::vector<std::shared_ptr<const Property>>* shared)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The columns of one row as they were read, kept so that the statement can be reset before any
    // file is opened.
    struct Cell {
        ULONG tag = 0;
        LONGLONG number = 0;
        std::string data;
        std::string file;
    };
    std::vector<std::string> lastMissing;
    for (int read = 0;; ++read) {
        std::vector<Cell> cells;
        {
            sqlite3_stmt* s = Statement("SELECT tag, number, data, file FROM props WHERE object = ? ORDER BY seq");
            if (!s) return MAPI_E_CALL_FAILED;
            Reset reset(s);
            sqlite3_bind_int64(s, 1, object);
            while (sqlite3_step(s) == SQLITE_ROW) {
                Cell c;
                c.tag = static_cast<ULONG>(sqlite3_column_int64(s, 0));
                c.number = sqlite3_column_int64(s, 1);
                c.data = ColumnBytes(s, 2);
                if (const auto* file = reinterpret_cast<const char*>(sqlite3_column_text(s, 3))) c.file = file;
                cells.push_back(std::move(c));
            }
        }
        // The files are read with no statement open, so that a slow disk holds up no writer.
        if (row) row->clear();
        if (shared) shared->clear();
        auto put = [&](Property p) {
            if (row) row->push_back(std::move(p));
            if (shared) shared->push_back(std::make_shared<const Property>(std::move(p)));
        };
        std::vector<std::string> missing;
        bool bad = false;
        for (Cell& c : cells) {
            if (c.file.empty()) {
                Property p;
                if (Decode(c.tag, c.number, std::move(c.data), &p)) put(std::move(p));
                continue;
            }
            // For a row the held value is copied, for a list just its pointer is added.
            if (std::shared_ptr<const Property> held = Remembered(c.file, c.tag)) {
                if (row) row->push_back(*held);
                if (shared) shared->push_back(std::move(held));
                continue;
            }
            const ValueRead got = ReadValueFile(values_, c.file, c.number, &c.data);
            // An unreadable value still takes its place as an error property, so a tolerant caller
            // sees that it exists. If the loop goes round again, the lists are cleared and this
            // entry goes with them.
            if (got != ValueRead::Done) {
                if (got == ValueRead::Missing) missing.push_back(c.file);
                bad |= got == ValueRead::Bad;
                put(Property::Error(PROP_ID(c.tag), MAPI_E_CORRUPT_DATA));
                continue;
            }
            Property p;
            if (!Decode(c.tag, c.number, std::move(c.data), &p)) continue;
            // A value put into a row is the caller's own copy. Only a shared one is worth
            // remembering, because a weak pointer needs someone who holds the value.
            if (row) {
                row->push_back(std::move(p));
            } else if (shared) {
                shared->push_back(std::make_shared<const Property>(std::move(p)));
                Remember(c.file, shared->back());
            }
        }
        // A file gone since its row was read was replaced by a commit meanwhile: the row, read
        // again, names the new one. A row that names the same missing file again has lost it.
        const bool lost = bad || missing == lastMissing || read + 1 >= kRereads;
        // The first list of missing files is compared with an empty one, so there is at least one
        // more try. If A is missing and then B, the row did change and is read again; B twice in a
        // row means B is lost. A Bad file ends the reading at once, and there are at most 16
        // rounds.
        if (missing.empty() && !bad) return S_OK;
        if (lost) return strict ? MAPI_E_CORRUPT_DATA : S_OK;
        lastMissing = std::move(missing);
    }
}

bool Db::SetProps(LONGLONG object, const PropertyRow& row)
{
    return WriteProps(object, row);
}

// Besides writing the row, this form remembers its large values, so that a later reading can share
// them while they are held.
bool Db::SetProps(LONGLONG object, const SharedRow& row)
{
    return WriteProps(object, row);
}

// Replaces all properties of the object, numbering them by position so that ReadProps returns them
// in the same order. Large values are written to new files even if they did not change, and the
// old files are dropped.
template <class Row>
bool Db::WriteProps(LONGLONG object, const Row& row)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return InTransaction([&] {
        sqlite3_stmt* ins =
            Statement("INSERT INTO props(object, seq, tag, number, data, file) VALUES(?, ?, ?, ?, ?, ?)");
        // The file names are collected before the DELETE removes the rows that hold them.
        if (!ins || !DropFiles(object) || !Run("DELETE FROM props WHERE object = ?", object)) return false;
        for (std::size_t i = 0; i < row.size(); ++i) {
            Reset reset(ins);
            const Property& p = row[i];
            LONGLONG number = 0;
            std::string data;
            bool hasData = false;
            // Plain bytes skip Encode, which would copy them; the other types have to be converted
            // first.
            const bool bytes = PROP_TYPE(p.tag) == PT_BINARY || PROP_TYPE(p.tag) == PT_STRING8;
            if (!bytes) Encode(p, &number, &data, &hasData);
            // The property outlives the step: its bytes are read where they are.
            const std::string& value = bytes ? p.text : data;
            sqlite3_bind_int64(ins, 1, object);
            sqlite3_bind_int64(ins, 2, static_cast<LONGLONG>(i));
            sqlite3_bind_int64(ins, 3, p.tag);
            // A value of exactly kLargeValue bytes still goes into the row. For a larger one the
            // number column holds the size, which ReadValueFile checks. The column is free for
            // this, because Encode leaves the number at 0 for each type that has data.
            if (value.size() > kLargeValue) {
                std::string file;
                if (!WriteValue(value.data(), value.size(), &file)) return false;
                if constexpr (std::is_same_v<Row, SharedRow>) Remember(file, row.At(i));
                sqlite3_bind_int64(ins, 4, static_cast<LONGLONG>(value.size()));
                // SQLite copies the name, because `file` goes out of scope before the step. The
                // bytes in the other branch live until the end of the round and are bound without
                // a copy.
                sqlite3_bind_text(ins, 6, file.c_str(), static_cast<int>(file.size()), SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_int64(ins, 4, number);
                if (bytes || hasData)
                    sqlite3_bind_blob(ins, 5, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
            }
            if (sqlite3_step(ins) != SQLITE_DONE) return false;
        }
        return true;
    });
}

// Gives id and number of the children of one kind, in the order of their creation, since ids grow.
// The list is complete before it returns, so callers may delete children while going through it.
std::vector<std::pair<LONGLONG, LONGLONG>> Db::Children(LONGLONG parent, ULONG kind)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<std::pair<LONGLONG, LONGLONG>> out;
    sqlite3_stmt* s = Statement("SELECT id, number FROM objects WHERE parent = ? AND kind = ? ORDER BY id");
    if (!s) return out;
    Reset reset(s);
    sqlite3_bind_int64(s, 1, parent);
    sqlite3_bind_int64(s, 2, kind);
    while (sqlite3_step(s) == SQLITE_ROW) out.emplace_back(sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1));
    return out;
}

// Deletes the object and everything below it, whatever its kind. The outermost call begins the
// transaction and the nested ones join it, so a failure deep down undoes the whole. An object that
// does not exist counts as deleted.
bool Db::DeleteObject(LONGLONG object)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Collected in full before going deeper, because the nested calls use the same cached
    // statement.
    std::vector<LONGLONG> children;
    {
        sqlite3_stmt* s = Statement("SELECT id FROM objects WHERE parent = ?");
        if (!s) return false;
        Reset reset(s);
        sqlite3_bind_int64(s, 1, object);
        while (sqlite3_step(s) == SQLITE_ROW) children.push_back(sqlite3_column_int64(s, 0));
    }
    return InTransaction([&] {
        for (LONGLONG child : children) {
            if (!DeleteObject(child)) return false;
        }
        return DropFiles(object) && Run("DELETE FROM props WHERE object = ?", object) &&
               Run("DELETE FROM objects WHERE id = ?", object);
    });
}

LONGLONG Db::BumpVersion(LONGLONG object)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!Run("UPDATE objects SET version = version + 1 WHERE id = ?", object)) return 0;
    // The update also succeeds when no row has this id, so the object is read back: 0 then means
    // that it does not exist.
    auto info = Info(object);
    return info ? info->version : 0;
}

// A store is an object of kind MAPI_STORE with no parent, which is written as parent 0.
std::vector<LONGLONG> Db::Stores()
{
    std::vector<LONGLONG> out;
    for (auto& [id, number] : Children(0, MAPI_STORE)) out.push_back(id);
    return out;
}

std::string Db::StoreKey(LONGLONG store)
{
    // Uses the tolerant reading, so one damaged value in the store's properties does not hide its
    // key.
    PropertyRow row = Props(store);
    const Property* key = FindId(row, PROP_ID(PR_RECORD_KEY));
    return key ? key->text : std::string();
}

// Reads the properties of one store after another until the key fits, and returns 0 if none does.
LONGLONG Db::StoreByKey(const std::string& key)
{
    for (LONGLONG store : Stores()) {
        if (StoreKey(store) == key) return store;
    }
    return 0;
}

// Looks the name up and, if asked to, gives it the next id of its store. No id comes back if the
// name is unknown and may not be created, if the range is used up, or if a statement fails.
std::optional<ULONG> Db::NamedId(LONGLONG store, const PropName& name, bool create)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::string guid(reinterpret_cast<const char*>(&name.guid), sizeof(GUID));
    // A name is either a text or a number, and the half not in use gets a fixed value. NULL would
    // not do: SQLite treats two NULLs as different, so neither the look-up nor the UNIQUE rule
    // would find the same name again.
    std::string text = name.kind == MNID_STRING ? WideBytes(name.name) : std::string();
    LONGLONG lid = name.kind == MNID_ID ? name.id : 0;
    {
        sqlite3_stmt* s =
            Statement("SELECT id FROM names WHERE store = ? AND guid = ? AND kind = ? AND lid = ? AND name = ?");
        if (!s) return std::nullopt;
        Reset reset(s);
        sqlite3_bind_int64(s, 1, store);
        BindBytes(s, 2, guid);
        sqlite3_bind_int64(s, 3, name.kind);
        sqlite3_bind_int64(s, 4, lid);
        BindBytes(s, 5, text);
        if (sqlite3_step(s) == SQLITE_ROW) return static_cast<ULONG>(sqlite3_column_int64(s, 0));
    }
    if (!create) return std::nullopt;
    ULONG next = kFirstNamedId;
    {
        sqlite3_stmt* s = Statement("SELECT MAX(id) FROM names WHERE store = ?");
        if (!s) return std::nullopt;
        Reset reset(s);
        sqlite3_bind_int64(s, 1, store);
        // MAX over no rows still returns one row, holding NULL, so the type is tested. A store's
        // first name then gets 0x8000 and the next 0x8001.
        if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL) {
            next = static_cast<ULONG>(sqlite3_column_int64(s, 0)) + 1;
        }
    }
    if (next > kLastNamedId) return std::nullopt;
    sqlite3_stmt* s = Statement("INSERT INTO names(store, guid, kind, lid, name, id) VALUES(?, ?, ?, ?, ?, ?)");
    if (!s) return std::nullopt;
    Reset reset(s);
    sqlite3_bind_int64(s, 1, store);
    BindBytes(s, 2, guid);
    sqlite3_bind_int64(s, 3, name.kind);
    sqlite3_bind_int64(s, 4, lid);
    BindBytes(s, 5, text);
    sqlite3_bind_int64(s, 6, next);
    // If another process took the same id or added the same name since the look-up, a UNIQUE rule
    // refuses the row, and the caller gets no id.
    if (sqlite3_step(s) != SQLITE_DONE) return std::nullopt;
    return next;
}

std::optional<PropName> Db::NameOf(LONGLONG store, ULONG id)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3_stmt* s = Statement("SELECT guid, kind, lid, name FROM names WHERE store = ? AND id = ?");
    if (!s) return std::nullopt;
    Reset reset(s);
    sqlite3_bind_int64(s, 1, store);
    sqlite3_bind_int64(s, 2, id);
    if (sqlite3_step(s) != SQLITE_ROW) return std::nullopt;
    PropName name;
    std::string guid = ColumnBytes(s, 0);
    // Checked before the copy, which takes exactly sizeof(GUID) bytes.
    if (guid.size() != sizeof(GUID)) return std::nullopt;
    std::memcpy(&name.guid, guid.data(), sizeof(GUID));
    name.kind = static_cast<ULONG>(sqlite3_column_int64(s, 1));
    name.id = static_cast<LONG>(sqlite3_column_int64(s, 2));
    name.name = WideFromBytes(ColumnBytes(s, 3));
    return name;
}

std::vector<ULONG> Db::RefusedTypes(LONGLONG store)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<ULONG> out;
    sqlite3_stmt* s = Statement("SELECT type FROM refused WHERE store = ?");
    if (!s) return out;
    Reset reset(s);
    sqlite3_bind_int64(s, 1, store);
    while (sqlite3_step(s) == SQLITE_ROW) out.push_back(static_cast<ULONG>(sqlite3_column_int64(s, 0)));
    return out;
}

// Replaces the store's whole list. A type that appears twice in it is stored once, thanks to OR
// IGNORE.
bool Db::SetRefusedTypes(LONGLONG store, const std::vector<ULONG>& types)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3_stmt* ins = Statement("INSERT OR IGNORE INTO refused(store, type) VALUES(?, ?)");
    if (!ins || !Run("DELETE FROM refused WHERE store = ?", store)) return false;
    for (ULONG type : types) {
        Reset reset(ins);
        sqlite3_bind_int64(ins, 1, store);
        sqlite3_bind_int64(ins, 2, type);
        if (sqlite3_step(ins) != SQLITE_DONE) return false;
    }
    return true;
}

// A key that was not set, an empty value and a failed query all come back as an empty string.
std::string Db::Meta(const std::string& key)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3_stmt* s = Statement("SELECT value FROM meta WHERE key = ?");
    if (!s) return {};
    Reset reset(s);
    sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    return sqlite3_step(s) == SQLITE_ROW ? ColumnBytes(s, 0) : std::string();
}

// Sets the value whether or not the key exists already, as the key is the table's primary key and
// REPLACE removes the old row.
bool Db::SetMeta(const std::string& key, const std::string& value)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3_stmt* s = Statement("INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
    if (!s) return false;
    Reset reset(s);
    sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    BindBytes(s, 2, value);
    return sqlite3_step(s) == SQLITE_DONE;
}

namespace {

// Length first, then the bytes without an end mark, so the text may contain zero bytes.
void PutText(std::string& out, const std::string& text)
{
    PutU32(out, static_cast<ULONG>(text.size()));
    out += text;
}

bool GetText(const std::string& in, std::size_t& at, std::string* text)
{
    ULONG n = 0;
    // The length is compared with what is left, so a damaged one fails here and does not yield a
    // shorter text.
    if (!GetU32(in, at, &n) || in.size() - at < n) return false;
    *text = in.substr(at, n);
    at += n;
    return true;
}

// Writes the number of properties, then for each its tag, its number and its data. Unlike in the
// database, large values are written in full and not put into files.
void PutRow(std::string& out, const PropertyRow& row)
{
    PutU32(out, static_cast<ULONG>(row.size()));
    for (const Property& p : row) {
        LONGLONG number = 0;
        std::string data;
        bool hasData = false;
        Encode(p, &number, &data, &hasData);
        PutU32(out, p.tag);
        // The number goes as decimal text, which keeps its sign and all 64 bits: 258 takes a
        // length of 3 and the three digits, seven bytes in all.
        PutText(out, std::to_string(number));
        PutText(out, data);
    }
}

// Reads what PutRow wrote and leaves `at` behind it. After a failure the row may hold the
// properties read so far, so it is not to be used.
bool GetRow(const std::string& in, std::size_t& at, PropertyRow* row)
{
    ULONG n = 0;
    if (!GetU32(in, at, &n)) return false;
    row->clear();
    for (ULONG i = 0; i < n; ++i) {
        ULONG tag = 0;
        std::string number, data;
        Property p;
        if (!GetU32(in, at, &tag) || !GetText(in, at, &number) || !GetText(in, at, &data)) return false;
        if (!Decode(tag, std::stoll(number), std::move(data), &p)) return false;
        row->push_back(std::move(p));
    }
    return true;
}

}  // namespace

// The count of rows, then each row by PutRow. One row without properties gives eight bytes: a
// count of 1 and a count of 0.
std::string EncodeRows(const std::vector<PropertyRow>& rows)
{
    std::string out;
    PutU32(out, static_cast<ULONG>(rows.size()));
    for (const PropertyRow& row : rows) PutRow(out, row);
    return out;
}

bool DecodeRows(const std::string& bytes, std::vector<PropertyRow>* rows)
{
    std::size_t at = 0;
    ULONG n = 0;
    if (!GetU32(bytes, at, &n)) return false;
    rows->clear();
    for (ULONG i = 0; i < n; ++i) {
        PropertyRow row;
        if (!GetRow(bytes, at, &row)) return false;
        rows->push_back(std::move(row));
    }
    // All bytes must have been used. Anything left over means that they are not what EncodeRows
    // made, although the rows have been filled by then.
    return at == bytes.size();
}

// Reads the message, its attachments and its recipients with the strict reading, so one lost value
// fails the whole load. Otherwise a caller could write the damaged message back. The mutex is held
// throughout, so no other thread using this Db changes the message in between.
std::optional<MessageData> Db::LoadMessage(LONGLONG message, HRESULT* hr)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    HRESULT result = MAPI_E_NOT_FOUND;
    // Lets the code below write through hr even if the caller did not ask for the result.
    if (!hr) hr = &result;
    auto info = Info(message);
    if (!info || info->kind != MAPI_MESSAGE) {
        *hr = MAPI_E_NOT_FOUND;
        return std::nullopt;
    }
    MessageData data;
    if (FAILED(*hr = Props(message, &data.props))) return std::nullopt;
    for (auto& [id, number] : Children(message, MAPI_ATTACH)) {
        // An attachment's values are shared with whatever else holds them (another open copy).
        std::vector<std::shared_ptr<const Property>> props;
        if (FAILED(*hr = ReadProps(id, true, nullptr, &props))) return std::nullopt;
        data.attachments.push_back(AttachData{static_cast<ULONG>(number), SharedRow(std::move(props))});
        // One more than the highest number in use: attachments 0 and 3 give 4, not 2, so a new
        // attachment does not collide with one that exists.
        data.nextAttachment = std::max<ULONG>(data.nextAttachment, static_cast<ULONG>(number) + 1);
    }
    for (auto& [id, number] : Children(message, kRecipientRow)) {
        data.recipients.emplace_back();
        if (FAILED(*hr = Props(id, &data.recipients.back()))) return std::nullopt;
    }
    *hr = S_OK;
    return data;
}

// Replaces the message's contents. `stored` is what the caller takes the store to hold; without it
// all attachments are written again. The steps join the caller's transaction, so the caller begins
// one to have them stand or fall together, and rolls back on false.
bool Db::WriteMessage(LONGLONG message, const MessageData& data, const std::vector<AttachData>* stored)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto info = Info(message);
    if (!info) return false;
    if (!SetProps(message, data.props)) return false;
    // The attachments keep their order: only a leading run of unchanged ones stays in place.
    std::size_t kept = 0;
    const auto attachments = Children(message, MAPI_ATTACH);
    if (stored) {
        // An attachment stays if its number and values are unchanged and the database still has
        // that number in this place. Children sorts by id, and a rewritten attachment gets a new,
        // higher id. If the second of three changed, the first is kept and the other two are made
        // again; keeping the third would put it before the second.
        while (kept < attachments.size() && kept < data.attachments.size() && kept < stored->size()) {
            const AttachData& now = data.attachments[kept];
            const AttachData& then = (*stored)[kept];
            if (now.number != then.number || static_cast<LONGLONG>(now.number) != attachments[kept].second ||
                !now.props.SameAs(then.props))
                break;
            ++kept;
        }
    }
    for (std::size_t i = kept; i < attachments.size(); ++i) {
        if (!DeleteObject(attachments[i].first)) return false;
    }
    // Recipients have no such comparison and are replaced each time. Their number is their
    // position, counted from 0.
    for (auto& [id, number] : Children(message, kRecipientRow)) {
        if (!DeleteObject(id)) return false;
    }
    for (std::size_t i = kept; i < data.attachments.size(); ++i) {
        const AttachData& a = data.attachments[i];
        LONGLONG id = CreateObject(MAPI_ATTACH, info->store, message, a.number);
        if (!id || !SetProps(id, a.props)) return false;
    }
    LONGLONG row = 0;
    for (const PropertyRow& r : data.recipients) {
        LONGLONG id = CreateObject(kRecipientRow, info->store, message, row++);
        if (!id || !SetProps(id, r)) return false;
    }
    return true;
}

// Copies the rows within SQL, so a large value is not read: the new row just names the same file.
// The target must not have properties yet, as equal positions would break the primary key. The
// caller holds mutex_.
bool Db::CopyProps(LONGLONG from, LONGLONG to)
{
    sqlite3_stmt* s = Statement(
        "INSERT INTO props(object, seq, tag, number, data, file) SELECT ?, seq, tag, number, data, file FROM props"
        " WHERE object = ?");
    if (!s) return false;
    Reset reset(s);
    sqlite3_bind_int64(s, 1, to);
    sqlite3_bind_int64(s, 2, from);
    return sqlite3_step(s) == SQLITE_DONE;
}

// Copies the message with its attachments and recipients under new ids, keeping their numbers and
// order. The new objects start at version 1.
LONGLONG Db::CopyMessage(LONGLONG message, LONGLONG store, LONGLONG parent)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    LONGLONG copy = 0;
    // A file named by both rows stays until neither names it (Commit looks before removing).
    const bool done = InTransaction([&] {
        copy = CreateObject(MAPI_MESSAGE, store, parent);
        if (!copy || !CopyProps(message, copy)) return false;
        for (ULONG kind : {static_cast<ULONG>(MAPI_ATTACH), kRecipientRow}) {
            for (auto& [child, number] : Children(message, kind)) {
                LONGLONG made = CreateObject(kind, store, copy, number);
                if (!made || !CopyProps(child, made)) return false;
            }
        }
        return true;
    });
    // After a failed transaction the id may be set although its row was undone, so the result
    // decides and not the id.
    return done ? copy : 0;
}

// Registers a sink for the events in mask, for one object or, if none is given, for the whole
// store. The reference taken here is given back by Unadvise or by the destructor.
ULONG_PTR Db::Advise(LONGLONG store, std::optional<EntryId> object, ULONG mask, IMAPIAdviseSink* sink)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    AdviseEntry entry;
    entry.connection = g_nextConnection++;
    entry.store = store;
    entry.object = std::move(object);
    entry.mask = mask;
    entry.sink = sink;
    sink->AddRef();
    advises_.push_back(std::move(entry));
    return advises_.back().connection;
}

bool Db::Unadvise(ULONG_PTR connection)
{
    IMAPIAdviseSink* sink = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (auto it = advises_.begin(); it != advises_.end(); ++it) {
            if (it->connection == connection) {
                sink = it->sink;
                advises_.erase(it);
                break;
            }
        }
    }
    if (!sink) return false;
    // Released after the lock is gone, because this may be the last reference, and the sink's own
    // code then runs and could call into the store or wait for another thread.
    sink->Release();
    return true;
}

// Collects the sinks to be told of an event; an entry without an object matches any object of its
// store. The sinks are called by the caller, outside the lock.
std::vector<IMAPIAdviseSink*> Db::SinksFor(LONGLONG store, ULONG event, LONGLONG object)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<IMAPIAdviseSink*> out;
    for (const AdviseEntry& entry : advises_) {
        if (entry.store != store || !(entry.mask & event)) continue;
        if (entry.object && entry.object->object != object) continue;
        // Each sink returned carries a reference that the caller has to release. It keeps the sink
        // alive if another thread calls Unadvise before the sink is told.
        entry.sink->AddRef();
        out.push_back(entry.sink);
    }
    return out;
}

// The id is the name's position plus 0x8000, so the third name has 0x8002. Names are added at the
// end and not removed, which keeps the ids valid. At 32767 names the next id would be 0xFFFF, and
// no more are taken.
std::optional<ULONG> MemoryNames::IdOf(const PropName& name, bool create)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == name) return static_cast<ULONG>(kFirstNamedId + i);
    }
    if (!create || kFirstNamedId + names_.size() > kLastNamedId) return std::nullopt;
    names_.push_back(name);
    return static_cast<ULONG>(kFirstNamedId + names_.size() - 1);
}

std::optional<PropName> MemoryNames::NameOf(ULONG id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The lower bound is tested first, because the subtraction is unsigned and would wrap for a
    // smaller id.
    if (id < kFirstNamedId || id - kFirstNamedId >= names_.size()) return std::nullopt;
    return names_[id - kFirstNamedId];
}

}  // namespace platform::mail::detail

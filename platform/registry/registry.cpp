// The registry over one SQLite database per hive.
//
// Schema: keys(id, parent, name, fold, class, written, readonly) with fold = the upper-cased name
// for case-insensitive lookup, and vals(key, seq, name, fold, type, data) where seq keeps the
// order in which values were first set. Deleting a key cascades to its sub-keys and values.
// Key ids are never reused (AUTOINCREMENT), so a handle to a deleted key stays dead even when a
// key of the same name is made again.
//
// Programs read far more than they write (a shell extension asks for the same icon entries for
// every file it is shown), so each connection keeps the keys and values it has read in memory,
// for as long as no process has written the hive since: beside each hive lives a small shared
// counter file that every write, from any process, moves on (see ChangeCounter).
#include "platform/registry.h"
#include "platform/registry_testing.h"

#include "platform/kernel_holders.h"
#include "platform/registry_holders.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxKeyPart = 255;
constexpr std::size_t kMaxValueName = 16383;
constexpr std::size_t kMaxValueData = 1u << 20;
// How long a write waits for another process that writes the hive: a live one may take long (a
// hive written by many processes at once, a slow disk); one seen stopped is given up on sooner
// (platform/kernel_holders.h).
constexpr int kBusyTimeoutMs = 30000;

// ---------------------------------------------------------------------------------------------
// Hives
// ---------------------------------------------------------------------------------------------

enum HiveKind { kUser = 0, kMachine = 1 };

// How far the writes to one hive, from every process, have gone: a 64-bit counter in a shared
// file mapped into each process that opens the hive. A writer moves it to the next odd number
// once it holds the database's write lock and, after its commit or rollback, to the even number
// after that, unless a later writer has moved it on meanwhile. So an even value that has not
// changed since a reader saw it means no commit has become visible since, and an odd value means
// a write may be under way (or its writer died in it) and nothing read now may be kept.
class ChangeCounter {
public:
    static std::unique_ptr<ChangeCounter> Open(const std::string& path)
    {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return nullptr;
        struct stat st {};
        void* map = MAP_FAILED;
        if (::fstat(fd, &st) == 0 && (st.st_size >= 8 || ::ftruncate(fd, 8) == 0))
            map = ::mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (map == MAP_FAILED) return nullptr;
        return std::unique_ptr<ChangeCounter>(new ChangeCounter(static_cast<std::uint64_t*>(map)));
    }
    ~ChangeCounter() { ::munmap(word_, 8); }
    ChangeCounter(const ChangeCounter&) = delete;
    ChangeCounter& operator=(const ChangeCounter&) = delete;

    std::uint64_t Current() const { return std::atomic_ref<std::uint64_t>(*word_).load(std::memory_order_acquire); }

    // Called holding the database's write lock; gives the odd value to hand to End.
    std::uint64_t Begin()
    {
        std::atomic_ref<std::uint64_t> word(*word_);
        std::uint64_t seen = word.load(std::memory_order_acquire);
        while (!word.compare_exchange_weak(seen, seen + 1 + (seen & 1), std::memory_order_acq_rel)) {}
        return seen + 1 + (seen & 1);
    }
    void End(std::uint64_t begun)
    {
        std::atomic_ref<std::uint64_t>(*word_).compare_exchange_strong(begun, begun + 1, std::memory_order_acq_rel);
    }

private:
    explicit ChangeCounter(std::uint64_t* word) : word_(word) {}
    std::uint64_t* word_;
};

struct Value {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// What one connection has read of its hive: sub-key ids by parent and folded name (0: none),
// the state of keys by id, and values by key and folded name (empty: none). Entries hold only
// while the change counter stands where it stood before they were read.
struct ReadCache {
    enum KeyState { kMissing, kPresent, kReadOnly };
    static constexpr std::size_t kMaxEntries = 8192;

    std::uint64_t madeAt = 1;  // odd: nothing kept yet
    std::size_t entries = 0;
    std::unordered_map<sqlite3_int64, std::map<std::string, sqlite3_int64, std::less<>>> children;
    std::unordered_map<sqlite3_int64, KeyState> keys;
    std::unordered_map<sqlite3_int64, std::map<std::string, std::optional<Value>, std::less<>>> values;

    void Clear()
    {
        children.clear();
        keys.clear();
        values.clear();
        entries = 0;
    }
    // Room for one more entry (a full cache starts again rather than grow without bound).
    void MakeRoom()
    {
        if (++entries > kMaxEntries) {
            Clear();
            entries = 1;
        }
    }
};

class Hive {
public:
    Hive(sqlite3* db, std::string path)
        : db_(db),
          path_(std::move(path)),
          file_(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)),
          counter_(ChangeCounter::Open(path_ + "-gen"))
    {
    }
    ~Hive()
    {
        for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
        sqlite3_close(db_);
        if (file_ >= 0) ::close(file_);
    }
    Hive(const Hive&) = delete;
    Hive& operator=(const Hive&) = delete;

    std::recursive_mutex& mutex() { return mutex_; }
    sqlite3* db() { return db_; }
    const std::string& path() const { return path_; }
    // The environment the path was found from (guarded by the hives' lock).
    std::string& source() { return source_; }
    // False once the database file has lost its name: removed (with its root, say) or replaced
    // by another file of that name.
    bool StillNamed() const
    {
        struct stat st {};
        return file_ >= 0 && ::fstat(file_, &st) == 0 && st.st_nlink > 0;
    }

    // The cache, when what it holds may be used and what is read now may be kept; null while a
    // write may be under way. Called before reading, holding the hive's mutex.
    ReadCache* Cache()
    {
        if (!counter_) return nullptr;
        const std::uint64_t now = counter_->Current();
        if (now != cache_.madeAt) {
            cache_.Clear();
            cache_.madeAt = now;
        }
        return (now & 1) ? nullptr : &cache_;
    }
    // 0 without a counter: a write other processes cannot learn of would leave their caches
    // stale, so there is none.
    std::uint64_t BeginChange() { return counter_ ? counter_->Begin() : 0; }
    void EndChange(std::uint64_t begun)
    {
        if (counter_) counter_->End(begun);
    }

    // A prepared statement, reset and unbound, reused for the life of the connection.
    sqlite3_stmt* Statement(const char* sql)
    {
        auto it = statements_.find(sql);
        if (it != statements_.end()) {
            sqlite3_reset(it->second);
            sqlite3_clear_bindings(it->second);
            return it->second;
        }
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
        statements_[sql] = stmt;
        return stmt;
    }

private:
    sqlite3* db_;
    std::string path_;
    int file_;  // the database file as opened, to see whether its name still leads to it
    std::string source_;
    std::recursive_mutex mutex_;
    std::map<const char*, sqlite3_stmt*> statements_;
    std::unique_ptr<ChangeCounter> counter_;
    ReadCache cache_;
};

using HivePtr = std::shared_ptr<Hive>;

// A cached statement for one use: reset when the scope ends, so that no read transaction stays
// open on the connection (which would hide other processes' later writes).
class Stmt {
public:
    Stmt(Hive& hive, const char* sql) : stmt_(hive.Statement(sql)) {}
    ~Stmt()
    {
        if (stmt_) sqlite3_reset(stmt_);
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    operator sqlite3_stmt*() const { return stmt_; }

private:
    sqlite3_stmt* stmt_;
};

bool Exec(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL, fold TEXT NOT NULL, class TEXT NOT NULL DEFAULT '',"
    " written INTEGER NOT NULL DEFAULT 0, readonly INTEGER NOT NULL DEFAULT 0,"
    " UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    " key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
    " seq INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL,"
    " PRIMARY KEY(key, fold));"
    "CREATE INDEX IF NOT EXISTS vals_order ON vals(key, seq);"
    "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(1, NULL, '', '');";

// Whether the hive has every table and its root key (a read, which no writer holds up).
bool HasSchema(sqlite3* db)
{
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT (SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('keys','vals'))"
                           " = 2 AND EXISTS(SELECT 1 FROM keys WHERE id=1)",
                           -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return false;
    }
    const bool has = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 1;
    sqlite3_finalize(st);
    return has;
}

std::mutex g_hivesMutex;
HivePtr g_current[2];

// A forked child must not use its parent's connections (SQLite's rule), nor close them (that
// could remove the parent's journal): it drops them unclosed and opens its own on first use. The
// dropped ones are never freed, but kept where a leak check at the child's exit still finds them:
// left on purpose, not lost.
std::vector<HivePtr>* g_droppedInChild = nullptr;
void DropConnectionsInChild()
{
    for (auto& hive : g_current) {
        if (!hive) continue;
        if (!g_droppedInChild) g_droppedInChild = new std::vector<HivePtr>();
        g_droppedInChild->push_back(std::move(hive));
    }
    new (&g_hivesMutex) std::mutex();
}
const int g_atfork = pthread_atfork(nullptr, nullptr, DropConnectionsInChild);

// The variables the platform folders are found from; the same values give the same hive paths.
constexpr const char* kRootVariables[] = {"KR_PLATFORM_ROOT", "XDG_CONFIG_HOME", "HOME"};

std::string RootSource()
{
    std::string source;
    for (const char* name : kRootVariables) {
        const char* v = std::getenv(name);
        source += v ? v : "";
        source += '\0';
    }
    return source;
}

// Whether the variables still hold `source` (RootSource's text), without building it again.
bool RootSourceIs(const std::string& source)
{
    std::size_t at = 0;
    for (const char* name : kRootVariables) {
        const char* v = std::getenv(name);
        const std::size_t length = v ? std::strlen(v) : 0;
        if (source.size() < at + length + 1 || source.compare(at, length, v ? v : "") != 0 || source[at + length])
            return false;
        at += length + 1;
    }
    return at == source.size();
}

LSTATUS OpenHive(HiveKind kind, HivePtr* out)
{
    // Every call on a predefined key comes here: while the environment names the same root and
    // the hive's file is still there, the open connection serves without looking further.
    {
        std::lock_guard<std::mutex> lock(g_hivesMutex);
        if (g_current[kind] && RootSourceIs(g_current[kind]->source()) && g_current[kind]->StillNamed()) {
            *out = g_current[kind];
            return ERROR_SUCCESS;
        }
    }
    const std::string source = RootSource();
    fs::path config;
    if (DWORD e = platform::GetPlatformFolder(platform::PlatformArea::Config, &config)) return static_cast<LSTATUS>(e);
    fs::path folder = config / "registry";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return ERROR_PATH_NOT_FOUND;
    ::chmod(folder.c_str(), 0700);
    std::string path = (folder / (kind == kUser ? "HKCU.db" : "HKLM.db")).string();

    std::lock_guard<std::mutex> lock(g_hivesMutex);
    // The same path is the same hive only while the open file still has that name: one removed
    // and made again (by another process, say) is opened anew.
    if (g_current[kind] && g_current[kind]->path() == path && g_current[kind]->StillNamed()) {
        g_current[kind]->source() = source;
        *out = g_current[kind];
        return ERROR_SUCCESS;
    }
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close(db);
        return ERROR_REGISTRY_IO_FAILED;
    }
    ::chmod(path.c_str(), 0600);
    // Another process writes the hive for a moment; one stopped while it writes is waited for only
    // so long, and then only looked at while it stays stopped (platform/kernel_holders.h).
    sqlite3_busy_handler(db, platform::HolderBusyHandler, platform::HolderBusyContext(path, kBusyTimeoutMs));
    sqlite3_extended_result_codes(db, 1);
    bool ok = Exec(db, "PRAGMA journal_mode=WAL;") && Exec(db, "PRAGMA foreign_keys=ON;") &&
              Exec(db, "PRAGMA synchronous=NORMAL;");
    // The schema is written once: a hive that has it is read without the write lock, which a
    // stopped writer of another process may hold.
    if (ok && !HasSchema(db)) {
        ok = Exec(db, "BEGIN IMMEDIATE;");
        if (ok) {
            ok = Exec(db, kSchema);
            ok = Exec(db, ok ? "COMMIT;" : "ROLLBACK;") && ok;
        }
    }
    if (!ok) {
        const int code = sqlite3_errcode(db);
        sqlite3_close(db);
        return (code & 0xFF) == SQLITE_BUSY ? ERROR_TIMEOUT : ERROR_REGISTRY_CORRUPT;
    }
    g_current[kind] = std::make_shared<Hive>(db, path);
    g_current[kind]->source() = source;
    *out = g_current[kind];
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------------------------

std::string Fold(std::u16string_view name)
{
    // Key names are nearly always ASCII: those fold in one pass.
    std::string folded;
    folded.reserve(name.size());
    for (char16_t c : name) {
        if (c >= 0x80) return platform::U8(platform::UpperCase(name));
        folded.push_back(static_cast<char>(c >= u'a' && c <= u'z' ? c - 32 : c));
    }
    return folded;
}

// Splits a key path into checked parts.
LSTATUS SplitPath(LPCWSTR path, std::vector<std::u16string>* parts)
{
    parts->clear();
    if (!path || !*path) return ERROR_SUCCESS;
    std::u16string_view s(path);
    if (!platform::IsValidUtf16(s)) return ERROR_NO_UNICODE_TRANSLATION;
    if (s.front() == u'\\') return ERROR_BAD_PATHNAME;
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t end = s.find(u'\\', start);
        if (end == std::u16string_view::npos) end = s.size();
        if (end == start) return ERROR_BAD_PATHNAME;  // empty part
        if (end - start > kMaxKeyPart) return ERROR_INVALID_PARAMETER;
        parts->emplace_back(s.substr(start, end - start));
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

LSTATUS CheckValueName(LPCWSTR name, std::u16string* out)
{
    out->clear();
    if (!name) return ERROR_SUCCESS;
    std::u16string_view s(name);
    if (s.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
    if (!platform::IsValidUtf16(s)) return ERROR_NO_UNICODE_TRANSLATION;
    *out = s;
    return ERROR_SUCCESS;
}

LONGLONG NowFileTime()
{
    using namespace std::chrono;
    auto since1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
    return since1970 + 116444736000000000LL;
}

// ---------------------------------------------------------------------------------------------
// Database operations on one hive (caller holds the hive's mutex)
// ---------------------------------------------------------------------------------------------

// A transaction; a writing one moves the hive's change counter while it holds the write lock.
struct Txn {
    explicit Txn(Hive& h, bool write) : hive(h)
    {
        ok = Exec(h.db(), write ? "BEGIN IMMEDIATE;" : "BEGIN;");
        if (ok && write && !(change = h.BeginChange())) {
            Exec(h.db(), "ROLLBACK;");
            ok = false;
        }
    }
    ~Txn()
    {
        if (ok && !done) Exec(hive.db(), "ROLLBACK;");
        if (change) hive.EndChange(change);
    }
    bool Commit()
    {
        done = true;
        if (Exec(hive.db(), "COMMIT;")) return true;
        Exec(hive.db(), "ROLLBACK;");
        return false;
    }
    // Why it could not begin: ERROR_TIMEOUT when another process kept the hive's write lock
    // (stopped or hung while it writes), else the database failed.
    LSTATUS Failure() const
    {
        return (sqlite3_errcode(hive.db()) & 0xFF) == SQLITE_BUSY ? ERROR_TIMEOUT : ERROR_REGISTRY_IO_FAILED;
    }
    Hive& hive;
    bool ok = false;
    bool done = false;
    std::uint64_t change = 0;
};

ReadCache::KeyState StateOfKey(Hive& h, sqlite3_int64 id)
{
    ReadCache* cache = h.Cache();
    if (cache) {
        auto it = cache->keys.find(id);
        if (it != cache->keys.end()) return it->second;
    }
    Stmt st(h, "SELECT readonly FROM keys WHERE id=?");
    if (!st) return ReadCache::kMissing;
    sqlite3_bind_int64(st, 1, id);
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return ReadCache::kMissing;
    const ReadCache::KeyState state = rc == SQLITE_DONE           ? ReadCache::kMissing
                                      : sqlite3_column_int(st, 0) ? ReadCache::kReadOnly
                                                                  : ReadCache::kPresent;
    if (cache) {
        cache->MakeRoom();
        cache->keys[id] = state;
    }
    return state;
}

bool KeyExists(Hive& h, sqlite3_int64 id)
{
    return StateOfKey(h, id) != ReadCache::kMissing;
}

sqlite3_int64 FindChild(Hive& h, sqlite3_int64 parent, const std::string& fold)
{
    ReadCache* cache = h.Cache();
    if (cache) {
        auto known = cache->children.find(parent);
        if (known != cache->children.end()) {
            auto it = known->second.find(fold);
            if (it != known->second.end()) return it->second;
        }
    }
    Stmt st(h, "SELECT id FROM keys WHERE parent=? AND fold=?");
    if (!st) return 0;
    sqlite3_bind_int64(st, 1, parent);
    sqlite3_bind_text(st, 2, fold.c_str(), -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    const sqlite3_int64 id = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    if (cache && (rc == SQLITE_ROW || rc == SQLITE_DONE)) {
        cache->MakeRoom();
        cache->children[parent][fold] = id;
    }
    return id;
}

sqlite3_int64 Walk(Hive& h, sqlite3_int64 from, const std::vector<std::u16string>& parts, std::size_t count)
{
    sqlite3_int64 id = from;
    for (std::size_t i = 0; i < count && id; ++i) id = FindChild(h, id, Fold(parts[i]));
    return id;
}

bool IsReadOnly(Hive& h, sqlite3_int64 id)
{
    return StateOfKey(h, id) == ReadCache::kReadOnly;
}

sqlite3_int64 InsertKey(Hive& h, sqlite3_int64 parent, const std::u16string& name)
{
    Stmt st(h, "INSERT INTO keys(parent, name, fold, written) VALUES(?,?,?,?)");
    if (!st) return 0;
    std::string n = platform::U8(name), f = Fold(name);
    sqlite3_bind_int64(st, 1, parent);
    sqlite3_bind_text(st, 2, n.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, f.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 4, NowFileTime());
    if (sqlite3_step(st) != SQLITE_DONE) return 0;
    return sqlite3_last_insert_rowid(h.db());
}

void Touch(Hive& h, sqlite3_int64 id)
{
    Stmt st(h, "UPDATE keys SET written=? WHERE id=?");
    if (st) {
        sqlite3_bind_int64(st, 1, NowFileTime());
        sqlite3_bind_int64(st, 2, id);
        sqlite3_step(st);
    }
}

// The current row of a "SELECT name, type, data FROM vals" statement.
void ColumnsToValue(sqlite3_stmt* st, Value* out)
{
    out->name = platform::U16(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    out->type = static_cast<DWORD>(sqlite3_column_int64(st, 1));
    const BYTE* p = static_cast<const BYTE*>(sqlite3_column_blob(st, 2));
    out->data.assign(p, p + sqlite3_column_bytes(st, 2));
}

bool ReadValue(Hive& h, sqlite3_int64 key, const std::u16string& name, Value* out)
{
    std::string f = Fold(name);
    ReadCache* cache = h.Cache();
    if (cache) {
        auto known = cache->values.find(key);
        if (known != cache->values.end()) {
            auto it = known->second.find(f);
            if (it != known->second.end()) {
                if (!it->second) return false;
                *out = *it->second;
                return true;
            }
        }
    }
    Stmt st(h, "SELECT name, type, data FROM vals WHERE key=? AND fold=?");
    if (!st) return false;
    sqlite3_bind_int64(st, 1, key);
    sqlite3_bind_text(st, 2, f.c_str(), -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) ColumnsToValue(st, out);
    if (cache && (rc == SQLITE_ROW || rc == SQLITE_DONE)) {
        cache->MakeRoom();
        std::optional<Value>& kept = cache->values[key][std::move(f)];
        if (rc == SQLITE_ROW) kept = *out;
    }
    return rc == SQLITE_ROW;
}

bool ValueAt(Hive& h, sqlite3_int64 key, DWORD index, Value* out)
{
    Stmt st(h, "SELECT name, type, data FROM vals WHERE key=? ORDER BY seq LIMIT 1 OFFSET ?");
    if (!st) return false;
    sqlite3_bind_int64(st, 1, key);
    sqlite3_bind_int64(st, 2, index);
    if (sqlite3_step(st) != SQLITE_ROW) return false;
    ColumnsToValue(st, out);
    return true;
}

std::vector<Value> AllValues(Hive& h, sqlite3_int64 key)
{
    std::vector<Value> values;
    Stmt st(h, "SELECT name, type, data FROM vals WHERE key=? ORDER BY seq");
    if (!st) return values;
    sqlite3_bind_int64(st, 1, key);
    while (sqlite3_step(st) == SQLITE_ROW) {
        Value v;
        ColumnsToValue(st, &v);
        values.push_back(std::move(v));
    }
    return values;
}

bool WriteValue(Hive& h, sqlite3_int64 key, const std::u16string& name, DWORD type, const BYTE* data, DWORD size)
{
    std::string n = platform::U8(name), f = Fold(name);
    // An existing value keeps its place (and its name's case); a new one goes last.
    Stmt up(h, "UPDATE vals SET type=?, data=? WHERE key=? AND fold=?");
    if (!up) return false;
    sqlite3_bind_int64(up, 1, type);
    sqlite3_bind_blob(up, 2, size ? data : reinterpret_cast<const BYTE*>(""), static_cast<int>(size), SQLITE_TRANSIENT);
    sqlite3_bind_int64(up, 3, key);
    sqlite3_bind_text(up, 4, f.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(up) != SQLITE_DONE) return false;
    if (sqlite3_changes(h.db()) == 0) {
        Stmt in(h,
                "INSERT INTO vals(key, seq, name, fold, type, data) "
                "VALUES(?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM vals WHERE key=?1), ?2, ?3, ?4, ?5)");
        if (!in) return false;
        sqlite3_bind_int64(in, 1, key);
        sqlite3_bind_text(in, 2, n.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(in, 3, f.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(in, 4, type);
        sqlite3_bind_blob(in, 5, size ? data : reinterpret_cast<const BYTE*>(""), static_cast<int>(size),
                          SQLITE_TRANSIENT);
        if (sqlite3_step(in) != SQLITE_DONE) return false;
    }
    Touch(h, key);
    return true;
}

struct SubKey {
    std::u16string name;
    std::string fold;
    LONGLONG written;
};

std::vector<SubKey> Children(Hive& h, sqlite3_int64 key)
{
    std::vector<SubKey> out;
    Stmt st(h, "SELECT name, fold, written FROM keys WHERE parent=? ORDER BY fold");
    if (!st) return out;
    sqlite3_bind_int64(st, 1, key);
    while (sqlite3_step(st) == SQLITE_ROW) {
        out.push_back({platform::U16(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))),
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), sqlite3_column_int64(st, 2)});
    }
    return out;
}

bool DeleteKeyRow(Hive& h, sqlite3_int64 id)
{
    Stmt st(h, "DELETE FROM keys WHERE id=?");
    if (!st) return false;
    sqlite3_bind_int64(st, 1, id);
    return sqlite3_step(st) == SQLITE_DONE;
}

bool AnyReadOnlyBelow(Hive& h, sqlite3_int64 id)
{
    Stmt st(h,
            "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent=t.id) "
            "SELECT 1 FROM keys WHERE readonly<>0 AND id IN t LIMIT 1");
    if (!st) return false;
    sqlite3_bind_int64(st, 1, id);
    return sqlite3_step(st) == SQLITE_ROW;
}

// ---------------------------------------------------------------------------------------------
// Handles and views
// ---------------------------------------------------------------------------------------------

struct Side {
    HivePtr hive;
    sqlite3_int64 id = 0;  // 0: the key does not exist on this side
};

}  // namespace

struct HKEY__ {
    Side primary;    // the key; for the classes view, the user's copy
    Side secondary;  // for the classes view only: the machine's copy
    bool merged = false;
    bool isRoot = false;
    REGSAM access = 0;
};

namespace {

std::mutex g_handlesMutex;
std::set<HKEY>& Handles()
{
    static auto* handles = new std::set<HKEY>();
    return *handles;
}

bool IsPredefined(HKEY key)
{
    auto v = reinterpret_cast<ULONG_PTR>(key);
    return v >= 0x80000000u && v <= 0x80000006u;
}

const std::vector<std::u16string>& ClassesPath()
{
    static const std::vector<std::u16string> path{u"Software", u"Classes"};
    return path;
}

// Makes sure Software\Classes exists in a hive (the classes view always has both roots).
sqlite3_int64 EnsureClassesRoot(Hive& h)
{
    std::lock_guard<std::recursive_mutex> lock(h.mutex());
    sqlite3_int64 id = Walk(h, 1, ClassesPath(), 2);
    if (id) return id;
    Txn txn(h, true);
    if (!txn.ok) return 0;
    id = 1;
    for (const auto& part : ClassesPath()) {
        sqlite3_int64 next = FindChild(h, id, Fold(part));
        if (!next) next = InsertKey(h, id, part);
        if (!next) return 0;
        id = next;
    }
    return txn.Commit() ? id : 0;
}

// The view a handle stands for (a copy, so the caller works without the handles lock).
LSTATUS Resolve(HKEY key, HKEY__* out)
{
    if (!key) return ERROR_INVALID_HANDLE;
    if (IsPredefined(key)) {
        out->isRoot = true;
        out->access = KEY_ALL_ACCESS;
        if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) {
            HivePtr h;
            if (LSTATUS e = OpenHive(key == HKEY_CURRENT_USER ? kUser : kMachine, &h)) return e;
            out->primary = {h, 1};
            return ERROR_SUCCESS;
        }
        if (key == HKEY_CLASSES_ROOT) {
            HivePtr u, m;
            if (LSTATUS e = OpenHive(kUser, &u)) return e;
            if (LSTATUS e = OpenHive(kMachine, &m)) return e;
            sqlite3_int64 uid = EnsureClassesRoot(*u), mid = EnsureClassesRoot(*m);
            if (!uid || !mid) return ERROR_REGISTRY_IO_FAILED;
            out->merged = true;
            out->primary = {u, uid};
            out->secondary = {m, mid};
            return ERROR_SUCCESS;
        }
        return ERROR_INVALID_HANDLE;
    }
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    if (!Handles().count(key)) return ERROR_INVALID_HANDLE;
    *out = *key;
    return ERROR_SUCCESS;
}

// The side that a read or write of values uses; ERROR_KEY_DELETED when it is gone.
LSTATUS ValueSide(const HKEY__& view, Side* side)
{
    const Side& s = (!view.merged || view.primary.id) ? view.primary : view.secondary;
    std::lock_guard<std::recursive_mutex> lock(s.hive->mutex());
    if (!s.id || !KeyExists(*s.hive, s.id)) return ERROR_KEY_DELETED;
    *side = s;
    return ERROR_SUCCESS;
}

HKEY NewHandle(const HKEY__& view)
{
    HKEY h = new HKEY__(view);
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    Handles().insert(h);
    return h;
}

bool WantsWrite(REGSAM access)
{
    return (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0;
}

LSTATUS OpenImpl(HKEY key, LPCWSTR subKey, REGSAM access, PHKEY result)
{
    if (!result) return ERROR_INVALID_PARAMETER;
    std::vector<std::u16string> parts;
    if (LSTATUS e = SplitPath(subKey, &parts)) return e;
    HKEY__ view;
    if (LSTATUS e = Resolve(key, &view)) return e;
    HKEY__ found;
    found.merged = view.merged;
    found.access = access;
    bool readOnly = false;
    for (Side* pair : {&view.primary, &view.secondary}) {
        if (!pair->hive) continue;
        Side& target = pair == &view.primary ? found.primary : found.secondary;
        target.hive = pair->hive;
        std::lock_guard<std::recursive_mutex> lock(pair->hive->mutex());
        if (!pair->id || !KeyExists(*pair->hive, pair->id)) {
            if (!view.merged) return ERROR_KEY_DELETED;
            continue;
        }
        target.id = Walk(*pair->hive, pair->id, parts, parts.size());
        if (target.id && IsReadOnly(*pair->hive, target.id)) readOnly = true;
    }
    if (!found.primary.id && !found.secondary.id) return ERROR_FILE_NOT_FOUND;
    if (readOnly && WantsWrite(access)) return ERROR_ACCESS_DENIED;
    if (parts.empty() && IsPredefined(key)) found.isRoot = true;
    *result = NewHandle(found);
    return ERROR_SUCCESS;
}

LSTATUS CreateImpl(HKEY key, LPCWSTR subKey, REGSAM access, PHKEY result, LPDWORD disposition)
{
    if (!result) return ERROR_INVALID_PARAMETER;
    std::vector<std::u16string> parts;
    if (LSTATUS e = SplitPath(subKey, &parts)) return e;
    HKEY__ view;
    if (LSTATUS e = Resolve(key, &view)) return e;
    if (!IsPredefined(key) && !(view.access & KEY_CREATE_SUB_KEY) && !parts.empty()) {
        // Opening an existing key through a handle without create rights is still allowed.
        HKEY opened = nullptr;
        LSTATUS e = OpenImpl(key, subKey, access, &opened);
        if (e == ERROR_FILE_NOT_FOUND) return ERROR_ACCESS_DENIED;
        if (e) return e;
        *result = opened;
        if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
        return ERROR_SUCCESS;
    }
    HKEY opened = nullptr;
    LSTATUS e = OpenImpl(key, subKey, access, &opened);
    if (e == ERROR_SUCCESS) {
        *result = opened;
        if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
        return ERROR_SUCCESS;
    }
    if (e != ERROR_FILE_NOT_FOUND) return e;

    // Choose the side to create in: in the classes view, the copy that holds the deepest existing
    // key on the path (the user's when both do); when no part exists yet, the user's copy of the
    // handle's own key if there is one below the root, otherwise the machine's.
    Side* target = &view.primary;
    if (view.merged) {
        target = nullptr;
        for (std::size_t depth = parts.size(); depth > 0 && !target; --depth) {
            {
                std::lock_guard<std::recursive_mutex> lock(view.primary.hive->mutex());
                if (view.primary.id && Walk(*view.primary.hive, view.primary.id, parts, depth)) target = &view.primary;
            }
            if (!target) {
                std::lock_guard<std::recursive_mutex> lock(view.secondary.hive->mutex());
                if (view.secondary.id && Walk(*view.secondary.hive, view.secondary.id, parts, depth))
                    target = &view.secondary;
            }
        }
        if (!target) target = (!view.isRoot && view.primary.id) ? &view.primary : &view.secondary;
        if (!target->id) target = target == &view.primary ? &view.secondary : &view.primary;
    }
    Hive& h = *target->hive;
    std::lock_guard<std::recursive_mutex> lock(h.mutex());
    Txn txn(h, true);
    if (!txn.ok) return txn.Failure();
    if (!KeyExists(h, target->id)) return ERROR_KEY_DELETED;
    sqlite3_int64 id = target->id;
    bool created = false;
    for (const auto& part : parts) {
        sqlite3_int64 next = FindChild(h, id, Fold(part));
        if (!next) {
            if (IsReadOnly(h, id)) return ERROR_ACCESS_DENIED;
            next = InsertKey(h, id, part);
            if (!next) return ERROR_REGISTRY_IO_FAILED;
            created = true;
        }
        id = next;
    }
    if (IsReadOnly(h, id) && WantsWrite(access)) return ERROR_ACCESS_DENIED;
    if (!txn.Commit()) return ERROR_REGISTRY_IO_FAILED;
    HKEY__ made;
    made.merged = view.merged;
    made.access = access;
    Side& side = target == &view.primary ? made.primary : made.secondary;
    made.primary.hive = view.primary.hive;
    made.secondary.hive = view.secondary.hive;
    side.id = id;
    *result = NewHandle(made);
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

// Shared tail of the query functions: applies the size rules.
LSTATUS DeliverData(const std::vector<BYTE>& bytes, LPBYTE data, LPDWORD size)
{
    if (data && !size) return ERROR_INVALID_PARAMETER;
    if (!size) return ERROR_SUCCESS;
    DWORD need = static_cast<DWORD>(bytes.size());
    if (data) {
        if (*size < need) {
            *size = need;
            return ERROR_MORE_DATA;
        }
        if (need) std::memcpy(data, bytes.data(), need);
    }
    *size = need;
    return ERROR_SUCCESS;
}

// The value side of a handle that must carry `right`.
LSTATUS ValueSideOf(HKEY key, REGSAM right, Side* side)
{
    HKEY__ view;
    if (LSTATUS e = Resolve(key, &view)) return e;
    if (!(view.access & right)) return ERROR_ACCESS_DENIED;
    return ValueSide(view, side);
}

// Value writes that a test makes fail: the key by its root and path, the value's folded name, and
// the error.
struct SetFailure {
    HKEY root;
    std::u16string key;
    std::string name;
    LSTATUS error;
};
std::mutex g_setFailuresMutex;
std::vector<SetFailure>& SetFailures()
{
    static auto* failures = new std::vector<SetFailure>();
    return *failures;
}

// The error a test queued for a write of `name` to the key at `side`, taken from the queue;
// ERROR_SUCCESS when none was.
LSTATUS TakeSetFailure(const Side& side, const std::u16string& name)
{
    std::vector<SetFailure> queued;
    {
        std::lock_guard<std::mutex> lock(g_setFailuresMutex);
        if (SetFailures().empty()) return ERROR_SUCCESS;
        queued = SetFailures();
    }
    const std::string folded = Fold(name);
    for (const SetFailure& failure : queued) {
        if (failure.name != folded) continue;
        // The key the path leads to now: one made since the failure was queued included.
        HKEY opened = nullptr;
        if (OpenImpl(failure.root, failure.key.c_str(), KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) continue;
        Side named;
        const LSTATUS e = ValueSideOf(opened, KEY_QUERY_VALUE, &named);
        RegCloseKey(opened);
        if (e != ERROR_SUCCESS || named.hive != side.hive || named.id != side.id) continue;
        std::lock_guard<std::mutex> lock(g_setFailuresMutex);
        auto& live = SetFailures();
        const auto found = std::find_if(live.begin(), live.end(), [&](const SetFailure& f) {
            return f.root == failure.root && f.key == failure.key && f.name == failure.name;
        });
        if (found == live.end()) continue;
        const LSTATUS error = found->error;
        live.erase(found);
        return error;
    }
    return ERROR_SUCCESS;
}

LSTATUS QueryImpl(HKEY key, const std::u16string& name, LPDWORD type, std::vector<BYTE>* bytes)
{
    Side side;
    if (LSTATUS e = ValueSideOf(key, KEY_QUERY_VALUE, &side)) return e;
    std::lock_guard<std::recursive_mutex> lock(side.hive->mutex());
    Value v;
    if (!ReadValue(*side.hive, side.id, name, &v)) return ERROR_FILE_NOT_FOUND;
    if (type) *type = v.type;
    *bytes = std::move(v.data);
    return ERROR_SUCCESS;
}

LSTATUS SetImpl(HKEY key, const std::u16string& name, DWORD type, const BYTE* data, DWORD size)
{
    if (size > kMaxValueData) return ERROR_INVALID_PARAMETER;
    if (size && !data) return ERROR_NOACCESS;
    if ((type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN) && size != 4) return ERROR_INVALID_PARAMETER;
    if (type == REG_QWORD && size != 8) return ERROR_INVALID_PARAMETER;
    Side side;
    if (LSTATUS e = ValueSideOf(key, KEY_SET_VALUE, &side)) return e;
    if (LSTATUS e = TakeSetFailure(side, name)) return e;
    Hive& h = *side.hive;
    std::lock_guard<std::recursive_mutex> lock(h.mutex());
    Txn txn(h, true);
    if (!txn.ok) return txn.Failure();
    if (!KeyExists(h, side.id)) return ERROR_KEY_DELETED;
    if (IsReadOnly(h, side.id)) return ERROR_ACCESS_DENIED;
    if (!WriteValue(h, side.id, name, type, data, size)) return ERROR_REGISTRY_IO_FAILED;
    return txn.Commit() ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

LSTATUS DeleteValueImpl(HKEY key, const std::u16string& name)
{
    Side side;
    if (LSTATUS e = ValueSideOf(key, KEY_SET_VALUE, &side)) return e;
    Hive& h = *side.hive;
    std::lock_guard<std::recursive_mutex> lock(h.mutex());
    Txn txn(h, true);
    if (!txn.ok) return txn.Failure();
    if (!KeyExists(h, side.id)) return ERROR_KEY_DELETED;
    if (IsReadOnly(h, side.id)) return ERROR_ACCESS_DENIED;
    Stmt st(h, "DELETE FROM vals WHERE key=? AND fold=?");
    if (!st) return ERROR_REGISTRY_IO_FAILED;
    std::string f = Fold(name);
    sqlite3_bind_int64(st, 1, side.id);
    sqlite3_bind_text(st, 2, f.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
    if (sqlite3_changes(h.db()) == 0) return ERROR_FILE_NOT_FOUND;
    Touch(h, side.id);
    return txn.Commit() ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

// Deletes the key at `parts` below `key`: without `tree`, only when it has no sub-keys; with
// `tree` and no parts, empties `key` itself.
LSTATUS DeleteKeyImpl(HKEY key, LPCWSTR subKey, bool tree)
{
    std::vector<std::u16string> parts;
    if (LSTATUS e = SplitPath(subKey, &parts)) return e;
    HKEY__ view;
    if (LSTATUS e = Resolve(key, &view)) return e;
    if (parts.empty() && !tree) {
        if (view.isRoot) return ERROR_ACCESS_DENIED;
    }
    // The copy to delete: the user's in the classes view when it has one.
    Side side;
    bool found = false;
    for (const Side* s : {&view.primary, &view.secondary}) {
        if (!s->hive || !s->id || found) continue;
        std::lock_guard<std::recursive_mutex> lock(s->hive->mutex());
        if (!KeyExists(*s->hive, s->id)) {
            if (!view.merged) return ERROR_KEY_DELETED;
            continue;
        }
        sqlite3_int64 id = Walk(*s->hive, s->id, parts, parts.size());
        if (id) {
            side = {s->hive, id};
            found = true;
        }
    }
    if (!found) return ERROR_FILE_NOT_FOUND;
    Hive& h = *side.hive;
    std::lock_guard<std::recursive_mutex> lock(h.mutex());
    Txn txn(h, true);
    if (!txn.ok) return txn.Failure();
    if (!KeyExists(h, side.id)) return ERROR_FILE_NOT_FOUND;
    if (AnyReadOnlyBelow(h, side.id)) return ERROR_ACCESS_DENIED;
    if (tree && parts.empty()) {
        // Empty the key itself: its values and sub-keys go, the key stays.
        Stmt v(h, "DELETE FROM vals WHERE key=?");
        sqlite3_stmt* k = v ? h.Statement("DELETE FROM keys WHERE parent=?") : nullptr;
        if (!v || !k) return ERROR_REGISTRY_IO_FAILED;
        sqlite3_bind_int64(v, 1, side.id);
        if (sqlite3_step(v) != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
        sqlite3_bind_int64(k, 1, side.id);
        if (sqlite3_step(k) != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
        Touch(h, side.id);
    } else {
        if (side.id == 1) return ERROR_ACCESS_DENIED;
        if (!tree && !Children(h, side.id).empty()) return ERROR_ACCESS_DENIED;
        if (!DeleteKeyRow(h, side.id)) return ERROR_REGISTRY_IO_FAILED;
    }
    return txn.Commit() ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

std::vector<SubKey> ListSubKeys(const HKEY__& view, LSTATUS* error)
{
    std::vector<SubKey> all;
    *error = ERROR_SUCCESS;
    bool any = false;
    for (const Side* s : {&view.primary, &view.secondary}) {
        if (!s->hive || !s->id) continue;
        std::lock_guard<std::recursive_mutex> lock(s->hive->mutex());
        Txn txn(*s->hive, false);
        if (!KeyExists(*s->hive, s->id)) continue;
        any = true;
        for (auto& child : Children(*s->hive, s->id)) {
            bool dup = std::any_of(all.begin(), all.end(), [&](const SubKey& k) { return k.fold == child.fold; });
            if (!dup) all.push_back(std::move(child));
        }
    }
    if (!any) *error = ERROR_KEY_DELETED;
    std::sort(all.begin(), all.end(), [](const SubKey& a, const SubKey& b) { return a.fold < b.fold; });
    return all;
}

LSTATUS EnumValueImpl(HKEY key, DWORD index, Value* out)
{
    Side side;
    if (LSTATUS e = ValueSideOf(key, KEY_QUERY_VALUE, &side)) return e;
    std::lock_guard<std::recursive_mutex> lock(side.hive->mutex());
    return ValueAt(*side.hive, side.id, index, out) ? ERROR_SUCCESS : ERROR_NO_MORE_ITEMS;
}

LSTATUS EnumKeyImpl(HKEY key, DWORD index, SubKey* out)
{
    HKEY__ view;
    if (LSTATUS e = Resolve(key, &view)) return e;
    if (!(view.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    LSTATUS e;
    std::vector<SubKey> keys = ListSubKeys(view, &e);
    if (e) return e;
    if (index >= keys.size()) return ERROR_NO_MORE_ITEMS;
    *out = std::move(keys[index]);
    return ERROR_SUCCESS;
}

struct KeyInfo {
    DWORD subKeys = 0, maxSubKey = 0, values = 0, maxValueName = 0, maxValue = 0;
    LONGLONG written = 0;
    std::vector<Value> all;
};

LSTATUS InfoImpl(HKEY key, KeyInfo* info)
{
    HKEY__ view;
    if (LSTATUS e = Resolve(key, &view)) return e;
    if (!(view.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    LSTATUS e;
    std::vector<SubKey> keys = ListSubKeys(view, &e);
    if (e) return e;
    info->subKeys = static_cast<DWORD>(keys.size());
    for (const auto& k : keys) {
        info->maxSubKey = std::max<DWORD>(info->maxSubKey, static_cast<DWORD>(k.name.size()));
        info->written = std::max(info->written, k.written);
    }
    Side side;
    if (LSTATUS e2 = ValueSide(view, &side)) return e2;
    std::lock_guard<std::recursive_mutex> lock(side.hive->mutex());
    info->all = AllValues(*side.hive, side.id);
    info->values = static_cast<DWORD>(info->all.size());
    for (const auto& v : info->all) {
        info->maxValueName = std::max<DWORD>(info->maxValueName, static_cast<DWORD>(v.name.size()));
        info->maxValue = std::max<DWORD>(info->maxValue, static_cast<DWORD>(v.data.size()));
    }
    Stmt st(*side.hive, "SELECT written FROM keys WHERE id=?");
    if (st) {
        sqlite3_bind_int64(st, 1, side.id);
        if (sqlite3_step(st) == SQLITE_ROW)
            info->written = std::max<LONGLONG>(info->written, sqlite3_column_int64(st, 0));
    }
    return ERROR_SUCCESS;
}

// Lengths in and out count characters of the caller's type, the terminator excluded on the way out.
template <class Ch>
LSTATUS CopyName(const std::basic_string<Ch>& name, Ch* buffer, LPDWORD length)
{
    if (!buffer || !length) return ERROR_INVALID_PARAMETER;
    if (*length < name.size() + 1) return ERROR_MORE_DATA;
    std::memcpy(buffer, name.data(), name.size() * sizeof(Ch));
    buffer[name.size()] = 0;
    *length = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// A stored name in the caller's character type: UTF-16 for the wide forms, UTF-8 for the narrow.
template <class Ch>
std::basic_string<Ch> NameAs(const std::u16string& name)
{
    if constexpr (std::is_same_v<Ch, char>) {
        return platform::U8(name);
    } else {
        return name;
    }
}

void PutFileTime(LONGLONG time, LPFILETIME out)
{
    if (!out) return;
    out->dwLowDateTime = static_cast<DWORD>(time);
    out->dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(time) >> 32);
}

// --- narrow forms ---------------------------------------------------------------------------------

bool IsStringType(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// UTF-8 name -> UTF-16; a null name stays null.
LSTATUS Widen(LPCSTR text, std::u16string* out, bool* isNull)
{
    *isNull = text == nullptr;
    out->clear();
    if (!text) return ERROR_SUCCESS;
    return platform::Utf8ToUtf16(text, *out) ? ERROR_SUCCESS : ERROR_NO_UNICODE_TRANSLATION;
}

// Stored UTF-16 string data -> UTF-8 bytes (an odd trailing byte is dropped).
LSTATUS NarrowData(const std::vector<BYTE>& wide, std::vector<BYTE>* narrow)
{
    std::u16string w(wide.size() / 2, u'\0');
    if (!w.empty()) std::memcpy(w.data(), wide.data(), w.size() * 2);
    std::string s;
    if (!platform::Utf16ToUtf8(w, s)) return ERROR_NO_UNICODE_TRANSLATION;
    narrow->assign(s.begin(), s.end());
    return ERROR_SUCCESS;
}

}  // namespace

// =============================================================================================
// API
// =============================================================================================

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR, DWORD, REGSAM access, LPSECURITY_ATTRIBUTES,
                        PHKEY result, LPDWORD disposition)
{
    if (reserved) return ERROR_INVALID_PARAMETER;
    if (result) *result = nullptr;
    try {
        return CreateImpl(key, subKey, access, result, disposition);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR, DWORD options, REGSAM access,
                        LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition)
{
    std::u16string w;
    bool isNull;
    if (LSTATUS e = Widen(subKey, &w, &isNull)) return e;
    return RegCreateKeyExW(key, isNull ? nullptr : w.c_str(), reserved, nullptr, options, access, security, result,
                           disposition);
}

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM access, PHKEY result)
{
    if (result) *result = nullptr;
    try {
        return OpenImpl(key, subKey, access, result);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result)
{
    std::u16string w;
    bool isNull;
    if (LSTATUS e = Widen(subKey, &w, &isNull)) return e;
    return RegOpenKeyExW(key, isNull ? nullptr : w.c_str(), options, access, result);
}

LSTATUS RegCloseKey(HKEY key)
{
    if (IsPredefined(key)) return ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(g_handlesMutex);
        if (!key || !Handles().erase(key)) return ERROR_INVALID_HANDLE;
    }
    delete key;
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size)
{
    if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
    try {
        std::u16string n;
        if (LSTATUS e = CheckValueName(name, &n)) return e;
        std::vector<BYTE> bytes;
        if (LSTATUS e = QueryImpl(key, n, type, &bytes)) return e;
        return DeliverData(bytes, data, size);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size)
{
    if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
    try {
        std::u16string n;
        bool isNull;
        if (LSTATUS e = Widen(name, &n, &isNull)) return e;
        if (n.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
        DWORD t = REG_NONE;
        std::vector<BYTE> bytes;
        if (LSTATUS e = QueryImpl(key, n, &t, &bytes)) return e;
        if (type) *type = t;
        if (IsStringType(t)) {
            std::vector<BYTE> narrow;
            if (LSTATUS e = NarrowData(bytes, &narrow)) return e;
            bytes = std::move(narrow);
        }
        return DeliverData(bytes, data, size);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size)
{
    if (reserved) return ERROR_INVALID_PARAMETER;
    try {
        std::u16string n;
        if (LSTATUS e = CheckValueName(name, &n)) return e;
        return SetImpl(key, n, type, data, size);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size)
{
    if (reserved) return ERROR_INVALID_PARAMETER;
    try {
        std::u16string n;
        bool isNull;
        if (LSTATUS e = Widen(name, &n, &isNull)) return e;
        if (n.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
        if (!IsStringType(type)) return SetImpl(key, n, type, data, size);
        if (size && !data) return ERROR_NOACCESS;
        if (size > kMaxValueData) return ERROR_INVALID_PARAMETER;
        std::u16string w;
        if (!platform::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size), w)) {
            return ERROR_NO_UNICODE_TRANSLATION;
        }
        if (w.size() * 2 > kMaxValueData) return ERROR_INVALID_PARAMETER;
        return SetImpl(key, n, type, reinterpret_cast<const BYTE*>(w.data()), static_cast<DWORD>(w.size() * 2));
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name)
{
    try {
        std::u16string n;
        if (LSTATUS e = CheckValueName(name, &n)) return e;
        return DeleteValueImpl(key, n);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR name)
{
    std::u16string n;
    bool isNull;
    if (LSTATUS e = Widen(name, &n, &isNull)) return e;
    return RegDeleteValueW(key, isNull ? nullptr : n.c_str());
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey)
{
    if (!subKey) return ERROR_INVALID_PARAMETER;
    try {
        return DeleteKeyImpl(key, subKey, false);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey)
{
    if (!subKey) return ERROR_INVALID_PARAMETER;
    std::u16string n;
    bool isNull;
    if (LSTATUS e = Widen(subKey, &n, &isNull)) return e;
    return RegDeleteKeyW(key, n.c_str());
}

LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM, DWORD reserved)
{
    if (reserved) return ERROR_INVALID_PARAMETER;
    return RegDeleteKeyW(key, subKey);
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey)
{
    try {
        return DeleteKeyImpl(key, subKey, true);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

namespace {

template <class Ch>
LSTATUS EnumValue(HKEY key, DWORD index, Ch* name, LPDWORD nameLength, LPDWORD reserved, LPDWORD type, LPBYTE data,
                  LPDWORD size)
{
    if (reserved || !name || !nameLength || (data && !size)) return ERROR_INVALID_PARAMETER;
    try {
        Value v;
        if (LSTATUS e = EnumValueImpl(key, index, &v)) return e;
        if (type) *type = v.type;
        if constexpr (std::is_same_v<Ch, char>) {
            if (IsStringType(v.type)) {
                std::vector<BYTE> narrow;
                if (LSTATUS e = NarrowData(v.data, &narrow)) return e;
                v.data = std::move(narrow);
            }
        }
        // The data size is reported even when the name does not fit, as callers size both at once.
        LSTATUS dataResult = DeliverData(v.data, data, size);
        if (LSTATUS e = CopyName(NameAs<Ch>(v.name), name, nameLength)) return e;
        return dataResult;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

template <class Ch>
LSTATUS EnumKey(HKEY key, DWORD index, Ch* name, LPDWORD nameLength, LPDWORD reserved, Ch* keyClass,
                LPDWORD classLength, LPFILETIME lastWrite)
{
    if (reserved || !name || !nameLength) return ERROR_INVALID_PARAMETER;
    try {
        SubKey k;
        if (LSTATUS e = EnumKeyImpl(key, index, &k)) return e;
        if (LSTATUS e = CopyName(NameAs<Ch>(k.name), name, nameLength)) return e;
        if (keyClass && classLength && *classLength) {
            keyClass[0] = 0;
            *classLength = 0;
        }
        PutFileTime(k.written, lastWrite);
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

template <class Ch>
LSTATUS QueryInfoKey(HKEY key, Ch* keyClass, LPDWORD classLength, LPDWORD reserved, LPDWORD subKeys,
                     LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values, LPDWORD maxValueNameLength,
                     LPDWORD maxValueLength, LPDWORD securityDescriptor, LPFILETIME lastWrite)
{
    if (reserved) return ERROR_INVALID_PARAMETER;
    try {
        KeyInfo info;
        if (LSTATUS e = InfoImpl(key, &info)) return e;
        if constexpr (std::is_same_v<Ch, char>) {
            // Narrow lengths are those of the UTF-8 forms.
            info.maxValueName = 0;
            info.maxValue = 0;
            for (const auto& v : info.all) {
                info.maxValueName = std::max<DWORD>(info.maxValueName, static_cast<DWORD>(platform::U8(v.name).size()));
                std::vector<BYTE> narrow;
                DWORD size = static_cast<DWORD>(v.data.size());
                if (IsStringType(v.type) && NarrowData(v.data, &narrow) == ERROR_SUCCESS)
                    size = static_cast<DWORD>(narrow.size());
                info.maxValue = std::max(info.maxValue, size);
            }
        }
        if (keyClass && classLength && *classLength) keyClass[0] = 0;
        if (classLength) *classLength = 0;
        if (subKeys) *subKeys = info.subKeys;
        if (maxSubKeyLength) *maxSubKeyLength = info.maxSubKey;
        if (maxClassLength) *maxClassLength = 0;
        if (values) *values = info.values;
        if (maxValueNameLength) *maxValueNameLength = info.maxValueName;
        if (maxValueLength) *maxValueLength = info.maxValue;
        if (securityDescriptor) *securityDescriptor = 0;
        PutFileTime(info.written, lastWrite);
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

}  // namespace

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD size)
{
    return EnumValue(key, index, name, nameLength, reserved, type, data, size);
}

LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD size)
{
    return EnumValue(key, index, name, nameLength, reserved, type, data, size);
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved, LPWSTR keyClass,
                      LPDWORD classLength, LPFILETIME lastWrite)
{
    return EnumKey(key, index, name, nameLength, reserved, keyClass, classLength, lastWrite);
}

LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD reserved, LPSTR keyClass,
                      LPDWORD classLength, LPFILETIME lastWrite)
{
    return EnumKey(key, index, name, nameLength, reserved, keyClass, classLength, lastWrite);
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classLength, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values, LPDWORD maxValueNameLength,
                         LPDWORD maxValueLength, LPDWORD securityDescriptor, LPFILETIME lastWrite)
{
    return QueryInfoKey(key, keyClass, classLength, reserved, subKeys, maxSubKeyLength, maxClassLength, values,
                        maxValueNameLength, maxValueLength, securityDescriptor, lastWrite);
}

LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD classLength, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values, LPDWORD maxValueNameLength,
                         LPDWORD maxValueLength, LPDWORD securityDescriptor, LPFILETIME lastWrite)
{
    return QueryInfoKey(key, keyClass, classLength, reserved, subKeys, maxSubKeyLength, maxClassLength, values,
                        maxValueNameLength, maxValueLength, securityDescriptor, lastWrite);
}

namespace platform::registry::testing {

void FailNextSetValue(HKEY root, const std::u16string& subKey, const std::u16string& name, LSTATUS error)
{
    std::lock_guard<std::mutex> lock(g_setFailuresMutex);
    SetFailures().push_back({root, subKey, Fold(name), error});
}

void ClearSetValueFailures()
{
    std::lock_guard<std::mutex> lock(g_setFailuresMutex);
    SetFailures().clear();
}

}  // namespace platform::registry::testing

namespace platform::registry {

LSTATUS SetKeyReadOnly(HKEY root, LPCWSTR subKey, bool readOnly)
{
    HKEY key = nullptr;
    if (LSTATUS e = RegOpenKeyExW(root, subKey, 0, KEY_READ, &key)) return e;
    HKEY__ view = *key;
    RegCloseKey(key);
    for (const Side* s : {&view.primary, &view.secondary}) {
        if (!s->hive || !s->id) continue;
        std::lock_guard<std::recursive_mutex> lock(s->hive->mutex());
        Txn txn(*s->hive, true);
        if (!txn.ok) return txn.Failure();
        {
            Stmt st(*s->hive, "UPDATE keys SET readonly=? WHERE id=?");
            if (!st) return ERROR_REGISTRY_IO_FAILED;
            sqlite3_bind_int(st, 1, readOnly ? 1 : 0);
            sqlite3_bind_int64(st, 2, s->id);
            if (sqlite3_step(st) != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
        }
        if (!txn.Commit()) return ERROR_REGISTRY_IO_FAILED;
        break;
    }
    return ERROR_SUCCESS;
}

std::vector<int> StoppedUserHiveWriters()
{
    // The hive's path as OpenHive names it, which is what its busy handler records.
    fs::path config;
    if (platform::GetPlatformFolder(platform::PlatformArea::Config, &config) != ERROR_SUCCESS) return {};
    return platform::StoppedHoldersOf((config / "registry" / "HKCU.db").string());
}

}  // namespace platform::registry

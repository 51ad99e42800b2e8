/*
 * Keeps the record of districts, enrolments and identities in SQLite and holds it in step with the
 * key store that has the actual keys, certificates and tokens. Rows form a chain: an identity
 * belongs to an enrolment, an enrolment to a district, and triggers refuse a child without its
 * parent and delete children with it. Lookups go through a SqlDb wrapper over the one shared
 * connection and hand out objects that refer back to the store by row id or name.
 * UpdateKeyCertStatus records what the key store has gained, while the delete and purge methods
 * clear the key store first and the rows after, because the rows say which entries to remove. The
 * list of user names is shared between threads and guarded by cached_.
 */
#include <sqlite3.h>

#include <filesystem>
#include <set>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "platform/kernel_holders.h"
#include "platform/kernel_time.h"
#include "pluginlib/KrStoredImpl.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskStorage.h"
#include "sqldb.h"
#include "stored_objects.h"

namespace {

// Statement by statement as the schema's file format has them; SQLite keeps each CREATE text in
// the file, so these texts are part of what every client of the file sees.
const char kCreationScript[] =
    "create table DbInfo (  version INTEGER);\n"
    "create table IBEDistricts (  self_id INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE,  district_name TEXT NOT NULL,  "
    "ibe_params BLOB DEFAULT NULL,  is_current INTEGER DEFAULT NULL,  UNIQUE(district_name));\n"
    "create index index_IBEDistricts on IBEDistricts (self_id);\n"
    "create trigger onDelete_IBEDistricts  before delete on IBEDistricts  for each row begin    delete from "
    "UserEnrollments where UserEnrollments.district_id = OLD.self_id;  end;\n"
    "create table UserEnrollments (  self_id INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE,  user_email TEXT NOT NULL,  "
    "district_id INTEGER NOT NULL,  last_extend INTEGER DEFAULT NULL,  failed_extends INTEGER NOT NULL DEFAULT 0,  "
    "is_default INTEGER DEFAULT NULL,  UNIQUE(user_email, district_id));\n"
    "create index index_UserEnrollments on UserEnrollments (self_id);\n"
    "create trigger onInsert_UserEnrollmentsbefore insert on [UserEnrollments]for each row begin  select "
    "raise(rollback, 'insert violates foreign-key constraint')  where (select self_id from IBEDistricts where self_id "
    "= NEW.district_id) is null;end;\n"
    "create trigger onUpdate_UserEnrollments before update on [UserEnrollments] for each row begin  select "
    "raise(rollback, 'update violates foreign-key constraint')  where (select self_id from IBEDistricts where self_id "
    "= NEW.district_id) is null;end;\n"
    "create trigger onDelete_UserEnrollments   before delete on UserEnrollments   for each row begin     delete from "
    "IBEIdentities where IBEIdentities.enrollment_id = OLD.self_id;   end;\n"
    "create table IBEIdentities (  self_id INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE,  enrollment_id INTEGER NOT NULL,  "
    "start_time INTEGER NOT NULL,  encoding TEXT NOT NULL,  has_decryptkey INTEGER NOT NULL DEFAULT 0,  has_signkey "
    "INTEGER NOT NULL DEFAULT 0,  has_signcert INTEGER NOT NULL DEFAULT 0,  keybirth_time INTEGER,  last_request TEXT "
    "DEFAULT NULL,  UNIQUE(enrollment_id, start_time),  UNIQUE(encoding));\n"
    "create index index_IBEIdentities on IBEIdentities (self_id);\n"
    "create trigger onInsert_IBEIdentities before insert on [IBEIdentities] for each row begin   select "
    "raise(rollback, 'insert violates foreign-key constraint')  where (select self_id from UserEnrollments where "
    "self_id = NEW.enrollment_id) is null;end;\n"
    "create trigger onUpdate_IBEIdentities before update on [IBEIdentities] for each row begin   select "
    "raise(rollback, 'update violates foreign-key constraint')  where (select self_id from UserEnrollments where "
    "self_id = NEW.enrollment_id) is null;end;\n"
    "create trigger onUpdate_IBEIdentities_HasDecryptkey after update of has_decryptkey on IBEIdentities for each row "
    "when (NEW.has_decryptkey = 1 and OLD.has_decryptkey != 1) begin   update IBEIdentities set keybirth_time = "
    "current_timestamp where self_id = NEW.self_id; end;\n"
    "create trigger onUpdate_IBEIdentities_HasSigncert after update of has_signcert on IBEIdentities for each row "
    "when (NEW.has_signcert = 1 and OLD.has_signcert != 1) begin   update IBEIdentities set keybirth_time = "
    "current_timestamp where self_id = NEW.self_id; end;\n"
    "insert into DbInfo values (1);\n";

// Narrow form for the key store calls and the log; the Bind overloads take either width.
std::string Utf8(const std::u16string& text)
{
    return KrBase::UTF8StringFromW(text);
}

// Another process of the same user holds the file's lock for a moment, and a live one is waited
// for 5 s; one seen stopped while it holds it is waited for only so long, and then only looked at
// while it stays stopped (platform/kernel_holders.h), so that a command fails soon rather than
// wait at every statement.
void WaitForHolders(sqlite3* db)
{
    const char* file = sqlite3_db_filename(db, "main");
    sqlite3_busy_handler(db, platform::HolderBusyHandler, platform::HolderBusyContext(file ? file : ""));
}

}  // namespace

// Opens the database, creating the file when there is none, and returns an empty pointer on
// failure. sqlite3_close refuses while a statement is still unfinalized, so every SqlStmt must be
// gone before the last owner of the connection lets go.
std::shared_ptr<sqlite3> KrOpenStoreDatabase(const std::u16string& path)
{
    sqlite3* raw = nullptr;
    if (sqlite3_open16(path.c_str(), &raw) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and that handle has to be
        // closed as well; closing null does nothing.
        sqlite3_close(raw);
        return {};
    }
    WaitForHolders(raw);
    return std::shared_ptr<sqlite3>(raw, sqlite3_close);
}

// ---- Construction ----

KrStoredImpl::KrStoredImpl(const std::u16string& userFolder, const std::u16string& lowIntegrityFolder,
                           const std::u16string& baseRegistryPath, const std::shared_ptr<sqlite3>& database,
                           const std::shared_ptr<ToskLib>& library, bool protectedMode)
    : userFolder_(userFolder),
      lowIntegrityFolder_(lowIntegrityFolder),
      lowIntegrityMarker_(lowIntegrityFolder.empty() ? std::string()
                                                     : KrBase::UTF8StringFromW(lowIntegrityFolder + u"/db1.dat")),
      protectedMode_(protectedMode),
      baseRegistryPath_(baseRegistryPath),
      database_(database),
      library_(library)
{
}

// Builds the store in steps that the constructor cannot take: the password callback needs a weak
// pointer to the store, which exists only once a shared_ptr owns it. Other methods call
// shared_from_this, so stores must come from here and not live on the stack.
std::shared_ptr<KrStoredImpl> KrStoredImpl::New(const std::u16string& userFolder,
                                                const std::u16string& lowIntegrityFolder,
                                                const std::u16string& baseRegistryPath,
                                                const std::shared_ptr<sqlite3>& database,
                                                const std::shared_ptr<ToskLib>& library, bool protectedMode)
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::KrStoredImpl");
    std::shared_ptr<KrStoredImpl> store(
        new KrStoredImpl(userFolder, lowIntegrityFolder, baseRegistryPath, database, library, protectedMode));

    // Stores opened at once on several threads make and install one key store between them.
    store->storage_ = library->StorageOrNew(KrBase::AStringFromW(store->StoreFolder() + u"/Store"));
    // The key store lives in the process-wide library and can outlive this store: the callback
    // reaches the store only while it is alive.
    std::weak_ptr<KrStoredImpl> weak = store;
    // The context argument is null because the lambda carries the weak pointer itself. Capturing a
    // shared_ptr instead would make the key store keep the store alive, while the store in turn
    // holds the key store.
    store->storage_->SetCollectPassword(
        [weak](void*, const std::string& previous) {
            // Locking yields a strong reference for the length of the call, so the store cannot be
            // destroyed while the user is being asked for a password.
            std::shared_ptr<KrStoredImpl> alive = weak.lock();
            return CollectPasswordFunc(alive.get(), previous);
        },
        nullptr);

    if (database) {
        // The connection may come from elsewhere; every store connection waits for a busy file.
        WaitForHolders(database.get());
        SqlDb db(database);
        // Version 0 means a new file or one that could not be read. The script is harmless in the
        // second case: when DbInfo already exists, its first statement fails and the transaction
        // is rolled back. On success its last statement writes version 1, so the next start skips
        // it.
        if (db.GetVersion() == 0 && db.ExecCommand(kCreationScript)) store->SyncDbWithStorage();
    }
    return store;
}

KrStoredImpl::~KrStoredImpl()
{
    // A destructor must not let an exception out, or the process ends; the log line is the only
    // thing here that could throw one.
    try {
        KrScopeLogger trace("KrPluginLib", "KrStoredImpl::~KrStoredImpl");
    } catch (...) {
    }
}

// Gives a borrowed handle that stays owned by storage_, or null when the store has no key store.
TnStorageCtx* KrStoredImpl::GetTnStorageCtx()
{
    return storage_ ? storage_->Handle() : nullptr;
}

// A SqlDb is cheap to make and shares the connection, so statements from separate Db() calls all
// run inside whatever transaction is open on it.
SqlDb KrStoredImpl::Db() const
{
    return SqlDb(database_);
}

// Changes neither the database nor the key store. A database that New has just created therefore
// starts without rows, and UpdateKeyCertStatus fills it as keys and certificates arrive.
void KrStoredImpl::SyncDbWithStorage()
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::SyncDbWithStorage");
    trace.WriteAt(4, "Disabled. Key/cert status is updated immediately now.");
}

// ---- SQL helpers ----

// The insert-or-find helpers try the insert first and ignore its result: it fails on the UNIQUE
// constraint (or a missing parent) when the row exists, and the select then finds whichever row
// matches.

int KrStoredImpl::DbCreateIBEDistrict(const std::string& name)
{
    // Returns the row id of the district, made now or earlier, or -1 for an empty name or a failed
    // statement. The name is UNIQUE, so at most one row can match.
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::DbCreateIBEDistrict");
    if (name.empty()) return -1;
    SqlDb db = Db();
    // Declaring the statement in the condition ends its life with the block, so the insert is
    // finalized before the select is prepared.
    if (SqlStmt s = db.NewStatement("insert into IBEDistricts (self_id, district_name) values (null, ?);")) {
        s.Bind(1, name);
        s.Step();
    }
    SqlStmt s = db.NewStatement("select self_id from IBEDistricts where district_name = ?;");
    if (!s) return -1;
    s.Bind(1, name);
    return s.Step() == SQLITE_ROW ? s.GetIntFromColumn(0) : -1;
}

// Returns the id of the enrolment for this email in this district, or -1. The same email may be
// enrolled in several districts, each with its own row, because only the pair is UNIQUE.
int KrStoredImpl::DbCreateUserEnrollment(const std::string& email, int districtId)
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::DbCreateUserEnrollment");
    if (districtId < 0 || email.empty()) return -1;
    SqlDb db = Db();
    if (SqlStmt s =
            db.NewStatement("insert into UserEnrollments (self_id, user_email, district_id) values (null, ?, ?);")) {
        s.Bind(1, email);
        s.Bind(2, districtId);
        s.Step();
    }
    SqlStmt s = db.NewStatement("select self_id from UserEnrollments where district_id = ? and user_email = ?;");
    if (!s) return -1;
    // The select names the district first and the email second, the reverse of the insert above,
    // so the bind positions differ between the two.
    s.Bind(1, districtId);
    s.Bind(2, email);
    return s.Step() == SQLITE_ROW ? s.GetIntFromColumn(0) : -1;
}

// Finds or makes the row for one enrolment and start time, and returns its id or -1. The row is
// matched by those two values and not by the encoding: an identity with a new encoding but a known
// start time gets the row that is already there, with its old encoding.
int KrStoredImpl::DbCreateIBEIdentity(int enrollmentId, int64_t startTime, const std::string& encoding)
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::DbCreateIBEIdentity");
    if (enrollmentId < 0 || startTime <= 0 || encoding.empty()) return -1;
    SqlDb db = Db();
    if (SqlStmt s = db.NewStatement(
            "insert into IBEIdentities (self_id, enrollment_id, start_time, encoding) values (null, ?, ?, ?);")) {
        s.Bind(1, enrollmentId);
        s.Bind(2, startTime);
        // The encoding is binary and the column is text, so it is stored as Base64; the readers of
        // this column decode it. It is UNIQUE over the whole table, so the same encoding under
        // another enrolment makes the insert fail, the select finds nothing and the answer is -1.
        s.Bind(3, KrBase::Base64Encode(encoding));
        s.Step();
    }
    SqlStmt s = db.NewStatement("select self_id from IBEIdentities where enrollment_id = ? and start_time = ?;");
    if (!s) return -1;
    s.Bind(1, enrollmentId);
    s.Bind(2, startTime);
    return s.Step() == SQLITE_ROW ? s.GetIntFromColumn(0) : -1;
}

// Makes the chain from the top down: district, enrolment, identity. The order matters because the
// insert triggers answer a missing parent with a rollback, which would end a transaction the
// caller has open. A -1 at one level skips the levels below. The identity must not be null.
int KrStoredImpl::DbCreateIBEIdentity(const std::shared_ptr<ToskIdentity>& identity)
{
    const int district = DbCreateIBEDistrict(identity->DistrictName());
    const int enrollment = district < 0 ? -1 : DbCreateUserEnrollment(identity->CommonName(), district);
    return enrollment < 0 ? -1 : DbCreateIBEIdentity(enrollment, identity->StartTime(), identity->Encoding());
}

namespace {

// Checked before a statement text is built: without a table or column name the SQL would not
// parse, and the helpers above report a missing row as a negative id.
bool Usable(const char* table, const char* column, int id)
{
    return table && *table && column && *column && id >= 0;
}

// SQLite can bind values but not names, so table and column are joined into the text; pass only
// fixed names from the code. For UserEnrollments and last_extend it gives "select last_extend from
// UserEnrollments where self_id = ?;".
std::string Select(const char* table, const char* column)
{
    return std::string("select ") + column + " from " + table + " where self_id = ?;";
}

// The value is the first parameter and the row id the second; DbSet binds in that order.
std::string Update(const char* table, const char* column)
{
    return std::string("update ") + table + " set " + column + " = ? where self_id = ?;";
}

}  // namespace

// Value picks the Bind overload, so a time is bound with 64 bits and a flag as an int. The
// template is defined here, and DbSetTime and DbSetInt are the ways into it.
template <class Value>
bool KrStoredImpl::DbSet(const char* table, const char* column, int id, Value value)
{
    if (!Usable(table, column, id)) return false;
    SqlStmt s = Db().NewStatement(Update(table, column));
    if (!s) return false;
    s.Bind(1, value);
    s.Bind(2, id);
    // SQLITE_DONE says that the statement ran, not that a row changed: an id without a row also
    // answers true. UpdateKeyCertStatus needs to know and counts the changed rows itself.
    return s.Step() == SQLITE_DONE;
}

bool KrStoredImpl::DbSetTime(const char* table, const char* column, int id, int64_t value)
{
    return DbSet(table, column, id, value);
}

bool KrStoredImpl::DbSetInt(const char* table, const char* column, int id, int value)
{
    return DbSet(table, column, id, value);
}

// Answers 0 for a missing row, a NULL column and a failed statement alike, so a caller cannot tell
// these from a stored 0.
int64_t KrStoredImpl::DbGetTime(const char* table, const char* column, int id)
{
    if (!Usable(table, column, id)) return 0;
    SqlStmt s = Db().NewStatement(Select(table, column));
    if (!s) return 0;
    s.Bind(1, id);
    return s.Step() == SQLITE_ROW ? s.GetInt64FromColumn() : 0;
}

// As with DbGetTime, 0 covers both a stored 0 and every way of not finding a value.
int KrStoredImpl::DbGetInt(const char* table, const char* column, int id)
{
    if (!Usable(table, column, id)) return 0;
    SqlStmt s = Db().NewStatement(Select(table, column));
    if (!s) return 0;
    s.Bind(1, id);
    return s.Step() == SQLITE_ROW ? s.GetIntFromColumn(0) : 0;
}

// An empty result can mean NULL, no such row or a failure. The text comes back as stored, so an
// encoding read this way is still Base64.
std::string KrStoredImpl::DbGetString(const char* table, const char* column, int id)
{
    if (!Usable(table, column, id)) return {};
    SqlStmt s = Db().NewStatement(Select(table, column));
    if (!s) return {};
    s.Bind(1, id);
    return s.Step() == SQLITE_ROW ? s.GetStringFromColumn() : std::string();
}

// Clears the flags of identities whose key birth lies more than `age` seconds back; the rows stay.
// The difference of two Julian days is in days, hence the 86400: half a day gives 43200, which is
// past an age of 3600 but not past 86400. A row whose keybirth_time is NULL never matches, since a
// comparison with NULL is not true.
void KrStoredImpl::DbPurgeIBEIdentitiesWithKeyOrCertOlderThanAge(int age)
{
    SqlStmt s = Db().NewStatement(
        "update IBEIdentities set has_decryptkey = 0, has_signcert = 0, has_signkey = 0 where "
        "(((julianday('now')-julianday(keybirth_time))*86400) > ?);");
    if (!s) return;
    s.Bind(1, age);
    s.Step();
}

// Lists the decoded encodings of identities whose decryption key or signing certificate has
// outlived `age` seconds. It selects on flags that the purge above clears, so it has to run before
// that purge.
std::vector<std::string> KrStoredImpl::DbGetIBEIdentitiesWithKeyOrCertOlderThanAge(int age)
{
    std::vector<std::string> out;
    SqlStmt s = Db().NewStatement(
        "select encoding   from IBEIdentities  where (has_decryptkey = 1 or has_signcert = 1)    and "
        "((julianday('now')-julianday(keybirth_time))*86400) > ?;");
    if (!s) return out;
    s.Bind(1, age);
    while (s.Step() == SQLITE_ROW) out.push_back(KrBase::Base64Decode(s.GetStringFromColumn()));
    return out;
}

// Runs one of the two range queries below; their parameters must come in the order enrolment,
// from, to. The result is the id of a matching row, or -1 for none, a bad id or a reversed range.
// The queries have no order by, so with several matches the caller must not count on which one it
// gets.
int KrStoredImpl::RangeLookup(const char* sql, int enrollmentId, int64_t from, int64_t to)
{
    if (enrollmentId < 0 || to < from) return -1;
    SqlStmt s = Db().NewStatement(sql);
    if (!s) return -1;
    s.Bind(1, enrollmentId);
    s.Bind(2, from);
    s.Bind(3, to);
    return s.Step() == SQLITE_ROW ? s.GetIntFromColumn(0) : -1;
}

// The range includes its start and excludes its end: from 100 to 200, a certificate starting at
// 100 counts and one at 200 does not. Equal bounds match nothing.
int KrStoredImpl::DbGetIBEIdentityWithCertByEnrollmentAndStartRange(int enrollmentId, int64_t from, int64_t to)
{
    return RangeLookup(
        "select self_id from IBEIdentities where enrollment_id = ? and has_signcert and start_time >= ? and "
        "start_time < ?;",
        enrollmentId, from, to);
}

// Here the range excludes its start and includes its end, the opposite of the certificate lookup:
// from 100 to 200, a key starting at 200 counts and one at 100 does not. Swapping the two forms
// would shift matches at the edges by one period.
int KrStoredImpl::DbGetIBEIdentityWithDKeyByEnrollmentAndStartRange(int enrollmentId, int64_t from, int64_t to)
{
    return RangeLookup(
        "select self_id from IBEIdentities where enrollment_id = ? and has_decryptkey and start_time > ? and "
        "start_time <= ?;",
        enrollmentId, from, to);
}

// An email enrolled in several districts is listed once. The comparison is SQLite's default one,
// by exact bytes, so spellings that differ in case count as two.
std::vector<std::u16string> KrStoredImpl::DbGetUserEnrollmentUserEmails()
{
    std::vector<std::u16string> out;
    SqlStmt s = Db().NewStatement("select distinct user_email from UserEnrollments;");
    if (!s) return out;
    while (s.Step() == SQLITE_ROW) out.push_back(KrBase::WStringFromUTF8(s.GetStringFromColumn()));
    return out;
}

// Deleting the enrolment also removes its identities through the onDelete_UserEnrollments trigger,
// so anything needed from those rows must be read first. The district row remains.
void KrStoredImpl::DbDeleteUserEnrollmentByEmailAndDistrictName(const std::string& email, const std::string& district)
{
    SqlStmt s = Db().NewStatement(
        "delete from UserEnrollments where user_email = ? and district_id in (select self_id from IBEDistricts where "
        "district_name = ?);");
    if (!s) return;
    s.Bind(1, email);
    s.Bind(2, district);
    s.Step();
}

// Lists the decoded encodings of the identities under one enrolment, for DeleteEnrollment to find
// their key store entries. Both names must match, so an empty district does not stand for all
// districts here.
std::vector<std::string> KrStoredImpl::EnrollmentIdentityEncodings(const std::string& email,
                                                                   const std::string& district)
{
    std::vector<std::string> out;
    SqlStmt s = Db().NewStatement(
        "select encoding from IBEIdentities where enrollment_id in (select UserEnrollments.self_id from "
        "UserEnrollments, IBEDistricts where UserEnrollments.district_id = IBEDistricts.self_id and user_email = ? and "
        "district_name = ?);");
    if (!s) return out;
    s.Bind(1, email);
    s.Bind(2, district);
    while (s.Step() == SQLITE_ROW) out.push_back(KrBase::Base64Decode(s.GetStringFromColumn()));
    return out;
}

// ---- User identities ----

void KrStoredImpl::CacheUserIdentities()
{
    // The caller must hold cached_. A filled list is kept as it is; an empty one is read again
    // each time, so a store without enrolments queries the database on each call.
    if (!userIdentityNames_.empty()) return;
    std::set<std::u16string> seen;
    for (std::u16string& email : DbGetUserEnrollmentUserEmails()) {
        // The set takes a copy and the list then takes the string itself, so the insert has to
        // come before the move.
        if (seen.insert(email).second) userIdentityNames_.push_back(std::move(email));
    }
}

// Reads the names afresh, so call this before walking the indexes: FindUserIdentityByIndex then
// works on the same list. The old list is dropped first because CacheUserIdentities returns at
// once while it is filled.
int KrStoredImpl::UserIdentitiesCount()
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::UserIdentitiesCount");
    std::lock_guard<std::mutex> lock(cached_);
    UncacheUserIdentities();
    CacheUserIdentities();
    return static_cast<int>(userIdentityNames_.size());
}

std::shared_ptr<KrStoredUserIdentity> KrStoredImpl::FindUserIdentityByIndex(unsigned index)
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::FindUserIdentityByIndex");
    std::u16string name;
    {
        std::lock_guard<std::mutex> lock(cached_);
        CacheUserIdentities();
        // An index past the end gives null; that can happen when an identity was deleted after the
        // count was taken.
        if (index >= userIdentityNames_.size()) return nullptr;
        // The name is copied out so that the identity object can be made after the lock is
        // released.
        name = userIdentityNames_[index];
    }
    return std::make_shared<KrStoredUserIdentityImpl>(name, shared_from_this());
}

// Deletes one enrolment, or with an empty district all enrolments of the email. The lock is taken
// only at the end, so the key store and database work does not hold up threads that read the list.
void KrStoredImpl::DeleteUserIdentity(const std::u16string& email, const std::u16string& district)
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::DeleteUserIdentity");
    if (!district.empty()) {
        DeleteEnrollment(email, district);
    } else {
        // The whole list is fetched before the first deletion, so no select is still stepping
        // through rows that are being removed.
        for (const EnrollmentPtr& enrollment : FindEnrollmentsForAccount(email))
            DeleteEnrollment(email, enrollment->DistrictName());
    }
    std::lock_guard<std::mutex> lock(cached_);
    UncacheUserIdentities();
}

// ---- Enrollments ----

KrStored::EnrollmentList KrStoredImpl::FindEnrollmentsByParts(const std::u16string& email,
                                                              const std::u16string& district)
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::FindEnrollmentsByParts");
    static const std::string base =
        "select distinct UserEnrollments.self_id from UserEnrollments,IBEDistricts where UserEnrollments.district_id = "
        "IBEDistricts.self_id";
    // The text grows by the conditions that apply, and the parameters are bound further down in
    // the same order. A new condition has to be added in both places.
    std::string sql = base;
    if (!email.empty() && !district.empty()) {
        trace.WriteAt(5, FormatString("Find enrollments for user email = %s and district name = %s",
                                      Utf8(email).c_str(), Utf8(district).c_str()));
        sql += " and user_email = ? and district_name = ?";
    } else if (!email.empty()) {
        trace.WriteAt(5, FormatString("Find enrollments for user email = %s", Utf8(email).c_str()));
        sql += " and user_email = ?";
    } else if (!district.empty()) {
        trace.WriteAt(5, FormatString("Find enrollments for district name = %s", Utf8(district).c_str()));
        sql += " and district_name = ?";
    } else {
        trace.WriteAt(5, "Find all enrollments");
    }
    EnrollmentList out;
    SqlStmt s = Db().NewStatement(sql);
    if (!s) return out;
    // Positions are handed out as used: with both names the email is 1 and the district 2, with
    // the district alone it takes 1.
    int index = 1;
    if (!email.empty()) s.Bind(index++, email);
    if (!district.empty()) s.Bind(index++, district);
    std::shared_ptr<KrStoredImpl> self = shared_from_this();
    while (s.Step() == SQLITE_ROW) {
        const int id = s.GetIntFromColumn(0);
        if (id >= 0) out.push_back(std::make_shared<KrStoredEnrollmentImpl>(self, id));
    }
    return out;
}

// With both names given there is at most one match, since the district name and the pair of email
// and district are UNIQUE. With one of them empty, the first of possibly many rows is returned;
// callers that need an exact match must check for empty names first, as DefaultEnrollment does.
KrStored::EnrollmentPtr KrStoredImpl::FindEnrollment(const std::u16string& account, const std::u16string& district)
{
    EnrollmentList found = FindEnrollmentsByParts(account, district);
    return found.empty() ? nullptr : found.front();
}

KrStored::EnrollmentList KrStoredImpl::FindEnrollmentsForAccount(const std::u16string& account)
{
    return FindEnrollmentsByParts(account, u"");
}

// Active means having at least one identity with a decryption key or a signing certificate; a
// signing key alone does not count. The join gives one row per such identity, so distinct is what
// makes an enrolment with three of them appear once.
KrStored::EnrollmentSet KrStoredImpl::FindActiveEnrollments()
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::FindActiveEnrollments");
    trace.WriteAt(5, "Querying for active enrollments");
    EnrollmentSet out;
    SqlStmt s = Db().NewStatement(
        "select distinct UserEnrollments.self_id   from UserEnrollments,IBEIdentities  where UserEnrollments.self_id = "
        "IBEIdentities.enrollment_id    and (has_decryptkey > 0 or has_signcert > 0)");
    if (!s) return out;
    std::shared_ptr<KrStoredImpl> self = shared_from_this();
    while (s.Step() == SQLITE_ROW) {
        const int id = s.GetIntFromColumn(0);
        if (id >= 0) out.insert(std::make_shared<KrStoredEnrollmentImpl>(self, id));
    }
    return out;
}

// Removes the enrolment's entries from the key store, then the default setting if it names this
// enrolment, and the database rows last. The rows must outlive the loop, which reads from them the
// identities whose entries are to go; if the work is broken off by an exception, they are still
// there for another attempt.
void KrStoredImpl::DeleteEnrollment(const std::u16string& account, const std::u16string& district)
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::DeleteEnrollment");
    const std::string narrowAccount = Utf8(account);
    const std::string narrowDistrict = Utf8(district);
    storage_->DeleteDecryptingKeysForAccount(narrowAccount, narrowDistrict);
    storage_->DeleteSigningCertsForAccount(narrowAccount, narrowDistrict);
    // Signing keys and combined key-and-certificate entries go with this enrolment's identities
    // only: other enrolments keep theirs. Tokens belong to the district and stay.
    for (const std::string& encoding : EnrollmentIdentityEncodings(narrowAccount, narrowDistrict)) {
        std::shared_ptr<ToskIdentity> identity = library_->NewIdentityFromEncoding(encoding);
        // An encoding that the library cannot turn into an identity is passed over, so one bad row
        // does not stop the rest from being deleted.
        if (!identity) continue;
        storage_->DeleteAll(ToskStorage::kSigningKey, identity->Handle());
        storage_->DeleteAll(ToskStorage::kSigningKeyAndCert, identity->Handle());
    }
    // Both parts must match exactly: the same account may have its default in another district,
    // and that one has to stay. Two empty names mean that there is no default.
    if (account == DefaultAccountNameFromRegistry() && district == DefaultDistrictNameFromRegistry())
        SetDefaultEnrollment(u"", u"");
    DbDeleteUserEnrollmentByEmailAndDistrictName(narrowAccount, narrowDistrict);
}

// ---- Default enrollment ----

std::u16string KrStoredImpl::DefaultAccountNameFromRegistry()
{
    return KrBase::GetUserRegistryString(baseRegistryPath_ + u"\\KrCOM", u"defaultUser", 2048);
}

std::u16string KrStoredImpl::DefaultDistrictNameFromRegistry()
{
    return KrBase::GetUserRegistryString(baseRegistryPath_ + u"\\KrCOM", u"defaultUserDistrict", 2048);
}

bool KrStoredImpl::SetDefaultAccountNameInRegistry(const std::u16string& account)
{
    return KrBase::SetUserRegistryString(baseRegistryPath_ + u"\\KrCOM", u"defaultUser", account);
}

bool KrStoredImpl::SetDefaultDistrictNameInRegistry(const std::u16string& district)
{
    return KrBase::SetUserRegistryString(baseRegistryPath_ + u"\\KrCOM", u"defaultUserDistrict", district);
}

// Reads the default's two names from the registry and looks up the enrolment they name. The result
// is null when no default is set and also when the registry names an enrolment that has no row.
KrStored::EnrollmentPtr KrStoredImpl::DefaultEnrollment()
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::DefaultEnrollment");
    const std::u16string account = DefaultAccountNameFromRegistry();
    const std::u16string district = DefaultDistrictNameFromRegistry();
    // An empty part must stop here, because FindEnrollment treats it as "any" and would return
    // some enrolment that was never chosen as the default.
    if (account.empty() || district.empty()) return nullptr;
    return FindEnrollment(account, district);
}

// Passing two empty names clears the default. The names are not checked against the database, so
// the caller must pass an existing enrolment for DefaultEnrollment to find it.
bool KrStoredImpl::SetDefaultEnrollment(const std::u16string& account, const std::u16string& district)
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::SetDefaultEnrollment");
    // Two values make the default: one written without the other would name another identity, so
    // the first goes back to what it was when the second cannot be written.
    const std::u16string previous = DefaultAccountNameFromRegistry();
    if (!SetDefaultAccountNameInRegistry(account)) {
        trace.WriteAt(2, "The default identity could not be written to the registry");
        return false;
    }
    if (!SetDefaultDistrictNameInRegistry(district)) {
        trace.WriteAt(2, "The default identity could not be written to the registry");
        if (!SetDefaultAccountNameInRegistry(previous))
            trace.WriteAt(2, "The default identity's account could not be put back either");
        return false;
    }
    return true;
}

// Built from the registry alone, so it can name an enrolment that DefaultEnrollment no longer
// finds.
std::u16string KrStoredImpl::GetDefaultEnrollmentName()
{
    return KrBase::JoinAccountAndDistrict(DefaultAccountNameFromRegistry(), DefaultDistrictNameFromRegistry());
}

// ---- Districts ----

std::shared_ptr<KrStored::District> KrStoredImpl::FindDistrict(const std::string& qualifiedName)
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::FindDistrict");
    // A fresh district object is only a name to search with; the key store decides whether the
    // district is known. The IBEDistricts table is not asked, so a district can have a row there
    // and still give null here.
    std::shared_ptr<ToskDistrict> district = library_->NewDistrict();
    district->SetQualifiedName(qualifiedName);
    if (!storage_->HasDistrictParams(district)) return nullptr;
    return std::make_shared<KrStoredDistrictImpl>(district, shared_from_this());
}

std::u16string KrStoredImpl::FindCurrentDistrictNameForDomain(const std::u16string& domain)
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::FindCurrentDistrictNameForDomain");
    return KrBase::WStringFromUTF8(storage_->DistrictQualifiedName(Utf8(domain)));
}

// Answers false only when the key store has a district for the domain and its serial differs. An
// empty serial or an unknown domain leaves nothing to compare and counts as current.
bool KrStoredImpl::DistrictSerialIsCurrentForDomain(const std::string& serial, const std::string& domain)
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::DistrictSerialIsCurrentForDomain");
    if (serial.empty()) return true;
    const std::string stored = storage_->DistrictQualifiedName(domain);
    if (stored.empty()) return true;
    std::string name, storedSerial;
    SplitQualifiedDistrictNameA(stored, name, storedSerial);
    // Serials are compared as text, so "5" and "05" are different.
    return storedSerial == serial;
}

// ---- Keys, certificates and tokens of identities ----

bool KrStoredImpl::HaveDecryptionKeyForIdentity(const ToskIdentity& identity)
{
    // Goes from the identity's common name and district to its enrolment and asks that for a key
    // at the identity's start time. Without an enrolment row the answer is false.
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::HaveDecryptionKeyForIdentity");
    TnIdentityObject* handle = identity.Handle();
    EnrollmentPtr enrollment =
        FindEnrollment(KrBase::WStringFromUTF8(ToskIdentity::CommonNameFromIdentityObject(handle)),
                       KrBase::WStringFromUTF8(ToskIdentity::DistrictNameFromIdentityObject(handle)));
    return enrollment && enrollment->HasDecryptionKeyForTime(ToskIdentity::StartTimeFromIdentityObject(handle));
}

bool KrStoredImpl::HaveSigningCertAndDecryptionKeyForIdentity(const ToskIdentity& identity)
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::HaveSigningCertAndDecryptionKeyForIdentity");
    TnIdentityObject* handle = identity.Handle();
    EnrollmentPtr enrollment =
        FindEnrollment(KrBase::WStringFromUTF8(ToskIdentity::CommonNameFromIdentityObject(handle)),
                       KrBase::WStringFromUTF8(ToskIdentity::DistrictNameFromIdentityObject(handle)));
    if (!enrollment) return false;
    // Both checks use the same start time, and both must hold; a certificate without a decryption
    // key is not enough.
    const int64_t start = ToskIdentity::StartTimeFromIdentityObject(handle);
    return enrollment->HasSigningCertForTime(start) && enrollment->HasDecryptionKeyForTime(start);
}

// Same path as the checks above, but from names and a time instead of an identity object. Pass
// both names: an empty one would let FindEnrollment choose another enrolment.
bool KrStoredImpl::SigningCertExistsForAccountDistrictAndTime(const std::u16string& account,
                                                              const std::u16string& district, int64_t time)
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::SigningCertExistsForAccountDistrictAndTime");
    EnrollmentPtr enrollment = FindEnrollment(account, district);
    return enrollment && enrollment->HasSigningCertForTime(time);
}

// The token is filed under the identity's district, not under the identity, which is why
// DeleteEnrollment leaves it in place. Without a district object nothing is saved, and the caller
// is not told.
void KrStoredImpl::SaveAuthTokenForIdentity(const std::string& token, const ToskIdentity& identity)
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::SaveAuthTokenForIdentity");
    TnDistrictObject* district = ToskIdentity::DistrictObjectFromIdentityObject(identity.Handle());
    if (!district) return;
    storage_->StoreEntry(ToskStorage::kAuthToken, district, const_cast<char*>(token.c_str()));
}

// Each status has three meanings: 1 sets the flag, a larger value clears it, and 0 or less leaves
// it alone. With 1, 0 and 2 the identity is marked as having a decryption key, has_signkey is
// untouched and has_signcert becomes 0. The identity's rows are made when they do not exist yet.
bool KrStoredImpl::UpdateKeyCertStatus(const std::shared_ptr<ToskIdentity>& identity, int decryptionKey, int signingKey,
                                       int signingCert)
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::UpdateKeyCertStatus");
    if (!identity) {
        trace.WriteAt(2, "Invalid argument. pIdentity is NULL.");
        return false;
    }
    if (decryptionKey == 0 && signingKey == 0 && signingCert == 0) {
        trace.WriteAt(5, "Decrypt key, signing key and signing cert status is zero. Nothing to update.");
        return true;
    }
    // The rows and the flags are written in one transaction: all of them or none.
    SqlDb db = Db();
    // The write lock is taken before the first insert, so a busy file shows up here, with nothing
    // changed yet.
    if (!db.Begin()) {
        trace.WriteAt(2, "Failed to update the key status");
        return false;
    }
    // This uses its own Db(), but on the same connection, so its inserts belong to the transaction
    // opened above and go away with it.
    const int id = DbCreateIBEIdentity(identity);
    if (id < 0) {
        trace.WriteAt(2, "Invalid identity ID");
        // Every way out after Begin must pass through End. The connection is shared, and SQLite
        // does not nest transactions, so one left open would make the next Begin fail.
        db.End(false);
        return false;
    }
    // One row of the table below; before and after are log texts only.
    struct Flag {
        int status;
        const char* before;
        const char* sql;
        const char* after;
    };
    const Flag flags[] = {
        {decryptionKey, "Updating decrypt key status...",
         "update IBEIdentities set has_decryptkey = ? where self_id = ?;", "Decrypt key status updated"},
        {signingKey, "Updating signing key status...", "update IBEIdentities set has_signkey = ? where self_id = ?;",
         "Signing key status updated"},
        {signingCert, "Updating signing cert status...", "update IBEIdentities set has_signcert = ? where self_id = ?;",
         "Signing cert status updated"},
    };
    for (const Flag& flag : flags) {
        if (flag.status <= 0) continue;
        trace.WriteAt(5, flag.before);
        SqlStmt s = db.NewStatement(flag.sql);
        if (!s) {
            trace.WriteAt(2, "Failed to create sqlite3_stmt object");
            db.End(false);
            return false;
        }
        s.Bind(1, flag.status == 1 ? 1 : 0);
        s.Bind(2, id);
        // SQLite counts only the rows that the statement itself changed, not those written by
        // triggers. The count is therefore 1 even when setting a flag makes a trigger write
        // keybirth_time, and 0 means that the row is gone. Keep the count right after the step,
        // before another statement replaces it.
        if (s.Step() != SQLITE_DONE || sqlite3_changes(database_.get()) != 1) {
            trace.WriteAt(2, "Failed to update the key status");
            db.End(false);
            return false;
        }
        trace.WriteAt(5, flag.after);
    }
    // Callers take true to mean that the database matches the key store.
    if (!db.End(true)) {
        trace.WriteAt(2, "Failed to update the key status");
        return false;
    }
    return true;
}

// ---- Purges ----

void KrStoredImpl::PurgeDataOlderThanAge(int age)
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::PurgeDataOlderThanAge");
    // A negative age means no purge; the SQL comparison alone would take it as "everything".
    if (age < 0) return;
    // The keys go first and the flags after: once the flags are cleared, the query no longer finds
    // these identities and their keys would stay behind.
    for (const std::string& encoding : DbGetIBEIdentitiesWithKeyOrCertOlderThanAge(age)) {
        std::shared_ptr<ToskIdentity> identity = library_->NewIdentityFromEncoding(encoding);
        // A null identity is skipped, so an unreadable encoding does not hold up the purge of the
        // others.
        if (identity) storage_->DeleteKeysAndCertsForIdentity(identity);
    }
    DbPurgeIBEIdentitiesWithKeyOrCertOlderThanAge(age);
}

// Deletes authentication tokens stored more than maxAge seconds ago, district by district. The
// database plays no part, since tokens are recorded in the key store alone.
void KrStoredImpl::PurgeTokensOlderThanMaxAge(unsigned maxAge)
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::PurgeTokensOlderThanMaxAge");
    try {
        // Read once, so that all tokens are measured against the same moment.
        const int64_t now = KrStoreNow();
        // Every current district is examined, also those after a district without tokens.
        for (const std::shared_ptr<ToskDistrict>& district : storage_->AllDistrictParams()) {
            void* reference = district->Handle();
            uint32_t count = storage_->GetEntryCount(ToskStorage::kAuthToken, reference);
            uint32_t index = 0;
            // Either the count falls or the index rises, so the loop ends. With three tokens, old,
            // recent and old: the first is deleted at index 0, the recent one is then at 0 and is
            // kept, and the last is deleted at index 1, where count and index are both 1.
            while (index < count) {
                const char* token = nullptr;
                TnTime stored{};
                storage_->GetEntry(ToskStorage::kAuthToken, reference, index, &token, &stored);
                // A token whose storing time the key store does not know is kept: its age is
                // unknown, not infinite.
                const bool known = stored.year != 0;
                // The difference is signed, so a token with a storing time in the future has a
                // negative age and is kept. A token exactly maxAge seconds old is kept too.
                if (known && now - UnixTimeFromTnTime(stored) > static_cast<int64_t>(maxAge)) {
                    // The district's token read at this index goes with its file, and the next
                    // token takes its index: the folder need not be listed again.
                    storage_->DeleteEntry(ToskStorage::kAuthToken, reference, index);
                    --count;
                } else {
                    ++index;
                }
            }
        }
    } catch (...) {
        // A purge that cannot go on leaves the rest for the next session.
    }
}

// ---- The store of the low-integrity folder ----

bool KrStoredImpl::HasLowIntegrityStorage()
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::HasLowIntegrityStorage");
    // In protected mode the low-integrity folder is this store's own.
    if (protectedMode_ || lowIntegrityFolder_.empty()) return false;
    // The background agent asks this every second and nearly always finds no marker: one stat of
    // the path made once answers that, and only a marker that is there is opened to be sure.
    std::error_code error;
    // The overload with an error code does not throw; a path that cannot be examined counts as
    // having no marker.
    if (!std::filesystem::exists(lowIntegrityMarker_, error)) return false;
    return KrBase::FileIsReadable(lowIntegrityFolder_ + u"/db1.dat");
}

// Moves the low-integrity folder's key store into this one and answers true only when that was
// done. The marker db1.dat is deleted after the move succeeds, so a failed attempt is found again
// by HasLowIntegrityStorage and can be repeated.
bool KrStoredImpl::MigrateDataFromLowIntegrityStorage()
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::MigrateDataFromLowIntegrityStorage");
    if (!HasLowIntegrityStorage()) return false;
    if (!MigrateDataFromToskStorage(lowIntegrityFolder_ + u"/Store")) return false;
    DeleteFileW((lowIntegrityFolder_ + u"/db1.dat").c_str());
    // Only an empty folder can be removed this way, and the result is not looked at: with the
    // marker gone, a folder that stays behind no longer counts as a store to migrate.
    RemoveDirectoryW(lowIntegrityFolder_.c_str());
    return true;
}

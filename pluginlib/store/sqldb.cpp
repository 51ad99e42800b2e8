#include "sqldb.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "baselib/KrLogging.h"
#include "platform/kernel_holders.h"
#include "pluginlib/KrStored.h"

namespace {

// Statements of this thread that the key store's holder kept from running.
thread_local std::uint64_t t_heldFailures = 0;

// A statement that could not run because another process holds the file past the bounded wait
// says so in the log, so that what was not recorded has its reason told: a holder seen stopped
// (Ctrl-Z, a debugger) is named so, any other kept the file for the whole wait (hung, or the
// machine that busy). `rc` is the statement's result.
int TellHeld(sqlite3* db, int rc)
{
    if ((rc & 0xFF) != SQLITE_BUSY || !db) return rc;
    ++t_heldFailures;
    KrScopeLogger trace("KrPluginLib", "SqlDb");
    const char* name = sqlite3_db_filename(db, "main");
    const std::string file = name ? name : "";
    trace.WriteAt(2, "The key store " + file +
                         (platform::HolderSeenStopped(file) ? " is held by a process that is stopped"
                                                            : " was held by another process for the whole wait") +
                         ": the statement was not run.");
    return rc;
}

}  // namespace

std::uint64_t KrStoreHeldFailuresOnThisThread()
{
    return t_heldFailures;
}

void SqlStmt::Bind(int index, const std::string& utf8)
{
    sqlite3_bind_text(statement_.get(), index, utf8.data(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
}

void SqlStmt::Bind(int index, const std::u16string& text)
{
    sqlite3_bind_text16(statement_.get(), index, text.data(), static_cast<int>(text.size() * 2), SQLITE_TRANSIENT);
}

void SqlStmt::Bind(int index, int value)
{
    sqlite3_bind_int(statement_.get(), index, value);
}

void SqlStmt::Bind(int index, int64_t value)
{
    sqlite3_bind_int64(statement_.get(), index, value);
}

int SqlStmt::Step()
{
    return statement_ ? TellHeld(sqlite3_db_handle(statement_.get()), sqlite3_step(statement_.get())) : SQLITE_MISUSE;
}

std::string SqlStmt::GetStringFromColumn()
{
    const auto* text = sqlite3_column_text(statement_.get(), 0);
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(statement_.get(), 0)));
}

int SqlStmt::GetIntFromColumn(int column)
{
    return sqlite3_column_int(statement_.get(), column);
}

int64_t SqlStmt::GetInt64FromColumn()
{
    return sqlite3_column_int64(statement_.get(), 0);
}

int SqlDb::GetVersion_CallbackFunc(void* context, int columns, char** values, char** /*names*/)
{
    auto* self = static_cast<SqlDb*>(context);
    self->version_ = (columns > 0 && values[0]) ? std::atoi(values[0]) : 0;
    return 0;
}

int SqlDb::GetVersion()
{
    KrScopeLogger trace("KrPluginLib", "SqlDb::GetVersion");
    if (!database_) return 0;
    if (TellHeld(database_.get(), sqlite3_exec(database_.get(), "select version from DbInfo;", &GetVersion_CallbackFunc,
                                               this, nullptr)) != SQLITE_OK)
        return 0;
    return version_;
}

bool SqlDb::Begin()
{
    return database_ && TellHeld(database_.get(), sqlite3_exec(database_.get(), "begin immediate;", nullptr, nullptr,
                                                               nullptr)) == SQLITE_OK;
}

bool SqlDb::End(bool commit)
{
    if (commit &&
        TellHeld(database_.get(), sqlite3_exec(database_.get(), "commit;", nullptr, nullptr, nullptr)) == SQLITE_OK)
        return true;
    sqlite3_exec(database_.get(), "rollback;", nullptr, nullptr, nullptr);
    return false;
}

bool SqlDb::ExecCommand(const std::string& sql)
{
    KrScopeLogger trace("KrPluginLib", "SqlDb::ExecCommand");
    if (!Begin()) return false;
    return End(sqlite3_exec(database_.get(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK);
}

SqlStmt SqlDb::NewStatement(const std::string& sql)
{
    KrScopeLogger trace("KrPluginLib", "SqlDb::NewStatement");
    trace.WriteAt(5, sql);
    if (!database_) return SqlStmt(nullptr);
    sqlite3_stmt* raw = nullptr;
    // Preparing reads the schema, which a holder of the file keeps out as it keeps out a statement.
    if (TellHeld(database_.get(), sqlite3_prepare_v2(database_.get(), sql.c_str(), static_cast<int>(sql.size()), &raw,
                                                     nullptr)) != SQLITE_OK ||
        !raw) {
        sqlite3_finalize(raw);
        return SqlStmt(nullptr);
    }
    return SqlStmt(std::shared_ptr<sqlite3_stmt>(raw, sqlite3_finalize));
}

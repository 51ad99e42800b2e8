// Thin wrappers over one SQLite connection (shared with the store) and one prepared statement.
// Statements are prepared for each use and finalized when their wrapper goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

class SqlStmt {
public:
    explicit SqlStmt(std::shared_ptr<sqlite3_stmt> statement) : statement_(std::move(statement)) {}

    explicit operator bool() const noexcept { return statement_ != nullptr; }
    // Indexes count from 1; texts are copied by SQLite.
    void Bind(int index, const std::string& utf8);
    void Bind(int index, const std::u16string& text);
    void Bind(int index, int value);
    void Bind(int index, int64_t value);
    // SQLITE_ROW, SQLITE_DONE or a failure code.
    int Step();
    // Of the first column; NULL reads as empty text.
    std::string GetStringFromColumn();
    int GetIntFromColumn(int column);
    int64_t GetInt64FromColumn();

private:
    std::shared_ptr<sqlite3_stmt> statement_;
};

class SqlDb {
public:
    explicit SqlDb(std::shared_ptr<sqlite3> database) : database_(std::move(database)) {}

    // The schema version in DbInfo; 0 when it cannot be read.
    int GetVersion();
    // Runs the statements of the text inside one transaction; false, with nothing kept, when any
    // of them failed.
    bool ExecCommand(const std::string& sql);
    // One write transaction around several statements: Begin waits for another writer as long as
    // the connection's busy time-out allows; End commits when asked and rolls back otherwise
    // (or when the commit fails), and answers whether the changes were kept.
    bool Begin();
    bool End(bool commit);
    // An empty statement when there is no connection or the text does not prepare.
    SqlStmt NewStatement(const std::string& sql);

private:
    static int GetVersion_CallbackFunc(void* context, int columns, char** values, char** names);

    std::shared_ptr<sqlite3> database_;
    int version_ = 0;
};

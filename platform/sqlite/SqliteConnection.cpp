/*
 * Wraps a SQLite database handle in a move-only owner that opens, prepares, executes and closes.
 * Statements come from prepare, and the single-value queries are built on it. A failed open or
 * prepare gives an empty object instead of an exception, and later calls on that object report
 * failure or a neutral value.
 */
#include "platform/sqlite/SqliteConnection.h"

#include <sqlite3.h>

#include <utility>

namespace platform {

SqliteConnection SqliteConnection::open(const std::filesystem::path& file, int flags, std::string* error) {
  sqlite3* db = nullptr;
  const int result = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (result != SQLITE_OK) {
    if (error) *error = db ? sqlite3_errmsg(db) : sqlite3_errstr(result);
    // SQLite usually hands back a handle even when opening fails, and it must still be closed. The
    // message is copied out first because it belongs to that handle.
    sqlite3_close(db);
    return SqliteConnection();
  }
  return SqliteConnection(db);
}

SqliteConnection::~SqliteConnection() { close(); }

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    // The connection held so far is closed before the new one is taken over; the self-move test
    // above keeps it from closing its own handle.
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void SqliteConnection::close() {
  // close_v2: a statement someone still holds keeps the connection until it is finalised.
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

SqliteStatement SqliteConnection::prepare(std::string_view sql, bool persistent) const {
  if (!db_) return SqliteStatement();
  sqlite3_stmt* statement = nullptr;
  // The length is passed explicitly, so sql need not end in a NUL. The tail pointer is not
  // requested, so only the first statement of the text is compiled.
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), persistent ? SQLITE_PREPARE_PERSISTENT : 0,
                         &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return SqliteStatement();
  }
  return SqliteStatement(statement);  // null for a text with no statement in it
}

int SqliteConnection::exec(const char* sql, std::string* error) const {
  if (!db_) {
    if (error) *error = "no database";
    return SQLITE_MISUSE;
  }
  char* message = nullptr;
  const int result = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (result != SQLITE_OK && error) *error = message ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return result;
}

std::optional<int64_t> SqliteConnection::singleInteger(const char* sql) const {
  SqliteStatement statement = prepare(sql);
  // An empty statement answers SQLITE_MISUSE here, so a query that did not prepare also gives
  // none. A NULL in the column reads as 0, not as none.
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return statement.int64Column(0);
}

std::optional<std::string> SqliteConnection::singleText(const char* sql) const {
  SqliteStatement statement = prepare(sql);
  // The type is checked before the text is read, since reading would convert: an integer 5 gives
  // none, not "5".
  if (statement.step() != SQLITE_ROW || statement.columnType(0) != SQLITE_TEXT) return std::nullopt;
  return statement.textColumn(0);
}

std::string SqliteConnection::errorMessage() const { return db_ ? sqlite3_errmsg(db_) : "no database"; }

int64_t SqliteConnection::lastInsertRowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

int64_t SqliteConnection::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

}  // namespace platform

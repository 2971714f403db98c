#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sqlite/SqliteStatement.h"

struct sqlite3;

namespace platform {

// One SQLite connection, closed when it goes (after its statements: a statement still open
// keeps the connection alive until it is finalised). An empty connection answers every call
// with an error. One thread at a time unless opened with SQLITE_OPEN_FULLMUTEX.
class SqliteConnection {
 public:
  // Opens `file` with `flags` (SQLITE_OPEN_*). An empty connection with `error` set to SQLite's
  // reason when it cannot be opened.
  static SqliteConnection open(const std::filesystem::path& file, int flags, std::string* error = nullptr);

  SqliteConnection() = default;
  ~SqliteConnection();
  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // The prepared statement of `sql`; empty when it does not prepare. `persistent` tells SQLite
  // the statement is kept and reused.
  SqliteStatement prepare(std::string_view sql, bool persistent = false) const;

  // Runs every statement of `sql` to its end: SQLite's result (0 OK, or the first error), with
  // the error's text in `error`.
  int exec(const char* sql, std::string* error = nullptr) const;
  // Column 0 of the first row of `sql`; none without a row (or for a text column, a NULL).
  std::optional<int64_t> singleInteger(const char* sql) const;
  std::optional<std::string> singleText(const char* sql) const;

  std::string errorMessage() const;  // the last error's text
  int64_t lastInsertRowid() const;
  int64_t changes() const;           // rows changed by the last statement

  // Closes the connection now.
  void close();

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}

  sqlite3* db_ = nullptr;
};

}  // namespace platform

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3_stmt;

namespace platform {

// One prepared statement, finalised when it goes. An empty statement (one that did not
// prepare) refuses every bind and step with SQLITE_MISUSE, so a caller may bind and step
// without checking first. Parameters and columns are numbered as SQLite numbers them:
// parameters from 1, columns from 0. Binds copy their value. One thread at a time.
class SqliteStatement {
 public:
  SqliteStatement() = default;
  explicit SqliteStatement(sqlite3_stmt* statement) : statement_(statement) {}
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  explicit operator bool() const { return statement_ != nullptr; }
  sqlite3_stmt* handle() const { return statement_; }

  // ---- binds: SQLite's result (0 OK) ----
  int bindInt64(int index, int64_t value);
  int bindDouble(int index, double value);
  int bindNull(int index);
  int bindText(int index, std::string_view text);
  // An empty buffer binds a zero-length blob, never NULL.
  int bindBlob(int index, const uint8_t* bytes, size_t size);
  int bindBlob(int index, const std::vector<uint8_t>& bytes) { return bindBlob(index, bytes.data(), bytes.size()); }

  // Steps once: SQLITE_ROW, SQLITE_DONE or an error.
  int step();
  // Readies it for another use: resets it and clears its bindings.
  void reset();

  // ---- the current row (after step gave SQLITE_ROW) ----
  int columnCount() const;
  int columnType(int column) const;  // SQLITE_INTEGER, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL, ...
  bool columnIsNull(int column) const;
  const char* columnName(int column) const;  // "" when unknown
  int64_t int64Column(int column) const;
  double doubleColumn(int column) const;
  std::string textColumn(int column) const;             // "" for NULL
  std::vector<uint8_t> blobColumn(int column) const;    // empty for NULL

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// One use of a kept statement: it is reset and unbound when the use ends, on every path out.
class SqliteStatementUse {
 public:
  explicit SqliteStatementUse(SqliteStatement& statement) : statement_(statement) {}
  ~SqliteStatementUse() { statement_.reset(); }
  SqliteStatementUse(const SqliteStatementUse&) = delete;
  SqliteStatementUse& operator=(const SqliteStatementUse&) = delete;

 private:
  SqliteStatement& statement_;
};

}  // namespace platform

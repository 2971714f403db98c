#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sqlite/SqliteStatement.h"

class TBLOSqliteDatabase;

// One prepared statement of a database. Parameters are bound in placeholder order: each bind
// takes the next placeholder. Stepping and reading report SQLite's result codes; a fault that a
// test asked for (TBLOSqliteDatabase::failNext) replaces the next step's result. Used by one
// thread at a time, inside its store's section.
class TBLOSqliteStatement {
 public:
  TBLOSqliteStatement(TBLOSqliteDatabase& database, platform::SqliteStatement statement);
  TBLOSqliteStatement(const TBLOSqliteStatement&) = delete;
  TBLOSqliteStatement& operator=(const TBLOSqliteStatement&) = delete;

  // ---- binds: each returns SQLite's result (0 OK); a bind past the last placeholder fails ----
  int bindInt64(int64_t value);
  int bindInt(int32_t value);
  int bindNull();
  int bindText(const std::optional<std::string>& text);  // none binds NULL
  int bindData(const std::optional<std::vector<uint8_t>>& bytes);  // none binds NULL
  // Each text in turn, one placeholder each (the IN lists of TBLOGenerateInClauseForCount).
  int bindTexts(const std::vector<std::string>& texts);

  // Steps once: true when a row is available. The result code is kept (lastResult).
  bool step();
  // Steps until done and gives SQLite's result: 101 (done) on success.
  int perform();
  int lastResult() const { return lastResult_; }

  // ---- the current row (after step gave true) ----
  int columnCount() const;
  bool columnIsNull(int column) const;
  int64_t integer64Column(int column) const;
  std::optional<std::string> stringColumn(int column) const;       // none for NULL
  std::optional<std::vector<uint8_t>> dataColumn(int column) const;  // none for NULL
  const char* columnName(int column) const;

  // ---- whole results ----
  // Column 0 of the first row; 0 when there is none.
  int64_t integer64Result();
  // Column 0 of the next row; none after the last (or for NULL).
  std::optional<std::string> copyStringResult();
  std::optional<std::vector<uint8_t>> copyDataResult();
  // The first row's columns at `indices` as texts (NULL as none); none without a row.
  std::optional<std::vector<std::optional<std::string>>> copyStringsForColumnsAtIndices(const std::vector<int>& indices);

  // Readies the statement for reuse: resets it, clears its bindings, binds from the first
  // placeholder again.
  void reset();

  sqlite3_stmt* handle() const { return statement_.handle(); }

 private:
  TBLOSqliteDatabase& database_;
  platform::SqliteStatement statement_;
  int nextParameter_ = 1;
  int lastResult_ = 0;
};

/*
 * Wraps one prepared statement with a running placeholder number and the code of its last step. A
 * use goes through binds, steps and column reads, and ends in reset, which makes the next bind
 * start from the first placeholder. The whole-result readers step by themselves, so they replace a
 * call to step and do not follow one.
 */
#include "platform/tabulo/TBLOSqliteStatement.h"

#include <sqlite3.h>

#include "platform/tabulo/TBLOSqliteDatabase.h"

TBLOSqliteStatement::TBLOSqliteStatement(TBLOSqliteDatabase& database, platform::SqliteStatement statement)
    : database_(database), statement_(std::move(statement)) {}

// SQLite numbers placeholders from 1. The number moves on even when a bind fails, so later values
// still reach their own placeholders.
int TBLOSqliteStatement::bindInt64(int64_t value) { return statement_.bindInt64(nextParameter_++, value); }

int TBLOSqliteStatement::bindInt(int32_t value) { return statement_.bindInt64(nextParameter_++, value); }

int TBLOSqliteStatement::bindNull() { return statement_.bindNull(nextParameter_++); }

int TBLOSqliteStatement::bindText(const std::optional<std::string>& text) {
  if (!text) return bindNull();
  return statement_.bindText(nextParameter_++, *text);
}

int TBLOSqliteStatement::bindData(const std::optional<std::vector<uint8_t>>& bytes) {
  if (!bytes) return bindNull();
  return statement_.bindBlob(nextParameter_++, *bytes);
}

int TBLOSqliteStatement::bindTexts(const std::vector<std::string>& texts) {
  int result = SQLITE_OK;
  // A failure does not stop the loop, and the last failing code is returned. With two placeholders
  // left and three texts, the third fails and the first two stay bound.
  for (const std::string& text : texts) {
    const int one = bindText(text);
    if (one != SQLITE_OK) result = one;
  }
  return result;
}

bool TBLOSqliteStatement::step() {
  // The fault is taken before SQLite is called, so the statement does not move and a later step
  // carries on from the same place.
  if (std::optional<int> fault = database_.takeFault(TBLOFaultPoint::Step)) {
    lastResult_ = *fault;
    return false;
  }
  lastResult_ = statement_.step();
  return lastResult_ == SQLITE_ROW;
}

int TBLOSqliteStatement::perform() {
  while (step()) {
  }
  return lastResult_;
}

int TBLOSqliteStatement::columnCount() const { return statement_.columnCount(); }

bool TBLOSqliteStatement::columnIsNull(int column) const { return statement_.columnIsNull(column); }

int64_t TBLOSqliteStatement::integer64Column(int column) const { return statement_.int64Column(column); }

std::optional<std::string> TBLOSqliteStatement::stringColumn(int column) const {
  // Checked first so that NULL stays distinct from an empty text.
  if (columnIsNull(column)) return std::nullopt;
  return statement_.textColumn(column);
}

std::optional<std::vector<uint8_t>> TBLOSqliteStatement::dataColumn(int column) const {
  if (columnIsNull(column)) return std::nullopt;
  return statement_.blobColumn(column);
}

const char* TBLOSqliteStatement::columnName(int column) const { return statement_.columnName(column); }

int64_t TBLOSqliteStatement::integer64Result() { return step() ? integer64Column(0) : 0; }

// Each call moves one row on. None may mean the end, an error or a NULL; lastResult() is
// SQLITE_ROW only for the NULL.
std::optional<std::string> TBLOSqliteStatement::copyStringResult() {
  if (!step()) return std::nullopt;
  return stringColumn(0);
}

std::optional<std::vector<uint8_t>> TBLOSqliteStatement::copyDataResult() {
  if (!step()) return std::nullopt;
  return dataColumn(0);
}

std::optional<std::vector<std::optional<std::string>>> TBLOSqliteStatement::copyStringsForColumnsAtIndices(
    const std::vector<int>& indices) {
  if (!step()) return std::nullopt;
  std::vector<std::optional<std::string>> texts;
  texts.reserve(indices.size());
  for (int index : indices) {
    // An index out of range gives none in its place, so positions match `indices`: with 3 columns,
    // {2, 5} gives column 2 and none.
    texts.push_back(index >= 0 && index < columnCount() ? stringColumn(index) : std::nullopt);
  }
  return texts;
}

void TBLOSqliteStatement::reset() {
  statement_.reset();
  nextParameter_ = 1;
}

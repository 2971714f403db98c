#include "platform/tabulo/TBLOSqliteStatement.h"

#include <sqlite3.h>

#include "platform/tabulo/TBLOSqliteDatabase.h"

TBLOSqliteStatement::TBLOSqliteStatement(TBLOSqliteDatabase& database, sqlite3_stmt* statement)
    : database_(database), statement_(statement) {}

TBLOSqliteStatement::~TBLOSqliteStatement() { sqlite3_finalize(statement_); }

int TBLOSqliteStatement::bindInt64(int64_t value) { return sqlite3_bind_int64(statement_, nextParameter_++, value); }

int TBLOSqliteStatement::bindInt(int32_t value) { return sqlite3_bind_int(statement_, nextParameter_++, value); }

int TBLOSqliteStatement::bindNull() { return sqlite3_bind_null(statement_, nextParameter_++); }

int TBLOSqliteStatement::bindText(const std::optional<std::string>& text) {
  if (!text) return bindNull();
  return sqlite3_bind_text64(statement_, nextParameter_++, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int TBLOSqliteStatement::bindData(const std::optional<std::vector<uint8_t>>& bytes) {
  if (!bytes) return bindNull();
  // A zero-length blob, not NULL, for an empty buffer.
  return sqlite3_bind_blob64(statement_, nextParameter_++, bytes->empty() ? "" : static_cast<const void*>(bytes->data()),
                             bytes->size(), SQLITE_TRANSIENT);
}

int TBLOSqliteStatement::bindTexts(const std::vector<std::string>& texts) {
  int result = SQLITE_OK;
  for (const std::string& text : texts) {
    const int one = bindText(text);
    if (one != SQLITE_OK) result = one;
  }
  return result;
}

bool TBLOSqliteStatement::step() {
  if (std::optional<int> fault = database_.takeFault(TBLOFaultPoint::Step)) {
    lastResult_ = *fault;
    return false;
  }
  lastResult_ = sqlite3_step(statement_);
  return lastResult_ == SQLITE_ROW;
}

int TBLOSqliteStatement::perform() {
  while (step()) {
  }
  return lastResult_;
}

int TBLOSqliteStatement::columnCount() const { return sqlite3_column_count(statement_); }

bool TBLOSqliteStatement::columnIsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

int64_t TBLOSqliteStatement::integer64Column(int column) const { return sqlite3_column_int64(statement_, column); }

std::optional<std::string> TBLOSqliteStatement::stringColumn(int column) const {
  if (columnIsNull(column)) return std::nullopt;
  const unsigned char* text = sqlite3_column_text(statement_, column);
  const int length = sqlite3_column_bytes(statement_, column);
  if (!text) return std::string();
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

std::optional<std::vector<uint8_t>> TBLOSqliteStatement::dataColumn(int column) const {
  if (columnIsNull(column)) return std::nullopt;
  const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(statement_, column));
  const int length = sqlite3_column_bytes(statement_, column);
  if (!bytes || length <= 0) return std::vector<uint8_t>();
  return std::vector<uint8_t>(bytes, bytes + length);
}

const char* TBLOSqliteStatement::columnName(int column) const {
  const char* name = sqlite3_column_name(statement_, column);
  return name ? name : "";
}

int64_t TBLOSqliteStatement::integer64Result() { return step() ? integer64Column(0) : 0; }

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
    texts.push_back(index >= 0 && index < columnCount() ? stringColumn(index) : std::nullopt);
  }
  return texts;
}

void TBLOSqliteStatement::reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  nextParameter_ = 1;
}

/*
 * Owns one SQLite prepared statement and guards every call against an empty one. The usual path is
 * bind, step until no row is left, read columns after each row, then reset before the next use.
 * Column reads return copies, except for the name, so values outlast the next step.
 */
#include "platform/sqlite/SqliteStatement.h"

#include <sqlite3.h>

#include <utility>

namespace platform {

// Finalising a null statement does nothing, so empty and moved-from objects need no test.
SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    // The old statement is finalised before its pointer is overwritten, or it would leak and keep
    // its connection open.
    sqlite3_finalize(statement_);
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

int SqliteStatement::bindInt64(int index, int64_t value) {
  return statement_ ? sqlite3_bind_int64(statement_, index, value) : SQLITE_MISUSE;
}

int SqliteStatement::bindDouble(int index, double value) {
  return statement_ ? sqlite3_bind_double(statement_, index, value) : SQLITE_MISUSE;
}

int SqliteStatement::bindNull(int index) { return statement_ ? sqlite3_bind_null(statement_, index) : SQLITE_MISUSE; }

int SqliteStatement::bindText(int index, std::string_view text) {
  if (!statement_) return SQLITE_MISUSE;
  // A non-null pointer for an empty text, so that it binds '' rather than NULL.
  return sqlite3_bind_text64(statement_, index, text.empty() ? "" : text.data(), text.size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8);
}

int SqliteStatement::bindBlob(int index, const uint8_t* bytes, size_t size) {
  if (!statement_) return SQLITE_MISUSE;
  // A null pointer would bind NULL.
  const void* data = size == 0 || !bytes ? static_cast<const void*>("") : static_cast<const void*>(bytes);
  // A null pointer counts as empty whatever size says, so the size is forced to 0 with it.
  // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the caller's buffer may go
  // at once.
  return sqlite3_bind_blob64(statement_, index, data, size == 0 || !bytes ? 0 : size, SQLITE_TRANSIENT);
}

int SqliteStatement::step() { return statement_ ? sqlite3_step(statement_) : SQLITE_MISUSE; }

void SqliteStatement::reset() {
  if (!statement_) return;
  // Resetting comes first because SQLite refuses to change parameters while a statement is
  // running. The result is dropped: it only repeats an error that step has already reported.
  sqlite3_reset(statement_);
  // A reset alone keeps the bound values, so a parameter left unbound in the next use would
  // silently take its old value.
  sqlite3_clear_bindings(statement_);
}

int SqliteStatement::columnCount() const { return statement_ ? sqlite3_column_count(statement_) : 0; }

int SqliteStatement::columnType(int column) const {
  return statement_ ? sqlite3_column_type(statement_, column) : SQLITE_NULL;
}

bool SqliteStatement::columnIsNull(int column) const { return columnType(column) == SQLITE_NULL; }

const char* SqliteStatement::columnName(int column) const {
  const char* name = statement_ ? sqlite3_column_name(statement_, column) : nullptr;
  // SQLite gives a null name for a column out of range; the empty string keeps callers from
  // handling null.
  return name ? name : "";
}

int64_t SqliteStatement::int64Column(int column) const {
  return statement_ ? sqlite3_column_int64(statement_, column) : 0;
}

double SqliteStatement::doubleColumn(int column) const {
  return statement_ ? sqlite3_column_double(statement_, column) : 0;
}

std::string SqliteStatement::textColumn(int column) const {
  if (!statement_) return {};
  const unsigned char* text = sqlite3_column_text(statement_, column);
  // Asked for after the text, because fetching the text may convert the value and change its
  // length. Using this length also keeps any NUL bytes inside the text.
  const int length = sqlite3_column_bytes(statement_, column);
  if (!text || length <= 0) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

std::vector<uint8_t> SqliteStatement::blobColumn(int column) const {
  if (!statement_) return {};
  const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(statement_, column));
  const int length = sqlite3_column_bytes(statement_, column);
  // SQLite gives a null pointer for a zero-length blob, so NULL and an empty blob look alike here;
  // columnIsNull tells them apart.
  if (!bytes || length <= 0) return {};
  return std::vector<uint8_t>(bytes, bytes + length);
}

}  // namespace platform

/*
 * Looks up columns by name and builds SQL text from a table's column descriptors. The order of the
 * descriptors sets the order of columns in both statements, and the record store binds values in
 * that same order.
 */
#include "platform/tabulo/TBLORecordClass.h"

std::optional<size_t> TBLORecordIndexOfPropertyNamed(std::span<const TBLOPropertyDescriptor> properties,
                                                     std::string_view name) {
  for (size_t i = 0; i < properties.size(); ++i) {
    // The comparison is case-sensitive, and the first match wins if a name occurs twice.
    if (name == properties[i].name) return i;
  }
  return std::nullopt;
}

namespace platform::tabulo {

namespace {

const char* typeName(int kind) {
  switch (kind) {
    case kTBLOPropertyKindText:
      return "TEXT";
    case kTBLOPropertyKindData:
      return "BLOB";
    // A kind outside the enum is also declared INTEGER.
    default:
      return "INTEGER";
  }
}

}  // namespace

std::string createTableStatement(const TBLORecordClass& recordClass) {
  std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + recordClass.tableName + " (";
  bool first = true;
  for (const TBLOPropertyDescriptor& property : recordClass.properties) {
    if (!first) sql += ", ";
    first = false;
    sql += property.name;
    sql += ' ';
    sql += typeName(property.kind);
    // Tested before the plain NOT NULL flag so that a column with both gets the constraint once.
    // Flags 0xA0 (0x80 and 0x20) give " NOT NULL DEFAULT 0 UNIQUE".
    if (property.flags & kTBLOPropertyFlagNotNullDefaultZero) {
      sql += " NOT NULL DEFAULT 0";
    } else if (property.flags & kTBLOPropertyFlagNotNull) {
      sql += " NOT NULL";
    }
    if (property.flags & kTBLOPropertyFlagUnique) sql += " UNIQUE";
  }
  sql += ");";
  return sql;
}

// ROWID is not among the columns, so SQLite assigns it and the store reads it back after the
// insert.
std::string insertStatement(const TBLORecordClass& recordClass) {
  std::string columns;
  std::string placeholders;
  for (const TBLOPropertyDescriptor& property : recordClass.properties) {
    if (!columns.empty()) {
      columns += ", ";
      placeholders += ", ";
    }
    columns += property.name;
    placeholders += '?';
  }
  return std::string("INSERT INTO ") + recordClass.tableName + " (" + columns + ") VALUES (" + placeholders + ");";
}

}  // namespace platform::tabulo

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// A table as the database wrapper knows it: its name and its ordered column descriptors. Every
// table also has SQLite's integer ROWID, which is the record ID of its rows.

// The kind of a column: SQLite INTEGER, TEXT and BLOB.
enum TBLOPropertyKind : int {
  kTBLOPropertyKindInteger = 0,
  kTBLOPropertyKindText = 1,
  kTBLOPropertyKindData = 2,
};

// The flag word of a column (docs/formats.md, "Message databases"): bits may be combined.
inline constexpr uint32_t kTBLOPropertyFlagUnique = 0x20;              // UNIQUE
inline constexpr uint32_t kTBLOPropertyFlagNotNull = 0x40;             // NOT NULL
inline constexpr uint32_t kTBLOPropertyFlagNotNullDefaultZero = 0x80;  // NOT NULL DEFAULT 0; a NULL stores 0

struct TBLOPropertyDescriptor {
  const char* name;
  int kind;
  uint32_t flags;
};

struct TBLORecordClass {
  const char* tableName;
  std::span<const TBLOPropertyDescriptor> properties;
};

// The index of the column `name` among `properties`, or none. Pure.
std::optional<size_t> TBLORecordIndexOfPropertyNamed(std::span<const TBLOPropertyDescriptor> properties,
                                                     std::string_view name);

namespace platform::tabulo {

// "CREATE TABLE IF NOT EXISTS <table> (<column> <TYPE> <constraints>, ...);" from the class's
// constant names and flags (never from outside input). Pure.
std::string createTableStatement(const TBLORecordClass& recordClass);

// "INSERT INTO <table> (<columns>) VALUES (?, ...);". Pure.
std::string insertStatement(const TBLORecordClass& recordClass);

}  // namespace platform::tabulo

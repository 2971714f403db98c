#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/tabulo/TBLORecordClass.h"

// One column value of a record: NULL, an integer, a text or bytes.
using TBLOValue = std::variant<std::monostate, int64_t, std::string, std::vector<uint8_t>>;

// The wrapper's in-memory record of one row: its class, its record ID (the row's ROWID; 0 until
// a save has stored it) and one value per column, by column index. A record is filled by one
// thread and then handed to the store; it is not locked.
class TBLORecord {
 public:
  explicit TBLORecord(const TBLORecordClass& recordClass)
      : recordClass_(&recordClass), values_(recordClass.properties.size()) {}

  const TBLORecordClass& recordClass() const { return *recordClass_; }
  int64_t recordID() const { return recordID_; }
  void setRecordID(int64_t id) { recordID_ = id; }

  // An index past the last column is ignored (set) or reads as NULL (get).
  void setValue(size_t index, TBLOValue value) {
    if (index < values_.size()) values_[index] = std::move(value);
  }
  const TBLOValue& value(size_t index) const {
    static const TBLOValue kNull;
    return index < values_.size() ? values_[index] : kNull;
  }
  size_t count() const { return values_.size(); }

 private:
  const TBLORecordClass* recordClass_;
  int64_t recordID_ = 0;
  std::vector<TBLOValue> values_;
};

using TBLORecordRef = std::shared_ptr<TBLORecord>;

// A new empty record of the class (every column NULL, record ID 0).
TBLORecordRef TBLORecordCreate(const TBLORecordClass& recordClass);

// Column values. Setting a missing record does nothing.
void TBLORecordSetProperty(const TBLORecordRef& record, size_t index, TBLOValue value);
void TBLORecordSetProperty(const TBLORecordRef& record, size_t index, int64_t value);
void TBLORecordSetProperty(const TBLORecordRef& record, size_t index, const std::optional<std::string>& value);
void TBLORecordSetProperty(const TBLORecordRef& record, size_t index, const std::optional<std::vector<uint8_t>>& value);

// The integer of a column; 0 for NULL, a text or bytes, or no record.
int64_t TBLORecordGetProperty(const TBLORecordRef& record, size_t index);
// The text of a text column (bytes read as text); none for NULL, an integer or no record.
std::optional<std::string> TBLORecordCopyStringProperty(const TBLORecordRef& record, size_t index);
// The bytes of a data column (a text gives its bytes); none for NULL, an integer or no record.
std::optional<std::vector<uint8_t>> TBLORecordCopyDataProperty(const TBLORecordRef& record, size_t index);

// The record's 64-bit record ID; 0 for no record.
int64_t TBLORecordGetID(const TBLORecordRef& record);

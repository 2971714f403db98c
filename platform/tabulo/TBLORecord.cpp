/*
 * Free functions over a shared record that add two things to its own accessors: they accept a null
 * record, and they convert between column values and plain C++ types. The setters all end in the
 * TBLOValue overload, which holds the null check. The getters look at the type a value holds at
 * that moment, not at the column's declared kind.
 */
#include "platform/tabulo/TBLORecord.h"

TBLORecordRef TBLORecordCreate(const TBLORecordClass& recordClass) { return std::make_shared<TBLORecord>(recordClass); }

void TBLORecordSetProperty(const TBLORecordRef& record, size_t index, TBLOValue value) {
  if (record) record->setValue(index, std::move(value));
}

void TBLORecordSetProperty(const TBLORecordRef& record, size_t index, int64_t value) {
  // The explicit TBLOValue selects the overload above; passing the bare integer would call this
  // function again.
  TBLORecordSetProperty(record, index, TBLOValue(value));
}

void TBLORecordSetProperty(const TBLORecordRef& record, size_t index, const std::optional<std::string>& value) {
  // Only a missing value becomes NULL. An empty string stays a text of length zero.
  TBLORecordSetProperty(record, index, value ? TBLOValue(*value) : TBLOValue());
}

void TBLORecordSetProperty(const TBLORecordRef& record, size_t index, const std::optional<std::vector<uint8_t>>& value) {
  TBLORecordSetProperty(record, index, value ? TBLOValue(*value) : TBLOValue());
}

int64_t TBLORecordGetProperty(const TBLORecordRef& record, size_t index) {
  if (!record) return 0;
  const int64_t* integer = std::get_if<int64_t>(&record->value(index));
  return integer ? *integer : 0;
}

std::optional<std::string> TBLORecordCopyStringProperty(const TBLORecordRef& record, size_t index) {
  if (!record) return std::nullopt;
  const TBLOValue& value = record->value(index);
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  // Copied by length, so zero bytes survive: the bytes 41 00 give a two-character string.
  if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&value)) return std::string(bytes->begin(), bytes->end());
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> TBLORecordCopyDataProperty(const TBLORecordRef& record, size_t index) {
  if (!record) return std::nullopt;
  const TBLOValue& value = record->value(index);
  if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&value)) return *bytes;
  if (const auto* text = std::get_if<std::string>(&value)) return std::vector<uint8_t>(text->begin(), text->end());
  return std::nullopt;
}

int64_t TBLORecordGetID(const TBLORecordRef& record) { return record ? record->recordID() : 0; }

/*
 * Keeps a record's fields in a vector searched from the front by name, so that first-set order
 * survives and a name occurs only once.
 */
#include "platform/metrics/QMTMetric.h"

QMTMetric::QMTMetric(std::string className) : className_(std::move(className)) {}

void QMTMetric::setField(std::string_view name, hvx::Value value) {
  for (Field& existing : fields_) {
    if (existing.first == name) {
      existing.second = std::move(value);
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::move(value));
}

// The pointer refers into the record's own storage: a later setField that adds a field can leave
// it dangling.
const hvx::Value* QMTMetric::field(std::string_view name) const {
  for (const Field& existing : fields_) {
    if (existing.first == name) return &existing.second;
  }
  return nullptr;
}

std::string QMTMetric::description() const {
  std::string text = className_;
  text += " {";
  bool first = true;
  for (const Field& existing : fields_) {
    if (!first) text += ", ";
    first = false;
    text += existing.first;
    text += " = ";
    text += existing.second.description();
  }
  text += "}";
  return text;
}

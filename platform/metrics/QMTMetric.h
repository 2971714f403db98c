#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/value/Value.h"

// One record of the metrics library: an object of a record class (named at run time) whose
// fields are set one by one. The record keeps its fields in the order they were first set, which
// is the order the metrics service receives them in.
class QMTMetric {
 public:
  using Field = std::pair<std::string, hvx::Value>;

  explicit QMTMetric(std::string className);

  const std::string& className() const { return className_; }

  // Sets a field. A field set again keeps its first position and takes the new value.
  // Not thread-safe: a record is built on one queue and handed over whole.
  void setField(std::string_view name, hvx::Value value);

  // The fields in the order first set.
  const std::vector<Field>& fields() const { return fields_; }

  // The value of a field, or null when it was never set.
  const hvx::Value* field(std::string_view name) const;

  // "QMTHVXTrexa {eventType = 1, serviceName = "x"}": the class and its fields in order.
  std::string description() const;

 private:
  std::string className_;
  std::vector<Field> fields_;
};

#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/metrics/QMTMetric.h"

namespace platform {

// A copy of one submission as the recording metrics library received it: the container's
// identifier, the record's class and its fields in the order set.
struct RecordedMetric {
  uint32_t metricId = 0;
  std::string className;
  std::vector<QMTMetric::Field> fields;

  friend bool operator==(const RecordedMetric&, const RecordedMetric&) = default;

  // "0x270004 QMTHVXLocalDeliveryMessageSent {service = "a", ...}".
  std::string description() const;
};

// Lets test frameworks print a mismatch in full.
void PrintTo(const RecordedMetric& metric, std::ostream* out);

}  // namespace platform

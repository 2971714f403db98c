#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "HVXAgent/metrics/api/HVXQMTLogging.h"
#include "platform/metrics/fake/RecordedMetric.h"

namespace hvxtest {

// One call of a metric operation and the exact record the metrics service must receive for it.
// Every argument has a value of its own, so a field that carries another argument shows.
struct MetricOperationCase {
  std::string name;
  std::function<void(HVXQMTLogging&)> call;
  platform::RecordedMetric expected;
};

// Test names print the case's name rather than its bytes.
inline void PrintTo(const MetricOperationCase& operation, std::ostream* out) { *out << operation.name; }

// Every metric operation once. Relay events assume the initiator may report (an even GMT day away
// from midnight) on a customer build.
std::vector<MetricOperationCase> metricOperationCases();

}  // namespace hvxtest

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The foundation library's one-call metrics. Each submission is written to the log (category
// "Metrics" of the transport family) and, while a ScopedSimpleMetricsRecorder lives, kept by it;
// nothing is read back. Any thread.
void QLSubmitSimpleQMTMetric(uint32_t metricId, int64_t value);
void QLSubmitSimpleAggegateMetric(std::string_view name, int64_t value);

namespace hvx {

struct SimpleMetricSubmission {
  enum class Kind { QMT, Aggregate };
  Kind kind = Kind::QMT;
  uint32_t metricId = 0;  // QMT metrics
  std::string name;       // aggregate metrics
  int64_t value = 0;
  friend bool operator==(const SimpleMetricSubmission&, const SimpleMetricSubmission&) = default;
};

// Keeps, for the test that makes it, every submission of the process from its creation to its
// end. One recorder at a time (a second aborts). Any thread.
class ScopedSimpleMetricsRecorder {
 public:
  ScopedSimpleMetricsRecorder();
  ~ScopedSimpleMetricsRecorder();
  ScopedSimpleMetricsRecorder(const ScopedSimpleMetricsRecorder&) = delete;
  ScopedSimpleMetricsRecorder& operator=(const ScopedSimpleMetricsRecorder&) = delete;

  std::vector<SimpleMetricSubmission> submissions() const;
};

}  // namespace hvx

/*
 * Logs each metric, then hands it to the current recorder if there is one. The recorder's list is
 * a process-wide pointer, and one mutex guards both the pointer and the list, so submissions from
 * several threads can overlap with a recorder's start and end. Logging happens before the mutex is
 * taken.
 */
#include "platform/foundation/QLSimpleMetrics.h"

#include <cstdlib>
#include <mutex>

#include "platform/log/QLLog.h"

namespace {

constexpr hvx::LogHandle kSimpleMetricsLog = OSLogHandleForTransportCategory("Metrics");

std::mutex& simpleMetricsMutex() {
  static std::mutex mutex;
  return mutex;
}

// Null while no recorder lives; guarded by simpleMetricsMutex().
std::vector<hvx::SimpleMetricSubmission>* gSimpleMetricsRecorded = nullptr;

void recordSimpleMetric(hvx::SimpleMetricSubmission submission) {
  std::lock_guard lock(simpleMetricsMutex());
  // With no recorder the submission is dropped here, after it has been logged.
  if (gSimpleMetricsRecorded) gSimpleMetricsRecorded->push_back(std::move(submission));
}

}  // namespace

void QLSubmitSimpleQMTMetric(uint32_t metricId, int64_t value) {
  QLLog(kSimpleMetricsLog, "QLSubmitSimpleQMTMetric %u value %lld", metricId, value);
  recordSimpleMetric({hvx::SimpleMetricSubmission::Kind::QMT, metricId, {}, value});
}

void QLSubmitSimpleAggegateMetric(std::string_view name, int64_t value) {
  QLLog(kSimpleMetricsLog, "QLSubmitSimpleAggegateMetric %s value %lld", std::string(name), value);
  recordSimpleMetric({hvx::SimpleMetricSubmission::Kind::Aggregate, 0, std::string(name), value});
}

namespace hvx {

ScopedSimpleMetricsRecorder::ScopedSimpleMetricsRecorder() {
  std::lock_guard lock(simpleMetricsMutex());
  // A second recorder would replace the first one's list, and the first to end would delete the
  // list the other still uses.
  if (gSimpleMetricsRecorded) std::abort();
  gSimpleMetricsRecorded = new std::vector<SimpleMetricSubmission>();
}

ScopedSimpleMetricsRecorder::~ScopedSimpleMetricsRecorder() {
  std::lock_guard lock(simpleMetricsMutex());
  delete gSimpleMetricsRecorded;
  // Cleared under the same lock as the delete, so a later submission sees null and not a freed
  // list.
  gSimpleMetricsRecorded = nullptr;
}

std::vector<SimpleMetricSubmission> ScopedSimpleMetricsRecorder::submissions() const {
  std::lock_guard lock(simpleMetricsMutex());
  // Returns a copy made under the lock; later submissions don't alter it.
  return *gSimpleMetricsRecorded;
}

}  // namespace hvx

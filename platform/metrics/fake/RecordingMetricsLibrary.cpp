#include "platform/metrics/fake/RecordingMetricsLibrary.h"

namespace platform {

void RecordingMetricsLibrary::setHasConnectionClass(bool present) {
  std::lock_guard lock(mutex_);
  hasConnectionClass_ = present;
}

void RecordingMetricsLibrary::removeRecordClass(const std::string& className) {
  std::lock_guard lock(mutex_);
  missingClasses_.insert(className);
}

void RecordingMetricsLibrary::refuseContainersForIdentifier(uint32_t metricId) {
  std::lock_guard lock(mutex_);
  refusedIdentifiers_.insert(metricId);
}

void RecordingMetricsLibrary::setSubmitResult(bool accepted) {
  std::lock_guard lock(mutex_);
  submitResult_ = accepted;
}

std::vector<RecordingMetricsLibrary::ConnectionRequest> RecordingMetricsLibrary::connectionRequests() const {
  std::lock_guard lock(mutex_);
  return connectionRequests_;
}

std::vector<uint32_t> RecordingMetricsLibrary::containerRequests() const {
  std::lock_guard lock(mutex_);
  return containerRequests_;
}

std::vector<RecordedMetric> RecordingMetricsLibrary::submitted() const {
  std::lock_guard lock(mutex_);
  return submitted_;
}

void RecordingMetricsLibrary::clear() {
  std::lock_guard lock(mutex_);
  connectionRequests_.clear();
  containerRequests_.clear();
  submitted_.clear();
}

std::shared_ptr<QMTServerConnection> RecordingMetricsLibrary::connectionWithComponentIdAndBlockOnConfiguration(
    uint32_t componentId, bool blockOnConfiguration) {
  std::lock_guard lock(mutex_);
  connectionRequests_.push_back({componentId, blockOnConfiguration});
  if (!hasConnectionClass_) return nullptr;
  return shared_from_this();
}

std::shared_ptr<QMTMetric> RecordingMetricsLibrary::newMetricOfClass(std::string_view className) {
  std::lock_guard lock(mutex_);
  if (missingClasses_.find(className) != missingClasses_.end()) return nullptr;
  return std::make_shared<QMTMetric>(std::string(className));
}

std::shared_ptr<QMTMetricContainer> RecordingMetricsLibrary::newMetricContainerWithIdentifier(uint32_t metricId) {
  std::lock_guard lock(mutex_);
  containerRequests_.push_back(metricId);
  if (refusedIdentifiers_.count(metricId) != 0) return nullptr;
  return std::make_shared<QMTMetricContainer>(metricId);
}

bool RecordingMetricsLibrary::submitMetric(const std::shared_ptr<QMTMetricContainer>& container) {
  if (!container || !container->metric()) return false;
  RecordedMetric copy{container->metricId(), container->metric()->className(), container->metric()->fields()};
  std::lock_guard lock(mutex_);
  submitted_.push_back(std::move(copy));
  return submitResult_;
}

}  // namespace platform
